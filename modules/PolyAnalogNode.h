#pragma once
// Module "poly": a 32-voice virtual-analog synthesizer. Band-limited oscillators feed a per-voice
// saturating state-variable low-pass; four character modes shape envelope and filter, five waves
// pick the oscillators. Notes arrive as MIDI in each block; the node reads no tempo or chord.
//
// Threads: applyModuleDesc (message thread) only stores atomics. processBlock (audio thread) reads
// each of them once per block and owns the voices and the random generator. Voices are a fixed
// array: nothing is allocated while processing.

#include "modules/KnobTable.h"
#include "modules/VoiceAllocation.h"

#include <array>
#include <atomic>

namespace tolva::kavel
{

class PolyAnalogNode : public KavelNodeBase
{
public:
    // Knobs, slot = position; every knob 0..1.
    static constexpr std::array<KnobSpec, 4> knobTable{{
        {"cutoff", 0.58f}, // 75 Hz .. 12 kHz base cutoff
        {"reso", 0.36f},   // filter damping 1.85 .. 0.17
        {"detune", 0.34f}, // oscillator spread and stereo width
        {"decay", 0.48f},  // decay and release times of the built-in envelopes
    }};
    enum Knob
    {
        cutoffKnob,
        resoKnob,
        detuneKnob,
        decayKnob
    };

    // Record fields: synthWave "saw" | "pulse" | "supersaw" | "tri" | "subsaw" (else "saw"),
    // synthMode "pluck" | "poly" | "pad" | "acid" (else "pluck"), customEnv with envA..envR 0..1.
    enum Wave
    {
        sawWave,
        pulseWave,
        supersawWave,
        triWave,
        subsawWave
    };
    enum Mode
    {
        pluckMode,
        polyMode,
        padMode,
        acidMode
    };

    static constexpr int maxVoices = 32;

    struct Voice
    {
        enum Stage
        {
            idle,
            attack,
            decay,
            release
        };

        bool active = false;
        bool gate = false;
        int note = 60; // as received, before the octave shift
        double frequency = 220.0;
        double targetFrequency = 220.0;
        std::array<double, 5> phase{};
        float velocity = 0.8f;
        double age = 0.0; // seconds; double so a note held for hours keeps its pulse-width sweep moving
        float env = 0.0f;
        float filterEnv = 0.0f;
        int stage = idle;
        float lowL = 0.0f, bandL = 0.0f, lowR = 0.0f, bandR = 0.0f;
    };

    explicit PolyAnalogNode (TransportContext* ctx);
    ~PolyAnalogNode() override = default;

    /** Graph, while not processing: stores the rate and returns every voice to idle. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Message thread. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;

    std::atomic<int> wave{sawWave};
    std::atomic<int> mode{pluckMode};
    std::atomic<bool> customEnv{false};
    std::atomic<float> envA{0.06f}, envD{0.42f}, envS{0.56f}, envR{0.40f};

private:
    struct BlockSettings;

    // Audio thread, all of them.
    void handleMidiEvent (const juce::MidiMessage& message, int modeNow);
    void startNote (int noteNumber, float velocity, int modeNow);
    // One loop per wave, so the per-sample path carries no wave switch.
    template <int waveKind>
    void renderVoice (Voice& voice, const BlockSettings& s, float* left, float* right, int numSamples);

    std::array<Voice, maxVoices> voices{};
    juce::Random random;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PolyAnalogNode)
};

} // namespace tolva::kavel
