/*
 * Converts parsed patch JSON into module, cable and chord records. The array readers send each
 * object through forEachObject, which wraps it in a Fields view, and the read functions pull keys
 * from that view through the json conversions; nested lists repeat this one level down. A missing
 * key may yield a record default, an explicit fallback or a converted void, depending on which
 * Fields method reads it. Some fields bound or supply later ones, so their reading order matters:
 * deckMode before tracks, steps before hits, harmonyLock before seqQuantMode.
 */
#include "engine/PatchJson.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolva::kavel
{

namespace
{

// Caps on the nested lists; the records hold no more than this.
constexpr int maxDrumPads = 10;
// This count and those for mixer channels, orbit rings and euclid lanes must not exceed the
// std::array sizes in the records, because they are the upper bound on the indices written there.
constexpr int padStepCount = 64;
constexpr int mixerChannelCount = 4;
constexpr int orbitRingCount = 3;
constexpr int maxSeqSteps = 16;
constexpr int euclidLaneCount = 3;
constexpr int maxMappedParams = 8;

constexpr float maxOutputGain = 1.35f;
constexpr float maxTrackVolume = 1.35f;
constexpr float maxPadSampleStart = 0.75f;
// A stretch at or below this is replaced by 1, not raised to the limit.
constexpr float minTrackStretch = 0.01f;
constexpr float minTrackLength = 0.02f; // endNorm is kept at least this far past startNorm

constexpr float defaultCableDepth = 0.35f;

// Casting an out-of-range double to an integer is undefined, so NaN and both ends are dealt with
// before the cast. For example, -3.9 gives -3 and 1e12 gives 2147483647.
int32_t saturateToInt32 (double d)
{
    if (std::isnan (d))
        return 0;
    d = std::trunc (d);
    if (d <= (double) std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    if (d >= (double) std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    return (int32_t) d;
}

// Clamps while still 64 bits wide, so 4294967296 becomes 2147483647 and does not lose its upper
// half.
int32_t saturateToInt32 (juce::int64 i)
{
    return (int32_t) std::clamp<juce::int64> (i, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max());
}

// Covers an absent key and an explicit "" alike, whereas textOr replaces only an absent key.
juce::String orIfEmpty (const juce::String& text, const char* fallback)
{
    return text.isEmpty() ? juce::String (fallback) : text;
}

/** The properties of one JSON object, read by key. An absent key reads as void. */
class Fields
{
public:
    // Keeps a reference and no copy, so a Fields must not outlive the JSON object it views.
    explicit Fields (const juce::DynamicObject& o) : object (o) {}

    bool has (const char* key) const { return object.hasProperty (key); }
    const juce::var& get (const char* key) const { return object.getProperty (key); }

    // Read as is: converted whether or not the key is present.
    juce::String text (const char* key) const { return jsonText (get (key)); }
    int32_t integer (const char* key) const { return jsonInt (get (key)); }
    float real (const char* key) const { return jsonFloat (get (key)); }
    // An absent key reads as 0 and is then clamped, so the result is the point of lo..hi nearest
    // 0.
    float clamped (const char* key, float lo, float hi) const { return jsonFloatClamped (get (key), lo, hi); }
    bool flag (const char* key) const { return jsonBool (get (key)); }

    // Read when present: an absent key gives the fallback.
    juce::String textOr (const char* key, const juce::String& absent) const { return has (key) ? text (key) : absent; }
    // The test is for the key, not its value: with realOr, "decay": null gives 0 while a missing
    // "decay" gives the fallback.
    int32_t integerOr (const char* key, int32_t absent) const { return has (key) ? integer (key) : absent; }
    float realOr (const char* key, float absent) const { return has (key) ? real (key) : absent; }
    float clampedOr (const char* key, float lo, float hi, float absent) const
    {
        // The fallback is returned as passed, without being clamped to lo..hi.
        return has (key) ? clamped (key, lo, hi) : absent;
    }
    bool flagOr (const char* key, bool absent) const { return has (key) ? flag (key) : absent; }

private:
    const juce::DynamicObject& object;
};

/** Calls fn (position, fields) for each object among the first `limit` elements of an array. */
template <typename Fn> void forEachObject (const juce::var& list, int limit, Fn&& fn)
{
    const auto* array = list.getArray();
    if (array == nullptr)
        return;
    // The limit counts elements, not objects, and fn gets the original index: with a limit of 4,
    // [1, {}, {}, {}, {}] calls it for positions 1, 2 and 3.
    const int count = std::min (array->size(), limit);
    for (int i = 0; i < count; ++i)
        if (const auto* object = array->getReference (i).getDynamicObject())
            fn (i, Fields (*object));
}

// Rounds down to 16, 32 or 64, with 16 as the floor: 48 gives 32, 100 gives 64 and 3 gives 16.
int32_t quantiseDrumLength (int32_t steps)
{
    if (steps >= 64)
        return 64;
    if (steps >= 32)
        return 32;
    return 16;
}

DrumPadDesc readDrumPad (int position, const Fields& f)
{
    DrumPadDesc pad (position);
    // Reads an absent key as empty so that the check below treats it like an explicit ""; the pad
    // at position 2 then gets "clap".
    pad.voiceType = f.textOr ("voiceType", {});
    if (pad.voiceType.isEmpty())
        pad.voiceType = DrumPadDesc::defaultVoiceForPad (position);
    pad.sampleName = f.text ("sampleName");
    pad.pitchSt = f.realOr ("pitchSt", 0.0f);
    pad.decay = f.realOr ("decay", 0.58f);
    pad.pan = f.realOr ("pan", 0.0f);
    pad.level = f.realOr ("level", 0.85f);
    pad.sampleStart = f.clampedOr ("sampleStart", 0.0f, maxPadSampleStart, 0.0f);
    pad.reversed = f.flag ("reversed");
    pad.muted = f.flag ("muted");
    pad.solo = f.flag ("solo");
    pad.steps.fill (0);
    // The clamp comes before the narrowing, since 256 would otherwise wrap to 0 in a uint8_t.
    // Entries past the 64th are ignored, and a shorter list leaves the remaining steps at 0.
    if (const auto* steps = f.get ("steps").getArray())
        for (int j = 0; j < std::min (steps->size(), padStepCount); ++j)
            pad.steps[(size_t) j] = (uint8_t) std::clamp (jsonInt (steps->getReference (j)), 0, 2);
    return pad;
}

MixerChannelDesc readMixerChannel (const Fields& f)
{
    MixerChannelDesc channel;
    channel.gain = f.realOr ("gain", 0.8f);
    channel.pan = f.realOr ("pan", 0.0f);
    channel.muted = f.flag ("muted");
    channel.solo = f.flag ("solo");
    return channel;
}

DeckTrackDesc readDeckTrack (const Fields& f, const juce::String& moduleDeckMode)
{
    DeckTrackDesc t;
    t.id = f.text ("id");
    t.sampleId = f.text ("sampleId");
    t.name = f.text ("name");
    t.filePath = f.textOr ("filePath", {});
    t.cloneFromId = f.textOr ("cloneFromId", {});
    // Only an absent key inherits the module's mode; an explicit "" stays empty.
    t.mode = f.textOr ("mode", moduleDeckMode.isNotEmpty() ? moduleDeckMode : juce::String ("warp"));
    t.warpAlgo = f.textOr ("warpAlgo", "complex");
    t.volume = f.clamped ("volume", 0.0f, maxTrackVolume);
    t.pan = f.clamped ("pan", -1.0f, 1.0f);
    t.pitchSt = std::clamp (f.integer ("pitchSt"), -24, 24);
    t.detuneCents = f.clampedOr ("detuneCents", -100.0f, 100.0f, 0.0f);
    t.stretch = f.real ("stretch");
    // An absent stretch reads as 0, so this test also supplies the default of 1. Negative values
    // end up there too, and there is no upper bound.
    if (t.stretch <= minTrackStretch)
        t.stretch = 1.0f;
    t.startNorm = f.clampedOr ("startNorm", 0.0f, 0.95f, 0.0f);
    t.endNorm = f.clampedOr ("endNorm", 0.05f, 1.0f, 1.0f);
    // Needs both clamped values. A start of 0.9 with an end of 0.5 moves the end to 0.92; because
    // the start stops at 0.95, the end always has room for the minimum length.
    if (t.endNorm < t.startNorm + minTrackLength)
        t.endNorm = std::min (t.startNorm + minTrackLength, 1.0f);
    t.fade = f.clampedOr ("fade", 0.0f, 1.0f, 0.06f);
    t.filter = f.clampedOr ("filter", 0.0f, 1.0f, 0.5f);
    t.grainSize = f.clampedOr ("grainSize", 0.0f, 1.0f, 0.36f);
    t.grainDensity = f.clampedOr ("grainDensity", 0.0f, 1.0f, 0.48f);
    t.grainSpray = f.clampedOr ("grainSpray", 0.0f, 1.0f, 0.18f);
    t.grainScan = f.clampedOr ("grainScan", 0.0f, 1.0f, 0.62f);
    t.reversed = f.flag ("reversed");
    t.muted = f.flag ("muted");
    t.solo = f.flag ("solo");
    t.playing = f.flagOr ("playing", true);
    t.sx = f.clampedOr ("sx", -0.95f, 0.95f, 0.0f);
    t.sy = f.clampedOr ("sy", -0.95f, 0.95f, 0.0f);
    return t;
}

SeqStepDesc readSeqStep (const Fields& f)
{
    SeqStepDesc s;
    s.active = f.flagOr ("active", true);
    s.offset = std::clamp (f.integer ("offset"), -12, 12);
    // An explicit 0 is raised to the lower bound, 0.1 here, 0.12 for gate and 0.05 for prob, while
    // a missing key takes the default.
    s.velocity = f.clampedOr ("velocity", 0.1f, 1.0f, 0.82f);
    s.gate = f.clampedOr ("gate", 0.12f, 1.0f, 0.72f);
    s.prob = f.clampedOr ("prob", 0.05f, 1.0f, 1.0f);
    s.ratchet = std::clamp (f.integerOr ("ratchet", 1), 1, 4);
    s.slide = f.flagOr ("slide", false);
    return s;
}

EuclidLaneDesc readEuclidLane (const Fields& f)
{
    EuclidLaneDesc lane;
    lane.steps = std::clamp (f.integerOr ("steps", 16), 2, 16);
    // Bounded by the steps just read, so steps has to come first: 8 steps with 12 hits gives 8
    // hits.
    lane.hits = std::clamp (f.integer ("hits"), 0, lane.steps);
    // The bound does not follow steps, so an 8-step lane can hold a rotation of up to 15.
    lane.rot = std::clamp (f.integer ("rot"), 0, 15);
    lane.divIdx = std::clamp (f.integer ("divIdx"), 0, 2);
    lane.note = f.integer ("note");
    lane.muted = f.flag ("muted");
    return lane;
}

ParamMap readParams (const juce::var& value)
{
    ParamMap params;
    // Keys are kept without checking them against known knobs, and values are made finite but not
    // limited to 0..1; getParamValue clamps when it reads them. Anything but an object gives an
    // empty map.
    if (auto* object = value.getDynamicObject())
        for (const auto& property : object->getProperties())
            params[property.name.toString()] = jsonFloat (property.value);
    return params;
}

ModuleDesc readModule (const Fields& f)
{
    ModuleDesc m;
    m.id = f.text ("id");
    m.type = f.text ("type");
    m.fxEngine = orIfEmpty (f.text ("fxEngine"), "filter");
    m.dspVersion = std::max (1, f.integerOr ("dspVersion", 1));
    m.mode = orIfEmpty (f.text ("mode"), "lowpass");
    m.lfoShape = orIfEmpty (f.text ("lfoShape"), "sin");
    m.chaosMode = orIfEmpty (f.textOr ("chaosMode", {}), "lorenz");
    m.chaosAxis = orIfEmpty (f.textOr ("chaosAxis", {}), "x");
    m.chaosKick = f.integerOr ("chaosKick", 0);
    // The six modes from here to deckMode are read as is, so an absent key replaces the record's
    // default, such as "swell", with empty text.
    m.cloudMode = f.text ("cloudMode");
    m.droneInterval = f.text ("droneInterval");
    m.noiseMode = f.text ("noiseMode");
    m.degradeMode = f.text ("degradeMode");
    m.duckCurve = f.text ("duckCurve");
    m.deckMode = f.text ("deckMode");
    m.reverbMode = orIfEmpty (f.text ("reverbMode"), "hall");
    m.panWave = orIfEmpty (f.text ("panWave"), "sin");
    m.fxSubMode = f.text ("fxSubMode");
    m.morphSeq = f.integerOr ("morphSeq", 0);
    m.customDspCode = f.textOr ("customDspCode", {});
    m.synthWave = f.textOr ("synthWave", "saw");
    m.synthMode = f.textOr ("synthMode", "pluck");
    m.adsrMode = f.textOr ("adsrMode", "gate");
    m.adsrRetrig = f.flagOr ("adsrRetrig", false);
    m.customEnv = f.flag ("customEnv");
    m.octaveShift = std::clamp (f.integerOr ("octaveShift", 0), -2, 2);
    // m is freshly constructed, so passing its own fields as fallbacks keeps the envelope defaults
    // in one place, the record.
    m.envA = f.clampedOr ("envA", 0.0f, 1.0f, m.envA);
    m.envD = f.clampedOr ("envD", 0.0f, 1.0f, m.envD);
    m.envS = f.clampedOr ("envS", 0.0f, 1.0f, m.envS);
    m.envR = f.clampedOr ("envR", 0.0f, 1.0f, m.envR);
    m.drumSeqEnabled = f.flagOr ("drumSeqEnabled", true);
    m.drumLengthSteps = f.has ("drumLengthSteps") ? quantiseDrumLength (f.integer ("drumLengthSteps")) : 16;

    m.drumPads.clear();
    // Pads are appended, so a skipped entry leaves no gap, but the default voice follows the JSON
    // position: [null, {}] gives a single pad with the voice "snare".
    forEachObject (f.get ("drumPads"), maxDrumPads,
                   [&] (int position, const Fields& pad) { m.drumPads.push_back (readDrumPad (position, pad)); });

    m.bassMono = f.flag ("bassMono");
    m.phaseInvert = f.flag ("phaseInvert");
    m.swapLR = f.flag ("swapLR");

    // Stored by position, not appended: an entry that is not an object leaves its channel at the
    // defaults and does not shift the others.
    forEachObject (f.get ("mixerChannels"), mixerChannelCount,
                   [&] (int position, const Fields& channel)
                   { m.mixerChannels[(size_t) position] = readMixerChannel (channel); });

    m.synced = f.flag ("synced");
    m.bipolar = f.flagOr ("bipolar", true);
    m.muted = f.flag ("muted");
    m.solo = f.flag ("solo");
    m.soloRaw = f.flag ("soloRaw");
    m.dimmed = f.flag ("dimmed");
    m.mono = f.flag ("mono");
    m.monitor = f.flagOr ("monitor", true);
    m.frozen = f.flag ("frozen");
    m.outputGain = f.clampedOr ("outputGain", 0.0f, maxOutputGain, 1.0f);
    // Finite but unclamped, unlike a track's sx and sy, which are held to -0.95..0.95.
    m.sx = f.real ("sx");
    m.sy = f.real ("sy");
    m.spatialPerTrack = f.flagOr ("spatialPerTrack", true);

    // The entries are plain values, which forEachObject would skip, so the array is walked
    // directly. Rings beyond a short list stay on.
    if (const auto* rings = f.get ("orbitRings").getArray())
        for (int i = 0; i < std::min (rings->size(), orbitRingCount); ++i)
            m.orbitRings[(size_t) i] = jsonBool (rings->getReference (i));

    m.params = readParams (f.get ("params"));

    m.tracks.clear();
    // Must follow the reading of deckMode, which each track without a mode inherits. The number of
    // tracks is not capped.
    forEachObject (f.get ("tracks"), std::numeric_limits<int>::max(),
                   [&] (int, const Fields& track) { m.tracks.push_back (readDeckTrack (track, m.deckMode)); });

    m.midiDeviceId = f.textOr ("midiDeviceId", "all");
    m.midiChannel = f.integerOr ("midiChannel", 0);
    m.seqLength = std::clamp (f.integerOr ("seqLength", 16), 1, 16);
    m.seqDir = f.textOr ("seqDir", "fwd");
    m.harmonyLock = f.flagOr ("harmonyLock", true);
    // With no key in the patch, the harmonyLock value read just above picks "chord" or "chrom".
    m.seqQuantMode = f.textOr ("seqQuantMode", m.harmonyLock ? "chord" : "chrom");
    m.seqMinOct = std::clamp (f.integerOr ("seqMinOct", 2), 1, 6);
    // Both the default and the lower bound follow seqMinOct: a minimum of 5 gives a maximum of 5
    // whether the key is missing or holds 3. As seqMinOct stops at 6, the clamp's bounds stay in
    // order.
    m.seqMaxOct = std::clamp (f.integerOr ("seqMaxOct", std::max (m.seqMinOct, 4)), m.seqMinOct, 7);

    m.seqSteps.clear();
    // The list and seqLength are not adjusted to each other, so there may be fewer steps than
    // seqLength.
    forEachObject (f.get ("seqSteps"), maxSeqSteps,
                   [&] (int, const Fields& step) { m.seqSteps.push_back (readSeqStep (step)); });

    m.euclidDrumMode = f.flag ("euclidDrumMode");
    // A lane object replaces the whole lane, so {} at position 1 gives 16 steps and 0 hits, while
    // a missing lane keeps the constructor's 12 steps and 4 hits.
    forEachObject (f.get ("euclidLanes"), euclidLaneCount,
                   [&] (int position, const Fields& lane)
                   { m.euclidLanes[(size_t) position] = readEuclidLane (lane); });

    m.arpMode = f.textOr ("arpMode", "up");
    m.arpLatch = f.flag ("arpLatch");
    m.pluginId = f.text ("pluginId");
    m.pluginName = f.text ("pluginName");
    m.pluginManufacturer = f.text ("pluginManufacturer");
    m.pluginFormat = f.text ("pluginFormat");
    m.pluginIsInstrument = f.flag ("pluginIsInstrument");
    m.pluginStateBase64 = f.text ("pluginStateBase64");

    m.pluginMappedParams.clear();
    // Only the first eight entries are kept, in order, with duplicates and negative numbers left
    // as they are.
    if (const auto* mapped = f.get ("pluginMappedParams").getArray())
        for (int i = 0; i < std::min (mapped->size(), maxMappedParams); ++i)
            m.pluginMappedParams.push_back (jsonInt (mapped->getReference (i)));

    return m;
}

CableDesc readCable (const Fields& f)
{
    CableDesc c;
    c.id = f.text ("id");
    c.kind = f.text ("kind");
    c.fromAct = f.text ("fromAct");
    c.fromPort = f.text ("fromPort");
    c.fromParam = f.text ("fromParam");
    c.toAct = f.text ("toAct");
    c.toPort = f.text ("toPort");
    c.toParam = f.text ("toParam");
    c.depth = f.realOr ("depth", defaultCableDepth);
    return c;
}

} // namespace

juce::String jsonText (const juce::var& value)
{
    // juce would give "[Array]" or an address-derived "Object 0x..." text, which would differ on every parse.
    if (value.isObject())
        return {};
    return value.toString();
}

int32_t jsonInt (const juce::var& value)
{
    // juce's own casts are undefined for NaN and out-of-range doubles and wrap 64-bit values.
    if (value.isDouble())
        return saturateToInt32 ((double) value);
    if (value.isInt64())
        return saturateToInt32 ((juce::int64) value);
    // Parsing to 64 bits first lets "5000000000" saturate at 2147483647.
    if (value.isString())
        return saturateToInt32 (value.toString().getLargeIntValue());
    // What remains, such as a 32-bit int, a bool or void, fits without narrowing; void gives 0.
    return (int) value;
}

float jsonFloat (const juce::var& value)
{
    const double d = value;
    // Negating the comparison catches NaN as well, since NaN compares false with everything. A
    // value such as 1e39 becomes 0 and not the largest float.
    if (!(std::abs (d) <= (double) std::numeric_limits<float>::max()))
        return 0.0f;
    return (float) d;
}

float jsonFloatClamped (const juce::var& value, float lo, float hi)
{
    double d = value;
    // std::clamp would pass NaN through, because both of its comparisons would be false.
    if (std::isnan (d))
        d = 0.0;
    // Clamping as a double keeps huge values meaningful: 1e300 with a hi of 1 gives 1, where going
    // through jsonFloat would give 0.
    return (float) std::clamp (d, (double) lo, (double) hi);
}

bool jsonBool (const juce::var& value)
{
    return (bool) value;
}

std::vector<ModuleDesc> moduleDescFromJson (const juce::var& modules)
{
    std::vector<ModuleDesc> result;
    // Skipped entries leave no gap, so a record's index can differ from its element's index in the
    // JSON.
    forEachObject (modules, std::numeric_limits<int>::max(),
                   [&] (int, const Fields& module) { result.push_back (readModule (module)); });
    return result;
}

std::vector<CableDesc> cableDescFromJson (const juce::var& cables)
{
    std::vector<CableDesc> result;
    forEachObject (cables, std::numeric_limits<int>::max(),
                   [&] (int, const Fields& cable) { result.push_back (readCable (cable)); });
    return result;
}

ChordDesc chordDescFromJson (const juce::var& chord)
{
    ChordDesc c;
    const auto* object = chord.getDynamicObject();
    if (object == nullptr)
        return c;

    const Fields f (*object);
    c.rootPc = f.integer ("rootPc");
    // Without a root, a rootPc of 7 gives 43. The sum is made in 64 bits so that a rootPc near the
    // int32 maximum saturates instead of overflowing.
    c.rootNote = f.has ("root") ? f.integer ("root") : saturateToInt32 ((juce::int64) c.rootPc + 36);
    c.quality = f.text ("quality");
    c.name = f.text ("name");
    if (const auto* intervals = f.get ("intervals").getArray())
    {
        // Cleared only once an array is found, so a chord without one keeps the default intervals,
        // while an empty array leaves none.
        c.intervals.clear();
        for (const auto& interval : *intervals)
            c.intervals.push_back (jsonInt (interval));
    }
    // Set whatever the JSON says, so a "locked" key in the chord has no effect.
    c.locked = false;
    return c;
}

} // namespace tolva::kavel
