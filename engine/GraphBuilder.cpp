// Patch to graph: node synchronisation and connection building. Message thread.
#include "engine/GraphBuilder.h"

#include "engine/IdIndex.h"
#include "engine/ModuleCatalogue.h"
#include "engine/PlainProcessor.h"
#include "harmony/LumoHarmonyNode.h"
#include "modules/AudioIoNodes.h"
#include "modules/LiveMidiInjectorNode.h"

namespace tolva::kavel
{

using Graph = juce::AudioProcessorGraph;
using Connection = Graph::Connection;
using IOProcessor = Graph::AudioGraphIOProcessor;
constexpr auto deferred = Graph::UpdateKind::async;

static juce::String nodeKeyFor (const ModuleDesc& m)
{
    return m.type + ":" + m.pluginId;
}

GraphBuilder::GraphBuilder (TransportContext& context, bool hosted, bool fx)
    : transport (context), hostedInPlugin (hosted), effectMode (fx), graph (std::make_unique<Graph>())
{
}

GraphBuilder::~GraphBuilder()
{
    clear();
}

void GraphBuilder::clear()
{
    nodes.clear();
    midiInjectors.clear();
    graph->clear();
}

void GraphBuilder::addFixedNodes (std::function<void (int, double)> clock)
{
    fixed.audioInput = graph->addNode (std::make_unique<IOProcessor> (IOProcessor::audioInputNode));
    fixed.audioOutput = graph->addNode (std::make_unique<IOProcessor> (IOProcessor::audioOutputNode));
    fixed.midiInput = graph->addNode (std::make_unique<IOProcessor> (IOProcessor::midiInputNode));
    fixed.midiOutput = graph->addNode (std::make_unique<IOProcessor> (IOProcessor::midiOutputNode));

    auto injector = std::make_unique<LiveMidiInjectorNode>();
    injector->transportClockCallback = std::move (clock);
    fixed.liveInjector = graph->addNode (std::move (injector));

    auto harmony = std::make_unique<LumoHarmonyNode> (&transport);
    auto* harmonyProcessor = harmony.get();
    fixed.harmony = graph->addNode (std::move (harmony));

    if (fixed.harmony != nullptr)
        for (int stem = 0; stem < 4; ++stem)
            fixed.stems[(size_t) stem] =
                graph->addNode (std::make_unique<HarmonyStemFilterNode> (harmonyProcessor, stem));

    // Stand-by nodes: while nothing reads (or feeds) one, the graph leaves it out of its render
    // sequence, as it would only fill buffers nobody reads. The harmony node itself always runs: it
    // keeps the chord clock that every chord-following module reads.
    for (const auto& node : {fixed.audioInput, fixed.midiInput})
        if (node != nullptr)
            node->properties.set ("kavelIdleUnless", "heard");
    for (const auto& node : {fixed.audioOutput, fixed.midiOutput})
        if (node != nullptr)
            node->properties.set ("kavelIdleUnless", "fed");
    for (const auto& node : fixed.stems)
        if (node != nullptr)
            node->properties.set ("kavelIdleUnless", "heard");

    if (effectMode && fixed.audioInput != nullptr && fixed.audioOutput != nullptr)
        for (int ch = 0; ch < 2; ++ch)
            graph->addConnection ({{fixed.audioInput->nodeID, ch}, {fixed.audioOutput->nodeID, ch}});
}

LumoHarmonyNode* GraphBuilder::getHarmonyNode() const
{
    return fixed.harmony != nullptr ? dynamic_cast<LumoHarmonyNode*> (fixed.harmony->getProcessor()) : nullptr;
}

LiveMidiInjectorNode* GraphBuilder::getLiveInjector() const
{
    return fixed.liveInjector != nullptr ? dynamic_cast<LiveMidiInjectorNode*> (fixed.liveInjector->getProcessor())
                                         : nullptr;
}

LiveMidiInjectorNode* GraphBuilder::findInjector (const juce::String& moduleId) const
{
    const auto it = midiInjectors.find (moduleId);
    return it != midiInjectors.end() && it->second != nullptr
               ? dynamic_cast<LiveMidiInjectorNode*> (it->second->getProcessor())
               : nullptr;
}

ModuleDesc* GraphBuilder::findModule (const juce::String& moduleId)
{
    for (auto& m : modules)
        if (m.id == moduleId)
            return &m;
    return nullptr;
}

juce::String GraphBuilder::nodeKeyOf (const juce::String& moduleId) const
{
    const auto it = nodeKeys.find (moduleId);
    return it != nodeKeys.end() ? it->second : juce::String();
}

void GraphBuilder::commitGraphChanges()
{
    // A sync that changed no node or connection keeps the render sequence the audio thread has.
    if (!graphStructureChanged)
        return;
    graphStructureChanged = false;
    // Removing a node that does not exist changes nothing but rebuilds the render sequence now,
    // on this thread; the audio thread keeps the old sequence until it can take the new one.
    graph->removeNode (Graph::NodeID{}, Graph::UpdateKind::sync);
    ++renderSequenceBuilds;
}

void GraphBuilder::removeModuleNode (const juce::String& moduleId, Graph::UpdateKind kind)
{
    const auto it = nodes.find (moduleId);
    if (it == nodes.end())
        return;
    if (hostedNodes != nullptr)
        hostedNodes->nodeLeaving (moduleId);
    if (it->second != nullptr)
    {
        graph->removeNode (it->second->nodeID, kind);
        // A synchronous removal has rebuilt the render sequence already.
        graphStructureChanged |= kind == deferred;
    }
    nodeKeys.erase (moduleId);
    nodes.erase (it);
}

void GraphBuilder::removeNodeNow (const juce::String& moduleId)
{
    removeModuleNode (moduleId, Graph::UpdateKind::sync);
}

Graph::Node* GraphBuilder::placeHostedNode (const juce::String& moduleId,
                                            std::unique_ptr<juce::AudioProcessor> instance, const juce::String& key)
{
    auto node = graph->addNode (std::move (instance), {}, Graph::UpdateKind::sync);
    if (node == nullptr)
        return nullptr;
    nodes[moduleId] = node;
    nodeKeys[moduleId] = key;
    return node.get();
}

bool GraphBuilder::isAudibleSource (const ModuleDesc& module) const
{
    if (isAudioSourceType (module.type))
        return true;
    if (engineRoleOf (module.type) == EngineRole::script)
        if (auto* node = findNodeAs<PlainProcessor> (module.id))
            return node->isSoundGenerator();
    return false;
}

std::set<juce::String> GraphBuilder::computeAudibleSet() const
{
    std::set<juce::String> audible;
    for (const auto& m : modules)
        if (m.soloRaw && isAudibleSource (m))
            audible.insert (m.id);
    if (!audible.empty())
        return audible;

    IdIndex<const ModuleDesc> moduleById (modules.size());
    for (const auto& m : modules)
        moduleById.add (m.id, &m);
    // Audio cables by destination: walking upstream never scans every cable at every step.
    IdMultiIndex<juce::String> audioSourcesOf (cables.size());
    for (const auto& c : cables)
        if (c.kind == "audio")
            audioSourcesOf.add (c.toAct, c.fromAct);
    for (const auto& m : modules)
    {
        if (!m.solo || engineRoleOf (m.type) == EngineRole::masterOutput)
            continue;
        if (isAudibleSource (m))
        {
            audible.insert (m.id);
            continue;
        }
        // A soloed processor keeps every source upstream of it audible.
        std::vector<juce::String> stack{m.id};
        std::set<juce::String> visited{m.id};
        while (!stack.empty())
        {
            const auto id = stack.back();
            stack.pop_back();
            if (const auto* found = moduleById.find (id); found != nullptr && isAudibleSource (*found))
                audible.insert (id);
            for (const auto& from : audioSourcesOf.find (id))
                if (visited.insert (from).second)
                    stack.push_back (from);
        }
    }
    return audible;
}

GraphBuilder::SoloState GraphBuilder::currentSoloState() const
{
    SoloState solo;
    for (const auto& m : modules)
        if ((m.solo || m.soloRaw) && engineRoleOf (m.type) != EngineRole::masterOutput)
            solo.active = true;
    if (solo.active)
        solo.audible = computeAudibleSet();
    return solo;
}

bool GraphBuilder::forcedMute (const ModuleDesc& module, const SoloState& solo) const
{
    return solo.active && isAudibleSource (module) && solo.audible.count (module.id) == 0;
}

std::vector<MidiRoute> GraphBuilder::makeMidiRoutes() const
{
    std::vector<MidiRoute> routes;
    for (const auto& m : modules)
    {
        if (engineRoleOf (m.type) != EngineRole::midiInput)
            continue;
        const auto it = midiInjectors.find (m.id);
        if (it == midiInjectors.end() || it->second == nullptr)
            continue;
        auto* injector = dynamic_cast<LiveMidiInjectorNode*> (it->second->getProcessor());
        if (injector == nullptr)
            continue;

        MidiRoute route;
        route.moduleId = m.id;
        route.deviceId = m.midiDeviceId.isNotEmpty() ? m.midiDeviceId : juce::String ("all");
        route.channel = m.midiChannel;
        route.muted = m.muted;
        const auto param = [&m] (const char* id, float fallback)
        {
            const auto p = m.params.find (id);
            return p != m.params.end() ? p->second : fallback;
        };
        route.transpose = juce::roundToInt ((param ("transpose", 0.5f) - 0.5f) * 24.0f);
        route.velocityScale =
            m.params.count ("velocity") != 0 ? juce::jlimit (0.1f, 1.4f, param ("velocity", 0.8f) * 1.25f) : 1.0f;
        route.target = injector;
        route.targetNode = it->second;

        const float release = juce::jlimit (0.0f, 1.0f, param ("release", 0.0f));
        injector->holdSeconds.store (release > 0.04f ? 1.85f * std::pow (release, 1.6f) : 0.0f);
        injector->humanize.store (juce::jlimit (0.0f, 1.0f, param ("spread", 0.0f)));
        routes.push_back (route);
    }
    return routes;
}

void GraphBuilder::sendHarmonyPerformance (const ModuleDesc& module)
{
    auto* h = getHarmonyNode();
    if (h == nullptr)
        return;
    h->setPerformanceParams (module.getParamValue ("spice", 0.56f), module.getParamValue ("spread", 0.62f),
                             module.getParamValue ("motion", 0.48f), module.getParamValue ("feel", 0.44f),
                             module.muted);
}

void GraphBuilder::setMasterActFade (float level, float fadeMs)
{
    actFadeLevel = juce::jlimit (0.0f, 1.0f, level);
    for (const auto& [id, node] : nodes)
        if (auto* master = node != nullptr ? dynamic_cast<MasterOutputNode*> (node->getProcessor()) : nullptr)
            master->setActFade (actFadeLevel, fadeMs);
}

void GraphBuilder::takeRecords (const std::vector<ModuleDesc>& newModules, const std::vector<CableDesc>& newCables,
                                double rate, int size)
{
    modules = newModules;
    cables = newCables;
    std::set<juce::String> ids;
    for (const auto& m : modules)
        ids.insert (m.id);

    std::vector<juce::String> stale;
    for (const auto& [id, node] : nodes)
        if (ids.count (id) == 0)
            stale.push_back (id);
    for (const auto& id : stale)
        removeModuleNode (id, deferred);
    if (hostedNodes != nullptr)
        hostedNodes->keepOnly (ids);

    // Routes hold their injectors by reference-counted node, so dropping a stale injector here
    // cannot leave a route pointing at a freed node; the caller rebuilds the routes next.
    for (auto it = midiInjectors.begin(); it != midiInjectors.end();)
    {
        if (ids.count (it->first) != 0)
        {
            ++it;
            continue;
        }
        if (it->second != nullptr)
        {
            graph->removeNode (it->second->nodeID, deferred);
            graphStructureChanged = true;
        }
        it = midiInjectors.erase (it);
    }

    for (const auto& m : modules)
        if (engineRoleOf (m.type) == EngineRole::midiInput && midiInjectors.count (m.id) == 0)
        {
            auto injector = std::make_unique<LiveMidiInjectorNode>();
            injector->setRateAndBufferSizeDetails (rate, size);
            injector->prepareToPlay (rate, size);
            midiInjectors[m.id] = graph->addNode (std::move (injector), {}, deferred);
            graphStructureChanged = true;
        }
}

void GraphBuilder::makeAndUpdateNodes (double rate, int size, juce::AudioFormatManager& formats)
{
    for (const auto& m : modules)
    {
        if (!isAudioSourceType (m.type) && !isAudioProcessorType (m.type) && !isMidiGeneratorType (m.type))
        {
            removeModuleNode (m.id, deferred);
            continue;
        }

        const bool hosted = engineRoleOf (m.type) == EngineRole::hostedPlugin;
        const auto key =
            hosted ? (hostedNodes != nullptr ? hostedNodes->nodeKeyFor (m) : juce::String()) : nodeKeyFor (m);
        if (nodes.count (m.id) != 0)
        {
            if (nodeKeys[m.id] == key)
                continue;
            removeModuleNode (m.id, deferred);
        }

        if (hosted)
        {
            if (hostedNodes != nullptr)
                hostedNodes->needsNode (m);
            continue;
        }

        auto processor = createModuleNode (m, &transport);
        if (processor == nullptr)
            continue;

        if (auto* master = dynamic_cast<MasterOutputNode*> (processor.get()))
        {
            master->startAtFadeLevel (actFadeLevel);
            master->masterTapCallback = masterTap;
        }

        // Nodes are made ready here, on the message thread, before the audio thread can see them.
        // Only the rate and size: a play configuration would switch off every bus but the main ones.
        processor->setRateAndBufferSizeDetails (rate, size);
        processor->prepareToPlay (rate, size);
        if (auto node = graph->addNode (std::move (processor), {}, deferred))
        {
            nodes[m.id] = node;
            nodeKeys[m.id] = key;
            graphStructureChanged = true;
        }
    }

    const auto solo = currentSoloState();
    for (const auto& m : modules)
    {
        if (engineRoleOf (m.type) == EngineRole::harmony)
        {
            sendHarmonyPerformance (m);
            continue;
        }
        if (auto* node = findNodeAs<PlainProcessor> (m.id))
        {
            node->applyModuleDesc (m, forcedMute (m, solo));
            node->loadRecordFiles (m, formats);
        }
    }
}
void GraphBuilder::rebuildConnections()
{
    std::vector<Connection> wanted;
    wanted.reserve (4 * cables.size() + 8 * modules.size() + 16);
    const auto midi = Graph::midiChannelIndex;

    // Ids are looked up for every cable and several times for every module: hashed, indexed once here.
    IdIndex<Graph::Node> nodeById (nodes.size());
    for (const auto& [id, node] : nodes)
        nodeById.add (id, node.get());
    auto nodeOf = [&nodeById] (const juce::String& id) { return nodeById.find (id); };
    IdIndex<const ModuleDesc> moduleById (modules.size());
    for (const auto& m : modules)
        moduleById.add (m.id, &m);
    auto moduleOf = [&moduleById] (const juce::String& id) { return moduleById.find (id); };
    std::set<juce::String> noteDriven; // modules at the end of a note cable
    for (const auto& c : cables)
        if (c.kind == "harmony")
            noteDriven.insert (c.toAct);
    auto stereo = [&wanted] (Graph::Node* from, Graph::Node* to, int sourceOffset = 0, int destOffset = 0)
    {
        if (from == nullptr || to == nullptr)
            return;
        for (int ch = 0; ch < 2; ++ch)
            wanted.push_back ({{from->nodeID, sourceOffset + ch}, {to->nodeID, destOffset + ch}});
    };
    auto midiLink = [&wanted, midi] (Graph::Node* from, Graph::Node* to)
    {
        if (from != nullptr && to != nullptr)
            wanted.push_back ({{from->nodeID, midi}, {to->nodeID, midi}});
    };
    auto stemFor = [this] (int stem) -> Graph::Node*
    {
        if (stem < 0 || stem >= (int) fixed.stems.size())
            stem = 0;
        if (fixed.stems[(size_t) stem] != nullptr)
            return fixed.stems[(size_t) stem].get();
        if (fixed.stems[0] != nullptr)
            return fixed.stems[0].get();
        return fixed.harmony.get();
    };

    // 1. Device or host input.
    bool inputUsed = false;
    for (const auto& m : modules)
        if (engineRoleOf (m.type) == EngineRole::audioInput)
            if (auto* n = nodeOf (m.id); n != nullptr && fixed.audioInput != nullptr)
            {
                stereo (fixed.audioInput.get(), n);
                inputUsed = true;
            }
    if (effectMode && !inputUsed && modules.empty())
        stereo (fixed.audioInput.get(), fixed.audioOutput.get());

    // 2. Harmony stems, and the harmony notes out to the host.
    if (fixed.harmony != nullptr)
    {
        for (const auto& stem : fixed.stems)
            midiLink (fixed.harmony.get(), stem.get());
        if (hostedInPlugin && fixed.midiOutput != nullptr && fixed.stems[0] != nullptr)
            for (const auto& m : modules)
                if (engineRoleOf (m.type) == EngineRole::harmony && !m.muted)
                {
                    midiLink (fixed.stems[0].get(), fixed.midiOutput.get());
                    break;
                }
    }

    // 3. Which stems each module takes from an unmuted harmony module.
    IdMultiIndex<int> stemsOf (cables.size()); // by the module taking them
    for (const auto& c : cables)
        if (c.kind == "harmony")
            if (const auto* from = moduleOf (c.fromAct);
                from != nullptr && engineRoleOf (from->type) == EngineRole::harmony && !from->muted)
                stemsOf.add (c.toAct, portOffsetOf (from->type, c.fromPort, false));

    // 4. "midiin" modules to what they are cabled to.
    for (const auto& c : cables)
        if (c.kind == "harmony")
            if (const auto it = midiInjectors.find (c.fromAct); it != midiInjectors.end())
                midiLink (it->second.get(), nodeOf (c.toAct));

    // 5. Instruments.
    for (const auto& m : modules)
    {
        auto* n = nodeOf (m.id);
        if (n == nullptr)
            continue;
        const bool receiver = isMidiReceiverType (m.type)
                              || (engineRoleOf (m.type) == EngineRole::hostedPlugin
                                  && (m.pluginIsInstrument || n->getProcessor()->acceptsMidi()));
        if (!receiver)
            continue;
        midiLink (fixed.liveInjector.get(), n);
        if (midiInjectors.empty())
            midiLink (fixed.midiInput.get(), n);
        for (const auto stem : stemsOf.find (m.id))
            midiLink (stemFor (stem), n);
    }

    // 6. Nodes that follow whether a note cable ends at them (envelopes, decks).
    for (const auto& m : modules)
        if (auto* node = findNodeAs<PlainProcessor> (m.id))
            node->setNoteDriven (noteDriven.count (m.id) != 0);

    // 7. Note cables between modules.
    for (const auto& c : cables)
        if (c.kind == "harmony" && c.fromAct != c.toAct)
            if (auto* from = nodeOf (c.fromAct); from != nullptr)
                midiLink (from, nodeOf (c.toAct));

    // 8. Raw solo and the master.
    std::vector<Graph::Node*> rawSolo;
    for (const auto& m : modules)
        if (m.soloRaw && isAudibleSource (m))
            if (auto* n = nodeOf (m.id))
                rawSolo.push_back (n);
    Graph::Node* master = nullptr;
    for (const auto& m : modules)
        if (engineRoleOf (m.type) == EngineRole::masterOutput)
            if ((master = nodeOf (m.id)) != nullptr)
                break;

    if (rawSolo.empty())
    {
        std::set<juce::String> feedsSomething;
        std::map<juce::String, int> outputMasks; // extra outputs (deck tracks) cabled from their own ports
        for (const auto& c : cables)
        {
            if (c.kind != "audio" || c.fromAct == c.toAct)
                continue;
            auto* from = nodeOf (c.fromAct);
            auto* to = nodeOf (c.toAct);
            if (from == nullptr || to == nullptr)
                continue;
            const auto* fromModule = moduleOf (c.fromAct);
            const auto* toModule = moduleOf (c.toAct);
            const int sourceOffset = fromModule != nullptr ? portOffsetOf (fromModule->type, c.fromPort, false) : 0;
            const int destOffset = toModule != nullptr ? portOffsetOf (toModule->type, c.toPort, true) : 0;
            if (sourceOffset >= 2)
                outputMasks[c.fromAct] |= 1 << (sourceOffset / 2 - 1);
            stereo (from, to, sourceOffset, destOffset);
            feedsSomething.insert (c.fromAct);
        }

        for (const auto& m : modules)
            if (auto* node = findNodeAs<PlainProcessor> (m.id))
                node->setCabledOutputs (outputMasks.count (m.id) != 0 ? outputMasks[m.id] : 0);

        if (master != nullptr)
            stereo (master, fixed.audioOutput.get());
        else
            for (const auto& m : modules)
                if (auto* n = nodeOf (m.id); n != nullptr && feedsSomething.count (m.id) == 0)
                    if (const auto* row = findModuleType (m.type); row == nullptr || row->outWhenUncabled)
                        stereo (n, fixed.audioOutput.get());
    }
    else
    {
        for (auto* n : rawSolo)
            stereo (n, master != nullptr ? master : fixed.audioOutput.get());
        if (master != nullptr)
            stereo (master, fixed.audioOutput.get());
    }

    // Apply: change the graph to exactly the wanted list.
    std::sort (wanted.begin(), wanted.end());
    wanted.erase (std::unique (wanted.begin(), wanted.end()), wanted.end());
    for (const auto& existing : graph->getConnections())
        if (!std::binary_search (wanted.begin(), wanted.end(), existing))
            graphStructureChanged |= graph->removeConnection (existing, deferred);

    bool harmonyGained = false;
    for (const auto& c : wanted)
        if (!graph->isConnected (c) && graph->addConnection (c, deferred)) // a refused connection is left out
        {
            graphStructureChanged = true;
            harmonyGained |= fixed.harmony != nullptr && c.source.nodeID == fixed.harmony->nodeID;
        }

    commitGraphChanges();

    if (harmonyGained && transport.playing.load())
        if (auto* h = getHarmonyNode())
            h->auditionSlot (h->activeSlot.load());
}

} // namespace tolva::kavel
