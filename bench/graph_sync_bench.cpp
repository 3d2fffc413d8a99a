// Graph synchronisation at 8, 32 and 128 modules, synced repeatedly on the message thread while
// another thread plays 128-sample blocks in real time. Two kinds of sync: records only (knob values
// change, no node or connection does) and structural (one cable comes and goes). Prints times as
// ratios against copying the same records, the structural growth from 8 to 128 modules, and the
// longest audio block against its real-time budget.
//
// The longest block is measured in five rounds, each a quiet window (the patch alone, no sync) and
// then a window of syncs, so the patch's own worst block is the baseline of the same round. The
// notes played end again, so the patch costs the same in every window. Each figure is printed as
// the quickest and the median round; the verdict takes the quickest quiet window times the median
// ratio of syncing to quiet, which a loaded machine leaves about where a quiet one has it.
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
constexpr int rounds = 5;
constexpr int syncsPerRound = 12; // of each kind; even, so each round ends on the patch it began with
constexpr int syncCount = rounds * syncsPerRound;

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
    // The longest block of each round's quiet and syncing windows, by the wall clock and by the
    // audio thread's processor time.
    std::vector<double> quietBlockMs, syncBlockMs, quietBlockCpuMs, syncBlockCpuMs;
    int64_t recordsBuilds = 0, structuralBuilds = 0; // render sequence rebuilds in each kind
};

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double quickest (const std::vector<double>& values)
{
    return *std::min_element (values.begin(), values.end());
}

std::vector<double> ratios (const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size(); ++i)
        r.push_back (a[i] / std::max (b[i], 1e-9));
    return r;
}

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
                // A note about every half second, held for half that: as many sound in every window.
                const int note = 60 + (int) (n / 200 % 12);
                if (n % 200 == 0)
                    midi.addEvent (juce::MidiMessage::noteOn (1, note, 0.8f), 0);
                if (n % 200 == 100)
                    midi.addEvent (juce::MidiMessage::noteOff (1, note), 0);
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
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300); // first blocks, first notes

    double copyTotal = 0, recordsTotal = 0, structuralTotal = 0;
    int variant = 0;
    for (int round = 0; round < rounds; ++round)
    {
        // Quiet window: the same patch playing with no syncs, the round's baseline.
        load.longestMs.store (0.0);
        load.longestCpuMs.store (0.0);
        load.measuring.store (true);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (250);
        load.measuring.store (false);
        result.quietBlockMs.push_back (load.longestMs.exchange (0.0));
        result.quietBlockCpuMs.push_back (load.longestCpuMs.exchange (0.0));

        load.measuring.store (true);
        auto buildsBefore = engine.getGraphBuilder().getRenderSequenceBuilds();
        for (int i = 0; i < syncsPerRound; ++i)
        {
            makePatch (modules, cables, count, ++variant, false);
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
        result.recordsBuilds += engine.getGraphBuilder().getRenderSequenceBuilds() - buildsBefore;
        buildsBefore = engine.getGraphBuilder().getRenderSequenceBuilds();
        for (int i = 0; i < syncsPerRound; ++i)
        {
            makePatch (modules, cables, count, ++variant, i % 2 == 0);
            const auto start = Clock::now();
            engine.syncModulesAndCables (modules, cables, false);
            structuralTotal += msSince (start);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
        }
        result.structuralBuilds += engine.getGraphBuilder().getRenderSequenceBuilds() - buildsBefore;
        // The last sync's sequence is taken by the next block or two.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        load.measuring.store (false);
        result.syncBlockMs.push_back (load.longestMs.exchange (0.0));
        result.syncBlockCpuMs.push_back (load.longestCpuMs.exchange (0.0));
    }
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

        std::printf ("%8s %12s %12s %10s %14s\n", "modules", "records ms", "longest ms", "x copying", "structural ms");
        for (const auto& r : results)
            std::printf ("%8d %12.3f %12.3f %10.1f %14.3f\n", r.modules, r.recordsMs, r.recordsLongestMs,
                         r.recordsMs / std::max (r.copyMs, 1e-6), r.structuralMs);

        // The longest block of a window as a share of the budget: quickest and median of the rounds.
        std::printf ("\nlongest block, %% of the %.3f ms budget, quickest / median of %d rounds\n", budgetMs, rounds);
        std::printf ("%8s %16s %16s %12s %16s %16s %12s\n", "modules", "wall quiet", "wall syncing", "x quiet",
                     "cpu quiet", "cpu syncing", "x quiet");
        const auto pair = [&] (const std::vector<double>& v) {
            return juce::String (100.0 * quickest (v) / budgetMs, 1) + " / "
                   + juce::String (100.0 * median (v) / budgetMs, 1);
        };
        for (const auto& r : results)
            std::printf ("%8d %16s %16s %12.2f %16s %16s %12.2f\n", r.modules, pair (r.quietBlockMs).toRawUTF8(),
                         pair (r.syncBlockMs).toRawUTF8(), median (ratios (r.syncBlockMs, r.quietBlockMs)),
                         pair (r.quietBlockCpuMs).toRawUTF8(), pair (r.syncBlockCpuMs).toRawUTF8(),
                         median (ratios (r.syncBlockCpuMs, r.quietBlockCpuMs)));

        const auto& small = results.front();
        const auto& large = results.back();
        const double growth = large.structuralMs / std::max (small.structuralMs, 1e-6);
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
        // The largest patch has the longest blocks; by processor time, which leaves out the time
        // other processes had the core, and by the wall clock.
        const auto verdict =
            [&] (const char* clock, const std::vector<double>& quiet, const std::vector<double>& syncing)
        {
            const double patch = 100.0 * quickest (quiet) / budgetMs;
            const double estimate = patch * median (ratios (syncing, quiet));
            std::printf ("longest block while syncing at %d modules, %s: %.1f%% of its budget (the patch alone %.1f%%, "
                         "the syncs %+.1f points; quickest syncing round %.1f%%, median %.1f%%); target under 25%%: "
                         "%s, margin %.1f points\n",
                         large.modules, clock, estimate, patch, estimate - patch, 100.0 * quickest (syncing) / budgetMs,
                         100.0 * median (syncing) / budgetMs, estimate < 25.0 ? "met" : "NOT met", 25.0 - estimate);
        };
        verdict ("processor time", large.quietBlockCpuMs, large.syncBlockCpuMs);
        verdict ("wall clock", large.quietBlockMs, large.syncBlockMs);
    }
    juce::MessageManager::deleteInstance();
    return 0;
}
