#include "modules/DrumVoices.h"

#include "support/AudioMeasure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tolva::kavel;

namespace
{
// Renders one started voice until it ends or maxSeconds pass; the buffer holds what it played.
struct VoiceTake
{
    juce::AudioBuffer<float> out;
    int endedAt = -1; // sample after which the voice went idle, -1 if it never did
};

VoiceTake renderVoice (int type, int kit, double sr, float pitchSt = 0.0f, float decay = 0.58f, bool open = false,
                       double maxSeconds = 6.0)
{
    DrumVoice voice;
    juce::Random noise (1234);
    DrumVoiceInputs in;
    in.pitchRatio = std::exp2 (pitchSt / 12.0f);
    in.decay = decay;
    in.kit = kit;
    in.sampleRate = sr;
    voice.start (type, 1.0f, open);

    VoiceTake take;
    const int n = (int) (maxSeconds * sr);
    take.out.setSize (1, n);
    take.out.clear();
    for (int i = 0; i < n && voice.active; ++i)
    {
        take.out.setSample (0, i, voice.renderSample (in, noise));
        if (!voice.active)
            take.endedAt = i;
    }
    return take;
}

// Frequency of the first whole cycle after `from`, from its upward zero crossings.
double firstCycleHz (const juce::AudioBuffer<float>& b, int from, double sr)
{
    const float* x = b.getReadPointer (0);
    std::vector<double> ups;
    for (int i = from + 1; i < b.getNumSamples() && ups.size() < 2; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            ups.push_back (i - 1 + x[i - 1] / (x[i - 1] - x[i]));
    return ups.size() == 2 ? sr / (ups[1] - ups[0]) : 0.0;
}
} // namespace

//==============================================================================
class EveryVoice : public ::testing::TestWithParam<double>
{
};

TEST_P (EveryVoice, EveryTypeInEveryKitSoundsStaysFiniteAndEndsByItsEnvelope)
{
    const double sr = GetParam();
    for (int kit = 0; kit < numDrumKits; ++kit)
        for (int type = 0; type < numDrumVoiceTypes; ++type)
            for (float decay : {0.05f, 1.0f})
            {
                const auto take = renderVoice (type, kit, sr, 12.0f, decay);
                SCOPED_TRACE (testing::Message() << "kit " << kit << " type " << type << " decay " << decay);
                EXPECT_GT (measure::peakAll (take.out), 0.02f);
                EXPECT_LE (measure::peakAll (take.out), 1.5f);
                const auto check = measure::checkSamples (take.out);
                EXPECT_TRUE (check.ok) << check.what << " at " << check.index;
                // The longest voice, the sub808 at full decay, falls below the end level in about 12 s;
                // everything else well within 6 s.
                if (!(type == sub808Voice && decay == 1.0f))
                    EXPECT_GE (take.endedAt, 0);
            }
}

INSTANTIATE_TEST_SUITE_P (Rates, EveryVoice, ::testing::Values (44100.0, 48000.0, 96000.0));

//==============================================================================
struct KickCase
{
    int kit;
    float startHz, endHz;
};

class KickSweep : public ::testing::TestWithParam<KickCase>
{
};

TEST_P (KickSweep, AKickAtPlusTwelveSweepsFromTwiceTheKitsStartToTwiceItsEnd)
{
    const auto c = GetParam();
    const double sr = 48000.0;
    const auto up = renderVoice (kickVoice, c.kit, sr, 12.0f, 1.0f);
    const auto plain = renderVoice (kickVoice, c.kit, sr, 0.0f, 1.0f);

    // The first cycle starts near the start frequency and is already falling.
    const double firstUp = firstCycleHz (up.out, 0, sr);
    EXPECT_GT (firstUp, 0.8 * 2.0 * c.startHz);
    EXPECT_LT (firstUp, 2.0 * c.startHz);
    EXPECT_NEAR (firstUp / firstCycleHz (plain.out, 0, sr), 2.0, 0.15);

    // Once the pitch envelope has gone the body sits at the end frequency.
    const int from = (int) (0.2 * sr), length = (int) (0.15 * sr);
    EXPECT_NEAR (measure::fundamentalHz (up.out.getReadPointer (0) + from, length, sr), 2.0 * c.endHz,
                 0.03 * 2.0 * c.endHz);
    EXPECT_NEAR (measure::fundamentalHz (plain.out.getReadPointer (0) + from, length, sr), c.endHz, 0.03 * c.endHz);
}

INSTANTIATE_TEST_SUITE_P (Kits, KickSweep,
                          ::testing::Values (KickCase{defaultKit, 175.0f, 46.0f}, KickCase{kit909, 240.0f, 52.0f},
                                             KickCase{organicKit, 190.0f, 60.0f}));

//==============================================================================
TEST (DrumVoice, AClapAtShortestDecayStillPlaysThreeBurstsBeforeItsTail)
{
    const double sr = 48000.0;
    const auto take = renderVoice (clapVoice, defaultKit, sr, 0.0f, 0.05f);
    const int hop = 24; // half a millisecond
    const auto curve = measure::peakCurve (take.out.getReadPointer (0), take.out.getNumSamples(), hop, hop);
    // Loud just after each burst starts (0, 9.5 and 19 ms), quiet just before the next.
    for (double burstMs : {0.0, 9.5, 19.0})
    {
        const size_t loud = (size_t) ((burstMs + 1.0) * sr / 1000.0 / hop);
        const size_t quiet = (size_t) ((burstMs + 9.0) * sr / 1000.0 / hop);
        EXPECT_GT (curve[loud], 4.0f * curve[quiet]) << "burst at " << burstMs << " ms";
    }
    // Then the tail: envelope time 0.085 s down to the end level 0.0005.
    EXPECT_NEAR (take.endedAt / sr, 0.0285 + 0.085 * std::log (2000.0), 0.01);
}

TEST (DrumVoice, ASnareKeepsSoundingOnItsNoiseAfterItsToneHasDied)
{
    const double sr = 48000.0;
    const auto take = renderVoice (snareVoice, defaultKit, sr, 0.0f, 1.0f);
    // Tone envelope time 0.083 s: below the end level after about 0.63 s. Noise time 0.285 s: 2.2 s.
    EXPECT_GT (take.endedAt, (int) (2.0 * sr));
    EXPECT_LT (take.endedAt, (int) (2.4 * sr));
    EXPECT_GT (measure::rms (take.out, 0, (int) (1.0 * sr), (int) (0.1 * sr)), 1.0e-4f);
    // Nothing left of the 188 Hz tone by then, relative to the start.
    const double toneLate =
        measure::bandLevel (take.out.getReadPointer (0) + (int) (1.0 * sr), (int) (0.2 * sr), sr, 188.0);
    const double toneEarly = measure::bandLevel (take.out.getReadPointer (0), (int) (0.05 * sr), sr, 188.0);
    EXPECT_LT (toneLate, 0.01 * toneEarly);
}

struct HatCase
{
    const char* name;
    int type;
    bool open;
    float decay;
    double seconds; // envelope time
};

class HatDecay : public ::testing::TestWithParam<HatCase>
{
};

TEST_P (HatDecay, AHatDecaysWithTheTimeOfItsOpenFlag)
{
    const auto c = GetParam();
    const double sr = 48000.0;
    const auto take = renderVoice (c.type, defaultKit, sr, 0.0f, c.decay, c.open);
    // Two windows one envelope time apart: the level falls by e, whatever the noise does.
    const int window = (int) (0.01 * sr);
    const int first = (int) (0.2 * c.seconds * sr);
    const int second = first + (int) (c.seconds * sr);
    const float ratio = measure::rms (take.out, 0, second, window) / measure::rms (take.out, 0, first, window);
    EXPECT_NEAR (ratio, std::exp (-1.0f), 0.1f) << c.name;
}

INSTANTIATE_TEST_SUITE_P (Hats, HatDecay,
                          ::testing::Values (HatCase{"ClosedHat", closedHatVoice, false, 0.58f, 0.018 + 0.065 * 0.58},
                                             HatCase{"ClosedHatOpened", closedHatVoice, true, 0.58f,
                                                     0.14 + 0.36 * 0.58},
                                             HatCase{"OpenHatOpened", openHatVoice, true, 1.0f, 0.14 + 0.36}),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (DrumVoice, VoiceNamesMapToTheirTypesAndAnythingElseIsAKick)
{
    const std::pair<const char*, int> cases[] = {{"kick", kickVoice},      {"snare", snareVoice},   {"clap", clapVoice},
                                                 {"chat", closedHatVoice}, {"ohat", openHatVoice},  {"rim", rimVoice},
                                                 {"tom", tomVoice},        {"shaker", shakerVoice}, {"perc", percVoice},
                                                 {"sub808", sub808Voice},  {"cowbell", kickVoice},  {"", kickVoice}};
    for (const auto& [name, type] : cases)
        EXPECT_EQ (drumVoiceTypeFromName (name), type) << name;
}
