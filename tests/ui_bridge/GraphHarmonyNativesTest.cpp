// The graph, parameter and harmony natives called as the page calls them, through the native table.
#include "tests/support/CpuTime.h"
#include "ui_bridge/BridgeFixture.h"

#include <cmath>

using namespace tolva::kavel;
using bridge_test::Bridge;

namespace
{

// Text that does not parse yields a void value, so a typo in a literal would act like a list that
// is not an array.
juce::var json (const char* text)
{
    return juce::JSON::parse (text);
}

// Single-line text lets two progressions be compared as a whole, including the lock flags, since
// each chord carries its own.
juce::String chordsOf (const juce::var& state)
{
    return juce::JSON::toString (state["chords"], true);
}

// The result refers into the state's own array. With a temporary state it is valid only until the
// end of the full expression, so a chord needed for longer must be copied. The index must lie
// inside the array.
const juce::var& slot (const juce::var& state, int index)
{
    return state["chords"][index];
}

// A Poly Analog into the master, as the page writes it.
const char* synthModules = R"([{"id":"synth","type":"poly","synthMode":"poly","params":{"cutoff":0.6}},
                              {"id":"out","type":"master"}])";
// Together with synthModules this makes 2 modules and 1 cable, the counts by which the tests below
// see that a refused call left the patch alone.
const char* synthCables = R"([{"id":"c1","kind":"audio","fromAct":"synth","fromPort":"out",
                              "toAct":"out","toPort":"in"}])";

// Renders blocks of 512 samples and returns the highest absolute sample of both channels. The
// default 40 blocks are 20480 samples, about 0.43 s at 48 kHz. The MIDI buffer stays empty, so any
// notes come from earlier native calls.
float renderPeak (Bridge& b, int blocks = 40)
{
    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi;
    float peak = 0.0f;
    for (int i = 0; i < blocks; ++i)
    {
        // Without this, each block would go in still holding the output of the one before.
        block.clear();
        b.engine.processHostBlock (block, midi, nullptr);
        for (int ch = 0; ch < 2; ++ch)
            for (int n = 0; n < block.getNumSamples(); ++n)
            {
                const float x = block.getSample (ch, n);
                // The maximum cannot reveal a NaN: comparing with it is false, so std::max would
                // keep the old peak. Hence each sample is checked on its own.
                EXPECT_TRUE (std::isfinite (x));
                peak = std::max (peak, std::abs (x));
            }
    }
    return peak;
}

} // namespace

TEST (GraphNatives, SyncGraphFollowsItsArgumentCountAndReplacesThePatch)
{
    Bridge b;
    EXPECT_EQ (b.call ("syncGraph", {json (synthModules), json (synthCables)}), juce::var (true));
    ASSERT_EQ (b.engine.getGraphBuilder().getModules().size(), 2u);
    EXPECT_EQ (b.engine.getGraphBuilder().getNodes().count ("synth"), 1u);
    EXPECT_EQ (b.engine.getGraphBuilder().getCables().size(), 1u);

    // True means that the call completed, not that the patch changed: a lone empty list gets the
    // same answer and is ignored.
    EXPECT_EQ (b.call ("syncGraph", {json ("[]")}), juce::var (true));
    EXPECT_EQ (b.engine.getGraphBuilder().getModules().size(), 2u) << "one argument changes nothing";

    // Two empty arrays are a valid patch, unlike a missing list, and clear the modules, the built
    // nodes and the cables.
    EXPECT_EQ (b.call ("syncGraph", {json ("[]"), json ("[]")}), juce::var (true));
    EXPECT_TRUE (b.engine.getGraphBuilder().getModules().empty());
    EXPECT_EQ (b.engine.getGraphBuilder().getNodes().count ("synth"), 0u);
    EXPECT_TRUE (b.engine.getGraphBuilder().getCables().empty());
}

TEST (GraphNatives, OnlyATrueThirdSyncGraphArgumentRestartsTheTransport)
{
    // The third argument is converted to a bool, so the number 1 and the text "1" restart as true
    // does, while a void value counts as false.
    const std::pair<juce::var, bool> cases[] = {{true, true}, {1, true},      {"1", true},
                                                {0, false},   {false, false}, {juce::var(), false}};
    for (const auto& [third, restarts] : cases)
    {
        Bridge b;
        b.call ("syncGraph", {json (synthModules), json (synthCables)});
        // The counter is read after the first sync, so the difference belongs to the second call
        // alone.
        const int before = b.engine.getTransport().resetCounter.load();
        b.call ("syncGraph", {json (synthModules), json (synthCables), third});
        EXPECT_EQ (b.engine.getTransport().resetCounter.load(), before + (restarts ? 1 : 0))
            << juce::JSON::toString (third);
    }
    // An argument that is not there is a different case from the void one in the table and needs
    // its own call.
    Bridge b;
    const int before = b.engine.getTransport().resetCounter.load();
    b.call ("syncGraph", {json (synthModules), json (synthCables)});
    EXPECT_EQ (b.engine.getTransport().resetCounter.load(), before) << "absent third argument";
}

TEST (GraphNatives, MalformedListsNeverSilenceThePatchThatIsPlaying)
{
    Bridge b;
    b.engine.setAudioConfig (48000.0, 512);
    b.call ("syncGraph", {json (synthModules), json (synthCables)});
    // Nothing later in this test releases the note, so the level measured after the malformed
    // calls depends on its voice having survived them.
    b.call ("triggerMidiNote", {"", 60, 0.9, true});
    ASSERT_GT (renderPeak (b), 0.01f);

    // A list that is not an array would read as an empty patch: the call keeps what plays.
    const std::pair<juce::var, juce::var> malformed[] = {
        {json (R"({"id":"synth"})"), json (synthCables)},
        {json (synthModules), juce::var ("c1")},
        {juce::var(), juce::var()},
        {42, json ("[]")},
    };
    // One bad list is enough to reject both. In the second case the modules are fine and only the
    // cables are text; in the last, the empty cable array is valid by itself, yet the existing
    // cable must stay.
    for (const auto& [modules, cables] : malformed)
    {
        EXPECT_EQ (b.call ("syncGraph", {modules, cables}), juce::var (true));
        EXPECT_EQ (b.engine.getGraphBuilder().getModules().size(), 2u) << juce::JSON::toString (modules);
        EXPECT_EQ (b.engine.getGraphBuilder().getCables().size(), 1u);
    }
    EXPECT_GT (renderPeak (b, 4), 0.01f);

    // Entries of the wrong shape are skipped or converted; the good ones play on.
    b.call (
        "syncGraph",
        {json (R"([7, "poly", null, [1], {"id":"synth","type":"poly","synthMode":"poly","params":{"cutoff":0.6,"x":"y"},
                       "seqSteps":"none","drumPads":{"a":1}}, {"id":"out","type":"master"},
                       {"id":"ghost","type":"no-such-type"}, {"type":"poly"}])"),
         json (R"([3, null, {"fromAct":"synth","toAct":"out","kind":"audio","depth":"deep"},
                       {"fromAct":"nobody","toAct":"out","kind":"audio"}, {"kind":"mod"}])")});
    // The well-formed synth is built even though numbers, text, null and an unknown type surround
    // it and some of its own fields have the wrong type.
    EXPECT_EQ (b.engine.getGraphBuilder().getNodes().count ("synth"), 1u);
    // This render is only asked for finite samples; loudness is checked further down, after a new
    // note.
    EXPECT_TRUE (std::isfinite (renderPeak (b, 4)));
    // First a chord that is not an object, then an object whose fields hold text where numbers and
    // a list belong. Neither may stop the note that follows from sounding.
    b.call ("setChord", {json ("[1,2,3]")});
    b.call ("setChord", {json (R"({"rootPc":"x","intervals":"all"})")});
    b.call ("triggerMidiNote", {"", 64, 0.9, true});
    EXPECT_GT (renderPeak (b), 0.001f) << "still plays after the malformed patch and chords";
}

TEST (ParamNatives, SetParamAndMorphBatchNeedTheirArgumentsClampAndCompleteWithTrue)
{
    Bridge b;
    b.call ("syncGraph", {json (synthModules), json (synthCables)});
    // Reads the value afresh from the builder on each use. Index 0 is the synth because it comes
    // first in synthModules, and at() throws if the parameter is missing instead of creating it.
    const auto cutoff = [&] { return b.engine.getGraphBuilder().getModules()[0].params.at ("cutoff"); };

    EXPECT_EQ (b.call ("setParam", {"synth", "cutoff"}), juce::var (true));
    EXPECT_FLOAT_EQ (cutoff(), 0.6f) << "no value: nothing changes";
    // A value above the range is clamped, so 1.7 is stored as exactly 1. The text "0.25" below is
    // converted to a number, and an unknown module id still completes with true.
    EXPECT_EQ (b.call ("setParam", {"synth", "cutoff", 1.7}), juce::var (true));
    EXPECT_EQ (cutoff(), 1.0f);
    EXPECT_EQ (b.call ("setParam", {"synth", "cutoff", "0.25"}), juce::var (true));
    EXPECT_FLOAT_EQ (cutoff(), 0.25f);
    EXPECT_EQ (b.call ("setParam", {"nobody", "cutoff", 0.5}), juce::var (true));

    EXPECT_EQ (b.call ("applyMorphBatch"), juce::var (true));
    // The batch carries a position as well as a parameter: sx 3 is clamped to 1, and cutoff 0.4 is
    // applied with or without the second argument. That argument only decides whether morphSeq
    // goes up, even when the values are the same as before.
    const auto batch = json (R"([{"id":"synth","sx":3,"params":{"cutoff":0.4}}])");
    EXPECT_EQ (b.call ("applyMorphBatch", {batch}), juce::var (true));
    EXPECT_EQ (b.engine.getGraphBuilder().getModules()[0].sx, 1.0f);
    EXPECT_EQ (b.engine.getGraphBuilder().getModules()[0].morphSeq, 0) << "no second argument: no bump";
    EXPECT_FLOAT_EQ (cutoff(), 0.4f);
    EXPECT_EQ (b.call ("applyMorphBatch", {batch, true}), juce::var (true));
    EXPECT_EQ (b.engine.getGraphBuilder().getModules()[0].morphSeq, 1);
}

TEST (HarmonyNatives, SlotNativesDefaultToSlotZeroAndIgnoreIndicesOutsideTheProgression)
{
    Bridge b;
    auto state = b.call ("harmonyGenerate");
    ASSERT_TRUE (state.isObject());
    const int slots = state["chords"].size();
    // The steps below use slots 0, 1 and 2, and slot() must not be given an index past the end.
    ASSERT_GE (slots, 3);

    // Toggling twice leaves the lock as it was; a text index converts.
    EXPECT_TRUE ((bool) slot (b.call ("harmonyToggleLock", {2}), 2)["locked"]);
    EXPECT_FALSE ((bool) slot (b.call ("harmonyToggleLock", {"2"}), 2)["locked"]);

    // Rerolling clears the slot's lock, so a locked slot 0 shows which slot an argument-less reroll took.
    b.call ("harmonyToggleLock");
    ASSERT_TRUE ((bool) slot (b.call ("harmonyGetState"), 0)["locked"]);
    EXPECT_FALSE ((bool) slot (b.call ("harmonyRerollSlot"), 0)["locked"]);

    const auto before = chordsOf (b.call ("harmonyGetState"));
    // These are the nearest indices outside the progression: one before the first slot and one
    // past the last. Equal chord text shows that neither chords nor locks moved, so a bad index
    // does not fall back to slot 0.
    for (const juce::var index : {juce::var (-1), juce::var (slots)})
    {
        EXPECT_EQ (chordsOf (b.call ("harmonyRerollSlot", {index})), before);
        EXPECT_EQ (chordsOf (b.call ("harmonyToggleLock", {index})), before);
    }

    // The arguments are slot, root, quality and an optional bass. With three of them the bass
    // follows the root, 9; a fourth argument of 2 sets the bass apart from it.
    state = b.call ("harmonyEditSlot", {1, 9, 4});
    EXPECT_EQ ((int) slot (state, 1)["rootPc"], 9);
    EXPECT_EQ ((int) slot (state, 1)["qualityIdx"], 4);
    EXPECT_EQ ((int) slot (state, 1)["bassPc"], 9) << "the bass is the root";
    EXPECT_EQ ((int) slot (b.call ("harmonyEditSlot", {1, 9, 4, 2}), 1)["bassPc"], 2);
    const auto edited = chordsOf (b.call ("harmonyGetState"));
    EXPECT_EQ (chordsOf (b.call ("harmonyEditSlot", {1, 3})), edited) << "fewer than three: only the state";

    // With no index a slot is still removed, so the progression is one shorter and the count in
    // slots no longer describes it.
    EXPECT_EQ (b.call ("harmonyDeleteSlot")["chords"].size(), slots - 1);
    EXPECT_TRUE (b.call ("harmonyAuditionSlot").isObject());
    EXPECT_TRUE (b.call ("harmonyMutate").isObject());
}

TEST (HarmonyNatives, GenerateKeepsLockedSlotsOnlyWhenAsked)
{
    Bridge b;
    b.call ("harmonyGenerate");
    // This is a copy, so the chord outlives the temporary state it was taken from.
    const auto locked = slot (b.call ("harmonyToggleLock", {1}), 1);
    // The start beat is part of the key because a regenerated chord could have the same name by
    // chance, and the chord's index may change when the slots around it do.
    const auto lockedChord = juce::JSON::toString (locked["name"]) + "@" + juce::String ((double) locked["startBeat"]);

    // The slot timeline may change around it; the locked chord stays at its beat.
    for (int i = 0; i < 4; ++i)
    {
        // Every locked chord is collected, so the joined text differs from the expected one if the
        // lock is lost, moves to another beat or appears on a second chord.
        juce::StringArray lockedNow;
        const auto state = b.call ("harmonyGenerate", {true});
        for (const auto& c : *state["chords"].getArray())
            if ((bool) c["locked"])
                lockedNow.add (juce::JSON::toString (c["name"]) + "@" + juce::String ((double) c["startBeat"]));
        EXPECT_EQ (lockedNow.joinIntoString (","), lockedChord);
    }
    const auto state = b.call ("harmonyGenerate");
    for (const auto& c : *state["chords"].getArray())
        EXPECT_FALSE ((bool) c["locked"]) << "a plain generate discards every lock";
}

TEST (HarmonyNatives, UpdateConfigRegeneratesOnAKeyChangeUnlessTold)
{
    Bridge b;
    // The key is set before generating, so the later change from 2 to 7 is certain to be a change,
    // whatever key a new engine starts with.
    b.call ("harmonyUpdateConfig", {json (R"({"keyPc":2})")});
    b.call ("harmonyGenerate");
    const auto inD = chordsOf (b.call ("harmonyGetState"));

    auto state = b.call ("harmonyUpdateConfig", {json (R"({"keyPc":7})")});
    EXPECT_EQ ((int) state["keyPc"], 7);
    EXPECT_NE (chordsOf (state), inD) << "a new key regenerates";
    const auto inG = chordsOf (state);
    EXPECT_EQ (chordsOf (b.call ("harmonyUpdateConfig", {json (R"({"keyPc":7})")})), inG) << "same key: kept";

    // With false as the second argument the new key is stored but the chords stay, so the state
    // now pairs key 4 with chords generated for key 7.
    state = b.call ("harmonyUpdateConfig", {json (R"({"keyPc":4})"), false});
    EXPECT_EQ ((int) state["keyPc"], 4);
    EXPECT_EQ (chordsOf (state), inG) << "told not to regenerate";

    // Without an argument both natives leave the chords as they are and answer with the state.
    EXPECT_EQ (chordsOf (b.call ("harmonyUpdateConfig")), inG);
    EXPECT_EQ (chordsOf (b.call ("harmonyRestoreState")), inG);

    // The saved state has a key that its chords were not generated for. Getting both back in a
    // fresh engine shows that restoring takes over the chords and does not generate new ones from
    // the key.
    Bridge other;
    const auto restored = other.call ("harmonyRestoreState", {b.call ("harmonyGetState")});
    EXPECT_EQ ((int) restored["keyPc"], 4);
    EXPECT_EQ (chordsOf (restored), inG);
}

TEST (HarmonyNatives, EveryHarmonyNativeCompletesWithVoidWithoutAHarmonyModule)
{
    Bridge b;
    b.engine.forgetHarmonyNodeForTests(); // a graph that could not build its harmony module
    for (const auto* name :
         {"harmonyGetState", "harmonyGenerate", "harmonyMutate", "harmonyRerollSlot", "harmonyDeleteSlot",
          "harmonyToggleLock", "harmonyEditSlot", "harmonyAuditionSlot", "harmonyUpdateConfig", "harmonyRestoreState"})
    {
        EXPECT_TRUE (b.call (name).isVoid()) << name;
        // The second call passes numbers even to natives that otherwise take an object or a flag;
        // the answer must be void whatever the arguments are.
        EXPECT_TRUE (b.call (name, {1, 2, 3, 4}).isVoid()) << name;
    }
}

TEST (GraphNatives, APatchAboveTheSizeCapsIsRefusedAtOnceAndThePatchPlaysOn)
{
    Bridge b;
    ASSERT_EQ (b.call ("syncGraph", {json (synthModules), json (synthCables)}), juce::var (true));
    b.call ("triggerMidiNote", {"synth", 60, 0.9, true});
    // Builds a list of n parsed copies of the item, with # replaced by the index, so that ids run
    // m0, m1, m2 and none repeats.
    const auto many = [] (int n, const juce::String& item)
    {
        juce::Array<juce::var> list;
        for (int i = 0; i < n; ++i)
            list.add (juce::JSON::parse (item.replace ("#", juce::String (i))));
        return juce::var (list);
    };
    // 513 is the first module count over the cap. In the cable case the module list is acceptable
    // by itself, so one oversized list refuses the whole patch. The lists are built here, before
    // any timing starts.
    const std::pair<const char*, std::pair<juce::var, juce::var>> cases[] = {
        {"5000 modules", {many (5000, R"({"id":"m#","type":"poly"})"), json ("[]")}},
        {"513 modules", {many (513, R"({"id":"m#","type":"poly"})"), json ("[]")}},
        {"3000 cables", {json (synthModules), many (3000, R"({"id":"c#","fromAct":"synth","toAct":"out"})")}},
    };
    for (const auto& [what, lists] : cases)
    {
        const auto cpu = tolva::kavel::test::processCpuSeconds();
        // Unlike a malformed list, which completes with true, a patch over the caps completes with
        // false. In both cases the earlier patch stays.
        EXPECT_EQ (b.call ("syncGraph", {lists.first, lists.second}), juce::var (false)) << what;
        EXPECT_LT (tolva::kavel::test::processCpuSeconds() - cpu, 1.0) << what;
        EXPECT_EQ (b.engine.getGraphBuilder().getModules().size(), 2u) << what;
        EXPECT_EQ (b.engine.getGraphBuilder().getCables().size(), 1u) << what;
    }
    // Nothing has been rendered since the note was triggered, so sound here means that both the
    // note and the patch came through all three refusals.
    EXPECT_GT (renderPeak (b), 0.01f) << "the note still sounds";

    // At the caps a patch is taken.
    EXPECT_EQ (b.call ("syncGraph", {many (512, R"({"id":"m#","type":"lfo"})"), json ("[]")}), juce::var (true));
    // Exactly 512 is accepted where 513 was refused, which pins the module cap from both sides.
    // This call does replace the synth patch.
    EXPECT_EQ (b.engine.getGraphBuilder().getModules().size(), 512u);
}
