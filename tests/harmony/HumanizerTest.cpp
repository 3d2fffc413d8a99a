/*
 * Runs humanizeProgression on voiced slots and checks the velocities and offsets it writes into
 * them in place. One test pins exact numbers for seed 42, and the others sweep seeds and tempos
 * for bounds, head-note handling and repeatability. Slots are either hand-built with voicedSlot or
 * made by the timeline, generator and voicing steps, run in that order before humanizing. Voicing
 * has to be settled first, because a note's base velocity and roll offset depend on its position
 * in the slot.
 */
#include "harmony/Humanizer.h"

#include "harmony/ProgressionGenerator.h"
#include "harmony/SlotTimeline.h"
#include "harmony/VoiceLeading.h"

#include "HarmonyTestSupport.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using tolva::kavel::test::voicedSlot;

namespace
{
HarmonyConfig humanConfig (uint32_t seed, double bpm)
{
    HarmonyConfig c;
    c.seed = seed;
    c.bpm = bpm;
    return c;
}
} // namespace

// Seed 42 ^ 0x85EBCA6B, first outputs from an independent implementation: 790865389, 2163049390,
// 80134113, 4172384950, 1066038455, 1007350311. Roll: unit double 0.503624 -> 5.65834 ms per note;
// h = (u x 9) >> 32 gives 0, 8, 2, 2 (no redraw: every low half is far above 4).
TEST (Humanizer, Seed42GivesItsVelocitiesAndOffsets)
{
    Progression p{voicedSlot (0, 4, 40, {60, 64, 67})};
    humanizeProgression (p, humanConfig (42, 120));
    // A velocity is a base plus h minus 8, with h from 0 to 8, so the draw can only lower the
    // base: the bass gets 88 and the first upper note keeps its full 77.
    EXPECT_EQ (p[0].notes[0].v, 96 + 0 - 8);
    EXPECT_EQ (p[0].notes[1].v, 77 + 8 - 8);
    EXPECT_EQ (p[0].notes[2].v, 77 + 2 - 8);
    EXPECT_EQ (p[0].notes[3].v, 92 + 2 - 8) << "the top voice";
    EXPECT_DOUBLE_EQ (p[0].notes[0].o, 0.0);
    const double rollMs = 0.5036241817716829 * 2.3 + 4.5;
    for (int i = 1; i <= 3; ++i)
        EXPECT_NEAR (p[0].notes[static_cast<size_t> (i)].o, i * rollMs * 0.002, 1e-12) << "120 BPM: 1 ms = 0.002 beat";
}

TEST (Humanizer, VelocitiesAndOffsetsStayWithinTheirBounds)
{
    HarmonyConfig config;
    config.lengthBars = 16;
    config.phrasingIdx = 3;
    config.spice = 0.9f;
    for (uint32_t seed = 1; seed <= 20; ++seed)
    {
        config.seed = seed;
        auto slots = buildSlotTimeline ({}, config);
        generateProgression (slots, config);
        voiceProgression (slots, config.spread);
        // The same slots are humanized again at each tempo. The bounds hold on later passes only
        // if the values are set afresh and not added to the previous ones.
        for (double bpm : {20.0, 88.0, 300.0})
        {
            config.bpm = bpm;
            humanizeProgression (slots, config);
            // Tempo is clamped before milliseconds become beats: 20 BPM counts as 40, and 300
            // counts as 240, where 5 ms is 0.02 beat.
            const double beatsPerMs = std::clamp (bpm, 40.0, 240.0) / 60000.0;
            for (const auto& s : slots)
                for (size_t i = 0; i < s.notes.size(); ++i)
                {
                    const auto& n = s.notes[i];
                    const bool head = i == 0 || n.b;
                    const int base = head ? 96 : (i + 1 == s.notes.size() ? 92 : 77);
                    const int shift = (s.anticipated ? 4 : 0) - (s.passing ? 5 : 0);
                    EXPECT_GE (n.v, base - 8 + shift);
                    EXPECT_LE (n.v, base + shift);
                    if (head)
                        EXPECT_EQ (n.o, 0.0);
                    else
                    {
                        EXPECT_GE (n.o, 5.0 * beatsPerMs - 1e-12) << "never sooner than 5 ms";
                        EXPECT_LE (n.o, 20.0 * beatsPerMs + 1e-12) << "never later than 20 ms";
                    }
                }
        }
    }
}

TEST (Humanizer, HeadNotesAndFlagsShapeTheVelocity)
{
    // The flags shift the ranges: anticipated alone gives 96 - 8 + 4 = 92 up to 100, while both
    // flags give a net -1, so head notes run from 87 to 95.
    Progression p{voicedSlot (0, 4, 40, {}), voicedSlot (4, 4, 41, {60, 64})};
    p[0].anticipated = true;
    p[1].notes[0].b = false; // a first note without the flag is still a head note
    p[1].notes[2].b = true;  // a later bass-flagged note is a head note too
    p[1].anticipated = p[1].passing = true;
    for (uint32_t seed = 1; seed <= 50; ++seed)
    {
        humanizeProgression (p, humanConfig (seed, 120));
        EXPECT_GE (p[0].notes[0].v, 92);
        EXPECT_LE (p[0].notes[0].v, 100);
        for (int k : {0, 2})
        {
            EXPECT_EQ (p[1].notes[static_cast<size_t> (k)].o, 0.0);
            EXPECT_GE (p[1].notes[static_cast<size_t> (k)].v, 87);
            EXPECT_LE (p[1].notes[static_cast<size_t> (k)].v, 95);
        }
        EXPECT_GE (p[1].notes[1].v, 68) << "inner voice one below the plain range";
        EXPECT_LE (p[1].notes[1].v, 76);
    }
}

TEST (Humanizer, SameSeedReproducesAndPitchesNeverChange)
{
    Progression a{voicedSlot (0, 4, 40, {60, 64, 67, 71}), voicedSlot (4, 4, 43, {59, 62, 67})};
    a[1].locked = true;
    auto b = a;
    humanizeProgression (a, humanConfig (777, 100));
    humanizeProgression (b, humanConfig (777, 100));
    for (size_t s = 0; s < a.size(); ++s)
        for (size_t k = 0; k < a[s].notes.size(); ++k)
        {
            EXPECT_EQ (a[s].notes[k].v, b[s].notes[k].v);
            EXPECT_EQ (a[s].notes[k].o, b[s].notes[k].o);
        }
    EXPECT_EQ (a[1].notes[2].n, 62);
    // The fixture's 80 lies above 77, the highest an unflagged inner voice can reach, so it cannot
    // survive humanizing.
    EXPECT_NE (a[1].notes[1].v, 80) << "locked slots are humanized too";
}
