/*
 * Feeds a StereoMixerNode with computed input signals and compares its output and meters with
 * closed formulas. The expected output is tanh (master x sum of input x gain x 1.25 x pan gain),
 * with default gains of 0.8 per channel and 0.84 for the master. MixerRig fills the eight channels
 * from a source function, calls processBlock and collects channels 0 and 1, where the node writes
 * the mix over its first input. Its sample position runs on between render calls, so a test can
 * change the settings midway and observe the same signal.
 */
#include "modules/StereoMixerNode.h"

#include "support/AllocationCounter.h"
#include "support/AudioMeasure.h"
#include "support/NodeRender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
// The graph hands the mixer one buffer of eight channels: input i on 2i and 2i + 1.
struct MixerRig
{
    // The announced block size and the one used for rendering start out equal. Tests may change
    // blockSize afterwards to send blocks the node was not prepared for.
    MixerRig (double sr = 48000.0, int block = 512) : node (context), blockSize (block)
    {
        prepareNode (node, sr, block);
    }

    /** Renders numSamples in blocks; source (input, side, absolute sample) gives the inputs. */
    juce::AudioBuffer<float> render (int numSamples, int channels = 8)
    {
        juce::AudioBuffer<float> out (2, numSamples);
        juce::AudioBuffer<float> block (channels, blockSize);
        juce::MidiBuffer midi;
        for (int done = 0; done < numSamples;)
        {
            const int n = std::min (blockSize, numSamples - done);
            // The last block may be shorter, for example 392 samples when 5000 are rendered in
            // blocks of 512. The final argument avoids a reallocation when the size changes.
            block.setSize (channels, n, false, false, true);
            for (int c = 0; c < channels; ++c)
                for (int s = 0; s < n; ++s)
                    block.setSample (c, s, source ? source (c / 2, c % 2, position + s) : 0.0f);
            node.processBlock (block, midi);
            // The node works in place, and only the first two channels carry output. The others
            // have to be zero afterwards, or the inputs would leak to whatever reads the buffer
            // next.
            for (int c = 2; c < channels; ++c)
                EXPECT_EQ (block.getMagnitude (c, 0, n), 0.0f) << "input channel " << c << " left uncleared";
            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, done, block, c, 0, n);
            done += n;
            // Absolute and kept between calls, so a periodic source continues without a jump in
            // the next render.
            position += n;
        }
        return out;
    }

    float meter (int channel) const { return node.channelLevel[(size_t) channel].load(); }

    // Must stay above node: members are initialised in declaration order, and node is constructed
    // from the context.
    TransportContext context;
    StereoMixerNode node;
    int blockSize;
    int64_t position = 0;
    // Called as source (input, side, absolute sample), with side 0 for left and 1 for right. Left
    // empty, it gives silence on every channel.
    std::function<float (int, int, int64_t)> source;
};

// The same constant on the given inputs, both sides.
std::function<float (int, int, int64_t)> constantOn (std::initializer_list<int> inputs, float value)
{
    // The list is copied because the array behind an initializer_list does not outlive the call,
    // whereas the returned function is used much later.
    const std::vector<int> on (inputs);
    return [on, value] (int input, int, int64_t)
    { return std::find (on.begin(), on.end(), input) != on.end() ? value : 0.0f; };
}

constexpr float centre = 0.99985f; // cos (pi/4) x 1.414
} // namespace

//==============================================================================
struct RateBlockCase
{
    double sampleRate;
    // What prepareNode announces; the size actually rendered is separate and can be larger or
    // smaller.
    int preparedBlock;
    int renderedBlock;
};

class MixerAtRatesAndBlocks : public ::testing::TestWithParam<RateBlockCase>
{
};

// One input at a time is driven at full scale, so an output from the wrong channel pair or a meter
// on the wrong input is noticed. The default gain of 0.8 x 1.25 is 1, which leaves master and
// centre pan, giving tanh (0.8399), about 0.686.
TEST_P (MixerAtRatesAndBlocks, AFullScaleInputAtDefaultsComesOutAtTanhOfTheMasterOnEveryInput)
{
    const auto c = GetParam();
    for (int input = 0; input < 4; ++input)
    {
        MixerRig rig (c.sampleRate, c.preparedBlock);
        rig.blockSize = c.renderedBlock; // may exceed what was announced: the sums must grow
        rig.node.applyModuleDesc (ModuleDesc{}, false);
        rig.source = constantOn ({input}, 1.0f);
        const auto out = rig.render (5000);
        const float expected = std::tanh (0.84f * centre);
        for (int ch = 0; ch < 2; ++ch)
        {
            // Sample 0 already has the full level, so the gains apply at once without a fade-in.
            // The last sample and the RMS show that the level holds across all block edges.
            EXPECT_NEAR (out.getSample (ch, 0), expected, 1.0e-4) << "input " << input;
            EXPECT_NEAR (out.getSample (ch, 4999), expected, 1.0e-4) << "input " << input;
            EXPECT_NEAR (measure::rms (out, ch), expected, 1.0e-4) << "input " << input;
        }
        // The meter scales the level by 1.35, which would give about 1.35 here, and is limited to
        // 1.
        EXPECT_FLOAT_EQ (rig.meter (input), 1.0f);
        for (int other = 0; other < 4; ++other)
            if (other != input)
                EXPECT_EQ (rig.meter (other), 0.0f);
    }
}

// The pair 32 and 4999 makes the node grow its buffers while processing and leaves a final block
// of a single sample. The pair 512 and 487 stays below the announced size.
INSTANTIATE_TEST_SUITE_P (Mixer, MixerAtRatesAndBlocks,
                          ::testing::Values (RateBlockCase{44100.0, 32, 32}, RateBlockCase{48000.0, 512, 512},
                                             RateBlockCase{96000.0, 487, 487}, RateBlockCase{48000.0, 32, 4999},
                                             RateBlockCase{44100.0, 512, 487}));

//==============================================================================
namespace
{
struct PanCase
{
    float pan;
    // Equal power: the angle is (pan + 1) x 45 degrees, and its cosine and sine are multiplied by
    // 1.414 for left and right. Pan 0.5 gives 67.5 degrees, so 0.383 x 1.414 = 0.541 and 0.924 x
    // 1.414 = 1.306.
    float leftGain, rightGain; // of a channel at gain 1.0 (0.8 x 1.25)
};
} // namespace

class MixerPan : public ::testing::TestWithParam<PanCase>
{
};

// Both sides receive the same input, so the difference between the outputs comes from the pan
// gains alone.
TEST_P (MixerPan, PanSpreadsTheChannelAtEqualPower)
{
    const auto c = GetParam();
    MixerRig rig;
    ModuleDesc d;
    d.mixerChannels[2].pan = c.pan;
    rig.node.applyModuleDesc (d, false);
    const float x = 0.2f;
    rig.source = constantOn ({2}, x);
    const auto out = rig.render (1024);
    EXPECT_NEAR (out.getSample (0, 700), std::tanh (0.84f * c.leftGain * x), 1.0e-5);
    EXPECT_NEAR (out.getSample (1, 700), std::tanh (0.84f * c.rightGain * x), 1.0e-5);
}

INSTANTIATE_TEST_SUITE_P (Mixer, MixerPan,
                          ::testing::Values (PanCase{-1.0f, 1.414f, 0.0f}, PanCase{1.0f, 0.0f, 1.414f},
                                             PanCase{0.0f, centre, centre}, PanCase{0.5f, 0.54112f, 1.30637f},
                                             PanCase{-7.0f, 1.414f, 0.0f}, // clamped to -1
                                             PanCase{3.0f, 0.0f, 1.414f}));

//==============================================================================
struct GainCase
{
    // Also used as the suffix of the test's name, so it must be unique and made of letters, digits
    // or underscores; spaces are not allowed.
    const char* name;
    // Applied to a fresh ModuleDesc, so whatever a case does not set keeps its default.
    std::function<void (ModuleDesc&)> edit;
    float channelGain; // of channel 3, before the x 1.25
    float master;
};

class MixerGains : public ::testing::TestWithParam<GainCase>
{
};

// A channel's gain comes from its knob if the description has one, with the modulation offset
// added and the sum clamped. Otherwise the gain in the channel record is used as it stands.
// Parameter names count from 1 and records from 0, so "ch3" and mixerChannels[2] are the same
// channel.
TEST_P (MixerGains, ChannelKnobsOverrideTheRecordsGainAndCarryModulation)
{
    const auto& c = GetParam();
    MixerRig rig;
    ModuleDesc d;
    c.edit (d);
    rig.node.applyModuleDesc (d, false);
    const float x = 0.1f;
    rig.source = constantOn ({2}, x);
    const auto out = rig.render (600);
    EXPECT_NEAR (out.getSample (0, 300), std::tanh (c.master * c.channelGain * 1.25f * centre * x), 1.0e-5) << c.name;
}

INSTANTIATE_TEST_SUITE_P (Mixer, MixerGains,
                          ::testing::Values (GainCase{"KnobPlusOffsetIsClamped",
                                                      [] (ModuleDesc& d)
                                                      {
                                                          // 0.5 + 0.7 = 1.2 is clamped to 1.0. A missing clamp
                                                          // would raise the output by a fifth, far more than
                                                          // the tolerance.
                                                          d.params["ch3"] = 0.5f;
                                                          d.modOffsets["ch3"] = 0.7f;
                                                      },
                                                      1.0f, 0.84f},
                                             GainCase{"KnobBeatsTheRecord",
                                                      [] (ModuleDesc& d)
                                                      {
                                                          d.params["ch3"] = 0.3f;
                                                          d.mixerChannels[2].gain = 0.9f;
                                                      },
                                                      0.3f, 0.84f},
                                             GainCase{"WithoutAKnobTheRecordIgnoresTheOffset",
                                                      [] (ModuleDesc& d)
                                                      {
                                                          // The offset belongs to the knob: without a "ch3"
                                                          // parameter there is nothing for it to modulate, and
                                                          // the gain stays at 0.4 rather than 0.9.
                                                          d.mixerChannels[2].gain = 0.4f;
                                                          d.modOffsets["ch3"] = 0.5f;
                                                      },
                                                      0.4f, 0.84f},
                                             GainCase{"TheRecordsGainIsNotClamped",
                                                      [] (ModuleDesc& d) { d.mixerChannels[2].gain = 1.2f; }, 1.2f,
                                                      0.84f},
                                             GainCase{"MasterKnobWithOffset",
                                                      [] (ModuleDesc& d)
                                                      {
                                                          // 0.5 - 0.2 leaves a master of 0.3, while the
                                                          // channel keeps its default gain of 0.8.
                                                          d.params["master"] = 0.5f;
                                                          d.modOffsets["master"] = -0.2f;
                                                      },
                                                      0.8f, 0.3f},
                                             GainCase{"OtherChannelsKnobsDoNotReachChannelThree",
                                                      [] (ModuleDesc& d) { d.params["ch2"] = 0.0f; }, 0.8f, 0.84f}),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST (Mixer, TwoInputsAtPointNineOnTheSameSideSumBeforeTheSaturation)
{
    MixerRig rig;
    rig.node.applyModuleDesc (ModuleDesc{}, false);
    // Two inputs that sit on different channel pairs have to meet in one sum for each side.
    rig.source = constantOn ({0, 3}, 0.9f);
    const auto out = rig.render (512);
    EXPECT_NEAR (out.getSample (0, 100), std::tanh (0.84f * 1.8f * centre), 1.0e-4);
    // A fixed number beside the formula separates the two possible orders: saturating each input
    // first and then adding would give 2 x tanh (0.756), about 1.28.
    EXPECT_NEAR (out.getSample (0, 100), 0.907f, 1.0e-3);
}

TEST (Mixer, SoloingChannelTwoSilencesTheOthersWhileTheirMetersFall)
{
    // Block size and render length are both 256, so each render call is one processBlock and
    // lowers a falling meter by exactly one step.
    MixerRig rig (48000.0, 256);
    rig.node.applyModuleDesc (ModuleDesc{}, false);
    rig.source = [] (int input, int, int64_t) { return 0.1f * (float) (input + 1); };
    rig.render (256);
    const std::array<float, 4> before{rig.meter (0), rig.meter (1), rig.meter (2), rig.meter (3)};
    // Channel 4 receives 0.4, so its meter reads 0.4 x 1.35 x centre, about 0.54, which is below
    // the limit of 1. The decay can therefore be measured from an unclipped value.
    EXPECT_NEAR (before[3], 0.4f * 1.35f * centre, 1.0e-5);

    ModuleDesc d;
    d.mixerChannels[1].solo = true;
    rig.node.applyModuleDesc (d, false);
    auto out = rig.render (256);
    // Only the second input, at 0.2, reaches the output while channel 2 is soloed.
    EXPECT_NEAR (out.getSample (0, 128), std::tanh (0.84f * 0.2f * centre), 1.0e-5);
    for (int i : {0, 2, 3})
        EXPECT_NEAR (rig.meter (i), before[(size_t) i] * 0.85f, 1.0e-6) << "channel " << i + 1;
    out = rig.render (256);
    for (int i : {0, 2, 3})
        EXPECT_NEAR (rig.meter (i), before[(size_t) i] * 0.85f * 0.85f, 1.0e-6) << "channel " << i + 1;
    // The soloed channel's meter keeps following its input and does not decay.
    EXPECT_NEAR (rig.meter (1), 0.2f * 1.35f * centre, 1.0e-5);

    // Two soloed channels are both heard.
    d.mixerChannels[3].solo = true;
    rig.node.applyModuleDesc (d, false);
    out = rig.render (256);
    // Inputs 2 and 4 add up to 0.2 + 0.4 = 0.6.
    EXPECT_NEAR (out.getSample (1, 128), std::tanh (0.84f * 0.6f * centre), 1.0e-5);
}

TEST (Mixer, AMutedChannelIsSilentAndTheOthersPlayOn)
{
    MixerRig rig;
    ModuleDesc d;
    d.mixerChannels[0].muted = true;
    rig.node.applyModuleDesc (d, false);
    rig.source = constantOn ({0, 1}, 0.25f);
    const auto out = rig.render (1024);
    // Both inputs carry 0.25, so hearing a single 0.25 shows that the muted one adds nothing to
    // the sum.
    EXPECT_NEAR (out.getSample (0, 600), std::tanh (0.84f * 0.25f * centre), 1.0e-5);
    // This meter has never been raised, so there is no decay to wait for and it is exactly zero.
    EXPECT_EQ (rig.meter (0), 0.0f);
}

TEST (Mixer, MutingTheModuleByRecordOrByForceSilencesEverything)
{
    // In each pass just one of the two mutes is set, the record's field or the forced argument, so
    // each has to work by itself.
    for (const bool byRecord : {true, false})
    {
        MixerRig rig;
        ModuleDesc d;
        d.muted = byRecord;
        rig.node.applyModuleDesc (d, !byRecord);
        rig.source = [] (int, int, int64_t s) { return std::sin (0.01f * (float) s); };
        const auto out = rig.render (4096);
        EXPECT_EQ (measure::peakAll (out), 0.0f);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ (rig.meter (i), 0.0f);

        // Unmuting brings it straight back.
        rig.node.applyModuleDesc (ModuleDesc{}, false);
        // The sine goes on from sample 4096, and 1024 samples cover more than one full period, so
        // a peak is certain to fall inside.
        EXPECT_GT (measure::peakAll (rig.render (1024)), 0.5f);
    }
}

TEST (Mixer, BadInputSamplesCountAsSilenceAndTheOutputStaysClean)
{
    MixerRig rig;
    rig.node.applyModuleDesc (ModuleDesc{}, false);
    rig.source = [] (int input, int side, int64_t s)
    {
        // NaN and infinity alternate within one block, so the check on each sample has to catch
        // both kinds.
        if (input == 0)
            return s % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
        // 1.0e-41 lies below the smallest normal float, about 1.18e-38.
        if (input == 1)
            return side == 0 ? 1.0e-41f : -std::numeric_limits<float>::infinity(); // denormal, -inf
        if (input == 2)
            return std::numeric_limits<float>::max(); // overflows once gained
        return 0.3f;
    };
    const auto out = rig.render (2048);
    const auto check = measure::checkSamples (out);
    // The check covers the whole output. One NaN that got into the sum would spread to the mix of
    // all inputs, including the valid 0.3 on the fourth.
    EXPECT_TRUE (check.ok) << check.what << " at " << check.index;
    // Input 1 consists of bad samples only. Counted as silence, they leave its meter at zero as
    // well.
    EXPECT_EQ (rig.meter (0), 0.0f);

    // Muted, even the overflowing input gives silence rather than 0 x inf.
    ModuleDesc d;
    d.muted = true;
    rig.node.applyModuleDesc (d, false);
    const auto muted = rig.render (1024);
    EXPECT_TRUE (measure::checkSamples (muted).ok);
    EXPECT_EQ (measure::peakAll (muted), 0.0f);
}

TEST (Mixer, ABufferWithOnlyTheFirstInputMixesItAndZeroesTheMissingMeters)
{
    MixerRig rig;
    rig.node.applyModuleDesc (ModuleDesc{}, false);
    rig.source = constantOn ({0, 1, 2, 3}, 0.5f);
    rig.render (512); // every meter up
    // Two channels carry only the first input. The loop over cleared channels in render then has
    // nothing to check.
    const auto out = rig.render (512, 2);
    EXPECT_NEAR (out.getSample (0, 10), std::tanh (0.84f * 0.5f * centre), 1.0e-5);
    // 0.5 x 1.35 x centre is about 0.675.
    EXPECT_GT (rig.meter (0), 0.5f);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ (rig.meter (i), 0.0f);

    // A mono or empty buffer is left as it is.
    juce::AudioBuffer<float> mono (1, 64);
    mono.clear();
    mono.setSample (0, 3, 0.7f);
    juce::MidiBuffer midi;
    rig.node.processBlock (mono, midi);
    // Exact equality shows that neither gain nor tanh touched the sample: 0.7 would have come out
    // lower.
    EXPECT_EQ (mono.getSample (0, 3), 0.7f);
    juce::AudioBuffer<float> empty (8, 0);
    // No values are compared here; the call just has to return with zero samples in the buffer.
    rig.node.processBlock (empty, midi);
}

TEST (Mixer, DescribesItselfAsAStereoFourInputProcessor)
{
    TransportContext context;
    StereoMixerNode node (context);
    EXPECT_EQ (node.getName(), "4-Ch Stereo Mixer");
    EXPECT_FALSE (node.acceptsMidi());
    EXPECT_FALSE (node.producesMidi());
    // Four stereo input buses make up the eight channels checked below, and the layout of the
    // buffers in these tests depends on that order.
    ASSERT_EQ (node.getBusCount (true), 4);
    ASSERT_EQ (node.getBusCount (false), 1);
    EXPECT_EQ (node.getBus (true, 3)->getName(), "In 4");
    EXPECT_EQ (node.getBus (false, 0)->getName(), "Mix Out");
    EXPECT_EQ (node.getTotalNumInputChannels(), 8);

    auto layout = node.getBusesLayout();
    EXPECT_TRUE (node.checkBusesLayoutSupported (layout));
    // Each change is made to the same layout object, so the mono input is still in place when the
    // output is changed too. The refusal at the end is therefore due to the output bus.
    layout.inputBuses.getReference (1) = juce::AudioChannelSet::mono();
    EXPECT_TRUE (node.checkBusesLayoutSupported (layout)); // inputs are not examined
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
    EXPECT_FALSE (node.checkBusesLayoutSupported (layout));
}

TEST (Mixer, MixingAllocatesNothingAtTheAnnouncedBlockSize)
{
    for (const int block : {32, 487, 512})
    {
        MixerRig rig (48000.0, block);
        ModuleDesc d;
        d.mixerChannels[1].pan = -0.4f;
        d.mixerChannels[3].solo = true;
        rig.node.applyModuleDesc (d, false);
        rig.source = [] (int input, int, int64_t s) { return 0.4f * std::sin (0.02f * (float) (s * (input + 1))); };
        // Lets any work done only once, on the first block, happen before counting starts.
        rig.render (block); // first block outside the window
        startCountingAllocations();
        // Proves that the counter works before its zeros are relied on: a full vector of four has
        // to allocate to take a fifth element.
        std::vector<int> probe (4); // the counter must see this one
        probe.push_back (1);
        ASSERT_GE (stopCountingAllocations(), 1u);

        // Buffers are created here, outside the counted section, so their own allocations are not
        // charged to the node.
        juce::AudioBuffer<float> buffer (8, block);
        juce::MidiBuffer midi;
        size_t allocations = 0;
        for (int k = 0; k < 50; ++k)
        {
            for (int c = 0; c < 8; ++c)
                for (int s = 0; s < block; ++s)
                    buffer.setSample (c, s, 0.3f * std::sin (0.01f * (float) (s + k * block + c)));
            // Counting surrounds processBlock alone. Filling the buffer and the test macros stay
            // outside, and the counts of the fifty blocks are added up.
            startCountingAllocations();
            rig.node.processBlock (buffer, midi);
            allocations += stopCountingAllocations();
        }
        EXPECT_EQ (allocations, 0u) << "block " << block;
    }
}
