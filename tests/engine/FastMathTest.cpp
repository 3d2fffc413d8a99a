// The inline stand-ins for the maths library hold to the library's results over the ranges the audio
// code feeds them, and the rounding ones agree with it exactly, edge cases included.
#include "engine/FastMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace tolva::kavel;

namespace
{
// One comparison: a function pair and the range to test it over. Results are double, so the
// library side can be computed more precisely than the float code it judges.
struct Approximation
{
    const char* name;
    std::function<double (float)> inlineValue, libraryValue;
    float from, to;
    double tolerance; // against the larger of 1 and the value, or relative to the value where `relative`
    bool relative;
};

// Walks the range in even steps, both ends included, and returns the largest error. The divisor
// decides its kind: with the floor of 1, an expected 0.5 missed by 1e-7 counts as 1e-7; relative
// to the value it counts as 2e-7. The floor of 1e-30 prevents a division by zero, as for atan at
// 0.
double worstError (const Approximation& a, int steps = 200000)
{
    double worst = 0.0;
    for (int i = 0; i <= steps; ++i)
    {
        const float x = a.from + (a.to - a.from) * (float) i / (float) steps;
        // Both sides get the same already rounded float x, so rounding in the step itself does not
        // count as error.
        const double expected = a.libraryValue (x);
        const double error =
            std::abs (a.inlineValue (x) - expected) / std::max (std::abs (expected), a.relative ? 1e-30 : 1.0);
        worst = std::max (worst, error);
    }
    return worst;
}
} // namespace

TEST (FastMath, EachApproximationStaysCloseToTheLibraryOverItsRange)
{
    // The kind of tolerance follows the values. The first log range contains 1, where the result
    // is 0 and a relative error would blow up. Near zero atan is itself tiny, so there the
    // relative form is the stricter one. sinTurns takes whole turns: 0.25 * x turns is x * pi / 2
    // radians, so x = 1 is a quarter turn.
    const Approximation cases[] = {
        {"log of an envelope", [] (float x) { return fastmath::logInline (x); },
         [] (float x) { return std::log ((double) x); }, 1.0e-5f, 4.0f, 3.0e-7, false},
        {"log of a large level", [] (float x) { return fastmath::logInline (x); },
         [] (float x) { return std::log ((double) x); }, 4.0f, 1.0e6f, 2.0e-7, true},
        {"atan of a shaper input", [] (float x) { return fastmath::atanInline (x); },
         [] (float x) { return std::atan ((double) x); }, -60.0f, 60.0f, 2.0e-7, false},
        {"atan near zero", [] (float x) { return fastmath::atanInline (x); },
         [] (float x) { return std::atan ((double) x); }, -0.01f, 0.01f, 2.0e-7, true},
        {"exp of a sweep", [] (float x) { return fastmath::expInline (x); },
         [] (float x) { return std::exp ((double) x); }, 0.0f, 3.0f, 5.0e-7, true},
        {"exp of a deep gain reduction", [] (float x) { return fastmath::expInline (x); },
         [] (float x) { return std::exp ((double) x); }, 3.0f, 20.0f, 1.5e-6, true},
        {"sine of a folded level", [] (float x) { return fastmath::sinTurns (0.25 * (double) x); },
         [] (float x) { return std::sin ((double) x * 1.5707963267948966); }, -200.0f, 200.0f, 5.0e-7, false},
    };
    for (const auto& c : cases)
        EXPECT_LT (worstError (c), c.tolerance) << c.name;
}

// Infinity must land on plus or minus half pi and NaN must pass through as NaN; neither is covered
// by the sampled ranges above.
TEST (FastMath, AtanKeepsItsLimitsAndNaN)
{
    EXPECT_FLOAT_EQ (fastmath::atanInline (std::numeric_limits<float>::infinity()), 1.57079633f);
    EXPECT_FLOAT_EQ (fastmath::atanInline (-std::numeric_limits<float>::infinity()), -1.57079633f);
    EXPECT_EQ (fastmath::atanInline (0.0f), 0.0f);
    EXPECT_TRUE (std::isnan (fastmath::atanInline (std::numeric_limits<float>::quiet_NaN())));
}

TEST (FastMath, RoundingMatchesTheLibraryExactly)
{
    // Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. 0.49999997 is the float just
    // below one half, where adding 0.5 and truncating would wrongly give 1. 8388607.5 is the last
    // float with a fraction, and 1e20 does not fit a 64-bit integer.
    const float values[] = {0.0f,       -0.0f,   0.4f,     -0.4f,       0.5f,         -0.5f,      1.5f,
                            -1.5f,      2.5f,    -2.5f,    0.49999997f, -0.49999997f, 8388607.5f, -8388607.5f,
                            8388609.0f, 1.0e20f, -1.0e20f, 12345.678f,  -0.0001f,     32767.5f};
    for (float v : values)
    {
        const float expected = std::round (v);
        const float got = fastmath::roundInline (v);
        EXPECT_EQ (got, expected) << v;
        // -0 and 0 compare equal, so the sign needs its own check: -0.4 must round to -0.
        EXPECT_EQ (std::signbit (got), std::signbit (expected)) << v;
    }
    EXPECT_TRUE (std::isnan (fastmath::roundInline (std::numeric_limits<float>::quiet_NaN())));

    // Negative fractions separate floor from truncation: -0.25 must give -1, not 0, while exact
    // values such as -1.0 must stay put.
    const double phases[] = {0.0, 0.25, 0.999999999, 1.0, 1.5, 7.0, 123456.75, -0.25, -1.0, -1.5, -7.0};
    for (double p : phases)
        EXPECT_EQ (fastmath::floorInline (p), std::floor (p)) << p;
}
