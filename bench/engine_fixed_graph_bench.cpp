// Cost of the engine's fixed graph, and of audio input into master, rendered offline.
// Prints, per block size, the real-time factor, the share of one core and the cost per block as a
// ratio to an empty loop over the same buffers measured in the same run.
#include "engine/KavelEngine.h"
#include "modules/AudioIoNodes.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdio>
#include <functional>

using namespace tolva::kavel;

namespace
{

constexpr double rate = 48000.0;
// Both block sizes divide the 2,880,000 samples of a run exactly: 45,000 blocks of 64 or 5,625 of
// 512. The truncation in timeRender therefore drops nothing, and report can work out the same
// count again.
constexpr double seconds = 60.0;

/** Seconds of wall time to run process over 60 s of audio in blocks of the given size. */
double timeRender (int blockSize, const std::function<void (juce::AudioBuffer<float>&, juce::MidiBuffer&)>& process)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    const int blocks = (int) (seconds * rate / blockSize);
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < blocks; ++b)
    {
        // The callback works in place, so the buffer is refilled before each call; otherwise a
        // block would start from the previous block's output. The level steps from 0 to 0.07 and
        // repeats every eight blocks, the first of them silent.
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.01f * (float) (b & 7), blockSize);
        // Events a callback leaves behind must not become input to the next block.
        midi.clear();
        process (buffer, midi);
    }
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

void report (const char* name, int blockSize, double elapsed, double baseline)
{
    // The elapsed time includes the refill and the call through std::function, as the baseline
    // does, so a ratio near 1 means the processing adds almost nothing. For example, 0.6 s elapsed
    // at 64 samples gives 100x real time, 1 % of one core and about 13.3 us per block.
    const double blocks = seconds * rate / blockSize;
    std::printf ("%-34s block %4d: %9.1fx real time, %6.3f%% of one core, %8.3f us/block, %7.2fx empty loop\n", name,
                 blockSize, seconds / elapsed, 100.0 * elapsed / seconds, 1e6 * elapsed / blocks, elapsed / baseline);
}

} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    for (int blockSize : {64, 512})
    {
        // Volatile keeps the compiler from dropping the read, the only work in the baseline
        // callback.
        volatile float sink = 0.0f;
        const double baseline = timeRender (blockSize, [&] (juce::AudioBuffer<float>& b, juce::MidiBuffer&)
                                            { sink = sink + b.getSample (0, 0); });

        KavelEngine instrument (true, false);
        instrument.setAudioConfig (rate, blockSize);
        const double fixed =
            timeRender (blockSize, [&] (auto& b, auto& m) { instrument.processHostBlock (b, m, nullptr); });

        KavelEngine fx (true, true);
        fx.setAudioConfig (rate, blockSize);
        const double passThrough =
            timeRender (blockSize, [&] (auto& b, auto& m) { fx.processHostBlock (b, m, nullptr); });

        // Declared before the nodes that are given its address, so it is destroyed after them.
        TransportContext context;
        AudioInputNode input (&context);
        MasterOutputNode master (&context);
        // The casts give the braced list one element type, which the range-for needs to deduce it.
        for (juce::AudioProcessor* p : {(juce::AudioProcessor*) &input, (juce::AudioProcessor*) &master})
        {
            p->setPlayConfigDetails (2, 2, rate, blockSize);
            p->prepareToPlay (rate, blockSize);
        }
        const ModuleDesc defaults;
        input.applyModuleDesc (defaults, false);
        master.applyModuleDesc (defaults, false);
        const double inToMaster = timeRender (blockSize,
                                              [&] (auto& b, auto& m)
                                              {
                                                  // Both nodes share one buffer, so master receives
                                                  // whatever the input node left there.
                                                  input.processBlock (b, m);
                                                  master.processBlock (b, m);
                                              });

        report ("empty loop (baseline)", blockSize, baseline, baseline);
        report ("fixed graph, instrument edition", blockSize, fixed, baseline);
        report ("fixed graph, effect pass-through", blockSize, passThrough, baseline);
        report ("audio input into master", blockSize, inToMaster, baseline);
    }
    std::printf ("target: fixed graph under 0.5%% of one core at 64-sample blocks\n");
    juce::MessageManager::deleteInstance();
    return 0;
}
