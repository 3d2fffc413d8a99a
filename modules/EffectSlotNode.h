#pragma once
// The effect engine ("Effect Engine"): one stereo insert node hosting 21 effect types. The record
// picks the type ("fx" modules by their fxEngine string, "duck" modules always duck) and its
// sub-mode; the type decides what each of the nine knob slots means. A change of type or sub-mode
// on a running node fades the old effect to dry and dry to the new one instead of switching hard.
//
// Block frame (audio thread): sanitise the input, glide the knobs, decide the crossfade, dispatch to
// the type's routine in modules/effects/, blend, output gain, scope and energy. A muted node passes
// its input through untouched (a bypass), unlike other modules, which go silent.
//
// Threads: applyModuleDesc (message thread) writes only atomics. processBlock (audio thread) reads
// them once per block and owns every other field. prepareToPlay is called by the graph while the
// node is not processing and is the only place buffers are sized once processing has begun.

#include "modules/KnobTable.h"
#include "modules/effects/DegradeEffect.h"
#include "modules/effects/Distortion.h"
#include "modules/effects/InlineEffects.h"
#include "modules/effects/RhythmEffects.h"
#include "modules/effects/SharedEffects.h"
#include "modules/effects/SpaceReverb.h"

#include <array>
#include <atomic>
#include <vector>

namespace tolva::kavel
{

/** The effect types of the effect engine, by the value the record's type string gives. */
enum EffectType : int32_t
{
    filterEffect,
    echoEffect,
    degradeEffect,
    shimmerEffect,
    combEffect,
    chorusEffect,
    spaceEffect,
    duckEffect,
    aiactEffect,
    autopanEffect,
    crystalsEffect,
    bloomEffect,
    duskEffect,
    prismEffect,
    bounceEffect,
    stutterEffect,
    abyssEffect,
    eq3Effect,
    compEffect,
    utilityEffect,
    distortionEffect,
    numEffectTypes
};

class EffectSlotNode : public KavelNodeBase
{
public:
    static constexpr int numEffectKnobs = 9;
    using EffectKnobs = std::array<KnobSpec, numEffectKnobs>; // id nullptr: the type leaves the slot alone

    /** The type string of an EffectType value. */
    static const char* typeName (int type);

    EffectSlotNode (TransportContext* ctx, const juce::String& effectName);
    ~EffectSlotNode() override;

    /** Graph, while not processing: sizes every line and buffer and clears the crossfade. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread. MIDI is ignored. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Message thread: type, flags, knob slots and sub-mode from the record; knob moves come here too. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;
    /** Message thread: adds its own telemetry entries. */
    void writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const override;

    /** The EffectType of a type string; anything unknown is the filter. */
    static int typeFromName (const juce::String& name);
    /** The knob slots of a type: parameter id and default per slot. */
    static const EffectKnobs& knobsOf (int type);
    /** The sub-mode a record gives a type, or -1 for types without one. */
    static int subModeFor (int type, const ModuleDesc& desc);

    std::atomic<int32_t> effectType{filterEffect};
    std::atomic<int32_t> effectSubMode{0};
    std::atomic<bool> freezeFlag{false};
    std::atomic<bool> bassMonoFlag{false};
    std::atomic<float> duckMeter{0.0f};
    std::atomic<float> panMeter{0.0f};

private:
    /** Audio thread: sizes the states when processing starts unprepared. */
    void prepareStatesForRate (double rate);
    /** Audio thread: runs one effect over the block in place. */
    void dispatch (int type, int subMode, float* left, float* right, int n) noexcept;
    friend struct EffectRoutines;
    /** Audio thread: blends the wet block with the dry copy and advances the fade. */
    void blendCrossfade (float* left, float* right, int n, int typeNow, int subModeNow) noexcept;

    // Type crossfade.
    int currentType = -1, currentSubMode = -1;
    int targetType = 0, targetSubMode = 0;
    int fadePhase = 0; // 0 none, 1 old effect fading out, 2 new effect fading in
    float fadePos = 0.0f, fadeOutLength = 0.0f, fadeInLength = 0.0f;
    std::vector<float> dryL, dryR;

    // Per-block inputs of the routines, filled at the top of each block.
    InlineEffectInputs inputs;
    RhythmInputs rhythmInputs;
    EffectInputs effectInputs;

    InlineEffectState inlineState;
    DegradeState degradeState;
    DuckState duckState;
    AiactState aiactState;
    AutopanState autopanState;
    SharedEffectState sharedState;
    SpaceReverbState spaceState;
    DistortionState distortionState;
    juce::Random random;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EffectSlotNode)
};

} // namespace tolva::kavel
