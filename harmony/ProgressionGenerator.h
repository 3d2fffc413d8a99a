#pragma once
// Chooses the chords of a progression whose slots the timeline has laid out: phrases of four bars,
// an opening chord by mood, echoes of the first phrase, cadences at phrase ends, weighted
// degree-to-degree motion, colour qualities, borrowed and chromatic chords, approach chords for
// passing slots. Also rerolls one slot and mutates a few. Never touches start, length, the
// anticipated, passing and locked flags or (except mutation, which empties them) the notes.
// Message thread under the harmony module's lock; never blocks, never fails.

#include "harmony/ChordTables.h"
#include "harmony/HarmonyModel.h"
#include "harmony/HarmonyRandom.h"

namespace tolva::kavel
{

/** The five fields a chord-building function decides, written into a slot as a unit. */
struct ChordChoice
{
    int rootPc = 0;
    int bassPc = 0;
    int qualityIdx = 0;
    int scaleDegree = 0;
    bool borrowed = false;

    bool operator== (const ChordChoice&) const = default;
};

void applyChordChoice (ChordSlot& slot, const ChordChoice& choice);

/** A chord for every slot that is neither locked nor passing, then for the passing ones; renumbers. */
void generateProgression (Progression& slots, const HarmonyConfig& config);
/** A new chord for one slot, from an operating-system seed; an index outside the list does nothing. */
void rerollSlot (Progression& slots, int index, const HarmonyConfig& config);
/** Changes the chords of up to three unlocked slots and empties their notes. */
void mutateProgression (Progression& slots, const HarmonyConfig& config);

int nextScaleDegree (int prevDegree, int moodIdx, float spice, HarmonyRng& rng);
ChordChoice buildChordForDegree (int degree, const ScalePcs& scalePcs, int scale, int moodIdx, float spice,
                                 bool cadence, bool final, HarmonyRng& rng);
int chooseCadenceDegree (int scale, const ScalePcs& scalePcs, HarmonyRng& rng);
int chooseContrastDegree (int scale, const ScalePcs& scalePcs, int openingDegree, HarmonyRng& rng);
ChordChoice buildPassingChord (const ChordSlot& nextSlot, const HarmonyConfig& config, HarmonyRng& rng);

bool hasDiminishedFifth (int degree, const ScalePcs& scalePcs) noexcept;
bool moodAllowsDiminished (int moodIdx) noexcept;
bool isScaleTone (int pc, const ScalePcs& scalePcs) noexcept;

} // namespace tolva::kavel
