/*
 * Checks updateModSource, which moves a ModSourceState forward by one time step as a ModuleDesc
 * asks, and publishNodeSignal, which stores a value handed in by the caller. Many tests prepare a
 * state by hand, run some ticks and compare the result with a formula written out in the test.
 * Where random numbers matter, a second generator with the same seed replays the draws, so their
 * number and order are pinned too. Fields such as modeSeen, phase and stepIndex persist between
 * ticks, and tests preset them to keep a mode change or a step from happening. A dt of 0 shows the
 * outputs without moving time.
 */
#include "engine/ModulationSources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

using namespace tolva::kavel;

namespace
{

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double pi = juce::MathConstants<double>::pi;

// At rate 0 a free LFO runs at 0.06 Hz: this dt moves it an eighth of a cycle per tick.
constexpr double eighthCycle = 1.0 / (0.06 * 8.0);

// Fields other than type and params keep the defaults of ModuleDesc. A knob missing from the map
// is read at the module's own default, which several tests rely on.
ModuleDesc module (const juce::String& type, ParamMap params = {})
{
    ModuleDesc m;
    m.type = type;
    m.params = std::move (params);
    return m;
}

ModuleDesc lfo (const juce::String& shape, ParamMap params, bool bipolar = true)
{
    auto m = module ("lfo", std::move (params));
    m.lfoShape = shape;
    m.bipolar = bipolar;
    return m;
}

ModuleDesc chaos (const juce::String& mode, ParamMap params = {})
{
    auto m = module ("chaos", std::move (params));
    m.chaosMode = mode;
    return m;
}

void run (ModSourceState& s, const ModuleDesc& m, double dt, int ticks, juce::Random& random, double bpm = 120.0)
{
    for (int i = 0; i < ticks; ++i)
        updateModSource (s, m, dt, bpm, random);
}

// Maps one nextFloat() from [0, 1) to [-1, 1), so 0.75 becomes 0.5. It uses up exactly one number,
// which keeps a reference generator in step with the one under test.
double bipolarDraw (juce::Random& r)
{
    return 2.0 * (double) r.nextFloat() - 1.0;
}
// Computed in double and rounded once at the end, to compare with state that is held as float.
float draw (juce::Random& r)
{
    return (float) bipolarDraw (r);
}

} // namespace

//==============================================================================
TEST (LfoSource, ShapesGiveTheirValuesAsTimeAdvances)
{
    struct Case
    {
        const char* shape;
        float phaseKnob;
        double dt;
        int ticks;
        bool bipolar;
        float expected;
    };
    // With p as knob phase plus cycle phase, "saw" falls as 1 - 2p and "ramp" rises as 2p - 1, so
    // p = 0.25 gives 0.5 and -0.5. "sqr" flips to -1 at p = 0.5 exactly. "sin" after 2 ticks is at
    // 2/8 of a cycle, its peak, and after 6 at its trough. A unipolar value is (v + 1) / 2, which
    // turns the 0.5 of "saw" into 0.75.
    const Case cases[] = {
        {"sin", 0.25f, 0.0, 1, true, 1.0f}, // the knob's phase shows on the first tick
        {"sin", 0.0f, eighthCycle, 2, true, 1.0f},  {"sin", 0.0f, eighthCycle, 6, true, -1.0f},
        {"sqr", 0.5f, 0.0, 1, true, -1.0f},         {"sqr", 0.49f, 0.0, 1, true, 1.0f},
        {"tri", 0.0f, 0.0, 1, true, 0.0f},          {"tri", 0.25f, 0.0, 1, true, 1.0f},
        {"tri", 0.125f, 0.0, 1, true, 0.5f},        {"tri", 0.75f, 0.0, 1, true, -1.0f},
        {"saw", 0.25f, 0.0, 1, true, 0.5f},         {"ramp", 0.25f, 0.0, 1, true, -0.5f},
        {"saw", 0.75f, eighthCycle, 2, true, 1.0f}, // knob phase + cycle phase wraps to 0
        {"sin", 0.75f, 0.0, 1, false, 0.0f},        {"sqr", 0.5f, 0.0, 1, false, 0.0f},
        {"saw", 0.25f, 0.0, 1, false, 0.75f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.shape) + " phase " + juce::String (c.phaseKnob) + " ticks "
                      + juce::String (c.ticks) + (c.bipolar ? "" : " unipolar"));
        ModSourceState s;
        juce::Random random (1);
        // Smoothing 0 and depth 1 let the raw shape through; otherwise a single tick would show
        // just part of it.
        run (s, lfo (c.shape, {{"rate", 0.0f}, {"phase", c.phaseKnob}, {"smooth", 0.0f}, {"depth", 1.0f}}, c.bipolar),
             c.dt, c.ticks, random);
        EXPECT_NEAR (s.value, c.expected, 1e-5);
    }
}

TEST (LfoSource, DepthScalesAndClampsAndSmoothingFollowsItsKnob)
{
    struct Case
    {
        std::optional<float> smooth, depth;
        int ticks;
        float expected;
    };
    // The share of the old value kept per tick is 0.92 times the smooth knob. At 0.5 that is 0.46,
    // so a step from 0 to 1 reaches 0.54 after one tick and 1 - 0.46 * 0.46 = 0.7884 after two.
    // Depth 3 is clamped at an output of 1. The last case leaves both knobs out and so pins their
    // defaults, depth 0.64 and smooth 0.18.
    const Case cases[] = {
        {0.0f, 0.5f, 1, 0.5f},
        {0.0f, 3.0f, 1, 1.0f},
        {0.5f, 1.0f, 1, 0.54f},
        {0.5f, 1.0f, 2, 1.0f - 0.46f * 0.46f},
        {1.0f, 1.0f, 1, 1.0f - 0.92f * 0.94f}, // smoothing is capped at 0.94
        {std::nullopt, std::nullopt, 1, 0.64f * (1.0f - 0.92f * 0.18f)},
    };
    for (const auto& c : cases)
    {
        ParamMap params{{"phase", 0.1f}}; // "sqr" sits at +1
        if (c.smooth)
            params["smooth"] = *c.smooth;
        if (c.depth)
            params["depth"] = *c.depth;
        SCOPED_TRACE (c.ticks);
        ModSourceState s;
        juce::Random random (1);
        // With dt 0 the phase stays at 0.1, so the input to the smoothing is a constant +1 however
        // many ticks are run.
        run (s, lfo ("sqr", params), 0.0, c.ticks, random);
        EXPECT_NEAR (s.value, c.expected, 1e-5);
    }
}

TEST (LfoSource, RateSpansSixHundredthsToFiveHertzFreeAndFollowsTheTempoWhenSynced)
{
    struct Case
    {
        float rate;
        bool synced;
        double bpm, hz;
    };
    // The free rate is 0.06 + 5 * rate * rate, so 0.5 gives 0.06 + 1.25 = 1.31 Hz. When synced,
    // the knob picks a length in beats: 1.5 beats last 0.75 s at 120 bpm, and 16 beats last 24 s
    // at the floor of 40 bpm.
    const Case cases[] = {
        {0.0f, false, 120.0, 0.06},     {1.0f, false, 120.0, 5.06},
        {0.5f, false, 120.0, 1.31},     {0.5f, true, 120.0, 1.0 / 0.75}, // 1.5 beats at 0.5 s per beat
        {1.0f, true, 20.0, 1.0 / 24.0},                                  // 16 beats, tempo floored at 40
    };
    constexpr double seconds = 500.0, dt = 0.01;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rate) + (c.synced ? " synced" : " free"));
        auto m = lfo ("sqr", {{"rate", c.rate}, {"smooth", 0.0f}, {"depth", 1.0f}});
        m.synced = c.synced;
        ModSourceState s;
        juce::Random random (1);
        int cycles = 0;
        // Starts high, like the square itself, so that the first tick is not counted as a rising
        // edge.
        float last = 1.0f;
        for (int i = 0; i < (int) (seconds / dt); ++i)
        {
            updateModSource (s, m, dt, c.bpm, random);
            cycles += (last < 0.0f && s.value > 0.0f) ? 1 : 0;
            last = s.value;
        }
        // The run need not end on a cycle boundary, so the count may be off by one; the tolerance
        // of 1.5 cycles in 500 s, 0.003 Hz, allows for that.
        EXPECT_NEAR (cycles / seconds, c.hz, 1.5 / seconds);
    }
}

TEST (LfoSource, SampleAndHoldDrawsFourValuesPerCycle)
{
    // An eighth of a cycle per tick, offset so no tick lands on a step edge: a new draw every two ticks.
    const int drawForTick[] = {1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9};
    juce::Random reference (7);
    // The leading 0 is a filler that makes the index equal to the number of the draw, counted from
    // 1.
    std::vector<float> draws{0.0f};
    for (int i = 0; i < 9; ++i)
        draws.push_back (draw (reference));

    ModSourceState s;
    juce::Random random (7);
    // Phase 0.0625 is half a tick's advance, which keeps the ticks midway between step edges,
    // where rounding cannot tip them over.
    const auto m = lfo ("sh", {{"rate", 0.0f}, {"phase", 0.0625f}, {"smooth", 0.0f}, {"depth", 1.0f}});
    for (int tick = 0; tick < 16; ++tick)
    {
        updateModSource (s, m, eighthCycle, 120.0, random);
        EXPECT_FLOAT_EQ (s.value, draws[(size_t) drawForTick[tick]]) << "tick " << tick + 1;
    }
}

TEST (LfoSource, DriftGlidesTowardTargetsDrawnTwicePerCycle)
{
    juce::Random reference (3);
    const float first = draw (reference), second = draw (reference);

    ModSourceState s;
    juce::Random random (3);
    const auto m = lfo ("drift", {{"rate", 0.0f}, {"smooth", 0.0f}, {"depth", 1.0f}});
    // The first tick draws a target and moves 0.135 of the way to it from 0.
    updateModSource (s, m, 0.1, 120.0, random); // glide factor (2.5 * 0.06 + 1.2) * 0.1
    EXPECT_NEAR (s.value, 0.135f * first, 1e-6);
    updateModSource (s, m, 1.0, 120.0, random); // glide factor capped at 1: lands on the target
    EXPECT_FLOAT_EQ (s.value, first);
    // The phase so far is 0.06 * 1.1 = 0.066; another 0.48 takes it to 0.546, past the half. The
    // glide factor is capped again, so the value lands on the new target in one tick.
    updateModSource (s, m, 8.0, 120.0, random); // crosses the half cycle: a new target
    EXPECT_FLOAT_EQ (s.value, second);
}

//==============================================================================
TEST (ChaosSource, ModeChangeSetsTheModesStartingStateAndEmptiesItsTrail)
{
    struct Case
    {
        const char* mode;
        double x, y, z;
    };
    const Case cases[] = {
        {"lorenz", 1.2, 0.8, 24.0}, {"rossler", 1.5, 0.4, 0.2},  {"pendulum", 0.8, 0.1, 0.0},
        {"woggle", 1.0, 0.6, 22.0}, {"sineerr", 1.0, 0.6, 22.0}, {"bogus", 1.0, 0.6, 22.0},
        {"", 1.2, 0.8, 24.0}, // empty means "lorenz"
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mode);
        ModSourceState s;
        // Any name that differs from the mode under test will do: the reset is triggered by the
        // difference between modeSeen and the mode. The trail gets a point of its own so that
        // emptying it can be seen.
        s.modeSeen = "previous";
        s.chaosTrail.push ({0.5f, 0.5f});
        auto m = chaos (c.mode);
        m.frozen = true; // only the mode change acts
        juce::Random random (1);
        updateModSource (s, m, 0.0, 120.0, random);
        // The empty mode is stored under its resolved name. If the empty string were kept instead,
        // the comparison on later ticks would have to resolve it again.
        EXPECT_EQ (s.modeSeen, juce::String (c.mode).isEmpty() ? "lorenz" : c.mode);
        EXPECT_TRUE (s.chaosTrail.empty());
        EXPECT_DOUBLE_EQ (s.x, c.x);
        EXPECT_DOUBLE_EQ (s.y, c.y);
        EXPECT_DOUBLE_EQ (s.z, c.z);

        s.x = 5.0; // the same mode again keeps the system where it is
        updateModSource (s, m, 0.0, 120.0, random);
        EXPECT_DOUBLE_EQ (s.x, 5.0);
    }
}

TEST (ChaosSource, NewlyChosenWoggleDrawsItsOutputsAtOnce)
{
    // The mode change leaves z at 22; without a fresh step that would become the signal.
    ModSourceState s;
    // Phase 0.1 already belongs to step 0, and 1 ms does not carry it to the edge at 0.25. The
    // change of mode is therefore the one thing that can cause a draw here.
    s.modeSeen = "lorenz";
    s.phase = 0.1;
    s.stepIndex = 0;
    auto m = chaos ("woggle", {{"smooth", 0.0f}});
    m.chaosAxis = "z";
    juce::Random random (1);
    updateModSource (s, m, 0.001, 120.0, random);
    EXPECT_LE (std::abs (s.z), 1.0);
    EXPECT_LE (std::abs (s.smoothed), 1.0f);
}

TEST (ChaosSource, RunawaySystemRestartsFromItsModesStartWithinTheTick)
{
    constexpr double c = 0.52; // default "chaos"
    struct Case
    {
        const char* mode;
        double x0, y0;
        double x, y, z;
        std::optional<double> ox;
    };
    // The output is checked on the restarted state, not on the runaway one. For "rossler" the
    // divisor is 4.2 + 4.5 * 0.52 = 6.54, giving tanh(1.5 / 6.54). "sineerr" has no expected
    // output because its output also depends on the phase. The NaN case shows that a bad y alone
    // is enough to restart.
    const Case cases[] = {
        {"lorenz", 1000.0, 1.0, 1.2, 0.8, 24.0, std::tanh (1.2 / 13.0)},
        {"lorenz", 1.0, notANumber, 1.2, 0.8, 24.0, std::tanh (1.2 / 13.0)},
        {"rossler", 100.0, 1.0, 1.5, 0.4, 0.2, std::tanh (1.5 / (4.2 + 4.5 * c))},
        {"sineerr", 1000.0, 1.0, 1.0, 0.6, 22.0, std::nullopt},
        {"pendulum", 50.0, 1.0, 0.8, 0.1, 0.0, std::tanh (0.85 * 0.8)},
        {"bogus", 50.0, 1.0, 1.0, 0.6, 22.0, std::tanh (0.85 * 1.0)}, // unknown modes restart as they start
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (juce::String (k.mode) + " x " + juce::String (k.x0));
        ModSourceState s;
        // Setting modeSeen to the same mode rules out a mode change, so a return to the starting
        // values must come from the runaway check.
        s.modeSeen = k.mode;
        s.x = k.x0;
        s.y = k.y0;
        juce::Random random (1);
        updateModSource (s, chaos (k.mode), 0.016, 120.0, random);
        EXPECT_DOUBLE_EQ (s.x, k.x);
        EXPECT_DOUBLE_EQ (s.y, k.y);
        EXPECT_DOUBLE_EQ (s.z, k.z);
        // The tick that restarts the system still publishes a point, exactly one.
        ASSERT_EQ (s.chaosTrail.size(), 1u);
        if (k.ox)
        {
            EXPECT_NEAR (s.chaosTrail.back().x, *k.ox, 1e-6);
        }
        EXPECT_TRUE (std::isfinite (s.value));
    }

    // Inside the limit the system is left alone (dt 0 moves nothing).
    ModSourceState s;
    s.modeSeen = "pendulum";
    s.x = 11.9;
    juce::Random random (1);
    updateModSource (s, chaos ("pendulum"), 0.0, 120.0, random);
    EXPECT_DOUBLE_EQ (s.x, 11.9);
}

TEST (ChaosSource, KickPerturbsTheSystemWithItsDrawsInOrder)
{
    using Expect = std::function<void (ModSourceState&, juce::Random&)>;
    struct Case
    {
        const char* mode;
        Expect apply;
    };
    // These functions restate the kicks on a copy of the state. The order of the draws counts:
    // "rossler" uses a single draw for x and y, while "lorenz" and "pendulum" take a new one for
    // y. Where a term is subtracted from the draw, the old x changes sign: x = 2 becomes 8v - 2 in
    // "lorenz".
    const Case cases[] = {
        {"lorenz",
         [] (ModSourceState& e, juce::Random& r)
         {
             const double v = bipolarDraw (r);
             e.x = 8.0 * v - e.x;
             e.y += 8.0 * bipolarDraw (r);
         }},
        {"rossler",
         [] (ModSourceState& e, juce::Random& r)
         {
             const double v = bipolarDraw (r);
             e.x += 4.5 * v;
             e.y -= 3.5 * v;
             e.z += 2.5;
         }},
        {"pendulum",
         [] (ModSourceState& e, juce::Random& r)
         {
             const double v = bipolarDraw (r);
             e.x = 0.9 * v - e.x;
             e.y += 1.4 * bipolarDraw (r);
         }},
        {"woggle",
         [] (ModSourceState& e, juce::Random& r)
         {
             draw (r); // drawn and unused
             e.targetValue = draw (r);
             e.heldValue = draw (r);
         }},
        {"sineerr",
         [] (ModSourceState& e, juce::Random& r)
         {
             e.x += 9.0 * bipolarDraw (r);
             // Moves the phase on by 0.25 to 0.75 of a cycle, wrapped at 1. From 0.1 it ends
             // between 0.35 and 0.85.
             e.phase = std::fmod (e.phase + 0.25 + 0.5 * (double) r.nextFloat(), 1.0);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mode);
        ModSourceState s;
        s.modeSeen = c.mode;
        s.x = 2.0;
        s.y = 3.0;
        s.z = 4.0;
        s.phase = 0.1;
        s.targetValue = 0.2f;
        s.heldValue = 0.3f;
        // Copied before the tick, so fields a kick does not touch are expected to keep their
        // preset values.
        ModSourceState expected = s;
        juce::Random reference (11);
        c.apply (expected, reference);

        auto m = chaos (c.mode);
        // The count goes to 3 but the reference applies one kick: it is the change that matters,
        // not how far the count moved.
        m.chaosKick = 3;
        m.frozen = true; // the kick still acts while frozen
        juce::Random random (11);
        // Frozen and dt 0 together keep the system's own motion out of the comparison, leaving the
        // kick alone.
        updateModSource (s, m, 0.0, 120.0, random);
        EXPECT_EQ (s.lastKick, 3);
        EXPECT_DOUBLE_EQ (s.x, expected.x);
        EXPECT_DOUBLE_EQ (s.y, expected.y);
        EXPECT_DOUBLE_EQ (s.z, expected.z);
        EXPECT_NEAR (s.phase, expected.phase, 1e-12);
        EXPECT_FLOAT_EQ (s.targetValue, expected.targetValue);
        EXPECT_FLOAT_EQ (s.heldValue, expected.heldValue);

        const double x = s.x; // an unchanged count kicks no more
        updateModSource (s, m, 0.0, 120.0, random);
        EXPECT_DOUBLE_EQ (s.x, x);
    }
}

TEST (ChaosSource, FrozenHoldsItsSmoothedValueWhileDepthBiasAndTrailStillAct)
{
    ModSourceState s;
    s.modeSeen = "lorenz";
    s.smoothed = 0.4f;
    s.phase = 0.3;
    // Bias is centred on 0.5, so 0.7 adds 0.2. The expected value is 0.5 * 0.4 + 0.2 = 0.4.
    auto m = chaos ("lorenz", {{"depth", 0.5f}, {"bias", 0.7f}});
    m.frozen = true;
    juce::Random random (1);
    for (int i = 1; i <= 5; ++i)
    {
        updateModSource (s, m, 0.016, 120.0, random);
        EXPECT_NEAR (s.value, 0.5f * 0.4f + 0.2f, 1e-6);
        EXPECT_EQ (s.trail.size(), (size_t) i);
    }
    // Freezing stops the system's own trail, its phase and its smoothing, while the output trail
    // above gained a value per tick.
    EXPECT_TRUE (s.chaosTrail.empty());
    EXPECT_DOUBLE_EQ (s.phase, 0.3);
    EXPECT_DOUBLE_EQ (s.x, 1.0);
    EXPECT_FLOAT_EQ (s.smoothed, 0.4f);

    m.params = {{"depth", 1.0f}, {"bias", 0.0f}};
    s.smoothed = -0.8f;
    updateModSource (s, m, 0.016, 120.0, random);
    EXPECT_FLOAT_EQ (s.value, -1.0f); // -0.8 - 0.5, clamped
}

TEST (ChaosSource, AxisPicksTheOutputAndUnipolarTendsToOne)
{
    // "woggle" holds its outputs (targetValue, heldValue, z) between steps: a fixture with known outputs.
    auto holding = [] (float ox, float oy, double oz)
    {
        ModSourceState s;
        s.modeSeen = "woggle";
        s.phase = 0.1;
        s.stepIndex = 0;
        s.targetValue = ox;
        s.heldValue = oy;
        s.z = oz;
        return s;
    };
    struct Case
    {
        const char* axis;
        double expected;
    };
    // "mix" weighs the outputs as 0.65, 0.55 and 0.35: 0.39 - 0.22 + 0.07 = 0.24, times 1.18 is
    // 0.2832, and tanh gives about 0.276. An empty or unknown axis falls back to x.
    const Case cases[] = {
        {"x", 0.6}, {"y", -0.4}, {"z", 0.2}, {"mix", std::tanh (1.18 * (0.65 * 0.6 - 0.55 * 0.4 + 0.35 * 0.2))},
        {"", 0.6},  {"w", 0.6},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.axis);
        auto s = holding (0.6f, -0.4f, 0.2);
        auto m = chaos ("woggle", {{"smooth", 0.0f}, {"depth", 1.0f}});
        m.chaosAxis = c.axis;
        juce::Random random (1);
        updateModSource (s, m, 0.001, 120.0, random);
        EXPECT_NEAR (s.value, c.expected, 1e-6);
        EXPECT_FLOAT_EQ (s.chaosTrail.back().x, 0.6f);
        EXPECT_FLOAT_EQ (s.chaosTrail.back().y, -0.4f);
    }

    auto s = holding (1.0f, 0.0f, 0.0);
    auto m = chaos ("woggle", {{"depth", 1.0f}, {"bias", 0.5f}});
    m.bipolar = false;
    juce::Random random (1);
    float last = 0.0f;
    // 100 ticks of 1 ms at the default 0.635 Hz move the phase from 0.1 to about 0.163, still
    // short of the next step, so the target holds at 1 while the default smoothing climbs towards
    // it.
    for (int i = 0; i < 100; ++i)
    {
        updateModSource (s, m, 0.001, 120.0, random);
        EXPECT_GE (s.value, last);
        last = s.value;
    }
    EXPECT_NEAR (s.value, 1.0f, 1e-5);
}

TEST (ChaosSource, WoggleStepsFourTimesPerCycleWithItsDrawsInOrder)
{
    for (double c : {0.3, 0.9})
        for (int seed = 1; seed <= 12; ++seed)
        {
            SCOPED_TRACE ("chaos " + juce::String (c) + " seed " + juce::String (seed));
            juce::Random reference (seed);
            // Both numbers are drawn before the possible jump, so u2 keeps its place in the
            // sequence whether or not a jump follows. The width w is 0.715 at chaos 0.3 and 1.585
            // at 0.9.
            const double u1 = reference.nextFloat(), u2 = reference.nextFloat(), w = 0.28 + 1.45 * c;
            double n = (2.0 * u1 - 1.0) * w; // the first target starts from 0
            // A target beyond the range is folded back rather than clipped: 1.4 becomes 0.6 and
            // -1.4 becomes -0.6.
            if (n > 1.0)
                n = 2.0 - n;
            if (n < -1.0)
                n = -2.0 - n;
            // The short-circuit matters: at chaos 0.3 no third number is drawn. Above 0.65 one is
            // used for the chance, and when it is below 0.32 two more follow, sign first and then
            // a size from 0.85 to 1.
            if (c > 0.65 && reference.nextFloat() < 0.32f)
            {
                const double sign = reference.nextBool() ? 1.0 : -1.0;
                n = sign * (0.85 + 0.15 * reference.nextFloat());
            }
            const double target = juce::jlimit (-1.0, 1.0, n);
            // Unlike the target, the held value is clipped and not folded, so 1.4 ends at 1.
            const double held = juce::jlimit (-1.0, 1.0, (2.0 * u2 - 1.0) * w);

            ModSourceState s;
            juce::Random random (seed);
            updateModSource (s, chaos ("woggle", {{"chaos", (float) c}}), 0.001, 120.0, random);
            EXPECT_NEAR (s.targetValue, target, 1e-6);
            EXPECT_NEAR (s.heldValue, held, 1e-6);
            EXPECT_NEAR (s.z, juce::jlimit (-1.0, 1.0, target * 1.25), 1e-6);
        }

    // Over one cycle at the default rate the outputs change at four step edges only.
    ModSourceState s;
    juce::Random random (5);
    const auto m = chaos ("woggle");
    updateModSource (s, m, 0.001, 120.0, random);
    int changes = 0;
    float target = s.targetValue;
    const double hz = 0.34 * 0.34 * 4.8 + 0.08;
    // One cycle takes 1 / 0.635 = 1.575 s. The extra 0.05 s is about 0.03 of a cycle, enough to
    // pass the wrap at the end, which is the fourth edge, but far from the next one at 0.25.
    for (int i = 0; i < (int) ((1.0 / hz + 0.05) / 0.001); ++i)
    {
        updateModSource (s, m, 0.001, 120.0, random);
        changes += s.targetValue != target ? 1 : 0;
        target = s.targetValue;
    }
    EXPECT_EQ (changes, 4);
}

TEST (ChaosSource, RateSpansEightHundredthsToFourPointEightEightHertzAndSyncsWithATempoFloorOf40)
{
    struct Case
    {
        float rate;
        bool synced;
        double bpm, hz;
    };
    // The free rate is 0.08 + 4.8 * rate * rate. When synced, 0.4 means one beat: 0.5 s at 120 bpm
    // and 1.5 s at 40. Tempos of 20 and 0 give the same 2/3 Hz as 40, so the floor also keeps a
    // zero tempo from dividing by zero.
    const Case cases[] = {
        {0.0f, false, 120.0, 0.08},    {1.0f, false, 120.0, 4.88},    {0.4f, true, 120.0, 2.0}, // one beat
        {0.4f, true, 40.0, 2.0 / 3.0}, {0.4f, true, 20.0, 2.0 / 3.0}, {0.4f, true, 0.0, 2.0 / 3.0},
    };
    constexpr double seconds = 500.0, dt = 0.02;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rate) + " at " + juce::String (c.bpm) + (c.synced ? " synced" : " free"));
        auto m = chaos ("lorenz", {{"rate", c.rate}});
        m.synced = c.synced;
        ModSourceState s;
        juce::Random random (1);
        int cycles = 0;
        for (int i = 0; i < (int) (seconds / dt); ++i)
        {
            const double before = s.phase;
            updateModSource (s, m, dt, c.bpm, random);
            // A falling phase marks a wrap. This needs less than a full cycle per tick; the
            // fastest case moves 4.88 * 0.02, about 0.1.
            cycles += s.phase < before ? 1 : 0;
        }
        EXPECT_NEAR (cycles / seconds, c.hz, 1.5 / seconds);
    }
}

TEST (ChaosSource, SystemsTakeFourEulerStepsPerTick)
{
    // The knobs are floats; the reference uses exactly what the module reads.
    constexpr double dt = 0.016, rate = (double) 0.34f, c = (double) 0.52f;
    struct State
    {
        double x, y, z;
    };
    using Step = std::function<State (State, double h)>;
    const auto lorenz = [] (double rho)
    {
        // rho is captured by value because the returned step outlives the call that received it.
        return [rho] (State s, double h) -> State
        {
            return {s.x + h * 10.0 * (s.y - s.x), s.y + h * (s.x * (rho - s.z) - s.y),
                    s.z + h * (s.x * s.y - 8.0 / 3.0 * s.z)};
        };
    };
    struct Case
    {
        const char* mode;
        double h;
        Step step;
    };
    // Each h is a quarter of the tick scaled by the mode's own speed. For "rossler" that is 0.016
    // * (6.4 * 0.34 + 0.95) / 4 = 0.0125, below its cap of 0.035. At chaos 0.52 rho is 35.36 for
    // "lorenz" and 35.28 for "sineerr".
    const Case cases[] = {
        {"lorenz", dt * (2.15 * rate + 0.28) * 0.25, lorenz (26.0 + 18.0 * c)},
        {"sineerr", dt * (1.85 * rate + 0.45) * 0.25, lorenz (28.0 + 14.0 * c)},
        {"rossler", std::min (dt * (6.4 * rate + 0.95) * 0.25, 0.035),
         [] (State s, double h) -> State {
             return {s.x + h * (-s.y - s.z), s.y + h * (s.x + 0.2 * s.y),
                     s.z + h * (0.2 + s.z * (s.x - (2.6 + 4.4 * c)))};
         }},
        {"pendulum", dt * (5.2 * rate + 0.85) * 0.25,
         [] (State s, double h) -> State
         {
             // z is advanced first and the cosine uses the new value, while x and y are still
             // stepped from the old ones. Swapping this order would change the result beyond the
             // tolerance.
             const double z = s.z + 1.2 * h;
             const double a = s.x - 0.25 * s.y - s.x * s.x * s.x + (0.24 + 0.42 * c) * std::cos (z);
             return {s.x + h * s.y, s.y + h * a, z};
         }},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.mode);
        State e{2.0, 3.0, 4.0};
        for (int i = 0; i < 4; ++i)
            e = k.step (e, k.h);

        ModSourceState s;
        s.modeSeen = k.mode;
        s.x = 2.0;
        s.y = 3.0;
        s.z = 4.0;
        juce::Random random (1);
        updateModSource (s, chaos (k.mode), dt, 120.0, random);
        EXPECT_NEAR (s.x, e.x, 1e-12);
        EXPECT_NEAR (s.y, e.y, 1e-12);
        EXPECT_NEAR (s.z, e.z, 1e-12);
    }
}

TEST (ChaosSource, SineErrorOutputsFollowThePhase)
{
    struct Case
    {
        float c;
        double phase, ox, oy;
    };
    // The compressed x and y that feed the outputs; dt 0 keeps them at 1.0 and 0.6.
    const double a = std::tanh (1.0 / 14.0), b = std::tanh (0.6 / 18.0);
    // At chaos 0 the two terms drop out and the outputs are tanh of the sine and cosine of the
    // phase: tanh(1) for y at phase 0 and for x at 0.25. At chaos 1 they bend the phase, add to
    // the sum, and the gain is 1.45.
    const Case cases[] = {
        {0.0f, 0.0, 0.0, std::tanh (1.0)},
        {0.0f, 0.25, std::tanh (1.0), 0.0},
        {1.0f, 0.1,
         std::tanh (
             1.45
             * (0.72 * std::sin (2 * pi * (0.42 * a + 0.1)) + 0.58 * a + 0.34 * std::sin (2.8 * b + 6 * pi * 0.1))),
         std::tanh (1.45 * (0.72 * std::cos (2 * pi * (0.1 - 0.3 * b)) + 0.58 * b))},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.phase);
        ModSourceState s;
        s.modeSeen = "sineerr";
        s.x = 1.0;
        s.y = 0.6;
        s.phase = k.phase;
        juce::Random random (1);
        updateModSource (s, chaos ("sineerr", {{"chaos", k.c}}), 0.0, 120.0, random);
        EXPECT_NEAR (s.chaosTrail.back().x, k.ox, 1e-6);
        EXPECT_NEAR (s.chaosTrail.back().y, k.oy, 1e-6);
    }
}

TEST (ChaosSource, EveryModeStaysFiniteAndInRangeUnderKicksAndExtremeKnobs)
{
    for (const char* mode : {"lorenz", "rossler", "pendulum", "woggle", "sineerr", "bogus"})
        for (const char* axis : {"x", "mix"})
            for (bool synced : {false, true})
                for (float knob : {0.0f, 1.0f})
                {
                    SCOPED_TRACE (juce::String (mode) + " " + axis + (synced ? " synced " : " free ")
                                  + juce::String (knob));
                    auto m = chaos (mode, {{"rate", knob}, {"chaos", knob}, {"depth", 1.0f}});
                    m.chaosAxis = axis;
                    m.synced = synced;
                    ModSourceState s;
                    juce::Random random (2);
                    bool ok = true;
                    for (int i = 0; i < 2000 && ok; ++i)
                    {
                        // The integer division raises the count once per 50 ticks, from 0 to 39
                        // over the run, so kicks land throughout.
                        m.chaosKick = i / 50;
                        updateModSource (s, m, 0.05, 240.0, random);
                        // The loop ends at the first bad tick, so a failing combination is
                        // reported once instead of up to 2000 times.
                        ok = std::isfinite (s.value) && std::abs (s.value) <= 1.0f && std::isfinite (s.x)
                             && std::isfinite (s.y) && std::isfinite (s.z);
                    }
                    EXPECT_TRUE (ok);
                }
}

//==============================================================================
TEST (ControlSources, MacrosAndXyPadMapTheirKnobAndKeepNoTrail)
{
    struct Case
    {
        const char* type;
        ParamMap params;
        bool bipolar;
        float expected;
    };
    // "macros" gives 0.9 * (2 * tension - 1), so the default result of -0.252 corresponds to a
    // tension of 0.36. "xypad" gives 2x - 1: 0.75 becomes 0.5, and y has no effect on the value.
    const Case cases[] = {
        {"macros", {}, true, -0.252f},
        {"macros", {{"tension", 1.0f}}, true, 0.9f},
        {"macros", {{"tension", 0.0f}}, true, -0.9f},
        {"macros", {}, false, -0.252f}, // unipolar does not apply
        {"xypad", {}, true, 0.0f},
        {"xypad", {{"x", 1.0f}}, true, 1.0f},
        {"xypad", {{"x", 0.0f}}, true, -1.0f},
        {"xypad", {{"x", 0.75f}, {"y", 0.1f}}, true, 0.5f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.type);
        auto m = module (c.type, c.params);
        m.bipolar = c.bipolar;
        m.modOffsets = {{"tension", 0.5f}, {"x", 0.5f}}; // a modulator reads its stored knobs only
        ModSourceState s;
        juce::Random random (1);
        run (s, m, 0.016, 3, random);
        EXPECT_NEAR (s.value, c.expected, 1e-6);
        EXPECT_TRUE (s.trail.empty());
    }
}

TEST (ControlSources, TrailsKeepTheNewestValuesWithinTheirLimits)
{
    juce::Random random (1);
    ModSourceState l;
    std::vector<float> values;
    const auto m = lfo ("sin", {{"rate", 1.0f}});
    for (int i = 0; i < 100; ++i)
    {
        updateModSource (l, m, 0.016, 120.0, random);
        values.push_back (l.value);
    }
    ASSERT_EQ (l.trail.size(), 64u);
    // Of 100 values the last 64 remain, so the trail starts at value 36.
    for (size_t i = 0; i < 64; ++i)
        EXPECT_EQ (l.trail[i], values[36 + i]); // oldest first, newest last

    ModSourceState c;
    run (c, chaos ("lorenz"), 0.016, 100, random);
    EXPECT_EQ (c.trail.size(), 72u);
    EXPECT_EQ (c.chaosTrail.size(), 72u);
    EXPECT_EQ (c.trail.back(), c.value);

    ModSourceState n;
    for (int i = 0; i < 70; ++i)
        publishNodeSignal (n, (float) i / 100.0f);
    ASSERT_EQ (n.trail.size(), 64u);
    // Of the 70 values, 0.00 to 0.69, the first six have been dropped.
    EXPECT_FLOAT_EQ (n.trail[0], 0.06f);
}

TEST (ControlSources, NodeSignalsPublishValueAndStageButNeverANonFiniteValue)
{
    ModSourceState s;
    publishNodeSignal (s, 0.7f, 2.0);
    EXPECT_FLOAT_EQ (s.value, 0.7f);
    EXPECT_DOUBLE_EQ (s.phase, 2.0);

    publishNodeSignal (s, 0.3f); // "envfol" and "aiact" carry no stage
    EXPECT_FLOAT_EQ (s.value, 0.3f);
    EXPECT_DOUBLE_EQ (s.phase, 2.0);

    // A bad value discards the whole call: the valid stage 3.0 is not stored either, and the trail
    // keeps its two entries.
    publishNodeSignal (s, std::numeric_limits<float>::quiet_NaN(), 3.0);
    publishNodeSignal (s, std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ (s.value, 0.3f);
    EXPECT_DOUBLE_EQ (s.phase, 2.0);
    EXPECT_EQ (s.trail.size(), 2u);

    publishNodeSignal (s, 0.4f, notANumber); // a bad stage keeps the last one
    EXPECT_FLOAT_EQ (s.value, 0.4f);
    EXPECT_DOUBLE_EQ (s.phase, 2.0);
}

TEST (ControlSources, NonFiniteTimeTempoOrKnobLeavesTheStateWhereItWas)
{
    struct Case
    {
        const char* name;
        ModuleDesc desc;
        double dt, bpm;
    };
    auto with = [] (ModuleDesc m, const char* id, double v)
    {
        m.params[id] = (float) v;
        return m;
    };
    auto synced = [] (ModuleDesc m)
    {
        m.synced = true;
        return m;
    };
    const auto sh = lfo ("sh", {});
    const auto lorenz = chaos ("lorenz");
    // The 1e308 case has finite inputs, but 1e308 s times 5.06 Hz is too large for a double and
    // becomes infinite. A non-finite intermediate result must therefore be caught as well, not
    // just non-finite arguments.
    const Case cases[] = {
        {"lfo NaN dt", sh, notANumber, 120.0},
        {"lfo infinite dt", sh, infinity, 120.0},
        {"lfo dt overflowing the phase", with (sh, "rate", 1.0), 1e308, 120.0},
        {"lfo NaN phase", with (sh, "phase", notANumber), 0.016, 120.0},
        {"lfo NaN depth", with (sh, "depth", notANumber), 0.016, 120.0},
        {"lfo infinite smooth", with (sh, "smooth", infinity), 0.016, 120.0},
        {"lfo NaN rate synced", synced (with (sh, "rate", notANumber)), 0.016, 120.0},
        {"lfo synced NaN tempo", synced (sh), 0.016, notANumber},
        {"chaos NaN dt", lorenz, notANumber, 120.0},
        {"chaos infinite chaos", with (lorenz, "chaos", infinity), 0.016, 120.0},
        {"chaos NaN bias", with (lorenz, "bias", notANumber), 0.016, 120.0},
        {"chaos NaN smooth", with (lorenz, "smooth", notANumber), 0.016, 120.0},
        {"chaos synced infinite tempo", synced (lorenz), 0.016, infinity},
        {"macros NaN tension", module ("macros", {{"tension", (float) notANumber}}), 0.016, 120.0},
        {"xypad infinite x", module ("xypad", {{"x", (float) infinity}}), 0.016, 120.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::Random random (1);
        ModSourceState s;
        s.value = 0.25f;
        s.modeSeen = "lorenz";
        run (s, module (c.desc.type), 0.016, 10, random); // a warmed-up state with good knobs
        // The rejected tick is compared with this copy by exact equality, so even a partial
        // update, such as a phase advanced before the bad knob was read, would show.
        const auto before = s;
        updateModSource (s, c.desc, c.dt, c.bpm, random);
        EXPECT_EQ (s.value, before.value);
        EXPECT_EQ (s.phase, before.phase);
        EXPECT_EQ (s.smoothed, before.smoothed);
        EXPECT_EQ (s.x, before.x);
        EXPECT_EQ (s.trail.size(), before.trail.size());

        // A good tick after the bad one must work, which would fail if a NaN had been left in the
        // state.
        updateModSource (s, module (c.desc.type), 0.016, 120.0, random); // the next good tick goes on
        EXPECT_TRUE (std::isfinite (s.value));
    }

    // A free-running LFO does not depend on the tempo.
    ModSourceState s;
    juce::Random random (1);
    updateModSource (s, lfo ("sin", {}), 0.1, notANumber, random);
    EXPECT_GT (s.phase, 0.0);
}

TEST (ControlSources, OnlyModulatorKindsAreUpdated)
{
    for (const char* type : {"lfo", "chaos", "macros", "xypad", "envfol", "adsr", "aiact"})
        EXPECT_TRUE (isModulationSourceType (type)) << type;
    // The match is exact, including case: "LFO" is not accepted.
    for (const char* type : {"cloud", "mixer", "", "LFO"})
        EXPECT_FALSE (isModulationSourceType (type)) << type;

    ModSourceState s;
    juce::Random random (1);
    // "envfol" counts as a modulation source, yet updateModSource leaves its state alone; its
    // values come in through publishNodeSignal.
    run (s, module ("envfol", {{"tension", 1.0f}}), 0.016, 3, random); // node signals arrive separately
    EXPECT_EQ (s.value, 0.0f);
    EXPECT_TRUE (s.trail.empty());
}
