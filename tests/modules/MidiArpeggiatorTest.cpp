/*
 * Feeds held keys to the arpeggiator at set sample positions and checks the pitch, spacing, length
 * and velocity of the notes it sends. A test applies a description, schedules input on rig.render,
 * calls run and reads the notes back through pairing(), which gives each one its start and end.
 * Outside chord mode the held keys are copied upward by octaves into a list, and a running step
 * count picks from it by pattern. Chord, step grid and count live in the node, so a second run
 * carries on from the first.
 */
#include "modules/MidiArpeggiatorNode.h"

#include "NoteGeneratorRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
using ArpRig = NoteGeneratorRig<MidiArpeggiatorNode>;

// Rate, gate and octaves are not set here and stay at their defaults. The default rate at the
// rig's default tempo is what makes thirtySecond the step length in the tests that change neither.
ModuleDesc arpDesc (const char* mode = "up", float swing = 0.0f)
{
    ModuleDesc d;
    d.id = "arp";
    d.type = "arp";
    d.arpMode = mode;
    d.params["swing"] = swing;
    return d;
}

// An eighth of a beat: one beat at 88 BPM is 32727.3 samples. Notes start on whole samples, so the
// steps are really 4091 apart.
const double thirtySecond = 0.125 * 60.0 / 88.0 * 48000.0; // about 4090.9 samples

// All keys go down at the same sample, so they reach the node in one block and the first step
// already sees the whole chord.
void holdChord (ArpRig& rig, std::initializer_list<int> notes, int64_t at = 0, juce::uint8 velocity = 100)
{
    for (int n : notes)
        rig.render.noteOn (at, n, velocity);
}
// All keys go up at the same sample, so no step can fall between two releases and play a partial
// chord.
void releaseChord (ArpRig& rig, std::initializer_list<int> notes, int64_t at)
{
    for (int n : notes)
        rig.render.noteOff (at, n);
}

} // namespace

TEST (MidiArpeggiator, EveryPatternPlaysTheHeldChordInItsOrder)
{
    // At octaves 0.34 the list spans two octaves: 48 52 55 60 64 67. The updown pattern turns
    // without repeating its ends, inout takes the lowest, the highest, the next lowest and so on,
    // and an unknown mode plays like up.
    struct
    {
        const char* mode;
        std::vector<int> chord;
        float octaves;
        std::vector<int> expected;
    } cases[] = {
        {"up", {48, 52, 55}, 0.34f, {48, 52, 55, 60, 64, 67, 48, 52}},
        {"down", {48, 52, 55}, 0.34f, {67, 64, 60, 55, 52, 48, 67, 64}},
        {"updown", {48, 52, 55}, 0.34f, {48, 52, 55, 60, 64, 67, 64, 60, 55, 52, 48, 52}},
        {"inout", {48, 52, 55}, 0.34f, {48, 67, 52, 64, 55, 60, 48, 67}},
        {"inout", {48, 52, 55}, 0.0f, {48, 55, 52, 48}},
        {"updown", {60}, 0.34f, {60, 72, 60, 72}},
        {"inout", {60}, 0.34f, {60, 72, 60, 72}},
        {"up", {100}, 1.0f, {100, 100, 100}},                         // octave copies above 108 are left out
        {"up", {50, 62}, 0.8f, {50, 62, 62, 74, 74, 86, 86, 98, 50}}, // four octaves; copies may coincide
        {"whatever", {48, 52}, 0.0f, {48, 52, 48, 52}},
    };
    for (const auto& c : cases)
    {
        ArpRig rig;
        auto d = arpDesc (c.mode);
        d.params["octaves"] = c.octaves;
        rig.node.applyModuleDesc (d, false);
        for (int n : c.chord)
            rig.render.noteOn (0, n);
        // Stops ten samples before the next step is due, so the number of notes must match
        // exactly. For 8 steps that is 32717 samples, and the ninth note would come at 8 * 4091 =
        // 32728.
        rig.run ((int64_t) (thirtySecond * (double) c.expected.size() - 10));
        EXPECT_EQ (rig.pairing().pitches(), c.expected) << c.mode << " " << c.chord.size() << " notes";
    }
}

TEST (MidiArpeggiator, RandomPicksFromTheExpandedSetAndChordPlaysItWhole)
{
    ArpRig rnd;
    rnd.node.applyModuleDesc (arpDesc ("rnd"), false);
    holdChord (rnd, {48, 52, 55});
    // Five seconds hold about 59 steps, in practice enough for each of the six pitches to turn up.
    rnd.run (48000 * 5);
    const auto pitches = rnd.pairing().pitches();
    EXPECT_EQ (std::set<int> (pitches.begin(), pitches.end()), (std::set<int>{48, 52, 55, 60, 64, 67}));

    ArpRig chord;
    chord.node.applyModuleDesc (arpDesc ("chord"), false);
    // Pressed out of order, so that the ascending result shows the node sorts its held notes.
    holdChord (chord, {55, 48, 52});
    // Two and a half steps take in the steps at 0, 1 and 2, with three notes each.
    chord.run ((int64_t) (thirtySecond * 2.5));
    const auto p = chord.pairing();
    ASSERT_EQ (p.notes.size(), 9u);
    for (size_t i = 0; i < 9; ++i)
    {
        EXPECT_EQ (p.notes[i].note, std::vector<int> ({48, 52, 55})[i % 3]); // lowest first, no octave copies
        // The index i - i % 3 is the first note of the same step, so the three notes of a step
        // must start on one sample.
        EXPECT_EQ (p.notes[i].on, p.notes[i - i % 3].on);
    }
    // There is room for one pitch only; in chord mode it ends up as the highest note.
    EXPECT_EQ (chord.node.currentNote.load(), 55);
    EXPECT_EQ (chord.node.heldCount.load(), 3);
}

TEST (MidiArpeggiator, StepsFollowRateTempoAndSwingFromTheFirstKey)
{
    // The step is beats times seconds per beat times sample rate: rate 0.2 at 120 BPM gives 0.25 *
    // 0.5 * 48000 = 6000. At 165 BPM and 4000 Hz it would be 181.8 samples, so the minimum of 200
    // takes over.
    struct
    {
        float rate, swing;
        double bpm, sampleRate, expectedStep;
    } cases[] = {
        {0.08f, 0.0f, 88.0, 48000.0, thirtySecond},
        {0.2f, 0.0f, 120.0, 48000.0, 0.25 * 0.5 * 48000.0},
        {0.55f, 0.0f, 120.0, 44100.0, 0.5 * 0.5 * 44100.0},
        {1.0f, 0.0f, 120.0, 48000.0, 1.0 * 0.5 * 48000.0},  // floor(6) clamps to quarter notes
        {0.0f, 0.0f, 20.0, 48000.0, 0.125 * 1.5 * 48000.0}, // below 40 BPM counts as 40
        {0.0f, 0.0f, 165.0, 4000.0, 200.0},                 // never shorter than 200 samples
        {0.08f, 0.65f, 88.0, 48000.0, thirtySecond},        // s = 0.26: long, short, long ...
    };
    for (const auto& c : cases)
    {
        NoteGeneratorRig<MidiArpeggiatorNode> rig (c.sampleRate, 256);
        rig.context.bpm = c.bpm;
        auto d = arpDesc ("up", c.swing);
        d.params["rate"] = c.rate;
        rig.node.applyModuleDesc (d, false);
        rig.render.noteOn (1024, 60); // on a block edge: input is read per block
        rig.run (1024 + (int64_t) (c.expectedStep * 6.5));
        const auto p = rig.pairing();
        ASSERT_GE (p.notes.size(), 6u);
        EXPECT_EQ (p.notes[0].on, 1024) << "the first key starts the pattern at once";
        // Swing 0.65 gives s = 0.26, so the 4090.9-sample step turns into intervals of 3028 and
        // 5155 samples by turns, and each pair still spans about two plain steps.
        const double s = c.swing * 0.4;
        for (size_t k = 1; k < 6; ++k)
        {
            // The counter drops its fraction at every step, so each interval rounds up on its own.
            const double interval =
                std::ceil (c.expectedStep * (k % 2 == 1 ? 1.0 - s : 1.0 + s)); // odd steps come early
            EXPECT_NEAR ((double) (p.notes[k].on - p.notes[k - 1].on), interval, 1.0)
                << "rate " << c.rate << " bpm " << c.bpm << " step " << k;
        }
        const double firstInterval = c.expectedStep * (1.0 + s);
        // The default gate sounds 0.62 of the step, with a minimum of 64 samples. For the plain
        // thirty-second step that is 2536.
        EXPECT_NEAR ((double) (p.notes[0].off - p.notes[0].on), std::max ((int) (firstInterval * 0.62), 64), 1.0);
    }
}

TEST (MidiArpeggiator, NotesTakeTheLatestVelocityNoSofterThanAQuarter)
{
    ArpRig rig;
    rig.node.applyModuleDesc (arpDesc(), false);
    rig.render.noteOn (0, 60, 100);
    // Falls between steps 2 and 3, so step 3 is the first to use the softer key's velocity, even
    // when it plays the older key.
    rig.render.noteOn ((int64_t) (thirtySecond * 2.5), 64, 10);
    rig.run ((int64_t) (thirtySecond * 4.5));
    const auto p = rig.pairing();
    ASSERT_GE (p.notes.size(), 4u);
    EXPECT_EQ (p.notes[0].velocity, 100);
    EXPECT_EQ (p.notes[2].velocity, 100);
    // A quarter of 127 is 31.75, cut down to 31; the key's own velocity of 10 is below that.
    EXPECT_EQ (p.notes[3].velocity, 31);
}

TEST (MidiArpeggiator, ReleasingAllKeysKeepsAGraceOnlyWhileTheTransportPlays)
{
    for (bool playing : {true, false})
    {
        ArpRig rig;
        rig.context.playing = playing;
        rig.node.applyModuleDesc (arpDesc(), false);
        holdChord (rig, {48, 52, 55});
        // Lies between step 4 at 16364 and step 5 at 20455. With the transport playing, the 140 ms
        // grace still lets step 5 sound; when stopped, step 4 is the last.
        const int64_t release = 20000;
        releaseChord (rig, {48, 52, 55}, release);
        rig.run (release + 48000);
        const auto p = rig.pairing();
        p.expectClean();
        const int64_t lastOn = p.notes.back().on;
        if (playing)
        {
            EXPECT_GT (lastOn, release);                   // a step still falls inside the grace:
            EXPECT_LT (lastOn, release + 6720 + 512 + 10); // 140 ms is 6720 samples, counted down per block
        }
        else
        {
            EXPECT_LT (lastOn, release);
        }
        EXPECT_EQ (rig.node.currentNote.load(), -1);
        EXPECT_EQ (rig.node.heldCount.load(), 0);
    }
}

TEST (MidiArpeggiator, AChordChangeWithinTheGraceCarriesOnThePattern)
{
    ArpRig rig;
    rig.node.applyModuleDesc (arpDesc(), false);
    holdChord (rig, {48, 52, 55});
    const auto change = (int64_t) (thirtySecond * 2.5);
    releaseChord (rig, {48, 52, 55}, change);
    // The new keys come at sample 12275 and step 3 at about 12273, yet that step plays the new
    // chord. Both fall in one block, and a block's input is read before its steps are played.
    holdChord (rig, {50, 53, 57}, change + 2048); // well inside 140 ms
    rig.run ((int64_t) (thirtySecond * 5.5));
    const auto p = rig.pairing();
    ASSERT_EQ (p.notes.size(), 6u);
    // The grid and the step count go on: step 3 of the new chord is its first note an octave up.
    EXPECT_EQ (p.pitches(), (std::vector<int>{48, 52, 55, 62, 65, 69}));
    for (size_t k = 1; k < 6; ++k)
        EXPECT_NEAR ((double) (p.notes[k].on - p.notes[k - 1].on), std::ceil (thirtySecond), 1.0);
}

TEST (MidiArpeggiator, LatchHoldsTheChordUntilANewOneOrUnlatching)
{
    ArpRig rig;
    rig.context.playing = false; // no grace: only the latch keeps notes going
    auto d = arpDesc();
    d.arpLatch = true;
    rig.node.applyModuleDesc (d, false);
    holdChord (rig, {48, 52, 55});
    releaseChord (rig, {48, 52, 55}, 3000);
    rig.render.midiAt (6000, juce::MidiMessage::allNotesOff (1)); // latched chord survives
    rig.run (48000);
    // Counts the latched chord, not the keys that are physically down, since all three were
    // released at 3000.
    EXPECT_EQ (rig.node.heldCount.load(), 3);
    EXPECT_NE (rig.node.currentNote.load(), -1);

    // A key while none is down replaces the latched chord; the running count goes on.
    const int64_t fresh = rig.render.position + 100;
    rig.render.noteOn (fresh, 70);
    rig.render.noteOn (fresh + 1000, 63); // next block: joins the new chord
    rig.run (48000);
    EXPECT_EQ (rig.node.heldCount.load(), 2);
    const auto p = rig.pairing();
    std::vector<int> afterFresh;
    for (const auto& n : p.notes)
        if (n.on >= fresh)
            afterFresh.push_back (n.note);
    ASSERT_GE (afterFresh.size(), 4u);
    // Two keys over two octaves give 63, 70, 75 and 82. The old chord's list was 48 52 55 60 64
    // 67, so one leftover pitch from it would fail here.
    for (size_t i = 1; i < afterFresh.size(); ++i)
        EXPECT_TRUE (afterFresh[i] == 63 || afterFresh[i] == 70 || afterFresh[i] == 75 || afterFresh[i] == 82)
            << afterFresh[i];

    d.arpLatch = false;
    // Unlatching falls back to the keys that are really down, so these two must keep counting as
    // held until their own note-offs arrive.
    rig.node.applyModuleDesc (d, false); // keys 70 and 63 are still down
    rig.run (2048);
    EXPECT_EQ (rig.node.heldCount.load(), 2);
    releaseChord (rig, {70, 63}, rig.render.position);
    rig.run (48000);
    EXPECT_EQ (rig.node.heldCount.load(), 0);
    EXPECT_EQ (rig.node.currentNote.load(), -1);
    rig.pairing().expectClean();
}

TEST (MidiArpeggiator, AllNotesOffWithoutLatchStopsThePattern)
{
    // In the MIDI standard controller 123 is All Notes Off and 120 is All Sound Off. Either one
    // must clear the held keys, as no note-offs follow here.
    for (int controller : {123, 120})
    {
        ArpRig rig;
        rig.context.playing = false;
        rig.node.applyModuleDesc (arpDesc(), false);
        holdChord (rig, {48, 52});
        rig.render.midiAt (10000, juce::MidiMessage::controllerEvent (1, controller, 0));
        rig.run (48000);
        const auto p = rig.pairing();
        p.expectClean();
        // The step at 8182 is the last one before the message; the next would have come at 12273.
        EXPECT_LT (p.notes.back().on, 10000) << controller;
        EXPECT_EQ (rig.node.heldCount.load(), 0);
    }
}

TEST (MidiArpeggiator, WhileMutedInputPassesThroughAndItsOwnNotesEnd)
{
    ArpRig rig;
    auto d = arpDesc();
    d.params["gate"] = 0.96f;
    rig.node.applyModuleDesc (d, false);
    holdChord (rig, {48});
    rig.run (2000); // 48 sounds, its note-off is scheduled in a later block

    // The second argument mutes the node without any change to the description. It arrives while
    // 48 is sounding, and the note-off scheduled for a later block would be lost if muting merely
    // stopped the pattern.
    rig.node.applyParams (arpDesc(), true);
    rig.render.noteOn (2100, 72, 90);
    rig.render.midiAt (2200, juce::MidiMessage::controllerEvent (1, 7, 64));
    const auto muted = rig.run (48000);
    // The exact count matters: 48 was never released, so a pattern that kept stepping while muted
    // would add more notes.
    ASSERT_EQ (muted.size(), 3u);
    EXPECT_TRUE (muted[0].message.isNoteOff()); // our 48 ends at once instead of hanging
    EXPECT_EQ (muted[0].message.getNoteNumber(), 48);
    EXPECT_TRUE (muted[1].message.isNoteOn()); // the input, untouched
    EXPECT_EQ (muted[1].message.getNoteNumber(), 72);
    EXPECT_EQ (muted[1].position, 2100);
    EXPECT_TRUE (muted[2].message.isController());
}

TEST (MidiArpeggiator, HeldNotesAboveTheTopPlayOnlyInChordMode)
{
    for (const char* mode : {"up", "rnd", "inout", "chord"})
    {
        ArpRig rig;
        auto d = arpDesc (mode);
        d.params["octaves"] = 1.0f;
        rig.node.applyModuleDesc (d, false);
        // 115 lies above the 108 limit of the octave list, so the list is empty and the patterns
        // have nothing to pick, though the key counts as held. Chord mode plays the held keys
        // directly and skips the list.
        rig.render.noteOn (0, 115);
        rig.run (48000);
        const auto p = rig.pairing();
        EXPECT_EQ (rig.node.heldCount.load(), 1) << mode;
        if (std::string (mode) == "chord")
        {
            EXPECT_GT (p.notes.size(), 5u);
            EXPECT_EQ (rig.node.currentNote.load(), 115);
        }
        else
        {
            EXPECT_TRUE (p.notes.empty()) << mode;
            EXPECT_EQ (rig.node.currentNote.load(), -1) << mode;
        }
    }
}

TEST (MidiArpeggiator, BusyPlayingAllocatesNothingAndLeavesNoNoteHanging)
{
    for (const char* mode : {"updown", "rnd", "chord"})
    {
        // 487 is prime, so steps and input keep falling at different offsets within the block.
        NoteGeneratorRig<MidiArpeggiatorNode> rig (48000.0, 487);
        rig.context.bpm = 165.0;
        auto d = arpDesc (mode, 0.65f);
        d.params["octaves"] = 1.0f;
        d.params["gate"] = 1.0f;
        rig.node.applyModuleDesc (d, false);
        // Presses run to sample 34500 and releases start at 30000, so the chord grows and shrinks
        // at once. The keys climb from 40 to 109, the last one above the octave list's limit.
        for (int i = 0; i < 24; ++i)
        {
            rig.render.noteOn (i * 1500, 40 + 3 * i, (juce::uint8) (20 + 4 * i));
            rig.render.noteOff (30000 + i * 700, 40 + 3 * i);
        }
        rig.render.noteOn (60000, 50);
        // Key 50 gets no note-off, so this message is what ends it. The run goes on to 96000,
        // which leaves time for the last sounding note to close.
        rig.render.midiAt (70000, juce::MidiMessage::allNotesOff (1));
        // Switched on only after the input is scheduled, so that the count is about the run and
        // not this setup.
        rig.countAllocations = true;
        rig.run (48000 * 2);
        EXPECT_EQ (rig.allocations, 0u) << mode;
        const auto p = rig.pairing();
        EXPECT_GT (p.notes.size(), 25u);
        SCOPED_TRACE (mode);
        p.expectClean();
    }
}
