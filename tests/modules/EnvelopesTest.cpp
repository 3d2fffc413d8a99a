/*
 * Renders audio offline through an ADSR envelope node and an envelope follower node and compares
 * gain, timing and published value with worked-out numbers. A rig joins a transport context, a
 * node and a renderer, and its hook stores the node's published value after a block. Tests set up
 * notes, the input function or node flags, then render, then read the output or the stored values.
 * State carries over between renders on one rig, which lets a test change a condition halfway. A
 * test that replaces the hook must store the published value itself if it needs it.
 */
#include "modules/Envelopes.h"

#include "support/AudioMeasure.h"
#include "support/NodeRender.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolva::kavel;
using tolva::kavel::test::NodeRender;

namespace
{
ModuleDesc adsrDesc (const char* mode = "gate")
{
    ModuleDesc d;
    d.id = "env";
    d.type = "adsr";
    d.adsrMode = mode;
    return d;
}

// An ADSR fed a steady 0.5 on both channels, so output / input is the gain it applies.
struct AdsrRig
{
    // The node is given the address of context and render is built on node, so the members must
    // stay declared in the order context, node, render: that order, not the initialiser list,
    // decides construction. The hook captures this, so a rig must not be copied or moved.
    AdsrRig (const ModuleDesc& desc, double sr = 48000.0, int block = 512, bool noteCable = true)
        : node (&context), render (node, sr, block)
    {
        node.applyModuleDesc (desc, false);
        node.midiConnected = noteCable;
        render.input = [] (int64_t, int) { return 0.5f; };
        render.afterBlock = [this] (int64_t, const juce::MidiBuffer&) { published.push_back (node.publishedValue); };
    }

    // Reads channel 0 and divides by the rig's own constant 0.5, so the result is a gain only
    // while render.input is unchanged.
    std::vector<float> gain (const juce::AudioBuffer<float>& out) const
    {
        std::vector<float> g ((size_t) out.getNumSamples());
        for (int i = 0; i < out.getNumSamples(); ++i)
            g[(size_t) i] = out.getSample (0, i) / 0.5f;
        return g;
    }

    TransportContext context;
    AdsrEnvelopeNode node;
    NodeRender render;
    std::vector<float> published; // one value per block
};

// Largest value from index from up to, but not including, to. An end past the vector is cut to its
// size, but from must lie below it, because an empty range has no element to dereference.
float maxIn (const std::vector<float>& v, size_t from, size_t to)
{
    return *std::max_element (v.begin() + (long) from, v.begin() + (long) std::min (to, v.size()));
}
float minIn (const std::vector<float>& v, size_t from, size_t to)
{
    return *std::min_element (v.begin() + (long) from, v.begin() + (long) std::min (to, v.size()));
}
} // namespace

//==============================================================================
class AdsrRates : public ::testing::TestWithParam<std::pair<double, int>>
{
};

TEST_P (AdsrRates, ADefaultGateRisesHoldsAtSustainAndReleasesInItsTimes)
{
    const auto [sr, block] = GetParam();
    AdsrRig rig (adsrDesc(), sr, block);
    // Sample 1000 is not a multiple of 32, 512 or 487, so in all three runs the note starts inside
    // a block and its offset there matters.
    const int64_t on = 1000, off = on + rig.render.seconds (0.8);
    rig.render.noteOn (on, 60, 127);
    rig.render.noteOff (off, 60);
    const auto g = rig.gain (rig.render.render ((int) (1.5 * sr)));

    // Attack 5.6 ms (about 267 samples at 48 kHz), linear; the applied gain lags by ~1 ms of smoothing.
    const double attack = 0.002 * std::pow (1500.0, 0.14);
    size_t reached = (size_t) on;
    while (g[reached] < 0.9f)
        ++reached;
    // At 48 kHz, 0.9 of the 5.57 ms attack is 5.01 ms and 28 samples of lag add 0.58 ms, so 0.9 is
    // crossed about 5.6 ms after the note-on.
    EXPECT_NEAR ((reached - on) / sr, 0.9 * attack + 28.0 / sr, 0.0006);
    EXPECT_GT (maxIn (g, (size_t) on, (size_t) (on + 0.02 * sr)), 0.96f);

    EXPECT_NEAR (g[(size_t) off - 1], 0.58f, 0.005f);

    // From 0.58 to 0.0015 in 234 ms x ln (0.58 / 0.0015) / 4.2, about 331 ms.
    const double release = 0.02 * std::pow (210.0, 0.46);
    // Timed down to 0.002, a little above the 0.0015 in the comment: 234 ms x ln (290) / 4.2 is
    // about 316 ms. The size test ends the search if the gain never falls that low.
    size_t gone = (size_t) off;
    while (gone < g.size() && g[gone] > 0.002f)
        ++gone;
    EXPECT_NEAR ((gone - off) / sr, release * std::log (0.58 / 0.002) / 4.2, 0.004);
    EXPECT_LT (g.back(), 1.0e-4f);
    EXPECT_EQ (rig.node.publishedStage.load(), AdsrEnvelopeNode::idleStage);
}

INSTANTIATE_TEST_SUITE_P (RatesAndBlocks, AdsrRates,
                          ::testing::Values (std::pair{44100.0, 32}, std::pair{48000.0, 512}, std::pair{96000.0, 487}));

// Velocity v scales by v / 127 * 0.42 + 0.58. Velocity 1 gives about 0.583, so the peak is near
// 0.583 and the sustain near 0.58 * 0.583 = 0.338.
TEST (AdsrEnvelope, VelocityScalesTheEnvelopeFrom058ToFull)
{
    for (const auto [velocity, scale] : {std::pair{127, 1.0f}, std::pair{1, 1.0f / 127 * 0.42f + 0.58f}})
    {
        AdsrRig rig (adsrDesc());
        rig.render.noteOn (0, 60, (juce::uint8) velocity);
        const auto g = rig.gain (rig.render.render (48000));
        EXPECT_NEAR (maxIn (g, 0, 2400), scale, 0.04f) << velocity;
        EXPECT_NEAR (g.back(), 0.58f * scale, 0.005f) << velocity;
        EXPECT_NEAR (rig.published.back(), 0.58f * scale, 0.005f) << velocity;
    }
}

struct RetrigCase
{
    const char* name;
    bool retrig;
    double gapSeconds;
    bool restarts;
};

class AdsrRetrigger : public ::testing::TestWithParam<RetrigCase>
{
};

// The first note is never released, so the second arrives on an open gate. With retrig on, a gap
// of 0.4 s is past the 135 ms guard and restarts the attack; 0.1 s is not, and the level carries
// on as in legato.
TEST_P (AdsrRetrigger, ASecondHeldNoteRestartsOnlyWithRetrigAfter135Ms)
{
    const auto c = GetParam();
    auto desc = adsrDesc();
    desc.adsrRetrig = c.retrig;
    AdsrRig rig (desc, 48000, 487);
    const int64_t second = 2000 + rig.render.seconds (c.gapSeconds);
    rig.render.noteOn (2000, 60, 127);
    rig.render.noteOn (second, 64, 127);
    const auto g = rig.gain (rig.render.render (48000));

    const float before = g[(size_t) second - 1];
    const float dip = minIn (g, (size_t) second, (size_t) second + 240);
    const float top = maxIn (g, (size_t) second, (size_t) second + 960);
    if (c.restarts)
    {
        // The applied gain is smoothed and the attack lifts it again at once, so it need not get
        // down to the restart level itself. The limit of 0.45 is looser, yet clearly under the
        // sustain of 0.58.
        EXPECT_LT (dip, 0.45f) << "restarts from at most 0.08";
        EXPECT_GT (top, 0.9f);
    }
    else
    {
        EXPECT_GT (dip, before - 0.02f);
        EXPECT_LT (top, before + 0.05f);
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, AdsrRetrigger,
                          ::testing::Values (RetrigCase{"LegatoWithoutRetrig", false, 0.4, false},
                                             RetrigCase{"RetrigAfterTheGuard", true, 0.4, true},
                                             RetrigCase{"RetrigTooSoon", true, 0.1, false}),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (AdsrEnvelope, TheFloorIsTheLeastGainTheAudioGets)
{
    for (const float floorKnob : {0.0f, 0.5f, 1.0f})
    {
        auto desc = adsrDesc();
        desc.params["floor"] = floorKnob;
        AdsrRig rig (desc);
        const auto g = rig.gain (rig.render.render (9600));
        EXPECT_NEAR (g.back(), floorKnob, 1.0e-3f) << floorKnob;
    }
}

//==============================================================================
struct HeldNoteCase
{
    const char* mode;
    float publishedAfterTwoSeconds; // -1: keeps cycling
};

class AdsrModes : public ::testing::TestWithParam<HeldNoteCase>
{
};

// The value compared is the last one of the three-second render. A negative expectation selects
// the cycle count instead.
TEST_P (AdsrModes, UnderAHeldNoteGateSustainsOneShotEndsAndLoopCycles)
{
    const auto c = GetParam();
    AdsrRig rig (adsrDesc (c.mode), 48000, 256);
    rig.render.noteOn (0, 60, 127);
    rig.render.render (48000 * 3);

    if (c.publishedAfterTwoSeconds >= 0.0f)
    {
        EXPECT_NEAR (rig.published.back(), c.publishedAfterTwoSeconds, 0.01f) << c.mode;
        return;
    }
    // Counts upward crossings of 0.5 between neighbouring blocks. An envelope that rises and then
    // holds at 0.58 crosses once, so four crossings need real falls in between.
    int cycles = 0;
    for (size_t k = 1; k < rig.published.size(); ++k)
        cycles += rig.published[k] > 0.5f && rig.published[k - 1] <= 0.5f ? 1 : 0;
    EXPECT_GE (cycles, 4) << "attack, decay, release, attack again";
}

INSTANTIATE_TEST_SUITE_P (Modes, AdsrModes,
                          ::testing::Values (HeldNoteCase{"gate", 0.58f}, HeldNoteCase{"oneshot", 0.0f},
                                             HeldNoteCase{"loop", -1.0f}),
                          [] (const auto& info) { return std::string (info.param.mode); });

struct LoopDriver
{
    const char* name;
    void (*start) (AdsrRig&);
};

class AdsrFastLoop : public ::testing::TestWithParam<LoopDriver>
{
};

// The stages alone would repeat about every 40 ms, so here the 95 ms minimum sets the pace, not
// the knobs.
TEST_P (AdsrFastLoop, EveryCycleLastsAtLeast95MsAndKeepsGoing)
{
    // Shortest times: one pass of attack, decay and release takes about 40 ms.
    auto desc = adsrDesc ("loop");
    for (const char* id : {"attack", "decay", "release"})
        desc.params[id] = 0.0f;
    AdsrRig rig (desc, 48000, 32);
    GetParam().start (rig);

    std::vector<int64_t> starts;
    int previous = AdsrEnvelopeNode::idleStage;
    // Replaces the rig's hook, so published stays empty in this test. The stage is seen once per
    // 32-sample block and a start is stored as that block's first sample, which can be up to a
    // block off.
    rig.render.afterBlock = [&] (int64_t blockStart, const juce::MidiBuffer&)
    {
        const int stage = rig.node.publishedStage;
        if (stage == AdsrEnvelopeNode::attackStage && previous != AdsrEnvelopeNode::attackStage)
            starts.push_back (blockStart);
        previous = stage;
    };
    rig.render.render (48000 * 2);

    ASSERT_GE (starts.size(), 15u) << GetParam().name;
    // 95 ms are 4560 samples; allowing one block of rounding, 4528 is the smallest gap accepted.
    for (size_t k = 1; k < starts.size(); ++k)
        EXPECT_GE (starts[k] - starts[k - 1], 0.095 * 48000 - 32) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P (Drivers, AdsrFastLoop,
                          ::testing::Values (LoopDriver{"Transport",
                                                        [] (AdsrRig& r)
                                                        {
                                                            // Removing the cable and silencing the input leaves
                                                            // the running transport as the sole driver. With the
                                                            // rig's steady 0.5 the input level could open the
                                                            // envelope as well.
                                                            r.node.midiConnected = false;
                                                            r.render.input = [] (int64_t, int) { return 0.0f; };
                                                            r.context.playing = true;
                                                        }},
                                             LoopDriver{"HeldNote", [] (AdsrRig& r) { r.render.noteOn (0, 60, 127); }},
                                             LoopDriver{"PageGate", [] (AdsrRig& r) { r.node.triggerRequest = 1; }}),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
struct AudioTriggerCase
{
    const char* mode;
    bool noteCable;
    bool triggers;
};

class AdsrAudioTrigger : public ::testing::TestWithParam<AudioTriggerCase>
{
};

TEST_P (AdsrAudioTrigger, TheInputLevelDrivesTheEnvelopeOnlyWithoutANoteCable)
{
    const auto c = GetParam();
    AdsrRig rig (adsrDesc (c.mode), 48000, 487, c.noteCable);
    // The burst starts at 0.1 s and lasts half a second; 0.0576 radians per sample is about 440 Hz
    // at 48 kHz.
    const int64_t burstStart = 4800, burstEnd = 4800 + 24000;
    rig.render.input = [=] (int64_t i, int)
    { return i >= burstStart && i < burstEnd ? 0.3f * (float) std::sin (0.0576 * (double) i) : 0.0f; };
    rig.render.render (48000);
    // Takes the highest value of the whole run, because a one-shot may be over before the last
    // block. Where nothing may trigger, it must be exactly 0, so even a brief opening fails.
    const float most = *std::max_element (rig.published.begin(), rig.published.end());
    if (c.triggers)
        EXPECT_GT (most, 0.5f) << c.mode;
    else
        EXPECT_EQ (most, 0.0f) << c.mode;
}

// Each mode appears twice, so the cable suffix is needed to keep the test names unique, as
// GoogleTest requires.
INSTANTIATE_TEST_SUITE_P (
    Modes, AdsrAudioTrigger,
    ::testing::Values (AudioTriggerCase{"gate", false, true}, AudioTriggerCase{"gate", true, false},
                       AudioTriggerCase{"oneshot", false, true}, AudioTriggerCase{"oneshot", true, false},
                       AudioTriggerCase{"loop", false, true}, AudioTriggerCase{"loop", true, false}),
    [] (const auto& info) { return std::string (info.param.mode) + (info.param.noteCable ? "_Cable" : "_NoCable"); });

TEST (AdsrEnvelope, TheAudioGateHoldsWhileTheInputPlaysAndReleasesAfterItGoesQuiet)
{
    AdsrRig rig (adsrDesc(), 48000, 512, false);
    const int64_t burstEnd = 48000;
    rig.render.input = [=] (int64_t i, int)
    { return i < burstEnd ? 0.3f * (float) std::sin (0.0576 * (double) i) : 0.0f; };
    rig.render.render (48000 * 3);
    // Turns a time into the index of the block that holds it: 1.3 s is sample 62400, in block 121.
    // The 512 must match the rig's block size.
    auto publishedAt = [&] (double s) { return rig.published[(size_t) (s * 48000 / 512)]; };
    EXPECT_NEAR (publishedAt (0.9), 0.58f, 0.01f);
    EXPECT_NEAR (publishedAt (1.3), 0.58f, 0.01f) << "the slow follower is still above the quiet threshold";
    EXPECT_EQ (publishedAt (2.9), 0.0f);
}

//==============================================================================
struct TriggerCase
{
    const char* name;
    int request;
    double publishedAt;
    float expected;
};

class AdsrPageTrigger : public ::testing::TestWithParam<TriggerCase>
{
};

// Request 1 opens the gate and keeps it open, 2 holds it for 350 ms and then releases, and 7 is
// taken without effect. After a request is taken the field reads -1. The render length is the time
// of the reading, as the last block's value is compared.
TEST_P (AdsrPageTrigger, ThePageTriggerGatesHoldsOrFires)
{
    const auto c = GetParam();
    AdsrRig rig (adsrDesc());
    rig.node.triggerRequest = c.request;
    rig.render.render ((int) (c.publishedAt * 48000));
    EXPECT_NEAR (rig.published.back(), c.expected, 0.01f) << c.name;
    EXPECT_EQ (rig.node.triggerRequest.load(), -1) << "taken by the first block";
}

INSTANTIATE_TEST_SUITE_P (Requests, AdsrPageTrigger,
                          ::testing::Values (TriggerCase{"GateOnHolds", 1, 2.0, 0.58f},
                                             TriggerCase{"OneShotHoldsFor350Ms", 2, 0.33, 0.58f},
                                             TriggerCase{"OneShotThenReleases", 2, 0.35 + 0.40, 0.0f},
                                             TriggerCase{"UnknownRequestDoesNothing", 7, 0.5, 0.0f}),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (AdsrEnvelope, GateOffFromThePageReleases)
{
    AdsrRig rig (adsrDesc());
    rig.node.triggerRequest = 1;
    rig.render.render (24000);
    // Request 0 closes the gate that request 1 opened. The following half second is longer than
    // the release of about 331 ms, so the value can be asked to be exactly 0.
    rig.node.triggerRequest = 0;
    rig.render.render (24000);
    EXPECT_EQ (rig.published.back(), 0.0f);
}

struct ForcedRelease
{
    const char* name;
    void (*cause) (AdsrRig&);
};

class AdsrForcedRelease : public ::testing::TestWithParam<ForcedRelease>
{
};

TEST_P (AdsrForcedRelease, AHeldNoteIsLetGoWhen)
{
    AdsrRig rig (adsrDesc());
    rig.render.input = [] (int64_t, int) { return 0.0f; }; // the input level may drive it once the cable is gone
    rig.context.playing = true;
    rig.render.noteOn (0, 60, 127); // never released
    rig.render.render (24000);
    // Without a sustained note at this point, the zero at the end would say nothing about the
    // cause.
    ASSERT_NEAR (rig.published.back(), 0.58f, 0.01f);
    GetParam().cause (rig);
    rig.render.render (24000);
    EXPECT_EQ (rig.published.back(), 0.0f) << GetParam().name;
}

// In the cable case the transport keeps playing, so that test also shows that in gate mode a
// running transport does not hold the envelope open.
INSTANTIATE_TEST_SUITE_P (Causes, AdsrForcedRelease,
                          ::testing::Values (ForcedRelease{"TheTransportStops",
                                                           [] (AdsrRig& r) { r.context.playing = false; }},
                                             ForcedRelease{"TheNoteCableIsRemoved",
                                                           [] (AdsrRig& r)
                                                           {
                                                               r.node.midiConnected = false;
                                                               r.node.midiDisconnectRequested = true;
                                                           }}),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (AdsrEnvelope, OnlyTheFirst32EventsOfABlockSteerItAndAllMidiPassesThrough)
{
    // With 31 stray offs the note-on is event 32 and still counts; with 32 it is event 33, which
    // is passed on but does not open the envelope.
    for (const int strayOffs : {31, 32})
    {
        AdsrRig rig (adsrDesc());
        for (int i = 0; i < strayOffs; ++i)
            rig.render.noteOff (0, 40 + i); // notes never held: they change nothing
        // Sample 10 puts the note-on behind the offs at sample 0, and key 90 lies outside their
        // range of 40 to 71.
        rig.render.noteOn (10, 90, 127);
        size_t passed = 0;
        // Replaces the rig's hook, so it has to store the published value itself. Counting the
        // first block is enough, as all the events are scheduled there.
        rig.render.afterBlock = [&] (int64_t start, const juce::MidiBuffer& midi)
        {
            if (start == 0)
                passed = (size_t) midi.getNumEvents();
            rig.published.push_back (rig.node.publishedValue);
        };
        rig.render.render (4800);
        EXPECT_EQ (passed, (size_t) strayOffs + 1);
        if (strayOffs < 32)
            EXPECT_GT (rig.published.back(), 0.5f);
        else
            EXPECT_EQ (rig.published.back(), 0.0f);
    }
}

TEST (AdsrEnvelope, AMutedEnvelopePublishesZeroAndIsSilent)
{
    auto desc = adsrDesc();
    desc.muted = true;
    AdsrRig rig (desc);
    rig.render.noteOn (0, 60, 127);
    const auto out = rig.render.render (9600);
    EXPECT_EQ (rig.published.back(), 0.0f);
    EXPECT_EQ (measure::peakAll (out), 0.0f);
}

// The cable is off so that the input could drive the envelope. A third of the samples are NaN and
// the rest are infinite with opposite signs on the two channels, so adding the channels would give
// NaN too.
TEST (AdsrEnvelope, NonFiniteInputComesOutAsSilenceAndTriggersNothing)
{
    AdsrRig rig (adsrDesc(), 48000, 512, false);
    rig.render.input = [] (int64_t i, int c)
    { return i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : (c ? INFINITY : -INFINITY); };
    const auto out = rig.render.render (9600);
    EXPECT_TRUE (measure::checkSamples (out).ok);
    EXPECT_EQ (rig.published.back(), 0.0f);
}

//==============================================================================
namespace
{
// The ADSR rig's rules on member order and copying hold here too. No input is set, so a test must
// assign render.input before it renders.
struct FollowerRig
{
    explicit FollowerRig (const ModuleDesc& desc, double sr = 48000.0, int block = 512)
        : node (&context), render (node, sr, block)
    {
        node.applyModuleDesc (desc, false);
        render.afterBlock = [this] (int64_t, const juce::MidiBuffer&) { published.push_back (node.publishedValue); };
    }
    TransportContext context;
    EnvelopeFollowerNode node;
    NodeRender render;
    std::vector<float> published;
};

ModuleDesc followerDesc (float gainKnob)
{
    ModuleDesc d;
    d.id = "fol";
    d.type = "envfol";
    d.params["gain"] = gainKnob;
    return d;
}
} // namespace

struct SteadyCase
{
    double sampleRate;
    int blockSize;
    float gainKnob;
    float inputPeak;
    float expected;
};

class FollowerSteady : public ::testing::TestWithParam<SteadyCase>
{
};

// The settled value is tanh (1.4 * gain * peak). For knob 1 and a peak of 0.05 that is tanh (1.4 *
// 6 * 0.05) = tanh (0.42), about 0.397.
TEST_P (FollowerSteady, ASteadyInputSettlesAtTheShapedLevel)
{
    const auto c = GetParam();
    FollowerRig rig (followerDesc (c.gainKnob), c.sampleRate, c.blockSize);
    const float a = c.inputPeak;
    // With half the level and the opposite sign on channel 1, summing the channels would give half
    // of a and averaging a quarter, so either would miss the expected value.
    rig.render.input = [=] (int64_t, int ch) { return ch == 0 ? a : -0.5f * a; }; // the louder channel counts
    rig.render.render ((int) (2.0 * c.sampleRate));
    EXPECT_NEAR (rig.published.back(), c.expected, 0.02f);
}

// gain knob 0.58 is an input gain of 3.69: a peak of 1 / 3.69 settles at tanh (1.4).
INSTANTIATE_TEST_SUITE_P (GainsAndRates, FollowerSteady,
                          ::testing::Values (SteadyCase{48000, 512, 0.58f, 1.0f / 3.69f, std::tanh (1.4f)},
                                             SteadyCase{44100, 487, 0.0f, 0.5f, std::tanh (0.35f)},
                                             SteadyCase{96000, 32, 1.0f, 0.05f, std::tanh (0.42f)}));

TEST (EnvelopeFollower, FollowsABurstUpQuicklyAndDownSlowlyAndPassesTheAudioUntouched)
{
    FollowerRig rig (followerDesc (0.58f));
    const int64_t end = 48000;
    rig.render.input = [=] (int64_t i, int) { return i < end ? 0.2f * (float) std::sin (0.05 * (double) i) : 0.0f; };
    const auto out = rig.render.render (48000 * 4);

    auto at = [&] (double s) { return rig.published[(size_t) (s * 48000 / 512)]; };
    // 0.98 s falls in block 91, which ends at sample 47104, just before the burst stops at 48000.
    const float settled = at (0.98);
    EXPECT_GT (at (0.3), 0.9f * settled) << "attack 34 ms, smoothing 42 ms";
    EXPECT_GT (at (1.1), 0.6f * settled) << "release 414 ms";
    EXPECT_LT (at (3.9), 0.05f * settled);

    // Compared for exact equality, since the audio must pass unchanged. A stride of 97 does not
    // divide the block size of 512, so the checks land at varying places within the blocks.
    for (int i = 0; i < 48000; i += 97)
        ASSERT_EQ (out.getSample (0, i), 0.2f * (float) std::sin (0.05 * (double) i));
}

TEST (EnvelopeFollower, IsZeroWhenMutedAndIgnoresNonFiniteSamples)
{
    auto desc = followerDesc (0.58f);
    FollowerRig rig (desc);
    rig.render.input = [] (int64_t i, int ch)
    { return ch == 1 ? (i % 2 ? std::numeric_limits<float>::quiet_NaN() : INFINITY) : 0.1f; };
    rig.render.render (48000);
    EXPECT_TRUE (std::isfinite (rig.published.back()));
    // Channel 0 gives 0.1 * 3.69 = 0.369 and so tanh (0.517), about 0.475, as if channel 1 were
    // not there.
    EXPECT_NEAR (rig.published.back(), std::tanh (0.369f * 1.4f), 0.02f);

    desc.muted = true;
    // Mutes the same node while its level is still up. The next 4800 samples are 0.1 s, too short
    // for a 414 ms release to reach 0, so muting must clear the value without waiting for the
    // release.
    rig.node.applyModuleDesc (desc, false);
    rig.render.input = [] (int64_t, int) { return 0.1f; };
    const auto out = rig.render.render (4800);
    EXPECT_EQ (rig.published.back(), 0.0f);
    EXPECT_EQ (measure::peakAll (out), 0.0f);
}
