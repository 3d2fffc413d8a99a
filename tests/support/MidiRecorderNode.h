#pragma once
// A graph node that keeps every MIDI event it receives, for tests that look at what a node sends.

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace tolva::kavel::test
{

class MidiRecorderNode : public juce::AudioProcessor
{
public:
    MidiRecorderNode() : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)) {}

    const juce::String getName() const override { return "MIDI Recorder"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi) override
    {
        audio.clear();
        for (const auto meta : midi)
            events.push_back ({ blockStart + meta.samplePosition, meta.getMessage() });
        blockStart += audio.getNumSamples();
        midi.clear();
    }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    struct Event
    {
        int64_t position;
        juce::MidiMessage message;
    };
    std::vector<Event> events;
    int64_t blockStart = 0;
};

} // namespace tolva::kavel::test
