// The standalone program's console modes, run as the program itself: the scanner child's marked XML,
// the load test's "[TEST]" lines and the audio diagnostic's "[DIAG]" lines.
#include "HostingTestSupport.h"

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
// The exit code stays at -1 when the program cannot be started or has to be killed, so a check for
// 0 fails in both cases.
struct Run
{
    juce::String output;
    int exitCode = -1;
};

/** Runs the program with these arguments; it shares this run's HOME, so it reads the same catalogue. */
Run runProgram (const juce::StringArray& args, int timeoutMs = 30000)
{
    juce::ChildProcess child;
    juce::StringArray argv{KAVEL_APP_PATH};
    argv.addArray (args);
    Run run;
    if (!child.start (argv, juce::ChildProcess::wantStdOut))
        return run;
    // Reading comes before waiting: a child that fills the output pipe would otherwise block on
    // its write and never finish.
    run.output = child.readAllProcessOutput(); // returns at end of output, also when the child dies
    if (!child.waitForProcessToFinish (timeoutMs))
        child.kill();
    else
        run.exitCode = (int) child.getExitCode();
    return run;
}
} // namespace

TEST (ConsoleModes, TheScannerChildPrintsItsDescriptionsBetweenTheMarkers)
{
    const auto run = runProgram ({"--scan-plugin", "VST3", probeBundle().getFullPathName()});
    EXPECT_EQ (run.exitCode, 0);
    EXPECT_TRUE (run.output.startsWith ("\n<<<TOLVA_SCAN_BEGIN>>>\n")) << run.output;
    EXPECT_TRUE (run.output.endsWith ("\n<<<TOLVA_SCAN_END>>>\n")) << run.output;
    // Cuts out the text between the markers. parseXML returns null for text it cannot parse, hence
    // the fatal check before the pointer is used.
    const auto xml = juce::parseXML (run.output.fromFirstOccurrenceOf ("<<<TOLVA_SCAN_BEGIN>>>", false, false)
                                         .upToFirstOccurrenceOf ("<<<TOLVA_SCAN_END>>>", false, false)
                                         .trim());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "SCANRESULT");
    ASSERT_EQ (xml->getNumChildElements(), 1);
    juce::PluginDescription d;
    ASSERT_TRUE (d.loadFromXml (*xml->getChildElement (0)));
    EXPECT_EQ (d.name, "Hosting Probe");

    // The format name must match exactly: lower-case "vst3" gives an empty result for the same
    // bundle, as does a different format. Finding nothing still counts as success, with exit code
    // 0.
    for (const auto& other : {juce::StringArray{"--scan-plugin", "vst3", probeBundle().getFullPathName()},
                              juce::StringArray{"--scan-plugin", "AudioUnit", probeBundle().getFullPathName()}})
    {
        const auto empty = runProgram (other);
        EXPECT_EQ (empty.exitCode, 0);
        EXPECT_TRUE (empty.output.contains ("<SCANRESULT/>")) << empty.output;
    }

    // A scan that dies midway leaves no end marker, and that absence is how a reader can tell a
    // broken scan from an empty one.
    const auto crash = runProgram ({"--scan-plugin", "VST3", testPlugin ("Crashing.vst3").getFullPathName()});
    EXPECT_FALSE (crash.output.contains ("<<<TOLVA_SCAN_END>>>"));
}

TEST (ConsoleModes, TheLoadTestReportsEachMatchingPluginOrThatNoneMatched)
{
    // A copy of the working entry with another name, a path that does not exist and other ids, so
    // that it stands as a second plugin whose load fails.
    auto broken = probeDescription();
    broken.name = "Hosting Probe Gone";
    broken.fileOrIdentifier = "/nowhere/Gone.vst3";
    broken.uniqueId = broken.deprecatedUid = 99;
    const auto id = writeCatalogue ({probeDescription(), broken});

    // The odd capitals show that matching ignores case, and both names contain the text. One
    // failed load does not change the exit code.
    const auto run = runProgram ({"--test-load", "hosting PROBE"});
    EXPECT_EQ (run.exitCode, 0);
    // Trimming the end first keeps the final newline from adding an empty third line.
    const auto lines = juce::StringArray::fromLines (run.output.trimEnd());
    ASSERT_EQ (lines.size(), 2) << run.output;
    EXPECT_TRUE (lines[0].startsWith ("[TEST] Hosting Probe (VST3) id=" + id + " -> OK! params=")) << lines[0];
    EXPECT_TRUE (lines[0].endsWith (" editor=NONE") || lines[0].contains (" editor=100x300")) << lines[0];
    EXPECT_TRUE (lines[1].startsWith ("[TEST] Hosting Probe Gone (VST3) id=")) << lines[1];
    EXPECT_TRUE (lines[1].contains (" -> FAILED: ")) << lines[1];

    const auto none = runProgram ({"--test-load", "zzz"});
    EXPECT_EQ (none.exitCode, 0);
    EXPECT_EQ (none.output, "[TEST] No plugin matching: zzz\n");
}

TEST (ConsoleModes, TheAudioDiagnosticReportsTheDeviceAndTheEnginesMeters)
{
    // Without a catalogue no plugin is known, which is why both ids on the last line are expected
    // to be empty.
    PluginHostManager::getKnownPluginsFile().deleteFile();
    const auto run = runProgram ({"--audio-diag"}, 60000);
    EXPECT_EQ (run.exitCode, 0);
    const auto lines = juce::StringArray::fromLines (run.output.trimEnd());
    ASSERT_GE (lines.size(), 3) << run.output;
    EXPECT_TRUE (lines[0].startsWith ("[DIAG] AudioDevice: ")) << run.output;
    // The leading newline ties the match to the start of a line after the first.
    EXPECT_TRUE (run.output.contains ("\n[DIAG] CPU=")) << run.output;
    EXPECT_TRUE (run.output.contains ("\n[DIAG] LumoHarmony playhead=")) << run.output;
    EXPECT_TRUE (lines[lines.size() - 1] == "[DIAG] Lumo VST3 id= Absynth 6 VST3 id=") << run.output;
    // Anything else the program wrote to standard output would lack the prefix and fail here.
    for (const auto& line : lines)
        EXPECT_TRUE (line.startsWith ("[DIAG] ")) << line;
}
