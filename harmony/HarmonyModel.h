#pragma once
// The records the harmony engine shares: a progression is a list of chord slots over a loop of
// whole bars, each with its voiced notes; HarmonyConfig holds the generation settings.

#include "harmony/ChordDesc.h"

#include <cstdint>
#include <vector>

namespace tolva::kavel
{

struct SlotNote
{
    int32_t n = 60;
    int32_t v = 96;
    double o = 0.0;
    bool b = false;
};

struct ChordSlot
{
    int32_t slotIndex = 0;
    int32_t rootPc = 0;
    int32_t bassPc = 0;
    int32_t qualityIdx = 0;
    int32_t scaleDegree = 0;
    bool borrowed = false;
    double startBeat = 0.0;
    double durationBeats = 4.0;
    bool anticipated = false;
    bool passing = false;
    bool locked = false;
    std::vector<SlotNote> notes;
};

struct HarmonyConfig
{
    int32_t keyPc = 2;
    int32_t scaleIdx = 5;
    int32_t moodIdx = 5;
    int32_t phrasingIdx = 2;
    float spice = 0.56f;
    float spread = 0.62f;
    int32_t lengthBars = 4;
    double bpm = 88.0;
    uint32_t seed = 0;
};

using Progression = std::vector<ChordSlot>;

/** Progression operations; they change the slots in place and never lock (the caller holds the lock). */
void mutateProgression (Progression& progression, HarmonyConfig& config);
void rerollSlot (Progression& progression, int slotIndex, HarmonyConfig& config);
void voiceProgression (Progression& progression, float spread);
void humanizeProgression (Progression& progression, HarmonyConfig& config);

} // namespace tolva::kavel
