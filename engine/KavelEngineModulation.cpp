// The control-rate modulation tick, about 60 times a second from the owner's timer. Message thread.
#include "engine/KavelEngine.h"

#include "engine/ModuleCatalogue.h"
#include "engine/PlainProcessor.h"

#include <cmath>

namespace tolva::kavel
{

void KavelEngine::updateModulation (float dt)
{
    const double bpm = transport.bpm.load();
    const bool stepValid = std::isfinite (dt);

    if (stepValid && transport.playing.load())
    {
        const double secondsPerBeat = 60.0 / std::max (bpm, 40.0);
        const double next = beatPhase + dt / secondsPerBeat;
        beatPhase = next - std::floor (next);
    }

    for (const auto& m : modules)
    {
        if (!isModulationSourceType (m.type))
            continue;
        auto& state = sourceStates[m.id];
        // Sources with a node of their own publish what the node last computed.
        if (const auto* row = findModuleType (m.type); row != nullptr && row->create != nullptr)
        {
            const auto* node = findNodeAs<PlainProcessor> (m.id);
            const auto out = node != nullptr ? node->modulationOutput() : PlainProcessor::ModulationOutput{};
            publishNodeSignal (state, out.value, out.stage);
        }
        else if (stepValid)
        {
            updateModSource (state, m, dt, bpm, modulationRandom);
        }
    }

    // Offsets are rebuilt from nothing each tick; a contribution that is not a number keeps the
    // parameter where the previous tick left it.
    std::map<juce::String, ParamMap> previous;
    for (auto& m : modules)
    {
        previous[m.id] = std::move (m.modOffsets);
        m.modOffsets.clear();
    }

    auto findLast = [this] (const juce::String& id) -> ModuleDesc*
    {
        for (auto it = modules.rbegin(); it != modules.rend(); ++it)
            if (it->id == id)
                return &*it;
        return nullptr;
    };

    for (const auto& c : cables)
    {
        if (c.kind != "mod")
            continue;
        const auto* source = findLast (c.fromAct);
        auto* target = findLast (c.toAct);
        if (source == nullptr || target == nullptr || source->muted)
            continue;

        float signal = 0.0f;
        if (c.fromParam.isNotEmpty())
        {
            const auto p = source->params.find (c.fromParam);
            signal = p != source->params.end() ? (p->second - 0.5f) * 2.0f : 0.0f;
        }
        else if (const auto s = sourceStates.find (c.fromAct); s != sourceStates.end())
        {
            signal = s->second.value;
        }

        // A chaos module applies its own depth knob, so its cable gives only a sign.
        const float weight =
            appliesOwnDepth (source->type) && c.fromParam.isEmpty() ? (c.depth < 0.0f ? -1.0f : 1.0f) : c.depth;
        target->modOffsets[c.toParam] += weight * signal;
    }

    for (auto& m : modules)
        for (auto it = m.modOffsets.begin(); it != m.modOffsets.end();)
        {
            if (std::isfinite (it->second))
            {
                ++it;
                continue;
            }
            const auto& before = previous[m.id];
            if (const auto old = before.find (it->first); old != before.end())
            {
                it->second = old->second;
                ++it;
            }
            else
            {
                it = m.modOffsets.erase (it);
            }
        }

    const auto solo = currentSoloState();
    for (const auto& m : modules)
    {
        const auto role = engineRoleOf (m.type);
        if (role == EngineRole::harmony)
            sendHarmonyPerformance (m);
        else if (role == EngineRole::hostedPlugin)
            modulatePluginParams (m);
        else
            pushParamsToNode (m, solo);
    }

    pollPluginLearn();
}

void KavelEngine::modulatePluginParams (const ModuleDesc& m)
{
    if (m.modOffsets.empty())
        return;
    auto* processor = findPluginProcessor (m.id);
    if (processor == nullptr)
        return;
    const auto& params = processor->getParameters();

    settingPluginParam.store (true);
    for (const auto& [id, offset] : m.modOffsets)
    {
        if (!id.startsWith ("p"))
            continue;
        const int n = id.substring (1).getIntValue();
        if (n < 0 || n >= (int) m.pluginMappedParams.size())
            continue;
        const int index = m.pluginMappedParams[(size_t) n];
        if (index < 0 || index >= params.size() || params[index] == nullptr)
            continue;
        const auto base = m.params.find (id);
        // A plain set: modulation moves the value without telling the host about every tick.
        params[index]->setValue (juce::jlimit (0.0f, 1.0f, (base != m.params.end() ? base->second : 0.5f) + offset));
    }
    settingPluginParam.store (false);
}

void KavelEngine::pollPluginLearn()
{
    if (settingPluginParam.load() || !onPluginParamTouched)
        return;
    juce::String learnId;
    {
        const juce::ScopedLock sl (pluginLearnLock);
        learnId = pluginLearnModuleId;
    }
    auto* processor = learnId.isNotEmpty() ? findPluginProcessor (learnId) : nullptr;
    if (processor == nullptr)
        return;

    const auto& params = processor->getParameters();
    const int n = std::min (params.size(), maxLearnCacheParams);
    if ((int) pluginLearnValues.size() != n || (int) pluginLearnNames.size() != n)
    {
        resetPluginLearnCache (*processor);
        return;
    }

    for (int i = 0; i < n; ++i)
    {
        auto* p = params[i];
        if (p == nullptr)
            continue;
        const float v = p->getValue();
        const auto name = p->getName (32);
        const bool moved = std::abs (v - pluginLearnValues[(size_t) i]) > 0.0025f;
        const bool renamed =
            name != pluginLearnNames[(size_t) i] && name.isNotEmpty() && !name.containsIgnoreCase ("unassigned");
        if (!moved && !renamed)
            continue;
        pluginLearnValues[(size_t) i] = v;
        pluginLearnNames[(size_t) i] = name;
        if (isHiddenPluginParamName (name))
            continue;
        onPluginParamTouched (learnId, i, name, v, p->getCurrentValueAsText());
        return;
    }
}

} // namespace tolva::kavel
