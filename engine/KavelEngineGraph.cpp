// Patch to graph, parameters, modulation and telemetry. Message thread.
#include "engine/KavelEngine.h"

namespace tolva::kavel
{

void KavelEngine::syncModulesAndCables (const std::vector<ModuleDesc>& newModules, const std::vector<CableDesc>& newCables,
                                        bool resetTransport)
{
    modules = newModules;
    cables = newCables;
    if (resetTransport)
    {
        playHead.rewind();
        transport.resetCounter.fetch_add (1);
    }
}

void KavelEngine::setParam (const juce::String&, const juce::String&, float) {}
void KavelEngine::applyMorphBatch (const juce::var&, bool) {}
void KavelEngine::updateModulation (float) {}

juce::var KavelEngine::getTelemetry()
{
    auto* t = new juce::DynamicObject();
    t->setProperty ("cpu", cpuLoad.load());
    return juce::var (t);
}

} // namespace tolva::kavel
