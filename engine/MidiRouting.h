#pragma once
// The engine's MIDI tables: one route per "midiin" module, and the controller-to-parameter bindings.

#include <juce_audio_processors/juce_audio_processors.h>

namespace tolva::kavel
{

class LiveMidiInjectorNode;

struct MidiRoute
{
    juce::String moduleId;
    juce::String deviceId{"all"};
    int channel = 0;
    int transpose = 0;
    float velocityScale = 1.0f;
    bool muted = false;
    LiveMidiInjectorNode* target = nullptr;
    /** Keeps the target alive as long as the route exists, whatever the graph does meanwhile. */
    juce::AudioProcessorGraph::Node::Ptr targetNode;
};

struct MidiCcMapping
{
    int cc = 0;
    int channel = 0;
    juce::String moduleId;
    juce::String paramId;
};

} // namespace tolva::kavel
