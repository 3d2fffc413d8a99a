// Knob moves and morph batches: records first, then the running nodes. Message thread.
#include "engine/KavelEngine.h"

#include "engine/KavelNodeBase.h"
#include "modules/AudioDeckNode.h"
#include "modules/StereoMixerNode.h"

namespace tolva::kavel
{

namespace
{

/** Deck track index addressed by the record's "__selTrk", clamped to its tracks. */
int selectedTrack (const ModuleDesc& m)
{
    const auto it = m.params.find ("__selTrk");
    const int index = it != m.params.end() ? juce::roundToInt (it->second) : 0;
    return juce::jlimit (0, std::max (0, (int) m.tracks.size() - 1), index);
}

/** Rounds half away from zero. */
int roundHalfAway (float v)
{
    return (int) (v < 0.0f ? -std::floor (-v + 0.5f) : std::floor (v + 0.5f));
}

void applyTrackParam (DeckTrackDesc& t, const juce::String& id, float v)
{
    if (id == "grainSize")
        t.grainSize = v;
    else if (id == "grainDensity")
        t.grainDensity = v;
    else if (id == "grainSpray")
        t.grainSpray = v;
    else if (id == "grainScan")
        t.grainScan = v;
    else if (id == "trkFilter")
        t.filter = v;
    else if (id == "trkFade")
        t.fade = v;
    else if (id == "trkVolume")
        t.volume = v * 1.25f;
    else if (id == "trkPan")
        t.pan = 2.0f * v - 1.0f;
    else if (id == "trkPitch")
        t.pitchSt = roundHalfAway ((v - 0.5f) * 48.0f);
    else if (id == "trkDetune")
        t.detuneCents = (float) roundHalfAway ((v - 0.5f) * 200.0f);
    else if (id == "trkStretch")
        t.stretch = v <= 0.5f ? 0.25f + 1.5f * v : 1.0f + 2.0f * (v - 0.5f);
}

/** "p" + N on a hosted plug-in: N as a decimal, 0 when it is no number. */
int mappedIndex (const juce::String& paramId)
{
    return paramId.substring (1).getIntValue();
}

} // namespace

void KavelEngine::pushParamsToNode (const ModuleDesc& module, const SoloState& solo)
{
    const auto it = nodes.find (module.id);
    if (it == nodes.end() || it->second == nullptr)
        return;
    auto* processor = it->second->getProcessor();
    if (auto* base = dynamic_cast<KavelNodeBase*> (processor))
        base->applyParams (module, forcedMute (module, solo));
    else if (auto* mixer = dynamic_cast<StereoMixerNode*> (processor))
        mixer->applyModuleDesc (module, forcedMute (module, solo)); // the mixer has only its full update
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

    if (module->type == "midiin")
    {
        const juce::ScopedLock sl (midiRoutingLock);
        rebuildMidiRoutes();
        return;
    }
    if (module->type == "harmony")
    {
        sendHarmonyPerformance (*module);
        return;
    }
    if (nodes.count (moduleId) == 0)
        return;

    if (module->type == "player")
    {
        if (!module->tracks.empty())
            applyTrackParam (module->tracks[(size_t) selectedTrack (*module)], paramId, value);
        if (auto* deck = findNodeAs<AudioDeckNode> (moduleId))
            deck->setTrackParam (selectedTrack (*module), paramId, value);
    }

    if (module->type == "plugin" && paramId.startsWith ("p"))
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
        auto* deck = module->type == "player" ? findNodeAs<AudioDeckNode> (id) : nullptr;
        const int deckTrack = deck != nullptr ? selectedTrack (*module) : 0;
        if (auto* params = entry["params"].getDynamicObject())
            for (const auto& property : params->getProperties())
            {
                const auto name = property.name.toString();
                if (name == "__selTrk")
                    continue;
                const float value = juce::jlimit (0.0f, 1.0f, (float) property.value);
                module->params[name] = value;
                if (deck != nullptr)
                    deck->setTrackParam (deckTrack, name, value);
                if (module->type == "plugin" && name.startsWith ("p"))
                {
                    const int n = mappedIndex (name);
                    if (n >= 0 && n < (int) module->pluginMappedParams.size())
                        setPluginParam (id, module->pluginMappedParams[(size_t) n], value);
                }
            }

        if (module->type == "harmony")
            sendHarmonyPerformance (*module);
        else
            pushParamsToNode (*module, solo);
    }
}

} // namespace tolva::kavel
