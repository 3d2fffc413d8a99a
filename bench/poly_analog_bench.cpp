// Cost of the Poly Analog synthesizer with eight held voices at 48 kHz in 512-sample blocks, as a
// share of one core and against a plain bank of eight sine oscillators over the same buffers,
// measured in the same run. Target: every wave and mode under 1.3 % of one core. Each figure is the
// best of a few runs, so work from other programs on the machine weighs less on it.

#include "modules/PolyAnalogNode.h"

#include "SynthBench.h"
#include <algorithm>

#include <chrono>
#include <cmath>
#include <cstdio>

using namespace tolva::kavel;
using namespace tolva::kavel::synthbench;

namespace
{
constexpr int runs = 3;

double polySeconds (const char* wave, const char* mode, float& sink)
{
    TransportContext context;
    PolyAnalogNode node (&context);
    node.setPlayConfigDetails (0, 2, sampleRate, blockSize);
    node.prepareToPlay (sampleRate, blockSize);
    ModuleDesc desc;
    desc.type = "poly";
    desc.synthWave = wave;
    desc.synthMode = mode;
    node.applyModuleDesc (desc, false);
    return renderSeconds (node, eightNotes (57, 2), sink);
}
} // namespace

int main()
{
    float sink = 0.0f;
    sineBankSeconds (sink); // warm up
    double baseline = sineBankSeconds (sink);
    for (int r = 1; r < runs; ++r)
        baseline = std::min (baseline, sineBankSeconds (sink));

    std::printf ("Poly Analog, 8 held voices, %.0f Hz, %d-sample blocks, %.0f s of audio\n", sampleRate, blockSize,
                 secondsOfAudio);
    std::printf ("baseline sine bank (8 oscillators): %.3f %% of one core\n", 100.0 * baseline / secondsOfAudio);

    struct Case
    {
        const char* wave;
        const char* mode;
    };
    // Every wave in poly mode, the slowest wave in pad mode, and the other modes: pluck voices fall
    // silent while held, acid plays one voice.
    static constexpr Case cases[] = {{"saw", "poly"},     {"pulse", "poly"},  {"supersaw", "poly"},
                                     {"tri", "poly"},     {"subsaw", "poly"}, {"saw", "pad"},
                                     {"supersaw", "pad"}, {"saw", "pluck"},   {"saw", "acid"}};
    bool targetMet = true;
    for (const auto& c : cases)
    {
        double t = polySeconds (c.wave, c.mode, sink);
        for (int r = 1; r < runs; ++r)
            t = std::min (t, polySeconds (c.wave, c.mode, sink));
        const double share = 100.0 * t / secondsOfAudio;
        std::printf ("%-8s %-5s: %.3f %% of one core, %.2f x the sine bank\n", c.wave, c.mode, share, t / baseline);
        targetMet = targetMet && share < 1.3;
    }
    std::printf ("target (every wave and mode under 1.3 %% of one core): %s\n", targetMet ? "met" : "NOT met");
    return sink == 12345.0f ? 1 : 0; // keeps the work observable
}
