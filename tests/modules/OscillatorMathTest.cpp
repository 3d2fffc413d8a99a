/*
 * Measures fast oscillator math against slower references worked out in the tests. Approximations
 * are swept over a range and held to a largest absolute error against the std functions. Routines
 * that handle two channels or lanes at once must instead equal a scalar computation exactly, so
 * those references repeat the same float operations in the same order. The filter and waveform
 * references also keep their own copy of the state from the same start values, and both copies
 * must advance in step.
 */
#include "modules/OscillatorMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

using namespace tolva::kavel::oscmath;

namespace
{
struct CurveCase
{
    // Becomes part of the test's name through the generator below, so it must be unique and use
    // only letters, digits and underscores.
    const char* name;
    double from, to;
    double bound;
    std::function<double (double)> fast, exact;
};

class FastCurve : public ::testing::TestWithParam<CurveCase>
{
};
} // namespace

TEST_P (FastCurve, StaysWithinItsStatedErrorOfTheLibraryCallOverItsRange)
{
    const auto& c = GetParam();
    // Gives 200001 points, both ends included; from -3 to 3 they lie 0.00003 apart.
    constexpr int steps = 200000;
    double worst = 0.0, worstAt = c.from;
    for (int i = 0; i <= steps; ++i)
    {
        const double x = c.from + (c.to - c.from) * i / steps;
        const double error = std::abs (c.fast (x) - c.exact (x));
        if (error > worst)
            worst = error, worstAt = x;
    }
    EXPECT_LE (worst, c.bound) << c.name << " at " << worstAt;
}

// The tanh and small-sine references round x to float first, so the error measured is that of the
// function and not of its narrowed argument. Far out, the reference drops the million whole turns
// before scaling: near 6.3 million radians neighbouring doubles are about 9e-10 apart, too coarse
// beside the 1e-9 bound.
INSTANTIATE_TEST_SUITE_P (
    Curves, FastCurve,
    ::testing::Values (CurveCase{"tanhNearZero", -3.0, 3.0, 2.0e-5,
                                 [] (double x) { return (double) fastTanh ((float) x); },
                                 [] (double x) { return std::tanh ((double) (float) x); }},
                       CurveCase{"tanhEverywhere", -12.0, 12.0, 1.0e-4,
                                 [] (double x) { return (double) fastTanh ((float) x); },
                                 [] (double x) { return std::tanh ((double) (float) x); }},
                       CurveCase{"sinSmall", 0.0, 1.4, 1.0e-6, [] (double x) { return (double) sinSmall ((float) x); },
                                 [] (double x) { return std::sin ((double) (float) x); }},
                       // Oscillator phases in periods: the first cycles, wrap points, and a phase far from zero.
                       CurveCase{"sinTurns", 0.0, 3.0, 1.0e-9, [] (double t) { return sinTurns (t); },
                                 [] (double t) { return std::sin (2.0 * M_PI * t); }},
                       CurveCase{"sinTurnsFarOut", 1.0e6, 1.0e6 + 1.0, 1.0e-9, [] (double t) { return sinTurns (t); },
                                 [] (double t) { return std::sin (2.0 * M_PI * (t - 1.0e6)); }}),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (SineSweep, FollowsTheLibrarySineOverALongBlockAtAudioAndSweepRates)
{
    for (const double step : {2.4 / 44100.0, 2.4 / 8000.0, 0.3})
    {
        SineSweep sweep;
        const double start = 5.3;
        sweep.setStep (step);
        sweep.start (start);
        double worst = 0.0;
        for (int k = 0; k < 65536; ++k)
        {
            // The reference is computed afresh from k, so it gathers no error from step to step
            // and drift in the sweep shows. Reading value() before advance() makes k = 0 the start
            // angle itself.
            worst = std::max (worst, std::abs (sweep.value() - std::sin (start + k * step)));
            sweep.advance();
        }
        EXPECT_LE (worst, 1.0e-11) << "step " << step;
    }
}

TEST (StereoSvf, GivesTheScalarFilterSamplesOnEachChannelIncludingDeepSaturation)
{
    struct Setting
    {
        float f, damping, drive;
    };
    // One gentle setting, and one with little damping and inputs up to 8 that push the tanh into
    // its flat part.
    for (const auto [f, damping, drive] : {Setting{0.05f, 1.85f, 1.0f}, Setting{0.82f, 0.1f, 8.0f}})
    {
        StereoSvf filter;
        filter.load (0.1f, -0.2f, -0.3f, 0.4f);
        float low[2] = {0.1f, -0.3f}, band[2] = {-0.2f, 0.4f};
        for (int i = 0; i < 20000; ++i)
        {
            // Different signals per channel, so a swapped or shared lane shows.
            const float in[2] = {drive * (float) std::sin (0.013 * i),
                                 drive * (2.0f * (float) ((i * 37) % 101) / 101.0f - 1.0f)};
            float out[2];
            filter.process (in[0], in[1], f, damping, out[0], out[1]);
            for (int c = 0; c < 2; ++c)
            {
                // Order matters: band is computed from the previous low, then low takes in the new
                // band. Equality is exact, so regrouping these float operations can break the
                // test.
                band[c] = fastTanh (band[c] + f * (in[c] - low[c] - damping * band[c]));
                low[c] += f * band[c];
                ASSERT_EQ (out[c], low[c]) << "channel " << c << " sample " << i << " f " << f;
            }
        }
        float lowL, bandL, lowR, bandR;
        // The outputs expose only the low state, so the final band values are checked through
        // store().
        filter.store (lowL, bandL, lowR, bandR);
        EXPECT_EQ (lowL, low[0]);
        EXPECT_EQ (bandL, band[0]);
        EXPECT_EQ (lowR, low[1]);
        EXPECT_EQ (bandR, band[1]);
    }
}

TEST (BlepPairs, GiveTheScalarWavesAndPhasesOnBothLanesThroughManyWraps)
{
    struct Pair
    {
        const char* name;
        std::function<void (double*, double, double, float*)> pair;
        std::function<double (double, double)> scalar;
    };
    const Pair pairs[] = {
        {"saw", [] (double* p, double a, double b, float* out) { sawBlepPair (p, a, b, out); },
         [] (double t, double dt) { return sawBlep (t, dt); }},
        // Widths near both ends put the falling edge next to the wrap.
        {"pulse", [] (double* p, double a, double b, float* out) { pulseBlepPair (p, a, b, 0.3, out); },
         [] (double t, double dt) { return pulseBlep (t, dt, 0.3); }},
        {"narrowPulse", [] (double* p, double a, double b, float* out) { pulseBlepPair (p, a, b, 0.01, out); },
         [] (double t, double dt) { return pulseBlep (t, dt, 0.01); }},
        {"widePulse", [] (double* p, double a, double b, float* out) { pulseBlepPair (p, a, b, 0.995, out); },
         [] (double t, double dt) { return pulseBlep (t, dt, 0.995); }},
    };
    for (const auto& kind : pairs)
        // Unequal increments, so a wrap often falls in one lane only; the last pair runs near Nyquist.
        for (const auto [dtA, dtB] : {std::pair{0.0051, 0.0049}, std::pair{0.013, 0.2}, std::pair{0.45, 0.31}})
        {
            // With the first increments lane 0 wraps at once: 0.999 + 0.0051 = 1.0041, leaving
            // 0.0041. Lane 1 needs 129 steps of 0.0049 to get from 0.37 past 1.
            double pair[2] = {0.999, 0.37}, scalar[2] = {0.999, 0.37};
            const double dt[2] = {dtA, dtB};
            for (int i = 0; i < 20000; ++i)
            {
                float out[2];
                // Writes samples for the phases as they stand on entry and moves both phases on in
                // place, so the scalar sample below is taken before its phase is stepped.
                kind.pair (pair, dtA, dtB, out);
                for (int k = 0; k < 2; ++k)
                {
                    ASSERT_EQ (out[k], (float) kind.scalar (scalar[k], dt[k]))
                        << kind.name << " lane " << k << " sample " << i;
                    scalar[k] += dt[k];
                    // One subtraction is enough because each increment is below 1.
                    if (scalar[k] >= 1.0)
                        scalar[k] -= 1.0;
                    ASSERT_EQ (pair[k], scalar[k]) << kind.name << " lane " << k << " sample " << i;
                }
            }
        }
}

TEST (PanSum, AddsEachSideInIndexOrderLikeTheScalarLoop)
{
    std::mt19937 random (7);
    std::uniform_real_distribution<float> gain (-0.05f, 0.35f), signal (-1.0f, 1.0f);
    float gains[10];
    float in[5];
    for (int round = 0; round < 1000; ++round)
    {
        for (auto& g : gains)
            g = gain (random);
        for (auto& x : in)
            x = signal (random);
        float left = 0.0f, right = 0.0f, expectLeft = 0.0f, expectRight = 0.0f;
        panSum<5> (in, gains, left, right);
        for (int k = 0; k < 5; ++k)
        {
            // Gains are interleaved left, right for each input. Float addition depends on order,
            // so exact equality pins the sum to index order.
            expectLeft += gains[2 * k] * in[k];
            expectRight += gains[2 * k + 1] * in[k];
        }
        ASSERT_EQ (left, expectLeft) << round;
        ASSERT_EQ (right, expectRight) << round;
    }
}

TEST (OscillatorMath, SinTurnsMatchesTheLibrarySineOnEitherSideOfZeroAndFarOut)
{
    // The FM carrier is read at its phase plus a modulation offset of several turns either way.
    double worst = 0.0;
    for (double x = -3.0; x <= 3.0; x += 0.000731)
        worst = std::max (worst, std::abs (sinTurns (x) - std::sin (2.0 * M_PI * x)));
    // Mostly quarter and half turns, where the sine peaks or crosses zero, plus two points a
    // million turns out; all are exact in binary.
    for (double x : {0.25, -0.25, 0.5, -0.5, 0.75, 1.0e6 + 0.25, -1.0e6 - 0.125})
        worst = std::max (worst, std::abs (sinTurns (x) - std::sin (2.0 * M_PI * x)));
    EXPECT_LT (worst, 1.0e-9);
}
