// Hosted plug-in modules: loading, editors, parameters and their messages. Message thread.
#include "engine/HostedPluginModules.h"

#include "engine/ModuleCatalogue.h"

namespace tolva::kavel
{

namespace
{

juce::var newObject()
{
    return juce::var (new juce::DynamicObject());
}

// The refusal shape for loads and editor requests: ok is false and error holds the text to show.
juce::var failure (const juce::String& error)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("ok", false);
    o->setProperty ("error", error);
    return juce::var (o);
}

// The instance's facts come in as plain values because a finished load calls this after the
// instance has been moved into the graph.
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

// For an instance that is already running, so its facts can be read on the spot.
juce::var loadedReply (const juce::PluginDescription& d, juce::AudioProcessor& instance)
{
    return loadedReply (d, PluginHostManager::getPluginParametersJson (instance), instance.producesMidi(),
                        instance.acceptsMidi(), instance.getTotalNumInputChannels() > 0);
}

/** The parameter a "p" + N knob of a record is mapped to, or -1. */
int mappedParameter (const ModuleDesc& module, const juce::String& paramId)
{
    // The digits after the first character index the mapped list: with {7, 12}, "p1" gives
    // parameter 12 and "p2" gives -1. The stored entry is returned unchecked, so callers still
    // test it against the plug-in's own parameter count.
    const int n = paramId.substring (1).getIntValue();
    return n >= 0 && n < (int) module.pluginMappedParams.size() ? module.pluginMappedParams[(size_t) n] : -1;
}

} // namespace

HostedPluginModules::HostedPluginModules (GraphBuilder& g, PluginHostManager& manager, PluginParamLearn& l,
                                          std::function<double()> rate, std::function<int()> size)
    : graph (g), hostManager (manager), learn (l), currentRate (std::move (rate)), currentSize (std::move (size))
{
}

// Null covers an unknown id, a module whose node is not there yet and a built-in node alike;
// callers treat all three as nothing to do.
juce::AudioProcessor* HostedPluginModules::findProcessor (const juce::String& moduleId) const
{
    // Only a hosted instance: built-in modules' nodes are no plug-ins to set, save or watch.
    const auto& nodes = graph.getNodes();
    const auto it = nodes.find (moduleId);
    return it != nodes.end() && it->second != nullptr
               ? dynamic_cast<juce::AudioPluginInstance*> (it->second->getProcessor())
               : nullptr;
}

juce::String HostedPluginModules::nodeKeyFor (const ModuleDesc& module) const
{
    // A patch from another machine names its plug-in by a foreign id; the node is built for the local
    // match, so the key follows that match and later syncs keep the running instance.
    if (const auto found =
            hostManager.findDescriptionForPatch (module.pluginId, module.pluginName, module.pluginManufacturer))
        return "plugin:" + found->first.createIdentifierString();
    // Without a local match the record's own id still gives a stable key to compare with.
    return "plugin:" + module.pluginId;
}

void HostedPluginModules::needsNode (const ModuleDesc& module)
{
    // Syncs can come again while a load is running, and the isLoading test keeps them from
    // starting a second one. No caller waits for this reply, so the outcome shows only through the
    // node, errors and notices.
    if (module.pluginId.isNotEmpty() && !isLoading (module.id))
        load (module.id, module.pluginId, module.pluginStateBase64, [] (juce::var) {});
}

void HostedPluginModules::nodeLeaving (const juce::String& moduleId)
{
    learn.unwatch (moduleId);
    hostManager.closeEditorForModule (moduleId);
}

void HostedPluginModules::keepOnly (const std::set<juce::String>& moduleIds)
{
    // erase returns the next iterator, so the loop advances by itself only when it keeps an entry.
    for (auto* texts : {&errors, &notices})
        for (auto it = texts->begin(); it != texts->end();)
            it = moduleIds.count (it->first) == 0 ? texts->erase (it) : std::next (it);
}

// Resolves the plug-in, keeps a matching running instance, or creates one asynchronously and swaps
// it in. The reply may come before this returns (missing or already running) or later from the
// completion; it is dropped if the engine has gone by then.
void HostedPluginModules::load (const juce::String& moduleId, const juce::String& pluginId,
                                const juce::String& stateBase64, std::function<void (juce::var)> reply)
{
    // These stay empty when the module has no record; the match then rests on pluginId alone.
    juce::String storedName, storedManufacturer, storedFormat;
    if (const auto* module = graph.findModule (moduleId))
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
        errors[moduleId] = error;
        notices.erase (moduleId);
        if (reply)
            reply (failure (error));
        return;
    }

    const auto description = found->first;
    const bool matchedById = found->second;
    const auto identifier = description.createIdentifierString();
    const auto key = "plugin:" + identifier;

    // Same module and same plug-in: the running instance stays, and stateBase64 is not applied
    // over its present settings.
    if (auto* running = findProcessor (moduleId); running != nullptr && graph.nodeKeyOf (moduleId) == key)
    {
        errors.erase (moduleId);
        if (reply)
            reply (loadedReply (description, *running));
        return;
    }

    // Read once, so the instance is created and prepared with the same rate and block size.
    const double rate = currentRate();
    const int size = currentSize();
    // Marked before createInstanceAsync, since the completion is what takes the mark away again.
    loading.insert (moduleId);
    errors.erase (moduleId);
    notices.erase (moduleId);

    // Everything is captured by value because load has returned by the time this runs;
    // storedFormat therefore remains the format the record had when loading began.
    auto completion =
        [this, alive = alive.token(), moduleId, key, stateBase64, matchedById, storedFormat, description, rate, size,
         reply = std::move (reply)] (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error)
    {
        // This test must stay first: every later step uses members, and this may no longer exist.
        if (!AliveFlag::isAlive (alive))
            return; // the engine is gone; the instance dies here, off any graph
        // Cleared before the outcome is known, so a failed load does not block the next attempt.
        loading.erase (moduleId);

        if (instance == nullptr)
        {
            const auto text = error.isNotEmpty()
                                  ? error
                                  : juce::String ("Failed to instantiate plugin (architecture or license mismatch)");
            errors[moduleId] = text;
            if (reply)
                reply (failure (text));
            return;
        }

        // Saved state is only handed to the format that wrote it. A match by name with "VST3"
        // stored and a VST3 found qualifies; "AudioUnit" stored, or no format stored, does not,
        // and the instance then starts with its defaults and a notice.
        const bool sameFormat =
            matchedById || (storedFormat.isNotEmpty() && storedFormat.equalsIgnoreCase (description.pluginFormatName));
        if (sameFormat && stateBase64.isNotEmpty())
        {
            juce::MemoryBlock state;
            // Text that does not decode, or decodes to nothing, leaves the plug-in's default
            // state.
            if (state.fromBase64Encoding (stateBase64) && state.getSize() > 0)
                instance->setStateInformation (state.getData(), (int) state.getSize());
        }
        else if (!sameFormat)
        {
            notices[moduleId] = "Matched " + description.name + " as " + description.pluginFormatName
                                + (storedFormat.isNotEmpty() ? " (patch used " + storedFormat + ")" : juce::String());
        }

        // The old node goes first because placeHostedNode expects the module to have none. From
        // here until placement the module is silent, and it stays without a node if the graph
        // refuses the new one.
        graph.removeNodeNow (moduleId);
        const auto parameters = PluginHostManager::getPluginParametersJson (*instance);
        const bool producesMidi = instance->producesMidi();
        const bool acceptsMidi = instance->acceptsMidi();
        const bool hasAudioIn = instance->getTotalNumInputChannels() > 0;
        // Preparing and warming up happen while the instance is outside the graph, where the audio
        // thread cannot be running it yet.
        instance->prepareToPlay (rate, size);
        PluginHostManager::warmUpInstance (*instance);

        // instance is empty after the move below; this pointer is used only once the graph has
        // accepted the node and owns the processor.
        auto* processor = instance.get();
        if (graph.placeHostedNode (moduleId, std::move (instance), key) == nullptr)
        {
            errors[moduleId] = "Audio graph rejected plugin bus layout";
            if (reply)
                reply (failure ("Audio graph rejected plugin bus layout"));
            return;
        }

        learn.watch (moduleId, *processor);
        // Looked up afresh, since a sync may have replaced the records during the load. Writing
        // the local match into the record lets later lookups find it by id.
        if (auto* module = graph.findModule (moduleId))
        {
            module->pluginId = description.createIdentifierString();
            module->pluginName = description.name;
            module->pluginManufacturer = description.manufacturerName;
            module->pluginFormat = description.pluginFormatName;
            module->pluginIsInstrument = description.isInstrument;
        }
        // The cables could not be connected while the module had no node, so they are worked out
        // again now.
        graph.rebuildConnections();
        if (reply)
            reply (loadedReply (description, parameters, producesMidi, acceptsMidi, hasAudioIn));
    };

    hostManager.createInstanceAsync (identifier, rate, size, std::move (completion));
}

juce::var HostedPluginModules::openEditor (const juce::String& moduleId)
{
    // Tested before the node lookup: during a reload the old instance can still be in the graph,
    // and an editor opened on it would soon lose its processor.
    if (isLoading (moduleId))
        return failure (juce::String::fromUTF8 ("Plugin is still loading \xe2\x80\x94 please wait a second"));

    const auto& nodes = graph.getNodes();
    if (const auto it = nodes.find (moduleId); it != nodes.end() && it->second != nullptr)
    {
        auto* processor = it->second->getProcessor();
        if (processor == nullptr)
            return failure ("Plugin processor unavailable");

        // The processor's own name is the fallback; a record with a name and format gives a title
        // such as "Name (VST3)".
        auto title = processor->getName();
        for (const auto& m : graph.getModules())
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

    // With no node, the reason kept from the last failed load says more than the general text.
    if (const auto error = errors.find (moduleId); error != errors.end())
        return failure (error->second);
    return failure ("Plugin instance not loaded (try VST3 or arm64 AudioUnit)");
}

// index counts the plug-in's own parameters, not the module's knobs; knobMoved does that
// translation.
bool HostedPluginModules::setParam (const juce::String& moduleId, int index, float value)
{
    auto* processor = findProcessor (moduleId);
    if (processor == nullptr)
        return false;
    const auto& params = processor->getParameters();
    if (index < 0 || index >= params.size() || params[index] == nullptr)
        return false;
    // setValueNotifyingHost calls the parameter's listeners before it returns, so this object has
    // to be alive around the call.
    const PluginParamLearn::EngineSets up (learn);
    params[index]->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, value));
    return true;
}

bool HostedPluginModules::setMappedParams (const juce::String& moduleId, const std::vector<int>& indices)
{
    auto* module = graph.findModule (moduleId);
    if (module == nullptr)
        return false;
    // The position in the list is the knob number, and the whole list is replaced. Indices are not
    // checked here but wherever they are used.
    module->pluginMappedParams.assign (indices.begin(), indices.end());
    return true;
}

void HostedPluginModules::setLearnModule (const juce::String& moduleId)
{
    learn.setTarget (moduleId, moduleId.isNotEmpty() ? findProcessor (moduleId) : nullptr);
}

juce::String HostedPluginModules::getState (const juce::String& moduleId)
{
    auto* processor = findProcessor (moduleId);
    if (processor == nullptr)
        return {};
    juce::MemoryBlock state;
    processor->getStateInformation (state);
    // This is JUCE's own base64 form, which load reads back with fromBase64Encoding; other base64
    // decoders will not accept it.
    return state.toBase64Encoding();
}

void HostedPluginModules::knobMoved (const ModuleDesc& module, const juce::String& paramId, float value)
{
    if (const int index = mappedParameter (module, paramId); index >= 0)
        setParam (module.id, index, value);
}

// Each value is worked out from the record's knob position, which is left unchanged, so offsets do
// not build up from tick to tick.
void HostedPluginModules::modulate (const ModuleDesc& m)
{
    if (m.modOffsets.empty())
        return;
    auto* processor = findProcessor (m.id);
    if (processor == nullptr)
        return;
    const auto& params = processor->getParameters();

    const PluginParamLearn::EngineSets up (learn);
    for (const auto& [id, offset] : m.modOffsets)
    {
        if (!id.startsWith ("p"))
            continue;
        const int index = mappedParameter (m, id);
        if (index < 0 || index >= params.size() || params[index] == nullptr)
            continue;
        // A knob missing from the record counts as 0.5: an offset of -0.2 then sets 0.3, while a
        // base of 0.7 with +0.5 is held at 1.0.
        const auto base = m.params.find (id);
        // A plain set: modulation moves the value without telling the host about every tick.
        params[index]->setValue (juce::jlimit (0.0f, 1.0f, (base != m.params.end() ? base->second : 0.5f) + offset));
    }
}

void HostedPluginModules::pollLearn()
{
    const auto learnId = learn.target();
    if (auto* processor = learnId.isNotEmpty() ? findProcessor (learnId) : nullptr)
        learn.poll (learnId, *processor);
}

void HostedPluginModules::warmUpAll()
{
    // findProcessor returns null for built-in nodes, which leaves just the hosted instances.
    for (const auto& entry : graph.getNodes())
        if (auto* instance = findProcessor (entry.first))
            PluginHostManager::warmUpInstance (*instance);
}

juce::var HostedPluginModules::mappedValuesJson (const ModuleDesc& m) const
{
    if (engineRoleOf (m.type) != EngineRole::hostedPlugin || m.pluginMappedParams.empty())
        return {};
    const auto& nodes = graph.getNodes();
    const auto it = nodes.find (m.id);
    auto* processor = it != nodes.end() && it->second != nullptr ? it->second->getProcessor() : nullptr;
    if (processor == nullptr)
        return {};
    const auto& params = processor->getParameters();
    juce::Array<juce::var> values;
    for (const auto index : m.pluginMappedParams)
    {
        auto entry = newObject();
        // A slot whose parameter does not exist still gets an entry, 0.5 with empty text, so that
        // positions keep matching the knob numbers.
        auto* p = index >= 0 && index < params.size() ? params[index] : nullptr;
        entry.getDynamicObject()->setProperty ("val", p != nullptr ? p->getValue() : 0.5f);
        entry.getDynamicObject()->setProperty ("text", p != nullptr ? p->getCurrentValueAsText() : juce::String());
        values.add (entry);
    }
    return values;
}

// Adds a key only when there is something to tell. Nothing is cleared here, so a text is repeated
// until a new load or keepOnly removes it.
void HostedPluginModules::writeMessages (juce::DynamicObject& telemetry) const
{
    auto messages = [] (const std::map<juce::String, juce::String>& texts)
    {
        auto o = newObject();
        for (const auto& [moduleId, text] : texts)
            o.getDynamicObject()->setProperty (moduleId, text);
        return o;
    };
    if (!errors.empty())
        telemetry.setProperty ("pluginErrors", messages (errors));
    if (!notices.empty())
        telemetry.setProperty ("pluginNotices", messages (notices));
}

} // namespace tolva::kavel
