/*
 * Runs a three-lane Euclidean sequencer node in a note generator rig and checks which steps play,
 * at what sample, pitch, velocity and length. A test fills a descriptor, applies it to the node,
 * runs a chosen number of samples and reads the note-ons and note-offs back as pairs. Run lengths
 * are worked out from the step length at 48 kHz, often ending just before a step, so the tempo
 * given to the step helper must match the rig's.
 */
#include "modules/Sequencers.h"

#include "NoteGeneratorRig.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
using EuclidRig = NoteGeneratorRig<EuclideanSequencerNode>;

// Every hit plays, no swing, no velocity spread, drums so each lane has its own note.
ModuleDesc euclidDesc (bool drums = true)
{
    ModuleDesc d;
    d.id = "euclid";
    d.type = "euclid";
    d.params["density"] = 1.0f;
    d.params["swing"] = 0.0f;
    d.params["human"] = 0.0f;
    d.euclidDrumMode = drums;
    return d;
}

// Length of one step at 48 kHz, held to at least 256 samples. A sixteenth at 88 bpm is 0.25 * 60 /
// 88 * 48000, about 8181.8 samples.
double samplesPerStep (double beats, double bpm = 88.0)
{
    return std::max (beats * 60.0 / bpm * 48000.0, 256.0);
}

/** Step indices of the lane's note-ons, from their positions on the lane's grid. */
std::vector<int> hitSteps (const NotePairing& p, int note, double stepSamples)
{
    // Rounding to the nearest step hides timing errors of up to half a step, so exact positions
    // need a check of their own.
    std::vector<int> steps;
    for (const auto& n : p.notes)
        if (n.note == note)
            steps.push_back ((int) std::lround ((double) n.on / stepSamples));
    return steps;
}
} // namespace

TEST (EuclideanSequencer, DefaultLanesPlayTheirPolyrhythmOnTheirOwnGrids)
{
    EuclidRig rig;
    rig.node.applyModuleDesc (euclidDesc(), false);
    const double sixteenth = samplesPerStep (0.25);
    rig.run ((int64_t) (sixteenth * 24 - 10));
    const auto p = rig.pairing();

    EXPECT_EQ (hitSteps (p, 36, sixteenth), (std::vector<int>{0, 4, 7, 10, 13, 16, 20, 23}));
    EXPECT_EQ (hitSteps (p, 38, sixteenth), (std::vector<int>{2, 5, 8, 11, 14, 17, 20, 23}));
    EXPECT_EQ (hitSteps (p, 42, 2 * sixteenth), (std::vector<int>{1, 4, 7, 9}));
    for (const auto& n : p.notes)
    {
        const double grid = n.note == 42 ? 2 * sixteenth : sixteenth;
        // Steps fall between samples: step 1 lies at 8181.8, so its note-on is expected at the
        // next whole sample, 8182.
        EXPECT_NEAR ((double) n.on, std::ceil (std::round ((double) n.on / grid) * grid), 1.0);
    }
    // The cycle's first step is accented.
    for (const auto& n : p.notes)
    {
        if (n.note != 36)
            continue;
        // Step 16 is step 0 of the second cycle, so it is accented like the first; the window from
        // 15 to 17 steps picks it out.
        EXPECT_EQ (n.velocity, (n.on == 0 || (n.on > 15 * sixteenth && n.on < 17 * sixteenth)) ? 121 : 99);
    }
}

TEST (EuclideanSequencer, HitsRotationStepsAndDivisionAreReadWithinTheirLimits)
{
    struct
    {
        const char* name;
        // The fields are steps, hits, rotation, division, note and muted. Unrotated, hit k falls
        // on k * steps / hits rounded up, so 5 over 16 gives 0, 4, 7, 10, 13. Rotation moves hits
        // later and wraps: by 3 they become 3, 7, 10, 13 and 16, which is 0. Over 8 steps,
        // rotations 17 and -7 both come to 1.
        EuclidLaneDesc lane;
        int cycle;        // steps as used
        double stepBeats; // division as used
        std::vector<int> hits;
    } cases[] = {
        {"five over sixteen", {16, 5, 0, 0, 0, false}, 16, 0.25, {0, 4, 7, 10, 13}},
        {"rotated by three", {16, 5, 3, 0, 0, false}, 16, 0.25, {0, 3, 7, 10, 13}},
        {"rotation taken modulo steps", {8, 3, 17, 1, 0, false}, 8, 0.5, {1, 4, 7}},
        {"negative rotation", {8, 3, -7, 1, 0, false}, 8, 0.5, {1, 4, 7}},
        {"no hits", {8, 0, 0, 0, 0, false}, 8, 0.25, {}},
        {"negative hits", {8, -3, 0, 0, 0, false}, 8, 0.25, {}},
        {"hits beyond steps", {4, 9, 0, 0, 0, false}, 4, 0.25, {0, 1, 2, 3}},
        {"one step counts as two", {1, 1, 0, 0, 0, false}, 2, 0.25, {0}},
        {"forty steps count as sixteen", {40, 2, 0, 0, 0, false}, 16, 0.25, {0, 8}},
        {"division five counts as one beat", {4, 2, 0, 5, 0, false}, 4, 1.0, {0, 2}},
        {"negative division counts as a sixteenth", {4, 4, 0, -2, 0, false}, 4, 0.25, {0, 1, 2, 3}},
        {"muted lane", {4, 4, 0, 0, 0, true}, 4, 0.25, {}},
    };
    for (const auto& c : cases)
    {
        auto d = euclidDesc();
        d.euclidLanes[0] = c.lane;
        d.euclidLanes[1].muted = d.euclidLanes[2].muted = true;
        EuclidRig rig;
        rig.node.applyModuleDesc (d, false);
        const double step = samplesPerStep (c.stepBeats);
        rig.run ((int64_t) (step * c.cycle - 10)); // exactly one cycle
        EXPECT_EQ (hitSteps (rig.pairing(), 36, step), c.hits) << c.name;
        // The run stops 10 samples before the cycle wraps, so the last step is current. This
        // checks the cycle length even where the hits cannot show it.
        EXPECT_EQ (rig.node.laneCurrentStep[0].load(), c.cycle - 1) << c.name; // silent lanes still report
    }
}

TEST (EuclideanSequencer, LaneNotesComeFromTheChordOrTheDrumMap)
{
    struct
    {
        const char* name;
        bool drums;
        // The chord pitches fit six tones: index 7 is tone 1 an octave up, 66 + 12 = 78. Index -1
        // is the last tone, 81, an octave down, and lane 1 takes off another octave: 81 - 24 = 57.
        int lane, note, expected;
    } cases[] = {
        {"chord lane 1 root, octave down", false, 0, 0, 50},
        {"chord lane 2 third tone", false, 1, 2, 69},
        {"chord lane 3 fifth tone, octave up", false, 2, 4, 88},
        {"chord tone -1 is the last tone an octave down", false, 0, -1, 57},
        {"chord index past the count wraps an octave up", false, 1, 7, 78},
        {"chord notes stay below 109", false, 2, 40, 108},
        {"drum note below 24 uses the lane's drum", true, 1, 10, 38},
        {"drum note kept", true, 2, 60, 60},
        {"drum note above 96 limited", true, 0, 120, 96},
    };
    for (const auto& c : cases)
    {
        auto d = euclidDesc (c.drums);
        for (size_t j = 0; j < 3; ++j)
            d.euclidLanes[j] = {4, 4, 0, 0, 0, (int) j != c.lane};
        d.euclidLanes[(size_t) c.lane].note = c.note;
        EuclidRig rig;
        rig.node.applyModuleDesc (d, false);
        // The chosen lane hits on step 0 and the others are muted, so 512 samples, far less than a
        // step, must yield exactly one note.
        rig.run (512);
        const auto pitches = rig.pairing().pitches();
        ASSERT_EQ (pitches.size(), 1u) << c.name;
        EXPECT_EQ (pitches[0], c.expected) << c.name;
    }
}

TEST (EuclideanSequencer, DensityDropsHitsAndHumanSpreadsVelocity)
{
    struct
    {
        float density, human;
        // Bounds on the share of steps that play. A density of 0.98 must still play every hit, and
        // 0 must still let a few through.
        double lowShare, highShare;
    } cases[] = {
        {1.0f, 0.0f, 1.0, 1.0},
        {0.98f, 1.0f, 1.0, 1.0},
        {0.5f, 1.0f, 0.4, 0.6},
        {0.0f, 1.0f, 0.01, 0.1},
    };
    for (const auto& c : cases)
    {
        auto d = euclidDesc();
        d.params["density"] = c.density;
        d.params["human"] = c.human;
        d.euclidLanes[0] = {16, 16, 0, 0, 0, false};
        d.euclidLanes[1].muted = d.euclidLanes[2].muted = true;
        EuclidRig rig (48000.0, 1024);
        rig.context.bpm = 160.0;
        rig.node.applyModuleDesc (d, false);
        const double step = samplesPerStep (0.25, 160.0);
        // At 160 bpm a sixteenth is 4500 samples. 1600 of them are 100 cycles of 16 steps, enough
        // to steady the share.
        rig.run ((int64_t) (step * 1600 - 10));
        const auto p = rig.pairing();
        const double share = (double) p.notes.size() / 1600.0;
        EXPECT_GE (share, c.lowShare) << c.density;
        EXPECT_LE (share, c.highShare) << c.density;
        int lowest = 127, highest = 0;
        for (const auto& n : p.notes)
        {
            lowest = std::min (lowest, n.velocity);
            highest = std::max (highest, n.velocity);
        }
        if (c.human == 0.0f)
        {
            EXPECT_EQ (lowest, 99);
            EXPECT_EQ (highest, 121);
        }
        else
        {
            EXPECT_GE (lowest, 77); // 0.78 - 0.17
            EXPECT_LE (highest, 127);
            EXPECT_LT (lowest, 90); // spread reaches well below the plain 99
        }
    }
}

TEST (EuclideanSequencer, GateAndSwingSetLengthsAndIntervals)
{
    auto d = euclidDesc();
    d.params["gate"] = 0.5f;
    d.params["swing"] = 0.65f; // s = 0.26
    d.euclidLanes[0] = {16, 16, 0, 0, 0, false};
    d.euclidLanes[1].muted = d.euclidLanes[2].muted = true;
    EuclidRig rig;
    rig.node.applyModuleDesc (d, false);
    const double x = samplesPerStep (0.25);
    rig.run ((int64_t) (x * 4.5));
    rig.stop();
    rig.run (512);
    const auto p = rig.pairing();
    p.expectClean();
    ASSERT_GE (p.notes.size(), 5u);
    for (size_t k = 0; k < 5; ++k)
        EXPECT_NEAR ((double) p.notes[k].on, std::ceil (k * x + (k % 2 == 1 ? 0.26 * x : 0.0)), 1.0) << k;
    // Half of 0.74 step is 3027 samples and half of 1.26 steps is 5154, with the cast dropping the
    // fraction.
    EXPECT_NEAR ((double) (p.notes[0].off - p.notes[0].on), (int) (0.74 * x * 0.5), 1.0);
    EXPECT_NEAR ((double) (p.notes[1].off - p.notes[1].on), (int) (1.26 * x * 0.5), 1.0);
}

TEST (EuclideanSequencer, StopRestartAndMuteReleaseNotesAndRealignTheLanes)
{
    auto d = euclidDesc();
    d.params["gate"] = 0.92f;
    EuclidRig rig;
    rig.node.applyModuleDesc (d, false);
    const double x = samplesPerStep (0.25);
    rig.run ((int64_t) (x * 5.3)); // lane 1's step 4 hit is sounding

    rig.restart();
    // Pairs the events of this run alone, so the end of a note that began earlier counts as a
    // stray off.
    const auto restarted = NotePairing (rig.run (512));
    EXPECT_EQ (restarted.strayOffs, 1);                      // the sounding hit ends at sample 0 of the block
    EXPECT_EQ (restarted.pitches(), (std::vector<int>{36})); // lane 1 starts over at step 0; lanes 2, 3 are on rests

    rig.stop();
    rig.run (512);
    for (auto& step : rig.node.laneCurrentStep)
        EXPECT_EQ (step.load(), -1);
    // The block before has already taken the releases, so a further second of stopped transport
    // must give no events at all.
    EXPECT_TRUE (rig.run (48000).empty());

    rig.restart();
    rig.run ((int64_t) (x * 2.2));
    d.muted = true;
    rig.node.applyParams (d, false);
    rig.run (48000);
    rig.pairing().expectClean();
    // A muted module reports -1 even though the transport runs on, unlike a single muted lane,
    // which keeps reporting its step.
    EXPECT_EQ (rig.node.laneCurrentStep[1].load(), -1);
}

TEST (EuclideanSequencer, ChordLanesSharingAPitchNeverOverlapAndNothingAllocates)
{
    // All three lanes on one pitch (lane 1 tone 6, lane 2 tone 0 and lane 3 tone -6 are all 62),
    // long gates and tiny steps: every hit retriggers a sounding note.
    auto d = euclidDesc (false);
    d.params["gate"] = 0.92f;
    d.params["density"] = 0.7f;
    d.params["human"] = 1.0f;
    d.euclidLanes[0] = {7, 4, 0, 0, 6, false};
    d.euclidLanes[1] = {5, 3, 1, 0, 0, false};
    d.euclidLanes[2] = {16, 9, 2, 1, -6, false};
    EuclidRig rig (48000.0, 300);
    rig.context.bpm = 165.0;
    rig.node.applyModuleDesc (d, false);
    // Counting starts after the descriptor is applied, so setup is left out while playing,
    // restarting and stopping are covered.
    rig.countAllocations = true;
    rig.run (48000 * 3);
    rig.restart();
    rig.run (48000);
    rig.stop();
    rig.run (2048);
    EXPECT_EQ (rig.allocations, 0u);
    const auto p = rig.pairing();
    EXPECT_GT (p.notes.size(), 30u);
    for (const auto& n : p.notes)
        EXPECT_EQ (n.note, 62);
    p.expectClean();
}
