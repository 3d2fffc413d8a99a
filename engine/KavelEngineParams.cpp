// Knob moves and morph batches: records first, then the running nodes. Message thread.
#include "engine/KavelEngine.h"

#include "engine/ModuleCatalogue.h"
#include "engine/PlainProcessor.h"

namespace tolva::kavel
{

// Writes each knob value into its module record first and then brings the running side up to date,
// since routes, harmony and nodes are all fed from the record. The module's engine role picks the
// path: MIDI routes, harmony performance, hosted plug-in or node parameters. Single moves and
// morph batches share this scheme, but a batch pushes once per entry, after that entry's knobs are
// stored.
void KavelEngine::pushParamsToNode (const ModuleDesc& module, const GraphBuilder::SoloState& solo)
{
    if (auto* node = findNodeAs<PlainProcessor> (module.id))
        node->applyParams (module, graphBuilder.forcedMute (module, solo));
}

void KavelEngine::setParam (const juce::String& moduleId, const juce::String& paramId, float value)
{
    const auto solo = graphBuilder.currentSoloState();
    auto* module = findModule (moduleId);
    if (module == nullptr)
        return;

    // The selected-track value is stored as given; other parameters are held to 0..1, so 1.3
    // becomes 1.
    if (paramId != "__selTrk")
        value = juce::jlimit (0.0f, 1.0f, value);
    module->params[paramId] = value;

    const auto role = engineRoleOf (module->type);
    if (role == EngineRole::midiInput)
    {
        // Routes are made afresh from the records, so this has to follow the write above.
        midiRouter.setRoutes (graphBuilder.makeMidiRoutes());
        return;
    }
    if (role == EngineRole::harmony)
    {
        graphBuilder.sendHarmonyPerformance (*module);
        return;
    }
    // Without a node the value simply waits in the record.
    if (graphBuilder.getNodes().count (moduleId) == 0)
        return;

    // The node hears of the single knob before the general push, which carries the whole module
    // and its mute.
    if (auto* node = findNodeAs<PlainProcessor> (moduleId))
        node->knobSet (*module, paramId, value);

    // Other ids of a hosted plug-in, those not beginning with "p", go on to the general push.
    if (role == EngineRole::hostedPlugin && paramId.startsWith ("p"))
    {
        hostedPlugins.knobMoved (*module, paramId, value);
        return;
    }
    pushParamsToNode (*module, solo);
}

// Entries are applied one by one in array order. One that is no object, or names no known module,
// is skipped without stopping the rest.
void KavelEngine::applyMorphBatch (const juce::var& batch, bool bumpMorphSeq)
{
    const auto* entries = batch.getArray();
    if (entries == nullptr || entries->isEmpty())
        return;
    const auto solo = graphBuilder.currentSoloState();

    for (const auto& entry : *entries)
    {
        if (!entry.isObject())
            continue;
        const auto id = entry.getProperty ("id", {}).toString();
        auto* module = id.isNotEmpty() ? findModule (id) : nullptr;
        if (module == nullptr)
            continue;

        // A missing coordinate leaves the stored one alone; sx and sy are independent.
        if (entry.hasProperty ("sx"))
            module->sx = juce::jlimit (-1.0f, 1.0f, (float) entry["sx"]);
        if (entry.hasProperty ("sy"))
            module->sy = juce::jlimit (-1.0f, 1.0f, (float) entry["sy"]);
        // Counts once per entry, however many knobs the entry moves.
        if (bumpMorphSeq)
            ++module->morphSeq;

        // A morph moves a deck's live track knobs only; its track records stay as they are.
        auto* node = findNodeAs<PlainProcessor> (id);
        const auto role = engineRoleOf (module->type);
        // An entry without a params object moves no knobs, yet still reaches the push below.
        if (auto* params = entry["params"].getDynamicObject())
            for (const auto& property : params->getProperties())
            {
                const auto name = property.name.toString();
                // Skipped before the clamp, which would squeeze a track value above 1 down to 1.
                if (name == "__selTrk")
                    continue;
                const float value = juce::jlimit (0.0f, 1.0f, (float) property.value);
                module->params[name] = value;
                if (node != nullptr)
                    node->knobMorphed (*module, name, value);
                if (role == EngineRole::hostedPlugin && name.startsWith ("p"))
                    hostedPlugins.knobMoved (*module, name, value);
            }

        // Runs after the knob loop, so harmony or the node gets the entry's values together.
        if (role == EngineRole::harmony)
            graphBuilder.sendHarmonyPerformance (*module);
        else
            pushParamsToNode (*module, solo);
    }
}

} // namespace tolva::kavel
