// Cost of the Karplus String synthesizer with eight ringing strings at 48 kHz in 512-sample
// blocks, as a share of one core and against a plain bank of eight sine oscillators over the same
// buffers, measured in the same run. The strings are plucked again every second so all eight
// ring for the whole run; the cost of those plucks is included.

#include "modules/KarplusStringNode.h"

#include "SynthBench.h"

#include <chrono>
#include <cmath>
#include <cstdio>

using namespace tolva::kavel;
using namespace tolva::kavel::synthbench;

namespace
{
constexpr int blocksPerPluck = (int) (sampleRate / blockSize); // about one second

double karplusSeconds (const char* mode, float& sink)
{
    TransportContext context;
    KarplusStringNode node (&context);
    node.setPlayConfigDetails (0, 2, sampleRate, blockSize);
    node.prepareToPlay (sampleRate, blockSize);
    ModuleDesc desc;
    desc.type = "pluck";
    desc.synthMode = mode;
    desc.params["decay"] = 1.0f;
    node.applyModuleDesc (desc, false);

    return renderSeconds (node, eightNotes (45, 3), sink, blocksPerPluck);
}
} // namespace

int main()
{
    float sink = 0.0f;
    sineBankSeconds (sink); // warm up
    const double baseline = sineBankSeconds (sink);

    std::printf ("Karplus String, 8 ringing strings, %.0f Hz, %d-sample blocks, %.0f s of audio\n", sampleRate,
                 blockSize, secondsOfAudio);
    std::printf ("baseline sine bank (8 oscillators): %.3f %% of one core\n", 100.0 * baseline / secondsOfAudio);

    for (const char* mode : {"pluck", "harp", "koto", "sitar"})
    {
        const double t = karplusSeconds (mode, sink);
        std::printf ("%-5s: %.3f %% of one core, %.2f x the sine bank\n", mode, 100.0 * t / secondsOfAudio,
                     t / baseline);
    }
    return sink == 12345.0f ? 1 : 0; // keeps the work observable
}
