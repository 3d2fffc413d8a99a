#pragma once
// Modules "adsr" and "envfol": utility envelopes that pass their stereo input through and publish
// a 0..1 control value for the modulation tick.
//
// Threads: applyModuleDesc and the request flags are written on the message thread and taken on
// the audio thread with atomic exchanges; published values are written once per block on the audio
// thread and read lock-free by the modulation tick. Everything else belongs to the audio thread.

#include "modules/KnobTable.h"

#include <array>
#include <atomic>

namespace tolva::kavel
{

/** Attack-decay-sustain-release envelope applied as a gain, driven by notes, the page's trigger,
    its own input level and, in loop mode, the running transport. */
class AdsrEnvelopeNode : public KavelNodeBase
{
public:
    // Knobs, slot = position; every knob 0..1.
    static constexpr std::array<KnobSpec, 5> knobTable{{
        {"attack", 0.14f},  // 2 ms .. 3 s, linear rise
        {"decay", 0.44f},   // 20 ms .. 3.6 s
        {"sustain", 0.58f}, // sustain level
        {"release", 0.46f}, // 20 ms .. 4.2 s
        {"floor", 0.0f},    // lowest gain applied to the audio
    }};
    enum Knob
    {
        attackKnob,
        decayKnob,
        sustainKnob,
        releaseKnob,
        floorKnob
    };
    // Record fields: adsrMode "gate" | "oneshot" | "loop" (else "gate"); adsrRetrig.
    enum Mode
    {
        gateMode,
        oneShotMode,
        loopMode
    };
    enum Stage
    {
        idleStage,
        attackStage,
        decayStage,
        sustainStage,
        releaseStage
    };
    // Values of triggerRequest.
    enum Trigger
    {
        noTrigger = -1,
        gateOffTrigger = 0,
        gateOnTrigger = 1,
        oneShotTrigger = 2
    };

    explicit AdsrEnvelopeNode (TransportContext* ctx);
    ~AdsrEnvelopeNode() override = default;

    bool producesMidi() const override { return true; }

    /** Graph, while not processing. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread: shapes the audio; the MIDI passes on unchanged. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Message thread. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;
    /** Message thread: a note cable came or went; losing the last one asks the next block to release. */
    void setNoteDriven (bool driven) override
    {
        if (midiConnected.exchange (driven) && !driven)
            midiDisconnectRequested.store (true);
    }
    void triggerEnvelope (int triggerMode) override { triggerRequest.store (triggerMode); }
    ModulationOutput modulationOutput() const override
    {
        return {publishedValue.load(), (double) publishedStage.load()};
    }

    // Audio thread state.
    float envLevel = 0.0f;
    float smoothedGain = 0.0f;
    float velocityScale = 1.0f;
    int stage = idleStage;
    int heldNotes = 0;
    bool manualGate = false;
    int oneShotHoldSamples = 0;
    bool audioGateOpen = false;
    int quietSamples = 0;
    int retriggerHoldoff = 0;
    int decaySamplesLeft = 0;
    int samplesSinceAttack = 0;
    int samplesSinceNoteOn = 48000;
    float fastLevel = 0.0f;
    float slowLevel = 0.0f;
    bool wasPlaying = false;

    std::atomic<int> mode{gateMode};
    std::atomic<bool> retrig{false};
    /** Written by connection building: a note cable ends at this module. */
    std::atomic<bool> midiConnected{false};
    /** Set by connection building when that cable goes away; the next block releases held notes. */
    std::atomic<bool> midiDisconnectRequested{false};
    /** The page's trigger, taken by the next block: see Trigger. */
    std::atomic<int> triggerRequest{noTrigger};
    /** Envelope output for modulation, 0..1; 0 while muted. */
    std::atomic<float> publishedValue{0.0f};
    std::atomic<int> publishedStage{idleStage};

private:
    void startAttack (bool keepLevel);
    void release();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AdsrEnvelopeNode)
};

/** Measures the level of its input and publishes it as 0..1; the audio passes through. */
class EnvelopeFollowerNode : public KavelNodeBase
{
public:
    // Knobs, slot = position; every knob 0..1.
    static constexpr std::array<KnobSpec, 4> knobTable{{
        {"gain", 0.58f},    // input gain 0.5 .. 6
        {"attack", 0.18f},  // 2 .. 182 ms
        {"release", 0.44f}, // 18 .. 918 ms
        {"smooth", 0.28f},  // 3 .. 143 ms
    }};
    enum Knob
    {
        gainKnob,
        attackKnob,
        releaseKnob,
        smoothKnob
    };

    explicit EnvelopeFollowerNode (TransportContext* ctx);
    ~EnvelopeFollowerNode() override = default;

    /** Graph, while not processing. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Message thread. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;
    ModulationOutput modulationOutput() const override { return {publishedValue.load(), {}}; }

    float envelope = 0.0f;
    float smoothedEnvelope = 0.0f;
    /** Follower output for modulation, 0..1; 0 while muted. */
    std::atomic<float> publishedValue{0.0f};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EnvelopeFollowerNode)
};

} // namespace tolva::kavel
