#include "modules/EffectSlotNode.h"

#include <cmath>

namespace tolva::kavel
{

namespace
{
using EffectKnobs = EffectSlotNode::EffectKnobs;

// Knob slots per type, slot 0 first. Degrade's "drive" and space's "decay" have record-dependent
// defaults, handled in applyModuleDesc.
const std::array<EffectKnobs, numEffectTypes> knobTables{{
    /* filter */ {{{"cutoff", 0.58f}, {"reso", 0.42f}, {"drive", 0.26f}, {"mix", 1.0f}}},
    /* echo */ {{{"time", 0.34f}, {"feedback", 0.54f}, {"wobble", 0.3f}, {"mix", 0.48f}}},
    /* degrade */
    {{{"bits", 0.0f},
      {"rate", 0.0f},
      {"depth", 0.34f},
      {"drive", 0.3f},
      {"noise", 0.22f},
      {"tone", 0.64f},
      {"mix", 1.0f}}},
    /* shimmer */ {{{"shimmer", 0.66f}, {"scatter", 0.5f}, {"tone", 0.64f}, {"mix", 0.54f}}},
    /* comb */ {{{"tune", 0.5f}, {"decay", 0.64f}, {"damp", 0.42f}, {"mix", 0.56f}}},
    /* chorus */ {{{"rate", 0.28f}, {"depth", 0.6f}, {"spread", 0.78f}, {"mix", 0.58f}}},
    /* space */
    {{{"decay", 0.66f},
      {"size", 0.64f},
      {"warp", 0.58f},
      {"predelay", 0.08f},
      {"shimmer", 0.0f},
      {"damp", 0.38f},
      {"lowcut", 0.2f},
      {"mod", 0.36f},
      {"mix", 0.58f}}},
    /* duck */ {{{"rate", 0.34f}, {"depth", 0.58f}, {"glue", 0.34f}, {"width", 0.66f}}},
    /* aiact */ {{{"p1", 0.62f}, {"p2", 0.48f}, {"p3", 0.36f}, {"mix", 0.72f}}},
    /* autopan */ {{{"rate", 0.38f}, {"depth", 0.68f}, {"phase", 1.0f}, {"width", 0.55f}}},
    /* crystals */ {{{"time", 0.36f}, {"feedback", 0.56f}, {"tone", 0.72f}, {"mix", 0.56f}}},
    /* bloom */ {{{"swell", 0.52f}, {"feedback", 0.54f}, {"damp", 0.38f}, {"mix", 0.58f}}},
    /* dusk */ {{{"attack", 0.56f}, {"sens", 0.62f}, {"warmth", 0.42f}, {"mix", 0.86f}}},
    /* prism */ {{{"rate", 0.32f}, {"depth", 0.72f}, {"feedback", 0.54f}, {"mix", 0.64f}}},
    /* bounce */ {{{"gravity", 0.5f}, {"decay", 0.62f}, {"tone", 0.68f}, {"mix", 0.54f}}},
    /* stutter */ {{{"rate", 0.28f}, {"chance", 0.48f}, {"smooth", 0.24f}, {"mix", 0.85f}}},
    /* abyss */ {{{"sub", 0.64f}, {"drive", 0.34f}, {"lowpass", 0.42f}, {"mix", 0.55f}}},
    /* eq3 */ {{{"low", 0.5f}, {"mid", 0.5f}, {"high", 0.5f}, {"hpf", 0.0f}}},
    /* comp */ {{{"thresh", 0.46f}, {"ratio", 0.38f}, {"drive", 0.28f}, {"makeup", 0.36f}}},
    /* utility */ {{{"gain", 0.5f}, {"pan", 0.5f}, {"width", 0.5f}, {"hpf", 0.0f}}},
    /* distortion */
    {{{"drive", 0.42f},
      {"bias", 0.5f},
      {"punch", 0.34f},
      {"tone", 0.74f},
      {"lowcut", 0.14f},
      {"sub", 0.25f},
      {"mix", 1.0f}}},
}};

int indexOf (const juce::String& s, std::initializer_list<const char*> names)
{
    int index = 1;
    for (const auto* name : names)
    {
        if (s == name)
            return index;
        ++index;
    }
    return 0; // the first variant is every other string
}

bool isNonFinite (float x) noexcept
{
    return !std::isfinite (x);
}

// The types whose own routines handle a sub-mode change, so it never starts the type crossfade.
bool fadesSubModeItself (int type) noexcept
{
    return type == filterEffect || type == spaceEffect || type == distortionEffect;
}
} // namespace

int EffectSlotNode::typeFromName (const juce::String& name)
{
    for (int t = 0; t < numEffectTypes; ++t)
        if (name == typeNames[(size_t) t])
            return t;
    return filterEffect;
}

const EffectSlotNode::EffectKnobs& EffectSlotNode::knobsOf (int type)
{
    return knobTables[(size_t) juce::jlimit (0, numEffectTypes - 1, type)];
}

int EffectSlotNode::subModeFor (int type, const ModuleDesc& d)
{
    switch (type)
    {
    case filterEffect:
        return indexOf (d.mode, {"bandpass", "highpass", "peaking"});
    case degradeEffect:
        return indexOf (d.degradeMode, {"crush", "vinyl", "vhs"});
    case spaceEffect:
        return indexOf (d.reverbMode, {"blossom", "mist", "nebula", "plate", "room", "massive", "void"});
    case duckEffect:
        return indexOf (d.duckCurve, {"wave", "chop"});
    case autopanEffect:
        return indexOf (d.panWave, {"tri", "sqr", "rnd", "orbit"});
    case crystalsEffect:
        return indexOf (d.fxSubMode, {"fifth", "dual"});
    case stutterEffect:
        return indexOf (d.fxSubMode, {"rev", "chop"});
    case distortionEffect:
        return indexOf (d.fxSubMode, {"tape", "overdrive", "diode", "fuzz", "fold", "rectify", "scream"});
    case aiactEffect:
    {
        if (d.fxSubMode.isEmpty())
            return AiactState::combBit;
        return (d.fxSubMode.contains ("comb") ? AiactState::combBit : 0)
               | (d.fxSubMode.contains ("crush") ? AiactState::crushBit : 0)
               | (d.fxSubMode.contains ("pump") ? AiactState::pumpBit : 0);
    }
    case utilityEffect:
        return 4 * (int) d.mono + 2 * (int) d.swapLR + (int) d.phaseInvert;
    default:
        return -1;
    }
}

EffectSlotNode::EffectSlotNode (TransportContext* ctx, const juce::String& effectName)
    : KavelNodeBase ("Effect Engine", ctx, true)
{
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

    const int type = typeFromName (desc.type == "fx" ? desc.fxEngine : desc.type);
    freezeFlag.store (desc.frozen);
    bassMonoFlag.store (desc.bassMono);

    const auto& table = knobsOf (type);
    for (size_t slot = 0; slot < table.size(); ++slot)
        if (table[slot].id != nullptr)
            knobTarget[slot].store (desc.getParamValue (table[slot].id, table[slot].defaultValue));
    if (type == degradeEffect)
        knobTarget[3].store (desc.getParamValue ("drive", desc.getParamValue ("grit", 0.3f)));
    if (type == spaceEffect && desc.params.count ("decay") == 0)
        knobTarget[0].store (knobTarget[1].load());

    if (const int sub = subModeFor (type, desc); sub >= 0)
        effectSubMode.store (sub);
    // Last, so a block that sees the new type also sees its knobs and sub-mode.
    effectType.store (type);
}

void EffectSlotNode::prepareStatesForRate (double rate)
{
    inlineState.prepare (rate);
    autopanState.prepare (rate);
}

void EffectSlotNode::prepareToPlay (double newSampleRate, int maximumBlockSize)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    prepareStatesForRate (sampleRate);
    sharedState.prepare (sampleRate, maximumBlockSize);
    spaceState.prepare (sampleRate, maximumBlockSize);
    distortionState.prepare (sampleRate, maximumBlockSize);

    currentType = currentSubMode = -1;
    fadePhase = 0;
    fadePos = 0.0f;
    const auto dryLength = (size_t) std::max (512, 2 * maximumBlockSize);
    dryL.assign (dryLength, 0.0f);
    dryR.assign (dryLength, 0.0f);
}

void EffectSlotNode::dispatch (int type, int subMode, float* left, float* right, int n) noexcept
{
    inputs.subMode = subMode;
    effectInputs.subMode = subMode;
    switch (type)
    {
    case filterEffect:
        processFilterEffect (inlineState, inputs, left, right, n);
        break;
    case echoEffect:
        processEchoEffect (inlineState, inputs, left, right, n);
        break;
    case degradeEffect:
        processDegradeEffect (degradeState, inlineState, inputs, random, left, right, n);
        break;
    case shimmerEffect:
        processShimmerEffect (inlineState, inputs, left, right, n);
        break;
    case combEffect:
        processCombEffect (inlineState, inputs, left, right, n);
        break;
    case chorusEffect:
        processChorusEffect (inlineState, inputs, left, right, n);
        break;
    case duckEffect:
        duckMeter.store (processDuckEffect (duckState, inputs, rhythmInputs, left, right, n));
        break;
    case aiactEffect:
        processAiactEffect (aiactState, inlineState, inputs, left, right, n);
        break;
    case autopanEffect:
        panMeter.store (processAutopanEffect (autopanState, inputs, rhythmInputs, random, left, right, n));
        break;
    case spaceEffect:
        spaceState.processSpace (left, right, n, effectInputs);
        break;
    case crystalsEffect:
        sharedState.processCrystals (left, right, n, effectInputs);
        break;
    case bloomEffect:
        sharedState.processBloom (left, right, n, effectInputs);
        break;
    case duskEffect:
        sharedState.processDusk (left, right, n, effectInputs);
        break;
    case prismEffect:
        sharedState.processPrism (left, right, n, effectInputs);
        break;
    case bounceEffect:
        sharedState.processBounce (left, right, n, effectInputs);
        break;
    case stutterEffect:
        sharedState.processStutter (left, right, n, effectInputs);
        break;
    case abyssEffect:
        sharedState.processAbyss (left, right, n, effectInputs);
        break;
    case eq3Effect:
        sharedState.processEq3 (left, right, n, effectInputs);
        break;
    case compEffect:
        duckMeter.store (sharedState.processComp (left, right, n, effectInputs));
        break;
    case utilityEffect:
        sharedState.processUtility (left, right, n, effectInputs);
        break;
    case distortionEffect:
        distortionState.processDistortion (left, right, n, effectInputs);
        break;
    default:
        break;
    }
}

void EffectSlotNode::blendCrossfade (float* left, float* right, int n, int typeNow, int subModeNow) noexcept
{
    constexpr float halfPi = juce::MathConstants<float>::halfPi;
    for (int i = 0; i < n; ++i)
    {
        if (fadePhase == 1)
        {
            const float theta = std::min (fadePos / fadeOutLength, 1.0f) * halfPi;
            left[i] = std::sin (theta) * dryL[(size_t) i] + std::cos (theta) * left[i];
            right[i] = std::sin (theta) * dryR[(size_t) i] + std::cos (theta) * right[i];
            fadePos += 1.0f;
            if (fadePos >= fadeOutLength)
            {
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
            const float theta = std::min (fadePos / fadeInLength, 1.0f) * halfPi;
            left[i] = std::cos (theta) * dryL[(size_t) i] + std::sin (theta) * left[i];
            right[i] = std::cos (theta) * dryR[(size_t) i] + std::sin (theta) * right[i];
            fadePos += 1.0f;
            if (fadePos >= fadeInLength)
            {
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
    for (int i = 0; i < n; ++i)
    {
        if (isNonFinite (left[i]))
            left[i] = 0.0f;
        if (isNonFinite (right[i]))
            right[i] = 0.0f;
    }
    if (isNonFinite (inlineState.tapL))
        inlineState.tapL = 0.0f;
    if (isNonFinite (inlineState.tapR))
        inlineState.tapR = 0.0f;

    glideMacros (n);
    for (int slot = 0; slot < numEffectKnobs; ++slot)
        inputs.knobs[(size_t) slot] = knob (slot);
    const int type = juce::jlimit (0, numEffectTypes - 1, (int) effectType.load());
    const int subMode = effectSubMode.load();
    const float transition = context != nullptr ? context->transitionMs.load() : 450.0f;

    inputs.sampleRate = sampleRate;
    inputs.synced = synced.load();
    inputs.transitionMs = transition;
    if (context != nullptr)
    {
        inputs.bpm = context->bpm.load();
        inputs.chordRoot = context->chordRootNote.load();
        const int notes = context->chordNoteCount.load();
        inputs.chordThird = notes < 2 ? 4 : context->chordInterval[1].load();
        inputs.chordFifth = notes < 3 ? 7 : context->chordInterval[2].load();
        rhythmInputs.resetCounter = context->resetCounter.load();
    }
    rhythmInputs.bassMono = bassMonoFlag.load();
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
    else if (type == currentType && (fadesSubModeItself (type) || subMode == currentSubMode))
    {
        if (fadePhase == 0)
            currentSubMode = subMode;
    }
    else
    {
        targetType = type;
        targetSubMode = subMode;
        if (fadePhase == 0)
        {
            fadePhase = 1;
            fadePos = 0.0f;
            const float t = juce::jlimit (35.0f, 380.0f, transition * 0.65f);
            fadeOutLength = std::max (128.0f, (float) (0.38 * t * sampleRate / 1000.0));
            fadeInLength = std::max (192.0f, (float) (0.62 * t * sampleRate / 1000.0));
        }
    }
    const bool oldEffect = fadePhase == 1;
    const int runType = oldEffect ? currentType : type;
    const int runSubMode = oldEffect ? currentSubMode : subMode;

    if (!muted.load())
    {
        const bool blend = fadePhase != 0 && dryL.size() >= (size_t) n;
        if (blend)
        {
            std::copy (left, left + n, dryL.begin());
            std::copy (right, right + n, dryR.begin());
        }

        dispatch (runType, runSubMode, left, right, n);

        if (blend)
            blendCrossfade (left, right, n, type, subMode);

        const float g = outGain.load();
        if (std::abs (g - 1.0f) > 0.001f || std::abs (gainSmooth - 1.0f) > 0.001f)
        {
            for (int i = 0; i < n; ++i)
            {
                gainSmooth += (g - gainSmooth) * 0.004f;
                left[i] *= gainSmooth;
                right[i] *= gainSmooth;
            }
        }
    }

    const int stride = std::max (1, n / scopePoints);
    float sum = 0.0f;
    for (int k = 0; k < scopePoints; ++k)
    {
        const int index = std::min (stride * k, n - 1);
        const float v = (left[index] + right[index]) * 0.5f;
        scope[(size_t) k].store (juce::jlimit (-1.0f, 1.0f, v));
        sum += std::abs (v);
    }
    energy.store (juce::jlimit (0.0f, 1.0f, sum / (float) scopePoints * 2.5f));
}

} // namespace tolva::kavel
