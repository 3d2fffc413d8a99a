#pragma once
// The plug-in shell: the juce::AudioProcessor a host sees in all four plug-in deliverables (instrument
// and effect edition, VST3 and CLAP). It owns one engine in plug-in mode, hands it the host's audio,
// MIDI and play head, publishes four host parameters, drives the modulation tick from a 60 Hz timer and
// saves the whole patch as one state blob. Nothing here is specific to a plug-in format.
//
// Threads: processBlock on the audio thread; getStateInformation and setStateInformation on whatever
// thread the host picks (they touch only atomics, parameter values and the engine's host patch text, and
// post graph and page work to the message thread); everything else on the message thread.

#include "engine/AliveFlag.h"
#include "engine/KavelEngine.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <optional>

namespace tolva::kavel
{

class KavelPluginEditor;

/** Holds JUCE's message lock while it lives when made off the message thread (and a message manager
    exists). A host may create, prepare, release and destroy the processor on a thread of its own while
    JUCE's message thread runs the engine's work (a graph's asynchronous rebuild, the timer, deferred
    restores); under the lock the two never overlap. Blocks until the message thread is between messages. */
class OffMessageThreadLock
{
public:
    OffMessageThreadLock()
    {
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        if (mm != nullptr && !mm->isThisTheMessageThread() && !mm->currentThreadHasLockedMessageManager())
            lock.emplace();
    }

private:
    std::optional<juce::MessageManagerLock> lock;
};

class KavelPluginProcessor : public juce::AudioProcessor, public juce::Timer
{
public:
    /** The host parameters, in host-index order. */
    struct HostParam
    {
        const char* id;
        const char* name;
        float defaultValue;
    };
    static constexpr std::array<HostParam, 4> hostParams{{
        {"morphX", "Scene Morph X", 0.5f},
        {"morphY", "Scene Morph Y", 0.5f},
        {"spatialIntensity", "Spatial Intensity", 0.72f},
        {"masterVolume", "Master Volume", 0.8f},
    }};
    static constexpr int spatialIntensityIndex = 2;
    /** How far a parameter must move before the timer acts on it. */
    static constexpr float forwardThreshold = 0.0015f;
    static constexpr const char* stateTag = "KAVEL_PLUGIN_STATE";

    explicit KavelPluginProcessor (bool effectEdition);
    ~KavelPluginProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    using juce::AudioProcessor::processBlock;
    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 4.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    /** Any thread. */
    void getStateInformation (juce::MemoryBlock& destData) override;
    /** Any thread: parameters and the host patch text at once, graph and page work on the message thread. */
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** Message thread, every 16 ms: modulation tick and forwarding of moved host parameters. */
    void timerCallback() override;

    juce::AudioParameterFloat* getHostParam (int index) const { return params[(size_t) index]; }

    const bool effectMode;

private:
    // Taken in the destructor and released only after the engine is gone, so declared before it.
    std::optional<OffMessageThreadLock> destructionLock;

public:
    KavelEngine engine;

    // Read by the timer on the message thread, written by a state restore on any thread.
    std::array<std::atomic<float>, 4> lastForwardedValues;
    double lastTickMs = 0.0;

    // Last editor size, kept while the processor lives; not part of the saved state.
    int editorWidth = 1320, editorHeight = 840;

    /** Guards attachedEditor: the editor sets and clears it, the timer and restores read it. */
    juce::CriticalSection editorLock;
    KavelPluginEditor* attachedEditor = nullptr;

private:
    static BusesProperties shellBuses();
    /** Message thread: the graph, tempo, harmony and spatial parts of a restored patch, then the page. */
    void applyRestoredHostPatch (const juce::String& json);

    std::array<juce::AudioParameterFloat*, 4> params{};

    // Last member, so it reads false before anything else of the processor is destroyed; deferred
    // restores hold their own share.
    AliveFlag alive;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KavelPluginProcessor)
};

} // namespace tolva::kavel
