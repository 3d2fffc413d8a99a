// Scanning plug-in files in child processes of the program: found plug-ins join the catalogue and its
// file, files whose child crashes, hangs or finds nothing are blacklisted, the program's own are skipped.
#include "HostingTestSupport.h"

#include <chrono>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
struct Report
{
    juce::String message;
    int count;
    bool finished;
};

/** A folder of plug-in bundles to scan, under this run's HOME. */
struct ScanFolder
{
    ScanFolder()
    {
        dir = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                  .getChildFile ("scan-" + juce::Uuid().toString());
        dir.createDirectory();
    }
    ~ScanFolder() { dir.deleteRecursively (false); }

    void copy (const char* bundle) { EXPECT_TRUE (testPlugin (bundle).copyDirectoryTo (dir.getChildFile (bundle))); }
    juce::String path (const char* bundle) const { return dir.getChildFile (bundle).getFullPathName(); }

    void addGarbage (const char* name)
    {
        auto so = dir.getChildFile (juce::String (name) + ".vst3/Contents/x86_64-linux/" + name + ".so");
        so.getParentDirectory().createDirectory();
        juce::MemoryBlock noise (4096);
        juce::Random r (7);
        r.fillBitsRandomly (noise.getData(), noise.getSize());
        so.replaceWithData (noise.getData(), noise.getSize());
    }

    juce::File dir;
};

void prepareToScan (PluginHostManager& manager, const ScanFolder& folder)
{
    manager.scanningAllowed = true;
    manager.searchPathOverride = juce::FileSearchPath (folder.dir.getFullPathName());
    manager.scannerExecutable = juce::File (KAVEL_APP_PATH);
}

std::vector<Report> scanAndWait (PluginHostManager& manager)
{
    std::vector<Report> reports;
    manager.scanPluginsAsync (
        [&reports] (const juce::String& m, int c, bool f) {
            reports.push_back ({m, c, f});
        },
        false);
    EXPECT_TRUE (pumpUntil ([&] { return !reports.empty() && reports.back().finished; }, 60000));
    return reports;
}
} // namespace

TEST (PluginScan, FindsAGoodPluginBlacklistsBrokenFilesAndSkipsOurOwn)
{
    PluginHostManager::getKnownPluginsFile().deleteFile();
    ScanFolder folder;
    folder.copy ("Hosting Probe.vst3");
    folder.copy ("Crashing.vst3");
    folder.addGarbage ("Garbage");
    const juce::File ownFx (KAVEL_OWN_FX_VST3);
    if (ownFx.isDirectory())
        ownFx.createSymbolicLink (folder.dir.getChildFile ("Kavel FX.vst3"), true);

    {
        PluginHostManager manager;
        prepareToScan (manager, folder);
        const auto reports = scanAndWait (manager);
        EXPECT_FALSE (manager.isScanning());

        // Three files examined (our own is never started): reports after the second and the third.
        ASSERT_EQ (reports.size(), 3u);
        EXPECT_TRUE (reports[0].message.startsWith ("VST3 (2/3): ")) << reports[0].message;
        EXPECT_TRUE (reports[1].message.startsWith ("VST3 (3/3): ")) << reports[1].message;
        EXPECT_FALSE (reports[0].finished || reports[1].finished);
        EXPECT_EQ (reports[2].message, "Scan complete (1 plugins)");
        EXPECT_EQ (reports[2].count, 1);

        const auto list = manager.getKnownPluginsJson();
        ASSERT_EQ (list.size(), 1);
        EXPECT_EQ (list[0]["name"].toString(), "Hosting Probe");
        EXPECT_EQ (list[0]["manufacturer"].toString(), "Kavel Test Bench");
    }

    const auto xml = juce::parseXML (PluginHostManager::getKnownPluginsFile());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "KNOWNPLUGINS");
    juce::StringArray blacklisted, plugins;
    for (auto* e : xml->getChildIterator())
        (e->hasTagName ("BLACKLISTED") ? blacklisted : plugins)
            .add (e->hasTagName ("BLACKLISTED") ? e->getStringAttribute ("id") : e->getStringAttribute ("name"));
    blacklisted.sort (false);
    EXPECT_EQ (plugins.joinIntoString ("|"), "Hosting Probe");
    EXPECT_EQ (blacklisted.joinIntoString ("|"), folder.path ("Crashing.vst3") + "|" + folder.path ("Garbage.vst3"));

    // A later run starts from the file: nothing is examined again, the only report is the last.
    PluginHostManager again;
    EXPECT_EQ (again.getCatalogueSize(), 1);
    prepareToScan (again, folder);
    const auto second = scanAndWait (again);
    ASSERT_EQ (second.size(), 1u);
    EXPECT_EQ (second[0].message, "Scan complete (1 plugins)");
    EXPECT_TRUE (second[0].finished);
}

TEST (PluginScan, AHangingChildIsKilledAtTheTimeLimitAndItsFileBlacklisted)
{
    PluginHostManager::getKnownPluginsFile().deleteFile();
    ScanFolder folder;
    folder.copy ("Hanging.vst3");
    PluginHostManager manager;
    prepareToScan (manager, folder);
    manager.childTimeLimitMs = 1000;

    // The child never ends by itself: only its kill at the limit ends the scan within the wait's outer limit.
    const auto reports = scanAndWait (manager);
    ASSERT_FALSE (reports.empty());
    EXPECT_EQ (reports.back().message, "Scan complete (0 plugins)");
    const auto text = PluginHostManager::getKnownPluginsFile().loadFileAsString();
    EXPECT_TRUE (text.contains ("BLACKLISTED")) << text;
}

TEST (PluginScan, ASecondRequestDuringAScanIsDroppedAndAPluginHostOnlyReportsTheCache)
{
    PluginHostManager::getKnownPluginsFile().deleteFile();
    ScanFolder folder;
    folder.copy ("Hanging.vst3");
    int firstCalls = 0, secondCalls = 0;
    auto manager = std::make_unique<PluginHostManager>();
    prepareToScan (*manager, folder);
    manager->childTimeLimitMs = 120000; // waiting for it would outlast the bound below by far
    manager->scanPluginsAsync ([&] (const juce::String&, int, bool) { ++firstCalls; }, false);
    manager->scanPluginsAsync ([&] (const juce::String&, int, bool) { ++secondCalls; }, false);
    EXPECT_TRUE (manager->isScanning());
    pumpUntil ([] { return false; }, 200);

    // Going away mid-scan kills the child within a poll and reports nothing more, not even the end.
    const auto start = std::chrono::steady_clock::now();
    manager.reset();
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (30));
    pumpUntil ([] { return false; }, 100);
    EXPECT_EQ (firstCalls, 0);
    EXPECT_EQ (secondCalls, 0);
    EXPECT_FALSE (PluginHostManager::getKnownPluginsFile().loadFileAsString().contains ("BLACKLISTED"));

    writeProbeCatalogue();
    PluginHostManager inHost; // scanningAllowed stays off, as in a plug-in
    std::vector<Report> reports;
    inHost.scanPluginsAsync ([&] (const juce::String& m, int c, bool f) { reports.push_back ({m, c, f}); }, false);
    ASSERT_EQ (reports.size(), 1u);
    EXPECT_EQ (reports[0].message, "Using cached plugin list (1 plugins)");
    EXPECT_TRUE (reports[0].finished);
    EXPECT_FALSE (inHost.isScanning());
}
