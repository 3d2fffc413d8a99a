#pragma once
// Bounds on what comes from outside (page calls, patch files, archives, plug-in state blobs), checked before
// anything is parsed. JUCE's JSON and XML readers recurse once per nesting level, so a document nested a few
// hundred thousand levels deep would end the process on a stack overflow; a flat scan refuses it first.
// Header only: the web view layer, the engine, the bridge and the plug-in all use it. Any thread; no state.

#include <juce_core/juce_core.h>

#include <limits>
#include <memory>

namespace tolva::kavel::input_limits
{

/** Deeper than any patch, state or description we write, far below what the readers' recursion survives. */
constexpr int maxNestingDepth = 256;

/** A patch larger than this is refused by a sync, an import and a state restore, long before the graph
    rebuild would stall the message thread. */
constexpr int maxPatchModules = 512;
constexpr int maxPatchCables = 2048;

/** The largest sample the page may upload as Base64, and the call body that carries it with room for the
    rest of the call. */
constexpr int64_t maxUploadBytes = int64_t (64) << 20;
constexpr int64_t maxCallBodyBytes = (maxUploadBytes + 2) / 3 * 4 + (int64_t (1) << 20);

/** A plug-in state blob from the host: parameters plus one patch with its hosted plug-ins' states. */
constexpr int64_t maxStateBytes = int64_t (64) << 20;

/** True when no array or object of the JSON text nests deeper than `limit`. Strings in either quote, with
    their escapes, and comments are skipped; the scan is linear and allocates nothing. */
inline bool jsonDepthWithin (const char* text, int limit = maxNestingDepth)
{
    int depth = 0;
    for (auto* p = text; p != nullptr && *p != 0; ++p)
    {
        const char c = *p;
        if (c == '[' || c == '{')
        {
            if (++depth > limit)
                return false;
        }
        else if (c == ']' || c == '}')
        {
            depth = std::max (0, depth - 1);
        }
        else if (c == '"' || c == '\'')
        {
            for (++p; *p != 0 && *p != c; ++p)
                if (*p == '\\' && p[1] != 0)
                    ++p;
            if (*p == 0)
                return true; // unterminated: the reader fails there without going deeper
        }
        else if (c == '/' && p[1] == '*')
        {
            auto* end = std::strstr (p + 2, "*/");
            if (end == nullptr)
                return true;
            p = end + 1;
        }
        else if (c == '/' && p[1] == '/')
        {
            while (p[1] != 0 && p[1] != '\n')
                ++p;
        }
    }
    return true;
}

/** True when no element of the XML text nests deeper than `limit` and its markup is well-formed in the ways
    JUCE's reader needs: tags of names and quoted attributes only (it loops for ever on some others), no document
    type declaration (its entities expand recursively; nothing we write has one), no processing instruction
    inside an element. Comments, CDATA and attribute values are skipped; linear, no allocation. */
inline bool xmlDepthWithin (const char* text, int limit = maxNestingDepth)
{
    const auto skipPast = [] (const char* from, const char* end) -> const char*
    {
        auto* found = std::strstr (from, end);
        return found != nullptr ? found + std::strlen (end) - 1 : nullptr;
    };
    const auto startsName = [] (char c)
    { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || (unsigned char) c >= 0x80; };
    const auto inName = [&] (char c) { return startsName (c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; };
    const auto space = [] (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const auto skipName = [&] (const char* p)
    {
        while (inName (*p))
            ++p;
        return p;
    };
    const auto skipSpace = [&] (const char* p)
    {
        while (space (*p))
            ++p;
        return p;
    };

    // "&name;", "&#digits;" or "&#xhex;": JUCE's reader loops for ever on an "&" without its ";".
    const auto entityEnd = [&] (const char* p) -> const char*
    {
        const auto digit = [] (char c) { return c >= '0' && c <= '9'; };
        const auto hex = [&] (char c) { return digit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
        auto* q = p + 1;
        if (*q == '#' && (q[1] == 'x' || q[1] == 'X') && hex (q[2]))
            for (q += 2; hex (*q); ++q)
            {
            }
        else if (*q == '#' && digit (q[1]))
            for (++q; digit (*q); ++q)
            {
            }
        else if (startsName (*q))
            q = skipName (q);
        else
            return nullptr;
        return *q == ';' ? q : nullptr;
    };

    int depth = 0;
    for (auto* p = text; p != nullptr && *p != 0; ++p)
    {
        if (*p == '&')
        {
            if ((p = entityEnd (p)) == nullptr)
                return false;
            continue;
        }
        if (*p != '<')
            continue;
        if (std::strncmp (p, "<!--", 4) == 0)
            p = skipPast (p + 4, "-->");
        else if (std::strncmp (p, "<![CDATA[", 9) == 0)
            p = skipPast (p + 9, "]]>");
        else if (p[1] == '?' && depth == 0)
            p = skipPast (p + 2, "?>");
        else if (p[1] == '/')
        {
            // A closing tag: its name, then only white space.
            if (!startsName (p[2]))
                return false;
            p = skipSpace (skipName (p + 2));
            if (*p != '>')
                return false;
            depth = std::max (0, depth - 1);
        }
        else if (startsName (p[1]))
        {
            // An opening tag: its name, then name="value" or name='value' pairs, then ">" or "/>".
            p = skipName (p + 1);
            if (!space (*p) && *p != '>' && *p != '/')
                return false;
            for (;;)
            {
                p = skipSpace (p);
                if (*p == '>')
                {
                    if (++depth > limit)
                        return false;
                    break;
                }
                if (*p == '/' && p[1] == '>')
                {
                    ++p;
                    break;
                }
                if (!startsName (*p))
                    return false;
                p = skipSpace (skipName (p));
                if (*p != '=')
                    return false;
                p = skipSpace (p + 1);
                const char quote = *p;
                if (quote != '"' && quote != '\'')
                    return false;
                for (++p; *p != quote; ++p)
                    if (*p == 0 || *p == '<' || (*p == '&' && (p = entityEnd (p)) == nullptr))
                        return false;
                ++p;
            }
        }
        else
            return false; // a "<" that opens nothing, "<!" of a declaration, "<?" inside an element
        if (p == nullptr)
            return true; // an unterminated comment or section: the reader stops there
    }
    return true;
}

/** juce::JSON::parse behind the depth check. */
inline juce::Result parseJson (const juce::String& text, juce::var& result)
{
    result = juce::var();
    if (!jsonDepthWithin (text.toRawUTF8()))
        return juce::Result::fail ("The JSON nests deeper than " + juce::String (maxNestingDepth) + " levels");
    return juce::JSON::parse (text, result);
}

/** The parsed value, or void when the text is refused or does not parse. */
inline juce::var parseJson (const juce::String& text)
{
    juce::var result;
    return parseJson (text, result).wasOk() ? result : juce::var();
}

/** juce::parseXML behind the UTF-8 and depth checks; null when refused or broken. */
inline std::unique_ptr<juce::XmlElement> parseXml (const juce::String& text)
{
    // Bytes that are no UTF-8 make JUCE's reader step over the terminating zero and read on past the text.
    const auto* raw = text.toRawUTF8();
    if (!juce::CharPointer_UTF8::isValidString (raw, std::numeric_limits<int>::max()) || !xmlDepthWithin (raw))
        return nullptr;
    return juce::parseXML (text);
}

/** The XML file's element, or null when it is missing, larger than `maxBytes`, refused or broken. */
inline std::unique_ptr<juce::XmlElement> parseXmlFile (const juce::File& file, int64_t maxBytes = int64_t (16) << 20)
{
    if (!file.existsAsFile() || file.getSize() > maxBytes)
        return nullptr;
    return parseXml (file.loadFileAsString());
}

/** The JSON file's value, or void when it is missing, larger than `maxBytes`, refused or broken. */
inline juce::var parseJsonFile (const juce::File& file, int64_t maxBytes = int64_t (32) << 20)
{
    if (!file.existsAsFile() || file.getSize() > maxBytes)
        return {};
    return parseJson (file.loadFileAsString());
}

/** Why a patch's module and cable lists are refused, or empty text when they are within the caps. Lists that
    are not arrays count as empty. */
inline juce::String checkPatchSize (const juce::var& modules, const juce::var& cables)
{
    const auto count = [] (const juce::var& v) { return v.isArray() ? v.getArray()->size() : 0; };
    if (count (modules) > maxPatchModules)
        return "The patch has " + juce::String (count (modules)) + " modules; at most " + juce::String (maxPatchModules)
               + " are accepted";
    if (count (cables) > maxPatchCables)
        return "The patch has " + juce::String (count (cables)) + " cables; at most " + juce::String (maxPatchCables)
               + " are accepted";
    return {};
}

} // namespace tolva::kavel::input_limits
