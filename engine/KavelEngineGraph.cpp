// Patch to graph, through the graph builder. Message thread.
#include "engine/KavelEngine.h"

namespace tolva::kavel
{

// Hands a new patch to the graph builder, which derives MIDI routes, nodes and connections from
// the records it has just taken, in that order. The two audibility queries are answered from the
// same builder.
void KavelEngine::syncModulesAndCables (const std::vector<ModuleDesc>& newModules,
                                        const std::vector<CableDesc>& newCables, bool resetTransport)
{
    const double rate = getSampleRate();
    const int size = getBlockSize();
    graphBuilder.takeRecords (newModules, newCables, rate, size);
    midiRouter.setRoutes (graphBuilder.makeMidiRoutes());
    graphBuilder.makeAndUpdateNodes (rate, size, audioFormats);
    graphBuilder.rebuildConnections();

    if (resetTransport)
    {
        // The same rewind and counter step that setPlaying makes on a start, so both leave the
        // transport alike.
        playHead.rewind();
        transport.resetCounter.fetch_add (1);
    }
}

std::set<juce::String> KavelEngine::computeAudibleSet() const
{
    return graphBuilder.computeAudibleSet();
}

bool KavelEngine::isAudibleSource (const ModuleDesc& module) const
{
    return graphBuilder.isAudibleSource (module);
}

} // namespace tolva::kavel
