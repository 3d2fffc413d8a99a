// The trigger, compile, transition and act-fade natives called as the page calls them, heard in a render.
#include "ui_bridge/MiscNativesSupport.h"

#include "modules/AudioIoNodes.h"

using namespace tolva::kavel;
using bridge_test::argsOf;
using namespace tolva::kavel::test;
using bridge_test::PlayingBridge;

namespace
{
// Level of the first channel between two times, at 48 kHz: 0.05 to 0.30 s covers samples 2400 up
// to 14400. The window has to lie inside the rendered buffer.
float windowRms (const juce::AudioBuffer<float>& b, double fromSec, double toSec)
{
    const int from = (int) (fromSec * 48000), to = (int) (toSec * 48000);
    return measure::rms (b, 0, from, to - from);
}
} // namespace

TEST (TriggerNatives, EveryTriggerCompletesTrueAndActsOnlyWithEnoughArguments)
{
    PlayingBridge b;
    auto drums = module ("kit", "drums");
    // The kit's own sequencer is off, so a sound can only come from a trigger.
    drums.drumSeqEnabled = false;
    b.patch ({drums, module ("out", "master")}, {cable ("audio", "kit", "out")});
    b.render (4800);

    struct Case
    {
        const char* name;
        NativeArgs args;
        bool sounds;
    };
    // Every call answers true, even when it does nothing, so only the render can tell whether a
    // pad was hit. A pad number may also arrive as text, such as "2". The last three entries lack
    // an id or give an empty one, and must stay silent.
    const Case cases[] = {
        {"triggerDrumPad", argsOf ({"kit"}), false},      // no pad: nothing
        {"triggerDrumPad", argsOf ({"other", 0}), false}, // names no drum machine
        {"triggerDrumPad", argsOf ({"kit", -3}), true},   // clamps to the first pad
        {"triggerDrumPad", argsOf ({"kit", "2"}), true},
        {"triggerDrumPad", argsOf ({"kit", 14}), true}, // clamps to the last (and quietest) pad
        {"triggerTestGuitar", argsOf ({}), false},
        {"triggerAdsr", argsOf ({}), false},
        {"triggerMidiNote", argsOf ({"", 60, 0.9}), false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (b.call (c.name, c.args), juce::var (true)) << c.name;
        // The two limits, 1e-4 for a hit and 1e-6 for silence, lie a factor of 100 apart, so even
        // the quietest pad is clearly told from no sound.
        const auto heard = measure::peakAll (b.render (24000));
        if (c.sounds)
            EXPECT_GT (heard, 1e-4f) << c.name << " " << juce::JSON::toString (juce::var (c.args), true);
        else
            EXPECT_LT (heard, 1e-6f) << c.name << " " << juce::JSON::toString (juce::var (c.args), true);
        // Cases share one engine. Without this second of rendering, the tail of pad 14 would be
        // heard in the guitar case that follows and must be silent.
        b.render (48000); // let a hit ring out
    }
}

TEST (TriggerNatives, AnAdsrTriggerWithOnlyAnIdOpensAOneShotGateOf350Ms)
{
    PlayingBridge b;
    auto adsr = module ("env", "adsr");
    // With no attack or release time the measured levels follow the gate itself, not the slopes of
    // the envelope.
    adsr.params["attack"] = 0.0f;
    adsr.params["release"] = 0.0f;
    // With a note cable in, the input's level no longer opens the envelope; only triggers do.
    b.patch ({bridge_test::hiss(), module ("keys", "midiin"), adsr, module ("out", "master")},
             {cable ("audio", "hiss", "env"), cable ("harmony", "keys", "env"), cable ("audio", "env", "out")});
    const auto closed = b.render (9600);
    EXPECT_LT (measure::rms (closed, 0), 1e-4f) << "the envelope holds the noise back";

    EXPECT_EQ (b.call ("triggerAdsr", {"env"}), juce::var (true));
    const auto shot = b.render (48000);
    // The windows stop at 0.30 s and start again at 0.55 s, which leaves room on both sides of the
    // closing at 0.35 s for block edges and smoothing.
    EXPECT_GT (windowRms (shot, 0.05, 0.30), 0.01f);
    EXPECT_LT (windowRms (shot, 0.55, 1.0), windowRms (shot, 0.05, 0.30) * 0.05f) << "closed again after 0.35 s";

    b.call ("triggerAdsr", argsOf ({"env", 1})); // gate on holds
    const auto held = b.render (48000);
    // The window starts at 0.6 s, well after a one-shot would have closed, so sound here means
    // that the second argument turned the trigger into a held gate.
    EXPECT_GT (windowRms (held, 0.6, 1.0), 0.01f);
    b.call ("triggerAdsr", argsOf ({"env", 0}));
    EXPECT_LT (windowRms (b.render (48000), 0.5, 1.0), 1e-3f);
}

TEST (TriggerNatives, CompileAnswersTheWholeResultAndErrorsWithTheirLine)
{
    PlayingBridge b;
    EXPECT_TRUE (b.call ("compileCustomDsp", {"x"}).isVoid());

    const auto bad = b.call ("compileCustomDsp", argsOf ({"nobody", "// a comment\noutL = clamp(inL);\n"}));
    EXPECT_FALSE ((bool) bad["ok"]);
    EXPECT_EQ ((int) bad["errorLine"], 2);
    EXPECT_EQ (bad["error"].toString(), "clamp() expects 3 arguments, got 1");

    const auto good = b.call ("compileCustomDsp", argsOf ({"", "outL = inL * 0.5;\noutR = inR * 0.5;\n"}));
    EXPECT_TRUE ((bool) good["ok"]);
    const char* keys[] = {
        "ok",        "error",        "errorLine",  "name",      "subtitle",         "moduleType",
        "writesCv",  "writesAudio",  "writesMidi", "readsMidi", "instructionCount", "postInstructionCount",
        "maxVoices", "heavyWarning", "params"};
    auto* object = good.getDynamicObject();
    // Size and order are both checked, so a key added, dropped or moved in the result fails here.
    // The size is asserted first because the loop reads the properties by index.
    ASSERT_EQ (object->getProperties().size(), (int) std::size (keys));
    for (int i = 0; i < (int) std::size (keys); ++i)
        EXPECT_EQ (object->getProperties().getName (i).toString(), keys[i]);
    EXPECT_TRUE (good["params"].isArray());
}

TEST (TriggerNatives, CompilingForADspModuleReplacesWhatItPlaysAndOtherIdsChangeNothing)
{
    PlayingBridge b;
    b.patch ({bridge_test::hiss(), module ("dsp", "aiact"), module ("out", "master")},
             {cable ("audio", "hiss", "dsp"), cable ("audio", "dsp", "out")});

    // A silent program comes first: silence proves that the compiled code runs in the module, as
    // noise is still arriving at its input.
    EXPECT_TRUE ((bool) b.call ("compileCustomDsp", argsOf ({"dsp", "outL = 0; outR = 0;"}))["ok"]);
    // 100 ms are rendered and thrown away before each measurement, so the change of program is not
    // part of the measured level.
    b.render (4800);
    EXPECT_LT (measure::peakAll (b.render (9600)), 1e-5f);

    EXPECT_TRUE ((bool) b.call ("compileCustomDsp", argsOf ({"dsp", "outL = inL; outR = inR;"}))["ok"]);
    b.render (4800);
    const float passing = measure::rms (b.render (9600), 0);
    EXPECT_GT (passing, 0.01f);

    // A failed compile, or a compile for another module, leaves the running program alone.
    EXPECT_FALSE ((bool) b.call ("compileCustomDsp", argsOf ({"dsp", "outL = ;"}))["ok"]);
    // Here ok speaks for the source alone. The code compiles, but "hiss" and "out" are not DSP
    // modules, so neither starts playing silence.
    EXPECT_TRUE ((bool) b.call ("compileCustomDsp", argsOf ({"hiss", "outL = 0; outR = 0;"}))["ok"]);
    EXPECT_TRUE ((bool) b.call ("compileCustomDsp", argsOf ({"out", "outL = 0; outR = 0;"}))["ok"]);
    b.render (4800);
    // Noise differs from one render to the next, hence the wide tolerance of half. A program
    // replaced by the silent one would give 0 and still fail.
    EXPECT_NEAR (measure::rms (b.render (9600), 0), passing, passing * 0.5f);
}

TEST (TriggerNatives, TransitionTimeAndActFadeAreClampedAndReachTheMaster)
{
    PlayingBridge b;
    // Values are held to 0 to 3000 ms, text is read as a number, and NaN becomes 0, since a plain
    // comparison clamp could let it through. The call without an argument follows the NaN case, so
    // its 0 may be the value left standing.
    const std::pair<NativeArgs, float> transitions[] = {{argsOf ({5000}), 3000.0f},
                                                        {argsOf ({-20}), 0.0f},
                                                        {argsOf ({"120.5"}), 120.5f},
                                                        {argsOf ({std::nan ("")}), 0.0f},
                                                        {argsOf ({}), 0.0f}};
    for (const auto& [given, stored] : transitions)
    {
        EXPECT_EQ (b.call ("setTransitionSpeed", given), juce::var (true));
        EXPECT_EQ (b.engine.getTransport().transitionMs.load(), stored) << juce::JSON::toString (juce::var (given));
    }

    b.patch ({bridge_test::hiss(), module ("out", "master")}, {cable ("audio", "hiss", "out")});
    const float open = measure::rms (b.render (9600), 0);
    ASSERT_GT (open, 0.01f);

    EXPECT_EQ (b.call ("setMasterActFade", {0.0}), juce::var (true)); // one argument: nothing
    EXPECT_NEAR (measure::rms (b.render (9600), 0), open, open * 0.5f);

    // The level -1 clamps to 0. The 480 samples rendered next are 10 ms, ten times the fade, so
    // the measurement starts after the fade has ended.
    b.call ("setMasterActFade", argsOf ({-1.0, 0.0}));
    b.render (480);
    EXPECT_LT (measure::rms (b.render (4800), 0), open * 0.01f) << "faded out over 1 ms";

    b.call ("setMasterActFade", argsOf ({1.4, 0.0}));
    auto* master = dynamic_cast<MasterOutputNode*> (b.engine.getGraphBuilder().getNodes().at ("out")->getProcessor());
    ASSERT_NE (master, nullptr);
    // The target is read from the node because the level check below allows 50 percent and would
    // accept a gain of 1.4 as well.
    EXPECT_EQ (master->fadeTarget.load(), 1.0f);
    b.render (480);
    EXPECT_NEAR (measure::rms (b.render (9600), 0), open, open * 0.5f);
}
