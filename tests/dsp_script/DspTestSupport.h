#pragma once
// Helpers for DSP script tests: compile a script, prepare it and run its mono state sample by sample.

#include "dsp_script/DspCompiler.h"
#include "dsp_script/DspVm.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolva::kavel::test
{

struct CompiledScript
{
    std::unique_ptr<DspCompiledProgram> program = std::make_unique<DspCompiledProgram>();
    DspScriptResult result;
    bool ok = false;
};

inline CompiledScript compileText (const std::string& text, double sampleRate = 48000.0)
{
    CompiledScript c;
    c.ok = compileScript (text, *c.program, c.result);
    if (c.ok)
        prepareProgram (*c.program, sampleRate);
    return c;
}

inline DspRunInputs inputsAt (double sampleRate)
{
    DspRunInputs in;
    in.sr = (float) sampleRate;
    in.dt = (float) (1.0 / sampleRate);
    return in;
}

/** One sample of one state. */
inline DspRunOutputs runOnce (const DspCompiledProgram& program, DspVmState& state, const DspRunInputs& in)
{
    DspRunOutputs out;
    runProgram (program, state, in, out);
    return out;
}

/** Runs the mono state for n samples; shape (i, inputs) may change the inputs of sample i. */
inline std::vector<DspRunOutputs> runMono (DspCompiledProgram& program, int n, DspRunInputs in = inputsAt (48000.0),
                                           const std::function<void (int, DspRunInputs&)>& shape = {})
{
    std::vector<DspRunOutputs> out;
    out.reserve ((size_t) n);
    for (int i = 0; i < n; ++i)
    {
        if (shape)
            shape (i, in);
        in.t = (float) i * in.dt;
        out.push_back (runOnce (program, program.monoState, in));
    }
    return out;
}

/** The first output of a one-sample run with the given inputs. */
inline float firstOutL (const std::string& text, float inL = 0.0f, float inR = 0.0f)
{
    auto c = compileText (text);
    if (!c.ok)
        return -12345.0f;
    DspRunInputs in = inputsAt (48000.0);
    in.inL = inL;
    in.inR = inR;
    return runOnce (*c.program, c.program->monoState, in).outL;
}

} // namespace tolva::kavel::test
