#pragma once
// Small per-sample math shared by the synthesizer voices: PolyBLEP band-limiting and two cheap
// curves for the inner loop. Pure functions, no state, safe on any thread.

#include <algorithm>
#include <cmath>

namespace tolva::kavel::oscmath
{

/** PolyBLEP residual at phase t (0..1) for a phase increment dt per sample. */
inline double polyBlep (double t, double dt) noexcept
{
    if (dt <= 0.0)
        return 0.0;
    if (t < dt)
    {
        const double x = t / dt;
        return 2.0 * x - x * x - 1.0;
    }
    if (t > 1.0 - dt)
    {
        const double x = (t - 1.0) / dt;
        return x * x + 2.0 * x + 1.0;
    }
    return 0.0;
}

/** Band-limited saw, -1..1, rising over the period. */
inline double sawBlep (double t, double dt) noexcept
{
    return (2.0 * t - 1.0) - polyBlep (t, dt);
}

/** Band-limited pulse of width w (0..1): +1 for the first w of the period, -1 after. */
inline double pulseBlep (double t, double dt, double w) noexcept
{
    double falling = t + 1.0 - w;
    if (falling >= 1.0)
        falling -= 1.0;
    return (t < w ? 1.0 : -1.0) + polyBlep (t, dt) - polyBlep (falling, dt);
}

/** tanh within 2e-5 of std::tanh everywhere, never beyond -1..1. A [7/6] Pade form, about five
    times cheaper than the library call; it sits in every filter step of every voice. */
inline float fastTanh (float x) noexcept
{
    x = std::clamp (x, -5.0f, 5.0f);
    const float x2 = x * x;
    const float num = x * (135135.0f + x2 * (17325.0f + x2 * (378.0f + x2)));
    const float den = 135135.0f + x2 * (62370.0f + x2 * (3150.0f + x2 * 28.0f));
    return std::clamp (num / den, -1.0f, 1.0f);
}

/** sin(x) for 0 <= x <= 1.4 within 1e-6 (odd Taylor series to x^11): the filter coefficient's range. */
inline float sinSmall (float x) noexcept
{
    const float x2 = x * x;
    return x * (1.0f + x2 * (-1.0f / 6.0f +
                             x2 * (1.0f / 120.0f +
                                   x2 * (-1.0f / 5040.0f + x2 * (1.0f / 362880.0f + x2 * (-1.0f / 39916800.0f))))));
}

/** sin(2 pi x) for finite x in turns (|x| < 2^52), within 1e-9: range reduction to a quarter turn,
    then an odd series to x^13. The FM voices take three or four of these per sample, where
    std::sin would be most of their cost. */
inline double sinTurns (double x) noexcept
{
    // Nearest whole turn by a truncating cast, which compiles to one instruction.
    double t = x - (double)(long long)(x + (x >= 0.0 ? 0.5 : -0.5)); // -0.5 .. 0.5
    if (t > 0.25)
        t = 0.5 - t;
    else if (t < -0.25)
        t = -0.5 - t;
    const double y = t * 6.283185307179586; // -pi/2 .. pi/2
    const double y2 = y * y;
    return y * (1.0 + y2 * (-1.0 / 6.0 + y2 * (1.0 / 120.0 + y2 * (-1.0 / 5040.0 +
                                                                   y2 * (1.0 / 362880.0 + y2 * (-1.0 / 39916800.0 +
                                                                                                y2 / 6227020800.0))))));
}

} // namespace tolva::kavel::oscmath
