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

/** tanh within 2e-5 of std::tanh for |x| <= 3 and within 1e-4 beyond, never outside -1..1. A [7/6]
    Pade form, about five times cheaper than the library call; it sits in every filter step of every
    voice. */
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

/** sin (2 pi t) for any phase t >= 0 (in periods) within 1e-9 of std::sin: folded to a quarter
    period, then the odd Taylor series to x^13. About four times cheaper than the library call. */
inline double sinTwoPi (double t) noexcept
{
    double u = t - (double)(long long)(t + 0.5); // -0.5 .. 0.5
    if (u > 0.25)
        u = 0.5 - u;
    else if (u < -0.25)
        u = -0.5 - u;
    const double x = 6.283185307179586 * u; // -pi/2 .. pi/2
    const double x2 = x * x;
    return x * (1.0 + x2 * (-1.0 / 6.0 +
                            x2 * (1.0 / 120.0 +
                                  x2 * (-1.0 / 5040.0 + x2 * (1.0 / 362880.0 +
                                                              x2 * (-1.0 / 39916800.0 + x2 * (1.0 / 6227020800.0)))))));
}

/** A slow sine swept by a fixed angle per sample: one library call at reset(), then a rotation per
    step. Within 1e-11 of std::sin over 65536 steps; reset it at least that often (every block). */
class SineSweep
{
public:
    /** Angle of the first value, and the angle added by each advance(). */
    void reset (double angle, double stepAngle) noexcept
    {
        sinValue = std::sin (angle);
        cosValue = std::cos (angle);
        stepSin = std::sin (stepAngle);
        stepCos = std::cos (stepAngle);
    }
    double value () const noexcept { return sinValue; }
    void advance () noexcept
    {
        const double nextSin = sinValue * stepCos + cosValue * stepSin;
        cosValue = cosValue * stepCos - sinValue * stepSin;
        sinValue = nextSin;
    }

private:
    double sinValue = 0.0, cosValue = 1.0, stepSin = 0.0, stepCos = 1.0;
};

} // namespace tolva::kavel::oscmath
