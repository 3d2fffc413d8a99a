// Hosted plug-in modules, hardware MIDI and controller learning.
#include "engine/KavelEngine.h"

#include "modules/LiveMidiInjectorNode.h"

namespace tolva::kavel
{

namespace
{
using Graph = juce::AudioProcessorGraph;

juce::var failure (const juce::String& error)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("ok", false);
    o->setProperty ("error", error);
    return juce::var (o);
}

juce::var loadedReply (const juce::PluginDescription& d, const juce::var& parameters, bool producesMidi,
                       bool acceptsMidi, bool hasAudioIn)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("ok", true);
    o->setProperty ("name", d.name);
    o->setProperty ("manufacturer", d.manufacturerName);
    o->setProperty ("format", d.pluginFormatName);
    o->setProperty ("isInstrument", d.isInstrument);
    o->setProperty ("producesMidi", producesMidi);
    o->setProperty ("acceptsMidi", acceptsMidi);
    o->setProperty ("hasAudioIn", hasAudioIn);
    o->setProperty ("parameters", parameters);
    return juce::var (o);
}

juce::var loadedReply (const juce::PluginDescription& d, juce::AudioProcessor& instance)
{
    return loadedReply (d, PluginHostManager::getPluginParametersJson (instance), instance.producesMidi(),
                        instance.acceptsMidi(), instance.getTotalNumInputChannels() > 0);
}

} // namespace

juce::AudioProcessor* KavelEngine::findPluginProcessor (const juce::String& moduleId) const
{
    // Only a hosted instance: built-in modules' nodes are no plug-ins to set, save or watch.
    const auto it = nodes.find (moduleId);
    return it != nodes.end() && it->second != nullptr
               ? dynamic_cast<juce::AudioPluginInstance*> (it->second->getProcessor())
               : nullptr;
}

juce::String KavelEngine::pluginNodeKeyFor (const ModuleDesc& module) const
{
    // A patch from another machine names its plug-in by a foreign id; the node is built for the local
    // match, so the key follows that match and later syncs keep the running instance.
    if (const auto found =
            hostManager.findDescriptionForPatch (module.pluginId, module.pluginName, module.pluginManufacturer))
        return "plugin:" + found->first.createIdentifierString();
    return "plugin:" + module.pluginId;
}

void KavelEngine::loadPluginForModuleAsync (const juce::String& moduleId, const juce::String& pluginId,
                                            const juce::String& stateBase64, std::function<void (juce::var)> reply)
{
    juce::String storedName, storedManufacturer, storedFormat;
    if (const auto* module = findModule (moduleId))
    {
        storedName = module->pluginName;
        storedManufacturer = module->pluginManufacturer;
        storedFormat = module->pluginFormat;
    }

    const auto found = hostManager.findDescriptionForPatch (pluginId, storedName, storedManufacturer);
    if (!found)
    {
        const auto label = storedName.isNotEmpty()
                               ? storedName + (storedFormat.isNotEmpty() ? " (" + storedFormat + ")" : juce::String())
                               : pluginId;
        const auto error = "Missing plugin: " + label;
        pluginErrors[moduleId] = error;
        pluginNotices.erase (moduleId);
        if (reply)
            reply (failure (error));
        return;
    }

    const auto description = found->first;
    const bool matchedById = found->second;
    const auto identifier = description.createIdentifierString();
    const auto key = "plugin:" + identifier;

    if (auto* running = findPluginProcessor (moduleId); running != nullptr && pluginNodeKeys[moduleId] == key)
    {
        pluginErrors.erase (moduleId);
        if (reply)
            reply (loadedReply (description, *running));
        return;
    }

    const double rate = getSampleRate();
    const int size = getBlockSize();
    loadingPluginModules.insert (moduleId);
    pluginErrors.erase (moduleId);
    pluginNotices.erase (moduleId);

    auto completion =
        [this, alive = alive.token(), moduleId, key, stateBase64, matchedById, storedFormat, description, rate, size,
         reply = std::move (reply)] (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error)
    {
        if (!AliveFlag::isAlive (alive))
            return; // the engine is gone; the instance dies here, off any graph
        loadingPluginModules.erase (moduleId);

        if (instance == nullptr)
        {
            const auto text = error.isNotEmpty()
                                  ? error
                                  : juce::String ("Failed to instantiate plugin (architecture or license mismatch)");
            pluginErrors[moduleId] = text;
            if (reply)
                reply (failure (text));
            return;
        }

        const bool sameFormat =
            matchedById || (storedFormat.isNotEmpty() && storedFormat.equalsIgnoreCase (description.pluginFormatName));
        if (sameFormat && stateBase64.isNotEmpty())
        {
            juce::MemoryBlock state;
            if (state.fromBase64Encoding (stateBase64) && state.getSize() > 0)
                instance->setStateInformation (state.getData(), (int) state.getSize());
        }
        else if (!sameFormat)
        {
            pluginNotices[moduleId] =
                "Matched " + description.name + " as " + description.pluginFormatName
                + (storedFormat.isNotEmpty() ? " (patch used " + storedFormat + ")" : juce::String());
        }

        if (const auto it = nodes.find (moduleId); it != nodes.end())
        {
            removePluginParamWatcher (moduleId);
            hostManager.closeEditorForModule (moduleId);
            if (it->second != nullptr)
                graph->removeNode (it->second->nodeID, Graph::UpdateKind::sync);
            nodes.erase (moduleId);
            pluginNodeKeys.erase (moduleId);
        }

        const auto parameters = PluginHostManager::getPluginParametersJson (*instance);
        const bool producesMidi = instance->producesMidi();
        const bool acceptsMidi = instance->acceptsMidi();
        const bool hasAudioIn = instance->getTotalNumInputChannels() > 0;
        instance->prepareToPlay (rate, size);
        PluginHostManager::warmUpInstance (*instance);

        auto* processor = instance.get();
        auto node = graph->addNode (std::move (instance), {}, Graph::UpdateKind::sync);
        if (node == nullptr)
        {
            pluginErrors[moduleId] = "Audio graph rejected plugin bus layout";
            if (reply)
                reply (failure ("Audio graph rejected plugin bus layout"));
            return;
        }

        nodes[moduleId] = node;
        pluginNodeKeys[moduleId] = key;
        addPluginParamWatcher (moduleId, *processor);
        if (auto* module = findModule (moduleId))
        {
            module->pluginId = description.createIdentifierString();
            module->pluginName = description.name;
            module->pluginManufacturer = description.manufacturerName;
            module->pluginFormat = description.pluginFormatName;
            module->pluginIsInstrument = description.isInstrument;
        }
        rebuildConnections();
        if (reply)
            reply (loadedReply (description, parameters, producesMidi, acceptsMidi, hasAudioIn));
    };

    hostManager.createInstanceAsync (identifier, rate, size, std::move (completion));
}

juce::var KavelEngine::openPluginEditor (const juce::String& moduleId)
{
    if (loadingPluginModules.count (moduleId) != 0)
        return failure (juce::String::fromUTF8 ("Plugin is still loading \xe2\x80\x94 please wait a second"));

    if (const auto it = nodes.find (moduleId); it != nodes.end() && it->second != nullptr)
    {
        auto* processor = it->second->getProcessor();
        if (processor == nullptr)
            return failure ("Plugin processor unavailable");

        auto title = processor->getName();
        for (const auto& m : modules)
            if (m.id == moduleId && m.pluginName.isNotEmpty())
            {
                title = m.pluginName + " (" + m.pluginFormat + ")";
                break;
            }
        if (!hostManager.openEditorForModule (moduleId, title, *processor))
            return failure ("Plugin did not create an editor window");
        auto* o = new juce::DynamicObject();
        o->setProperty ("ok", true);
        return juce::var (o);
    }

    if (const auto error = pluginErrors.find (moduleId); error != pluginErrors.end())
        return failure (error->second);
    return failure ("Plugin instance not loaded (try VST3 or arm64 AudioUnit)");
}

bool KavelEngine::setPluginParam (const juce::String& moduleId, int index, float value)
{
    auto* processor = findPluginProcessor (moduleId);
    if (processor == nullptr)
        return false;
    const auto& params = processor->getParameters();
    if (index < 0 || index >= params.size() || params[index] == nullptr)
        return false;
    const PluginParamLearn::EngineSets up (pluginLearn);
    params[index]->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, value));
    return true;
}

bool KavelEngine::setPluginMappedParams (const juce::String& moduleId, const std::vector<int>& indices)
{
    auto* module = findModule (moduleId);
    if (module == nullptr)
        return false;
    module->pluginMappedParams.assign (indices.begin(), indices.end());
    return true;
}

void KavelEngine::setPluginParamLearnModule (const juce::String& moduleId)
{
    pluginLearn.setTarget (moduleId, moduleId.isNotEmpty() ? findPluginProcessor (moduleId) : nullptr);
}

juce::String KavelEngine::getPluginState (const juce::String& moduleId)
{
    auto* processor = findPluginProcessor (moduleId);
    if (processor == nullptr)
        return {};
    juce::MemoryBlock state;
    processor->getStateInformation (state);
    return state.toBase64Encoding();
}

void KavelEngine::auditionPluginChord (const juce::String&)
{
    const auto& intervals = currentChord.intervals;
    const int count = std::min (4, (int) intervals.size());
    for (int i = 0; i < count; ++i)
    {
        const int note = currentChord.rootNote + intervals[(size_t) i] + 12;
        triggerMidiNote ({}, note, 0.82f, true);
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

void KavelEngine::handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message)
{
    const auto sourceId = source != nullptr ? source->getIdentifier() : juce::String();

    if (message.isController())
    {
        const int cc = message.getControllerNumber();
        const int channel = message.getChannel();
        const float value = juce::jlimit (0.0f, 1.0f, (float) message.getControllerValue() / 127.0f);
        auto taken = midiRouter.takeController (cc, channel);

        // Hooks are read on the message thread only: the owner assigns them there.
        if (taken.learned)
            alive.callAsync (
                [this, learnedModule = taken.learnedModule, learnedParam = taken.learnedParam, cc, channel]
                {
                    if (onMidiCcLearned)
                        onMidiCcLearned (learnedModule, learnedParam, cc, channel);
                });
        if (!taken.targets.empty())
            alive.callAsync (
                [this, targets = std::move (taken.targets), value]
                {
                    for (const auto& [moduleId, paramId] : targets)
                    {
                        // Page-level controls ("__" ids) are only reported, never applied here.
                        if (!moduleId.startsWith ("__") && !paramId.startsWith ("__"))
                            setParam (moduleId, paramId, value);
                        if (onParamChangedExternally)
                            onParamChangedExternally (moduleId, paramId, value);
                    }
                });
    }

    auto* fallback =
        liveInjectorNode != nullptr ? dynamic_cast<LiveMidiInjectorNode*> (liveInjectorNode->getProcessor()) : nullptr;
    const auto matchedModule = midiRouter.routeDeviceMessage (message, sourceId, fallback);

    if (message.isNoteOn() || message.isNoteOff())
        alive.callAsync (
            [this, matchedModule, note = message.getNoteNumber(), on = message.isNoteOn()]
            {
                if (onMidiNote)
                    onMidiNote (matchedModule, note, on);
            });
}

} // namespace tolva::kavel
