/*
 * Checks the chord and scale lookups against values written out by hand: quality names and
 * intervals, moods and their scales, scale notes, flat or sharp spelling, and the symbols and
 * descriptions made from a slot. Key, scale and mood travel together as arguments; scale 0 leaves
 * the choice to the mood, while 1 to 5 name a scale outright. The symbol and description tests
 * combine these lookups, joining a root name, a quality suffix and a slash bass. Out-of-range
 * indices are passed on purpose and have fixed answers.
 */
#include "harmony/ChordTables.h"

#include "HarmonyTestSupport.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using tolva::kavel::test::slotAt;

TEST (ChordTables, EveryQualityHasItsNameSuffixAndIntervals)
{
    struct Row
    {
        int idx;
        const char* name;
        const char* suffix;
        std::vector<int> intervals;
    };
    // Intervals are semitones above the root and may pass the octave: a ninth is 14, an eleventh
    // 17, and the open fifth adds the octave as 12.
    const std::vector<Row> rows{
        {0, "Major", "", {0, 4, 7}},
        {1, "Minor (m)", "m", {0, 3, 7}},
        {2, "Diminished (dim)", "dim", {0, 3, 6}},
        {3, "Augmented (aug)", "aug", {0, 4, 8}},
        {4, "Suspended 2nd (sus2)", "sus2", {0, 2, 7}},
        {5, "Suspended 4th (sus4)", "sus4", {0, 5, 7}},
        {6, "Open 5th (5)", "5", {0, 7, 12}},
        {7, "Major 7th (maj7)", "maj7", {0, 4, 7, 11}},
        {8, "Minor 7th (m7)", "m7", {0, 3, 7, 10}},
        {9, "Dominant 7th (7)", "7", {0, 4, 7, 10}},
        {10, "Half-Diminished (m7b5)", "m7b5", {0, 3, 6, 10}},
        {11, "Diminished 7th (dim7)", "dim7", {0, 3, 6, 9}},
        {12, "Major add9", "add9", {0, 4, 7, 14}},
        {13, "Minor add9", "m(add9)", {0, 3, 7, 14}},
        {14, "Major 9th (maj9)", "maj9", {0, 4, 7, 11, 14}},
        {15, "Minor 9th (m9)", "m9", {0, 3, 7, 10, 14}},
        {16, "Dominant 9th (9)", "9", {0, 4, 7, 10, 14}},
        {17, "Minor 11th (m11)", "m11", {0, 3, 7, 10, 14, 17}},
        {18, "Dominant 7sus4", "7sus4", {0, 5, 7, 10}},
        {19, "Lydian maj7#11", "maj7#11", {0, 4, 7, 11, 18}},
        // Outside the table: the Major row.
        {20, "Major", "", {0, 4, 7}},
        {-3, "Major", "", {0, 4, 7}},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.idx);
        EXPECT_EQ (qualityName (r.idx), r.name);
        EXPECT_EQ (qualitySuffix (r.idx), r.suffix);
        EXPECT_EQ (chordIntervals (r.idx), r.intervals);
    }
}

TEST (ChordTables, MoodsNameTheirScale)
{
    const std::vector<std::pair<const char*, int>> moods{
        {"Nostalgic / Lo-Fi", 1},         {"Dark / Cinematic", 2},   {"Uplifting / Indie", 1},
        {"Neo-Soul / Lush", 3},           {"Dreamy / Synthwave", 5}, {"Melancholic / Ambient", 2},
        {"Jazz / Late-Night Lounge", 1},  {"Deep House / Club", 3},  {"Gospel / Soulful R&B", 1},
        {"Epic / Orchestral Trailer", 2}, {"Tense / Cyberpunk", 4},  {"Bossa / Warm Acoustic", 1},
    };
    for (int m = 0; m < 12; ++m)
    {
        EXPECT_EQ (moodName (m), moods[static_cast<size_t> (m)].first);
        EXPECT_EQ (scaleForMood (0, m), moods[static_cast<size_t> (m)].second);
        EXPECT_EQ (scaleForMood (5, m), 5) << "an explicit scale wins over the mood";
    }
    // Index 12 is one past the last mood and answers as mood 0 does, in name and in scale; -1
    // gives mood 0's scale too.
    EXPECT_EQ (moodName (12), "Nostalgic / Lo-Fi");
    EXPECT_EQ (scaleForMood (0, 12), 1);
    EXPECT_EQ (scaleForMood (0, -1), 1);
}

TEST (ChordTables, ScalesGiveTheirPitchClassesFromTheKey)
{
    using Pcs = ScalePcs;
    EXPECT_EQ (scalePitchClasses (0, 1, 0), (Pcs{0, 2, 4, 5, 7, 9, 11}));
    // The list runs in scale order from the key and wraps at 12, so it is not sorted: the third of
    // A minor is 9 + 3 = 12, which becomes 0.
    EXPECT_EQ (scalePitchClasses (9, 2, 0), (Pcs{9, 11, 0, 2, 4, 5, 7})); // A minor
    EXPECT_EQ (scalePitchClasses (2, 3, 0), (Pcs{2, 4, 5, 7, 9, 11, 0})); // D Dorian
    EXPECT_EQ (scalePitchClasses (4, 4, 0), (Pcs{4, 5, 7, 9, 11, 0, 2})); // E Phrygian
    EXPECT_EQ (scalePitchClasses (5, 5, 0), (Pcs{5, 7, 9, 11, 0, 2, 4})); // F Lydian
    EXPECT_EQ (scalePitchClasses (0, 0, 10), (Pcs{0, 1, 3, 5, 7, 8, 10})) << "mood 10 is Phrygian";
    // Mood 3 would choose scale 3, so a Major result shows that an unknown scale does not fall
    // back to the mood.
    EXPECT_EQ (scalePitchClasses (0, 9, 3), (Pcs{0, 2, 4, 5, 7, 9, 11})) << "unknown scale is Major";
}

TEST (ChordTables, FlatSpellingFollowsKeyAndScale)
{
    EXPECT_TRUE (keyUsesFlats (2, 3, 0));  // D Dorian
    EXPECT_FALSE (keyUsesFlats (2, 1, 0)); // D Major
    // Mood 1 turns scale 0 into scale 2, minor; the next line keeps the mood but names a scale,
    // and the flats go.
    EXPECT_TRUE (keyUsesFlats (0, 0, 1));  // C, minor by the mood
    EXPECT_FALSE (keyUsesFlats (0, 5, 1)); // C Lydian
    for (int scale = 0; scale <= 5; ++scale)
    {
        EXPECT_TRUE (keyUsesFlats (5, scale, 0)) << "F always spells with flats";
        EXPECT_FALSE (keyUsesFlats (9, scale, 1)) << "A never does";
    }
    EXPECT_FALSE (keyUsesFlats (-1, 2, 0));
    EXPECT_FALSE (keyUsesFlats (13, 2, 0));
}

TEST (ChordTables, ChordSymbolsSpellRootSuffixAndSlashBass)
{
    struct Row
    {
        int root, quality, bass;
        bool flats;
        const char* symbol;
    };
    // Roots and basses are compared modulo 12: root -1 becomes 11 and equals bass 11, and bass 15
    // becomes 3 and equals root 3, so neither symbol gets a slash.
    const std::vector<Row> rows{
        {2, 14, 2, false, "Dmaj9"}, {10, 8, 5, true, "Bbm7/F"},    {8, 0, 8, false, "G#"},
        {-1, 0, 11, false, "B"},    {1, 13, 1, true, "Dbm(add9)"}, {0, 19, 7, false, "Cmaj7#11/G"},
        {3, 17, 15, true, "Ebm11"},
    };
    for (const auto& r : rows)
    {
        auto s = slotAt (0, 4, r.root, r.quality);
        s.bassPc = r.bass;
        EXPECT_EQ (chordSymbol (s, r.flats), r.symbol);
    }
}

TEST (ChordTables, ChordDescCarriesLongNameRootNoteAndLock)
{
    auto s = slotAt (0, 4, 10, 8);
    s.bassPc = 5;
    s.locked = true;
    const auto d = chordDescForSlot (s, true);
    EXPECT_EQ (d.rootPc, 10);
    // The root note lies in the octave from 48, here 48 + 10, and the bass has no part in it.
    EXPECT_EQ (d.rootNote, 58);
    EXPECT_EQ (d.quality, "Minor 7th (m7)");
    EXPECT_EQ (d.name, "Bbm7/F");
    EXPECT_EQ (d.intervals, (std::vector<int>{0, 3, 7, 10}));
    EXPECT_TRUE (d.locked);

    const ChordDesc fresh;
    EXPECT_EQ (fresh.name, "Dmaj9");
    EXPECT_EQ (fresh.rootNote, 50);
    // The default description has a sixth interval, 19, a fifth above the octave, which the
    // table's maj9 row lacks.
    EXPECT_EQ (fresh.intervals, (std::vector<int>{0, 4, 7, 11, 14, 19}));
}
