// The page's update natives: a version query and an installer download, answered from the message thread
// when their worker is done; a verified installer is opened there.
#include "ui_bridge/MiscNatives.h"

#include "ui_bridge/JsonObject.h"
#include "ui_bridge/KavelMainComponent.h"
#include "ui_bridge/ProcessLauncher.h"
#include "ui_bridge/UpdateManager.h"

namespace tolva::kavel::natives
{

namespace
{
using Self = juce::Component::SafePointer<KavelMainComponent>;

// The answer must already hold an object, because getDynamicObject() returns null for any other
// kind of var and the result is dereferenced here.
void addState (juce::var& answer, const Self& self)
{
    // The pointer reads null once the component has been deleted; the answer then goes out without
    // a "state" property.
    if (self != nullptr)
        answer.getDynamicObject()->setProperty ("state", updateManagerOf (*self->engine).getUpdateStateJson());
}

/** Message thread. */
void onUpdateCheckResult (const Self& self, const UpdateCheckResult& r, const NativeCompletion& done)
{
    auto answer = jsonObject ({{"reachable", r.reachable},
                               {"updateAvailable", r.updateAvailable},
                               {"latestVersion", r.latestVersion},
                               {"latestBuild", r.latestBuild},
                               {"releaseNotes", r.releaseNotes},
                               {"errorMessage", r.errorMessage}});
    addState (answer, self);
    done (answer);
}

/** Message thread. Only bytes that matched the announced digest are ever opened. */
void onInstallerDownloadResult (const Self& self, const InstallerDownloadResult& r,
                                const std::function<void (const juce::File&)>& openInstaller,
                                const NativeCompletion& done)
{
    // All four conditions must hold: a download that succeeded but was not verified is still
    // answered below, just not opened. The last one matters because calling an empty std::function
    // throws.
    if (r.success && r.verified && r.installerFile.existsAsFile() && openInstaller)
        openInstaller (r.installerFile);
    auto answer =
        jsonObject ({{"success", r.success},
                     {"cancelled", r.cancelled},
                     {"filePath", r.installerFile == juce::File() ? juce::String() : r.installerFile.getFullPathName()},
                     {"errorMessage", r.errorMessage}});
    addState (answer, self);
    done (answer);
}

// An opener set in the settings takes precedence over the desktop's default handler.
std::function<void (const juce::File&)> installerOpener (const UpdateSettings& settings)
{
    if (settings.openInstaller)
        return settings.openInstaller;
    return [] (const juce::File& file) { startDetachedProcess ({"xdg-open", file.getFullPathName()}); };
}
} // namespace

void checkForUpdates (KavelMainComponent& c, const NativeArgs&, Done done)
{
    // The result can arrive after the component is deleted, so the callback holds a SafePointer
    // instead of a reference; done is called either way.
    Self self (&c);
    updateManagerOf (*c.engine).checkForUpdates ([self, done] (const UpdateCheckResult& r)
                                                 { onUpdateCheckResult (self, r, done); });
}

void startUpdateDownload (KavelMainComponent& c, const NativeArgs&, Done done)
{
    Self self (&c);
    // Chosen when the download starts and copied into the callback, so opening the file later
    // needs neither the component nor its settings.
    auto opener = installerOpener (updateManagerOf (*c.engine).getSettings());
    updateManagerOf (*c.engine).startUpdateDownload ([self, opener, done] (const InstallerDownloadResult& r)
                                                     { onInstallerDownloadResult (self, r, opener, done); });
}

void cancelUpdateDownload (KavelMainComponent& c, const NativeArgs&, Done done)
{
    // The true sent next only acknowledges the request, whether or not a download was running. The
    // download's own outcome, including "cancelled", is reported through the callback given to
    // startUpdateDownload.
    updateManagerOf (*c.engine).cancelUpdateDownload();
    done (true);
}

} // namespace tolva::kavel::natives
