// The dispatch loop, the pure functions, and the preparation of states.

#include "dsp_script/DspVm.h"
#include "dsp_script/DspUnits.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace tolva::kavel
{

namespace
{
inline float sanitised (float v) noexcept
{
    return std::isfinite (v) ? v : 0.0f;
}
inline bool truth (float v) noexcept
{
    return v != 0.0f;
}

/** Compile-time stack check for one opcode, taken from its row in the opcode table. */
template <DspOp op> inline bool stackAllows (int sp) noexcept
{
    constexpr DspOpInfo info = dspOpInfo[(size_t)op];
    if constexpr (info.pops > 0)
        if (sp < info.pops)
            return false;
    if constexpr (info.pushes > info.pops)
        if (sp >= dspStackLimit)
            return false;
    return true;
}

float function1 (uint16_t index, float x) noexcept
{
    switch ((DspFn1)index)
    {
    case DspFn1::Sin:
        return std::sin (x);
    case DspFn1::Cos:
        return std::cos (x);
    case DspFn1::Tanh:
        return std::tanh (x);
    case DspFn1::Abs:
        return std::fabs (x);
    case DspFn1::Sqrt:
        return std::sqrt (std::max (x, 0.0f));
    case DspFn1::Exp:
        return std::exp (std::clamp (x, -18.0f, 18.0f));
    case DspFn1::Log:
        return std::log (std::max (x, 1e-6f));
    case DspFn1::Floor:
        return std::floor (x);
    case DspFn1::Ceil:
        return std::ceil (x);
    case DspFn1::Fract:
        return x - std::floor (x);
    case DspFn1::Sign:
        return x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : 0.0f;
    case DspFn1::Mtof:
        return 440.0f * std::exp2 ((std::clamp (x, 0.0f, 127.0f) - 69.0f) / 12.0f);
    case DspFn1::Dbtoa:
        return std::pow (10.0f, std::clamp (x, -80.0f, 24.0f) * 0.05f);
    }
    return 0.0f;
}

float function2 (uint16_t index, float a, float b) noexcept
{
    switch ((DspFn2)index)
    {
    case DspFn2::Min:
        return std::min (a, b);
    case DspFn2::Max:
        return std::max (a, b);
    case DspFn2::Pow:
        return std::pow (std::max (a, 0.0f), std::clamp (b, -12.0f, 12.0f));
    case DspFn2::PanL:
    case DspFn2::PanR:
    {
        const float theta = (std::clamp (b, -1.0f, 1.0f) * 0.5f + 0.5f) * 1.5707963f;
        return a * ((DspFn2)index == DspFn2::PanL ? std::cos (theta) : std::sin (theta));
    }
    }
    return 0.0f;
}

float function3 (uint16_t index, float c, float a, float b) noexcept
{
    switch ((DspFn3)index)
    {
    case DspFn3::Clamp:
        return std::clamp (c, std::min (a, b), std::max (a, b));
    case DspFn3::Lerp:
        return c + (a - c) * std::clamp (b, 0.0f, 1.0f);
    }
    return 0.0f;
}

size_t delayLineLength (float seconds, double sampleRate)
{
    // Clamped before the conversion; no real rate comes near the cap.
    const double samples = std::clamp (std::trunc ((double)seconds * sampleRate), 0.0, (double)(1 << 23));
    return std::max<size_t> (8 + (size_t)samples, 2048);
}

void resetUnitState (DspUnit& u) noexcept
{
    u.s1 = u.s2 = 0.0f;
    u.cachedParam = -1.0f;
    u.coef = 0.1f;
    u.stage = 0;
    u.phase = 0.0;
    u.writeIndex = 0;
}
} // namespace

float readDelayInterpolated (const float* buffer, int size, int writePos, float delay) noexcept
{
    if (size < 4 || buffer == nullptr)
        return 0.0f;
    const float d = std::isfinite (delay) ? std::clamp (delay, 1.0f, (float)(size - 3)) : 1.0f;
    double x = (double)writePos - (double)d;
    if (x < 0.0)
        x += (double)size * std::ceil (-x / (double)size);
    const auto whole = (int64_t)x;
    const auto frac = (float)(x - (double)whole);
    const int i0 = (int)(whole % size);
    const int i1 = (i0 + 1) % size;
    return (1.0f - frac) * buffer[i0] + frac * buffer[i1];
}

void runProgram (const DspCompiledProgram& program, DspVmState& state, const DspRunInputs& in,
                 DspRunOutputs& out) noexcept
{
    float* const regs = state.registers.data ();
    static_assert (offsetof (DspRunInputs, inL) == regInL * sizeof (float));
    static_assert (offsetof (DspRunInputs, knobs) == regP1 * sizeof (float));
    static_assert (offsetof (DspRunInputs, sr) == regSr * sizeof (float));
    static_assert (offsetof (DspRunInputs, t) == regT * sizeof (float));
    static_assert (offsetof (DspRunInputs, noteHz) == regNoteHz * sizeof (float));
    static_assert (offsetof (DspRunInputs, voiceIdx) == regVoiceIdx * sizeof (float));
    static_assert (offsetof (DspRunInputs, playing) == regPlaying * sizeof (float));
    std::memcpy (regs, &in, (regPlaying + 1) * sizeof (float));
    const bool synth = program.type == (uint8_t)DspProgramType::Synth;
    regs[regOutL] = synth ? 0.0f : in.inL;
    regs[regOutR] = synth ? 0.0f : in.inR;
    regs[regOutCV] = 0.0f;

    // The top of the stack lives in `tos`, the values below it in st[0 .. sp-2], so most operations
    // never touch memory for their result. st[-1] (the state's stack[0]) is a scratch slot that
    // keeps the push and pop paths free of a branch on an empty stack.
    float* const st = state.stack.data () + 1;
    int sp = 0;
    float tos = 0.0f;
    const DspInstruction* const code = program.instructions.data ();
    const int count = (int)program.instructions.size ();
    DspUnit* const units = state.units.data ();
    const auto unitCount = (uint32_t)state.units.size ();

    // Threaded dispatch: every handler ends in its own indirect jump, which branch predictors
    // follow better than one shared switch. The label table comes from the opcode table.
    static void* const handlers[] = {
#define KAVEL_DSP_OP_LABEL(name, number, pops, pushes) &&op_##name,
        KAVEL_DSP_OPCODES (KAVEL_DSP_OP_LABEL)
#undef KAVEL_DSP_OP_LABEL
            && op_invalid,
    };
    int pc = -1;
    const DspInstruction* ins = nullptr;

#define KAVEL_NEXT()                                                                                                   \
    do                                                                                                                 \
    {                                                                                                                  \
        if (++pc >= count)                                                                                             \
            goto done;                                                                                                 \
        ins = code + pc;                                                                                               \
        goto* handlers[ins->op < dspOpCount ? ins->op : dspOpCount];                                                   \
    } while (false)

#define KAVEL_PUSH(v)                                                                                                  \
    do                                                                                                                 \
    {                                                                                                                  \
        st[sp - 1] = tos;                                                                                              \
        tos = (v);                                                                                                     \
        ++sp;                                                                                                          \
    } while (false)

#define KAVEL_BINARY(opName, expr)                                                                                     \
    op_##opName : if (stackAllows<DspOp::opName> (sp))                                                                 \
    {                                                                                                                  \
        const float a = st[sp - 2], b = tos;                                                                           \
        tos = (expr);                                                                                                  \
        --sp;                                                                                                          \
    }                                                                                                                  \
    KAVEL_NEXT ();

    KAVEL_NEXT ();

op_Push:
    if (stackAllows<DspOp::Push> (sp))
        KAVEL_PUSH (ins->value);
    KAVEL_NEXT ();
op_Load:
    if (stackAllows<DspOp::Load> (sp))
        KAVEL_PUSH (regs[ins->arg & 127]);
    KAVEL_NEXT ();
op_Store:
    if (stackAllows<DspOp::Store> (sp))
    {
        regs[ins->arg & 127] = sanitised (tos);
        --sp;
        tos = st[sp - 1];
    }
    KAVEL_NEXT ();
    KAVEL_BINARY (Add, a + b)
    KAVEL_BINARY (Subtract, a - b)
    KAVEL_BINARY (Multiply, a * b)
    KAVEL_BINARY (Divide, std::fabs (b) > 1e-7f ? a / b : 0.0f)
    KAVEL_BINARY (Modulo, std::fabs (b) > 1e-7f ? std::fmod (a, b) : 0.0f)
    KAVEL_BINARY (Less, a < b ? 1.0f : 0.0f)
    KAVEL_BINARY (LessEqual, a <= b ? 1.0f : 0.0f)
    KAVEL_BINARY (Greater, a > b ? 1.0f : 0.0f)
    KAVEL_BINARY (GreaterEqual, a >= b ? 1.0f : 0.0f)
    KAVEL_BINARY (Equal, std::fabs (a - b) < 1e-6f ? 1.0f : 0.0f)
    KAVEL_BINARY (NotEqual, std::fabs (a - b) >= 1e-6f ? 1.0f : 0.0f)
    KAVEL_BINARY (And, truth (a) && truth (b) ? 1.0f : 0.0f)
    KAVEL_BINARY (Or, truth (a) || truth (b) ? 1.0f : 0.0f)
    KAVEL_BINARY (Function2, sanitised (function2 (ins->arg, a, b)))
op_Negate:
    if (stackAllows<DspOp::Negate> (sp))
        tos = -tos;
    KAVEL_NEXT ();
op_Not:
    if (stackAllows<DspOp::Not> (sp))
        tos = tos == 0.0f ? 1.0f : 0.0f;
    KAVEL_NEXT ();
op_Select:
    if (stackAllows<DspOp::Select> (sp))
    {
        tos = truth (st[sp - 3]) ? st[sp - 2] : tos;
        sp -= 2;
    }
    KAVEL_NEXT ();
op_JumpIfFalse:
    if (stackAllows<DspOp::JumpIfFalse> (sp))
    {
        const float v = tos;
        --sp;
        tos = st[sp - 1];
        // Only forward: every program ends.
        if (!truth (v) && (int)ins->arg > pc)
            pc = (int)ins->arg - 1;
    }
    KAVEL_NEXT ();
op_Jump:
    if ((int)ins->arg > pc)
        pc = (int)ins->arg - 1;
    KAVEL_NEXT ();
op_Function1:
    if (stackAllows<DspOp::Function1> (sp))
        tos = sanitised (function1 (ins->arg, tos));
    KAVEL_NEXT ();
op_Function3:
    if (stackAllows<DspOp::Function3> (sp))
    {
        tos = sanitised (function3 (ins->arg, st[sp - 3], st[sp - 2], tos));
        sp -= 2;
    }
    KAVEL_NEXT ();
op_Unit:
    if (ins->unit < unitCount && units[ins->unit].kind < dspUnitKindCount)
    {
        DspUnit& unit = units[ins->unit];
        const DspUnitDef& def = dspUnits[unit.kind];
        const int arity = def.arity;
        if (arity > 0 || sp < dspStackLimit)
        {
            st[sp - 1] = tos; // the whole stack in memory while the arguments are taken
            // The top of the stack is the last argument; missing or non-finite ones take defaults.
            float args[dspMaxUnitArity];
            for (int i = arity - 1; i >= 0; --i)
            {
                const float v = sp > 0 ? st[--sp] : def.defaults[(size_t)i];
                args[i] = std::isfinite (v) ? v : def.defaults[(size_t)i];
            }
            tos = sanitised (dsp_units::runUnit (unit, def.kind, args, state, in));
            ++sp;
        }
    }
    KAVEL_NEXT ();
op_invalid:
    KAVEL_NEXT ();

done:
#undef KAVEL_BINARY
#undef KAVEL_PUSH
#undef KAVEL_NEXT

    out.outL = regs[regOutL];
    out.outR = regs[regOutR];
    out.outCV = regs[regOutCV];
}

void initVoiceState (DspVmState& state, const std::vector<DspUnit>& units, const std::vector<DspStateInit>& stateInits,
                     uint32_t usedBufferMask, double sampleRate, int voiceIndex)
{
    state.registers.fill (0.0f);
    state.stack.fill (0.0f);
    for (const auto& init : stateInits)
        if (init.slot < dspRegisterCount)
            state.registers[init.slot] = init.value;

    state.units.resize (units.size ());
    for (size_t i = 0; i < units.size (); ++i)
    {
        DspUnit& u = state.units[i];
        u.kind = units[i].kind;
        resetUnitState (u);
        const uint32_t h = (uint32_t)voiceIndex * 0x81AF14C1u + (uint32_t)(i + 1) * 0x9E3779B1u;
        u.seed = (h ^ 0x9E3779B9u) != 0 ? (h ^ 0x9E3779B9u) : 0x9E3779B9u;
        const float seconds = u.kind < dspUnitKindCount ? dspUnits[u.kind].bufferSeconds : 0.0f;
        if (seconds > 0.0f)
            u.buffer.assign (delayLineLength (seconds, sampleRate), 0.0f);
        else
            u.buffer.clear ();
    }

    for (int b = 0; b < dspSharedBufferCount; ++b)
    {
        state.bufferPos[(size_t)b] = 0;
        if ((usedBufferMask >> b) & 1u)
            state.buffers[(size_t)b].assign (delayLineLength (dspSharedBufferSeconds, sampleRate), 0.0f);
        else
            state.buffers[(size_t)b].clear ();
    }
}

void prepareProgram (DspCompiledProgram& program, double sampleRate)
{
    const double sr = sampleRate > 0.0 && std::isfinite (sampleRate) ? sampleRate : 48000.0;
    for (DspCompiledProgram* p = &program; p != nullptr; p = p->post.get ())
    {
        p->sampleRate = sr;
        initVoiceState (p->monoState, p->units, p->stateInits, p->usedBufferMask, sr, 0);
        const bool synth = p->type == (uint8_t)DspProgramType::Synth;
        const int voices = std::clamp ((int)p->voiceCount, 1, dspMaxVoices);
        for (int i = 0; i < dspMaxVoices; ++i)
        {
            DspVoiceState& voice = p->voices[(size_t)i];
            voice.active = false;
            voice.gate = 0.0f;
            if (synth && i < voices)
                initVoiceState (voice.vm, p->units, p->stateInits, p->usedBufferMask, sr, i + 1);
        }
    }
}

void resetVoiceForNote (const DspCompiledProgram& program, DspVmState& state) noexcept
{
    for (const auto& init : program.stateInits)
        if (init.slot < dspRegisterCount)
            state.registers[init.slot] = init.value;
    for (DspUnit& u : state.units)
    {
        resetUnitState (u);
        std::fill (u.buffer.begin (), u.buffer.end (), 0.0f);
    }
}

} // namespace tolva::kavel
