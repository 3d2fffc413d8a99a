#pragma once
// Turns each chord into notes: three or four upper voices within notes 52..83, chosen by a cost
// that weighs spacing, register, the spread setting and smooth motion from the previous chord (and
// towards a locked chord that follows), plus one bass note below them. Locked slots keep their
// notes. Pure; message thread under the harmony module's lock. The candidate list is reserved once
// per slot and never grows during the search.

#include "harmony/HarmonyModel.h"

#include <vector>

namespace tolva::kavel
{

constexpr int lowestVoicedNote = 52;
constexpr int highestVoicedNote = 83;

/** Voices every unlocked slot (and locked ones without notes): bass note first, then the voicing. */
void voiceProgression (Progression& slots, float spread);

/** Three or four pitch classes; qualities of five or more intervals leave out the root. */
std::vector<int> chordTones (const ChordSlot& slot);

/** Ascending note numbers; previous and nextLocked may be null. */
std::vector<int> chooseVoicing (const std::vector<int>& tones, int rootPc, const std::vector<int>* previous,
                                const std::vector<int>* nextLocked, float spread);

/** A bass note for bassPc at least 7 semitones under the lowest voiced note where one fits. */
int chooseBassNote (int bassPc, int lowestVoiced, float spread);

/** Note numbers of the slot's notes from the second on, without bass-flagged ones. */
std::vector<int> upperVoices (const ChordSlot& slot);

} // namespace tolva::kavel
