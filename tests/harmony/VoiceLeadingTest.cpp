/*
 * Checks how chords become notes: which tones a chord contributes, where its bass sits, and how
 * whole progressions are voiced. chordTones and chooseBassNote are tested alone against tables of
 * expected values. voiceProgression works in place and fills each slot's notes, with the bass
 * first and the upper voices after it in ascending order. The lock test needs a realistic
 * progression, so it builds a timeline and generates chords before voicing them.
 */
#include "harmony/VoiceLeading.h"

#include "harmony/ChordTables.h"
#include "harmony/ProgressionGenerator.h"
#include "harmony/SlotTimeline.h"

#include "HarmonyTestSupport.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using tolva::kavel::test::slotAt;

namespace
{
// Holds the rules shared by voicings of any chord: one flagged bass note at index 0, then at least
// three unflagged upper voices. The size assertion comes first because the lines after it index
// into the notes.
void expectVoicedInRange (const ChordSlot& s)
{
    ASSERT_GE (s.notes.size(), 4u);
    EXPECT_TRUE (s.notes[0].b);
    // Both sides are reduced to a pitch class, so the octave of the bass plays no part in the
    // comparison.
    EXPECT_EQ (normalisePc (s.notes[0].n), normalisePc (s.bassPc)) << "the bass plays bassPc";
    const int lowest = s.notes[1].n;
    for (size_t k = 1; k < s.notes.size(); ++k)
    {
        EXPECT_FALSE (s.notes[k].b);
        EXPECT_GE (s.notes[k].n, lowestVoicedNote);
        EXPECT_LE (s.notes[k].n, highestVoicedNote);
        if (k > 1)
        {
            EXPECT_GT (s.notes[k].n, s.notes[k - 1].n) << "voices ascend";
        }
    }
    // Every pitch class has a bass note at least seven below a voicing that starts at 52 or higher.
    EXPECT_LE (s.notes[0].n, lowest - 7);
    EXPECT_GE (s.notes[0].n, 28);
}
} // namespace

TEST (VoiceLeading, ChordTonesLeaveTheRootOutOfExtendedChords)
{
    // Tones are pitch classes in chord order, not sorted: for Dmaj9, 2 + 4, 7, 11 and 14 give 6,
    // 9, 1 and 4 modulo 12. Four-note chords keep their root, larger ones drop it, and Am11 also
    // goes without its eleventh, D. A root of -1 wraps to 11.
    struct Row
    {
        int root, quality;
        std::vector<int> tones;
    };
    const std::vector<Row> rows{
        {0, 0, {0, 4, 7}},      {0, 9, {0, 4, 7, 10}}, {2, 14, {6, 9, 1, 4}}, // Dmaj9: F#, A, C#, E and no D
        {9, 17, {0, 4, 7, 11}},                                               // Am11: third, fifth, seventh, ninth
        {0, 19, {4, 7, 11, 6}}, {0, 6, {0, 7, 0}},                            // open fifth: root, fifth, root
        {-1, 1, {11, 2, 6}},
    };
    for (const auto& r : rows)
    {
        const auto tones = chordTones (slotAt (0, 4, r.root, r.quality));
        EXPECT_EQ (tones, r.tones) << "root " << r.root << " quality " << r.quality;
    }
}

TEST (VoiceLeading, BassNoteSitsUnderTheVoicingNearItsTarget)
{
    struct Row
    {
        int pc, lowest;
        float spread;
        int bass;
    };
    // The ceiling is seven semitones under the lowest voice, and the nearest candidate to the
    // target wins: for E under 52 with target 37, 40 is closer than 28. With the lowest voice at
    // 40, results 34 and 38 exceed the ceiling of 33, so the seven-semitone distance does not hold
    // for voicings that low.
    const std::vector<Row> rows{
        {0, 60, 0.62f, 48},                      // target 46, candidates 36 and 48
        {-1, 60, 0.62f, 47},                     // B: 35 or 47; 59 is above the ceiling 53
        {4, 52, 1.0f, 40},                       // spread 1 lowers the target to 37
        {2, 52, 0.0f, 38},   {6, 61, 0.34f, 42}, // 42 and 54 lie equally far from 48: the lower wins
        {10, 40, 0.0f, 34},                      // nothing fits under 33: fallbacks
        {5, 40, 0.0f, 29},   {2, 40, 0.0f, 38},
    };
    for (const auto& r : rows)
        EXPECT_EQ (chooseBassNote (r.pc, r.lowest, r.spread), r.bass) << "pc " << r.pc << " lowest " << r.lowest;
}

TEST (VoiceLeading, CMajorIsVoicedInRangeWithoutSemitoneClashes)
{
    Progression p{slotAt (0, 4, 0, 0)};
    voiceProgression (p, 0.62f);
    expectVoicedInRange (p[0]);
    ASSERT_EQ (p[0].notes.size(), 4u);
    EXPECT_EQ (normalisePc (p[0].notes[0].n), 0);
    EXPECT_EQ (p[0].notes[0].v, 92);
    // Starts at 2 to compare upper voices with each other; the step from the bass to the first
    // voice is not part of this check.
    for (size_t k = 2; k < p[0].notes.size(); ++k)
        EXPECT_GT (p[0].notes[k].n - p[0].notes[k - 1].n, 1);
}

TEST (VoiceLeading, SpreadWidensTheVoicing)
{
    auto span = [] (float spread)
    {
        Progression p{slotAt (0, 4, 0, 7)};
        voiceProgression (p, spread);
        // Measured from the lowest upper voice to the top, leaving out the bass, which spread
        // moves as well.
        return p[0].notes.back().n - p[0].notes[1].n;
    };
    // Targets: a span of 9.5 semitones at spread 0, 21 at spread 1.
    EXPECT_LT (span (0.0f), span (1.0f));
    // Chord tones fall on fixed pitches, so the voicing can miss the target of 21 slightly; 19
    // allows two semitones.
    EXPECT_GE (span (1.0f), 19);
}

TEST (VoiceLeading, EveryChordOfEveryRootStaysInRange)
{
    for (int quality = 0; quality < numChordQualities; ++quality)
        for (int root = 0; root < 12; ++root)
            for (float spread : {0.0f, 0.5f, 1.0f})
            {
                auto s = slotAt (0, 4, root, quality);
                // Puts the fifth in the bass, so a voicing that simply played the root there would
                // fail the bassPc check.
                s.bassPc = (root + 7) % 12;
                Progression p{s};
                voiceProgression (p, spread);
                SCOPED_TRACE (testing::Message() << "root " << root << " quality " << quality);
                expectVoicedInRange (p[0]);
                if (chordIntervals (quality).size() > 4)
                {
                    for (size_t k = 1; k < p[0].notes.size(); ++k)
                        EXPECT_NE (normalisePc (p[0].notes[k].n), root) << "no root in the upper voices";
                }
            }
}

TEST (VoiceLeading, LockedVoicingsStayAndNeighboursLeadToThem)
{
    HarmonyConfig config;
    config.seed = 17;
    config.lengthBars = 8;
    config.phrasingIdx = 0;
    auto slots = buildSlotTimeline ({}, config);
    generateProgression (slots, config);
    // This unlocked voicing is the baseline for the distance comparison at the end, so the locks
    // are set on copies.
    voiceProgression (slots, 0.5f);

    auto locked = slots;
    locked[3].locked = true;
    locked[3].notes = {{43, 92, 0.0, true}, {55, 80, 0.0, false}, {62, 80, 0.0, false}, {71, 80, 0.0, false}};
    auto unlockedNoNotes = locked;
    unlockedNoNotes[5].locked = true;
    // Locked but without notes: the lock protects the chord, yet the slot still has to receive a
    // voicing.
    unlockedNoNotes[5].notes.clear();

    voiceProgression (unlockedNoNotes, 0.5f);
    EXPECT_EQ (unlockedNoNotes[3].notes.size(), 4u);
    EXPECT_EQ (unlockedNoNotes[3].notes[1].n, 55) << "a locked voicing stays exactly";
    EXPECT_EQ (unlockedNoNotes[3].notes[3].n, 71);
    EXPECT_FALSE (unlockedNoNotes[5].notes.empty()) << "a locked slot without notes is voiced";

    // The slot before the locked one is pulled toward it: it moves no further from the locked
    // voicing than the voicing made without the lock.
    auto distanceTo = [] (const ChordSlot& from, const std::vector<int>& target)
    {
        // Adds up, for each target note, the distance to the nearest upper voice. Voices 52, 60,
        // 67 against 55, 62, 71 give 3 + 2 + 4 = 9.
        int sum = 0;
        for (int t : target)
        {
            int best = 127;
            for (size_t k = 1; k < from.notes.size(); ++k)
                best = std::min (best, std::abs (from.notes[k].n - t));
            sum += best;
        }
        return sum;
    };
    const std::vector<int> target{55, 62, 71};
    // Equality is allowed, since the baseline may already lie as close as the chord permits.
    EXPECT_LE (distanceTo (unlockedNoNotes[2], target), distanceTo (slots[2], target));
}
