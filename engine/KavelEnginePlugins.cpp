// Hosted plug-in modules, hardware MIDI and controller learning.
#include "engine/KavelEngine.h"

#include "modules/LiveMidiInjectorNode.h"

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

void KavelEngine::handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message)
{
    const auto sourceId = source != nullptr ? source->getIdentifier() : juce::String();

    if (message.isController())
    {
        const int cc = message.getControllerNumber();
        const int channel = message.getChannel();
        const float value = juce::jlimit (0.0f, 1.0f, (float) message.getControllerValue() / 127.0f);
        bool learned = false;
        juce::String learnedModule, learnedParam;
        std::vector<std::pair<juce::String, juce::String>> targets;
        {
            const juce::ScopedLock sl (midiRoutingLock);
            if (midiLearnArmed && midiLearnModuleId.isNotEmpty() && midiLearnParamId.isNotEmpty())
            {
                learned = true;
                learnedModule = midiLearnModuleId;
                learnedParam = midiLearnParamId;
                midiLearnArmed = false;
                midiLearnModuleId.clear();
                midiLearnParamId.clear();
                midiCcMappings.erase (std::remove_if (midiCcMappings.begin(), midiCcMappings.end(),
                                                      [&] (const MidiCcMapping& m)
                                                      { return m.moduleId == learnedModule && m.paramId == learnedParam; }),
                                      midiCcMappings.end());
                midiCcMappings.push_back ({ cc, channel, learnedModule, learnedParam });
            }
            for (const auto& m : midiCcMappings)
                if (m.cc == cc && (m.channel == 0 || m.channel == channel))
                    targets.emplace_back (m.moduleId, m.paramId);
        }

        // Hooks are read on the message thread only: the owner assigns them there.
        if (learned)
            alive.callAsync ([this, learnedModule, learnedParam, cc, channel]
                             {
                                 if (onMidiCcLearned)
                                     onMidiCcLearned (learnedModule, learnedParam, cc, channel);
                             });
        if (! targets.empty())
            alive.callAsync ([this, targets, value]
                             {
                                 for (const auto& [moduleId, paramId] : targets)
                                 {
                                     // Page-level controls ("__" ids) are only reported, never applied here.
                                     if (! moduleId.startsWith ("__") && ! paramId.startsWith ("__"))
                                         setParam (moduleId, paramId, value);
                                     if (onParamChangedExternally)
                                         onParamChangedExternally (moduleId, paramId, value);
                                 }
                             });
    }

    juce::String matchedModule;
    {
        const juce::ScopedLock sl (midiRoutingLock);
        if (midiRoutes.empty())
        {
            if (liveInjectorNode != nullptr)
                if (auto* injector = dynamic_cast<LiveMidiInjectorNode*> (liveInjectorNode->getProcessor()))
                    injector->queueMessage (message);
        }
        else
        {
            for (const auto& route : midiRoutes)
            {
                if (route.muted || route.target == nullptr)
                    continue;
                if (route.deviceId != "all" && route.deviceId != sourceId)
                    continue;
                if (route.channel >= 1 && route.channel != message.getChannel())
                    continue;

                juce::MidiMessage delivered = message;
                const auto velocityOf = [&] { return juce::jlimit (0.05f, 1.0f, message.getFloatVelocity() * route.velocityScale); };
                if (message.isNoteOnOrOff() && route.transpose != 0)
                {
                    const int note = juce::jlimit (0, 127, message.getNoteNumber() + route.transpose);
                    delivered = message.isNoteOn() ? juce::MidiMessage::noteOn (message.getChannel(), note, velocityOf())
                                                   : juce::MidiMessage::noteOff (message.getChannel(), note, (juce::uint8) 0);
                }
                else if (message.isNoteOn())
                {
                    delivered = juce::MidiMessage::noteOn (message.getChannel(), message.getNoteNumber(), velocityOf());
                }
                route.target->queueMessage (delivered);
                if (matchedModule.isEmpty())
                    matchedModule = route.moduleId;
            }
        }
    }

    if (message.isNoteOn() || message.isNoteOff())
        alive.callAsync ([this, matchedModule, note = message.getNoteNumber(), on = message.isNoteOn()]
                         {
                             if (onMidiNote)
                                 onMidiNote (matchedModule, note, on);
                         });
}

} // namespace tolva::kavel
