#pragma once
// The patch's "plugin" modules: other makers' plug-ins loaded from the catalogue for them,
// asynchronously, and placed in the graph when ready; their load errors and format notices for the
// page, their editor windows, state, parameters (set, modulated through the mapped list, watched
// for learning) and the values the telemetry shows.
//
// Threads: message thread. A load's completion runs there too, and does nothing once this part is gone.

#include "engine/AliveFlag.h"
#include "engine/GraphBuilder.h"
#include "engine/PluginHostManager.h"
#include "engine/PluginParamLearn.h"

#include <functional>
#include <map>
#include <set>

namespace tolva::kavel
{

class HostedPluginModules : public GraphBuilder::HostedNodes
{
public:
    /** rate and size give the engine's current audio configuration for new instances. */
    HostedPluginModules (GraphBuilder& graph, PluginHostManager& hostManager, PluginParamLearn& learn,
                         std::function<double()> rate, std::function<int()> size);

    /** Loads the plug-in a module names (or keeps its running instance) and answers reply with the
        page's result: "ok" with the instance's description and parameters, or "ok" false and "error". */
    void load (const juce::String& moduleId, const juce::String& pluginId, const juce::String& stateBase64,
               std::function<void (juce::var)> reply);
    juce::var openEditor (const juce::String& moduleId);
    bool setParam (const juce::String& moduleId, int index, float value);
    /** The record's "p0".."pN" knobs stand for these parameter indices. */
    bool setMappedParams (const juce::String& moduleId, const std::vector<int>& indices);
    void setLearnModule (const juce::String& moduleId);
    /** The instance's state in base 64; empty without an instance. */
    juce::String getState (const juce::String& moduleId);
    /** A "p" knob move on a hosted module's record, to the parameter it is mapped to. */
    void knobMoved (const ModuleDesc& module, const juce::String& paramId, float value);
    /** The tick's modulation of the mapped parameters (a plain set, no host notification). */
    void modulate (const ModuleDesc& module);
    /** Reports the learn target's parameters that moved since the last poll. */
    void pollLearn();
    /** The host prepared a new configuration: every instance does its first-block set-up now. */
    void warmUpAll();

    /** The hosted instance in a module's node, or null. */
    juce::AudioProcessor* findProcessor (const juce::String& moduleId) const;
    bool isLoading (const juce::String& moduleId) const { return loading.count (moduleId) != 0; }
    /** The modules whose instance is being loaded. */
    const std::set<juce::String>& getLoading() const noexcept { return loading; }
    /** The mapped parameters' values and texts, or void when the module shows none. */
    juce::var mappedValuesJson (const ModuleDesc& module) const;
    /** Adds "pluginErrors" and "pluginNotices" (module id to text) when there are any. */
    void writeMessages (juce::DynamicObject& telemetry) const;

    // What the graph builder asks.
    juce::String nodeKeyFor (const ModuleDesc& module) const override;
    void needsNode (const ModuleDesc& module) override;
    void nodeLeaving (const juce::String& moduleId) override;
    void keepOnly (const std::set<juce::String>& moduleIds) override;

private:
    GraphBuilder& graph;
    PluginHostManager& hostManager;
    PluginParamLearn& learn;
    std::function<double()> currentRate;
    std::function<int()> currentSize;
    std::set<juce::String> loading;
    std::map<juce::String, juce::String> errors, notices;
    AliveFlag alive;

    JUCE_DECLARE_NON_COPYABLE (HostedPluginModules)
};

} // namespace tolva::kavel
