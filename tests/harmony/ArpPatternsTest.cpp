/*
 * Checks the arpeggio builder with seeded generators, so that each random choice is repeatable.
 * Some tests pin exact figures and timings worked out from known draws; others sweep patterns,
 * chord sizes and seeds for rules that must hold whatever is drawn. arpIndexSequence gives the
 * order of chord notes, and buildArpEvents turns such choices into timed events within a slot
 * measured in beats. Both advance the generator they are given, so comparisons start from fresh
 * generators with equal seeds.
 */
#include "harmony/ArpPatterns.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolva::kavel;

namespace
{
// Compares the listed fields exactly, floating-point ones included. That suits two runs of the
// same arithmetic on the same draws, where the slightest difference means that another path was
// taken.
bool sameEvents (const std::vector<ArpEvent>& a, const std::vector<ArpEvent>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].offset != b[k].offset || a[k].length != b[k].length || a[k].index != b[k].index
            || a[k].second != b[k].second || a[k].octave != b[k].octave || a[k].neighbour != b[k].neighbour
            || a[k].accent != b[k].accent)
            return false;
    return true;
}
} // namespace

// HarmonyRng (42) gives unit floats 0.374540 then 0.796543 (independent implementation).
TEST (ArpPatterns, FiguresFollowTheirPatternFromKnownDraws)
{
    struct Row
    {
        int pattern, n, slot;
        std::vector<int> figure;
    };
    const std::vector<Row> rows{
        {arpInsideOut, 4, 0, {0, 3, 1, 2, 2, 3}}, // 0.3745 >= 0.35: not flipped
        {arpInsideOut, 4, 1, {3, 0, 2, 1, 2, 3}}, // odd slot, 0.3745 < 0.55: flipped
        {arpInsideOut, 3, 0, {0, 2, 1, 1, 2}},
        {arpInsideOut, 3, 1, {2, 0, 1, 1, 2}},
        {arpInsideOut, 2, 0, {0, 1}},
        {arpInsideOut, 2, 1, {1, 0}},
        {arpTopPivot, 4, 0, {0, 3, 1, 3, 2, 3}}, // 0.3745 < 0.8: the top is the pivot
        {arpTopPivot, 1, 0, {0}},
        {arpDyadRoll, 2, 0, {0, 1, 1, 1}},
        {arpDyadRoll, 4, 0, {0, 3, 1, 2}},  // 0.3745 < 0.4 swaps the middle pair
        {arpPoly34, 4, 0, {0, 3, 1, 2, 2}}, // five steps; 0.7965 does not reverse
        {arpPoly34, 3, 0, {1, 2, 0}},       // three steps, no size draw; 0.3745 reverses
    };
    for (const auto& r : rows)
    {
        // A new generator for each row makes every row start from the same two draws; a shared one
        // would make each figure depend on the rows before it.
        HarmonyRng rng (42);
        EXPECT_EQ (arpIndexSequence (r.pattern, r.n, r.slot, rng), r.figure)
            << "pattern " << r.pattern << " n " << r.n << " slot " << r.slot;
    }
}

TEST (ArpPatterns, EmptyChordOrTinySlotGivesNothingAndDrawsNothing)
{
    HarmonyRng rng (3);
    EXPECT_TRUE (buildArpEvents (1, 1, 0, 4.0, 0.5f, 0.5f, 1, false, rng).empty());
    EXPECT_TRUE (buildArpEvents (0, 4, 3, 0.24, 0.5f, 0.5f, 1, false, rng).empty());
    // The next word equals the first word of a fresh generator with the same seed, which shows
    // that neither early return consumed a draw. A stray draw would change whatever is generated
    // afterwards.
    EXPECT_EQ (rng.word(), HarmonyRng (3).word());
}

TEST (ArpPatterns, EveryPatternProducesOrderedEventsOpeningOnAPlainAccent)
{
    for (int pattern = 0; pattern <= 6; ++pattern)
        for (int n = 1; n <= 5; ++n)
            for (float m : {0.2f, 0.5f, 0.9f})
                for (float f : {0.2f, 0.8f})
                    for (int slot : {0, 3})
                    {
                        SCOPED_TRACE (testing::Message()
                                      << "pattern " << pattern << " n " << n << " m " << m << " f " << f);
                        // The seed differs for each pattern, chord size and slot, for instance 243
                        // for pattern 2, four notes, slot 3. The m and f values reuse it, so they
                        // are compared on the same random stream.
                        HarmonyRng rng (static_cast<uint32_t> (pattern * 100 + n * 10 + slot));
                        // 1 + (n % 5) keeps the second argument within 1 to 5: one note gives 2
                        // and five notes give 1.
                        const auto events = buildArpEvents (pattern, 1 + (n % 5), n, 4.0, m, f, slot, m > 0.5f, rng);
                        ASSERT_FALSE (events.empty());
                        EXPECT_EQ (events.front().offset, 0.0);
                        EXPECT_TRUE (events.front().accent);
                        // Starting below zero lets the opening event at offset 0 pass the strictly
                        // increasing check, which also rules out two events at the same time.
                        double last = -1.0;
                        for (const auto& e : events)
                        {
                            EXPECT_GT (e.offset, last);
                            EXPECT_LT (e.offset, 4.0 - 0.12);
                            EXPECT_GT (e.length, 0.0);
                            EXPECT_GE (e.index, 0);
                            EXPECT_LT (e.index, n);
                            // -1 means that the event has no second note; otherwise it must index
                            // the chord just as the first does.
                            EXPECT_TRUE (e.second == -1 || (e.second >= 0 && e.second < n));
                            last = e.offset;
                        }
                        // These two patterns may open on a decorated note, so only the accent and
                        // offset checked above apply to them.
                        if (pattern != arpCascade && pattern != arpAutoEvolve)
                        {
                            const auto& first = events.front();
                            EXPECT_TRUE (first.second < 0 && !first.octave && !first.neighbour);
                        }
                    }
}

TEST (ArpPatterns, CascadeRunsUpThenFallsFromTheTop)
{
    HarmonyRng rng (42); // 0.3745 >= 0.3: the run ascends
    const auto events = buildArpEvents (arpCascade, 1, 4, 4.0, 0.6f, 0.2f, 0, false, rng);
    // Stops the test before the fixed indices below could read past the end.
    ASSERT_GT (events.size(), 5u);
    for (int k = 0; k < 4; ++k)
    {
        EXPECT_NEAR (events[static_cast<size_t> (k)].offset, 0.16 * k, 1e-12);
        EXPECT_EQ (events[static_cast<size_t> (k)].index, k);
        EXPECT_EQ (events[static_cast<size_t> (k)].accent, k == 0);
    }
    // The run ends at 0.64; the line starts at max(ceil(1.28) / 2, 0.99) = 1.0 on the top note.
    EXPECT_DOUBLE_EQ (events[4].offset, 1.0);
    for (size_t k = 4; k < events.size(); ++k)
    {
        // From event 4 on, the line steps down and wraps to the top: events 4 to 8 play notes 3,
        // 2, 1, 0 and 3.
        EXPECT_EQ (events[k].index, (3 - static_cast<int> (k - 4) % 4 + 4) % 4);
        EXPECT_LT (events[k].offset, 3.8);
        EXPECT_TRUE (events[k].length == 1.0 || events[k].length == 0.75) << "motion 0.6 is not above 0.6";
    }
}

TEST (ArpPatterns, PolyRhythmKeepsAnEvenGridAccentedAtEveryRestart)
{
    HarmonyRng rng (11);
    const auto events = buildArpEvents (arpPoly34, 1, 4, 4.0, 1.0f, 0.1f, 2, false, rng);
    ASSERT_EQ (events.size(), 16u) << "motion 1: 0.25-beat grid and no rests";
    // The first generator has already been used by the build, so a second one with the same seed
    // repeats the figure's draws and yields its length.
    HarmonyRng figureRng (11);
    const auto figureSize = arpIndexSequence (arpPoly34, 4, 2, figureRng).size();
    for (size_t k = 0; k < events.size(); ++k)
    {
        EXPECT_DOUBLE_EQ (events[k].offset, 0.25 * static_cast<double> (k));
        EXPECT_DOUBLE_EQ (events[k].length, 0.25);
        // The accent follows the figure, not the beat. With a five-step figure, events 0, 5, 10
        // and 15 are accented, at beats 0, 1.25, 2.5 and 3.75.
        EXPECT_EQ (events[k].accent, k % figureSize == 0);
    }
}

TEST (ArpPatterns, LowMotionGivesTheSlowRhythm)
{
    for (int pattern : {arpInsideOut, arpTopPivot, arpDyadRoll})
        for (uint32_t seed = 1; seed <= 10; ++seed)
        {
            HarmonyRng rng (seed);
            // Notes starting on a multiple of two beats last a whole beat and the others half a
            // beat: offset 2.0 gives 1.0, while offset 3.0 gives 0.5.
            for (const auto& e : buildArpEvents (pattern, 1, 4, 8.0, 0.3f, 0.5f, 1, false, rng))
                EXPECT_DOUBLE_EQ (e.length, std::fmod (e.offset, 2.0) == 0.0 ? 1.0 : 0.5);
        }
}

TEST (ArpPatterns, AutoEvolveOnTheFirstSlotPlaysTheRenderPattern)
{
    for (int autoPattern = 1; autoPattern <= 5; ++autoPattern)
    {
        // Each call needs its own generator: with a shared one the second call would see later
        // draws, and C++ does not fix which argument is evaluated first. Equal seeds also expose
        // any extra draw that auto-evolve makes before the pattern's own and that alters the
        // events.
        HarmonyRng a (5), b (5);
        EXPECT_TRUE (sameEvents (buildArpEvents (arpAutoEvolve, autoPattern, 4, 4.0, 0.6f, 0.5f, 0, false, a),
                                 buildArpEvents (autoPattern, autoPattern, 4, 4.0, 0.6f, 0.5f, 0, false, b)))
            << autoPattern;
    }
}
