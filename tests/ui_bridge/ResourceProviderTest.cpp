// The resource provider: page files with their MIME types, the path rules, and the virtual files read from
// the library folder of a temporary HOME.
#include "ui_bridge/ResourceProvider.h"
#include "ui_bridge/BridgeFixture.h"

#include <sys/stat.h>

using namespace tolva::kavel;
using bridge_test::Bridge;

namespace
{
/** A fresh library folder for one test; the test run's HOME is already a temporary folder. */
struct Library
{
    // Clearing on both ends keeps a test independent of files left by an earlier one, and leaves
    // none for the next.
    Library() { clear(); }
    ~Library() { clear(); }
    void clear() const { KavelMainComponent::getLibraryFolder (false).getParentDirectory().deleteRecursively(); }
    // For tests that put a file into the library. The fallback test checks that the folder is
    // absent before it first calls this.
    juce::File file (const juce::String& name) const
    {
        auto f = KavelMainComponent::getLibraryFolder (true).getChildFile (name);
        return f;
    }
};
} // namespace

TEST (ResourceProvider, PathsAreCutAtQueryAndFragmentAndRefusedWhenTheyCouldLeaveTheFolder)
{
    // An empty optional means the request is refused. The cut at ? or # comes before the path
    // rules, so "/ok/index.html?q=.." passes although its query holds two dots. Two dots in a row
    // are refused anywhere in the path, even in "/x..y", where they are not a folder step, and so
    // is a colon.
    const std::pair<const char*, std::optional<juce::String>> cases[] = {
        {"", juce::String ("index.html")},
        {"/", juce::String ("index.html")},
        {"/index.html?osTheme=dark#top", juce::String ("index.html")},
        {"/?x=1", juce::String ("index.html")},
        {"/js/main.js#a?b", juce::String ("js/main.js")},
        {"/a/../b", std::nullopt},
        {"/..", std::nullopt},
        {"/x..y", std::nullopt},
        {"/__kavel/../index.html", std::nullopt},
        {"//etc/passwd", std::nullopt},
        {"/\\etc\\passwd", std::nullopt},
        {"/C:/Windows/win.ini", std::nullopt},
        {"/a:b", std::nullopt},
        {"/ok/index.html?q=..", juce::String ("ok/index.html")},
    };
    for (const auto& [request, expected] : cases)
        EXPECT_EQ (resourcePathFromRequest (request), expected) << request;
}

TEST (ResourceProvider, PageFilesAreServedWithTheMimeTypeOfTheirEnding)
{
    Bridge b;
    const auto ui = b.uiFolder;
    ui.getChildFile ("index.html").replaceWithText ("<p>page</p>");
    ui.getChildFile ("assets").createDirectory();
    ui.getChildFile ("assets/LOGO.PNG").replaceWithText ("png");
    ui.getChildFile ("assets/font.woff2").replaceWithText ("font");
    // A page file of zero bytes is served as an empty body, which is not the same as a file that
    // is not found.
    ui.getChildFile ("empty.css").create();
    ui.getChildFile ("__kavel").createDirectory();
    ui.getChildFile ("__kavel/other.json").replaceWithText ("{}");
    ui.getChildFile ("__KAVEL").createDirectory();
    // Virtual names are matched by exact case, so this spelling reaches the file on disk and not
    // the library's favorites. A name below /__kavel that is not a virtual file, such as
    // other.json, is likewise read from the folder.
    ui.getChildFile ("__KAVEL/favorites.json").replaceWithText ("page file");

    // Columns are the request, the expected body and the MIME type. The ending is compared without
    // regard to case, as LOGO.PNG shows, and an ending without an entry, as woff2, gets the
    // general binary type.
    const std::tuple<const char*, std::optional<std::string>, const char*> cases[] = {
        {"/", "<p>page</p>", "text/html; charset=utf-8"},
        {"", "<p>page</p>", "text/html; charset=utf-8"},
        {"/index.html?x#y", "<p>page</p>", "text/html; charset=utf-8"},
        {"/assets/LOGO.PNG", "png", "image/png"},
        {"/assets/font.woff2", "font", "application/octet-stream"},
        {"/empty.css", "", "text/css; charset=utf-8"},
        {"/__kavel/other.json", "{}", "application/json; charset=utf-8"},
        {"/__KAVEL/favorites.json", "page file", "application/json; charset=utf-8"},
        {"/assets", std::nullopt, ""},
        {"/missing.js", std::nullopt, ""},
        {"/../index.html", std::nullopt, ""},
    };
    for (const auto& [request, body, mime] : cases)
    {
        EXPECT_EQ (b.serve (request), body) << request;
        // The type is compared only for a served request, since a refused one has no body to
        // describe.
        if (body)
            EXPECT_EQ (b.lastMime, mime) << request;
    }
    EXPECT_EQ (mimeTypeForPath ("a.JS"), "application/javascript; charset=utf-8");
    EXPECT_EQ (mimeTypeForPath ("a.svg"), "image/svg+xml");
}

TEST (ResourceProvider, NoPathServesAnythingButARegularFileInsideTheUiFolder)
{
    Library library;
    Bridge b;
    const auto ui = b.uiFolder;
    ui.getChildFile ("index.html").replaceWithText ("page");
    ui.getChildFile ("js").createDirectory();
    ui.getChildFile ("js/main.js").replaceWithText ("main");
    // JUCE expands a leading ~ to a home folder, even in a path handed to getChildFile. A file is
    // therefore placed in the home folder, so that a request such as "/~/secret.txt" would find
    // something if the tilde got through.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    home.getChildFile ("secret.txt").replaceWithText ("secret");
    const auto outside = juce::File::createTempFile ("outside");
    outside.replaceWithText ("outside");
    // In JUCE the object is the link's target and the argument is where the link is made, so these
    // lines put links into the ui folder. Two lead out of it, to a file and to a folder, and the
    // third stays inside.
    ASSERT_TRUE (outside.createSymbolicLink (ui.getChildFile ("leak.txt"), true));
    ASSERT_TRUE (home.createSymbolicLink (ui.getChildFile ("homelink"), true));
    ASSERT_TRUE (ui.getChildFile ("js/main.js").createSymbolicLink (ui.getChildFile ("alias.js"), true));
    // A named pipe exists as a path but is no regular file, and opening it for reading waits for a
    // writer. Checking for existence alone would hang the test here.
    ASSERT_EQ (::mkfifo (ui.getChildFile ("pipe").getFullPathName().toRawUTF8(), 0600), 0);

    // The escaped requests must stay unserved whether they are taken literally or decoded:
    // "/%2e%2e/secret.txt" would decode to "/../secret.txt". The last three entries show that the
    // rules still let ordinary files through, including one reached by an inner link.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/~/secret.txt", std::nullopt}, // JUCE's own home folder
        {"/~", std::nullopt},
        {"/~root/.bashrc", std::nullopt}, // another user's home
        {"/~sys/zero", std::nullopt},     // a home that is /dev: an endless device
        {"/js/~/secret.txt", std::nullopt},
        {"/leak.txt", std::nullopt},            // a link that leaves the folder
        {"/homelink/secret.txt", std::nullopt}, // through a linked folder
        {"/pipe", std::nullopt},                // would block the reader
        {"/js", std::nullopt},
        {"/js//main.js", std::nullopt},
        {"/%2e%2e/secret.txt", std::nullopt},
        {"/%7e/secret.txt", std::nullopt},
        {"/js/main.js%00.png", std::nullopt},
        {"/js/\x01main.js", std::nullopt},
        {"/alias.js", std::string ("main")}, // a link that stays inside is a page file
        {"/js/main.js", std::string ("main")},
        {"/", std::string ("page")},
    };
    for (const auto& [request, expected] : cases)
        EXPECT_EQ (b.serve (request), expected) << request;
    outside.deleteFile();
}

TEST (ResourceProvider, LibraryVirtualFilesFallBackToAnEmptyListOrAnEmptyBody)
{
    Library library;
    Bridge b;
    const char* json = "application/json; charset=utf-8";
    const char* text = "text/plain; charset=utf-8";

    // Two kinds of fallback: files the page reads as lists answer "[]" as JSON, while session,
    // plugin state and import answer an empty body as plain text. The page can therefore parse a
    // list without checking first whether it was ever saved.
    const std::tuple<const char*, std::string, const char*> missing[] = {
        {"/__kavel/saved-patches.json", "[]", json},   {"/__kavel/imported-patches.json", "[]", json},
        {"/__kavel/favorites.json", "[]", json},       {"/__kavel/midi-mappings.json", "[]", json},
        {"/__kavel/installed-packs.json", "[]", json}, {"/__kavel/last-session.json", "", text},
        {"/__kavel/host-patch-state.json", "", text},  {"/__kavel/plugin-list.json", "[]", json},
        {"/__kavel/plugin-state/a%20b+c", "", text},   {"/__kavel/imported-act.json", "", text},
    };
    for (const auto& [request, body, mime] : missing)
    {
        EXPECT_EQ (b.serve (request), body) << request;
        EXPECT_EQ (b.lastMime, mime) << request;
    }
    EXPECT_FALSE (KavelMainComponent::getLibraryFolder (false).exists()); // reading never creates it

    // A file of zero bytes counts as missing; served as it is, it would not parse as JSON.
    library.file ("Favorites.json").create(); // zero bytes
    EXPECT_EQ (b.serve ("/__kavel/favorites.json"), "[]");
    library.file ("MidiMappings.json").replaceWithText ("[{\"cc\":1}]");
    EXPECT_EQ (b.serve ("/__kavel/midi-mappings.json?t=1"), "[{\"cc\":1}]");
    library.file ("LastSession.json").replaceWithText ("{\"s\":1}");
    EXPECT_EQ (b.serve ("/__kavel/last-session.json"), "{\"s\":1}");
    // The type belongs to the virtual name and not to the content, so the session stays plain text
    // even when it holds JSON.
    EXPECT_EQ (b.lastMime, text);
    // This one is read from the engine's memory; no library file is involved.
    b.engine.setHostPatchState ("{\"host\":true}");
    EXPECT_EQ (b.serve ("/__kavel/host-patch-state.json"), "{\"host\":true}");
}

TEST (ResourceProvider, SavedPatchesComeFromTheNewestOfThreeLocations)
{
    Library library;
    Bridge b;
    // The files are added from the oldest location to the current one and none is removed, so each
    // step shows that a newer location wins while the older files still exist.
    const auto oldest = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                            .getChildFile ("Tolva Audio/Acts/SavedActs.json");
    oldest.create();
    oldest.replaceWithText ("[\"oldest\"]");
    EXPECT_EQ (b.serve ("/__kavel/saved-patches.json"), "[\"oldest\"]");
    library.file ("SavedActs.json").replaceWithText ("[\"older\"]");
    EXPECT_EQ (b.serve ("/__kavel/saved-patches.json"), "[\"older\"]");
    library.file ("SavedPatches.json").replaceWithText ("[\"current\"]");
    EXPECT_EQ (b.serve ("/__kavel/saved-patches.json"), "[\"current\"]");
    EXPECT_EQ (KavelMainComponent::getSavedActsFile (true).getFileName(), "SavedPatches.json");
}

TEST (ResourceProvider, AnImportedPatchIsServedOnceAndArchivesAreNotTakenAsText)
{
    Bridge b;
    // createTempFile only picks an unused name, so the folder has to be made separately.
    const auto dir = juce::File::createTempFile ("import");
    dir.createDirectory();
    const auto text = dir.getChildFile ("p.json"), empty = dir.getChildFile ("e.kavel"),
               zip = dir.getChildFile ("z.kavel");
    text.replaceWithText ("{\"modules\":[]}\r\n");
    empty.create();
    // "PK" with bytes 3 and 4 is the signature that opens a ZIP archive. The size of 8 is those
    // four bytes plus "rest".
    zip.replaceWithData ("PK\x03\x04rest", 8);

    EXPECT_TRUE (b.component->importPatchFile (text));
    // The first request hands the text over with its line ending untouched and uses it up; the
    // second gets an empty body, so reloading the page does not import the patch again.
    EXPECT_EQ (b.serve ("/__kavel/imported-act.json"), "{\"modules\":[]}\r\n");
    EXPECT_EQ (b.serve ("/__kavel/imported-act.json"), "");

    for (const auto& bad : {empty, zip, dir.getChildFile ("missing.kavel"), dir})
    {
        // Set again for each bad file, because a refused import must also drop text still waiting
        // from an earlier one. Otherwise the page would be served the wrong patch.
        b.component->importedActJson = "left over";
        EXPECT_FALSE (b.component->importPatchFile (bad)) << bad.getFileName();
        EXPECT_TRUE (b.component->importedActJson.isEmpty());
    }
    dir.deleteRecursively();
}
