// The harmony module's editing operations through the engine, the state JSON and its restore.
#include "HarmonyNodeRig.h"
#include "support/AudioMeasure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <tuple>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
/** C over beats 0..4, F over 4..8, G over 8..16 in a four-bar loop, each voiced by hand. */
const char* threeSlotState = R"({"keyPc":0,"scaleIdx":1,"moodIdx":0,"lengthBars":4,"spread":0.5,"chords":[
  {"rootPc":0,"qualityIdx":0,"scaleDegree":0,"startBeat":0,"durationBeats":4,
   "voiced":[{"n":48,"v":100,"o":0,"b":true},{"n":60,"v":80,"o":0.01},{"n":64,"v":81,"o":0.02},{"n":67,"v":82,"o":0.03}]},
  {"rootPc":5,"qualityIdx":0,"scaleDegree":3,"borrowed":true,"startBeat":4,"durationBeats":4,
   "voiced":[{"n":41,"v":100,"b":true},{"n":65,"v":80},{"n":69,"v":80},{"n":72,"v":80}]},
  {"rootPc":7,"qualityIdx":9,"scaleDegree":4,"startBeat":8,"durationBeats":8,
   "voiced":[{"n":43,"v":100,"b":true},{"n":62,"v":80},{"n":65,"v":80},{"n":71,"v":80}]}]})";

// The part of a slot that the timeline tests compare. Equality on the doubles is exact, which
// works because the beats expected here are whole numbers or halves.
struct SlotView
{
    int rootPc;
    double start;
    double duration;
    bool operator== (const SlotView&) const = default;
};

std::vector<SlotView> slotsOf (const juce::var& state)
{
    std::vector<SlotView> out;
    for (const auto& c : *state["chords"].getArray())
        out.push_back ({(int) c["rootPc"], (double) c["startBeat"], (double) c["durationBeats"]});
    return out;
}

using Voiced = std::vector<std::tuple<int, int, double, bool>>;

// Flattens a chord's stored notes to (note, velocity, onset, bass). A field absent from the JSON
// converts to 0 or false, so a hand-written note without "o" or "b" compares equal to one that
// states the defaults.
Voiced voicedOf (const juce::var& chord)
{
    Voiced out;
    for (const auto& n : *chord["voiced"].getArray())
        out.emplace_back ((int) n["n"], (int) n["v"], (double) n["o"], (bool) n["b"]);
    return out;
}

std::vector<int> slotIndicesOf (const juce::var& state)
{
    std::vector<int> out;
    for (const auto& c : *state["chords"].getArray())
        out.push_back ((int) c["slotIndex"]);
    return out;
}

// One-line JSON, so that a whole state can be compared as a string and short expectations can be
// written as literals.
juce::String text (const juce::var& v)
{
    return juce::JSON::toString (v, true);
}

/** What a lock keeps of a slot: its chord, its place and its voiced notes (humanizing may change their
    velocities and onsets). */
juce::String lockedPart (const juce::var& c)
{
    return c["name"].toString() + " " + text (c["startBeat"]) + " " + text (c["durationBeats"]) + " "
           + text (c["notes"]);
}

juce::String chordsText (const juce::var& state)
{
    return text (state["chords"]);
}

// Lists property names in the order they were added, which is what lets a test pin the key order.
// The value must be an object, since the pointer is used unchecked.
std::vector<juce::String> keysOf (const juce::var& object)
{
    std::vector<juce::String> keys;
    for (const auto& p : object.getDynamicObject()->getProperties())
        keys.push_back (p.name.toString());
    return keys;
}

struct EditRig : HarmonyRig
{
    EditRig() : HarmonyRig (48000.0, 512, threeSlotState) {}
};
} // namespace

//==============================================================================
struct DeleteCase
{
    int index;
    // The slots and the active slot expected after the deletion, not before it.
    std::vector<SlotView> slots;
    int activeSlot;
};

class HarmonyDeleteSlot : public ::testing::TestWithParam<DeleteCase>
{
};

TEST_P (HarmonyDeleteSlot, GivesTheSlotsTimeToANeighbourAndRenumbers)
{
    const auto c = GetParam();
    EditRig rig;
    const auto state = rig.engine().harmonyDeleteSlot (c.index);
    EXPECT_EQ (slotsOf (state), c.slots);
    EXPECT_EQ ((int) state["activeSlot"], c.activeSlot);
    std::vector<int> numbered (c.slots.size());
    // Slot indices must run 0, 1, 2 and so on without a gap once a slot is gone.
    std::iota (numbered.begin(), numbered.end(), 0);
    EXPECT_EQ (slotIndicesOf (state), numbered);
    EXPECT_EQ (rig.harmony().currentSnapshot()->slots.size(), c.slots.size()) << "the audio thread sees it";
}

// Deleting slot 0 lets F start at 0 and last 8 beats; deleting slot 1 stretches C over F's time;
// deleting slot 2 stretches F to 4 + 8 = 12 beats and moves the active slot to 1. Indices -1 and 3
// lie outside the three slots and leave the list as it was.
INSTANTIATE_TEST_SUITE_P (Cases, HarmonyDeleteSlot,
                          ::testing::Values (DeleteCase{0, {{5, 0, 8}, {7, 8, 8}}, 0},
                                             DeleteCase{1, {{0, 0, 8}, {7, 8, 8}}, 0},
                                             DeleteCase{2, {{0, 0, 4}, {5, 4, 12}}, 1},
                                             DeleteCase{-1, {{0, 0, 4}, {5, 4, 4}, {7, 8, 8}}, 0},
                                             DeleteCase{3, {{0, 0, 4}, {5, 4, 4}, {7, 8, 8}}, 0}));

// The first two deletions each hand their time to the following slot, leaving G alone over 0..16.
// The third call meets a single slot and must change nothing.
TEST (HarmonyEditing, TheLastSlotCannotBeDeleted)
{
    EditRig rig;
    rig.engine().harmonyDeleteSlot (0);
    rig.engine().harmonyDeleteSlot (0);
    const auto state = rig.engine().harmonyDeleteSlot (0);
    EXPECT_EQ (slotsOf (state), (std::vector<SlotView>{{7, 0, 16}}));
}

//==============================================================================
struct EditCase
{
    // The first row is what goes into the edit and the second is what the slot must hold
    // afterwards, since roots and basses wrap and qualities are clamped.
    int rootPc, qualityIdx, bassPc;
    int wantRoot, wantBass, wantQuality;
    const char* name;
};

class HarmonyEditSlot : public ::testing::TestWithParam<EditCase>
{
};

TEST_P (HarmonyEditSlot, SetsTheChordByHandAndPlaysIt)
{
    const auto c = GetParam();
    EditRig rig;
    // The recorder has to be attached before the edit, because the edit itself starts the audition
    // that is compared below.
    auto& rec = rig.recordHarmony();
    const auto before = rig.engine().harmonyGetState();
    const auto state = rig.engine().harmonyEditSlot (1, c.rootPc, c.qualityIdx, c.bassPc);

    const auto slot = state["chords"][1];
    EXPECT_EQ ((int) slot["rootPc"], c.wantRoot);
    EXPECT_EQ ((int) slot["bassPc"], c.wantBass);
    EXPECT_EQ ((int) slot["qualityIdx"], c.wantQuality);
    // Slot 1 was loaded with degree 3 and the borrowed flag set, so an edit that reset either to
    // its default would be noticed.
    EXPECT_EQ ((int) slot["scaleDegree"], 3) << "degree and borrowed flag stay";
    EXPECT_TRUE ((bool) slot["borrowed"]);
    EXPECT_EQ ((int) state["activeSlot"], 0) << "the active slot is not changed";
    // The transport context takes the edited slot's root, 48 plus its pitch class, although slot 0
    // is still the active one.
    EXPECT_EQ (rig.engine().getTransport().chordRootNote.load(), c.wantRoot + 48) << "its chord goes to the context";

    std::vector<int> voiced, played;
    for (const auto& n : *slot["notes"].getArray())
        voiced.push_back ((int) n);
    EXPECT_EQ (((int) voiced.front() % 12 + 12) % 12, c.wantBass) << "the voicing starts on the bass";
    // Auditioned notes start 12 ms apart, so 50 ms reaches a fifth note at 48 ms; a voicing with
    // more notes would need a longer render.
    rig.render (0.05);
    for (const auto& e : noteOns (rec))
        played.push_back (e.message.getNoteNumber());
    EXPECT_EQ (played, voiced) << "the edited chord is auditioned";
}

// A bass of -1 means the root. Root -1 wraps to 11 and 14 to 2, and bass 16 wraps to 4, while
// qualities are clamped to the table: 25 becomes 19 and -3 becomes 0. The names become part of the
// test names, so they must be unique and contain no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P (Cases, HarmonyEditSlot,
                          ::testing::Values (EditCase{2, 14, -1, 2, 2, 14, "RootPosition"},
                                             EditCase{9, 1, 16, 9, 4, 1, "BassModulo12"},
                                             EditCase{-1, 25, -1, 11, 11, 19, "NegativeRootAndQualityPastTheTable"},
                                             EditCase{14, -3, 3, 2, 3, 0, "RootModulo12AndNegativeQuality"}),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (HarmonyEditing, EditsAuditionsAndLockTogglesOutsideTheProgressionChangeNothing)
{
    EditRig rig;
    // The whole state is compared as text, so a change to any field it shows would fail the test.
    // The valid indices are 0 to 2.
    const auto before = text (rig.engine().harmonyGetState());
    EXPECT_EQ (text (rig.engine().harmonyEditSlot (3, 4, 4, 4)), before);
    EXPECT_EQ (text (rig.engine().harmonyEditSlot (-1, 4, 4, 4)), before);
    EXPECT_EQ (text (rig.engine().harmonyAuditionSlot (7)), before);
    EXPECT_EQ (text (rig.engine().harmonyToggleLock (3)), before);
}

//==============================================================================
TEST (HarmonyEditing, GenerateKeepsALockedSlotOnlyWhenAskedAndClearsLocksOtherwise)
{
    EditRig rig;
    rig.engine().harmonyToggleLock (2);
    const auto locked = rig.engine().harmonyGetState()["chords"][2];
    ASSERT_TRUE ((bool) locked["locked"]);

    // Each pass generates from the result of the one before but is compared with the slot as first
    // locked, so small changes cannot add up unnoticed.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        const auto state = rig.engine().harmonyGenerate (true);
        const auto& chords = *state["chords"].getArray();
        // The kept slot is found by its flag and not by index 2, because a new progression may
        // have a different number of slots before it.
        const auto kept =
            std::find_if (chords.begin(), chords.end(), [] (const auto& c) { return (bool) c["locked"]; });
        ASSERT_NE (kept, chords.end());
        EXPECT_EQ (lockedPart (*kept), lockedPart (locked)) << "the locked slot keeps chord, place and voicing";
    }

    const auto state = rig.engine().harmonyGenerate (false);
    for (const auto& c : *state["chords"].getArray())
        EXPECT_FALSE ((bool) c["locked"]);
    EXPECT_EQ ((double) state["totalBeats"], 16.0);
}

TEST (HarmonyEditing, UpdateConfigClampsAndOnlyRebuildsOnAStructuralChangeWithRegenerate)
{
    EditRig rig;
    auto& e = rig.engine();
    const auto chords = chordsText (e.harmonyGetState());

    // Each value lies beyond its range and lands on the nearest limit: 0 bars becomes 1, stem 9
    // becomes 3, octave -5 becomes -2 and motion 2 becomes 1. One bar of four beats gives the 4
    // total beats.
    auto state =
        e.harmonyUpdateConfig (json (R"({"lengthBars": 0, "stemIdx": 9, "octaveShift": -5, "motion": 2})"), false);
    EXPECT_EQ ((int) state["lengthBars"], 1);
    EXPECT_EQ ((int) state["stemIdx"], 3);
    EXPECT_EQ ((int) state["octaveShift"], -2);
    EXPECT_EQ ((double) state["motion"], 1.0);
    EXPECT_EQ ((double) state["totalBeats"], 4.0) << "the loop follows at once";
    EXPECT_EQ (chordsText (state), chords) << "structural, but not regenerated";
    EXPECT_EQ ((int) e.harmonyUpdateConfig (json (R"({"lengthBars": 99})"), false)["lengthBars"], 16);
    // Puts the length, stem and octave back, because the steps below compare the slots with the
    // original four-bar progression.
    e.harmonyUpdateConfig (json (R"({"lengthBars": 4, "stemIdx": 0, "octaveShift": 0})"), false);

    state = e.harmonyUpdateConfig (json (R"({"spread": 0.503})"), false);
    EXPECT_EQ ((double) state["spread"], 0.5) << "a move of 0.004 or less is ignored";
    EXPECT_EQ (chordsText (state), chords);
    // A change of 0.4 is well past the threshold, so the voicings may change, but roots and times
    // must not. The check on the new value has a tolerance because 0.9, unlike 0.5, has no exact
    // binary form.
    state = e.harmonyUpdateConfig (json (R"({"spread": 0.9})"), false);
    EXPECT_NEAR ((double) state["spread"], 0.9, 1.0e-6);
    EXPECT_EQ (slotsOf (state), slotsOf (json (threeSlotState))) << "a revoice keeps the chords";

    state = e.harmonyUpdateConfig (json (R"({"keyPc": 7})"), false);
    EXPECT_EQ ((int) state["keyPc"], 7);
    EXPECT_EQ ((int) state["chords"][0]["rootPc"], 0) << "the chords keep their key until the next generation";

    e.harmonyToggleLock (0);
    const auto locked = lockedPart (e.harmonyGetState()["chords"][0]);
    // The locked slot starts at beat 0, so it is still found at index 0 after the rebuild.
    state = e.harmonyUpdateConfig (json (R"({"keyPc": 9, "moodIdx": 1})"), true);
    EXPECT_EQ ((int) state["keyPc"], 9);
    EXPECT_EQ (lockedPart (state["chords"][0]), locked) << "regenerating keeps the locked slot";
    EXPECT_NE (chordsText (state), chords);

    const auto beforeJunk = text (e.harmonyGetState());
    // Regenerate is true in both calls, so an implementation that skipped the bad settings but
    // still rebuilt would change the text and fail.
    EXPECT_EQ (text (e.harmonyUpdateConfig (juce::var ("keyPc"), true)), beforeJunk) << "not an object: nothing";
    EXPECT_EQ (text (e.harmonyUpdateConfig (json ("[1, 2]"), true)), beforeJunk);
}

TEST (HarmonyEditing, SmallKnobMovesPublishNothingAndAMuteChangePublishes)
{
    EditRig rig;
    auto& h = rig.harmony();
    const auto first = h.currentSnapshot();
    h.setPerformanceParams (h.settings.spice + 0.005f, h.settings.spread + 0.01f, h.performance.motion + 0.008f,
                            h.performance.feel, false);
    // This compares the snapshots themselves and not their contents: the same one must still be
    // current, so nothing was published.
    EXPECT_EQ (h.currentSnapshot(), first);

    // Passing the current values back leaves the mute flag as the only difference, so it alone
    // must cause the new snapshot.
    h.setPerformanceParams (h.settings.spice, h.settings.spread, h.performance.motion, h.performance.feel, true);
    const auto muted = h.currentSnapshot();
    EXPECT_NE (muted, first);
    EXPECT_TRUE (muted->muted);
}

//==============================================================================
TEST (HarmonyState, ASavedStateRestoresToTheSameStateAndTheSamePerformance)
{
    EditRig saved;
    saved.engine().harmonyUpdateConfig (
        json (R"({"playStyleIdx": 4, "arpPatternIdx": 3, "bassStyleIdx": 2, "toplineIdx": 2, "energyArcIdx": 1,
                  "motion": 0.7, "feel": 0.3, "octaveShift": 1, "autoCycle": false, "stemIdx": 1, "spice": 0.9})"),
        false);
    // A restore with only two keys sets those two and leaves the configuration above in place. The
    // seed 4294967295 is the largest unsigned 32-bit value; held in a signed 32-bit integer it
    // would come back negative.
    saved.engine().harmonyRestoreState (json (R"({"perfSeed": 4294967295, "activeSlot": 2})"));
    saved.engine().harmonyToggleLock (1);
    const auto text1 = text (saved.engine().harmonyGetState());
    EXPECT_TRUE (text1.contains (R"("perfSeed": 4294967295)"));

    HarmonyRig restored; // a different progression to start from
    // The state goes through text, parser and restore before it is compared. The text includes the
    // performed notes, so equality also means that the same performance was rendered from the
    // restored settings and seed.
    const auto text2 = text (restored.engine().harmonyRestoreState (json (text1)));
    EXPECT_EQ (text2, text1);
}

TEST (HarmonyState, StoredVoicingsAreKeptOnlyWhenEverySlotHasThem)
{
    HarmonyRig rig (48000.0, 512, threeSlotState);
    auto state = rig.engine().harmonyGetState();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (voicedOf (state["chords"][i]), voicedOf (json (threeSlotState)["chords"][i]));

    auto partial = json (threeSlotState);
    partial["chords"][2].getDynamicObject()->removeProperty ("voiced");
    state = rig.engine().harmonyRestoreState (partial);
    // Slot 0 still had its own notes in the JSON, so a difference here shows that the missing
    // notes of slot 2 affect the other slots too.
    EXPECT_NE (voicedOf (state["chords"][0]), voicedOf (json (threeSlotState)["chords"][0]))
        << "one slot without notes revoices and rehumanizes all of them";
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE (state["chords"][i]["voiced"].getArray()->isEmpty());
}

TEST (HarmonyState, RestoreTakesDefaultsForMissingAndNonFiniteNumbersAndKeepsSlotsInsideTheLoop)
{
    EditRig rig;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto before = rig.engine().harmonyGetState();

    // JSON text cannot express NaN or infinity, so the finite oddities are parsed here and the
    // non-finite ones are then set on the parsed objects. The pointers below refer to objects that
    // state owns, so writing through them changes state itself.
    auto state = json (R"({"chords": [
        {"qualityIdx": 2, "voiced": [{"n": 60}, {"n": 200, "v": 0, "o": 0.25, "b": true}, 7]},
        {"rootPc": -13, "bassPc": 26, "startBeat": 1e300, "durationBeats": 1e300, "voiced": [{"n": 50}]},
        {"rootPc": 4, "startBeat": -3, "durationBeats": 0.1, "voiced": [{"n": 52}]}]})");
    auto* first = state["chords"][0].getDynamicObject();
    first->setProperty ("rootPc", nan);
    first->setProperty ("startBeat", inf);
    first->setProperty ("durationBeats", -inf);
    first->setProperty ("scaleDegree", nan);
    auto* note = state["chords"][0]["voiced"][0].getDynamicObject();
    note->setProperty ("v", inf);
    note->setProperty ("o", nan);
    auto* settings = state.getDynamicObject();
    settings->setProperty ("keyPc", nan);
    settings->setProperty ("lengthBars", -inf);
    settings->setProperty ("spice", inf);
    settings->setProperty ("perfSeed", nan);
    settings->setProperty ("activeSlot", nan);

    const auto after = rig.engine().harmonyRestoreState (state);
    // Infinity is not clamped to a limit: a non-finite setting is ignored and the earlier value
    // stays.
    for (const char* key : {"keyPc", "lengthBars", "spice", "perfSeed"})
        EXPECT_EQ (text (after[key]), text (before[key])) << key << " keeps its value";
    EXPECT_EQ ((int) after["activeSlot"], 0);

    // In slot 0 the non-finite root, start and duration become 0, 0 and 4. In slot 1 the root is
    // -13 + 24 = 11, and both times stop at 64 beats, the longest loop of 16 bars by 4. In slot 2
    // the start rises from -3 to 0 and the duration from 0.1 to 0.5. The slots keep their given
    // order even though their starts are not ascending.
    EXPECT_EQ (slotsOf (after), (std::vector<SlotView>{{0, 0, 4}, {11, 64, 64}, {4, 0, 0.5}}));
    const auto c0 = after["chords"][0];
    EXPECT_EQ ((int) c0["scaleDegree"], 0);
    // The first note gets velocity 90 and onset 0 for its non-finite values. The second is clamped
    // from 200 to 108 and from velocity 0 to 1. The third entry, a bare 7, is not an object and is
    // dropped.
    EXPECT_EQ (text (c0["voiced"]),
               R"([{"n": 60, "v": 90, "o": 0.0, "b": false}, {"n": 108, "v": 1, "o": 0.25, "b": true}])");
    EXPECT_EQ ((int) after["chords"][1]["bassPc"], 2);
    EXPECT_EQ ((int) after["chords"][2]["bassPc"], 4) << "no bass given: root position";

    rig.engine().setPlaying (true);
    const auto out = rig.render (0.5);
    EXPECT_TRUE (measure::checkSamples (out).ok);
}

TEST (HarmonyState, AChordListWithoutChordObjectsLeavesNothingToPlay)
{
    EditRig rig;
    auto& rec = rig.recordHarmony();
    auto state = rig.engine().harmonyRestoreState (json (R"({"chords": []})"));
    EXPECT_EQ (slotsOf (state).size(), 3u) << "an empty list keeps the progression";

    // Unlike the empty list above, this one has entries, so it replaces the progression; none of
    // them is an object, so no slot remains.
    state = rig.engine().harmonyRestoreState (json (R"({"lengthBars": 2, "chords": [1, "C", [0, 4, 7], null]})"));
    EXPECT_EQ ((int) state["lengthBars"], 2) << "the settings are restored";
    EXPECT_TRUE (state["chords"].getArray()->isEmpty());
    EXPECT_TRUE (state["performedNotes"].getArray()->isEmpty()) << "the published snapshot matches the state";
    EXPECT_TRUE (rig.harmony().currentSnapshot()->slots.empty());

    rig.engine().setPlaying (true);
    // Two bars at 120 BPM last 4 s, so the render covers one full pass of the empty loop.
    rig.render (4.0);
    EXPECT_TRUE (noteOns (rec).empty());

    state = rig.engine().harmonyMutate();
    EXPECT_FALSE (state["chords"].getArray()->isEmpty()) << "a mutate of the empty progression generates one";
}

TEST (HarmonyState, TheStateObjectHasItsKeysInOrder)
{
    HarmonyRig rig (48000.0, 512, twoChordState (2));
    const auto state = rig.engine().harmonyGetState();
    EXPECT_EQ (keysOf (state), (std::vector<juce::String>{
                                   "keyPc",       "scaleIdx",     "moodIdx",      "phrasingIdx",   "lengthBars",
                                   "spice",       "spread",       "playStyleIdx", "arpPatternIdx", "bassStyleIdx",
                                   "toplineIdx",  "energyArcIdx", "stemIdx",      "motion",        "feel",
                                   "octaveShift", "perfSeed",     "autoCycle",    "muted",         "activeSlot",
                                   "playhead",    "scalePcs",     "chords",       "totalBeats",    "performedNotes"}));
    EXPECT_EQ (keysOf (state["chords"][0]),
               (std::vector<juce::String>{"slotIndex", "rootPc", "bassPc", "qualityIdx", "scaleDegree", "borrowed",
                                          "name", "startBeat", "durationBeats", "locked", "passing", "anticipated",
                                          "notes", "voiced"}));
    EXPECT_EQ (keysOf (state["performedNotes"][0]), (std::vector<juce::String>{"s", "st", "du", "n", "v", "k"}));
    EXPECT_EQ (text (state["scalePcs"]), "[0, 2, 4, 5, 7, 9, 11]");
    EXPECT_EQ (state["chords"][1]["name"].toString(), "Fm");
    // The loaded JSON names no seed, so this is the value the module holds before a restore sets
    // one.
    EXPECT_EQ ((juce::int64) state["perfSeed"], 1337);

    std::set<int> stems;
    for (const auto& p : *state["performedNotes"].getArray())
        stems.insert ((int) p["k"]);
    EXPECT_EQ (stems, (std::set<int>{0, 1, 2}));
}
