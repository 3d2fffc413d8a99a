// Worst block against the median block of the same run: a patch of 32 modules in 128-sample host
// blocks while a take records, the host's MIDI fans out to every instrument and harmony stems feed them;
// then the same with a host block size that changes every block. Prints worst / median and the
// 99.9th percentile / median for each run (target: worst under 3x median), in wall time and in the
// thread's own CPU time (which leaves out the time a busy machine took the core away). Three rounds
// of each, 10 s of audio a run: each figure is printed as the quickest and the median round, and the
// verdict reads the median round's ratios, which a loaded machine moves less than the times.
#include "engine/KavelEngine.h"
#include "support/PatchRecords.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{

constexpr double rate = 48000.0;
constexpr int hostBlock = 128;
constexpr double seconds = 10.0;
constexpr int rounds = 3;

void buildPatch (KavelEngine& engine)
{
    std::vector<ModuleDesc> patch{module ("h", "harmony"), module ("mix", "mixer"), module ("m", "master")};
    std::vector<CableDesc> cables{cable ("audio", "mix", "m")};
    const char* instruments[] = {"poly", "fmsynth", "pluck", "drums", "poly", "fmsynth", "pluck", "player"};
    const char* stems[] = {"hrm_melody", "hrm_chords", "hrm_bass", "hrm_top"};
    const char* effects[] = {"filter", "echo", "chorus", "space", "crystals", "eq3", "comp", "distortion"};
    for (int i = 0; i < 8; ++i)
    {
        const auto id = juce::String ("i") + juce::String (i);
        const auto fx = juce::String ("f") + juce::String (i);
        auto effect = module (fx, "fx");
        effect.fxEngine = effects[i];
        patch.push_back (module (id, instruments[i]));
        patch.push_back (effect);
        cables.push_back (cable ("harmony", "h", id, stems[i % 4]));
        cables.push_back (cable ("audio", id, fx));
        cables.push_back (cable ("audio", fx, i < 4 ? "mix" : "m"));
    }
    for (const char* type : {"cloud", "orbit", "drone", "noise"})
    {
        patch.push_back (module (type, type));
        cables.push_back (cable ("audio", type, "m"));
    }
    for (const char* type : {"stepseq", "euclid", "arp", "adsr", "envfol", "lfo", "chaos", "macros", "audioin"})
        patch.push_back (module (type, type));
    cables.push_back (cable ("harmony", "stepseq", "i0"));
    cables.push_back (cable ("harmony", "euclid", "i3"));
    std::printf ("patch: %d modules\n", (int) patch.size());
    engine.syncModulesAndCables (patch, cables, false);
    engine.setPlaying (true);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
}

struct Figures
{
    double medianUs, p999Us, worstUs;
};

double threadCpuUs()
{
    timespec t{};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec * 1e6 + (double) t.tv_nsec * 1e-3;
}

Figures figuresOf (std::vector<double> times)
{
    std::sort (times.begin(), times.end());
    return {times[times.size() / 2], times[(size_t) ((double) times.size() * 0.999)], times.back()};
}

/** Times every host block of a run; sizeOf gives each block's length. */
template <typename SizeOf> std::pair<Figures, Figures> run (KavelEngine& engine, SizeOf sizeOf)
{
    juce::AudioBuffer<float> buffer (2, hostBlock);
    juce::MidiBuffer midi;
    midi.ensureSize (32768);
    std::vector<double> times, cpuTimes;
    engine.startRecording();
    juce::Random random (3);
    const auto total = (int64_t) (seconds * rate);
    for (int64_t done = 0, b = 0; done < total; ++b)
    {
        const int n = sizeOf (b);
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, n);
        view.clear();
        midi.clear();
        if (b % 23 == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 48 + random.nextInt (24), 0.8f), random.nextInt (n));
        if (b % 23 == 11)
            midi.addEvent (juce::MidiMessage::noteOff (1, 48 + random.nextInt (24)), random.nextInt (n));
        const double cpuStart = threadCpuUs();
        const auto start = std::chrono::steady_clock::now();
        engine.processHostBlock (view, midi, nullptr);
        times.push_back (std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count());
        cpuTimes.push_back (threadCpuUs() - cpuStart);
        done += n;
        if (b % 64 == 0)
            engine.serviceRecording(); // the message thread's top-up, outside the timed block
    }
    engine.stopRecording();
    return {figuresOf (times), figuresOf (cpuTimes)};
}

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

/** One figure over the rounds: "quickest / median". */
template <typename Of> juce::String overRounds (const std::vector<Figures>& runs, Of of, int decimals)
{
    std::vector<double> v;
    for (const auto& f : runs)
        v.push_back (of (f));
    return juce::String (*std::min_element (v.begin(), v.end()), decimals) + " / "
           + juce::String (median (v), decimals);
}

/** Prints one clock's figures and answers whether the median round's worst block is under 3x its median. */
bool reportOne (const char* name, const std::vector<Figures>& runs)
{
    std::printf ("%-48s median %20s us, p99.9 %14s x median, worst %14s x median\n", name,
                 overRounds (
                     runs, [] (const Figures& f) { return f.medianUs; }, 1)
                     .toRawUTF8(),
                 overRounds (
                     runs, [] (const Figures& f) { return f.p999Us / f.medianUs; }, 2)
                     .toRawUTF8(),
                 overRounds (
                     runs, [] (const Figures& f) { return f.worstUs / f.medianUs; }, 2)
                     .toRawUTF8());
    std::vector<double> worst;
    for (const auto& f : runs)
        worst.push_back (f.worstUs / f.medianUs);
    return median (worst) < 3.0;
}

template <typename SizeOf> void report (const char* name, KavelEngine& engine, SizeOf sizeOf)
{
    std::vector<Figures> wall, cpu;
    for (int r = 0; r < rounds; ++r)
    {
        const auto figures = run (engine, sizeOf);
        wall.push_back (figures.first);
        cpu.push_back (figures.second);
    }
    reportOne ((juce::String (name) + ", wall").toRawUTF8(), wall);
    const bool met = reportOne ((juce::String (name) + ", CPU").toRawUTF8(), cpu);
    std::printf ("%-48s worst under 3x median by processor time in the median round: %s\n", name,
                 met ? "met" : "NOT met");
}

} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    KavelEngine engine (true, false);
    engine.setAudioConfig (rate, hostBlock);
    buildPatch (engine);
    run (engine, [] (int64_t) { return hostBlock; }); // warm-up: first blocks, first chunks
    std::printf ("%d rounds of %.0f s each; figures are quickest / median of the rounds\n", rounds, seconds);
    report ("128-sample blocks, recording, fan-out", engine, [] (int64_t) { return hostBlock; });
    report ("blocks of 96..128 changing every block", engine, [] (int64_t b) { return 96 + (int) ((b * 37) % 33); });
    return 0;
}
