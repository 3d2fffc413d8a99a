// Script text: the "// @post" section split, the header directives and the default script.

#include "dsp_script/DspCompiler.h"
#include "dsp_script/DspNumber.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tolva::kavel
{

// Has no "@post" marker, so it compiles as one section. The bytes C2 B7 are one UTF-8 character (a
// middle dot); the space after them also ends the hex escape, which would otherwise swallow the E
// of "Edit" as another hex digit.
const char* const dspDefaultScript = "// @name Custom Module\n"
                                     "// @subtitle Stereo Audio FX \xC2\xB7 Edit or Paste Code\n"
                                     "// @type fx\n"
                                     "// @param p1 \"TONE\" 65%\n"
                                     "// @param p2 \"DRIVE\" 25%\n"
                                     "// @param p3 \"SPACE\" 40%\n"
                                     "// @param p4 \"MIX\" 100%\n"
                                     "\n"
                                     "wL = lp(sat(inL, 1.0 + p2 * 4.0), 0.15 + p1 * 0.82, 0.22);\n"
                                     "wR = lp(sat(inR, 1.0 + p2 * 4.0), 0.15 + p1 * 0.82, 0.22);\n"
                                     "\n"
                                     "dL = delay(wL, 180.0 + p3 * 360.0, p3 * 0.55);\n"
                                     "dR = delay(wR, 240.0 + p3 * 360.0, p3 * 0.55);\n"
                                     "\n"
                                     "outL = lerp(inL, wL + dL * p3 * 0.65, p4);\n"
                                     "outR = lerp(inR, wR + dR * p3 * 0.65, p4);\n";

namespace
{
// Includes the carriage return, because forEachLine removes just the line feed; lines ending in CR
// LF then read like the others.
bool isTrimmed (char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Returns a view into the same text, empty when there is nothing but whitespace; the text must
// outlive it.
std::string_view trim (std::string_view s)
{
    while (!s.empty() && isTrimmed (s.front()))
        s.remove_prefix (1);
    while (!s.empty() && isTrimmed (s.back()))
        s.remove_suffix (1);
    return s;
}

/** The comment text of a directive line ("//" after trimming), or false for any other line. */
bool directiveText (std::string_view line, std::string_view& comment)
{
    // Indented comments count, but a comment that follows code on its line does not, as the line
    // must begin with the slashes.
    line = trim (line);
    if (line.size() < 2 || line[0] != '/' || line[1] != '/')
        return false;
    comment = trim (line.substr (2));
    return true;
}

// Changes ASCII letters alone, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through intact.
char lowerAscii (char c)
{
    return (c >= 'A' && c <= 'Z') ? (char) (c - 'A' + 'a') : c;
}
char upperAscii (char c)
{
    return (c >= 'a' && c <= 'z') ? (char) (c - 'a' + 'A') : c;
}

/** The first maxChars characters of UTF-8 text, never splitting a multi-byte character. */
std::string cutCharacters (std::string_view s, size_t maxChars)
{
    size_t chars = 0, i = 0;
    for (; i < s.size(); ++i)
    {
        // Bytes of the form 10xxxxxx continue a character and are not counted.
        if (((unsigned char) s[i] & 0xC0) == 0x80)
            continue;
        // Tested at the first byte of the next character, so the last kept character retains all
        // its bytes. With maxChars 2, "a", a two-byte character and "b" stop at index 3, giving
        // three bytes.
        if (chars == maxChars)
            break;
        ++chars;
    }
    return std::string (s.substr (0, i));
}

bool startsWith (std::string_view s, std::string_view prefix)
{
    // substr clamps its count, so a text shorter than the prefix simply compares unequal.
    return s.substr (0, prefix.size()) == prefix;
}

/** Calls fn (line text without its line feed, 1-based number) for every line; fn returns false to stop. */
template <typename Fn> void forEachLine (std::string_view text, Fn&& fn)
{
    size_t start = 0;
    int number = 1;
    // The comparison includes the end, so an empty text still yields one empty line, as does the
    // position after a final line feed.
    while (start <= text.size())
    {
        const size_t lf = text.find ('\n', start);
        const size_t end = lf == std::string_view::npos ? text.size() : lf;
        // fn also receives the line's start offset and the offset of its line feed (npos on the
        // last line), from which splitScriptSections cuts the text.
        if (!fn (text.substr (start, end - start), start, lf, number))
            return;
        if (lf == std::string_view::npos)
            return;
        start = lf + 1;
        ++number;
    }
}
} // namespace

DspScriptSections splitScriptSections (std::string_view source)
{
    // Starts as one section holding everything, which stands unless a marker with text after it is
    // found. Both sections are views into source, so the caller must keep that text alive.
    DspScriptSections sections;
    sections.voice = source;
    forEachLine (source,
                 [&] (std::string_view line, size_t start, size_t lf, int number)
                 {
                     std::string_view comment;
                     // The length test also guards the five-character copy below.
                     if (!directiveText (line, comment) || comment.size() < 5)
                         return true;
                     // Lower-cased in a copy, so "@POST" marks a split too.
                     std::array<char, 5> word{};
                     std::transform (comment.begin(), comment.begin() + 5, word.begin(), lowerAscii);
                     if (std::string_view (word.data(), 5) != "@post")
                         return true;
                     // Requires a separator after the word: "@post: reverb" is a marker, "@poster"
                     // is an ordinary comment.
                     if (comment.size() > 5)
                     {
                         const char sep = comment[5];
                         if (sep != ' ' && sep != '\t' && sep != ':' && sep != '-' && sep != '/')
                             return true;
                     }
                     const std::string_view post =
                         lf == std::string_view::npos ? std::string_view() : source.substr (lf + 1);
                     // A marker with nothing after it causes no split, and stays in the voice text
                     // as a comment.
                     if (!post.empty())
                     {
                         sections.voice = source.substr (0, start);
                         sections.post = post;
                         sections.markerLine = number;
                     }
                     // The first marker decides; a later one stays inside the post text.
                     return false;
                 });
    return sections;
}

// Scans every line of the section, not just its top, and a later directive overrides an earlier
// one for the same item. Malformed parameter lines are skipped or leave the table's defaults in
// place.
void DspCompiler::parseHeaderDirectives()
{
    struct Entry
    {
        const char* id;
        std::string label;
        float defaultVal;
    };
    // Entry n - 1 belongs to knob pn, and each value here survives unless a directive replaces it.
    std::array<Entry, 8> table{{{"p1", "PARAM 1", 0.5f},
                                {"p2", "PARAM 2", 0.5f},
                                {"p3", "PARAM 3", 0.5f},
                                {"p4", "MIX", 0.72f},
                                {"p5", "PARAM 5", 0.5f},
                                {"p6", "PARAM 6", 0.5f},
                                {"p7", "PARAM 7", 0.5f},
                                {"p8", "PARAM 8", 0.5f}}};
    // At least four knobs are listed. A directive for p6 raises this to 6, so p5 appears as well,
    // with its default label and value.
    int count = 4;

    forEachLine (source,
                 [&] (std::string_view line, size_t, size_t, int)
                 {
                     std::string_view comment;
                     if (!directiveText (line, comment))
                         return true;

                     if (startsWith (comment, "@name"))
                     {
                         result.name = cutCharacters (trim (comment.substr (5)), 32);
                     }
                     else if (startsWith (comment, "@subtitle"))
                     {
                         result.subtitle = cutCharacters (trim (comment.substr (9)), 52);
                     }
                     else if (startsWith (comment, "@type"))
                     {
                         std::string word (trim (comment.substr (5)));
                         std::transform (word.begin(), word.end(), word.begin(), lowerAscii);
                         // Set for an unrecognised word too, which selects Effect below.
                         typeExplicit = true;
                         if (word == "synth" || word == "instrument" || word == "inst")
                             program.type = (uint8_t) DspProgramType::Synth;
                         else if (word == "mod" || word == "cv" || word == "lfo")
                             program.type = (uint8_t) DspProgramType::Modulator;
                         else if (word == "midi" || word == "seq" || word == "arp")
                             program.type = (uint8_t) DspProgramType::MidiGenerator;
                         else
                             program.type = (uint8_t) DspProgramType::Effect;
                     }
                     else if (startsWith (comment, "@param"))
                     {
                         const std::string_view r = trim (comment.substr (6));
                         // Returning true skips this line and goes on to the next; it also keeps
                         // the table index within 0 to 7.
                         if (r.size() < 2 || r[0] != 'p' || r[1] < '1' || r[1] > '8')
                             return true;
                         const int n = r[1] - '0';
                         Entry& entry = table[(size_t) (n - 1)];
                         count = std::max (count, n);

                         std::string_view s = trim (r.substr (2));
                         std::string_view label;
                         const bool quoted = !s.empty() && (s[0] == '"' || s[0] == '\'');
                         if (quoted)
                         {
                             // Only the same quote character closes the label, so one kind may
                             // appear inside the other. Without a closing quote the label stays
                             // empty and the value text still starts with the quote, so no number
                             // is read and both defaults remain.
                             const size_t close = s.find (s[0], 1);
                             if (close != std::string_view::npos)
                             {
                                 label = trim (s.substr (1, close - 1));
                                 s = trim (s.substr (close + 1));
                             }
                         }
                         else
                         {
                             // An unquoted label ends at the first space: CUTOFF 30% gives label
                             // CUTOFF and value text 30%. With no space, the whole text is the
                             // label and the default value stays.
                             const size_t space = s.find (' ');
                             if (space != std::string_view::npos)
                             {
                                 label = s.substr (0, space);
                                 s = trim (s.substr (space + 1));
                             }
                             else
                             {
                                 label = s;
                                 s = {};
                             }
                         }

                         if (!s.empty())
                         {
                             const bool percent = s.back() == '%';
                             if (percent)
                                 s.remove_suffix (1);
                             const DspNumberResult number = readFloatPrefix (s);
                             if (number.status == DspNumberRead::ok)
                             {
                                 float v = number.value;
                                 // Plain numbers above 1 are also taken as percentages: 65% and 65
                                 // both give 0.65, while 0.65 and 1 stay as written. The small
                                 // margin keeps a value just above 1 from shrinking to about 0.01.
                                 if (percent || v > 1.001f)
                                     v *= 0.01f;
                                 // The number reader accepts "nan", which clamp would pass through
                                 // unchanged, so it becomes 0 here; infinity clamps to 1.
                                 entry.defaultVal = std::isnan (v) ? 0.0f : std::clamp (v, 0.0f, 1.0f);
                             }
                         }

                         if (!label.empty())
                         {
                             std::string upper (label);
                             std::transform (upper.begin(), upper.end(), upper.begin(), upperAscii);
                             // Upper-casing keeps the byte count, so the cut to 12 characters
                             // still falls between whole characters.
                             entry.label = cutCharacters (upper, 12);
                         }
                     }
                     return true;
                 });

    // Covers both a missing directive and one with no text after it.
    if (result.name.empty())
        result.name = "Custom Module";
    if (result.subtitle.empty())
        result.subtitle = "Compiled Native DSP";
    // Cleared first so that a repeated call replaces the list; entries then go in knob order, p1
    // first, whatever the order of the directives.
    result.params.clear();
    for (int i = 0; i < count; ++i)
        result.params.push_back ({table[(size_t) i].id, table[(size_t) i].label, table[(size_t) i].defaultVal});
}

} // namespace tolva::kavel
