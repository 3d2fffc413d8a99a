#pragma once
// Module type strings: which ones have nodes, what class each node is, and how the connection
// builder classifies them.

#include "engine/ModuleDesc.h"
#include "engine/TransportContext.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace tolva::kavel
{

bool isAudioSourceType (const juce::String& type);
bool isAudioProcessorType (const juce::String& type);
bool isMidiGeneratorType (const juce::String& type);
/** Types whose nodes take notes (hosted plug-ins are decided by their instance). */
bool isMidiReceiverType (const juce::String& type);

/** Message thread: a new node for the record's type, or null for types without a node of their own
    (and for "plugin", whose instance is loaded asynchronously). */
std::unique_ptr<juce::AudioProcessor> createModuleNode (const ModuleDesc& desc, TransportContext* context);

} // namespace tolva::kavel
