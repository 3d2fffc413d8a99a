#include "dsp_script/CustomDspNode.h"

namespace tolva::kavel
{

CustomDspNode::CustomDspNode (TransportContext* ctx) : KavelNodeBase ("Custom Module", ctx, true)
{
    for (int i = 0; i < 8; ++i)
        knobTarget[(size_t)i].store (0.5f);
    // The default script's knob defaults.
    knobTarget[0].store (0.65f);
    knobTarget[1].store (0.25f);
    knobTarget[2].store (0.40f);
    knobTarget[3].store (1.0f);
    compileAndPublish (dspDefaultScript);
}

void CustomDspNode::prepareToPlay (double rate, int)
{
    sampleRate = rate > 0.0 ? rate : 48000.0;
}

void CustomDspNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Until programs run here, the module passes its input through.
    if (muted.load ())
        buffer.clear ();
    cvOut.store (0.0f);
}

void CustomDspNode::applyKnobs (const ModuleDesc& desc)
{
    for (int i = 0; i < 8; ++i)
    {
        const float fallback = i == 3 ? desc.getParamValue ("mix", 0.7f) : 0.5f;
        knobTarget[(size_t)i].store (desc.getParamValue ("p" + juce::String (i + 1), fallback));
    }
}

void CustomDspNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    applyKnobs (desc);
    if (desc.customDspCode.isNotEmpty () && desc.customDspCode != source)
    {
        // Remembered before compiling, so a failing script is not compiled again on every sync.
        {
            const juce::SpinLock::ScopedLockType lock (programLock);
            source = desc.customDspCode;
        }
        compileAndPublish (desc.customDspCode);
    }
}

void CustomDspNode::applyParams (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    applyKnobs (desc);
}

CompileResult CustomDspNode::compileAndPublish (const juce::String& text)
{
    auto program = std::make_shared<CompiledProgram> ();
    DspScriptResult scriptResult;
    const std::string utf8 = text.toStdString ();
    if (compileScript (utf8, *program, scriptResult))
    {
        prepareProgram (*program, sampleRate > 0.0 ? sampleRate : 48000.0);
        isSynth.store (program->type == (uint8_t)DspProgramType::Synth);
        const juce::SpinLock::ScopedLockType lock (programLock);
        pendingProgram = std::move (program);
        source = text;
    }
    return CompileResult::fromScriptResult (scriptResult);
}

std::shared_ptr<CustomDspNode::CompiledProgram> CustomDspNode::getPendingProgram ()
{
    const juce::SpinLock::ScopedLockType lock (programLock);
    return pendingProgram;
}

} // namespace tolva::kavel
