// Graph synchronisation at 8, 32 and 128 modules, synced repeatedly on the message thread while
// another thread plays 128-sample blocks in real time. Two kinds of sync: records only (knob values
// change, no node or connection does) and structural (one cable comes and goes). Prints times as
// ratios against copying the same records, the structural growth from 8 to 128 modules, and the
// longest audio block against its real-time budget, with and without syncs in the same run.
#include "engine/KavelEngine.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <time.h>

using namespace tolva::kavel;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr double rate = 48000.0;
constexpr int blockSize = 128;
constexpr int syncCount = 60; // of each kind

double msSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

// The calling thread's own processor time: unlike the wall clock, it leaves out the time other
// processes on a busy machine had the core.
double threadCpuMs()
{
    timespec t{};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec * 1e-6;
}

// count modules (the last one the master) and about 1.5 cables per module, all running forward.
void makePatch (std::vector<ModuleDesc>& modules, std::vector<CableDesc>& cables, int count, int variant,
                bool extraCable)
{
    static const char* const types[] = {"poly", "fx", "envfol", "adsr", "audioin", "lfo", "midiin", "mixer"};
    modules.clear();
    cables.clear();
    const int inner = count - 1;
    for (int i = 0; i < inner; ++i)
    {
        ModuleDesc m;
        m.id = "m" + juce::String (i);
        m.type = types[i % 8];
        m.fxEngine = "echo";
        m.params["cutoff"] = 0.3f + 0.01f * (float) ((i + variant) % 40);
        m.params["gain"] = 0.5f;
        modules.push_back (m);
    }
    ModuleDesc master;
    master.id = "out";
    master.type = "master";
    modules.push_back (master);

    const int cableCount = inner * 3 / 2;
    for (int c = 0; c < cableCount; ++c)
    {
        CableDesc cable;
        cable.id = "c" + juce::String (c);
        const int from = (c * 7) % std::max (1, inner - 1);
        const int to = std::min (inner - 1, from + 1 + (c % 5));
        cable.kind = c % 6 == 0 ? "mod" : (c % 6 == 1 ? "harmony" : "audio");
        cable.fromAct = modules[(size_t) from].id;
        cable.toAct = c % 4 == 0 || to == from ? juce::String ("out") : modules[(size_t) to].id;
        cable.toParam = "cutoff";
        cables.push_back (cable);
    }
    if (extraCable)
    {
        // "poly" into "fx", a pair no cable above joins at any size: two connections come and go.
        CableDesc cable;
        cable.id = "extra";
        cable.kind = "audio";
        cable.fromAct = modules[0].id;
        cable.toAct = modules[1].id;
        cables.push_back (cable);
    }
}

struct AudioLoad
{
    std::atomic<bool> running{true};
    std::atomic<bool> measuring{false};
    std::atomic<double> longestMs{0.0}, longestCpuMs{0.0};
    std::atomic<long> blocks{0};
};

struct SizeResult
{
    int modules = 0;
    double recordsMs = 0, recordsLongestMs = 0, structuralMs = 0, copyMs = 0;
    double quietBlockMs = 0, syncBlockMs = 0, quietBlockCpuMs = 0, syncBlockCpuMs = 0;
    int64_t recordsBuilds = 0, structuralBuilds = 0; // render sequence rebuilds in each phase
};

SizeResult measureSize (int count)
{
    SizeResult result;
    result.modules = count;
    KavelEngine engine (true, false);
    engine.setAudioConfig (rate, blockSize);

    std::vector<ModuleDesc> modules;
    std::vector<CableDesc> cables;
    makePatch (modules, cables, count, 0, false);
    engine.syncModulesAndCables (modules, cables, false);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

    AudioLoad load;
    std::thread audio (
        [&]
        {
            juce::AudioBuffer<float> buffer (2, blockSize);
            juce::MidiBuffer midi;
            midi.ensureSize (4096);
            const auto period = std::chrono::duration<double> (blockSize / rate);
            auto next = Clock::now();
            while (load.running.load())
            {
                buffer.clear();
                midi.clear();
                const long n = load.blocks.fetch_add (1);
                if (n % 200 == 0)
                    midi.addEvent (juce::MidiMessage::noteOn (1, 60 + (int) (n / 200 % 12), 0.8f), 0);
                const auto start = Clock::now();
                const double cpuStart = threadCpuMs();
                engine.processHostBlock (buffer, midi, nullptr);
                const double ms = msSince (start);
                const double cpuMs = threadCpuMs() - cpuStart;
                if (load.measuring.load())
                {
                    load.longestMs.store (std::max (load.longestMs.load(), ms));
                    load.longestCpuMs.store (std::max (load.longestCpuMs.load(), cpuMs));
                }
                next += std::chrono::duration_cast<Clock::duration> (period);
                std::this_thread::sleep_until (next);
            }
        });

    // Quiet phase: the same patch playing with no syncs, the block-time baseline.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    load.measuring.store (true);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (400);
    result.quietBlockMs = load.longestMs.exchange (0.0);
    result.quietBlockCpuMs = load.longestCpuMs.exchange (0.0);

    double copyTotal = 0, recordsTotal = 0, structuralTotal = 0;
    const auto buildsBefore = engine.getGraphBuilder().getRenderSequenceBuilds();
    for (int i = 0; i < syncCount; ++i)
    {
        makePatch (modules, cables, count, i + 1, false);
        auto start = Clock::now();
        std::vector<ModuleDesc> copiedModules = modules;
        std::vector<CableDesc> copiedCables = cables;
        copyTotal += msSince (start);

        start = Clock::now();
        engine.syncModulesAndCables (copiedModules, copiedCables, false);
        const double ms = msSince (start);
        recordsTotal += ms;
        result.recordsLongestMs = std::max (result.recordsLongestMs, ms);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    result.recordsBuilds = engine.getGraphBuilder().getRenderSequenceBuilds() - buildsBefore;
    for (int i = 0; i < syncCount; ++i)
    {
        makePatch (modules, cables, count, i + 1, i % 2 == 0);
        const auto start = Clock::now();
        engine.syncModulesAndCables (modules, cables, false);
        structuralTotal += msSince (start);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    result.structuralBuilds = engine.getGraphBuilder().getRenderSequenceBuilds() - buildsBefore - result.recordsBuilds;
    result.syncBlockMs = load.longestMs.load();
    result.syncBlockCpuMs = load.longestCpuMs.load();
    load.running.store (false);
    audio.join();

    result.copyMs = copyTotal / syncCount;
    result.recordsMs = recordsTotal / syncCount;
    result.structuralMs = structuralTotal / syncCount;
    return result;
}

} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    {
        const double budgetMs = blockSize / rate * 1000.0;
        std::vector<SizeResult> results;
        for (int count : {8, 32, 128})
            results.push_back (measureSize (count));

        // Block columns: the longest block in the quiet phase and during the syncs, as a share of the
        // budget, by the wall clock and by the audio thread's own processor time.
        std::printf ("%8s %12s %12s %10s %14s %14s %16s %12s %14s\n", "modules", "records ms", "longest ms",
                     "x copying", "structural ms", "block quiet %", "block syncing %", "cpu quiet %", "cpu syncing %");
        for (const auto& r : results)
            std::printf ("%8d %12.3f %12.3f %10.1f %14.3f %14.1f %16.1f %12.1f %14.1f\n", r.modules, r.recordsMs,
                         r.recordsLongestMs, r.recordsMs / std::max (r.copyMs, 1e-6), r.structuralMs,
                         100.0 * r.quietBlockMs / budgetMs, 100.0 * r.syncBlockMs / budgetMs,
                         100.0 * r.quietBlockCpuMs / budgetMs, 100.0 * r.syncBlockCpuMs / budgetMs);

        const auto& small = results.front();
        const auto& large = results.back();
        const double growth = large.structuralMs / std::max (small.structuralMs, 1e-6);
        const double worstBlock = std::max ({results[0].syncBlockMs, results[1].syncBlockMs, results[2].syncBlockMs});
        for (const auto& r : results)
            if (r.recordsBuilds != 0 || r.structuralBuilds != syncCount)
                std::printf ("at %d modules: %lld rebuilds in records-only syncs, %lld in %d structural ones (expected "
                             "0 and %d)\n",
                             r.modules, (long long) r.recordsBuilds, (long long) r.structuralBuilds, syncCount,
                             syncCount);
        std::printf ("records-only sync at 128 modules: %.3f ms (target under 2 ms): %s\n", large.recordsMs,
                     large.recordsMs < 2.0 ? "met" : "NOT met");
        std::printf ("structural sync growth 8 -> 128 modules: %.1fx (target under 10x): %s\n", growth,
                     growth < 10.0 ? "met" : "NOT met");
        std::printf ("longest block while syncing: %.1f%% of its %.3f ms budget (target under 25%%): %s\n",
                     100.0 * worstBlock / budgetMs, budgetMs, worstBlock < 0.25 * budgetMs ? "met" : "NOT met");
        std::printf ("longest block while syncing against the quiet phase at 128 modules: %.2fx wall clock, %.2fx "
                     "processor time\n",
                     large.syncBlockMs / std::max (large.quietBlockMs, 1e-6),
                     large.syncBlockCpuMs / std::max (large.quietBlockCpuMs, 1e-6));
    }
    juce::MessageManager::deleteInstance();
    return 0;
}
