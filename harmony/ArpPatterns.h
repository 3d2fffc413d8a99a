#pragma once
// Arpeggios for the Broken Roll and Morphing Arp play styles: which chord note sounds at which
// offset, for how long, and with which ornaments. Draws from the performance renderer's generator,
// so an arpeggio is reproducible with the rest of the performance. Pure.

#include "harmony/HarmonyRandom.h"

#include <vector>

namespace tolva::kavel
{

enum ArpPattern
{
    arpAutoEvolve = 0,
    arpInsideOut = 1,
    arpTopPivot = 2,
    arpDyadRoll = 3,
    arpCascade = 4,
    arpPoly34 = 5,
    arpOrganicDrift = 6,
};

/** One step of an arpeggio. */
struct ArpEvent
{
    double offset = 0.0; ///< beats after the slot start
    double length = 0.0; ///< nominal length in beats
    int index = 0;       ///< position in the sorted chord, taken modulo the chord size
    int second = -1;     ///< a second chord note sounded just after, or -1
    bool octave = false;
    bool neighbour = false; ///< replaced by a scale neighbour
    bool accent = false;
};

/** The arpeggio of one slot, in order of offset. pattern 0 uses autoPattern (1..5) and may vary it per slot. */
std::vector<ArpEvent> buildArpEvents (int pattern, int autoPattern, int n, double slotBeats, float motion, float feel,
                                      int slotPosition, bool morphing, HarmonyRng& rng);

/** The figure of chord positions for the fixed patterns other than Cascade (1, 2, 3, 5, 6). */
std::vector<int> arpIndexSequence (int pattern, int n, int slotPosition, HarmonyRng& rng);

} // namespace tolva::kavel
