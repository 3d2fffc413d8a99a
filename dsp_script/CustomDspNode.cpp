#include "dsp_script/CustomDspNode.h"

namespace tolva::kavel
{

CustomDspNode::CustomDspNode (TransportContext* ctx) : KavelNodeBase ("Custom Module", ctx, true) {}

void CustomDspNode::prepareToPlay (double rate, int)
{
    sampleRate = rate > 0.0 ? rate : 48000.0;
}

void CustomDspNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Until scripts run, the module passes its input through.
    if (muted.load())
        buffer.clear();
    cvOut.store (0.0f);
}

void CustomDspNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    for (int i = 0; i < 8; ++i)
        knobTarget[(size_t) i].store (desc.getParamValue ("p" + juce::String (i + 1), 0.5f));
}

void CustomDspNode::applyParams (const ModuleDesc& desc, bool forceMute)
{
    applyModuleDesc (desc, forceMute);
}

CompileResult CustomDspNode::compileAndPublish (const juce::String& source)
{
    lastSource = source;
    CompileResult result;
    result.error = "Script compiler unavailable";
    return result;
}

} // namespace tolva::kavel
