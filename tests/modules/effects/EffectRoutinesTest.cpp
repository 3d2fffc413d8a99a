/*
 * Runs every effect routine through one table of cases, so that the same checks apply to all of
 * them: no heap allocation once prepared, finite output on loud noise and on silence, and no sound
 * from a new state fed zeros. Each row names a routine, its knob settings and its sub-mode count,
 * and holds a callable that picks the right state out of a shared set. States must be prepared for
 * the rate and block size before a row is run. A new routine gets all the checks by adding a row.
 */
#include "EffectRig.h"

#include "support/AllocationCounter.h"
#include "support/AudioMeasure.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
/** The three states a node owns, prepared together. */
struct EffectStates
{
    SpaceReverbState space;
    SharedEffectState shared;
    DistortionState distortion;

    void prepare (double rate, int block)
    {
        space.prepare (rate, block);
        shared.prepare (rate, block);
        distortion.prepare (rate, block);
    }
};

struct RoutineCase
{
    const char* type;
    // Rows list fewer values than there are slots for most effects; aggregate initialisation sets
    // the rest to 0.
    std::array<float, EffectInputs::numKnobs> defaults;
    // Tests use the numbers 0 to subModes - 1. For utility the number is a set of three flag bits,
    // so 8 covers each combination.
    int subModes; // sub-modes to step through
    std::function<void (EffectStates&, float*, float*, int, const EffectInputs&)> run;
};

const std::vector<RoutineCase>& routineCases()
{
    using S = SharedEffectState;
    // Wraps a member function of the shared state as a row's callable. The pointer type demands a
    // void return, which is why comp, whose routine returns a meter reading, has its own lambda,
    // as do the two effects that live in other states.
    const auto shared = [] (void (S::*m) (float*, float*, int, const EffectInputs&) noexcept) {
        return [m] (EffectStates& s, float* l, float* r, int n, const EffectInputs& in)
        { (s.shared.*m) (l, r, n, in); };
    };
    // Built on the first call and kept for the whole run, so the returned reference and references
    // to its rows stay valid.
    static const std::vector<RoutineCase> cases{
        {"space",
         {0.66f, 0.64f, 0.58f, 0.08f, 0.0f, 0.38f, 0.2f, 0.36f, 0.58f},
         8,
         [] (EffectStates& s, float* l, float* r, int n, const EffectInputs& in)
         { s.space.processSpace (l, r, n, in); }},
        {"crystals", {0.36f, 0.56f, 0.72f, 0.56f}, 3, shared (&S::processCrystals)},
        {"bloom", {0.52f, 0.54f, 0.38f, 0.58f}, 1, shared (&S::processBloom)},
        {"dusk", {0.56f, 0.62f, 0.42f, 0.86f}, 1, shared (&S::processDusk)},
        {"prism", {0.32f, 0.72f, 0.54f, 0.64f}, 1, shared (&S::processPrism)},
        {"bounce", {0.5f, 0.62f, 0.68f, 0.54f}, 1, shared (&S::processBounce)},
        {"stutter", {0.28f, 0.48f, 0.24f, 0.85f}, 3, shared (&S::processStutter)},
        {"abyss", {0.64f, 0.34f, 0.42f, 0.55f}, 1, shared (&S::processAbyss)},
        {"eq3", {0.5f, 0.5f, 0.5f, 0.0f}, 1, shared (&S::processEq3)},
        {"comp",
         {0.46f, 0.38f, 0.28f, 0.36f},
         1,
         [] (EffectStates& s, float* l, float* r, int n, const EffectInputs& in)
         { s.shared.processComp (l, r, n, in); }},
        {"utility", {0.5f, 0.5f, 0.5f, 0.0f}, 8, shared (&S::processUtility)},
        {"distortion",
         {0.42f, 0.5f, 0.34f, 0.74f, 0.14f, 0.25f, 1.0f},
         8,
         [] (EffectStates& s, float* l, float* r, int n, const EffectInputs& in)
         { s.distortion.processDistortion (l, r, n, in); }},
    };
    return cases;
}

EffectInputs defaultsAt (const RoutineCase& c, double rate)
{
    EffectInputs in;
    in.sampleRate = rate;
    in.knobs = c.defaults;
    in.synced = true; // the synced paths too
    in.bpm = 128.0;
    return in;
}
} // namespace

TEST (EffectRoutines, NoRoutineAllocatesOncePreparedEvenWhileSwitchingSubModesAndKnobs)
{
    const double rate = 48000.0;
    const int block = 480;
    juce::AudioBuffer<float> buffer (2, block);
    const auto source = noise (0.5f);
    for (const auto& c : routineCases())
    {
        EffectStates states;
        states.prepare (rate, block);
        auto in = defaultsAt (c, rate);
        in.transitionMs = 20.0f; // crossfades and morphs start and finish inside the window
        // Counting starts after the states are prepared, since preparing may allocate. The loop up
        // to the stop call should hold nothing that allocates by itself, or the routine would be
        // blamed for it.
        startCountingAllocations();
        for (int b = 0; b < 400; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < block; ++i)
                    buffer.setSample (ch, i, source ((int64_t) b * block + i, ch));
            // The sub-mode moves on every 40 blocks, giving ten steps in 400 blocks: enough to
            // visit all eight of the largest rows and wrap round. The knob flips every 25 blocks
            // and freeze every 60, so changes meet in different combinations. The knob peaks at
            // 0.66 + 0.2 = 0.86, inside the 0 to 1 range.
            in.subMode = (b / 40) % c.subModes;
            in.knobs[0] = c.defaults[0] + 0.2f * (float) ((b / 25) % 2);
            in.frozen = (b / 60) % 2 == 1;
            c.run (states, buffer.getWritePointer (0), buffer.getWritePointer (1), block, in);
        }
        EXPECT_EQ (stopCountingAllocations(), 0u) << c.type;
    }
}

TEST (EffectRoutines, EveryRoutineStaysFiniteAndSilenceComesBackToSilenceAtEveryRate)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (int block : {64, 512})
            for (const auto& c : routineCases())
            {
                // The states live outside the sub-mode loop on purpose: each sub-mode starts with
                // whatever the one before left in the delay lines and filters.
                EffectStates states;
                states.prepare (rate, block);
                for (int sub = 0; sub < c.subModes; ++sub)
                {
                    auto in = defaultsAt (c, rate);
                    in.subMode = sub;
                    const EffectRoutine r = [&] (float* l, float* rr, int n, const EffectInputs& e)
                    { c.run (states, l, rr, n, e); };
                    // Full-scale noise for 0.3 s; the silent render that follows carries on at the
                    // next source index with the same states.
                    const auto loud = renderEffect (r, in, noise (1.0f), (int) (0.3 * rate), block);
                    auto check = measure::checkSamples (loud);
                    ASSERT_TRUE (check.ok) << c.type << " sub " << sub << " at " << rate;
                    // Stays finite on silence, with no denormal left ringing.
                    const auto quiet = renderEffect (r, in, {}, (int) (0.3 * rate), block, (int64_t) (0.3 * rate));
                    check = measure::checkSamples (quiet);
                    ASSERT_TRUE (check.ok) << c.type << " sub " << sub << " at " << rate;
                }
            }

    // Effects without a self-sustaining loop return to silence: a fresh state fed zeros gives zeros.
    for (const auto& c : routineCases())
    {
        // Each row gets newly prepared states here, so this shows that a routine makes no signal
        // of its own, not that an old tail dies away. The limit of 1.0e-6 is -120 dB.
        EffectStates states;
        states.prepare (48000.0, 256);
        auto in = defaultsAt (c, 48000.0);
        const EffectRoutine r = [&] (float* l, float* rr, int n, const EffectInputs& e)
        { c.run (states, l, rr, n, e); };
        const auto out = renderEffect (r, in, {}, 24000);
        EXPECT_LT (measure::peakAll (out), 1.0e-6f) << c.type;
    }
}
