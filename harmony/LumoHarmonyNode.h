#pragma once
// The engine's fixed harmony node: owns the progression, plays it as MIDI on the transport beat
// (chords on channel 1, bass on 2, top line on 3), auditions single slots, and publishes the key,
// scale and current chord into the transport context. It produces no audio.
//
// Threads. Every editing operation runs on the message thread under `lock` and ends by publishing
// an immutable Snapshot (slots, rendered notes, chords) through `snapshotLock`. The audio thread
// never takes `lock`: it tries `snapshotLock` and `auditionLock` once per block and skips that work
// when they are busy; it reads only the snapshot it took and atomics. Lock order: `lock`, then one
// spin flag. Old snapshots are retired on the message thread, so the audio thread never drops the
// last reference and never frees one.

#include "engine/PlainProcessor.h"
#include "engine/TransportContext.h"
#include "harmony/ChordTables.h"
#include "harmony/HarmonyModel.h"
#include "harmony/Humanizer.h"
#include "harmony/PerformanceRenderer.h"
#include "harmony/ProgressionGenerator.h"
#include "harmony/SlotTimeline.h"
#include "harmony/SpinFlag.h"
#include "harmony/VoiceLeading.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace tolva::kavel
{

class LumoHarmonyNode : public PlainProcessor
{
public:
    /** Longest loop in beats (16 bars); restored slot starts and lengths are kept inside it. */
    static constexpr double maxLoopBeats = 64.0;
    /** The tempo read when the transport's is not a finite number. */
    static constexpr double defaultTempo = 88.0;

    /** One note of an audition strum, waiting for the audio thread. */
    struct AuditionNote
    {
        int note = 60;
        int velocity = 90;
        double delay = 0.0; ///< seconds after the start of the next block
    };

    /** Everything the audio thread plays; built by every publication and never changed afterwards. */
    struct Snapshot
    {
        Progression slots;
        std::vector<PerformedNote> performedNotes; ///< after spice shaping, ordered by start
        std::vector<ChordDesc> chords;             ///< one per slot, same order
        double loopBeats = 16.0;
        int stemIdx = 0;
        bool autoCycle = true;
        bool muted = false;
    };

    explicit LumoHarmonyNode (TransportContext* ctx);
    ~LumoHarmonyNode() override;

    const juce::String getName() const override { return "Lumo Harmony Engine"; }
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread: auditions, note-offs, the loop on the transport beat, the active slot. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return true; }

    //== Editing, message thread; each holds `lock` unless it says otherwise ===========================
    /** New timeline and chords; locked slots survive only when keepLocked is true. */
    void generate (bool keepLocked);
    /** Makes a valid slot active and plays it. */
    void auditionSlot (int slot);
    /** Removes a slot (never the last), giving its time to a neighbour. */
    void deleteSlot (int slot);
    /** Sets one chord by hand and plays it; bassPc < 0 means root position. */
    void editSlot (int slot, int rootPc, int qualityIdx, int bassPc);
    /** Knob values; only tries the lock and returns at once when it is busy. */
    void setPerformanceParams (float spice, float spread, float motion, float feel, bool muted);
    /** Applies the keys present in a settings object; rebuilds when regenerate and a structural key changed. */
    void updateConfig (const juce::var& config, bool regenerate);
    /** Settings, perfSeed and slots from a state object of the form getStateJson returns. */
    void restoreState (const juce::var& state);
    /** Takes the lock itself; the whole state as a JSON object. */
    juce::var getStateJson();
    /** Lock-free (atomics only): the telemetry object. */
    juce::var getUiStateJson() const;

    /** Caller holds the lock: renders and hands a new snapshot to the audio thread. */
    void publishSnapshot();
    /** Caller holds the lock: key, scale and the chord of one slot into the transport context. */
    void publishHarmonyContext (int slot);
    /** Caller holds the lock: the slot's chord into the context and its notes as a strum. */
    void queueSlotAudition (int slot);

    /** Message thread: the last published snapshot. */
    std::shared_ptr<const Snapshot> currentSnapshot();
    /** Any thread: the transport's tempo, or the default when it is not finite. */
    double transportTempo() const noexcept;
    /** The stem setting the stem filter 0 follows; 0 passes every note. */
    int getStemSetting() const noexcept { return currentStem.load(); }

    /** Buses of the harmony node and its stem filters: one stereo output. */
    static BusesProperties stereoOutput();

    // Reached by the engine's harmony operations, which hold `lock` while they use them.
    juce::CriticalSection lock;
    Progression progression;
    HarmonyConfig settings;
    PerformanceSettings performance;

    // Read by other threads without a lock.
    std::atomic<int> activeSlot{0};
    std::atomic<float> playhead{0.0f};
    std::atomic<double> beat{0.0};
    std::array<std::atomic<uint8_t>, 128> activeNoteKinds{};
    std::atomic<int> currentStem{0};

private:
    void scheduleNotes (const Snapshot& snap, double segStart, double segEnd, double offsetBeats, double bps, int ns,
                        juce::MidiBuffer& midi) noexcept;
    void silenceAll (juce::MidiBuffer& midi) noexcept;
    void updateNoteKind (int note) noexcept;
    void writeChordToContext (const ChordDesc& chord) noexcept;
    void retireSnapshot (std::shared_ptr<const Snapshot> old);

    TransportContext* context = nullptr;
    std::atomic<double> sampleRate{48000.0};

    SpinFlag snapshotLock;
    std::shared_ptr<const Snapshot> snapshot;
    std::vector<std::shared_ptr<const Snapshot>> retiredSnapshots; // message thread, under `lock`

    SpinFlag auditionLock;
    std::vector<AuditionNote> auditionQueue;

    // Audio thread only.
    double loopPosition = 0.0;
    bool wasPlaying = false;
    int32_t lastResetCounter = 0;
    std::array<std::array<int32_t, 128>, 3> holdCounters{};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumoHarmonyNode)
};

/** MIDI-through node for one harmony stem: 1 chords, 2 bass, 3 top line, 0 the module's own setting.
    Every kept message leaves on channel 1; it outputs silence. */
class HarmonyStemFilterNode : public PlainProcessor
{
public:
    HarmonyStemFilterNode (LumoHarmonyNode* harmony, int stemIndex);

    const juce::String getName() const override { return "Harmony Stem Router"; }
    void prepareToPlay (double, int) override {}
    /** Audio thread: keeps the stem's channel (or everything for stem 0 with setting 0), moved to channel 1. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }

    int getStemIndex() const noexcept { return stem; }

private:
    LumoHarmonyNode* harmonyNode = nullptr;
    int stem = 0;
    juce::MidiBuffer filtered; // preallocated; the kept events never outgrow the incoming buffer

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HarmonyStemFilterNode)
};

} // namespace tolva::kavel
