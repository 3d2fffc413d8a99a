// Cost of the FM Glass & Keys synthesizer with eight held voices at 48 kHz in 512-sample blocks,
// as a share of one core and against a plain bank of eight sine oscillators over the same
// buffers, measured in the same run. Each preset is measured with the built-in envelope at the
// longest decay, so the eight voices sound for the whole run.

#include "modules/FmKeysNode.h"

#include "SynthBench.h"

#include <chrono>
#include <cmath>
#include <cstdio>

using namespace tolva::kavel;
using namespace tolva::kavel::synthbench;

namespace
{

double fmSeconds (const char* mode, bool customEnv, float& sink)
{
    TransportContext context;
    FmKeysNode node (&context);
    node.setPlayConfigDetails (0, 2, sampleRate, blockSize);
    node.prepareToPlay (sampleRate, blockSize);
    ModuleDesc desc;
    desc.type = "fmsynth";
    desc.synthMode = mode;
    desc.customEnv = customEnv;
    desc.params["decay"] = 1.0f; // built-in: held voices sound for about 22 s
    node.applyModuleDesc (desc, false);

    return renderSeconds (node, eightNotes (57, 2), sink);
}
} // namespace

int main()
{
    float sink = 0.0f;
    sineBankSeconds (sink); // warm up
    const double baseline = sineBankSeconds (sink);

    std::printf ("FM Glass & Keys, 8 held voices, %.0f Hz, %d-sample blocks, %.0f s of audio\n", sampleRate, blockSize,
                 secondsOfAudio);
    std::printf ("baseline sine bank (8 oscillators): %.3f %% of one core\n", 100.0 * baseline / secondsOfAudio);

    struct Case
    {
        const char* mode;
        bool customEnv;
    };
    static constexpr Case cases[] = {{"pluck", false}, {"glass", false}, {"marimba", true},
                                     {"bass", true},   {"metal", false}, {"pluck", true}};
    for (const auto& c : cases)
    {
        const double t = fmSeconds (c.mode, c.customEnv, sink);
        std::printf ("%-7s %-8s: %.3f %% of one core, %.2f x the sine bank\n", c.mode,
                     c.customEnv ? "user env" : "built-in", 100.0 * t / secondsOfAudio, t / baseline);
    }
    return sink == 12345.0f ? 1 : 0; // keeps the work observable
}
