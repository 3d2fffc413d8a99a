#pragma once
// Ambient sources that play on their own while the transport runs, with no audio input.
// "noise" (Noise Lab): tinted noise through one state-variable filter per channel whose cutoff
// breathes with a slow sine; four modes pick the filter, its range and the crackle mix.
// "drone" (Deep Drone): one sustained voice an octave below the chord root (or a MIDI note, held
// for 6 s): a wobbling saw, a triangle at an interval above and a sub sine, through a breathing
// one-pole low-pass per channel over a faint noise bed.
//
// Threads: applyModuleDesc (message thread) only stores atomics (knobs, mode, interval).
// processBlock (audio thread) reads them once per block and owns every other state and the generator.

#include "modules/KnobTable.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>

namespace tolva::kavel
{

class NoiseLabNode : public KavelNodeBase
{
public:
    // Knobs, slot = position; every knob 0..1.
    static constexpr std::array<KnobSpec, 4> knobTable{{
        {"color", 0.46f}, // cutoff
        {"reso", 0.24f},  // filter resonance
        {"drift", 0.48f}, // cutoff wobble depth and speed
        {"level", 0.42f}, // output amplitude
    }};
    enum Knob
    {
        colorKnob,
        resoKnob,
        driftKnob,
        levelKnob
    };

    // Record field noiseMode: "rain" | "crackle" | "wind", any other text pink.
    enum Mode
    {
        pinkMode,
        rainMode,
        crackleMode,
        windMode
    };

    explicit NoiseLabNode (TransportContext* ctx);
    ~NoiseLabNode() override = default;

    /** Graph, while not processing: stores the rate and resets both filters. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread. MIDI is ignored. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Message thread. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;

    static int modeFromName (const juce::String& name);

    std::atomic<int> mode{pinkMode};

private:
    float draw() noexcept { return random.nextFloat(); }

    juce::dsp::StateVariableTPTFilter<float> filterL, filterR;
    float tint1 = 0.0f, tint2 = 0.0f, tint3 = 0.0f;
    double wobblePhase = 0.0;
    juce::Random random;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NoiseLabNode)
};

class DeepDroneNode : public KavelNodeBase
{
public:
    // Knobs, slot = position; every knob 0..1.
    static constexpr std::array<KnobSpec, 4> knobTable{{
        {"warmth", 0.44f}, // low-pass opening
        {"texture", 0.3f}, // noise bed amount
        {"drift", 0.36f},  // pitch and filter wobble
        {"level", 0.56f},  // output amplitude
    }};
    enum Knob
    {
        warmthKnob,
        textureKnob,
        driftKnob,
        levelKnob
    };

    // Record field droneInterval: "octave" | "sus4" | "sub", any other text the fifth.
    enum Interval
    {
        octaveInterval,
        fifthInterval,
        sus4Interval,
        subInterval
    };
    /** Frequency ratio of the interval voice, by Interval; stored values, not equal temperament. */
    static constexpr std::array<double, 4> intervalRatio{2.0, 1.4983, 1.3348, 0.5};

    static constexpr double midiHoldSeconds = 6.0;

    explicit DeepDroneNode (TransportContext* ctx);
    ~DeepDroneNode() override = default;

    /** Graph, while not processing: stores the rate; the voice keeps its state. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Message thread. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;

    static int intervalFromName (const juce::String& name);
    /** A MIDI note folded into the drone's register, 28..50. */
    static int foldNote (int note) noexcept;

    std::atomic<int> interval{fifthInterval};

private:
    float draw() noexcept { return random.nextFloat(); }

    double mainPhase = 0.0, intervalPhase = 0.0, subPhase = 0.0;
    double pitchWobblePhase = 0.0, filterWobblePhase = 0.0;
    float glidedHz = 65.4f;
    float midiHz = 0.0f;
    double midiHold = 0.0; // seconds left of the MIDI note's hold on the pitch
    float lowL = 0.0f, lowR = 0.0f;
    float noiseDrift = 0.0f;
    juce::Random random;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeepDroneNode)
};

} // namespace tolva::kavel
