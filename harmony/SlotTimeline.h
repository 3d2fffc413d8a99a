#pragma once
// The rhythm of a progression before any chord is chosen: how many slots the loop holds, where
// they start, which arrive early (anticipated) and which short ones are left for passing chords.
// The loop is cut into phrases of at most four bars; each gets a pattern of its phrasing, then an
// anticipation pass and an ending split. Locked slots of the caller's list are kept and the fresh
// timeline is sliced into the gaps between them. Pure; one generator per call.

#include "harmony/HarmonyModel.h"
#include "harmony/HarmonyRandom.h"

namespace tolva::kavel
{

/** Salt of the timeline's seed. */
constexpr uint32_t timelineSeedSalt = 0x9E3779B9u;

/** The new timeline, renumbered in order of startBeat; only the locked slots of currentSlots are used. */
Progression buildSlotTimeline (const Progression& currentSlots, const HarmonyConfig& config);

/** The slots of one phrase of 1..4 bars starting at phraseStart; advances the shared generator. */
Progression buildPhraseSlots (int phrasingIdx, float spice, int bars, double phraseStart, HarmonyRng& rng);

/** Copies the part of the fresh timeline that lies in [from, to) into result, tiling the gap exactly. */
void fillTimelineGap (double from, double to, const Progression& fresh, Progression& result);

} // namespace tolva::kavel
