// The page's plug-in and MIDI-learn natives, called through the native table as the page calls them.
#include "hosting/HostingTestSupport.h"
#include "ui_bridge/BridgeFixture.h"
#include "ui_bridge/NativesPlugins.h"

using namespace tolva::kavel;
using namespace tolva::kavel::test;
using bridge_test::Bridge;

namespace
{
// Lets the tests write arguments as the JSON text a page would send. Text that does not parse
// gives a void value.
juce::var json (const char* text)
{
    return juce::JSON::parse (text);
}

/** Calls a native that may complete later, waiting for its one completion. */
juce::var callAndWait (Bridge& b, const juce::String& name, const NativeArgs& args)
{
    juce::var result;
    int completions = 0;
    // The lookup result is used without a check, so the name must be in the native table. The
    // callback writes to the locals above, which is why the function waits before it returns.
    invokeNativeFunction (*b.component, *findNativeFunction (name), args,
                          [&] (juce::var v)
                          {
                              ++completions;
                              result = v;
                          });
    EXPECT_TRUE (pumpUntil ([&] { return completions > 0; }));
    // Keeps the message loop running a little after the first completion. A native that completed
    // twice would otherwise pass, because the wait above ends at the first one.
    pumpUntil ([] { return false; }, 20);
    EXPECT_EQ (completions, 1) << name;
    return result;
}
} // namespace

TEST (PluginNatives, LoadListSetMapAndStateThroughThePage)
{
    // Written before the Bridge is built, so the plug-in is known by the time the page asks for
    // the list.
    const auto id = writeProbeCatalogue();
    Bridge b;
    const auto list = b.call ("getPluginList");
    ASSERT_EQ (list.size(), 1);
    EXPECT_EQ (list[0]["id"].toString(), id);

    // The natives below address modules by id, so the graph has to hold "pl" before a plug-in can
    // be loaded into it.
    b.call ("syncGraph", {json (R"([{"id":"pl","type":"plugin"},{"id":"m","type":"master"}])"),
                          json (R"([{"id":"c","kind":"audio","fromAct":"pl","toAct":"m"}])")});
    // Without a plug-in id the answer is an immediate false. An unknown id takes the longer way
    // and completes with an object that carries the error.
    EXPECT_EQ (b.call ("loadPlugin", {"pl"}), juce::var (false));
    const auto missing = callAndWait (b, "loadPlugin", {"pl", "VST3-not-here"});
    EXPECT_FALSE ((bool) missing["ok"]);
    EXPECT_TRUE (missing["error"].toString().startsWith ("Missing plugin: "));

    const auto loaded = callAndWait (b, "loadPlugin", {juce::var ("pl"), juce::var (id)});
    ASSERT_TRUE ((bool) loaded["ok"]) << juce::JSON::toString (loaded);
    EXPECT_EQ (loaded["name"].toString(), "Hosting Probe");

    // Found by name, so the test does not depend on the order in which the plug-in lists its
    // parameters.
    int pitch = -1;
    for (const auto& p : *loaded["parameters"].getArray())
        if (p["name"].toString() == "Tone Pitch")
            pitch = (int) p["index"];
    ASSERT_GE (pitch, 0);
    EXPECT_EQ (b.call ("setPluginParam", {juce::var ("pl"), pitch}), juce::var (false));
    // The value 2.5 is accepted but limited to the top of the normalised range, so the processor
    // reads 1.0.
    EXPECT_EQ (b.call ("setPluginParam", {"pl", pitch, 2.5}), juce::var (true));
    EXPECT_FLOAT_EQ (
        b.engine.getGraphBuilder().getNodes().at ("pl")->getProcessor()->getParameters()[pitch]->getValue(), 1.0f);

    EXPECT_EQ (b.call ("setPluginMappedParams", {juce::var ("pl"), 5}), juce::var (false));
    // Ten indices go in and the first eight are kept, in order; the call still answers true. A
    // value that is no array is refused.
    EXPECT_EQ (b.call ("setPluginMappedParams", {juce::var ("pl"), json ("[1,2,3,4,5,6,7,8,9,10]")}), juce::var (true));
    EXPECT_EQ (b.engine.getGraphBuilder().getModules()[0].pluginMappedParams,
               (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ (b.call ("setPluginMappedParams", {juce::var ("nobody"), json ("[1]")}), juce::var (false));

    // No module and a module without a plug-in both give an empty string, so the page receives the
    // same type in every case.
    EXPECT_EQ (b.call ("getPluginState"), juce::var (juce::String()));
    EXPECT_EQ (b.call ("getPluginState", {"m"}), juce::var (juce::String()));
    EXPECT_TRUE (b.call ("getPluginState", {"pl"}).toString().isNotEmpty());
    EXPECT_EQ (b.call ("openPluginEditor"), juce::var (false));
    EXPECT_EQ (b.call ("setPluginParamLearnModule", {"pl"}), juce::var (true));
    EXPECT_EQ (b.call ("auditionPluginChord"), juce::var (true));
    EXPECT_EQ (b.call ("scanPlugins"), juce::var (true));
    // Asked again straight after the first scan request, and answered true as well.
    EXPECT_EQ (b.call ("scanPlugins"), juce::var (true));
}

TEST (PluginNatives, ControllerMappingsFromThePageKeepOnlyCompleteEntries)
{
    // The first, fourth and sixth entries are kept. A negative cc, a missing actId or an element
    // that is no object drops the entry. A missing cc or channel does not: it reads as 0, so the
    // fourth entry becomes cc 0 on channel 2. A cc of 200 passes through unchanged.
    const auto mappings = natives::midiCcMappingsFromJson (json (R"([
        {"cc":74,"actId":"a","paramId":"cutoff"},
        {"cc":-1,"actId":"a","paramId":"x"},
        {"cc":3,"paramId":"x"},
        {"actId":"b","paramId":"y","channel":2},
        7,
        {"cc":200,"channel":99,"actId":"c","paramId":"z"}])"));
    ASSERT_EQ (mappings.size(), 3u);
    EXPECT_EQ (mappings[0].cc, 74);
    EXPECT_EQ (mappings[0].channel, 0);
    EXPECT_EQ (mappings[1].cc, 0);
    EXPECT_EQ (mappings[1].channel, 2);
    EXPECT_EQ (mappings[2].cc, 200);

    Bridge b;
    EXPECT_EQ (b.call ("setMidiCcMappings", {json (R"([{"cc":1,"actId":"a","paramId":"b"}])")}), juce::var (true));
    EXPECT_EQ (b.engine.getMidiRouter().mappings().size(), 1u);
    // No argument counts as an empty list, so this clears the mapping set just before.
    EXPECT_EQ (b.call ("setMidiCcMappings"), juce::var (true));
    EXPECT_TRUE (b.engine.getMidiRouter().mappings().empty());

    // Learning needs both a module and a parameter; with one of them missing the same call disarms
    // it.
    EXPECT_EQ (b.call ("armMidiCcLearn", {"a", "b"}), juce::var (true));
    EXPECT_TRUE (b.engine.getMidiRouter().isLearnArmed());
    EXPECT_EQ (b.call ("armMidiCcLearn", {"a"}), juce::var (true)); // cancels instead
    EXPECT_FALSE (b.engine.getMidiRouter().isLearnArmed());
    // Armed again so that the explicit cancel has something to end.
    b.call ("armMidiCcLearn", {"a", "b"});
    EXPECT_EQ (b.call ("cancelMidiCcLearn"), juce::var (true));
    EXPECT_FALSE (b.engine.getMidiRouter().isLearnArmed());
}
