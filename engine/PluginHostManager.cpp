#include "engine/PluginHostManager.h"

namespace tolva::kavel
{

PluginHostManager::PluginHostManager()
{
    formatManager.addDefaultFormats();
}

PluginHostManager::~PluginHostManager() = default;

void PluginHostManager::scanPluginsAsync (ScanProgress progress, bool)
{
    if (progress == nullptr)
        return;
    const int count = getCatalogueSize();
    progress ("Using cached plugin list (" + juce::String (count) + " plugins)", count, true);
}

juce::var PluginHostManager::getKnownPluginsJson() const
{
    return juce::var (juce::Array<juce::var>());
}

int PluginHostManager::getCatalogueSize() const
{
    const juce::ScopedLock sl (catalogueLock);
    return knownPlugins.getNumTypes();
}

std::unique_ptr<juce::AudioPluginInstance> PluginHostManager::createInstance (const juce::String& identifier, double,
                                                                              int, juce::String& error)
{
    error = "Plugin not found in KnownPluginList: " + identifier;
    return nullptr;
}

void PluginHostManager::closeAllEditorWindows() {}

} // namespace tolva::kavel
