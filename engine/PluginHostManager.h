#pragma once
// Hosting of other makers' plug-ins: the catalogue "KnownPlugins.xml", scanning (standalone only, each
// file examined by a child process of the program itself), instantiation and editor windows.
//
// Threads: message thread unless a member says otherwise. The catalogue is guarded by catalogueLock;
// a scan's own list mutex is always taken before it. The scan thread and every posted progress report
// hold a copy of aliveFlag and do nothing once the manager is gone.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace tolva::kavel
{

class PluginEditorWindow;

class PluginHostManager
{
public:
    using ScanProgress = std::function<void (const juce::String& message, int count, bool finished)>;
    using InstanceCallback =
        std::function<void (std::unique_ptr<juce::AudioPluginInstance>, const juce::String& error)>;

    PluginHostManager();
    ~PluginHostManager();

    //== Catalogue =================================================================
    /** Any thread: the catalogue for the page, sorted by name, without the program's own plug-ins. */
    juce::var getKnownPluginsJson() const;
    int getCatalogueSize() const;
    std::optional<juce::PluginDescription> findDescription (const juce::String& identifier) const;
    /** A patch's plug-in on this machine: by id, else by name (and manufacturer); second is matchedById. */
    std::optional<std::pair<juce::PluginDescription, bool>>
    findDescriptionForPatch (const juce::String& pluginId, const juce::String& pluginName,
                             const juce::String& manufacturer) const;
    static bool isOwnPlugin (const juce::String& name, const juce::String& manufacturer,
                             const juce::String& fileOrIdentifier);
    static juce::File getDataDirectory();
    static juce::File getKnownPluginsFile();

    //== Scanning ==================================================================
    /** Starts a background scan, or reports the cached list at once; progress arrives on the message thread. */
    void scanPluginsAsync (ScanProgress progress, bool audioUnitsOnly);
    bool isScanning() const { return scanInProgress.load(); }

    /** Whether this process may scan; plug-ins never do, so they cannot blacklist the shared catalogue. */
    bool scanningAllowed = false;
    /** Where to look instead of each format's default locations (tests); empty: the defaults. */
    juce::FileSearchPath searchPathOverride;
    /** The program that examines one file ("--scan-plugin"); empty: this executable. */
    juce::File scannerExecutable;
    /** How long one child may take. */
    int childTimeLimitMs = 7000;

    //== Instances =================================================================
    /** Calls back later on the message thread (at once when the identifier is not catalogued). */
    void createInstanceAsync (const juce::String& identifier, double sampleRate, int blockSize,
                              InstanceCallback callback);
    std::unique_ptr<juce::AudioPluginInstance> createInstance (const juce::String& identifier, double sampleRate,
                                                               int blockSize, juce::String& error);
    /** At most 256 entries {"index", "name", "value", "text"}, without the MIDI controller placeholders. */
    static juce::var getPluginParametersJson (juce::AudioProcessor& instance);
    /** Message thread, while no audio thread runs the instance (before it joins the graph, or right after
        the graph was prepared): one silent block of the prepared size, so a host format's first-block
        set-up (JUCE's VST3 host sizes its bus pointer lists and its event list there) never happens on the audio
       thread. */
    static void warmUpInstance (juce::AudioProcessor& instance);

    //== Editor windows ============================================================
    bool openEditorForModule (const juce::String& moduleId, const juce::String& title, juce::AudioProcessor& processor);
    void closeEditorForModule (const juce::String& moduleId);
    void closeAllEditors();
    bool hasEditorWindow (const juce::String& moduleId) const { return editorWindows.count (moduleId) != 0; }
    PluginEditorWindow* getEditorWindow (const juce::String& moduleId) const;

private:
    struct ScanJob
    {
        juce::String formatName, fileOrIdentifier;
    };
    struct ScanRun;

    /** Scan thread. */
    static void runScan (std::shared_ptr<ScanRun> run);
    /** Worker thread. */
    static void scanWorkerLoop (ScanRun& run);
    /** Scan thread; answers the number of descriptions in the scan's list, 0 once the manager is gone. */
    static int mergeScanResults (ScanRun& run, bool save);
    /** Any thread: posts one report to the message thread. */
    static void reportScanProgress (const ScanRun& run, const juce::String& message, int count, bool finished);

    juce::AudioPluginFormatManager pluginFormats;
    juce::KnownPluginList knownPlugins;
    mutable juce::CriticalSection catalogueLock;
    std::atomic<bool> scanInProgress{false};
    std::atomic<bool> cancelScan{false};
    std::shared_ptr<std::atomic<bool>> aliveFlag;
    std::thread scanThread;
    std::map<juce::String, std::unique_ptr<PluginEditorWindow>> editorWindows;

    JUCE_DECLARE_NON_COPYABLE (PluginHostManager)
};

/** Names of parameters the learn reports leave out: MIDI controller placeholders and bypass. */
bool isHiddenPluginParamName (const juce::String& name);

} // namespace tolva::kavel
