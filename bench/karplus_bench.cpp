// Cost of the Karplus String synthesizer with eight ringing strings at 48 kHz in 512-sample
// blocks, as a share of one core and against a plain bank of eight sine oscillators over the same
// buffers, measured in the same run. The strings are plucked again every second so all eight
// ring for the whole run; the cost of those plucks is included.

#include "modules/KarplusStringNode.h"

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
constexpr int blocksPerPluck = (int)(sampleRate / blockSize); // about one second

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

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer notes, none;
    for (int v = 0; v < 8; ++v)
        notes.addEvent (juce::MidiMessage::noteOn (1, 45 + v * 3, (juce::uint8)100), 0);

    const auto start = std::chrono::steady_clock::now ();
    for (int b = 0; b < numBlocks; ++b)
    {
        node.processBlock (buffer, b % blocksPerPluck == 0 ? notes : none);
        sink += buffer.getSample (0, b % blockSize);
    }
    return seconds (std::chrono::steady_clock::now () - start);
}
} // namespace

int main ()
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
