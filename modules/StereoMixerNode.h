#pragma once
// Module "mixer": four stereo inputs summed into one stereo output with gain, equal-power pan,
// mute and solo per channel, a master level and a tanh soft saturation on the sum. Keeps a level
// meter per channel for telemetry. Input i uses buffer channels 2i and 2i + 1, the output 0 and 1.
//
// Not a KavelNodeBase: it has no output stage, knobs or glide, and only its full update, which also
// serves as its light one.
//
// Threads: applyModuleDesc (message thread) only stores atomics; processBlock (audio thread) reads
// them once per block and writes the meters, which telemetry reads.

#include "engine/ModuleDesc.h"
#include "engine/PlainProcessor.h"
#include "engine/TransportContext.h"

#include <array>
#include <atomic>
#include <vector>

namespace tolva::kavel
{

class StereoMixerNode : public PlainProcessor
{
public:
    static constexpr int numChannels = 4;
    static constexpr float defaultMaster = 0.84f;

    /** The context is taken for symmetry with the other nodes and not used. */
    explicit StereoMixerNode (TransportContext& ctx);
    ~StereoMixerNode() override = default;

    const juce::String getName() const override { return "4-Ch Stereo Mixer"; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    /** True exactly when the main output bus is stereo; input layouts are not examined. */
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** Graph, while not processing: sizes the scratch sums for twice the block, at least 4096. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    /** Message thread: the full update from the record ("master", "ch1".."ch4", mixerChannels). */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;
    /** Message thread: adds its own telemetry entries. */
    void writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const override;

    double currentSampleRate = 48000.0;
    std::atomic<bool> mixerMuted{false};
    std::atomic<float> masterLevel{defaultMaster};
    std::array<std::atomic<float>, numChannels> channelGain;
    std::array<std::atomic<float>, numChannels> channelPan;
    std::array<std::atomic<float>, numChannels> channelLevel; // meters 0..1, read by telemetry
    std::array<std::atomic<bool>, numChannels> channelMuted;
    std::array<std::atomic<bool>, numChannels> channelSolo;
    std::vector<float> mixLeft, mixRight;

private:
    static BusesProperties makeBuses();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StereoMixerNode)
};

} // namespace tolva::kavel
