#include "modules/HarmonicCloudNode.h"

#include "support/AllocationCounter.h"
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

ModuleDesc cloudDesc (const char* mode = "swell")
{
    ModuleDesc d;
    d.id = "cloud1";
    d.type = "cloud";
    d.cloudMode = mode;
    return d;
}

// A node with the spatial stage off, so the output is the cloud's own signal.
struct CloudRig
{
    CloudRig (const ModuleDesc& desc, double sr = 48000.0, int block = 512) : node (&context), render (node, sr, block)
    {
        context.spatialEnabled = false;
        context.transitionMs = 0.0f; // knobs jump: the first block already plays the record's values
        node.applyModuleDesc (desc, false);
    }
    TransportContext context;
    HarmonicCloudNode node;
    NodeRender render;
};

int activePartials (const HarmonicCloudNode& node)
{
    int count = 0;
    for (const auto& p : node.getPartials())
        count += p.active ? 1 : 0;
    return count;
}

const float* at (const juce::AudioBuffer<float>& b, double seconds, double sr, int channel = 0)
{
    return b.getReadPointer (channel) + (int) (seconds * sr);
}

// Level of both channels together: the random pan of a partial moves power between them.
float stereoRms (const juce::AudioBuffer<float>& b, int start, int length)
{
    return std::hypot (measure::rms (b, 0, start, length), measure::rms (b, 1, start, length));
}

struct RateBlock
{
    double sampleRate;
    int blockSize;
};
const RateBlock rateBlocks[] = {{44100.0, 32}, {48000.0, 512}, {96000.0, 487}};
} // namespace

//==============================================================================
struct CloudPitchCase
{
    const char* name;
    int note;
    int octave;
    double expectedHz;
};

class CloudPitch : public ::testing::TestWithParam<std::tuple<CloudPitchCase, RateBlock>>
{
};

TEST_P (CloudPitch, AMidiNoteSoundsAtItsPitchAfterTheOctaveShiftAndClamp)
{
    const auto [c, rb] = GetParam();
    auto desc = cloudDesc ("shimmer");
    desc.params["shimmer"] = 0.0f; // the fundamental alone carries the pitch
    desc.params["tone"] = 1.0f;
    desc.octaveShift = c.octave;
    CloudRig rig (desc, rb.sampleRate, rb.blockSize);
    rig.render.noteOn (0, c.note, 127);
    const auto out = rig.render.render ((int) (1.5 * rb.sampleRate));

    const double hz =
        measure::fundamentalHz (at (out, 0.3, rb.sampleRate), (int) (0.6 * rb.sampleRate), rb.sampleRate, 25.0, 5000.0);
    EXPECT_NEAR (hz, c.expectedHz, c.expectedHz * 0.01) << c.name;
}

INSTANTIATE_TEST_SUITE_P (
    NotesAndRates, CloudPitch,
    ::testing::Combine (::testing::Values (CloudPitchCase{"A3 at 220 Hz", 57, 0, 220.0},
                                           CloudPitchCase{"an octave up sounds an octave higher", 57, 1, 440.0},
                                           CloudPitchCase{"note 10 two octaves down clamps to 21", 10, -2, 27.5},
                                           CloudPitchCase{"note 127 clamps to 108", 127, 0, noteHz (108)}),
                        ::testing::ValuesIn (rateBlocks)));

//==============================================================================
TEST (HarmonicCloud, LevelScalesTheOutputAndZeroIsSilent)
{
    auto levelOf = [] (float level)
    {
        auto desc = cloudDesc();
        desc.params["level"] = level;
        desc.params["shimmer"] = 0.0f; // one partial per note: no random interference between two
        CloudRig rig (desc);
        rig.render.noteOn (0, 57, 100);
        return stereoRms (rig.render.render (48000), 12000, 24000);
    };
    const float full = levelOf (1.0f), half = levelOf (0.5f);
    EXPECT_GT (full, 0.01f);
    EXPECT_NEAR (measure::toDb (half) - measure::toDb (full), -6.0f, 1.0f);
    EXPECT_EQ (levelOf (0.0f), 0.0f);
}

TEST (HarmonicCloud, VelocityOneSoundsAsLoudAsAFifthOfFullVelocity)
{
    auto levelOf = [] (juce::uint8 velocity)
    {
        auto desc = cloudDesc();
        desc.params["shimmer"] = 0.0f; // one partial per note: no random interference between two
        CloudRig rig (desc);
        rig.render.noteOn (0, 57, velocity);
        return stereoRms (rig.render.render (48000), 12000, 24000);
    };
    const float full = levelOf (127);
    EXPECT_NEAR (levelOf (1) / full, 0.2f, 0.02f);
    EXPECT_NEAR (levelOf (25) / full, 0.2f, 0.02f); // 25/127 is just under 0.2: raised to it too
    EXPECT_NEAR (levelOf (64) / full, 64.0f / 127.0f, 0.03f);
}

//==============================================================================
struct ModeCase
{
    const char* mode;
    double noteEndsSeconds; // with bloom 0: the last partial's delay + attack + release
    double firstChordSeconds;
    double chordPeriodSeconds;
    bool hasSubOctave;
};

const ModeCase modeCases[] = {
    {"swell", 1.61, 0.3, 2.1, true},
    {"shimmer", 1.69, 0.05, 1.85, false},
    {"cloud", 2.21, 0.6, 2.4, false},
};

class CloudModes : public ::testing::TestWithParam<ModeCase>
{
};

TEST_P (CloudModes, ANoteSwellsAndHasFallenSilentOnceItsLastPartialEnds)
{
    const auto c = GetParam();
    auto desc = cloudDesc (c.mode);
    desc.params["bloom"] = 0.0f;
    CloudRig rig (desc);
    rig.render.noteOn (0, 60, 110);
    const auto out = rig.render.render ((int) ((c.noteEndsSeconds + 1.5) * 48000));

    // Heard over half a second on both sides: the detuned partials start at random phases, and their slow beat
    // can hold one channel near silence for a shorter stretch.
    EXPECT_GT (measure::rms (out, 0, 4800, 24000) + measure::rms (out, 1, 4800, 24000), 0.02f) << c.mode;
    // Partials gone; the delay's echoes die out within a second.
    EXPECT_EQ (activePartials (rig.node), 0) << c.mode;
    EXPECT_LT (measure::peakAll (out, (int) ((c.noteEndsSeconds + 1.0) * 48000)), 1.0e-4f) << c.mode;
    // and the envelope had not finished early
    EXPECT_GT (measure::rms (out, 0, (int) ((c.noteEndsSeconds - 0.9) * 48000), 4800), 1.0e-4f) << c.mode;
}

TEST_P (CloudModes, OnlySwellPutsASubOctaveUnderTheNote)
{
    const auto c = GetParam();
    CloudRig rig (cloudDesc (c.mode));
    rig.render.noteOn (0, 57, 110);
    const auto out = rig.render.render (96000);
    const int n = 48000;
    const double fundamental = measure::bandLevel (at (out, 0.8, 48000), n, 48000, 220.0);
    const double sub = measure::bandLevel (at (out, 0.8, 48000), n, 48000, 110.0);
    if (c.hasSubOctave)
        EXPECT_GT (sub, 0.2 * fundamental) << c.mode;
    else
        EXPECT_LT (sub, 0.02 * fundamental) << c.mode;
}

TEST_P (CloudModes, WhileTheTransportPlaysChordsArriveAtTheModesPeriod)
{
    const auto c = GetParam();
    for (const auto rb : rateBlocks)
    {
        auto desc = cloudDesc (c.mode);
        desc.params["bloom"] = 0.0f;
        CloudRig rig (desc, rb.sampleRate, rb.blockSize);
        rig.context.playing = true;
        const auto out = rig.render.render ((int) (8.0 * rb.sampleRate));

        // Random partial phases can dip a chord below the quiet level for a moment; a rise well inside
        // a chord's period is that dip ending, not a new chord. A delay echo's tail can also cross the
        // quiet line after a pause: a chord's first 30 ms are well above 2.5e-4 (about 7e-4 at the
        // least), such a tail well below (about 6e-5).
        std::vector<int> onsets;
        for (const int at : measure::risesAfterQuiet (out.getReadPointer (0), out.getNumSamples(), 1.0e-4f,
                                                      (int) (0.05 * rb.sampleRate)))
            if ((onsets.empty() || at - onsets.back() > (int) (0.5 * c.chordPeriodSeconds * rb.sampleRate))
                && measure::rms (out, 0, at, (int) (0.03 * rb.sampleRate)) > 2.5e-4f)
                onsets.push_back (at);
        ASSERT_GE (onsets.size(), 3u) << c.mode << " at " << rb.sampleRate;
        const double block = rb.blockSize / rb.sampleRate, slack = block + 0.02;
        const double first = onsets[0] / rb.sampleRate;
        EXPECT_GT (first, c.firstChordSeconds - slack) << c.mode << " at " << rb.sampleRate;
        EXPECT_LT (first, c.firstChordSeconds + slack) << c.mode << " at " << rb.sampleRate;
        for (size_t k = 1; k < onsets.size(); ++k)
            EXPECT_NEAR ((onsets[k] - onsets[k - 1]) / rb.sampleRate, c.chordPeriodSeconds, slack)
                << c.mode << " at " << rb.sampleRate << ", chord " << k;
    }
}

TEST_P (CloudModes, EachNoteTakesTheModesPartialsFromThePool)
{
    const auto c = GetParam();
    CloudRig rig (cloudDesc (c.mode));
    rig.render.noteOn (0, 60, 100);
    rig.render.render (512);
    const int expected = std::string (c.mode) == "swell" ? 2 : std::string (c.mode) == "shimmer" ? 3 : 4;
    EXPECT_EQ (activePartials (rig.node), expected);
}

INSTANTIATE_TEST_SUITE_P (AllModes, CloudModes, ::testing::ValuesIn (modeCases),
                          [] (const auto& testInfo) { return std::string (testInfo.param.mode); });

//==============================================================================
TEST (HarmonicCloud, AutoChordsSoundOnlyTheNotesOfTheCurrentChord)
{
    auto desc = cloudDesc ("shimmer");
    desc.params["shimmer"] = 0.0f;
    CloudRig rig (desc);
    rig.context.playing = true;
    rig.context.chordRootNote = 48; // C major triad an octave up: 60, 64, 67
    rig.context.chordNoteCount = 3;
    for (int k = 0; k < 8; ++k)
        rig.context.chordInterval[(size_t) k] = k == 1 ? 4 : k == 2 ? 7 : 0;
    const auto out = rig.render.render (48000 * 8);

    // Which chord notes each chord draws is random, so compare the loudest of each kind.
    double inChord = 0.0, outOfChord = 0.0;
    for (int note : {60, 64, 67})
        inChord =
            std::max (inChord, measure::bandLevel (out.getReadPointer (0), out.getNumSamples(), 48000, noteHz (note)));
    for (int note : {61, 62, 63, 65, 66, 68, 69})
        outOfChord = std::max (outOfChord,
                               measure::bandLevel (out.getReadPointer (0), out.getNumSamples(), 48000, noteHz (note)));
    EXPECT_GT (inChord, 10.0 * outOfChord);
}

TEST (HarmonicCloud, AChordOfNoNotesPlaysItsFirstIntervalOnly)
{
    auto desc = cloudDesc ("shimmer");
    desc.params["shimmer"] = 0.0f;
    desc.params["tone"] = 1.0f;
    CloudRig rig (desc);
    rig.context.playing = true;
    rig.context.chordRootNote = 45;
    rig.context.chordNoteCount = 0;
    rig.context.chordInterval[0] = 7; // every auto note is 45 + 12 + 7 = 64
    const auto out = rig.render.render (48000 * 2);
    // The three auto notes start at random phases and can all but cancel at their fundamental while their
    // octave partials do not, so the note is told by its pitch class: E4 or its octave, and nothing else.
    const auto levelAt = [&out] (int note)
    {
        double level = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            level =
                std::max (level, (double) measure::bandLevel (at (out, 0.5, 48000, ch), 48000, 48000, noteHz (note)));
        return level;
    };
    const double played = std::max (levelAt (64), levelAt (76));
    for (int note = 52; note <= 83; ++note)
        if (note != 64 && note != 76)
            EXPECT_GT (played, 10.0 * levelAt (note)) << "note " << note;
}

TEST (HarmonicCloud, AMidiNoteHoldsBackTheAutoChordForFourAndAHalfSeconds)
{
    auto desc = cloudDesc ("swell");
    desc.params["bloom"] = 0.0f;
    CloudRig rig (desc);
    rig.context.playing = true;
    rig.render.noteOn (0, 57, 100);
    const auto out = rig.render.render (48000 * 6);

    // The note ends by 1.61 s; the chord timer stood still until 4.5 s, then needs 0.3 s more.
    EXPECT_LT (measure::peakAll (out, (int) (2.8 * 48000), (int) (1.9 * 48000)), 1.0e-4f);
    const auto onsets = measure::risesAfterQuiet (at (out, 2.8, 48000), (int) (3.2 * 48000), 1.0e-4f, 2400);
    ASSERT_FALSE (onsets.empty());
    EXPECT_NEAR (2.8 + onsets[0] / 48000.0, 4.8, 0.03);
}

TEST (HarmonicCloud, StoppedTransportPlaysNoAutoChord)
{
    CloudRig rig (cloudDesc ("shimmer"));
    EXPECT_EQ (measure::peakAll (rig.render.render (48000 * 3)), 0.0f);
}

TEST (HarmonicCloud, AMutedCloudIsSilentAndReportsNoEnergy)
{
    auto desc = cloudDesc ("cloud");
    desc.muted = true;
    CloudRig rig (desc);
    rig.context.playing = true;
    rig.render.noteOn (0, 60, 127);
    EXPECT_EQ (measure::peakAll (rig.render.render (48000 * 3)), 0.0f);
    EXPECT_EQ (rig.node.getEnergy(), 0.0f);
}

TEST (HarmonicCloud, TheThirtyThirdPartialReplacesTheOldest)
{
    auto desc = cloudDesc ("swell");
    desc.params["bloom"] = 1.0f; // long notes: nothing ends while the pool fills
    CloudRig rig (desc);
    for (int k = 0; k < 16; ++k) // two partials a note, one note a block: the pool fills
        rig.render.noteOn (k * 512, 40 + k, 100);
    rig.render.render (16 * 512);
    ASSERT_EQ (activePartials (rig.node), 32);

    rig.render.noteOn (rig.render.position, 90, 100);
    rig.render.render (512);
    // Note 40's first partial is the oldest; then note 41's first, older than note 40's delayed second.
    const auto& p = rig.node.getPartials();
    EXPECT_NEAR (p[0].frequency, noteHz (90), noteHz (90) * 0.002);
    EXPECT_NEAR (p[2].frequency, 2.0 * noteHz (90), noteHz (90) * 0.004);
    EXPECT_NEAR (p[1].frequency, 2.0 * noteHz (40), noteHz (40) * 0.004);
}

//==============================================================================
struct ShimmerThirdCase
{
    double sampleRate;
    int note;
    float shimmer;
    int partials;
};

TEST (HarmonicCloud, ShimmersFourthHarmonicNeedsRoomBelowTheRateAndSomeShimmer)
{
    const ShimmerThirdCase cases[] = {
        {48000.0, 108, 0.5f, 3}, // 4 x 4186 Hz is below 0.36 x 48000
        {44100.0, 108, 0.5f, 2}, // but not below 0.36 x 44100
        {44100.0, 105, 0.5f, 3}, // 4 x 3520 Hz is
        {48000.0, 60, 0.12f, 2}, // too little shimmer
        {48000.0, 60, 0.13f, 3},
    };
    for (const auto& c : cases)
    {
        auto desc = cloudDesc ("shimmer");
        desc.params["shimmer"] = c.shimmer;
        CloudRig rig (desc, c.sampleRate);
        rig.render.noteOn (0, c.note, 100);
        rig.render.render (512);
        EXPECT_EQ (activePartials (rig.node), c.partials)
            << c.sampleRate << " Hz, note " << c.note << ", shimmer " << c.shimmer;
    }
}

TEST (HarmonicCloud, DelayLinesHoldAFifthOfASecondAndAtLeast2048Samples)
{
    const std::pair<double, int> cases[] = {{44100.0, 9702}, {48000.0, 10560}, {96000.0, 21120},
                                            {9313.0, 2048},  {8000.0, 2048},   {0.0, 10560}};
    for (const auto& [rate, length] : cases)
    {
        TransportContext context;
        HarmonicCloudNode node (&context);
        node.prepareToPlay (rate, 512);
        EXPECT_EQ (node.getDelayLength(), length) << rate;
    }

    // Never prepared: the first block sizes the lines at the base's rate and plays.
    TransportContext context;
    HarmonicCloudNode node (&context);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    for (int k = 0; k < 40; ++k)
    {
        node.processBlock (buffer, midi);
        midi.clear();
    }
    EXPECT_EQ (node.getDelayLength(), 10560);
    EXPECT_GT (measure::peakAll (buffer), 0.0f);
}

TEST (HarmonicCloud, AMonoBufferIsClearedAndTheOutputStageDoesNotRun)
{
    TransportContext context;
    HarmonicCloudNode node (&context);
    node.prepareToPlay (48000, 256);
    juce::AudioBuffer<float> mono (1, 256);
    for (int i = 0; i < 256; ++i)
        mono.setSample (0, i, 0.5f);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    node.processBlock (mono, midi);
    EXPECT_EQ (measure::peakAll (mono), 0.0f);
    EXPECT_FALSE (node.glideReady);
    EXPECT_EQ (activePartials (node), 0); // its MIDI was not read either
}

//==============================================================================
class CloudSamples : public ::testing::TestWithParam<std::tuple<const char*, RateBlock, float>>
{
};

TEST_P (CloudSamples, EveryOutputSampleIsANormalFiniteNumberWithoutAllocating)
{
    const auto [mode, rb, knobs] = GetParam();
    auto desc = cloudDesc (mode);
    for (const char* id : {"bloom", "shimmer", "tone", "level"})
        desc.params[id] = knobs;
    desc.octaveShift = 2;
    CloudRig rig (desc, rb.sampleRate, rb.blockSize);
    rig.context.playing = true;
    for (int k = 0; k < 40; ++k) // more partials than the pool, then silence
        rig.render.noteOn (rig.render.seconds (0.01 * k), 30 + 2 * k, (juce::uint8) (1 + 3 * k));

    std::size_t allocations = 0;
    rig.render.beforeBlock = [] (int64_t) { tolva::kavel::test::startCountingAllocations(); };
    rig.render.afterBlock = [&] (int64_t, const juce::MidiBuffer&)
    { allocations += tolva::kavel::test::stopCountingAllocations(); };
    const auto out = rig.render.render ((int) (rb.sampleRate * 12));
    const auto check = measure::checkSamples (out);
    EXPECT_TRUE (check.ok) << check.what << " at channel " << check.channel << ", sample " << check.index;
    EXPECT_LE (measure::peakAll (out), 1.0f);
    EXPECT_EQ (allocations, 0u);
}

INSTANTIATE_TEST_SUITE_P (ModesRatesAndKnobs, CloudSamples,
                          ::testing::Combine (::testing::Values ("swell", "shimmer", "cloud"),
                                              ::testing::ValuesIn (rateBlocks), ::testing::Values (0.0f, 1.0f)));
