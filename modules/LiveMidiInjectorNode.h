#pragma once
// Where MIDI that does not come from a cable enters the graph: page notes, routed hardware and host
// MIDI, chord auditions. Any thread queues messages into a fixed lock-free queue (what does not fit is
// dropped and counted); the audio thread drains it at the start of its next block, with optional
// humanise and delayed note-offs ("hold").
// The engine's fixed injector also drives the transport clock, once per block.

#include "engine/PlainProcessor.h"
#include "engine/ShortMidiQueue.h"
#include "engine/TransportContext.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>

namespace tolva::kavel
{

class LiveMidiInjectorNode : public PlainProcessor
{
public:
    LiveMidiInjectorNode();
    ~LiveMidiInjectorNode() override = default;

    const juce::String getName() const override { return "MIDI Injector"; }
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    bool supportsMPE() const override { return false; }
    bool isMidiEffect() const override { return false; }
    bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }

    /** Any thread, never blocks: adds the message to the queue for the next block; false when it was
        dropped (queue full, or longer than three bytes). */
    bool queueMessage (const juce::MidiMessage& message);
    /** Any thread: messages dropped so far. */
    uint64_t droppedMessages() const { return pending.droppedCount(); }

    static constexpr size_t queueCapacity = 1024;

    /** Set before the node joins the graph and never changed afterwards. */
    TransportClockCallback transportClockCallback;
    double currentSampleRate = 48000.0;
    std::atomic<float> holdSeconds{0.0f};
    std::atomic<float> humanize{0.0f};

private:
    std::array<int, 128> pendingOffSamples{};
    std::array<int, 128> pendingOffChannel{};
    juce::Random random;
    ShortMidiQueue<queueCapacity> pending;
    juce::MidiBuffer generated;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LiveMidiInjectorNode)
};

} // namespace tolva::kavel
