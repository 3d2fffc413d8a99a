/*
 * One flat record serves each kind of module: ModuleDesc carries synth, sequencer, deck, mixer and
 * plug-in settings side by side, and its type string tells them apart. Pads, channels, tracks,
 * steps and lanes are nested by value, so copying a module copies them too. Member initialisers
 * and the constructors make a record usable before any JSON is read, and a reader then overwrites
 * them. Knob values and their modulation live in two separate maps, which getParamValue adds
 * together.
 */
#pragma once
// The patch as plain value records: one ModuleDesc per module, one CableDesc per cable.
// Field names are the keys of the page's module and cable JSON objects. Records are copied whole
// whenever the page sends a new patch; the engine writes back only params, deck-track fields,
// sx/sy/morphSeq, modOffsets and the hosted plug-in fields.

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace tolva::kavel
{

using ParamMap = std::map<juce::String, float>;

// A default-constructed pad has the voice "kick" whatever its position; only the index constructor
// picks a voice by position.
struct DrumPadDesc
{
    DrumPadDesc() = default;
    /** A pad with the voice its index defaults to. */
    explicit DrumPadDesc (int padIndex);

    static juce::String defaultVoiceForPad (int padIndex);

    juce::String voiceType{"kick"};
    juce::String sampleName;
    float pitchSt = 0.0f;
    float decay = 0.58f;
    float pan = 0.0f;
    float level = 0.85f;
    float sampleStart = 0.0f;
    bool reversed = false;
    bool muted = false;
    bool solo = false;
    // The JSON reader clamps each entry to 0..2; entries it is not given stay 0.
    std::array<uint8_t, 64> steps{};
};

struct MixerChannelDesc
{
    float gain = 0.8f;
    float pan = 0.0f;
    bool muted = false;
    bool solo = false;
};

struct DeckTrackDesc
{
    juce::String id;
    juce::String sampleId{"felt-tape"};
    juce::String name{"Felt Piano Tape.wav"};
    juce::String filePath;
    juce::String cloneFromId;
    // When the JSON omits it, the reader takes the module's deckMode, or "warp" if that is empty.
    juce::String mode{"warp"};
    juce::String warpAlgo{"complex"};
    float volume = 0.8f;
    float pan = 0.0f;
    int32_t pitchSt = 0;
    float detuneCents = 0.0f;
    float stretch = 1.0f;
    // After reading, startNorm is at most 0.95 and endNorm lies at least 0.02 beyond it.
    float startNorm = 0.0f;
    float endNorm = 1.0f;
    float fade = 0.06f;
    float filter = 0.5f;
    float grainSize = 0.36f;
    float grainDensity = 0.48f;
    float grainSpray = 0.18f;
    float grainScan = 0.62f;
    bool reversed = false;
    bool muted = false;
    bool solo = false;
    bool playing = true;
    float sx = 0.0f;
    float sy = 0.0f;
};

struct SeqStepDesc
{
    bool active = true;
    int32_t offset = 0;
    float velocity = 0.82f;
    float gate = 0.72f;
    float prob = 1.0f;
    int32_t ratchet = 1;
    bool slide = false;
};

struct EuclidLaneDesc
{
    // The reader holds steps to 2..16 and hits to 0..steps, so a lane never asks for more hits
    // than it has steps.
    int32_t steps = 16;
    int32_t hits = 5;
    int32_t rot = 0;
    int32_t divIdx = 0;
    int32_t note = 0;
    bool muted = false;
};

struct ModuleDesc
{
    ModuleDesc();

    /** Message thread. The stored knob (or fallback) plus its modulation offset, clamped to 0..1. */
    float getParamValue (const juce::String& paramId, float fallback) const;

    juce::String id;
    juce::String type;
    juce::String fxEngine{"filter"};
    int32_t dspVersion = 1;
    juce::String mode{"lowpass"};
    juce::String lfoShape{"sin"};
    juce::String chaosMode{"lorenz"};
    juce::String chaosAxis{"x"};
    int32_t chaosKick = 0;
    juce::String cloudMode{"swell"};
    juce::String droneInterval{"fifth"};
    juce::String noiseMode{"pink"};
    juce::String degradeMode{"tape"};
    juce::String duckCurve{"tight"};
    juce::String deckMode{"loop"};
    juce::String reverbMode{"hall"};
    juce::String panWave{"sin"};
    juce::String fxSubMode;
    juce::String customDspCode;
    juce::String synthWave{"saw"};
    juce::String synthMode{"pluck"};
    juce::String adsrMode{"gate"};
    bool adsrRetrig = false;
    bool customEnv = false;
    float envA = 0.06f;
    float envD = 0.42f;
    float envS = 0.56f;
    float envR = 0.40f;
    int32_t octaveShift = 0;
    bool drumSeqEnabled = true;
    int32_t drumLengthSteps = 16;
    std::vector<DrumPadDesc> drumPads;
    bool bassMono = false;
    bool phaseInvert = false;
    bool swapLR = false;
    int32_t morphSeq = 0;
    std::array<bool, 3> orbitRings{true, true, true};
    // Fixed in size and filled by position, so a channel the JSON leaves out keeps these defaults.
    std::array<MixerChannelDesc, 4> mixerChannels{};
    bool synced = false;
    bool bipolar = true;
    bool muted = false;
    bool solo = false;
    bool soloRaw = false;
    bool dimmed = false;
    bool mono = false;
    bool monitor = true;
    bool frozen = false;
    float outputGain = 1.0f;
    float sx = 0.0f;
    float sy = 0.0f;
    bool spatialPerTrack = true;
    // Holds only the knobs the patch names; for others getParamValue uses its caller's fallback.
    // Values are stored unclamped.
    ParamMap params;
    // Kept apart from params so that modulation does not overwrite the stored knob. The JSON
    // reader leaves it empty.
    ParamMap modOffsets;
    std::vector<DeckTrackDesc> tracks;
    juce::String midiDeviceId{"all"};
    int32_t midiChannel = 0;
    int32_t seqLength = 16;
    juce::String seqDir{"fwd"};
    bool harmonyLock = true;
    juce::String seqQuantMode{"chord"};
    // The reader keeps seqMinOct within 1..6 and seqMaxOct between seqMinOct and 7, so the range
    // is never inverted.
    int32_t seqMinOct = 2;
    int32_t seqMaxOct = 4;
    std::vector<SeqStepDesc> seqSteps;
    bool euclidDrumMode = false;
    // The ModuleDesc constructor gives the three lanes different patterns, replacing the identical
    // EuclidLaneDesc defaults.
    std::array<EuclidLaneDesc, 3> euclidLanes;
    juce::String arpMode{"up"};
    bool arpLatch = false;
    juce::String pluginId;
    juce::String pluginName;
    juce::String pluginManufacturer;
    juce::String pluginFormat;
    bool pluginIsInstrument = false;
    std::vector<int32_t> pluginMappedParams;
    juce::String pluginStateBase64;
};

struct CableDesc
{
    juce::String id;
    juce::String kind;
    juce::String fromAct;
    juce::String fromPort;
    juce::String fromParam;
    juce::String toAct;
    juce::String toPort;
    juce::String toParam;
    // Also the value when the JSON has no depth; a supplied one is taken without clamping.
    float depth = 0.35f;
};

} // namespace tolva::kavel
