#pragma once
// Rendering one module node directly, block by block, the way the graph drives it: a
// TransportContext, setPlayConfigDetails and prepareToPlay, applyModuleDesc, then processBlock
// with the MIDI and input audio that fall in each block.

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>

namespace tolva::kavel::test
{

/** Gives a node the play configuration and preparation the graph would. */
inline void prepareNode (juce::AudioProcessor& node, double sampleRate, int blockSize)
{
    node.setPlayConfigDetails (node.getTotalNumInputChannels(), node.getTotalNumOutputChannels(), sampleRate,
                               blockSize);
    node.prepareToPlay (sampleRate, blockSize);
}

class NodeRender
{
public:
    NodeRender (juce::AudioProcessor& nodeToDrive, double rate, int block)
        : node (nodeToDrive), sampleRate (rate), blockSize (block)
    {
        prepareNode (node, sampleRate, blockSize);
    }

    /** Queues a MIDI message at an absolute sample time counted from the first rendered sample. */
    void midiAt (int64_t sample, const juce::MidiMessage& message) { pending.insert ({sample, message}); }
    void noteOn (int64_t sample, int note, juce::uint8 velocity = 100)
    {
        midiAt (sample, juce::MidiMessage::noteOn (1, note, velocity));
    }
    void noteOff (int64_t sample, int note) { midiAt (sample, juce::MidiMessage::noteOff (1, note)); }
    int64_t seconds (double s) const { return (int64_t) std::llround (s * sampleRate); }

    /** Input audio by absolute sample index and channel; silence when unset. */
    std::function<float (int64_t, int)> input;
    /** Called before each block with its first absolute sample index. */
    std::function<void (int64_t)> beforeBlock;
    /** Called after each block with its first absolute sample index and the MIDI it leaves. */
    std::function<void (int64_t, const juce::MidiBuffer&)> afterBlock;

    /** Renders the next numSamples and returns them (stereo). */
    juce::AudioBuffer<float> render (int numSamples)
    {
        juce::AudioBuffer<float> out (2, numSamples);
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        midi.ensureSize (32768); // as the graph prepares every node's MIDI buffer
        for (int done = 0; done < numSamples;)
        {
            const int n = std::min (blockSize, numSamples - done);
            block.setSize (2, n, false, false, true);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    block.setSample (c, i, input ? input (position + i, c) : 0.0f);

            midi.clear();
            while (!pending.empty() && pending.begin()->first < position + n)
            {
                midi.addEvent (pending.begin()->second, (int) std::max<int64_t> (0, pending.begin()->first - position));
                pending.erase (pending.begin());
            }

            if (beforeBlock)
                beforeBlock (position);
            node.processBlock (block, midi);
            if (afterBlock)
                afterBlock (position, midi);

            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, done, block, c, 0, n);
            done += n;
            position += n;
        }
        return out;
    }

    juce::AudioProcessor& node;
    double sampleRate;
    int blockSize;
    int64_t position = 0;

private:
    std::multimap<int64_t, juce::MidiMessage> pending;
};

} // namespace tolva::kavel::test
