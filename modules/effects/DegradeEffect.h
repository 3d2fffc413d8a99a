#pragma once
// The effect engine's lo-fi processor, "degrade": wow and flutter on a short modulated delay (10 ms
// behind, on the shared main lines), sample-rate and bit reduction, a saturation, dropouts and noise
// of four characters, then a high-pass shelf and a two-pole tone filter. Knob slots: bits, rate,
// depth, drive, noise, tone, mix. The dry part is delayed by the same 10 ms, so the two stay aligned.

#include "modules/effects/InlineEffects.h"

namespace tolva::kavel
{

struct DegradeState
{
    // Sub-modes, from the record's degradeMode.
    enum Mode
    {
        tapeMode,
        crushMode,
        vinylMode,
        vhsMode
    };

    double wowPhase = 0.0, flutterPhase = 0.0;
    float envelope = 0.0f;
    double holdPhase = 0.0;
    float heldL = 0.0f, heldR = 0.0f;
    float dropoutGain = 1.0f;
    float noiseL = 0.0f, noiseR = 0.0f;
    float crackleL = 0.0f, crackleR = 0.0f;
    float rumble = 0.0f;
    float shelfL = 0.0f, shelfR = 0.0f;
    float toneL1 = 0.0f, toneL2 = 0.0f, toneR1 = 0.0f, toneR2 = 0.0f;
};

/** Audio thread: one block of degrade in place; writes into the shared main lines and draws from random. */
void processDegradeEffect (DegradeState& d, InlineEffectState& lines, const InlineEffectInputs& in,
                           juce::Random& random, float* left, float* right, int n) noexcept;

} // namespace tolva::kavel
