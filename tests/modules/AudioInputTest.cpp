/*
 * Feeds a synthetic sine through the audio input node and checks monitoring, the gate, recovery
 * from a bad sample and the built-in test strum. The fixture applies a default description, and
 * its render helper installs a generator that the offline renderer calls for each input sample.
 * Every test runs once per sample rate and block size in the shared matrix, so lengths are derived
 * from the rate.
 */
#include "modules/AudioIoNodes.h"
#include "support/AudioMeasure.h"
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
    void SetUp() override { input.applyModuleDesc (desc, false); }

    // A non-negative `badSampleAt` replaces that one input sample with NaN. The lambda captures by
    // value because the renderer keeps it after this call returns.
    juce::AudioBuffer<float> render (int numSamples, float amplitude, double hz = 110.0, int64_t badSampleAt = -1)
    {
        const double rate = GetParam().sampleRate;
        renderer.input = [=] (int64_t i, int)
        {
            if (i == badSampleAt)
                return std::numeric_limits<float>::quiet_NaN();
            return amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * (double) i / rate);
        };
        return renderer.render (numSamples);
    }

    TransportContext context;
    ModuleDesc desc;
    AudioInputNode input{&context};
    NodeRender renderer{input, GetParam().sampleRate, GetParam().blockSize};
};

} // namespace

TEST_P (AudioInputRendering, MonitorOffSilencesInputAndStrum)
{
    desc.monitor = false;
    input.applyModuleDesc (desc, false);
    // The strum is triggered as well, so silence proves that monitoring mutes both sources.
    input.triggerTestGuitar();
    const auto out = render ((int) GetParam().sampleRate / 2, 0.5f);
    EXPECT_EQ (measure::peakAll (out), 0.0f);
}

TEST_P (AudioInputRendering, TheGateOpensAtItsThresholdAfterGain)
{
    // Default gain 0.64 and gate 0.14: threshold 0.0112 after a gain of 1.786.
    const int n = (int) GetParam().sampleRate / 4;
    // After the gain, 0.005 becomes about 0.0089, under the threshold, while 0.01 becomes about
    // 0.0179 and opens the gate.
    const auto quiet = render (n, 0.005f);
    EXPECT_EQ (measure::peakAll (quiet), 0.0f);
    const auto louder = render (n, 0.01f);
    EXPECT_GT (measure::peakAll (louder, n / 2), 0.005f);
}

TEST_P (AudioInputRendering, ABadInputSampleDoesNotPoisonTheModule)
{
    const int n = (int) GetParam().sampleRate / 4;
    const auto out = render (n, 0.3f, 110.0, 1000);
    EXPECT_TRUE (measure::checkSamples (out).ok);
    // Sound in the second half shows that the NaN did not stay in the node's state.
    EXPECT_GT (measure::peakAll (out, n / 2), 0.1f);
}

TEST_P (AudioInputRendering, TheTestStrumPlaysTheChordFromItsFirstString)
{
    // Default chord: root 50, so the first string is note 62.
    input.triggerTestGuitar();
    const double rate = GetParam().sampleRate;
    const auto out = render ((int) (rate * 0.6), 0.0f);
    EXPECT_TRUE (measure::checkSamples (out).ok);
    // Strings enter 0.14 s apart, so pitch is measured between the first attack and the second
    // string, where one note sounds alone.
    const int secondString = (int) (0.14 * rate);
    const int from = secondString / 4;
    const double hz = measure::fundamentalHz (out.getReadPointer (0) + from, secondString - from - 8, rate);
    EXPECT_NEAR (hz, 440.0 * std::pow (2.0, (62 - 69) / 12.0), 1.5);
    // Each later string adds energy as it enters.
    const int window = (int) (0.02 * rate);
    const auto rms = [&] (int at) { return out.getRMSLevel (0, at, window); };
    EXPECT_GT (rms ((int) (0.29 * rate)), rms ((int) (0.27 * rate)) * 0.9f);
}

INSTANTIATE_TEST_SUITE_P (Matrix, AudioInputRendering, ::testing::ValuesIn (renderMatrix()), renderSettingName);
