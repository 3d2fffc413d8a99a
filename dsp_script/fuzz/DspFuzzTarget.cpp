// libFuzzer target for the script compiler and machine. The first byte picks the mode:
//   even: the rest is script text; it is compiled, and a program that compiles is run.
//   odd:  the rest is read as a raw program (units, state values, instructions with any op,
//         arg, unit index and value), as no compiler would emit it, and run.
// With finite inputs the machine's outputs must stay finite; any crash, sanitizer report,
// broken invariant (abort) or hang is a finding.

#include "dsp_script/DspCompiler.h"
#include "dsp_script/DspVm.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace tolva::kavel;

namespace
{
struct Reader
{
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    bool empty() const { return pos >= size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint16_t u16() { return (uint16_t) (byte() | (byte() << 8)); }
    uint32_t u32() { return (uint32_t) u16() | ((uint32_t) u16() << 16); }
    float f32()
    {
        const uint32_t bits = u32();
        float v;
        std::memcpy (&v, &bits, sizeof v);
        return v;
    }
};

struct CountingSink : DspNoteSink
{
    int notes = 0;
    void noteOn (int, int, float, int) noexcept override { ++notes; }
};

void require (bool condition)
{
    if (!condition)
        std::abort();
}

void runStates (DspCompiledProgram& program, Reader& r)
{
    CountingSink sink;
    DspPendingNoteOffs offs;
    DspRunInputs in;
    in.sr = (float) program.sampleRate;
    in.dt = 1.0f / in.sr;
    in.playing = 1.0f;
    in.midiOut = &sink;
    in.pendingNoteOffs = &offs;
    for (int i = 0; i < 48; ++i)
    {
        in.inL = std::sin ((float) i * 0.3f);
        in.inR = r.empty() ? 0.0f : (float) (int8_t) r.byte() * 0.01f;
        in.gate = (i / 8) % 2 == 0 ? 1.0f : 0.0f;
        in.knobs[(size_t) (i % 8)] = (float) (i % 5) * 0.25f;
        in.samplePos = i;
        if (offs.full())
            offs.clear();
        for (DspCompiledProgram* p = &program; p != nullptr; p = p->post.get())
        {
            DspRunOutputs out;
            runProgram (*p, p->monoState, in, out);
            require (std::isfinite (out.outL) && std::isfinite (out.outR) && std::isfinite (out.outCV));
            DspRunOutputs voice;
            runProgram (*p, p->voices[0].vm, in, voice);
            require (std::isfinite (voice.outL) && std::isfinite (voice.outR) && std::isfinite (voice.outCV));
        }
        // Two voices run together (the second is prepared only for a synth of two voices or more).
        DspVmState* states[] = {&program.voices[1].vm, &program.voices[2].vm};
        const DspRunInputs* inputs[] = {&in, &in};
        DspRunOutputs outs[2];
        runProgramVoices (program, states, inputs, outs, 2);
        for (const DspRunOutputs& o : outs)
            require (std::isfinite (o.outL) && std::isfinite (o.outR) && std::isfinite (o.outCV));
        if (i == 20)
            resetVoiceForNote (program, program.voices[0].vm);
    }
    // A block of samples in one call, with every per-sample input changing.
    float inL[32], inR[32], t[32], outL[32], outR[32], outCV[32];
    for (int i = 0; i < 32; ++i)
    {
        inL[i] = std::cos ((float) i * 0.2f);
        inR[i] = r.empty() ? 0.0f : (float) (int8_t) r.byte() * 0.01f;
        t[i] = (float) i * in.dt;
    }
    runProgramBlock (program, program.monoState, in, {inL, inR, t, t, t}, {outL, outR, outCV}, 32);
    for (int i = 0; i < 32; ++i)
        require (std::isfinite (outL[i]) && std::isfinite (outR[i]) && std::isfinite (outCV[i]));
    // A state that was never prepared must be harmless too.
    DspRunOutputs unused;
    runProgram (program, program.voices[dspMaxVoices - 1].vm, in, unused);
}

void checkCompiled (const DspCompiledProgram& p)
{
    require (p.instructions.size() <= (size_t) dspMaxInstructions);
    require (p.units.size() <= (size_t) dspMaxUnits);
    require (p.registerCount <= dspRegisterLimit);
    for (size_t i = 0; i < p.instructions.size(); ++i)
    {
        const DspInstruction& ins = p.instructions[i];
        require (ins.op < dspOpCount);
        if (ins.op == (uint8_t) DspOp::Jump || ins.op == (uint8_t) DspOp::JumpIfFalse)
            require (ins.arg > i && ins.arg <= p.instructions.size());
        if (ins.op == (uint8_t) DspOp::Unit)
            require (ins.unit < p.units.size());
    }
}

void fuzzText (Reader& r)
{
    const std::string_view text ((const char*) r.data + r.pos, r.size - r.pos);
    DspCompiledProgram program;
    DspScriptResult result;
    const bool ok = compileScript (text, program, result);
    require (ok == result.ok && ok == result.error.empty());
    if (!ok)
    {
        require (result.errorLine >= 1);
        return;
    }
    checkCompiled (program);
    if (program.post)
        checkCompiled (*program.post);
    // Few voices, low rate: delay lines stay small so each input runs fast.
    program.voiceCount = 1;
    prepareProgram (program, 8000.0);
    Reader none{r.data, 0};
    runStates (program, none);
}

void fuzzProgram (Reader& r)
{
    DspCompiledProgram program;
    program.type = (uint8_t) (r.byte() % 5);
    program.voiceCount = 1;
    program.usedBufferMask = r.byte();
    const int units = r.byte() % (dspMaxUnits + 1);
    for (int i = 0; i < units; ++i)
    {
        DspUnit u;
        u.kind = (uint16_t) (r.byte() % (dspUnitKindCount + 3));
        program.units.push_back (u);
    }
    const int inits = r.byte() % 8;
    for (int i = 0; i < inits; ++i)
        program.stateInits.push_back ({(uint16_t) r.u16(), r.f32()});
    while (!r.empty() && program.instructions.size() < (size_t) dspMaxInstructions)
    {
        DspInstruction ins;
        ins.op = (uint8_t) (r.byte() % (dspOpCount + 3));
        ins.arg = r.u16();
        ins.unit = r.byte() % (uint32_t) (units + 2);
        // Small arg values are the interesting ones for function indices and registers.
        if (r.byte() & 1)
            ins.arg %= 32;
        ins.value = (r.byte() & 1) ? r.f32() : (float) (int8_t) r.byte();
        program.instructions.push_back (ins);
    }
    prepareProgram (program, 8000.0);
    runStates (program, r);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    Reader r{data, size};
    if ((r.byte() & 1) == 0)
        fuzzText (r);
    else
        fuzzProgram (r);
    return 0;
}
