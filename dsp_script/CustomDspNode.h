#pragma once
// Module "aiact": runs a user's compiled DSP script. Programs are compiled on the message thread
// and published to a pending slot that the audio thread takes at the start of the next block.

#include "dsp_script/CompileResult.h"
#include "engine/KavelNodeBase.h"

#include <atomic>

namespace tolva::kavel
{

class CustomDspNode : public KavelNodeBase
{
public:
    explicit CustomDspNode (TransportContext* ctx);
    ~CustomDspNode() override = default;

    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;
    void applyParams (const ModuleDesc& desc, bool forceMute) override;

    /** Message thread: compiles the script and, on success, replaces the running program. */
    CompileResult compileAndPublish (const juce::String& source);

    /** True while the running program is of the synth kind. */
    std::atomic<bool> isSynth { false };
    /** Last value the script wrote to its control output, -1..1; 0 while muted. */
    std::atomic<float> cvOut { 0.0f };

private:
    juce::String lastSource;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomDspNode)
};

} // namespace tolva::kavel
