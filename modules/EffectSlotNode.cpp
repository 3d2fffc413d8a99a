/*
 * Runs one of a fixed set of stereo effects in place on each audio block, chosen by a table row
 * that also supplies the knob ids, defaults and sub-mode names. Records arrive through
 * applyModuleDesc, which resolves names to numbers and stores them in atomics. processBlock loads
 * those, fills the shared input structs, decides whether a crossfade is due, and calls the row's
 * routine through dispatch. A single effect runs per block, so a change passes through the dry
 * signal and never needs two effects at once. prepareToPlay has to come first, because an
 * unprepared node returns before reaching any routine.
 */
#include "modules/EffectSlotNode.h"

#include "engine/FastMath.h"

#include <cmath>
#include <limits>
#include <span>

namespace tolva::kavel
{

// The routine of each type: runs it over the block in place on the node's own state.
struct EffectRoutines
{
    using Fn = void (*) (EffectSlotNode&, float*, float*, int) noexcept;

    static void filter (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        processFilterEffect (e.inlineState, e.inputs, l, r, n);
    }
    static void echo (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        processEchoEffect (e.inlineState, e.inputs, l, r, n);
    }
    static void degrade (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        // Besides its own state this type works on the common inline state and on the node's
        // random generator, so it must not run at the same time as another routine of the same
        // node.
        processDegradeEffect (e.degradeState, e.inlineState, e.inputs, e.random, l, r, n);
    }
    static void shimmer (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        processShimmerEffect (e.inlineState, e.inputs, l, r, n);
    }
    static void comb (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        processCombEffect (e.inlineState, e.inputs, l, r, n);
    }
    static void chorus (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        processChorusEffect (e.inlineState, e.inputs, l, r, n);
    }
    static void space (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        e.spaceState.processSpace (l, r, n, e.effectInputs);
    }
    static void duck (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        // The routine's return value goes into an atomic, because writeTelemetry reads it from the
        // message thread. The comp routine writes the same meter, so one telemetry entry serves
        // both types.
        e.duckMeter.store (processDuckEffect (e.duckState, e.inputs, e.rhythmInputs, l, r, n));
    }
    static void aiact (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        processAiactEffect (e.aiactState, e.inlineState, e.inputs, l, r, n);
    }
    static void autopan (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        e.panMeter.store (processAutopanEffect (e.autopanState, e.inputs, e.rhythmInputs, e.random, l, r, n));
    }
    static void crystals (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        // This type and the ones after it, up to and including utility, all run on the one
        // sharedState object, and take effectInputs instead of the inputs struct the inline
        // effects read.
        e.sharedState.processCrystals (l, r, n, e.effectInputs);
    }
    static void bloom (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        e.sharedState.processBloom (l, r, n, e.effectInputs);
    }
    static void dusk (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        e.sharedState.processDusk (l, r, n, e.effectInputs);
    }
    static void prism (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        e.sharedState.processPrism (l, r, n, e.effectInputs);
    }
    static void bounce (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        e.sharedState.processBounce (l, r, n, e.effectInputs);
    }
    static void stutter (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        e.sharedState.processStutter (l, r, n, e.effectInputs);
    }
    static void abyss (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        e.sharedState.processAbyss (l, r, n, e.effectInputs);
    }
    static void eq3 (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        e.sharedState.processEq3 (l, r, n, e.effectInputs);
    }
    static void comp (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        e.duckMeter.store (e.sharedState.processComp (l, r, n, e.effectInputs));
    }
    static void utility (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        e.sharedState.processUtility (l, r, n, e.effectInputs);
    }
    static void distortion (EffectSlotNode& e, float* l, float* r, int n) noexcept
    {
        e.distortionState.processDistortion (l, r, n, e.effectInputs);
    }
};

namespace
{
using EffectKnobs = EffectSlotNode::EffectKnobs;

// Builds a bit mask instead of an index, so several stages can be on together.
int aiactStages (const ModuleDesc& d)
{
    // A record without text still gets one stage, where a mask of 0 would select none.
    if (d.fxSubMode.isEmpty())
        return AiactState::combBit;
    // Each name is searched for as a substring, so order and separators don't matter: "comb+pump"
    // gives combBit | pumpBit. A text that holds none of the three names gives 0.
    return (d.fxSubMode.contains ("comb") ? AiactState::combBit : 0)
           | (d.fxSubMode.contains ("crush") ? AiactState::crushBit : 0)
           | (d.fxSubMode.contains ("pump") ? AiactState::pumpBit : 0);
}

int utilityFlags (const ModuleDesc& d)
{
    // Packs three switches into one number so that they travel as a sub-mode: mono and phaseInvert
    // without swapLR give 4 + 0 + 1 = 5. A flipped switch therefore counts as a sub-mode change
    // and starts a crossfade.
    return 4 * (int) d.mono + 2 * (int) d.swapLR + (int) d.phaseInvert;
}

// Sub-mode choices, the type's default first (an empty text: the record leaves it unset).
constexpr const char* filterModes[] = {"lowpass", "bandpass", "highpass", "peaking"};
// The position of a name is the number its routine receives, so reordering a list changes what
// existing records select: "vinyl" is 2 here.
constexpr const char* degradeModes[] = {"tape", "crush", "vinyl", "vhs"};
constexpr const char* spaceModes[] = {"hall", "blossom", "mist", "nebula", "plate", "room", "massive", "void"};
constexpr const char* duckCurves[] = {"tight", "wave", "chop"};
constexpr const char* panWaves[] = {"sin", "tri", "sqr", "rnd", "orbit"};
constexpr const char* crystalsModes[] = {"", "fifth", "dual"};
constexpr const char* stutterModes[] = {"", "rev", "chop"};
constexpr const char* distortionModes[] = {"", "tape", "overdrive", "diode", "fuzz", "fold", "rectify", "scream"};
// These names stand for bits that can be combined, not for exclusive choices. aiactStages does the
// matching itself, so this list only feeds effectTypeRow.
constexpr const char* aiactStageNames[] = {"comb", "crush", "pump"};
// Listed from the lowest bit up, matching the weights 1, 2 and 4 in utilityFlags.
constexpr const char* utilityFlagNames[] = {"phaseInvert", "swapLR", "mono"};
constexpr const char* spaceFlags[] = {"frozen"};
constexpr const char* autopanFlags[] = {"bassMono"};

/** One effect type: what the page is told (name, knob slots, sub-mode choices) and what the node runs. */
struct EffectRow
{
    const char* name;
    // The position in the array is the knob slot that the routine reads. Rows with fewer than nine
    // entries leave the remaining ids null, and code that walks the slots skips those.
    EffectKnobs knobs;
    const char* subModeField = nullptr;                // the record field the page writes the sub-mode to
    std::span<const char* const> subModes = {};        // the choices, the default first
    // A pointer to member lets the table name which text field of the record to read, so
    // subModeFor needs no branch per type.
    juce::String ModuleDesc::*subModeMember = nullptr; // sub-mode by the index of the record's text
    // Takes precedence over subModeMember in subModeFor. A row that sets neither has no sub-mode,
    // and subModeFor answers -1 for it.
    int (*subModeOf) (const ModuleDesc&) = nullptr;    // or a sub-mode the type reads its own way
    // When true, processBlock hands the new sub-mode straight to the running routine, which then
    // has to smooth the change by itself.
    bool fadesSubModeItself = false;                   // a sub-mode change never starts the crossfade
    EffectRoutines::Fn routine = nullptr;
    std::span<const char* const> flags = {}; // record switches the type reads beside its sub-mode
};

using R = EffectRoutines;

// One row per type, by EffectType value. Degrade's "drive" and space's "decay" have record-dependent
// defaults, handled in applyModuleDesc.
constexpr EffectRow effectRows[] = {
    {"filter",
     {{{"cutoff", 0.58f}, {"reso", 0.42f}, {"drive", 0.26f}, {"mix", 1.0f}}},
     "mode",
     filterModes,
     &ModuleDesc::mode,
     nullptr,
     true,
     R::filter},
    {"echo",
     {{{"time", 0.34f}, {"feedback", 0.54f}, {"wobble", 0.3f}, {"mix", 0.48f}}},
     nullptr,
     {},
     nullptr,
     nullptr,
     false,
     R::echo},
    {"degrade",
     {{{"bits", 0.0f},
       {"rate", 0.0f},
       {"depth", 0.34f},
       {"drive", 0.3f},
       {"noise", 0.22f},
       {"tone", 0.64f},
       {"mix", 1.0f}}},
     "degradeMode",
     degradeModes,
     &ModuleDesc::degradeMode,
     nullptr,
     false,
     R::degrade},
    {"shimmer",
     {{{"shimmer", 0.66f}, {"scatter", 0.5f}, {"tone", 0.64f}, {"mix", 0.54f}}},
     nullptr,
     {},
     nullptr,
     nullptr,
     false,
     R::shimmer},
    {"comb",
     {{{"tune", 0.5f}, {"decay", 0.64f}, {"damp", 0.42f}, {"mix", 0.56f}}},
     nullptr,
     {},
     nullptr,
     nullptr,
     false,
     R::comb},
    {"chorus",
     {{{"rate", 0.28f}, {"depth", 0.6f}, {"spread", 0.78f}, {"mix", 0.58f}}},
     nullptr,
     {},
     nullptr,
     nullptr,
     false,
     R::chorus},
    {"space",
     {{{"decay", 0.66f},
       {"size", 0.64f},
       {"warp", 0.58f},
       {"predelay", 0.08f},
       {"shimmer", 0.0f},
       {"damp", 0.38f},
       {"lowcut", 0.2f},
       {"mod", 0.36f},
       {"mix", 0.58f}}},
     "reverbMode",
     spaceModes,
     &ModuleDesc::reverbMode,
     nullptr,
     true,
     R::space,
     spaceFlags},
    {"duck",
     {{{"rate", 0.34f}, {"depth", 0.58f}, {"glue", 0.34f}, {"width", 0.66f}}},
     "duckCurve",
     duckCurves,
     &ModuleDesc::duckCurve,
     nullptr,
     false,
     R::duck},
    {"aiact",
     {{{"p1", 0.62f}, {"p2", 0.48f}, {"p3", 0.36f}, {"mix", 0.72f}}},
     "fxSubMode",
     aiactStageNames,
     nullptr,
     aiactStages,
     false,
     R::aiact},
    {"autopan",
     {{{"rate", 0.38f}, {"depth", 0.68f}, {"phase", 1.0f}, {"width", 0.55f}}},
     "panWave",
     panWaves,
     &ModuleDesc::panWave,
     nullptr,
     false,
     R::autopan,
     autopanFlags},
    {"crystals",
     {{{"time", 0.36f}, {"feedback", 0.56f}, {"tone", 0.72f}, {"mix", 0.56f}}},
     "fxSubMode",
     crystalsModes,
     &ModuleDesc::fxSubMode,
     nullptr,
     false,
     R::crystals},
    {"bloom",
     {{{"swell", 0.52f}, {"feedback", 0.54f}, {"damp", 0.38f}, {"mix", 0.58f}}},
     nullptr,
     {},
     nullptr,
     nullptr,
     false,
     R::bloom},
    {"dusk",
     {{{"attack", 0.56f}, {"sens", 0.62f}, {"warmth", 0.42f}, {"mix", 0.86f}}},
     nullptr,
     {},
     nullptr,
     nullptr,
     false,
     R::dusk},
    {"prism",
     {{{"rate", 0.32f}, {"depth", 0.72f}, {"feedback", 0.54f}, {"mix", 0.64f}}},
     nullptr,
     {},
     nullptr,
     nullptr,
     false,
     R::prism},
    {"bounce",
     {{{"gravity", 0.5f}, {"decay", 0.62f}, {"tone", 0.68f}, {"mix", 0.54f}}},
     nullptr,
     {},
     nullptr,
     nullptr,
     false,
     R::bounce},
    {"stutter",
     {{{"rate", 0.28f}, {"chance", 0.48f}, {"smooth", 0.24f}, {"mix", 0.85f}}},
     "fxSubMode",
     stutterModes,
     &ModuleDesc::fxSubMode,
     nullptr,
     false,
     R::stutter},
    {"abyss",
     {{{"sub", 0.64f}, {"drive", 0.34f}, {"lowpass", 0.42f}, {"mix", 0.55f}}},
     nullptr,
     {},
     nullptr,
     nullptr,
     false,
     R::abyss},
    {"eq3",
     {{{"low", 0.5f}, {"mid", 0.5f}, {"high", 0.5f}, {"hpf", 0.0f}}},
     nullptr,
     {},
     nullptr,
     nullptr,
     false,
     R::eq3},
    {"comp",
     {{{"thresh", 0.46f}, {"ratio", 0.38f}, {"drive", 0.28f}, {"makeup", 0.36f}}},
     nullptr,
     {},
     nullptr,
     nullptr,
     false,
     R::comp},
    {"utility",
     {{{"gain", 0.5f}, {"pan", 0.5f}, {"width", 0.5f}, {"hpf", 0.0f}}},
     "flags",
     utilityFlagNames,
     nullptr,
     utilityFlags,
     false,
     R::utility},
    {"distortion",
     {{{"drive", 0.42f},
       {"bias", 0.5f},
       {"punch", 0.34f},
       {"tone", 0.74f},
       {"lowcut", 0.14f},
       {"sub", 0.25f},
       {"mix", 1.0f}}},
     "fxSubMode",
     distortionModes,
     &ModuleDesc::fxSubMode,
     nullptr,
     true,
     R::distortion},
};
// This checks the number of rows but not their order. Rows are looked up by EffectType value, so a
// new type needs its row at the same position as its enumerator.
static_assert (std::size (effectRows) == numEffectTypes, "one row per effect type");

const EffectRow& rowOf (int type)
{
    // Clamping keeps the lookup inside the table for any integer: -1 yields the first row and 99
    // the last.
    return effectRows[(size_t) juce::jlimit (0, numEffectTypes - 1, type)];
}

/** The index of the record's text among the names, 0 (the first) for every other string. */
int indexOf (const juce::String& s, std::span<const char* const> names)
{
    // Entry 0 isn't compared, since it is the answer for unmatched text anyway. With the degrade
    // names, "vhs" gives 3 while "tape" and an unknown word both give 0.
    for (size_t i = 1; i < names.size(); ++i)
        if (s == names[i])
            return (int) i;
    return 0;
}

bool isNonFinite (float x) noexcept
{
    return !std::isfinite (x);
}

} // namespace

int numEffectTypeRows()
{
    return numEffectTypes;
}

EffectTypeRow effectTypeRow (int type)
{
    const auto& row = rowOf (type);
    // For aiact and utility the sub-mode names describe combinable bits, while for the other types
    // that have them they are alternatives numbered by position.
    return {row.name, row.knobs, row.subModeField, row.subModes, row.flags};
}

const char* EffectSlotNode::typeName (int type)
{
    return rowOf (type).name;
}

int EffectSlotNode::typeFromName (const juce::String& name)
{
    for (int t = 0; t < numEffectTypes; ++t)
        if (name == effectRows[(size_t) t].name)
            return t;
    // An unknown name falls back to a real type, so callers can use the result as a table index
    // without checking it.
    return filterEffect;
}

const EffectSlotNode::EffectKnobs& EffectSlotNode::knobsOf (int type)
{
    return rowOf (type).knobs;
}

int EffectSlotNode::subModeFor (int type, const ModuleDesc& d)
{
    const auto& row = rowOf (type);
    // The custom reader is asked first because aiact and utility also carry a name list, which
    // must not be treated as an index table for them.
    if (row.subModeOf != nullptr)
        return row.subModeOf (d);
    if (row.subModeMember != nullptr)
        return indexOf (d.*row.subModeMember, row.subModes);
    return -1;
}

EffectSlotNode::EffectSlotNode (TransportContext* ctx, const juce::String& effectName)
    : KavelNodeBase ("Effect Engine", ctx, true)
{
    // The defaults of the named type are stored right away, so the knob targets already fit the
    // effect before a record has been applied. Slots without an id are left as the base class set
    // them.
    const int type = typeFromName (effectName);
    const auto& table = knobsOf (type);
    for (size_t slot = 0; slot < table.size(); ++slot)
        if (table[slot].id != nullptr)
            knobTarget[slot].store (table[slot].defaultValue);
    effectType.store (type);
}

EffectSlotNode::~EffectSlotNode() = default;

void EffectSlotNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);

    // Only "fx" modules name their effect in a separate field. Any other module type is looked up
    // directly, so "duck" resolves to duckEffect.
    const int type = typeFromName (desc.type == "fx" ? desc.fxEngine : desc.type);
    freezeFlag.store (desc.frozen);
    bassMonoFlag.store (desc.bassMono);

    const auto& table = knobsOf (type);
    // Slots the new type doesn't use keep their former targets, which is harmless to the record
    // because no parameter id maps to them.
    for (size_t slot = 0; slot < table.size(); ++slot)
        if (table[slot].id != nullptr)
            knobTarget[slot].store (desc.getParamValue (table[slot].id, table[slot].defaultValue));
    // Overwrites what the loop stored in slot 3, the drive slot. An explicit "drive" wins, then
    // "grit", then 0.3, so a record holding only "grit" at 0.7 ends up with a drive of 0.7.
    if (type == degradeEffect)
        knobTarget[3].store (desc.getParamValue ("drive", desc.getParamValue ("grit", 0.3f)));
    // Without a "decay" of its own the reverb takes its size value, from slot 1 into slot 0: a
    // size of 0.8 also gives a decay of 0.8. This has to follow the loop, which fills slot 1 and
    // would otherwise put the row default into slot 0.
    if (type == spaceEffect && desc.params.count ("decay") == 0)
        knobTarget[0].store (knobTarget[1].load());

    // A type without a sub-mode answers -1, and the stored value is then left alone so that a
    // negative number never reaches a routine.
    if (const int sub = subModeFor (type, desc); sub >= 0)
        effectSubMode.store (sub);
    // Last, so a block that sees the new type also sees its knobs and sub-mode.
    effectType.store (type);
}

void EffectSlotNode::prepareStatesForRate (double rate)
{
    // These two states need the sample rate alone. The ones prepared directly in prepareToPlay
    // also take the block size.
    inlineState.prepare (rate);
    autopanState.prepare (rate);
}

void EffectSlotNode::prepareToPlay (double newSampleRate, int maximumBlockSize)
{
    // A host that reports zero or a negative rate gets 48000, because the fade lengths and the
    // routines' inputs are derived from this value.
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    prepareStatesForRate (sampleRate);
    sharedState.prepare (sampleRate, maximumBlockSize);
    spaceState.prepare (sampleRate, maximumBlockSize);
    distortionState.prepare (sampleRate, maximumBlockSize);

    // The -1 marks that nothing has run yet, so the first block adopts the requested effect at
    // once instead of fading from one that never sounded.
    currentType = currentSubMode = -1;
    fadePhase = 0;
    fadePos = 0.0f;
    // Room for twice the announced block, and at least 512 samples: 128 gives 512 and 1024 gives
    // 2048. A somewhat larger block than announced can then still be blended without allocating on
    // the audio thread.
    const auto dryLength = (size_t) std::max (512, 2 * maximumBlockSize);
    dryL.assign (dryLength, 0.0f);
    dryR.assign (dryLength, 0.0f);
}

void EffectSlotNode::dispatch (int type, int subMode, float* left, float* right, int n) noexcept
{
    // Both input structs get the value, since a routine reads one or the other. It is set here and
    // not with the other inputs because during a fade-out it belongs to the old effect, not to the
    // latest request.
    inputs.subMode = subMode;
    effectInputs.subMode = subMode;
    rowOf (type).routine (*this, left, right, n);
}

// Expects the processed signal in left and right and the untouched input in dryL and dryR. The
// position is kept in fadePos between calls, so a fade can span many blocks and pick up at the
// exact sample where the last one stopped.
void EffectSlotNode::blendCrossfade (float* left, float* right, int n, int typeNow, int subModeNow) noexcept
{
    // Equal-power gains from the inline sine, a quarter turn over each half of the fade.
    for (int i = 0; i < n; ++i)
    {
        if (fadePhase == 1)
        {
            // Fading out, the sine is the dry gain and the cosine the wet gain. Halfway through,
            // an eighth of a turn makes both about 0.707, and their squares add up to 1 at every
            // point.
            const double turns = 0.25 * (double) std::min (fadePos / fadeOutLength, 1.0f);
            const float s = fastmath::sinTurns (turns), c = fastmath::cosTurns (turns);
            left[i] = s * dryL[(size_t) i] + c * left[i];
            right[i] = s * dryR[(size_t) i] + c * right[i];
            fadePos += 1.0f;
            if (fadePos >= fadeOutLength)
            {
                // From the next block on, phase 2 makes processBlock run the requested effect,
                // starting from fully dry just as this half ended.
                currentType = targetType;
                currentSubMode = targetSubMode;
                fadePhase = 2;
                fadePos = 0.0f;
                // The rest of this block was processed by the old effect: it stays dry, and the new
                // effect fades in from the next block.
                for (int k = i + 1; k < n; ++k)
                {
                    left[k] = dryL[(size_t) k];
                    right[k] = dryR[(size_t) k];
                }
                return;
            }
        }
        else if (fadePhase == 2)
        {
            // The roles are swapped for the second half: the dry gain now falls from 1 to 0 while
            // the new effect rises from silence.
            const double turns = 0.25 * (double) std::min (fadePos / fadeInLength, 1.0f);
            const float s = fastmath::sinTurns (turns), c = fastmath::cosTurns (turns);
            left[i] = c * dryL[(size_t) i] + s * left[i];
            right[i] = c * dryR[(size_t) i] + s * right[i];
            fadePos += 1.0f;
            if (fadePos >= fadeInLength)
            {
                // Records the effect that really produced this block, so that the next block
                // compares its request against what is being heard.
                currentType = typeNow;
                currentSubMode = subModeNow;
                fadePhase = 0;
                return; // the rest of the block is the new effect alone
            }
        }
    }
}

void EffectSlotNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();
    // The routines need a left and a right pointer, so a buffer with fewer than two channels is
    // left as it is.
    if (n < 1 || buffer.getNumChannels() < 2)
        return;
    // The graph prepares every node before its first block; sizing the states here would allocate on
    // the audio thread, so an unprepared node passes its input through instead.
    const bool prepared = inlineState.isPrepared() && autopanState.isPrepared() && sharedState.isPrepared();
    jassert (prepared);
    if (!prepared)
        return;

    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);
    // NaN and infinity become 0; written as a select on every sample, the compiler runs it four at a time.
    constexpr float largest = std::numeric_limits<float>::max();
    for (int i = 0; i < n; ++i)
    {
        // Any comparison with NaN is false, so NaN takes the 0 branch together with infinity,
        // which exceeds the largest finite float.
        left[i] = std::abs (left[i]) <= largest ? left[i] : 0.0f;
        right[i] = std::abs (right[i]) <= largest ? right[i] : 0.0f;
    }
    // These two values outlive the block, so cleaning the input doesn't reach them, and a NaN
    // stored here could otherwise come back block after block.
    if (isNonFinite (inlineState.tapL))
        inlineState.tapL = 0.0f;
    if (isNonFinite (inlineState.tapR))
        inlineState.tapR = 0.0f;

    glideMacros (n);
    // Read after the glide step and once per block, so a routine sees one constant value per knob
    // for the whole block.
    for (int slot = 0; slot < numEffectKnobs; ++slot)
        inputs.knobs[(size_t) slot] = knob (slot);
    const int type = juce::jlimit (0, numEffectTypes - 1, (int) effectType.load());
    const int subMode = effectSubMode.load();
    // A node without a transport context uses 450 ms, which keeps crossfades working on their own.
    const float transition = context != nullptr ? context->transitionMs.load() : 450.0f;

    inputs.sampleRate = sampleRate;
    inputs.synced = synced.load();
    inputs.transitionMs = transition;
    if (context != nullptr)
    {
        inputs.bpm = context->bpm.load();
        inputs.chordRoot = context->chordRootNote.load();
        const int notes = context->chordNoteCount.load();
        // Chords with too few notes get fixed intervals: a single note yields 4 and 7, and a
        // two-note chord yields its own second interval and 7.
        inputs.chordThird = notes < 2 ? 4 : context->chordInterval[1].load();
        inputs.chordFifth = notes < 3 ? 7 : context->chordInterval[2].load();
        rhythmInputs.resetCounter = context->resetCounter.load();
    }
    rhythmInputs.bassMono = bassMonoFlag.load();
    // The same values are copied into the second struct so that routines of either kind agree on
    // knobs, rate and tempo within a block.
    effectInputs.knobs = inputs.knobs;
    effectInputs.sampleRate = inputs.sampleRate;
    effectInputs.synced = inputs.synced;
    effectInputs.bpm = inputs.bpm;
    effectInputs.transitionMs = transition;
    effectInputs.frozen = freezeFlag.load();
    effectInputs.bassMono = rhythmInputs.bassMono;

    // Which effect runs this block, and whether a crossfade starts.
    if (currentType < 0 || transition <= 0.5f)
    {
        currentType = targetType = type;
        currentSubMode = targetSubMode = subMode;
        fadePhase = 0;
    }
    else if (type == currentType && (rowOf (type).fadesSubModeItself || subMode == currentSubMode))
    {
        // During a fade-out currentSubMode describes the effect still being heard. Changing it
        // then would alter the old effect in the middle of its fade.
        if (fadePhase == 0)
            currentSubMode = subMode;
    }
    else
    {
        // Another change while the old effect fades out only moves the target. The fade isn't
        // restarted, which would make the level jump back up.
        targetType = type;
        targetSubMode = subMode;
        if (fadePhase == 0)
        {
            fadePhase = 1;
            fadePos = 0.0f;
            // The default 450 ms gives t = 292.5 ms. At 48 kHz that is about 5335 samples out and
            // 8705 samples in, a 38 to 62 split. The sample minimums matter at very low rates
            // only.
            const float t = juce::jlimit (35.0f, 380.0f, transition * 0.65f);
            fadeOutLength = std::max (128.0f, (float) (0.38 * t * sampleRate / 1000.0));
            fadeInLength = std::max (192.0f, (float) (0.62 * t * sampleRate / 1000.0));
        }
    }
    const bool oldEffect = fadePhase == 1;
    const int runType = oldEffect ? currentType : type;
    const int runSubMode = oldEffect ? currentSubMode : subMode;

    // Muting skips the routine as well as the blend, and since the blend is what advances fadePos,
    // a fade halts here and resumes after unmuting.
    if (!muted.load())
    {
        const bool blend = fadePhase != 0 && dryL.size() >= (size_t) n;
        if (blend)
        {
            // The copy must be taken before dispatch, which overwrites the input in place.
            std::copy (left, left + n, dryL.begin());
            std::copy (right, right + n, dryR.begin());
        }

        dispatch (runType, runSubMode, left, right, n);

        if (blend)
            blendCrossfade (left, right, n, type, subMode);

        // Applied after the blend, so the dry part of a fade gets the same gain as the effect and
        // the level doesn't step when the fade ends.
        applyOutputGain (left, right, n);
    }

    publishScope (left, right, n);
}

void EffectSlotNode::writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const
{
    KavelNodeBase::writeTelemetry (out, id);
    out.ducks->setProperty (id, duckMeter.load());
    out.pans->setProperty (id, panMeter.load());
}

} // namespace tolva::kavel
