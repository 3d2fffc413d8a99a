// The space reverb's cost in each character, in process, against JUCE's own reverb (juce::Reverb,
// a Freeverb) over the same stereo noise in the same run: 48 kHz, 256-sample blocks, 20 s of audio,
// the quickest of three runs each. A steadier companion to space_reverb_host_bench.sh, whose figures
// in Ardour swing with the machine's load.
#include "modules/effects/SpaceReverb.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

using namespace tolva::kavel;

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 256;
constexpr int blocks = (int) (20.0 * rate / blockSize);

juce::AudioBuffer<float> makeNoise()
{
    juce::AudioBuffer<float> b (2, blockSize * 64);
    juce::Random random (7);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (c, i, 0.25f * (random.nextFloat() * 2.0f - 1.0f));
    return b;
}

template <typename Process> double secondsFor (Process&& process, float& sink)
{
    static const auto noise = makeNoise();
    juce::AudioBuffer<float> buffer (2, blockSize);
    double best = 1e9;
    for (int run = 0; run < 3; ++run)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            const int offset = (b % 64) * blockSize;
            for (int c = 0; c < 2; ++c)
                buffer.copyFrom (c, 0, noise, c, offset, blockSize);
            process (buffer.getWritePointer (0), buffer.getWritePointer (1), blockSize);
            sink += buffer.getSample (0, blockSize - 1);
        }
        best = std::min (best, std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
    }
    return best;
}
} // namespace

int main()
{
    juce::ScopedNoDenormals noDenormals;
    float sink = 0.0f;
    const double audioSeconds = blocks * blockSize / rate;

    juce::Reverb juceReverb;
    juceReverb.setSampleRate (rate);
    juce::Reverb::Parameters params;
    params.roomSize = 0.8f;
    params.wetLevel = 0.4f;
    juceReverb.setParameters (params);
    const double baseline = secondsFor ([&] (float* l, float* r, int n) { juceReverb.processStereo (l, r, n); }, sink);
    std::printf ("juce::Reverb (baseline): %.3f%% of one core\n", 100.0 * baseline / audioSeconds);

    static const char* const names[] = {"hall", "blossom", "mist", "nebula", "plate", "room", "massive", "void"};
    double worst = 0.0;
    for (int mode = 0; mode < SpaceParams::numModes; ++mode)
    {
        SpaceReverbState state;
        state.prepare (rate, blockSize);
        SpaceParams p;
        p.mode = mode;
        const double t = secondsFor ([&] (float* l, float* r, int n) { state.process (l, r, n, p, 450.0f); }, sink);
        worst = std::max (worst, t / baseline);
        std::printf ("space %-8s %.3f%% of one core, %.2fx juce::Reverb\n", names[mode], 100.0 * t / audioSeconds,
                     t / baseline);
    }
    std::printf ("slowest character: %.2fx juce::Reverb (checksum %g)\n", worst, (double) sink);
    return 0;
}
