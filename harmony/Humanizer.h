#pragma once
// Gives every voiced note a played velocity and a strum offset: bass and lowest note first and
// strongest, inner voices softer, the top voice a little stronger, the voices above the first
// rolled upward a few milliseconds apart. Anticipated chords play harder, passing chords softer.
// Rewrites only v and o, locked slots included. Pure; message thread under the module's lock.

#include "harmony/HarmonyModel.h"

namespace tolva::kavel
{

/** Salt of the humanizer's seed. */
constexpr uint32_t humanizerSeedSalt = 0x85EBCA6Bu;

void humanizeProgression (Progression& slots, const HarmonyConfig& config);

} // namespace tolva::kavel
