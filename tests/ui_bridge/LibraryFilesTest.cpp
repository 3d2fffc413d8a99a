// The library files: each save native writes its file whole, with CR LF line ends, and the virtual file or
// "loadSavedActs" reads back what was written.
#include "ui_bridge/LibraryFixture.h"

using namespace library_test;
using bridge_test::Bridge;

TEST (LibraryFiles, EverySaveIsReadBackThroughItsVirtualFileWithCrLfLineEnds)
{
    Library library;
    Bridge b;
    const std::tuple<const char*, const char*, const char*> files[] = {
        {"saveSavedActs", "SavedPatches.json", "/__kavel/saved-patches.json"},
        {"saveImportedPatches", "ImportedPatches.json", "/__kavel/imported-patches.json"},
        {"saveFavorites", "Favorites.json", "/__kavel/favorites.json"},
        {"saveGlobalMidiMappings", "MidiMappings.json", "/__kavel/midi-mappings.json"},
        {"saveLastSession", "LastSession.json", "/__kavel/last-session.json"},
    };
    for (const auto& [native, name, virtualName] : files)
    {
        // A bare LF gains its CR, an existing CR LF is not doubled, non-ASCII text stays UTF-8 without a BOM.
        const juce::String text =
            juce::String ("[\"a\",\n\"b\",\r\n\"") + juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")) + "\"]";
        EXPECT_EQ (b.call (native, {text}), juce::var (true)) << native;
        const auto stored = fileText (Library::file (name));
        EXPECT_EQ (stored, juce::String ("[\"a\",\r\n\"b\",\r\n\"")
                               + juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")) + "\"]")
            << native;
        EXPECT_EQ (b.serve (virtualName), stored.toStdString()) << native;

        // Without an argument nothing is touched; an empty text writes an empty file.
        EXPECT_EQ (b.call (native), juce::var (false)) << native;
        EXPECT_EQ (fileText (Library::file (name)), stored) << native;
        EXPECT_EQ (b.call (native, {""}), juce::var (true)) << native;
        EXPECT_EQ (Library::file (name).getSize(), 0) << native;
    }
    EXPECT_EQ (b.call ("saveSavedActs", argsOf ({"[1]"})), juce::var (true));
    EXPECT_EQ (b.call ("loadSavedActs"), juce::var ("[1]"));
    // No temporary file is left beside the library files.
    EXPECT_EQ (Library::folder().findChildFiles (juce::File::findFiles, false, "*").size(), 5);
}

TEST (LibraryFiles, ASaveWithoutArgumentsCreatesNoFolderAndAFailedSaveKeepsTheOldFile)
{
    Library library;
    Bridge b;
    EXPECT_EQ (b.call ("saveFavorites"), juce::var (false));
    EXPECT_FALSE (Library::folder().exists());

    EXPECT_EQ (b.call ("saveFavorites", argsOf ({"[\"kept\"]"})), juce::var (true));
    // A target that cannot be replaced (a folder in its place) fails and leaves everything else as it was.
    Library::file ("LastSession.json").createDirectory();
    EXPECT_EQ (b.call ("saveLastSession", {"{}"}), juce::var (false));
    EXPECT_TRUE (Library::file ("LastSession.json").isDirectory());
    EXPECT_EQ (fileText (Library::file ("Favorites.json")), "[\"kept\"]");
}

TEST (LibraryFiles, SavedPatchesAreReadFromTheOlderLocationsUntilTheFirstSaveAndOnlyBelowSixtyFourKilobytes)
{
    Library library;
    Bridge b;
    EXPECT_EQ (b.call ("loadSavedActs"), juce::var ("[]"));

    const auto oldest = appData().getChildFile ("Tolva Audio/Acts/SavedActs.json");
    oldest.create();
    oldest.replaceWithText ("[\"oldest\"]");
    EXPECT_EQ (b.call ("loadSavedActs"), juce::var ("[\"oldest\"]"));
    EXPECT_EQ (b.call ("saveSavedActs", argsOf ({"[\"new\"]"})), juce::var (true));
    EXPECT_EQ (b.call ("loadSavedActs"), juce::var ("[\"new\"]"));
    EXPECT_TRUE (oldest.existsAsFile()) << "older libraries are never deleted";

    const std::pair<int, bool> sizes[] = {{65535, true}, {65536, false}};
    for (const auto& [size, loads] : sizes)
    {
        const auto text = "[\"" + juce::String::repeatedString ("x", size - 4) + "\"]";
        ASSERT_EQ (b.call ("saveSavedActs", argsOf ({text})), juce::var (true));
        ASSERT_EQ (Library::file ("SavedPatches.json").getSize(), size);
        EXPECT_EQ (b.call ("loadSavedActs").toString(), loads ? text : juce::String ("[]")) << size;
        EXPECT_EQ (b.serve ("/__kavel/saved-patches.json")->size(), (size_t) size) << "served in full";
    }
}

TEST (LibraryFiles, TextNestedTooDeepIsNeitherSavedNorServed)
{
    Library library;
    Bridge b;
    const auto deep = juce::String::repeatedString ("[", 100000) + juce::String::repeatedString ("]", 100000);
    EXPECT_EQ (b.call ("saveFavorites", {"[\"kept\"]"}), juce::var (true));
    EXPECT_EQ (b.call ("saveFavorites", {deep}), juce::var (false));
    EXPECT_EQ (fileText (Library::file ("Favorites.json")), "[\"kept\"]");

    // Written by something else: the page gets the empty list, as for a file it could not read.
    Library::file ("Favorites.json").replaceWithText (deep);
    Library::file ("SavedPatches.json").replaceWithText (juce::String::repeatedString ("{\"a\":", 30000));
    EXPECT_EQ (b.serve ("/__kavel/favorites.json"), "[]");
    EXPECT_EQ (b.serve ("/__kavel/saved-patches.json"), "[]");
    EXPECT_EQ (b.call ("loadSavedActs"), juce::var ("[]"));
}
