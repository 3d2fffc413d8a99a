/*
 * Renders the drone node offline and judges it mostly by its spectrum: which note sounds, how long
 * a MIDI note overrides the chord, and what each knob does to the tone. A description is applied
 * to a rig that owns the transport, the node and the renderer, and tests change the transport
 * between renders or from a per-block hook. Spatial processing is off unless a test turns it on,
 * so measured levels belong to the drone itself.
 */
#include "modules/AmbientSources.h"

#include "support/AllocationCounter.h"
#include "support/AudioMeasure.h"
#include "support/NodeRender.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
double noteHz (double note)
{
    return 440.0 * std::pow (2.0, (note - 69.0) / 12.0);
}

// Steady by default: no wobble and no noise bed, so the voice is three clean tones.
ModuleDesc droneDesc (const char* interval = "fifth", float drift = 0.0f, float texture = 0.0f)
{
    ModuleDesc d;
    d.id = "d1";
    d.type = "drone";
    d.droneInterval = interval;
    d.params["drift"] = drift;
    d.params["texture"] = texture;
    return d;
}

// A playing node with the spatial stage off, so the output is the drone's own signal.
struct DroneRig
{
    DroneRig (const ModuleDesc& desc, double sr = 48000.0, int block = 512) : node (&context), render (node, sr, block)
    {
        context.spatialEnabled = false;
        context.playing = true;
        node.applyModuleDesc (desc, false);
    }
    // The node keeps a pointer to the context and the renderer uses the node, so this order of
    // declaration is required.
    TransportContext context;
    DeepDroneNode node;
    NodeRender render;
};

// The frequency within +-span of `expected` where the spectrum of `seconds` from `start` peaks.
double peakHzNear (const juce::AudioBuffer<float>& b, double sr, double start, double seconds, double expected,
                   double span = 0.03)
{
    // The search steps through a grid of 0.05 % of the expected frequency, so the default span of
    // 3 % tries about 120 candidates. That step is the limit of its precision, and tolerances must
    // stay wider. A true peak outside the span is reported as a value at or near its edge.
    const float* x = b.getReadPointer (0) + (int) (start * sr);
    const int n = (int) (seconds * sr);
    double best = expected, bestLevel = -1.0;
    for (double hz = expected * (1.0 - span); hz <= expected * (1.0 + span); hz += expected * 0.0005)
    {
        const double level = measure::bandLevel (x, n, sr, hz);
        if (level > bestLevel)
            bestLevel = level, best = hz;
    }
    return best;
}

// The RMS of the step from one sample to the next weights high frequencies far more than low ones,
// which makes hiss stand out beside a deep tone. The divisor is at least 1, so an empty or
// one-sample buffer gives 0.
float diffRms (const juce::AudioBuffer<float>& b, int channel)
{
    const float* x = b.getReadPointer (channel);
    double sum = 0.0;
    for (int i = 1; i < b.getNumSamples(); ++i)
        sum += (double) (x[i] - x[i - 1]) * (x[i] - x[i - 1]);
    return (float) std::sqrt (sum / std::max (1, b.getNumSamples() - 1));
}
} // namespace

//==============================================================================
namespace
{
struct PitchCase
{
    const char* name;
    double sampleRate;
    int blockSize;
    int root;
    int octave;
    int midiNote; // -1: none
    const char* interval;
    // The note expected after folding and octave shift. `ratio` is the interval voice's frequency
    // relative to it.
    int soundingNote;
    double ratio;
};
} // namespace

class DronePitch : public ::testing::TestWithParam<PitchCase>
{
};

TEST_P (DronePitch, TheDroneSitsAnOctaveBelowTheRootOrAtTheFoldedMidiNote)
{
    const auto c = GetParam();
    auto desc = droneDesc (c.interval);
    desc.octaveShift = c.octave;
    DroneRig rig (desc, c.sampleRate, c.blockSize);
    rig.context.chordRootNote = c.root;
    // Without a MIDI note the chord root alone decides the pitch.
    if (c.midiNote >= 0)
        rig.render.noteOn (10, c.midiNote);
    // The first 0.4 s are skipped as the onset, which leaves a 2.0 s window for the peak search.
    const auto out = rig.render.render (rig.render.seconds (2.4));
    const auto check = measure::checkSamples (out);
    ASSERT_TRUE (check.ok) << check.what;

    const double f = noteHz (c.soundingNote);
    EXPECT_NEAR (peakHzNear (out, c.sampleRate, 0.4, 2.0, f), f, 0.003 * f) << c.name;
    EXPECT_NEAR (peakHzNear (out, c.sampleRate, 0.4, 2.0, f * c.ratio), f * c.ratio, 0.003 * f * c.ratio)
        << c.name << ": interval voice";
    // The third tone lies an octave below the main one. Its tolerance of 0.0015 * f is the same
    // 0.3 % as above, taken of half the frequency.
    EXPECT_NEAR (peakHzNear (out, c.sampleRate, 0.4, 2.0, 0.5 * f), 0.5 * f, 0.0015 * f) << c.name << ": sub";
}

// A chord root sounds an octave lower: 50 - 12 = 38. MIDI notes move by octaves into 28 to 50, so
// 64 becomes 40 and 27 becomes 39, while 28 and 50 stay. The octave shift comes afterwards: 64
// folds to 40 and two octaves up give 64. Ratios are equal-tempered, such as 2^(7/12) = 1.4983 for
// the fifth. Interval names are case-sensitive, so "Octave" falls back to the fifth.
INSTANTIATE_TEST_SUITE_P (
    Drone, DronePitch,
    ::testing::Values (PitchCase{"DefaultRootGivesNote38", 48000.0, 512, 50, 0, -1, "fifth", 38, 1.4983},
                       PitchCase{"Midi64FoldsTo40", 44100.0, 32, 50, 0, 64, "octave", 40, 2.0},
                       PitchCase{"Midi20RisesTo32", 96000.0, 487, 50, 0, 20, "sus4", 32, 1.3348},
                       PitchCase{"Midi50Stays", 48000.0, 487, 50, 0, 50, "sub", 50, 0.5},
                       PitchCase{"Midi51FoldsTo39", 44100.0, 512, 50, 0, 51, "fifth", 39, 1.4983},
                       PitchCase{"Midi27RisesTo39", 48000.0, 32, 50, 0, 27, "fifth", 39, 1.4983},
                       PitchCase{"UnknownIntervalIsTheFifth", 48000.0, 512, 50, 0, 28, "Octave", 28, 1.4983},
                       PitchCase{"OctaveUpTwoOnTheRoot", 44100.0, 512, 50, 2, -1, "fifth", 62, 1.4983},
                       PitchCase{"OctaveUpTwoOnMidi", 96000.0, 32, 50, 2, 64, "fifth", 64, 1.4983},
                       PitchCase{"OctaveDownOnAnotherRoot", 48000.0, 487, 57, -1, -1, "fifth", 33, 1.4983}),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
struct HoldCase
{
    double sampleRate;
    int blockSize;
};

class DroneMidiHold : public ::testing::TestWithParam<HoldCase>
{
};

TEST_P (DroneMidiHold, AMidiNoteSteersThePitchForSixSecondsWhateverTheChordDoes)
{
    const auto c = GetParam();
    DroneRig rig (droneDesc(), c.sampleRate, c.blockSize);
    rig.render.noteOn (0, 64);
    // The hook changes the root from 50 to 57 at the first block that starts at or after 2 s, well
    // inside the hold.
    rig.render.beforeBlock = [&] (int64_t at)
    {
        if (at >= rig.render.seconds (2.0))
            rig.context.chordRootNote = 57; // the chord moves under the held note
    };
    const auto out = rig.render.render (rig.render.seconds (8.8));
    // The window from 3.0 to 5.8 s ends before the hold does, so the folded note 40 must still
    // sound although the chord has moved. The second window starts at 6.6 s, after the hold, and
    // finds the new root at 57 - 12 = 45.
    EXPECT_NEAR (peakHzNear (out, c.sampleRate, 3.0, 2.8, noteHz (40)), noteHz (40), 0.003 * noteHz (40));
    EXPECT_NEAR (peakHzNear (out, c.sampleRate, 6.6, 2.0, noteHz (45)), noteHz (45), 0.003 * noteHz (45));
}

INSTANTIATE_TEST_SUITE_P (Drone, DroneMidiHold, ::testing::Values (HoldCase{48000.0, 512}, HoldCase{96000.0, 487}));

TEST (Drone, ANoteWhileStoppedIsRememberedForSixSeconds)
{
    // The two start times lie on either side of six seconds, which shows that the hold also runs
    // out while the transport is stopped. Starting at 2 s still finds note 40, and starting at 7 s
    // finds the chord's 38.
    for (const double startAt : {2.0, 7.0})
    {
        DroneRig rig (droneDesc());
        rig.context.playing = false;
        rig.render.noteOn (0, 64);
        const auto stopped = rig.render.render (rig.render.seconds (startAt));
        EXPECT_EQ (measure::peakAll (stopped), 0.0f);
        rig.context.playing = true;
        const auto out = rig.render.render (rig.render.seconds (2.0));
        const double f = startAt < 6.0 ? noteHz (40) : noteHz (38);
        EXPECT_NEAR (peakHzNear (out, 48000.0, 0.4, 1.6, f), f, 0.003 * f) << "started at " << startAt;
    }
}

//==============================================================================
TEST (Drone, StoppingOrMutingFreezesTheVoiceWhichResumesWhereItWas)
{
    // All lengths are whole blocks, so the pause begins and ends on block boundaries and both runs
    // are divided in the same way.
    const int block = 512, before = block * 90, pause = block * 40, after = block * 90;
    // Drift is on so that the wobble's phase is compared too: if it moved on during the pause, the
    // resumed signal would differ from the uninterrupted one.
    DroneRig straight (droneDesc ("fifth", 0.8f));
    auto reference = straight.render.render (before + after);

    for (const bool byMute : {false, true})
    {
        DroneRig rig (droneDesc ("fifth", 0.8f));
        const auto first = rig.render.render (before);
        if (byMute)
            rig.node.applyModuleDesc (droneDesc ("fifth", 0.8f), true);
        else
            rig.context.playing = false;
        const auto held = rig.render.render (pause);
        EXPECT_EQ (measure::peakAll (held), 0.0f);
        EXPECT_EQ (rig.node.getEnergy(), 0.0f);
        rig.context.playing = true;
        // Both ways of pausing are undone here, whichever one was used, since the call that is not
        // needed changes nothing.
        rig.node.applyModuleDesc (droneDesc ("fifth", 0.8f), false);
        const auto second = rig.render.render (after);

        float worst = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < after; ++i)
            {
                worst = std::max (worst,
                                  std::abs (first.getSample (ch, i % before) - reference.getSample (ch, i % before)));
                // The resumed part is compared with the reference from `before` onward, as though
                // the pause had taken no time.
                worst = std::max (worst, std::abs (second.getSample (ch, i) - reference.getSample (ch, before + i)));
            }
        EXPECT_LT (worst, 1.0e-6f) << (byMute ? "muted" : "stopped");
        EXPECT_GT (rig.node.getEnergy(), 0.0f);
    }
}

TEST (Drone, WarmthOpensTheLowpassOnTheSawsUpperHarmonics)
{
    // Dividing by the fundamental removes overall level, leaving only the tilt of the spectrum.
    // The octave interval keeps the ninth harmonic clear: a voice at twice the frequency has only
    // even multiples, whereas a fifth would put its sixth harmonic at about 8.99 and beat against
    // it.
    auto brightness = [] (float warmth)
    {
        auto desc = droneDesc ("octave");
        desc.params["warmth"] = warmth;
        DroneRig rig (desc);
        const auto out = rig.render.render (48000 * 2);
        return measure::bandLevel (out.getReadPointer (0) + 24000, 72000, 48000.0, 9.0 * noteHz (38))
               / measure::bandLevel (out.getReadPointer (0) + 24000, 72000, 48000.0, noteHz (38));
    };
    EXPECT_GT (brightness (1.0f), 3.5 * brightness (0.0f));
    EXPECT_GT (brightness (0.44f), 2.0 * brightness (0.0f));
}

TEST (Drone, TextureLaysANoiseBedUnderTheTone)
{
    DroneRig plain (droneDesc ("fifth", 0.0f, 0.0f));
    DroneRig noisy (droneDesc ("fifth", 0.0f, 1.0f));
    const auto a = plain.render.render (48000 * 2);
    const auto b = noisy.render.render (48000 * 2);
    EXPECT_GT (diffRms (b, 0), 2.0f * diffRms (a, 0));
    EXPECT_GT (diffRms (b, 1), 1.5f * diffRms (a, 1)); // the right has more saw and less bed
}

TEST (Drone, LevelScalesTheOutputAndZeroIsSilent)
{
    std::array<float, 3> rms{};
    const std::array<float, 3> levels{0.0f, 0.5f, 1.0f};
    for (size_t k = 0; k < levels.size(); ++k)
    {
        auto desc = droneDesc();
        desc.params["level"] = levels[k];
        DroneRig rig (desc);
        rms[k] = measure::rms (rig.render.render (48000), 0, 12000);
    }
    EXPECT_EQ (rms[0], 0.0f);
    // Doubling the level from 0.5 to 1 must double the output, so the knob is linear. The first
    // 12000 samples are left out of the measurement.
    EXPECT_NEAR (rms[2] / rms[1], 2.0f, 0.01f);
    EXPECT_GT (rms[1], 0.01f);
}

TEST (Drone, DriftWobblesThePitchByAboutOnePercent)
{
    // Over a wobble period the fundamental swings by up to +-1.3 % at drift 1, so a short window
    // finds it off its centre while drift 0 keeps it there.
    double widest[2] = {0.0, 0.0};
    for (int k = 0; k < 2; ++k)
    {
        DroneRig rig (droneDesc ("octave", (float) k));
        rig.render.render (24000);
        for (int window = 0; window < 12; ++window) // 1.2 periods at 0.9 Hz
        {
            const auto out = rig.render.render (5760);
            // A 0.12 s window separates tones only about 8 Hz apart, while 1.3 % of the 73.4 Hz
            // fundamental is less than 1 Hz. At the fourth harmonic, near 294 Hz, the swing grows
            // to almost 4 Hz and the peak can be followed.
            const double f = noteHz (38) * 4.0; // the fourth harmonic shows four times the swing in hertz
            const double peak = peakHzNear (out, 48000.0, 0.0, 0.12, f, 0.04);
            // The largest deviation over all windows is kept, because a window near the centre of
            // the swing shows almost none.
            widest[k] = std::max (widest[k], std::abs (peak / f - 1.0));
        }
    }
    EXPECT_LT (widest[0], 0.004);
    EXPECT_GT (widest[1], 0.007);
    EXPECT_LT (widest[1], 0.02);
}

TEST (Drone, AnySettingStaysCleanAndAllocatesNothing)
{
    for (const char* interval : {"octave", "fifth", "sus4", "sub"})
        for (const int octave : {-2, 2})
        {
            auto desc = droneDesc (interval, 1.0f, 1.0f);
            desc.params["warmth"] = 1.0f;
            desc.params["level"] = 1.0f;
            desc.octaveShift = octave;
            desc.sx = -0.7f;
            DroneRig rig (desc, 44100.0, 487);
            // The rig switches spatial processing off, so it is turned on again here to include
            // that stage, with the source placed off centre.
            rig.context.spatialEnabled = true;
            for (int i = 0; i < 30; ++i)
                rig.render.noteOn (i * 3000, (i * 37) % 128, 100);
            // One block runs before counting starts, so work done only on the first block is not
            // counted.
            rig.render.render (487);

            size_t allocations = 0;
            // Counting starts right before each block and stops right after it, so what the
            // renderer allocates between blocks stays out of the total.
            rig.render.beforeBlock = [] (int64_t) { startCountingAllocations(); };
            rig.render.afterBlock = [&] (int64_t, const juce::MidiBuffer&)
            { allocations += stopCountingAllocations(); };
            const auto out = rig.render.render (44100 * 2);
            const auto check = measure::checkSamples (out);
            EXPECT_TRUE (check.ok) << interval << " " << octave << ": " << check.what << " at " << check.index;
            EXPECT_LT (measure::peakAll (out), 1.0f);
            EXPECT_EQ (allocations, 0u) << interval << " " << octave;
        }
}
