// The space reverb's cost in each character, in process, against JUCE's own reverb (juce::Reverb,
// a Freeverb) over the same stereo noise in the same run: 48 kHz, 256-sample blocks. Rounds take
// every subject in turn and the median round counts, so a busy machine slows all of them alike;
// the instructions each one retires (the CPU's own counter, when the kernel lends it) are a second
// figure that load does not move.
#include "modules/effects/SpaceReverb.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include "InstructionCounter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

using namespace tolva::kavel;

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 256;
// KAVEL_BENCH_ROUNDS and KAVEL_BENCH_SECONDS (per round) shorten it, and KAVEL_BENCH_ONLY names the
// one subject to run ("none" for none): space_reverb_instructions.sh counts instructions that way.
const int rounds = std::max (1, juce::SystemStats::getEnvironmentVariable ("KAVEL_BENCH_ROUNDS", "7").getIntValue());
// The floor of 0.1 s keeps the block count above zero: 0.1 * 48000 / 256 is 18.75, cut to 18
// blocks.
const double secondsPerRound =
    std::max (0.1, juce::SystemStats::getEnvironmentVariable ("KAVEL_BENCH_SECONDS", "4").getDoubleValue());
// Whole blocks only, the fraction dropped; the default 4 s gives exactly 750.
const int blocksPerRound = (int) (secondsPerRound * rate / blockSize);

juce::AudioBuffer<float> makeNoise()
{
    // 64 blocks, 16384 frames or about a third of a second, which the timing loop repeats. The
    // fixed seed gives each run the same noise, within 0.25 of zero.
    juce::AudioBuffer<float> b (2, blockSize * 64);
    juce::Random random (7);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (c, i, 0.25f * (random.nextFloat() * 2.0f - 1.0f));
    return b;
}

using tolva::kavel::bench::InstructionCounter;

struct Subject
{
    const char* name;
    std::function<void (float*, float*, int)> process;
    // One entry a round here and in the instruction counts.
    std::vector<double> seconds;
    std::vector<long long> instructions;
};

template <typename T> T median (std::vector<T> v)
{
    // Sorts its own copy, so the caller's round order stays. The vector must not be empty; an even
    // count takes the upper middle, so 4 rounds give index 2 and 7 give index 3.
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace

int main()
{
    juce::ScopedNoDenormals noDenormals;
    const auto noise = makeNoise();
    juce::AudioBuffer<float> buffer (2, blockSize);
    // Collects one output sample a block and is printed at the end, so the processing has a
    // visible result and can't be optimised away.
    float sink = 0.0f;
    InstructionCounter counter;

    juce::Reverb juceReverb;
    juceReverb.setSampleRate (rate);
    juce::Reverb::Parameters params;
    params.roomSize = 0.8f;
    params.wetLevel = 0.4f;
    juceReverb.setParameters (params);

    // Indexed by mode number, so the order must match the modes and there must be a name for each.
    static const char* const names[] = {"hall", "blossom", "mist", "nebula", "plate", "room", "massive", "void"};
    std::vector<Subject> subjects;
    // Goes in first because the report takes subject 0 as the baseline for its ratios.
    subjects.push_back (
        {"juce::Reverb", [&] (float* l, float* r, int n) { juceReverb.processStereo (l, r, n); }, {}, {}});
    std::vector<std::unique_ptr<SpaceReverbState>> states;
    for (int mode = 0; mode < SpaceParams::numModes; ++mode)
    {
        // Held by pointer: the lambda below keeps the raw address, which stays valid when the
        // vector grows.
        states.push_back (std::make_unique<SpaceReverbState>());
        auto* state = states.back().get();
        state->prepare (rate, blockSize);
        SpaceParams p;
        p.mode = mode;
        subjects.push_back (
            {names[mode], [state, p] (float* l, float* r, int n) { state->process (l, r, n, p, 450.0f); }, {}, {}});
    }

    const auto only = juce::SystemStats::getEnvironmentVariable ("KAVEL_BENCH_ONLY", {});
    // Filtering comes after all the setup, so a "none" run costs the setup alone and can be
    // subtracted from another run's count. A single subject left becomes its own baseline, at
    // 1.00x.
    if (only.isNotEmpty())
        subjects.erase (
            std::remove_if (subjects.begin(), subjects.end(), [&] (const Subject& s) { return only != s.name; }),
            subjects.end());
    if (subjects.empty())
        return 0;

    for (int round = 0; round < rounds; ++round)
        for (auto& s : subjects)
        {
            const long long before = counter.read();
            const auto start = std::chrono::steady_clock::now();
            for (int b = 0; b < blocksPerRound; ++b)
            {
                // Wraps within the noise: block 63 starts at 16128 and ends exactly at 16384, and
                // block 64 starts again at 0.
                const int offset = (b % 64) * blockSize;
                // The subjects process in place, so each block needs fresh input. The copy falls
                // inside the timing, equally for all.
                for (int c = 0; c < 2; ++c)
                    buffer.copyFrom (c, 0, noise, c, offset, blockSize);
                s.process (buffer.getWritePointer (0), buffer.getWritePointer (1), blockSize);
                sink += buffer.getSample (0, blockSize - 1);
            }
            s.seconds.push_back (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
            s.instructions.push_back (counter.read() - before);
        }

    // Frames in a round, not counted per channel.
    const double samples = blocksPerRound * (double) blockSize;
    const double baseTime = median (subjects[0].seconds);
    const double baseInstructions = (double) median (subjects[0].instructions);
    std::printf ("%d rounds of %.1f s at 48 kHz, medians%s\n", rounds, secondsPerRound,
                 counter.available() ? "" : " (no instruction counter here: see space_reverb_instructions.sh)");
    double worstTime = 0.0, worstInstructions = 0.0;
    for (size_t i = 0; i < subjects.size(); ++i)
    {
        const double t = median (subjects[i].seconds);
        const double ins = (double) median (subjects[i].instructions);
        const double timeRatio = t / baseTime;
        // Without a usable count the baseline can be 0, and the ratio is then 0 instead of a
        // division by zero.
        const double insRatio = baseInstructions > 0 ? ins / baseInstructions : 0.0;
        // The baseline's own 1.00x stays out, so the worst figure can fall below 1 when every
        // character is cheaper.
        if (i > 0)
        {
            worstTime = std::max (worstTime, timeRatio);
            worstInstructions = std::max (worstInstructions, insRatio);
        }
        // Processing time over the audio time it covers: 0.02 s for a 4 s round is 0.5% of a core.
        std::printf ("%s%-12s %.3f%% of one core, %.2fx %s", i == 0 ? "" : "space ", subjects[i].name,
                     100.0 * t / secondsPerRound, timeRatio, subjects[0].name);
        if (counter.available())
            std::printf ("; %.0f instructions a sample, %.2fx", ins / samples, insRatio);
        std::printf ("\n");
    }
    std::printf ("slowest character: %.2fx %s in time", worstTime, subjects[0].name);
    if (counter.available())
        std::printf (", %.2fx in instructions", worstInstructions);
    std::printf (" (checksum %g)\n", (double) sink);
    return 0;
}
