/*
 * Renders voiced chord slots into flat lists of timed notes with renderPerformance and checks them
 * against hand-walked patterns, range limits and ordering rules. The local helpers build settings
 * and slots, then split the result by note kind so that chord, bass and top line can be judged
 * apart. Exact expectations depend on the seed, since one random stream feeds the pattern choice,
 * rests and velocities in a fixed order. The later tests cover the scale, energy and swing
 * helpers, the note sort, and applySpiceShaping, which edits a rendered list afterwards.
 */
#include "harmony/PerformanceRenderer.h"

#include "harmony/Humanizer.h"
#include "harmony/ProgressionGenerator.h"
#include "harmony/SlotTimeline.h"
#include "harmony/VoiceLeading.h"

#include "HarmonyTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

using namespace tolva::kavel;
using tolva::kavel::test::voicedSlot;

namespace
{
// One bar, 120 BPM (1 ms = 0.002 beat), C major, flat energy, no swing or jitter spread beyond 1.
PerformanceSettings oneBar (int playStyle, float motion, float feel = 0.0f)
{
    // Fields not set here keep their defaults. The seed 1337 tests rely on that, because they
    // never set perfSeed themselves.
    PerformanceSettings p;
    p.playStyleIdx = playStyle;
    p.motion = motion;
    p.feel = feel;
    p.lengthBars = 1;
    p.bpm = 120.0;
    p.keyPc = 0;
    p.scaleIdx = 1;
    return p;
}

// One slot fills the whole bar, so a note that rings to the slot end lasts 4 - start - 0.02 beats.
Progression cMaj7Bar()
{
    return {voicedSlot (0, 4, 40, {60, 64, 67, 71})};
}

// Copies matching notes in their existing order, so a sorted render stays sorted and callers may
// index the result by time.
std::vector<PerformedNote> ofKind (const std::vector<PerformedNote>& notes, int kind)
{
    std::vector<PerformedNote> out;
    std::copy_if (notes.begin(), notes.end(), std::back_inserter (out),
                  [kind] (const PerformedNote& n) { return n.kind == kind; });
    return out;
}

// Notes struck together collapse into one entry. The values are compared as exact doubles, which
// suits patterns on quarter beats with feel 0 but not rolled or swung notes.
std::set<double> startsOf (const std::vector<PerformedNote>& notes)
{
    std::set<double> s;
    for (const auto& n : notes)
        s.insert (n.start);
    return s;
}

// Humanizing comes last because it tells bass, inner and top voices apart by their place in the
// voiced chord.
Progression generated (uint32_t seed, int bars, int phrasing)
{
    HarmonyConfig c;
    c.seed = seed;
    c.lengthBars = bars;
    c.phrasingIdx = phrasing;
    c.spice = 0.8f;
    auto slots = buildSlotTimeline ({}, c);
    generateProgression (slots, c);
    voiceProgression (slots, c.spread);
    humanizeProgression (slots, c);
    return slots;
}

// Compares doubles without a tolerance and in list order, so two renders count as the same only if
// every draw and every sum agreed.
bool sameNotes (const std::vector<PerformedNote>& a, const std::vector<PerformedNote>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].n != b[k].n || a[k].v != b[k].v || a[k].start != b[k].start || a[k].duration != b[k].duration
            || a[k].kind != b[k].kind || a[k].slot != b[k].slot)
            return false;
    return true;
}
} // namespace

// perfSeed 1337 seeds MT19937 with 1337 ^ 0x051F15E5; its first outputs (independent
// implementation) 3237471812, 2762916701, 378401500 give autoPattern 3 (Dyad Roll), strum
// pattern 2 and stab pattern 1.
TEST (PerformanceRenderer, Seed1337BrokenRollPlaysTheDyadRollWalkedByHand)
{
    // Draws after the three pattern words: bass velocity 0.9479 -> 89; Dyad Roll S = 0 1 3 2
    // (0.4597 keeps the order); rhythm R2 (word mod 3 = 2): 0.5 0.25 0.25 1.0; steps: j1 dyad
    // (0.465 < 0.52), j2 plain, j3 rest (0.1446 < 0.145), j4 dyad, j5 dyad, j6 dyad, j7 plain;
    // then one velocity draw per sounding note.
    const auto notes = renderPerformance (cMaj7Bar(), oneBar (1, 0.5f));
    struct Expected
    {
        int n, v;
        double start, duration;
        int kind;
    };
    // The rhythm puts the steps at 0, 0.5, 0.75, 1.0 (the rest), 2.0, 2.5, 2.75 and 3.0. A dyad
    // adds the next chord tone 0.007 beat later and wraps past the top: step j6 plays 71 at 2.75,
    // then 60 at 2.757.
    const std::vector<Expected> expected{
        {40, 89, 0.0, 3.98, kindBass},     {60, 83, 0.0, 3.98, kindChord},    {64, 72, 0.5, 3.48, kindChord},
        {67, 64, 0.507, 3.473, kindChord}, {71, 71, 0.75, 3.23, kindChord},   {60, 71, 2.0, 1.98, kindChord},
        {64, 65, 2.007, 1.973, kindChord}, {64, 71, 2.5, 1.48, kindChord},    {67, 65, 2.507, 1.473, kindChord},
        {71, 71, 2.75, 1.23, kindChord},   {60, 66, 2.757, 1.223, kindChord}, {67, 72, 3.0, 0.98, kindChord},
    };
    // Stops the test on a size mismatch, since the loop below indexes both lists with the same k.
    ASSERT_EQ (notes.size(), expected.size());
    for (size_t k = 0; k < notes.size(); ++k)
    {
        SCOPED_TRACE (k);
        EXPECT_EQ (notes[k].n, expected[k].n);
        EXPECT_EQ (notes[k].v, expected[k].v);
        EXPECT_NEAR (notes[k].start, expected[k].start, 1e-9);
        EXPECT_NEAR (notes[k].duration, expected[k].duration, 1e-9);
        EXPECT_EQ (notes[k].kind, expected[k].kind);
        EXPECT_EQ (notes[k].slot, 0);
    }
}

TEST (PerformanceRenderer, Seed1337StrumsPattern2AndStabsPattern1)
{
    const auto strum = ofKind (renderPerformance (cMaj7Bar(), oneBar (2, 1.0f)), kindChord);
    // Pattern 2: down 0, up 1.5, down 2.0, up 3.25, down 3.75; each stroke rolls 6 ms per note.
    std::set<double> strokeStarts;
    // Only the first note of a stroke sits on the quarter-beat grid. The others follow at 0.012
    // beat each, at most 0.036 for four notes, so the filter leaves one start per stroke.
    for (const auto& n : strum)
        if (std::abs (n.start - std::round (n.start * 4.0) / 4.0) < 1e-9)
            strokeStarts.insert (n.start);
    EXPECT_EQ (strokeStarts, (std::set<double>{0.0, 1.5, 2.0, 3.25, 3.75}));
    for (const auto& n : strum)
        if (n.start == 1.5)
        {
            EXPECT_EQ (n.n, 71) << "an up stroke starts on the top note";
        }
    // Five strokes with all four chord notes in each.
    EXPECT_EQ (strum.size(), 20u);

    const auto stabs = ofKind (renderPerformance (cMaj7Bar(), oneBar (3, 1.0f)), kindChord);
    // Pattern 1: (0 0.9) (1.25 0.35) (1.75 0.65) (3.0 0.7); feel 0 puts every note on the stab.
    EXPECT_EQ (startsOf (stabs), (std::set<double>{0.0, 1.25, 1.75, 3.0}));
    for (const auto& n : stabs)
    {
        // Stabs are cut to their pattern length and do not ring to the slot end: the one at 1.25
        // stops at 1.6, before the next at 1.75.
        const double expected = n.start == 0.0 ? 0.9 : n.start == 1.25 ? 0.35 : n.start == 1.75 ? 0.65 : 0.7;
        EXPECT_NEAR (n.duration, expected, 1e-12);
    }
}

TEST (PerformanceRenderer, ResultsStayInTheirRangesForEverySetting)
{
    // Sixteen bars of slots, matching the lengthBars and the 64-beat loop used below.
    const auto slots = generated (21, 16, 3);
    for (int style = 0; style <= 5; ++style)
        for (int arp = 0; arp <= 6; ++arp)
            for (int bass = 0; bass <= 3; ++bass)
                for (int top = 0; top <= 3; ++top)
                {
                    PerformanceSettings p;
                    p.playStyleIdx = style;
                    p.arpPatternIdx = arp;
                    p.bassStyleIdx = bass;
                    p.toplineIdx = top;
                    // The remaining settings are derived from the loop indices, so every arc,
                    // octave shifts from -2 to 2, and several motion and feel levels are visited
                    // without more nested loops.
                    p.energyArcIdx = (style + arp + bass + top) % 5;
                    p.octaveShift = (style + arp) % 5 - 2;
                    p.motion = static_cast<float> ((arp + bass) % 4) / 3.0f;
                    p.feel = static_cast<float> ((style + top) % 3) / 2.0f;
                    p.lengthBars = 16;
                    const double loop = 64.0;
                    const auto notes = renderPerformance (slots, p);
                    ASSERT_FALSE (notes.empty());
                    SCOPED_TRACE (testing::Message() << style << " " << arp << " " << bass << " " << top);
                    for (size_t k = 0; k < notes.size(); ++k)
                    {
                        const auto& n = notes[k];
                        EXPECT_GE (n.v, 28);
                        EXPECT_LE (n.v, 122);
                        EXPECT_GE (n.n, 24);
                        EXPECT_LE (n.n, 108);
                        EXPECT_GE (n.start, 0.0);
                        EXPECT_LE (n.start, loop - 0.03);
                        // A note must end at least 0.005 beat before the loop end, at 63.995. One
                        // that starts within the last 0.045 beat is allowed 0.01 more, so it may
                        // reach 64.005.
                        EXPECT_LE (n.start + n.duration, loop - 0.005 + 1e-9 + (n.start > loop - 0.045 ? 0.01 : 0.0));
                        if (k > 0)
                        {
                            const auto& prev = notes[k - 1];
                            // Starts are rounded to a millionth of a beat before comparing,
                            // because the sort works on a quantised start. Raw doubles could make
                            // two notes of one bucket look out of order.
                            const auto a = std::llround (prev.start * 1e6), b = std::llround (n.start * 1e6);
                            EXPECT_TRUE (a < b || (a == b && prev.n <= n.n)) << "ordered by start, then pitch";
                        }
                    }
                }
}

TEST (PerformanceRenderer, SameInputsRenderTheSameNotesAndEmptySlotsDrawNothing)
{
    const auto slots = generated (8, 8, 1);
    PerformanceSettings p;
    p.playStyleIdx = 5;
    p.toplineIdx = 2;
    p.perfSeed = 0; // an ordinary seed
    p.lengthBars = 8;
    EXPECT_TRUE (sameNotes (renderPerformance (slots, p), renderPerformance (slots, p)));
    EXPECT_TRUE (renderPerformance ({}, p).empty());

    // The first slot is shortened to two beats so that it ends where the empty one begins. Both
    // renders share a seed, so a random draw spent on the empty slot would shift whatever is drawn
    // after it.
    auto withEmpty = cMaj7Bar();
    withEmpty.push_back (voicedSlot (2, 2, 40, {}));
    withEmpty[0].durationBeats = 2;
    // voicedSlot puts a bass note in even when the upper list is empty, so the notes have to be
    // cleared by hand.
    withEmpty[1].notes.clear();
    auto alone = withEmpty;
    alone.pop_back();
    auto q = oneBar (1, 0.6f, 0.4f);
    q.toplineIdx = 3;
    EXPECT_TRUE (sameNotes (renderPerformance (withEmpty, q), renderPerformance (alone, q)));
}

TEST (PerformanceRenderer, OctaveShiftFoldsNotesBackIntoRange)
{
    auto low = oneBar (0, 0.5f);
    // Notes are moved by whole octaves to keep their pitch class: 4 becomes 16, then 28. Clamping
    // to the lower limit would give 24, a different note.
    low.octaveShift = -2;
    const auto lowBass = ofKind (renderPerformance ({voicedSlot (0, 4, 28, {60, 64, 67})}, low), kindBass);
    ASSERT_EQ (lowBass.size(), 1u);
    EXPECT_EQ (lowBass[0].n, 28) << "28 - 24 = 4, raised by two octaves";

    auto high = oneBar (0, 0.5f);
    high.octaveShift = 2;
    const auto highBass = ofKind (renderPerformance ({voicedSlot (0, 4, 96, {60, 64, 67})}, high), kindBass);
    ASSERT_EQ (highBass.size(), 1u);
    EXPECT_EQ (highBass[0].n, 108) << "96 + 24 = 120, lowered by one octave";
}

TEST (PerformanceRenderer, BassStylesShapeTheBassLine)
{
    // Style 3 repeats the bass every 1.5 beats here. The three slots have different lengths to
    // show that the pulse restarts with each slot.
    auto pulse = oneBar (0, 0.5f);
    pulse.bassStyleIdx = 3;
    pulse.lengthBars = 2;
    const auto two = ofKind (
        renderPerformance (
            {voicedSlot (0, 2, 40, {60, 64}), voicedSlot (2, 1, 40, {60, 64}), voicedSlot (3, 5, 40, {60, 64})}, pulse),
        kindBass);
    ASSERT_GE (two.size(), 3u);
    EXPECT_DOUBLE_EQ (two[0].start, 0.0);
    EXPECT_DOUBLE_EQ (two[1].start, 1.5);
    EXPECT_NEAR (two[1].duration, 0.425, 1e-12) << "(2 - 1.5) x 0.85";
    EXPECT_DOUBLE_EQ (two[2].start, 2.0) << "a one-beat slot plays a single pulse";
    EXPECT_DOUBLE_EQ (two[3].start, 3.0);

    auto walking = oneBar (0, 0.5f);
    walking.bassStyleIdx = 2;
    walking.lengthBars = 2;
    // Slot 0 (bass 40) walks up to 52: a = 1 (four beats, motion below 0.6), approach one scale step
    // below 52, which is D (51 is not in C major). Slot 1 walks back to slot 0: one step above 40.
    const auto walk = ofKind (
        renderPerformance ({voicedSlot (0, 4, 40, {60, 64}), voicedSlot (4, 4, 52, {60, 64})}, walking), kindBass);
    ASSERT_EQ (walk.size(), 4u);
    // The main note gives up its last beat to the approach note, which then sounds from beat 3
    // until 0.02 before the next slot.
    EXPECT_NEAR (walk[0].duration, 4 - 1 - 0.02, 1e-12);
    EXPECT_EQ (walk[1].n, 50);
    EXPECT_DOUBLE_EQ (walk[1].start, 3.0);
    EXPECT_NEAR (walk[1].duration, 0.98, 1e-12);
    EXPECT_EQ (walk[2].n, 52);
    // The target 40 lies below 52, so the approach comes from above: the next C major note over 40
    // is F, 41.
    EXPECT_EQ (walk[3].n, 41) << "the last slot leads into the first";
    EXPECT_DOUBLE_EQ (walk[3].start, 7.0);
    // With the same bass in both slots there is nowhere to walk, so no approach is added and each
    // note keeps its full 4 - 0.02 beats.
    const auto same = ofKind (
        renderPerformance ({voicedSlot (0, 4, 40, {60, 64}), voicedSlot (4, 4, 40, {60, 64})}, walking), kindBass);
    ASSERT_EQ (same.size(), 2u);
    EXPECT_NEAR (same[1].duration, 3.98, 1e-12);

    auto pedal = oneBar (0, 0.5f);
    // The pedal follows the key and not the chord, so the slot's own bass 40 does not appear in
    // the result.
    pedal.bassStyleIdx = 1;
    pedal.keyPc = 10; // tonic 10: 46 is above 45, so 34
    const auto ped = ofKind (renderPerformance (cMaj7Bar(), pedal), kindBass);
    ASSERT_EQ (ped.size(), 1u);
    EXPECT_EQ (ped[0].n, 34);
}

TEST (PerformanceRenderer, StrumsAndStabsCoverTheFirstFourBeatsAndThinOutWithLowMotion)
{
    auto settings = oneBar (2, 1.0f);
    settings.lengthBars = 2;
    // The slot is twice as long as the strum and stab patterns, which separates where the strokes
    // stop from how long the last one rings.
    const Progression eight{voicedSlot (0, 8, 40, {60, 64, 67})};
    const auto strum = ofKind (renderPerformance (eight, settings), kindChord);
    // Finds the note that starts last and where it ends. The ring stops 0.03 beat before the slot
    // end, not 0.02 as for the bass and the broken roll.
    double latest = 0.0, ringsTo = 0.0;
    for (const auto& n : strum)
        if (n.start > latest)
            latest = n.start, ringsTo = n.start + n.duration;
    EXPECT_LT (latest, 4.0);
    EXPECT_NEAR (ringsTo, 8.0 - 0.03, 1e-9) << "the last stroke rings to the slot end";

    const auto strokes = [] (const std::vector<PerformedNote>& notes)
    {
        std::set<double> s;
        for (const auto& n : notes)
            if (std::abs (n.start * 4.0 - std::round (n.start * 4.0)) < 1e-9)
                s.insert (n.start);
        return s;
    };
    // Strokes count from 0, so the even ones in 0, 1.5, 2.0, 3.25, 3.75 are 0, 2.0 and 3.75. The
    // last of these is the fifth stroke and is dropped as well.
    EXPECT_EQ (strokes (ofKind (renderPerformance (cMaj7Bar(), oneBar (2, 0.2f)), kindChord)),
               (std::set<double>{0.0, 2.0}))
        << "motion below 0.25 keeps the even strokes before the fifth";
    EXPECT_EQ (strokes (ofKind (renderPerformance (cMaj7Bar(), oneBar (2, 0.4f)), kindChord)),
               (std::set<double>{0.0, 1.5, 2.0, 3.25}))
        << "motion below 0.5 stops before the fifth stroke";

    settings.playStyleIdx = 3;
    const auto stabs = ofKind (renderPerformance (eight, settings), kindChord);
    // The last stab starts at 3.0 and ends at 3.7, although the slot runs on to beat 8.
    EXPECT_NEAR (stabs.back().duration, 0.7, 1e-12) << "stabs keep their pattern lengths";
    // Low motion thins stabs too: two of the pattern's four remain.
    EXPECT_EQ (startsOf (ofKind (renderPerformance (cMaj7Bar(), oneBar (3, 0.2f)), kindChord)).size(), 2u);
}

TEST (PerformanceRenderer, BreathingPicksAStylePerSlot)
{
    // A slot start and a motion, with the play style expected for them. Start 12 is the fourth bar
    // of its group, where motion 0.5 gives style 2 and 0.4 gives style 1.
    struct Row
    {
        double start;
        float motion;
        int style;
    };
    // Flat energy 0.96: bar of the group of four decides.
    const std::vector<Row> rows{
        {0, 0.6f, 1}, {0, 0.5f, 0}, {4, 0.6f, 4}, {8, 0.5f, 1}, {12, 0.5f, 2}, {12, 0.4f, 1},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE (testing::Message() << "start " << r.start << " motion " << r.motion);
        auto breathing = oneBar (5, r.motion, 0.3f);
        // Four bars make the loop 16 beats long, so the slot that starts at 12 still fits inside
        // it.
        breathing.lengthBars = 4;
        // The two renders differ only in playStyleIdx. They can match exactly only if choosing the
        // style leaves the random stream as the direct setting would.
        auto direct = breathing;
        direct.playStyleIdx = r.style;
        const Progression slot{voicedSlot (r.start, 4, 40, {60, 64, 67})};
        EXPECT_TRUE (sameNotes (renderPerformance (slot, breathing), renderPerformance (slot, direct)));
    }
}

TEST (PerformanceRenderer, TopLineRepeatsItsRhythmEverySixteenBeats)
{
    PerformanceSettings p;
    p.toplineIdx = 2;
    p.motion = 0.8f;
    p.feel = 0.0f;
    p.lengthBars = 16;
    p.keyPc = 0;
    p.scaleIdx = 1;
    // A single slot spans all 64 beats and feel is 0, so neither a chord change nor timing jitter
    // can make one cycle differ from another.
    const auto top = ofKind (renderPerformance ({voicedSlot (0, 64, 40, {60, 64, 67})}, p), kindTopline);
    std::array<std::set<double>, 4> cycles;
    // Files each start under its 16-beat cycle and keeps the position within it: 37.5 goes to
    // cycle 2 at 5.5. Starts stay below 64, so the index never passes 3.
    for (const auto& n : top)
        cycles[static_cast<size_t> (n.start / 16.0)].insert (n.start - 16.0 * std::floor (n.start / 16.0));
    // Without this check, a render with no top line would pass every comparison below.
    ASSERT_FALSE (cycles[0].empty());
    EXPECT_EQ (cycles[1], cycles[0]);
    EXPECT_EQ (cycles[2], cycles[0]);
    // The last cycle loses only what the loop end cuts off.
    for (double pos : cycles[3])
        EXPECT_TRUE (cycles[0].count (pos) == 1);
}

TEST (PerformanceRenderer, ScaleStepsAndEnergyCurves)
{
    const ScalePcs cMajor{0, 2, 4, 5, 7, 9, 11};
    EXPECT_EQ (scaleStep (61, 0, cMajor), 60) << "C# snaps down: ties go to the lower note";
    EXPECT_EQ (scaleStep (60, 2, cMajor), 64);
    EXPECT_EQ (scaleStep (60, -1, cMajor), 59);
    // 37 first snaps down to 36, and the three steps down then have nowhere to go.
    EXPECT_EQ (scaleStep (37, -3, cMajor), 36) << "stops at the bottom of the range";
    EXPECT_EQ (scaleStep (20, 0, cMajor), 36);

    // Arc 1 is driven by the second argument, the progress through the loop, and arcs 3 and 4 by
    // the beat in the third.
    EXPECT_FLOAT_EQ (energyLevel (0, 0.3f, 5.0), 0.96f);
    EXPECT_FLOAT_EQ (energyLevel (1, 0.0f, 0.0), 0.64f);
    // At the halfway point 0.5 to the power 0.9 is about 0.536, whose sine term is about 0.994,
    // giving roughly 1.157.
    EXPECT_NEAR (energyLevel (1, 0.5f, 0.0), std::sin (std::pow (0.5, 0.9) * M_PI) * 0.52 + 0.64, 1e-5);
    EXPECT_FLOAT_EQ (energyLevel (2, 1.0f, 0.0), 1.16f);
    EXPECT_NEAR (energyLevel (3, 0.0f, 8.0), 1.14f, 1e-5) << "the breathing arc peaks mid-cycle";
    EXPECT_FLOAT_EQ (energyLevel (4, 0.0f, 4.1), 1.1f);
    EXPECT_FLOAT_EQ (energyLevel (4, 0.0f, 6.0), 0.98f);
    EXPECT_FLOAT_EQ (energyLevel (4, 0.0f, 7.0), 0.78f);

    // Full swing delays an offbeat by 0.055 beat. A beat on the grid, or an amount as small as
    // 0.05, comes back unchanged, hence the exact comparisons.
    EXPECT_NEAR (swingBeat (2.5, 1.0f), 2.555, 1e-12);
    EXPECT_EQ (swingBeat (2.5, 0.05f), 2.5);
    EXPECT_EQ (swingBeat (2.0, 1.0f), 2.0);

    EXPECT_EQ (playStyleName (4), "Morphing Arp");
    // An index outside the list falls back to a default name: 6 gives "Sustained", and -1 gives
    // "Off" for the top line.
    EXPECT_EQ (playStyleName (6), "Sustained");
    EXPECT_EQ (arpPatternName (5), "Poly 3:4");
    EXPECT_EQ (bassStyleName (2), "Walking");
    EXPECT_EQ (toplineName (-1), "Off");
    EXPECT_EQ (energyArcName (3), "Breathing");
}

TEST (PerformanceRenderer, NearlyEqualStartsSortTheSameWhateverTheInputOrder)
{
    // A tolerance comparison would call a ~ b and b ~ c but a < c: no consistent order exists.
    // The quantised key puts b and c in one bucket, ordered by pitch.
    const PerformedNote a{70, 80, 1.0, 0.5, kindChord, 0};
    // In millionths of a beat a is 1000000, while b and c both round to 1000001. So a comes first
    // despite its high pitch, then c at 50 before b at 60.
    const PerformedNote b{60, 80, 1.0000006, 0.5, kindChord, 0};
    const PerformedNote c{50, 80, 1.0000012, 0.5, kindChord, 0};
    std::vector<PerformedNote> notes{a, b, c};
    // next_permutation visits all six orders only when it starts from the lowest one under the
    // same comparator.
    std::sort (notes.begin(), notes.end(), [] (const PerformedNote& x, const PerformedNote& y) { return x.n < y.n; });
    do
    {
        auto sorted = notes;
        sortPerformedNotes (sorted);
        EXPECT_EQ (sorted[0].n, 70);
        EXPECT_EQ (sorted[1].n, 50);
        EXPECT_EQ (sorted[2].n, 60);
    } while (std::next_permutation (notes.begin(), notes.end(),
                                    [] (const PerformedNote& x, const PerformedNote& y) { return x.n < y.n; }));

    // Equal keys and pitches keep their input order.
    std::vector<PerformedNote> twins{{60, 1, 2.0, 0.5, kindChord, 0}, {60, 2, 2.0, 0.5, kindBass, 0}};
    sortPerformedNotes (twins);
    EXPECT_EQ (twins[0].v, 1);
}

TEST (SpiceShaping, LowSpiceThinsColourTonesFromTheChordPartOnly)
{
    // Slot root C; chord notes at every interval 0..11 above it, plus a bass and a top-line D.
    const Progression slots{voicedSlot (0, 4, 36, {60, 64, 67})};
    std::vector<PerformedNote> notes;
    for (int i = 0; i < 12; ++i)
        notes.push_back ({60 + i, 80, 0.1 * i, 0.5, kindChord, 0});
    // These two and the stray note below are all a D, an interval of 2 that low spice removes from
    // the chord part. They survive because of their kind or their slot number.
    notes.push_back ({38, 80, 0.0, 1.0, kindBass, 0});
    notes.push_back ({74, 80, 0.0, 1.0, kindTopline, 0});
    notes.push_back ({62, 80, 0.0, 1.0, kindChord, 7}); // names no slot: kept
    sortPerformedNotes (notes);

    const auto intervalsLeft = [&] (float spice)
    {
        // Shaping edits the list in place, so each spice value starts from a fresh copy.
        auto shaped = notes;
        applySpiceShaping (shaped, slots, spice, 0);
        std::set<int> left;
        for (const auto& n : shaped)
            if (n.kind == kindChord && n.slot == 0)
                left.insert ((n.n - 60) % 12);
        // Each chord note of slot 0 has its own interval, so the set size equals their count and
        // the difference is exactly the three other notes.
        EXPECT_EQ (shaped.size() - left.size(), 3u) << "bass, top line and the stray note stay";
        return left;
    };
    // Below 0.16 the intervals 2, 5, 6, 9, 10 and 11 go. From 0.16 up to 0.34 only 2, 5, 6 and 9
    // go, and from 0.34 nothing does.
    EXPECT_EQ (intervalsLeft (0.1f), (std::set<int>{0, 1, 3, 4, 7, 8}));
    EXPECT_EQ (intervalsLeft (0.2f), (std::set<int>{0, 1, 3, 4, 7, 8, 10, 11}));
    // Thresholds are compared in single precision: a knob at exactly 0.16 or 0.34 is not below them.
    EXPECT_EQ (intervalsLeft (0.16f), (std::set<int>{0, 1, 3, 4, 7, 8, 10, 11}));
    EXPECT_EQ (intervalsLeft (0.34f).size(), 12u);
}

TEST (SpiceShaping, HighSpiceAddsANinthAndAFifthAboveTheTopVoice)
{
    // Slot root C (0), top voice 71: the ninth D lands at 74, the fifth G above it at 79.
    const Progression slots{voicedSlot (0, 4, 36, {60, 64, 71}), voicedSlot (4, 4, 38, {62, 65, 69}, 2)};
    const auto shaped = [&] (float spice, int octaveShift)
    {
        // The note starts at 0.04, the same moment as the added ninth, so the result also shows
        // how the sort breaks ties.
        std::vector<PerformedNote> notes{{60, 80, 0.04, 1.0, kindChord, 0}};
        applySpiceShaping (notes, slots, spice, octaveShift);
        return notes;
    };

    const auto full = shaped (1.0f, 0);
    // One input note plus a ninth and a fifth for each of the two slots. Added notes do not depend
    // on a slot having rendered notes: the second slot has none in the input.
    ASSERT_EQ (full.size(), 5u);
    EXPECT_EQ (full[0].n, 60) << "equal starts: lower pitch first";
    EXPECT_EQ (full[1].n, 74);
    EXPECT_EQ (full[1].v, 88);
    EXPECT_NEAR (full[1].duration, 3.52, 1e-12);
    EXPECT_EQ (full[2].n, 79);
    EXPECT_EQ (full[2].v, 74);
    EXPECT_NEAR (full[2].start, 0.1, 1e-12);
    EXPECT_EQ (full[3].n, 76) << "slot 2: top 69, ninth E at 76";
    EXPECT_EQ (full[4].n, 81);

    const auto ninthOnly = shaped (0.7f, 0);
    // At 0.7 each slot gains its ninth but no fifth, so the fifth needs more spice than the ninth.
    ASSERT_EQ (ninthOnly.size(), 3u);
    // t is the spice rescaled from 0.62..1 to 0..1: 0.08 / 0.38 is about 0.21, so the ninth is
    // much softer than its 88 at full spice.
    EXPECT_EQ (ninthOnly[1].v, 54) << "t = 0.08 / 0.38";

    // 0.62f lies above 0.62 in double precision; compared in single precision it adds nothing.
    EXPECT_EQ (shaped (0.62f, 0).size(), 1u);
    EXPECT_EQ (shaped (0.5f, 0).size(), 1u);

    // The octave setting moves the reference; a ninth above 92 drops an octave.
    const auto up = shaped (0.7f, 2);
    // Dropping the octave puts the ninth below the shifted top voice 95, so the upper limit wins
    // over staying above the chord.
    EXPECT_EQ (up[1].n, 86) << "top 95: ninth 98 exceeds 92, so 86";
}
