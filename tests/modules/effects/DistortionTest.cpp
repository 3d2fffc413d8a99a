/*
 * Feeds sines and noise through a distortion state and measures what comes out: harmonic level,
 * peak, lag, and band levels. A test prepares a state at the render rate, wraps it in a routine
 * and passes that to the block renderer along with the inputs. The state carries filters,
 * smoothers and crossfades from one render to the next, so tests that need continuity render again
 * on the same state and pass a start index that keeps the source running without a jump. Tests
 * that compare settings take a new state for each one.
 */
#include "EffectRig.h"

#include "support/AudioMeasure.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
// drive, bias, punch, tone, lowcut, sub, mix
EffectInputs distortionInputs (double rate, float drive, int mode, float mix = 1.0f, float tone = 1.0f)
{
    return effectInputs (rate, {drive, 0.5f, 0.0f, tone, 0.0f, 0.0f, mix}, mode);
}

// The routine holds a reference, so the state must outlive it, and several routines made from one
// state all continue the same history.
EffectRoutine distortion (DistortionState& s)
{
    return [&s] (float* l, float* r, int n, const EffectInputs& in) { s.processDistortion (l, r, n, in); };
}

/** Level of harmonics 2..6 relative to the fundamental, dB. */
double harmonicsDb (const juce::AudioBuffer<float>& b, double rate, double hz, int from)
{
    // Decibels cannot be added directly, so each harmonic is turned into power, summed, and turned
    // back: two harmonics at -20 dB give 0.01 + 0.01 = 0.02, or about -17 dB. bandDb floors each
    // level, so the logarithm never sees zero.
    double power = 0.0;
    for (int h = 2; h <= 6; ++h)
        power += std::pow (10.0, bandDb (b, 0, rate, hz * h, from) / 10.0);
    return 10.0 * std::log10 (power) - bandDb (b, 0, rate, hz, from);
}
} // namespace

TEST (Distortion, EveryCharacterAddsHarmonicsAndStaysBounded)
{
    const double rate = 48000.0;
    for (int mode = 0; mode < DistortionEngine::numModes; ++mode)
    {
        double clean = 0.0, driven = 0.0;
        for (float drive : {0.0f, 0.7f})
        {
            DistortionState state;
            state.prepare (rate, 256);
            auto in = distortionInputs (rate, drive, mode);
            // One second is rendered but harmonics are measured from sample 12000, which leaves a
            // quarter of a second for the start to settle. The peak and sample checks below still
            // cover the whole output.
            const auto out = renderEffect (distortion (state), in, sine (220.0, rate, 0.4f), 48000);
            (drive == 0.0f ? clean : driven) = harmonicsDb (out, rate, 220.0, 12000);
            EXPECT_LE (measure::peakAll (out), 1.1765f) << mode;
            EXPECT_TRUE (measure::checkSamples (out).ok) << mode;
        }
        EXPECT_GT (driven, -20.0) << mode;
        // Some harmonics may be present even at drive 0, so the driven level has to beat both a
        // fixed floor and the same mode's own undriven level.
        EXPECT_GT (driven, clean + 3.0) << mode;
    }
}

TEST (Distortion, TheOversampledPathIsCleanAndAlignedWithTheDryPath)
{
    // Soft at drive 0 on a quiet tone is almost linear (gain 1.05 up, 1 down), and the wet path lags the
    // input by about the dry path's three samples, so a half mix does not comb.
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        DistortionState state;
        state.prepare (rate, 256);
        auto in = distortionInputs (rate, 0.0f, DistortionEngine::soft);
        const auto source = sine (1000.0, rate, 0.05f);
        const auto out = renderEffect (distortion (state), in, source, (int) rate);
        // 1.025 is the middle of the possible gains 1 and 1.05. The latter is +0.42 dB and the
        // middle +0.21 dB, so the 0.3 dB tolerance takes in both ends.
        EXPECT_NEAR (bandDb (out, 0, rate, 1000.0, (int) (rate / 2)), measure::toDb (0.05f * 1.025f), 0.3) << rate;

        int bestLag = -1;
        double best = -1.0e9;
        // Finds the delay by correlation: the lag at which the shifted source best matches the
        // output wins. Twelve lags are far less than one period of 1 kHz (44.1 samples at the
        // lowest rate), so a second peak cannot be picked by mistake.
        for (int lag = 0; lag < 12; ++lag)
        {
            double sum = 0.0;
            for (int i = (int) (rate / 2); i < (int) rate - 16; ++i)
                sum += (double) out.getSample (0, i) * source (i - lag, 0);
            if (sum > best)
                best = sum, bestLag = lag;
        }
        EXPECT_NEAR (bestLag, DistortionEngine::dryDelay, 1) << rate;
    }
}

TEST (Distortion, MixZeroPassesTheInputAndMixOneIsFullyWet)
{
    const double rate = 48000.0;
    const auto source = noise (0.3f);
    {
        DistortionState state;
        state.prepare (rate, 256);
        auto in = distortionInputs (rate, 0.8f, DistortionEngine::fuzz, 0.0f);
        const auto out = renderEffect (distortion (state), in, source, 4800);
        // Exact equality from sample 0 leaves no room for a start-up ramp either.
        for (int i = 0; i < 4800; ++i)
            ASSERT_EQ (out.getSample (1, i), source (i, 1)) << i; // no delay, no change
    }
    {
        // Mix moves from 1 to 0 over time; once smoothed below 0.0005 the input passes undelayed.
        DistortionState state;
        state.prepare (rate, 256);
        auto in = distortionInputs (rate, 0.8f, DistortionEngine::fuzz, 1.0f);
        renderEffect (distortion (state), in, source, 4800);
        in.knobs[DistortionEngine::mixKnob] = 0.0f;
        // Starting at 4800 continues the noise where the first render stopped, so output sample i
        // belongs to source index 4800 + i. Sample 100 must still differ because the mix is on its
        // way down; by sample 8000, about 167 ms later, it must have arrived.
        const auto out = renderEffect (distortion (state), in, source, 9600, 256, 4800);
        EXPECT_NE (out.getSample (0, 100), source (4900, 0));
        for (int i = 8000; i < 9600; ++i)
            ASSERT_EQ (out.getSample (0, i), source (4800 + i, 0)) << i;
    }
}

TEST (Distortion, ToneLowcutAndSubShapeTheSpectrum)
{
    const double rate = 48000.0;
    const auto render = [&] (std::initializer_list<float> knobs, double hz)
    {
        DistortionState state;
        state.prepare (rate, 256);
        auto in = effectInputs (rate, knobs, DistortionEngine::overdrive);
        return renderEffect (distortion (state), in, sine (hz, rate, 0.3f), 48000);
    };
    // drive, bias, punch, tone, lowcut, sub, mix
    const auto open = render ({0.5f, 0.5f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f}, 300.0);
    const auto dark = render ({0.5f, 0.5f, 0.0f, 0.3f, 0.0f, 0.0f, 1.0f}, 300.0);
    // 2700 Hz is the ninth harmonic of the 300 Hz input, so it is there only because of the
    // distortion and shows what the tone knob takes away.
    EXPECT_LT (bandDb (dark, 0, rate, 2700.0, 12000), bandDb (open, 0, rate, 2700.0, 12000) - 10.0);

    const auto full = render ({0.3f, 0.5f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f}, 50.0);
    const auto cut = render ({0.3f, 0.5f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f}, 50.0); // 480 Hz low-cut
    EXPECT_LT (bandDb (cut, 0, rate, 50.0, 12000), bandDb (full, 0, rate, 50.0, 12000) - 15.0);

    // The low-cut stays fully up, so the 50 Hz level that returns compared with the previous
    // render is due to the sub knob alone.
    const auto withSub = render ({0.3f, 0.5f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f}, 50.0);
    EXPECT_GT (bandDb (withSub, 0, rate, 50.0, 12000), bandDb (cut, 0, rate, 50.0, 12000) + 10.0);
}

TEST (Distortion, ACharacterChangeCrossfadesOverTheTransitionOrSwitchesAtOnce)
{
    const double rate = 48000.0;
    const auto source = sine (220.0, rate, 0.4f);
    {
        DistortionState state;
        state.prepare (rate, 240);
        auto in = distortionInputs (rate, 0.6f, DistortionEngine::soft);
        renderEffect (distortion (state), in, source, 4800, 240);
        in.subMode = DistortionEngine::fold;
        // The renders after the change add up to 240 + 21120 + 240 = 21600 samples. The second
        // ends one block short of the full transition and must still be fading; the third
        // completes it.
        renderEffect (distortion (state), in, source, 240, 240, 4800);
        EXPECT_TRUE (state.isCrossfading());
        renderEffect (distortion (state), in, source, 21600 - 480, 240, 5040); // 450 ms at 48 kHz: 21600 samples
        EXPECT_TRUE (state.isCrossfading());
        renderEffect (distortion (state), in, source, 240, 240, 5040 + 21120);
        EXPECT_FALSE (state.isCrossfading());
    }
    {
        DistortionState state;
        state.prepare (rate, 240);
        auto in = distortionInputs (rate, 0.6f, DistortionEngine::soft);
        in.transitionMs = 0.0f;
        renderEffect (distortion (state), in, source, 4800, 240);
        in.subMode = DistortionEngine::fold;
        renderEffect (distortion (state), in, source, 240, 240, 4800);
        EXPECT_FALSE (state.isCrossfading());
    }
}
