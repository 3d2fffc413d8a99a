// The control-rate modulation tick, about 60 times a second from the owner's timer. Message thread.
#include "engine/KavelEngine.h"

#include "engine/ModuleCatalogue.h"
#include "engine/PlainProcessor.h"

#include <cmath>

namespace tolva::kavel
{

// Advances the beat phase, refreshes the state of each modulation source, rebuilds the modules'
// offsets from the mod cables and then passes each module on to whatever plays it. The order
// matters: cables read the source states of this same tick, and the push at the end reads the
// finished offsets. Source states outlast the tick in sourceStates, which telemetry also reads.
// Knob values in the records are never changed here, as modulation is kept apart in modOffsets.
void KavelEngine::updateModulation (float dt)
{
    auto& modules = graphBuilder.getModules();
    const auto& cables = graphBuilder.getCables();
    const double bpm = transport.bpm.load();
    // With a step that is not finite, the beat phase and the sources computed here hold their
    // values, while node-backed sources, cables and the final push still run.
    const bool stepValid = std::isfinite (dt);

    if (stepValid && transport.playing.load())
    {
        // The floor of 40 keeps the divisor above zero. At 120 bpm a beat lasts 0.5 s, so a step
        // of 0.016 s adds 0.032.
        const double secondsPerBeat = 60.0 / std::max (bpm, 40.0);
        const double next = beatPhase + dt / secondsPerBeat;
        // Keeps only the fraction: 0.98 + 0.032 gives 1.012, which is stored as 0.012.
        beatPhase = next - std::floor (next);
    }

    for (const auto& m : modules)
    {
        if (!isModulationSourceType (m.type))
            continue;
        auto& state = sourceStates[m.id];
        // Sources with a node of their own publish what the node last computed.
        if (modulatorKindOf (m.type) == ModulatorKind::node)
        {
            const auto* node = findNodeAs<PlainProcessor> (m.id);
            // A source whose node is not there publishes a default output instead of keeping its
            // last one.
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
        // A moved-from map has no guaranteed content, so it is cleared explicitly.
        m.modOffsets.clear();
    }

    // Searches from the back, so among records sharing an id the last one is used, both as source
    // and as target.
    auto findLast = [&modules] (const juce::String& id) -> ModuleDesc*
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
            // A knob used as a source is spread from 0..1 to -1..1, so 0.75 gives 0.5 and the
            // middle gives 0. A parameter with no stored value counts as 0.
            signal = p != source->params.end() ? (p->second - 0.5f) * 2.0f : 0.0f;
        }
        else if (const auto s = sourceStates.find (c.fromAct); s != sourceStates.end())
        {
            signal = s->second.value;
        }

        // A chaos module applies its own depth knob, so its cable gives only a sign.
        const float weight =
            appliesOwnDepth (source->type) && c.fromParam.isEmpty() ? (c.depth < 0.0f ? -1.0f : 1.0f) : c.depth;
        // A new entry starts at 0 and cables to the same parameter add up: 0.5 * 0.8 and -0.25 *
        // 0.4 give 0.3. The sum is not limited here.
        target->modOffsets[c.toParam] += weight * signal;
    }

    for (auto& m : modules)
        for (auto it = m.modOffsets.begin(); it != m.modOffsets.end();)
        {
            // The test is on the sum, so one bad cable sets aside the other contributions to that
            // parameter too.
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
                // With no earlier offset to return to, the entry goes. erase gives the next
                // position, which is why the loop header has no increment.
                it = m.modOffsets.erase (it);
            }
        }

    const auto solo = graphBuilder.currentSoloState();
    for (const auto& m : modules)
    {
        const auto role = engineRoleOf (m.type);
        if (role == EngineRole::harmony)
            graphBuilder.sendHarmonyPerformance (m);
        else if (role == EngineRole::hostedPlugin)
            hostedPlugins.modulate (m);
        else
            pushParamsToNode (m, solo);
    }

    // Learning is polled only while someone listens for touched plug-in parameters.
    if (onPluginParamTouched)
        hostedPlugins.pollLearn();
}

} // namespace tolva::kavel
