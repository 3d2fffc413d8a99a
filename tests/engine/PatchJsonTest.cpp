/*
 * Checks the readers that turn parsed JSON into module, cable and chord records, largely through
 * one table. A row holds a key, its JSON text, the value expected after conversion, and a lambda
 * that fetches the field from the finished record. objectWith builds the surrounding object,
 * parseAs picks the reader, and expectFieldValue compares kind and value. The single-key rows
 * serve twice: once with their own JSON and once with NaN and infinities in place of their values.
 * Further tests cover list handling, caps, parameter maps and malformed nesting.
 */
#include "engine/PatchJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

using namespace tolva::kavel;

namespace
{

// Where a key lives: the page writes pads, channels, tracks, steps and lanes as lists inside a module.
enum class Where
{
    // Module keys, like those of Cable and Chord, sit at the top of their object, so objectWith
    // puts no list around them.
    Module,
    // From Pad to Lane the keys are read through a module: their object becomes the first element
    // of a list inside it, and the matching record function looks at entry 0.
    Pad,
    Mixer,
    Track,
    Step,
    Lane,
    Cable,
    Chord
};

// Holds the output of all three readers, so one lambda signature fits every row. parseAs fills one
// member and leaves the others at their defaults, while the test of non-finite numbers fills all
// three.
struct Parsed
{
    std::vector<ModuleDesc> modules;
    std::vector<CableDesc> cables;
    // Starts as the default chord, not as an empty one, so a chord row compares against a record
    // even when nothing was read.
    ChordDesc chord;
};

// These overloads give each field type the juce::var kind that expectFieldValue tests for: string,
// bool, int or double. A new field type in the table may need an overload of its own, or the call
// can become ambiguous or change the kind.
juce::var toVar (const juce::String& s)
{
    return s;
}
juce::var toVar (bool b)
{
    return b;
}
juce::var toVar (int32_t i)
{
    return i;
}
// A byte is widened to int, the kind that whole-number literals in the table have.
juce::var toVar (uint8_t i)
{
    return (int) i;
}
// Serves the rows that check the length of a list, whose expected value is a plain int.
juce::var toVar (size_t n)
{
    return (int) n;
}
// Widening keeps the rounding of the float: 0.3f becomes about 0.30000001, which is why doubles
// are compared with a tolerance and not for equality.
juce::var toVar (float f)
{
    return (double) f;
}

// Returned when the record a row asks for does not exist. No row expects this text, so a dropped
// list entry shows up as a readable mismatch instead of a null dereference.
const juce::var missing{"<record missing>"};

// The module-based functions below start from this one and pass its null on, so a reader that
// returned no module fails the row without a crash.
const ModuleDesc* recordModule (const Parsed& p)
{
    return p.modules.empty() ? nullptr : &p.modules[0];
}
// Pads, tracks and steps are lists that may be empty, so their length is tested before entry 0 is
// touched.
const DrumPadDesc* recordPad (const Parsed& p)
{
    const auto* m = recordModule (p);
    return m != nullptr && !m->drumPads.empty() ? &m->drumPads[0] : nullptr;
}
// Channels exist in every module record, even when the JSON names none, so only the module itself
// can be missing here.
const MixerChannelDesc* recordMixer (const Parsed& p)
{
    const auto* m = recordModule (p);
    return m != nullptr ? &m->mixerChannels[0] : nullptr;
}
const DeckTrackDesc* recordTrack (const Parsed& p)
{
    const auto* m = recordModule (p);
    return m != nullptr && !m->tracks.empty() ? &m->tracks[0] : nullptr;
}
const SeqStepDesc* recordStep (const Parsed& p)
{
    const auto* m = recordModule (p);
    return m != nullptr && !m->seqSteps.empty() ? &m->seqSteps[0] : nullptr;
}
// Lanes also exist without JSON. The record's own first lane has 5 hits, yet an empty lane object
// reads as 0 hits, so the rows can tell a lane that was read from one that was left alone.
const EuclidLaneDesc* recordLane (const Parsed& p)
{
    const auto* m = recordModule (p);
    return m != nullptr ? &m->euclidLanes[0] : nullptr;
}
const CableDesc* recordCable (const Parsed& p)
{
    return p.cables.empty() ? nullptr : &p.cables[0];
}
// Never null, because the chord is a plain member of Parsed.
const ChordDesc* recordChord (const Parsed& p)
{
    return &p.chord;
}

// A row comes in two forms. KEY fills value and leaves wholeJson null; WHOLE does the reverse and
// is meant for rules that need several keys or a certain place in a list. The null test on
// wholeJson is what tells them apart, here and in the test of non-finite numbers.
struct Row
{
    // For a KEY row this picks both the wrapper and the reader; for a WHOLE row it picks the
    // reader alone, since the JSON is already complete.
    Where where;
    const char* key;       // the key the page writes, or a label for a whole-object row
    const char* value;     // the key's JSON value; nullptr: the key is absent
    const char* wholeJson; // when set, the whole object as the page writes it
    // The kind counts as well as the value. A float field has to be written as 1.0 and an integer
    // field as 1, because a double is compared with a tolerance and the rest by kind and text.
    juce::var expected;
    // Fetches the field as a var, so that rows for strings, flags and numbers fit in one vector.
    std::function<juce::var (const Parsed&)> field;
};

// Means that the key is left out, which is not the same as the JSON text "null". An absent
// outputGain reads as the default 1.0, while a null one converts to 0.0.
constexpr const char* absent = nullptr;

// The place is pasted onto the word record, so Pad calls recordPad, and a new Where value needs a
// function named to match. The field is inserted as code, which lets a row use steps[0] or
// drumPads.at (1).voiceType.
#define FIELD_OF(where, field)                                                                                         \
    [] (const Parsed& p)                                                                                               \
    {                                                                                                                  \
        const auto* r = record##where (p);                                                                             \
        return r != nullptr ? toVar (r->field) : missing;                                                              \
    }

// One key with one JSON value (or absent), wrapped where the page writes it.
#define KEY(where, field, value, expected)                                                                             \
    Row                                                                                                                \
    {                                                                                                                  \
        Where::where, #field, value, nullptr, juce::var (expected), FIELD_OF (where, field)                            \
    }
// A whole object, for rules that depend on other keys; `field` may reach into lists.
#define WHOLE(where, field, json, expected)                                                                            \
    Row                                                                                                                \
    {                                                                                                                  \
        Where::where, #field, nullptr, json, juce::var (expected), FIELD_OF (where, field)                             \
    }

// Builds the JSON text for a row. Key decay with value 3 in Pad becomes {"drumPads": [{"decay":
// 3}]}, while a WHOLE row is returned untouched.
std::string objectWith (const Row& row)
{
    if (row.wholeJson != nullptr)
        return row.wholeJson;
    // The value goes in as raw JSON, so a text value must bring its own quotes: "12" is the number
    // 12 here, and R"("poly")" is a string.
    const std::string inner = row.value == nullptr ? "{}" : std::string ("{\"") + row.key + "\": " + row.value + "}";
    switch (row.where)
    {
    case Where::Pad:
        return "{\"drumPads\": [" + inner + "]}";
    case Where::Mixer:
        return "{\"mixerChannels\": [" + inner + "]}";
    case Where::Track:
        return "{\"tracks\": [" + inner + "]}";
    case Where::Step:
        return "{\"seqSteps\": [" + inner + "]}";
    case Where::Lane:
        return "{\"euclidLanes\": [" + inner + "]}";
    // Naming these three instead of using a default lets a compiler warn when a new Where value
    // has no case here.
    case Where::Module:
    case Where::Cable:
    case Where::Chord:
        break;
    }
    return inner;
}

// Runs the one reader that a row needs. Modules and cables are read from a list, so the object is
// wrapped in a list of one, whereas the chord reader takes the object itself. Everything except
// Cable and Chord goes through the module reader, including the nested pads, tracks, steps and
// lanes.
Parsed parseAs (Where where, const juce::var& object)
{
    Parsed p;
    juce::Array<juce::var> list{object};
    if (where == Where::Cable)
        p.cables = cableDescFromJson (list);
    else if (where == Where::Chord)
        p.chord = chordDescFromJson (object);
    else
        p.modules = moduleDescFromJson (list);
    return p;
}

// Compares a field with the expected value, where the expected kind decides the method. Doubles
// need a tolerance; strings, flags and integers must match in text after their kind has been
// checked.
void expectFieldValue (const juce::var& got, const juce::var& expected)
{
    if (expected.isDouble())
    {
        // A failed ASSERT in a helper leaves the helper only, so the table test records the
        // failure and goes on with the next row.
        ASSERT_TRUE (got.isDouble()) << "got " << got.toString();
        EXPECT_NEAR ((double) got, (double) expected, 1e-6);
        return;
    }
    // Text alone would not be enough: the string "12" and the number 12 print alike, and juce
    // prints true as 1. Checking the kinds first keeps such pairs apart.
    EXPECT_EQ (got.isBool(), expected.isBool()) << "got " << got.toString();
    EXPECT_EQ (got.isString(), expected.isString()) << "got " << got.toString();
    EXPECT_EQ (got.toString(), expected.toString());
}

// Integers outside the 32-bit range must stop at these limits and not wrap round. In the table,
// 5000000000 reads as the maximum and -1e999 as the minimum.
constexpr int32_t int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32Min = std::numeric_limits<int32_t>::min();

// clang-format off
const std::vector<Row> keyRows {
    // Module keys, in the order the reader takes them.
    KEY (Module, id, absent, ""),
    KEY (Module, id, "12", "12"),
    KEY (Module, id, R"({"nested": 1})", ""),
    KEY (Module, type, absent, ""),
    KEY (Module, type, R"("poly")", "poly"),
    KEY (Module, fxEngine, absent, "filter"),
    KEY (Module, fxEngine, R"("")", "filter"),
    KEY (Module, fxEngine, "null", "filter"),
    KEY (Module, fxEngine, R"("echo")", "echo"),
    KEY (Module, dspVersion, absent, 1),
    KEY (Module, dspVersion, "0", 1),
    KEY (Module, dspVersion, "null", 1),
    KEY (Module, dspVersion, "-5", 1),
    KEY (Module, dspVersion, "3", 3),
    KEY (Module, mode, absent, "lowpass"),
    KEY (Module, mode, R"("")", "lowpass"),
    KEY (Module, mode, R"("peaking")", "peaking"),
    KEY (Module, lfoShape, absent, "sin"),
    KEY (Module, lfoShape, R"("")", "sin"),
    KEY (Module, lfoShape, R"("tri")", "tri"),
    KEY (Module, chaosMode, absent, "lorenz"),
    KEY (Module, chaosMode, R"("")", "lorenz"),
    KEY (Module, chaosMode, R"("rossler")", "rossler"),
    KEY (Module, chaosAxis, absent, "x"),
    KEY (Module, chaosAxis, "null", "x"),
    KEY (Module, chaosAxis, R"("mix")", "mix"),
    KEY (Module, chaosKick, absent, 0),
    KEY (Module, chaosKick, "-7", -7),
    KEY (Module, chaosKick, "2.9", 2),
    KEY (Module, chaosKick, "-2.9", -2),
    KEY (Module, chaosKick, R"("12")", 12),
    KEY (Module, chaosKick, "true", 1),
    KEY (Module, chaosKick, "1e999", int32Max),
    KEY (Module, chaosKick, "-1e999", int32Min),
    KEY (Module, cloudMode, absent, ""),
    KEY (Module, cloudMode, R"("cloud")", "cloud"),
    KEY (Module, droneInterval, absent, ""),
    KEY (Module, droneInterval, R"("sub")", "sub"),
    KEY (Module, noiseMode, absent, ""),
    KEY (Module, noiseMode, R"("rain")", "rain"),
    KEY (Module, degradeMode, absent, ""),
    KEY (Module, degradeMode, R"("vhs")", "vhs"),
    KEY (Module, duckCurve, absent, ""),
    KEY (Module, duckCurve, R"("chop")", "chop"),
    KEY (Module, deckMode, absent, ""),
    KEY (Module, deckMode, R"("grain")", "grain"),
    KEY (Module, reverbMode, absent, "hall"),
    KEY (Module, reverbMode, R"("")", "hall"),
    KEY (Module, reverbMode, R"("plate")", "plate"),
    KEY (Module, panWave, absent, "sin"),
    KEY (Module, panWave, R"("")", "sin"),
    KEY (Module, panWave, R"("orbit")", "orbit"),
    KEY (Module, fxSubMode, absent, ""),
    KEY (Module, fxSubMode, R"("dual")", "dual"),
    KEY (Module, morphSeq, absent, 0),
    KEY (Module, morphSeq, "41", 41),
    KEY (Module, customDspCode, absent, ""),
    KEY (Module, customDspCode, R"("out = in;")", "out = in;"),
    KEY (Module, synthWave, absent, "saw"),
    KEY (Module, synthWave, R"("")", ""),
    KEY (Module, synthWave, R"("pulse")", "pulse"),
    KEY (Module, synthMode, absent, "pluck"),
    KEY (Module, synthMode, R"("")", ""),
    KEY (Module, synthMode, R"("acid")", "acid"),
    KEY (Module, adsrMode, absent, "gate"),
    KEY (Module, adsrMode, R"("")", ""),
    KEY (Module, adsrMode, R"("loop")", "loop"),
    KEY (Module, adsrRetrig, absent, false),
    KEY (Module, adsrRetrig, "true", true),
    KEY (Module, adsrRetrig, "2", true),
    KEY (Module, adsrRetrig, "0", false),
    KEY (Module, customEnv, absent, false),
    KEY (Module, customEnv, "true", true),
    KEY (Module, octaveShift, absent, 0),
    KEY (Module, octaveShift, "1", 1),
    KEY (Module, octaveShift, "5", 2),
    KEY (Module, octaveShift, "-3", -2),
    KEY (Module, octaveShift, "4294967295", 2), // past int32: saturates, does not wrap to -1
    KEY (Module, envA, absent, 0.06),
    KEY (Module, envA, "0.3", 0.3),
    KEY (Module, envA, "2", 1.0),
    KEY (Module, envA, "-1", 0.0),
    KEY (Module, envD, absent, 0.42),
    KEY (Module, envD, "1.5", 1.0),
    KEY (Module, envS, absent, 0.56),
    KEY (Module, envS, "-0.5", 0.0),
    KEY (Module, envR, absent, 0.40),
    KEY (Module, envR, "0.7", 0.7),
    KEY (Module, drumSeqEnabled, absent, true),
    KEY (Module, drumSeqEnabled, "false", false),
    KEY (Module, drumSeqEnabled, "null", false),
    KEY (Module, drumLengthSteps, absent, 16),
    KEY (Module, drumLengthSteps, "17", 16),
    KEY (Module, drumLengthSteps, "32", 32),
    KEY (Module, drumLengthSteps, "40", 32),
    KEY (Module, drumLengthSteps, "64", 64),
    KEY (Module, drumLengthSteps, "100", 64),
    KEY (Module, drumLengthSteps, "-5", 16),
    KEY (Module, bassMono, absent, false),
    KEY (Module, bassMono, "true", true),
    KEY (Module, phaseInvert, absent, false),
    KEY (Module, phaseInvert, "true", true),
    KEY (Module, swapLR, absent, false),
    KEY (Module, swapLR, "true", true),
    KEY (Module, synced, absent, false),
    KEY (Module, synced, "true", true),
    KEY (Module, bipolar, absent, true),
    KEY (Module, bipolar, "false", false),
    KEY (Module, muted, absent, false),
    KEY (Module, muted, "true", true),
    KEY (Module, solo, absent, false),
    KEY (Module, solo, "true", true),
    KEY (Module, soloRaw, absent, false),
    KEY (Module, soloRaw, "true", true),
    KEY (Module, dimmed, absent, false),
    KEY (Module, dimmed, "true", true),
    KEY (Module, mono, absent, false),
    KEY (Module, mono, "true", true),
    KEY (Module, monitor, absent, true),
    KEY (Module, monitor, "0", false),
    KEY (Module, frozen, absent, false),
    KEY (Module, frozen, "true", true),
    KEY (Module, outputGain, absent, 1.0),
    KEY (Module, outputGain, "null", 0.0),
    KEY (Module, outputGain, "0.5", 0.5),
    KEY (Module, outputGain, "2", 1.35),
    KEY (Module, outputGain, "-1", 0.0),
    KEY (Module, outputGain, "1e999", 1.35),
    KEY (Module, outputGain, "-1e999", 0.0),
    KEY (Module, sx, absent, 0.0),
    KEY (Module, sx, "-3.5", -3.5),
    KEY (Module, sx, "1e999", 0.0),
    KEY (Module, sy, absent, 0.0),
    KEY (Module, sy, "7", 7.0),
    KEY (Module, sy, "1e300", 0.0), // finite as a double, past the float range
    KEY (Module, spatialPerTrack, absent, true),
    KEY (Module, spatialPerTrack, "false", false),
    KEY (Module, midiDeviceId, absent, "all"),
    KEY (Module, midiDeviceId, R"("")", ""),
    KEY (Module, midiDeviceId, R"("dev-1")", "dev-1"),
    KEY (Module, midiChannel, absent, 0),
    KEY (Module, midiChannel, "99", 99),
    KEY (Module, midiChannel, "5000000000", int32Max),
    KEY (Module, seqLength, absent, 16),
    KEY (Module, seqLength, "5", 5),
    KEY (Module, seqLength, "0", 1),
    KEY (Module, seqLength, "40", 16),
    KEY (Module, seqDir, absent, "fwd"),
    KEY (Module, seqDir, R"("ping")", "ping"),
    KEY (Module, harmonyLock, absent, true),
    KEY (Module, harmonyLock, "false", false),
    KEY (Module, seqQuantMode, absent, "chord"),
    KEY (Module, seqQuantMode, R"("scale")", "scale"),
    KEY (Module, seqMinOct, absent, 2),
    KEY (Module, seqMinOct, "0", 1),
    KEY (Module, seqMinOct, "9", 6),
    KEY (Module, seqMaxOct, absent, 4),
    KEY (Module, seqMaxOct, "9", 7),
    KEY (Module, seqMaxOct, "1", 2),
    KEY (Module, euclidDrumMode, absent, false),
    KEY (Module, euclidDrumMode, "true", true),
    KEY (Module, arpMode, absent, "up"),
    KEY (Module, arpMode, R"("rnd")", "rnd"),
    KEY (Module, arpLatch, absent, false),
    KEY (Module, arpLatch, "true", true),
    KEY (Module, pluginId, absent, ""),
    KEY (Module, pluginId, R"("vst3:abc")", "vst3:abc"),
    KEY (Module, pluginName, absent, ""),
    KEY (Module, pluginName, R"("Verb")", "Verb"),
    KEY (Module, pluginManufacturer, absent, ""),
    KEY (Module, pluginManufacturer, R"("Maker")", "Maker"),
    KEY (Module, pluginFormat, absent, ""),
    KEY (Module, pluginFormat, R"("VST3")", "VST3"),
    KEY (Module, pluginIsInstrument, absent, false),
    KEY (Module, pluginIsInstrument, "true", true),
    KEY (Module, pluginStateBase64, absent, ""),
    KEY (Module, pluginStateBase64, R"("AAAA")", "AAAA"),

    // Rules that read one key after another.
    WHOLE (Module, seqQuantMode, R"({"harmonyLock": false})", "chrom"),
    WHOLE (Module, seqQuantMode, R"({"harmonyLock": false, "seqQuantMode": "chord"})", "chord"),
    WHOLE (Module, seqMinOct, R"({"seqMinOct": 5, "seqMaxOct": 3})", 5),
    WHOLE (Module, seqMaxOct, R"({"seqMinOct": 5, "seqMaxOct": 3})", 5),
    WHOLE (Module, seqMaxOct, R"({"seqMinOct": 6})", 6),
    WHOLE (Module, seqMaxOct, R"({"seqMinOct": 3})", 4),
    WHOLE (Module, muted, R"({"solo": true, "soloRaw": true})", false),
    WHOLE (Module, solo, R"({"muted": true, "soloRaw": true})", false),
    WHOLE (Module, soloRaw, R"({"muted": true, "solo": true})", false),
    WHOLE (Module, orbitRings[0], R"({"orbitRings": [false]})", false),
    WHOLE (Module, orbitRings[1], R"({"orbitRings": [false]})", true),
    WHOLE (Module, orbitRings[2], R"({"orbitRings": [1, 0, 0, 0]})", false),
    WHOLE (Module, orbitRings[2], R"({})", true),

    // Drum pads (the first pad of the list).
    KEY (Pad, voiceType, absent, "kick"),
    KEY (Pad, voiceType, R"("")", "kick"),
    KEY (Pad, voiceType, R"("tom")", "tom"),
    WHOLE (Pad, voiceType, R"({"drumPads": ["x", {}, {}]})", "snare"), // default voice follows the array position
    WHOLE (Module, drumPads.at (1).voiceType, R"({"drumPads": ["x", {}, {}]})", "clap"),
    KEY (Pad, sampleName, absent, ""),
    KEY (Pad, sampleName, R"("hit.wav")", "hit.wav"),
    KEY (Pad, pitchSt, absent, 0.0),
    KEY (Pad, pitchSt, "-30", -30.0),
    KEY (Pad, decay, absent, 0.58),
    KEY (Pad, decay, "3", 3.0),
    KEY (Pad, pan, absent, 0.0),
    KEY (Pad, pan, "-2", -2.0),
    KEY (Pad, level, absent, 0.85),
    KEY (Pad, level, "2", 2.0),
    KEY (Pad, sampleStart, absent, 0.0),
    KEY (Pad, sampleStart, "0.5", 0.5),
    KEY (Pad, sampleStart, "0.9", 0.75),
    KEY (Pad, sampleStart, "-1", 0.0),
    KEY (Pad, reversed, absent, false),
    KEY (Pad, reversed, "true", true),
    KEY (Pad, muted, absent, false),
    KEY (Pad, muted, "true", true),
    KEY (Pad, solo, absent, false),
    KEY (Pad, solo, "true", true),
    WHOLE (Pad, steps[0], R"({"drumPads": [{"steps": [5, -1, 1, "2", 1.9]}]})", 2),
    WHOLE (Pad, steps[1], R"({"drumPads": [{"steps": [5, -1, 1, "2", 1.9]}]})", 0),
    WHOLE (Pad, steps[2], R"({"drumPads": [{"steps": [5, -1, 1, "2", 1.9]}]})", 1),
    WHOLE (Pad, steps[3], R"({"drumPads": [{"steps": [5, -1, 1, "2", 1.9]}]})", 2),
    WHOLE (Pad, steps[4], R"({"drumPads": [{"steps": [5, -1, 1, "2", 1.9]}]})", 1),
    WHOLE (Pad, steps[5], R"({"drumPads": [{"steps": [5, -1, 1, "2", 1.9]}]})", 0),

    // Mixer channels (the first channel).
    KEY (Mixer, gain, absent, 0.8),
    KEY (Mixer, gain, "2", 2.0),
    KEY (Mixer, pan, absent, 0.0),
    KEY (Mixer, pan, "-3", -3.0),
    KEY (Mixer, muted, absent, false),
    KEY (Mixer, muted, "true", true),
    KEY (Mixer, solo, absent, false),
    KEY (Mixer, solo, "true", true),
    WHOLE (Mixer, gain, R"({"mixerChannels": [null, {"gain": 2}]})", 0.8),
    WHOLE (Module, mixerChannels[1].gain, R"({"mixerChannels": [null, {"gain": 2}]})", 2.0),
    WHOLE (Module, mixerChannels[2].gain, R"({"mixerChannels": [null, {"gain": 2}]})", 0.8),

    // Deck tracks (the first track).
    KEY (Track, id, absent, ""),
    KEY (Track, id, R"("t1")", "t1"),
    KEY (Track, sampleId, absent, ""),
    KEY (Track, sampleId, R"("custom")", "custom"),
    KEY (Track, name, absent, ""),
    KEY (Track, name, R"("Take.wav")", "Take.wav"),
    KEY (Track, filePath, absent, ""),
    KEY (Track, filePath, R"("/tmp/a.wav")", "/tmp/a.wav"),
    KEY (Track, cloneFromId, absent, ""),
    KEY (Track, cloneFromId, R"("t0")", "t0"),
    KEY (Track, mode, absent, "warp"),
    KEY (Track, mode, R"("")", ""),
    KEY (Track, mode, R"("grain")", "grain"),
    WHOLE (Track, mode, R"({"deckMode": "loop", "tracks": [{}]})", "loop"),
    WHOLE (Track, mode, R"({"deckMode": "", "tracks": [{}]})", "warp"),
    WHOLE (Track, mode, R"({"deckMode": "loop", "tracks": [{"mode": ""}]})", ""),
    KEY (Track, warpAlgo, absent, "complex"),
    KEY (Track, warpAlgo, R"("beats")", "beats"),
    KEY (Track, volume, absent, 0.0),
    KEY (Track, volume, "0.5", 0.5),
    KEY (Track, volume, "2", 1.35),
    KEY (Track, pan, absent, 0.0),
    KEY (Track, pan, "-3", -1.0),
    KEY (Track, pitchSt, absent, 0),
    KEY (Track, pitchSt, "30.7", 24),
    KEY (Track, pitchSt, "-99", -24),
    KEY (Track, pitchSt, "7.9", 7),
    KEY (Track, detuneCents, absent, 0.0),
    KEY (Track, detuneCents, "500", 100.0),
    KEY (Track, detuneCents, "-25", -25.0),
    KEY (Track, stretch, absent, 1.0),
    KEY (Track, stretch, "0", 1.0),
    KEY (Track, stretch, "0.01", 1.0),
    KEY (Track, stretch, "-3", 1.0),
    KEY (Track, stretch, "2.5", 2.5),
    KEY (Track, stretch, "1e999", 1.0),
    KEY (Track, startNorm, absent, 0.0),
    KEY (Track, startNorm, "2", 0.95),
    KEY (Track, endNorm, absent, 1.0),
    KEY (Track, endNorm, "0", 0.05),
    WHOLE (Track, endNorm, R"({"tracks": [{"startNorm": 0.5, "endNorm": 0.4}]})", 0.52),
    WHOLE (Track, endNorm, R"({"tracks": [{"startNorm": 0.95, "endNorm": 0.3}]})", 0.97),
    WHOLE (Track, endNorm, R"({"tracks": [{"startNorm": 0.99, "endNorm": 0.97}]})", 0.97),
    WHOLE (Track, endNorm, R"({"tracks": [{"startNorm": 0.2, "endNorm": 0.6}]})", 0.6),
    KEY (Track, fade, absent, 0.06),
    KEY (Track, fade, "2", 1.0),
    KEY (Track, filter, absent, 0.5),
    KEY (Track, filter, "-1", 0.0),
    KEY (Track, grainSize, absent, 0.36),
    KEY (Track, grainSize, "3", 1.0),
    KEY (Track, grainDensity, absent, 0.48),
    KEY (Track, grainDensity, "0.25", 0.25),
    KEY (Track, grainSpray, absent, 0.18),
    KEY (Track, grainSpray, "-2", 0.0),
    KEY (Track, grainScan, absent, 0.62),
    KEY (Track, grainScan, "9", 1.0),
    KEY (Track, reversed, absent, false),
    KEY (Track, reversed, "true", true),
    KEY (Track, muted, absent, false),
    KEY (Track, muted, "true", true),
    KEY (Track, solo, absent, false),
    KEY (Track, solo, "true", true),
    KEY (Track, playing, absent, true),
    KEY (Track, playing, "false", false),
    KEY (Track, sx, absent, 0.0),
    KEY (Track, sx, "1", 0.95),
    KEY (Track, sy, absent, 0.0),
    KEY (Track, sy, "-1", -0.95),

    // Step-sequencer steps (the first step).
    KEY (Step, active, absent, true),
    KEY (Step, active, "false", false),
    KEY (Step, offset, absent, 0),
    KEY (Step, offset, "20", 12),
    KEY (Step, offset, "-20", -12),
    KEY (Step, offset, "-5", -5),
    KEY (Step, velocity, absent, 0.82),
    KEY (Step, velocity, "0", 0.1),
    KEY (Step, velocity, "2", 1.0),
    KEY (Step, gate, absent, 0.72),
    KEY (Step, gate, "0", 0.12),
    KEY (Step, prob, absent, 1.0),
    KEY (Step, prob, "0", 0.05),
    KEY (Step, prob, "0.5", 0.5),
    KEY (Step, ratchet, absent, 1),
    KEY (Step, ratchet, "9", 4),
    KEY (Step, ratchet, "0", 1),
    KEY (Step, slide, absent, false),
    KEY (Step, slide, "true", true),

    // Euclidean lanes (the first lane, whose record default is 16 steps and 5 hits).
    KEY (Lane, steps, absent, 16),
    KEY (Lane, steps, "1", 2),
    KEY (Lane, steps, "30", 16),
    KEY (Lane, hits, absent, 0),
    KEY (Lane, hits, "-3", 0),
    KEY (Lane, hits, "7", 7),
    KEY (Lane, rot, absent, 0),
    KEY (Lane, rot, "20", 15),
    KEY (Lane, divIdx, absent, 0),
    KEY (Lane, divIdx, "5", 2),
    KEY (Lane, note, absent, 0),
    KEY (Lane, note, "-7", -7),
    KEY (Lane, muted, absent, false),
    KEY (Lane, muted, "true", true),
    WHOLE (Lane, steps, R"({"euclidLanes": [{"steps": 8, "hits": 12}]})", 8),
    WHOLE (Lane, hits, R"({"euclidLanes": [{"steps": 8, "hits": 12}]})", 8),
    WHOLE (Module, euclidLanes[1].steps, R"({"euclidLanes": [{"steps": 8}]})", 12),
    WHOLE (Module, euclidLanes[2].note, R"({"euclidLanes": [{"steps": 8}]})", 4),
    WHOLE (Module, euclidLanes[1].steps, R"({"euclidLanes": [null, {}]})", 16), // an object overwrites its lane whole
    WHOLE (Module, euclidLanes[1].hits, R"({"euclidLanes": [null, {}]})", 0),

    // Cables.
    KEY (Cable, id, absent, ""),
    KEY (Cable, id, R"("c1")", "c1"),
    KEY (Cable, kind, absent, ""),
    KEY (Cable, kind, R"("mod")", "mod"),
    KEY (Cable, fromAct, absent, ""),
    KEY (Cable, fromAct, R"("m1")", "m1"),
    KEY (Cable, fromPort, absent, ""),
    KEY (Cable, fromPort, R"("hrm_bass")", "hrm_bass"),
    KEY (Cable, fromParam, absent, ""),
    KEY (Cable, fromParam, R"("out")", "out"),
    KEY (Cable, toAct, absent, ""),
    KEY (Cable, toAct, "7", "7"),
    KEY (Cable, toPort, absent, ""),
    KEY (Cable, toPort, R"("in2")", "in2"),
    KEY (Cable, toParam, absent, ""),
    KEY (Cable, toParam, R"("cutoff")", "cutoff"),
    KEY (Cable, depth, absent, 0.35),
    KEY (Cable, depth, "-4", -4.0),
    KEY (Cable, depth, "null", 0.0),
    KEY (Cable, depth, "1e999", 0.0),

    // Chord.
    KEY (Chord, rootPc, absent, 0),
    KEY (Chord, rootPc, "9", 9),
    KEY (Chord, rootPc, "1e999", int32Max),
    WHOLE (Chord, rootNote, R"({"rootPc": 9})", 45),
    WHOLE (Chord, rootNote, R"({"rootPc": 9, "root": 60})", 60),
    WHOLE (Chord, rootNote, R"({"rootPc": 2147483647})", int32Max), // rootPc + 36 must not overflow
    WHOLE (Chord, rootNote, R"({})", 36),
    KEY (Chord, quality, absent, ""),
    KEY (Chord, quality, R"("min7")", "min7"),
    KEY (Chord, name, absent, ""),
    KEY (Chord, name, R"("Am7")", "Am7"),
    KEY (Chord, intervals.size(), absent, 6),
    WHOLE (Chord, intervals.at (5), R"({})", 19),
    WHOLE (Chord, intervals.size(), R"({"intervals": "0,3,7"})", 6),
    WHOLE (Chord, intervals.size(), R"({"intervals": []})", 0),
    WHOLE (Chord, intervals.size(), R"({"intervals": [0, 3, "7", 2.5, 99]})", 5),
    WHOLE (Chord, intervals.at (2), R"({"intervals": [0, 3, "7", 2.5, 99]})", 7),
    WHOLE (Chord, intervals.at (3), R"({"intervals": [0, 3, "7", 2.5, 99]})", 2),
    WHOLE (Chord, intervals.at (4), R"({"intervals": [0, 3, "7", 2.5, 99]})", 99),
    WHOLE (Chord, locked, R"({"locked": true})", false),
};
// clang-format on

} // namespace

// Takes the rows one by one. For octaveShift with "5", the object is {"octaveShift": 5}, the
// module reader clamps it to 2, the row's lambda returns 2 as an int, and the helper compares that
// with the expected 2.
TEST (PatchJson, EveryKeyReadsWithItsConversionClampAndAbsentRule)
{
    for (const auto& row : keyRows)
    {
        const auto json = objectWith (row);
        // Failures are raised inside the shared helper, so the trace is what names the row and
        // shows its JSON.
        SCOPED_TRACE (std::string (row.key) + " in " + json);
        const auto object = juce::JSON::parse (juce::String (json));
        // Stops on a row whose JSON does not parse. Without this check a typing mistake in the
        // table could be read as defaults and pass a row that expects one.
        ASSERT_TRUE (object.isObject());
        expectFieldValue (row.field (parseAs (row.where, object)), row.expected);
    }
}

TEST (PatchJson, ParamsKeepEveryPropertyAsAFloatWithoutLimit)
{
    const auto modules = moduleDescFromJson (
        juce::JSON::parse (R"([{"params": {"cutoff": 0.25, "res": "0.5", "drive": 7, "big": 1e999, "odd": {}}}])"));
    ASSERT_EQ (modules.size(), 1u);
    // Text is converted and 7 stays 7, so no 0 to 1 clamp applies at this stage. 1e999 parses to
    // infinity and is stored as 0, and so is the object under "odd"; both keys remain in the map.
    const ParamMap expected{{"cutoff", 0.25f}, {"res", 0.5f}, {"drive", 7.0f}, {"big", 0.0f}, {"odd", 0.0f}};
    // Comparing whole maps also catches a lost or an extra key. Exact equality works because 0.25,
    // 0.5 and 7 have exact float forms.
    EXPECT_EQ (modules[0].params, expected);
    // Offsets do not come from the JSON; a record just read has none.
    EXPECT_TRUE (modules[0].modOffsets.empty());

    // Params of the wrong type, or none, give an empty map, but the module itself is still read,
    // which is why index 0 exists.
    for (const char* notAnObject : {R"([{"params": [1, 2]}])", R"([{"params": "cutoff"}])", R"([{}])"})
        EXPECT_TRUE (moduleDescFromJson (juce::JSON::parse (notAnObject))[0].params.empty()) << notAnObject;
}

TEST (PatchJson, MappedPluginParamsTakeTheFirstEightAsInts)
{
    const auto modules = moduleDescFromJson (juce::JSON::parse (
        R"([{"pluginMappedParams": [3, "7", 2.9, 1, 1, 1, 1, 1, 5]}, {"pluginMappedParams": [-4]}])"));
    ASSERT_EQ (modules.size(), 2u);
    // Nine values go in and the ninth, the 5, is dropped. "7" is converted from text, 2.9 is cut
    // to 2, and repeated values are kept.
    EXPECT_EQ (modules[0].pluginMappedParams, (std::vector<int32_t>{3, 7, 2, 1, 1, 1, 1, 1}));
    // A short list is not padded to eight, and a negative number passes unchanged.
    EXPECT_EQ (modules[1].pluginMappedParams, (std::vector<int32_t>{-4}));
}

namespace
{

// Makes lists far longer than the caps at little cost: copying a var that holds an object copies a
// reference to it, so thousands of entries share one object.
juce::var arrayOf (int count, const juce::var& element)
{
    juce::Array<juce::var> list;
    for (int i = 0; i < count; ++i)
        list.add (element); // shared: the readers only read
    return list;
}

juce::var objectOf (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* object = new juce::DynamicObject();
    for (const auto& [key, value] : properties)
        object->setProperty (key, value);
    // The returned var takes the new object into its reference count, so callers never delete it.
    // Copies of that var refer to the same object, and a property set through one copy is seen
    // through all of them.
    return object;
}

// Keeps order and duplicates, so a comparison with the expected ids also checks that nothing was
// sorted or merged.
std::vector<juce::String> idsOf (const std::vector<ModuleDesc>& modules)
{
    std::vector<juce::String> ids;
    for (const auto& m : modules)
        ids.push_back (m.id);
    return ids;
}

} // namespace

TEST (PatchJson, ListsThatAreNotArraysReadAsEmptyAndNonObjectEntriesAreSkipped)
{
    struct Case
    {
        const char* json;
        // Expected from both the module reader and the cable reader, which treat their lists by
        // the same rules.
        std::vector<juce::String> ids;
    };
    const std::vector<Case> cases{
        {"null", {}},
        {"5", {}},
        {"true", {}},
        {R"("[{\"id\": \"a\"}]")", {}}, // the list as text, not parsed
        {R"({"0": {"id": "a"}})", {}},
        {"[]", {}},
        {R"([1, "x", null, true, [], [{"id": "n"}], {"id": "a"}, 2.5, {"id": "b"}])", {"a", "b"}},
        {R"([{}, {"id": "dup"}, {"id": "dup"}])", {"", "dup", "dup"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        const auto value = juce::JSON::parse (juce::String (c.json));
        // In the mixed case the inner array holding "n" is neither opened nor taken for an object,
        // so just "a" and "b" come out, in their order. An empty object does count as a record and
        // gets an empty id.
        EXPECT_EQ (idsOf (moduleDescFromJson (value)), c.ids);

        std::vector<juce::String> cableIds;
        for (const auto& cable : cableDescFromJson (value))
            cableIds.push_back (cable.id);
        EXPECT_EQ (cableIds, c.ids);
    }

    // A chord that is not an object, or an array (which juce also calls an object), is the default chord.
    for (const char* json : {"9", R"("Am7")", "null", R"([{"rootPc": 9}])"})
    {
        const auto chord = chordDescFromJson (juce::JSON::parse (juce::String (json)));
        // The default chord has root class 2 and note 50. An empty object gives 0 and 36 in the
        // table, so these values prove that the input was refused as a whole rather than read as
        // an object without keys.
        EXPECT_EQ (chord.rootPc, 2) << json;
        EXPECT_EQ (chord.rootNote, 50) << json;
        EXPECT_EQ (chord.name, "Dmaj9") << json;
    }
}

TEST (PatchJson, NestedGarbageLeavesEveryListAtItsDefault)
{
    // The first module has the wrong type in place of whole lists; the second has proper lists
    // with wrong entries among good ones. Neither may cost the module its place in the result.
    const auto modules = moduleDescFromJson (juce::JSON::parse (R"([{
        "id": ["a"], "type": {"t": 1},
        "drumPads": {"0": {}}, "mixerChannels": "abc", "tracks": 7, "seqSteps": {"a": 1},
        "euclidLanes": [1, [], "x"], "orbitRings": "xyz", "pluginMappedParams": {"0": 1},
        "drumPadsExtra": [1], "unknownKey": {"deep": [[[]]]}
    }, {
        "drumPads": [[{}], 3, {"steps": {"0": 2}}], "tracks": [null, [], {"volume": "loud"}],
        "seqSteps": ["x", {"active": [], "ratchet": {}}]
    }])"));
    ASSERT_EQ (modules.size(), 2u);

    // The lanes have different defaults from one another, so they are compared with a new record
    // and not with one fixed number.
    const ModuleDesc fresh;
    const auto& a = modules[0];
    EXPECT_EQ (a.id, "");
    EXPECT_EQ (a.type, "");
    EXPECT_TRUE (a.drumPads.empty() && a.tracks.empty() && a.seqSteps.empty() && a.pluginMappedParams.empty());
    for (size_t i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ (a.mixerChannels[i].gain, 0.8f);
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (a.euclidLanes[i].steps, fresh.euclidLanes[i].steps);
        // Entries that are not objects leave a lane's own hits in place. This differs from an
        // empty object, which overwrites the lane and sets its hits to 0.
        EXPECT_EQ (a.euclidLanes[i].hits, fresh.euclidLanes[i].hits);
        EXPECT_TRUE (a.orbitRings[i]);
    }

    const auto& b = modules[1];
    // Of the three entries, the array and the number are skipped, so one pad remains. It still
    // takes its voice from its place in the JSON, not from its place in the result.
    ASSERT_EQ (b.drumPads.size(), 1u);
    EXPECT_EQ (b.drumPads[0].voiceType, "clap"); // third element of the array
    // The steps were given as an object instead of a list, so none of them is read and all stay 0.
    for (auto step : b.drumPads[0].steps)
        EXPECT_EQ (step, 0);
    ASSERT_EQ (b.tracks.size(), 1u);
    // The null and the empty array before this track are skipped, and the text "loud" has no
    // number in it, so the volume reads as 0.
    EXPECT_FLOAT_EQ (b.tracks[0].volume, 0.0f);
    ASSERT_EQ (b.seqSteps.size(), 1u);
    EXPECT_TRUE (b.seqSteps[0].active); // juce calls a present array true
    // The result is 1 whether the object counts as 0 or as absent, since the table expects 1 for
    // both.
    EXPECT_EQ (b.seqSteps[0].ratchet, 1);
}

TEST (PatchJson, ListsStopAtTheirCapsAndDeckTracksHaveNone)
{
    // One shared object is enough for the three long lists below, as their entries need no content
    // to be counted.
    const juce::var emptyObject = objectOf ({});
    const auto module = objectOf ({
        {"drumPads", arrayOf (10000, emptyObject)},
        {"seqSteps", arrayOf (1000, emptyObject)},
        {"tracks", arrayOf (300, emptyObject)},
        {"mixerChannels", arrayOf (50, objectOf ({{"gain", 0.1}}))},
        {"euclidLanes", arrayOf (50, objectOf ({{"steps", 4}}))},
        {"orbitRings", arrayOf (50, false)},
        {"pluginMappedParams", arrayOf (1000, 3)},
    });
    // The module list itself has no cap at this size: all 5000 entries come back, although they
    // share one id.
    EXPECT_EQ (moduleDescFromJson (arrayOf (5000, objectOf ({{"id", "m"}}))).size(), 5000u);

    const auto modules = moduleDescFromJson (juce::Array<juce::var>{module});
    ASSERT_EQ (modules.size(), 1u);
    const auto& m = modules[0];
    // 10000 pads are cut to 10. The last one kept has the tenth default voice, so the cap keeps
    // the start of the list.
    EXPECT_EQ (m.drumPads.size(), 10u);
    EXPECT_EQ (m.drumPads[9].voiceType, "sub808");
    EXPECT_EQ (m.seqSteps.size(), 16u);
    EXPECT_EQ (m.tracks.size(), 300u);
    EXPECT_EQ (m.pluginMappedParams.size(), 8u);
    // Channels, lanes and rings were also given 50 entries. Checking index 3 or 2 shows that
    // reading goes on past the first slot.
    EXPECT_FLOAT_EQ (m.mixerChannels[3].gain, 0.1f);
    EXPECT_EQ (m.euclidLanes[2].steps, 4);
    EXPECT_FALSE (m.orbitRings[2]);

    // A pad's 64 steps take the first 64 values; the rest are dropped.
    juce::Array<juce::var> steps;
    // The first 64 values run 0, 1, 2, 0 and so on, inside the range steps are clamped to; the six
    // extra ones are 2. If the extras wrapped round to the start, step 0 would read 2 instead of
    // 0.
    for (int j = 0; j < 70; ++j)
        steps.add (j < 64 ? (j % 3) : 2);
    const auto padModules = moduleDescFromJson (
        juce::Array<juce::var>{objectOf ({{"drumPads", juce::Array<juce::var>{objectOf ({{"steps", steps}})}}})});
    const auto& pad = padModules.at (0).drumPads.at (0);
    for (size_t j = 0; j < 64; ++j)
        EXPECT_EQ (pad.steps[j], j % 3) << "step " << j;
}

TEST (PatchJson, NotFiniteNumbersNeverReachARecord)
{
    // juce's JSON gives infinities for 1e999, and callers may hand over NaN directly: every key of the
    // table above gets each of them, and every float that comes out must be finite and in its clamp.
    const double notFinite[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
    for (double bad : notFinite)
    {
        // One object per place gathers the keys of all the single-key rows. Rows that repeat a key
        // set the same bad value again, which does no harm.
        std::map<Where, juce::var> objects;
        for (const auto& row : keyRows)
        {
            auto& object = objects[row.where];
            // The map creates a void var the first time a place is asked for, and here it is
            // replaced by an empty object that can take properties.
            if (object.isVoid())
                object = objectOf ({});
            // WHOLE rows are left out because their key is a label such as orbitRings[0] and not a
            // key in the JSON.
            if (row.wholeJson == nullptr)
                object.getDynamicObject()->setProperty (row.key, bad);
        }
        // Nests the five part objects where the reader looks for them; the loop after it adds the
        // module's own keys, so a single module carries every bad value at once.
        const auto module = objectOf ({
            {"drumPads", juce::Array<juce::var>{objects[Where::Pad]}},
            {"mixerChannels", juce::Array<juce::var>{objects[Where::Mixer]}},
            {"tracks", juce::Array<juce::var>{objects[Where::Track]}},
            {"seqSteps", juce::Array<juce::var>{objects[Where::Step]}},
            {"euclidLanes", juce::Array<juce::var>{objects[Where::Lane]}},
        });
        for (const auto& property : objects[Where::Module].getDynamicObject()->getProperties())
            module.getDynamicObject()->setProperty (property.name, property.value);

        Parsed p;
        // Assigning to p, which is declared outside the macro, keeps the results for the checks
        // below. Keys that depend on each other, such as startNorm and endNorm, are bad together
        // in this one read.
        EXPECT_NO_THROW ({
            p.modules = moduleDescFromJson (juce::Array<juce::var>{module});
            p.cables = cableDescFromJson (juce::Array<juce::var>{objects[Where::Cable]});
            p.chord = chordDescFromJson (objects[Where::Chord]);
        });
        // The code below indexes the first module directly, so the test must end here if there is
        // none.
        ASSERT_EQ (p.modules.size(), 1u);

        for (const auto& row : keyRows)
        {
            if (row.wholeJson != nullptr)
                continue;
            // The table's lambdas are used again, this time on one record set that holds modules,
            // cables and chord together. The expected values do not apply, as the input was
            // replaced.
            const auto got = row.field (p);
            // Floats arrive as doubles, the one kind here that can hold NaN or infinity; the other
            // kinds are passed over.
            if (got.isDouble())
            {
                EXPECT_TRUE (std::isfinite ((double) got)) << row.key << " with " << bad;
            }
        }
        const auto& m = p.modules[0];
        // A comparison with NaN is false, so these range checks reject NaN as well as values
        // outside the clamp. The limits are those of the table: 0 to 1.35 for the gain, up to 0.75
        // for the sample start, and 0.1 to 1 for the velocity.
        EXPECT_TRUE (m.outputGain >= 0.0f && m.outputGain <= 1.35f) << bad;
        EXPECT_TRUE (m.drumPads.at (0).sampleStart >= 0.0f && m.drumPads[0].sampleStart <= 0.75f) << bad;
        EXPECT_TRUE (m.seqSteps.at (0).velocity >= 0.1f && m.seqSteps[0].velocity <= 1.0f) << bad;
        // The end stays at least 0.02 after the start: in the table, start 0.5 with end 0.4 reads
        // as 0.52. The 1e-6 allows for float rounding in the sum.
        EXPECT_TRUE (m.tracks.at (0).endNorm >= m.tracks[0].startNorm + 0.02f - 1e-6f) << bad;
        // A stretch of 0.01 or less is replaced by 1 and not clamped, so a value at or below that
        // limit must never appear.
        EXPECT_GT (m.tracks[0].stretch, 0.01f) << bad;
    }
}
