/*
 * Renders synthetic signals through a SpaceReverbState and checks decay times, levels, onsets and
 * sample steps in the output. A test prepares a state, adjusts the inputs from spaceInputs, wraps
 * the state with spaceRoutine and passes both to renderEffect, then measures the returned buffer.
 * The state must be prepared before its first render, and it keeps its tail between renders. Tests
 * that render one state several times therefore pass the running sample position as the last
 * argument, so the source carries on where it left off.
 */
#include "EffectRig.h"

#include "support/AudioMeasure.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
// decay, size, warp, predelay, shimmer, damp, lowcut, mod, mix
EffectInputs spaceInputs (double rate, float decay, float mix, int mode = SpaceParams::hall)
{
    // Predelay and shimmer start at zero so that a test hears them only if it turns them up. Tests
    // overwrite single knobs by their place in this list, counted from 0: 2 is warp, 3 predelay, 4
    // shimmer, 5 damp and 6 low-cut. Reordering the list would silently redirect those writes.
    return effectInputs (rate, {decay, 0.64f, 0.58f, 0.0f, 0.0f, 0.38f, 0.2f, 0.36f, mix}, mode);
}

// The routine holds a reference, so the state must outlive it. Two routines made from the same
// state continue the same tail.
EffectRoutine spaceRoutine (SpaceReverbState& state)
{
    return [&state] (float* l, float* r, int n, const EffectInputs& in) { state.processSpace (l, r, n, in); };
}

/** A short noise burst at the start, then silence. */
SignalSource burst (double rate, double seconds = 0.05)
{
    const auto n = noise (0.5f);
    // The length is set in seconds so the burst lasts equally long at any rate: 0.05 s is 2400
    // samples at 48 kHz and 4800 at 96 kHz.
    const auto end = (int64_t) (seconds * rate);
    return [=] (int64_t i, int c) { return i < end ? n (i, c) : 0.0f; };
}

/** T60 in seconds from the slope of the level (dB per second) fitted over [from, to) seconds. */
double fittedT60 (const juce::AudioBuffer<float>& b, double rate, double from, double to)
{
    // Hops of 50 ms put the curve's points at practically the same times at every rate, so fits at
    // different rates can be compared.
    const int hop = (int) (0.05 * rate);
    const auto curve = measure::levelCurve (b.getReadPointer (0), b.getNumSamples(), hop);
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int count = 0;
    for (size_t k = 0; k < curve.size(); ++k)
    {
        const double t = (double) k * hop / rate;
        if (t < from || t >= to)
            continue;
        const double y = measure::toDb (curve[k]);
        sx += t, sy += y, sxx += t * t, sxy += t * y, ++count;
    }
    // Least-squares slope of level against time. The window must hold at least two points, or the
    // denominator has no spread in time to divide by.
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
    // A slope of -30 dB per second gives 2 s. A level that holds or rises has no T60, so a huge
    // value stands in and fails any comparison with a finite time.
    return slope < 0.0 ? -60.0 / slope : 1.0e9;
}

double t60OfDecay (double decay)
{
    // The expected T60 in seconds for a decay knob from 0 to 1: 0.38 s at 0, about 1.36 s at 0.3,
    // 4.07 s at 0.5 and 95 s at 1.
    return 0.38 * std::pow (250.0, std::pow (decay, 1.22));
}
} // namespace

TEST (SpaceReverb, TheTailFollowsTheDecayTimeAtEveryRate)
{
    // Warp 1 mixes the lines through the lossless Hadamard matrix alone, so the line gains set the T60.
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (float decay : {0.3f, 0.5f})
        {
            SpaceReverbState state;
            state.prepare (rate, 512);
            auto in = spaceInputs (rate, decay, 1.0f);
            in.knobs[2] = 1.0f;
            const auto out = renderEffect (spaceRoutine (state), in, burst (rate), (int) (2.5 * rate), 512);
            // The fit starts well after the 0.05 s burst has ended and stops short of the render's
            // end. The tolerance is a quarter of the expected time, about 0.34 s at decay 0.3.
            EXPECT_NEAR (fittedT60 (out, rate, 0.4, 2.4), t60OfDecay (decay), 0.25 * t60OfDecay (decay))
                << rate << " decay " << decay;
        }
}

TEST (SpaceReverb, TheTailGrowsWithDecayAndIsTheSameAtEveryRate)
{
    // At the default warp the blend with the unmixed lines shortens every tail, but the order holds.
    std::vector<double> byRate;
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        std::vector<double> byDecay;
        for (float decay : {0.1f, 0.4f, 0.8f})
        {
            SpaceReverbState state;
            state.prepare (rate, 256);
            auto in = spaceInputs (rate, decay, 1.0f, SpaceParams::plate);
            const auto out = renderEffect (spaceRoutine (state), in, burst (rate), (int) (1.5 * rate));
            byDecay.push_back (fittedT60 (out, rate, 0.2, 1.4));
        }
        EXPECT_LT (byDecay[0], byDecay[1]) << rate;
        EXPECT_LT (byDecay[1], byDecay[2]) << rate;
        // Only the middle decay, 0.4, is compared across rates. Entries follow the loop order, so
        // index 1 is 48 kHz, the yardstick for the other two.
        byRate.push_back (byDecay[1]);
    }
    EXPECT_NEAR (byRate[0], byRate[1], 0.1 * byRate[1]);
    EXPECT_NEAR (byRate[2], byRate[1], 0.1 * byRate[1]);
}

TEST (SpaceReverb, FreezeMutesTheInputAndHoldsTheTailLevel)
{
    const double rate = 48000.0;
    SpaceReverbState state;
    state.prepare (rate, 256);
    auto in = spaceInputs (rate, 0.5f, 1.0f);
    const auto n = noise (0.3f);
    const auto tone = sine (1000.0, rate, 0.6f);
    // Noise for a second, then freeze; from 1.2 s a loud tone plays into the frozen reverb.
    const SignalSource source = [&] (int64_t i, int c)
    { return i < 48000 ? n (i, c) : (i > 57600 ? tone (i, c) : 0.0f); };
    const auto out = renderEffect (spaceRoutine (state), in, source, 6 * 48000, 256, 0,
                                   [] (int64_t at, EffectInputs& e) { e.frozen = at >= 48000; });

    // Both windows lie after the freeze at 1 s: early covers 2.0 to 2.5 s, late 5 to 6 s. The
    // floor on early matters because two silent windows would also have equal levels.
    const float early = measure::rms (out, 0, (int) (2.0 * rate), (int) (0.5 * rate));
    const float late = measure::rms (out, 0, (int) (5.0 * rate), (int) (1.0 * rate));
    EXPECT_GT (early, 0.01f);
    EXPECT_NEAR (measure::toDb (late), measure::toDb (early), 2.0); // held: unfrozen, decay 0.5 falls ~40 dB by then
    // The tone never enters: its band stays far below the held noise.
    EXPECT_LT (bandDb (out, 0, rate, 1000.0, (int) (4.0 * rate)), measure::toDb (late) - 12.0);
    EXPECT_TRUE (measure::checkSamples (out).ok);
}

TEST (SpaceReverb, FreezingSilenceStaysSilentAndHighDecayHoldsWithoutFreezing)
{
    const double rate = 48000.0;
    {
        SpaceReverbState state;
        state.prepare (rate, 256);
        auto in = spaceInputs (rate, 0.5f, 1.0f);
        in.frozen = true;
        const auto out = renderEffect (spaceRoutine (state), in, {}, 2 * 48000);
        // Exact zero, not merely quiet: a frozen loop would hold any stray offset or noise
        // indefinitely.
        EXPECT_EQ (measure::peakAll (out), 0.0f);
    }
    {
        SpaceReverbState state;
        state.prepare (rate, 256);
        // By t60OfDecay this setting lasts about 89 s, so the line gains alone cost roughly 2 dB
        // over the three seconds between the windows below.
        auto in = spaceInputs (rate, 0.99f, 1.0f);
        // Warp 1, no damping and the lowest low-cut: only the line gains decide the decay.
        in.knobs[2] = 1.0f;
        in.knobs[5] = 0.0f;
        in.knobs[6] = 0.0f;
        const auto out = renderEffect (spaceRoutine (state), in, burst (rate), 5 * 48000);
        const float at1 = measure::rms (out, 0, 48000, 24000);
        // The limit used below is 60 × 3 / 40 = 4.5 dB, and it works both ways, so a tail that
        // grows by more fails too.
        const float at4 = measure::rms (out, 0, 4 * 48000, 24000);
        EXPECT_GT (at1, 0.002f);
        // Held: over three seconds it loses no more than a T60 of 40 s would (interpolation and DC blocking cost a
        // little).
        EXPECT_NEAR (measure::toDb (at4), measure::toDb (at1), 4.5);
    }
}

TEST (SpaceReverb, MixZeroIsTheInputAndMixOneIsOnlyTheReverb)
{
    const double rate = 48000.0;
    const auto source = noise (0.4f);
    {
        SpaceReverbState state;
        state.prepare (rate, 256);
        auto in = spaceInputs (rate, 0.6f, 0.0f);
        const auto out = renderEffect (spaceRoutine (state), in, source, 4800);
        // The comparison is bit-exact, so even a trace of reverb or a rounding gain on the dry
        // path fails. ASSERT stops at the first differing sample instead of reporting thousands.
        for (int i = 0; i < 4800; ++i)
            ASSERT_EQ (out.getSample (0, i), source (i, 0)) << i;
    }
    {
        SpaceReverbState state;
        state.prepare (rate, 256);
        auto in = spaceInputs (rate, 0.6f, 1.0f);
        const SignalSource impulse = [] (int64_t i, int) { return i == 0 ? 1.0f : 0.0f; };
        const auto out = renderEffect (spaceRoutine (state), in, impulse, 9600);
        EXPECT_EQ (measure::peakAll (out, 0, 32), 0.0f); // no dry impulse: the network's shortest path is longer
        // Guards the check above, which a reverb with no output at all would pass.
        EXPECT_GT (measure::peakAll (out, 32), 0.001f);
    }
}

TEST (SpaceReverb, PredelayDelaysTheTailByAQuarterSecondAtFullScale)
{
    const double rate = 48000.0;
    // Returns the time from the impulse to the first sample above 1e-4. Comparing two such times
    // cancels the network's own shortest path and leaves just the predelay.
    const auto onsetAfterImpulse = [&] (float predelay)
    {
        SpaceReverbState state;
        state.prepare (rate, 256);
        auto in = spaceInputs (rate, 0.5f, 1.0f);
        in.knobs[3] = predelay;
        const int impulseAt = 24000; // the smoothed predelay has settled by then
        const SignalSource impulse = [=] (int64_t i, int) { return i == impulseAt ? 1.0f : 0.0f; };
        const auto out = renderEffect (spaceRoutine (state), in, impulse, 48000);
        const float* x = out.getReadPointer (0);
        for (int i = impulseAt; i < out.getNumSamples(); ++i)
            if (std::abs (x[i]) > 1.0e-4f)
                return (double) (i - impulseAt) / rate;
        // With no onset found, the huge value makes the 0.1 s comparison fail, even if both runs
        // stay silent.
        return 1.0e9;
    };
    const double none = onsetAfterImpulse (0.0f);
    // Full scale is 0.25 s, so 0.4 gives 0.1 s. The tolerance of 2 ms is 96 samples.
    EXPECT_NEAR (onsetAfterImpulse (0.4f) - none, 0.1, 0.002);
    EXPECT_NEAR (onsetAfterImpulse (0.002f), none, 1.0e-9); // below 0.003 the pre-delay is bypassed
}

TEST (SpaceReverb, ShimmerAddsTheShiftedOctaveOnlyWhenTurnedUp)
{
    const double rate = 48000.0;
    struct Case
    {
        int mode;
        double shiftedHz;
    };
    // Hall shifts the 440 Hz tone an octave up, voidMode an octave down, so the band to watch
    // depends on the mode.
    for (const auto c : {Case{SpaceParams::hall, 880.0}, Case{SpaceParams::voidMode, 220.0}})
    {
        double level[2] = {};
        for (int on = 0; on < 2; ++on)
        {
            SpaceReverbState state;
            state.prepare (rate, 256);
            auto in = spaceInputs (rate, 0.5f, 1.0f, c.mode);
            // The low setting is slightly above zero, so a barely opened knob must also stay more
            // than 10 dB below the full one.
            in.knobs[4] = on ? 1.0f : 0.008f;
            const auto out = renderEffect (spaceRoutine (state), in, sine (440.0, rate, 0.3f), 3 * 48000);
            level[on] = bandDb (out, 0, rate, c.shiftedHz, 48000);
        }
        EXPECT_GT (level[1], level[0] + 10.0) << c.mode;
    }
}

TEST (SpaceReverb, AChangeOfCharacterMorphsOverTheTransitionOrSwitchesAtOnce)
{
    const double rate = 48000.0;
    const auto source = sine (220.0, rate, 0.3f);
    {
        SpaceReverbState state;
        state.prepare (rate, 240);
        auto in = spaceInputs (rate, 0.5f, 0.58f, SpaceParams::hall);
        // The output is dropped; this render only fills the state with a tail for the morph to
        // carry.
        renderEffect (spaceRoutine (state), in, source, 24000, 240);
        in.subMode = SpaceParams::plate;
        const auto out = renderEffect (spaceRoutine (state), in, source, 240, 240, 24000);
        EXPECT_TRUE (state.isMorphing());
        EXPECT_EQ (state.getPlayedMode(), SpaceParams::plate);
        // The new engine fades in over 21600 samples; the old tail lasts at most max (0.42 × rate,
        // 1.85 × 21600) = 39960 samples and ends sooner once it is quiet.
        renderEffect (spaceRoutine (state), in, source, 21120 - 240, 240, 24240);
        EXPECT_TRUE (state.isMorphing());
        // This brings the total since the change to 240 + 20880 + 19080 = 40200 samples, one block
        // past the longest possible tail of 39960.
        renderEffect (spaceRoutine (state), in, source, 39960 - 21120 + 240, 240, 45120);
        EXPECT_FALSE (state.isMorphing());
        EXPECT_TRUE (measure::checkSamples (out).ok);
    }
    {
        SpaceReverbState state;
        state.prepare (rate, 240);
        auto in = spaceInputs (rate, 0.5f, 0.58f, SpaceParams::hall);
        // Half a millisecond is 24 samples, a tenth of a block, and takes the immediate switch
        // instead of the morph.
        in.transitionMs = 0.5f;
        renderEffect (spaceRoutine (state), in, source, 24000, 240);
        const float before = measure::rms (renderEffect (spaceRoutine (state), in, source, 2400, 240, 24000), 0);
        in.subMode = SpaceParams::room;
        const auto after = renderEffect (spaceRoutine (state), in, source, 2400, 240, 26400);
        EXPECT_FALSE (state.isMorphing());
        EXPECT_EQ (state.getPlayedMode(), SpaceParams::room);
        EXPECT_GT (measure::rms (after, 0), 0.5f * before); // the same engine carries its tail on
    }
}

TEST (SpaceReverb, TheMorphHasNoClick)
{
    const double rate = 48000.0;
    const auto source = sine (220.0, rate, 0.3f);
    SpaceReverbState state;
    state.prepare (rate, 256);
    auto in = spaceInputs (rate, 0.6f, 0.7f, SpaceParams::massive);
    const auto before = renderEffect (spaceRoutine (state), in, source, 48000);
    in.subMode = SpaceParams::room;
    // One second covers the whole morph at the default transition, including the old tail's 39960
    // samples at most.
    const auto during = renderEffect (spaceRoutine (state), in, source, 48000, 256, 48000);
    const auto largestStep = [] (const juce::AudioBuffer<float>& b, int from)
    {
        float step = 0.0f;
        for (int i = from + 1; i < b.getNumSamples(); ++i)
            step = std::max (step, std::abs (b.getSample (0, i) - b.getSample (0, i - 1)));
        return step;
    };
    // The first half second of the earlier render is skipped because the reverb is still building
    // up there. The input sine moves at most about 0.0086 per sample, so an abrupt jump in the
    // output would stand out against the settled maximum.
    EXPECT_LT (largestStep (during, 0), 1.5f * largestStep (before, 24000));
}
