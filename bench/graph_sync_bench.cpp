// Graph synchronisation under load: a 64-module, 96-cable patch synced repeatedly on the message
// thread while another thread plays 128-sample blocks in real time. Prints the sync time against
// copying the same records (a baseline measured in the same run) and the longest audio block
// against its real-time budget.
#include "engine/KavelEngine.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace tolva::kavel;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr double rate = 48000.0;
constexpr int blockSize = 128;

void makePatch (std::vector<ModuleDesc>& modules, std::vector<CableDesc>& cables, int variant)
{
    static const char* const types[] = {"poly", "aiact", "envfol", "adsr", "audioin", "lfo", "midiin", "poly"};
    modules.clear();
    cables.clear();
    for (int i = 0; i < 63; ++i)
    {
        ModuleDesc m;
        m.id = "m" + juce::String (i);
        m.type = types[i % 8];
        m.params["cutoff"] = 0.3f + 0.01f * (float) ((i + variant) % 40);
        m.params["gain"] = 0.5f;
        modules.push_back (m);
    }
    ModuleDesc master;
    master.id = "out";
    master.type = "master";
    modules.push_back (master);

    // Cables only run forward, so the patch has no feedback loop.
    for (int c = 0; c < 96; ++c)
    {
        CableDesc cable;
        cable.id = "c" + juce::String (c);
        const int from = (c * 7) % 62;
        const int to = std::min (62, from + 1 + (c % 5));
        cable.kind = c % 6 == 0 ? "mod" : (c % 6 == 1 ? "harmony" : "audio");
        cable.fromAct = modules[(size_t) from].id;
        cable.toAct = c % 4 == 0 ? juce::String ("out") : modules[(size_t) to].id;
        cable.toParam = "cutoff";
        cables.push_back (cable);
    }
}

} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    {
        KavelEngine engine (true, false);
        engine.setAudioConfig (rate, blockSize);

        std::vector<ModuleDesc> modules;
        std::vector<CableDesc> cables;
        makePatch (modules, cables, 0);
        engine.syncModulesAndCables (modules, cables, false);

        std::atomic<bool> running{true};
        std::atomic<double> longestBlockMs{0.0};
        std::atomic<long> blocks{0};
        std::thread audio (
            [&]
            {
                juce::AudioBuffer<float> buffer (2, blockSize);
                juce::MidiBuffer midi;
                midi.ensureSize (4096);
                const auto period = std::chrono::duration<double> (blockSize / rate);
                auto next = Clock::now();
                while (running.load())
                {
                    buffer.clear();
                    midi.clear();
                    if (blocks.load() % 200 == 0)
                        midi.addEvent (juce::MidiMessage::noteOn (1, 60 + (int) (blocks.load() / 200 % 12), 0.8f), 0);
                    const auto start = Clock::now();
                    engine.processHostBlock (buffer, midi, nullptr);
                    const double ms = std::chrono::duration<double, std::milli> (Clock::now() - start).count();
                    if (blocks.fetch_add (1) > 50) // the first blocks include one-off set-up
                        longestBlockMs.store (std::max (longestBlockMs.load(), ms));
                    next += std::chrono::duration_cast<Clock::duration> (period);
                    std::this_thread::sleep_until (next);
                }
            });

        constexpr int syncs = 200;
        double syncTotal = 0.0, syncLongest = 0.0, copyTotal = 0.0;
        for (int i = 0; i < syncs; ++i)
        {
            makePatch (modules, cables, i);
            if (i % 10 == 5)
                modules[(size_t) (i % 60)].type = "aiact"; // a type change replaces a node now and then

            auto start = Clock::now();
            std::vector<ModuleDesc> copiedModules = modules;
            std::vector<CableDesc> copiedCables = cables;
            copyTotal += std::chrono::duration<double, std::milli> (Clock::now() - start).count();

            start = Clock::now();
            engine.syncModulesAndCables (copiedModules, copiedCables, false);
            const double ms = std::chrono::duration<double, std::milli> (Clock::now() - start).count();
            syncTotal += ms;
            syncLongest = std::max (syncLongest, ms);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        running.store (false);
        audio.join();

        const double budgetMs = blockSize / rate * 1000.0;
        std::printf ("sync of %zu modules, %zu cables: mean %.3f ms, longest %.3f ms, %.1fx copying the records\n",
                     modules.size(), cables.size(), syncTotal / syncs, syncLongest, syncTotal / copyTotal);
        std::printf ("audio blocks while syncing: %ld, longest %.3f ms of a %.3f ms budget (%.1f%%)\n", blocks.load(),
                     longestBlockMs.load(), budgetMs, 100.0 * longestBlockMs.load() / budgetMs);
        std::printf ("target: no block over its real-time budget at %d-sample blocks: %s\n", blockSize,
                     longestBlockMs.load() < budgetMs ? "met" : "NOT met");
    }
    juce::MessageManager::deleteInstance();
    return 0;
}
