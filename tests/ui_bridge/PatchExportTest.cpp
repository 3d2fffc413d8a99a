// Patch export: sample file names, the counts the page sees before exporting, plain and bundled exports, and a
// bundle imported back into the library.
#include "ui_bridge/LibraryFixture.h"

using namespace library_test;
using bridge_test::Bridge;

namespace
{
// Builds patches whose deck tracks name sample files, passes them to the export natives and checks
// the counts, the written files and the archive entries. Patches go in as JSON text from
// deckPatch, and trackPaths reads the deck's paths back out of a result. Exports go through
// exportThroughChooser, which answers the save dialog with a chosen target and checks what was
// asked of it. Sample files live in the scratch folder of a Library that each exporting test makes
// first. A patch with samples to bundle becomes a zip archive, any other a plain text file.
juce::String deckPatch (const juce::StringArray& paths)
{
    juce::Array<juce::var> tracks;
    // The path is written through JSON::toString so that quotes and backslashes in it are escaped
    // before the text is parsed again.
    for (const auto& p : paths)
        tracks.add (juce::JSON::parse ("{\"id\":\"t\",\"filePath\":" + juce::JSON::toString (p) + "}"));
    juce::Array<juce::var> modules;
    modules.add (juce::JSON::parse ("{\"id\":\"deck\",\"type\":\"player\"}"));
    // The array element refers to a shared object, so setting the property here changes the module
    // already in the list.
    modules.getReference (0).getDynamicObject()->setProperty ("tracks", tracks);
    // Has tracks too but is no player. Its path must stay out of the counts, the bundle and the
    // paths read back, which the expected values below rely on.
    modules.add (
        juce::JSON::parse ("{\"id\":\"other\",\"type\":\"drums\",\"tracks\":[{\"filePath\":\"/etc/hostname\"}]}"));
    auto patch = juce::JSON::parse ("{\"name\":\"song\",\n\"gain\":0.5}");
    patch.getDynamicObject()->setProperty ("modules", modules);
    return juce::JSON::toString (patch);
}

juce::StringArray trackPaths (const juce::var& patch)
{
    juce::StringArray paths;
    // Visits the deck's tracks in patch order and keeps repeats, so the result can be compared
    // position by position.
    forEachDeckTrack (patch, [&] (juce::DynamicObject& t) { paths.add (t.getProperty ("filePath").toString()); });
    return paths;
}

/** Exports through the native with the save chooser answering `target`. */
juce::var exportThroughChooser (Bridge& b, const juce::File& target, const NativeArgs& args)
{
    ChooserStandIn chooser;
    chooser.answer = {target};
    const auto result = b.call ("exportActFile", args);
    // An expectation, not an assertion, because ASSERT macros cannot be used in a function that
    // returns a value. The check for an empty list below therefore has to guard the indexing.
    EXPECT_EQ (chooser.requests.size(), 1u);
    if (!chooser.requests.empty())
    {
        EXPECT_EQ (chooser.requests[0].title, "Export Kavel Patch (.kavel)");
        EXPECT_EQ (chooser.requests[0].filter, "*.kavel");
        EXPECT_TRUE (chooser.requests[0].save);
    }
    return result;
}
} // namespace

TEST (SampleNaming, HashesAndLegalNamesFollowTheirRules)
{
    EXPECT_EQ (sampleNameHash ("abc", 3, 3), "570bc051075f6e60");
    // The second argument counts bytes: C:\Audio\kick.wav has 17, each doubled backslash in the
    // source being one character. The third is the file's size, as the bundle test passes it.
    EXPECT_EQ (sampleNameHash ("C:\\Audio\\kick.wav", 17, 1000), "673eb18deeba2e82");
    EXPECT_EQ (sampleNameHash ("", 0, 0),
               juce::String::toHexString ((juce::int64) (1469598103934665603ll & 0x7fffffffffffffffll)));

    // Forbidden characters are dropped, not replaced, and the result is cut to 128 characters. The
    // cut spares a short extension: 124 + 4 for ".wav" and 117 + 11 for ".tenletters". The 13
    // characters of ".averylongext" are too long to be spared, so the first 128 characters remain.
    const std::pair<juce::String, juce::String> names[] = {
        {"a\"b#c@d,e;f:g<h>i*j^k|l?m\\n/o.wav", "abcdefghijklmno.wav"},
        {juce::String::repeatedString ("x", 200) + ".wav", juce::String::repeatedString ("x", 124) + ".wav"},
        {juce::String::repeatedString ("x", 200) + ".averylongext", juce::String::repeatedString ("x", 128)},
        {juce::String::repeatedString ("x", 200) + ".tenletters",
         juce::String::repeatedString ("x", 117) + ".tenletters"},
    };
    for (const auto& [given, legal] : names)
        EXPECT_EQ (legalSampleFileName (given), legal) << given;
}

TEST (PatchExport, InspectingCountsEachExistingSampleOnceAndEveryMissingPath)
{
    Library library;
    Bridge b;
    const auto a = library.scratch.getChildFile ("a.wav"), c = library.scratch.getChildFile ("c.wav");
    a.replaceWithData (wavBytes (100).getData(), 244);
    c.replaceWithText ("12345");
    // Two files exist: a.wav, named twice but counted once, and c.wav, together 244 + 5 = 249
    // bytes. The empty path and the factory sample count as neither found nor missing. The
    // absolute, the bundle: and the relative path are the three missing ones.
    const auto patch = deckPatch ({a.getFullPathName(), a.getFullPathName(), c.getFullPathName(), "", "factory:kick",
                                   "/nowhere/x.wav", "bundle:Samples/never.wav", "relative.wav"});
    const auto counts = b.call ("inspectExportBundle", argsOf ({patch}));
    EXPECT_EQ (juce::JSON::toString (counts, true), "{\"audioCount\": 2, \"totalBytes\": 249, \"missingCount\": 3}");
    // No argument, or text that does not parse, gives zero counts in the usual shape, so the page
    // gets the same three properties.
    EXPECT_EQ (juce::JSON::toString (b.call ("inspectExportBundle"), true),
               "{\"audioCount\": 0, \"totalBytes\": 0, \"missingCount\": 0}");
    EXPECT_EQ (juce::JSON::toString (b.call ("inspectExportBundle", argsOf ({"not json"})), true),
               "{\"audioCount\": 0, \"totalBytes\": 0, \"missingCount\": 0}");
}

TEST (PatchExport, ChosenNamesGetTheKavelExtensionAndPlainPatchesKeepThePagesText)
{
    Library library;
    Bridge b;
    // Whatever follows the last dot is taken as an extension and replaced, so "Song v1.2" loses
    // its ".2". A name that already ends in .kavel in any case is kept as it is.
    const std::pair<const char*, const char*> names[] = {{"My Patch", "My Patch.kavel"},
                                                         {"My.Patch", "My.kavel"},
                                                         {"Song v1.2", "Song v1.kavel"},
                                                         {"LOUD.KAVEL", "LOUD.KAVEL"}};
    // Only factory samples, or bundling off: the text as the page sent it, with CR LF line ends.
    const auto factoryOnly = deckPatch ({"factory:kick"});
    for (const auto& [chosen, written] : names)
    {
        const auto result =
            exportThroughChooser (b, library.scratch.getChildFile (chosen), argsOf ({"suggested", factoryOnly}));
        EXPECT_EQ (result["fileName"], juce::var (written)) << chosen;
        EXPECT_EQ (result["bundledAudioCount"], juce::var (0)) << chosen;
        EXPECT_EQ (fileText (library.scratch.getChildFile (written)), factoryOnly) << chosen;
    }
    const auto sample = library.scratch.getChildFile ("s.wav");
    sample.replaceWithData (wavBytes (100).getData(), 244);
    // Drops the patch's opening brace and puts a new start before it, ended by a bare LF. The text
    // then mixes LF and CR LF line ends and is still valid JSON.
    const auto text = "{\"a\":1,\n" + deckPatch ({sample.getFullPathName()}).substring (1);
    // The third argument turns bundling off, so the count is 0 although s.wav exists.
    const auto off = exportThroughChooser (b, library.scratch.getChildFile ("off"), argsOf ({"x", text, false}));
    EXPECT_EQ (off["bundledAudioCount"], juce::var (0));
    // Going through LF first keeps the line ends that are already CR LF from becoming CR CR LF.
    EXPECT_EQ (fileText (library.scratch.getChildFile ("off.kavel")),
               text.replace ("\r\n", "\n").replace ("\n", "\r\n"));

    // Too few arguments open no chooser; a cancelled chooser writes nothing.
    ChooserStandIn chooser;
    // Too few arguments answer false, while a cancelled chooser answers with a void value, so the
    // page can tell them apart.
    EXPECT_EQ (b.call ("exportActFile", argsOf ({"only a name"})), juce::var (false));
    EXPECT_TRUE (chooser.requests.empty());
    EXPECT_TRUE (b.call ("exportActFile", argsOf ({"x", text})).isVoid());
    ASSERT_EQ (chooser.requests.size(), 1u);
    // The chooser starts in the documents folder with the suggested name as given; the extension
    // is added after the choice.
    EXPECT_EQ (chooser.requests[0].start,
               juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("x"));
}

TEST (PatchExport, ABundleCarriesEachSampleOnceAndImportsBackIntoTheLibrary)
{
    Library library;
    Bridge b;
    const auto kickBytes = wavBytes (1000), snareBytes = wavBytes (1500, 700.0);
    library.scratch.getChildFile ("one").createDirectory();
    library.scratch.getChildFile ("two").createDirectory();
    // Both files are called kick.wav, so the hash in the entry name has to keep them apart. Their
    // contents differ, which lets the last check tell whose bytes came back.
    const auto kick = library.scratch.getChildFile ("one/kick.wav"),
               kick2 = library.scratch.getChildFile ("two/kick.wav");
    kick.replaceWithData (kickBytes.getData(), kickBytes.getSize());
    kick2.replaceWithData (snareBytes.getData(), snareBytes.getSize());
    const auto patch = deckPatch (
        {kick.getFullPathName(), kick2.getFullPathName(), kick.getFullPathName(), "factory:pad", "/nowhere/gone.wav"});

    const auto target = library.scratch.getChildFile ("bundle.kavel");
    // The export has to replace an existing file, leaving none of the old text.
    target.replaceWithText ("an older export");
    const auto result = exportThroughChooser (b, target, argsOf ({"bundle", patch}));
    EXPECT_EQ (result["fileName"], juce::var ("bundle.kavel"));
    EXPECT_EQ (result["bundledAudioCount"], juce::var (2));
    EXPECT_FALSE (target.getSiblingFile ("bundle.kavel.tmp").exists());

    // Entries: the patch, then one stored copy per distinct path in path order, named by the path's hash.
    juce::ZipFile zip (target);
    // Asserted because the entries are dereferenced by index below.
    ASSERT_EQ (zip.getNumEntries(), 3);
    const auto nameFor = [] (const juce::File& f)
    {
        // Hashes the full path with its length in UTF-8 bytes and the file's current size, so it
        // gives the right name only while the file exists.
        const auto path = f.getFullPathName();
        return "Samples/" + sampleNameHash (path.toRawUTF8(), path.getNumBytesAsUTF8(), (uint64_t) f.getSize())
               + "-kick.wav";
    };
    EXPECT_EQ (zip.getEntry (0)->filename, "patch.json");
    EXPECT_EQ (zip.getEntry (1)->filename, nameFor (kick));
    EXPECT_EQ (zip.getEntry (2)->filename, nameFor (kick2));
    EXPECT_NE (nameFor (kick), nameFor (kick2));
    std::unique_ptr<juce::InputStream> patchIn (zip.createStreamForEntry (0));
    const auto bundled = juce::JSON::parse (patchIn->readEntireStreamAsString());
    juce::StringArray expected;
    // The repeated kick points at the same entry as the first one. The factory sample and the
    // missing file keep their paths, so a missing sample does not stop the export.
    for (const auto& p : {"bundle:" + nameFor (kick), "bundle:" + nameFor (kick2), "bundle:" + nameFor (kick),
                          juce::String ("factory:pad"), juce::String ("/nowhere/gone.wav")})
        expected.add (p);
    EXPECT_EQ (trackPaths (bundled), expected);
    EXPECT_EQ (bundled["name"], juce::var ("song"));

    // Imported back: the samples land in the library by their entry's file name and the tracks point there.
    const auto kickName = nameFor (kick).substring (8), kick2Name = nameFor (kick2).substring (8);
    // With the originals gone, the imported tracks can be read only from the copies in the
    // library.
    kick.deleteFile();
    kick2.deleteFile();
    ASSERT_TRUE (b.component->importPatchFile (target));
    const auto samples = Library::folder().getChildFile ("Samples");
    const auto back = trackPaths (juce::JSON::parse (b.component->importedActJson));
    EXPECT_EQ (back[0], samples.getChildFile (kickName).getFullPathName());
    EXPECT_EQ (back[1], samples.getChildFile (kick2Name).getFullPathName());
    EXPECT_EQ (back[2], back[0]);
    juce::MemoryBlock restored;
    juce::File (back[1]).loadFileAsData (restored);
    // The second track is compared because its bytes differ from the first one's, so a mix-up of
    // the two kick.wav entries would show.
    EXPECT_EQ (restored, snareBytes);
}

TEST (PatchExport, AnArchiveThatCannotBeWrittenLeavesTheTargetUntouched)
{
    Library library;
    Bridge b;
    const auto sample = library.scratch.getChildFile ("s.wav");
    sample.replaceWithData (wavBytes (100).getData(), 244);
    const auto patch = deckPatch ({sample.getFullPathName()});
    const auto target = library.scratch.getChildFile ("keep.kavel");
    target.replaceWithText ("previous export");
    // The temporary file cannot be made: a folder that is not empty holds its name.
    target.getSiblingFile ("keep.kavel.tmp").getChildFile ("inside").create();
    // The failure gives a void answer, the same as a cancelled chooser, and the old file keeps its
    // text.
    EXPECT_TRUE (exportThroughChooser (b, target, argsOf ({"keep", patch})).isVoid());
    EXPECT_EQ (fileText (target), "previous export");
    // A target folder that does not exist fails the plain export too.
    EXPECT_TRUE (exportThroughChooser (b, library.scratch.getChildFile ("no/such/dir/x"), {"x", "{}"}).isVoid());
}
