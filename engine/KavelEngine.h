#pragma once
// The audio side of Kavel: owns the transport context and play head, in the standalone program the
// audio device, and its parts: the graph builder (the patch records, the processing graph and the
// nodes built from them), the hosted plug-in modules, the MIDI router, the recorder and the plug-in
// parameter learning. Every operation below is a front over those parts.
//
// Threads: every operation runs on the message thread unless its comment says otherwise.
// processHostBlock (and the device callback that drives the graph) runs on the audio thread; it
// only try-locks the MIDI-routing and capture locks and waits on no lock (an injector's queue is lock-free).
// Hooks: the first four are called on the message thread, onMasterAudio on the audio thread.

#include "engine/AliveFlag.h"
#include "engine/AudioHook.h"
#include "engine/ChordDesc.h"
#include "engine/GraphBuilder.h"
#include "engine/HostedPluginModules.h"
#include "engine/MasterRecorder.h"
#include "engine/MidiRouter.h"
#include "engine/MidiRouting.h"
#include "engine/ModulationSources.h"
#include "engine/ModuleDesc.h"
#include "engine/PluginHostManager.h"
#include "engine/PluginParamLearn.h"
#include "engine/TransportContext.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace tolva::kavel
{

class LumoHarmonyNode;
class UpdateManager;

class KavelEngine : public juce::MidiInputCallback, public juce::ChangeListener
{
public:
    KavelEngine (bool hostedInPlugin, bool effectMode);
    ~KavelEngine() override;

    //== Hooks ==================================================================
    std::function<void (const juce::String& moduleId, int note, bool on)> onMidiNote;
    std::function<void (const juce::String& moduleId, int index, const juce::String& name, float value,
                        const juce::String& text)>
        onPluginParamTouched;
    std::function<void (const juce::String& moduleId, const juce::String& paramId, int cc, int channel)>
        onMidiCcLearned;
    std::function<void (const juce::String& moduleId, const juce::String& paramId, float value)>
        onParamChangedExternally;
    /** Assigned on the message thread, called on the audio thread: handed over without a lock. */
    AudioHook<const float* /*left*/, const float* /*right*/, int /*numSamples*/> onMasterAudio;

    //== Audio configuration and the host block =================================
    void setAudioConfig (double sampleRate, int blockSize);
    void releaseResources();
    /** Audio thread: the plug-in processor's callback. */
    void processHostBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, juce::AudioPlayHead* hostPlayHead);
    double getSampleRate() const;
    int getBlockSize() const;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    juce::File getAudioSettingsFile() const;
    void saveAudioSettings();

    LumoHarmonyNode* getHarmonyNode() const;
    /** The parts the bridge and the console modes use directly: the device (standalone only), the
        plug-in catalogue and the audio formats the engine reads. */
    juce::AudioDeviceManager& getDeviceManager() noexcept { return deviceManager; }
    PluginHostManager& getHostManager() noexcept { return hostManager; }
    juce::AudioFormatManager& getAudioFormats() noexcept { return audioFormats; }

    //== Transport, chord, act fade, host patch ==================================
    void setPlaying (bool play);
    void setBpm (double bpm);
    /** Any thread. */
    double getBpm() const { return transport.bpm.load(); }
    /** The spatial stage's switch and its intensity (clamped to 0..1). Any thread. */
    void setSpatialEnabled (bool enabled) { transport.spatialEnabled.store (enabled); }
    void setSpatialIntensity (float intensity)
    {
        transport.spatialIntensity.store (juce::jlimit (0.0f, 1.0f, intensity));
    }
    /** The macro transition time in milliseconds. Any thread. */
    void setTransitionMs (float ms) { transport.transitionMs.store (ms); }
    void setChord (const ChordDesc& chord);
    void setMasterActFade (float level, float fadeMs);
    /** Any thread. */
    void setHostPatchState (const juce::String& text);
    /** Replaces the text only while it still is `expected`, so a store begun before a host restore never writes
        over the restored text; false when it had changed. Any thread. */
    bool replaceHostPatchState (const juce::String& expected, const juce::String& text);
    /** Any thread. */
    juce::String getHostPatchState() const;

    //== Patch, parameters and modulation ========================================
    void syncModulesAndCables (const std::vector<ModuleDesc>& modules, const std::vector<CableDesc>& cables,
                               bool resetTransport);
    void setParam (const juce::String& moduleId, const juce::String& paramId, float value);
    void applyMorphBatch (const juce::var& batch, bool bumpMorphSeq);
    void updateModulation (float dt);
    juce::var getTelemetry();
    /** The modules that stay audible while something is soloed; empty when nothing is. */
    std::set<juce::String> computeAudibleSet() const;
    /** An audio source, or a custom module whose running program makes sound. */
    bool isAudibleSource (const ModuleDesc& module) const;

    //== Harmony ================================================================
    juce::var harmonyGetState();
    juce::var harmonyGenerate (bool keepLocked);
    juce::var harmonyMutate();
    juce::var harmonyRerollSlot (int slot);
    juce::var harmonyDeleteSlot (int slot);
    juce::var harmonyToggleLock (int slot);
    juce::var harmonyEditSlot (int slot, int rootPc, int qualityIdx, int bassPc);
    juce::var harmonyAuditionSlot (int slot);
    juce::var harmonyUpdateConfig (const juce::var& config, bool regenerate);
    juce::var harmonyRestoreState (const juce::var& state);

    //== Hosted plug-ins and MIDI learning =======================================
    void loadPluginForModuleAsync (const juce::String& moduleId, const juce::String& pluginId,
                                   const juce::String& stateBase64, std::function<void (juce::var)> reply);
    juce::var openPluginEditor (const juce::String& moduleId);
    bool setPluginParam (const juce::String& moduleId, int index, float value);
    bool setPluginMappedParams (const juce::String& moduleId, const std::vector<int>& indices);
    void setPluginParamLearnModule (const juce::String& moduleId);
    juce::String getPluginState (const juce::String& moduleId);
    void auditionPluginChord (const juce::String& moduleId);
    void armMidiCcLearn (const juce::String& moduleId, const juce::String& paramId);
    void cancelMidiCcLearn();
    void setMidiCcMappings (const std::vector<MidiCcMapping>& mappings);
    /** Watches a loaded instance's parameters for the learn reports; replaces any earlier watcher. */
    void addPluginParamWatcher (const juce::String& moduleId, juce::AudioProcessor& processor);
    void removePluginParamWatcher (const juce::String& moduleId);
    /** MIDI input thread. */
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;

    //== Triggers, samples and decks =============================================
    void triggerMidiNote (const juce::String& moduleId, int note, float velocity, bool on);
    void triggerTestGuitar (const juce::String& moduleId);
    void triggerDrumPad (const juce::String& moduleId, int pad);
    void triggerAdsr (const juce::String& moduleId, int mode);
    juce::var compileCustomDsp (const juce::String& moduleId, const juce::String& source);
    bool loadDrumPadSampleFile (const juce::String& moduleId, int pad, const juce::File& file);
    bool loadDrumPadSampleBase64 (const juce::String& moduleId, int pad, const juce::MemoryBlock& data,
                                  const juce::String& fileName);
    void clearDrumPadSample (const juce::String& moduleId, int pad);
    void removeDrumPadSampleSlot (const juce::String& moduleId, int pad);
    bool loadAudioPathIntoDeck (const juce::String& moduleId, const juce::String& trackId, const juce::File& file);
    bool loadAudioDataIntoDeck (const juce::String& moduleId, const juce::String& trackId,
                                const juce::MemoryBlock& data, const juce::String& fileName);
    void retriggerDeckTrack (const juce::String& moduleId, const juce::String& trackId);
    void scrubDeckTrack (const juce::String& moduleId, const juce::String& trackId, float position);

    //== Recording ==============================================================
    void startRecording();
    double stopRecording();
    double getRecordingElapsed() const;
    bool saveRecordingWav (const juce::File& file);
    bool saveRescueWav (const juce::File& file);
    bool sendRecordingToDeck (const juce::String& moduleId, const juce::String& trackId, const juce::String& name);
    static bool writeWavFile (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate);
    /** Audio thread: every master-output block. */
    void onMasterBlock (const float* left, const float* right, int numSamples);
    /** Message thread: links new take chunks ahead of the tap while recording (a timer calls it; tests
        rendering faster than real time call it themselves). */
    void serviceRecording();
    /** The plug-in learn watching's state, for tests and diagnostics. */
    const PluginParamLearn& getPluginLearn() const noexcept { return pluginLearn; }
    /** The MIDI router's state, for tests and diagnostics. */
    const MidiRouter& getMidiRouter() const noexcept { return midiRouter; }
    /** The recorder's state, for tests and diagnostics. */
    const MasterRecorder& getRecorder() const noexcept { return recorder; }

    //== Views for tests and diagnostics =======================================
    bool isHostedInPlugin() const noexcept { return hostedInPlugin; }
    bool isEffectEdition() const noexcept { return effectMode; }
    /** The patch records, the nodes and the graph. */
    const GraphBuilder& getGraphBuilder() const noexcept { return graphBuilder; }
    const HostedPluginModules& getHostedPlugins() const noexcept { return hostedPlugins; }
    const TransportContext& getTransport() const noexcept { return transport; }
    const KavelPlayHead& getPlayHead() const noexcept { return playHead; }
    /** The beat phase the modulation tick keeps (0..1). */
    double getBeatPhase() const noexcept { return beatPhase; }
    /** The act fade new master nodes start at. */
    float getActFadeLevel() const noexcept { return graphBuilder.getActFadeLevel(); }
    /** Whether the host's transport was playing at the last host block. */
    bool isFollowingHostTransport() const noexcept { return hostTransportPlaying; }
    /** Each modulator's state; entries stay when their module leaves the patch. */
    const std::map<juce::String, ModSourceState>& getModSources() const noexcept { return sourceStates; }
    /** Puts an observing node in the graph, fed the MIDI that leaves `source`; the next sync's
        connections drop its cable. The probe lives as long as the graph. */
    juce::AudioProcessor* attachMidiProbe (const juce::AudioProcessorGraph::Node& source,
                                           std::unique_ptr<juce::AudioProcessor> probe);
    /** Tests: the shared context, for values the operations' clamps never let through. */
    TransportContext& transportForTests() noexcept { return transport; }
    /** Tests: the engine as if its graph could not build the harmony node. */
    void forgetHarmonyNodeForTests();

private:
    const bool hostedInPlugin;
    const bool effectMode;
    std::atomic<double> sampleRate{48000.0};
    std::atomic<int32_t> blockSize{512};
    std::atomic<double> cpuLoad{0.0};
    bool hostTransportPlaying = false;

    TransportContext transport;
    KavelPlayHead playHead{&transport};
    double beatPhase = 0.0;

    juce::AudioDeviceManager deviceManager;
    juce::AudioFormatManager audioFormats;
    juce::AudioProcessorPlayer audioPlayer;
    GraphBuilder graphBuilder{transport, hostedInPlugin, effectMode};
    PluginHostManager hostManager;

    std::map<juce::String, ModSourceState> sourceStates;

    juce::CriticalSection hostPatchLock;
    juce::String hostPatchState;
    ChordDesc currentChord;
    /** The software-update manager. Its type belongs to the bridge, which makes it on first use
        (updateManagerOf); held here so it lives exactly as long as the engine. */
    std::shared_ptr<UpdateManager> updateManager;
    friend UpdateManager& updateManagerOf (KavelEngine&);
    /** The learn reports of hosted plug-in parameters, through the hook on the message thread. */
    PluginParamLearn pluginLearn{
        [this] (std::function<void()> call) { alive.callAsync (std::move (call)); },
        [this] (const juce::String& id, int index, const juce::String& name, float value, const juce::String& text)
        {
            if (onPluginParamTouched)
                onPluginParamTouched (id, index, name, value, text);
        }};
    HostedPluginModules hostedPlugins{graphBuilder, hostManager, pluginLearn, [this] { return getSampleRate(); },
                                      [this] { return getBlockSize(); }};
    juce::Random modulationRandom;
    MidiRouter midiRouter;

    /** Light update of one module's node (applyParams), with its forced mute. */
    void pushParamsToNode (const ModuleDesc& module, const GraphBuilder::SoloState& solo);
    /** Audio thread: the fixed injector's per-block call. */
    void advanceTransportClock (int numSamples, double rate);
    /** Audio thread: runs the graph on a stereo view, in chunks no longer than the prepared size. */
    void processGraphStereo (juce::AudioBuffer<float>& stereo, juce::MidiBuffer& midi);
    ModuleDesc* findModule (const juce::String& moduleId) { return graphBuilder.findModule (moduleId); }
    template <typename NodeClass> NodeClass* findNodeAs (const juce::String& moduleId) const
    {
        return graphBuilder.findNodeAs<NodeClass> (moduleId);
    }

    // Preallocated in setAudioConfig so the audio thread never allocates.
    juce::AudioBuffer<float> monoScratch;
    juce::MidiBuffer chunkMidi, chunkMidiOut;
    int preparedBlockSize = 512;

    /** The take and the rescue ring of the master output. */
    MasterRecorder recorder{[this] { return getSampleRate(); }};

    AliveFlag alive;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KavelEngine)
};

} // namespace tolva::kavel
