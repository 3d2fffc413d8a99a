#include "modules/KarplusStringNode.h"

#include "support/AudioMeasure.h"
#include "support/NodeRender.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolva::kavel;
using tolva::kavel::test::NodeRender;

namespace
{
double noteHz (double note)
{
    return 440.0 * std::pow (2.0, (note - 69.0) / 12.0);
}

ModuleDesc pluckDesc (const char* mode = "pluck")
{
    ModuleDesc d;
    d.id = "ks1";
    d.type = "pluck";
    d.synthMode = mode;
    return d;
}

// A node with the spatial stage off, so the output is the strings' own signal.
struct PluckRig
{
    PluckRig (const ModuleDesc& desc, double sr = 48000.0, int block = 512) : node (&context), render (node, sr, block)
    {
        context.spatialEnabled = false;
        node.applyModuleDesc (desc, false);
    }
    TransportContext context;
    KarplusStringNode node;
    NodeRender render;
};

// Level of a note's first `partials` harmonics together, in dB. A random burst can leave any one
// partial weak; the sum of a few is steady from pluck to pluck.
double noteDb (const juce::AudioBuffer<float>& b, double startSeconds, double seconds, int note, int partials = 2,
               double sr = 48000.0)
{
    const int start = (int) (startSeconds * sr), length = (int) (seconds * sr);
    double power = 0.0;
    for (int h = 1; h <= partials; ++h)
    {
        const double level = measure::bandLevel (b.getReadPointer (0) + start, length, sr, h * noteHz (note));
        power += level * level;
    }
    return 10.0 * std::log10 (std::max (power, 1.0e-20));
}
} // namespace

//==============================================================================
struct PluckPitchCase
{
    double sampleRate;
    int blockSize;
    const char* mode;
    float damp;
    int note;
    int octave;
    int soundingNote; // after the octave shift and the clamp to 24..102
};

class PluckPitch : public ::testing::TestWithParam<PluckPitchCase>
{
};

TEST_P (PluckPitch, AStringSoundsAtItsNoteAndSitsWhereTheNotePutsIt)
{
    const auto c = GetParam();
    auto desc = pluckDesc (c.mode);
    desc.params["damp"] = c.damp;
    desc.params["decay"] = 1.0f;
    desc.octaveShift = c.octave;
    PluckRig rig (desc, c.sampleRate, c.blockSize);
    rig.render.noteOn (0, c.note, 60); // soft enough that the output tanh keeps the channel balance
    const auto out = rig.render.render ((int) (0.6 * c.sampleRate));

    const double expected = noteHz (c.soundingNote);
    const bool high = c.soundingNote > 90; // high notes fade within a fraction of a second
    const int start = (int) ((high ? 0.02 : 0.1) * c.sampleRate), length = (int) ((high ? 0.15 : 0.3) * c.sampleRate);
    const double hz =
        measure::fundamentalHz (out.getReadPointer (0) + start, length, c.sampleRate, 0.8 * expected, 1.25 * expected);
    EXPECT_NEAR (hz, expected, expected * (high ? 0.01 : 0.005))
        << c.mode << " damp " << c.damp << " at " << c.sampleRate;

    const float pan = juce::jlimit (-0.85f, 0.85f, (float) (c.soundingNote - 60) * 0.03f);
    EXPECT_NEAR (measure::rms (out, 0) / measure::rms (out, 1), (0.55f - 0.35f * pan) / (0.55f + 0.35f * pan), 0.02f);
    EXPECT_TRUE (measure::checkSamples (out).ok);
}

INSTANTIATE_TEST_SUITE_P (
    StylesRatesAndOctaves, PluckPitch,
    ::testing::Values (
        PluckPitchCase{48000, 512, "pluck", 0.64f, 69, 0, 69}, // the record's default style
        PluckPitchCase{44100, 32, "harp", 0.64f, 69, 0, 69}, PluckPitchCase{96000, 487, "koto", 0.64f, 69, 0, 69},
        PluckPitchCase{48000, 487, "sitar", 0.64f, 69, 0, 69},
        // The darkest loop filter delays most; the read delay takes it out.
        PluckPitchCase{44100, 512, "", 0.0f, 69, 0, 69}, PluckPitchCase{96000, 32, "harp", 0.0f, 57, 0, 57},
        PluckPitchCase{48000, 512, "", 0.64f, 69, 1, 81},
        // Notes outside 24..102 after the octave shift play as the nearest end.
        PluckPitchCase{48000, 487, "", 0.64f, 10, 0, 24}, PluckPitchCase{44100, 512, "", 0.64f, 40, -2, 24},
        PluckPitchCase{96000, 512, "", 0.64f, 120, 0, 102}, PluckPitchCase{96000, 32, "", 0.64f, 95, 1, 102}),
    [] (const auto& info)
    {
        const auto& c = info.param;
        return std::string (*c.mode != 0 ? c.mode : "default") + "_" + std::to_string ((int) c.sampleRate) + "_note"
               + std::to_string (c.note) + (c.octave < 0 ? "_down" : "_up") + std::to_string (std::abs (c.octave))
               + "_damp" + std::to_string ((int) (c.damp * 100));
    });

//==============================================================================
TEST (KarplusString, NoteOffsAndControllersChangeNothingAndAStringRingsUntilItFadesByItself)
{
    // A bright, long string rings for seconds whatever follows its note-on.
    struct Case
    {
        float decay, damp;
        bool ringsOn;
    };
    for (const auto c : {Case{1.0f, 0.0f, true}, Case{0.0f, 0.64f, false}})
    {
        auto desc = pluckDesc();
        desc.params["decay"] = c.decay;
        desc.params["damp"] = c.damp;
        PluckRig rig (desc);
        rig.render.noteOn (0, 40, 127);
        rig.render.noteOff (4800, 40);
        rig.render.midiAt (9600, juce::MidiMessage::allNotesOff (1));
        rig.render.midiAt (9600, juce::MidiMessage::allSoundOff (1));
        rig.render.midiAt (9600, juce::MidiMessage::controllerEvent (1, 64, 0));
        const auto out = rig.render.render (48000 * 4);

        const float early = measure::rms (out, 0, 2400, 4800);
        const float late = measure::rms (out, 0, 48000 * 5 / 2, 4800);
        EXPECT_GT (early, 0.01f);
        if (c.ringsOn)
        {
            EXPECT_GT (late, 0.003f * early) << "rings on at decay 1, damp 0";
        }
        else
        {
            EXPECT_EQ (measure::peakAll (out, 48000 * 3), 0.0f) << "the silence test has ended it";
        }
    }
}

//==============================================================================
TEST (KarplusString, ANinthNoteTakesTheStringPluckedLongestAgo)
{
    // Strings are taken in order while free; after that by age, so the tenth note takes the
    // second string, not the first one again. Bright and long, so no string falls silent.
    auto desc = pluckDesc();
    desc.params["decay"] = 1.0f;
    desc.params["damp"] = 1.0f;
    PluckRig rig (desc);
    const int notes[] = {40, 43, 50, 51, 56, 59, 61, 62}; // no partial of one is a low partial of another
    for (int i = 0; i < 8; ++i)
        rig.render.noteOn (rig.render.seconds (0.05 * i), notes[i], 110);
    rig.render.noteOn (rig.render.seconds (0.8), 46, 110);
    rig.render.noteOn (rig.render.seconds (1.2), 48, 110);
    const auto out = rig.render.render (48000 * 2);

    auto change = [&] (int note, double from, double to)
    { return noteDb (out, to, 0.3, note) - noteDb (out, from, 0.3, note); };
    EXPECT_LT (change (40, 0.45, 0.85), -20.0) << "the first string was taken by the ninth note";
    EXPECT_GT (change (43, 0.45, 0.85), -3.0) << "the second string still rings";
    EXPECT_LT (change (43, 0.85, 1.25), -20.0) << "the tenth note took the second string";
    EXPECT_GT (change (46, 0.85, 1.25), -3.0) << "the ninth note still rings";
}

TEST (KarplusString, TwoNoteOnsOfOnePitchInOneBlockPluckTwoStrings)
{
    // A loud and a softer pluck of note 57 share a block; six more notes fill the strings and a
    // ninth takes the loud one. The softer string must still be sounding on its own, about
    // 12.5 dB down. Re-plucking one string by pitch would leave no such step.
    double drop = 0.0;
    const int trials = 6; // each node draws its own noise; the mean is steady
    for (int trial = 0; trial < trials; ++trial)
    {
        auto desc = pluckDesc();
        desc.params["decay"] = 1.0f;
        PluckRig rig (desc);
        rig.render.noteOn (0, 57, 127);
        rig.render.noteOn (0, 57, 30);
        for (int n : {58, 60, 61, 63, 65, 66}) // clear of the first four partials of 57
            rig.render.noteOn (rig.render.seconds (0.1), n, 80);
        rig.render.noteOn (rig.render.seconds (0.6), 59, 80);
        const auto out = rig.render.render (48000);
        drop += (noteDb (out, 0.35, 0.2, 57, 4) - noteDb (out, 0.62, 0.2, 57, 4)) / trials;
    }
    EXPECT_GT (drop, 7.0) << "the loud string was taken";
    EXPECT_LT (drop, 28.0) << "the softer string rings on";
}

struct SilenceCase
{
    const char* name;
    double ninthAt;  // seconds; the short high string was plucked at 0.5 s
    bool firstTaken; // the ninth note had to take the oldest string
};

class PluckSilence : public ::testing::TestWithParam<SilenceCase>
{
};

TEST_P (PluckSilence, AStringIsFreedOnlyOnceItIsQuietAndAQuarterSecondOld)
{
    // The softest pluck of the highest note is inaudible within milliseconds, but its string
    // stays taken for a quarter of a second.
    const auto c = GetParam();
    auto desc = pluckDesc();
    desc.params["decay"] = 1.0f;
    PluckRig rig (desc);
    for (int n : {40, 49, 54, 56, 58, 61, 63}) // none has a partial near the first two of 40
        rig.render.noteOn (0, n, 110);
    rig.render.noteOn (rig.render.seconds (0.5), 102, 1);
    rig.render.noteOn (rig.render.seconds (c.ninthAt), 43, 110);
    const auto out = rig.render.render (48000 * 2);

    const double change = noteDb (out, 1.0, 0.4, 40) - noteDb (out, 0.05, 0.4, 40);
    if (c.firstTaken)
        EXPECT_LT (change, -20.0) << c.name;
    else
        EXPECT_GT (change, -6.0) << c.name;
    EXPECT_GT (noteDb (out, 1.0, 0.4, 43), -60.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P (Cases, PluckSilence,
                          ::testing::Values (SilenceCase{"SilentButYoungStillHoldsItsString", 0.6, true},
                                             SilenceCase{"SilentAndOldIsFree", 0.9, false}),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST (KarplusString, AMutedModuleIsSilentButKeepsTheStringsItWasPlucked)
{
    auto desc = pluckDesc();
    desc.muted = true;
    desc.params["decay"] = 1.0f;
    PluckRig rig (desc);
    rig.render.noteOn (0, 69);
    EXPECT_EQ (measure::peakAll (rig.render.render (24000)), 0.0f);

    desc.muted = false;
    rig.node.applyModuleDesc (desc, false);
    const auto afterUnmute = rig.render.render (24000);
    EXPECT_NEAR (measure::fundamentalHz (afterUnmute.getReadPointer (0) + 2400, 9600, 48000, 300, 600), 440.0, 1.5);

    rig.node.applyModuleDesc (desc, true); // the engine's forced mute silences as well
    rig.render.render (512);
    EXPECT_EQ (measure::peakAll (rig.render.render (512)), 0.0f);
}

TEST (KarplusString, AMonoOrEmptyBlockIsLeftClearAndItsNotesAreNotPlucked)
{
    for (const auto& [channels, samples] : {std::pair{1, 512}, std::pair{2, 0}})
    {
        TransportContext context;
        KarplusStringNode node (&context);
        tolva::kavel::test::prepareNode (node, 48000, 512);
        node.applyModuleDesc (pluckDesc(), false);

        juce::AudioBuffer<float> odd (channels, samples);
        odd.clear();
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 100), 0);
        node.processBlock (odd, midi);
        if (samples > 0)
        {
            EXPECT_EQ (odd.getMagnitude (0, samples), 0.0f);
        }

        juce::AudioBuffer<float> stereo (2, 512);
        juce::MidiBuffer none;
        for (int i = 0; i < 20; ++i)
        {
            node.processBlock (stereo, none);
            EXPECT_EQ (stereo.getMagnitude (0, 512), 0.0f) << channels << " channels, " << samples << " samples";
        }
    }
}

//==============================================================================
class PluckEveryStyle : public ::testing::TestWithParam<std::tuple<const char*, float>>
{
};

TEST_P (PluckEveryStyle, LoudRepeatedChordsStayWithinFullScaleAndFadeCleanly)
{
    const auto [mode, knobs] = GetParam();
    static constexpr std::pair<double, int> rates[] = {{44100.0, 32}, {48000.0, 487}, {96000.0, 512}};
    const auto [sr, block] = rates[(std::strlen (mode) + (knobs > 0.5f ? 1 : 0)) % 3];

    auto desc = pluckDesc (mode);
    for (const auto& k : KarplusStringNode::knobTable)
        desc.params[k.id] = knobs;
    PluckRig rig (desc, sr, block);
    for (int round = 0; round < 6; ++round) // every round after the first takes ringing strings
        for (int i = 0; i < 8; ++i)
            rig.render.noteOn (rig.render.seconds (0.05 * round), 20 + 11 * i, 127);
    const auto out = rig.render.render ((int) (5.0 * sr));

    const auto check = measure::checkSamples (out);
    EXPECT_TRUE (check.ok) << check.what << " at " << check.index;
    EXPECT_LE (measure::peakAll (out), 1.0f);
    EXPECT_GT (measure::peakAll (out, 0, (int) (0.3 * sr)), 0.3f);
    if (knobs < 0.5f)
        EXPECT_EQ (measure::peakAll (out, (int) (4.5 * sr)), 0.0f) << "every string has stopped";
}

INSTANTIATE_TEST_SUITE_P (All, PluckEveryStyle,
                          ::testing::Combine (::testing::Values ("pluck", "harp", "koto", "sitar"),
                                              ::testing::Values (0.0f, 1.0f)),
                          [] (const auto& info) {
                              return std::string (std::get<0> (info.param))
                                     + (std::get<1> (info.param) > 0.5f ? "_KnobsHigh" : "_KnobsLow");
                          });
