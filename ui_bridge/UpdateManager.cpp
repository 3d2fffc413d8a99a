/*
 * Asks a version service for the latest release, remembers the answer on disk and downloads the
 * matching installer. A request starts on the message thread, which leaves a completion with a
 * worker and starts its thread; the worker copies settings and release fields from the manager
 * under its lock, does the network work, and posts the completion back with the result. A version
 * reply has to be taken in before a download can use its address and digest. Stopping relies on
 * two signals together: the thread's exit flag, polled between steps, and a canceller that aborts
 * a blocked stream.
 */
#include "ui_bridge/UpdateManager.h"

#include "engine/KavelEngine.h"
#include "platform/InputLimits.h"
#include "ui_bridge/ProcessLauncher.h"

#include <juce_events/juce_events.h>
#include <openssl/evp.h>

namespace tolva::kavel
{

namespace
{
constexpr int queryTimeoutMs = 6000, downloadTimeoutMs = 12000, maxRedirects = 5;
// A new request blocks its caller for up to this long while an earlier run of the same kind ends;
// after that the old worker is set aside.
constexpr int checkRestartWaitMs = 1500, downloadRestartWaitMs = 2000;
// These bound only the first, patient wait at shutdown. The worker destructors that follow abort
// the stream and then wait without a limit.
constexpr int downloadDestroyWaitMs = 3000, checkDestroyWaitMs = 2500;
// The chunk size is also the smallest download accepted as complete, so raising it raises that
// minimum too.
constexpr int chunkBytes = 65536, writeBufferBytes = 16384;
constexpr int64_t maxReservedBytes = 268435455;

// Readers pass false so that looking for a file never creates the folder; paths that are about to
// write pass true.
juce::File appDataFolder (bool create)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                            .getChildFile ("Tolva")
                            .getChildFile ("Kavel");
    if (create)
        folder.createDirectory();
    return folder;
}

// A missing property gives an empty string, so callers test for emptiness instead of for presence.
// A number is turned into its text.
juce::String trimmedText (const juce::var& object, const char* key)
{
    return object.getProperty (key, {}).toString().trim();
}

/** The leading integer of a version component (optional sign, then digits); 0 when there is none. */
int leadingInteger (const juce::String& component)
{
    // Reading stops at the first character that is not a digit: "3beta" gives 3, "-5" gives -5,
    // and "beta3" or an empty component gives 0.
    auto p = component.getCharPointer();
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int64_t value = 0;
    bool any = false;
    for (; juce::CharacterFunctions::isDigit (*p); ++p)
    {
        any = true;
        // Clamping after every digit keeps the 64-bit value from overflowing however long the
        // component is; anything above the int maximum stays at that maximum.
        value = std::min<int64_t> (value * 10 + (*p - '0'), std::numeric_limits<int>::max());
    }
    return any ? (int) (negative ? -value : value) : 0;
}

juce::String hostOf (const juce::String& address)
{
    return juce::URL (address).getDomain();
}

// Looks only at the very end of the address, so one with a query after the file name, such as
// "setup.exe?x=1", does not count as an installer.
bool endsInInstaller (const juce::String& address)
{
    return address.endsWithIgnoreCase (".pkg") || address.endsWithIgnoreCase (".dmg")
           || address.endsWithIgnoreCase (".exe");
}
} // namespace

//== Free functions ==============================================================

bool compareVersions (const juce::String& a, const juce::String& b)
{
    juce::StringArray left, right;
    left.addTokens (a.trim(), ".", {});
    right.addTokens (b.trim(), ".", {});
    // Components compare as numbers, so 1.9 is lower than 1.10, and missing ones count as 0, so
    // 1.2 equals 1.2.0. A fourth component is ignored. A component that starts with a letter
    // counts as 0: "v1.2.0" compares as 0.2.0.
    for (int i = 0; i < 3; ++i)
    {
        const int x = i < left.size() ? leadingInteger (left[i]) : 0;
        const int y = i < right.size() ? leadingInteger (right[i]) : 0;
        if (x != y)
            return x < y;
    }
    // Equal versions are not lower in either direction; isNewer relies on this to fall through to
    // the build number.
    return false;
}

juce::String sha512Hex (const void* data, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest gives an empty string, which can't equal a 128-character expected digest, so
    // a failure here also fails the installer check.
    if (EVP_Digest (data, size, digest, &length, EVP_sha512(), nullptr) != 1 || length != 64)
        return {};
    return juce::String::toHexString (digest, (int) length, 0).toLowerCase();
}

juce::File getAppDataFolder()
{
    return appDataFolder (true);
}

juce::File getUpdateStateFile()
{
    return getAppDataFolder().getChildFile ("update_state_v1.json");
}

juce::File getUpdatesFolder()
{
    const auto folder = getAppDataFolder().getChildFile ("Updates");
    folder.createDirectory();
    return folder;
}

UpdateSettings UpdateSettings::load()
{
    // A missing file, or one that doesn't parse to an object, leaves the defaults; an empty or
    // absent entry leaves just that default.
    UpdateSettings s;
    const auto file = appDataFolder (false).getChildFile ("update_settings.json");
    if (!file.existsAsFile())
        return s;
    const auto json = input_limits::parseJsonFile (file);
    if (!json.isObject())
        return s;
    if (auto v = trimmedText (json, "api_base"); v.isNotEmpty())
        s.apiBase = v.trimCharactersAtEnd ("/");
    if (auto v = trimmedText (json, "installer_url"); v.isNotEmpty())
        s.defaultInstallerUrl = v;
    if (auto v = trimmedText (json, "website_url"); v.isNotEmpty())
        s.websiteUrl = v;
    return s;
}

bool UpdateSettings::allows (const juce::String& address) const
{
    if (address.startsWith ("https://"))
        return true;
    return allowLoopbackHttp && address.startsWith ("http://") && juce::URL (address).getDomain() == "127.0.0.1";
}

void StreamCanceller::reset()
{
    // A worker object is reused for several runs, so a cancel meant for an earlier run has to be
    // cleared before the next one attaches its stream.
    const juce::ScopedLock sl (lock);
    cancelled = false;
}

void StreamCanceller::attach (juce::WebInputStream* stream)
{
    // The pointer is borrowed. The run must attach null before its stream is destroyed, or a later
    // cancel would reach a dead object.
    const juce::ScopedLock sl (lock);
    active = stream;
    // Covers a cancel that arrives after the reset but before the stream exists: it is remembered
    // and applied as soon as the stream is attached.
    if (stream != nullptr && cancelled)
        stream->cancel();
}

void StreamCanceller::cancel()
{
    // The lock is kept during the stream's own cancel, so the worker can't detach and destroy the
    // stream in the middle of the call.
    const juce::ScopedLock sl (lock);
    cancelled = true;
    if (active != nullptr)
        active->cancel();
}

juce::var fetchJson (const UpdateSettings& settings, const juce::String& path, int& statusCode,
                     StreamCanceller* canceller)
{
    statusCode = 0;
    const auto address = settings.apiBase + path;
    if (!settings.allows (address))
        return {};
    juce::WebInputStream stream (juce::URL (address), false);
    stream.withExtraHeaders ("Accept: application/json\r\n")
        .withConnectionTimeout (queryTimeoutMs)
        .withNumRedirectsToFollow (maxRedirects);
    if (canceller != nullptr)
        canceller->attach (&stream);
    const bool connected = stream.connect (nullptr);
    // The status is only passed on. A JSON body is returned whatever the status, so callers judge
    // the reply by its content.
    statusCode = stream.getStatusCode();
    juce::var reply;
    if (connected)
    {
        juce::var parsed;
        juce::MemoryOutputStream text;
        constexpr juce::int64 maxReplyBytes = 1 << 20; // a version reply is a few hundred bytes
        // Asking for one byte more than the limit tells a reply of exactly 1048576 bytes, which is
        // accepted, from a longer one, which is dropped instead of being parsed cut short.
        if (text.writeFromInputStream (stream, maxReplyBytes + 1) <= maxReplyBytes
            && input_limits::parseJson (text.toString(), parsed).wasOk())
            reply = parsed;
    }
    if (canceller != nullptr)
        canceller->attach (nullptr);
    return reply;
}

//== Update check worker =========================================================

UpdateCheckWorker::UpdateCheckWorker (UpdateManager& owner) : juce::Thread ("TolvaUpdateCheck"), manager (owner) {}

UpdateCheckWorker::~UpdateCheckWorker()
{
    // The flag and the cancel come before the endless wait; without the cancel, the wait could
    // last as long as the network request.
    signalThreadShouldExit();
    canceller.cancel();
    waitForThreadToExit (-1); // never killed: it holds a network stream and the manager's lock at times
}

void UpdateCheckWorker::setPending (Completion completion)
{
    const juce::ScopedLock sl (lock);
    pending = std::move (completion);
}

UpdateCheckWorker::Completion UpdateCheckWorker::takePending()
{
    const juce::ScopedLock sl (lock);
    // Taking the completion also empties the slot, so whoever gets it first, the finishing run or
    // a caller dropping it, is the only one to have it.
    return std::exchange (pending, nullptr);
}

void UpdateCheckWorker::run()
{
    canceller.reset();
    const auto settings = manager.getSettings();
    int status = 0;
    const auto reply =
        fetchJson (settings, "/v1/version?product=" + juce::String (updateProductId), status, &canceller);

    UpdateCheckResult result;
    // The service has to answer with an object whose "ok" is true; a reply without it is reported
    // as unreachable.
    if (reply.isObject() && (bool) reply.getProperty ("ok", false))
    {
        // The reply goes into the manager first and the result is copied from there, so a reply
        // without a version still counts as reachable and reports the release known before.
        manager.applyVersionInfo (reply);
        result.reachable = true;
        result.updateAvailable = manager.updateAvailable.load();
        const juce::ScopedLock sl (manager.lock);
        result.latestVersion = manager.latestVersion;
        result.latestBuild = manager.latestBuild;
        result.releaseNotes = manager.releaseNotes;
    }
    else
        result.errorMessage =
            "Could not reach " + hostOf (settings.apiBase) + ". Check your internet or host firewall settings.";
    // Cleared before the completion is posted, so code run by the completion can already see the
    // check as finished. The manager's lock is released by now, and takePending can take the
    // worker's own lock alone.
    manager.checking.store (false);

    if (auto completion = takePending())
        juce::MessageManager::callAsync ([completion, result] { completion (result); });
}

//== Installer download worker ===================================================

InstallerDownloadWorker::InstallerDownloadWorker (UpdateManager& owner)
    : juce::Thread ("TolvaUpdateDownloader"), manager (owner)
{
}

InstallerDownloadWorker::~InstallerDownloadWorker()
{
    signalThreadShouldExit();
    canceller.cancel();
    waitForThreadToExit (-1);
}

void InstallerDownloadWorker::setPending (Completion completion)
{
    const juce::ScopedLock sl (lock);
    pending = std::move (completion);
}

InstallerDownloadWorker::Completion InstallerDownloadWorker::takePending()
{
    const juce::ScopedLock sl (lock);
    return std::exchange (pending, nullptr);
}

void InstallerDownloadWorker::deliver (const InstallerDownloadResult& result)
{
    // Every ending of a run comes through here once, so the flag is cleared and the caller
    // answered on success, failure and cancel alike.
    manager.downloading.store (false);
    if (auto completion = takePending())
        juce::MessageManager::callAsync ([completion, result] { completion (result); });
}

void InstallerDownloadWorker::run()
{
    canceller.reset();
    const auto settings = manager.getSettings();
    juce::String address, expected, version;
    int build = 0;
    {
        // Address, digest, version and build are read under one lock so that they belong to the
        // same release. getInstallerUrl takes the same lock again, which works because a JUCE
        // CriticalSection is re-entrant.
        const juce::ScopedLock sl (manager.lock);
        address = manager.getInstallerUrl();
        expected = manager.expectedSha512.trim().toLowerCase();
        version = manager.latestVersion;
        build = manager.latestBuild;
    }
    // Only an installer over HTTPS is fetched from the announced address; anything else comes from the
    // default address, whose digest nobody announced.
    if (address.isEmpty() || !endsInInstaller (address) || !settings.allows (address))
    {
        address = settings.defaultInstallerUrl;
        expected = {};
    }

    getUpdatesFolder();
    // An address with none of the known endings, possible for a default set in the settings file,
    // is saved as ".pkg".
    const juce::String extension = address.endsWithIgnoreCase (".exe")   ? ".exe"
                                   : address.endsWithIgnoreCase (".dmg") ? ".dmg"
                                                                         : ".pkg";
    const auto target = getUpdatesFolder().getChildFile (UpdateManager::installerFileName (version, build, extension));
    const auto partFile = target.getSiblingFile (target.getFileName() + ".part");
    // FileOutputStream appends to an existing file, so a part file left by an earlier run would
    // end up in front of the new bytes.
    partFile.deleteFile();

    InstallerDownloadResult result;
    // The default address comes from the settings file and can itself be refused; the run then
    // ends with the general download error.
    if (settings.allows (address))
    {
        juce::WebInputStream stream (juce::URL (address), false);
        stream.withConnectionTimeout (downloadTimeoutMs).withNumRedirectsToFollow (maxRedirects);
        canceller.attach (&stream);
        // A cancel that came before the reset at the start of the run is no longer known to the
        // canceller, but the thread's exit flag still holds it.
        if (threadShouldExit())
            stream.cancel();
        const bool connected = stream.connect (nullptr);
        // A refused connection reports status 0: only a real answer below 400 carries the installer.
        const int status = stream.getStatusCode();
        if (connected && status > 0 && status < 400 && !threadShouldExit())
        {
            // Delivers the result itself on every path, so this branch returns without a second
            // delivery. The stream is detached while it still exists.
            downloadInstaller (stream, target, partFile, expected);
            canceller.attach (nullptr);
            return;
        }
        canceller.attach (nullptr);
        if (threadShouldExit())
        {
            result.cancelled = true;
            result.errorMessage = "Download cancelled.";
            deliver (result);
            return;
        }
    }
    result.errorMessage = "Could not download installer from " + hostOf (settings.defaultInstallerUrl)
                          + " (check connection or firewall).";
    deliver (result);
}

void InstallerDownloadWorker::downloadInstaller (juce::InputStream& stream, const juce::File& target,
                                                 const juce::File& partFile, const juce::String& expectedSha512)
{
    InstallerDownloadResult result;
    const int64_t total = stream.getTotalLength();
    // An expected digest of another length, an empty one included, turns the check off: the
    // download can still succeed, but its result stays unverified.
    const bool checkDigest = expectedSha512.length() == 128;
    std::vector<char> kept;
    // Reserving only saves reallocations. An unknown or very large announced length is not
    // reserved for, and the buffer then grows with the bytes that arrive.
    if (checkDigest && total >= 1 && total <= maxReservedBytes)
        kept.reserve ((size_t) total);

    auto out = std::make_unique<juce::FileOutputStream> (partFile, writeBufferBytes);
    if (!out->openedOk())
    {
        result.errorMessage = "Unable to write temporary update file to disk.";
        deliver (result);
        return;
    }
    // The file is closed before it is deleted, since Windows refuses to delete an open one. The
    // stream pointer is null afterwards, so callers must return at once.
    const auto fail = [&] (const char* message)
    {
        out.reset();
        partFile.deleteFile();
        result.errorMessage = message;
        deliver (result);
    };

    std::vector<char> chunk (chunkBytes);
    int64_t received = 0;
    if (!stream.isExhausted())
        for (;;)
        {
            if (threadShouldExit())
            {
                result.cancelled = true;
                fail ("Download cancelled.");
                return;
            }
            const int n = stream.read (chunk.data(), chunkBytes);
            // An end of data and a broken connection look the same here; the length check after
            // the loop tells them apart where the total is known.
            if (n < 1)
                break;
            if (!out->write (chunk.data(), (size_t) n))
            {
                fail ("Disk write error while saving update.");
                return;
            }
            if (checkDigest)
                kept.insert (kept.end(), chunk.data(), chunk.data() + n);
            received += n;
            if (stream.isExhausted())
                break;
        }

    // Bytes may still sit in the write buffer. Flushing now lets the status check below catch a
    // disk error on them.
    out->flush();
    if (threadShouldExit())
    {
        // A cancel that aborted the stream mid-read shows as an early end; it is still a cancel.
        result.cancelled = true;
        fail ("Download cancelled.");
        return;
    }
    // With an announced total of 100000 bytes, 80000 received counts as interrupted. With no known
    // total, 70000 passes and 65535 fails, because anything under one chunk is refused.
    if (received < chunkBytes || (total > 0 && received < total) || !out->getStatus().wasOk())
    {
        // The message is chosen before fail runs, so the stream is still there to ask for its
        // status.
        fail (out->getStatus().wasOk() ? "Download interrupted before completion. Please try again."
                                       : "Disk write error while saving update.");
        return;
    }
    // The file must be closed before it can be moved on Windows.
    out.reset();

    if (checkDigest)
    {
        if (sha512Hex (kept.data(), kept.size()) != expectedSha512)
        {
            partFile.deleteFile();
            result.errorMessage = "Installer checksum verification failed. Please retry in a moment.";
            deliver (result);
            return;
        }
        result.verified = true;
    }

    // The same release gives the same file name, so an earlier download may be in the way. Nothing
    // is removed until the new file has passed its checks.
    target.deleteFile();
    if (partFile.moveFileTo (target))
    {
        result.success = true;
        result.installerFile = target;
    }
    else
    {
        partFile.deleteFile();
        // The result names no installer file, so it must not claim a verified one.
        result.verified = false;
        result.errorMessage = "Could not finalize downloaded installer file.";
    }
    deliver (result);
}

//== Manager =====================================================================

UpdateManager::UpdateManager()
    : settings (UpdateSettings::load()), checkWorker (std::make_unique<UpdateCheckWorker> (*this)),
      downloadWorker (std::make_unique<InstallerDownloadWorker> (*this))
{
    // Set before the state file is read, so a stored page address replaces the website address and
    // an absent one leaves it in place.
    downloadPageUrl = settings.websiteUrl;
    loadUpdateState();
}

UpdateManager::~UpdateManager()
{
    downloadWorker->signalThreadShouldExit();
    downloadWorker->waitForThreadToExit (downloadDestroyWaitMs);
    // Taken out before the worker is destroyed, so a run that outlasts the wait finds no
    // completion to post.
    downloadWorker->takePending(); // dropped, never called
    checkWorker->waitForThreadToExit (checkDestroyWaitMs);
    checkWorker->takePending();
    // The workers' own destructors wait for a thread still inside a cancelled request; it touches this
    // manager until it ends, so it is not left running.
    downloadWorker.reset();
    checkWorker.reset();
    for (auto& worker : retired)
        worker.reset();
}

template <typename Worker> void UpdateManager::stopOrRetire (std::unique_ptr<Worker>& worker, int waitMs)
{
    // Clears finished workers on each new request, so the list holds only those still running and
    // can't grow with every restart.
    dropFinishedRetirees();
    if (!worker->isThreadRunning())
        return;
    if (worker->waitForThreadToExit (waitMs))
        return;
    // Still inside its request: its call is dropped, its stream aborted, and it ends on its own.
    worker->takePending();
    worker->signalThreadShouldExit();
    worker->canceller.cancel();
    // The object has to outlive its thread, which still uses its members; moving it here keeps it
    // alive while a fresh worker, with its own canceller and empty slot, takes over.
    retired.push_back (std::move (worker));
    worker = std::make_unique<Worker> (*this);
}

void UpdateManager::dropFinishedRetirees()
{
    std::erase_if (retired, [] (const auto& w) { return !w->isThreadRunning(); });
}

void UpdateManager::checkForUpdates (UpdateCheckWorker::Completion completion)
{
    // The completion is set only after the old run is out of the way; set earlier, it would be
    // taken by that run or dropped with it.
    stopOrRetire (checkWorker, checkRestartWaitMs);
    checkWorker->setPending (std::move (completion));
    // Raised before the thread starts: set afterwards, it could overwrite the false of a run that
    // had already ended and stay true.
    checking.store (true);
    checkWorker->startThread();
}

void UpdateManager::startUpdateDownload (InstallerDownloadWorker::Completion completion)
{
    // Given before the wait so that the old run can end and post its own cancelled result within
    // it. If it outlasts the wait, its completion is dropped.
    downloadWorker->signalThreadShouldExit(); // a running download ends as cancelled at its next chunk
    stopOrRetire (downloadWorker, downloadRestartWaitMs);
    downloadWorker->setPending (std::move (completion));
    downloading.store (true);
    downloadWorker->startThread();
}

void UpdateManager::cancelUpdateDownload()
{
    if (!downloadWorker->isThreadRunning())
        return;
    // The flag goes up before the stream is aborted. The worker then sees the early end of its
    // data with the flag already set and reports a cancel, not an interrupted download.
    downloadWorker->signalThreadShouldExit();
    downloadWorker->canceller.cancel();
}

bool UpdateManager::isNewer (const juce::String& version, int build)
{
    // Against program version 1.1.0 build 39, 1.2.0 build 1 is newer, 1.0.9 build 99 is not, 1.1.0
    // build 40 is, and 1.1.0 build 39 is not.
    if (compareVersions (updateProgramVersion, version))
        return true;
    if (compareVersions (version, updateProgramVersion))
        return false;
    return build > updateProgramBuild;
}

void UpdateManager::applyVersionInfo (const juce::var& reply)
{
    if (!reply.isObject())
        return;
    const auto version = trimmedText (reply, "latest_version");
    const int build = (int) reply.getProperty ("latest_build", 0);
    const auto notes = trimmedText (reply, "release_notes");
    auto installer = trimmedText (reply, "download_url_win");
    const auto digest = trimmedText (reply, "sha512_win");
    // Without a version nothing is changed or saved, so the last known release stays as it was.
    if (version.isEmpty())
        return;
    // An absent address falls back to the default installer; one that is present but empty leaves
    // the earlier addresses alone.
    if (!reply.hasProperty ("download_url_win"))
        installer = getSettings().defaultInstallerUrl;

    const bool newer = isNewer (version, build);
    {
        const juce::ScopedLock sl (lock);
        latestVersion = version;
        latestBuild = build;
        releaseNotes = notes;
        if (installer.isNotEmpty())
            downloadPageUrl = directInstallerUrl = installer;
        expectedSha512 = digest;
    }
    updateAvailable.store (newer);
    // Runs after the lock is released, so the getters don't wait for the disk write.
    saveUpdateState();
}

void UpdateManager::loadUpdateState()
{
    const auto file = appDataFolder (false).getChildFile ("update_state_v1.json");
    if (!file.existsAsFile())
        return;
    const auto json = input_limits::parseJsonFile (file);
    if (!json.isObject())
        return;
    // Read before the version test, so the user's choice is kept even when no release was stored.
    autoCheck.store ((bool) json.getProperty ("auto_check_updates", true));
    const auto version = trimmedText (json, "latest_version");
    const int build = (int) json.getProperty ("latest_build", 0);
    if (version.isEmpty())
        return;
    // Worked out afresh instead of being stored: once the program has been updated to the
    // remembered release, the same state file no longer announces it.
    const bool newer = isNewer (version, build);
    {
        const juce::ScopedLock sl (lock);
        latestVersion = version;
        latestBuild = build;
        releaseNotes = trimmedText (json, "release_notes");
        if (auto page = trimmedText (json, "download_url"); page.isNotEmpty())
            downloadPageUrl = page;
        if (auto direct = trimmedText (json, "direct_installer_url"); direct.isNotEmpty())
            directInstallerUrl = direct;
        expectedSha512 = trimmedText (json, "direct_installer_sha512");
    }
    updateAvailable.store (newer);
}

void UpdateManager::saveUpdateState()
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("auto_check_updates", autoCheck.load());
    {
        const juce::ScopedLock sl (lock);
        object->setProperty ("latest_version", latestVersion);
        object->setProperty ("latest_build", latestBuild);
        object->setProperty ("release_notes", releaseNotes);
        object->setProperty ("download_url", downloadPageUrl);
        object->setProperty ("direct_installer_url", directInstallerUrl);
        object->setProperty ("direct_installer_sha512", expectedSha512);
    }
    // The var takes over the reference-counted object, which frees it once the text is made.
    const auto text = juce::JSON::toString (juce::var (object), true, 15);
    // JUCE writes to a temporary file and then swaps it in, so an interrupted write doesn't leave
    // half a state file. A failed save is not reported.
    getUpdateStateFile().replaceWithText (text, false, false, nullptr);
}

juce::String UpdateManager::getLatestVersion() const
{
    const juce::ScopedLock sl (lock);
    return latestVersion;
}

int UpdateManager::getLatestBuild() const
{
    const juce::ScopedLock sl (lock);
    return latestBuild;
}

juce::String UpdateManager::getLatestLabel() const
{
    const juce::ScopedLock sl (lock);
    auto label = "v" + latestVersion;
    // A build of 0 or less counts as unknown and is left out: "v1.2.0 (Build 41)" becomes
    // "v1.2.0".
    if (latestBuild > 0)
        label << " (Build " << latestBuild << ")";
    return label;
}

juce::String UpdateManager::getInstallerUrl() const
{
    const juce::ScopedLock sl (lock);
    return directInstallerUrl.isNotEmpty() ? directInstallerUrl : downloadPageUrl;
}

juce::String UpdateManager::getExpectedSha512() const
{
    const juce::ScopedLock sl (lock);
    return expectedSha512;
}

juce::var UpdateManager::getUpdateStateJson() const
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("versionLabel", juce::String ("v") + updateProgramVersion + " (Build "
                                             + juce::String (updateProgramBuild) + ")");
    object->setProperty ("appVersion", updateProgramVersion);
    object->setProperty ("appBuild", updateProgramBuild);
    object->setProperty ("updateAvailable", updateAvailable.load());
    // Held until the object is built, so the release fields below come from one release even if a
    // check is storing another.
    const juce::ScopedLock sl (lock);
    object->setProperty ("latestVersion", latestVersion);
    object->setProperty ("latestBuild", latestBuild);
    auto label = "v" + latestVersion;
    if (latestBuild > 0)
        label << " (Build " << latestBuild << ")";
    object->setProperty ("latestLabel", label);
    object->setProperty ("releaseNotes", releaseNotes);
    object->setProperty ("updateDownloadUrl", downloadPageUrl);
    object->setProperty ("checkingUpdates", checking.load());
    object->setProperty ("downloadingUpdate", downloading.load());
    return juce::var (object);
}

void UpdateManager::setSettings (UpdateSettings newSettings)
{
    const juce::ScopedLock sl (lock);
    // Compared before the old settings are replaced, as their website address is what shows
    // whether the page address was ever changed.
    if (downloadPageUrl == settings.websiteUrl)
        downloadPageUrl = newSettings.websiteUrl; // still the starting value: follows the setting
    settings = std::move (newSettings);
}

UpdateSettings UpdateManager::getSettings() const
{
    const juce::ScopedLock sl (lock);
    // Returns a copy, so a worker keeps the same settings for its whole run even if they are
    // replaced meanwhile.
    return settings;
}

juce::String UpdateManager::installerFileName (const juce::String& version, int build, const juce::String& extension)
{
    // Keeps only digits and dots, so version text can't bring a path separator into the file name.
    // Version "1.2.0-beta" with build 41 and ".exe" gives "Tolva-kavel-Update-v1.2.0-b41.exe".
    auto versionPart = version.retainCharacters ("0123456789.");
    if (versionPart.isEmpty())
        versionPart = "latest";
    const auto buildPart = build >= 1 ? "-b" + juce::String (build) : juce::String();
    return "Tolva-" + juce::String (updateProductId) + "-Update-v" + versionPart + buildPart + extension;
}

UpdateManager& updateManagerOf (KavelEngine& engine)
{
    // The test and the creation are not locked, so both must stay on one thread. The first call
    // also reads the settings and state files from disk.
    if (engine.updateManager == nullptr)
        engine.updateManager = std::make_shared<UpdateManager>();
    return *engine.updateManager;
}

} // namespace tolva::kavel
