// Knob moves and morph batches: records first, then the running nodes. Message thread.
#include "engine/KavelEngine.h"

#include "engine/ModuleCatalogue.h"
#include "engine/PlainProcessor.h"

namespace tolva::kavel
{

namespace
{

/** "p" + N on a hosted plug-in: N as a decimal, 0 when it is no number. */
int mappedIndex (const juce::String& paramId)
{
    return paramId.substring (1).getIntValue();
}

} // namespace

void KavelEngine::pushParamsToNode (const ModuleDesc& module, const SoloState& solo)
{
    if (auto* node = findNodeAs<PlainProcessor> (module.id))
        node->applyParams (module, forcedMute (module, solo));
}

void KavelEngine::setParam (const juce::String& moduleId, const juce::String& paramId, float value)
{
    const auto solo = currentSoloState();
    auto* module = findModule (moduleId);
    if (module == nullptr)
        return;

    if (paramId != "__selTrk")
        value = juce::jlimit (0.0f, 1.0f, value);
    module->params[paramId] = value;

    const auto role = engineRoleOf (module->type);
    if (role == EngineRole::midiInput)
    {
        const juce::ScopedLock sl (midiRoutingLock);
        rebuildMidiRoutes();
        return;
    }
    if (role == EngineRole::harmony)
    {
        sendHarmonyPerformance (*module);
        return;
    }
    if (nodes.count (moduleId) == 0)
        return;

    if (auto* node = findNodeAs<PlainProcessor> (moduleId))
        node->knobSet (*module, paramId, value);

    if (role == EngineRole::hostedPlugin && paramId.startsWith ("p"))
    {
        const int n = mappedIndex (paramId);
        if (n >= 0 && n < (int) module->pluginMappedParams.size())
            setPluginParam (moduleId, module->pluginMappedParams[(size_t) n], value);
        return;
    }
    pushParamsToNode (*module, solo);
}

void KavelEngine::applyMorphBatch (const juce::var& batch, bool bumpMorphSeq)
{
    const auto* entries = batch.getArray();
    if (entries == nullptr || entries->isEmpty())
        return;
    const auto solo = currentSoloState();

    for (const auto& entry : *entries)
    {
        if (!entry.isObject())
            continue;
        const auto id = entry.getProperty ("id", {}).toString();
        auto* module = id.isNotEmpty() ? findModule (id) : nullptr;
        if (module == nullptr)
            continue;

        if (entry.hasProperty ("sx"))
            module->sx = juce::jlimit (-1.0f, 1.0f, (float) entry["sx"]);
        if (entry.hasProperty ("sy"))
            module->sy = juce::jlimit (-1.0f, 1.0f, (float) entry["sy"]);
        if (bumpMorphSeq)
            ++module->morphSeq;

        // A morph moves a deck's live track knobs only; its track records stay as they are.
        auto* node = findNodeAs<PlainProcessor> (id);
        const auto role = engineRoleOf (module->type);
        if (auto* params = entry["params"].getDynamicObject())
            for (const auto& property : params->getProperties())
            {
                const auto name = property.name.toString();
                if (name == "__selTrk")
                    continue;
                const float value = juce::jlimit (0.0f, 1.0f, (float) property.value);
                module->params[name] = value;
                if (node != nullptr)
                    node->knobMorphed (*module, name, value);
                if (role == EngineRole::hostedPlugin && name.startsWith ("p"))
                {
                    const int n = mappedIndex (name);
                    if (n >= 0 && n < (int) module->pluginMappedParams.size())
                        setPluginParam (id, module->pluginMappedParams[(size_t) n], value);
                }
            }

        if (role == EngineRole::harmony)
            sendHarmonyPerformance (*module);
        else
            pushParamsToNode (*module, solo);
    }
}

} // namespace tolva::kavel
