#pragma once
// The effect engine's rhythmic and spatial routines.
// "duck": a pumping gain from an internal cycle (tempo-synced or free) over a glue compressor and an
// optional saturation; it hears only its own input, there is no side-chain.
// "aiact": three stages, each with two alternatives chosen by sub-mode bits: a comb tuned to the chord
// (bit 0) or a resonant band-pass, a sample-and-bit crusher (bit 1) or a short doubling chorus, a tempo
// pump (bit 2) or a soft saturator.
// "autopan": an auto-panner with five shapes, a right-channel phase offset, width and mono bass.

#include "modules/effects/InlineEffects.h"

namespace tolva::kavel
{

/** What the rhythmic routines need beyond the inline inputs; block constants. */
struct RhythmInputs
{
    int resetCounter = 0;  // the context's transport reset counter
    bool bassMono = false; // the node's bass-mono flag
};

struct DuckState
{
    enum Curve
    {
        tightCurve,
        waveCurve,
        chopCurve
    };
    double phase = 0.0;
    float envelope = 0.0f;
    int lastResetCounter = 0;
};

struct AiactState
{
    enum Bits
    {
        combBit = 1,
        crushBit = 2,
        pumpBit = 4
    };
    double holdPhase = 0.0;
    float heldL = 0.0f, heldR = 0.0f;
    double pumpPhase = 0.0;
};

struct AutopanState
{
    enum Shape
    {
        sineShape,
        triShape,
        squareShape,
        randomShape,
        orbitShape
    };

    /** Sizes the 45 ms lines of the orbit shape. */
    void prepare (double sampleRate);
    bool isPrepared() const noexcept { return !shortL.empty(); }

    double phase = 0.0, secondaryPhase = 0.0;
    float randomTarget = 0.0f, randomValue = 0.0f;
    int randomIndex = -1;
    float bassL = 0.0f, bassR = 0.0f;   // 140 Hz low-passes for mono bass
    float orbitL = 0.0f, orbitR = 0.0f; // 720 Hz low-passes for orbit
    std::vector<float> shortL, shortR;
    int shortIndex = 0;
};

/** Audio thread: one block of duck in place; returns the meter reading of its last sample. */
float processDuckEffect (DuckState& d, const InlineEffectInputs& in, const RhythmInputs& rhythm, float* left,
                         float* right, int n) noexcept;
/** Audio thread: one block of aiact in place; uses the shared lines, tap states, phase and filter pair. */
void processAiactEffect (AiactState& a, InlineEffectState& s, const InlineEffectInputs& in, float* left, float* right,
                         int n) noexcept;
/** Audio thread: one block of autopan in place; returns the pan reading of its last sample, -1..1. */
float processAutopanEffect (AutopanState& p, const InlineEffectInputs& in, const RhythmInputs& rhythm,
                            juce::Random& random, float* left, float* right, int n) noexcept;

} // namespace tolva::kavel
