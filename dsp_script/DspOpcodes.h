/*
 * Expands one row list three times, so that an opcode's number, name and stack effect cannot drift
 * apart. The first expansion makes the enum whose values fit the one-byte op field of an
 * instruction. The second makes a constexpr table of names and stack effects, meant to be indexed
 * by the opcode's value. The third collects the bare numbers and checks at compile time that each
 * equals its row's position, which is what makes that indexing valid. A new opcode therefore needs
 * just one new row, at the end, with the next number.
 */
#pragma once
// The script machine's opcodes, listed once. Each row is
//   X (Name, number, pops, pushes)
// and feeds the opcode enum, the compiler's emit calls and the dispatch loop's stack checks.
// A pops value of -1 means "the unit's arity" (op Unit); functions pop their fixed arity.

#include <array>
#include <cstdint>

// Operands are pushed before the operator that consumes them, so the depth after a step is the
// depth before it, minus pops, plus pushes. For a + b, two Loads raise the depth from 0 to 2 and
// Add (2, 1) brings it to 1. JumpIfFalse consumes its condition and pushes nothing, while Jump
// leaves the stack alone.
#define KAVEL_DSP_OPCODES(X)                                                                                           \
    X (Push, 0, 0, 1)                                                                                                  \
    X (Load, 1, 0, 1)                                                                                                  \
    X (Store, 2, 1, 0)                                                                                                 \
    X (Add, 3, 2, 1)                                                                                                   \
    X (Subtract, 4, 2, 1)                                                                                              \
    X (Multiply, 5, 2, 1)                                                                                              \
    X (Divide, 6, 2, 1)                                                                                                \
    X (Modulo, 7, 2, 1)                                                                                                \
    X (Negate, 8, 1, 1)                                                                                                \
    X (Not, 9, 1, 1)                                                                                                   \
    X (Less, 10, 2, 1)                                                                                                 \
    X (LessEqual, 11, 2, 1)                                                                                            \
    X (Greater, 12, 2, 1)                                                                                              \
    X (GreaterEqual, 13, 2, 1)                                                                                         \
    X (Equal, 14, 2, 1)                                                                                                \
    X (NotEqual, 15, 2, 1)                                                                                             \
    X (And, 16, 2, 1)                                                                                                  \
    X (Or, 17, 2, 1)                                                                                                   \
    X (Select, 18, 3, 1)                                                                                               \
    X (JumpIfFalse, 19, 1, 0)                                                                                          \
    X (Jump, 20, 0, 0)                                                                                                 \
    X (Function1, 21, 1, 1)                                                                                            \
    X (Function2, 22, 2, 1)                                                                                            \
    X (Function3, 23, 3, 1)                                                                                            \
    X (Unit, 24, -1, 1)

namespace tolva::kavel
{

enum class DspOp : uint8_t
{
// The trailing comma lets each row stand as one enumerator; the stack effects are ignored here.
#define KAVEL_DSP_OP_ENUM(name, number, pops, pushes) name = number,
    KAVEL_DSP_OPCODES (KAVEL_DSP_OP_ENUM)
#undef KAVEL_DSP_OP_ENUM
};

struct DspOpInfo
{
    // The row's name turned into a string literal, so it has static lifetime and nobody owns it.
    const char* name;
    // Signed, because the Unit row stores -1 here; code that sums stack effects must handle that
    // row separately.
    int8_t pops;
    int8_t pushes;
};

// The array's length is deduced from the rows, so it grows with the list.
inline constexpr std::array dspOpInfo{
#define KAVEL_DSP_OP_INFO(name, number, pops, pushes) DspOpInfo{#name, pops, pushes},
    KAVEL_DSP_OPCODES (KAVEL_DSP_OP_INFO)
#undef KAVEL_DSP_OP_INFO
};

// One past the highest opcode, which holds because the numbers run from 0 without gaps.
inline constexpr int dspOpCount = (int) dspOpInfo.size();

// Rows must stand in opcode order, so the info array can be indexed by op.
constexpr bool dspOpRowsInOrder()
{
    constexpr int numbers[] = {
#define KAVEL_DSP_OP_NUMBER(name, number, pops, pushes) number,
        KAVEL_DSP_OPCODES (KAVEL_DSP_OP_NUMBER)
#undef KAVEL_DSP_OP_NUMBER
    };
    // If the rows of Add (3) and Subtract (4) were swapped, index 3 would hold 4 and the result
    // would be false.
    for (int i = 0; i < (int) (sizeof (numbers) / sizeof (numbers[0])); ++i)
        if (numbers[i] != i)
            return false;
    return true;
}
// Stops the build on a misplaced, skipped or repeated number, before the table could describe the
// wrong opcode.
static_assert (dspOpRowsInOrder());

} // namespace tolva::kavel
