// JUCE's graph as this tree compiles it: a render sequence rebuild grows with the graph rather than its
// square, one synchronous rebuild replaces those that deferred changes queued before it, a graph
// prepared in double precision still renders, and random graphs sound as their cables say (the
// rebuild decides which buffers a node may overwrite; a wrong answer mixes up signals).
#include "engine/PlainProcessor.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <array>
#include <map>
#include <numeric>
#include <random>

using namespace tolva::kavel;
using namespace tolva::kavel::test;
using Graph = juce::AudioProcessorGraph;

namespace
{

constexpr double rate = 48000.0;
constexpr int blockSize = 64;

/** Stereo in, stereo out at half the level, in either precision. */
class HalfGain : public PlainProcessor
{
public:
    HalfGain()
        : PlainProcessor (BusesProperties()
                              .withInput ("In", juce::AudioChannelSet::stereo(), true)
                              .withOutput ("Out", juce::AudioChannelSet::stereo(), true))
    {
    }
    const juce::String getName() const override { return "Half"; }
    void prepareToPlay (double, int) override {}
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    bool supportsDoublePrecisionProcessing() const override { return true; }
    void processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer&) override { audio.applyGain (0.5f); }
    void processBlock (juce::AudioBuffer<double>& audio, juce::MidiBuffer&) override { audio.applyGain (0.5); }
};

/** The graph input through count halving nodes in a row to the output, audio and MIDI, every change
    deferred: nothing is built until the test asks. */
struct Chain
{
    explicit Chain (int count, bool doublePrecision = false)
    {
        graph.setPlayConfigDetails (2, 2, rate, blockSize);
        if (doublePrecision)
            graph.setProcessingPrecision (juce::AudioProcessor::doublePrecision);
        graph.prepareToPlay (rate, blockSize);
        using IO = Graph::AudioGraphIOProcessor;
        auto previous = graph.addNode (std::make_unique<IO> (IO::audioInputNode), {}, deferred);
        const auto output = graph.addNode (std::make_unique<IO> (IO::audioOutputNode), {}, deferred);
        for (int i = 0; i < count; ++i)
        {
            auto node = graph.addNode (std::make_unique<HalfGain>(), {}, deferred);
            link (previous, node);
            previous = node;
        }
        link (previous, output);
    }

    void link (const Graph::Node::Ptr& from, const Graph::Node::Ptr& to)
    {
        for (int ch = 0; ch < 2; ++ch)
            graph.addConnection ({{from->nodeID, ch}, {to->nodeID, ch}}, deferred);
        graph.addConnection ({{from->nodeID, Graph::midiChannelIndex}, {to->nodeID, Graph::midiChannelIndex}},
                             deferred);
    }

    /** Rebuilds now, as the engine's sync does (removing no node), and counts what that allocated. */
    size_t rebuildCountingAllocations()
    {
        startCountingAllocations();
        graph.removeNode (Graph::NodeID{}, Graph::UpdateKind::sync);
        return stopCountingAllocations();
    }

    static constexpr auto deferred = Graph::UpdateKind::async;
    Graph graph;
};

/** out = gain x in + offset on both channels, and one note of its own added to the MIDI passing through. */
class Affine : public PlainProcessor
{
public:
    Affine (float gainToUse, float offsetToUse, int noteToAdd)
        : PlainProcessor (BusesProperties()
                              .withInput ("In", juce::AudioChannelSet::stereo(), true)
                              .withOutput ("Out", juce::AudioChannelSet::stereo(), true)),
          gain (gainToUse), offset (offsetToUse), note (noteToAdd)
    {
    }
    const juce::String getName() const override { return "Affine"; }
    void prepareToPlay (double, int) override {}
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    void processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi) override
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (ch, i, gain * audio.getSample (ch, i) + offset);
        midi.addEvent (juce::MidiMessage::noteOn (1, note, 1.0f), 0);
    }

private:
    const float gain, offset;
    const int note;
};

} // namespace

TEST (GraphRebuild, AllocatesInProportionToTheGraphAndLeavesNoQueuedRebuildBehind)
{
    // A chain is the worst case for the ancestor sets JUCE keeps per node: each holds every node before it.
    Chain small (40), large (160);
    const auto smallCount = small.rebuildCountingAllocations();
    const auto largeCount = large.rebuildCountingAllocations();
    EXPECT_LT ((double) largeCount / (double) smallCount, 6.0)
        << smallCount << " allocations for 40 nodes, " << largeCount << " for 160 (4x the graph)";

    // The deferred changes above queued a rebuild of their own; the synchronous one made it needless.
    startCountingAllocations();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_LT (stopCountingAllocations(), largeCount / 10) << "a queued rebuild ran after the synchronous one";
}

TEST (GraphRebuild, RendersTheSameChainInEitherPrecision)
{
    for (const bool doublePrecision : {false, true})
    {
        Chain chain (3, doublePrecision);
        chain.rebuildCountingAllocations();
        juce::MidiBuffer midi;
        const auto check = [&] (auto& buffer)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (ch, i, 0.8f);
            chain.graph.processBlock (buffer, midi);
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_NEAR ((double) buffer.getSample (ch, blockSize - 1), 0.1, 1e-6)
                    << (doublePrecision ? "double" : "float");
        };
        if (doublePrecision)
        {
            juce::AudioBuffer<double> buffer (2, blockSize);
            check (buffer);
        }
        else
        {
            juce::AudioBuffer<float> buffer (2, blockSize);
            check (buffer);
        }
    }
}

TEST (GraphRebuild, RandomGraphsSoundAsTheirCablesSay)
{
    using IO = Graph::AudioGraphIOProcessor;
    constexpr float input[2] = {1.0f, -0.5f};
    for (unsigned seed = 1; seed <= 60; ++seed)
    {
        std::mt19937 random (seed);
        const int count = 4 + (int) (random() % 40);
        Graph graph;
        graph.setPlayConfigDetails (2, 2, rate, blockSize);
        graph.prepareToPlay (rate, blockSize);
        const auto deferred = Graph::UpdateKind::async;
        const auto midi = Graph::midiChannelIndex;
        auto in = graph.addNode (std::make_unique<IO> (IO::audioInputNode), {}, deferred);
        auto out = graph.addNode (std::make_unique<IO> (IO::audioOutputNode), {}, deferred);
        auto midiOut = graph.addNode (std::make_unique<IO> (IO::midiOutputNode), {}, deferred);

        // Nodes are added in an order unrelated to the signal flow, so ids and order differ.
        std::vector<Graph::Node::Ptr> nodes ((size_t) count);
        std::vector<float> gains ((size_t) count), offsets ((size_t) count);
        std::vector<int> additionOrder ((size_t) count);
        std::iota (additionOrder.begin(), additionOrder.end(), 0);
        std::shuffle (additionOrder.begin(), additionOrder.end(), random);
        for (const int v : additionOrder)
        {
            gains[(size_t) v] = random() % 2 == 0 ? 0.5f : 1.0f;
            offsets[(size_t) v] = (float) (random() % 9) / 8.0f;
            nodes[(size_t) v] =
                graph.addNode (std::make_unique<Affine> (gains[(size_t) v], offsets[(size_t) v], v), {}, deferred);
        }

        // Cables run forward: from the input or an earlier node, channel to any channel; MIDI alike.
        // Expected: every node's channels and note counts, following the cables in signal order.
        std::vector<std::array<double, 2>> expected ((size_t) count);
        std::vector<std::map<int, int>> notes ((size_t) count);
        std::array<double, 2> atOutput{0.0, 0.0};
        std::map<int, int> notesOut;
        for (int v = 0; v < count; ++v)
        {
            std::array<double, 2> sum{0.0, 0.0};
            for (int ch = 0; ch < 2; ++ch)
                for (int k = 0; k < 3; ++k)
                {
                    if (random() % 3 != 0)
                        continue;
                    const int from = (int) (random() % (unsigned) (v + 1)) - 1; // -1: the graph input
                    const int fromChannel = (int) (random() % 2);
                    auto& source = from < 0 ? in : nodes[(size_t) from];
                    if (graph.addConnection ({{source->nodeID, fromChannel}, {nodes[(size_t) v]->nodeID, ch}},
                                             deferred))
                        sum[(size_t) ch] +=
                            from < 0 ? input[fromChannel] : expected[(size_t) from][(size_t) fromChannel];
                }
            for (int k = 0; k < 2 && v > 0; ++k)
            {
                const int from = (int) (random() % (unsigned) v);
                if (random() % 2 == 0
                    && graph.addConnection ({{nodes[(size_t) from]->nodeID, midi}, {nodes[(size_t) v]->nodeID, midi}},
                                            deferred))
                    for (const auto& [note, times] : notes[(size_t) from])
                        notes[(size_t) v][note] += times;
            }
            ++notes[(size_t) v][v];
            for (int ch = 0; ch < 2; ++ch)
                expected[(size_t) v][(size_t) ch] = gains[(size_t) v] * sum[(size_t) ch] + offsets[(size_t) v];
            if (random() % 3 == 0)
                for (int ch = 0; ch < 2; ++ch)
                {
                    graph.addConnection ({{nodes[(size_t) v]->nodeID, ch}, {out->nodeID, ch}}, deferred);
                    atOutput[(size_t) ch] += expected[(size_t) v][(size_t) ch];
                }
            if (random() % 3 == 0
                && graph.addConnection ({{nodes[(size_t) v]->nodeID, midi}, {midiOut->nodeID, midi}}, deferred))
                for (const auto& [note, times] : notes[(size_t) v])
                    notesOut[note] += times;
        }
        graph.removeNode (Graph::NodeID{}, Graph::UpdateKind::sync);

        juce::AudioBuffer<float> buffer (2, blockSize);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (ch, i, input[ch]);
        juce::MidiBuffer events;
        graph.processBlock (buffer, events);

        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR (buffer.getSample (ch, blockSize - 1), atOutput[(size_t) ch], 1e-4)
                << "seed " << seed << ", " << count << " nodes, channel " << ch;
        std::map<int, int> heard;
        for (const auto meta : events)
            ++heard[meta.getMessage().getNoteNumber()];
        EXPECT_EQ (heard, notesOut) << "seed " << seed;
    }
}
