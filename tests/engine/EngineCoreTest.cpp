/*
 * Drives the engine the way a host does, block by block, and checks the audio, the heap use and
 * the transport clock that come out. The audio checks feed a signal that can be recomputed from
 * channel and sample index, so output is compared with the formula and no copy of the input is
 * kept. The parameterised tests repeat over a matrix of sample rates and block sizes, while the
 * single ones cover oversized, empty and changing blocks. The transport tests follow tempo and
 * position through the play head, which shows where the clock has got to, and the transport
 * context, which shows where the last block began. Several of them reuse one engine for
 * consecutive steps, so the order of those steps matters.
 */
#include "support/AllocationCounter.h"
#include "support/OfflineEngine.h"
#include "support/PatchRecords.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{

// Phase and offset both depend on the channel, so a swapped channel is noticed: at index 0 channel
// 0 gives 0, while channel 1 gives 0.5 * sin(1) + 0.01, about 0.431.
float testSignal (int channel, int64_t index)
{
    return 0.5f * std::sin (0.01f * (float) index + (float) channel) + 0.01f * (float) channel;
}

// Fits RenderOptions::input, where start is the absolute position of the block, so the signal runs
// on without a jump at block borders.
void fillTestSignal (juce::AudioBuffer<float>& buffer, int64_t start)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, testSignal (ch, start + i));
}

// Carries one rate and block size pair per run; the tests unpack it with a structured binding.
class EngineRendering : public ::testing::TestWithParam<RenderSetting>
{
};

} // namespace

// The engine is new, so input counting starts at 0 and output sample i must equal signal sample i.
// That also rules out any added latency.
TEST_P (EngineRendering, AnEmptyEffectPatchPassesHostAudioUnchanged)
{
    const auto [rate, block] = GetParam();
    OfflineEngine fx (true, rate, block);
    RenderOptions options;
    options.blockSize = block;
    options.input = fillTestSignal;
    const auto out = fx.render (4000, options);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < out.getNumSamples(); ++i)
            ASSERT_FLOAT_EQ (out.getSample (ch, i), testSignal (ch, i)) << "channel " << ch << " sample " << i;
}

TEST_P (EngineRendering, AMonoHostBufferGetsTheAverageOfBothOutputs)
{
    const auto [rate, block] = GetParam();
    OfflineEngine fx (true, rate, block);
    RenderOptions options;
    options.numChannels = 1;
    options.blockSize = block;
    options.input = fillTestSignal;
    const auto out = fx.render (3000, options);
    // Both graph inputs carry the mono channel, so the pass-through averages back to it.
    for (int i = 0; i < out.getNumSamples(); ++i)
        ASSERT_NEAR (out.getSample (0, i), testSignal (0, i), 1e-6f) << "sample " << i;
}

// The input callback fills all six channels, so the zeros on channels 2 to 5 must come from the
// engine. Channel 2, for instance, enters at 0.5 * sin(2) + 0.02, about 0.475.
TEST_P (EngineRendering, ASixChannelHostBufferGetsStereoOnTheFirstTwoAndSilenceElsewhere)
{
    const auto [rate, block] = GetParam();
    OfflineEngine fx (true, rate, block);
    RenderOptions options;
    options.numChannels = 6;
    options.blockSize = block;
    options.input = fillTestSignal;
    const auto out = fx.render (2000, options);
    for (int i = 0; i < out.getNumSamples(); ++i)
    {
        ASSERT_FLOAT_EQ (out.getSample (0, i), testSignal (0, i));
        ASSERT_FLOAT_EQ (out.getSample (1, i), testSignal (1, i));
        for (int ch = 2; ch < 6; ++ch)
            ASSERT_EQ (out.getSample (ch, i), 0.0f);
    }
}

// The buffer arrives full of signal and must leave at exactly zero: without the effect edition's
// pass-through, host audio is overwritten and not mixed in.
TEST_P (EngineRendering, TheInstrumentEditionWithNoModulesIsSilent)
{
    const auto [rate, block] = GetParam();
    OfflineEngine instrument (false, rate, block);
    RenderOptions options;
    options.blockSize = block;
    options.input = fillTestSignal;
    const auto out = instrument.render (2000, options);
    EXPECT_EQ (out.getMagnitude (0, out.getNumSamples()), 0.0f);
}

TEST_P (EngineRendering, TheClockAdvancesByTempoOverSampleRateEveryBlock)
{
    const auto [rate, block] = GetParam();
    OfflineEngine engine (false, rate, block);
    engine.engine.setBpm (120.0);
    engine.engine.setPlaying (true);
    RenderOptions options;
    options.blockSize = block;
    double lastBlockStart = -1.0;
    // Runs ahead of each block, so after the render it holds the position at which the last block
    // started.
    options.beforeBlock = [&] (int, int64_t) { lastBlockStart = engine.engine.getPlayHead().ppqPosition.load(); };
    // Five samples over seven full blocks make the length no multiple of a larger block, so an
    // advance by the prepared size instead of the real one would show. With a block of 512 that is
    // 3589 samples.
    const int total = block * 7 + 5;
    engine.render (total, options);

    EXPECT_EQ (engine.engine.getPlayHead().samplePosition.load(), total);
    // 120 BPM is 2 beats a second, so 3589 samples at 48 kHz give about 0.14954 beats. The small
    // tolerance covers rounding from adding up block by block.
    EXPECT_NEAR (engine.engine.getPlayHead().ppqPosition.load(), 2.0 * total / rate, 1e-9);
    // The context shows where the last block started, not where it ended.
    EXPECT_DOUBLE_EQ (engine.engine.getTransport().beatPosition.load(), lastBlockStart);
}

// Creates every parameterised test above once per entry of the render matrix, with the setting in
// the test name.
INSTANTIATE_TEST_SUITE_P (Matrix, EngineRendering, ::testing::ValuesIn (renderMatrix()), renderSettingName);

TEST (EngineCore, AHostBlockLongerThanPreparedIsProcessedInChunks)
{
    OfflineEngine fx (true, 48000.0, 64);
    RenderOptions options;
    // 1000 is no multiple of the prepared 64: fifteen chunks of 64 cover 960 samples and leave a
    // short one of 40, so the remainder is exercised too.
    options.blockSize = 1000;
    options.input = fillTestSignal;
    for (int channels : {1, 2})
    {
        options.numChannels = channels;
        const auto out = fx.render (3000, options);
        // The engine is shared by both passes and its input position runs on, so the expected
        // index is offset: the first pass compares from 0, the second from 3000.
        for (int i = 0; i < out.getNumSamples(); ++i)
            ASSERT_NEAR (out.getSample (0, i), testSignal (0, fx.renderedSamples - 3000 + i), 1e-6f);
    }
}

// Buffers, MIDI storage and play head are set up before counting starts, so what is counted comes
// from the loop of twenty blocks.
TEST (EngineCore, TheHostBlockDoesNotAllocate)
{
    OfflineEngine fx (true, 48000.0, 512);
    for (int channels : {1, 2, 6})
    {
        juce::AudioBuffer<float> buffer (channels, 512);
        juce::MidiBuffer midi;
        // Space reserved here lets addEvent in the counted loop work without growing the buffer;
        // clearing the buffer later keeps that space.
        midi.ensureSize (1024);
        TestPlayHead host;
        host.info.setBpm (100.0);
        host.info.setIsPlaying (true);
        host.info.setPpqPosition (1.0);
        fx.engine.processHostBlock (buffer, midi, &host); // first block may settle lazy state
        AllocationCounter counter;
        for (int i = 0; i < 20; ++i)
        {
            fillTestSignal (buffer, 0);
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 10);
            fx.engine.processHostBlock (buffer, midi, &host);
            midi.clear();
        }
        // Read before the next channel count builds its own buffer, which does allocate.
        EXPECT_EQ (counter.count(), 0u) << channels << " channels";
    }
}

// JUCE 7.0.5's graph as Debian ships it fails this with one allocation per block whose size differs from
// the one before; the build compiles the graph with that line changed (platform/juce/CMakeLists.txt).
TEST (EngineCore, HostBlocksOfChangingSizesDoNotAllocate)
{
    // Hosts send shorter blocks than prepared (loop ends, automation splits) and change between sizes.
    for (const bool effect : {true, false})
    {
        OfflineEngine e (effect, 48000.0, 512);
        e.engine.syncModulesAndCables ({module ("p1", "poly"), module ("m1", "master")}, {cable ("audio", "p1", "m1")},
                                       false);
        // Lets work queued on the message loop by the sync run before counting begins.
        pumpMessages();
        juce::AudioBuffer<float> buffer (2, 2048);
        juce::MidiBuffer midi;
        midi.ensureSize (1024);

        // Unlike the test above, no block is processed first, so even the first block after the
        // sync must run without allocating.
        AllocationCounter counter;
        // The second pass adds the step from 128 back to 512. The 2048 in the list is longer than
        // the prepared 512 and so covers chunking as well.
        for (int pass = 0; pass < 2; ++pass)
            for (int size : {512, 256, 487, 1, 512, 64, 2048, 511, 128})
            {
                // Refers to the large buffer's memory instead of owning any, so changing the size
                // costs no allocation on the test's side.
                juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, size);
                fillTestSignal (view, 0);
                midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);
                e.engine.processHostBlock (view, midi, nullptr);
                midi.clear();
            }
        EXPECT_EQ (counter.count(), 0u) << (effect ? "effect" : "instrument");
    }
}

TEST (EngineCore, AudioConfigFallsBackToDefaultsAndSizesTheRescueRingForAtLeast48k)
{
    OfflineEngine e (false, 48000.0, 512);
    e.engine.setAudioConfig (0.0, 0);
    EXPECT_EQ (e.engine.getSampleRate(), 48000.0);
    EXPECT_EQ (e.engine.getBlockSize(), 512);
    e.engine.setAudioConfig (44100.0, 256);
    // The ring holds 30 seconds at the higher of the current rate and 48000: 44.1 kHz still gives
    // 1440000 samples, while 96 kHz gives 2880000.
    EXPECT_EQ (e.engine.getRecorder().rescueLength(), (size_t) (30 * 48000));
    e.engine.setAudioConfig (96000.0, 256);
    EXPECT_EQ (e.engine.getRecorder().rescueLength(), (size_t) (30 * 96000));
}

// Zero samples is a legal host block, and the recorded sample rate must survive it.
TEST (EngineCore, AnEmptyBlockTouchesNothing)
{
    OfflineEngine e (true, 48000.0, 512);
    juce::AudioBuffer<float> empty (2, 0);
    juce::MidiBuffer midi;
    e.engine.processHostBlock (empty, midi, nullptr);
    EXPECT_EQ (e.engine.getPlayHead().sampleRate.load(), 48000.0);
}

//==============================================================================
TEST (Transport, TheClockFollowsTheFormulaAndItsClamps)
{
    OfflineEngine e (false, 48000.0, 480);
    auto& engine = e.engine;
    engine.setBpm (120.0);
    engine.setPlaying (true);
    RenderOptions options;
    options.blockSize = 480;
    e.render (480, options);
    // 480 samples at 48 kHz last 0.01 s, which at 2 beats a second is 0.02 beats. The context
    // still reads 0, the start of that block.
    EXPECT_NEAR (engine.getPlayHead().ppqPosition.load(), 0.02, 1e-12);
    EXPECT_EQ (engine.getPlayHead().samplePosition.load(), 480);
    EXPECT_EQ (engine.getTransport().beatPosition.load(), 0.0);

    // A tempo below 40 runs as 40, and the play head reports 40.
    engine.transportForTests().bpm.store (20.0);
    // The tempo was stored directly because setBpm would have raised 20 to 45 and the clock's own
    // limit of 40 would not be reached.
    e.render (480, options);
    // The second block adds 40 / 60 * 0.01, about 0.00667 beats, to the 0.02 already there.
    EXPECT_NEAR (engine.getPlayHead().ppqPosition.load(), 0.02 + 40.0 / 60.0 * 0.01, 1e-12);
    EXPECT_EQ (*engine.getPlayHead().getPosition()->getBpm(), 40.0);

    // Stopped: the sample rate is still recorded, nothing moves.
    engine.setPlaying (false);
    engine.setAudioConfig (44100.0, 480);
    e.render (480, options);
    EXPECT_EQ (engine.getPlayHead().sampleRate.load(), 44100.0);
    EXPECT_EQ (engine.getPlayHead().ppqPosition.load(), 0.0);
    EXPECT_EQ (engine.getPlayHead().samplePosition.load(), 0);
}

TEST (Transport, PlayHeadReportsBarsTimeAndPlayState)
{
    // The play head keeps a pointer to the context, so the context is declared first and outlives
    // it.
    TransportContext ctx;
    KavelPlayHead head (&ctx);
    head.ppqPosition.store (9.5);
    head.samplePosition.store (16000);
    head.sampleRate.store (4000.0);
    ctx.playing.store (true);
    const auto pos = head.getPosition();
    ASSERT_TRUE (pos.hasValue());
    // In 4/4, 9.5 beats lie in the bar that starts at beat 8. Bars count from 0, so that is bar 2.
    EXPECT_EQ (*pos->getBarCount(), 2);
    EXPECT_EQ (*pos->getPpqPositionOfLastBarStart(), 8.0);
    // 16000 samples over the floor of 8000 give 2 seconds; the stored rate of 4000 would have
    // given 4.
    EXPECT_EQ (*pos->getTimeInSeconds(), 2.0); // a rate below 8000 divides by 8000
    EXPECT_TRUE (pos->getIsPlaying());
    EXPECT_FALSE (pos->getIsRecording());
    EXPECT_EQ (pos->getTimeSignature()->numerator, 4);
}

TEST (Transport, StartingTwiceResetsOnceAndStoppingRewinds)
{
    OfflineEngine e (false, 48000.0, 512);
    auto& engine = e.engine;
    // The counter may already have moved during set-up, so the checks are relative to this value.
    const int before = engine.getTransport().resetCounter.load();
    engine.setPlaying (true);
    RenderOptions options;
    e.render (2048, options);
    engine.setPlaying (true);
    // The second start found the transport running, so it neither counted a reset nor rewound the
    // position, as the next check shows.
    EXPECT_EQ (engine.getTransport().resetCounter.load(), before + 1);
    EXPECT_GT (engine.getPlayHead().ppqPosition.load(), 0.0);

    engine.setPlaying (false);
    EXPECT_EQ (engine.getPlayHead().ppqPosition.load(), 0.0);
    EXPECT_EQ (engine.getTransport().beatPosition.load(), 0.0);
    engine.setPlaying (false);
    // Stopping rewinds without counting as a reset, and stopping again changes nothing either.
    EXPECT_EQ (engine.getTransport().resetCounter.load(), before + 1);
}

TEST (Transport, TempoChordAndHostPatchOperations)
{
    OfflineEngine e (false, 48000.0, 512);
    auto& engine = e.engine;
    struct
    {
        // The rows run in order on one engine. Tempos are held to 45 to 165, and NaN is ignored,
        // so the last row expects the 100 stored by the row before it.
        double in, stored;
    } tempos[] = {{200.0, 165.0}, {20.0, 45.0}, {100.0, 100.0}, {std::nan (""), 100.0}};
    for (const auto& t : tempos)
    {
        engine.setBpm (t.in);
        EXPECT_EQ (engine.getTransport().bpm.load(), t.stored);
    }

    ChordDesc twelve;
    twelve.rootNote = 43;
    twelve.intervals = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    engine.setChord (twelve);
    EXPECT_EQ (engine.getTransport().chordRootNote.load(), 43);
    // Eight intervals are kept and the other four dropped; index 7 is the last slot in use.
    EXPECT_EQ (engine.getTransport().chordNoteCount.load(), 8);
    EXPECT_EQ (engine.getTransport().chordInterval[7].load(), 7);

    ChordDesc none;
    none.intervals.clear();
    engine.setChord (none);
    // An empty chord still counts one note. Slots beyond the count are not cleared, so slot 3
    // keeps the value from the twelve-note chord.
    EXPECT_EQ (engine.getTransport().chordNoteCount.load(), 1);
    EXPECT_EQ (engine.getTransport().chordInterval[3].load(), 3); // left as it was

    engine.setMasterActFade (1.5f, 0.0f);
    EXPECT_EQ (engine.getActFadeLevel(), 1.0f);

    engine.setHostPatchState ("{\"modules\":[]}");
    EXPECT_EQ (engine.getHostPatchState(), "{\"modules\":[]}");
}

TEST (Transport, TheHostPositionTempoAndPlayStateAreTakenOverWithClamps)
{
    OfflineEngine e (false, 48000.0, 256);
    auto& engine = e.engine;
    TestPlayHead host;
    RenderOptions options;
    options.blockSize = 256;
    options.hostPlayHead = &host;

    // The rows share one engine, so order matters. 280 comes down to 240 and 40 goes up to 45, and
    // after 301 the tempo is still the 45 of the row before. The upper limit is higher than the
    // 165 that setBpm allows.
    struct
    {
        double hostBpm, expected;
    } cases[] = {{25.0, 88.0}, {280.0, 240.0}, {40.0, 45.0}, {301.0, 45.0}, {120.0, 120.0}};
    for (const auto& c : cases)
    {
        host.info.setBpm (c.hostBpm);
        e.render (256, options);
        EXPECT_EQ (engine.getTransport().bpm.load(), c.expected) << "host tempo " << c.hostBpm;
    }

    // Taken before the host starts, to show that a start from the host does not count as a reset
    // the way setPlaying does.
    const int resets = engine.getTransport().resetCounter.load();
    host.info.setIsPlaying (true);
    host.info.setPpqPosition (12.25);
    host.info.setTimeInSamples (96000);
    e.render (256, options);
    EXPECT_TRUE (engine.getTransport().playing.load());
    EXPECT_TRUE (engine.isFollowingHostTransport());
    EXPECT_EQ (engine.getPlayHead().ppqPosition.load(), 12.25); // the clock does not add to the host's position
    EXPECT_EQ (engine.getTransport().beatPosition.load(), 12.25);
    EXPECT_EQ (engine.getPlayHead().samplePosition.load(), 96000);
    EXPECT_EQ (engine.getTransport().resetCounter.load(), resets);

    // Hosts can report positions before zero, for example during a count-in; both positions are
    // held at 0.
    host.info.setPpqPosition (-3.0);
    host.info.setTimeInSamples (-5);
    e.render (256, options);
    EXPECT_EQ (engine.getPlayHead().ppqPosition.load(), 0.0);
    EXPECT_EQ (engine.getPlayHead().samplePosition.load(), 0);

    host.info.setIsPlaying (false);
    e.render (256, options);
    EXPECT_FALSE (engine.getTransport().playing.load());
    EXPECT_FALSE (engine.isFollowingHostTransport());
}
