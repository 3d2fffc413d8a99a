#pragma once
// What one compile of a DSP script answers: success, or the first error with its 1-based line,
// plus what the script's header and body declare, and the JSON answer of "compileCustomDsp" made
// from it; the compiler itself fills the standard-library DspScriptResult.

#include "dsp_script/DspCompiler.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace tolva::kavel
{

struct DspParamSpec
{
    juce::String id;
    juce::String label;
    float defaultVal = 0.5f;
};

struct CompileResult
{
    bool ok = false;
    juce::String error;
    int errorLine = 0;
    juce::String name;
    juce::String subtitle;
    juce::String moduleType{"fx"};
    bool writesCv = false;
    bool writesAudio = false;
    bool writesMidi = false;
    bool readsMidi = false;
    std::vector<DspParamSpec> params;
    int instructionCount = 0;
    int postInstructionCount = 0;
    int maxVoices = 12;
    bool heavyWarning = false;

    /** Any thread: the engine-facing copy of the compiler's answer (texts are UTF-8). */
    static CompileResult fromScriptResult (const DspScriptResult& r);
    /** The compile answer: the fields above in their order, the params last as {id, label, defaultVal}. */
    juce::var toJson() const;
};

} // namespace tolva::kavel
