#pragma once
// Inline stand-ins for the maths library in per-sample audio code: each is within a few float ulps
// of the library's result over its stated range and costs a few multiplies instead of a call.
// Any thread; no state.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolva::kavel::fastmath
{

/** e^y for y in 0..80, inline: the library call was a tenth of an effect script's time. Within 2 float
    ulps for small y; the rounding of y / ln 2 grows that to about 1e-6 relative by y = 20. 2^f by its
    Taylor series to the 7th power on |f| <= 0.5. */
inline float expInline (float y) noexcept
{
    const float t = y * 1.44269504f;
    const int n = (int) (t + 0.5f); // t is not negative: this rounds, without a library call
    const float g = (t - (float) n) * 0.693147181f;
    // Estrin's scheme: the terms run side by side instead of in one chain of eight steps.
    const float g2 = g * g;
    const float g4 = g2 * g2;
    const float p01 = 1.0f + g;
    const float p23 = 0.5f + g * (1.0f / 6.0f);
    const float p45 = 1.0f / 24.0f + g * (1.0f / 120.0f);
    const float p67 = 1.0f / 720.0f + g * (1.0f / 5040.0f);
    const float p = (p01 + g2 * p23) + g4 * (p45 + g2 * p67);
    const auto bits = (uint32_t) (n + 127) << 23;
    float scale;
    std::memcpy (&scale, &bits, sizeof scale);
    return p * scale;
}

/** tanh within about 2e-7 of the library's, at a fraction of its cost: glibc's tanhf goes through
    expm1f and was over half of what a typical effect script spent per sample. Below 2 a rational
    approximation (the continued fraction of tanh cut after six terms, off by under 2e-8 there);
    above, from e^2x; past 9 the result is ±1 in float anyway. */
inline float fastTanh (float x) noexcept
{
    const float ax = std::fabs (x);
    if (ax < 2.0f)
    {
        const float y = x * x;
        const float n = 135135.0f + y * (17325.0f + y * (378.0f + y));
        const float d = 135135.0f + y * (62370.0f + y * (3150.0f + y * 28.0f));
        return x * n / d;
    }
    if (!(ax <= 9.0f))
        return ax > 9.0f ? std::copysign (1.0f, x) : x; // NaN stays NaN
    return std::copysign (1.0f - 2.0f / (expInline (2.0f * ax) + 1.0f), x);
}

/** sin (x) for |x| <= pi/2 within about 1e-7: the odd Taylor series to the 11th power. */
inline float sinSeries (float x) noexcept
{
    const float x2 = x * x;
    return x
           * (1.0f
              + x2
                    * (-1.0f / 6.0f
                       + x2
                             * (1.0f / 120.0f
                                + x2 * (-1.0f / 5040.0f + x2 * (1.0f / 362880.0f + x2 * (-1.0f / 39916800.0f))))));
}

/** sin (2 pi turns) within about 1e-7, for any finite turns below 2^31 in magnitude (LFO phases).
    The phase is folded onto a quarter turn and the series taken there. */
inline float sinTurns (double turns) noexcept
{
    const double whole = (double) (int64_t) (turns >= 0.0 ? turns + 0.5 : turns - 0.5);
    float r = (float) (turns - whole); // -0.5 .. 0.5
    if (r > 0.25f)
        r = 0.5f - r;
    else if (r < -0.25f)
        r = -0.5f - r;
    return sinSeries (r * 6.28318530717959f); // -pi/2 .. pi/2
}

/** cos (2 pi turns), as sinTurns. */
inline float cosTurns (double turns) noexcept
{
    return sinTurns (turns + 0.25);
}

/** The natural logarithm of a positive normal float, within about 1e-7 relative: the mantissa is
    taken onto [sqrt 1/2, sqrt 2) and its log from the series of atanh to the 9th power there. */
inline float logInline (float x) noexcept
{
    uint32_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    // Exponent and mantissa, the mantissa taken from [1, 2) onto [0.707, 1.414).
    int e = (int) ((bits >> 23) & 0xff) - 127;
    uint32_t mantissaBits = (bits & 0x7fffffu) | 0x3f800000u;
    float m;
    std::memcpy (&m, &mantissaBits, sizeof m);
    if (m > 1.41421356f)
    {
        m *= 0.5f;
        ++e;
    }
    const float s = (m - 1.0f) / (m + 1.0f);
    const float s2 = s * s;
    const float series = s * (2.0f + s2 * (2.0f / 3.0f + s2 * (0.4f + s2 * (2.0f / 7.0f + s2 * (2.0f / 9.0f)))));
    return (float) e * 0.693147181f + series;
}

/** atan within about 1e-7, for any float: reduced to |t| <= tan (pi / 8) by the reciprocal and the
    quarter-turn identity, then a Pade approximant there (off by under 6e-8). NaN stays NaN. */
inline float atanInline (float x) noexcept
{
    const float ax = std::fabs (x);
    const bool inverted = ax > 1.0f;
    float t = inverted ? 1.0f / ax : ax;
    const bool shifted = t > 0.414213562f;
    if (shifted)
        t = (t - 1.0f) / (t + 1.0f);
    const float t2 = t * t;
    float r = t * (945.0f + t2 * (735.0f + t2 * 64.0f)) / (945.0f + t2 * (1050.0f + t2 * 225.0f));
    if (shifted)
        r += 0.785398163f;
    if (inverted)
        r = 1.57079633f - r;
    return std::copysign (r, x);
}

/** std::round (half away from zero) of a float, the same result without the library call. */
inline float roundInline (float x) noexcept
{
    if (!(std::fabs (x) < 8388608.0f)) // already whole (or NaN, or infinite)
        return x;
    const float whole = (float) (int32_t) x; // toward zero, exact here
    const float rest = x - whole;            // exact
    if (rest >= 0.5f)
        return whole + 1.0f;
    if (rest <= -0.5f)
        return whole - 1.0f;
    return std::copysign (whole, x); // -0.4 rounds to -0, as the library's does
}

/** std::floor for |x| below 2^62 (phases, sample positions), without the library call. */
inline double floorInline (double x) noexcept
{
    const double whole = (double) (int64_t) x; // toward zero
    return whole > x ? whole - 1.0 : whole;
}

/** Advances a phase in [0, 1) by a step of under one turn either way, staying in [0, 1). */
inline double advancePhase (double phase, double step) noexcept
{
    phase += step;
    if (phase >= 1.0)
        phase -= 1.0;
    else if (phase < 0.0)
        phase += 1.0;
    return phase >= 0.0 && phase < 1.0 ? phase : 0.0;
}

} // namespace tolva::kavel::fastmath
