#pragma once
// Hosting of other makers' plug-ins: the catalogue "KnownPlugins.xml", scanning (standalone only)
// and instantiation. Message thread unless a member says otherwise.

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

namespace tolva::kavel
{

class PluginHostManager
{
public:
    using ScanProgress = std::function<void (const juce::String& message, int count, bool finished)>;

    PluginHostManager();
    ~PluginHostManager();

    /** Reports progress on the message thread. */
    void scanPluginsAsync (ScanProgress progress, bool audioUnitsOnly);
    juce::var getKnownPluginsJson() const;
    int getCatalogueSize() const;
    std::unique_ptr<juce::AudioPluginInstance> createInstance (const juce::String& identifier, double sampleRate,
                                                               int blockSize, juce::String& error);
    void closeAllEditorWindows();

    /** Whether this process may scan; plug-ins never do, so they cannot blacklist the shared catalogue. */
    bool scanningAllowed = false;

private:
    mutable juce::CriticalSection catalogueLock;
    juce::KnownPluginList knownPlugins;
    juce::AudioPluginFormatManager formatManager;

    JUCE_DECLARE_NON_COPYABLE (PluginHostManager)
};

} // namespace tolva::kavel
