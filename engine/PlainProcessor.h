#pragma once
// The parts of juce::AudioProcessor that every Kavel node answers the same way: no editor, one
// unnamed program, no saved state of its own, no tail. Nodes derive from this and say only what
// differs (buses, name, MIDI, processing), and each writes its own telemetry entries.

#include <juce_audio_processors/juce_audio_processors.h>

namespace tolva::kavel
{

/** The telemetry's per-module sections, each an object keyed by module id. Message thread. */
struct TelemetrySections
{
    juce::DynamicObject::Ptr waves = new juce::DynamicObject(), energies = new juce::DynamicObject(),
                             masters = new juce::DynamicObject(), ducks = new juce::DynamicObject(),
                             pans = new juce::DynamicObject(), seqs = new juce::DynamicObject(),
                             mixers = new juce::DynamicObject(), drums = new juce::DynamicObject(),
                             decks = new juce::DynamicObject();
};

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

    /** Message thread: this node's entries under its module id (nothing by default). */
    virtual void writeTelemetry (TelemetrySections&, const juce::Identifier&) const {}
};

} // namespace tolva::kavel
