// Patch import and packs: plain patches, patch bundles with samples, packs installed, listed and deleted, and
// hostile archives that must write nothing outside their folder and lose nothing already saved.
#include "tests/support/CpuTime.h"
#include "ui_bridge/LibraryFixture.h"

using namespace library_test;
using bridge_test::Bridge;

namespace
{
// Builds the JSON text of a patch with a single player deck, one track for each path. Every track
// shares the id "t", so the tests tell tracks apart by position alone. No paths gives an empty
// "tracks" array, which is still valid JSON.
juce::String deckPatch (const juce::StringArray& paths, const juce::String& extra = {})
{
    juce::String tracks;
    // Each path goes through the JSON writer, which adds the quotes and escapes backslashes, so a
    // Windows path survives. The comma is written only when earlier text exists, so two paths give
    // {..},{..} with no leading or trailing comma.
    for (const auto& p : paths)
        tracks << (tracks.isEmpty() ? "" : ",") << "{\"id\":\"t\",\"filePath\":" << juce::JSON::toString (p) << "}";
    return "{\"modules\":[{\"id\":\"deck\",\"type\":\"player\",\"tracks\":[" + tracks + "]}]" + extra + "}";
}

// Reads back what deckPatch wrote, or what an import made of it. The order of visiting is kept,
// since the tests compare whole lists or pick a track by its index.
juce::StringArray trackPaths (const juce::var& patch)
{
    juce::StringArray paths;
    forEachDeckTrack (patch, [&] (juce::DynamicObject& t) { paths.add (t.getProperty ("filePath").toString()); });
    return paths;
}

/** Imports through the native with the chooser answering `file`; the result and the served text. */
std::pair<juce::var, juce::var> importThroughChooser (Bridge& b, const juce::File& file)
{
    ChooserStandIn chooser;
    chooser.answer = {file};
    const auto result = b.call ("importActFile");
    EXPECT_EQ (chooser.requests.size(), 1u);
    // If nothing is served, the empty text parses to a void value, so the caller's checks on the
    // patch fail instead of an empty optional being read.
    const auto text = b.serve ("/__kavel/imported-act.json").value_or ("");
    return {result, juce::JSON::parse (juce::String (text))};
}

// Puts the archive limits back when a test ends. They are shared by the whole process, so a
// lowered cap would otherwise change the result of tests that run later. Declare it before the
// first change to the limits; the destructor also runs when an ASSERT leaves the test early.
struct LimitsGuard
{
    ArchiveLimits saved = archiveLimits();
    ~LimitsGuard() { archiveLimits() = saved; }
};
} // namespace

TEST (PatchImport, PlainPatchesAreTakenByContentAndTheChooserAsksForPatchesAndPacks)
{
    Library library;
    Bridge b;
    // The name promises an archive and the content is JSON text, so going by the extension would
    // fail here.
    const auto plain = library.scratch.getChildFile ("plain.kavelpack");
    plain.replaceWithText ("{\"modules\":[]}");
    auto [ok, patch] = importThroughChooser (b, plain);
    EXPECT_EQ (ok, juce::var (true)) << "a pack file that is plain text is imported as text";
    EXPECT_TRUE (patch.isObject());

    ChooserStandIn chooser; // cancelled
    // Seeded with old text so that a cancelled import has something to clear. Starting from an
    // empty string, the check below would pass even if cancelling left the last import in place.
    b.component->importedActJson = "left over";
    EXPECT_EQ (b.call ("importActFile"), juce::var (false));
    EXPECT_TRUE (b.component->importedActJson.isEmpty());
    ASSERT_EQ (chooser.requests.size(), 1u);
    EXPECT_EQ (chooser.requests[0].title, "Import Kavel Patch or Pack (.kavel, .kavelpack)");
    EXPECT_EQ (chooser.requests[0].filter, "*.kavel;*.kavelpack;*.act;*.json");
    EXPECT_FALSE (chooser.requests[0].save);
    EXPECT_FALSE (chooser.requests[0].multiple);

    // An archive with neither "pack.json" nor "patch.json" is no patch.
    const auto other = writeZip (library.scratch.getChildFile ("other.kavel"), {{"readme.txt", textBytes ("hi")}});
    EXPECT_FALSE (b.component->importPatchFile (other));
}

TEST (PatchImport, ABundleBringsItsSamplesIntoTheLibraryAndPointsItsTracksAtThem)
{
    Library library;
    Bridge b;
    const auto kick = wavBytes (100000), snare = wavBytes (3000, 800.0); // the kick spans several read chunks
    // One track for each outcome: a sample directly in "Samples", one in a subfolder, a "factory:"
    // path that does not belong to the bundle, and a "bundle:" path for which the archive has no
    // entry.
    const auto patchText = deckPatch (
        {"bundle:Samples/5f3a-kick.wav", "bundle:Samples/sub/snare.wav", "factory:pad", "bundle:Samples/missing.wav"});
    // The snare's entry name uses backslashes while its track uses slashes, so the two match only
    // once separators are brought to one form. The "Samples/" entry is a bare folder without data
    // and must not become a file.
    const auto bundle = writeZip (library.scratch.getChildFile ("song.json"), // a ".json" that is an archive
                                  {{"patch.json", textBytes (patchText)},
                                   {"Samples/5f3a-kick.wav", kick},
                                   {"Samples\\sub\\snare.wav", snare},
                                   {"Samples/", {}}});
    auto [ok, patch] = importThroughChooser (b, bundle);
    ASSERT_EQ (ok, juce::var (true));
    const auto samples = Library::folder().getChildFile ("Samples");
    // Stored samples lie flat in the library: "Samples/sub/snare.wav" becomes "snare.wav", without
    // its subfolder. The factory path and the path without an entry come back unchanged, so an
    // unresolved track keeps its reference.
    juce::StringArray expected;
    expected.add (samples.getChildFile ("5f3a-kick.wav").getFullPathName());
    expected.add (samples.getChildFile ("snare.wav").getFullPathName());
    expected.add ("factory:pad");
    expected.add ("bundle:Samples/missing.wav");
    EXPECT_EQ (trackPaths (patch), expected);
    // Compared byte by byte, because a mistake where two read chunks meet could leave the file's
    // length right and its content wrong.
    juce::MemoryBlock stored;
    samples.getChildFile ("5f3a-kick.wav").loadFileAsData (stored);
    EXPECT_EQ (stored, kick);

    // Importing it again leaves the samples as they are; a different file that already holds the name is
    // kept for the patches that play it, and the bundle's sample takes the next free name.
    const auto before = samples.getChildFile ("5f3a-kick.wav").getLastModificationTime();
    samples.getChildFile ("snare.wav").replaceWithText ("someone else's snare");
    // Without a gap, a kick that was written again could carry the same modification time and go
    // unnoticed.
    juce::Thread::sleep (5);
    EXPECT_TRUE (b.component->importPatchFile (bundle));
    EXPECT_EQ (samples.getChildFile ("5f3a-kick.wav").getLastModificationTime(), before);
    EXPECT_EQ (fileText (samples.getChildFile ("snare.wav")), "someone else's snare");
    // Index 1 is the snare's track. It must follow the sample to its new name; pointing at
    // "snare.wav" would play the other file.
    EXPECT_EQ (trackPaths (juce::JSON::parse (b.component->importedActJson))[1],
               samples.getChildFile ("snare (2).wav").getFullPathName());
    // The kick, the foreign snare and "snare (2).wav". A second copy of the kick or a leftover
    // temporary file would make it four.
    EXPECT_EQ (samples.getNumberOfChildFiles (juce::File::findFiles), 3);
}

TEST (PatchImport, ABundleWithBrokenPatchTextFailsAndUnpacksNothing)
{
    Library library;
    Bridge b;
    // The patch text stops after an opening bracket, so it cannot parse. The sample beside it is
    // sound, and would be on disk if samples were unpacked before the text had been checked.
    const auto bundle = writeZip (library.scratch.getChildFile ("broken.kavel"),
                                  {{"PATCH.JSON", textBytes ("{\"modules\":[")}, {"Samples/a.wav", wavBytes (100)}});
    EXPECT_FALSE (b.component->importPatchFile (bundle));
    EXPECT_TRUE (b.component->importedActJson.isEmpty());
    EXPECT_FALSE (Library::folder().getChildFile ("Samples/a.wav").exists());
}

TEST (PatchImport, APackIsInstalledListedAndDeleted)
{
    Library library;
    Bridge b;
    // Three of these entries are patches: the two named x.json and y.kavel. The others must be
    // passed over for different reasons: notes.txt by its extension although it holds an object,
    // bad.json because it is an array, and the __MACOSX entry by its folder. The two x.json files
    // share a last segment on purpose, to show what happens when they meet in one folder.
    const auto pack =
        writeZip (library.scratch.getChildFile ("Drum Pack.zip"),
                  {{"pack.json", textBytes ("{\"name\":\" Drums \",\"author\":\"Ann\",\"id\":\"drums\"}")},
                   {"A/x.json", textBytes (deckPatch ({"bundle:Samples/kick.wav"}))},
                   {"B/x.json", textBytes ("{\"name\":\"second\",\"id\":\"own\",\"author\":\"Bo\",\"pack\":\"P\"}")},
                   {"y.kavel", textBytes (deckPatch ({"bundle:Samples/one/kick.wav"}))},
                   {"notes.txt", textBytes ("{}")},
                   {"bad.json", textBytes ("[1,2]")},
                   {"__MACOSX/z.json", textBytes ("{}")},
                   {"Samples/one/kick.wav", wavBytes (1200)}});
    auto [ok, result] = importThroughChooser (b, pack);
    ASSERT_EQ (ok, juce::var (true));
    EXPECT_TRUE ((bool) result["__kavelPackInstalled"]);
    EXPECT_EQ (result["pack"]["id"], juce::var ("drums"));
    // The spaces around " Drums " are trimmed. The colour further down is a default, as the
    // description names none.
    EXPECT_EQ (result["pack"]["name"], juce::var ("Drums"));
    EXPECT_EQ (result["pack"]["version"], juce::var ("")) << "described without a version";
    EXPECT_EQ (result["pack"]["color"], juce::var ("#A78BFA"));

    const auto folder = KavelMainComponent::getPacksFolder (false).getChildFile ("drums");
    // The archive holds this sample as "Samples/one/kick.wav" and the pack stores it flat. One
    // patch names it by its file name and another by its full entry name, and both must end at
    // this path.
    const auto kick = folder.getChildFile ("Samples/kick.wav").getFullPathName();
    const auto* patches = result["patches"].getArray();
    // Must hold before the elements are read by index below.
    ASSERT_EQ (patches->size(), 3);
    // This patch came with tracks only, so the import filled in the rest: the name from its file
    // name, pack and author from the description, and an id from the pack id and its position.
    const auto& first = patches->getReference (0);
    EXPECT_EQ (first["name"], juce::var ("x"));
    EXPECT_EQ (first["id"], juce::var ("drums-1"));
    EXPECT_EQ (first["pack"], juce::var ("Drums"));
    EXPECT_EQ (first["author"], juce::var ("Ann"));
    EXPECT_EQ (first["packId"], juce::var ("drums"));
    EXPECT_EQ (trackPaths (first), juce::StringArray (kick)) << "the short key by file name";
    // Values a patch brings itself win over the pack's, so "own", "Bo" and "P" stay.
    const auto& second = patches->getReference (1);
    EXPECT_EQ (second["id"], juce::var ("own"));
    EXPECT_EQ (second["author"], juce::var ("Bo"));
    EXPECT_EQ (second["pack"], juce::var ("P"));
    EXPECT_EQ (trackPaths (patches->getReference (2)), juce::StringArray (kick)) << "the full entry key";
    // The third patch is number 3 although the second kept its own id, so patches with their own
    // ids are counted too.
    EXPECT_EQ (patches->getReference (2)["id"], juce::var ("drums-3"));

    // On disk: the second x.json replaced the first; no staging folder is left.
    EXPECT_EQ (juce::JSON::parse (folder.getChildFile ("Patches/x.json").loadFileAsString())["name"],
               juce::var ("second"));
    EXPECT_TRUE (folder.getChildFile ("Patches/y.json").existsAsFile());
    // Counted before the test adds a folder of its own below, so the installed pack is the only
    // one expected.
    EXPECT_EQ (KavelMainComponent::getPacksFolder (false).getNumberOfChildFiles (juce::File::findDirectories), 1);
    // The description is written on a single line; trimEnd allows for a line break at its end.
    // Both sides are then written out again in the same style, so the comparison is about content
    // and not spacing.
    const auto packJson = fileText (folder.getChildFile ("pack.json"));
    EXPECT_FALSE (packJson.trimEnd().containsAnyOf ("\r\n")) << "one line";
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (packJson), true), juce::JSON::toString (result["pack"], true));

    // Listed by the virtual file, its patches read back from the pack folder.
    KavelMainComponent::getPacksFolder (false).getChildFile ("not-a-pack").createDirectory();
    const auto listed = juce::JSON::parse (juce::String (b.serve ("/__kavel/installed-packs.json").value()));
    ASSERT_EQ (listed.size(), 1);
    EXPECT_EQ (listed[0]["id"], juce::var ("drums"));
    EXPECT_EQ (listed[0]["author"], juce::var ("Ann"));
    // The JSON parser picks the 32-bit or the 64-bit type by the size of the number, so either is
    // accepted.
    EXPECT_TRUE (listed[0]["installedAt"].isInt64() || listed[0]["installedAt"].isInt());
    // Two and not three: the listing reads the files, and the first x.json was overwritten on
    // disk. The answer to the import still had all three.
    EXPECT_EQ (listed[0]["patches"].size(), 2);
    EXPECT_EQ (listed[0]["patches"][0]["packId"], juce::var ("drums"));

    // Deleted by its id only; nothing else in the library goes with it.
    const juce::var refused[] = {"", ".", "../drums", "drums/..", "C:drums", "a/b", "a\\b", "missing"};
    for (const auto& id : refused)
        EXPECT_EQ (b.call ("deleteInstalledPack", argsOf ({id})), juce::var (false)) << id.toString();
    EXPECT_TRUE (folder.isDirectory());
    EXPECT_EQ (b.call ("deleteInstalledPack"), juce::var (false));
    // Spaces around the id are trimmed, so this is the same id as "drums".
    EXPECT_EQ (b.call ("deleteInstalledPack", argsOf ({"  drums "})), juce::var (true));
    EXPECT_FALSE (folder.exists());
    EXPECT_TRUE (KavelMainComponent::getPacksFolder (false).isDirectory());
}

TEST (PatchImport, PackDescriptionDefaultsAndFolderIds)
{
    Library library;
    Bridge b;
    // The folder id comes from the "id", else the "name", else the archive's file name. It is
    // lowercased, a run of spaces becomes one hyphen, underscores stay and outer hyphens go: "My
    // Cool  Pack!" gives "my-cool-pack" and " -Up_Beat- " gives "up_beat". The version is "1.0.0"
    // only where there is no usable description; a description that lacks one gives an empty
    // version. An array in place of an object counts as no description.
    const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
        // archive name, pack.json (empty: none), folder id, version
        {"Loops.kavelpack", "", "loops", "1.0.0"},
        {"a.kavelpack", "{\"id\":\"My Cool  Pack!\"}", "my-cool-pack", ""},
        {"b.kavelpack", "{\"name\":\"Caf\xc3\xa9 Sounds\",\"version\":\" 2.1 \"}", "caf-sounds", "2.1"},
        {"c.kavelpack", "[\"not an object\"]", "c", "1.0.0"},
        {"d.zip", "{\"id\":\" -Up_Beat- \"}", "up_beat", ""},
    };
    for (const auto& [archive, description, folderId, version] : cases)
    {
        // An empty object is enough to be accepted as a patch. Without one the import would fail
        // and the description could not be tested.
        std::vector<std::pair<juce::String, juce::MemoryBlock>> entries{{"p.json", textBytes ("{}")}};
        // An empty string in the table means the archive gets no description at all, which is not
        // the same case as an empty file. The mixed case of "Pack.JSON" shows that the entry is
        // found whatever its case, and the text is marked as UTF-8 because one name holds an
        // accented letter.
        if (*description != 0)
            entries.push_back ({"Pack.JSON", textBytes (juce::CharPointer_UTF8 (description))});
        ASSERT_TRUE (b.component->importPatchFile (writeZip (library.scratch.getChildFile (archive), entries)))
            << archive;
        const auto result = juce::JSON::parse (b.component->importedActJson);
        EXPECT_EQ (result["pack"]["id"], juce::var (folderId)) << archive;
        EXPECT_EQ (result["pack"]["version"], juce::var (version)) << archive << b.component->importedActJson;
        EXPECT_TRUE (KavelMainComponent::getPacksFolder (false)
                         .getChildFile (folderId)
                         .getChildFile ("pack.json")
                         .existsAsFile());
    }
    // An id of punctuation only: "pack-" and the time in hexadecimal.
    ASSERT_TRUE (b.component->importPatchFile (
        writeZip (library.scratch.getChildFile ("e.zip"),
                  {{"pack.json", textBytes ("{\"id\":\"!!!\"}")}, {"p.json", textBytes ("{}")}})));
    // The time differs from run to run, so only the form of the id is checked.
    const auto id = juce::JSON::parse (b.component->importedActJson)["pack"]["id"].toString();
    EXPECT_TRUE (id.startsWith ("pack-") && id.substring (5).containsOnly ("0123456789abcdef")) << id;
}

TEST (PatchImport, APackWithoutAnAcceptedPatchFailsAndLeavesAnInstalledPackAsItWas)
{
    Library library;
    Bridge b;
    const auto good =
        writeZip (library.scratch.getChildFile ("v1.kavelpack"), {{"pack.json", textBytes ("{\"id\":\"kit\"}")},
                                                                  {"p.json", textBytes ("{\"name\":\"v1\"}")},
                                                                  {"Samples/hit.wav", wavBytes (500)}});
    ASSERT_TRUE (b.component->importPatchFile (good));
    const auto folder = KavelMainComponent::getPacksFolder (false).getChildFile ("kit");
    const auto packJson = fileText (folder.getChildFile ("pack.json"));
    // The first version's bytes are kept for comparison. The second archive has the same sample
    // name with different audio, so an overwrite shows even if the file is still there.
    juce::MemoryBlock hit;
    folder.getChildFile ("Samples/hit.wav").loadFileAsData (hit);

    // Same id, a different sample of the same name, and no usable patch.
    const auto bad =
        writeZip (library.scratch.getChildFile ("v2.kavelpack"), {{"pack.json", textBytes ("{\"id\":\"kit\"}")},
                                                                  {"p.json", textBytes ("not json")},
                                                                  {"Samples/hit.wav", wavBytes (900)}});
    // The id matches an installed pack, but "not json" leaves no patch to accept. The refusal must
    // come before anything in the installed folder is touched.
    EXPECT_FALSE (b.component->importPatchFile (bad));
    EXPECT_TRUE (b.component->importedActJson.isEmpty());
    EXPECT_EQ (fileText (folder.getChildFile ("pack.json")), packJson);
    juce::MemoryBlock after;
    folder.getChildFile ("Samples/hit.wav").loadFileAsData (after);
    EXPECT_EQ (after, hit);
    // One folder means that the failed install also removed whatever it had set up beside the
    // pack.
    EXPECT_EQ (KavelMainComponent::getPacksFolder (false).getNumberOfChildFiles (juce::File::findDirectories), 1);
}

TEST (PatchImport, HostileArchivesWriteNothingOutsideTheirFolder)
{
    Library library;
    Bridge b;
    LimitsGuard limits;
    // One entry may unpack to 1048576 bytes and a whole archive to 1572864. The 900000 zeros used
    // below fit once but not twice, and the bomb of 2097152 bytes is too large by itself.
    archiveLimits().maxEntryBytes = 1 << 20;
    archiveLimits().maxTotalBytes = 3 << 19;     // one and a half entries' worth
    archiveLimits().maxExpansionRatio = 1 << 20; // these samples are zeros: the size caps are tested here alone
    // Taken once the Bridge exists, so files its component creates at start are not mistaken for
    // files an archive wrote.
    library.snapshot();

    // A real link on disk becomes a link entry in the archive.
    const auto secret = library.scratch.getChildFile ("secret.txt");
    secret.replaceWithText ("secret");
    const auto link = library.scratch.getChildFile ("link.wav");
    ASSERT_TRUE (secret.createSymbolicLink (link, true));
    juce::ZipFile::Builder linkBuilder;
    // Added from disk because the builder marks an entry as a link only when the file it is given
    // is one.
    linkBuilder.addFile (link, 0, "Samples/link.wav");
    const auto linkZip = library.scratch.getChildFile ("links.zip");
    {
        juce::FileOutputStream out (linkZip);
        ASSERT_TRUE (linkBuilder.writeToStream (out, nullptr));
    }
    // Proves the setup: if the builder had stored the target's content as an ordinary file, the
    // link check near the end would test nothing. The stream above is in a block of its own so
    // that the archive is complete on disk before it is read.
    juce::ZipFile linkCheck (linkZip);
    ASSERT_TRUE (linkCheck.getEntry (0)->isSymbolicLink);

    const juce::MemoryBlock zeros (900000, true), bomb (2 << 20, true);
    const auto patchEntry = std::pair{juce::String ("patch.json"), textBytes (deckPatch ({"bundle:Samples/ok.wav"}))};
    // A refused sample does not fail a bundle, so "imports" is mostly true and the proof lies in
    // which files appear. It is false where the only patch of a pack has a refused name.
    struct Case
    {
        const char* name;
        std::vector<std::pair<juce::String, juce::MemoryBlock>> entries;
        bool imports;
        juce::StringArray samples; // files expected in the library's "Samples" folder
    };
    // In the total case a.wav brings the sum to 900000, under the cap, and b.wav would make it
    // 1800000, so only a.wav is stored. With duplicate names neither sample is lost: the first
    // keeps "d.wav" and the second becomes "d (2).wav". A patch with ".." in its name is refused,
    // while one with an absolute name is taken by its last segment.
    const Case cases[] = {
        {"dot-dot sample",
         {patchEntry, {"Samples/../../evil.wav", zeros}, {"Samples/ok.wav", wavBytes (50)}},
         true,
         {"ok.wav"}},
        {"absolute sample", {patchEntry, {"/tmp/Samples/evil.wav", zeros}}, true, {}},
        {"sample naming its folder", {patchEntry, {"Samples/.", zeros}, {"Samples/sub/", {}}}, true, {}},
        {"bomb beyond the entry cap", {patchEntry, {"Samples/bomb.wav", bomb}}, true, {}},
        {"total beyond the archive cap",
         {patchEntry, {"Samples/a.wav", zeros}, {"Samples/b.wav", zeros}},
         true,
         {"a.wav"}},
        {"duplicate names",
         {patchEntry, {"Samples/x/d.wav", wavBytes (60)}, {"Samples/y/d.wav", wavBytes (70)}},
         true,
         {"d (2).wav", "d.wav"}},
        {"dot-dot patch only", {{"pack.json", textBytes ("{}")}, {"../evil.json", textBytes ("{}")}}, false, {}},
        {"pack patch with an absolute name",
         {{"pack.json", textBytes ("{\"id\":\"abs\"}")}, {"/tmp/abs.json", textBytes ("{}")}},
         true,
         {}},
    };
    for (const auto& c : cases)
    {
        const auto archive = writeZip (library.scratch.getChildFile ("hostile.kavel"), c.entries);
        EXPECT_EQ (b.component->importPatchFile (archive), c.imports) << c.name;
        juce::StringArray found;
        for (const auto& f : Library::folder().getChildFile ("Samples").findChildFiles (juce::File::findFiles, false))
            found.add (f.getFileName());
        // Directory listings come in no fixed order. Sorted, "d (2).wav" comes before "d.wav",
        // because a space sorts before a dot.
        found.sort (false);
        EXPECT_EQ (found, c.samples) << c.name;
        EXPECT_EQ (library.filesOutsideLibrary(), std::vector<juce::String>()) << c.name;
        // The two absolute targets are also looked up by their exact paths.
        EXPECT_FALSE (juce::File ("/tmp/Samples/evil.wav").exists()) << c.name;
        EXPECT_FALSE (juce::File ("/tmp/abs.json").exists()) << c.name;
        // Each case starts with no samples. Otherwise the "ok.wav" of one case would count as a
        // taken name in the next and shift the expected names.
        Library::folder().getChildFile ("Samples").deleteRecursively();
    }
    // The pack with an absolute patch name wrote it into its own "Patches" folder by its last segment.
    EXPECT_TRUE (KavelMainComponent::getPacksFolder (false).getChildFile ("abs/Patches/abs.json").existsAsFile());

    // A link entry is never followed or written, in a bundle or a pack.
    juce::ZipFile::Builder both;
    // The stream is told to keep its own copy, as the bytes it is given are a temporary that is
    // gone before the archive is written. The builder owns the stream.
    both.addEntry (new juce::MemoryInputStream (textBytes (deckPatch ({"bundle:Samples/link.wav"})), true), 6,
                   "patch.json", juce::Time::getCurrentTime());
    both.addFile (link, 0, "Samples/link.wav");
    const auto linkBundle = library.scratch.getChildFile ("link-bundle.kavel");
    {
        juce::FileOutputStream out (linkBundle);
        ASSERT_TRUE (both.writeToStream (out, nullptr));
    }
    // The patch itself is sound, so the import succeeds, and its track keeps the "bundle:" path
    // just as for a sample that is absent.
    EXPECT_TRUE (b.component->importPatchFile (linkBundle));
    EXPECT_EQ (trackPaths (juce::JSON::parse (b.component->importedActJson)),
               juce::StringArray ("bundle:Samples/link.wav"));
    EXPECT_FALSE (Library::folder().getChildFile ("Samples/link.wav").exists());

    // An entry whose stated size is smaller than what it holds is refused.
    auto lying =
        writeZip (library.scratch.getChildFile ("lying.kavel"), {patchEntry, {"Samples/ok.wav", wavBytes (400)}}, 0);
    juce::MemoryBlock bytes;
    lying.loadFileAsData (bytes);
    auto* raw = static_cast<uint8_t*> (bytes.getData());
    int central = -1;
    // Looks for the signature that starts each central directory record. The loop does not stop at
    // a match, so the last record wins.
    for (size_t i = 0; i + 4 < bytes.getSize(); ++i)
        if (raw[i] == 'P' && raw[i + 1] == 'K' && raw[i + 2] == 1 && raw[i + 3] == 2)
            central = (int) i; // the last central record: the sample
    ASSERT_GT (central, 0);
    // Bytes 24 to 27 of a central record hold the unpacked size, lowest byte first, so 10, 0, 0, 0
    // states ten bytes. The entry's data stays as it was and unpacks to far more.
    raw[central + 24] = 10;
    raw[central + 25] = raw[central + 26] = raw[central + 27] = 0;
    lying.replaceWithData (bytes.getData(), bytes.getSize());
    EXPECT_TRUE (b.component->importPatchFile (lying));
    EXPECT_FALSE (Library::folder().getChildFile ("Samples/ok.wav").exists());
    // The excess shows only while the entry is being unpacked, when part of it may already be on
    // disk, so the folder must be free of partial files too.
    EXPECT_EQ (Library::folder().getChildFile ("Samples").getNumberOfChildFiles (juce::File::findFiles), 0)
        << "no .tmp file is left";
}

namespace
{
// The brackets balance, so the text is valid JSON and only its depth can be the reason for
// refusal. A depth of 2 gives {"modules":[[]]}.
juce::String deeplyNested (int depth)
{
    return "{\"modules\":" + juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth)
           + "}";
}

// A well-formed patch with distinct module ids, m0, m1 and so on, so that nothing but the number
// of modules can be objected to.
juce::String patchWithModules (int count)
{
    juce::StringArray modules;
    for (int i = 0; i < count; ++i)
        modules.add ("{\"id\":\"m" + juce::String (i) + "\",\"type\":\"lfo\"}");
    return "{\"modules\":[" + modules.joinIntoString (",") + "],\"cables\":[]}";
}

/** Sets the size the archive's central directory states for `name`, whatever the entry holds. */
void declareEntrySize (const juce::File& zip, const juce::String& name, juce::uint32 size)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (zip.loadFileAsData (bytes));
    auto* b = static_cast<juce::uint8*> (bytes.getData());
    bool found = false;
    // A central record has 46 fixed bytes, then the entry's name, whose length is at offset 28.
    // The bound keeps the fixed part inside the block, and comparing the name as well as the
    // signature picks the right record among several.
    for (size_t i = 0; i + 46 < bytes.getSize(); ++i)
        if (juce::ByteOrder::littleEndianInt (b + i) == 0x02014b50
            && juce::String::fromUTF8 ((const char*) b + i + 46, juce::ByteOrder::littleEndianShort (b + i + 28))
                   == name)
        {
            // Lowest byte first, as the format requires: 0xFFFFFFF0 is written as F0 FF FF FF. The
            // entry's local header and data are not changed.
            b[i + 24] = (juce::uint8) size;
            b[i + 25] = (juce::uint8) (size >> 8);
            b[i + 26] = (juce::uint8) (size >> 16);
            b[i + 27] = (juce::uint8) (size >> 24);
            found = true;
        }
    // Without a match the archive would be saved unaltered and the test would then check an
    // ordinary file. A failure here leaves only this helper; the calling test carries on.
    ASSERT_TRUE (found);
    zip.replaceWithData (bytes.getData(), bytes.getSize());
}
} // namespace

TEST (PatchImport, HostileContentIsRefusedOrLeftOutWithItsReasonAndTheProcessLives)
{
    Library library;
    Bridge b;
    library.snapshot(); // after the component's own first files
    const auto deep = deeplyNested (100000), huge = patchWithModules (600);
    const auto goodPatch = std::pair{juce::String ("good.json"), textBytes ("{\"name\":\"Good\",\"modules\":[]}")};

    // Refused whole: nothing is imported and nothing unpacked.
    struct Refused
    {
        const char* name;
        std::function<juce::File()> make;
    };
    // Writes the text as it is, without an archive, so the same limits are tested on the path for
    // plain patches.
    const auto plain = [&] (const char* name, const juce::String& text)
    {
        auto f = library.scratch.getChildFile (name);
        f.replaceWithText (text);
        return f;
    };
    const Refused refused[] = {
        {"bundle whose patch nests 100000 levels",
         [&]
         {
             return writeZip (library.scratch.getChildFile ("deep.kavel"),
                              {{"patch.json", textBytes (deep)}, {"Samples/a.wav", wavBytes (100)}});
         }},
        {"plain patch nesting 100000 levels", [&] { return plain ("deep.json", deep); }},
        {"bundle with 600 modules",
         [&]
         {
             return writeZip (library.scratch.getChildFile ("huge.kavel"),
                              {{"patch.json", textBytes (huge)}, {"Samples/a.wav", wavBytes (100)}});
         }},
        {"plain patch with 600 modules", [&] { return plain ("huge.json", huge); }},
    };
    for (const auto& c : refused)
    {
        // Made before the clock is read, so the cost of building the file is not charged to the
        // import.
        const auto file = c.make();
        // Processor time and not elapsed time, so that a busy machine does not fail the test. The
        // bound demands that oversized input is turned down early, not after long work.
        const auto cpu = tolva::kavel::test::processCpuSeconds();
        EXPECT_FALSE (b.component->importPatchFile (file)) << c.name;
        EXPECT_LT (tolva::kavel::test::processCpuSeconds() - cpu, 1.0) << c.name;
        EXPECT_TRUE (b.component->importedActJson.isEmpty()) << c.name;
        EXPECT_FALSE (Library::folder().getChildFile ("Samples/a.wav").exists()) << c.name;
        EXPECT_EQ (library.filesOutsideLibrary(), std::vector<juce::String>()) << c.name;
    }

    // A pack installs what is sound and says what it left out, and why.
    const auto pack = writeZip (library.scratch.getChildFile ("mixed.kavelpack"),
                                {{"pack.json", textBytes ("{\"id\":\"mixed\",\"name\":\"Mixed\"}")},
                                 goodPatch,
                                 {"deep.json", textBytes (deep)},
                                 {"huge.json", textBytes (huge)},
                                 {"Samples/big.wav", wavBytes (100)},
                                 {"Samples/ok.wav", wavBytes (100)}});
    // 4294967280 is 16 below the 32-bit limit. Held in a signed 32-bit number it would read as -16
    // and slip under any cap, so the message checked below must show the full positive value.
    declareEntrySize (pack, "Samples/big.wav", 0xFFFFFFF0u);
    ASSERT_TRUE (b.component->importPatchFile (pack));
    const auto answer = juce::JSON::parse (b.component->importedActJson);
    // Only good.json is left of the three patches.
    EXPECT_EQ (answer["patches"].size(), 1);
    const auto skippedText = juce::JSON::toString (answer["skipped"], true);
    EXPECT_TRUE (skippedText.contains ("Samples/big.wav: it declares 4294967280 bytes")) << skippedText;
    EXPECT_TRUE (skippedText.contains ("deep.json: The JSON nests deeper than")) << skippedText;
    EXPECT_TRUE (skippedText.contains ("huge.json: The patch has 600 modules")) << skippedText;
    // The list must name just what was left out, so a sample that was installed may not appear in
    // it.
    EXPECT_FALSE (skippedText.contains ("ok.wav")) << skippedText;
    const auto packFolder = KavelMainComponent::getPacksFolder (false).getChildFile ("mixed");
    EXPECT_TRUE (packFolder.getChildFile ("Samples/ok.wav").existsAsFile());
    EXPECT_FALSE (packFolder.getChildFile ("Samples/big.wav").exists());

    // A pack whose description nests too deep is a pack without a description, not a crash.
    const auto deepDescription = writeZip (library.scratch.getChildFile ("Deep Description.kavelpack"),
                                           {{"pack.json", textBytes (deep)}, goodPatch});
    EXPECT_TRUE (b.component->importPatchFile (deepDescription));
    // With the description unusable, the name falls back to the archive's file name without its
    // extension.
    EXPECT_EQ (juce::JSON::parse (b.component->importedActJson)["pack"]["name"].toString(), "Deep Description");

    // Pack files changed on disk afterwards: the listing leaves out what it cannot read safely.
    packFolder.getChildFile ("Patches/good.json").replaceWithText (deep);
    const auto listed = juce::JSON::parse (b.component->listInstalledPacks());
    // More than one pack is installed by now, so the entry is found by its id and not by position.
    for (const auto& p : *listed.getArray())
        if (p["id"] == juce::var ("mixed"))
            EXPECT_EQ (p["patches"].size(), 0);
    EXPECT_EQ (library.filesOutsideLibrary(), std::vector<juce::String>());
}

TEST (PatchImport, AnArchiveUnpacksToNoMoreThanItsExpansionRatioAllows)
{
    Library library;
    Bridge b;
    LimitsGuard limits;
    // 8388608 zero bytes. The size caps keep their usual values here, so this test is about the
    // ratio.
    const juce::MemoryBlock silence (8 << 20, true); // deflates a thousandfold
    const auto loud = wavBytes (200000);
    const auto bundle = writeZip (library.scratch.getChildFile ("bomb.kavel"),
                                  {{"patch.json", textBytes (deckPatch ({"bundle:Samples/zeros.wav"}))},
                                   {"Samples/zeros.wav", silence},
                                   {"Samples/tone.wav", loud}});
    // Checks the premise: even if the whole archive's size counted towards the allowance, the
    // silence would exceed it. Should the limit be raised far enough, the test stops here and does
    // not fail further down for an unclear reason.
    ASSERT_LT (bundle.getSize() * archiveLimits().maxExpansionRatio, (juce::int64) silence.getSize());
    EXPECT_TRUE (b.component->importPatchFile (bundle));
    const auto samples = Library::folder().getChildFile ("Samples");
    EXPECT_FALSE (samples.getChildFile ("zeros.wav").exists());
    // The tone comes after the refused entry, so refusing one sample must not end the unpacking of
    // those that follow.
    EXPECT_TRUE (samples.getChildFile ("tone.wav").existsAsFile()) << "audio deflates far less";
}
