/*
 * Tests the delay, pitch, sweep and slicing effects that live in the shared state, each through an
 * input chosen to make its behaviour readable: sines for pitch and level, a ramp for delay time,
 * an impulse for tap times, and noise for sample-exact slices. A small adapter turns a member
 * function into a routine for the block renderer. Most tests prepare a new state, but the last two
 * depend on its history: one switches effect on a running state, the other starts without
 * preparing.
 */
#include "EffectRig.h"

#include "support/AudioMeasure.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
using Member = void (SharedEffectState::*) (float*, float*, int, const EffectInputs&) noexcept;

// Captures the state by reference and the member pointer by value. Two routines on one state
// therefore share its delay lines, which the type-change test relies on.
EffectRoutine routine (SharedEffectState& state, Member member)
{
    return [&state, member] (float* l, float* r, int n, const EffectInputs& in) { (state.*member) (l, r, n, in); };
}

/** Fundamental of one channel from `from` on. */
double pitchOf (const juce::AudioBuffer<float>& b, int channel, double rate, int from, int length)
{
    // The search covers 30 to 3000 Hz, which must contain the expected pitch, and from + length
    // must stay inside the buffer.
    return measure::fundamentalHz (b.getReadPointer (channel, from), length, rate, 30.0, 3000.0);
}
} // namespace

TEST (Crystals, PlainPlaysAtPitchFifthAnOctaveUpAndDualSplitsTheTwo)
{
    const double rate = 48000.0;
    struct Case
    {
        int mode;
        double leftHz, rightHz;
    };
    // The mode called crystalsFifth doubles the pitch, so 330 Hz is expected at 660 Hz; the dual
    // mode puts the plain voice left and the doubled one right.
    for (const auto c :
         {Case{SharedEffectState::crystalsPlain, 330.0, 330.0}, Case{SharedEffectState::crystalsFifth, 660.0, 660.0},
          Case{SharedEffectState::crystalsDual, 330.0, 660.0}})
    {
        SharedEffectState state;
        state.prepare (rate, 256);
        auto in = effectInputs (rate, {0.4f, 0.0f, 1.0f, 1.0f}, c.mode); // no feedback, open tone, all wet
        const auto out = renderEffect (routine (state, &SharedEffectState::processCrystals), in,
                                       sine (330.0, rate, 0.2f), 2 * 48000);
        // Measuring starts at 1.25 s, when the grains have long been filled with the tone. The 2%
        // tolerance is 6.6 Hz at 330 Hz.
        EXPECT_NEAR (pitchOf (out, 0, rate, 60000, 8192), c.leftHz, 0.02 * c.leftHz) << c.mode;
        EXPECT_NEAR (pitchOf (out, 1, rate, 60000, 8192), c.rightHz, 0.02 * c.rightHz) << c.mode;
    }
}

TEST (Crystals, SyncedGrainsFollowTheTempoAndPlayBackwards)
{
    // A slow ramp in, the grains read it back: backwards reading makes the lag sweep 0..T, so the
    // mean lag is half a grain. At 120 bpm and time 0.4 (one beat) the grains are 0.5 s and 0.375 s.
    for (double rate : {44100.0, 96000.0})
    {
        SharedEffectState state;
        state.prepare (rate, 256);
        auto in = effectInputs (rate, {0.4f, 0.0f, 1.0f, 1.0f});
        in.synced = true;
        in.bpm = 120.0;
        // Scaled by the rate so that the ramp climbs 0.0048 per second at each rate. It ends at
        // 0.012, small enough for the output's tanh to stay nearly linear.
        const double slope = 1.0e-7 * 48000.0 / rate;
        const SignalSource ramp = [=] (int64_t i, int) { return (float) (slope * (double) i); };
        const int n = (int) (2.5 * rate);
        const auto out = renderEffect (routine (state, &SharedEffectState::processCrystals), in, ramp, n);
        for (int ch = 0; ch < 2; ++ch)
        {
            double lagSum = 0.0;
            // After one second of settling, the window of 1.5 s holds three grains of 0.5 s or
            // four of 0.375 s. Whole grains matter: a part of a sweep would pull the mean away
            // from half a grain.
            const int from = (int) (1.0 * rate), count = (int) (1.5 * rate) - 1;
            // Dividing by 1.15 and taking atanh undoes the output shaping and gives the ramp value
            // that was read. Its distance below the current ramp value, divided by the slope, is
            // the lag in samples.
            for (int i = from; i < from + count; ++i)
                lagSum += (slope * i - std::atanh (out.getSample (ch, i) / 1.15)) / slope;
            // Doubles the mean lag to get the grain length: 24000 samples at 96 kHz give 2 * 24000
            // / 96000 = 0.5 s.
            const double grainSeconds = 2.0 * lagSum / count / rate;
            EXPECT_NEAR (grainSeconds, ch == 0 ? 0.5 : 0.375, 0.01) << rate << " channel " << ch;
        }
    }
}

TEST (Bloom, AddsAnOctaveAboveTheDelayedInput)
{
    const double rate = 48000.0;
    SharedEffectState state;
    state.prepare (rate, 256);
    auto in = effectInputs (rate, {0.52f, 0.0f, 0.0f, 1.0f});
    const auto out =
        renderEffect (routine (state, &SharedEffectState::processBloom), in, sine (300.0, rate, 0.2f), 2 * 48000);
    const double fundamental = bandDb (out, 0, rate, 300.0, 48000);
    // 600 Hz is not in the input, so its level comes from the octave voice; it may be at most 10
    // dB below the fundamental, on either side.
    EXPECT_GT (bandDb (out, 0, rate, 600.0, 48000), fundamental - 10.0);
    EXPECT_GT (bandDb (out, 1, rate, 600.0, 48000), fundamental - 10.0);
}

TEST (Dusk, SoftensAttacksAndLeavesASteadyToneAtItsLevel)
{
    const double rate = 48000.0;
    SharedEffectState state;
    state.prepare (rate, 256);
    auto in = effectInputs (rate, {0.56f, 0.62f, 0.0f, 1.0f});
    const auto tone = sine (200.0, rate, 0.8f);
    // Silence for 100 ms, then the tone. At 200 Hz that is 20 whole cycles, so the tone enters at
    // a zero crossing and without a click of its own.
    const SignalSource hit = [&] (int64_t i, int c) { return i < 4800 ? 0.0f : tone (i, c); };
    // Six seconds let the gain recover fully before the last second is taken as the settled level.
    const auto out = renderEffect (routine (state, &SharedEffectState::processDusk), in, hit, 6 * 48000);
    const float afterAttack = measure::peak (out, 0, 4800 + 960, 4800); // 20..120 ms after the onset
    const float settled = measure::peak (out, 0, 5 * 48000, 48000);
    EXPECT_LT (afterAttack, 0.5f * settled);
    // Steady: the gain is back at 1, and warmth 0 barely filters a 200 Hz tone.
    EXPECT_NEAR (measure::toDb (settled), measure::toDb (0.8f), 0.5);
}

TEST (Prism, SweepsNotchesThroughASteadyTone)
{
    const double rate = 48000.0;
    SharedEffectState state;
    state.prepare (rate, 256);
    auto in = effectInputs (rate, {0.5f, 0.72f, 0.54f, 1.0f}); // 1.33 Hz sweep
    const auto out =
        renderEffect (routine (state, &SharedEffectState::processPrism), in, sine (1000.0, rate, 0.3f), 2 * 48000);
    // The 1 kHz tone has 48 samples per cycle, so spans of 240 and 480 samples hold whole cycles
    // and the curve follows the gain, not the waveform. The 1.9 s measured cover about two and a
    // half sweeps.
    const auto curve = measure::peakCurve (out.getReadPointer (0, 4800), out.getNumSamples() - 4800, 240, 480);
    const auto [low, high] = std::minmax_element (curve.begin(), curve.end());
    EXPECT_GT (measure::toDb (*high) - measure::toDb (*low), 6.0);
    EXPECT_TRUE (measure::checkSamples (out).ok);
}

TEST (Bounce, TapsAlternateSidesAtTheirTimesAtEveryRate)
{
    // Gravity 0: the six taps sit at 0.45 s × 0.21, 0.36, 0.468, 0.546, 0.602, 0.642; even taps left.
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        SharedEffectState state;
        state.prepare (rate, 256);
        auto in = effectInputs (rate, {0.0f, 0.0f, 1.0f, 1.0f}); // no feedback, open tone
        const SignalSource impulse = [] (int64_t i, int) { return i == 0 ? 1.0f : 0.0f; };
        const auto out =
            renderEffect (routine (state, &SharedEffectState::processBounce), in, impulse, (int) (0.4 * rate));
        // Rows are channels: left has taps 0, 2 and 4, right has 1, 3 and 5. The first is 0.45 *
        // 0.21 = 0.0945 s, and the last, 0.2889 s, falls well within the 0.4 s rendered.
        const double times[2][3] = {{0.0945, 0.2106, 0.2709}, {0.162, 0.2457, 0.2889}};
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto rises = measure::risesAfterQuiet (out.getReadPointer (ch), out.getNumSamples(), 0.02f, 200);
            // Must stop the test on a wrong count, because the loop below indexes three entries.
            ASSERT_EQ (rises.size(), 3u) << rate << " channel " << ch;
            for (size_t k = 0; k < 3; ++k)
                EXPECT_NEAR (rises[k] / rate, times[ch][k], 0.0005) << rate << " channel " << ch << " tap " << k;
        }
    }
}

TEST (Stutter, LowChanceNeverRepeatsAndFullChanceRepeatsTheFirstSlice)
{
    const double rate = 48000.0;
    const auto source = noise (0.5f);
    const int l = 1200; // rate 0: 25 ms slices
    {
        SharedEffectState state;
        state.prepare (rate, 256);
        auto in = effectInputs (rate, {0.0f, 0.04f, 0.0f, 1.0f});
        const auto out = renderEffect (routine (state, &SharedEffectState::processStutter), in, source, 48000);
        // Exact equality although the mix is 1: a slice that does not repeat passes the input
        // unchanged. A step of 7 shares no factor with 1200, so the checks land on different
        // places in successive slices.
        for (int i = 0; i < 48000; i += 7)
            ASSERT_EQ (out.getSample (0, i), source (i, 0)) << i;
    }
    struct Case
    {
        int mode;
        bool reversed;
    };
    for (const auto c : {Case{SharedEffectState::stutterPlain, false}, Case{SharedEffectState::stutterReverse, true}})
    {
        SharedEffectState state;
        state.prepare (rate, 256);
        auto in = effectInputs (rate, {0.0f, 1.0f, 0.0f, 1.0f}, c.mode);
        const auto out = renderEffect (routine (state, &SharedEffectState::processStutter), in, source, 10 * l);
        // The first boundary falls on sample l - 1; from there slice 0..l-1 plays with 24-sample edges, again and
        // again.
        for (int repeat = 0; repeat < 8; ++repeat)
            for (int j = 0; j < l; ++j)
            {
                // Converts repeat and position into an output index. The last one checked is 9 * l
                // - 2, inside the 10 * l samples rendered.
                const int at = l - 1 + repeat * l + j;
                const int read = c.reversed ? l - 1 - j : j;
                // The fade follows the read position: 0 at either end of the slice, 0.5 at sample
                // 12, and 1 from sample 24 to 1175. It is symmetric, so the same formula serves
                // forward and reverse.
                const float edge = std::clamp ((float) std::min (read, l - read - 1) / 24.0f, 0.0f, 1.0f);
                ASSERT_NEAR (out.getSample (1, at), edge * source (read, 1), 1.0e-6f) << c.mode << " at " << at;
            }
        EXPECT_TRUE (state.isStutterRepeating());
    }
}

TEST (Stutter, ChopGatesTheLiveInput)
{
    const double rate = 48000.0;
    const auto source = noise (0.5f);
    const int l = 1200;
    SharedEffectState state;
    state.prepare (rate, 256);
    auto in = effectInputs (rate, {0.0f, 1.0f, 0.0f, 1.0f}, SharedEffectState::stutterChop);
    const auto out = renderEffect (routine (state, &SharedEffectState::processStutter), in, source, 6 * l);
    for (int at = l - 1; at < 6 * l; ++at)
    {
        // Chop also starts on the first boundary, at l - 1. Sample 1199 is phase 0 and open, while
        // sample 1799 is phase 600 and drops to 0.05. The gate multiplies the current input, not a
        // stored slice.
        const int phase = (at - (l - 1)) % l;
        ASSERT_NEAR (out.getSample (0, at), (phase < l / 2 ? 1.0f : 0.05f) * source (at, 0), 1.0e-6f) << at;
    }
}

TEST (Abyss, AddsASubOctaveAndNothingAtSubZero)
{
    const double rate = 48000.0;
    const auto source = sine (110.0, rate, 0.5f);
    {
        SharedEffectState state;
        state.prepare (rate, 256);
        auto in = effectInputs (rate, {0.64f, 0.34f, 0.42f, 1.0f});
        const auto out = renderEffect (routine (state, &SharedEffectState::processAbyss), in, source, 2 * 48000);
        // Half of 110 Hz is 55 Hz. The detector must find it as the fundamental, so the sub has to
        // be strong enough to set the period.
        EXPECT_NEAR (pitchOf (out, 0, rate, 48000, 16384), 55.0, 1.0);
        EXPECT_GT (bandDb (out, 0, rate, 55.0, 24000), -20.0);
    }
    {
        SharedEffectState state;
        state.prepare (rate, 256);
        auto in = effectInputs (rate, {0.0f, 0.34f, 0.42f, 0.5f});
        const auto out = renderEffect (routine (state, &SharedEffectState::processAbyss), in, source, 4800);
        // With the first knob at 0 nothing is added, so a half mix leaves only the dry signal at
        // its equal-power gain, cos (pi / 4), or about 0.707.
        const float dry = std::cos (0.5f * fx::halfPi);
        for (int i = 0; i < 4800; i += 3)
            ASSERT_NEAR (out.getSample (0, i), dry * source (i, 0), 1.0e-6f);
    }
}

TEST (SharedEffects, DelayTypesShareTheirLinesAcrossATypeChange)
{
    // Bloom's echoes keep sounding when the node switches the same state to crystals.
    const double rate = 48000.0;
    SharedEffectState state;
    state.prepare (rate, 256);
    auto in = effectInputs (rate, {0.52f, 0.6f, 0.3f, 1.0f});
    const auto n = noise (0.4f);
    // The output is dropped; this render only fills the delay lines with a second of noise.
    renderEffect (routine (state, &SharedEffectState::processBloom), in, n, 48000);
    // An empty source renders as zeros, so whatever is heard here was already in the lines when
    // the effect changed.
    const auto after = renderEffect (routine (state, &SharedEffectState::processCrystals), in, {}, 4800);
    EXPECT_GT (measure::rms (after, 0), 0.01f);
}

TEST (SharedEffects, AnUnpreparedStateSizesItselfOnTheFirstBlock)
{
    SharedEffectState state;
    auto in = effectInputs (44100.0, {0.3f, 0.5f, 0.5f, 0.8f});
    // Crystals comes first and so meets the state unprepared; the other three follow on the same
    // state, with whatever the one before left in it.
    for (Member m : {&SharedEffectState::processCrystals, &SharedEffectState::processBloom,
                     &SharedEffectState::processBounce, &SharedEffectState::processStutter})
    {
        const auto out = renderEffect (routine (state, m), in, noise (0.3f), 4410);
        EXPECT_TRUE (measure::checkSamples (out).ok);
    }
    EXPECT_TRUE (state.isPrepared());
}
