#pragma once
// The drum machine's synthesised pad voices: ten drum types in four kits, each a mono voice built
// from sine oscillators, square hat partials, noise and two state-variable filters. The node owns one
// voice per pad, starts it on a trigger and scales its output by the pad's gains.
//
// Threads: audio thread only. Fixed-size state, no allocation; a new start cuts the old sound.

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

namespace tolva::kavel
{

enum DrumVoiceType
{
    kickVoice,
    snareVoice,
    clapVoice,
    closedHatVoice,
    openHatVoice,
    rimVoice,
    tomVoice,
    shakerVoice,
    percVoice,
    sub808Voice,
    numDrumVoiceTypes
};

/** "kick", "snare", "clap", "chat", "ohat", "rim", "tom", "shaker", "perc", "sub808"; else kick. */
int drumVoiceTypeFromName (const juce::String& name);

enum DrumKit
{
    defaultKit,
    kit909,
    lofiKit,
    organicKit,
    numDrumKits
};

/** The per-kit tuning of the voices, one row per kit. */
struct DrumKitConstants
{
    float kickStartHz, kickEndHz;
    float kickClickHz, kickClickLevel;
    float snareToneHz, snareToneLevel;
    float snareNoiseBandHz, snareNoiseLevel;
    float clapBandHz;
    bool hatPartials;
    float hatFirstBandHz, hatSecondBandHz;
    float percToneHz;
};

/** Any thread: the constants of a kit (out-of-range kits read the default kit). */
const DrumKitConstants& drumKitConstants (int kit) noexcept;

/** What a voice takes from its pad and node, fixed for one block. */
struct DrumVoiceInputs
{
    float pitchRatio = 1.0f; // 2^(pitch / 12)
    float decay = 0.58f;     // 0.05..1
    int kit = defaultKit;
    double sampleRate = 48000.0;
};

struct DrumVoice
{
    static constexpr float silence = 0.0005f;
    static constexpr float clapBurstSeconds = 0.0285f;

    bool active = false;
    bool open = false;
    int32_t type = kickVoice;
    std::array<double, 6> phase{}; // main, second, four hat partials
    float time = 0.0f;             // seconds since the start (clap, shaker)
    float ampEnv = 0.0f;
    float pitchEnv = 0.0f;
    float noiseEnv = 0.0f;
    float clickEnv = 0.0f;
    float velocity = 0.9f;
    float filterA = 0.0f, filterB = 0.0f, filterC = 0.0f, filterD = 0.0f;

    /** Audio thread: restarts the voice; the hat partials keep their phases. */
    void start (int voiceType, float velocityToUse, bool openHat) noexcept;
    /** Audio thread: one mono output sample of an active voice; may end the voice. noise draws
        one uniform number per sample for the noisy types. */
    float renderSample (const DrumVoiceInputs& in, juce::Random& noise) noexcept;
    /** Any thread while not processing: back to idle with every field at rest. */
    void reset() noexcept { *this = DrumVoice{}; }
};

} // namespace tolva::kavel
