/*
 * Tests a module of three stepping rings by rendering it and measuring onsets, pitch, level and
 * stereo balance. Two things decide what MIDI does: with the transport stopped or every ring off,
 * a note sounds at once; with rings running, notes only replace the chord that the rings play.
 * Most ring tests use a single ring at density 0, which makes its hits fall on predictable steps,
 * and several set timbre to 0 so that notes end before the next hit. A few tests also read the
 * node's voices, to tell a voice that never started from one that is merely silent.
 */
#include "modules/OrbitPulseNode.h"

#include "support/AllocationCounter.h"
#include "support/AudioMeasure.h"
#include "support/NodeRender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tolva::kavel;
using tolva::kavel::test::NodeRender;

namespace
{
// Equal temperament around note 69 at 440 Hz, so note 81 is 880 Hz.
double noteHz (double note)
{
    return 440.0 * std::pow (2.0, (note - 69.0) / 12.0);
}

ModuleDesc orbitDesc (const char* voice = "pluck")
{
    ModuleDesc d;
    d.id = "orbit1";
    d.type = "orbit";
    d.synthMode = voice;
    return d;
}

// A node with the spatial stage off and knobs that jump, so the output is the rings' own signal.
struct OrbitRig
{
    // Leaves context.playing at its default; tests that want the rings to run switch it on
    // themselves.
    OrbitRig (const ModuleDesc& desc, double sr = 48000.0, int block = 512) : node (&context), render (node, sr, block)
    {
        context.spatialEnabled = false;
        context.transitionMs = 0.0f;
        node.applyModuleDesc (desc, false);
    }
    TransportContext context;
    OrbitPulseNode node;
    NodeRender render;
};

// The offset is cut down to a whole sample and not checked against the buffer, so the caller must
// have rendered past the end of whatever it reads from here.
const float* at (const juce::AudioBuffer<float>& b, double seconds, double sr, int channel = 0)
{
    return b.getReadPointer (channel) + (int) (seconds * sr);
}

struct RateBlock
{
    double sampleRate;
    int blockSize;
};
const RateBlock rateBlocks[] = {{44100.0, 32}, {48000.0, 512}, {96000.0, 487}};
} // namespace

//==============================================================================
struct DirectNoteCase
{
    const char* voice;
    double decaySeconds; // body time constant at timbre 0.6 on the middle ring
};

class OrbitDirectNotes : public ::testing::TestWithParam<std::tuple<DirectNoteCase, RateBlock>>
{
};

TEST_P (OrbitDirectNotes, WithTheTransportStoppedANoteSoundsAtOnceCentredAndDecaysAtItsVoicesRate)
{
    const auto [c, rb] = GetParam();
    auto desc = orbitDesc (c.voice);
    desc.params["timbre"] = 0.6f;
    OrbitRig rig (desc, rb.sampleRate, rb.blockSize);
    rig.render.noteOn (0, 81, 127);
    const auto out = rig.render.render ((int) (1.2 * rb.sampleRate));
    const double sr = rb.sampleRate;

    const auto rises = measure::risesAfterQuiet (out.getReadPointer (0), out.getNumSamples(), 1.0e-3f, 1);
    ASSERT_FALSE (rises.empty()) << c.voice;
    // 2 ms is 96 samples at 48 kHz, well inside a 512-sample block, so a note put off to the next
    // block would fail.
    EXPECT_LT (rises[0], (int) (0.002 * sr)) << c.voice;

    // Read from 0.25 s on, clear of the attack. The 1 % tolerance is 8.8 Hz here, while a semitone
    // is about 6 %.
    const double hz = measure::fundamentalHz (at (out, 0.25, sr), (int) (0.1 * sr), sr, 200.0, 4000.0);
    EXPECT_NEAR (hz, noteHz (81), noteHz (81) * 0.01) << c.voice;

    // Pan 0.5: both sides alike.
    EXPECT_NEAR (measure::rms (out, 0, 0, (int) (0.5 * sr)), measure::rms (out, 1, 0, (int) (0.5 * sr)), 1.0e-4f);

    // Past the click the level follows the body envelope; windows of 0.2 s average the synth's beating.
    const float early = measure::rms (out, 0, (int) (0.5 * sr), (int) (0.2 * sr));
    const float late = measure::rms (out, 0, (int) (0.8 * sr), (int) (0.2 * sr));
    // The two windows start 0.3 s apart, and for an exponential decay the ratio of equal windows
    // depends only on that distance. For pluck the time constant is 0.16 + 0.42 x 0.6 = 0.412 s,
    // so the level should fall to 0.48.
    const double expected = std::exp (-0.3 / c.decaySeconds);
    EXPECT_NEAR (late / early, expected, 0.15 * expected) << c.voice;
}

// The 0.6 in each decay time is the timbre set in the test body; the two have to change together.
INSTANTIATE_TEST_SUITE_P (VoicesAndRates, OrbitDirectNotes,
                          ::testing::Combine (::testing::Values (DirectNoteCase{"pluck", 0.16 + 0.42 * 0.6},
                                                                 DirectNoteCase{"bell", 0.38 + 0.85 * 0.6},
                                                                 DirectNoteCase{"marimba", 0.11 + 0.24 * 0.6},
                                                                 DirectNoteCase{"synth", 0.18 + 0.45 * 0.6}),
                                              ::testing::ValuesIn (rateBlocks)));

TEST (OrbitPulse, DirectNotesScaleWithVelocityAndLevel)
{
    // Each call builds a new rig, so no voice from an earlier measurement is still ringing in the
    // next.
    auto levelOf = [] (juce::uint8 velocity, float level)
    {
        auto desc = orbitDesc();
        desc.params["level"] = level;
        OrbitRig rig (desc);
        rig.render.noteOn (0, 69, velocity);
        return measure::rms (rig.render.render (24000), 0);
    };
    const float full = levelOf (127, 1.0f);
    // Shows that the ratios below are taken from real sound and not from two near-zero levels.
    EXPECT_GT (full, 0.01f);
    EXPECT_NEAR (levelOf (64, 1.0f) / full, 64.0f / 127.0f, 0.03f);
    EXPECT_NEAR (levelOf (127, 0.5f) / full, 0.5f, 0.03f);
    // Exactly zero, not just quiet: nothing may leak past a closed level.
    EXPECT_EQ (levelOf (127, 0.0f), 0.0f);
}

TEST (OrbitPulse, WithEveryRingOffMidiPlaysDirectlyEvenWhileTheTransportPlays)
{
    auto desc = orbitDesc();
    // With no ring to steer, the note must sound itself although the transport is running.
    desc.orbitRings = {false, false, false};
    OrbitRig rig (desc);
    rig.context.playing = true;
    rig.render.noteOn (0, 69, 100);
    const auto out = rig.render.render (48000);
    EXPECT_NEAR (measure::fundamentalHz (at (out, 0.05, 48000), 4800, 48000, 200.0, 2000.0), 440.0, 4.4);
}

TEST (OrbitPulse, WhileTheRingsPlayMidiOnlyChangesTheHeldChord)
{
    OrbitRig rig (orbitDesc());
    rig.context.playing = true;
    rig.render.noteOn (0, 69, 127);
    rig.render.noteOn (0, 72, 127);
    const auto out = rig.render.render (48000);
    // The first step comes after one period (0.08 + 0.52 x 0.84 s); nothing sounds before it.
    const double period = 0.08 + 0.52 * (1.0 - 0.16);
    // The period is 0.5168 s, so everything before sample 23846 must be zero, and a note played
    // directly at sample 0 would show up here. The 20 ms left out on either side are more than one
    // 10.7 ms block, because a step need not start exactly on its period.
    EXPECT_EQ (measure::peakAll (out, 0, (int) ((period - 0.02) * 48000)), 0.0f);
    EXPECT_GT (measure::peakAll (out, (int) ((period + 0.02) * 48000)), 0.01f);
}

//==============================================================================
struct ClockCase
{
    // Only printed in failure messages, so it may hold spaces and commas, which a test name could
    // not.
    const char* name;
    bool synced;
    float rate;
    double bpm;
    double period;
};

class OrbitClock : public ::testing::TestWithParam<std::tuple<ClockCase, RateBlock>>
{
};

TEST_P (OrbitClock, TheFirstRingHitsOnStepZeroAndEveryFifthStepAfter)
{
    const auto [c, rb] = GetParam();
    auto desc = orbitDesc ("marimba");
    desc.orbitRings = {true, false, false};
    desc.params["density"] = 0.0f; // ring 1 hits only when the step is a multiple of 5
    desc.params["timbre"] = 0.0f;  // short notes
    desc.params["rate"] = c.rate;
    desc.synced = c.synced;
    OrbitRig rig (desc, rb.sampleRate, rb.blockSize);
    rig.context.playing = true;
    rig.context.bpm = c.bpm;
    const double sr = rb.sampleRate;
    // Long enough for two hits and no more: with a period of 0.125 s, step 0 comes at 0.125 s,
    // step 5 at 0.75 s and the render ends at 1.05 s, before step 10 at 1.375 s.
    const auto out = rig.render.render ((int) ((6.0 * c.period + 0.3) * sr));

    const auto onsets = measure::onsetTimes (out.getReadPointer (0), out.getNumSamples(), 0.05f, (int) (0.01 * sr));
    ASSERT_EQ (onsets.size(), 2u) << c.name;
    // A hit can be a whole block away from its ideal time, which is 10.7 ms for 512 samples at 48
    // kHz.
    const double block = rb.blockSize / sr, slack = block + 0.011; // and one level window
    EXPECT_NEAR (onsets[0] / sr, c.period, slack) << c.name;       // step 0 fires once one period has passed
    EXPECT_NEAR ((onsets[1] - onsets[0]) / sr, 5.0 * c.period, slack) << c.name;
}

INSTANTIATE_TEST_SUITE_P (
    PeriodsAndRates, OrbitClock,
    ::testing::Combine (::testing::Values (ClockCase{"free, fastest", false, 1.0f, 120.0, 0.08},
                                           ClockCase{"free, default", false, 0.16f, 120.0, 0.08 + 0.52 * 0.84},
                                           ClockCase{"a sixteenth at 120 BPM", true, 0.0f, 120.0, 0.125},
                                           ClockCase{"a quarter at 120 BPM", true, 0.34f, 120.0, 0.5},
                                           ClockCase{"20 BPM counts as 40", true, 0.0f, 20.0, 0.375},
                                           ClockCase{"never shorter than 0.06 s", true, 0.0f, 300.0, 0.06},
                                           ClockCase{"never longer than 2 s", true, 1.0f, 120.0, 2.0}),
                        ::testing::ValuesIn (rateBlocks)));

TEST (OrbitPulse, ABlockLongerThanManyPeriodsFiresOneStep)
{
    auto desc = orbitDesc ("marimba");
    desc.orbitRings = {true, false, false};
    desc.params["density"] = 0.0f;
    desc.params["timbre"] = 0.0f;
    desc.params["rate"] = 1.0f - 0.02f / 0.52f; // a 0.1 s period
    // Twenty periods fit into each block. If the clock caught up on all of them, steps 0, 5, 10
    // and 15 would all hit within the first block.
    OrbitRig rig (desc, 48000.0, 96000);        // 2 s blocks
    rig.context.playing = true;
    const auto out = rig.render.render (96000 * 6);
    // One step a block: step 0 in the first block, step 5 in the sixth, silence between.
    const auto onsets = measure::onsetTimes (out.getReadPointer (0), out.getNumSamples(), 0.05f, 480);
    ASSERT_EQ (onsets.size(), 2u);
    EXPECT_EQ (onsets[0], 0);
    // Exact to the sample, because the step fires at the start of its block.
    EXPECT_EQ (onsets[1], 5 * 96000);
}

//==============================================================================
struct RingPitchCase
{
    const char* name;
    std::array<bool, 3> rings;
    std::vector<int> heldNotes; // note-ons at the start, within the gather window
    int expectedNote;           // of the first hit
};

// Right over left level of a ring's hits: the tangent of its pan angle.
double ringBalance (const std::array<bool, 3>& rings)
{
    // Left is the cosine and right the sine of pan x 90 degrees, so their ratio is the tangent:
    // about 0.63 for ring 1, 1.82 for ring 2 and 0.26 for ring 3.
    const double pan = rings[0] ? 0.36 : rings[1] ? 0.68 : 0.16; // ring 3 hits first on step 2, an even step
    return std::tan (pan * juce::MathConstants<double>::halfPi);
}

class OrbitRingPitch : public ::testing::TestWithParam<RingPitchCase>
{
};

TEST_P (OrbitRingPitch, TheFirstHitPlaysTheChordOrTheHeldNotesAtTheRingsPan)
{
    const auto& c = GetParam();
    auto desc = orbitDesc();
    desc.orbitRings = c.rings;
    desc.params["density"] = 0.0f;
    desc.params["rate"] = 0.5f; // 0.34 s steps
    OrbitRig rig (desc);
    rig.context.playing = true;
    rig.context.chordRootNote = 45; // A minor seventh: 0, 3, 7, 10
    rig.context.chordNoteCount = 4;
    // Only the first four count, since chordNoteCount is 4. Ring 2's first hit is then 45 + 3 + 12
    // = 60 and ring 3's is 45 + 3 + 24 = 72.
    const int intervals[8] = {0, 3, 7, 10, 0, 0, 0, 0};
    for (int k = 0; k < 8; ++k)
        rig.context.chordInterval[(size_t) k] = intervals[k];
    // Even the thirteenth note, at sample 7200 or 0.15 s, arrives before the first step at 0.34 s,
    // so the whole chord is in place when a ring first plays.
    for (size_t k = 0; k < c.heldNotes.size(); ++k)
        rig.render.noteOn ((int64_t) k * 600, c.heldNotes[k], 100); // 12.5 ms apart
    // Two seconds are needed for ring 3, whose first hit on step 2 comes only after three periods,
    // at about 1.02 s.
    const auto out = rig.render.render (48000 * 2);

    const auto onsets = measure::risesAfterQuiet (out.getReadPointer (0), out.getNumSamples(), 1.0e-3f, 4800);
    ASSERT_FALSE (onsets.empty()) << c.name;
    // Skips 10 ms of attack and reads 0.2 s, which ends before the next 0.34 s step could add
    // another note.
    const double hz = measure::fundamentalHz (out.getReadPointer (0) + onsets[0] + 480, 9600, 48000, 30.0, 3000.0);
    EXPECT_NEAR (hz, noteHz (c.expectedNote), noteHz (c.expectedNote) * 0.012) << c.name;

    const float left = measure::rms (out, 0, onsets[0], 4800), right = measure::rms (out, 1, onsets[0], 4800);
    EXPECT_NEAR (right / left, ringBalance (c.rings), 0.03 * ringBalance (c.rings)) << c.name;
}

// Held notes move by whole octaves only. On their first hits rings 1 and 3 take the lowest held
// note and ring 2 the second: 62 and 70 give ring 1 62 - 12 = 50, while 40 and 43 give ring 2 43 +
// 12 = 55. In the last row note 39 would be the lowest if it were accepted, so hearing 40 shows
// that it was dropped.
INSTANTIATE_TEST_SUITE_P (
    RingsAndHeldChords, OrbitRingPitch,
    ::testing::Values (
        RingPitchCase{"ring 1 plays the chord root", {true, false, false}, {}, 45},
        RingPitchCase{"ring 2 plays an octave up, the second chord note on step 0", {false, true, false}, {}, 60},
        RingPitchCase{"ring 3 plays two octaves up, chord note (2 + 3) mod 4 on step 2", {false, false, true}, {}, 72},
        RingPitchCase{"one held note is not a held chord", {true, false, false}, {52}, 45},
        RingPitchCase{"a repeated note is held once", {true, false, false}, {52, 52}, 45},
        RingPitchCase{"two held notes steer ring 1 to the lowest", {true, false, false}, {52, 48}, 48},
        RingPitchCase{"ring 1 folds held notes above 57 down into 46..57", {true, false, false}, {62, 70}, 50},
        RingPitchCase{"ring 2 raises low held notes to 55 or more", {false, true, false}, {40, 43}, 55},
        RingPitchCase{"ring 2 folds high held notes into 65..76", {false, true, false}, {60, 80}, 68},
        RingPitchCase{"ring 3 takes low held notes into 72..83", {false, false, true}, {48, 50}, 72},
        RingPitchCase{"ring 3 lifts held notes from 60 by an octave", {false, false, true}, {64, 67}, 76},
        RingPitchCase{"ring 3 folds its notes above 96 into 85..96", {false, false, true}, {90, 91}, 90},
        RingPitchCase{"a thirteenth note in the window is ignored",
                      {true, false, false},
                      {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 39},
                      40}),
    [] (const auto& testInfo)
    {
        std::string name = testInfo.param.name;
        // Test names allow only letters, digits and underscores, so every other character is
        // replaced. Two names that differ only in such characters would collide.
        for (auto& ch : name)
            if (!std::isalnum ((unsigned char) ch))
                ch = '_';
        return name;
    });

TEST (OrbitPulse, AHeldChordLetsGoFiveSecondsAfterTheLastNote)
{
    auto desc = orbitDesc ("marimba");
    desc.orbitRings = {true, false, false};
    desc.params["density"] = 0.0f;
    desc.params["timbre"] = 0.0f; // short notes
    desc.params["rate"] = 1.0f;   // 0.08 s steps: ring 1 every 0.4 s
    OrbitRig rig (desc);
    rig.context.playing = true;
    rig.context.chordRootNote = 45; // ring 1 alternates the root and the chord's third entry, 45 and 52
    rig.render.noteOn (0, 48, 100);
    rig.render.noteOn (100, 53, 100);
    const auto out = rig.render.render (48000 * 7);

    const auto onsets = measure::onsetTimes (out.getReadPointer (0), out.getNumSamples(), 0.05f, 480);
    // Hits come at about 0.08 s and every 0.4 s after that, roughly 18 in 7 s. The minimum of 15
    // makes sure that there are hits on both sides of the five-second mark.
    ASSERT_GE (onsets.size(), 15u);
    for (const int onset : onsets)
    {
        const double hz = measure::fundamentalHz (out.getReadPointer (0) + onset + 240, 4800, 48000, 30.0, 3000.0);
        // The four candidates lie near 110, 130.8, 164.8 and 174.6 Hz, at least 9.8 Hz apart, so
        // with a 1.5 Hz tolerance no hit can pass as both held note and chord note.
        const bool heldNote = std::abs (hz - noteHz (48)) < 1.5 || std::abs (hz - noteHz (53)) < 1.5;
        const bool chordNote = std::abs (hz - noteHz (45)) < 1.5 || std::abs (hz - noteHz (52)) < 1.5;
        const double seconds = onset / 48000.0;
        // The last note-on is at sample 100, so the hold ends just after 5 s. Hits within 50 ms of
        // that may be either kind and are not checked.
        if (seconds < 4.95)
        {
            EXPECT_TRUE (heldNote) << hz << " Hz at " << seconds << " s";
        }
        else if (seconds > 5.05)
        {
            EXPECT_TRUE (chordNote) << hz << " Hz at " << seconds << " s";
        }
    }
}

//==============================================================================
TEST (OrbitPulse, AMutedOrbitIgnoresMidiAndStaysSilent)
{
    auto desc = orbitDesc ("bell");
    desc.muted = true;
    OrbitRig rig (desc);
    rig.render.noteOn (0, 69, 127);
    EXPECT_EQ (measure::peakAll (rig.render.render (24000)), 0.0f);
    // The second render covers the rings, as the first covered direct notes; mute has to stop both
    // paths.
    rig.context.playing = true;
    EXPECT_EQ (measure::peakAll (rig.render.render (96000)), 0.0f);
    EXPECT_EQ (rig.node.getEnergy(), 0.0f);
    // No voice may even have started: the note is dropped, not played at zero gain.
    for (const auto& v : rig.node.getVoices())
        EXPECT_FALSE (v.active);
}

TEST (OrbitPulse, AMonoBufferIsClearedAndNothingElseHappens)
{
    // Set up by hand, so that the node can be given a one-channel buffer directly.
    TransportContext context;
    OrbitPulseNode node (&context);
    node.prepareToPlay (48000, 256);
    juce::AudioBuffer<float> mono (1, 256);
    // Filled with a non-zero value so that the zero peak below proves the buffer was cleared.
    for (int i = 0; i < 256; ++i)
        mono.setSample (0, i, 0.5f);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    node.processBlock (mono, midi);
    EXPECT_EQ (measure::peakAll (mono), 0.0f);
    // These two show that the block ended before it touched the glide state or started a voice for
    // the note at sample 0.
    EXPECT_FALSE (node.glideReady);
    EXPECT_FALSE (node.getVoices()[0].active);
}

TEST (OrbitPulse, TheNineteenthVoiceReplacesVoiceZeroAndTheNextVoiceOne)
{
    OrbitRig rig (orbitDesc ("bell"));
    for (int k = 0; k < 18; ++k)
        rig.render.noteOn (0, 40 + k, 100);
    // The first 18 notes fill the pool in order, voice k holding note 40 + k. These two come
    // later, while the bells still ring, and must take voices 0 and 1 in turn; voice 2 keeping
    // note 42 shows that nothing else was replaced.
    rig.render.noteOn (512, 90, 100);
    rig.render.noteOn (1024, 91, 100);
    rig.render.render (1536);
    const auto& v = rig.node.getVoices();
    EXPECT_NEAR (v[0].frequency, noteHz (90), 0.01);
    EXPECT_NEAR (v[1].frequency, noteHz (91), 0.01);
    EXPECT_NEAR (v[2].frequency, noteHz (42), 0.01);
}

//==============================================================================
class OrbitSamples : public ::testing::TestWithParam<std::tuple<const char*, RateBlock, float>>
{
};

TEST_P (OrbitSamples, EveryOutputSampleIsANormalFiniteNumberWithoutAllocating)
{
    const auto [voice, rb, knobs] = GetParam();
    auto desc = orbitDesc (voice);
    for (const char* id : {"rate", "density", "timbre", "level"})
        desc.params[id] = knobs;
    desc.octaveShift = 2;
    OrbitRig rig (desc, rb.sampleRate, rb.blockSize);
    // 30 notes, 5 ms apart, for 18 voices, with pitches from 20 to 107 and velocities from 1 to
    // 117, so voices are replaced while they still sound.
    for (int k = 0; k < 30; ++k) // more than the pool, stopped
        rig.render.noteOn (rig.render.seconds (0.005 * k), 20 + 3 * k, (juce::uint8) (1 + 4 * k));
    // 14 notes, two more than a held chord takes in, so the overflow path runs as well.
    for (int k = 0; k < 14; ++k) // a held chord while the rings play
        rig.render.noteOn (rig.render.seconds (1.0 + 0.01 * k), 30 + 5 * k, 90);

    std::size_t allocations = 0;
    rig.render.beforeBlock = [&] (int64_t position)
    {
        // The transport can only change between blocks: at 48 kHz with 512 samples it starts at
        // sample 48128, the first block start past one second, so a note at exactly 1 s still
        // plays directly. It is set before counting starts, which keeps it out of the count.
        rig.context.playing = position >= rig.render.seconds (1.0);
        tolva::kavel::test::startCountingAllocations();
    };
    rig.render.afterBlock = [&] (int64_t, const juce::MidiBuffer&)
    { allocations += tolva::kavel::test::stopCountingAllocations(); };
    const auto out = rig.render.render ((int) (rb.sampleRate * 8));
    const auto check = measure::checkSamples (out);
    EXPECT_TRUE (check.ok) << check.what << " at channel " << check.channel << ", sample " << check.index;
    EXPECT_LE (measure::peakAll (out), 1.0f);
    EXPECT_EQ (allocations, 0u);
}

// Four voices, three rate and block pairs and two knob positions make 24 runs, with all four knobs
// at the same end in each.
INSTANTIATE_TEST_SUITE_P (VoicesRatesAndKnobs, OrbitSamples,
                          ::testing::Combine (::testing::Values ("pluck", "bell", "marimba", "synth"),
                                              ::testing::ValuesIn (rateBlocks), ::testing::Values (0.0f, 1.0f)));
