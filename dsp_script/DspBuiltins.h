#pragma once
// The names a script can use without declaring them: the 26 registers the machine fills before
// every sample, the pure functions by arity, and the stateful units. This is the one table the
// compiler resolves names from and the machine dispatches on; nothing else lists them.

#include <array>
#include <cstdint>
#include <string_view>

namespace tolva::kavel
{

/** Register slots written before every sample; user variables start at firstUserSlot. */
enum DspRegister : uint16_t
{
    regInL = 0,
    regInR = 1,
    regP1 = 2, // p1..p8 are 2..9
    regSr = 10,
    regDt = 11,
    regBpm = 12,
    regBeatPhase = 13,
    regRootHz = 14,
    regT = 15,
    regNoteHz = 16,
    regNoteMidi = 17,
    regGate = 18,
    regVel = 19,
    regVoiceAge = 20,
    regVoiceIdx = 21,
    regPlaying = 22,
    regOutL = 23,
    regOutR = 24,
    regOutCV = 25,
    firstUserSlot = 26,
};

struct DspRegisterName
{
    std::string_view name;
    uint16_t slot;
};

/** Entered into every new variable table in this order; "mix" is a second name for p4. */
inline constexpr std::array<DspRegisterName, 27> dspRegisterNames{{
    {"inL", regInL},
    {"inR", regInR},
    {"p1", 2},
    {"p2", 3},
    {"p3", 4},
    {"p4", 5},
    {"p5", 6},
    {"p6", 7},
    {"p7", 8},
    {"p8", 9},
    {"mix", 5},
    {"sr", regSr},
    {"dt", regDt},
    {"bpm", regBpm},
    {"beatPhase", regBeatPhase},
    {"rootHz", regRootHz},
    {"t", regT},
    {"noteHz", regNoteHz},
    {"noteMidi", regNoteMidi},
    {"gate", regGate},
    {"vel", regVel},
    {"voiceAge", regVoiceAge},
    {"voiceIdx", regVoiceIdx},
    {"playing", regPlaying},
    {"outL", regOutL},
    {"outR", regOutR},
    {"outCV", regOutCV},
}};

/** Pure functions; the index is the instruction's arg under op Function1/2/3 of the arity. */
enum class DspFn1 : uint16_t
{
    Sin,
    Cos,
    Tanh,
    Abs,
    Sqrt,
    Exp,
    Log,
    Floor,
    Ceil,
    Fract,
    Sign,
    Mtof,
    Dbtoa
};
enum class DspFn2 : uint16_t
{
    Min,
    Max,
    Pow,
    PanL,
    PanR
};
enum class DspFn3 : uint16_t
{
    Clamp,
    Lerp
};

struct DspFunctionDef
{
    std::string_view name;
    uint8_t arity;
    uint16_t index;
};

inline constexpr std::array<DspFunctionDef, 21> dspFunctions{{
    {"sin", 1, (uint16_t) DspFn1::Sin},     {"cos", 1, (uint16_t) DspFn1::Cos},
    {"tanh", 1, (uint16_t) DspFn1::Tanh},   {"abs", 1, (uint16_t) DspFn1::Abs},
    {"sqrt", 1, (uint16_t) DspFn1::Sqrt},   {"exp", 1, (uint16_t) DspFn1::Exp},
    {"log", 1, (uint16_t) DspFn1::Log},     {"floor", 1, (uint16_t) DspFn1::Floor},
    {"ceil", 1, (uint16_t) DspFn1::Ceil},   {"fract", 1, (uint16_t) DspFn1::Fract},
    {"sign", 1, (uint16_t) DspFn1::Sign},   {"mtof", 1, (uint16_t) DspFn1::Mtof},
    {"dbtoa", 1, (uint16_t) DspFn1::Dbtoa}, {"min", 2, (uint16_t) DspFn2::Min},
    {"max", 2, (uint16_t) DspFn2::Max},     {"pow", 2, (uint16_t) DspFn2::Pow},
    {"panL", 2, (uint16_t) DspFn2::PanL},   {"panR", 2, (uint16_t) DspFn2::PanR},
    {"clamp", 3, (uint16_t) DspFn3::Clamp}, {"lerp", 3, (uint16_t) DspFn3::Lerp},
    {"mix", 3, (uint16_t) DspFn3::Lerp},
}};

inline constexpr uint16_t dspFn1Count = 13, dspFn2Count = 5, dspFn3Count = 2;

/** Stateful units; the kind is the instruction's arg under op Unit. */
enum class DspUnitKind : uint16_t
{
    Lp,
    Hp,
    Bp,
    Delay,
    Comb,
    Allpass,
    Lfo,
    Tri,
    Saw,
    Sqr,
    Env,
    Crush,
    Sat,
    Fold,
    DcBlock,
    Smooth,
    Noise,
    Adsr,
    BufWrite,
    BufRead,
    EmitNote,
};

inline constexpr int dspMaxUnitArity = 5;

struct DspUnitDef
{
    std::string_view name;
    DspUnitKind kind;
    uint8_t arity;
    /** Counts against the polyphony budget (owns or shares a long buffer). */
    bool heavy;
    /** The longest delay the unit's own line serves, in seconds (0: no line of its own); the line is
        max(8 + trunc(s * sr), 2048) samples long. Its clamps keep every read inside that, so no
        read depends on the length: the line holds what can be heard and no more. */
    float bufferSeconds;
    /** Per argument, first to last: the value used when it is missing or not finite. */
    std::array<float, dspMaxUnitArity> defaults;
};

inline constexpr std::array<DspUnitDef, 21> dspUnits{{
    {"lp", DspUnitKind::Lp, 3, false, 0.0f, {0.0f, 0.5f, 0.2f}},
    {"hp", DspUnitKind::Hp, 3, false, 0.0f, {0.0f, 0.5f, 0.2f}},
    {"bp", DspUnitKind::Bp, 3, false, 0.0f, {0.0f, 0.5f, 0.2f}},
    {"delay", DspUnitKind::Delay, 3, true, 1.98f, {0.0f, 250.0f, 0.4f}},
    {"comb", DspUnitKind::Comb, 3, true, 1.0f / 25.0f, {0.0f, 220.0f, 0.6f}},
    {"allpass", DspUnitKind::Allpass, 3, true, 0.14f, {0.0f, 18.0f, 0.5f}},
    {"lfo", DspUnitKind::Lfo, 1, false, 0.0f, {1.0f}},
    {"tri", DspUnitKind::Tri, 1, false, 0.0f, {1.0f}},
    {"saw", DspUnitKind::Saw, 1, false, 0.0f, {1.0f}},
    {"sqr", DspUnitKind::Sqr, 1, false, 0.0f, {1.0f}},
    {"env", DspUnitKind::Env, 3, false, 0.0f, {0.0f, 8.0f, 120.0f}},
    {"crush", DspUnitKind::Crush, 3, false, 0.0f, {0.0f, 8.0f, 4.0f}},
    {"sat", DspUnitKind::Sat, 2, false, 0.0f, {0.0f, 2.0f}},
    {"fold", DspUnitKind::Fold, 2, false, 0.0f, {0.0f, 2.0f}},
    {"dcblock", DspUnitKind::DcBlock, 1, false, 0.0f, {0.0f}},
    {"smooth", DspUnitKind::Smooth, 2, false, 0.0f, {0.0f, 20.0f}},
    {"noise", DspUnitKind::Noise, 0, false, 0.0f, {}},
    {"adsr", DspUnitKind::Adsr, 5, false, 0.0f, {0.0f, 0.02f, 0.25f, 0.65f, 0.35f}},
    {"bufWrite", DspUnitKind::BufWrite, 2, true, 0.0f, {0.0f, 0.0f}},
    {"bufRead", DspUnitKind::BufRead, 2, true, 0.0f, {0.0f, 1.0f}},
    {"emitNote", DspUnitKind::EmitNote, 4, false, 0.0f, {0.0f, 60.0f, 0.8f, 0.2f}},
}};

inline constexpr int dspUnitKindCount = (int) dspUnits.size();

constexpr bool dspUnitRowsInOrder()
{
    for (int i = 0; i < dspUnitKindCount; ++i)
        if ((int) dspUnits[(size_t) i].kind != i)
            return false;
    return true;
}
static_assert (dspUnitRowsInOrder(), "unit rows must stand in kind order");

/** The shared buffers of bufWrite/bufRead: count and length in seconds. */
inline constexpr int dspSharedBufferCount = 8;
inline constexpr float dspSharedBufferSeconds = 2.02f;

} // namespace tolva::kavel
