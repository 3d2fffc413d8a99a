/*
 * Lays out where a loop's slots start and how long they last, leaving their chords alone.
 * buildSlotTimeline sets the locked slots aside, builds a complete fresh timeline phrase by phrase
 * with buildPhraseSlots, then has fillTimelineGap cut pieces of it to fit between the locks.
 * Within a phrase a fixed pattern comes first, then slots on bar lines may be pulled early, then a
 * long last slot may give up its final beat. One seeded generator runs through all phrases, so an
 * added, removed or reordered draw can change every later one.
 */
#include "harmony/SlotTimeline.h"

#include <algorithm>
#include <cmath>

namespace tolva::kavel
{

namespace
{
// One entry of a phrase pattern, in beats from the phrase start. A pattern's entries follow one
// another without gaps and fill bars * 4 beats; the later passes only move borders, so the phrase
// stays filled.
struct PatternSlot
{
    double offset;
    double length;
    bool anticipated;
};

using Pattern = std::vector<PatternSlot>;

Pattern phrasePattern (int phrasingIdx, int bars, HarmonyRng& rng)
{
    if (phrasingIdx == 0)
    {
        Pattern p;
        for (int k = 0; k < bars; ++k)
            p.push_back ({4.0 * k, 4.0, false});
        return p;
    }
    const bool p13 = phrasingIdx == 1 || phrasingIdx == 3;
    switch (bars)
    {
    case 1:
        return p13 ? Pattern{{0, 2.5, false}, {2.5, 1.5, true}} : Pattern{{0, 2, false}, {2, 2, false}};
    case 2:
        return p13 ? Pattern{{0, 4, false}, {4, 2, false}, {6, 2, false}} : Pattern{{0, 6, false}, {6, 2, false}};
    case 3:
        return {{0, 4, false}, {4, 4, false}, {8, 2, false}, {10, 2, false}};
    default:
        break;
    }

    // Only four-bar phrases of phrasings 1 to 3 reach this draw; the shorter patterns are fixed
    // and take nothing from the generator.
    const uint32_t r = rng.word();
    if (phrasingIdx == 2)
    {
        switch (r % 3)
        {
        case 0:
            return {{0, 8, false}, {8, 2, false}, {10, 2, false}, {12, 4, false}};
        case 1:
            return {{0, 6, false}, {6, 2, false}, {8, 4, false}, {12, 4, false}};
        default:
            return {{0, 4, false}, {4, 6, false}, {10, 2, false}, {12, 4, false}};
        }
    }
    if (phrasingIdx == 1)
    {
        switch (r % 3)
        {
        case 0:
            return {{0, 4, false}, {4, 4, false}, {8, 2, false}, {10, 2, false}, {12, 4, false}};
        case 1:
            return {{0, 8, false}, {8, 4, false}, {12, 2.5, false}, {14.5, 1.5, true}};
        default:
            return {{0, 2.5, false}, {2.5, 1.5, true}, {4, 4, false}, {8, 4, false}, {12, 4, false}};
        }
    }
    if ((r & 1u) == 0)
        return {{0, 3.5, false}, {3.5, 4.5, true}, {8, 2, false}, {10, 2, false}, {12, 4, false}};
    return {{0, 4, false}, {4, 2, false}, {6, 2, false}, {8, 3.5, false}, {11.5, 4.5, true}};
}

ChordSlot timelineSlot (double start, double length)
{
    ChordSlot s;
    s.startBeat = start;
    s.durationBeats = length;
    return s;
}
} // namespace

Progression buildPhraseSlots (int phrasingIdx, float spice, int bars, double b, HarmonyRng& rng)
{
    phrasingIdx = std::clamp (phrasingIdx, 0, 3);
    bars = std::clamp (bars, 1, 4);

    Progression slots;
    for (const auto& p : phrasePattern (phrasingIdx, bars, rng))
    {
        auto s = timelineSlot (b + p.offset, p.length);
        s.anticipated = p.anticipated;
        slots.push_back (std::move (s));
    }
    if (phrasingIdx == 0 || bars == 1)
        return slots;

    if (phrasingIdx != 2 || spice > 0.45f)
    {
        const float chance = phrasingIdx == 1 ? 0.6f : (phrasingIdx == 3 ? 0.5f : 0.28f);
        bool any = false;
        for (size_t i = 1; i < slots.size(); ++i)
        {
            auto& slot = slots[i];
            auto& prev = slots[i - 1];
            if (slot.anticipated)
            {
                any = true;
                continue;
            }
            if (std::abs (std::fmod (slot.startBeat - b, 4.0)) >= 0.001 || prev.durationBeats < 2.0)
                continue;

            const float u = rng.unitFloat();
            // If nothing in the phrase has arrived early by the last slot, phrasings 1 and 3 pull
            // that one whatever u says, provided it passed the bar-line and length test above.
            const bool forced = !any && i == slots.size() - 1 && phrasingIdx != 2;
            if (!(u < chance || forced))
                continue;
            double g = 0.5;
            if (phrasingIdx == 3)
                g = rng.unitFloat() < 0.4f ? 0.25 : 0.5;
            // Only the border moves, not the far end: of two four-beat slots at 8 and 12, with g
            // at 0.5, the first shrinks to 3.5 and the second runs from 11.5 for 4.5 beats.
            prev.durationBeats -= g;
            slot.startBeat -= g;
            slot.durationBeats += g;
            slot.anticipated = true;
            any = true;
        }
    }

    // Ending split: the last beat of a long final chord becomes a passing slot.
    float p = 0.0f;
    if (spice >= 0.18f && bars >= 4)
    {
        // Rescales spice from 0.18..1 to 0..1: spice 0.59 gives e = 0.5, and phrasing 3 then
        // splits with chance 0.455.
        const float e = std::max (spice - 0.18f, 0.0f) / 0.82f;
        p = phrasingIdx == 3 ? e * 0.55f + 0.18f : (phrasingIdx == 1 ? e * 0.48f + 0.14f : e * 0.32f + 0.08f);
    }
    if (!slots.empty() && slots.back().durationBeats >= 3.0)
    {
        if (rng.unitFloat() < p)
        {
            auto& last = slots.back();
            last.durationBeats -= 1.0;
            // The last slot is already shortened, so its new end is the split point: 12 to 16
            // becomes 12 to 15 plus 15 to 16.
            auto split = timelineSlot (last.startBeat + last.durationBeats, 1.0);
            split.passing = true;
            slots.push_back (std::move (split));
        }
    }
    return slots;
}

void fillTimelineGap (double a, double b, const Progression& fresh, Progression& result)
{
    if (b - a < 0.24)
        return;

    Progression pieces;
    for (const auto& slot : fresh)
    {
        const double slotEnd = slot.startBeat + slot.durationBeats;
        const double overlap = std::min (slotEnd, b) - std::max (slot.startBeat, a);
        // Slivers under half a beat are dropped; the retiling below hands their time to a
        // neighbouring piece.
        if (overlap < 0.5)
            continue;
        auto piece = slot;
        piece.startBeat = std::max (slot.startBeat, a);
        piece.durationBeats = overlap;
        const double clippedEnd = std::min (slotEnd, b);
        // A passing slot keeps its flag only while it is short and still ends on a four-bar
        // boundary: 15 to 16 stays passing, but cut off at 15.5 it becomes an ordinary slot.
        piece.passing = slot.passing && overlap <= 1.25 && std::fmod (clippedEnd, 16.0) <= 0.05;
        pieces.push_back (std::move (piece));
    }

    if (pieces.empty())
    {
        result.push_back (timelineSlot (a, b - a));
        return;
    }

    // Stretches the pieces over the whole gap. For a gap from 3.8 to 8 over slots 0 to 4 and 4 to
    // 8, the first leaves only a dropped sliver, so the second starts at 3.8 and lasts 4.2.
    pieces.front().startBeat = a;
    for (size_t k = 0; k + 1 < pieces.size(); ++k)
        pieces[k].durationBeats = pieces[k + 1].startBeat - pieces[k].startBeat;
    pieces.back().durationBeats = b - pieces.back().startBeat;
    for (auto& piece : pieces)
        result.push_back (std::move (piece));
}

Progression buildSlotTimeline (const Progression& currentSlots, const HarmonyConfig& config)
{
    const int totalBars = std::clamp (config.lengthBars, 1, 16);
    const double total = totalBars * 4.0;

    Progression kept;
    for (const auto& slot : currentSlots)
    {
        if (!slot.locked || slot.startBeat >= total - 0.01)
            continue;
        auto copy = slot;
        if (copy.startBeat + copy.durationBeats > total)
            copy.durationBeats = total - copy.startBeat;
        kept.push_back (std::move (copy));
    }

    // With every slot locked and the last one ending at the loop end, there is no gap to fill.
    if (!currentSlots.empty() && kept.size() == currentSlots.size())
    {
        const auto& last = currentSlots.back();
        if (std::abs (last.startBeat + last.durationBeats - total) < 0.01)
            return kept;
    }

    HarmonyRng rng (deriveSeed (config.seed, timelineSeedSalt));

    // Built in full whatever the locks cover, so its draws do not depend on them.
    Progression fresh;
    int barsLeft = totalBars;
    double phraseStart = 0.0;
    for (;;)
    {
        // Ten bars become phrases of 4, 4 and 2, so only the last phrase can be shorter than four
        // bars.
        const int bars = std::min (barsLeft, 4);
        for (auto& s : buildPhraseSlots (config.phrasingIdx, config.spice, bars, phraseStart, rng))
            fresh.push_back (std::move (s));
        barsLeft -= bars;
        if (barsLeft <= 0)
            break;
        phraseStart += bars * 4.0;
    }

    Progression result;
    if (kept.empty())
    {
        result = std::move (fresh);
    }
    else
    {
        // The walk below carries a cursor from one lock's end to the next lock's start, so it
        // needs them in time order.
        std::stable_sort (kept.begin(), kept.end(),
                          [] (const ChordSlot& x, const ChordSlot& y) { return x.startBeat < y.startBeat; });
        double cursor = 0.0;
        for (auto& slot : kept)
        {
            if (slot.startBeat > cursor + 0.01)
                fillTimelineGap (cursor, slot.startBeat, fresh, result);
            cursor = slot.startBeat + slot.durationBeats;
            result.push_back (std::move (slot));
        }
        if (cursor < total - 0.01)
            fillTimelineGap (cursor, total, fresh, result);
    }

    for (size_t k = 0; k < result.size(); ++k)
        result[k].slotIndex = static_cast<int32_t> (k);
    return result;
}

} // namespace tolva::kavel
