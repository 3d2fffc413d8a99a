// Patch to graph: node synchronisation and connection building. Message thread.
#include "engine/KavelEngine.h"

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
constexpr auto deferred = Graph::UpdateKind::async;

static juce::String nodeKeyFor (const ModuleDesc& m)
{
    return m.type + ":" + m.pluginId;
}

void KavelEngine::commitGraphChanges()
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

void KavelEngine::removeModuleNode (const juce::String& moduleId)
{
    const auto it = nodes.find (moduleId);
    if (it == nodes.end())
        return;
    removePluginParamWatcher (moduleId);
    hostManager.closeEditorForModule (moduleId);
    if (it->second != nullptr)
    {
        graph->removeNode (it->second->nodeID, deferred);
        graphStructureChanged = true;
    }
    pluginNodeKeys.erase (moduleId);
    nodes.erase (it);
}

bool KavelEngine::isAudibleSource (const ModuleDesc& module) const
{
    if (isAudioSourceType (module.type))
        return true;
    if (engineRoleOf (module.type) == EngineRole::script)
        if (auto* node = findNodeAs<PlainProcessor> (module.id))
            return node->isSoundGenerator();
    return false;
}

std::set<juce::String> KavelEngine::computeAudibleSet() const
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

KavelEngine::SoloState KavelEngine::currentSoloState() const
{
    SoloState solo;
    for (const auto& m : modules)
        if ((m.solo || m.soloRaw) && engineRoleOf (m.type) != EngineRole::masterOutput)
            solo.active = true;
    if (solo.active)
        solo.audible = computeAudibleSet();
    return solo;
}

bool KavelEngine::forcedMute (const ModuleDesc& module, const SoloState& solo) const
{
    return solo.active && isAudibleSource (module) && solo.audible.count (module.id) == 0;
}

void KavelEngine::rebuildMidiRoutes()
{
    midiRoutes.clear();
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
        midiRoutes.push_back (route);
    }
}

void KavelEngine::sendHarmonyPerformance (const ModuleDesc& module)
{
    auto* h = getHarmonyNode();
    if (h == nullptr)
        return;
    h->setPerformanceParams (module.getParamValue ("spice", 0.56f), module.getParamValue ("spread", 0.62f),
                             module.getParamValue ("motion", 0.48f), module.getParamValue ("feel", 0.44f),
                             module.muted);
}

void KavelEngine::syncModulesAndCables (const std::vector<ModuleDesc>& newModules,
                                        const std::vector<CableDesc>& newCables, bool resetTransport)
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
        removeModuleNode (id);
    for (auto* notes : {&pluginErrors, &pluginNotices})
        for (auto it = notes->begin(); it != notes->end();)
            it = ids.count (it->first) == 0 ? notes->erase (it) : std::next (it);

    // Routes hold their injectors by reference-counted node, so dropping a stale injector here
    // cannot leave a route pointing at a freed node; the routes are rebuilt just below.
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

    const double rate = getSampleRate();
    const int size = getBlockSize();

    for (const auto& m : modules)
        if (engineRoleOf (m.type) == EngineRole::midiInput && midiInjectors.count (m.id) == 0)
        {
            auto injector = std::make_unique<LiveMidiInjectorNode>();
            injector->setRateAndBufferSizeDetails (rate, size);
            injector->prepareToPlay (rate, size);
            midiInjectors[m.id] = graph->addNode (std::move (injector), {}, deferred);
            graphStructureChanged = true;
        }

    {
        const juce::ScopedLock sl (midiRoutingLock);
        rebuildMidiRoutes();
    }

    for (const auto& m : modules)
    {
        if (!isAudioSourceType (m.type) && !isAudioProcessorType (m.type) && !isMidiGeneratorType (m.type))
        {
            removeModuleNode (m.id);
            continue;
        }

        const bool hosted = engineRoleOf (m.type) == EngineRole::hostedPlugin;
        const auto key = hosted ? pluginNodeKeyFor (m) : nodeKeyFor (m);
        if (nodes.count (m.id) != 0)
        {
            if (pluginNodeKeys[m.id] == key)
                continue;
            removeModuleNode (m.id);
        }

        if (hosted)
        {
            if (m.pluginId.isNotEmpty() && loadingPluginModules.count (m.id) == 0)
                loadPluginForModuleAsync (m.id, m.pluginId, m.pluginStateBase64, [] (juce::var) {});
            continue;
        }

        auto processor = createModuleNode (m, &transport);
        if (processor == nullptr)
            continue;

        if (auto* master = dynamic_cast<MasterOutputNode*> (processor.get()))
        {
            master->startAtFadeLevel (actFadeLevel);
            master->masterTapCallback = [this] (const float* l, const float* r, int n) { onMasterBlock (l, r, n); };
        }

        // Nodes are made ready here, on the message thread, before the audio thread can see them.
        // Only the rate and size: a play configuration would switch off every bus but the main ones.
        processor->setRateAndBufferSizeDetails (rate, size);
        processor->prepareToPlay (rate, size);
        if (auto node = graph->addNode (std::move (processor), {}, deferred))
        {
            nodes[m.id] = node;
            pluginNodeKeys[m.id] = key;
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
            node->loadRecordFiles (m, audioFormats);
        }
    }

    rebuildConnections();

    if (resetTransport)
    {
        playHead.rewind();
        transport.resetCounter.fetch_add (1);
    }
}

void KavelEngine::rebuildConnections()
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
        if (stem < 0 || stem >= (int) stemNodes.size())
            stem = 0;
        if (stemNodes[(size_t) stem] != nullptr)
            return stemNodes[(size_t) stem].get();
        if (stemNodes[0] != nullptr)
            return stemNodes[0].get();
        return harmonyNode.get();
    };

    // 1. Device or host input.
    bool inputUsed = false;
    for (const auto& m : modules)
        if (engineRoleOf (m.type) == EngineRole::audioInput)
            if (auto* n = nodeOf (m.id); n != nullptr && audioInputNode != nullptr)
            {
                stereo (audioInputNode.get(), n);
                inputUsed = true;
            }
    if (effectMode && !inputUsed && modules.empty())
        stereo (audioInputNode.get(), audioOutputNode.get());

    // 2. Harmony stems, and the harmony notes out to the host.
    if (harmonyNode != nullptr)
    {
        for (const auto& stem : stemNodes)
            midiLink (harmonyNode.get(), stem.get());
        if (hostedInPlugin && midiOutputNode != nullptr && stemNodes[0] != nullptr)
            for (const auto& m : modules)
                if (engineRoleOf (m.type) == EngineRole::harmony && !m.muted)
                {
                    midiLink (stemNodes[0].get(), midiOutputNode.get());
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
        midiLink (liveInjectorNode.get(), n);
        if (midiInjectors.empty())
            midiLink (midiInputNode.get(), n);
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
            stereo (master, audioOutputNode.get());
        else
            for (const auto& m : modules)
                if (auto* n = nodeOf (m.id); n != nullptr && feedsSomething.count (m.id) == 0)
                    if (const auto* row = findModuleType (m.type); row == nullptr || row->outWhenUncabled)
                        stereo (n, audioOutputNode.get());
    }
    else
    {
        for (auto* n : rawSolo)
            stereo (n, master != nullptr ? master : audioOutputNode.get());
        if (master != nullptr)
            stereo (master, audioOutputNode.get());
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
            harmonyGained |= harmonyNode != nullptr && c.source.nodeID == harmonyNode->nodeID;
        }

    commitGraphChanges();

    if (harmonyGained && transport.playing.load())
        if (auto* h = getHarmonyNode())
            h->auditionSlot (h->activeSlot.load());
}

} // namespace tolva::kavel
