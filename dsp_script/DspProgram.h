#pragma once
// DSP script language: what a compiled script is and the states it runs over.
//
// A script compiles (DspCompiler.h) into a DspCompiledProgram: a flat list of 12-byte postfix
// instructions, one unit template per stateful call in the text, and the initial values of its
// "state" variables. The machine (DspVm.h) runs it once per sample over a DspVmState, in a
// decoded form that prepareProgram builds from the list. A program owns its mono state and twelve
// voice states, so it is built and prepared on the message thread and, once handed to the audio
// thread, only the audio thread touches those states.
//
// Invariants: at most 2048 instructions, 64 units and 128 registers per section; jumps point
// forward; every buffer the machine may touch is sized by prepareProgram, never while running.
// Only the standard library is used here, so the compiler and machine build on their own.

#include "dsp_script/DspBuiltins.h"
#include "dsp_script/DspOpcodes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolva::kavel
{

inline constexpr int dspMaxInstructions = 2048;
inline constexpr int dspMaxUnits = 64;
inline constexpr int dspRegisterCount = 128;
/** New names are refused once this many slots are taken (96 user variables). */
inline constexpr int dspRegisterLimit = 122;
inline constexpr int dspStackSize = 128;
/** Pushes beyond this many values are dropped. */
inline constexpr int dspStackLimit = 124;
inline constexpr int dspMaxVoices = 12;
/** Block-invariant values a decoded program may keep per state (more are computed per sample). */
inline constexpr int dspHoistedCount = 64;

enum class DspProgramType : uint8_t
{
    Effect = 0,
    Synth = 1,
    Modulator = 2,
    MidiGenerator = 3,
};

struct DspInstruction
{
    uint8_t op = 0;
    uint16_t arg = 0;
    uint32_t unit = 0;
    float value = 0.0f;
};
static_assert (sizeof (DspInstruction) == 12);

struct DspStateInit
{
    uint16_t slot = 0;
    float value = 0.0f;
};

/** One stateful unit: a template in the program, a live copy in each state. */
struct DspUnit
{
    uint16_t kind = 0;
    float s1 = 0.0f;
    float s2 = 0.0f;
    float cachedParam = -1.0f;
    float coef = 0.1f;
    /** A filter's gains for its coefficient and resonance (resonance -1: none yet). */
    struct FilterGains
    {
        float resonance = -1.0f;
        float k = 0.0f, a1 = 0.0f, a1g = 0.0f, a1gg = 0.0f;
    } filter;
    int32_t stage = 0;
    double phase = 0.0;
    uint32_t seed = 0x12345678u;
    std::vector<float> buffer;
    int32_t writeIndex = 0;
};

/** One running state: registers, operand stack, unit states and the shared buffers. */
struct DspVmState
{
    std::array<float, dspRegisterCount> registers{};
    std::array<float, dspStackSize> stack{};
    /** Values of the decoded program that depend only on constants, knobs and the rate, and the
        program (decoded form id) and the bits of the knobs, sr and dt they were computed for:
        recomputed when any of those changes. */
    std::array<float, dspHoistedCount> hoisted{};
    std::array<float, 10> hoistedKnobs{};
    uint32_t hoistedFor = 0;
    std::vector<DspUnit> units;
    std::array<std::vector<float>, dspSharedBufferCount> buffers;
    std::array<int32_t, dspSharedBufferCount> bufferPos{};
};

struct DspVoiceState
{
    bool active = false;
    int32_t noteMidi = 60;
    float noteHz = 261.625f;
    float gate = 0.0f;
    float velocity = 0.8f;
    float age = 0.0f;
    float releaseTime = 0.0f;
    float level = 0.0f;
    DspVmState vm;
};

/** Last note seen by a mono program or a synth's post section. */
struct DspMonoNote
{
    int32_t noteMidi = 60;
    float noteHz = 261.625f;
    float velocity = 0.8f;
    float gate = 0.0f;
    int32_t heldNotes = 0;
    float noteAge = 0.0f;
};

/** One step of the machine's own form of a program, built from the instruction list by
    prepareProgram: operands name register, stack or hoisted slots (0..319 over registers, stack,
    then hoisted values) or carry a constant, so most steps do the work of several instructions. */
struct DspDecodedOp
{
    /** The code of the step in the one-state run loop, looked up from `handler` when decoding. */
    const void* step = nullptr;
    uint16_t handler = 0;
    uint16_t dst = 0;
    uint16_t a = 0;
    uint16_t b = 0;
    /** Jump target, function index or unit call index, by handler. */
    uint32_t extra = 0;
    float k = 0.0f;
};

/** One block-invariant step of the decoded form: a two- or one-operand result computed from
    constants and knob registers into a hoisted slot, unsanitised, as the per-sample step would. */
struct DspHoistedOp
{
    bool binary = true;
    uint8_t index = 0;
    /** Bit 0: a is the constant ka; bit 1: b is the constant kb. */
    uint8_t constantMask = 0;
    uint16_t dst = 0;
    uint16_t a = 0;
    uint16_t b = 0;
    uint32_t extra = 0;
    float ka = 0.0f;
    float kb = 0.0f;
};

/** The arguments of one unit call in the decoded form: a slot or a constant each. */
struct DspDecodedUnitCall
{
    uint32_t unit = 0;
    uint16_t kind = 0;
    uint8_t arity = 0;
    uint8_t constantMask = 0;
    std::array<uint16_t, dspMaxUnitArity> slots{};
    std::array<float, dspMaxUnitArity> constants{};
};

/** Valid only for the instruction list it was built from; empty when that list has a shape the
    decoded form does not cover (the machine then runs the list itself). */
struct DspDecodedProgram
{
    std::vector<DspDecodedOp> ops;
    std::vector<DspDecodedUnitCall> unitCalls;
    /** Run before the steps whenever the knobs or the program differ from a state's last run. */
    std::vector<DspHoistedOp> hoisted;
    /** Non-zero, different for every decoded form built: tells a state its hoisted values are stale. */
    uint32_t hoistId = 0;
    const DspInstruction* source = nullptr;
    size_t sourceCount = 0;
    size_t unitCount = 0;
    /** Input registers (bits 0..22) the steps read or store: written before the steps. */
    uint32_t inputsUsed = 0;
    /** Input registers the steps store: the others are written after the steps. */
    uint32_t inputsStored = 0;
    /** Output registers (bits 23..25) that a sample must start at their reset value: read by a
        step, or stored on some paths only. One stored on every path and never read need not be. */
    uint32_t outputsReset = 0;
    /** Output registers the steps store to at all. */
    uint32_t outputsStored = 0;
    /** No jumps: every run takes every step, so several states can run side by side. */
    bool straight = false;
};

struct DspCompiledProgram
{
    uint8_t type = 0;
    std::vector<DspInstruction> instructions;
    std::vector<DspUnit> units;
    std::vector<DspStateInit> stateInits;
    uint32_t usedBufferMask = 0;
    int32_t registerCount = firstUserSlot;
    double sampleRate = 48000.0;
    int32_t voiceCount = dspMaxVoices;
    std::unique_ptr<DspCompiledProgram> post;
    DspVmState monoState;
    std::array<DspVoiceState, dspMaxVoices> voices;
    DspMonoNote monoNote;
    /** Filled by prepareProgram; audio thread reads only. */
    DspDecodedProgram decoded;
};

} // namespace tolva::kavel
