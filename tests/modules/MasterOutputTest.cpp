/*
 * Renders sines and constants through the master output and compares the result with its gain
 * chain: headroom 0.72, the limiter's ceiling, then volume 0.76, with dim, mute and act fades
 * applied as well. A test edits the fixture's module description and hands it over with apply();
 * until then the node keeps its former settings. The input is a function of the absolute sample
 * index, so successive renders continue one signal, and the node's limiter gain, meters and fade
 * carry over between them.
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

struct MasterFixture
{
    explicit MasterFixture (double rate = 48000.0, int block = 512) : master (&context), render (master, rate, block)
    {
        master.applyModuleDesc (desc, false);
    }

    juce::AudioBuffer<float> sine (int numSamples, float amplitude = 1.0f, double hz = 220.0)
    {
        const double rate = render.sampleRate;
        // Captures by value, because the function stays in render after this call has returned and
        // its parameters are gone.
        render.input = [=] (int64_t i, int)
        { return amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * (double) i / rate); };
        return render.render (numSamples);
    }

    juce::AudioBuffer<float> constant (int numSamples, float value)
    {
        render.input = [=] (int64_t, int) { return value; };
        return render.render (numSamples);
    }

    void apply() { master.applyModuleDesc (desc, false); }

    // Declared before master, which is built with its address. Members are destroyed in reverse
    // order, so the context outlives the node and the node outlives render.
    TransportContext context;
    ModuleDesc desc;
    MasterOutputNode master;
    NodeRender render;
};

// Leaves out the first half of the buffer, where the limiter may still be moving toward its final
// gain.
float settledPeak (const juce::AudioBuffer<float>& b)
{
    return measure::peakAll (b, b.getNumSamples() / 2);
}

} // namespace

TEST (MasterOutput, DefaultKnobsLimitAFullScaleSineTowardTheCeilingThenApplyVolume)
{
    MasterFixture f;
    const auto out = f.sine (48000);
    const float ceiling = std::pow (10.0f, (-1.0f - 14.0f * 0.38f) / 20.0f); // -6.32 dBFS
    EXPECT_NEAR (ceiling, 0.483f, 0.001f);
    // After headroom the sine peaks at 0.72, above the 0.483 ceiling, so the limiter has to work.
    // The target is 0.483 * 0.76 = 0.367, with a band of about 0.356 to 0.397.
    EXPECT_GT (settledPeak (out), ceiling * 0.76f * 0.97f);
    EXPECT_LT (settledPeak (out), ceiling * 0.76f * 1.08f);
}

TEST (MasterOutput, TheLimiterKnobSetsTheCeiling)
{
    // The ceiling is -1 - 14 * knob in dBFS. Knob 0 gives 0.891, above the 0.72 that headroom
    // leaves, so only volume follows. Knob 1 gives 0.178, and volume brings that to 0.135.
    struct
    {
        float knob, expectedPeak;
    } cases[] = {
        {0.0f, 0.72f * 0.76f},                            // -1 dBFS is above the signal: untouched
        {1.0f, std::pow (10.0f, -15.0f / 20.0f) * 0.76f}, // -15 dBFS
    };
    for (const auto& c : cases)
    {
        MasterFixture f;
        f.desc.params["limiter"] = c.knob;
        f.apply();
        const auto out = f.sine (48000);
        EXPECT_NEAR (settledPeak (out), c.expectedPeak, c.expectedPeak * 0.06f) << "limiter " << c.knob;
    }
}

TEST (MasterOutput, DimIsAQuarterAndMuteIsSilentWhileTheTapStillRuns)
{
    MasterFixture plain, dim;
    dim.desc.dimmed = true;
    dim.apply();
    const auto a = plain.constant (4096, 0.1f);
    const auto b = dim.constant (4096, 0.1f);
    // Both nodes get the same input, so only dim can differ: 0.1 * 0.72 * 0.76 = 0.0547 drops to
    // 0.0137.
    EXPECT_NEAR (b.getSample (0, 4000), a.getSample (0, 4000) * 0.25f, 1e-6f);

    MasterFixture muted;
    int tapped = 0;
    muted.master.masterTapCallback = [&] (const float*, const float*, int n) { tapped += n; };
    muted.constant (4096, 0.5f);
    const float before = muted.master.meterLeft.load();
    EXPECT_GT (before, 0.0f);
    muted.desc.muted = true;
    muted.apply();
    // Exactly one 512-sample block, so the meter takes a single decay step to 0.86 of its reading
    // instead of falling to zero. The output itself must be silent from the first sample, with no
    // fade.
    const auto silent = muted.constant (512, 0.5f);
    EXPECT_EQ (silent.getMagnitude (0, 512), 0.0f);
    EXPECT_NEAR (muted.master.meterLeft.load(), before * 0.86f, 1e-6f);
    EXPECT_EQ (tapped, 4096 + 512);

    // Soloing elsewhere forces mute on other modules, never on the master.
    MasterFixture soloed;
    soloed.master.applyModuleDesc (soloed.desc, true);
    EXPECT_FALSE (soloed.master.muted.load());
}

TEST (MasterOutput, AnActFadeRampsLinearlyShapedBySmoothstep)
{
    // The 1000 ms fade lasts 48000 samples, which is 96 blocks of 500, so its level has to carry
    // on from block to block.
    MasterFixture f (48000.0, 500);
    f.master.setActFade (0.0f, 1000.0f);
    const auto out = f.constant (50000, 0.1f);
    // At 0.072 after headroom the signal stays under the ceiling, so the fade is the only thing
    // that changes its level.
    const float unfaded = 0.1f * 0.72f * 0.76f;
    for (int i : {0, 11999, 23999, 35999})
    {
        // The level has already moved one step at sample 0, hence i + 1. At i = 11999 it is 0.75,
        // shaped to 0.5625 * 1.5 = 0.844; at i = 23999 both are 0.5.
        const float level = 1.0f - (float) (i + 1) / 48000.0f;
        const float shaped = level * level * (3.0f - 2.0f * level);
        EXPECT_NEAR (out.getSample (0, i), unfaded * shaped, 1e-4f) << "sample " << i;
    }
    EXPECT_EQ (out.getSample (1, 48000), 0.0f);

    MasterFixture quick;
    quick.master.setActFade (0.0f, 0.1f);
    EXPECT_EQ (quick.master.fadeTimeMs.load(), 1.0f);
    // Written straight to the field, past the 1 ms minimum that setActFade applies. 0.1 ms would
    // be 4.8 samples; stretched to 16, the level is still 1/16 at sample 14 and reaches 0 at
    // sample 15.
    quick.master.fadeTimeMs.store (0.1f); // under 16 samples: stretched to 16
    const auto q = quick.constant (32, 0.1f);
    EXPECT_GT (q.getSample (0, 14), 0.0f);
    EXPECT_EQ (q.getSample (0, 15), 0.0f);
}

TEST (MasterOutput, BadSamplesBecomeSilenceAndDoNotDisturbTheLimiter)
{
    MasterFixture f (48000.0, 64);
    f.constant (64, 0.1f);
    f.render.input = [] (int64_t i, int channel)
    {
        // Index 74 is offset 10 of the second block, as the index runs on from the clean block
        // rendered above.
        if (i != 64 + 10)
            return 0.1f;
        return channel == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    };
    const auto out = f.render.render (64);
    EXPECT_EQ (out.getSample (0, 10), 0.0f);
    EXPECT_EQ (out.getSample (1, 10), 0.0f);
    EXPECT_NEAR (out.getSample (0, 11), 0.1f * 0.72f * 0.76f, 1e-5f);
    // Arithmetic on NaN gives NaN, so one bad sample that reached the running gain would spoil
    // every sample after it.
    EXPECT_FLOAT_EQ (f.master.limiterGain, 1.0f);
}

TEST (MasterOutput, AOneChannelBlockPassesUnchangedAndLeavesTheMeters)
{
    MasterFixture f;
    juce::AudioBuffer<float> mono (1, 256);
    mono.clear();
    mono.setSample (0, 5, 0.9f);
    juce::MidiBuffer midi;
    f.master.processBlock (mono, midi);
    // Headroom and volume would turn 0.9 into about 0.49, so exact equality shows that no gain was
    // applied.
    EXPECT_EQ (mono.getSample (0, 5), 0.9f);
    EXPECT_EQ (f.master.meterLeft.load(), 0.0f);
}

TEST (MasterOutput, AudioInputIntoMasterCarriesTheKnobGains)
{
    for (const auto& setting : renderMatrix())
    {
        TransportContext context;
        context.spatialEnabled.store (false);
        AudioInputNode input (&context);
        MasterOutputNode master (&context);
        prepareNode (input, setting.sampleRate, setting.blockSize);
        prepareNode (master, setting.sampleRate, setting.blockSize);
        const ModuleDesc defaults;
        input.applyModuleDesc (defaults, false);
        master.applyModuleDesc (defaults, false);

        juce::AudioBuffer<float> block (2, setting.blockSize);
        juce::MidiBuffer midi;
        float peak = 0.0f;
        const int total = (int) setting.sampleRate;
        for (int start = 0; start < total; start += setting.blockSize)
        {
            for (int i = 0; i < setting.blockSize; ++i)
            {
                // Using start + i keeps the sine's phase running over block edges; restarting it
                // in each block would put jumps in the signal.
                const auto v = 0.1f
                               * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 60.0 * (start + i)
                                                   / setting.sampleRate);
                block.setSample (0, i, v);
                block.setSample (1, i, v);
            }
            // Both nodes work in place on the same buffer, so the order of these two calls is the
            // signal path.
            input.processBlock (block, midi);
            master.processBlock (block, midi);
            // Only the second half counts, which leaves the nodes time to settle after prepare.
            if (start > total / 2)
                peak = std::max (peak, block.getMagnitude (0, 0, setting.blockSize));
        }
        // 0.1 x input gain 1.786 x level 0.84, then master headroom 0.72 and volume 0.76, under the ceiling.
        const float expected = 0.1f * (0.64f * 2.4f + 0.25f) * 0.84f * 0.72f * 0.76f;
        // In numbers: 0.1 * 1.786 * 0.84 = 0.150, then 0.108 after headroom, well under the 0.483
        // ceiling, and 0.082 after volume.
        EXPECT_NEAR (peak, expected, expected * 0.03f) << setting.sampleRate << " Hz, " << setting.blockSize;
    }
}
