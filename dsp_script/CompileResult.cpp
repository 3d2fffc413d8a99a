#include "dsp_script/CompileResult.h"

namespace tolva::kavel
{

namespace
{
juce::String fromUtf8 (const std::string& s)
{
    return juce::String::fromUTF8 (s.data(), (int) s.size());
}
} // namespace

CompileResult CompileResult::fromScriptResult (const DspScriptResult& r)
{
    CompileResult c;
    c.ok = r.ok;
    c.error = fromUtf8 (r.error);
    c.errorLine = r.errorLine;
    c.name = fromUtf8 (r.name);
    c.subtitle = fromUtf8 (r.subtitle);
    c.moduleType = fromUtf8 (r.moduleType);
    c.writesCv = r.writesCv;
    c.writesAudio = r.writesAudio;
    c.writesMidi = r.writesMidi;
    c.readsMidi = r.readsMidi;
    for (const auto& p : r.params)
        c.params.push_back ({fromUtf8 (p.id), fromUtf8 (p.label), p.defaultVal});
    c.instructionCount = r.instructionCount;
    c.postInstructionCount = r.postInstructionCount;
    c.maxVoices = r.maxVoices;
    c.heavyWarning = r.heavyWarning;
    return c;
}

} // namespace tolva::kavel
