#pragma once
// Module "orbit": three rings fire short decaying tones on one step clock with cycles of 5, 7 and
// 11 steps, so their patterns drift against each other. Pitches follow the transport context's
// chord, or for five seconds after MIDI input the chord the player holds. With the transport
// stopped (or every ring off) MIDI notes play the voice directly.
//
// Threads: applyModuleDesc (message thread) only stores atomics (knobs, ring switches, voice type).
// processBlock (audio thread) reads them once per block and owns the voices, the held chord, the
// timers and the step clock. Voices and the held list are fixed arrays: nothing is allocated while
// processing. There is no random element.

#include "modules/KnobTable.h"

#include <array>
#include <atomic>

namespace tolva::kavel
{

class OrbitPulseNode : public KavelNodeBase
{
public:
    // Knobs, slot = position; every knob 0..1.
    static constexpr std::array<KnobSpec, 4> knobTable{{
        {"rate", 0.16f},    // step period
        {"density", 0.58f}, // extra hits per ring cycle
        {"timbre", 0.6f},   // brightness and decay length, taken when a note begins
        {"level", 0.76f},   // note amplitude
    }};
    enum Knob
    {
        rateKnob,
        densityKnob,
        timbreKnob,
        levelKnob
    };

    // Record field synthMode: "bell" | "marimba" | "synth", anything else (the default "pluck") the default voice.
    enum VoiceType
    {
        defaultVoice,
        bellVoice,
        marimbaVoice,
        synthVoice
    };

    static constexpr int numVoices = 18;
    static constexpr int maxHeld = 12;
    static constexpr double heldSeconds = 5.0;    // a held chord steers the rings this long
    static constexpr double gatherSeconds = 0.28; // note-ons this close form one held chord
    static constexpr int midiRing = 1;            // MIDI notes played directly use the middle ring

    struct OrbitVoice
    {
        bool active = false;
        double phase = 0.0;  // carrier, 0..1
        double phase2 = 0.0; // second oscillator, 0..1
        double frequency = 220.0;
        float body = 1.0f;  // envelope
        float click = 1.0f; // envelope of the attack transient
        float bodyCoefficient = 0.0f;
        float clickCoefficient = 0.0f;
        float filterState = 0.0f;
        float timbre = 0.6f; // the timbre knob when the note began
        float amplitude = 0.0f;
        float pan = 0.5f; // 0 left .. 1 right
        int ring = 0;     // 0, 1 or 2
        int type = defaultVoice;
    };

    explicit OrbitPulseNode (TransportContext* ctx);
    ~OrbitPulseNode() override = default;

    /** Graph, while not processing: stores the rate. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Message thread. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;

    /** Audio thread: starts a voice with this block's voice type and timbre. */
    void triggerOrbitVoice (int note, float amplitude, int ringIndex, float pan, int typeNow, float timbre);

    /** Audio thread, or any thread while not processing. */
    const std::array<OrbitVoice, numVoices>& getVoices() const noexcept { return voices; }

    std::array<std::atomic<bool>, 3> ringOn;
    std::atomic<int> voiceType{defaultVoice};

private:
    void runStep (float density, float level, int typeNow, float timbre);
    void holdNote (int note);

    std::array<OrbitVoice, numVoices> voices;
    std::array<int, maxHeld> held{};
    int heldCount = 0;
    double heldTimer = 0.0;
    double gatherTimer = 0.0;
    double stepAccumulator = 0.0;
    int stepCounter = 0;
    int stealCounter = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrbitPulseNode)
};

} // namespace tolva::kavel
