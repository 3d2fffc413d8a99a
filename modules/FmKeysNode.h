#pragma once
// Module "fmsynth": a 32-voice two-operator FM instrument. Each voice is a sine carrier
// phase-modulated by a sine at a preset ratio, with a decaying modulation index, an optional
// bell-like "tine" partial, a drive stage and a pan that follows the note. Notes arrive as MIDI in
// each block; the node reads no tempo or chord.
//
// Threads: applyModuleDesc (message thread) only stores atomics. processBlock (audio thread) reads
// each of them once per block and owns the voices. Voices are a fixed array: nothing is allocated
// while processing.

#include "modules/KnobTable.h"
#include "modules/VoiceAllocation.h"

#include <array>
#include <atomic>

namespace tolva::kavel
{

class FmKeysNode : public KavelNodeBase
{
public:
    // Knobs, slot = position; every knob 0..1.
    static constexpr std::array<KnobSpec, 4> knobTable{{
        {"index", 0.52f}, // modulation depth
        {"color", 0.35f}, // tine level, second modulator harmonic, metal ratio
        {"decay", 0.56f}, // built-in decay and release times, modulation-index decay
        {"drive", 0.28f}, // tanh drive gain 1 .. 3.8
    }};
    enum Knob
    {
        indexKnob,
        colorKnob,
        decayKnob,
        driveKnob
    };

    // Record field synthMode: "glass" | "marimba" | "bass" | "metal", anything else the default.
    enum Preset
    {
        defaultPreset,
        glassPreset,
        marimbaPreset,
        bassPreset,
        metalPreset
    };

    static constexpr int maxVoices = 32;

    struct Voice
    {
        enum Stage
        {
            attack = 1,
            decay = 2,
            release = 3
        };

        bool active = false;
        bool gate = false;
        int note = 60; // as received, before the octave shift
        double frequency = 220.0;
        double carrierPhase = 0.0, modulatorPhase = 0.0, tinePhase = 0.0;
        float velocity = 0.8f;
        float env = 0.0f;
        float modEnv = 0.0f;
        float tineEnv = 0.0f;
        float age = 0.0f; // seconds since note-on
        float pan = 0.0f; // (note - 60) x 0.025, clamped only where the gains are made
        float lastLeft = 0.0f, lastRight = 0.0f;
        float tailLeft = 0.0f, tailRight = 0.0f; // what a stolen voice was still sounding
        int stage = attack;                      // user envelope only
    };

    explicit FmKeysNode (TransportContext* ctx);
    ~FmKeysNode() override = default;

    /** Graph, while not processing: stores the rate and resets every voice. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Message thread. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;

    std::atomic<int> preset{defaultPreset};
    std::atomic<bool> customEnv{false};
    std::atomic<float> envA{0.06f}, envD{0.42f}, envS{0.56f}, envR{0.40f};

private:
    struct BlockSettings;

    // Audio thread, all of them.
    void handleMidiEvent (const juce::MidiMessage& message, bool custom);
    void startNote (int noteNumber, float velocity, bool custom);
    void renderVoice (Voice& voice, const BlockSettings& s, float* left, float* right, int numSamples);

    std::array<Voice, maxVoices> voices{};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FmKeysNode)
};

} // namespace tolva::kavel
