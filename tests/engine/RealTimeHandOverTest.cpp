// The lock-free hand-overs to the audio thread: the injector's MIDI queue and the master audio hook.
#include "engine/AudioHook.h"
#include "engine/ShortMidiQueue.h"
#include "modules/LiveMidiInjectorNode.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

TEST (ShortMidiQueue, DropsAndCountsWhatDoesNotFitAndKeepsTheRestInOrder)
{
    ShortMidiQueue<8> queue;
    // Notes 40 to 47 take the eight slots, so i = 8 and i = 9 must be refused: a full queue turns
    // away the newcomer and leaves the older messages alone.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ (queue.push (juce::MidiMessage::noteOn (1, 40 + i, (juce::uint8) 100)), i < 8) << i;
    const juce::uint8 sysex[] = {0x7e, 0x7f, 0x06, 0x01};
    EXPECT_FALSE (queue.push (juce::MidiMessage::createSysExMessage (sysex, 4))) << "longer than three bytes";
    // Two notes without a slot plus the sysex make three.
    EXPECT_EQ (queue.droppedCount(), 3u);

    std::vector<int> notes;
    // Reserved before counting starts, so that push_back inside the drain callback cannot allocate
    // and be charged to the queue.
    notes.reserve (16);
    HeapUse use;
    startCountingHeapUse();
    queue.drain ([&] (const juce::MidiMessage& m) { notes.push_back (m.getNoteNumber()); });
    // Counting has to stop before the checks below, because building the expected vector
    // allocates.
    use = stopCountingHeapUse();
    EXPECT_EQ (notes, (std::vector<int>{40, 41, 42, 43, 44, 45, 46, 47}));
    EXPECT_EQ (use.allocations + use.frees + use.locks, 0u);

    // Drained cells take messages again, lap after lap.
    for (int lap = 0; lap < 5; ++lap)
    {
        EXPECT_TRUE (queue.push (juce::MidiMessage::controllerEvent (2, 7, lap)));
        // No controller value is -1, so a drain that delivers nothing shows up as a mismatch.
        int seen = -1;
        queue.drain ([&] (const juce::MidiMessage& m) { seen = m.getControllerValue(); });
        EXPECT_EQ (seen, lap);
    }
}

TEST (ShortMidiQueue, ManyProducersAgainstOneConsumerLoseNothingThatFitsAndKeepEachProducersOrder)
{
    constexpr int producers = 4;
    constexpr int perProducer = 20000;
    ShortMidiQueue<256> queue;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back (
            [&, p]
            {
                // Holds the producers back until all of them exist, so that their pushes overlap.
                while (!go.load())
                    std::this_thread::yield();
                // For example, i = 130 is sent as note 2, velocity 2. Velocity stays within 1 to
                // 127 because a note-on with velocity 0 counts as a note-off. A refused push is
                // retried, so a full queue delays a message without losing it.
                for (int i = 0; i < perProducer; ++i) // channel = producer, note and velocity = sequence
                    while (
                        !queue.push (juce::MidiMessage::noteOn (p + 1, i % 128, (juce::uint8) (1 + (i / 128) % 127))))
                        std::this_thread::yield();
            });
    go.store (true);
    std::vector<int> received (producers, 0);
    int outOfOrder = 0;
    // Draining must come before the joins: a producer facing a full queue can finish only while
    // this thread keeps making room.
    while (std::accumulate (received.begin(), received.end(), 0) < producers * perProducer)
        queue.drain (
            [&] (const juce::MidiMessage& m)
            {
                const int p = m.getChannel() - 1;
                // The count of messages already received from this producer is also the sequence
                // number due next.
                const int expected = received[(size_t) p]++;
                if (m.getNoteNumber() != expected % 128 || m.getVelocity() != 1 + (expected / 128) % 127)
                    ++outOfOrder;
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ (outOfOrder, 0);
    EXPECT_EQ (received, std::vector<int> (producers, perProducer));
}

TEST (LiveMidiInjector, AFullQueueDropsAndCountsInsteadOfGrowing)
{
    LiveMidiInjectorNode injector;
    // Nothing drains the injector here, so exactly the five messages beyond its capacity are
    // dropped.
    for (size_t i = 0; i < LiveMidiInjectorNode::queueCapacity + 5; ++i)
        injector.queueMessage (juce::MidiMessage::noteOn (1, 60, 0.5f));
    EXPECT_EQ (injector.droppedMessages(), 5u);
}

TEST (AudioHook, AReplacedCallableNeverRunsAgainOnceTheAssignmentReturns)
{
    AudioHook<int> hook;
    EXPECT_FALSE (hook);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    // Only the audio thread writes these plain counters, and they are read after the join, so they
    // need no atomics.
    HeapUse audioUse;
    std::thread audio (
        [&]
        {
            while (!stop.load())
            {
                startCountingHeapUse();
                // Also runs while the hook is empty, before the first assignment and between
                // rounds.
                hook (1);
                const auto use = stopCountingHeapUse();
                audioUse.allocations += use.allocations;
                audioUse.frees += use.frees;
                audioUse.locks += use.locks;
            }
        });

    for (int round = 0; round < 200; ++round)
    {
        auto alive = std::make_shared<std::atomic<bool>> (true);
        // Capturing the shared pointer by value keeps the flag valid for as long as the callable
        // exists.
        hook = [alive, &calls] (int n)
        {
            if (!alive->load())
                ADD_FAILURE() << "called after it was replaced";
            calls += n;
        };
        // Waits for at least one call, so the replacement hits a hook in active use.
        while (calls.load() == 0)
            std::this_thread::yield();
        // The flag is cleared only after this assignment returns, so a call still running or
        // starting later could see false and fail the test.
        hook = nullptr;
        alive->store (false); // what a destroyed owner would leave behind
        // Reset once the old callable is gone, so its calls cannot satisfy the next round's wait.
        calls.store (0);
    }
    stop.store (true);
    audio.join();
    EXPECT_FALSE (hook);
    EXPECT_EQ (audioUse.allocations + audioUse.frees + audioUse.locks, 0u);
}
