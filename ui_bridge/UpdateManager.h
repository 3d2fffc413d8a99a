#pragma once
// Software update: the last known release, kept in "update_state_v1.json" under "Tolva/Kavel" in the user
// application-data folder, a version query and an installer download, each on a worker thread of its own.
// Results reach the message thread only as posted calls; the page's completion is never called on a worker.
//
// Safety: addresses are HTTPS only (plain HTTP to 127.0.0.1 only when the settings allow it, for tests);
// a downloaded installer is opened only when its bytes match the SHA-512 digest the version reply announced.
// The three built-in addresses are settings ("update_settings.json" beside the state file) with the defaults
// below.
//
// Locks: the manager's lock guards the text fields and the latest build and is never held across network or
// disk waits; each worker's lock guards only its pending completion; no thread holds both.

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace tolva::kavel
{

struct UpdateCheckResult
{
    bool reachable = false;
    bool updateAvailable = false;
    juce::String latestVersion;
    int32_t latestBuild = 0;
    juce::String releaseNotes;
    juce::String errorMessage;
};

struct InstallerDownloadResult
{
    bool success = false;
    bool cancelled = false;
    juce::File installerFile;
    juce::String errorMessage;
    bool verified = false; // the bytes matched the announced digest; only then is the installer opened
};

struct UpdateSettings
{
    juce::String apiBase{"https://api.tolva.audio"};
    juce::String defaultInstallerUrl{"https://download.tolva.audio/kavel/Tolva-kavel-Setup.exe"};
    juce::String websiteUrl{"https://tolva.audio/kavel"};
    /** Lets plain HTTP reach 127.0.0.1 (tests serve the update service there); never read from the file. */
    bool allowLoopbackHttp = false;
    /** Message thread: opens a verified installer; the desktop's opener by default. */
    std::function<void (const juce::File&)> openInstaller;

    /** The defaults, with any address that "update_settings.json" names ("api_base", "installer_url",
        "website_url"). */
    static UpdateSettings load();
    /** Whether an address may be fetched under these settings. */
    bool allows (const juce::String& address) const;
};

constexpr const char* updateProductId = "kavel";
constexpr const char* updateProgramVersion = "1.1.0";
constexpr int updateProgramBuild = 39;

/** True when version text a is lower than b, by their first three numeric components. */
bool compareVersions (const juce::String& a, const juce::String& b);
/** Lower-case hex of the SHA-512 digest (128 characters). */
juce::String sha512Hex (const void* data, size_t size);
/** "Tolva/Kavel" in the user application-data folder, created on demand. */
juce::File getAppDataFolder();
juce::File getUpdateStateFile();
/** "Updates" beside the state file, created on demand. */
juce::File getUpdatesFolder();

class UpdateManager;
class KavelEngine;

/** Lets another thread abort the network stream a worker is waiting on. */
class StreamCanceller
{
public:
    /** At the start of each run. */
    void reset();
    /** The stream a run now waits on, or null when it is done with it. */
    void attach (juce::WebInputStream* stream);
    /** Any thread: aborts the attached stream, and the next one attached before a reset. */
    void cancel();

private:
    juce::CriticalSection lock;
    juce::WebInputStream* active = nullptr;
    bool cancelled = false;
};

/** Worker thread: GET api base + path with "Accept: application/json"; void without a stream or JSON. */
juce::var fetchJson (const UpdateSettings& settings, const juce::String& path, int& statusCode,
                     StreamCanceller* canceller = nullptr);

class UpdateCheckWorker : public juce::Thread
{
public:
    using Completion = std::function<void (const UpdateCheckResult&)>;
    explicit UpdateCheckWorker (UpdateManager& owner);
    ~UpdateCheckWorker() override;
    void run() override;

    void setPending (Completion completion);
    Completion takePending();
    StreamCanceller canceller;

private:
    UpdateManager& manager;
    juce::CriticalSection lock;
    Completion pending;
};

class InstallerDownloadWorker : public juce::Thread
{
public:
    using Completion = std::function<void (const InstallerDownloadResult&)>;
    explicit InstallerDownloadWorker (UpdateManager& owner);
    ~InstallerDownloadWorker() override;
    void run() override;
    /** Streams to the part file, checks the digest and moves it to target; delivers the result itself. */
    void downloadInstaller (juce::InputStream& stream, const juce::File& target, const juce::File& partFile,
                            const juce::String& expectedSha512);

    void setPending (Completion completion);
    Completion takePending();
    StreamCanceller canceller;

private:
    void deliver (const InstallerDownloadResult& result);

    UpdateManager& manager;
    juce::CriticalSection lock;
    Completion pending;
};

class UpdateManager
{
public:
    /** Message thread: starting values, then the state file and the settings file. */
    UpdateManager();
    /** Message thread: cancels a download, then waits for both workers. */
    ~UpdateManager();

    /** Message thread. Starts a version query; the completion is called on the message thread. */
    void checkForUpdates (UpdateCheckWorker::Completion completion);
    /** Message thread. Starts a download; an earlier one ends as cancelled and answers its own call. */
    void startUpdateDownload (InstallerDownloadWorker::Completion completion);
    /** Any thread: a running download ends as cancelled; nothing happens otherwise. */
    void cancelUpdateDownload();

    void loadUpdateState();
    /** Message or check thread. */
    void saveUpdateState();
    /** Check thread: takes a version reply into the fields and stores them. */
    void applyVersionInfo (const juce::var& reply);

    juce::String getLatestVersion() const;
    int getLatestBuild() const;
    juce::String getLatestLabel() const;
    /** The direct installer address when there is one, else the download page address. */
    juce::String getInstallerUrl() const;
    juce::String getExpectedSha512() const;
    bool getAutoCheck() const { return autoCheck.load(); }
    /** The object the page receives under "state". */
    juce::var getUpdateStateJson() const;

    /** Message thread, before a request: replaces the settings (tests point them at a local server). */
    void setSettings (UpdateSettings newSettings);
    UpdateSettings getSettings() const;

    /** The installer's file name for a release. */
    static juce::String installerFileName (const juce::String& version, int build, const juce::String& extension);
    /** The rule that decides whether a release is newer than this program. */
    static bool isNewer (const juce::String& version, int build);

    std::atomic<bool> updateAvailable{false}, checking{false}, downloading{false}, autoCheck{true};

private:
    friend class UpdateCheckWorker;
    friend class InstallerDownloadWorker;

    /** Asks a worker to stop and waits; a worker that outlasts the wait is retired (its completion
        dropped) and replaced, and is waited for only when the manager goes. */
    template <typename Worker> void stopOrRetire (std::unique_ptr<Worker>& worker, int waitMs);
    void dropFinishedRetirees();

    mutable juce::CriticalSection lock;
    juce::String latestVersion{updateProgramVersion};
    int latestBuild = updateProgramBuild;
    juce::String releaseNotes;
    juce::String downloadPageUrl;
    juce::String directInstallerUrl;
    juce::String expectedSha512;
    UpdateSettings settings;

    std::unique_ptr<UpdateCheckWorker> checkWorker;
    std::unique_ptr<InstallerDownloadWorker> downloadWorker;
    std::vector<std::unique_ptr<juce::Thread>> retired;

    JUCE_DECLARE_NON_COPYABLE (UpdateManager)
};

/** Message thread: the engine's update manager, made on first use. */
UpdateManager& updateManagerOf (KavelEngine& engine);

} // namespace tolva::kavel
