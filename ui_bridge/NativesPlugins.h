#pragma once
// The page's natives for hosted plug-ins and MIDI learning: list, scan, load, editor, parameters, mapped
// knobs, learn targets, controller mappings, state and chord audition. Message thread; each completes
// exactly once ("loadPlugin" when the engine answers, the others before they return).

#include "engine/MidiRouting.h"
#include "ui_bridge/NativeFunctions.h"

#include <vector>

namespace tolva::kavel::natives
{

void getPluginList (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void scanPlugins (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void loadPlugin (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void openPluginEditor (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void setPluginParam (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void setPluginMappedParams (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void setPluginParamLearnModule (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void armMidiCcLearn (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void cancelMidiCcLearn (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void setMidiCcMappings (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void getPluginState (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void auditionPluginChord (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);

/** The page's mapping list: objects {cc, channel, actId, paramId}; an entry needs cc >= 0 and both ids. */
std::vector<MidiCcMapping> midiCcMappingsFromJson (const juce::var& list);

} // namespace tolva::kavel::natives
