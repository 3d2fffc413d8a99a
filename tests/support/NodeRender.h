#pragma once
// Renders a single processor block by block, without a graph, for module tests.

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace tolva::kavel::test
{

inline void prepareNode (juce::AudioProcessor& node, double sampleRate, int blockSize)
{
    node.setPlayConfigDetails (node.getTotalNumInputChannels(), node.getTotalNumOutputChannels(), sampleRate, blockSize);
    node.prepareToPlay (sampleRate, blockSize);
}

/** Processes numSamples through the node in blocks; fill writes each block's input in place. */
inline juce::AudioBuffer<float> renderNode (juce::AudioProcessor& node, int numSamples, int blockSize,
                                            const std::function<void (juce::AudioBuffer<float>&, int)>& fill = {},
                                            const std::function<void (juce::MidiBuffer&, int)>& midiIn = {})
{
    juce::AudioBuffer<float> out (2, numSamples);
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    for (int start = 0; start < numSamples; start += blockSize)
    {
        const int n = std::min (blockSize, numSamples - start);
        block.setSize (2, n, false, false, true);
        block.clear();
        if (fill)
            fill (block, start);
        midi.clear();
        if (midiIn)
            midiIn (midi, start);
        node.processBlock (block, midi);
        for (int ch = 0; ch < 2; ++ch)
            out.copyFrom (ch, start, block, ch, 0, n);
    }
    return out;
}

inline float peakOf (const juce::AudioBuffer<float>& b, int start, int length)
{
    float peak = 0.0f;
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        peak = std::max (peak, b.getMagnitude (ch, start, length));
    return peak;
}

inline bool allFinite (const juce::AudioBuffer<float>& b)
{
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            if (! std::isfinite (b.getSample (ch, i)))
                return false;
    return true;
}

} // namespace tolva::kavel::test
