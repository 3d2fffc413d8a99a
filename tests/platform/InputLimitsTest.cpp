// The nesting check that stands before every JSON and XML reader of outside input: it must refuse what would
// recurse too deep, and never what the readers take at a sane depth, whatever strings, comments or markup hide.
#include "platform/InputLimits.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;

namespace
{
std::string nested (const std::string& open, const std::string& close, int depth, const std::string& inner = {})
{
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += open;
    s += inner;
    for (int i = 0; i < depth; ++i)
        s += close;
    return s;
}
} // namespace

TEST (InputLimits, JsonIsRefusedOnlyWhenItsArraysAndObjectsNestTooDeep)
{
    const int limit = input_limits::maxNestingDepth;
    const std::pair<std::string, bool> cases[] = {
        {nested ("[", "]", limit), true},
        {nested ("[", "]", limit + 1), false},
        {nested ("{\"a\":", "}", limit + 1, "1"), false},
        {nested ("[{\"k\":", "}]", limit / 2 + 1, "0"), false},
        {nested ("[", "]", 100000), false},
        {"[\"" + std::string (100000, '[') + "\"]", true},          // brackets inside a string
        {"[\"\\\"" + std::string (100000, '[') + "\"]", true},      // after an escaped quote, still in the string
        {"['" + std::string (100000, '{') + "']", true},            // JUCE reads single-quoted strings too
        {"[\"\\\\\"," + nested ("[", "]", limit + 1) + "]", false}, // an escaped backslash ends nothing early
        {"/* " + std::string (1000, '[') + " */ []", true},
        {"[\"open string " + std::string (100000, '['), true},       // unterminated: the reader stops there
        {nested ("[", "]", limit) + nested ("[", "]", limit), true}, // depth, not count
    };
    for (const auto& [text, within] : cases)
        EXPECT_EQ (input_limits::jsonDepthWithin (text.c_str()), within) << text.substr (0, 40);

    juce::var parsed;
    EXPECT_TRUE (input_limits::parseJson (nested ("[", "]", 100000), parsed).failed());
    EXPECT_TRUE (parsed.isVoid());
    EXPECT_TRUE (input_limits::parseJson ("{\"modules\":[{\"id\":\"a\"}]}", parsed).wasOk());
    EXPECT_EQ (parsed["modules"][0]["id"].toString(), "a");
}

TEST (InputLimits, XmlIsRefusedWhenItsElementsNestTooDeepOrItsMarkupIsNotWellFormed)
{
    const int limit = input_limits::maxNestingDepth;
    const std::pair<std::string, bool> cases[] = {
        {nested ("<a>", "</a>", limit), true},
        {nested ("<a>", "</a>", limit + 1), false},
        {nested ("<a x=\"1\">", "</a>", 100000), false},
        {"<r>" + nested ("<e/>", "", 100000) + "</r>", true},              // siblings, not depth
        {"<r x=\"" + std::string (1000, '<') + "\"/>", false},             // "<" may not stand in a value
        {"<r x='/>'>" + nested ("<a>", "</a>", limit - 1) + "</r>", true}, // a quoted "/>" ends nothing
        {"<r x=\"a>b\"/>" + nested ("<a>", "</a>", limit), true},          // nor does a quoted ">"
        {"<r><a b=\"1\"/ x=\"2\"?<?x", false},                             // a "<" inside a tag
        {"<r><!-- " + nested ("<a>", "", 1000) + " --></r>", true},
        {"<r><![CDATA[" + nested ("<a>", "", 1000) + "]]></r>", true},
        {"<?xml version=\"1.0\"?><r/>", true},
        {"<r><?pi?> text</r>", false}, // JUCE's reader loops forever on it
        {"<r>a < b</r>", false},
        {"<!DOCTYPE r [<!ENTITY a \"&a;\">]><r>&a;</r>", false},
        {"<r " + std::string (1000, ' '), false}, // an unterminated tag
        {"<r><a c --></a></r>", false},           // an attribute without a value: JUCE's reader loops on it
        {"<r><a b = 'x' c=\"y\" /></r >", true},
        {"<r a=\"&lt;&#60;&#x3c;\">&amp;&quot;</r>", true},
        {"<r a=\"&lt\"/>", false}, // an entity without its ";": JUCE's reader loops on it
        {"<r>&lt</r>", false},
        {"<r>a & b</r>", false},
    };
    for (const auto& [text, within] : cases)
        EXPECT_EQ (input_limits::xmlDepthWithin (text.c_str()), within) << text.substr (0, 40);

    EXPECT_EQ (input_limits::parseXml (juce::String (nested ("<a>", "</a>", 100000))), nullptr);
    EXPECT_EQ (input_limits::parseXml ("<!DOCTYPE r [<!ENTITY a \"&a;\">]><r>&a;</r>"), nullptr);
    // Not UTF-8: JUCE's reader would step over the end of the text.
    EXPECT_EQ (input_limits::parseXml (juce::String::fromUTF8 ("<r>\xff\xff</r>", 9)), nullptr);
    const auto ok = input_limits::parseXml ("<KAVEL version=\"1\"><![CDATA[{}]]></KAVEL>");
    ASSERT_NE (ok, nullptr);
    EXPECT_EQ (ok->getTagName(), "KAVEL");
}

TEST (InputLimits, PatchSizeIsCheckedOnTheListsAlone)
{
    const auto list = [] (int n)
    {
        juce::Array<juce::var> a;
        for (int i = 0; i < n; ++i)
            a.add (juce::var (new juce::DynamicObject()));
        return juce::var (a);
    };
    EXPECT_TRUE (
        input_limits::checkPatchSize (list (input_limits::maxPatchModules), list (input_limits::maxPatchCables))
            .isEmpty());
    EXPECT_TRUE (input_limits::checkPatchSize (list (input_limits::maxPatchModules + 1), {}).contains ("modules"));
    EXPECT_TRUE (input_limits::checkPatchSize ({}, list (input_limits::maxPatchCables + 1)).contains ("cables"));
    EXPECT_TRUE (input_limits::checkPatchSize ("not a list", 7).isEmpty());
}
