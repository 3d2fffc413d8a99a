// Cost of the FM Glass & Keys synthesizer with eight held voices at 48 kHz in 512-sample blocks,
// as a share of one core and against a plain bank of eight sine oscillators over the same
// buffers, measured in the same run. Each preset is measured with the built-in envelope at the
// longest decay, so the eight voices sound for the whole run.

#include "modules/FmKeysNode.h"

#include <chrono>
#include <cmath>
#include <cstdio>

using namespace tolva::kavel;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr double secondsOfAudio = 20.0;
constexpr int numBlocks = (int)(secondsOfAudio * sampleRate / blockSize);

double seconds (std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double> (d).count ();
}

// Baseline: eight sine oscillators summed into the same stereo buffer.
double sineBankSeconds (float& sink)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    double phase[8]{}, inc[8];
    for (int v = 0; v < 8; ++v)
        inc[v] = juce::MathConstants<double>::twoPi * 440.0 * std::pow (2.0, (v * 2 - 12) / 12.0) / sampleRate;

    const auto start = std::chrono::steady_clock::now ();
    for (int b = 0; b < numBlocks; ++b)
    {
        buffer.clear ();
        float* l = buffer.getWritePointer (0);
        float* r = buffer.getWritePointer (1);
        for (int v = 0; v < 8; ++v)
            for (int i = 0; i < blockSize; ++i)
            {
                const float s = 0.1f * (float)std::sin (phase[v]);
                l[i] += s;
                r[i] += s;
                phase[v] += inc[v];
                if (phase[v] > juce::MathConstants<double>::twoPi)
                    phase[v] -= juce::MathConstants<double>::twoPi;
            }
        sink += l[b % blockSize];
    }
    return seconds (std::chrono::steady_clock::now () - start);
}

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

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer notes, none;
    for (int v = 0; v < 8; ++v)
        notes.addEvent (juce::MidiMessage::noteOn (1, 57 + v * 2, (juce::uint8)100), 0);
    node.processBlock (buffer, notes);

    const auto start = std::chrono::steady_clock::now ();
    for (int b = 0; b < numBlocks; ++b)
    {
        node.processBlock (buffer, none);
        sink += buffer.getSample (0, b % blockSize);
    }
    const double t = seconds (std::chrono::steady_clock::now () - start);
    if (buffer.getMagnitude (0, blockSize) == 0.0f)
        std::printf ("warning: %s ended before the run did\n", mode);
    return t;
}
} // namespace

int main ()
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
