// Effect modules in a patch: "fx" and "duck" records become effect nodes, an "fx" set to duck sounds
// exactly like a "duck" module, a change of fxEngine keeps the node, and telemetry shows the duck
// and pan meters of every effect module.
#include "modules/EffectSlotNode.h"

#include "support/AudioMeasure.h"
#include "support/OfflineEngine.h"
#include "support/PatchRecords.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
// Supplies a different sine on each side, so swapped or merged channels would show. The phase
// comes from the absolute sample position, which keeps the tone continuous from block to block and
// identical in each run.
RenderOptions steadyInput()
{
    RenderOptions options;
    options.input = [] (juce::AudioBuffer<float>& b, int64_t start)
    {
        for (int i = 0; i < b.getNumSamples(); ++i)
        {
            b.setSample (0, i, 0.3f * (float) std::sin (0.05 * (double) (start + i)));
            b.setSample (1, i, 0.3f * (float) std::sin (0.031 * (double) (start + i)));
        }
    };
    return options;
}

// Renders the effect alone between input and master. A new engine for each call means two renders
// start from the same state and see the same input, which is what makes a sample-by-sample
// comparison meaningful.
juce::AudioBuffer<float> renderThrough (const ModuleDesc& effect, int numSamples)
{
    OfflineEngine e (true, 48000.0, 512);
    e.engine.syncModulesAndCables ({module ("in", "audioin"), effect, module ("out", "master")},
                                   {cable ("audio", "in", effect.id), cable ("audio", effect.id, "out")}, false);
    return e.render (numSamples, steadyInput());
}
} // namespace

TEST (EffectPatch, AnFxModuleSetToDuckSoundsExactlyLikeADuckModule)
{
    auto duck = module ("d1", "duck");
    duck.duckCurve = "chop";
    duck.params["depth"] = 0.9f;
    // The copy is taken after the duck settings are made, so the two records share id, curve and
    // depth and differ in type and fxEngine alone.
    auto fx = duck;
    fx.type = "fx";
    fx.fxEngine = "duck";

    const auto a = renderThrough (duck, 48000), b = renderThrough (fx, 48000);
    // Two silent renders would also be equal, so the level is checked before the comparison.
    ASSERT_GT (measure::rms (a, 0), 0.01f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            ASSERT_EQ (a.getSample (c, i), b.getSample (c, i)) << c << ":" << i;

    // And it ducks: the level swings over the cycle, unlike the plain input.
    const auto curve = measure::levelCurve (a.getReadPointer (0) + 4800, 43200, 1200);
    const auto [low, high] = std::minmax_element (curve.begin(), curve.end());
    EXPECT_LT (*low, 0.5f * *high);
}

TEST (EffectPatch, ChangingTheEffectTypeKeepsTheNodeAndTelemetryShowsTheMeters)
{
    OfflineEngine e (true, 48000.0, 512);
    auto fx = module ("fx1", "fx");
    fx.fxEngine = "autopan";
    fx.panWave = "sqr";
    fx.params["depth"] = 1.0f;
    auto duck = module ("d1", "duck");
    duck.duckCurve = "chop";
    const std::vector<CableDesc> cables{cable ("audio", "in", "fx1"), cable ("audio", "fx1", "d1"),
                                        cable ("audio", "d1", "out")};
    e.engine.syncModulesAndCables ({module ("in", "audioin"), fx, duck, module ("out", "master")}, cables, false);
    // The raw pointer is kept to compare identity after the second sync. The graph still owns the
    // processor.
    auto* node = e.engine.getGraphBuilder().getNodes().at ("fx1")->getProcessor();
    // This must stop the test on failure, because the static_cast further down relies on the type
    // proved here.
    ASSERT_NE (dynamic_cast<EffectSlotNode*> (node), nullptr);

    const auto options = steadyInput();
    e.render (24000, options);
    const auto telemetry = e.engine.getTelemetry();
    // A missing entry would read as an empty var and convert to 0, which fails the check below
    // instead of crashing.
    const float pan = (float) telemetry["pans"]["fx1"];
    // The sign depends on where in its cycle the square stands when the render ends, so only the
    // distance from the centre is tested.
    EXPECT_GT (std::abs (pan), 0.5f) << "a full-depth square sits hard on one side";
    EXPECT_TRUE (telemetry["ducks"].hasProperty ("d1"));
    EXPECT_TRUE (telemetry["pans"].hasProperty ("d1"));
    EXPECT_TRUE (telemetry["waves"].hasProperty ("fx1"));

    // Only the engine name changes; id and type stay the same, and that is what lets the sync keep
    // the node.
    fx.fxEngine = "echo";
    e.engine.syncModulesAndCables ({module ("in", "audioin"), fx, duck, module ("out", "master")}, cables, false);
    EXPECT_EQ (e.engine.getGraphBuilder().getNodes().at ("fx1")->getProcessor(), node)
        << "the type change is crossfaded on the same node";
    EXPECT_EQ (static_cast<EffectSlotNode*> (node)->effectType.load(), echoEffect);
    const auto out = e.render (24000, options);
    EXPECT_TRUE (measure::checkSamples (out).ok);
    EXPECT_GT (measure::rms (out, 0, 12000), 0.01f);
}
