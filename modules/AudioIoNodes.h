#pragma once
// The patch's two ends: "audioin" brings device or host audio in (gain, gate, tone, monitor level,
// plus a built-in test strum of the current chord); "master" is the last stage before the output
// (gain, peak limiter, volume and dim, mono, act fade, safety clip, meters, the engine's master tap).

#include "modules/KnobTable.h"

#include <array>
#include <atomic>
#include <functional>

namespace tolva::kavel
{

class AudioInputNode : public KavelNodeBase
{
public:
    // slot  id       default  meaning
    //  0    "gain"   0.64     input gain x 2.4 + 0.25
    //  1    "gate"   0.14     gate threshold x 0.08 (linear)
    //  2    "tone"   0.82     one-pole coefficient tone^2 x 0.92 + 0.04
    //  3    "level"  0.84     output level while monitoring
    enum Knob
    {
        gainKnob,
        gateKnob,
        toneKnob,
        levelKnob
    };
    static constexpr std::array<KnobSpec, 4> knobTable{{
        {"gain", 0.64f},
        {"gate", 0.14f},
        {"tone", 0.82f},
        {"level", 0.84f},
    }};

    explicit AudioInputNode (TransportContext* ctx);

    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    /** processBlock's work: not virtual, so it can be built for more than one processor. */
    void render (juce::AudioBuffer<float>& buffer);
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;

    /** Message thread: asks the next block to strum the current chord. */
    void triggerTestGuitar() { strumRequest.store (true); }

    std::atomic<bool> monitor{true};
    std::atomic<bool> strumRequest{false};

private:
    struct StrumVoice
    {
        bool active = false;
        double phase = 0.0;
        double frequency = 0.0;
        float amplitude = 0.0f;
        int delay = 0;
        float state = 0.0f;
    };

    void startStrum();

    float gateEnvelope = 0.0f;
    float toneLeft = 0.0f, toneRight = 0.0f;
    std::array<StrumVoice, 5> voices{};
};

class MasterOutputNode : public KavelNodeBase
{
public:
    // slot  id         default  meaning
    //  0    "gain"     0.5      input gain, -12..+12 dB
    //  1    "limiter"  0.38     ceiling, -1..-15 dBFS
    //  2    "volume"   0.76     output volume, linear
    enum Knob
    {
        gainKnob,
        limiterKnob,
        volumeKnob
    };
    static constexpr std::array<KnobSpec, 3> knobTable{{
        {"gain", 0.5f},
        {"limiter", 0.38f},
        {"volume", 0.76f},
    }};

    using MasterTap = std::function<void (const float* left, const float* right, int numSamples)>;

    explicit MasterOutputNode (TransportContext* ctx);

    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    /** processBlock's work: not virtual, so it can be built for more than one processor. */
    void render (juce::AudioBuffer<float>& buffer);
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;
    /** Message thread: adds its own telemetry entries. */
    void writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const override;

    /** Message thread: fade toward level over fadeMs (at least 1 ms). */
    void setActFade (float level, float fadeMs);
    /** Message thread, right after construction: start at this level without a ramp. */
    void startAtFadeLevel (float level);

    /** Installed once by graph sync before the node joins the graph. */
    MasterTap masterTapCallback;
    std::atomic<bool> dimmed{false};
    std::atomic<bool> mono{false};
    std::atomic<float> meterLeft{0.0f};
    std::atomic<float> meterRight{0.0f};
    std::atomic<float> fadeTarget{1.0f};
    std::atomic<float> fadeTimeMs{50.0f};
    float fadeLevel = 1.0f;
    float limiterGain = 1.0f;
};

} // namespace tolva::kavel
