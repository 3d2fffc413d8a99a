#pragma once
// The parts of juce::AudioProcessor that every Kavel node answers the same way: no editor, one
// unnamed program, no saved state of its own, no tail. Nodes derive from this and say only what
// differs (buses, name, MIDI, processing).

#include <juce_audio_processors/juce_audio_processors.h>

namespace tolva::kavel
{

class PlainProcessor : public juce::AudioProcessor
{
public:
    using juce::AudioProcessor::AudioProcessor;

    void releaseResources() override {}
    double getTailLengthSeconds() const override { return 0.0; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};

} // namespace tolva::kavel
