#pragma once
// The page bridge: the component that fills the standalone main window or the plug-in editor, hosts the web
// view showing the page, and binds the page to the engine.
//
// The page reaches the native side in three ways only: native functions (NativeFunctions.cpp, one table in
// registration order), page events (PageEvents.cpp) and the resource provider with its virtual files under
// "__kavel/" (ResourceProvider.cpp). The component keeps the page alive: a splash until the page reports
// itself, a watchdog that reloads a page whose heartbeat stopped, and telemetry on every third tick of its
// 60 Hz timer. In the standalone program it owns the engine and drives the modulation tick.
//
// Invariants: `engine` is never null; `ownedEngine` is declared before `webView`, so the engine outlives the
// view and every native that reaches it; `pageAlive` and `splashDone` only go from false to true.
// Threads: everything here runs on the message thread, except the master-audio handler (audio thread).

#include "engine/EditorFront.h"
#include "engine/KavelEngine.h"
#include "platform/webview/WebView.h"
#include "ui_bridge/CaptureBackend.h"
#include "ui_bridge/TolvaObsidianLookAndFeel.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolva::kavel
{

class KavelMainComponent : public EditorFront, public juce::Timer, public juce::DarkModeSettingListener
{
public:
    /** What the component asks of its surroundings; the defaults are the real clock, `isShowing` and the UI
        folder beside the program. Tests replace them to drive the page's life without a display. */
    struct Environment
    {
        std::function<double()> nowMs;
        std::function<bool (const juce::Component&)> isShowing;
        std::function<juce::File()> uiFolder;
    };

    /** With a null engine the component creates and owns a standalone one (not hosted, not effect edition). */
    KavelMainComponent (KavelEngine* engine, bool isPlugin, bool isFx);
    KavelMainComponent (KavelEngine* engine, bool isPlugin, bool isFx, Environment environment);
    ~KavelMainComponent() override;

    // The editor hooks (set by the plug-in editor) serve the natives "resizeEditor" and "getEditorSize".

    KavelEngine& getEngine() const override { return *engine; }
    /** Sends "hostPatchStateRestored". */
    void notifyHostPatchStateRestored() override;
    /** Sends "hostParamChanged". */
    void notifyHostParamChanged (const juce::String& paramId, float value) override;
    bool openExternalPatch (const juce::File& file) override;

    /** The folder of the page's files, looked up again at every call. */
    juce::File findUiFolder() const;

    /** The resource provider: page files and the virtual files under "__kavel/". */
    std::optional<WebView::Resource> serveResource (const juce::String& path);

    /** The page address: the provider root with the theme and, at first load, the edition. */
    juce::String pageAddress (bool forReload) const;

    // Library files in the per-user data folder "Tolva Audio/Kavel".
    static juce::File getLibraryFolder (bool createIfMissing);
    static juce::File getSavedActsFile (bool createIfMissing);
    static juce::File getImportedPatchesFile (bool createIfMissing);
    static juce::File getFavoritesFile (bool createIfMissing);
    static juce::File getMidiMappingsFile (bool createIfMissing);
    static juce::File getLastSessionFile (bool createIfMissing);
    static juce::File getPacksFolder (bool createIfMissing);

    /** Reads a patch file into `importedActJson`; clears it and answers false when nothing usable was read. */
    bool importPatchFile (const juce::File& file);
    /** Installs a pack archive into "Packs" and puts its description and patches in `importedActJson`. */
    bool installPack (const juce::File& file);
    /** The JSON text of the installed-pack list. */
    juce::String listInstalledPacks() const;

    /** The audio settings dialog of the standalone program; nothing inside a plug-in. */
    void openAudioSettingsDialog();

    /** Sends one page event when the web view exists (the view drops it while hidden). */
    void sendPageEvent (const juce::Identifier& eventId, const juce::var& payload);

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;
    void darkModeSettingChanged() override;

    TolvaObsidianLookAndFeel lookAndFeel;
    std::unique_ptr<KavelEngine> ownedEngine;
    KavelEngine* engine = nullptr;
    const bool isPlugin;
    const bool isFx;
    CaptureBackend captureBackend;
    std::unique_ptr<WebView> webView;
    std::unique_ptr<juce::FileChooser> fileChooser;
    std::unique_ptr<juce::Component> audioSettingsWindow;
    juce::String importedActJson;
    juce::String pendingExternalName;
    bool pendingExternalPatch = false;
    bool externalOpenedSent = false;
    double lastTickMs = 0.0;
    double lastHeartbeatMs = 0.0;
    double lastReloadMs = 0.0;
    double reloadSpacingMs = 6500.0; // the watchdog's pause after its last reload
    double createdMs = 0.0;
    bool pageAlive = false;
    bool splashDone = false;
    int tickCounter = 0;
    juce::Image splashLogo;

    /** The page called "uiReady" or "uiHeartbeat". */
    void notePageHeartbeat (bool ready);
    double now() const { return environment.nowMs(); }
    bool showing() const { return environment.isShowing (*this); }

private:
    void announceExternalPatchIfPossible();

    Environment environment;
    bool listensToDarkMode = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KavelMainComponent)
};

} // namespace tolva::kavel
