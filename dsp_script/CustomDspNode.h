#pragma once
// Module "aiact": runs a user's compiled DSP script. Programs are compiled on the message thread
// and published to a pending slot that the audio thread takes at the start of the next block.
//
// The compiler (DspCompiler.h) and the machine (DspVm.h) use only the standard library;
// this node is where they meet JUCE and the engine.

#include "dsp_script/CompileResult.h"
#include "dsp_script/DspProgram.h"
#include "dsp_script/DspVm.h"
#include "engine/KavelNodeBase.h"

#include <atomic>
#include <memory>

namespace tolva::kavel
{

class CustomDspNode : public KavelNodeBase
{
public:
    /** One compiled script with its run-time states; handed to the audio thread in a shared_ptr. */
    using CompiledProgram = DspCompiledProgram;

    explicit CustomDspNode (TransportContext* ctx);
    ~CustomDspNode () override = default;

    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;
    void applyParams (const ModuleDesc& desc, bool forceMute) override;

    /** Message thread: compiles the script and, on success, replaces the running program. */
    CompileResult compileAndPublish (const juce::String& source);

    /** True while the running program is of the synth kind. */
    std::atomic<bool> isSynth{false};
    /** Last value the script wrote to its control output, -1..1; 0 while muted. */
    std::atomic<float> cvOut{0.0f};

    /** Message thread: the last successfully compiled program (for tests and inspection). */
    std::shared_ptr<CompiledProgram> getPendingProgram ();

private:
    void applyKnobs (const ModuleDesc& desc);

    juce::SpinLock programLock; // guards pendingProgram and source
    std::shared_ptr<CompiledProgram> pendingProgram;
    std::shared_ptr<CompiledProgram> currentProgram; // audio thread only
    juce::String source;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomDspNode)
};

} // namespace tolva::kavel
