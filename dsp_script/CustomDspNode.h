#pragma once
// Module "aiact": runs a user's compiled DSP script as an effect, a synthesizer of up to 12 voices
// (with an optional post section), a control source whose value the modulation tick reads, or a
// MIDI note generator.
//
// Programs are compiled and prepared on the message thread and handed over through a PendingSlot;
// the audio thread takes the newest at the start of a block (one try, never waiting) and fades it
// in over 12 ms, from silence for a synth and from the dry input otherwise. The replaced program
// goes back to the message thread, which frees it. Note-offs a MIDI generator still owes are sent
// at the start of the block in which a swap, a new sample rate or muting would drop them.
//
// The compiler (DspCompiler.h) and the machine (DspVm.h) use only the standard library;
// this node is where they meet JUCE and the engine.

#include "dsp_script/CompileResult.h"
#include "dsp_script/DspProgram.h"
#include "dsp_script/DspVm.h"
#include "engine/KavelNodeBase.h"
#include "engine/PendingSlot.h"

#include <array>
#include <atomic>
#include <memory>

namespace tolva::kavel
{

/** One MIDI event of a block as the script sees it; note -1 stands for all notes off. */
struct DspNoteEvent
{
    int32_t samplePos = 0;
    bool isNoteOn = false;
    int32_t note = 0;
    float velocity = 0.0f;
};

class CustomDspNode : public KavelNodeBase
{
public:
    /** One compiled script with its run-time states; handed to the audio thread in a shared_ptr. */
    using CompiledProgram = DspCompiledProgram;

    static constexpr int maxNoteEvents = 48;
    /** Length of the fade-in after a swap: 12 ms, at least 64 samples. */
    static constexpr double fadeSeconds = 0.012;
    static constexpr int minFadeSamples = 64;

    explicit CustomDspNode (TransportContext* ctx);
    ~CustomDspNode() override = default;

    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool producesMidi() const override { return true; }

    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;
    void applyParams (const ModuleDesc& desc, bool forceMute) override;

    /** Message thread: compiles the script and, on success, publishes it to replace the running
        program at the start of the next block. A failure changes nothing and answers its line. */
    CompileResult compileAndPublish (const juce::String& source);
    /** Message thread: compileAndPublish, answered as JSON. */
    juce::var compileAnswer (const juce::String& text) override { return compileAndPublish (text).toJson(); }
    bool isSoundGenerator() const override { return isSynth.load(); }
    ModulationOutput modulationOutput() const override { return {cvOut.load(), {}}; }

    /** True once the last published program is of the synth kind; set before the audio thread takes it. */
    std::atomic<bool> isSynth{false};
    /** Last finite value the script wrote to its control output in the last block, -1..1; 0 while muted. */
    std::atomic<float> cvOut{0.0f};

    /** Message thread: the last successfully compiled program, taken by the audio thread or not. */
    std::shared_ptr<CompiledProgram> getPendingProgram() const { return programs.latest(); }

private:
    void applyKnobs (const ModuleDesc& desc);

    // Audio thread.
    int collectNoteEvents (const juce::MidiBuffer& midi, int numSamples) noexcept;
    void sendOwedNoteOffs (juce::MidiBuffer& midi) noexcept;
    DspRunInputs blockInputs() const noexcept;
    float renderSynth (CompiledProgram& program, juce::AudioBuffer<float>& buffer, int numEvents,
                       DspRunInputs& in) noexcept;
    float renderMono (CompiledProgram& program, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int numEvents,
                      DspRunInputs& in) noexcept;
    float renderMonoInRuns (CompiledProgram& program, juce::AudioBuffer<float>& buffer, int numEvents,
                            DspRunInputs& in) noexcept;
    void advanceClock (DspRunInputs& in) noexcept;

    PendingSlot<CompiledProgram> programs;
    std::shared_ptr<CompiledProgram> currentProgram; // audio thread only (and prepareToPlay)
    juce::String source;                             // message thread only

    float fadeGain = 1.0f;
    float fadeStep = 1.0f / 576.0f;
    double secondsPerSample = 1.0 / 48000.0; // set per block, read by advanceClock
    uint64_t sampleCounter = 0;
    DspPendingNoteOffs pendingNoteOffs;
    /** Set when the owed note-offs must all go out at the start of the next block. */
    bool flushNoteOffs = false;
    std::array<DspNoteEvent, maxNoteEvents> noteEvents{};
    // One sample's running voices, handed to the machine together (audio thread).
    std::array<DspRunInputs, dspMaxVoices> voiceInputs{};
    std::array<const DspRunInputs*, dspMaxVoices> voiceInputPointers{};
    std::array<DspVmState*, dspMaxVoices> voiceStates{};
    std::array<DspRunOutputs, dspMaxVoices> voiceOutputs{};
    std::array<int, dspMaxVoices> runningVoices{};
    /** One run of an effect or modulator between note events, handed to the machine at once (audio thread). */
    struct MonoRun
    {
        static constexpr int length = 64;
        std::array<float, length> inL{}, inR{}, t{}, beatPhase{}, voiceAge{}, fade{}, outL{}, outR{}, outCV{};
    } monoRun;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomDspNode)
};

} // namespace tolva::kavel
