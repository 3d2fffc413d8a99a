// The standalone program's command line and its single-instance hand-over.
#include "app/CommandLine.h"
#include "app/SingleInstance.h"
#include "webview/WebViewTestHelpers.h"

#include <gtest/gtest.h>

#include <future>

using namespace tolva::kavel;

namespace
{
struct PatchFolder
{
    PatchFolder()
    {
        // createTempFile picks an unused name and creates nothing, so the folder has to be made
        // before files can go into it.
        dir = juce::File::createTempFile ("patches");
        dir.createDirectory();
        dir.getChildFile ("with space.kavel").replaceWithText ("{}");
        dir.getChildFile ("LOUD.KAVEL").replaceWithText ("{}");
        dir.getChildFile ("pack.kavelpack").replaceWithText ("{}");
        dir.getChildFile ("old.act").replaceWithText ("{}");
        dir.getChildFile ("plain.json").replaceWithText ("{}");
        // A folder with an accepted extension: the name alone would pass, so this shows that the
        // parser also asks for a regular file.
        dir.getChildFile ("folder.kavel").createDirectory();
        dir.getChildFile ("-dash.kavel").replaceWithText ("{}");
    }
    ~PatchFolder() { dir.deleteRecursively(); }
    juce::String path (const char* name) const { return dir.getChildFile (name).getFullPathName(); }
    juce::File dir;
};
} // namespace

TEST (Standalone, AnArgumentNamesAnExistingPatchFileWithAnAcceptedExtension)
{
    PatchFolder p;
    // Each pair is an argument and the file name expected back. An empty name means no file was
    // accepted, because a default juce::File has an empty file name.
    const std::pair<juce::String, juce::String> cases[] = {
        {p.path ("with space.kavel"), "with space.kavel"},
        {"  \"" + p.path ("with space.kavel") + "\"  ", "with space.kavel"},
        {"'" + p.path ("old.act") + "'", "old.act"},
        {"file://" + p.path ("with space.kavel").replace (" ", "%20"), "with space.kavel"},
        {"FILE://" + p.path ("old.act"), "old.act"},
        {p.path ("LOUD.KAVEL"), "LOUD.KAVEL"},
        {p.path ("pack.kavelpack"), "pack.kavelpack"},
        {p.path ("plain.json"), ""},
        {p.path ("folder.kavel"), ""},
        {p.path ("missing.kavel"), ""},
        {"--audio-diag", ""},
        {"-dash.kavel", ""},
        {"", ""},
    };
    for (const auto& [argument, name] : cases)
        EXPECT_EQ (patchFileFromArgument (argument).getFileName(), name) << argument;
}

TEST (Standalone, ACommandLineGivesItsFirstPatchFileAndConsoleWordsMakeConsoleLaunches)
{
    PatchFolder p;
    // An unquoted path with a space in it is still found when it makes up the whole command line.
    EXPECT_EQ (patchFileFromCommandLine (p.path ("with space.kavel")).getFileName(), "with space.kavel");
    // The flag is passed over and the quotes hold the spaced path together. Both files exist and
    // are acceptable, so the result shows that the first one wins.
    EXPECT_EQ (
        patchFileFromCommandLine ("--flag \"" + p.path ("with space.kavel") + "\" " + p.path ("old.act")).getFileName(),
        "with space.kavel");
    // A tab separates arguments too, and an existing file with a refused extension does not end
    // the search.
    EXPECT_EQ (patchFileFromCommandLine (p.path ("plain.json") + "\t" + p.path ("old.act")).getFileName(), "old.act");
    EXPECT_EQ (patchFileFromCommandLine ("nothing here"), juce::File());

    // The console word may stand behind other arguments, as here in second place.
    EXPECT_TRUE (isConsoleLaunch ({"x", "--audio-diag"}));
    EXPECT_TRUE (isConsoleLaunch ({"--test-load"}));
    EXPECT_TRUE (isConsoleLaunch ({"--scan-plugin", "VST3"}));
    // The words are matched with their case, so this spelling is no console launch.
    EXPECT_FALSE (isConsoleLaunch ({"--Audio-Diag", "file.kavel"}));
}

TEST (Standalone, ALaterLaunchHandsItsMessageToTheFirstAndARelaunchWaitsForTheLock)
{
    const auto folder = juce::File::createTempFile ("instance");
    juce::StringArray received;
    {
        // Held by pointer so that the test can destroy this instance, and with it the lock, while
        // the relaunch below is waiting.
        auto first = std::make_unique<SingleInstance> (folder);
        ASSERT_EQ (first->start (
                       {}, [&] (const juce::String& m) { received.add (m); }, 0),
                   SingleInstance::Role::primary);

        // The later launch blocks while it waits for the answer, so it runs beside the message loop.
        auto later = std::async (std::launch::async,
                                 [&]
                                 {
                                     SingleInstance second (folder);
                                     return second.start ("\"/tmp/a patch.kavel\"", nullptr, 0);
                                 });
        // Pumping has to come before later.get(): that call blocks this thread, and with it the
        // loop that delivers the message.
        webview_test::pumpUntil ([&] { return received.size() == 1; });
        EXPECT_EQ (later.get(), SingleInstance::Role::handedOver);
        EXPECT_EQ (received.joinIntoString ("|"), "\"/tmp/a patch.kavel\"");

        // A relaunch does not hand over: it waits until the first instance has let go of the lock.
        auto relaunch = std::async (std::launch::async,
                                    [&]
                                    {
                                        SingleInstance next (folder);
                                        // A wait only a lock never let go reaches: the release below ends it.
                                        return next.start ({}, nullptr, 60000);
                                    });
        // Still waiting after 300 ms means the relaunch has neither handed over nor started beside
        // the first instance.
        EXPECT_EQ (relaunch.wait_for (std::chrono::milliseconds (300)), std::future_status::timeout);
        first.reset();
        EXPECT_EQ (relaunch.get(), SingleInstance::Role::primary);
        // The count is still one, so the relaunch sent no message on its way to becoming primary.
        EXPECT_EQ (received.size(), 1);
    }
    {
        // A relaunch whose predecessor never lets go starts anyway once its wait is over.
        SingleInstance stuck (folder);
        ASSERT_EQ (stuck.start ({}, nullptr, 0), SingleInstance::Role::primary);
        SingleInstance next (folder);
        // The wait of 200 runs out while stuck still holds the lock. The role then differs from
        // primary, which tells the caller that it runs without the lock.
        EXPECT_EQ (next.start ({}, nullptr, 200), SingleInstance::Role::alone);
    }
    // Deleted after both scopes have closed, when no instance of this test still uses the folder.
    folder.deleteRecursively();
}
