#include "modules/AudioIoNodes.h"
#include "support/NodeRender.h"
#include "support/OfflineEngine.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{

class AudioInputRendering : public ::testing::TestWithParam<RenderSetting>
{
protected:
    void SetUp() override
    {
        prepareNode (input, GetParam().sampleRate, GetParam().blockSize);
        input.applyModuleDesc (desc, false);
    }

    juce::AudioBuffer<float> render (int numSamples, float amplitude, double hz = 110.0, int badSampleAt = -1)
    {
        const double rate = GetParam().sampleRate;
        return renderNode (input, numSamples, GetParam().blockSize, [=] (juce::AudioBuffer<float>& b, int start)
        {
            for (int i = 0; i < b.getNumSamples(); ++i)
            {
                auto v = amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * (start + i) / rate);
                if (start + i == badSampleAt)
                    v = std::numeric_limits<float>::quiet_NaN();
                b.setSample (0, i, v);
                b.setSample (1, i, v);
            }
        });
    }

    TransportContext context;
    ModuleDesc desc;
    AudioInputNode input { &context };
};

/** Frequency from upward zero crossings, interpolated. */
double zeroCrossingHz (const juce::AudioBuffer<float>& b, int start, int length, double rate)
{
    const float* x = b.getReadPointer (0);
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (int i = start + 1; i < start + length; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            const double t = (i - 1) + x[i - 1] / (double) (x[i - 1] - x[i]);
            if (first < 0.0)
                first = t;
            else
                ++crossings;
            last = t;
        }
    return crossings > 0 ? rate * crossings / (last - first) : 0.0;
}

} // namespace

TEST_P (AudioInputRendering, MonitorOffSilencesInputAndStrum)
{
    desc.monitor = false;
    input.applyModuleDesc (desc, false);
    input.triggerTestGuitar();
    const auto out = render ((int) GetParam().sampleRate / 2, 0.5f);
    EXPECT_EQ (peakOf (out, 0, out.getNumSamples()), 0.0f);
}

TEST_P (AudioInputRendering, TheGateOpensAtItsThresholdAfterGain)
{
    // Default gain 0.64 and gate 0.14: threshold 0.0112 after a gain of 1.786.
    const int n = (int) GetParam().sampleRate / 4;
    const auto quiet = render (n, 0.005f);
    EXPECT_EQ (peakOf (quiet, 0, n), 0.0f);
    const auto louder = render (n, 0.01f);
    EXPECT_GT (peakOf (louder, n / 2, n / 2), 0.005f);
}

TEST_P (AudioInputRendering, ABadInputSampleDoesNotPoisonTheModule)
{
    const int n = (int) GetParam().sampleRate / 4;
    const auto out = render (n, 0.3f, 110.0, 1000);
    EXPECT_TRUE (allFinite (out));
    EXPECT_GT (peakOf (out, n / 2, n / 2), 0.1f);
}

TEST_P (AudioInputRendering, TheTestStrumPlaysTheChordFromItsFirstString)
{
    // Default chord: root 50, so the first string is note 62.
    input.triggerTestGuitar();
    const double rate = GetParam().sampleRate;
    const auto out = render ((int) (rate * 0.6), 0.0f);
    EXPECT_TRUE (allFinite (out));
    const int secondString = (int) (0.14 * rate);
    const double hz = zeroCrossingHz (out, secondString / 4, secondString - secondString / 4 - 8, rate);
    EXPECT_NEAR (hz, 440.0 * std::pow (2.0, (62 - 69) / 12.0), 1.5);
    // Each later string adds energy as it enters.
    const int window = (int) (0.02 * rate);
    const auto rms = [&] (int at) { return out.getRMSLevel (0, at, window); };
    EXPECT_GT (rms ((int) (0.29 * rate)), rms ((int) (0.27 * rate)) * 0.9f);
}

INSTANTIATE_TEST_SUITE_P (Matrix, AudioInputRendering, ::testing::ValuesIn (renderMatrix()), renderSettingName);
