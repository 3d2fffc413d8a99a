#pragma once
// Module "player": a multi-track sample deck. Each track holds one stereo recording (a user's
// file, a "factory:" file, a recorded take or a built-in factory loop) and plays a region of it as
// a loop, a time-stretched warp, a granular cloud (optionally played by harmony notes) or a
// one-shot. Tracks are mixed to "Mix Out"; the first eight also sound on "Track 1".."Track 8".
//
// Threads and the deck lock: the track list and every DeckTrack change only under deckLock. The
// message thread (track sync, loads, retrigger, scrub) takes it blocking and keeps the work inside
// it to copying and lookups: files are decoded and factory loops synthesised before it is taken.
// The audio thread tries it once per block and renders silent tracks for that block on a miss;
// it never copies or drops a sample reference, so no buffer is ever freed there. Knobs,
// modulation offsets, per-track live parameters, the routing mask and the harmony flags are
// atomics; telemetry goes back through atomics too.

#include "modules/FactorySamples.h"
#include "modules/KnobTable.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <atomic>
#include <vector>

namespace tolva::kavel
{

struct WarpHead
{
    double position = 0.0;
    double phase = 0.0;
};

struct DeckGrain
{
    bool active = false;
    double position = 0.0;
    double step = 1.0;
    double age = 0.0;
    double ageStep = 0.001;
    float gainLeft = 0.707f, gainRight = 0.707f;
    float amplitude = 1.0f;
    int voice = -1; // 0..5: shaped by that tone voice; -1: free
};

struct DeckToneVoice
{
    bool active = false, held = false;
    int note = 60;
    float velocity = 1.0f;
    float level = 0.0f;
    double ratio = 1.0;
    double phase = 0.0;
    uint64_t stamp = 0;
};

/** The per-track copy of the base class's spatial stage. */
struct DeckSpatialState
{
    float smoothX = 0.0f, smoothDistance = 0.0f;
    float dampL = 0.0f, dampR = 0.0f;
    std::array<float, 64> ringL{}, ringR{};
    int ringIndex = 0;
};

struct DeckTrack
{
    static constexpr int numPeaks = 220;
    static constexpr int numGrains = 24;
    static constexpr int numToneVoices = 6;

    juce::String id, sampleId, name, filePath;
    SampleBuffer audio;
    double audioRate = 48000.0;
    std::array<float, numPeaks> peaks{};
    int mode = 1;    // 0 loop, 1 warp, 2 grain, 3 one-shot
    int content = 1; // 0 beats, 1 complex, 2 tones
    double position = 0.0;
    bool finished = false;
    float volume = 0.8f, pan = 0.0f;
    int pitchSt = 0;
    float detuneCents = 0.0f, stretch = 1.0f, startNorm = 0.0f, endNorm = 1.0f, fade = 0.06f, filter = 0.5f;
    float grainSize = 0.36f, grainDensity = 0.48f, grainSpray = 0.18f, grainScan = 0.62f;
    bool reversed = false, muted = false, solo = false, playing = true, missing = false;
    float sx = 0.0f, sy = 0.0f;
    DeckSpatialState spatial;
    std::array<WarpHead, 4> warpHeads{};
    bool warpReady = false;
    std::array<DeckGrain, numGrains> grains{};
    std::array<DeckToneVoice, numToneVoices> voices{};
    uint64_t voiceStamp = 0;
    double spawnPhase = 0.0;
    float lowL1 = 0.0f, lowL2 = 0.0f, lowR1 = 0.0f, lowR2 = 0.0f, highL = 0.0f, highR = 0.0f;

    int length() const noexcept { return audio != nullptr ? audio->getNumSamples() : 0; }
};

/** Per-track knobs the page moves between syncs; playback reads these for tracks 0..31. */
struct TrackLiveParams
{
    std::atomic<float> volume{0.82f}, pan{0.0f}, pitch{0.0f}, detune{0.0f}, stretch{1.0f}, fade{0.06f}, filter{0.5f},
        grainSize{0.36f}, grainDensity{0.48f}, grainSpray{0.18f}, grainScan{0.62f}, sx{0.0f}, sy{0.0f};
};

struct DeckTrackUiEntry
{
    juce::String id;
    std::array<float, DeckTrack::numPeaks> peaks{};
    bool missing = false;
};

class AudioDeckNode : public KavelNodeBase
{
public:
    // Knobs, slot = position. Slots 0..3 are parameters; 4..11 hold modulation offsets alone.
    static constexpr std::array<KnobSpec, 12> knobTable{{
        {"tone", 1.0f},    // mix low-pass, open from 0.985
        {"spread", 0.55f}, // mix width, grain pan spread and pitch jitter
        {"drive", 0.0f},   // mix saturation
        {"level", 0.82f},  // mix level
        {"grainSize", 0.0f, -1.0f, 1.0f},
        {"grainDensity", 0.0f, -1.0f, 1.0f},
        {"grainSpray", 0.0f, -1.0f, 1.0f},
        {"grainScan", 0.0f, -1.0f, 1.0f},
        {"trkFilter", 0.0f, -1.0f, 1.0f},
        {"trkPitch", 0.0f, -1.0f, 1.0f},
        {"trkVolume", 0.0f, -1.0f, 1.0f},
        {"trkPan", 0.0f, -1.0f, 1.0f},
    }};
    enum Knob
    {
        toneKnob,
        spreadKnob,
        driveKnob,
        levelKnob,
        grainSizeOffset,
        grainDensityOffset,
        grainSprayOffset,
        grainScanOffset,
        filterOffset,
        pitchOffset,
        volumeOffset,
        panOffset
    };

    static constexpr int maxLiveTracks = 32;
    static constexpr int maxTrackBuses = 8;
    static constexpr int maxTelemetryGrains = 6;
    static constexpr int maxNoteEvents = 32;
    /** Longest file read by path or bytes, in seconds at the file's own rate. */
    static constexpr double maxFileSeconds = 180.0;
    /** Longest "factory:" file, in samples. */
    static constexpr int maxFactoryFileSamples = 28'800'000;

    explicit AudioDeckNode (TransportContext* ctx);
    ~AudioDeckNode() override = default;

    /** Message thread: stores the rate and gives tracks without audio their factory loop. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    /** Message thread: base values, the four mix knobs and the ten modulation offsets. */
    void applyParams (const ModuleDesc& desc, bool forceMute) override;
    /** Message thread: applyParams, then the track list follows the record (takes the deck lock). */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;
    /** Message thread: one knob of one track's live parameters (tracks 0..31); the track itself is untouched. */
    void setTrackParam (int trackIndex, const juce::String& paramId, float value);
    /** Message thread: loads each described file the deck does not hold yet (a missing file is skipped). */
    void loadRecordFiles (const ModuleDesc& desc, juce::AudioFormatManager& formats) override;
    /** Message thread: a track knob of the track "__selTrk" selects, in the record's track and the live one. */
    void knobSet (ModuleDesc& record, const juce::String& paramId, float value) override;
    /** Message thread: the live track knob only. */
    void knobMorphed (const ModuleDesc& record, const juce::String& paramId, float value) override;
    /** Message thread: a note cable came or went; losing the last one resets the tones it set. */
    void setNoteDriven (bool driven) override
    {
        if (harmonyLinked.exchange (driven) && !driven)
            tonesResetPending.store (true);
    }
    /** Message thread: bit n set while the output port of track n + 1 carries a cable. */
    void setCabledOutputs (int mask) override { dedicatedOutputMask.store (mask); }

    //== Operations (message thread, each takes the deck lock while it touches tracks) ==
    /** Restarts every track with the id, or every track for an empty id. */
    void retriggerTrack (const juce::String& trackId) override;
    /** The first track with the id jumps to position 0..0.999 of its audio. */
    void scrubTrack (const juce::String& trackId, float position) override;
    /** Loads a file (or a cached "factory:" reference, when reference names one) into the first track
        with the id; false leaves the track as it was. */
    bool loadTrackFromPath (const juce::String& trackId, const juce::File& file, juce::AudioFormatManager& formats,
                            const juce::String& reference) override;
    /** Decodes encoded audio bytes into the track; false below 32 bytes or for bytes no reader takes. */
    bool loadTrackFromMemory (const juce::String& trackId, const juce::MemoryBlock& data, const juce::String& fileName,
                              juce::AudioFormatManager& formats) override;
    /** Copies a recorded buffer into the track; false below 2 samples. */
    bool loadTrackFromBuffer (const juce::String& trackId, const juce::AudioBuffer<float>& source, double rate,
                              const juce::String& trackName) override;
    /** Whether the described track already holds audio from that path (false for an empty path). */
    bool isTrackLoaded (const DeckTrackDesc& track, const juce::String& path);
    /** The deck's telemetry: track id to {"playhead", "peaks", "missing"?, "grains"?}. */
    juce::var getDeckUiState() const;
    /** Message thread: adds its own telemetry entries. */
    void writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const override;

    /** The 220-point waveform overview of a buffer, scaled so the loudest bin reads 0.94. */
    static void computePeaks (const juce::AudioBuffer<float>* audio, std::array<float, DeckTrack::numPeaks>& peaks);

    /** Message thread: a copy of the track list, taken under the deck lock (tests and diagnostics). */
    std::vector<DeckTrack> tracksSnapshot();
    /** The deck lock itself, for tests that prove the audio thread only tries it. */
    juce::CriticalSection& getDeckLock() noexcept { return deckLock; }

    std::atomic<int32_t> dedicatedOutputMask{0};
    std::atomic<bool> harmonyLinked{false};
    std::atomic<bool> tonesResetPending{false};
    std::atomic<bool> spatialPerTrack{true};
    std::atomic<float> detuneOffset{0.0f};
    std::atomic<float> fadeOffset{0.0f};

    std::array<TrackLiveParams, maxLiveTracks> liveParams;
    std::array<std::atomic<float>, maxLiveTracks> playheadTelemetry;
    std::array<std::array<std::atomic<float>, maxTelemetryGrains>, maxLiveTracks> grainTelemetry;

private:
    struct NoteEvent
    {
        enum Kind
        {
            on,
            off,
            allOff
        } kind;
        int note;
        float velocity;
    };
    struct BlockSettings;

    static BusesProperties makeDeckBuses();

    /** Caller holds the deck lock: the first track with the id, or null. */
    DeckTrack* findTrack (const juce::String& trackId);
    /** Caller holds the deck lock: clears the play state for new audio and refreshes the UI snapshot. */
    void resetForNewAudio (DeckTrack& track);
    void rebuildUiSnapshot();
    /** Message thread, takes the deck lock: new audio for the first track with the id, played from 0; the
        track keeps its path when `path` is null. */
    bool installTrackAudio (const juce::String& trackId, SampleBuffer audio, double rate, const juce::String& trackName,
                            const juce::String* path);
    bool loadTrackFromReader (std::unique_ptr<juce::AudioFormatReader> reader, const juce::String& trackId,
                              const juce::String& trackName, const juce::String& path);

    // Audio thread.
    void renderTrack (DeckTrack& track, int index, juce::AudioBuffer<float>& buffer, const BlockSettings& block);
    void startGrain (DeckTrack& track, double rs, double re, double rl, double q, double pitchRatio, double ratio,
                     int voice, double dir, float spray, float spread, double grainLength);

    juce::CriticalSection deckLock;
    std::vector<DeckTrack> tracks;                     // guarded by deckLock
    std::vector<DeckTrackUiEntry> uiSnapshot;          // message thread only
    double factoryRate = 48000.0;                      // guarded by deckLock
    juce::Random random;                               // audio thread
    float mixLowL = 0.0f, mixLowR = 0.0f;              // audio thread
    std::array<NoteEvent, maxNoteEvents> noteEvents{}; // audio thread
    int noteEventCount = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioDeckNode)
};

} // namespace tolva::kavel
