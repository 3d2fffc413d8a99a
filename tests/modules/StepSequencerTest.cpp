/*
 * Renders a StepSequencerNode block by block and checks the MIDI notes it emits against onsets,
 * lengths, pitches and velocities worked out from tempo and knob values. A test fills a
 * ModuleDesc, applies it to the rig's node, runs a number of samples and reads the collected
 * events as pairs of note-on and note-off. Numbered steps let a pitch be turned back into the step
 * that played it, so step order is checked from notes alone. After a stop, one more run is needed
 * before the last note-offs appear. Later tests cover transport changes, a held lock, allocation
 * and edits from a second thread.
 */
#include "modules/Sequencers.h"

#include "NoteGeneratorRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
using StepRig = NoteGeneratorRig<StepSequencerNode>;

// Leaves seqSteps empty, so a test that adds none plays the steps the node already holds. The
// defaults give sixteenth notes without swing.
ModuleDesc stepDesc (float rate = 0.08f, float swing = 0.0f, float gate = 0.58f)
{
    ModuleDesc d;
    d.id = "seq";
    d.type = "stepseq";
    d.params["rate"] = rate;
    d.params["swing"] = swing;
    d.params["gate"] = gate;
    return d;
}

// Chromatic steps whose pitch tells which step played: offset -12 + 2i for step i.
ModuleDesc numberedSteps (const char* dir, int length)
{
    // All sixteen steps are filled even when length is smaller, so a step played from beyond the
    // length would show up under its own number instead of passing unnoticed.
    auto d = stepDesc();
    d.seqQuantMode = "chrom";
    d.seqDir = dir;
    d.seqLength = length;
    for (int i = 0; i < 16; ++i)
    {
        SeqStepDesc s;
        // Offsets run from -12 for step 0 to 3 for step 15. One offset unit is 35/24, about 1.46
        // semitones, in the chromatic range, so no two steps round to the same note.
        s.offset = -12 + i;
        d.seqSteps.push_back (s);
    }
    return d;
}

// Inverts the pitch mapping of numberedSteps. A note that none of the sixteen steps can produce
// becomes -1, which fails the comparisons instead of being dropped. It holds only for chromatic
// mode, octaves 2 to 4 and a centred octave knob.
std::vector<int> stepsPlayed (const NotePairing& p)
{
    // Chromatic over octaves 2..4 is notes 36..71; offset o picks lround(35 x (o + 12) / 24).
    std::map<int, int> byNote;
    // Examples: i = 1 gives 1.46, so note 37; i = 12 gives exactly 17.5, which lround takes away
    // from zero to 18, so note 54. The rounding has to match the node's or steps get the wrong
    // number.
    for (int i = 0; i < 16; ++i)
        byNote[36 + (int) std::lround (35.0 * i / 24.0)] = i;
    std::vector<int> out;
    for (int note : p.pitches())
        out.push_back (byNote.count (note) ? byNote[note] : -1);
    return out;
}

// Here rate is the sample rate in Hz, not the "rate" knob. The result stays fractional on purpose:
// rounding it per step would let the expected onsets drift from the grid as k grows.
double samplesPerStep (double beats, double bpm, double rate)
{
    return std::max (beats * 60.0 / bpm * rate, 256.0);
}
} // namespace

TEST (StepSequencer, StepsFallOnTheSwungGridAtTheTempo)
{
    StepRig rig;
    rig.node.applyModuleDesc (stepDesc (0.08f, 0.14f), false);
    rig.run (48000 * 2);

    const double x = samplesPerStep (0.25, 88.0, 48000.0); // about 8181.8
    // The swing knob is scaled by 0.42, so 0.14 gives s = 0.0588 and odd steps come about 481
    // samples late.
    const double s = 0.14 * 0.42;
    const auto p = rig.pairing();
    const auto on = p.onsets();
    ASSERT_GE (on.size(), 10u);
    for (size_t k = 0; k < 10; ++k)
    {
        // Pairs of steps always span 2X; the first of a pair is the long one.
        const double expected = (double) k * x + (k % 2 == 1 ? s * x : 0.0);
        // A step fires on the first whole sample at or after its exact time, hence the ceil; one
        // sample of tolerance absorbs floating-point differences.
        EXPECT_NEAR ((double) on[k], std::ceil (expected), 1.0) << "step " << k;
    }
    // Gate: min(N x t x M, 0.97 N) with t = 0.58, M = 0.72 x 0.95 + 0.25; the first step closes a short interval.
    const double m = 0.72 * 0.95 + 0.25;
    // With m = 0.934 the gate factor is 0.58 x 0.934 = 0.542, well below the 0.97 cap. The short
    // interval of about 7701 samples gives a note of about 4172 samples, the long one of about
    // 8663 gives 4693.
    EXPECT_NEAR ((double) (p.notes[0].off - p.notes[0].on), (1.0 - s) * x * 0.58 * m, 1.0);
    EXPECT_NEAR ((double) (p.notes[1].off - p.notes[1].on), (1.0 + s) * x * 0.58 * m, 1.0);
    EXPECT_EQ (p.notes[0].velocity, 104);
    p.expectClean();
}

// The knob picks one of seven lengths through floor (rate x 7), held at 6: 0.08 gives 0, 0.2 gives
// 1, 0.45 gives 3 and 1.0 gives 7, so 6. Each row states the resulting step in samples.
TEST (StepSequencer, StepLengthFollowsRateTempoAndItsLimits)
{
    struct
    {
        float rate;
        double bpm, sampleRate, expectedStep;
    } cases[] = {
        {0.08f, 88.0, 48000.0, 0.25 * 60.0 / 88.0 * 48000.0},  // 1/16
        {0.2f, 120.0, 48000.0, 60.0 / 6.0 / 120.0 * 48000.0},  // index 1: 1/16 triplet, shorter than index 0
        {0.45f, 120.0, 44100.0, 60.0 / 3.0 / 120.0 * 44100.0}, // index 3: 1/8 triplet
        {1.0f, 120.0, 48000.0, 2.0 * 60.0 / 120.0 * 48000.0},  // floor(7) clamps to half notes
        {0.0f, 20.0, 48000.0, 0.25 * 60.0 / 40.0 * 48000.0},   // below 40 BPM counts as 40
        {0.2f, 165.0, 4000.0, 256.0},                          // never shorter than 256 samples
    };
    for (const auto& c : cases)
    {
        // A block of 333 samples does not divide the step lengths, so onsets fall inside blocks
        // and not just on their first sample.
        NoteGeneratorRig<StepSequencerNode> rig (c.sampleRate, 333);
        rig.context.bpm = c.bpm;
        rig.node.applyModuleDesc (stepDesc (c.rate), false);
        // Five and a half steps produce onsets 0 to 5, which leaves the four compared below clear
        // of the end of the run.
        rig.run ((int64_t) (c.expectedStep * 5.5));
        const auto on = rig.pairing().onsets();
        ASSERT_GE (on.size(), 5u) << c.rate;
        for (size_t k = 1; k < 5; ++k)
            EXPECT_NEAR ((double) on[k], std::ceil (k * c.expectedStep), 1.0) << "rate " << c.rate << " bpm " << c.bpm;
    }
}

// Four of the sixteen numbered steps are in use. "ping" turns round without repeating its end
// steps (3, 2, not 3, 3), and an unknown direction text plays forwards.
TEST (StepSequencer, EveryDirectionWalksTheStepsInItsOrder)
{
    struct
    {
        const char* dir;
        std::vector<int> expected;
    } cases[] = {
        {"fwd", {0, 1, 2, 3, 0, 1, 2, 3, 0}},
        {"rev", {3, 2, 1, 0, 3, 2, 1, 0, 3}},
        {"ping", {0, 1, 2, 3, 2, 1, 0, 1, 2}},
        {"anything", {0, 1, 2, 3, 0, 1, 2, 3, 0}},
    };
    for (const auto& c : cases)
    {
        StepRig rig;
        rig.node.applyModuleDesc (numberedSteps (c.dir, 4), false);
        rig.run (48000 * 2);
        auto played = stepsPlayed (rig.pairing());
        // Two seconds hold twelve onsets at 8181.8 samples each; the list is cut to the nine that
        // the table spells out.
        played.resize (c.expected.size());
        EXPECT_EQ (played, c.expected) << c.dir;
    }
}

TEST (StepSequencer, RandomAndDrunkOrdersStayInsideTheLength)
{
    for (const char* dir : {"rnd", "drunk"})
    {
        StepRig rig (48000.0, 256);
        rig.node.applyModuleDesc (numberedSteps (dir, 6), false);
        // The node draws from its own randomly seeded generator: a drunk walk over 20 s missed an end step about
        // once in thirty runs, over 200 s it reaches both ends all but never.
        rig.run (48000 * (std::string (dir) == "drunk" ? 200 : 20));
        const auto played = stepsPlayed (rig.pairing());
        // Twenty seconds at 8181.8 samples per step give about 118 notes, enough for a uniform
        // draw to hit all six steps.
        ASSERT_GT (played.size(), 100u);
        std::set<int> seen (played.begin(), played.end());
        // Equality checks both directions: every step inside the length was reached, and neither a
        // step from 6 to 15 nor an unknown pitch (-1) appeared.
        EXPECT_EQ (seen, (std::set<int>{0, 1, 2, 3, 4, 5})) << dir;
        if (std::string (dir) == "drunk")
        {
            // Neighbouring notes may repeat a step or move by one. A walk that wrapped from step 5
            // to step 0 would show a jump of 5 here.
            for (size_t i = 1; i < played.size(); ++i)
                EXPECT_LE (std::abs (played[i] - played[i - 1]), 1) << "drunk walk jumped at " << i;
        }
    }
}

// The allowed notes between the lowest and highest octave form a list, and the offset picks a
// place in it by (offset + 12) / 24. Octave n starts at note 12 x (n + 1), so octaves 2 to 4 are
// notes 36 to 71. The octave knob then shifts the result, with 0.5 meaning no shift.
TEST (StepSequencer, PitchesAreQuantisedToTheContextsChordScaleOrChromatic)
{
    struct
    {
        const char* name;
        const char* quant;
        bool harmonyLock;
        int offset, minOct, maxOct;
        float octaveKnob;
        bool cMajorChord;
        int expected;
    } cases[] = {
        {"chord middle", "chord", true, 0, 2, 4, 0.5f, false, 52},
        {"chord lowest", "chord", true, -12, 2, 4, 0.5f, false, 37},
        {"chord highest", "chord", true, 12, 2, 4, 0.5f, false, 69},
        {"octave knob up two", "chord", true, 12, 2, 4, 1.0f, false, 93},
        {"octave knob down two", "chord", true, -12, 2, 4, 0.0f, false, 21}, // 37 - 24 clamps to 21
        {"new chord from context", "chord", true, 0, 2, 4, 0.5f, true, 52},
        {"new chord highest", "chord", true, 12, 2, 4, 0.5f, true, 67},
        {"lydian scale middle", "scale", true, 0, 2, 4, 0.5f, false, 54},
        {"lydian scale highest", "scale", true, 12, 2, 4, 0.5f, false, 71},
        {"chromatic middle", "chrom", true, 0, 2, 4, 0.5f, false, 54},
        {"unknown text, lock off", "odd", false, 0, 2, 4, 0.5f, false, 54},
        {"unknown text, lock on", "odd", true, 0, 2, 4, 0.5f, false, 52},
        {"one octave", "chrom", true, 12, 1, 1, 0.5f, false, 35},
        {"max below min", "chrom", true, -12, 5, 2, 0.5f, false, 72},
        {"octaves past the range", "chrom", true, 12, 9, 9, 0.5f, false, 107},
    };
    for (const auto& c : cases)
    {
        StepRig rig;
        if (c.cMajorChord)
        {
            // C, E and G between 36 and 71 are 36, 40, 43, 48, 52, 55, 60, 64 and 67. Offset 0
            // picks index 4 of these nine, note 52; offset 12 picks the last, 67.
            rig.context.chordRootNote = 48;
            rig.context.chordNoteCount = 3;
            rig.context.chordInterval[0] = 0;
            rig.context.chordInterval[1] = 4;
            rig.context.chordInterval[2] = 7;
        }
        auto d = stepDesc();
        d.params["octave"] = c.octaveKnob;
        d.seqQuantMode = c.quant;
        d.harmonyLock = c.harmonyLock;
        d.seqMinOct = c.minOct;
        d.seqMaxOct = c.maxOct;
        SeqStepDesc s;
        s.offset = c.offset;
        // Giving all sixteen steps the same offset makes the expected pitch independent of which
        // step plays first.
        d.seqSteps.assign (16, s);
        rig.node.applyModuleDesc (d, false);
        // Step 0 fires at sample 0, so a short run is enough to catch it.
        rig.run (512);
        const auto pitches = rig.pairing().pitches();
        ASSERT_FALSE (pitches.empty()) << c.name;
        EXPECT_EQ (pitches[0], c.expected) << c.name;
    }
}

// One pass over four quarter-note steps: four repeats, one soft note, one silent step and four
// repeats again. The note indices below follow from that order, with step 0 at 0 to 3, step 1 at 4
// and step 3 at 5 to 8.
TEST (StepSequencer, VelocityRatchetsAndProbabilityShapeEachStep)
{
    auto d = stepDesc (0.8f); // index 5: quarter notes, 32727 samples at 88 BPM
    d.seqLength = 4;
    d.seqQuantMode = "chrom";
    d.seqSteps.resize (4);
    d.seqSteps[0].ratchet = 4;
    d.seqSteps[0].offset = -12;
    d.seqSteps[1].velocity = 0.05f;
    d.seqSteps[1].offset = -6;
    d.seqSteps[2].active = false;
    d.seqSteps[3].ratchet = 9; // used as 4
    d.seqSteps[3].offset = 12;
    StepRig rig;
    rig.node.applyModuleDesc (d, false);
    const double x = samplesPerStep (1.0, 88.0, 48000.0);
    // The last repeat of step 3 starts at 3.75 steps, so stopping at 3.9 includes it but ends
    // before the pattern wraps to step 0 and adds more notes.
    rig.run ((int64_t) (x * 3.9));

    const auto p = rig.pairing();
    p.expectClean();
    ASSERT_EQ (p.notes.size(), 4u + 1u + 4u);
    for (int r = 0; r < 4; ++r)
    {
        EXPECT_EQ (p.notes[(size_t) r].note, 36);
        // Four repeats divide the 32727-sample step evenly, which puts them about 8182 samples
        // apart.
        EXPECT_NEAR ((double) p.notes[(size_t) r].on, std::ceil (r * x / 4.0), 1.0) << "repeat " << r;
        // The first hit carries the step's full velocity and the repeats after it are softer.
        EXPECT_EQ (p.notes[(size_t) r].velocity, r == 0 ? 104 : 93);
    }
    EXPECT_EQ (p.notes[4].velocity, 15);                            // very soft steps still sound
    EXPECT_NEAR ((double) p.notes[5].on, std::ceil (3.0 * x), 1.0); // step 2 is silent, step 3 ratchets
    EXPECT_EQ (p.notes[5].note, 71);
}

TEST (StepSequencer, ProbabilityPlaysAboutThatShareAndTheStepStillAdvances)
{
    auto d = stepDesc();
    d.seqLength = 1;
    SeqStepDesc s;
    s.prob = 0.5f;
    d.seqSteps.assign (1, s);
    StepRig rig;
    rig.node.applyModuleDesc (d, false);
    const double x = samplesPerStep (0.25, 88.0, 48000.0);
    // Four hundred independent draws at 0.5 have a mean of 200 and a standard deviation of 10. The
    // bounds of 140 and 260 lie six deviations out, so a random failure is very unlikely.
    rig.run ((int64_t) (x * 400));
    const auto played = rig.pairing().notes.size();
    EXPECT_GT (played, 140u);
    EXPECT_LT (played, 260u);
    // With a length of 1 the position can only be 0. It has to read 0 even if the last draw was
    // silent, since a skipped note does not make the sequencer idle.
    EXPECT_EQ (rig.node.currentStep.load(), 0);
}

TEST (StepSequencer, SlideHoldsIntoTheNextStepAndARepeatedPitchIsReleasedFirst)
{
    auto d = stepDesc();
    d.seqLength = 3;
    d.seqSteps.resize (3);
    d.seqSteps[0].slide = true;
    d.seqSteps[0].offset = -12;
    d.seqSteps[1].slide = true; // same pitch as step 2: must end where step 2 starts
    d.seqSteps[2].slide = false;
    StepRig rig;
    rig.node.applyModuleDesc (d, false);
    const double x = samplesPerStep (0.25, 88.0, 48000.0);
    rig.run ((int64_t) (x * 3.5));
    // The stop releases whatever still sounds, but its note-off is emitted during the next run, so
    // expectClean needs the extra 512 samples.
    rig.stop();
    rig.run (512);

    const auto p = rig.pairing();
    p.expectClean();
    ASSERT_GE (p.notes.size(), 3u);
    // A slide stretches the note to 1.12 steps, about 9164 samples, which overlaps the next onset
    // by about 982.
    EXPECT_NEAR ((double) (p.notes[0].off - p.notes[0].on), 1.12 * x, 1.0);
    EXPECT_GT (p.notes[0].off, p.notes[1].on); // legato overlap into a different pitch
    EXPECT_EQ (p.notes[1].note, p.notes[2].note);
    // A slide would carry this note past the next onset too, but both have the same pitch. If the
    // old note-off came after the new note-on, it would cut the new note short, so the old note
    // ends at the very sample the new one starts.
    EXPECT_EQ (p.notes[1].off, p.notes[2].on);
}

TEST (StepSequencer, NotesAreIdenticalForEveryBlockSizeAndNoneHangs)
{
    // Shortest steps, hardest swing, tiny gates and full ratchets: repeats come faster than
    // the 64-sample minimum, and note-offs land on every kind of block edge.
    auto d = stepDesc (0.2f, 0.65f, 0.0f);
    d.seqSteps.resize (16);
    for (int i = 0; i < 16; ++i)
    {
        d.seqSteps[(size_t) i].ratchet = 1 + i % 4;
        d.seqSteps[(size_t) i].gate = 0.12f;
        d.seqSteps[(size_t) i].slide = i % 5 == 0;
        d.seqSteps[(size_t) i].offset = (i % 3) - 1;
    }
    std::vector<std::vector<PlayedNote>> results;
    // The first entry, 64, is the reference for the others. Blocks of 1 sample put every event on
    // a block edge, while one of 4096 holds many steps at once.
    for (int block : {64, 1, 100, 512, 4096})
    {
        NoteGeneratorRig<StepSequencerNode> rig (4000.0, block);
        rig.context.bpm = 165.0;
        rig.node.applyModuleDesc (d, false);
        rig.run (4000 * 3);
        rig.stop();
        rig.run (4096);
        const auto p = rig.pairing();
        // Adds the block size to any failure message from the checks in this pass.
        SCOPED_TRACE (block);
        p.expectClean();
        results.push_back (p.notes);
    }
    for (size_t r = 1; r < results.size(); ++r)
    {
        // Has to be an ASSERT: the loop below indexes both lists with the same i and would read
        // past the end of a shorter one.
        ASSERT_EQ (results[r].size(), results[0].size());
        for (size_t i = 0; i < results[0].size(); ++i)
        {
            EXPECT_EQ (results[r][i].on, results[0][i].on);
            // A stop ends notes at the start of the stopping block, which depends on the block size.
            if (results[0][i].off < 4000 * 3 - 4096)
            {
                EXPECT_EQ (results[r][i].off, results[0][i].off);
            }
        }
    }
}

TEST (StepSequencer, StartingMidPatternSynchronisesToTheBeatPosition)
{
    auto d = numberedSteps ("fwd", 16);
    d.params["swing"] = 0.5f;
    StepRig rig;
    // Step 4 began before the start position, so it is not sounded late; the first note has to be
    // the next step on the grid.
    rig.startAtBeat (1.1); // inside step 4 (beats 1.0 .. 1.0 + 0.25 (1 + s))
    rig.node.applyModuleDesc (d, false);
    const double x = samplesPerStep (0.25, 88.0, 48000.0);
    const double s = 0.5 * 0.42;
    rig.run ((int64_t) (x * 2.5));
    const auto p = rig.pairing();
    ASSERT_GE (p.notes.size(), 2u);
    // Step 5 comes when the long step 4 is over: 0.1 beats in, (0.25 (1 + s) - 0.1) beats to go.
    EXPECT_NEAR ((double) p.notes[0].on, std::ceil ((0.25 * (1 + s) - 0.1) / 0.25 * x), 1.0);
    EXPECT_EQ (stepsPlayed (p)[0], 5);
    EXPECT_EQ (stepsPlayed (p)[1], 6);
}

// At full gate a note lasts about 0.93 of its step, so halfway through step 2 its note is still
// held when the transport restarts.
TEST (StepSequencer, StopAndRestartReleaseNotesAndRestartThePattern)
{
    auto d = numberedSteps ("fwd", 16);
    d.params["gate"] = 1.0f;
    StepRig rig;
    rig.node.applyModuleDesc (d, false);
    const double x = samplesPerStep (0.25, 88.0, 48000.0);
    rig.run ((int64_t) (x * 2.5)); // step 2 is sounding

    rig.restart();
    const auto afterRestart = rig.run (512);
    ASSERT_GE (afterRestart.size(), 2u);
    EXPECT_TRUE (afterRestart[0].message.isNoteOff()); // the sounding step 2 ends at the block start
    // Both events share one sample, so their order in the buffer matters: the release comes first
    // and cannot end the note that step 0 starts.
    EXPECT_EQ (afterRestart[0].position, afterRestart[1].position);
    EXPECT_EQ (stepsPlayed (NotePairing (afterRestart)).front(), 0); // and step 0 fires at once

    rig.stop();
    const auto afterStop = rig.run (512);
    ASSERT_EQ (afterStop.size(), 1u);
    EXPECT_TRUE (afterStop[0].message.isNoteOff());
    // position has already moved past the run, so subtracting its length gives the start of the
    // block in which the stop took effect.
    EXPECT_EQ (afterStop[0].position, rig.render.position - 512);
    // The value -1 marks an idle sequencer; while it plays, currentStep holds the step index.
    EXPECT_EQ (rig.node.currentStep.load(), -1);
    EXPECT_TRUE (rig.run (48000).empty());
    rig.pairing().expectClean();
}

// Mute has two sources, the muted field of the description and the second argument of applyParams,
// and either one is enough to silence the node.
TEST (StepSequencer, MuteSilencesAndReleasesLikeAStop)
{
    auto d = stepDesc (0.08f, 0.0f, 1.0f);
    StepRig rig;
    rig.node.applyModuleDesc (d, false);
    // The first note lasts several thousand samples at full gate, so after 600 it is still
    // sounding and the mute has something to release.
    rig.run (600);
    d.muted = true;
    rig.node.applyParams (d, false);
    const auto muted = rig.run (48000);
    ASSERT_EQ (muted.size(), 1u);
    EXPECT_TRUE (muted[0].message.isNoteOff());
    EXPECT_EQ (rig.node.currentStep.load(), -1);

    // This description is not muted, so the silence that follows comes from the forced flag alone.
    rig.node.applyParams (stepDesc(), true); // forced mute holds too
    EXPECT_TRUE (rig.run (48000).empty());
}

TEST (StepSequencer, AShorterStepListKeepsTheLaterStepsAndABusyFlagSkipsTheBlock)
{
    auto d = numberedSteps ("fwd", 16);
    StepRig rig;
    rig.node.applyModuleDesc (d, false);
    auto eight = stepDesc();
    eight.seqQuantMode = "chrom";
    eight.seqSteps.assign (8, SeqStepDesc{}); // offset 0 for steps 0..7
    // Only the first eight steps are overwritten. Steps 8 to 15 keep the offsets of the earlier
    // description, which the second loop of checks relies on.
    rig.node.applyModuleDesc (eight, false);
    const double x = samplesPerStep (0.25, 88.0, 48000.0);
    rig.run ((int64_t) (x * 15.5));
    const auto played = stepsPlayed (rig.pairing());
    ASSERT_EQ (played.size(), 16u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (played[(size_t) i], 12) << i; // offset 0 is numbered step 12
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ (played[(size_t) i], i);

    // While the message thread holds the flag, no step plays and the clock waits; note-offs still go out.
    ASSERT_TRUE (rig.node.stepsLock.tryLock());
    const int64_t paused = (int64_t) x * 2;
    EXPECT_EQ (NotePairing (rig.run (paused)).notes.size(), 0u);
    rig.node.stepsLock.unlock();
    // The clock stands at 15.5 steps and moves on by one, so exactly one onset falls inside: step
    // 16, which wraps to step 0.
    const auto resumed = NotePairing (rig.run ((int64_t) x));
    ASSERT_EQ (resumed.notes.size(), 1u);
    // The onset comes later by the whole paused time because the sequencer's clock did not advance
    // in the skipped blocks, while the rig's sample position did.
    EXPECT_NEAR ((double) resumed.notes[0].on, std::ceil (16 * x) + (double) paused, 1.0);
    EXPECT_EQ (stepsPlayed (resumed)[0], 12); // step 0, now at offset 0
}

TEST (StepSequencer, ProcessingAllocatesNothing)
{
    for (const char* dir : {"fwd", "ping", "rnd", "drunk"})
    {
        auto d = numberedSteps (dir, 16);
        d.params["rate"] = 0.2f;
        for (int i = 0; i < 16; ++i)
        {
            d.seqSteps[(size_t) i].ratchet = 1 + i % 4;
            d.seqSteps[(size_t) i].prob = 0.7f;
            d.seqSteps[(size_t) i].slide = i % 3 == 0;
        }
        StepRig rig (48000.0, 487);
        rig.node.applyModuleDesc (d, false);
        // Switched on after the description is applied, so the count covers rendering, restart and
        // stop but not the setup.
        rig.countAllocations = true;
        rig.run (48000 * 2);
        rig.restart();
        rig.run (48000);
        rig.stop();
        rig.run (4000);
        EXPECT_EQ (rig.allocations, 0u) << dir;
        // Zero allocations would prove nothing if the node had stayed silent, so a minimum number
        // of events is required as well.
        EXPECT_GT (rig.events.size(), 20u) << "it played (how much depends on the random probability draws)";
    }
}

TEST (StepSequencer, PatternEditsFromAnotherThreadWhilePlayingStayWholeAndLeaveNoNoteHanging)
{
    // Two patterns that differ in every field; a block must see one or the other, never a mix.
    auto low = numberedSteps ("fwd", 16);
    auto high = numberedSteps ("fwd", 16);
    for (auto& s : low.seqSteps)
        s.offset = -12;
    for (auto& s : high.seqSteps)
    {
        s.offset = 12;
        s.ratchet = 2;
    }
    // Both patterns share the triplet rate, about 5455 samples per step, so an edit changes the
    // pitch and repeats but not the grid.
    low.params["rate"] = high.params["rate"] = 0.2f;
    StepRig rig (48000.0, 64);
    rig.node.applyModuleDesc (low, false);

    std::atomic<bool> done{false};
    // The lambda uses locals by reference, so the thread has to be joined before they go out of
    // scope. Destroying a joinable std::thread ends the program, so nothing between here and the
    // join may return early, which rules out ASSERT macros.
    std::thread editor (
        [&]
        {
            for (int i = 0; !done.load(); ++i)
            {
                rig.node.applyModuleDesc (i % 2 == 0 ? high : low, false);
                std::this_thread::sleep_for (std::chrono::microseconds (20));
            }
        });
    for (int chunk = 0; chunk < 300; ++chunk) // let the editor interleave with the blocks
    {
        rig.run (480);
        std::this_thread::sleep_for (std::chrono::microseconds (30));
    }
    done = true;
    // Joining before the stop ensures that no edit runs during the final release or while the
    // notes are read.
    editor.join();
    rig.stop();
    rig.run (512);

    const auto p = rig.pairing();
    p.expectClean();
    // The 144000 samples cover about 26 steps. The bound is lower because a block that meets a
    // held lock plays no step and delays the rest.
    EXPECT_GT (p.notes.size(), 10u);
    for (const auto& n : p.notes)
        EXPECT_TRUE (n.note == 36 || n.note == 71) << n.note;
}
