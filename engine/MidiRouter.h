#pragma once
// The engine's MIDI router: the route of every "midiin" module, the controller bindings and the
// armed learn request, behind the MIDI-routing lock. Hardware MIDI arrives on the MIDI input
// thread, host MIDI on the audio thread (which only tries the lock and skips the block's routing
// when it is busy); the page's changes come from the message thread. The router only delivers
// into injector queues: what is reported or applied on the message thread is the engine's work.
//
// Lock order: the routing lock before an injector's queue lock.

#include "engine/MidiRouting.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <utility>
#include <vector>

namespace tolva::kavel
{

class LiveMidiInjectorNode;

class MidiRouter
{
public:
    /** Message thread: the patch's routes, replacing the old ones (which are freed after the lock). */
    void setRoutes (std::vector<MidiRoute> routes);
    /** Message thread. */
    void setMappings (const std::vector<MidiCcMapping>& mappings);
    /** Message thread: the next controller binds to the parameter; an empty id arms nothing. */
    void armLearn (const juce::String& moduleId, const juce::String& paramId);
    void cancelLearn();

    /** What one controller message did: the binding it made, and the parameters it moves. */
    struct ControllerResult
    {
        bool learned = false;
        juce::String learnedModule, learnedParam;
        std::vector<std::pair<juce::String, juce::String>> targets;
    };
    /** MIDI input thread: a controller message; an armed learn binds it first (one binding a parameter). */
    ControllerResult takeController (int cc, int channel);
    /** MIDI input thread: a device message into the injectors whose routes take it (into fallback while
        there are no routes); the first route's module id that took it, or empty. */
    juce::String routeDeviceMessage (const juce::MidiMessage& message, const juce::String& sourceId,
                                     LiveMidiInjectorNode* fallback);
    /** Audio thread: the host's notes through the routes; a busy lock skips the block. */
    void routeHostMidi (const juce::MidiBuffer& midi);

    //== What tests and diagnostics read (message thread, under the lock) ========
    std::vector<MidiRoute> routes() const;
    std::vector<MidiCcMapping> mappings() const;
    bool isLearnArmed() const;

private:
    juce::CriticalSection lock;
    std::vector<MidiRoute> midiRoutes;
    std::vector<MidiCcMapping> midiCcMappings;
    bool learnArmed = false;
    juce::String learnModuleId, learnParamId;
};

} // namespace tolva::kavel
