#pragma once
// Ambient sources that play on their own while the transport runs, with no audio input.
// "noise" (Noise Lab): tinted noise through one state-variable filter per channel whose cutoff
// breathes with a slow sine; four modes pick the filter, its range and the crackle mix.
//
// Threads: applyModuleDesc (message thread) only stores atomics (knobs, mode). processBlock (audio
// thread) reads them once per block and owns the filters, the noise states and the generator.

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
    ~NoiseLabNode () override = default;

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
    float draw () noexcept { return random.nextFloat (); }

    juce::dsp::StateVariableTPTFilter<float> filterL, filterR;
    float tint1 = 0.0f, tint2 = 0.0f, tint3 = 0.0f;
    double wobblePhase = 0.0;
    juce::Random random;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NoiseLabNode)
};

} // namespace tolva::kavel
