// Hosted plug-in modules (through their part), hardware MIDI and controller learning.
#include "engine/KavelEngine.h"

namespace tolva::kavel
{

// Passes plug-in, learning and mapping requests to the parts that own them, and turns incoming
// MIDI into parameter changes, live notes and reports to the owner. A device message is matched
// and routed at once on the calling thread, while record changes and owner hooks are posted to the
// message thread. There a mapped controller ends in setParam, the same path a knob move takes.
void KavelEngine::loadPluginForModuleAsync (const juce::String& moduleId, const juce::String& pluginId,
                                            const juce::String& stateBase64, std::function<void (juce::var)> reply)
{
    hostedPlugins.load (moduleId, pluginId, stateBase64, std::move (reply));
}

juce::var KavelEngine::openPluginEditor (const juce::String& moduleId)
{
    return hostedPlugins.openEditor (moduleId);
}

bool KavelEngine::setPluginParam (const juce::String& moduleId, int index, float value)
{
    return hostedPlugins.setParam (moduleId, index, value);
}

bool KavelEngine::setPluginMappedParams (const juce::String& moduleId, const std::vector<int>& indices)
{
    return hostedPlugins.setMappedParams (moduleId, indices);
}

void KavelEngine::setPluginParamLearnModule (const juce::String& moduleId)
{
    hostedPlugins.setLearnModule (moduleId);
}

juce::String KavelEngine::getPluginState (const juce::String& moduleId)
{
    return hostedPlugins.getState (moduleId);
}

// Plays the chord last given to setChord as a short preview and schedules its own note-offs.
void KavelEngine::auditionPluginChord (const juce::String&)
{
    const auto& intervals = currentChord.intervals;
    // At most four notes sound, and an empty chord sounds none.
    const int count = std::min (4, (int) intervals.size());
    for (int i = 0; i < count; ++i)
    {
        // Raised by an octave: a root of 48 with interval 4 plays 64.
        const int note = currentChord.rootNote + intervals[(size_t) i] + 12;
        triggerMidiNote ({}, note, 0.82f, true);
        // The note is captured by value, so the note-off matches its note-on even if the chord
        // changes within the 1100 ms.
        alive.callAfterDelay (1100, [this, note] { triggerMidiNote ({}, note, 0.0f, false); });
    }
}

//== Parameter watching =======================================================

void KavelEngine::addPluginParamWatcher (const juce::String& moduleId, juce::AudioProcessor& processor)
{
    pluginLearn.watch (moduleId, processor);
}

void KavelEngine::removePluginParamWatcher (const juce::String& moduleId)
{
    pluginLearn.unwatch (moduleId);
}

void KavelEngine::armMidiCcLearn (const juce::String& moduleId, const juce::String& paramId)
{
    midiRouter.armLearn (moduleId, paramId);
}

void KavelEngine::cancelMidiCcLearn()
{
    midiRouter.cancelLearn();
}

void KavelEngine::setMidiCcMappings (const std::vector<MidiCcMapping>& mappings)
{
    midiRouter.setMappings (mappings);
}

// JUCE calls this on its MIDI thread, not the message thread. Work that touches module records or
// owner hooks must therefore stay inside the posted calls.
void KavelEngine::handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message)
{
    // A message without a source device is routed under an empty identifier.
    const auto sourceId = source != nullptr ? source->getIdentifier() : juce::String();

    if (message.isController())
    {
        const int cc = message.getControllerNumber();
        const int channel = message.getChannel();
        // Scales 0..127 to 0..1, so 127 gives 1 and 64 about 0.504.
        const float value = juce::jlimit (0.0f, 1.0f, (float) message.getControllerValue() / 127.0f);
        // One call returns both a finished learn and the mapped targets, and both may be acted on
        // for the same message.
        auto taken = midiRouter.takeController (cc, channel);

        // Hooks are read on the message thread only: the owner assigns them there.
        if (taken.learned)
            alive.callAsync (
                [this, learnedModule = taken.learnedModule, learnedParam = taken.learnedParam, cc, channel]
                {
                    if (onMidiCcLearned)
                        onMidiCcLearned (learnedModule, learnedParam, cc, channel);
                });
        // The test comes before the move in the capture; taken.targets must not be read after it.
        if (!taken.targets.empty())
            alive.callAsync (
                [this, targets = std::move (taken.targets), value]
                {
                    // One controller may drive several parameters, and each gets the same value.
                    for (const auto& [moduleId, paramId] : targets)
                    {
                        // Page-level controls ("__" ids) are only reported, never applied here.
                        if (!moduleId.startsWith ("__") && !paramId.startsWith ("__"))
                            setParam (moduleId, paramId, value);
                        // Reported after setParam, so a listener that reads the record finds the
                        // new value. Page-level controls are reported as well.
                        if (onParamChangedExternally)
                            onParamChangedExternally (moduleId, paramId, value);
                    }
                });
    }

    // Controllers come through here too: being mapped or learned does not keep them from the live
    // route.
    const auto matchedModule = midiRouter.routeDeviceMessage (message, sourceId, graphBuilder.getLiveInjector());

    // JUCE counts a note-on with velocity 0 as a note-off, so such a message is reported with on =
    // false. The fields are copied because the message is only borrowed for this callback.
    if (message.isNoteOn() || message.isNoteOff())
        alive.callAsync (
            [this, matchedModule, note = message.getNoteNumber(), on = message.isNoteOn()]
            {
                if (onMidiNote)
                    onMidiNote (matchedModule, note, on);
            });
}

} // namespace tolva::kavel
