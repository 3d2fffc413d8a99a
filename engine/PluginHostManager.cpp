/*
 * Keeps a catalogue of installed plug-ins, fills it by scanning, and creates instances and editor
 * windows from it. A scan runs on its own thread, which starts up to four workers; each examines
 * one file at a time in a child process, so a plug-in that crashes takes only that child down.
 * Results gather in the ScanRun's list, are copied into the catalogue and are written to the file
 * the constructor reads back. Where both locks are needed, scanListMutex is taken before
 * catalogueLock. The shared alive flag lets scan threads and queued messages notice that the
 * manager is going away.
 */
#include "engine/PluginHostManager.h"

#include "engine/PluginEditorWindow.h"
#include "engine/UserFolders.h"
#include "platform/Display.h"
#include "platform/InputLimits.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tolva::kavel
{

namespace
{
const char* const scanBeginMarker = "<<<TOLVA_SCAN_BEGIN>>>";
const char* const scanEndMarker = "<<<TOLVA_SCAN_END>>>";
constexpr int scanPollMs = 25;
constexpr int fileWriteEveryJobs = 8;
constexpr int maxWorkers = 4;
constexpr size_t maxChildOutputBytes = 8 * 1024 * 1024; // a child that prints more is not telling us plug-ins
constexpr int maxParameterEntries = 256;

juce::var newObject()
{
    return juce::var (new juce::DynamicObject());
}

// Matches by prefix and ignores case, so "midi cc 7" counts as a placeholder and "MIDI Clock" does
// not.
bool isMidiPlaceholderName (const juce::String& name)
{
    return name.startsWithIgnoreCase ("MIDI CC ") || name.startsWithIgnoreCase ("MIDI Pitch")
           || name.startsWithIgnoreCase ("MIDI Channel") || name.startsWithIgnoreCase ("MIDI Aftertouch");
}

/** What one examining child did. */
struct ChildOutcome
{
    bool started = false;
    bool abandoned = false; // stopped because the scan was cancelled or its owner went away
    bool killedAtLimit = false;
    bool exitedNormally = false;
    // Stays -1 unless the child exits by itself or is stopped at the limit, so a child that died
    // from a signal is not taken for one that returned 0.
    int exitCode = -1;
    std::string output;
};

/** Worker thread: runs argv (no shell) with its standard output captured, stderr and stdin on /dev/null,
    polling every 25 ms; reads the output while the child runs, so a chatty child cannot block on a full pipe. */
ChildOutcome runScanChild (const juce::StringArray& argv, int timeLimitMs, const std::function<bool()>& shouldStop)
{
    ChildOutcome outcome;
    // The strings are all stored before any pointer is taken, because growing the vector moves
    // them and would leave earlier pointers dangling. posix_spawn also needs the null entry at the
    // end.
    std::vector<std::string> storage;
    for (const auto& a : argv)
        storage.emplace_back (a.toStdString());
    std::vector<char*> args;
    for (auto& s : storage)
        args.push_back (s.data());
    args.push_back (nullptr);

    int fds[2];
    // O_CLOEXEC keeps both ends out of children that other workers spawn at the same moment. The
    // dup2 action clears the flag on the child's standard output, so that one copy survives.
    if (::pipe2 (fds, O_CLOEXEC) != 0)
        return outcome;

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init (&actions);
    ::posix_spawn_file_actions_adddup2 (&actions, fds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    pid_t pid = 0;
    // posix_spawn does not search PATH, so args[0] has to be a full path.
    const int rc = ::posix_spawn (&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy (&actions);
    ::close (fds[1]);
    if (rc != 0)
    {
        ::close (fds[0]);
        return outcome;
    }
    outcome.started = true;
    ::fcntl (fds[0], F_SETFL, ::fcntl (fds[0], F_GETFL) | O_NONBLOCK);

    // Empties the pipe without waiting: the descriptor is non-blocking, so read returns -1 once
    // nothing is left and the outer loop gets back to its exit, cancel and time checks.
    auto drain = [&]
    {
        char chunk[16384];
        for (;;)
        {
            const auto n = ::read (fds[0], chunk, sizeof (chunk));
            if (n > 0)
            {
                // Beyond the cap the bytes are still read but dropped, since leaving them in the
                // pipe would block the child. The size is tested before appending, so the output
                // can pass the cap by less than one chunk.
                if (outcome.output.size() < maxChildOutputBytes)
                    outcome.output.append (chunk, (size_t) n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
    };

    const auto t0 = juce::Time::getMillisecondCounterHiRes();
    int status = 0;
    bool reaped = false;
    for (;;)
    {
        drain();
        const auto waited = ::waitpid (pid, &status, WNOHANG);
        // waitpid gives 0 while the child runs. An error other than EINTR means its status cannot
        // be had, so reaped stays false and the outcome does not count as a normal exit.
        if (waited == pid || (waited < 0 && errno != EINTR))
        {
            reaped = waited == pid;
            break;
        }
        // Comes after the exit check, so a child that has already finished still counts when the
        // scan is cancelled. The blocking waitpid after the kill collects the child, which would
        // otherwise remain as a zombie.
        if (shouldStop())
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, &status, 0);
            ::close (fds[0]);
            outcome.abandoned = true;
            return outcome;
        }
        if (juce::Time::getMillisecondCounterHiRes() - t0 > timeLimitMs)
        {
            ::kill (pid, SIGKILL);
            reaped = ::waitpid (pid, &status, 0) == pid;
            outcome.killedAtLimit = true;
            break;
        }
        // Wakes early when output arrives and otherwise after 25 ms, which bounds how late an
        // exit, a cancel or the time limit is noticed.
        pollfd p{fds[0], POLLIN, 0};
        ::poll (&p, 1, scanPollMs);
    }
    // Picks up what the child wrote between the last drain and its end, which often includes the
    // end marker.
    drain();
    ::close (fds[0]);

    if (outcome.killedAtLimit)
    {
        // A child stopped at the limit is judged by what it printed: results between both markers count.
        outcome.exitedNormally = true;
        outcome.exitCode = 0;
    }
    else if (reaped && WIFEXITED (status))
    {
        outcome.exitedNormally = true;
        outcome.exitCode = WEXITSTATUS (status);
    }
    return outcome;
}
} // namespace

bool isHiddenPluginParamName (const juce::String& name)
{
    // Wider than the filter in getPluginParametersJson, which drops the MIDI placeholders but
    // still lists parameters whose names start with "Bypass".
    return isMidiPlaceholderName (name) || name.startsWithIgnoreCase ("Bypass");
}

//== The scan's shared state ==================================================

struct PluginHostManager::ScanRun
{
    PluginHostManager* manager = nullptr; // valid while alive is true: the destructor joins the scan first
    std::shared_ptr<std::atomic<bool>> alive;
    std::atomic<bool>* cancel = nullptr;
    juce::File catalogueFile, executable;
    std::vector<ScanJob> jobs;
    // The catalogue as XML, taken under catalogueLock when the scan is requested; runScan rebuilds
    // scanList from it, so the two lists share no data.
    std::unique_ptr<juce::XmlElement> snapshot;
    ScanProgress progress;
    int timeLimitMs = 7000;

    // Guarded by scanListMutex while workers run. runScan reads it without the lock only before
    // the first worker starts.
    juce::KnownPluginList scanList;
    std::mutex scanListMutex;
    std::atomic<int64_t> nextJobIndex{0};
    std::atomic<int> finishedCount{0};

    bool isAlive() const { return alive->load(); }
};

//== Catalogue ================================================================

PluginHostManager::PluginHostManager() : aliveFlag (std::make_shared<std::atomic<bool>> (true))
{
    pluginFormats.addDefaultFormats();

    // Reading must not create the data folder; only a scan's write does.
    const auto file = userDataFolder (false).getChildFile ("KnownPlugins.xml");
    if (file.existsAsFile())
        if (auto xml = input_limits::parseXmlFile (file))
        {
            const juce::ScopedLock sl (catalogueLock);
            knownPlugins.recreateFromXml (*xml);
        }
}

PluginHostManager::~PluginHostManager()
{
    // The order matters: the flags go first so that workers kill their children and return, then
    // the join waits for them, and only then may the members they use be destroyed. Progress
    // messages still queued find the flag false and do nothing.
    aliveFlag->store (false);
    cancelScan.store (true);
    if (scanThread.joinable())
        scanThread.join();
    editorWindows.clear();
}

juce::File PluginHostManager::getDataDirectory()
{
    return userDataFolder (true);
}

juce::File PluginHostManager::getKnownPluginsFile()
{
    return getDataDirectory().getChildFile ("KnownPlugins.xml");
}

bool PluginHostManager::isOwnPlugin (const juce::String& name, const juce::String& manufacturer,
                                     const juce::String& fileOrIdentifier)
{
    // A name alone is not enough, as another maker may use it; the manufacturer must match too.
    // Callers that know only a file or identifier pass empty names and rely on the tests below.
    const bool ownName =
        name.equalsIgnoreCase ("Kavel") || name.equalsIgnoreCase ("Kavel FX") || name.equalsIgnoreCase ("KavelFX");
    if (ownName && manufacturer.containsIgnoreCase ("Tolva"))
        return true;

    for (const char* bundle : {"com.tolvaaudio.kavel", "Kavel.component", "Kavel.vst3", "Kavel.clap",
                               "Kavel FX.component", "Kavel FX.vst3", "Kavel FX.clap"})
        if (fileOrIdentifier.containsIgnoreCase (bundle))
            return true;

    // Both codes must be present and in this exact case; either one alone is no match.
    return fileOrIdentifier.contains ("Tlva")
           && (fileOrIdentifier.contains ("Kvel") || fileOrIdentifier.contains ("KvlF"));
}

int PluginHostManager::getCatalogueSize() const
{
    const juce::ScopedLock sl (catalogueLock);
    return knownPlugins.getNumTypes();
}

juce::var PluginHostManager::getKnownPluginsJson() const
{
    juce::Array<juce::PluginDescription> types;
    {
        // The lock is held only for the copy, so sorting and building the JSON do not hold up scan
        // workers that are adding results.
        const juce::ScopedLock sl (catalogueLock);
        types = knownPlugins.getTypes();
    }
    std::sort (types.begin(), types.end(),
               [] (const juce::PluginDescription& a, const juce::PluginDescription& b)
               { return a.name.compareIgnoreCase (b.name) < 0; });

    juce::Array<juce::var> list;
    for (const auto& d : types)
    {
        // Tested against the file and the identifier string, since the two differ and either can
        // carry a match.
        if (isOwnPlugin (d.name, d.manufacturerName, d.fileOrIdentifier)
            || isOwnPlugin (d.name, d.manufacturerName, d.createIdentifierString()))
            continue;
        auto entry = newObject();
        auto* o = entry.getDynamicObject();
        o->setProperty ("id", d.createIdentifierString());
        o->setProperty ("name", d.name);
        o->setProperty ("manufacturer", d.manufacturerName);
        o->setProperty ("format", d.pluginFormatName);
        o->setProperty ("category", d.category);
        o->setProperty ("isInstrument", d.isInstrument);
        o->setProperty ("numInputs", d.numInputChannels);
        o->setProperty ("numOutputs", d.numOutputChannels);
        list.add (entry);
    }
    return list;
}

std::optional<juce::PluginDescription> PluginHostManager::findDescription (const juce::String& identifier) const
{
    // Own plug-ins are refused even if the catalogue holds them, so creating an instance from such
    // an identifier fails as not found.
    if (isOwnPlugin ({}, {}, identifier))
        return std::nullopt;

    const juce::ScopedLock sl (catalogueLock);
    if (auto found = knownPlugins.getTypeForIdentifierString (identifier))
        return *found;
    // Fallback for callers that pass a bare file path. When one file holds several plug-ins, the
    // first one in the catalogue is returned.
    for (const auto& d : knownPlugins.getTypes())
        if (d.createIdentifierString() == identifier || d.fileOrIdentifier == identifier)
            return d;
    return std::nullopt;
}

std::optional<std::pair<juce::PluginDescription, bool>>
PluginHostManager::findDescriptionForPatch (const juce::String& pluginId, const juce::String& pluginName,
                                            const juce::String& manufacturer) const
{
    // The bool in the result tells how the match was made: true for the exact identifier, false
    // for a match by name, which may be another format or version of the plug-in.
    if (auto byId = findDescription (pluginId))
        return std::make_pair (*byId, true);
    if (pluginName.isEmpty() || isOwnPlugin (pluginName, manufacturer, pluginId))
        return std::nullopt;

    std::optional<juce::PluginDescription> strong, weak;
    const juce::ScopedLock sl (catalogueLock);
    for (const auto& d : knownPlugins.getTypes())
    {
        if (isOwnPlugin (d.name, d.manufacturerName, d.fileOrIdentifier) || !d.name.equalsIgnoreCase (pluginName))
            continue;
        // Strong entries agree in name and manufacturer, weak ones in name only; with no
        // manufacturer given, all matches are weak. Within a slot VST3 replaces what is there:
        // AudioUnit then VST3 ends as VST3, and so does the reverse order. A strong AudioUnit
        // still beats a weak VST3.
        auto& slot = manufacturer.isNotEmpty() && d.manufacturerName.equalsIgnoreCase (manufacturer) ? strong : weak;
        if (!slot.has_value() || d.pluginFormatName == "VST3")
            slot = d;
    }
    if (strong)
        return std::make_pair (*strong, false);
    if (weak)
        return std::make_pair (*weak, false);
    return std::nullopt;
}

//== Scanning =================================================================

void PluginHostManager::scanPluginsAsync (ScanProgress progress, bool audioUnitsOnly)
{
    // Tests and claims the flag in one atomic step. Once claimed, it has to be cleared again on
    // each way out, or later requests would all be dropped. The progress callback of a dropped
    // request is not called.
    if (scanInProgress.exchange (true))
        return; // one scan at a time; this request is dropped

    cancelScan.store (false);
    // The previous scan's thread has finished its work but is still joinable, and assigning a new
    // thread over a joinable one would terminate the program.
    if (scanThread.joinable())
        scanThread.join();

    std::unique_ptr<juce::XmlElement> snapshot;
    int catalogued = 0;
    {
        const juce::ScopedLock sl (catalogueLock);
        snapshot = knownPlugins.createXml();
        catalogued = knownPlugins.getNumTypes();
    }

    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    // Children are normally started from this same executable, so a process with another name
    // answers from the catalogue. Here progress is called directly, before this function returns,
    // whereas a running scan posts it to the message thread.
    if (!scanningAllowed || !self.getFileNameWithoutExtension().containsIgnoreCase ("Kavel"))
    {
        scanInProgress.store (false);
        if (progress)
            progress ("Using cached plugin list (" + juce::String (catalogued) + " plugins)", catalogued, true);
        return;
    }

    auto run = std::make_shared<ScanRun>();
    run->manager = this;
    run->alive = aliveFlag;
    run->cancel = &cancelScan;
    run->catalogueFile = getKnownPluginsFile();
    run->executable = scannerExecutable != juce::File() ? scannerExecutable : self;
    run->snapshot = std::move (snapshot);
    run->progress = std::move (progress);
    run->timeLimitMs = childTimeLimitMs;

    for (int i = 0; i < pluginFormats.getNumFormats(); ++i)
    {
        auto* format = pluginFormats.getFormat (i);
        if (audioUnitsOnly && !format->getName().containsIgnoreCase ("AudioUnit"))
            continue;
        // An override replaces the default folders of every format. In the search below, true
        // includes subfolders and false leaves out plug-ins that can only be created
        // asynchronously.
        const auto where =
            searchPathOverride.getNumPaths() > 0 ? searchPathOverride : format->getDefaultLocationsToSearch();
        for (const auto& file : format->searchPathsForPlugins (where, true, false))
            if (!isOwnPlugin ({}, {}, file))
                run->jobs.push_back ({format->getName(), file});
    }

    try
    {
        // The thread holds its own shared pointer, so the run lives until the scan ends, after
        // this function has returned.
        scanThread = std::thread ([run] { runScan (run); });
    }
    catch (const std::system_error&)
    {
        // No thread to scan on: answer with what is catalogued, so the page is not left waiting.
        scanInProgress.store (false);
        if (run->progress)
            run->progress ("Scan complete (" + juce::String (catalogued) + " plugins)", catalogued, true);
    }
}

void PluginHostManager::runScan (std::shared_ptr<ScanRun> run)
{
    // Starting from the snapshot keeps earlier plug-ins and blacklist entries in the file, which
    // is later overwritten with this list.
    if (run->snapshot != nullptr)
        run->scanList.recreateFromXml (*run->snapshot);

    std::vector<ScanJob> remaining;
    const auto blacklist = run->scanList.getBlacklistedFiles();
    const auto known = run->scanList.getTypes();
    for (auto& job : run->jobs)
    {
        // Only files neither catalogued nor blacklisted are examined. With 10 files found, 7 known
        // and 1 blacklisted, 2 jobs remain and 2 workers start.
        const bool seen = blacklist.contains (job.fileOrIdentifier)
                          || std::any_of (known.begin(), known.end(),
                                          [&job] (const juce::PluginDescription& d)
                                          { return d.fileOrIdentifier == job.fileOrIdentifier; });
        if (!seen)
            remaining.push_back (std::move (job));
    }
    run->jobs = std::move (remaining);

    // With no jobs the limit still gives one worker, which returns at once, so the scan ends
    // through the same path.
    const int workerCount = juce::jlimit (1, maxWorkers, (int) run->jobs.size());
    std::vector<std::thread> workers;
    for (int i = 0; i < workerCount; ++i)
    {
        try
        {
            // The worker borrows run by reference, which holds because this function joins every
            // worker before it returns.
            workers.emplace_back ([&run] { scanWorkerLoop (*run); });
        }
        catch (const std::system_error&)
        {
            break;
        }
    }
    // If threads run out, the workers already started share the jobs; if none could start, this
    // thread does them all itself.
    if (workers.empty())
        scanWorkerLoop (*run);
    for (auto& w : workers)
        w.join();

    const int count = mergeScanResults (*run, true);
    if (run->isAlive())
    {
        // Cleared before the last report, so that a progress callback asking for another scan is
        // not dropped. A cancelled scan also comes through here and reports what it has found so
        // far.
        run->manager->scanInProgress.store (false);
        reportScanProgress (*run, "Scan complete (" + juce::String (count) + " plugins)", count, true);
    }
}

void PluginHostManager::scanWorkerLoop (ScanRun& run)
{
    const int total = (int) run.jobs.size();
    while (run.isAlive() && !run.cancel->load())
    {
        // Each index goes to exactly one worker, so the jobs need no lock. The counter runs past
        // the total, because every worker that runs out of work takes one index too many.
        const auto i = run.nextJobIndex.fetch_add (1);
        if (i >= total)
            return;
        const auto& job = run.jobs[(size_t) i];

        const juce::StringArray argv{run.executable.getFullPathName(), "--scan-plugin", job.formatName,
                                     job.fileOrIdentifier};
        const auto outcome =
            runScanChild (argv, run.timeLimitMs, [&run] { return !run.isAlive() || run.cancel->load(); });
        if (outcome.abandoned)
            return; // neither blacklisted nor reported

        bool found = false;
        if (outcome.started && outcome.exitedNormally && outcome.exitCode == 0)
        {
            const auto text = juce::String::fromUTF8 (outcome.output.data(), (int) outcome.output.size());
            // Plug-ins may print text of their own while loading, so only what lies between the
            // markers is parsed. A missing end marker gives -1 and fails the test, as does an end
            // marker that comes before the begin marker.
            const int b = text.indexOf (scanBeginMarker);
            const int e = text.indexOf (scanEndMarker);
            if (b >= 0 && b < e)
                if (auto xml = input_limits::parseXml (text.substring (b + (int) strlen (scanBeginMarker), e).trim()))
                {
                    const std::lock_guard<std::mutex> lock (run.scanListMutex);
                    for (auto* child : xml->getChildIterator())
                    {
                        juce::PluginDescription d;
                        if (d.loadFromXml (*child))
                        {
                            // Adding a description that is already listed overwrites it and
                            // returns false, so found is set because the entry parsed and not from
                            // that result.
                            run.scanList.addType (d);
                            found = true;
                        }
                    }
                }
        }

        const int n = ++run.finishedCount;
        int count = 0;
        {
            const std::lock_guard<std::mutex> lock (run.scanListMutex);
            // Covers a crash, a non-zero exit, unreadable output and a timeout without results.
            // The entry goes into scanList and reaches the file with its next write.
            if (!found)
                run.scanList.addToBlacklist (job.fileOrIdentifier);
            if (run.isAlive())
            {
                {
                    // The whole list is copied after each job, so the catalogue grows while the
                    // scan runs. Types copied earlier are overwritten, not doubled.
                    const juce::ScopedLock sl (run.manager->catalogueLock);
                    for (const auto& d : run.scanList.getTypes())
                        run.manager->knownPlugins.addType (d);
                }
                // Limits what is lost if the process dies during a long scan. With 20 jobs the
                // file is written at 8 and 16, and mergeScanResults writes the rest at the end.
                if (n % fileWriteEveryJobs == 0)
                    if (auto xml = run.scanList.createXml())
                        xml->writeTo (run.catalogueFile);
                count = run.scanList.getNumTypes();
            }
        }

        // Reports every second job and the last one: 5 jobs give reports at 2, 4 and 5.
        if (n % 2 == 0 || n == total)
        {
            const auto& path = job.fileOrIdentifier;
            const auto shown = path.containsChar ('/') ? path.fromLastOccurrenceOf ("/", false, false) : path;
            reportScanProgress (run,
                                job.formatName + " (" + juce::String (n) + "/" + juce::String (total) + "): " + shown,
                                count, false);
        }
    }
}

int PluginHostManager::mergeScanResults (ScanRun& run, bool save)
{
    // Once the flag is false the manager must not be touched, so nothing is merged or saved and
    // the file stays as last written.
    if (!run.isAlive())
        return 0;
    const std::lock_guard<std::mutex> lock (run.scanListMutex);
    {
        const juce::ScopedLock sl (run.manager->catalogueLock);
        for (const auto& d : run.scanList.getTypes())
            run.manager->knownPlugins.addType (d);
    }
    // Written from scanList and not from knownPlugins, because only types are copied to the
    // catalogue and this scan's blacklist entries exist in scanList alone.
    if (save)
        if (auto xml = run.scanList.createXml())
            xml->writeTo (run.catalogueFile);
    return run.scanList.getNumTypes();
}

void PluginHostManager::reportScanProgress (const ScanRun& run, const juce::String& message, int count, bool finished)
{
    if (!run.isAlive() || !run.progress)
        return;
    // The message carries copies because it may run after the run is gone, and it tests the flag
    // again because the manager can be destroyed while the message waits.
    juce::MessageManager::callAsync (
        [alive = run.alive, progress = run.progress, message, count, finished]
        {
            if (alive->load())
                progress (message, count, finished);
        });
}

//== Instances ================================================================

void PluginHostManager::createInstanceAsync (const juce::String& identifier, double sampleRate, int blockSize,
                                             InstanceCallback callback)
{
    // An unknown identifier is answered through the callback before this function returns, so
    // callers must be ready for it at once.
    const auto description = findDescription (identifier);
    if (!description)
    {
        callback (nullptr, "Plugin not found in KnownPluginList: " + identifier);
        return;
    }
    // A rate of 0 or less becomes 48000 and a block size below 1 becomes 512, so an instance can
    // be made before the audio device is known.
    pluginFormats.createPluginInstanceAsync (
        *description, sampleRate > 0.0 ? sampleRate : 48000.0, blockSize >= 1 ? blockSize : 512,
        [callback = std::move (callback)] (std::unique_ptr<juce::AudioPluginInstance> instance,
                                           const juce::String& error) { callback (std::move (instance), error); });
}

std::unique_ptr<juce::AudioPluginInstance> PluginHostManager::createInstance (const juce::String& identifier,
                                                                              double sampleRate, int blockSize,
                                                                              juce::String& error)
{
    const auto description = findDescription (identifier);
    if (!description)
    {
        error = "Plugin not found in KnownPluginList: " + identifier;
        return nullptr;
    }
    return pluginFormats.createPluginInstance (*description, sampleRate > 0.0 ? sampleRate : 48000.0,
                                               blockSize >= 1 ? blockSize : 512, error);
}

juce::var PluginHostManager::getPluginParametersJson (juce::AudioProcessor& instance)
{
    juce::Array<juce::var> list;
    const auto& params = instance.getParameters();
    // The index is the position in the plug-in's full parameter list, not in this answer: if
    // parameter 0 is a MIDI placeholder, the first entry has index 1. Skipped parameters do not
    // count towards the 256.
    for (int i = 0; i < params.size() && list.size() < maxParameterEntries; ++i)
    {
        auto* p = params[i];
        if (p == nullptr)
            continue;
        const auto name = p->getName (32);
        if (isMidiPlaceholderName (name))
            continue;
        auto entry = newObject();
        auto* o = entry.getDynamicObject();
        o->setProperty ("index", i);
        o->setProperty ("name", name);
        o->setProperty ("value", p->getValue());
        o->setProperty ("text", p->getCurrentValueAsText());
        list.add (entry);
    }
    return list;
}

//== Editor windows ===========================================================

bool PluginHostManager::openEditorForModule (const juce::String& moduleId, const juce::String& title,
                                             juce::AudioProcessor& processor)
{
    // One window per module: an open one is raised and the new title and processor are ignored.
    // After replacing a module's processor, close its window first, or the old editor stays.
    if (const auto it = editorWindows.find (moduleId); it != editorWindows.end() && it->second != nullptr)
    {
        it->second->setVisible (true);
        it->second->toFront (true);
        return true;
    }

    // Without a display there is nowhere to put a window.
    if (!display::isAvailable())
        return false;

    auto window = std::make_unique<PluginEditorWindow> (title, processor,
                                                        [this, moduleId, alive = aliveFlag]
                                                        {
                                                            // Destroyed only after its own close callback has returned.
                                                            juce::MessageManager::callAsync (
                                                                [this, moduleId, alive]
                                                                {
                                                                    if (alive->load())
                                                                        editorWindows.erase (moduleId);
                                                                });
                                                        });
    editorWindows[moduleId] = std::move (window);
    return true;
}

void PluginHostManager::closeEditorForModule (const juce::String& moduleId)
{
    // Destroys the window and its editor, or does nothing for an unknown id. JUCE needs this to
    // happen before the processor itself is deleted.
    editorWindows.erase (moduleId);
}

void PluginHostManager::closeAllEditors()
{
    editorWindows.clear();
}

PluginEditorWindow* PluginHostManager::getEditorWindow (const juce::String& moduleId) const
{
    // The map keeps ownership, so the returned pointer is valid only until that window is closed.
    const auto it = editorWindows.find (moduleId);
    return it != editorWindows.end() ? it->second.get() : nullptr;
}

void PluginHostManager::warmUpInstance (juce::AudioProcessor& instance)
{
    // At least 1, since the event positions below are taken modulo this size. The buffer needs
    // room for the larger of the input and output counts, because processBlock works in place.
    const int size = std::max (1, instance.getBlockSize());
    juce::AudioBuffer<float> silence (
        std::max ({2, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels()}), size);
    silence.clear();
    // Releases of notes that do not sound change nothing, yet size the format's event list for a busy block.
    juce::MidiBuffer midi;
    // Cycles through channels and notes: event 17 is note 17 on channel 2. In a block of 64 it
    // lands at sample 17, and event 130 at sample 2.
    for (int i = 0; i < 512; ++i)
        midi.addEvent (juce::MidiMessage::noteOff (1 + i % 16, i % 128), i % size);
    // The instance must already be prepared, as for any processBlock call; the output is
    // discarded.
    instance.processBlock (silence, midi);
}

} // namespace tolva::kavel
