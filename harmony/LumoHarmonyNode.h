#pragma once
// The engine's fixed harmony node: plays the progression's notes as MIDI on the transport beat and
// publishes the key, scale and current chord into the transport context. Editing runs on the
// message thread under `lock`; the audio thread reads only a published snapshot.

#include "engine/TransportContext.h"
#include "harmony/HarmonyModel.h"
#include "harmony/Humanizer.h"
#include "harmony/PerformanceRenderer.h"
#include "harmony/ProgressionGenerator.h"
#include "harmony/SlotTimeline.h"
#include "harmony/VoiceLeading.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace tolva::kavel
{

class LumoHarmonyNode : public juce::AudioProcessor
{
public:
    explicit LumoHarmonyNode (TransportContext* ctx);
    ~LumoHarmonyNode () override = default;

    const juce::String getName () const override { return "Harmony"; }
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources () override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds () const override { return 0.0; }
    bool acceptsMidi () const override { return false; }
    bool producesMidi () const override { return true; }
    juce::AudioProcessorEditor* createEditor () override { return nullptr; }
    bool hasEditor () const override { return false; }
    int getNumPrograms () override { return 1; }
    int getCurrentProgram () override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    /** Takes the lock itself; the whole state as a JSON object. */
    juce::var getStateJson ();
    /** Message thread: the display object; changes nothing. */
    juce::var getUiStateJson ();

    void generate (bool keepLocked);
    void deleteSlot (int slot);
    void editSlot (int slot, int rootPc, int qualityIdx, int bassPc);
    void auditionSlot (int slot);
    void updateConfig (const juce::var& config, bool flag);
    void restoreState (const juce::var& state);
    /** Message thread: tries the lock and returns at once when it is busy. */
    void setPerformanceParams (float spice, float spread, float motion, float feel, bool muted);

    /** Caller holds the lock. */
    void publishSnapshot ();
    /** Caller holds the lock. */
    void publishHarmonyContext (int slot);
    /** Caller holds the lock. */
    void queueSlotAudition (int slot);

    /** The current stem setting the stem filter 0 follows; 0 passes every note. */
    int getStemSetting () const noexcept { return stemSetting.load (); }

    /** Buses of the harmony node and its stem filters: one stereo output. */
    static BusesProperties stereoOutput ();

    juce::CriticalSection lock;
    Progression progression;
    HarmonyConfig settings;
    float motion = 0.48f;
    float feel = 0.44f;
    bool muted = false;
    std::atomic<int> activeSlot{0};

private:
    TransportContext* context = nullptr;
    std::atomic<int> stemSetting{0};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumoHarmonyNode)
};

/** MIDI-through node for one harmony stem: 1 chords, 2 bass, 3 top line, 0 the module's own setting. */
class HarmonyStemFilterNode : public juce::AudioProcessor
{
public:
    HarmonyStemFilterNode (LumoHarmonyNode* harmony, int stemIndex);

    const juce::String getName () const override { return "Harmony Stem"; }
    void prepareToPlay (double, int) override { filtered.ensureSize (4096); }
    void releaseResources () override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds () const override { return 0.0; }
    bool acceptsMidi () const override { return true; }
    bool producesMidi () const override { return true; }
    juce::AudioProcessorEditor* createEditor () override { return nullptr; }
    bool hasEditor () const override { return false; }
    int getNumPrograms () override { return 1; }
    int getCurrentProgram () override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    int getStemIndex () const noexcept { return stem; }

private:
    LumoHarmonyNode* harmonyNode = nullptr;
    int stem = 0;
    juce::MidiBuffer filtered;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HarmonyStemFilterNode)
};

} // namespace tolva::kavel
