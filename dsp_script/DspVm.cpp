// The dispatch loop, the pure functions, and the preparation of states.

#include "dsp_script/DspVm.h"
#include "dsp_script/DspUnits.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace tolva::kavel
{

namespace
{
inline float sanitised (float v) noexcept
{
    // v - v is 0 exactly when v is finite, NaN otherwise: the same test as isfinite, in float
    // registers (isfinite works on the bits and drags the machine's top value out of them).
    return v - v == 0.0f ? v : 0.0f;
}
inline bool truth (float v) noexcept
{
    return v != 0.0f;
}

/** Compile-time stack check for one opcode, taken from its row in the opcode table. */
template <DspOp op> inline bool stackAllows (int sp) noexcept
{
    constexpr DspOpInfo info = dspOpInfo[(size_t) op];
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
    switch ((DspFn1) index)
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
    switch ((DspFn2) index)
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
        return a * ((DspFn2) index == DspFn2::PanL ? std::cos (theta) : std::sin (theta));
    }
    }
    return 0.0f;
}

float function3 (uint16_t index, float c, float a, float b) noexcept
{
    switch ((DspFn3) index)
    {
    case DspFn3::Clamp:
        return std::clamp (c, std::min (a, b), std::max (a, b));
    case DspFn3::Lerp:
        return c + (a - c) * std::clamp (b, 0.0f, 1.0f);
    }
    return 0.0f;
}

// Each operator's behaviour, written once: the list interpreter, the decoded steps and the
// decoder's constant folding all expand these rows. Names are the opcodes'; a and b are the
// operands (b was on top), x the only one, `extra` the function index.
#define KAVEL_DSP_BINARY_OPERATORS(X)                                                                                  \
    X (Add, a + b)                                                                                                     \
    X (Subtract, a - b)                                                                                                \
    X (Multiply, a* b)                                                                                                 \
    X (Divide, std::fabs (b) > 1e-7f ? a / b : 0.0f)                                                                   \
    X (Modulo, std::fabs (b) > 1e-7f ? std::fmod (a, b) : 0.0f)                                                        \
    X (Less, a < b ? 1.0f : 0.0f)                                                                                      \
    X (LessEqual, a <= b ? 1.0f : 0.0f)                                                                                \
    X (Greater, a > b ? 1.0f : 0.0f)                                                                                   \
    X (GreaterEqual, a >= b ? 1.0f : 0.0f)                                                                             \
    X (Equal, std::fabs (a - b) < 1e-6f ? 1.0f : 0.0f)                                                                 \
    X (NotEqual, std::fabs (a - b) >= 1e-6f ? 1.0f : 0.0f)                                                             \
    X (And, truth (a) && truth (b) ? 1.0f : 0.0f)                                                                      \
    X (Or, truth (a) || truth (b) ? 1.0f : 0.0f)                                                                       \
    X (Function2, sanitised (function2 ((uint16_t) extra, a, b)))

#define KAVEL_DSP_UNARY_OPERATORS(X)                                                                                   \
    X (Negate, -x)                                                                                                     \
    X (Not, x == 0.0f ? 1.0f : 0.0f)                                                                                   \
    X (Function1, sanitised (function1 ((uint16_t) extra, x)))

// The two-operand operators as functions, for steps that apply two of them in a row.
#define KAVEL_BINARY_FUNCTION(name, expr)                                                                              \
    inline float binary##name (float a, float b, [[maybe_unused]] uint32_t extra = 0) noexcept                         \
    {                                                                                                                  \
        return (expr);                                                                                                 \
    }
KAVEL_DSP_BINARY_OPERATORS (KAVEL_BINARY_FUNCTION)
#undef KAVEL_BINARY_FUNCTION

/** Select: a when c is true, else b. */
inline float selectValue (float c, float a, float b) noexcept
{
    return truth (c) ? a : b;
}

size_t delayLineLength (float seconds, double sampleRate)
{
    // Clamped before the conversion; no real rate comes near the cap.
    const double samples = std::clamp (std::trunc ((double) seconds * sampleRate), 0.0, (double) (1 << 23));
    return std::max<size_t> (8 + (size_t) samples, 2048);
}

void resetUnitState (DspUnit& u) noexcept
{
    u.s1 = u.s2 = 0.0f;
    u.cachedParam = -1.0f;
    u.coef = 0.1f;
    u.filter = {};
    u.stage = 0;
    u.phase = 0.0;
    u.writeIndex = 0;
}
} // namespace

namespace
{
// The decoded form. Stack depth is known at every instruction of the programs the compiler
// writes, so loads and constants become operands of the step that uses them, the value on top
// of the stack stays in a machine register (`acc`) from step to step, and a store folds into
// the step that made its value. Slots 0..127 are the registers; a value that has to wait
// below the top goes to slot 128 + its depth (the state's stack array, right after them).

inline constexpr uint16_t tempSlot0 = dspRegisterCount;
// Values that depend only on constants and knobs are computed before the steps, into slots
// after the stack, and only again when the knobs change (once a block at most).
inline constexpr uint16_t hoistedSlot0 = dspRegisterCount + dspStackSize;

// Two-operand steps: a and b come from a slot (S), a constant (K) or acc (A), in seven forms,
// each once leaving its result in acc and once also storing it, sanitised.
#define KAVEL_DSP_BINARY_FORMS(Y, name, expr)                                                                          \
    Y (name, expr, SS, frame[op->a], frame[op->b])                                                                     \
    Y (name, expr, SK, frame[op->a], op->k)                                                                            \
    Y (name, expr, KS, op->k, frame[op->b])                                                                            \
    Y (name, expr, AS, acc, frame[op->b])                                                                              \
    Y (name, expr, SA, frame[op->a], acc)                                                                              \
    Y (name, expr, AK, acc, op->k)                                                                                     \
    Y (name, expr, KA, op->k, acc)

// Chains: an addition, subtraction or multiplication whose result goes straight into another,
// as one step (in "y += (s - y) * k" or "2 * phase - 1"). The first takes any of the seven
// forms; the second has the first's result (`first`) on one side and on the other a slot or
// a constant, held in `extra` (a slot number, or the constant's bits).
#define KAVEL_CHAIN_SECOND_FORMS(W, n1, f1, l1, r1, n2)                                                                \
    W (n1, f1, l1, r1, n2, AS, first, frame[op->extra])                                                                \
    W (n1, f1, l1, r1, n2, SA, frame[op->extra], first)                                                                \
    W (n1, f1, l1, r1, n2, AK, first, std::bit_cast<float> (op->extra))                                                \
    W (n1, f1, l1, r1, n2, KA, std::bit_cast<float> (op->extra), first)
#define KAVEL_CHAIN_SECOND(n1, W, f1, l1, r1)                                                                          \
    KAVEL_CHAIN_SECOND_FORMS (W, n1, f1, l1, r1, Add)                                                                  \
    KAVEL_CHAIN_SECOND_FORMS (W, n1, f1, l1, r1, Subtract)                                                             \
    KAVEL_CHAIN_SECOND_FORMS (W, n1, f1, l1, r1, Multiply)
#define KAVEL_DSP_CHAINS(W)                                                                                            \
    KAVEL_DSP_BINARY_FORMS (KAVEL_CHAIN_SECOND, Add, W)                                                                \
    KAVEL_DSP_BINARY_FORMS (KAVEL_CHAIN_SECOND, Subtract, W)                                                           \
    KAVEL_DSP_BINARY_FORMS (KAVEL_CHAIN_SECOND, Multiply, W)
/** Operators that chain: the first three of the two-operand table. */
inline constexpr int chainOperatorCount = 3;
inline constexpr int chainSecondFormCount = 4;
/** One chaining operator by its index (the voices-together loop works chains out as it runs). */
inline float chainOperator (int index, float a, float b) noexcept
{
    return index == 0 ? binaryAdd (a, b) : index == 1 ? binarySubtract (a, b) : binaryMultiply (a, b);
}
// A two-operand step's operands by its form, as a switch case.
#define KAVEL_FORM_CASE(name, expr, shape, left, right)                                                                \
    case form##shape:                                                                                                  \
        a = left;                                                                                                      \
        b = right;                                                                                                     \
        break;

enum BinaryForm : uint8_t
{
    formSS,
    formSK,
    formKS,
    formAS,
    formSA,
    formAK,
    formKA,
    binaryFormCount
};

// One-operand steps, from a slot or from acc; constants are folded while decoding.

// The other steps. Select and Function3 read their operands from slots, the third from the low
// half of `extra` (Function3's index in the high half). StoreAcc writes acc to dst, a and b (one
// value stored to up to three registers, as "out = y" stores it to out, outL and outR);
// StoreAccDone does the same and ends the run.
#define KAVEL_DSP_DECODED_FIXED(X)                                                                                     \
    X (Done)                                                                                                           \
    X (Jump)                                                                                                           \
    X (JumpIfFalseAcc)                                                                                                 \
    X (JumpIfFalseSlot)                                                                                                \
    X (Move)                                                                                                           \
    X (Spill)                                                                                                          \
    X (SetConstant)                                                                                                    \
    X (MoveSanitised)                                                                                                  \
    X (CopyThroughAcc)                                                                                                 \
    X (StoreAcc)                                                                                                       \
    X (StoreAccSanitised)                                                                                              \
    X (StoreAccDone)                                                                                                   \
    X (Select)                                                                                                         \
    X (Function3)

// Unit calls, one step per kind (in kind order), so the kind's code is inlined with its arity
// known: no dispatch on the kind and no argument loop of unknown length. `extra` indexes the
// unit calls.
#define KAVEL_DSP_UNIT_KINDS(X)                                                                                        \
    X (Lp)                                                                                                             \
    X (Hp)                                                                                                             \
    X (Bp)                                                                                                             \
    X (Delay)                                                                                                          \
    X (Comb)                                                                                                           \
    X (Allpass)                                                                                                        \
    X (Lfo)                                                                                                            \
    X (Tri)                                                                                                            \
    X (Saw)                                                                                                            \
    X (Sqr)                                                                                                            \
    X (Env)                                                                                                            \
    X (Crush)                                                                                                          \
    X (Sat)                                                                                                            \
    X (Fold)                                                                                                           \
    X (DcBlock)                                                                                                        \
    X (Smooth)                                                                                                         \
    X (Noise)                                                                                                          \
    X (Adsr)                                                                                                           \
    X (BufWrite)                                                                                                       \
    X (BufRead)                                                                                                        \
    X (EmitNote)

enum DecodedHandler : uint16_t
{
#define KAVEL_FIXED_ENUM(name) step##name,
    KAVEL_DSP_DECODED_FIXED (KAVEL_FIXED_ENUM)
#undef KAVEL_FIXED_ENUM
#define KAVEL_UNARY_ENUM(name, expr) step##name##S, step##name##SStore, step##name##A, step##name##AStore,
        KAVEL_DSP_UNARY_OPERATORS (KAVEL_UNARY_ENUM)
#undef KAVEL_UNARY_ENUM
#define KAVEL_BINARY_FORM_ENUM(name, expr, form, left, right) step##name##form, step##name##form##Store,
#define KAVEL_BINARY_ENUM(name, expr) KAVEL_DSP_BINARY_FORMS (KAVEL_BINARY_FORM_ENUM, name, expr)
            KAVEL_DSP_BINARY_OPERATORS (KAVEL_BINARY_ENUM)
#undef KAVEL_BINARY_ENUM
#undef KAVEL_BINARY_FORM_ENUM
#define KAVEL_UNIT_ENUM(name) stepUnit##name, stepUnit##name##Store,
                KAVEL_DSP_UNIT_KINDS (KAVEL_UNIT_ENUM)
#undef KAVEL_UNIT_ENUM
#define KAVEL_JUMP_FORM_ENUM(name, expr, form, left, right) step##name##form##Jump,
#define KAVEL_JUMP_ENUM(name, expr) KAVEL_DSP_BINARY_FORMS (KAVEL_JUMP_FORM_ENUM, name, expr)
                    KAVEL_DSP_BINARY_OPERATORS (KAVEL_JUMP_ENUM)
#undef KAVEL_JUMP_ENUM
#undef KAVEL_JUMP_FORM_ENUM
#define KAVEL_CHAIN_ENUM(n1, f1, l1, r1, n2, f2, l2, r2) step##n1##f1##n2##f2, step##n1##f1##n2##f2##Store,
                        KAVEL_DSP_CHAINS (KAVEL_CHAIN_ENUM)
#undef KAVEL_CHAIN_ENUM
                            decodedHandlerCount
};

inline constexpr uint16_t firstUnaryStep = stepNegateS;
inline constexpr uint16_t firstBinaryStep = stepAddSS;
inline constexpr uint16_t firstUnitStep = stepUnitLp;
/** Two-operand steps fused with the conditional jump on their result (a comparison before an
    "if"): the jump is taken when the result is false. `extra` is the target. */
inline constexpr uint16_t firstJumpStep = stepAddSSJump;
inline constexpr uint16_t firstChainStep = stepAddSSAddAS;
static_assert (decodedHandlerCount - firstChainStep
               == chainOperatorCount * binaryFormCount * chainOperatorCount * chainSecondFormCount * 2);

/** The two-operand opcodes in the order of KAVEL_DSP_BINARY_OPERATORS, or -1. */
int binaryIndexOf (uint8_t op) noexcept
{
    constexpr DspOp order[] = {
#define KAVEL_BINARY_OPCODE(name, expr) DspOp::name,
        KAVEL_DSP_BINARY_OPERATORS (KAVEL_BINARY_OPCODE)
#undef KAVEL_BINARY_OPCODE
    };
    for (int i = 0; i < (int) (sizeof (order) / sizeof (order[0])); ++i)
        if ((uint8_t) order[i] == op)
            return i;
    return -1;
}

/** A two-operand result computed while decoding, by the same expressions the steps use. */
float foldBinary (int index, float a, float b, uint32_t extra) noexcept
{
    int i = 0;
#define KAVEL_BINARY_FOLD(name, expr)                                                                                  \
    if (index == i++)                                                                                                  \
        return (expr);
    KAVEL_DSP_BINARY_OPERATORS (KAVEL_BINARY_FOLD)
#undef KAVEL_BINARY_FOLD
    return 0.0f;
}

float foldUnary (int index, float x, uint32_t extra) noexcept
{
    int i = 0;
#define KAVEL_UNARY_FOLD(name, expr)                                                                                   \
    if (index == i++)                                                                                                  \
        return (expr);
    KAVEL_DSP_UNARY_OPERATORS (KAVEL_UNARY_FOLD)
#undef KAVEL_UNARY_FOLD
    return 0.0f;
}

/** Audio thread: registers 0..25 before a sample. */
inline void writeInputRegisters (const DspCompiledProgram& program, float* regs, const DspRunInputs& in) noexcept
{
    static_assert (offsetof (DspRunInputs, inL) == regInL * sizeof (float));
    static_assert (offsetof (DspRunInputs, knobs) == regP1 * sizeof (float));
    static_assert (offsetof (DspRunInputs, sr) == regSr * sizeof (float));
    static_assert (offsetof (DspRunInputs, t) == regT * sizeof (float));
    static_assert (offsetof (DspRunInputs, noteHz) == regNoteHz * sizeof (float));
    static_assert (offsetof (DspRunInputs, voiceIdx) == regVoiceIdx * sizeof (float));
    static_assert (offsetof (DspRunInputs, playing) == regPlaying * sizeof (float));
    std::memcpy (regs, &in, (regPlaying + 1) * sizeof (float));
    const bool synth = program.type == (uint8_t) DspProgramType::Synth;
    regs[regOutL] = synth ? 0.0f : in.inL;
    regs[regOutR] = synth ? 0.0f : in.inR;
    regs[regOutCV] = 0.0f;
}

inline void readOutputRegisters (const float* regs, DspRunOutputs& out) noexcept
{
    out.outL = regs[regOutL];
    out.outR = regs[regOutR];
    out.outCV = regs[regOutCV];
}

class Decoder
{
public:
    explicit Decoder (const DspCompiledProgram& p) : program (p), count (p.instructions.size())
    {
        // A knob (or sr, dt) the program stores to is not invariant.
        for (const DspInstruction& ins : p.instructions)
            if (ins.op == (uint8_t) DspOp::Store && (ins.arg & 127) >= regP1 && (ins.arg & 127) <= regDt)
                knobsStored |= 1u << ((ins.arg & 127) - regP1);
        // Output registers: read, stored, and stored where no jump passes over the store (every
        // store of a decoded program runs when reached, as its stack depths are known).
        uint32_t read = 0, stored = 0, storedAlways = 0;
        size_t furthestJump = 0; // the furthest target of the jumps before i
        for (size_t i = 0; i < count; ++i)
        {
            const DspInstruction& ins = p.instructions[i];
            const int reg = ins.arg & 127;
            if (ins.op == (uint8_t) DspOp::Jump || ins.op == (uint8_t) DspOp::JumpIfFalse)
                furthestJump = std::max (furthestJump, (size_t) ins.arg);
            else if (reg >= regOutL && reg <= regOutCV && ins.op == (uint8_t) DspOp::Load)
                read |= 1u << reg;
            else if (reg >= regOutL && reg <= regOutCV && ins.op == (uint8_t) DspOp::Store)
            {
                stored |= 1u << reg;
                if (furthestJump <= i)
                    storedAlways |= 1u << reg;
            }
        }
        out.outputsStored = stored;
        out.outputsReset = read | (stored & ~storedAlways);
    }

    /** Message thread: the decoded form, or an empty one when the list has a shape it does not cover. */
    DspDecodedProgram decode()
    {
        incomingDepth.assign (count + 1, -1);
        labelStep.assign (count + 1, 0);
        for (size_t pc = 0; pc < count && ok; ++pc)
        {
            if (incomingDepth[pc] >= 0)
                enterLabel (pc);
            if (reachable)
                decodeOne (program.instructions[pc], pc);
        }
        if (!ok)
            return {};
        // A program that ends in a store ends in that step (the end step stays for jumps to the end).
        if (!out.ops.empty() && out.ops.back().handler == stepStoreAcc)
            out.ops.back().handler = stepStoreAccDone;
        labelStep[count] = (uint32_t) out.ops.size();
        emit (stepDone);
        for (size_t i : jumps)
            out.ops[i].extra = labelStep[std::min<size_t> (out.ops[i].extra, count)];
        out.source = program.instructions.data();
        out.sourceCount = count;
        out.unitCount = program.units.size();
        out.straight = jumps.empty();
        if (!out.hoisted.empty())
        {
            static std::atomic<uint32_t> lastHoistId{0};
            uint32_t id = 0;
            while (id == 0)
                id = ++lastHoistId;
            out.hoistId = id;
        }
        return std::move (out);
    }

private:
    enum class Kind : uint8_t
    {
        Slot,     // a register, read when the value is used
        Constant, // k
        Temp,     // slot 128 + depth
        Acc       // the acc register; at most one entry
    };
    struct Entry
    {
        Kind kind;
        uint16_t slot;
        float k;
    };
    static constexpr size_t none = ~(size_t) 0;

    const DspCompiledProgram& program;
    const size_t count;
    DspDecodedProgram out;
    std::vector<Entry> stack;
    std::vector<int> incomingDepth;
    std::vector<uint32_t> labelStep;
    std::vector<size_t> jumps;
    size_t barrier = 0;                       // steps before this index may be reached by a jump: never rewrite them
    size_t accStep = none;                    // the step that computed the Acc entry
    std::bitset<dspRegisterCount> accMirrors; // registers whose value acc holds too (then acc is sanitised)
    uint32_t knobsStored = 0;
    bool reachable = true;
    bool ok = true;

    /** A value that only constants, knobs and the rate (sr, dt) make. */
    bool invariant (const Entry& e) const
    {
        if (e.kind == Kind::Constant)
            return true;
        if (e.kind != Kind::Slot)
            return false;
        if (e.slot >= hoistedSlot0)
            return true;
        return e.slot >= regP1 && e.slot <= regDt && ((knobsStored >> (e.slot - regP1)) & 1u) == 0;
    }

    /** Where an invariant value is kept before the steps, shared by equal computations; false when
        the hoisted slots are all taken. */
    bool hoist (bool binary, int index, uint32_t extra, const Entry& a, const Entry& b)
    {
        DspHoistedOp h;
        h.binary = binary;
        h.index = (uint8_t) index;
        h.extra = extra;
        h.constantMask =
            (uint8_t) ((a.kind == Kind::Constant ? 1u : 0u) | (binary && b.kind == Kind::Constant ? 2u : 0u));
        h.a = a.kind == Kind::Constant ? 0 : a.slot;
        h.ka = a.kind == Kind::Constant ? a.k : 0.0f;
        if (binary)
        {
            h.b = b.kind == Kind::Constant ? 0 : b.slot;
            h.kb = b.kind == Kind::Constant ? b.k : 0.0f;
        }
        for (const DspHoistedOp& o : out.hoisted)
            if (o.binary == h.binary && o.index == h.index && o.extra == h.extra && o.constantMask == h.constantMask
                && o.a == h.a && o.b == h.b && std::memcmp (&o.ka, &h.ka, sizeof h.ka) == 0
                && std::memcmp (&o.kb, &h.kb, sizeof h.kb) == 0)
            {
                stack.push_back ({Kind::Slot, o.dst, 0.0f});
                return true;
            }
        if (out.hoisted.size() >= (size_t) dspHoistedCount)
            return false;
        h.dst = (uint16_t) (hoistedSlot0 + out.hoisted.size());
        out.hoisted.push_back (h);
        stack.push_back ({Kind::Slot, h.dst, 0.0f});
        return true;
    }

    static uint16_t temp (size_t depth) { return (uint16_t) (tempSlot0 + depth); }
    uint16_t where (const Entry& e, size_t depth) const { return e.kind == Kind::Slot ? e.slot : temp (depth); }

    size_t emit (uint16_t handler, uint16_t dst = 0, uint16_t a = 0, uint16_t b = 0, uint32_t extra = 0, float k = 0.0f)
    {
        out.ops.push_back ({nullptr, handler, dst, a, b, extra, k});
        return out.ops.size() - 1;
    }

    bool accInUse() const
    {
        for (const Entry& e : stack)
            if (e.kind == Kind::Acc)
                return true;
        return false;
    }

    void materialise (size_t i)
    {
        Entry& e = stack[i];
        if (e.kind == Kind::Slot)
            emit (stepMove, temp (i), e.slot);
        else if (e.kind == Kind::Constant)
            emit (stepSetConstant, temp (i), 0, 0, 0, e.k);
        else if (e.kind == Kind::Acc)
        {
            // A unit's result is final (sanitised) as it comes: the unit step keeps it in the slot itself.
            const bool unitResult = accStep != none && accStep + 1 == out.ops.size() && accStep >= barrier
                                    && out.ops[accStep].handler >= firstUnitStep
                                    && out.ops[accStep].handler < firstJumpStep
                                    && (out.ops[accStep].handler - firstUnitStep) % 2 == 0;
            if (unitResult)
            {
                out.ops[accStep].handler++;
                out.ops[accStep].dst = temp (i);
                accStep = none;
            }
            else
                emit (stepSpill, temp (i));
        }
        e.kind = Kind::Temp;
    }

    /** Before a step overwrites acc: the entry that lives there moves to its slot. */
    void spillAcc()
    {
        for (size_t i = 0; i < stack.size(); ++i)
            if (stack[i].kind == Kind::Acc)
                materialise (i);
    }

    void flush()
    {
        for (size_t i = 0; i < stack.size(); ++i)
            materialise (i);
    }

    void pushAcc (size_t step)
    {
        stack.push_back ({Kind::Acc, 0, 0.0f});
        accStep = step;
        accMirrors.reset();
    }

    Entry pop()
    {
        const Entry e = stack.back();
        stack.pop_back();
        return e;
    }

    /** The jump target's incoming depth; the clamped target. */
    size_t noteJump (size_t target)
    {
        const size_t t = std::min (target, count);
        if (t < count)
        {
            if (incomingDepth[t] >= 0 && incomingDepth[t] != (int) stack.size())
                ok = false;
            incomingDepth[t] = (int) stack.size();
        }
        return t;
    }

    void jumpTo (size_t target, uint16_t handler, uint16_t condition)
    {
        const size_t t = noteJump (target);
        jumps.push_back (emit (handler, 0, condition, 0, (uint32_t) t));
    }

    /** The step that computed acc, when it is the last step, a two-operand one that only leaves
        its result in acc, and may still be rewritten: its index, else `none`. */
    size_t fusableBinaryStep() const
    {
        if (accStep == none || accStep + 1 != out.ops.size() || accStep < barrier)
            return none;
        const uint16_t h = out.ops[accStep].handler;
        if (h < firstBinaryStep || h >= firstUnitStep || (h - firstBinaryStep) % 2 != 0)
            return none;
        // Function2 keeps its index in `extra`, where a jump keeps its target.
        if ((h - firstBinaryStep) / (2 * binaryFormCount) == binaryIndexOf ((uint8_t) DspOp::Function2))
            return none;
        return accStep;
    }

    void enterLabel (size_t pc)
    {
        if (reachable)
        {
            flush();
            if ((int) stack.size() != incomingDepth[pc])
                ok = false;
        }
        else
        {
            stack.assign ((size_t) incomingDepth[pc], {Kind::Temp, 0, 0.0f});
            reachable = true;
        }
        labelStep[pc] = (uint32_t) out.ops.size();
        barrier = out.ops.size();
        accStep = none;
        accMirrors.reset();
    }

    /** The storing form of an acc-producing step, or -1. */
    static int storingForm (uint16_t handler)
    {
        if (handler >= firstUnaryStep && handler < firstUnitStep)
            return (handler - firstUnaryStep) % 2 == 0 ? handler + 1 : -1;
        if (handler >= firstUnitStep && handler < firstJumpStep)
            return (handler - firstUnitStep) % 2 == 0 ? handler + 1 : -1;
        if (handler >= firstChainStep && handler < decodedHandlerCount)
            return (handler - firstChainStep) % 2 == 0 ? handler + 1 : -1;
        return -1;
    }

    /** A store of acc when acc holds a stored, sanitised value: joins the StoreAcc just before it
        (which stored the same acc) while that has room for another register. */
    void storeCleanAcc (uint16_t slot)
    {
        if (!out.ops.empty() && out.ops.size() - 1 >= barrier && out.ops.back().handler == stepStoreAcc)
        {
            DspDecodedOp& last = out.ops.back();
            if (last.a == last.dst)
            {
                last.a = slot;
                return;
            }
            if (last.b == last.dst)
            {
                last.b = slot;
                return;
            }
        }
        emit (stepStoreAcc, slot, slot, slot);
    }

    void store (uint16_t slot)
    {
        if (slot <= regPlaying)
        {
            out.inputsUsed |= 1u << slot;
            out.inputsStored |= 1u << slot;
        }
        const bool accClean = accMirrors.any();
        for (size_t i = 0; i + 1 < stack.size(); ++i)
            if (stack[i].kind == Kind::Slot && stack[i].slot == slot)
                materialise (i);
        accMirrors.reset (slot);
        const Entry e = pop();
        if (e.kind == Kind::Acc)
        {
            const int form = accStep != none && accStep + 1 == out.ops.size() && accStep >= barrier
                                 ? storingForm (out.ops[accStep].handler)
                                 : -1;
            if (form >= 0)
            {
                out.ops[accStep].handler = (uint16_t) form;
                out.ops[accStep].dst = slot;
            }
            else if (accClean)
                storeCleanAcc (slot);
            else
            {
                emit (stepStoreAccSanitised, slot);
                accMirrors.reset();
            }
            accMirrors.set (slot);
        }
        else if (e.kind == Kind::Constant)
            emit (stepSetConstant, slot, 0, 0, 0, sanitised (e.k));
        else if (!accInUse())
        {
            emit (stepCopyThroughAcc, slot, where (e, stack.size()));
            accMirrors.reset();
            accMirrors.set (slot);
        }
        else
            emit (stepMoveSanitised, slot, where (e, stack.size()));
        accStep = none;
    }

    void load (uint16_t slot)
    {
        if (slot <= regPlaying)
            out.inputsUsed |= 1u << slot;
        if (accMirrors.test (slot) && !accInUse())
        {
            stack.push_back ({Kind::Acc, 0, 0.0f});
            accStep = none;
        }
        else
            stack.push_back ({Kind::Slot, slot, 0.0f});
    }

    void binary (int index, uint32_t extra)
    {
        const Entry b = pop(), a = pop();
        const size_t d = stack.size();
        if (a.kind == Kind::Constant && b.kind == Kind::Constant)
        {
            stack.push_back ({Kind::Constant, 0, foldBinary (index, a.k, b.k, extra)});
            return;
        }
        if (invariant (a) && invariant (b) && hoist (true, index, extra, a, b))
            return;
        spillAcc();
        BinaryForm form;
        if (a.kind == Kind::Acc)
            form = b.kind == Kind::Constant ? formAK : formAS;
        else if (b.kind == Kind::Acc)
            form = a.kind == Kind::Constant ? formKA : formSA;
        else if (a.kind == Kind::Constant)
            form = formKS;
        else
            form = b.kind == Kind::Constant ? formSK : formSS;
        const float k = a.kind == Kind::Constant ? a.k : b.k;
        if (index < chainOperatorCount && form >= formAS)
            if (const size_t first = chainableStep(); first != none)
            {
                // The step that made acc applies this operator too.
                DspDecodedOp& step = out.ops[first];
                const int firstOp = (step.handler - firstBinaryStep) / 2;
                const int chain = (firstOp * chainOperatorCount + index) * chainSecondFormCount + (form - formAS);
                step.handler = (uint16_t) (firstChainStep + chain * 2);
                step.extra = form == formAS   ? where (b, d + 1)
                             : form == formSA ? where (a, d)
                                              : std::bit_cast<uint32_t> (k);
                pushAcc (first);
                return;
            }
        const auto handler = (uint16_t) (firstBinaryStep + (index * binaryFormCount + form) * 2);
        pushAcc (emit (handler, 0, where (a, d), where (b, d + 1), extra, k));
    }

    /** The step that made acc, when it is the last step, may still be rewritten, and is a chaining
        operator that only leaves its result in acc: its index, else `none`. */
    size_t chainableStep() const
    {
        if (accStep == none || accStep + 1 != out.ops.size() || accStep < barrier)
            return none;
        const uint16_t h = out.ops[accStep].handler;
        const bool plain = h >= firstBinaryStep && h < firstUnitStep && (h - firstBinaryStep) % 2 == 0;
        return plain && (h - firstBinaryStep) / (2 * binaryFormCount) < chainOperatorCount ? accStep : none;
    }

    void unary (int index, uint16_t extra)
    {
        const Entry a = pop();
        const size_t d = stack.size();
        if (a.kind == Kind::Constant)
        {
            stack.push_back ({Kind::Constant, 0, foldUnary (index, a.k, extra)});
            return;
        }
        if (invariant (a) && hoist (false, index, extra, a, a))
            return;
        spillAcc();
        const auto handler = (uint16_t) (firstUnaryStep + index * 4 + (a.kind == Kind::Acc ? 2 : 0));
        pushAcc (emit (handler, 0, where (a, d), 0, extra));
    }

    void ternary (uint16_t handler, uint16_t index)
    {
        const size_t d = stack.size() - 3;
        for (size_t i = d; i < d + 3; ++i)
            if (stack[i].kind == Kind::Constant || stack[i].kind == Kind::Acc)
                materialise (i);
        const Entry b = pop(), a = pop(), c = pop();
        spillAcc();
        pushAcc (
            emit (handler, 0, where (c, d), where (a, d + 1), (uint32_t) where (b, d + 2) | ((uint32_t) index << 16)));
    }

    void unit (const DspInstruction& ins)
    {
        if (ins.unit >= program.units.size() || program.units[ins.unit].kind >= dspUnitKindCount)
            return; // does nothing, as in the list
        const uint16_t kind = program.units[ins.unit].kind;
        const DspUnitDef& def = dspUnits[kind];
        // Missing arguments only follow a stack overflow: left to the list.
        if (stack.size() < def.arity || (def.arity == 0 && stack.size() >= (size_t) dspStackLimit))
        {
            ok = false;
            return;
        }
        spillAcc();
        DspDecodedUnitCall call;
        call.unit = ins.unit;
        call.kind = kind;
        call.arity = def.arity;
        const size_t d = stack.size() - def.arity;
        for (int i = 0; i < def.arity; ++i)
        {
            const Entry& e = stack[d + (size_t) i];
            if (e.kind == Kind::Constant)
            {
                call.constantMask |= (uint8_t) (1u << i);
                call.constants[(size_t) i] = std::isfinite (e.k) ? e.k : def.defaults[(size_t) i];
            }
            else
                call.slots[(size_t) i] = where (e, d + (size_t) i);
        }
        stack.resize (d);
        const size_t step = emit ((uint16_t) (firstUnitStep + kind * 2), 0, 0, 0, (uint32_t) out.unitCalls.size());
        out.unitCalls.push_back (call);
        pushAcc (step);
    }

    void decodeOne (const DspInstruction& ins, size_t pc)
    {
        if (ins.op >= dspOpCount)
            return;
        const auto op = (DspOp) ins.op;
        // Overflow and underflow are left to the list, which drops and skips at run time.
        const DspOpInfo& info = dspOpInfo[ins.op];
        if (op != DspOp::Unit
            && ((int) stack.size() < info.pops || (info.pushes > info.pops && stack.size() >= (size_t) dspStackLimit)))
        {
            ok = false;
            return;
        }
        if (const int binaryIndex = binaryIndexOf (ins.op); binaryIndex >= 0)
            binary (binaryIndex, ins.arg);
        else if (op == DspOp::Push)
            stack.push_back ({Kind::Constant, 0, ins.value});
        else if (op == DspOp::Load)
            load ((uint16_t) (ins.arg & 127));
        else if (op == DspOp::Store)
            store ((uint16_t) (ins.arg & 127));
        else if (op == DspOp::Negate)
            unary (0, ins.arg);
        else if (op == DspOp::Not)
            unary (1, ins.arg);
        else if (op == DspOp::Function1)
            unary (2, ins.arg);
        else if (op == DspOp::Select)
            ternary (stepSelect, 0);
        else if (op == DspOp::Function3)
            ternary (stepFunction3, ins.arg);
        else if (op == DspOp::Unit)
            unit (ins);
        else if (op == DspOp::JumpIfFalse)
            jumpIfFalse (ins.arg, pc);
        else if (op == DspOp::Jump && (size_t) ins.arg > pc)
        {
            flush();
            jumpTo (ins.arg, stepJump, 0);
            reachable = false;
        }
    }

    void jumpIfFalse (size_t target, size_t pc)
    {
        const Entry v = pop();
        if (target <= pc || (v.kind == Kind::Constant && truth (v.k)))
            return;
        if (v.kind == Kind::Constant)
        {
            flush();
            jumpTo (target, stepJump, 0);
            reachable = false;
            return;
        }
        // flush writes only the slots below the condition's and leaves acc alone.
        const uint16_t condition = where (v, stack.size());
        const size_t fusable = v.kind == Kind::Acc ? fusableBinaryStep() : none;
        const size_t stepsBefore = out.ops.size();
        flush();
        if (fusable != none && out.ops.size() == stepsBefore)
        {
            // The comparison jumps itself: one step instead of two.
            DspDecodedOp& step = out.ops[fusable];
            step.handler = (uint16_t) (firstJumpStep + (step.handler - firstBinaryStep) / 2);
            step.extra = (uint32_t) noteJump (target);
            jumps.push_back (fusable);
        }
        else
            jumpTo (target, v.kind == Kind::Acc ? stepJumpIfFalseAcc : stepJumpIfFalseSlot, condition);
        accStep = none;
    }
};

void runDecodedBlock (const DspCompiledProgram& program, DspVmState& state, const DspRunInputs& blockIn,
                      const DspBlockInputs& perSample, const DspBlockOutputs& outputs, int n,
                      void* const** stepTable) noexcept;

DspDecodedProgram decodeProgram (const DspCompiledProgram& program)
{
    DspDecodedProgram decoded = Decoder (program).decode();
    void* const* steps = nullptr;
    DspVmState none;
    runDecodedBlock (program, none, {}, {}, {}, 0, &steps);
    for (DspDecodedOp& op : decoded.ops)
        op.step = steps[op.handler];
    return decoded;
}

/** Audio thread: the hoisted values of a state, brought up to date with the knobs (inputs already
    written). They are computed by the same expressions as the steps, so the bits are the same. */
inline void refreshHoisted (const DspDecodedProgram& decoded, DspVmState& state, float* frame,
                            const DspRunInputs& in) noexcept
{
    if (decoded.hoistId == 0)
        return;
    // Knob, sr and dt bits and program in one test: this runs every sample. The knobs, sr and dt
    // lie next to each other in the inputs, as in the registers.
    static_assert (offsetof (DspRunInputs, sr) == offsetof (DspRunInputs, knobs) + sizeof (in.knobs)
                   && offsetof (DspRunInputs, dt) == offsetof (DspRunInputs, sr) + sizeof (float));
    uint64_t was[5], now[5];
    static_assert (sizeof was == sizeof state.hoistedKnobs);
    std::memcpy (was, state.hoistedKnobs.data(), sizeof was);
    std::memcpy (now, reinterpret_cast<const unsigned char*> (&in) + offsetof (DspRunInputs, knobs), sizeof now);
    if (((was[0] ^ now[0]) | (was[1] ^ now[1]) | (was[2] ^ now[2]) | (was[3] ^ now[3]) | (was[4] ^ now[4])
         | (state.hoistedFor ^ decoded.hoistId))
        == 0)
        return;
    for (const DspHoistedOp& h : decoded.hoisted)
    {
        const float a = (h.constantMask & 1u) != 0 ? h.ka : frame[h.a];
        if (h.binary)
            frame[h.dst] = foldBinary (h.index, a, (h.constantMask & 2u) != 0 ? h.kb : frame[h.b], h.extra);
        else
            frame[h.dst] = foldUnary (h.index, a, h.extra);
    }
    std::memcpy (state.hoistedKnobs.data(), now, sizeof now);
    state.hoistedFor = decoded.hoistId;
}

/** Audio thread: one decoded unit call over a state, its arguments taken from the frame; a state
    whose unit differs from the program's template stays silent rather than run with another
    unit's arguments. */
template <DspUnitKind kind>
inline float callUnit (const DspDecodedUnitCall& call, const float* frame, DspVmState& state,
                       const DspRunInputs& in) noexcept
{
    constexpr DspUnitDef def = dspUnits[(size_t) kind];
    DspUnit& unit = state.units[call.unit];
    if (unit.kind != (uint16_t) kind)
        return 0.0f;
    float args[dspMaxUnitArity];
    for (int i = 0; i < (int) def.arity; ++i)
        // Constants were made finite when the program was decoded.
        args[i] = ((call.constantMask >> i) & 1u) != 0
                      ? call.constants[(size_t) i]
                      : dsp_units::finiteOr (frame[call.slots[(size_t) i]], def.defaults[(size_t) i]);
    return sanitised (dsp_units::runUnit (unit, kind, args, state, in));
}

/** Audio thread: the inputs the steps use, before them. One float at a time: callers have usually
    just written some fields of `in`, and a wide load over a fresh narrow store waits for the store. */
inline void writeUsedInputs (const DspCompiledProgram& program, float* frame, const DspRunInputs& in) noexcept
{
    const auto* const fields = reinterpret_cast<const unsigned char*> (&in);
    for (uint32_t used = program.decoded.inputsUsed; used != 0; used &= used - 1)
    {
        const int i = std::countr_zero (used);
        std::memcpy (frame + i, fields + i * sizeof (float), sizeof (float));
    }
    const bool synth = program.type == (uint8_t) DspProgramType::Synth;
    frame[regOutL] = synth ? 0.0f : in.inL;
    frame[regOutR] = synth ? 0.0f : in.inR;
    frame[regOutCV] = 0.0f;
}

/** Audio thread: after the steps, the inputs they did not store (by then those stores are done,
    so one block copy serves when there are none), and the outputs. */
inline void finishRun (const DspDecodedProgram& decoded, float* frame, const DspRunInputs& in,
                       DspRunOutputs& out) noexcept
{
    if (decoded.inputsStored == 0)
        std::memcpy (frame, &in, (regPlaying + 1) * sizeof (float));
    else
    {
        const auto* const fields = reinterpret_cast<const unsigned char*> (&in);
        for (uint32_t rest = ~decoded.inputsStored & ((1u << (regPlaying + 1)) - 1); rest != 0; rest &= rest - 1)
        {
            const int i = std::countr_zero (rest);
            std::memcpy (frame + i, fields + i * sizeof (float), sizeof (float));
        }
    }
    readOutputRegisters (frame, out);
}

// The label of every step, in handler order, for the run loops' dispatch tables.
#define KAVEL_FIXED_LABEL(name) &&step_##name,
#define KAVEL_UNARY_LABEL(name, expr) &&step_##name##S, &&step_##name##SStore, &&step_##name##A, &&step_##name##AStore,
#define KAVEL_BINARY_FORM_LABEL(name, expr, form, left, right) &&step_##name##form, &&step_##name##form##Store,
#define KAVEL_BINARY_LABEL(name, expr) KAVEL_DSP_BINARY_FORMS (KAVEL_BINARY_FORM_LABEL, name, expr)
#define KAVEL_UNIT_LABEL(name) &&step_Unit##name, &&step_Unit##name##Store,
#define KAVEL_JUMP_FORM_LABEL(name, expr, form, left, right) &&step_##name##form##Jump,
#define KAVEL_JUMP_LABEL(name, expr) KAVEL_DSP_BINARY_FORMS (KAVEL_JUMP_FORM_LABEL, name, expr)
#define KAVEL_CHAIN_LABEL(n1, f1, l1, r1, n2, f2, l2, r2) &&step_##n1##f1##n2##f2, &&step_##n1##f1##n2##f2##Store,
#define KAVEL_DSP_DECODED_LABELS                                                                                       \
    KAVEL_DSP_DECODED_FIXED (KAVEL_FIXED_LABEL)                                                                        \
    KAVEL_DSP_UNARY_OPERATORS (KAVEL_UNARY_LABEL)                                                                      \
    KAVEL_DSP_BINARY_OPERATORS (KAVEL_BINARY_LABEL)                                                                    \
    KAVEL_DSP_UNIT_KINDS (KAVEL_UNIT_LABEL)                                                                            \
    KAVEL_DSP_BINARY_OPERATORS (KAVEL_JUMP_LABEL)                                                                      \
    KAVEL_DSP_CHAINS (KAVEL_CHAIN_LABEL)
// Threaded dispatch: every step ends in its own indirect jump through the run loop's table.
#define KAVEL_DISPATCH() goto* KAVEL_TARGET (op)
#define KAVEL_STEP()                                                                                                   \
    do                                                                                                                 \
    {                                                                                                                  \
        ++op;                                                                                                          \
        KAVEL_DISPATCH();                                                                                              \
    } while (false)

/** One per-sample input of a block run that the steps read: its register and its values. */
struct BlockInput
{
    int reg;
    float DspRunInputs::*field;
    const float* values;
};

/** Audio thread: runs a decoded program for n samples in a row. The block's constant inputs and
    hoisted values are written once; each sample writes only what changes (the per-sample inputs,
    the inputs the steps store to, the output registers), so the same bits come out as from one
    run per sample. Every slot it names is below hoistedSlot0 + dspHoistedCount by construction. */
void runDecodedBlock (const DspCompiledProgram& program, DspVmState& state, const DspRunInputs& blockIn,
                      const DspBlockInputs& perSample, const DspBlockOutputs& outputs, int n,
                      void* const** stepTable) noexcept
{
    static void* const handlers[] = {KAVEL_DSP_DECODED_LABELS};
    static_assert (stepUnitEmitNote - firstUnitStep == ((int) DspUnitKind::EmitNote) * 2, "unit steps in kind order");
    static_assert (sizeof (handlers) / sizeof (handlers[0]) == decodedHandlerCount);
    if (stepTable != nullptr)
    {
        // The decoder asks where each step's code is, to keep it in the steps.
        *stepTable = handlers;
        return;
    }
    static_assert (offsetof (DspVmState, stack) == offsetof (DspVmState, registers) + sizeof (DspVmState::registers),
                   "the stack must follow the registers: decoded slots run over both");
    static_assert (offsetof (DspVmState, hoisted) == offsetof (DspVmState, stack) + sizeof (DspVmState::stack),
                   "the hoisted values must follow the stack: decoded slots run over them too");
    static_assert (tempSlot0 + dspStackLimit <= hoistedSlot0);
    const DspDecodedProgram& decoded = program.decoded;
    DspRunInputs in = blockIn;
    const BlockInput all[] = {{regInL, &DspRunInputs::inL, perSample.inL},
                              {regInR, &DspRunInputs::inR, perSample.inR},
                              {regT, &DspRunInputs::t, perSample.t},
                              {regBeatPhase, &DspRunInputs::beatPhase, perSample.beatPhase},
                              {regVoiceAge, &DspRunInputs::voiceAge, perSample.voiceAge}};
    BlockInput varying[std::size (all)];
    int varyingCount = 0;
    uint32_t varyingMask = 0;
    for (const BlockInput& b : all)
        if (b.values != nullptr)
        {
            in.*b.field = b.values[0];
            varyingMask |= 1u << b.reg;
            if (((decoded.inputsUsed >> b.reg) & 1u) != 0)
                varying[varyingCount++] = b;
        }
    float* const frame = state.registers.data();
    // What each later sample writes before the steps, worked out once: a register and where its
    // values come from (stride 1 for a per-sample array, 0 for a value that holds all block).
    struct Feed
    {
        float* dst;
        const float* src;
        int stride;
    };
    static constexpr float zero = 0.0f;
    Feed feeds[std::size (all) + regPlaying + 4];
    int feedCount = 0;
    for (int v = 0; v < varyingCount; ++v)
        feeds[feedCount++] = {frame + varying[v].reg, varying[v].values + 1, 1};
    // Inputs the steps store to are written again before every sample.
    for (uint32_t rest = decoded.inputsUsed & decoded.inputsStored & ~varyingMask; rest != 0; rest &= rest - 1)
    {
        const int i = std::countr_zero (rest);
        feeds[feedCount++] = {frame + i, reinterpret_cast<const float*> (&in) + i, 0};
    }
    const bool synth = program.type == (uint8_t) DspProgramType::Synth;
    static_assert (offsetof (DspRunInputs, inL) == regInL * sizeof (float)
                   && offsetof (DspRunInputs, inR) == regInR * sizeof (float));
    // An output register starts each sample at its reset value unless no step could tell: never
    // read, and stored on every path, or never stored with a reset value that holds all block.
    const auto needsReset = [&decoded] (int reg, bool resetVaries)
    {
        const uint32_t bit = 1u << reg;
        return (decoded.outputsReset & bit) != 0 || ((decoded.outputsStored & bit) == 0 && resetVaries);
    };
    for (int side = 0; side < 2; ++side)
    {
        const float* const values = side == 0 ? perSample.inL : perSample.inR;
        if (!needsReset (regOutL + side, !synth && values != nullptr))
            continue;
        if (synth)
            feeds[feedCount++] = {frame + regOutL + side, &zero, 0};
        else if (values != nullptr)
            feeds[feedCount++] = {frame + regOutL + side, values + 1, 1};
        else
            feeds[feedCount++] = {frame + regOutL + side, reinterpret_cast<const float*> (&in) + regInL + side, 0};
    }
    if (needsReset (regOutCV, false))
        feeds[feedCount++] = {frame + regOutCV, &zero, 0};
    // Where each sample's outputs go.
    struct Drain
    {
        float* dst;
        const float* src;
    };
    Drain drains[3];
    int drainCount = 0;
    for (const Drain d : {Drain{outputs.outL, frame + regOutL}, Drain{outputs.outR, frame + regOutR},
                          Drain{outputs.outCV, frame + regOutCV}})
        if (d.dst != nullptr)
            drains[drainCount++] = d;

    writeUsedInputs (program, frame, in);
    refreshHoisted (decoded, state, frame, in);
    const DspDecodedOp* const code = decoded.ops.data();
    const DspDecodedUnitCall* const calls = decoded.unitCalls.data();

    int remaining = n;
    const DspDecodedOp* op = code;
    float acc = 0.0f;
    // Direct threading: each step holds its code's address.
#define KAVEL_TARGET(op) (op)->step
#define KAVEL_EACH_LANE(...) {__VA_ARGS__}

    KAVEL_DISPATCH();

#include "dsp_script/DspDecodedSteps.inc"

step_Jump:
    op = code + op->extra;
    KAVEL_DISPATCH();
step_JumpIfFalseAcc:
    if (!truth (acc))
    {
        op = code + op->extra;
        KAVEL_DISPATCH();
    }
    KAVEL_STEP();
step_JumpIfFalseSlot:
    if (!truth (frame[op->a]))
    {
        op = code + op->extra;
        KAVEL_DISPATCH();
    }
    KAVEL_STEP();
#define KAVEL_JUMP_FORM_STEPS(name, expr, form, left, right)                                                           \
    step_##name##form##Jump:                                                                                           \
    {                                                                                                                  \
        [[maybe_unused]] const uint32_t extra = 0;                                                                     \
        const float a = left, b = right;                                                                               \
        if (!truth (expr))                                                                                             \
        {                                                                                                              \
            op = code + op->extra;                                                                                     \
            KAVEL_DISPATCH();                                                                                          \
        }                                                                                                              \
    }                                                                                                                  \
    KAVEL_STEP();
#define KAVEL_JUMP_STEPS(name, expr) KAVEL_DSP_BINARY_FORMS (KAVEL_JUMP_FORM_STEPS, name, expr)
    KAVEL_DSP_BINARY_OPERATORS (KAVEL_JUMP_STEPS)
#undef KAVEL_JUMP_STEPS
#undef KAVEL_JUMP_FORM_STEPS
step_Done:
    for (int d = 0; d < drainCount; ++d)
        *drains[d].dst++ = *drains[d].src;
    if (--remaining > 0)
    {
        for (int f = 0; f < feedCount; ++f)
        {
            *feeds[f].dst = *feeds[f].src;
            feeds[f].src += feeds[f].stride;
        }
        op = code;
        KAVEL_DISPATCH();
    }
#undef KAVEL_EACH_LANE
#undef KAVEL_TARGET
    // The registers end as the last sample's run leaves them.
    for (const BlockInput& b : all)
        if (b.values != nullptr)
            in.*b.field = b.values[n - 1];
    DspRunOutputs last;
    finishRun (decoded, frame, in, last);
}

/** Audio thread: runs a decoded program once. */
void runDecoded (const DspCompiledProgram& program, DspVmState& state, const DspRunInputs& in,
                 DspRunOutputs& out) noexcept
{
    runDecodedBlock (program, state, in, {}, {&out.outL, &out.outR, &out.outCV}, 1, nullptr);
}

/** Audio thread: a decoded program without jumps over several states at once, step by step: each
    step runs for every state before the next, so one dispatch serves them all. Every state sees
    the same operations in the same order as runDecoded would give it, so the bits are the same. */
void runDecodedLanes (const DspCompiledProgram& program, DspVmState* const* states, const DspRunInputs* const* ins,
                      DspRunOutputs* outs, int lanes) noexcept
{
    const DspDecodedProgram& decoded = program.decoded;
    float* frames[dspMaxVoices];
    float accs[dspMaxVoices]{};
    for (int lane = 0; lane < lanes; ++lane)
    {
        frames[lane] = states[lane]->registers.data();
        writeUsedInputs (program, frames[lane], *ins[lane]);
        refreshHoisted (decoded, *states[lane], frames[lane], *ins[lane]);
    }
    const DspDecodedUnitCall* const calls = decoded.unitCalls.data();

    // Chains share one step here, which works out its operators and forms as it runs: voices
    // together pay for that once per step for all of them, and the loop stays small to compile.
#undef KAVEL_CHAIN_LABEL
#define KAVEL_CHAIN_LABEL(n1, f1, l1, r1, n2, f2, l2, r2) &&step_Chain, &&step_Chain,
#define KAVEL_CHAINS_ONE_STEP
    static void* const handlers[] = {KAVEL_DSP_DECODED_LABELS};
    static_assert (sizeof (handlers) / sizeof (handlers[0]) == decodedHandlerCount);

    const DspDecodedOp* op = decoded.ops.data();
#define KAVEL_TARGET(op) handlers[(op)->handler]
#define KAVEL_EACH_LANE(...)                                                                                           \
    for (int lane = 0; lane < lanes; ++lane)                                                                           \
    {                                                                                                                  \
        [[maybe_unused]] float* const frame = frames[lane];                                                            \
        [[maybe_unused]] DspVmState& state = *states[lane];                                                            \
        [[maybe_unused]] const DspRunInputs& in = *ins[lane];                                                          \
        float& acc = accs[lane];                                                                                       \
        __VA_ARGS__                                                                                                    \
    }

    KAVEL_DISPATCH();

#include "dsp_script/DspDecodedSteps.inc"

    // Jumps never reach here (the caller checks); their entries end the run all the same.
step_Chain:
{
    const int chain = (op->handler - firstChainStep) / 2;
    const bool store = (op->handler - firstChainStep) % 2 != 0;
    const int secondForm = chain % chainSecondFormCount;
    const int secondOp = chain / chainSecondFormCount % chainOperatorCount;
    const int firstForm = chain / (chainSecondFormCount * chainOperatorCount) % binaryFormCount;
    const int firstOp = chain / (chainSecondFormCount * chainOperatorCount * binaryFormCount);
    const float k2 = std::bit_cast<float> (op->extra);
    KAVEL_EACH_LANE (
        float a = 0.0f; float b = 0.0f; switch (firstForm) {
            KAVEL_DSP_BINARY_FORMS (KAVEL_FORM_CASE, -, -)
        } const float first = chainOperator (firstOp, a, b);
        const float other = secondForm < 2 ? frame[op->extra] : k2;
        const bool firstOnLeft = secondForm == 0 || secondForm == 2;
        acc = chainOperator (secondOp, firstOnLeft ? first : other, firstOnLeft ? other : first); if (store) {
            acc = sanitised (acc);
            frame[op->dst] = acc;
        })
}
    KAVEL_STEP();
#define KAVEL_JUMP_FORM_STEPS(name, expr, form, left, right) step_##name##form##Jump:
#define KAVEL_JUMP_STEPS(name, expr) KAVEL_DSP_BINARY_FORMS (KAVEL_JUMP_FORM_STEPS, name, expr)
    KAVEL_DSP_BINARY_OPERATORS (KAVEL_JUMP_STEPS)
#undef KAVEL_JUMP_STEPS
#undef KAVEL_JUMP_FORM_STEPS
step_Jump:
step_JumpIfFalseAcc:
step_JumpIfFalseSlot:
step_Done:
#undef KAVEL_EACH_LANE
#undef KAVEL_TARGET
#undef KAVEL_CHAINS_ONE_STEP
    for (int lane = 0; lane < lanes; ++lane)
        finishRun (decoded, frames[lane], *ins[lane], outs[lane]);
}

#undef KAVEL_STEP
#undef KAVEL_DISPATCH
#undef KAVEL_DSP_DECODED_LABELS
#undef KAVEL_JUMP_LABEL
#undef KAVEL_CHAIN_LABEL
#undef KAVEL_JUMP_FORM_LABEL
#undef KAVEL_UNIT_LABEL
#undef KAVEL_BINARY_LABEL
#undef KAVEL_BINARY_FORM_LABEL
#undef KAVEL_UNARY_LABEL
#undef KAVEL_FIXED_LABEL
} // namespace

namespace
{
/** Audio thread: the instruction list itself, for programs without a decoded form. */
void runInstructions (const DspCompiledProgram& program, DspVmState& state, const DspRunInputs& in,
                      DspRunOutputs& out) noexcept
{
    float* const regs = state.registers.data();
    writeInputRegisters (program, regs, in);

    // The top of the stack lives in `tos`, the values below it in st[0 .. sp-2], so most operations
    // never touch memory for their result. st[-1] (the state's stack[0]) is a scratch slot that
    // keeps the push and pop paths free of a branch on an empty stack.
    float* const st = state.stack.data() + 1;
    int sp = 0;
    float tos = 0.0f;
    const DspInstruction* const code = program.instructions.data();
    const int count = (int) program.instructions.size();
    DspUnit* const units = state.units.data();
    const auto unitCount = (uint32_t) state.units.size();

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
        [[maybe_unused]] const uint32_t extra = ins->arg;                                                              \
        tos = (expr);                                                                                                  \
        --sp;                                                                                                          \
    }                                                                                                                  \
    KAVEL_NEXT();
#define KAVEL_UNARY(opName, expr)                                                                                      \
    op_##opName : if (stackAllows<DspOp::opName> (sp))                                                                 \
    {                                                                                                                  \
        const float x = tos;                                                                                           \
        [[maybe_unused]] const uint32_t extra = ins->arg;                                                              \
        tos = (expr);                                                                                                  \
    }                                                                                                                  \
    KAVEL_NEXT();

    KAVEL_NEXT();

op_Push:
    if (stackAllows<DspOp::Push> (sp))
        KAVEL_PUSH (ins->value);
    KAVEL_NEXT();
op_Load:
    if (stackAllows<DspOp::Load> (sp))
        KAVEL_PUSH (regs[ins->arg & 127]);
    KAVEL_NEXT();
op_Store:
    if (stackAllows<DspOp::Store> (sp))
    {
        regs[ins->arg & 127] = sanitised (tos);
        --sp;
        tos = st[sp - 1];
    }
    KAVEL_NEXT();
    KAVEL_DSP_BINARY_OPERATORS (KAVEL_BINARY)
    KAVEL_DSP_UNARY_OPERATORS (KAVEL_UNARY)
op_Select:
    if (stackAllows<DspOp::Select> (sp))
    {
        tos = selectValue (st[sp - 3], st[sp - 2], tos);
        sp -= 2;
    }
    KAVEL_NEXT();
op_JumpIfFalse:
    if (stackAllows<DspOp::JumpIfFalse> (sp))
    {
        const float v = tos;
        --sp;
        tos = st[sp - 1];
        // Only forward: every program ends.
        if (!truth (v) && (int) ins->arg > pc)
            pc = (int) ins->arg - 1;
    }
    KAVEL_NEXT();
op_Jump:
    if ((int) ins->arg > pc)
        pc = (int) ins->arg - 1;
    KAVEL_NEXT();
op_Function3:
    if (stackAllows<DspOp::Function3> (sp))
    {
        tos = sanitised (function3 (ins->arg, st[sp - 3], st[sp - 2], tos));
        sp -= 2;
    }
    KAVEL_NEXT();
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
                args[i] = dsp_units::finiteOr (sp > 0 ? st[--sp] : def.defaults[(size_t) i], def.defaults[(size_t) i]);
            }
            tos = sanitised (dsp_units::runUnit (unit, def.kind, args, state, in));
            ++sp;
        }
    }
    KAVEL_NEXT();
op_invalid:
    KAVEL_NEXT();

done:
#undef KAVEL_UNARY
#undef KAVEL_BINARY
#undef KAVEL_PUSH
#undef KAVEL_NEXT
    readOutputRegisters (regs, out);
}
} // namespace

void runProgram (const DspCompiledProgram& program, DspVmState& state, const DspRunInputs& in,
                 DspRunOutputs& out) noexcept
{
    const DspDecodedProgram& decoded = program.decoded;
    if (!decoded.ops.empty() && decoded.source == program.instructions.data()
        && decoded.sourceCount == program.instructions.size() && decoded.unitCount == state.units.size())
        runDecoded (program, state, in, out);
    else
        runInstructions (program, state, in, out);
}

uint32_t inputsReadBy (const DspCompiledProgram& program, const DspVmState& state) noexcept
{
    const DspDecodedProgram& decoded = program.decoded;
    if (!decoded.ops.empty() && decoded.source == program.instructions.data()
        && decoded.sourceCount == program.instructions.size() && decoded.unitCount == state.units.size())
        return decoded.inputsUsed;
    return (1u << (regPlaying + 1)) - 1;
}

void runProgramBlock (const DspCompiledProgram& program, DspVmState& state, const DspRunInputs& in,
                      const DspBlockInputs& perSample, const DspBlockOutputs& out, int n) noexcept
{
    if (n <= 0)
        return;
    const DspDecodedProgram& decoded = program.decoded;
    if (!decoded.ops.empty() && decoded.source == program.instructions.data()
        && decoded.sourceCount == program.instructions.size() && decoded.unitCount == state.units.size())
    {
        runDecodedBlock (program, state, in, perSample, out, n, nullptr);
        return;
    }
    DspRunInputs sample = in;
    for (int s = 0; s < n; ++s)
    {
        if (perSample.inL != nullptr)
            sample.inL = perSample.inL[s];
        if (perSample.inR != nullptr)
            sample.inR = perSample.inR[s];
        if (perSample.t != nullptr)
            sample.t = perSample.t[s];
        if (perSample.beatPhase != nullptr)
            sample.beatPhase = perSample.beatPhase[s];
        if (perSample.voiceAge != nullptr)
            sample.voiceAge = perSample.voiceAge[s];
        DspRunOutputs o;
        runInstructions (program, state, sample, o);
        if (out.outL != nullptr)
            out.outL[s] = o.outL;
        if (out.outR != nullptr)
            out.outR[s] = o.outR;
        if (out.outCV != nullptr)
            out.outCV[s] = o.outCV;
    }
}

void runProgramVoices (const DspCompiledProgram& program, DspVmState* const* states, const DspRunInputs* const* inputs,
                       DspRunOutputs* outputs, int count) noexcept
{
    const DspDecodedProgram& decoded = program.decoded;
    bool together = count > 1 && count <= dspMaxVoices && decoded.straight && !decoded.ops.empty()
                    && decoded.source == program.instructions.data()
                    && decoded.sourceCount == program.instructions.size();
    for (int i = 0; together && i < count; ++i)
        together = states[i]->units.size() == decoded.unitCount;
    if (together)
        runDecodedLanes (program, states, inputs, outputs, count);
    else
        for (int i = 0; i < count; ++i)
            runProgram (program, *states[i], *inputs[i], outputs[i]);
}

void initVoiceState (DspVmState& state, const std::vector<DspUnit>& units, const std::vector<DspStateInit>& stateInits,
                     uint32_t usedBufferMask, double sampleRate, int voiceIndex)
{
    state.registers.fill (0.0f);
    state.stack.fill (0.0f);
    state.hoisted.fill (0.0f);
    state.hoistedFor = 0;
    for (const auto& init : stateInits)
        if (init.slot < dspRegisterCount)
            state.registers[init.slot] = init.value;

    state.units.resize (units.size());
    for (size_t i = 0; i < units.size(); ++i)
    {
        DspUnit& u = state.units[i];
        u.kind = units[i].kind;
        resetUnitState (u);
        const uint32_t h = (uint32_t) voiceIndex * 0x81AF14C1u + (uint32_t) (i + 1) * 0x9E3779B1u;
        u.seed = (h ^ 0x9E3779B9u) != 0 ? (h ^ 0x9E3779B9u) : 0x9E3779B9u;
        const float seconds = u.kind < dspUnitKindCount ? dspUnits[u.kind].bufferSeconds : 0.0f;
        if (seconds > 0.0f)
            u.buffer.assign (delayLineLength (seconds, sampleRate), 0.0f);
        else
            u.buffer.clear();
    }

    for (int b = 0; b < dspSharedBufferCount; ++b)
    {
        state.bufferPos[(size_t) b] = 0;
        if ((usedBufferMask >> b) & 1u)
            state.buffers[(size_t) b].assign (delayLineLength (dspSharedBufferSeconds, sampleRate), 0.0f);
        else
            state.buffers[(size_t) b].clear();
    }
}

void prepareProgram (DspCompiledProgram& program, double sampleRate)
{
    const double sr = sampleRate > 0.0 && std::isfinite (sampleRate) ? sampleRate : 48000.0;
    for (DspCompiledProgram* p = &program; p != nullptr; p = p->post.get())
    {
        p->sampleRate = sr;
        p->decoded = decodeProgram (*p);
        initVoiceState (p->monoState, p->units, p->stateInits, p->usedBufferMask, sr, 0);
        const bool synth = p->type == (uint8_t) DspProgramType::Synth;
        const int voices = std::clamp ((int) p->voiceCount, 1, dspMaxVoices);
        for (int i = 0; i < dspMaxVoices; ++i)
        {
            DspVoiceState& voice = p->voices[(size_t) i];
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
        std::fill (u.buffer.begin(), u.buffer.end(), 0.0f);
    }
}

} // namespace tolva::kavel
