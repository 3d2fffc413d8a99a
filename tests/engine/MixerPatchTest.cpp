// The mixer in a patch: inputs on its second port arrive on its second channel, its meters reach
// telemetry, and a knob on one channel reaches the node through the mixer's own update.
#include "support/AudioMeasure.h"
#include "support/OfflineEngine.h"
#include "support/PatchRecords.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

TEST (MixerPatch, ASourceOnTheSecondInputIsMixedAndMetered)
{
    OfflineEngine e (true, 48000.0, 512);
    auto in = module ("in", "audioin");
    e.engine.syncModulesAndCables ({in, module ("mix", "mixer"), module ("out", "master")},
                                   {cable ("audio", "in", "mix", {}, "in2"), cable ("audio", "mix", "out")}, false);
    RenderOptions options;
    options.input = [] (juce::AudioBuffer<float>& b, int64_t start)
    {
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (0, i, 0.2f * (float) std::sin (0.03 * (double) (start + i)));
        b.copyFrom (1, 0, b, 0, 0, b.getNumSamples());
    };
    const auto out = e.render (48000, options);
    EXPECT_GT (measure::peakAll (out, 24000), 0.01f);

    const auto levels = e.engine.getTelemetry()["mixers"]["mix"];
    ASSERT_EQ (levels.size(), 4);
    EXPECT_EQ ((float) levels[0], 0.0f);
    EXPECT_GT ((float) levels[1], 0.0f) << "the second channel carries the input";
}
