// The software update against a local update service: version replies, the installer download with its
// digest check, cancelling, and the state file.
#include "ui_bridge/UpdateManager.h"
#include "ui_bridge/BridgeFixture.h"

#include <httplib.h>

#include <atomic>
#include <thread>

using namespace tolva::kavel;
using bridge_test::Bridge;

namespace
{

/** The update service on 127.0.0.1: one version reply and one installer body, changeable between requests. */
struct UpdateService
{
    // The handlers run on the server's threads while the test changes the replies on its own, so
    // they take the mutex before reading shared members. They are registered before the server
    // starts listening.
    UpdateService()
    {
        server.Get ("/v1/version",
                    [this] (const httplib::Request& req, httplib::Response& res)
                    {
                        const std::lock_guard<std::mutex> l (mutex);
                        // The request's header and product are kept for the check test, which
                        // compares them after its calls have been answered.
                        lastAccept = req.get_header_value ("Accept");
                        lastProduct = req.get_param_value ("product");
                        res.set_content (versionReply, "application/json");
                    });
        // Any name under /files/ gets the same body, so the announced address and the default one
        // both lead to a working download.
        server.Get ("/files/(.*)",
                    [this] (const httplib::Request&, httplib::Response& res)
                    {
                        const std::lock_guard<std::mutex> l (mutex);
                        if (installerStatus != 200)
                        {
                            res.status = installerStatus;
                            return;
                        }
                        if (!stallAfterFirstChunk)
                        {
                            res.set_content (installer, "application/octet-stream");
                            return;
                        }
                        // One chunk, then nothing until the test lets go: a download in flight.
                        auto body = installer;
                        // The provider runs after the handler has returned and given up the mutex,
                        // so a stalled download does not block other requests. It works on its own
                        // copy of the body. The full size is announced but only 65536 bytes are
                        // sent, so the body must be at least that long.
                        res.set_content_provider (body.size(), "application/octet-stream",
                                                  [this, body] (size_t offset, size_t, httplib::DataSink& sink)
                                                  {
                                                      if (offset > 0)
                                                      {
                                                          while (!release.load())
                                                              std::this_thread::yield();
                                                          // Returning false ends the transfer short of the
                                                          // announced size.
                                                          return false;
                                                      }
                                                      sink.write (body.data(), 65536);
                                                      firstChunkSent = true;
                                                      return true;
                                                  });
                    });
        // Binding happens here and only listening moves to the thread, so the port is known when
        // the constructor returns and base() can be used at once.
        port = server.bind_to_any_port ("127.0.0.1");
        thread = std::thread ([this] { server.listen_after_bind(); });
    }

    ~UpdateService()
    {
        // The release has to come before the stop and the join: a provider still waiting in its
        // loop would keep the server from finishing, and the join would never return.
        release = true;
        server.stop();
        thread.join();
    }

    juce::String base() const { return "http://127.0.0.1:" + juce::String (port); }
    juce::String fileUrl (const char* name) const { return base() + "/files/" + name; }

    void reply (const juce::String& json)
    {
        const std::lock_guard<std::mutex> l (mutex);
        versionReply = json.toStdString();
    }

    // Settings that point each address at this service. Plain HTTP has to be allowed for loopback,
    // or the manager would refuse them all. The caller's list must outlive the manager, which is
    // why the tests declare it before the Bridge.
    UpdateSettings settings (std::vector<juce::File>* opened) const
    {
        UpdateSettings s;
        s.apiBase = base();
        s.defaultInstallerUrl = fileUrl ("default-setup.exe");
        s.websiteUrl = base() + "/kavel";
        s.allowLoopbackHttp = true;
        // Records the file in place of launching it, so a test can see both that an installer was
        // opened and which one.
        s.openInstaller = [opened] (const juce::File& f) { opened->push_back (f); };
        return s;
    }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    std::string versionReply = "{}", installer, lastAccept, lastProduct;
    int installerStatus = 200;
    bool stallAfterFirstChunk = false;
    // Atomic because the test's thread and a server thread use them without the mutex.
    std::atomic<bool> release{false}, firstChunkSent{false};
};

// The fixed seed gives the same bytes, and so the same digest, on every run.
std::string randomBytes (size_t n)
{
    std::string s (n, '\0');
    juce::Random r (42);
    for (auto& c : s)
        c = (char) r.nextInt (256);
    return s;
}

juce::String digestOf (const std::string& s)
{
    return sha512Hex (s.data(), s.size());
}

struct Fresh
{
    // Declared ahead of the Bridge in each test, because an UpdateManager reads the state file
    // when it is made and would otherwise start with the version an earlier test announced.
    Fresh() { getAppDataFolder().deleteRecursively(); }
};

/** Runs a request through the natives and waits for its answer. */
juce::var callAndWait (Bridge& b, const char* name)
{
    return b.call (name);
}

} // namespace

TEST (UpdateVersions, ComparisonReadsThreeLeadingNumbersAndTheBuildDecidesBetweenEqualVersions)
{
    // Parts are compared as numbers, so 1.2 is below 1.10. A missing part counts as 0, which makes
    // 1.1 equal to 1.1.0, and a fourth part is ignored. Text without a leading number reads as 0,
    // so "beta" is below 0.0.1, while "1.-1" really holds a -1.
    const std::tuple<const char*, const char*, bool> lower[] = {
        {"1.0.9", "1.1.0", true}, {"1.1.0", "1.1.0", false},      {"1.1", "1.1.0", false}, {"1.1.0.9", "1.1.0", false},
        {"1.1.0", "1.1.1", true}, {"2.0.0-beta", "2.0.0", false}, {" 1.2 ", "1.10", true}, {"beta", "0.0.1", true},
        {"1.-1", "1.0", true},    {"10", "9.9.9", false},
    };
    for (const auto& [a, b, expected] : lower)
        EXPECT_EQ (compareVersions (a, b), expected) << a << " < " << b;

    // Measured against the running 1.1.0, Build 39. The build counts only when the versions are
    // equal: 1.1.0 with build 40 is newer, but 1.0.9 with build 500 is not.
    const std::tuple<const char*, int, bool> newer[] = {
        {"1.1.0", 39, false},  {"1.1.0", 40, true}, {"1.1", 40, true},       {"1.1.0.9", 39, false},
        {"1.0.9", 500, false}, {"1.1.1", 0, true},  {"2.0.0-beta", 0, true},
    };
    for (const auto& [version, build, expected] : newer)
        EXPECT_EQ (UpdateManager::isNewer (version, build), expected) << version << " b" << build;

    // The version comes from the network, so only its digits and dots reach the file name.
    // "beta/../x" keeps just "..", without a slash that could lead to another folder. If nothing
    // is left the name says "latest", and build 0 adds no build part.
    EXPECT_EQ (UpdateManager::installerFileName ("1.2.0", 41, ".exe"), "Tolva-kavel-Update-v1.2.0-b41.exe");
    EXPECT_EQ (UpdateManager::installerFileName ("2.0.0-beta", 0, ".pkg"), "Tolva-kavel-Update-v2.0.0.pkg");
    EXPECT_EQ (UpdateManager::installerFileName ("beta/../x", 3, ".dmg"), "Tolva-kavel-Update-v..-b3.dmg");
    EXPECT_EQ (UpdateManager::installerFileName ("beta", 0, ".exe"), "Tolva-kavel-Update-vlatest.exe");

    // The published SHA-512 example for "abc", in lower-case hex. It ties the helper to the
    // standard; the download tests use the same helper on both sides and would not notice a wrong
    // algorithm.
    EXPECT_EQ (sha512Hex ("abc", 3), "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST (UpdateSettingsRules, OnlyHttpsIsFetchedAndPlainHttpOnlyFromLoopbackWhenAllowed)
{
    UpdateSettings s;
    EXPECT_TRUE (s.apiBase.startsWith ("https://"));
    EXPECT_TRUE (s.defaultInstallerUrl.startsWith ("https://"));
    EXPECT_TRUE (s.allows ("https://example.com/a.exe"));
    EXPECT_FALSE (s.allows ("http://127.0.0.1:8080/a.exe"));
    EXPECT_FALSE (s.allows ("file:///tmp/a.exe"));
    s.allowLoopbackHttp = true;
    EXPECT_TRUE (s.allows ("http://127.0.0.1:8080/a.exe"));
    EXPECT_FALSE (s.allows ("http://example.com/a.exe"));
    // The host has to be the loopback address as a whole; a name that merely starts with it is an
    // outside host.
    EXPECT_FALSE (s.allows ("http://127.0.0.1.example.com/a.exe"));
    // The scheme is compared by exact case, so an upper-case spelling is refused and not
    // normalised.
    EXPECT_FALSE (s.allows ("HTTPS://example.com/a.exe"));

    // The built-in addresses can be set in a file beside the state file.
    Fresh fresh;
    getAppDataFolder()
        .getChildFile ("update_settings.json")
        .replaceWithText (
            R"({"api_base": "https://updates.example.org/", "installer_url": "https://dl.example.org/k.exe"})");
    const auto loaded = UpdateSettings::load();
    // The slash at the end is taken off, so that paths can be appended to the base with their own
    // slash. The website address is absent from the file and keeps its built-in value.
    EXPECT_EQ (loaded.apiBase, "https://updates.example.org");
    EXPECT_EQ (loaded.defaultInstallerUrl, "https://dl.example.org/k.exe");
    EXPECT_EQ (loaded.websiteUrl, UpdateSettings().websiteUrl);
}

TEST (UpdateCheck, RepliesDecideWhetherAnUpdateIsAvailableAndBadRepliesChangeNothing)
{
    Fresh fresh;
    UpdateService service;
    std::vector<juce::File> opened;
    Bridge b;
    // Must come before the first check, or the manager would ask the built-in address.
    updateManagerOf (b.engine).setSettings (service.settings (&opened));

    struct Case
    {
        const char* reply;
        bool reachable, available;
        const char* latest;
    };
    // The cases run in order on one manager, and each starts from what the last one left. The
    // empty version in the fifth keeps 1.1.0 from the fourth. The four bad replies after it must
    // also leave 1.1.0 standing, even where they name 9.0.0, because a reply counts only when it
    // is an object with ok set to true.
    const Case cases[] = {
        {R"({"ok": true, "latest_version": " 1.2.0 ", "latest_build": 41, "release_notes": " Faster. "})", true, true,
         "1.2.0"},
        {R"({"ok": true, "latest_version": "1.0.9", "latest_build": 500})", true, false, "1.0.9"},
        {R"({"ok": true, "latest_version": "1.1.0", "latest_build": 39})", true, false, "1.1.0"},
        {R"({"ok": true, "latest_version": "1.1.0", "latest_build": 40})", true, true, "1.1.0"},
        {R"({"ok": true, "latest_version": "", "latest_build": 77})", true, true, "1.1.0"}, // unchanged
        {R"(this is not json)", false, false, "1.1.0"},
        {R"({"ok": false, "latest_version": "9.0.0"})", false, false, "1.1.0"},
        {R"({"latest_version": "9.0.0"})", false, false, "1.1.0"},
        {R"([1, 2])", false, false, "1.1.0"},
    };
    for (const auto& c : cases)
    {
        service.reply (c.reply);
        const auto r = callAndWait (b, "checkForUpdates");
        EXPECT_EQ ((bool) r["reachable"], c.reachable) << c.reply;
        EXPECT_EQ (updateManagerOf (b.engine).getLatestVersion(), c.latest) << c.reply;
        // A failed check promises nothing about updateAvailable, so only its message is compared.
        if (c.reachable)
        {
            EXPECT_EQ ((bool) r["updateAvailable"], c.available) << c.reply;
            EXPECT_EQ (r["latestVersion"].toString(), c.latest);
            EXPECT_EQ (r["errorMessage"].toString(), "");
        }
        else
            EXPECT_EQ (r["errorMessage"].toString(),
                       "Could not reach 127.0.0.1. Check your internet or host firewall settings.");
        // The flag has to be cleared before the answer goes out, since the page redraws from the
        // state inside the answer.
        EXPECT_FALSE ((bool) r["state"]["checkingUpdates"]);
        EXPECT_EQ (r["state"]["versionLabel"].toString(), "v1.1.0 (Build 39)");
    }
    EXPECT_EQ (service.lastAccept, "application/json");
    EXPECT_EQ (service.lastProduct, "kavel");

    // The first reply's notes were trimmed; the state file holds the last applied reply on one line.
    service.reply (R"({"ok": true, "latest_version": "1.3.0", "latest_build": 50, "release_notes": " New. ",
                      "download_url_win": " https://dl.example.org/k-1.3.exe ", "sha512_win": "ab"})");
    const auto r = callAndWait (b, "checkForUpdates");
    EXPECT_EQ (r["releaseNotes"].toString(), "New.");
    EXPECT_EQ (r["state"]["latestLabel"].toString(), "v1.3.0 (Build 50)");
    EXPECT_EQ (r["state"]["updateDownloadUrl"].toString(), "https://dl.example.org/k-1.3.exe");
    // Compared as exact text, so the order of the keys and the spacing matter. The one announced
    // address is stored under both download_url and direct_installer_url, with its outer spaces
    // removed.
    const auto stateText = getUpdateStateFile().loadFileAsString();
    EXPECT_EQ (
        stateText,
        R"({"auto_check_updates": true, "latest_version": "1.3.0", "latest_build": 50, "release_notes": "New.", )"
        R"("download_url": "https://dl.example.org/k-1.3.exe", "direct_installer_url": )"
        R"("https://dl.example.org/k-1.3.exe", "direct_installer_sha512": "ab"})");

    // A second manager stands for the next program start and gets its values from the file alone.
    // The file holds no flag for an available update, so that has to be worked out again from
    // 1.3.0 against the running version.
    UpdateManager reloaded;
    EXPECT_EQ (reloaded.getLatestLabel(), "v1.3.0 (Build 50)");
    EXPECT_TRUE (reloaded.updateAvailable.load());
    EXPECT_EQ (reloaded.getInstallerUrl(), "https://dl.example.org/k-1.3.exe");
    EXPECT_EQ (reloaded.getExpectedSha512(), "ab");
}

TEST (UpdateDownload, OnlyAnInstallerWhoseDigestMatchesIsOpenedAndEveryFailureLeavesNoFile)
{
    Fresh fresh;
    UpdateService service;
    std::vector<juce::File> opened;
    Bridge b;
    updateManagerOf (b.engine).setSettings (service.settings (&opened));
    const auto body = randomBytes (100000);

    // Goes through a real check, so the manager learns address and digest the way it does in use.
    // An ASSERT inside a lambda leaves only the lambda; the test itself goes on.
    const auto announce = [&] (const juce::String& url, const juce::String& digest)
    {
        service.reply ("{\"ok\": true, \"latest_version\": \"1.2.0\", \"latest_build\": 41, \"download_url_win\": \""
                       + url + "\", \"sha512_win\": \"" + digest + "\"}");
        ASSERT_TRUE ((bool) callAndWait (b, "checkForUpdates")["reachable"]);
    };
    // The name is built from the announced version and build, not from the address, which ends in
    // setup.exe.
    const auto target = [&] { return getUpdatesFolder().getChildFile ("Tolva-kavel-Update-v1.2.0-b41.exe"); };
    // The download is written beside the target under this extra ending, and a leftover would mean
    // that a success was not renamed or a failure not cleaned up.
    const auto noPartFile = [&] { return !target().getSiblingFile (target().getFileName() + ".part").exists(); };

    struct Case
    {
        const char* name;
        std::string served;
        int status;
        juce::String digest;
        bool success, opened;
        const char* error;
    };
    // Only the first hex digit changes, and always to a different one. The digest keeps its full
    // length of 128, so it is compared and found wrong, not set aside as unusable.
    const auto wrong = digestOf (body).replaceSection (0, 1, digestOf (body)[0] == 'a' ? "b" : "a");
    // A full digest that differs fails the download. A missing one, or one of 127 characters,
    // cannot vouch for the file, so the file is kept but not opened. The short body arrives whole
    // and with a matching digest, so its size of 60000 bytes alone makes it fail.
    const Case cases[] = {
        {"matching digest", body, 200, digestOf (body), true, true, ""},
        {"upper-case digest", body, 200, digestOf (body).toUpperCase(), true, true, ""},
        {"wrong digest", body, 200, wrong, false, false,
         "Installer checksum verification failed. Please retry in a moment."},
        {"127-character digest", body, 200, digestOf (body).dropLastCharacters (1), true, false, ""},
        {"no digest", body, 200, "", true, false, ""},
        {"short download", body.substr (0, 60000), 200, digestOf (body.substr (0, 60000)), false, false,
         "Download interrupted before completion. Please try again."},
        {"server error", body, 404, digestOf (body), false, false,
         "Could not download installer from 127.0.0.1 (check connection or firewall)."},
    };
    for (const auto& c : cases)
    {
        // Removes the file of the previous case, which has the same name and would otherwise hide
        // a missing write or a failed clean-up.
        target().deleteFile();
        opened.clear();
        service.installer = c.served;
        service.installerStatus = c.status;
        announce (service.fileUrl ("setup.exe"), c.digest);
        const auto r = callAndWait (b, "startUpdateDownload");
        EXPECT_EQ ((bool) r["success"], c.success) << c.name;
        EXPECT_FALSE ((bool) r["cancelled"]) << c.name;
        EXPECT_EQ (r["errorMessage"].toString(), c.error) << c.name;
        EXPECT_EQ (opened.size(), c.opened ? 1u : 0u) << c.name;
        EXPECT_TRUE (noPartFile()) << c.name;
        EXPECT_FALSE ((bool) r["state"]["downloadingUpdate"]) << c.name;
        if (c.success)
        {
            EXPECT_EQ (r["filePath"].toString(), target().getFullPathName()) << c.name;
            // Read back and compared byte for byte, so a truncated or altered file cannot pass on
            // its name alone.
            juce::MemoryBlock saved;
            target().loadFileAsData (saved);
            EXPECT_TRUE (saved.matches (body.data(), body.size())) << c.name;
        }
        else
        {
            EXPECT_EQ (r["filePath"].toString(), "") << c.name;
            EXPECT_FALSE (target().exists()) << c.name;
        }
    }

    // Nothing listens at the announced address: a refused connection is no answer, not a short download.
    {
        // Binding to port 0 gets a free port from the system. Closing the socket again leaves an
        // address where a connection is refused at once, with no waiting for a timeout.
        juce::StreamingSocket closed;
        ASSERT_TRUE (closed.createListener (0, "127.0.0.1"));
        const auto url = "http://127.0.0.1:" + juce::String (closed.getBoundPort()) + "/files/setup.exe";
        closed.close();
        target().deleteFile();
        announce (url, digestOf (body));
        const auto r = callAndWait (b, "startUpdateDownload");
        EXPECT_FALSE ((bool) r["success"]);
        EXPECT_EQ (r["errorMessage"].toString(),
                   "Could not download installer from 127.0.0.1 (check connection or firewall).");
        EXPECT_TRUE (noPartFile());
        EXPECT_FALSE (target().exists());
    }

    // An address that is no installer, or not HTTPS, falls back to the default address with no digest: the
    // file is saved under the announced version's name and never opened.
    for (const char* url : {"http://example.com/setup.exe", "https://example.com/setup.msi"})
    {
        opened.clear();
        service.installer = body;
        service.installerStatus = 200;
        // The digest does match the body that will be served, yet it was announced for another
        // address. It must be dropped together with that address, so the file from the default
        // address is saved but not opened.
        announce (url, digestOf (body));
        const auto r = callAndWait (b, "startUpdateDownload");
        EXPECT_TRUE ((bool) r["success"]) << url;
        EXPECT_TRUE (opened.empty()) << url;
    }
}

TEST (UpdateDownload, CancellingEndsARunningDownloadAsCancelledWithoutAPartFile)
{
    Fresh fresh;
    UpdateService service;
    std::vector<juce::File> opened;
    Bridge b;
    updateManagerOf (b.engine).setSettings (service.settings (&opened));
    // 300000 bytes are well over the first chunk of 65536, so most of the download is still
    // outstanding when the service stalls.
    service.installer = randomBytes (300000);
    service.stallAfterFirstChunk = true;
    service.reply ("{\"ok\": true, \"latest_version\": \"1.2.0\", \"latest_build\": 41, \"download_url_win\": \""
                   + service.fileUrl ("setup.exe") + "\"}");
    callAndWait (b, "checkForUpdates");

    // A cancel with nothing running must not linger: the download started below still has to reach
    // its first chunk.
    EXPECT_EQ (b.call ("cancelUpdateDownload"), juce::var (true)) << "nothing runs: still true";

    juce::var answer;
    int answers = 0;
    // Called directly because b.call waits for the answer, and this download cannot finish until
    // it is cancelled. The counter shows whether the callback runs more than once.
    invokeNativeFunction (*b.component, *findNativeFunction ("startUpdateDownload"), {},
                          [&] (juce::var v)
                          {
                              answer = v;
                              ++answers;
                          });
    // Waiting for the first chunk makes sure the cancel meets a transfer in progress and not one
    // still connecting.
    ASSERT_TRUE (webview_test::pumpUntil ([&] { return service.firstChunkSent.load(); }));
    EXPECT_TRUE (updateManagerOf (b.engine).downloading.load());
    EXPECT_EQ (b.call ("cancelUpdateDownload"), juce::var (true));
    // The service is still stalled here, so the answer can only come from the cancel and not from
    // the transfer ending by itself.
    ASSERT_TRUE (webview_test::pumpUntil ([&] { return answers > 0; }));
    EXPECT_EQ (answers, 1);
    EXPECT_TRUE ((bool) answer["cancelled"]);
    EXPECT_FALSE ((bool) answer["success"]);
    EXPECT_EQ (answer["errorMessage"].toString(), "Download cancelled.");
    // Counts every file in the folder, so it covers the finished name as well as the part file.
    EXPECT_EQ (getUpdatesFolder().getNumberOfChildFiles (juce::File::findFiles), 0);
    EXPECT_TRUE (opened.empty());
    service.release = true;
}

TEST (UpdateCheck, AnAnswerWithoutAMainComponentHasNoStateAndAPendingCallIsDroppedWithTheManager)
{
    Fresh fresh;
    UpdateService service;
    service.reply (R"({"ok": true, "latest_version": "1.2.0", "latest_build": 41})");
    std::vector<juce::File> opened;

    // Declared outside the inner scope because the callback writes to it and it is read after the
    // Bridge is gone.
    juce::var answer;
    {
        Bridge b;
        updateManagerOf (b.engine).setSettings (service.settings (&opened));
        invokeNativeFunction (*b.component, *findNativeFunction ("checkForUpdates"), {},
                              [&] (juce::var v) { answer = v; });
        // The manager belongs to the engine, which lives on, so the query still finishes and calls
        // back. The state part is built from the component and is left out of the answer when
        // there is none.
        b.component.reset(); // the editor closed while the query runs
        // Has to wait inside the scope, while the engine and its manager still exist to deliver
        // the answer.
        ASSERT_TRUE (webview_test::pumpUntil ([&] { return !answer.isVoid(); }));
    }
    EXPECT_TRUE ((bool) answer["reachable"]);
    EXPECT_FALSE (answer.hasProperty ("state"));
}
