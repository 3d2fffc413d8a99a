#pragma once
// Shared timing for the synthesizer benchmarks: 20 s of audio at 48 kHz in 512-sample blocks, and a
// baseline of eight sine oscillators over the same buffers measured in the same run.

#include "engine/ModuleDesc.h"
#include "engine/TransportContext.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <cmath>

namespace tolva::kavel::synthbench
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr double secondsOfAudio = 20.0;
constexpr int numBlocks = (int) (secondsOfAudio * sampleRate / blockSize);

inline double seconds (std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double> (d).count();
}

/** Baseline: eight sine oscillators summed into a stereo buffer. */
inline double sineBankSeconds (float& sink)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    double phase[8]{}, inc[8];
    for (int v = 0; v < 8; ++v)
        inc[v] = juce::MathConstants<double>::twoPi * 440.0 * std::pow (2.0, (v * 2 - 12) / 12.0) / sampleRate;

    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < numBlocks; ++b)
    {
        buffer.clear();
        float* l = buffer.getWritePointer (0);
        float* r = buffer.getWritePointer (1);
        for (int v = 0; v < 8; ++v)
            for (int i = 0; i < blockSize; ++i)
            {
                const float s = 0.1f * (float) std::sin (phase[v]);
                l[i] += s;
                r[i] += s;
                phase[v] += inc[v];
                if (phase[v] > juce::MathConstants<double>::twoPi)
                    phase[v] -= juce::MathConstants<double>::twoPi;
            }
        sink += l[b % blockSize];
    }
    return seconds (std::chrono::steady_clock::now() - start);
}

/** Eight note-ons at the start of a block: first, first + step, ... */
inline juce::MidiBuffer eightNotes (int first, int step)
{
    juce::MidiBuffer notes;
    for (int v = 0; v < 8; ++v)
        notes.addEvent (juce::MidiMessage::noteOn (1, first + v * step, (juce::uint8) 100), 0);
    return notes;
}

/** Seconds to render numBlocks from a prepared node. The notes go in with the block before the
    timing starts, or, with repeatEvery > 0, with every repeatEvery-th timed block. */
inline double renderSeconds (juce::AudioProcessor& node, const juce::MidiBuffer& notes, float& sink,
                             int repeatEvery = 0)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer none, held;
    if (repeatEvery <= 0)
    {
        held = notes;
        node.processBlock (buffer, held);
    }

    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < numBlocks; ++b)
    {
        if (repeatEvery > 0 && b % repeatEvery == 0)
        {
            held = notes;
            node.processBlock (buffer, held);
        }
        else
        {
            node.processBlock (buffer, none);
        }
        sink += buffer.getSample (0, b % blockSize);
    }
    return seconds (std::chrono::steady_clock::now() - start);
}

} // namespace tolva::kavel::synthbench
