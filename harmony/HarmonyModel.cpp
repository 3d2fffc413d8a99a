#include "harmony/HarmonyModel.h"

namespace tolva::kavel
{

// Placeholders until the chord engine lands: the progression stays as it is.
void mutateProgression (Progression&, HarmonyConfig&) {}
void rerollSlot (Progression&, int, HarmonyConfig&) {}
void voiceProgression (Progression&, float) {}
void humanizeProgression (Progression&, HarmonyConfig&) {}

} // namespace tolva::kavel
