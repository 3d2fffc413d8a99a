#pragma once
// A graph node that keeps every MIDI event it receives, for tests that look at what a node sends.

#include "engine/PlainProcessor.h"
#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace tolva::kavel::test
{

class MidiRecorderNode : public PlainProcessor
{
public:
    MidiRecorderNode() : PlainProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override { return "MIDI Recorder"; }
    void prepareToPlay (double, int) override {}
    void processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi) override
    {
        audio.clear();
        for (const auto meta : midi)
            events.push_back ({blockStart + meta.samplePosition, meta.getMessage()});
        blockStart += audio.getNumSamples();
        midi.clear();
    }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }

    struct Event
    {
        int64_t position;
        juce::MidiMessage message;
    };
    std::vector<Event> events;
    int64_t blockStart = 0;
};

} // namespace tolva::kavel::test
