/*
 * Drives the live MIDI injector one audio block at a time and checks when its queued messages come
 * out, in what order and at what velocity. Messages go in through queueMessage and appear in the
 * MIDI buffer of the next processBlock call, unless a hold time delays a release. The fixture adds
 * the samples rendered so far to each event's offset in its block, so a test can follow a release
 * over many blocks. Settings are stored before the block they are meant to shape.
 */
#include "modules/LiveMidiInjectorNode.h"
#include "support/NodeRender.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{

struct Event
{
    int64_t position;
    juce::MidiMessage message;
};

struct InjectorFixture
{
    explicit InjectorFixture (double rate = 48000.0, int block = 512) : blockSize (block)
    {
        prepareNode (injector, rate, block);
    }

    /** One block; returns its events with absolute positions. */
    std::vector<Event> block (int n = -1)
    {
        n = n < 0 ? blockSize : n;
        juce::AudioBuffer<float> audio (2, n);
        juce::MidiBuffer midi;
        injector.processBlock (audio, midi);
        std::vector<Event> events;
        for (const auto meta : midi)
            events.push_back ({rendered + meta.samplePosition, meta.getMessage()});
        // Advanced only after the events are stamped, because their offsets count from the start
        // of this block. A caller that reads rendered after block() sees the end of that block.
        rendered += n;
        return events;
    }

    // Joins the events of successive blocks. They stay in time order, as each block's stamps start
    // where the previous block ended.
    std::vector<Event> blocks (int count)
    {
        std::vector<Event> all;
        for (int i = 0; i < count; ++i)
            for (auto& e : block())
                all.push_back (e);
        return all;
    }

    LiveMidiInjectorNode injector;
    int blockSize;
    int64_t rendered = 0;
};

} // namespace

TEST (LiveMidiInjector, AnEmptyQueueYieldsNothingButTheClockStillTicks)
{
    LiveMidiInjectorNode fresh;
    std::vector<std::pair<int, double>> calls;
    fresh.transportClockCallback = [&] (int n, double rate) { calls.push_back ({n, rate}); };
    juce::AudioBuffer<float> audio (2, 300);
    // A stray input sample shows that the node clears the audio instead of passing it on.
    audio.setSample (0, 3, 1.0f);
    juce::MidiBuffer midi;
    fresh.processBlock (audio, midi);
    ASSERT_EQ (calls.size(), 1u);
    EXPECT_EQ (calls[0].first, 300);
    EXPECT_EQ (calls[0].second, 48000.0); // before the first prepare
    EXPECT_TRUE (midi.isEmpty());
    EXPECT_EQ (audio.getMagnitude (0, 300), 0.0f);
}

TEST (LiveMidiInjector, HoldDelaysReleasesByItsLengthInSamples)
{
    struct
    {
        float hold;
        int64_t expectedOff; // absolute position of the note-off, released before block 1
    } cases[] = {
        {0.01f, 512},             // not above 0.015: unchanged, at the start of its block
        {0.5f, 1024 + 24000 - 1}, // 24000 samples, counted down from the following block
        {0.02f, 1024 + 959 - 1},  // float hold times rate, truncated
        {0.0001f, 512},
    };
    for (const auto& c : cases)
    {
        InjectorFixture f;
        f.injector.holdSeconds.store (c.hold);
        f.injector.queueMessage (juce::MidiMessage::noteOn (1, 60, 0.8f));
        f.block();
        // Queued after block 0, so the release is read at sample 512. With a 0.5 s hold the count
        // of 24000 starts one block later, at 1024, and its last sample is 1024 + 23999 = 25023.
        f.injector.queueMessage (juce::MidiMessage::noteOff (1, 60));
        std::vector<Event> offs;
        // 60 blocks reach sample 512 + 60 * 512 = 31232, past the latest expected release at
        // 25023. Collecting them all also catches a release that is sent twice.
        for (auto& e : f.blocks (60))
            if (e.message.isNoteOff())
                offs.push_back (e);
        ASSERT_EQ (offs.size(), 1u) << "hold " << c.hold;
        EXPECT_EQ (offs[0].position, c.expectedOff) << "hold " << c.hold;
    }
}

TEST (LiveMidiInjector, AHeldNoteRepressedSendsNoteOffThenNoteOnAtTheStart)
{
    InjectorFixture f;
    f.injector.holdSeconds.store (0.5f);
    f.injector.queueMessage (juce::MidiMessage::noteOn (2, 64, 0.8f));
    f.injector.queueMessage (juce::MidiMessage::noteOff (2, 64));
    f.block();
    // The first release is still waiting out its half second when the same key comes again. It has
    // to go out before the new note-on, or the old countdown would later cut the new note short.
    f.injector.queueMessage (juce::MidiMessage::noteOn (2, 64, 0.6f));
    f.injector.queueMessage (juce::MidiMessage::controllerEvent (2, 7, 100));
    const auto events = f.block();
    ASSERT_EQ (events.size(), 3u);
    EXPECT_TRUE (events[0].message.isNoteOff());
    EXPECT_TRUE (events[1].message.isNoteOn());
    EXPECT_TRUE (events[2].message.isController());
    for (const auto& e : events)
        EXPECT_EQ (e.position, 512);
}

TEST (LiveMidiInjector, HumaniseBoundsVelocitiesAndPositions)
{
    InjectorFixture f;
    f.injector.humanize.store (1.0f);
    for (int round = 0; round < 50; ++round)
    {
        f.injector.queueMessage (juce::MidiMessage::noteOn (1, 40 + round % 40, (juce::uint8) 1));
        for (const auto& e : f.block())
        {
            EXPECT_GE (e.message.getFloatVelocity(), 0.12f - 1.0f / 127.0f); // velocities travel as 7 bits
            EXPECT_LE (e.message.getFloatVelocity(), 1.0f);
            // block() has already moved rendered to the block's end, so subtracting 512 gives its
            // start and leaves the offset inside the block.
            EXPECT_LE (e.position - (f.rendered - 512), 510);
        }
    }

    // A block of 16 samples leaves the note at offset 0 even with humanise at full.
    InjectorFixture small (48000.0, 16);
    small.injector.humanize.store (1.0f);
    small.injector.queueMessage (juce::MidiMessage::noteOn (1, 60, 0.5f));
    const auto events = small.block();
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].position, 0);

    // At 0.02 the softest velocity comes out unchanged, so the 0.12 floor seen at full humanise
    // does not hold for small amounts.
    InjectorFixture gentle;
    gentle.injector.humanize.store (0.02f);
    gentle.injector.queueMessage (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 1));
    EXPECT_FLOAT_EQ (gentle.block()[0].message.getFloatVelocity(), 1.0f / 127.0f);
}

TEST (LiveMidiInjector, AReleaseNeverComesBeforeItsHumanisedNoteOn)
{
    InjectorFixture f;
    f.injector.humanize.store (1.0f);
    for (int round = 0; round < 200; ++round)
    {
        // A quick tap, a re-press after a held release, all inside one block.
        f.injector.queueMessage (juce::MidiMessage::noteOn (1, 60, 0.8f));
        f.injector.queueMessage (juce::MidiMessage::noteOff (1, 60));
        const auto events = f.block();
        ASSERT_EQ (events.size(), 2u);
        EXPECT_TRUE (events[0].message.isNoteOn());
        EXPECT_TRUE (events[1].message.isNoteOff());
        EXPECT_GE (events[1].position, events[0].position);
    }

    f.injector.holdSeconds.store (0.5f);
    f.injector.queueMessage (juce::MidiMessage::noteOn (1, 61, 0.8f));
    f.injector.queueMessage (juce::MidiMessage::noteOff (1, 61));
    // The second press finds the release of the first still on hold and forces it out, which makes
    // three events in one block. Their order must survive the humanised offsets.
    f.injector.queueMessage (juce::MidiMessage::noteOn (1, 61, 0.8f));
    const auto events = f.block();
    ASSERT_EQ (events.size(), 3u);
    EXPECT_GE (events[1].position, events[0].position); // forced release after the first note-on
    EXPECT_GE (events[2].position, events[1].position); // second note-on after the release
}
