/*
 * Builds loop timelines from a seed, a phrasing, a bar count and a spice value, then compares the
 * slots with layouts worked out by hand or with rules that hold over a range of settings. With an
 * empty current progression the config alone decides the result; with locked slots, the fresh
 * layout is cut to fit the gaps between them. Exact layouts go through expectLayout, which by
 * default also checks that slots are numbered from zero. The last test calls fillTimelineGap
 * directly, so that it can choose where a gap ends.
 */
#include "harmony/SlotTimeline.h"

#include "HarmonyTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolva::kavel;
using tolva::kavel::test::slotAt;

namespace
{
// The flags default to false, so a plain slot needs just its start and length in beats. They are
// positional: a passing slot must spell out the flag before its own, as in {15, 1, false, true}.
struct Expected
{
    double start, length;
    bool anticipated = false;
    bool passing = false;
};

void expectLayout (const Progression& slots, const std::vector<Expected>& expected, bool numbered = true)
{
    // A fatal assertion returns from this helper alone: it keeps expected[k] in bounds, while the
    // calling test carries on.
    ASSERT_EQ (slots.size(), expected.size());
    for (size_t k = 0; k < slots.size(); ++k)
    {
        SCOPED_TRACE (k);
        EXPECT_DOUBLE_EQ (slots[k].startBeat, expected[k].start);
        EXPECT_DOUBLE_EQ (slots[k].durationBeats, expected[k].length);
        EXPECT_EQ (slots[k].anticipated, expected[k].anticipated);
        EXPECT_EQ (slots[k].passing, expected[k].passing);
        if (numbered)
        {
            EXPECT_EQ (slots[k].slotIndex, static_cast<int> (k));
        }
    }
}

HarmonyConfig timelineConfig (uint32_t seed, int phrasing, int bars, float spice)
{
    HarmonyConfig c;
    c.seed = seed;
    c.phrasingIdx = phrasing;
    c.lengthBars = bars;
    c.spice = spice;
    return c;
}
} // namespace

// Expected layouts walked by hand from the first outputs of MT19937 seeded with seed ^ 0x9E3779B9.
TEST (SlotTimeline, Seed1000Phrasing1FourBarsGivesItsLayout)
{
    // r = 1965178433, mod 3 = 2: (0 2.5) (2.5 1.5 A) (4 4) (8 4) (12 4). Slot at 4 follows a 1.5-beat
    // slot: no draw. 0.4785 < 0.6 and 0.3398 < 0.6 anticipate the slots at 8 and 12; the split draw
    // 0.4210 misses p = 0.3273.
    expectLayout (buildSlotTimeline ({}, timelineConfig (1000, 1, 4, 0.5f)),
                  {{0, 2.5}, {2.5, 1.5, true}, {4, 3.5}, {7.5, 4, true}, {11.5, 4.5, true}});
}

// An anticipated slot starts early and keeps its end, so the time comes out of the slot before it:
// pulling beat 8 forward by 0.25 cuts the slot at 6 from 2 beats to 1.75 and lengthens the next
// from 3.5 to 3.75. The split takes the last beat of (11.5 4.5), leaving 3.5 beats and a passing
// slot at 15.
TEST (SlotTimeline, Seed7Phrasing3SixBarsGivesItsLayout)
{
    // Phrase 1, r odd: (0 4) (4 2) (6 2) (8 3.5) (11.5 4.5 A). 0.994 misses at 4; 6 is off the bar
    // line; 0.417 < 0.5 anticipates 8 by 0.25 (0.074 < 0.4); the split draw 0.515 < 0.663 splits.
    // Phrase 2 (two bars at 16): 0.184 anticipates beat 20 by 0.5 (0.546 >= 0.4); no split draw.
    expectLayout (buildSlotTimeline ({}, timelineConfig (7, 3, 6, 0.9f)), {{0, 4},
                                                                           {4, 2},
                                                                           {6, 1.75},
                                                                           {7.75, 3.75, true},
                                                                           {11.5, 3.5, true},
                                                                           {15, 1, false, true},
                                                                           {16, 3.5},
                                                                           {19.5, 2.5, true},
                                                                           {22, 2}});
}

TEST (SlotTimeline, PatternsWithoutDrawsAndLoopLengthClamp)
{
    // Phrasing 0 gives one four-beat slot per bar. Spice 0.9 is high enough for anticipations and
    // a passing slot in phrasing 3, so plain rows here show that this pattern takes neither.
    std::vector<Expected> sevenBars;
    for (int k = 0; k < 7; ++k)
        sevenBars.push_back ({4.0 * k, 4.0});
    expectLayout (buildSlotTimeline ({}, timelineConfig (5, 0, 7, 0.9f)), sevenBars);

    // One bar of phrasing 3 gives the same two slots for these seeds; the anticipation belongs to
    // the pattern and does not hang on a draw.
    for (uint32_t seed : {1u, 2u, 3u})
        expectLayout (buildSlotTimeline ({}, timelineConfig (seed, 3, 1, 0.9f)), {{0, 2.5}, {2.5, 1.5, true}});
    // Bar counts of 0 and -3 are raised to one bar and 20 is lowered to 16. With one slot per bar,
    // the slot count shows the clamp directly.
    expectLayout (buildSlotTimeline ({}, timelineConfig (9, 0, 0, 0.5f)), {{0, 4}});
    expectLayout (buildSlotTimeline ({}, timelineConfig (9, 0, -3, 0.5f)), {{0, 4}});
    EXPECT_EQ (buildSlotTimeline ({}, timelineConfig (9, 0, 20, 0.5f)).size(), 16u);
}

TEST (SlotTimeline, EveryLayoutTilesTheLoopInOrder)
{
    for (int phrasing = 0; phrasing < 4; ++phrasing)
        for (int bars = 1; bars <= 16; ++bars)
            for (uint32_t seed = 1; seed <= 12; ++seed)
            {
                // Spice climbs with the seed from 1/12 to 1, so both low-spice rules below get
                // cases: seeds 1 and 2 (0.083 and 0.167) lie under 0.18, and seeds 1 to 5 (up to
                // 0.417) under 0.45.
                const float spice = static_cast<float> (seed) / 12.0f;
                const auto slots = buildSlotTimeline ({}, timelineConfig (seed, phrasing, bars, spice));
                SCOPED_TRACE (testing::Message() << "phrasing " << phrasing << " bars " << bars << " seed " << seed);
                // Holds the end of the previous slot. Comparing it with the next start catches
                // gaps and overlaps alike; the check after the loop catches a layout that stops
                // short of the last bar or runs past it.
                double cursor = 0.0;
                for (const auto& s : slots)
                {
                    EXPECT_NEAR (s.startBeat, cursor, 1e-9);
                    EXPECT_GT (s.durationBeats, 0.0);
                    cursor = s.startBeat + s.durationBeats;
                    if (s.passing)
                    {
                        EXPECT_DOUBLE_EQ (s.durationBeats, 1.0);
                    }
                    if (spice < 0.18f)
                    {
                        EXPECT_FALSE (s.passing) << "low spice never splits off a passing slot";
                    }
                    if (phrasing == 2 && spice <= 0.45f)
                    {
                        EXPECT_FALSE (s.anticipated) << "phrasing 2 anticipates only above spice 0.45";
                    }
                }
                EXPECT_NEAR (cursor, bars * 4.0, 1e-9);
            }
}

TEST (SlotTimeline, FourBarPhraseForcesAnAnticipationOnItsLastBarLine)
{
    // Phrasing 1 with r mod 3 = 0 and phrasing 3 with r odd end with a slot at beat 12 after a slot of
    // two beats or more; whenever nothing earlier was anticipated, that slot is.
    int checked = 0;
    for (int phrasing : {1, 3})
        for (uint32_t seed = 1; seed <= 60; ++seed)
        {
            // Spice 0.1 is below the 0.18 at which passing slots begin, so the last element is the
            // pattern's own final slot and not a beat split off it.
            const auto slots = buildSlotTimeline ({}, timelineConfig (seed, phrasing, 4, 0.1f));
            const auto& last = slots.back();
            bool earlier = false;
            for (size_t k = 0; k + 1 < slots.size(); ++k)
                earlier = earlier || slots[k].anticipated;
            // Patterns with a built-in anticipation, such as (2.5 1.5 A), are skipped here. The
            // counter keeps the test from passing when no seed reaches the check.
            if (!earlier)
            {
                EXPECT_TRUE (last.anticipated) << "seed " << seed;
                ++checked;
            }
        }
    EXPECT_GT (checked, 0);
}

TEST (SlotTimeline, LockedSlotsCoveringTheLoopComeBackUnchanged)
{
    // Two locked slots of eight beats fill the 16 beats of four bars, so no gap is left for fresh
    // slots. The odd index and the single note then show that the slots come back as they were.
    Progression current{slotAt (0, 8), slotAt (8, 8)};
    for (auto& s : current)
        s.locked = true;
    current[0].slotIndex = 5; // not renumbered
    current[1].notes.push_back ({40, 90, 0.0, true});
    const auto result = buildSlotTimeline (current, timelineConfig (3, 1, 4, 0.5f));
    ASSERT_EQ (result.size(), 2u);
    EXPECT_EQ (result[0].slotIndex, 5);
    EXPECT_EQ (result[1].notes.size(), 1u);
}

TEST (SlotTimeline, FreshTimelineIsSlicedIntoTheGapsAroundLockedSlots)
{
    // Fresh layout of seed 1000, phrasing 1, 4 bars: (0 2.5) (2.5 1.5 A) (4 3.5) (7.5 4 A) (11.5 4.5 A).
    const auto config = timelineConfig (1000, 1, 4, 0.5f);
    auto locked = slotAt (3, 6, 7, 9);
    locked.locked = true;
    // The lock covers beats 3 to 9, leaving gaps 0 to 3 and 9 to 16; the unlocked 16-beat slot has
    // no influence. The fresh slot at 2.5 is cut to 0.5 beats, the one at 4 vanishes under the
    // lock, and the one at 7.5 keeps its part from 9 to 11.5 together with its flag.
    expectLayout (buildSlotTimeline ({slotAt (0, 16), locked}, config),
                  {{0, 2.5}, {2.5, 0.5, true}, {3, 6}, {9, 2.5, true}, {11.5, 4.5, true}});

    // A fresh slot overlapping a gap by less than half a beat is dropped and its neighbour stretched.
    locked.startBeat = 2.8;
    locked.durationBeats = 6.2;
    // The first gap now ends at 2.8, so the fresh slot at 2.5 would hold only 0.3 beats. It goes,
    // and the slot at 0 grows from 2.5 to 2.8 beats to close the gap.
    const auto stretched = buildSlotTimeline ({locked}, config);
    expectLayout (stretched, {{0, 2.8}, {2.8, 6.2}, {9, 2.5, true}, {11.5, 4.5, true}});
    EXPECT_TRUE (stretched[1].locked);
    EXPECT_EQ (stretched[1].rootPc, 7);
}

TEST (SlotTimeline, LockedSlotsAreCutToTheLoopAndTinyGapsStayEmpty)
{
    auto a = slotAt (0, 3.8);
    auto b = slotAt (4, 20); // reaches past a 4-bar loop
    auto late = slotAt (15.995, 1);
    a.locked = b.locked = late.locked = true;
    // The 0.2 beats between 3.8 and 4 stay uncovered, so a result with locks need not tile the
    // loop. The slot at 4 is cut from 20 beats to 12 to end at beat 16, and the one at 15.995
    // disappears.
    const auto result = buildSlotTimeline ({a, slotAt (3.8, 0.2), b, late}, timelineConfig (1, 0, 4, 0.5f));
    expectLayout (result, {{0, 3.8}, {4, 12}});
}

TEST (SlotTimeline, GapSlicesKeepThePassingFlagOnlyAtAPhraseEnd)
{
    auto passingAt = [] (double start)
    {
        auto s = slotAt (start, 1);
        s.passing = true;
        return s;
    };
    Progression endsAt16;
    fillTimelineGap (12, 16, {slotAt (12, 3), passingAt (15)}, endsAt16);
    expectLayout (endsAt16, {{12, 3}, {15, 1, false, true}}, false);

    Progression endsAt10;
    // Same shape as above, but beat 10 ends no phrase: the one-beat slice survives as an ordinary
    // slot.
    fillTimelineGap (6, 10, {slotAt (6, 3), passingAt (9)}, endsAt10);
    ASSERT_EQ (endsAt10.size(), 2u);
    EXPECT_FALSE (endsAt10[1].passing);

    Progression none;
    // A gap of 0.2 beats adds nothing, which also leaves the list empty for the next call, so the
    // count of one below belongs to that call alone.
    fillTimelineGap (6, 6.2, {slotAt (0, 16)}, none);
    EXPECT_TRUE (none.empty());
    fillTimelineGap (6, 7, {}, none);
    ASSERT_EQ (none.size(), 1u) << "a gap no fresh slot fills gets one plain slot";
    EXPECT_DOUBLE_EQ (none[0].durationBeats, 1.0);
}
