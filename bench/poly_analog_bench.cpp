// Cost of the Poly Analog synthesizer with eight held voices at 48 kHz in 512-sample blocks, as a
// share of one core and against a plain bank of eight sine oscillators over the same buffers,
// measured in the same run. Target: every wave and mode under 1.3 % of one core. Each figure is the
// best of a few runs, so work from other programs on the machine weighs less on it.

#include "modules/PolyAnalogNode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

using namespace tolva::kavel;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr double secondsOfAudio = 20.0;
constexpr int runs = 3;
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
    return seconds (std::chrono::steady_clock::now () - start);
}
} // namespace

int main ()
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
