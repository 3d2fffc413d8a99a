#pragma once
// Small fixtures shared by the harmony engine tests.

#include "harmony/HarmonyModel.h"

#include <initializer_list>
#include <utility>

namespace tolva::kavel::test
{

/** A slot with a start, a length and a chord. */
inline ChordSlot slotAt (double start, double length, int rootPc = 0, int qualityIdx = 0, int degree = 0)
{
    ChordSlot s;
    s.startBeat = start;
    s.durationBeats = length;
    s.rootPc = s.bassPc = rootPc;
    s.qualityIdx = qualityIdx;
    s.scaleDegree = degree;
    return s;
}

/** A slot voiced as bass (flagged) followed by the given upper notes. */
inline ChordSlot voicedSlot (double start, double length, int bass, std::initializer_list<int> upper, int rootPc = 0)
{
    auto s = slotAt (start, length, rootPc);
    s.notes.push_back ({bass, 92, 0.0, true});
    for (int n : upper)
        s.notes.push_back ({n, 80, 0.0, false});
    return s;
}

/** Slots of equal length tiling a loop, numbered in order. */
inline Progression evenSlots (int count, double length)
{
    Progression p;
    for (int k = 0; k < count; ++k)
    {
        p.push_back (slotAt (k * length, length));
        p.back().slotIndex = k;
    }
    return p;
}

} // namespace tolva::kavel::test
