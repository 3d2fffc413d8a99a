#pragma once
// Base of most built-in modules: a juce::AudioProcessor with an optional stereo "Input" bus and a
// stereo "Output" bus, twelve knob slots with a per-block glide, the values every module takes
// from its record (mute, octave, gain, spatial position, sync, morph counter) and the output stage
// that sound-producing modules run last in processBlock.
//
// Threads: applyModuleDesc/applyParams run on the message thread and write only atomics;
// processBlock, applyOutputStage and glideMacros run on the audio thread and own the glide,
// filter, ring and smoothing states.

#include "engine/ModuleDesc.h"
#include "engine/PlainProcessor.h"
#include "engine/TransportContext.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>

namespace tolva::kavel
{

/** A 0..1 knob to a tempo-synced length in beats, "1/16" (0.25) to "4 BAR" (16). */
double rateFromKnob (float knob);

class KavelNodeBase : public PlainProcessor
{
public:
    static constexpr int numKnobs = 12;
    static constexpr int scopePoints = 64;

    KavelNodeBase (const juce::String& displayName, TransportContext* ctx, bool hasAudioInput);
    KavelNodeBase (const juce::String& displayName, TransportContext* ctx, const BusesProperties& buses);
    ~KavelNodeBase() override = default;

    const juce::String getName() const override { return name; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** Message thread: full update from the record, called by graph sync. Overrides call this first. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;

    /** Audio thread: glide, spatial stage, mute, gain, scope and meter on channels 0 and 1. */
    void applyOutputStage (juce::AudioBuffer<float>& buffer, bool spatial);
    /** Audio thread: moves knobValue toward knobTarget by one block of n samples. */
    void glideMacros (int numSamples);
    /** Any thread: the 64 scope points of the last block. */
    void copyScope (float* destination) const;
    /** Message thread: the scope and energy; modules with more to show add theirs after these. */
    void writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const override;

    float getEnergy() const noexcept { return energy.load(); }
    bool isMuted() const noexcept { return muted.load(); }

    juce::String name;
    TransportContext* context = nullptr;
    double sampleRate = 48000.0;

    std::array<std::atomic<float>, numKnobs> knobTarget;
    std::array<float, numKnobs> knobValue{};
    bool glideReady = false;
    std::atomic<int32_t> morphSeq{0};
    int32_t lastMorphSeq = 0;
    float glideRemaining = 0.0f;
    float glideTau = 1.0f;

    std::atomic<bool> muted{false};
    std::atomic<bool> synced{false};
    std::atomic<int32_t> octaveShift{0};
    std::atomic<float> outGain{1.0f};
    std::atomic<float> sx{0.0f};
    std::atomic<float> sy{0.0f};
    std::atomic<float> energy{0.0f};

    float dampL = 0.0f, dampR = 0.0f;
    float panSmooth = 0.0f, distSmooth = 0.0f;
    std::array<float, 64> haasL{}, haasR{};
    int32_t haasIndex = 0;
    float gainSmooth = 1.0f;
    std::array<std::atomic<float>, scopePoints> scope;

protected:
    /** Audio thread: the output gain, smoothed towards its target. */
    void applyOutputGain (float* left, float* right, int numSamples) noexcept;
    /** Audio thread: the block's scope points and energy for the page. */
    void publishScope (const float* left, const float* right, int numSamples) noexcept;

    /** The current knob value: glided once the glide has run, the target before that. */
    float knob (int slot) const noexcept
    {
        return glideReady ? knobValue[(size_t) slot] : knobTarget[(size_t) slot].load();
    }

private:
    static BusesProperties makeBuses (bool hasAudioInput);
    void initialiseMembers();
    void spatialStage (float* left, float* right, int numSamples, float intensity);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KavelNodeBase)
};

} // namespace tolva::kavel
