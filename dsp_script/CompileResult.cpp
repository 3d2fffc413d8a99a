/*
 * Carries a compile's answer from the compiler's standard-library result to JUCE types, and from
 * there to a JSON object. The first step decodes the texts from UTF-8 and copies the rest
 * unchanged; the second writes the copy out under fixed keys. Neither looks at the success flag,
 * so a failed compile yields the same set of fields as a good one.
 */
#include "dsp_script/CompileResult.h"

namespace tolva::kavel
{

namespace
{
juce::String fromUtf8 (const std::string& s)
{
    // The length is passed in bytes, not characters.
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
    // Script order is kept, here and in the JSON list.
    for (const auto& p : r.params)
        c.params.push_back ({fromUtf8 (p.id), fromUtf8 (p.label), p.defaultVal});
    c.instructionCount = r.instructionCount;
    c.postInstructionCount = r.postInstructionCount;
    c.maxVoices = r.maxVoices;
    c.heavyWarning = r.heavyWarning;
    return c;
}

juce::var CompileResult::toJson() const
{
    // Reference counted: the var returned at the end takes ownership, so nothing here deletes it.
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("ok", ok);
    answer->setProperty ("error", error);
    answer->setProperty ("errorLine", errorLine);
    answer->setProperty ("name", name);
    answer->setProperty ("subtitle", subtitle);
    answer->setProperty ("moduleType", moduleType);
    answer->setProperty ("writesCv", writesCv);
    answer->setProperty ("writesAudio", writesAudio);
    answer->setProperty ("writesMidi", writesMidi);
    answer->setProperty ("readsMidi", readsMidi);
    answer->setProperty ("instructionCount", instructionCount);
    answer->setProperty ("postInstructionCount", postInstructionCount);
    answer->setProperty ("maxVoices", maxVoices);
    answer->setProperty ("heavyWarning", heavyWarning);
    juce::Array<juce::var> list;
    for (const auto& p : params)
    {
        auto* param = new juce::DynamicObject();
        param->setProperty ("id", p.id);
        param->setProperty ("label", p.label);
        param->setProperty ("defaultVal", p.defaultVal);
        list.add (juce::var (param));
    }
    // Set even when there are no parameters, so a reader finds an empty array, not a missing key.
    answer->setProperty ("params", list);
    return juce::var (answer);
}

} // namespace tolva::kavel
