// JUCE's graph as this tree compiles it: a render sequence rebuild grows with the graph rather than its
// square, one synchronous rebuild replaces those that deferred changes queued before it, and a graph
// prepared in double precision still renders.
#include "engine/PlainProcessor.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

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
