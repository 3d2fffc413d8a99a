// Hosted plug-in modules, hardware MIDI and controller learning.
#include "engine/KavelEngine.h"

namespace tolva::kavel
{

static juce::var failure (const juce::String& error)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("ok", false);
    o->setProperty ("error", error);
    return juce::var (o);
}

void KavelEngine::loadPluginForModuleAsync (const juce::String&, const juce::String& pluginId, const juce::String&,
                                            std::function<void (juce::var)> reply)
{
    if (reply)
        reply (failure ("Missing plugin: " + pluginId));
}

juce::var KavelEngine::openPluginEditor (const juce::String&)
{
    return failure ("Plugin instance not loaded (try VST3 or arm64 AudioUnit)");
}

bool KavelEngine::setPluginParam (const juce::String&, int, float) { return false; }

bool KavelEngine::setPluginMappedParams (const juce::String& moduleId, const std::vector<int>& indices)
{
    auto* module = findModule (moduleId);
    if (module == nullptr)
        return false;
    module->pluginMappedParams.assign (indices.begin(), indices.end());
    return true;
}

void KavelEngine::setPluginParamLearnModule (const juce::String&) {}
juce::String KavelEngine::getPluginState (const juce::String&) { return {}; }
void KavelEngine::auditionPluginChord (const juce::String&) {}

void KavelEngine::armMidiCcLearn (const juce::String& moduleId, const juce::String& paramId)
{
    const juce::ScopedLock sl (midiRoutingLock);
    midiLearnModuleId = moduleId;
    midiLearnParamId = paramId;
    midiLearnArmed = moduleId.isNotEmpty() && paramId.isNotEmpty();
}

void KavelEngine::cancelMidiCcLearn()
{
    const juce::ScopedLock sl (midiRoutingLock);
    midiLearnArmed = false;
    midiLearnModuleId.clear();
    midiLearnParamId.clear();
}

void KavelEngine::setMidiCcMappings (const std::vector<MidiCcMapping>& mappings)
{
    const juce::ScopedLock sl (midiRoutingLock);
    midiCcMappings = mappings;
}

void KavelEngine::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) {}

} // namespace tolva::kavel
