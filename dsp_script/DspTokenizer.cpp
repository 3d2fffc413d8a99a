// Cuts a script section into tokens. Number literals are read from their own characters, so the
// C locale never changes a script's meaning.

#include "dsp_script/DspCompiler.h"
#include "dsp_script/DspNumber.h"

namespace tolva::kavel
{

namespace
{
bool isDigit (char c)
{
    return c >= '0' && c <= '9';
}
bool isLetter (char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isIdentifierStart (char c)
{
    return isLetter (c) || c == '_';
}
bool isIdentifierPart (char c)
{
    return isIdentifierStart (c) || isDigit (c);
}

/** The whole UTF-8 character that starts at text[i], or a replacement mark for a stray byte,
    so an error message never carries broken UTF-8 to the page. */
std::string characterAt (std::string_view text, size_t i)
{
    // The cast matters because plain char may be signed: a byte such as 0xC3 would then be
    // negative and pass the test for ASCII below.
    const auto lead = (unsigned char) text[i];
    if (lead < 0x80)
        return std::string (1, (char) lead);
    const size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
    // This bound is checked before the loop below, which would otherwise read past the end of the
    // text when a character is cut off.
    if (length == 0 || i + length > text.size())
        return "\xEF\xBF\xBD";
    // Every following byte must have 10 as its top two bits. For C3 A9 the length is 2, and A9 &
    // C0 gives 80, so both bytes are returned as one character.
    for (size_t k = 1; k < length; ++k)
        if (((unsigned char) text[i + k] & 0xC0) != 0x80)
            return "\xEF\xBF\xBD";
    return std::string (text.substr (i, length));
}
} // namespace

// Each pass of the loop either moves i forward or returns through tokenError, so the scan ends. On
// success the list closes with an End token, even for an empty section.
bool DspCompiler::tokenizeScript()
{
    tokenList.clear();
    cursor = 0;
    // Lines are counted from 1 and shifted by the section's offset: with lineOffset 10, the first
    // line here is reported as 11.
    int line = lineOffset + 1;
    const std::string_view text = source;
    const size_t n = text.size();
    size_t i = 0;

    // Captures line by reference, so a token gets the line reached when it is added. The text is
    // copied into the token, and number stays 0 for anything but a number literal.
    auto add = [&] (DspTokenKind kind, size_t start, size_t length, float number = 0.0f) {
        tokenList.push_back ({kind, std::string (text.substr (start, length)), number, line});
    };

    while (i < n)
    {
        const char c = text[i];
        if (c == '\n')
        {
            ++line;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r')
        {
            ++i;
            continue;
        }
        // Comments have to be recognised before the operator switch, which would turn their marks
        // into Slash and Star tokens.
        if (c == '/' && i + 1 < n && text[i + 1] == '/')
        {
            // Stops on the newline without consuming it, so the branch at the top of the loop
            // counts the line.
            while (i < n && text[i] != '\n')
                ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*')
        {
            i += 2;
            while (i < n && !(text[i] == '*' && i + 1 < n && text[i + 1] == '/'))
            {
                if (text[i] == '\n')
                    ++line;
                ++i;
            }
            i = i < n ? i + 2 : n;
            continue;
        }
        // ".5" starts a number, while a dot with no digit after it falls through to the unexpected
        // character error. A leading sign is not included: "-2" becomes Minus, then Number.
        if (isDigit (c) || (c == '.' && i + 1 < n && isDigit (text[i + 1])))
        {
            const size_t start = i;
            // This scan only finds where the literal ends. "1.2.3" is taken as one span, and
            // readFloatPrefix decides on its status.
            while (i < n && (isDigit (text[i]) || text[i] == '.'))
                ++i;
            if (i < n && (text[i] == 'e' || text[i] == 'E'))
            {
                ++i;
                // The sign belongs to the exponent here. "1e-3f" is one token of five characters;
                // without this step the minus would be cut off as an operator.
                if (i < n && (text[i] == '+' || text[i] == '-'))
                    ++i;
                while (i < n && isDigit (text[i]))
                    ++i;
            }
            if (i < n && (text[i] == 'f' || text[i] == 'F'))
                ++i;
            const DspNumberResult number = readFloatPrefix (text.substr (start, i - start));
            if (number.status != DspNumberRead::ok)
                return tokenError (line, "Invalid number literal");
            add (DspTokenKind::Number, start, i - start, number.value);
            continue;
        }
        if (isIdentifierStart (c))
        {
            const size_t start = i;
            while (i < n && isIdentifierPart (text[i]))
                ++i;
            add (DspTokenKind::Identifier, start, i - start);
            continue;
        }

        // One character of lookahead picks the longer operator: "<=" is a single LessEqual, and
        // "===" becomes Equal followed by Assign.
        const bool equalsNext = i + 1 < n && text[i + 1] == '=';
        auto pair = [&] (DspTokenKind withEquals, DspTokenKind alone)
        {
            // The token is added before i moves, because add cuts its text starting at i.
            add (equalsNext ? withEquals : alone, i, equalsNext ? 2 : 1);
            i += equalsNext ? 2 : 1;
        };
        auto single = [&] (DspTokenKind kind)
        {
            add (kind, i, 1);
            ++i;
        };
        switch (c)
        {
        case '+':
            pair (DspTokenKind::PlusAssign, DspTokenKind::Plus);
            break;
        case '-':
            pair (DspTokenKind::MinusAssign, DspTokenKind::Minus);
            break;
        case '*':
            pair (DspTokenKind::StarAssign, DspTokenKind::Star);
            break;
        case '=':
            pair (DspTokenKind::Equal, DspTokenKind::Assign);
            break;
        case '!':
            pair (DspTokenKind::NotEqual, DspTokenKind::Not);
            break;
        case '<':
            pair (DspTokenKind::LessEqual, DspTokenKind::Less);
            break;
        case '>':
            pair (DspTokenKind::GreaterEqual, DspTokenKind::Greater);
            break;
        case '&':
            if (i + 1 < n && text[i + 1] == '&')
            {
                add (DspTokenKind::And, i, 2);
                i += 2;
                break;
            }
            return tokenError (line, "Expected '&&'");
        case '|':
            if (i + 1 < n && text[i + 1] == '|')
            {
                add (DspTokenKind::Or, i, 2);
                i += 2;
                break;
            }
            return tokenError (line, "Expected '||'");
        case '/':
            single (DspTokenKind::Slash);
            break;
        case '%':
            single (DspTokenKind::Percent);
            break;
        case '(':
            single (DspTokenKind::LeftParen);
            break;
        case ')':
            single (DspTokenKind::RightParen);
            break;
        case '{':
            single (DspTokenKind::LeftBrace);
            break;
        case '}':
            single (DspTokenKind::RightBrace);
            break;
        case ',':
            single (DspTokenKind::Comma);
            break;
        case ';':
            single (DspTokenKind::Semicolon);
            break;
        case '?':
            single (DspTokenKind::Question);
            break;
        case ':':
            single (DspTokenKind::Colon);
            break;
        default:
            return tokenError (line, "Unexpected character '" + characterAt (text, i) + "'");
        }
    }
    tokenList.push_back ({DspTokenKind::End, {}, 0.0f, line});
    return true;
}

bool DspCompiler::tokenError (int line, std::string message)
{
    // The parser must never run on a half-filled list: leave it holding just an end token.
    tokenList.clear();
    tokenList.push_back ({DspTokenKind::End, {}, 0.0f, line});
    // The cursor goes back to the start to match the replaced list, whose only entry is at index
    // 0.
    cursor = 0;
    return setCompileError (line, std::move (message));
}

} // namespace tolva::kavel
