/*
 * Measures the equaliser, compressor and utility routines against figures worked out by hand.
 * Sines give the gain at one frequency, read after the filters have settled, while utility is
 * compared sample by sample with a formula for each channel. All three run on the shared effect
 * state, which is prepared at the render rate first. Tests of the coefficient cache and of the
 * meter's fall keep one state over several renders, because what they check is what the state
 * remembers.
 */
#include "EffectRig.h"

#include "support/AudioMeasure.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
EffectRoutine eq (SharedEffectState& s)
{
    return [&s] (float* l, float* r, int n, const EffectInputs& in) { s.processEq3 (l, r, n, in); };
}
// Utility reads its switches from subMode as flag bits, so callers pass the flags as the last
// argument of effectInputs.
EffectRoutine utility (SharedEffectState& s)
{
    return [&s] (float* l, float* r, int n, const EffectInputs& in) { s.processUtility (l, r, n, in); };
}

/** Gain in dB the equaliser gives a sine at hz. */
double eqGainDb (std::initializer_list<float> knobs, double hz, double rate = 48000.0)
{
    SharedEffectState state;
    state.prepare (rate, 256);
    auto in = effectInputs (rate, knobs);
    // Renders one second and measures the second half. Taking off the input's level leaves the
    // gain: a sine that comes out at 0.5 reads -6.02 - (-12.04) = +6.02 dB.
    const auto out = renderEffect (eq (state), in, sine (hz, rate, 0.25f), (int) rate);
    return bandDb (out, 0, rate, hz, (int) (rate / 2)) - measure::toDb (0.25f);
}
} // namespace

TEST (Equaliser, EachBandMovesItsOwnRegionByUpToTwelveDecibels)
{
    struct Case
    {
        const char* what;
        std::array<float, 4> knobs;
        double hz, expectDb, toleranceDb;
    };
    // Knobs 0 to 2 are low, mid and high, where 0, 0.5 and 1 mean -12, 0 and +12 dB; knob 3 is the
    // high-pass. The expected -25.6 dB fits a slope of 12 dB per octave: 40 log10 (100 / 440) is
    // about -25.7. Tolerances are wider where a shelf has not quite reached its full gain.
    const Case cases[] = {
        {"flat at 100 Hz", {0.5f, 0.5f, 0.5f, 0.0f}, 100.0, 0.0, 0.05},
        {"flat at 1 kHz", {0.5f, 0.5f, 0.5f, 0.0f}, 1000.0, 0.0, 0.05},
        {"flat at 10 kHz", {0.5f, 0.5f, 0.5f, 0.0f}, 10000.0, 0.0, 0.05},
        {"low boost at 30 Hz", {1.0f, 0.5f, 0.5f, 0.0f}, 30.0, 12.0, 1.5},
        {"low cut at 30 Hz", {0.0f, 0.5f, 0.5f, 0.0f}, 30.0, -12.0, 1.5},
        {"low boost spares 5 kHz", {1.0f, 0.5f, 0.5f, 0.0f}, 5000.0, 0.0, 0.5},
        {"mid cut at 1150 Hz", {0.5f, 0.0f, 0.5f, 0.0f}, 1150.0, -12.0, 0.2},
        {"mid boost at 1150 Hz", {0.5f, 1.0f, 0.5f, 0.0f}, 1150.0, 12.0, 0.2},
        {"high boost at 16 kHz", {0.5f, 0.5f, 1.0f, 0.0f}, 16000.0, 12.0, 1.5},
        {"high boost spares 100 Hz", {0.5f, 0.5f, 1.0f, 0.0f}, 100.0, 0.0, 0.5},
        {"high-pass at 440 Hz cuts 100 Hz", {0.5f, 0.5f, 0.5f, 1.0f}, 100.0, -25.6, 1.5},
        {"high-pass at 440 Hz passes 4 kHz", {0.5f, 0.5f, 0.5f, 1.0f}, 4000.0, 0.0, 0.2},
        {"high-pass off at 0.02", {0.5f, 0.5f, 0.5f, 0.02f}, 30.0, 0.0, 0.05},
    };
    for (const auto& c : cases)
        EXPECT_NEAR (eqGainDb ({c.knobs[0], c.knobs[1], c.knobs[2], c.knobs[3]}, c.hz), c.expectDb, c.toleranceDb)
            << c.what;
    // The same shape at another rate.
    EXPECT_NEAR (eqGainDb ({0.5f, 0.0f, 0.5f, 0.0f}, 1150.0, 96000.0), -12.0, 0.2);
}

TEST (Equaliser, SmallKnobMovesKeepTheCoefficientsAndTheStateIsReadyAfterPrepare)
{
    SharedEffectState state;
    state.prepare (48000.0, 256);
    auto in = effectInputs (48000.0, {0.5f, 0.5f, 0.5f, 0.0f});
    renderEffect (eq (state), in, noise (0.2f), 512);
    // The render is two blocks long but counts one update: the second block finds its knobs
    // unchanged and keeps the coefficients.
    EXPECT_EQ (state.getEqUpdateCount(), 1);
    in.knobs[1] = 0.5035f;
    renderEffect (eq (state), in, noise (0.2f), 512);
    EXPECT_EQ (state.getEqUpdateCount(), 1);
    // This is only 0.001 from the previous setting but 0.0045 from 0.5, the value the coefficients
    // were made with. An update here shows that moves are measured from the last value used, so a
    // slow drift cannot go unnoticed for ever. The limit lies between 0.0035 and 0.0045.
    in.knobs[1] = 0.5045f;
    renderEffect (eq (state), in, noise (0.2f), 512);
    EXPECT_EQ (state.getEqUpdateCount(), 2);
    // Preparing at a new rate forgets the old coefficients.
    state.prepare (96000.0, 256);
    in.sampleRate = 96000.0;
    renderEffect (eq (state), in, noise (0.2f), 512);
    // The knobs did not move, so this update comes from preparing again. The counter itself runs
    // on through prepare.
    EXPECT_EQ (state.getEqUpdateCount(), 3);
}

TEST (Compressor, ReducesLevelAboveTheThresholdAndReportsTheReduction)
{
    const double rate = 48000.0;
    // The state and reading belong to the caller, who inspects them after the render. The reading
    // is overwritten on every block, so it ends up as the last block's.
    const auto run = [&] (float thresh, float ratio, float amplitude, SharedEffectState& state, float& reading)
    {
        // Drive 0 and makeup 0.25 leave only the compressor's gain (and a gentle tanh).
        auto in = effectInputs (rate, {thresh, ratio, 0.0f, 0.25f});
        const EffectRoutine r = [&] (float* l, float* rr, int n, const EffectInputs& e)
        { reading = state.processComp (l, rr, n, e); };
        return renderEffect (r, in, sine (500.0, rate, amplitude), 48000);
    };
    {
        SharedEffectState state;
        state.prepare (rate, 256);
        float reading = -1.0f;
        const auto out = run (1.0f, 1.0f, 0.9f, state, reading); // 0 dB threshold
        EXPECT_EQ (reading, 0.0f);
        // With no gain reduction only the tanh is left, so a peak of 0.9 comes out at about 0.716.
        EXPECT_NEAR (measure::peak (out, 0, 24000), std::tanh (0.9f), 0.002f);
    }
    {
        SharedEffectState state;
        state.prepare (rate, 256);
        float reading = -1.0f;
        const auto out = run (0.5f, 1.0f, 0.5f, state, reading); // -21 dB, 12:1
        const float reductionDb = state.getCompMeterDb();
        // Peak envelope near -6 dB: about 15 dB over the threshold, 11/12 of it taken away.
        EXPECT_NEAR (reductionDb, (-6.02f + 21.0f) * (1.0f - 1.0f / 12.0f), 1.0f);
        // The returned reading is the meter scaled by 18 dB: a reduction of about 13.7 dB reads
        // about 0.76.
        EXPECT_NEAR (reading, reductionDb / 18.0f, 1.0e-6f);
        // The output sits near -19.8 dB, where the tanh is almost a straight line, so it needs no
        // correction here.
        EXPECT_NEAR (measure::toDb (measure::peak (out, 0, 24000)), measure::toDb (0.5f) - reductionDb, 1.0);

        // Silence afterwards: the reading falls by 0.86 per block and snaps to 0 below 0.02 dB.
        auto in = effectInputs (rate, {0.5f, 1.0f, 0.0f, 0.25f});
        juce::AudioBuffer<float> quiet (2, 256);
        quiet.clear();
        // The envelope takes a while to release; then each block multiplies the meter by 0.86.
        float last = reductionDb;
        int blocks = 0;
        // The block limit, over ten seconds of audio, keeps the loop from hanging if the meter
        // never reaches 0.
        while (state.getCompMeterDb() > 0.0f && blocks < 2000)
        {
            last = state.getCompMeterDb();
            state.processComp (quiet.getWritePointer (0), quiet.getWritePointer (1), 256, in);
            ++blocks;
        }
        EXPECT_LT (blocks, 2000);
        // last is the meter before the block that zeroed it. If one more step of 0.86 would have
        // left 0.02 or more, the meter snapped too early.
        EXPECT_LT (last * 0.86f, 0.02f);
    }
}

TEST (Compressor, OutputNeverExceedsTheDriveCeiling)
{
    const double rate = 48000.0;
    for (float drive : {0.0f, 0.5f, 1.0f})
    {
        SharedEffectState state;
        state.prepare (rate, 256);
        auto in = effectInputs (rate, {1.0f, 0.0f, drive, 1.0f}); // no reduction, +13.5 dB makeup
        const EffectRoutine r = [&] (float* l, float* rr, int n, const EffectInputs& e)
        { state.processComp (l, rr, n, e); };
        const auto out = renderEffect (r, in, noise (4.0f), 24000);
        // Drive 0, 0.5 and 1 give d = 1, 1.9 and 2.8, so the ceilings are 1, about 0.731 and about
        // 0.496. Below d = 1 / 0.72 the inner maximum holds the ceiling at 1.
        const float d = drive * 1.8f + 1.0f;
        EXPECT_LE (measure::peakAll (out), 1.0f / std::max (0.72f * d, 1.0f) + 1.0e-6f) << drive;
    }
}

TEST (Utility, GainPanWidthMonoSwapAndPolarityAreExact)
{
    const double rate = 48000.0;
    const auto source = noise (0.5f);
    struct Case
    {
        const char* what;
        std::array<float, 4> knobs;
        int flags;
        // Maps an input pair, left and right, to the output pair expected for the same sample.
        std::function<std::pair<float, float> (float, float)> expect;
    };
    // Panning leaves the centre at unity, so a hard pan raises its own side by 3 dB, a factor of
    // sqrt 2, and silences the other.
    const float sqrt2 = std::sqrt (2.0f);
    const float minus24 = std::pow (10.0f, -24.0f / 20.0f), plus12 = std::pow (10.0f, 12.0f / 20.0f);
    const Case cases[] = {
        {"defaults are transparent",
         {0.5f, 0.5f, 0.5f, 0.0f},
         0,
         [] (float a, float b) {
             return std::pair{a, b};
         }},
        {"gain 0 is -24 dB",
         {0.0f, 0.5f, 0.5f, 0.0f},
         0,
         [=] (float a, float b) {
             return std::pair{a * minus24, b * minus24};
         }},
        {"gain 1 is +12 dB",
         {1.0f, 0.5f, 0.5f, 0.0f},
         0,
         [=] (float a, float b) {
             return std::pair{a * plus12, b * plus12};
         }},
        {"pan hard left",
         {0.5f, 0.0f, 0.5f, 0.0f},
         0,
         [=] (float a, float) {
             return std::pair{a * sqrt2, 0.0f};
         }},
        {"pan hard right",
         {0.5f, 1.0f, 0.5f, 0.0f},
         0,
         [=] (float, float b) {
             return std::pair{0.0f, b * sqrt2};
         }},
        {"width 0 is the mid",
         {0.5f, 0.5f, 0.0f, 0.0f},
         0,
         [] (float a, float b) {
             return std::pair{(a + b) / 2, (a + b) / 2};
         }},
        {"width 1 doubles the side",
         {0.5f, 0.5f, 1.0f, 0.0f},
         0,
         [] (float a, float b) {
             // The side is (a - b) / 2, so doubled it is a - b. For a = 0.4 and b = 0.2 the mid is
             // 0.3 and the outputs are 0.5 and 0.1.
             return std::pair{(a + b) / 2 + (a - b), (a + b) / 2 - (a - b)};
         }},
        {"mono is the mid",
         {0.5f, 0.5f, 1.0f, 0.0f},
         SharedEffectState::utilityMono,
         [] (float a, float b) {
             // The width knob is at 1 here, so the result also shows that mono overrides width.
             return std::pair{(a + b) / 2, (a + b) / 2};
         }},
        {"swap exchanges",
         {0.5f, 0.5f, 0.5f, 0.0f},
         SharedEffectState::utilitySwap,
         [] (float a, float b) {
             return std::pair{b, a};
         }},
        {"invert negates",
         {0.5f, 0.5f, 0.5f, 0.0f},
         SharedEffectState::utilityInvert,
         [] (float a, float b) {
             return std::pair{-a, -b};
         }},
        {"all flags",
         {0.5f, 0.5f, 0.5f, 0.0f},
         7,
         [] (float a, float b) {
             // After mono both channels are equal, so the swap cannot be seen; only the mid and
             // the sign remain.
             return std::pair{-(a + b) / 2, -(a + b) / 2};
         }},
    };
    for (const auto& c : cases)
    {
        SharedEffectState state;
        state.prepare (rate, 256);
        auto in = effectInputs (rate, {c.knobs[0], c.knobs[1], c.knobs[2], c.knobs[3]}, c.flags);
        const auto out = renderEffect (utility (state), in, source, 2048);
        // Checking starts at sample 0, so a new state must apply its gains at once and not ramp up
        // to them.
        for (int i = 0; i < 2048; ++i)
        {
            const auto [l, r] = c.expect (source (i, 0), source (i, 1));
            ASSERT_NEAR (out.getSample (0, i), l, 2.0e-6f) << c.what << " at " << i;
            ASSERT_NEAR (out.getSample (1, i), r, 2.0e-6f) << c.what << " at " << i;
        }
    }
}

TEST (Utility, HighPassRemovesLowsOnlyWhenTurnedUp)
{
    const double rate = 48000.0;
    SharedEffectState state;
    state.prepare (rate, 256);
    auto in = effectInputs (rate, {0.5f, 0.5f, 0.5f, 1.0f}); // 378 Hz one-pole
    const auto out = renderEffect (utility (state), in, sine (40.0, rate, 0.5f), 48000);
    // A one-pole at 378 Hz takes about 19.6 dB off 40 Hz, which leaves a margin over the 18 dB
    // asked for.
    EXPECT_LT (bandDb (out, 0, rate, 40.0, 24000), measure::toDb (0.5f) - 18.0);
    // Runs on the same state with the sine starting afresh; measuring from 24000 skips the
    // leftovers of the 40 Hz tone.
    const auto high = renderEffect (utility (state), in, sine (5000.0, rate, 0.5f), 48000);
    EXPECT_NEAR (bandDb (high, 0, rate, 5000.0, 24000), measure::toDb (0.5f), 0.4);
}
