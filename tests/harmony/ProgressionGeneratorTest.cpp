#include "harmony/ProgressionGenerator.h"

#include "harmony/SlotTimeline.h"

#include "HarmonyTestSupport.h"

#include <gtest/gtest.h>

#include <set>

using namespace tolva::kavel;
using tolva::kavel::test::evenSlots;
using tolva::kavel::test::slotAt;

namespace
{
HarmonyConfig cMajor (uint32_t seed, int mood, float spice, int bars)
{
    HarmonyConfig c;
    c.keyPc = 0;
    c.scaleIdx = 1;
    c.moodIdx = mood;
    c.spice = spice;
    c.lengthBars = bars;
    c.seed = seed;
    return c;
}

std::vector<juce::String> symbols (const Progression& slots)
{
    std::vector<juce::String> out;
    for (const auto& s : slots)
        out.push_back (chordSymbol (s, false));
    return out;
}

const ScalePcs cMajorPcs{0, 2, 4, 5, 7, 9, 11};
} // namespace

// Walked by hand from MT19937 seed 42 (1608637542, 3421126067, 4083286876, 787846414, 3143890026,
// 3348747335, 2571218620, 2563451924 ...), C major, mood 2, spice 0.3, one slot per bar.
TEST (ProgressionGenerator, Seed42InCMajorGivesItsChords)
{
    // Slot 0: opening degree 0 (no draw); 0.3745 < 0.48 with a ninth in the scale gives add9;
    // the first-inversion draw 0.7965 misses 0.28.
    // Slot 1: unit double 0.1834 passes the running sums 0.04 and 0.16: degree 2, E minor, m7.
    // Slot 2: from degree 2, 0.7797 passes 0.10 .. 0.70: degree 4, G; 0.5987 misses add9 (0.48),
    //         there is no major seventh, so sus2.
    // Slot 3: final chord, degree 0 without a draw; 0.5969 misses add9 but is below 0.78: maj7.
    auto slots = evenSlots (4, 4.0);
    generateProgression (slots, cMajor (42, 2, 0.3f, 4));
    EXPECT_EQ (symbols (slots), (std::vector<juce::String>{"Cadd9", "Em7", "Gsus2", "Cmaj7"}));
    EXPECT_EQ (slots[1].scaleDegree, 2);
    EXPECT_EQ (slots[2].scaleDegree, 4);
    for (const auto& s : slots)
        EXPECT_FALSE (s.borrowed);

    auto twoBars = evenSlots (2, 4.0);
    generateProgression (twoBars, cMajor (42, 2, 0.3f, 2));
    EXPECT_EQ (symbols (twoBars), (std::vector<juce::String>{"Cadd9", "Em7"}));
}

TEST (ProgressionGenerator, ChordsForDegreesFollowSpiceAndMood)
{
    struct Row
    {
        int degree, mood;
        float spice;
        bool cadence;
        int root, bass, quality, scaleDegree;
    };
    const std::vector<Row> rows{
        // Spice 0: plain triads; the diminished vii is played as D minor over B.
        {0, 0, 0.0f, false, 0, 0, 0, 0},
        {1, 0, 0.0f, false, 2, 2, 1, 1},
        {6, 0, 0.0f, false, 2, 11, 1, 6},
        // A mood that allows diminished chords makes vii half-diminished from spice 0.3.
        {6, 3, 0.3f, false, 11, 11, 10, 6},
        {6, 3, 0.29f, false, 2, 11, 1, 6},
        // Moods 3, 6, 8 without draws: minor ii with a ninth is m9 above spice 0.3, m7 below.
        {1, 3, 0.4f, false, 2, 2, 15, 1},
        {1, 3, 0.2f, false, 2, 2, 8, 1},
        // Moods 5, 7 (mood 7): major IV has maj7 and a ninth: maj9 above spice 0.45.
        {3, 7, 0.5f, false, 5, 5, 14, 3},
        {0, 7, 0.4f, false, 0, 0, 7, 0},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE (testing::Message() << "degree " << r.degree << " mood " << r.mood << " spice " << r.spice);
        HarmonyRng rng (1);
        const auto c = buildChordForDegree (r.degree, cMajorPcs, 1, r.mood, r.spice, r.cadence, false, rng);
        EXPECT_EQ (c.rootPc, r.root);
        EXPECT_EQ (c.bassPc, r.bass);
        EXPECT_EQ (c.qualityIdx, r.quality);
        EXPECT_EQ (c.scaleDegree, r.scaleDegree);
    }
}

TEST (ProgressionGenerator, SpiceZeroProgressionsHoldOnlyPlainTriads)
{
    for (int mood = 0; mood < 12; ++mood)
        for (uint32_t seed = 1; seed <= 5; ++seed)
        {
            auto config = cMajor (seed, mood, 0.0f, 8);
            config.scaleIdx = 0;
            auto slots = buildSlotTimeline ({}, config);
            generateProgression (slots, config);
            for (const auto& s : slots)
                EXPECT_TRUE (s.qualityIdx == 0 || s.qualityIdx == 1 || s.passing) << "mood " << mood;
        }
}

TEST (ProgressionGenerator, PhrasesEchoAndCadenceAsTheLoopIsLaidOut)
{
    int raisedEndings = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed)
    {
        // Eight bars, one slot per bar: two phrases of four.
        auto calm = evenSlots (8, 4.0);
        generateProgression (calm, cMajor (seed, 2, 0.5f, 8));
        const int cadence = calm[3].scaleDegree;
        EXPECT_TRUE (cadence == 4 || cadence == 3 || cadence == 1) << "mid-loop cadence, seed " << seed;
        EXPECT_EQ (calm[7].scaleDegree, 0) << "final chord at spice 0.5, seed " << seed;
        EXPECT_EQ (calm[4].scaleDegree, calm[0].scaleDegree) << "second phrase echoes the first";
        EXPECT_EQ (calm[5].scaleDegree, calm[1].scaleDegree == 6 ? calm[0].scaleDegree : calm[1].scaleDegree);

        auto hot = evenSlots (8, 4.0);
        generateProgression (hot, cMajor (seed, 2, 0.9f, 8));
        EXPECT_TRUE (hot[7].scaleDegree == 0 || hot[7].scaleDegree == 3);
        raisedEndings += hot[7].scaleDegree == 3 ? 1 : 0;
    }
    EXPECT_GT (raisedEndings, 30);
    EXPECT_LT (raisedEndings, 90);
}

TEST (ProgressionGenerator, SpiceOnAThresholdComparesInSinglePrecision)
{
    // 0.72f lies just above 0.72 in double precision; the closing-chord rule asks for spice > 0.72,
    // so a knob at exactly 0.72 must always close on the tonic.
    for (uint32_t seed = 1; seed <= 80; ++seed)
    {
        auto slots = evenSlots (4, 4.0);
        generateProgression (slots, cMajor (seed, 2, 0.72f, 4));
        EXPECT_EQ (slots[3].scaleDegree, 0) << "seed " << seed;
    }
}

TEST (ProgressionGenerator, LydianCadencesNeverUseTheFourthDegree)
{
    const auto lydian = scalePitchClasses (0, 5, 0);
    for (uint32_t seed = 1; seed <= 200; ++seed)
    {
        HarmonyRng rng (seed);
        EXPECT_NE (chooseCadenceDegree (5, lydian, rng), 3);
    }
}

TEST (ProgressionGenerator, PassingSlotsLeadIntoTheFollowingChordWrappingAtTheEnd)
{
    Progression slots{slotAt (0, 4), slotAt (4, 3), slotAt (7, 1)};
    slots[2].passing = true;

    // Diatonic approach: the loop opens on degree 0 (mood 2), so the last slot takes the dominant.
    generateProgression (slots, cMajor (3, 2, 0.3f, 2));
    EXPECT_EQ (slots[0].scaleDegree, 0);
    EXPECT_EQ (slots[2].rootPc, 7);
    EXPECT_EQ (slots[2].scaleDegree, 4);
    EXPECT_FALSE (slots[2].borrowed);

    // Chromatic approach from spice 0.62: a fifth above or a semitone below the first chord.
    for (uint32_t seed = 1; seed <= 20; ++seed)
    {
        generateProgression (slots, cMajor (seed, 0, 0.7f, 2));
        const int target = slots[0].rootPc;
        EXPECT_TRUE (slots[2].rootPc == (target + 7) % 12 || slots[2].rootPc == (target + 11) % 12);
        EXPECT_EQ (slots[2].scaleDegree, -1);
        EXPECT_TRUE (slots[2].borrowed);
    }
}

TEST (ProgressionGenerator, SameSeedReproducesAndLocksSurvive)
{
    auto config = cMajor (1234, 6, 0.8f, 16);
    config.phrasingIdx = 3;
    auto a = buildSlotTimeline ({}, config);
    auto b = a;
    generateProgression (a, config);
    generateProgression (b, config);
    EXPECT_EQ (symbols (a), symbols (b));

    auto locked = a;
    locked[2].locked = true;
    locked[2].rootPc = 6;
    locked[2].qualityIdx = 11;
    locked[2].scaleDegree = -1;
    config.seed = 99;
    generateProgression (locked, config);
    EXPECT_EQ (locked[2].rootPc, 6);
    EXPECT_EQ (locked[2].qualityIdx, 11);

    Progression empty;
    generateProgression (empty, config);
    EXPECT_TRUE (empty.empty());

    auto allLocked = a;
    for (auto& s : allLocked)
        s.locked = true, s.slotIndex = 40;
    generateProgression (allLocked, config);
    for (size_t k = 0; k < a.size(); ++k)
    {
        EXPECT_EQ (allLocked[k].slotIndex, static_cast<int> (k));
        EXPECT_EQ (chordSymbol (allLocked[k], false), chordSymbol (a[k], false));
    }
}

TEST (ProgressionGenerator, RerollChangesOneChordAndIgnoresBadIndices)
{
    auto config = cMajor (5, 2, 0.5f, 4);
    auto slots = evenSlots (4, 4.0);
    generateProgression (slots, config);
    const auto before = slots;

    rerollSlot (slots, -1, config);
    rerollSlot (slots, 4, config);
    EXPECT_EQ (symbols (slots), symbols (before));

    rerollSlot (slots, 2, config);
    EXPECT_NE (chordSymbol (slots[2], false), chordSymbol (before[2], false));
    for (int k : {0, 1, 3})
        EXPECT_EQ (chordSymbol (slots[static_cast<size_t> (k)], false),
                   chordSymbol (before[static_cast<size_t> (k)], false));
}

TEST (ProgressionGenerator, MutationChangesAFewUnlockedSlotsAndEmptiesTheirNotes)
{
    for (uint32_t seed = 1; seed <= 30; ++seed)
    {
        auto config = cMajor (seed, 3, 0.6f, 8);
        auto slots = evenSlots (8, 4.0);
        generateProgression (slots, config);
        for (auto& s : slots)
            s.notes.push_back ({48, 90, 0.0, true});
        slots[0].locked = slots[5].locked = true;
        const auto before = slots;

        mutateProgression (slots, config);
        int changed = 0;
        for (size_t k = 0; k < slots.size(); ++k)
        {
            const bool same = chordSymbol (slots[k], false) == chordSymbol (before[k], false);
            if (slots[k].notes.empty())
                ++changed;
            else
                EXPECT_TRUE (same) << "a slot that keeps its notes keeps its chord";
        }
        EXPECT_FALSE (slots[0].notes.empty());
        EXPECT_FALSE (slots[5].notes.empty());
        EXPECT_EQ (changed, 2) << "six unlocked slots: 6 / 4 + 1 changes";
    }

    auto allLocked = evenSlots (3, 4.0);
    for (auto& s : allLocked)
        s.locked = true, s.notes.push_back ({48, 90, 0.0, true});
    mutateProgression (allLocked, cMajor (1, 0, 0.5f, 3));
    for (const auto& s : allLocked)
        EXPECT_EQ (s.notes.size(), 1u);
}
