// Factory loops: deterministic, sane, the right lengths, and handed out by the cache's rules.
#include "modules/FactorySamples.h"

#include "support/AudioMeasure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace tolva::kavel;

namespace
{

// Length of each loop in seconds. The tests read it with at(), which throws for a name that isn't
// listed, so adding or renaming a loop means changing its entry here too.
const std::map<juce::String, double> lengths{
    {"felt-tape", 6},     {"rain-field", 5},    {"bowed-glass", 6},    {"vinyl-perc", 4},   {"cello-bow", 8},
    {"kalimba-dew", 4},   {"tape-choir", 8},    {"forest-wind", 8},    {"glacier-harp", 6}, {"analog-brass", 8},
    {"foley-clicks", 4},  {"ocean-surf", 10},   {"rhodes-chords", 8},  {"nylon-arp", 6},    {"dub-break", 4},
    {"afro-perc", 4},     {"vocal-chops", 6},   {"koto-phrase", 6},    {"jazz-bass", 6},    {"shoegaze-gtr", 8},
    {"buchla-plucks", 6}, {"gamelan-bells", 6}, {"shakuhachi-air", 8}, {"vibes-jazz", 6},   {"tabla-groove", 4},
    {"modular-blip", 4},  {"organ-gospel", 8},  {"synthwave-arp", 4},  {"celesta-box", 6},  {"string-quartet", 8},
    {"sub-reese", 6},     {"radio-ghosts", 8},
};

// Bit-for-bit comparison with no tolerance. Because memcmp looks at bytes, 0.0f and -0.0f count as
// different, while two NaNs with the same bits count as equal.
bool sameAudio (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

} // namespace

TEST (FactorySamples, EveryLoopHasItsLengthSaneLevelsAndSilentEdges)
{
    ASSERT_EQ (factorySampleNames().size(), 32);
    for (const auto& name : factorySampleNames())
    {
        SCOPED_TRACE (name.toStdString());
        const auto audio = synthesizeFactorySample (name, 48000);
        // This check and the next are ASSERTs because the lines below dereference the pointer and
        // read channels 0 and 1.
        ASSERT_NE (audio, nullptr);
        ASSERT_EQ (audio->getNumChannels(), 2);
        EXPECT_EQ (audio->getNumSamples(), (int) (lengths.at (name) * 48000.0));
        EXPECT_TRUE (measure::checkSamples (*audio).ok);
        const float peak = measure::peakAll (*audio);
        EXPECT_GT (peak, 0.05f);
        EXPECT_LE (peak, 1.0f);
        for (int c = 0; c < 2; ++c)
        {
            EXPECT_GT (measure::rms (*audio, c), 0.005f) << "channel " << c << " sounds";
            // Edges close to zero keep the repeat from clicking. The end has the looser limit,
            // 1e-3 against 1e-6.
            EXPECT_LT (std::abs (audio->getSample (c, 0)), 1e-6f);
            EXPECT_LT (std::abs (audio->getSample (c, audio->getNumSamples() - 1)), 1e-3f);
        }
    }
}

TEST (FactorySamples, ANameAlwaysGivesTheSameAudioAndRatesGiveTheirOwnLengths)
{
    for (const char* name : {"felt-tape", "ocean-surf", "nylon-arp", "radio-ghosts", "afro-perc"})
    {
        SCOPED_TRACE (name);
        // Two separate renders, so any random source inside must start from the same state for the
        // same name and rate.
        const auto a = synthesizeFactorySample (name, 48000);
        const auto b = synthesizeFactorySample (name, 48000);
        EXPECT_TRUE (sameAudio (*a, *b));
        EXPECT_EQ (synthesizeFactorySample (name, 44100)->getNumSamples(), (int) (lengths.at (name) * 44100.0));
    }
    EXPECT_EQ (synthesizeFactorySample ("ocean-surf", 48000)->getNumSamples(), 480000);
    EXPECT_EQ (synthesizeFactorySample ("vinyl-perc", 48000)->getNumSamples(), 192000);
    // The synthesizer answers an unknown name with null; only getFactorySample puts felt-tape in
    // its place.
    EXPECT_EQ (synthesizeFactorySample ("no-such-loop", 48000), nullptr);
}

TEST (FactorySamples, WrappedNotesRingAcrossTheLoopStart)
{
    // The last notes' tails sound in the loop's first moments, so the loop has no gap.
    for (const char* name : {"felt-tape", "glacier-harp", "celesta-box", "gamelan-bells"})
    {
        const auto audio = synthesizeFactorySample (name, 48000);
        // Frames 2000 to 3999 of the left channel, about 42 to 83 ms into the loop.
        EXPECT_GT (measure::rms (*audio, 0, 2000, 2000), 0.01f) << name;
    }
}

TEST (FactorySamples, TheCacheKeysByNameAndRoundedRate)
{
    // An empty name and a rate of 0 fall back to felt-tape at 48000 Hz. The buffer is kept so that
    // later lookups can be compared with it.
    const auto fallback = getFactorySample ("", 0.0);
    ASSERT_NE (fallback, nullptr);
    EXPECT_EQ (fallback->getNumSamples(), 6 * 48000);
    EXPECT_TRUE (isFactorySampleCached ("felt-tape@48000"));
    EXPECT_EQ (getFactorySample ("felt-tape", 48000.0), fallback) << "the same buffer object once stored";

    // The rate is rounded to whole hertz before it becomes part of the key, so 44099.6 gives
    // 44100. Low rates are raised: 8000 renders at 22050, or 132300 frames for 6 s.
    EXPECT_EQ (getFactorySample ("felt-tape", 44099.6)->getNumSamples(), 6 * 44100);
    EXPECT_TRUE (isFactorySampleCached ("felt-tape@44100"));
    EXPECT_EQ (getFactorySample ("felt-tape", 8000.0)->getNumSamples(), 6 * 22050);

    // The result is stored under the name that was asked for, not under felt-tape, so the check
    // below compares samples and not pointers.
    const auto unknown = getFactorySample ("made-up-name", 48000.0);
    EXPECT_TRUE (isFactorySampleCached ("made-up-name@48000"));
    EXPECT_TRUE (sameAudio (*unknown, *fallback)) << "an unknown name sounds as felt-tape";
}

TEST (FactorySamples, ReferencesResolveOnlyToBareNamesInsideTheFolders)
{
    // Without the factory: prefix a reference passes through unchanged, whether it is a path or a
    // bare name.
    EXPECT_EQ (resolveFactorySample ("/home/me/loop.wav"), "/home/me/loop.wav");
    EXPECT_EQ (resolveFactorySample ("loop.wav"), "loop.wav");
    // With the prefix, a blank name, a slash of either kind, a parent folder or a file that isn't
    // found gives an empty string.
    for (const char* refused : {"factory:", "factory:   ", "factory:../secret.wav", "factory:a/b.wav",
                                "factory:a\\b.wav", "factory:..", "factory:not-installed-anywhere-7f3a.wav"})
        EXPECT_EQ (resolveFactorySample (refused), juce::String()) << refused;
}

TEST (FactorySamples, PlucksOutsideTheBufferAddNothingAndTheNormaliserCapsItsGain)
{
    juce::Random random (1);
    juce::AudioBuffer<float> buffer (2, 48000);
    buffer.clear();
    // The buffer is one second long and was just cleared, so the exact zero below shows that none
    // of these three calls added a sound.
    renderPluckVoice (buffer, 48000, 1.5, 1.0, 220.0, 0.5f, 0.0f, 0.5f, 0.99f, 0.0f, random);    // starts past the end
    renderPluckVoice (buffer, 48000, 0.9997, 1.0, 220.0, 0.5f, 0.0f, 0.5f, 0.99f, 0.0f, random); // 14 samples left
    renderPluckVoice (buffer, 48000, 0.0, 1.0, 20.0, 0.5f, 0.0f, 0.5f, 0.99f, 0.0f, random);     // below 30 Hz
    EXPECT_EQ (measure::peakAll (buffer), 0.0f);

    renderPluckVoice (buffer, 48000, 0.1, 0.5, 220.0, 0.5f, -1.0f, 0.5f, 0.99f, 0.0f, random);
    EXPECT_GT (measure::peak (buffer, 0), 0.05f);
    EXPECT_LT (measure::peak (buffer, 1), 1e-6f) << "hard left";
    EXPECT_NEAR (measure::fundamentalHz (buffer.getReadPointer (0) + 4800 + 1000, 8000, 48000.0), 220.0, 4.0);

    juce::AudioBuffer<float> quiet (2, 48000);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 48000; ++i)
            quiet.setSample (c, i, 0.01f * (float) std::sin (0.05 * i));
    // Reaching 0.8 from a peak of 0.01 would take a gain of 80. The cap of 3 leaves the peak at
    // 0.03.
    normalizeFactorySample (quiet, 48000, 0.8f);
    EXPECT_NEAR (measure::peakAll (quiet), 0.03f, 0.002f) << "at most three times louder";
}
