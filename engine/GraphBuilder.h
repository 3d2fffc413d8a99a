#pragma once
// The patch as a processing graph: the module and cable records the page last sent, the node made
// for each module, the fixed input/output, MIDI-injector and harmony nodes, and the connections the
// cables ask for. A sync removes what left the patch, makes what is new, updates every node from
// its record and changes the connections to exactly the wanted list, building the render sequence
// at most once; a sync that changed nothing keeps the sequence the audio thread has.
//
// Hosted plug-in nodes arrive later, loaded asynchronously: the builder asks the hosted modules'
// part for them through HostedNodes and takes each instance back through placeHostedNode.
//
// Threads: message thread throughout; the audio thread only runs the graph.

#include "engine/MidiRouting.h"
#include "engine/ModuleDesc.h"
#include "engine/TransportContext.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace tolva::kavel
{

class LumoHarmonyNode;
class LiveMidiInjectorNode;

class GraphBuilder
{
public:
    using Graph = juce::AudioProcessorGraph;
    using NodePtr = Graph::Node::Ptr;

    /** What the builder asks of the hosted plug-in modules, whose nodes it does not make itself. */
    struct HostedNodes
    {
        virtual ~HostedNodes() = default;
        /** "plugin:" and the identifier of the catalogued plug-in a module resolves to. */
        virtual juce::String nodeKeyFor (const ModuleDesc& module) const = 0;
        /** A hosted module without its node (or with another plug-in's): load it unless a load is under way. */
        virtual void needsNode (const ModuleDesc& module) = 0;
        /** A module's node is about to leave the graph: its watcher and editor go first. */
        virtual void nodeLeaving (const juce::String& moduleId) = 0;
        /** The patch now holds just these module ids. */
        virtual void keepOnly (const std::set<juce::String>& moduleIds) = 0;
    };

    /** The nodes every engine has, whatever the patch. */
    struct FixedNodes
    {
        NodePtr audioInput, audioOutput, midiInput, midiOutput;
        NodePtr liveInjector; // takes triggered and unrouted hardware notes, and clocks the transport
        NodePtr harmony;
        std::array<NodePtr, 4> stems;
    };

    /** Which nodes a solo forces silent; worked out once per sync, knob move or tick. */
    struct SoloState
    {
        bool active = false;
        std::set<juce::String> audible;
    };

    GraphBuilder (TransportContext& transport, bool hostedInPlugin, bool effectMode);
    ~GraphBuilder();

    /** Adds the fixed nodes. clock is the live injector's per-block call (audio thread). */
    void addFixedNodes (std::function<void (int numSamples, double rate)> clock);
    void setHostedNodes (HostedNodes* hosted) noexcept { hostedNodes = hosted; }
    /** Audio thread: called with every master-output block. Assign before the first sync. */
    std::function<void (const float* left, const float* right, int numSamples)> masterTap;

    juce::AudioProcessorGraph& getGraph() noexcept { return *graph; }
    const juce::AudioProcessorGraph& getGraph() const noexcept { return *graph; }
    const FixedNodes& getFixedNodes() const noexcept { return fixed; }
    LumoHarmonyNode* getHarmonyNode() const;
    LiveMidiInjectorNode* getLiveInjector() const;
    /** A "midiin" module's own injector, or null. */
    LiveMidiInjectorNode* findInjector (const juce::String& moduleId) const;

    //== The patch ==============================================================
    /** Replaces the records, removes the nodes and injectors of modules that left, and adds
        injectors for new "midiin" modules. */
    void takeRecords (const std::vector<ModuleDesc>& modules, const std::vector<CableDesc>& cables, double rate,
                      int size);
    /** Sets each "midiin" injector's hold and spread; the routes the MIDI router is to use. */
    std::vector<MidiRoute> makeMidiRoutes() const;
    /** Makes the nodes the records lack (asking for hosted ones) and updates every node from its record. */
    void makeAndUpdateNodes (double rate, int size, juce::AudioFormatManager& formats);
    /** Changes the connections to what the records ask for and commits the graph. */
    void rebuildConnections();

    const std::vector<ModuleDesc>& getModules() const noexcept { return modules; }
    std::vector<ModuleDesc>& getModules() noexcept { return modules; }
    const std::vector<CableDesc>& getCables() const noexcept { return cables; }
    ModuleDesc* findModule (const juce::String& moduleId);
    /** Every module node by module id (hosted instances too). */
    const std::map<juce::String, NodePtr>& getNodes() const noexcept { return nodes; }
    /** Every "midiin" module's injector by module id. */
    const std::map<juce::String, NodePtr>& getMidiInjectors() const noexcept { return midiInjectors; }
    /** How many times a sync has rebuilt the render sequence. */
    int64_t getRenderSequenceBuilds() const noexcept { return renderSequenceBuilds; }
    template <typename NodeClass> NodeClass* findNodeAs (const juce::String& moduleId) const;

    /** The key the running node of a module was made for: its type and plug-in identity. */
    juce::String nodeKeyOf (const juce::String& moduleId) const;
    /** Takes a module's node out of the graph at once, rebuilding the render sequence. */
    void removeNodeNow (const juce::String& moduleId);
    /** Puts a loaded instance in the graph for a module whose node was removed; null when the graph
        refused it. The render sequence is rebuilt at once. */
    Graph::Node* placeHostedNode (const juce::String& moduleId, std::unique_ptr<juce::AudioProcessor> instance,
                                  const juce::String& key);

    //== Solo, mute and the harmony module ======================================
    SoloState currentSoloState() const;
    bool forcedMute (const ModuleDesc& module, const SoloState& solo) const;
    /** The modules that stay audible while something is soloed; empty when nothing is. */
    std::set<juce::String> computeAudibleSet() const;
    /** An audio source, or a script module whose running program makes sound. */
    bool isAudibleSource (const ModuleDesc& module) const;
    /** The "harmony" record's performance knobs, to the fixed harmony node. */
    void sendHarmonyPerformance (const ModuleDesc& module);

    /** The act fade of every master node, and the level new master nodes start at. */
    void setMasterActFade (float level, float fadeMs);
    float getActFadeLevel() const noexcept { return actFadeLevel; }

    /** Tests: as if the harmony node could not be built. */
    void forgetHarmonyNode() noexcept { fixed.harmony = nullptr; }
    /** Before the engine goes: every node out of the graph. */
    void clear();

private:
    void removeModuleNode (const juce::String& moduleId, Graph::UpdateKind kind);
    void commitGraphChanges();

    TransportContext& transport;
    const bool hostedInPlugin, effectMode;
    HostedNodes* hostedNodes = nullptr;

    std::unique_ptr<Graph> graph;
    FixedNodes fixed;
    std::vector<ModuleDesc> modules;
    std::vector<CableDesc> cables;
    std::map<juce::String, NodePtr> nodes;
    std::map<juce::String, NodePtr> midiInjectors;
    std::map<juce::String, juce::String> nodeKeys;
    int64_t renderSequenceBuilds = 0;
    /** Set by every node or connection change since the render sequence was last built. */
    bool graphStructureChanged = true;
    float actFadeLevel = 1.0f;

    JUCE_DECLARE_NON_COPYABLE (GraphBuilder)
};

template <typename NodeClass> NodeClass* GraphBuilder::findNodeAs (const juce::String& moduleId) const
{
    const auto it = nodes.find (moduleId);
    if (it == nodes.end() || it->second == nullptr)
        return nullptr;
    return dynamic_cast<NodeClass*> (it->second->getProcessor());
}

} // namespace tolva::kavel
