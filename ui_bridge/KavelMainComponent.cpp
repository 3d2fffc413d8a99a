/*
 * Shows the user interface as a web page inside a component and connects it to the audio engine.
 * The constructor takes or makes an engine, opens the page in a web view and turns engine
 * callbacks into page events through sendPageEvent. A 60 Hz timer then drives modulation in the
 * standalone program, the splash, the page watchdog, telemetry and the notice of a patch opened
 * from outside. Heartbeats steer those steps through shared time stamps and the pageAlive flag.
 * The destructor cuts the engine callbacks before it destroys the web view.
 */
#include "ui_bridge/KavelMainComponent.h"

#include "ui_bridge/JsonObject.h"
#include "ui_bridge/NativeFunctions.h"
#include "ui_bridge/PageEvents.h"
#include "ui_bridge/ProcessLauncher.h"

#include "platform/Display.h"

#include <dlfcn.h>

namespace tolva::kavel
{

namespace
{
// Page life, in milliseconds.
constexpr double watchdogSilenceMs = 6500.0;         // a heartbeat older than this reloads the page ...
constexpr double watchdogSpacingMs = 6500.0;         // ... but never sooner than this after the last reload, a spacing
constexpr double watchdogLongestSpacingMs = 60000.0; // that doubles while reloads bring no heartbeat, up to this
constexpr double splashTimeoutMs = 3500.0;
constexpr int telemetryEveryTicks = 3;
// Bounds on one modulation step: after a 200 ms stall the engine advances by 50 ms, and two ticks
// at the same instant still advance it by 1 ms.
constexpr float minTickSeconds = 0.001f, maxTickSeconds = 0.05f;

const juce::Colour darkBackground (0xff111114), lightBackground (0xfff2f4f8);

bool darkMode()
{
    return display::isDarkModeActive();
}

/** The file of the module holding this code: the program, or the plug-in's shared object. */
juce::File getModuleFile()
{
    Dl_info info{};
    if (::dladdr (reinterpret_cast<const void*> (&getModuleFile), &info) != 0 && info.dli_fname != nullptr)
    {
        const juce::File file (juce::String (juce::CharPointer_UTF8 (info.dli_fname)));
        // dladdr may report the name the program was started with, which can be relative. Such a
        // path depends on the working directory, so it is refused and the fallback below is used.
        if (juce::File::isAbsolutePath (info.dli_fname) && file.existsAsFile())
            return file;
    }
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
}

// Fills in only the functions the caller left empty, so a test can replace the clock alone.
// uiFolder may stay empty, because findUiFolder checks it before calling.
KavelMainComponent::Environment withDefaults (KavelMainComponent::Environment e)
{
    if (!e.nowMs)
        e.nowMs = [] { return juce::Time::getMillisecondCounterHiRes(); };
    if (!e.isShowing)
        e.isShowing = [] (const juce::Component& c) { return c.isShowing(); };
    return e;
}
} // namespace

KavelMainComponent::KavelMainComponent (KavelEngine* engineToUse, bool plugin, bool fx)
    : KavelMainComponent (engineToUse, plugin, fx, {})
{
}

std::unique_ptr<EditorFront> EditorFront::create (KavelEngine* engine, bool isPlugin, bool isFx)
{
    return std::make_unique<KavelMainComponent> (engine, isPlugin, isFx);
}

KavelMainComponent::KavelMainComponent (KavelEngine* engineToUse, bool plugin, bool fx, Environment env)
    : isPlugin (plugin), isFx (fx), environment (withDefaults (std::move (env)))
{
    // The owned engine exists only when none was passed in. An engine passed in must outlive this
    // component, since the destructor still writes to its callbacks.
    if (engineToUse == nullptr)
        ownedEngine = std::make_unique<KavelEngine> (false, false);
    engine = engineToUse != nullptr ? engineToUse : ownedEngine.get();

    // The default look and feel is shared by the whole process, so a plug-in sets its own on this
    // component alone and leaves the host and other instances untouched.
    if (isPlugin)
        setLookAndFeel (&lookAndFeel);
    else
        juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);

    auto options =
        WebView::Options()
            .withBackend (WebView::Backend::webview2)
            .withWinWebView2Options (
                WebView::WinWebView2()
                    .withUserDataFolder (
                        juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("KavelWebView2"))
                    .withStatusBarDisabled())
            .withNativeIntegrationEnabled()
            .withResourceProvider ([this] (const juce::String& path) { return serveResource (path); });
    // The natives must be in the options before the web view is built from them. They and the
    // resource provider refer to this component, so the view must not outlive it.
    options = withNativeFunctions (options, *this);

    const auto assets = findUiFolder().getChildFile ("assets");
    auto logo = assets.getChildFile (darkMode() ? "kavel-logo.png" : "kavel-logo-light.png");
    if (!logo.existsAsFile())
        logo = assets.getChildFile ("kavel-logo.png");
    if (logo.existsAsFile())
        splashLogo = juce::ImageCache::getFromFile (logo);

    // Asking the desktop without a display would connect to ":0".
    listensToDarkMode = display::isNamed();
    // The answer is kept in a member so that the destructor removes the listener only if it was
    // added here.
    if (listensToDarkMode)
        juce::Desktop::getInstance().addDarkModeSettingListener (this);

    webView = std::make_unique<WebView> (options);
    // The window's "open in a browser" button takes the same road as the page's "openExternalUrl".
    webView->onOpenInBrowser = [] (const juce::String& url)
    {
        if (isOpenableExternalUrl (url))
            startDetachedProcess ({"xdg-open", url});
    };
    captureBackend.attachWebView (webView.get());
    addAndMakeVisible (*webView);

    // All three times start equal, so the first load gets the full 6.5 seconds of silence before
    // the watchdog may step in.
    createdMs = lastHeartbeatMs = lastReloadMs = now();
    webView->goToURL (pageAddress (false));

    engine->onMidiNote = [this] (const juce::String& moduleId, int note, bool on) {
        sendPageEvent ("hardwareMidiNote", jsonObject ({{"actId", moduleId}, {"note", note}, {"on", on}}));
    };
    engine->onPluginParamTouched = [this] (const juce::String& moduleId, int index, const juce::String& name,
                                           float value, const juce::String& text)
    {
        sendPageEvent (
            "pluginParamTouched",
            jsonObject (
                {{"moduleId", moduleId}, {"index", index}, {"name", name}, {"value", (double) value}, {"text", text}}));
    };
    engine->onMidiCcLearned = [this] (const juce::String& moduleId, const juce::String& paramId, int cc, int channel)
    {
        sendPageEvent ("midiCcLearned",
                       jsonObject ({{"actId", moduleId}, {"paramId", paramId}, {"cc", cc}, {"channel", channel}}));
    };
    engine->onParamChangedExternally = [this] (const juce::String& moduleId, const juce::String& paramId, float value) {
        sendPageEvent ("midiCcValue",
                       jsonObject ({{"actId", moduleId}, {"paramId", paramId}, {"value", (double) value}}));
    };

    if (!isPlugin)
    {
        // A catalogue that already has entries is not scanned again at startup.
        if (engine->getHostManager().getCatalogueSize() == 0)
        {
            // The scan may report after this component is gone.
            juce::Component::SafePointer<KavelMainComponent> self (this);
            engine->getHostManager().scanPluginsAsync (
                [self] (const juce::String& message, int count, bool finished)
                {
                    if (self != nullptr)
                        self->sendPageEvent ("pluginScanProgress",
                                             scanProgressPayload (message, count, finished, startupScanListInterval));
                },
                true);
        }
        // Runs on the audio thread, so nothing that locks, allocates or waits may be added here.
        engine->onMasterAudio = [this] (const float* left, const float* right, int numSamples)
        { captureBackend.pushAudio (left, right, numSamples); };
    }

    // Taken just before the timer starts, so the first modulation step does not count the time
    // spent in construction.
    lastTickMs = now();
    startTimerHz (60);
    // setSize calls resized(), which gives the web view its bounds, so the view has to exist by
    // now.
    if (isPlugin)
        setSize (1320, 840);
    else
        setSize (1440, 900);
}

KavelMainComponent::~KavelMainComponent()
{
    engine->onMasterAudio = nullptr;
    engine->onMidiNote = nullptr;
    engine->onPluginParamTouched = nullptr;
    engine->onMidiCcLearned = nullptr;
    engine->onParamChangedExternally = nullptr;

    if (listensToDarkMode)
        juce::Desktop::getInstance().removeDarkModeSettingListener (this);
    stopTimer();

    // The settings window works on the engine's device manager and must go while an owned engine
    // is still alive.
    audioSettingsWindow.reset();
    webView.reset();

    // The lookAndFeel member is about to die, so nothing may still point to it. The default is
    // cleared only if it is still this one, as something else may have replaced it.
    if (isPlugin)
        setLookAndFeel (nullptr);
    else if (&juce::LookAndFeel::getDefaultLookAndFeel() == &lookAndFeel)
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

juce::String KavelMainComponent::pageAddress (bool forReload) const
{
    // A first load of an effect plug-in in dark mode ends in "?osTheme=dark&isPlugin=1&isFx=1".
    // The theme is read anew on each call.
    auto address = webView->getResourceProviderRoot() + "?osTheme=" + (darkMode() ? "dark" : "light");
    if (forReload)
        return pageAlive ? address + "&recover=1" : address;
    if (isPlugin)
        address << "&isPlugin=1";
    if (isFx)
        address << "&isFx=1";
    return address;
}

juce::File KavelMainComponent::findUiFolder() const
{
    if (environment.uiFolder)
        return environment.uiFolder();
    // For a program at /opt/k/bin/kavel the first three candidates are /opt/k/Resources/UI,
    // /opt/k/bin/UI and /opt/k/share/kavel/UI. The first existing folder wins, so the order is the
    // priority.
    const auto folder = getModuleFile().getParentDirectory();
    const juce::File candidates[] = {
        folder.getParentDirectory().getChildFile ("Resources/UI"),
        folder.getChildFile ("UI"),
        folder.getSiblingFile ("share/kavel/UI"), // an installed program: <prefix>/bin beside <prefix>/share
        juce::File::getSpecialLocation (juce::File::commonApplicationDataDirectory)
            .getChildFile ("Tolva Audio/Kavel/UI"),
        juce::File::getSpecialLocation (juce::File::currentApplicationFile).getChildFile ("Contents/Resources/UI"),
    };
    for (const auto& candidate : candidates)
        if (candidate.isDirectory())
            return candidate;
    // With no folder found the caller still gets a path, though not an existing one, so callers
    // must check the files they take from it.
    return candidates[0];
}

void KavelMainComponent::sendPageEvent (const juce::Identifier& eventId, const juce::var& payload)
{
    if (webView != nullptr)
        webView->emitEventIfBrowserIsVisible (eventId, payload);
}

void KavelMainComponent::notifyHostPatchStateRestored()
{
    sendPageEvent ("hostPatchStateRestored", true);
}

void KavelMainComponent::notifyHostParamChanged (const juce::String& paramId, float value)
{
    sendPageEvent ("hostParamChanged", jsonObject ({{"paramId", paramId}, {"value", (double) value}}));
}

// Any heartbeat calms the watchdog and resets its spacing, but only one with ready set ends the
// splash early.
void KavelMainComponent::notePageHeartbeat (bool ready)
{
    lastHeartbeatMs = now();
    reloadSpacingMs = watchdogSpacingMs;
    pageAlive = true;
    if (ready && !splashDone)
    {
        splashDone = true;
        repaint();
    }
}

// Called on every tick as well as on opening, so a patch opened before the first heartbeat, or
// while the window is hidden, is announced later. externalOpenedSent keeps it to one notice per
// patch.
void KavelMainComponent::announceExternalPatchIfPossible()
{
    if (pageAlive && pendingExternalPatch && !externalOpenedSent && webView != nullptr && showing())
    {
        externalOpenedSent = true;
        sendPageEvent ("externalKavelOpened", pendingExternalName);
    }
}

bool KavelMainComponent::openExternalPatch (const juce::File& file)
{
    if (!importPatchFile (file))
        return false;
    // A second patch opened before the notice went out replaces the name, so only the latest is
    // announced. A failed import leaves an earlier pending notice as it was.
    pendingExternalName = file.getFileName();
    pendingExternalPatch = true;
    externalOpenedSent = false;
    announceExternalPatchIfPossible();
    return true;
}

void KavelMainComponent::timerCallback()
{
    announceExternalPatchIfPossible();

    const double t = now();
    const auto dt = (float) ((t - lastTickMs) * 0.001);
    lastTickMs = t;
    if (!isPlugin) // inside a host the processor's own timer drives the tick
        engine->updateModulation (juce::jlimit (minTickSeconds, maxTickSeconds, dt));

    if (!splashDone && webView != nullptr)
    {
        if (t - createdMs > splashTimeoutMs)
            splashDone = true;
        // Repaints to move the splash bar, and once more on the tick that times out, which wipes
        // the splash away.
        repaint();
    }

    // Whether the window shows is asked last: in a window it is a round trip to the X server (its minimised
    // state), which sixty ticks a second would otherwise pay for a watchdog that is almost never due.
    if (webView != nullptr && t - lastHeartbeatMs > watchdogSilenceMs && t - lastReloadMs > reloadSpacingMs
        && showing())
    {
        // A page that fails the same way after every reload is not reloaded forever at full rate: each reload
        // costs the view a whole load, layout and paint.
        lastReloadMs = t;
        // Starting from 6.5 seconds, the waits between fruitless reloads grow to 13, 26 and 52
        // seconds and then stay at 60.
        reloadSpacingMs = std::min (reloadSpacingMs * 2.0, watchdogLongestSpacingMs);
        webView->goToURL (pageAddress (true));
    }

    ++tickCounter;
    if (tickCounter >= telemetryEveryTicks && webView != nullptr)
    {
        tickCounter = 0;
        // Built only when a page would hear it and could show it: the largest event, twenty times a second, for
        // nobody otherwise. The embedded page is hidden with a minimised or hidden window.
        if (webView->isVisible() && webView->isPageConnected() && (!webView->isEmbedded() || showing()))
            sendPageEvent ("telemetry", engine->getTelemetry());
    }
}

void KavelMainComponent::paint (juce::Graphics& g)
{
    const bool dark = darkMode();
    g.fillAll (dark ? darkBackground : lightBackground);
    if (splashDone)
        return;

    const auto bounds = getLocalBounds().toFloat();
    const float cx = bounds.getX() + bounds.getWidth() * 0.5f;
    const float cy = bounds.getY() + bounds.getHeight() * 0.5f;

    g.setColour (juce::Colour (dark ? 0x11ffffffu : 0x14111318u));
    for (float x = 14.0f; x < (float) getWidth(); x += 28.0f)
        for (float y = 14.0f; y < (float) getHeight(); y += 28.0f)
            g.fillEllipse (x - 0.75f, y - 0.75f, 1.5f, 1.5f);

    // Images are drawn with the current opacity, which the faint dot colour has just lowered;
    // without this the logo would be almost invisible.
    g.setOpacity (1.0f);
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);

    if (splashLogo.isValid())
    {
        const float h = 34.0f;
        // Keeps the logo's proportions at a height of 34: a 200 by 50 image becomes 136 wide. The
        // lower limit of 1 prevents a division by zero.
        const float w = h * (float) splashLogo.getWidth() / (float) std::max (splashLogo.getHeight(), 1);
        g.drawImage (splashLogo, {cx - w * 0.5f, cy - 31.0f, w, h}, juce::RectanglePlacement::centred, false);
    }

    g.setColour (juce::Colour (dark ? 0x1cffffffu : 0x1c111318u));
    g.fillRoundedRectangle (cx - 74.0f, cy + 24.0f, 148.0f, 2.0f, 1.0f);

    // The cosine moves the 48 wide highlight smoothly from cx - 74 to cx + 26 and back, so its
    // right edge stops at cx + 74, the end of the track. One round trip takes 2π / 2.8, about 2.2
    // seconds.
    const auto t = (float) ((now() - createdMs) * 0.001 * 2.8);
    const float x = cx - 74.0f + 100.0f * (0.5f - 0.5f * std::cos (t));
    // Both ends are the same blue at zero alpha, so the highlight fades out towards its edges.
    juce::ColourGradient sweep (juce::Colour (0x0076a6f5u), x, cy + 24.0f, juce::Colour (0x0076a6f5u), x + 48.0f,
                                cy + 24.0f, false);
    sweep.addColour (0.5, juce::Colour (dark ? 0xff8ab6ffu : 0xff4e84e8u));
    g.setGradientFill (sweep);
    g.fillRoundedRectangle (x, cy + 24.0f, 48.0f, 2.0f, 1.0f);
}

void KavelMainComponent::resized()
{
    if (webView != nullptr)
    {
        webView->setBounds (getLocalBounds());
        captureBackend.attachWebView (webView.get());
    }
}

void KavelMainComponent::darkModeSettingChanged()
{
    if (webView != nullptr)
        sendPageEvent ("osThemeChanged", juce::String (darkMode() ? "dark" : "light"));
}

} // namespace tolva::kavel
