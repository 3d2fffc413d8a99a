#pragma once
// Effect types that share one state object per node: "crystals" (reversed grain delay), "bloom"
// (octave-up shimmer delay), "dusk" (transient softener), "prism" (six-stage phaser), "bounce"
// (six-tap bouncing-ball delay), "stutter" (slice repeater), "abyss" (octave-down sub), and the
// mixing tools "eq3", "comp" and "utility". Crystals, bloom and bounce share the main lines, the
// write index, the tone states and the grain phases, so a type change carries on from the
// other's state.
//
// Threads: prepare() while the node is not processing; every process routine on the audio thread.
// Knobs A, B, C, D are slots 0..3 of EffectInputs.

#include "modules/effects/EffectInputs.h"

#include <juce_core/juce_core.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <vector>

namespace tolva::kavel
{

class SharedEffectState
{
public:
    // Sub-modes.
    enum CrystalsMode
    {
        crystalsPlain,
        crystalsFifth,
        crystalsDual
    };
    enum StutterMode
    {
        stutterPlain,
        stutterReverse,
        stutterChop
    };
    // Utility flag bits (4 × mono + 2 × swapLR + phaseInvert).
    static constexpr int utilityInvert = 1, utilitySwap = 2, utilityMono = 4;

    SharedEffectState();

    /** Not processing: rate (0 or less means 48000), every line sized and zeroed, every state reset. */
    void prepare (double sampleRate, int maxBlockSize);
    bool isPrepared() const noexcept { return !mainL.empty(); }

    /** Audio thread: "crystals"; A time, B feedback, C tone, D mix; sub-mode plain, fifth, dual. */
    void processCrystals (float* left, float* right, int numSamples, const EffectInputs& in) noexcept;
    /** Audio thread: "bloom"; A swell, B feedback, C damp, D mix. */
    void processBloom (float* left, float* right, int numSamples, const EffectInputs& in) noexcept;
    /** Audio thread: "dusk"; A attack, B sens, C warmth, D mix. */
    void processDusk (float* left, float* right, int numSamples, const EffectInputs& in) noexcept;
    /** Audio thread: "prism"; A rate, B depth, C feedback, D mix. */
    void processPrism (float* left, float* right, int numSamples, const EffectInputs& in) noexcept;
    /** Audio thread: "bounce"; A gravity, B decay, C tone, D mix. */
    void processBounce (float* left, float* right, int numSamples, const EffectInputs& in) noexcept;
    /** Audio thread: "stutter"; A rate, B chance, C smooth, D mix; sub-mode plain, rev, chop. */
    void processStutter (float* left, float* right, int numSamples, const EffectInputs& in) noexcept;
    /** Audio thread: "abyss"; A sub, B drive, C lowpass, D mix. */
    void processAbyss (float* left, float* right, int numSamples, const EffectInputs& in) noexcept;

    /** Audio thread: "eq3"; A low, B mid, C high (-12..+12 dB), D high-pass. */
    void processEq3 (float* left, float* right, int numSamples, const EffectInputs& in) noexcept;
    /** Audio thread: "comp"; A thresh, B ratio, C drive, D makeup. Returns the gain-reduction reading 0..1. */
    float processComp (float* left, float* right, int numSamples, const EffectInputs& in) noexcept;
    /** Audio thread: "utility"; A gain, B pan, C width, D high-pass; sub-mode = the flag bits. */
    void processUtility (float* left, float* right, int numSamples, const EffectInputs& in) noexcept;

    /** The compressor's meter in dB, as of the last "comp" block. */
    float getCompMeterDb() const noexcept { return compMeterDb; }
    /** Any thread while not processing: how many times the equaliser recomputed its coefficients. */
    int getEqUpdateCount() const noexcept { return eqUpdates; }
    /** True while stutter plays a captured slice or gates the live one. */
    bool isStutterRepeating() const noexcept { return repeating; }

private:
    void prepareLazily (const EffectInputs& in);
    /** Audio thread: the end of one sample on the main lines: the write position moves on, the tone pair glides
        toward the wet pair by k and is mixed with the dry input into the output. */
    void finishMainLineSample (float& outL, float& outR, float xL, float xR, float wetL, float wetR, float k,
                               const fx::MixGains& mix) noexcept;
    /** Audio thread: a block of the main lines as two delays crossing feedback: each line is read `tap`
        samples back and written with the other line's reading times `feedback` through tanh, while a grain
        pair of `span` samples plays `offset` samples back (reversed unless `forward`). `wet (grain, reading)`
        gives the tone input of each channel. */
    template <typename Wet>
    void runCrossedGrainLines (float* left, float* right, int numSamples, std::array<float, 2> tap,
                               std::array<float, 2> offset, std::array<float, 2> span, std::array<double, 2> step,
                               bool forward, float feedback, float k, const fx::MixGains& mix, Wet wet) noexcept;
    void resetEqualiser();

    double rate = 48000.0;
    juce::Random random;

    // Main lines shared by crystals, bloom and bounce.
    std::vector<float> mainL, mainR;
    int writeIndex = 0;
    float toneL = 0.0f, toneR = 0.0f;
    std::array<double, 2> grainPhase{};

    // Stutter capture.
    std::vector<float> captureL, captureR;
    int captureLength = 0, captureIndex = 0, readIndex = 0;
    double sliceCounter = 0.0;
    bool repeating = false;

    // Dusk.
    float duskFast = 0.0f, duskSlow = 0.0f, duskGain = 1.0f, duskLowL = 0.0f, duskLowR = 0.0f;

    // Prism.
    double prismPhase = 0.0;
    std::array<std::array<float, 6>, 2> prismStages{};
    std::array<float, 2> prismFeedback{};

    // Abyss.
    std::array<float, 2> abyssLow{}, abyssPrevious{}, abyssFlip{1.0f, 1.0f}, abyssEnvelope{}, abyssSub{};

    // Equaliser: high-pass, low shelf, peak, high shelf; left then right.
    enum EqBand
    {
        eqHighPass,
        eqLowShelf,
        eqPeak,
        eqHighShelf,
        numEqBands
    };
    std::array<std::array<juce::dsp::IIR::Filter<float>, numEqBands>, 2> eqFilters;
    std::array<float, 4> eqLastKnobs{-1.0f, -1.0f, -1.0f, -1.0f};
    int eqUpdates = 0;

    // Compressor.
    float compEnvelope = 0.0f, compMeterDb = 0.0f;

    // Utility high-pass.
    float utilityLowL = 0.0f, utilityLowR = 0.0f;
};

} // namespace tolva::kavel
