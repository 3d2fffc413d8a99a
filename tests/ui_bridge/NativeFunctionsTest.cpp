// The native function table and the host, transport and system natives, called as the page calls them.
#include "ui_bridge/BridgeFixture.h"
#include "ui_bridge/PageEvents.h"
#include "ui_bridge/UpdateManager.h"

#include <set>

using namespace tolva::kavel;
using bridge_test::Bridge;

// Calls natives by name through a bridge and compares their answers with the state the engine, the
// hooks or a log file hold afterwards. The tests that call natives build their own Bridge, so
// engine state does not pass from one to the next, though the calls inside a test build on each
// other. Two further tests read the page's script sources as plain text and match the names found
// there against the native table and the event list, in both directions for events. Adding, moving
// or removing a native therefore means changing the table, the page's module and the counts and
// positions expected here together.
TEST (NativeFunctions, TableHasEveryNameOnceInRegistrationOrderAndThePageUsesOnlyThose)
{
    const auto table = nativeFunctionTable();
    // The size is asserted, not just expected, because the fixed positions 20 and 69 are read next
    // and would run past the end of a shorter table.
    ASSERT_EQ (table.size(), 83u);
    EXPECT_STREQ (table.front().name, "getHostInfo");
    EXPECT_STREQ (table[20].name, "syncGraph");
    EXPECT_STREQ (table[69].name, "uiHeartbeat");
    EXPECT_STREQ (table.back().name, "getCaptureStatus");
    std::set<std::string> names;
    // The set's insert reports false for a name it already holds, so a duplicate row fails under
    // its own name. The set is used again below to look up the names found in the scripts.
    for (const auto& row : table)
        EXPECT_TRUE (names.insert (row.name).second) << row.name;

    // The page's module lists the same names in the same order.
    const auto module = nativeNamesModuleSource();
    // Start of the previous match. Each search begins here, so a name listed too early in the
    // module is not found again and gives -1.
    int at = 0;
    for (const auto& row : table)
    {
        // The match includes the four-space indent, the key and the quoted value, so a name that
        // is merely part of a longer one does not count. The strict comparison below also needs
        // some text ahead of the first entry, since a match at position 0 would fail.
        const auto next = module.indexOf (at, juce::String ("    ") + row.name + " : \"" + row.name + "\"");
        ASSERT_GT (next, at) << row.name;
        at = next;
    }

    // Every native the page's scripts call by name is in the table.
    for (const auto& file : juce::File (KAVEL_SOURCE_DIR "/ui/js").findChildFiles (juce::File::findFiles, true, "*.js"))
    {
        const auto text = file.loadFileAsString();
        // Plain text search, comments included. A "native." followed by anything but a letter or
        // digit yields an empty name, which is not in the table and fails the check.
        for (int i = text.indexOf ("native."); i >= 0; i = text.indexOf (i + 1, "native."))
        {
            // Skips the seven characters of "native." and reads up to the first character that is
            // no letter or digit, so native.setBpm(90) gives setBpm.
            const auto name = text.substring (i + 7).initialSectionContainingOnly (
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
            EXPECT_TRUE (names.count (name.toStdString()) == 1) << file.getFileName() << " calls " << name;
        }
    }
}

TEST (NativeFunctions, EveryNativeCompletesOnceWithoutArgumentsAndUnbuiltOnesWithTheirFailureValue)
{
    Bridge plugin (true, false); // inside a plug-in "relaunchApp" starts nothing
    UpdateSettings closedPort;   // the update natives meet a refused connection, not the network
    closedPort.apiBase = "http://127.0.0.1:9";
    closedPort.defaultInstallerUrl = "http://127.0.0.1:9/setup.exe";
    closedPort.allowLoopbackHttp = true;
    // Must come before the loop, which calls the update natives along with all the others.
    updateManagerOf (plugin.engine).setSettings (closedPort);
    for (const auto& row : nativeFunctionTable())
    {
        const auto result = plugin.call (row.name);
        // A row with a null handler is answered from its failureValue. Two object values are equal
        // as juce::var only when they are the same object, so objects built separately are
        // compared by their JSON text instead.
        if (row.handler == nullptr)
            EXPECT_TRUE (result == row.failureValue()
                         || juce::JSON::toString (result) == juce::JSON::toString (row.failureValue()))
                << row.name;
        // Natives that report success through an "ok" property must not claim it when their
        // arguments are absent.
        if (result.isObject() && result.hasProperty ("ok"))
            EXPECT_FALSE ((bool) result["ok"]) << row.name;
    }
}

TEST (NativeFunctions, HostAndTransportNativesApplyTheirArgumentRules)
{
    Bridge b;
    // The native answers with the tempo in force: 300 is held to 165, a call without an argument
    // still answers 165, and the text "120" is read as a number.
    EXPECT_EQ ((double) b.call ("setBpm", {300}), 165.0);
    EXPECT_EQ ((double) b.call ("setBpm"), 165.0);
    EXPECT_EQ ((double) b.call ("setBpm", {"120"}), 120.0);
    EXPECT_EQ (b.engine.getTransport().bpm.load(), 120.0);

    // Values are clamped to 0..1, and text that is no number counts as 0. The native answers true
    // even when it had to change the value. The stored floats can be compared exactly because 0,
    // 0.25 and 1 have exact binary forms.
    const std::pair<juce::var, float> intensities[] = {{-1, 0.0f}, {2, 1.0f}, {"abc", 0.0f}, {0.25, 0.25f}};
    for (const auto& [given, stored] : intensities)
    {
        EXPECT_EQ (b.call ("setSpatialIntensity", {given}), juce::var (true));
        EXPECT_EQ (b.engine.getTransport().spatialIntensity.load(), stored) << given.toString();
    }
    b.call ("setSpatialEnabled", {false});
    EXPECT_FALSE (b.engine.getTransport().spatialEnabled.load());

    EXPECT_EQ (b.call ("setPlaying", {true}), juce::var (true));
    EXPECT_TRUE (b.engine.getTransport().playing.load());
    // The answer is the new state, not a success flag: a missing argument counts as false and
    // stops the transport.
    EXPECT_EQ (b.call ("setPlaying"), juce::var (false));
    EXPECT_FALSE (b.engine.getTransport().playing.load());

    // The chord arrives as one object; its three intervals give a note count of 3, with the root
    // kept separately as note 45.
    b.call ("setChord", {juce::JSON::parse (R"({"root":45,"intervals":[0,3,7]})")});
    EXPECT_EQ (b.engine.getTransport().chordRootNote.load(), 45);
    EXPECT_EQ (b.engine.getTransport().chordNoteCount.load(), 3);

    EXPECT_EQ (b.call ("setHostPatchState", {"{\"a\":1}"}), juce::var (true));
    EXPECT_EQ (b.call ("getHostPatchState"), juce::var ("{\"a\":1}"));
    // Without an argument the call still answers true but stores nothing, as the next read shows.
    EXPECT_EQ (b.call ("setHostPatchState"), juce::var (true));
    EXPECT_EQ (b.call ("getHostPatchState"), juce::var ("{\"a\":1}"));
    // A store that names the text it replaces happens only while the engine still holds it (the host restores
    // in between otherwise lose their state to a store begun before them).
    b.engine.setHostPatchState ("{\"restored\":1}");
    // The second argument is the text the caller believes is stored. Here the engine holds the
    // restored text, so the store is refused and that text stays; the next call names it correctly
    // and goes through.
    EXPECT_EQ (b.call ("setHostPatchState", {"{\"b\":1}", "{\"a\":1}"}), juce::var (false));
    EXPECT_EQ (b.call ("getHostPatchState"), juce::var ("{\"restored\":1}"));
    EXPECT_EQ (b.call ("setHostPatchState", {"{\"a\":1}", "{\"restored\":1}"}), juce::var (true));
    EXPECT_EQ (b.call ("getHostPatchState"), juce::var ("{\"a\":1}"));
    // Text the host would hand back to a restore that refuses it is refused at once.
    const auto deep = juce::String::repeatedString ("[", 100000) + juce::String::repeatedString ("]", 100000);
    // The brackets balance, so this is well-formed JSON and is not refused for its syntax. The
    // refusal must leave the earlier text in place.
    EXPECT_EQ (b.call ("setHostPatchState", {deep}), juce::var (false));
    EXPECT_EQ (b.call ("getHostPatchState"), juce::var ("{\"a\":1}"));

    const auto info = b.call ("getHostInfo");
    // Compared as one line of text, which pins the order of the properties as well as their
    // values.
    EXPECT_EQ (juce::JSON::toString (info, true), "{\"isPlugin\": false, \"isFx\": false}");
}

TEST (NativeFunctions, EditorSizeAndResizeFollowTheEditionAndTheHooks)
{
    Bridge standalone;
    // Shared by both bridges below. The standalone one must add nothing, so the final comparison
    // sees the plug-in's calls alone.
    std::vector<juce::Point<int>> resized;
    standalone.component->resizeEditorHook = [&] (int w, int h) { resized.push_back ({w, h}); };
    EXPECT_EQ (standalone.call ("resizeEditor", {1200.5, 700.5}), juce::var (true));
    EXPECT_TRUE (resized.empty()); // not a plug-in
    const auto size = standalone.call ("getEditorSize");
    // No size hook is set on this bridge, so these are the size it reports by itself; the plug-in
    // below answers with its hook's 1000 by 700.
    EXPECT_EQ ((int) size["w"], 1440);
    EXPECT_EQ ((int) size["h"], 900);

    Bridge plugin (true, false);
    plugin.component->resizeEditorHook = [&] (int w, int h) { resized.push_back ({w, h}); };
    plugin.component->getEditorSizeHook = [] { return juce::Point<int> (1000, 700); };
    // A width without a height never reaches the hook, which is why two sizes are expected from
    // three calls.
    plugin.call ("resizeEditor", {1200});
    plugin.call ("resizeEditor", {1200.5, 700.5});
    plugin.call ("resizeEditor", {-2.5, "701.4"});
    // Halves round away from zero: 1200.5 becomes 1201 and -2.5 becomes -3. The text "701.4" is
    // read as a number and rounds to 701. A negative width reaches the hook as it is.
    const std::vector<juce::Point<int>> expected{{1201, 701}, {-3, 701}};
    EXPECT_EQ (resized, expected);
    EXPECT_EQ ((int) plugin.call ("getEditorSize")["w"], 1000);

    const auto hardware = plugin.call ("getHardwareInfo");
    // Inside a plug-in the host owns the devices, so a fixed device name and an empty MIDI input
    // list are reported, while the buffer size comes from the engine.
    EXPECT_EQ (hardware["audioDevice"], juce::var ("DAW Host"));
    EXPECT_EQ (hardware["midiInputs"].size(), 0);
    EXPECT_EQ ((int) hardware["bufferSize"], plugin.engine.getBlockSize());
}

TEST (NativeFunctions, OpenExternalUrlHandsOnlyPlainWebAddressesToTheOpenerAsOneArgument)
{
    // A stand-in opener on PATH records each argument it gets on a line of its own.
    const auto dir = juce::File::createTempFile ("opener");
    dir.createDirectory();
    const auto log = dir.getChildFile ("opened.txt");
    const auto opener = dir.getChildFile ("xdg-open");
    // Quoting "$@" keeps each argument whole, so an address split on its way here would show up as
    // several lines. The last parameter forces LF line ends, because a CR after /bin/sh would
    // become part of the interpreter's name.
    opener.replaceWithText ("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.getFullPathName()
                                + "'; done\n",
                            false, false, "\n");
    opener.setExecutePermission (true);
    const auto oldPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    ::setenv ("PATH", (dir.getFullPathName() + ":" + oldPath).toRawUTF8(), 1);

    Bridge b;
    // Outer spaces are trimmed before the check, and the scheme must be lower-case http or https.
    // Inside the address, spaces, quotes, backticks, dollar signs and control characters are
    // refused, while & ; and | pass and must arrive unchanged.
    const std::pair<juce::String, bool> cases[] = {
        {"  https://example.com/a?b=1&c=2;d|e  ", true},
        {"http://example.com/", true},
        {"ftp://example.com/", false},
        {"HTTPS://example.com/", false},
        {"mailto:someone@example.com", false},
        {"file:///etc/passwd", false},
        {"/relative", false},
        {"https://example.com/a b", false},
        {"https://example.com/\"quoted\"", false},
        {"https://example.com/'single'", false},
        {"https://example.com/`id`", false},
        {"https://example.com/$(id)", false},
        {"https://example.com/\nsecond", false},
        {"https://example.com/\x7f", false},
    };
    for (const auto& [address, opens] : cases)
        EXPECT_EQ ((bool) b.call ("openExternalUrl", {address}), opens) << address;
    EXPECT_EQ (b.call ("openExternalUrl"), juce::var (false));

    // Each opener runs in a process of its own: wait until both accepted addresses are written.
    juce::StringArray opened;
    webview_test::pumpUntil (
        [&]
        {
            // The whole log is read again on each pass, so the lines from the pass before must go
            // first.
            opened.clear();
            // Without trimEnd the line end after the first address would add an empty second entry
            // and end the wait too early.
            opened.addLines (log.loadFileAsString().trimEnd());
            return opened.size() >= 2;
        });
    // The two processes may finish in either order. Sorted, "http:" comes before "https:" because
    // the colon precedes the letter s.
    opened.sort (false);
    EXPECT_EQ (opened.joinIntoString ("|"), "http://example.com/|https://example.com/a?b=1&c=2;d|e");

    ::setenv ("PATH", oldPath.toRawUTF8(), 1);
    dir.deleteRecursively();
}

TEST (PageEvents, ScanProgressAsksForAListRefreshOnMultiplesOfItsIntervalAndAtTheEnd)
{
    for (const int interval : {pageScanListInterval, startupScanListInterval})
    {
        std::vector<int> refreshed;
        // Count 0 is a multiple of both intervals but must not ask for a refresh, so it is missing
        // from the expected lists.
        for (int count = 0; count <= 30; ++count)
            if (scanProgressPayload ("scanning", count, false, interval).hasProperty ("refreshList"))
                refreshed.push_back (count);
        // Any interval other than 12 is checked against the multiples of 15, so changing either
        // constant means changing these lists.
        const auto expected = interval == 12 ? std::vector<int> ({12, 24}) : std::vector<int> ({15, 30});
        EXPECT_EQ (refreshed, expected);
    }
    // 7 is no multiple of 12; the refresh is asked for because the scan is done.
    const auto last = scanProgressPayload ("done", 7, true, 12);
    EXPECT_EQ (juce::JSON::toString (last, true),
               "{\"status\": \"done\", \"count\": 7, \"done\": true, \"refreshList\": true}");
}

namespace
{
// What the page's scripts name after a prefix that starts a word: native.X, call ("X" or on ("X".
std::set<std::string> namesAfter (const juce::String& text, const juce::String& prefix)
{
    std::set<std::string> found;
    // The character before the prefix must not continue a word. Otherwise "alternative.x" would
    // count for "native." and "button (" for "on (".
    for (int i = text.indexOf (prefix); i >= 0; i = text.indexOf (i + 1, prefix))
        if (i == 0 || !(juce::CharacterFunctions::isLetterOrDigit (text[i - 1]) || text[i - 1] == '_'))
            found.insert (
                text.substring (i + prefix.length())
                    .initialSectionContainingOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
                    .toStdString());
    // Left behind where the prefix is followed by something other than a letter or digit.
    found.erase ("");
    return found;
}

juce::String pageScripts()
{
    juce::String all;
    // The line end after each file keeps the last word of one from joining the first word of the
    // next.
    for (const auto& file : juce::File (KAVEL_SOURCE_DIR "/ui/js").findChildFiles (juce::File::findFiles, true, "*.js"))
        all << file.loadFileAsString() << "\n";
    return all;
}
} // namespace

TEST (NativeFunctions, ThePageCallsEveryNativeAndHandlesEveryEventButTheListedOnes)
{
    // Natives the page has no control for, and why.
    const std::map<std::string, const char*> notCalled{
        {"setHostPatchState", "the plug-in's patch storage in the engine belongs to the host-state piece of the page"},
        {"getPluginState", "hosted plug-in states are captured with the host patch state, by the same piece"},
        {"startVideoRecording", "video capture has no page control: the capture back end records nothing here"},
        {"stopVideoRecording", "as startVideoRecording"},
        {"setWindowAspectPreset", "window aspect presets belong with video capture"},
        {"getCaptureStatus", "reports video capture only"},
    };
    const auto scripts = pageScripts();
    // The scripts reach natives in two ways, as native.X and as call ("X"), and either one counts
    // as a call.
    auto called = namesAfter (scripts, "native.");
    for (const auto& name : namesAfter (scripts, "call (\""))
        called.insert (name);
    for (const auto& row : nativeFunctionTable())
    {
        const bool excepted = notCalled.count (row.name) == 1;
        EXPECT_TRUE (called.count (row.name) == 1 || excepted) << "the page never calls " << row.name;
    }
    // An excuse must name an existing row, so removing or renaming a native means updating the
    // list above too.
    for (const auto& [name, why] : notCalled)
        EXPECT_TRUE (std::any_of (nativeFunctionTable().begin(), nativeFunctionTable().end(),
                                  [&] (const auto& row) { return name == row.name; }))
            << name << " is not a native";

    // Every event is handled, and names only events the native side sends.
    const auto handled = namesAfter (scripts, "on (\"");
    // Compared both ways: an event without a handler fails in the first loop, a handler without an
    // event in the second.
    std::set<std::string> events (pageEventNames.begin(), pageEventNames.end());
    for (const auto& name : events)
        EXPECT_EQ (handled.count (name), 1u) << "the page never handles " << name;
    for (const auto& name : handled)
        EXPECT_EQ (events.count (name), 1u) << "the page listens for " << name << ", which is never sent";

    // The list is the native side's: every event it sends is in it.
    for (const auto& file :
         juce::File (KAVEL_SOURCE_DIR "/ui_bridge").findChildFiles (juce::File::findFiles, false, "*.cpp"))
        for (const auto& name : namesAfter (file.loadFileAsString(), "sendPageEvent (\""))
            EXPECT_EQ (events.count (name), 1u) << file.getFileName() << " sends " << name << ", missing from the list";
}
