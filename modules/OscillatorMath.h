#pragma once
// Small per-sample math shared by the synthesizer voices: PolyBLEP band-limiting, cheap curves for
// the inner loop, and two-lane forms of the saw, pulse and filter steps. Each two-lane form does the
// scalar form's arithmetic in each lane of one SSE2 register (x86-64 always has one) and falls back
// to the scalar form elsewhere, so both give the same samples. No allocation, safe on any thread.

#include "engine/FastMath.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define KAVEL_OSCMATH_SSE2 1
#endif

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

/** Two band-limited saws side by side: out[k] = sawBlep (phase[k], dt[k]) as a float, then each
    phase advances by its dt and wraps once by subtracting 1 when it reaches 1. Both lanes share one
    SSE register where there is one; the same values as the scalar form. */
inline void sawBlepPair (double* phase, double dtA, double dtB, float* out) noexcept
{
#if KAVEL_OSCMATH_SSE2
    const __m128d one = _mm_set1_pd (1.0);
    const __m128d t = _mm_loadu_pd (phase);
    const __m128d dt = _mm_setr_pd (dtA, dtB);
    __m128d saw = _mm_sub_pd (_mm_mul_pd (_mm_set1_pd (2.0), t), one);
    // The residual is nonzero only within one increment of the wrap, a few samples a period.
    const __m128d nearWrap = _mm_or_pd (_mm_cmplt_pd (t, dt), _mm_cmpgt_pd (t, _mm_sub_pd (one, dt)));
    if (_mm_movemask_pd (nearWrap) != 0)
    {
        alignas (16) double lanes[2];
        _mm_store_pd (lanes, saw);
        lanes[0] -= polyBlep (phase[0], dtA);
        lanes[1] -= polyBlep (phase[1], dtB);
        saw = _mm_load_pd (lanes);
    }
    alignas (16) float narrow[4];
    _mm_store_ps (narrow, _mm_cvtpd_ps (saw));
    out[0] = narrow[0];
    out[1] = narrow[1];

    const __m128d next = _mm_add_pd (t, dt);
    _mm_storeu_pd (phase, _mm_sub_pd (next, _mm_and_pd (_mm_cmpge_pd (next, one), one)));
#else
    const double dt[2] = {dtA, dtB};
    for (int k = 0; k < 2; ++k)
    {
        out[k] = (float) sawBlep (phase[k], dt[k]);
        phase[k] += dt[k];
        if (phase[k] >= 1.0)
            phase[k] -= 1.0;
    }
#endif
}

/** Two band-limited pulses of one width w side by side: out[k] = pulseBlep (phase[k], dt[k], w) as
    a float, then each phase advances and wraps as in sawBlepPair. The same values as the scalar form. */
inline void pulseBlepPair (double* phase, double dtA, double dtB, double w, float* out) noexcept
{
#if KAVEL_OSCMATH_SSE2
    const __m128d one = _mm_set1_pd (1.0);
    const __m128d t = _mm_loadu_pd (phase);
    const __m128d dt = _mm_setr_pd (dtA, dtB);
    const __m128d width = _mm_set1_pd (w);
    __m128d falling = _mm_sub_pd (_mm_add_pd (t, one), width);
    falling = _mm_sub_pd (falling, _mm_and_pd (_mm_cmpge_pd (falling, one), one));
    const __m128d high = _mm_cmplt_pd (t, width);
    __m128d pulse = _mm_or_pd (_mm_and_pd (high, one), _mm_andnot_pd (high, _mm_set1_pd (-1.0)));
    const __m128d edge = _mm_sub_pd (one, dt);
    const __m128d nearEdge = _mm_or_pd (_mm_or_pd (_mm_cmplt_pd (t, dt), _mm_cmpgt_pd (t, edge)),
                                        _mm_or_pd (_mm_cmplt_pd (falling, dt), _mm_cmpgt_pd (falling, edge)));
    if (_mm_movemask_pd (nearEdge) != 0)
    {
        alignas (16) double lanes[2];
        lanes[0] = pulseBlep (phase[0], dtA, w);
        lanes[1] = pulseBlep (phase[1], dtB, w);
        pulse = _mm_load_pd (lanes);
    }
    alignas (16) float narrow[4];
    _mm_store_ps (narrow, _mm_cvtpd_ps (pulse));
    out[0] = narrow[0];
    out[1] = narrow[1];

    const __m128d next = _mm_add_pd (t, dt);
    _mm_storeu_pd (phase, _mm_sub_pd (next, _mm_and_pd (_mm_cmpge_pd (next, one), one)));
#else
    const double dt[2] = {dtA, dtB};
    for (int k = 0; k < 2; ++k)
    {
        out[k] = (float) pulseBlep (phase[k], dt[k], w);
        phase[k] += dt[k];
        if (phase[k] >= 1.0)
            phase[k] -= 1.0;
    }
#endif
}

/** Pans count signals into a stereo pair: left = sum of gainL[k] x in[k] and right likewise, added
    in index order as the scalar loop adds them, so both forms give the same values. gains holds
    gainL[k], gainR[k] pairs. */
template <int count> inline void panSum (const float* in, const float* gains, float& left, float& right) noexcept
{
#if KAVEL_OSCMATH_SSE2
    __m128 sum = _mm_setzero_ps();
    for (int k = 0; k < count; ++k)
    {
        const __m128 g = _mm_setr_ps (gains[2 * k], gains[2 * k + 1], 0.0f, 0.0f);
        sum = _mm_add_ps (sum, _mm_mul_ps (g, _mm_set1_ps (in[k])));
    }
    alignas (16) float lanes[4];
    _mm_store_ps (lanes, sum);
    left = lanes[0];
    right = lanes[1];
#else
    left = right = 0.0f;
    for (int k = 0; k < count; ++k)
    {
        left += gains[2 * k] * in[k];
        right += gains[2 * k + 1] * in[k];
    }
#endif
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

/** The voices' saturating state-variable low-pass on a left and a right channel at once:
    band = fastTanh (band + f (in - low - damping band)), then low += f band. Both channels share
    one SSE register where there is one, with the scalar form's arithmetic in each lane, so both
    forms give the same samples. */
class StereoSvf
{
public:
    void load (float lowL, float bandL, float lowR, float bandR) noexcept
    {
#if KAVEL_OSCMATH_SSE2
        low = _mm_setr_ps (lowL, lowR, 0.0f, 0.0f);
        band = _mm_setr_ps (bandL, bandR, 0.0f, 0.0f);
#else
        low[0] = lowL, low[1] = lowR, band[0] = bandL, band[1] = bandR;
#endif
    }

    void store (float& lowL, float& bandL, float& lowR, float& bandR) const noexcept
    {
        lowL = lane (low, 0), lowR = lane (low, 1), bandL = lane (band, 0), bandR = lane (band, 1);
    }

    /** One sample of both channels with coefficient f; the low-pass outputs land in outL and outR. */
    void process (float inL, float inR, float f, float damping, float& outL, float& outR) noexcept
    {
#if KAVEL_OSCMATH_SSE2
        const __m128 fv = _mm_set1_ps (f);
        const __m128 in = _mm_setr_ps (inL, inR, 0.0f, 0.0f);
        const __m128 drive =
            _mm_mul_ps (fv, _mm_sub_ps (_mm_sub_ps (in, low), _mm_mul_ps (_mm_set1_ps (damping), band)));
        band = tanhLanes (_mm_add_ps (band, drive));
        low = _mm_add_ps (low, _mm_mul_ps (fv, band));
#else
        for (int c = 0; c < 2; ++c)
        {
            band[c] = fastTanh (band[c] + f * ((c == 0 ? inL : inR) - low[c] - damping * band[c]));
            low[c] += f * band[c];
        }
#endif
        outL = lane (low, 0);
        outR = lane (low, 1);
    }

private:
#if KAVEL_OSCMATH_SSE2
    static float lane (__m128 v, int index) noexcept
    {
        return _mm_cvtss_f32 (index == 0 ? v : _mm_shuffle_ps (v, v, _MM_SHUFFLE (1, 1, 1, 1)));
    }

    // fastTanh lane by lane, the same operations in the same order.
    static __m128 tanhLanes (__m128 x) noexcept
    {
        x = _mm_min_ps (_mm_max_ps (x, _mm_set1_ps (-5.0f)), _mm_set1_ps (5.0f));
        const __m128 x2 = _mm_mul_ps (x, x);
        const __m128 num = _mm_mul_ps (
            x, _mm_add_ps (_mm_set1_ps (135135.0f),
                           _mm_mul_ps (x2, _mm_add_ps (_mm_set1_ps (17325.0f),
                                                       _mm_mul_ps (x2, _mm_add_ps (_mm_set1_ps (378.0f), x2))))));
        const __m128 den = _mm_add_ps (
            _mm_set1_ps (135135.0f),
            _mm_mul_ps (x2, _mm_add_ps (_mm_set1_ps (62370.0f),
                                        _mm_mul_ps (x2, _mm_add_ps (_mm_set1_ps (3150.0f),
                                                                    _mm_mul_ps (x2, _mm_set1_ps (28.0f)))))));
        return _mm_min_ps (_mm_max_ps (_mm_div_ps (num, den), _mm_set1_ps (-1.0f)), _mm_set1_ps (1.0f));
    }

    __m128 low = _mm_setzero_ps(), band = _mm_setzero_ps();
#else
    static float lane (const float (&v)[2], int index) noexcept
    {
        return v[index];
    }
    float low[2]{}, band[2]{};
#endif
};

/** sin(x) for 0 <= x <= 1.4 (the filter coefficient's range), within 1e-6. */
inline float sinSmall (float x) noexcept
{
    return fastmath::sinSeries (x);
}

/** sin(2 pi x) for finite x in turns (|x| < 2^52), within 1e-9: range reduction to a quarter turn,
    then an odd series to x^13. The FM voices take three or four of these per sample, where
    std::sin would be most of their cost. */
inline double sinTurns (double x) noexcept
{
    // Nearest whole turn by a truncating cast, which compiles to one instruction.
    double t = x - (double) (long long) (x + (x >= 0.0 ? 0.5 : -0.5)); // -0.5 .. 0.5
    if (t > 0.25)
        t = 0.5 - t;
    else if (t < -0.25)
        t = -0.5 - t;
    const double y = t * 6.283185307179586; // -pi/2 .. pi/2
    const double y2 = y * y;
    return y
           * (1.0
              + y2
                    * (-1.0 / 6.0
                       + y2
                             * (1.0 / 120.0
                                + y2
                                      * (-1.0 / 5040.0
                                         + y2 * (1.0 / 362880.0 + y2 * (-1.0 / 39916800.0 + y2 / 6227020800.0))))));
}

/** A slow sine swept by a fixed angle per sample: setStep() once, start() with one library call,
    then a rotation per step. Within 1e-11 of std::sin over 65536 steps; restart it at least that
    often (every block). */
class SineSweep
{
public:
    /** The angle each advance() adds. */
    void setStep (double stepAngle) noexcept
    {
        stepSin = std::sin (stepAngle);
        stepCos = std::cos (stepAngle);
    }
    /** Angle of the next value(). */
    void start (double angle) noexcept
    {
        sinValue = std::sin (angle);
        cosValue = std::cos (angle);
    }
    double value() const noexcept { return sinValue; }
    void advance() noexcept
    {
        const double nextSin = sinValue * stepCos + cosValue * stepSin;
        cosValue = cosValue * stepCos - sinValue * stepSin;
        sinValue = nextSin;
    }

private:
    double sinValue = 0.0, cosValue = 1.0, stepSin = 0.0, stepCos = 1.0;
};

} // namespace tolva::kavel::oscmath
