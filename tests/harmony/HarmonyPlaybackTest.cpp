// The harmony module rendered offline through the engine: its notes on the transport beat, the
// stems, restarts, stops, mute, auditions, the chord context and a synthesizer that follows it.
#include "HarmonyNodeRig.h"
#include "support/AllocationCounter.h"
#include "support/AudioMeasure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>
#include <tuple>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
// A note-on as the state predicts it. The sample is a fraction because a beat need not fall on a
// whole sample, so it is compared with a tolerance.
struct ExpectedOn
{
    double sample;
    int channel;
    int note;
};

/** Where every performed note of the state should start over `loops` passes, at the given tempo. */
std::vector<ExpectedOn> expectedNoteOns (const juce::var& state, double tempo, double rate, int loops)
{
    const double loopBeats = state["totalBeats"];
    // At 48000 Hz and 120 BPM a beat is 24000 samples, so a note at beat 2 in the second pass of a
    // 4-beat loop is due at (2 + 4) * 24000 = 144000. The channel is the part number plus one.
    const double samplesPerBeat = rate * 60.0 / tempo;
    std::vector<ExpectedOn> out;
    for (int loop = 0; loop < loops; ++loop)
        for (const auto& p : *state["performedNotes"].getArray())
            out.push_back ({((double) p["st"] + loop * loopBeats) * samplesPerBeat, (int) p["k"] + 1, (int) p["n"]});
    return out;
}

/** Every expected note-on is matched by one recorded within `tolerance` samples, and nothing else came. */
void expectNoteOnsMatch (const std::vector<ExpectedOn>& expected, std::vector<MidiRecorderNode::Event> recorded,
                         double tolerance)
{
    for (const auto& e : expected)
    {
        const auto hit = std::find_if (recorded.begin(), recorded.end(),
                                       [&] (const auto& r)
                                       {
                                           return r.message.getChannel() == e.channel
                                                  && r.message.getNoteNumber() == e.note
                                                  && std::abs ((double) r.position - e.sample) <= tolerance;
                                       });
        // A matched event is removed from the local copy, so two equal notes need two recorded
        // events, and whatever is left at the end was not expected.
        if (hit == recorded.end())
            ADD_FAILURE() << "no note-on " << e.note << " on channel " << e.channel << " near sample " << e.sample;
        else
            recorded.erase (hit);
    }
    for (const auto& r : recorded)
        ADD_FAILURE() << "unexpected note-on " << r.message.getNoteNumber() << " at " << r.position;
}

/** Notes sounding at the end of the recording: note-ons without a later note-off, per channel and note. */
std::set<std::pair<int, int>> heldAtEnd (const MidiRecorderNode& r)
{
    // A set and not a count: one note-off ends a note however often it was struck. JUCE treats a
    // note-on with velocity 0 as a note-off, so such a message releases the note here as well.
    std::set<std::pair<int, int>> held;
    for (const auto& e : r.events)
    {
        const std::pair<int, int> key{e.message.getChannel(), e.message.getNoteNumber()};
        if (e.message.isNoteOn())
            held.insert (key);
        else if (e.message.isNoteOff())
            held.erase (key);
    }
    return held;
}
} // namespace

//==============================================================================
class HarmonyTiming : public ::testing::TestWithParam<RenderSetting>
{
};

TEST_P (HarmonyTiming, NotesStartOnTheBeatAtTheTempoAndTheLoopRepeats)
{
    const auto setting = GetParam();
    HarmonyRig rig (setting.sampleRate, setting.blockSize, twoChordState (2));
    auto& rec = rig.recordHarmony();
    // The expected notes come from the state before playback, and the recorder is already
    // attached, so the first note at beat 0 is captured.
    const auto state = rig.harmony().getStateJson();

    rig.engine().setPlaying (true);
    RenderOptions options;
    options.blockSize = setting.blockSize;
    rig.render (3.5, options); // one bar at 120 BPM is 2 s: the loop wraps once

    // Two passes reach 4 s but only 3.5 s are rendered, so later notes are dropped; otherwise they
    // would be reported as missing.
    auto expected = expectedNoteOns (state, 120.0, setting.sampleRate, 2);
    std::erase_if (expected, [&] (const auto& e) { return e.sample >= 3.5 * setting.sampleRate; });
    expectNoteOnsMatch (expected, noteOns (rec), 2.0);
    // 3.5 s at 120 BPM are 7 beats, which is beat 3 of the second pass and three quarters of the
    // 4-beat loop.
    EXPECT_NEAR (rig.harmony().beat.load(), 3.0, 0.01);
    EXPECT_NEAR (rig.harmony().playhead.load(), 0.75f, 0.01f);
}

INSTANTIATE_TEST_SUITE_P (Matrix, HarmonyTiming, ::testing::ValuesIn (renderMatrix()), renderSettingName);

TEST (HarmonyPlayback, ANonFiniteTempoPlaysAtTheDefaultTempo)
{
    HarmonyRig rig;
    auto& rec = rig.recordHarmony();
    // The NaN is stored directly in the transport. Generating then makes the module take up its
    // tempo of 88, and the restore brings back the known chords for the timing check.
    rig.engine().transportForTests().bpm.store (std::numeric_limits<double>::quiet_NaN());
    rig.harmony().generate (false);
    EXPECT_EQ (rig.harmony().settings.bpm, 88.0);
    rig.harmony().restoreState (json (twoChordState()));
    const auto state = rig.harmony().getStateJson();

    rig.engine().transportForTests().playing.store (true); // the clock would turn NaN into positions; only harmony runs
    rig.render (3.0);
    // At 88 BPM the 4-beat loop lasts about 2.73 s, so 3 s of audio runs into the second pass and
    // two passes of expected notes are enough.
    auto expected = expectedNoteOns (state, 88.0, 48000.0, 2);
    std::erase_if (expected, [] (const auto& e) { return e.sample >= 3.0 * 48000.0; });
    expectNoteOnsMatch (expected, noteOns (rec), 2.0);
}

TEST (HarmonyPlayback, StemsCarryChordsBassAndTopLineAloneOnChannelOne)
{
    HarmonyRig rig (48000.0, 512, twoChordState (2));
    auto& all = rig.recordHarmony();
    std::array<MidiRecorderNode*, 4> stems{};
    // The main recorder sees the parts on separate channels while each stem recorder sees one
    // output, so the same render gives both sides of the comparison.
    for (int s = 0; s < 4; ++s)
        stems[(size_t) s] = &rig.recordStem (s);

    rig.engine().setPlaying (true);
    rig.render (1.0);
    // The switch point is read from the engine and not computed as 48000, because one second is
    // not a whole number of 512-sample blocks.
    const auto switchedAt = rig.offline.renderedSamples;
    rig.harmony().updateConfig (json (R"({"stemIdx": 2})"), false);
    rig.render (1.0);

    using Events = std::vector<MidiRecorderNode::Event>;
    // (position, channel, note, on) of the events in [from, to), with every channel shown as `channel`.
    const auto summary = [] (const Events& events, int64_t from, int64_t to, int onlyChannel, int shownChannel)
    {
        // An onlyChannel of 0 lets all channels through, and a shownChannel of 0 keeps the
        // recorded channel. Showing a part of the main recording as channel 1 gives what its stem
        // should hold.
        std::vector<std::tuple<int64_t, int, int, bool>> out;
        for (const auto& e : events)
            if (e.position >= from && e.position < to && (onlyChannel == 0 || e.message.getChannel() == onlyChannel))
                out.emplace_back (e.position, shownChannel > 0 ? shownChannel : e.message.getChannel(),
                                  e.message.getNoteNumber(), e.message.isNoteOn());
        return out;
    };
    const auto end = rig.offline.renderedSamples;
    // Stems 1 to 3 are compared over the whole render, across the change of stem setting, because
    // that setting must affect stem 0 alone. Their own channels are left as recorded, so they must
    // really be on channel 1.
    for (int s = 1; s <= 3; ++s)
    {
        const auto wanted = summary (all.events, 0, end, s, 1);
        EXPECT_FALSE (wanted.empty()) << "stem " << s;
        EXPECT_EQ (summary (stems[(size_t) s]->events, 0, end, 0, 0), wanted) << "stem " << s;
    }
    // Stem 0 follows the module's stem setting: 0 passes everything, 2 only the bass.
    EXPECT_EQ (summary (stems[0]->events, 0, switchedAt, 0, 0), summary (all.events, 0, switchedAt, 0, 1));
    // Channel 2 of the main output is the bass, so after the switch stem 0 must match it event for
    // event, moved to channel 1.
    const auto bassOnly = summary (all.events, switchedAt, end, 2, 1);
    EXPECT_FALSE (bassOnly.empty());
    EXPECT_EQ (summary (stems[0]->events, switchedAt, end, 0, 0), bassOnly);
}

TEST (HarmonyPlayback, ARestartSilencesHeldNotesAndStartsTheLoopAgain)
{
    HarmonyRig rig;
    auto& rec = rig.recordHarmony();
    rig.engine().setPlaying (true);
    rig.render (1.5); // inside the C major chord (beat 3 of 4 is the F minor one)
    const auto held = heldAtEnd (rec);
    ASSERT_FALSE (held.empty());
    const auto restartAt = rig.offline.renderedSamples;
    const auto eventsBefore = rec.events.size();

    // No block is rendered between stop and start, so the node never processes one with the
    // transport stopped and has to recognise the restart by other means.
    rig.engine().setPlaying (false);
    rig.engine().setPlaying (true);
    rig.render (0.1);

    std::set<std::pair<int, int>> released;
    std::vector<int> restarted;
    for (size_t i = eventsBefore; i < rec.events.size(); ++i)
    {
        const auto& e = rec.events[i];
        if (e.message.isNoteOff() && e.position == restartAt)
            released.insert ({e.message.getChannel(), e.message.getNoteNumber()});
        // The window is 40 ms, at 48 samples to the millisecond, which leaves room for the onsets
        // of the first chord.
        if (e.message.isNoteOn() && e.position < restartAt + 48 * 40)
            restarted.push_back (e.message.getNoteNumber());
    }
    EXPECT_EQ (released, held) << "every held note ends at the first sample after the restart";
    // These are the notes of the C major slot at beat 0; a loop that ran on from beat 3 would not
    // play them within this window.
    EXPECT_EQ (restarted, (std::vector<int>{48, 60, 64, 67})) << "the loop starts again at beat 0";
    // A tenth of a second is 0.2 beats at 120 BPM, so anything near the old position fails.
    EXPECT_LT (rig.harmony().beat.load(), 0.25);
}

TEST (HarmonyPlayback, StoppingReleasesEverythingAndZeroesThePlayhead)
{
    HarmonyRig rig;
    auto& rec = rig.recordHarmony();
    rig.engine().setPlaying (true);
    // 2.5 s are 5 beats, which is beat 1 of the second pass, with a chord still sounding.
    rig.render (2.5);
    ASSERT_FALSE (heldAtEnd (rec).empty());
    const auto stopAt = rig.offline.renderedSamples;

    rig.engine().setPlaying (false);
    rig.render (1.0);
    EXPECT_TRUE (heldAtEnd (rec).empty());
    // After the stop only note-offs may come, and they must lie on the first sample of the next
    // block.
    for (const auto& e : rec.events)
        if (e.position >= stopAt)
        {
            EXPECT_TRUE (e.message.isNoteOff());
            EXPECT_EQ (e.position, stopAt);
        }
    EXPECT_EQ (rig.harmony().beat.load(), 0.0);
    EXPECT_EQ (rig.harmony().playhead.load(), 0.0f);
    EXPECT_EQ (rig.harmony().getUiStateJson()["activeNotes"].size(), 0);
}

TEST (HarmonyPlayback, StartingAtHostBeat21InAnEightBeatLoopStartsAtBeat5AndThenRunsOnItsOwnClock)
{
    // Two bars make an 8-beat loop while the chords fill only beats 0 to 4, so the positions
    // reached here lie beyond the last slot.
    auto state = json (twoChordState());
    state.getDynamicObject()->setProperty ("lengthBars", 2);
    HarmonyRig rig (48000.0, 480, juce::JSON::toString (state));
    TestPlayHead host;
    host.info.setIsPlaying (true);
    host.info.setBpm (120.0);
    host.info.setPpqPosition (21.0); // the host stands still at 21; the loop keeps running
    RenderOptions options;
    options.blockSize = 480;
    options.hostPlayHead = &host;
    // 21 modulo 8 is 5, and the 480 samples rendered here are 0.02 beats, which gives 5.02. The
    // block size of 480 divides both render lengths exactly, which is why the tolerance can be so
    // small.
    rig.render (0.01, options);
    EXPECT_NEAR (rig.harmony().beat.load(), 5.02, 1.0e-6);
    // The host position is still 21, so a loop that followed it on each block would stay near 5;
    // half a second of its own clock adds one beat.
    rig.render (0.5, options);
    EXPECT_NEAR (rig.harmony().beat.load(), 6.02, 1.0e-6);
    EXPECT_EQ (rig.harmony().activeSlot.load(), 0) << "past the last slot's end falls back to slot 0";
}

TEST (HarmonyPlayback, MutingStopsNewNotesButHeldOnesEndByTheirCounters)
{
    HarmonyRig rig;
    auto& rec = rig.recordHarmony();
    rig.engine().setPlaying (true);
    rig.render (0.5);
    const auto held = heldAtEnd (rec);
    // One bass note and three chord notes sound at beat 1.
    ASSERT_EQ (held.size(), 4u);
    const auto mutedAt = rig.offline.renderedSamples;

    auto& h = rig.harmony();
    // The other values are passed back unchanged, so only the mute differs.
    h.setPerformanceParams (h.settings.spice, h.settings.spread, h.performance.motion, h.performance.feel, true);
    rig.render (3.0);
    for (const auto& e : rec.events)
        if (e.position >= mutedAt)
        {
            EXPECT_FALSE (e.message.isNoteOn());
            EXPECT_GT (e.position, mutedAt) << "held notes are not cut at once";
        }
    EXPECT_TRUE (heldAtEnd (rec).empty());
}

TEST (HarmonyPlayback, AnAuditionStrumsTheSlotOnChannelOneForABeatAndAQuarter)
{
    // The four onsets are 576 samples apart, at 0, 576, 1152 and 1728, so all of them lie below
    // 2048.
    HarmonyRig rig (48000.0, 2048); // the strum fits in one block
    auto& rec = rig.recordHarmony();
    RenderOptions options;
    options.blockSize = 2048;
    rig.render (0.1, options); // stopped
    const auto start = rig.offline.renderedSamples;
    rig.harmony().auditionSlot (1);
    EXPECT_EQ (rig.harmony().activeSlot.load(), 1);
    rig.render (1.0, options);

    // A beat at 120 BPM is 24000 samples, so each note lasts 30000. The last one ends at 1728 +
    // 29999 = 31727, well inside the one second rendered.
    const int length = (int) (48000.0 * 0.5 * 1.25); // 120 BPM
    const std::vector<int> notes{41, 65, 68, 72};
    // Four note-ons followed by four note-offs. The search for the offs therefore starts at the
    // fifth event, so that it cannot find the matching note-on.
    ASSERT_EQ (rec.events.size(), 8u);
    for (size_t k = 0; k < notes.size(); ++k)
    {
        const auto& on = rec.events[k];
        EXPECT_TRUE (on.message.isNoteOn());
        // The bass note 41 is on channel 1 too, whereas the bass plays on channel 2 when the loop
        // runs.
        EXPECT_EQ (on.message.getChannel(), 1);
        EXPECT_EQ (on.message.getNoteNumber(), notes[k]);
        const auto offset = (int64_t) (48000.0 * 0.012 * (double) k);
        EXPECT_EQ (on.position, start + offset);
        const auto off = std::find_if (rec.events.begin() + 4, rec.events.end(),
                                       [&] (const auto& e) { return e.message.getNoteNumber() == notes[k]; });
        ASSERT_NE (off, rec.events.end());
        EXPECT_TRUE (off->message.isNoteOff());
        EXPECT_EQ (off->position, start + offset + length - 1);
    }
}

TEST (HarmonyPlayback, TheContextCarriesTheKeyTheScaleAndThePlayingSlotsChord)
{
    HarmonyRig rig;
    auto& t = rig.engine().getTransport();
    const auto interval = [&t] (int i) { return t.chordInterval[(size_t) i].load(); };
    EXPECT_EQ (t.keyPc.load(), 0);
    const std::array<int, 7> cMajor{0, 2, 4, 5, 7, 9, 11};
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ (t.scalePcs[i].load(), cMajor[i]);
    // Nothing has played yet: restoring the state is enough to put the first slot's chord into the
    // context.
    EXPECT_EQ (t.chordRootNote.load(), 48);
    EXPECT_EQ (t.chordNoteCount.load(), 3);
    EXPECT_EQ (std::vector ({interval (0), interval (1), interval (2)}), (std::vector{0, 4, 7}));

    rig.engine().setPlaying (true);
    rig.render (1.2); // beat 2.4: the F minor slot
    EXPECT_EQ (rig.harmony().activeSlot.load(), 1);
    // The root is 48 + 5 = 53, not the voiced bass note 41.
    EXPECT_EQ (t.chordRootNote.load(), 53);
    EXPECT_EQ (std::vector ({interval (0), interval (1), interval (2)}), (std::vector{0, 3, 7}));

    // Regeneration is off, so the chords stay, but the key and scale must reach the context at
    // once, without another block being rendered.
    rig.harmony().updateConfig (json (R"({"keyPc": 9, "scaleIdx": 2})"), false);
    EXPECT_EQ (t.keyPc.load(), 9);
    const std::array<int, 7> aMinor{9, 11, 0, 2, 4, 5, 7};
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ (t.scalePcs[i].load(), aMinor[i]);
}

TEST (HarmonyPlayback, TelemetryListsTheSoundingNotesWithTheirStem)
{
    HarmonyRig rig;
    rig.engine().setPlaying (true);
    rig.render (0.5);
    const auto ui = rig.harmony().getUiStateJson();
    const auto keys = ui.getDynamicObject()->getProperties();
    ASSERT_EQ (keys.size(), 4);
    EXPECT_EQ (keys.getName (0).toString(), "activeSlot");
    EXPECT_EQ (keys.getName (1).toString(), "playhead");
    EXPECT_EQ (keys.getName (2).toString(), "beat");
    EXPECT_EQ (keys.getName (3).toString(), "activeNotes");
    EXPECT_EQ ((int) ui["activeSlot"], 0);
    EXPECT_NEAR ((double) ui["beat"], 1.0, 0.02);
    EXPECT_NEAR ((double) ui["playhead"], 0.25, 0.01);
    // Here k is the part number, one less than its channel in the performance: the bass note 48
    // has k 1 and the chord notes have k 0.
    EXPECT_EQ (juce::JSON::toString (ui["activeNotes"], true),
               R"([{"n": 48, "k": 1}, {"n": 60, "k": 0}, {"n": 64, "k": 0}, {"n": 67, "k": 0}])");
    EXPECT_TRUE (rig.engine().getTelemetry()["harmony"].isObject());
}

//==============================================================================
namespace
{
// A patch of harmony -> poly -> master; the stem the poly takes is the harmony cable's port.
juce::AudioBuffer<float> renderPolyFromStem (const juce::String& port)
{
    HarmonyRig rig;
    auto poly = moduleRecord ("p", "poly");
    poly.synthMode = "poly";
    poly.synthWave = "saw";
    rig.engine().setSpatialEnabled (false);
    // This second synchronisation keeps the module id "h", and the tests that use this render
    // depend on the harmony still holding its two chords afterwards.
    rig.engine().syncModulesAndCables ({moduleRecord ("h", "harmony"), poly, moduleRecord ("m", "master")},
                                       {cableRecord ("harmony", "h", "p", port), cableRecord ("audio", "p", "m")},
                                       false);
    rig.engine().setPlaying (true);
    return rig.render (2.0);
}

// Equal temperament with note 69 at 440 Hz: note 48 is about 130.8 Hz and note 41 about 87.3 Hz.
double noteHz (int note)
{
    return 440.0 * std::pow (2.0, (note - 69) / 12.0);
}
} // namespace

TEST (HarmonyPlayback, APolySynthOnTheBassStemPlaysTheBassLine)
{
    const auto out = renderPolyFromStem ("hrm_bass");
    const auto* x = out.getReadPointer (0);
    const int second = 48000;
    // The chord changes after one second, at beat 2. Each window starts a quarter of a second into
    // its chord and lasts half a second, so it holds no part of the other chord. A tolerance of 1
    // percent is far below a semitone, which is about 6 percent.
    EXPECT_NEAR (measure::fundamentalHz (x + 12000, 24000, 48000.0, 40.0, 1000.0), noteHz (48), noteHz (48) * 0.01);
    EXPECT_NEAR (measure::fundamentalHz (x + second + 12000, 24000, 48000.0, 40.0, 1000.0), noteHz (41),
                 noteHz (41) * 0.01);
    EXPECT_TRUE (measure::checkSamples (out).ok);
}

TEST (HarmonyPlayback, APolySynthOnTheChordStemPlaysEachChordsTones)
{
    const auto out = renderPolyFromStem ("hrm_chords");
    const auto* x = out.getReadPointer (0);
    const auto level = [&] (int start, int note)
    { return measure::bandLevel (x + start, 24000, 48000.0, noteHz (note)); };
    struct Window
    {
        int start;
        // The absent notes include the bass of the same chord and, in the second window, tones of
        // the chord before, so both a leaking bass stem and a note that was never released would
        // show up.
        std::vector<int> tones, absent;
    };
    const std::vector<Window> windows{{12000, {60, 64, 67}, {48, 61, 63, 65, 68}},
                                      {60000, {65, 68, 72}, {41, 64, 67, 70}}};
    for (const auto& w : windows)
    {
        // The starting values make the first measured level replace each of them. The quietest
        // chord tone must then be over four times the loudest absent note.
        double weakestTone = 1.0e9, loudestOther = 0.0;
        for (int n : w.tones)
            weakestTone = std::min (weakestTone, level (w.start, n));
        for (int n : w.absent)
            loudestOther = std::max (loudestOther, level (w.start, n));
        EXPECT_GT (weakestTone, 4.0 * loudestOther) << "window at " << w.start;
    }
}

//==============================================================================
TEST (HarmonyPlayback, TheAudioThreadAllocatesNothingWhileTheMessageThreadRepublishes)
{
    // The node keeps a pointer to the context and the stem filter one to the node, so they are
    // declared in this order to be destroyed in reverse.
    TransportContext context;
    context.playing.store (true);
    context.bpm.store (165.0);
    LumoHarmonyNode node (&context);
    node.updateConfig (json (R"({"lengthBars": 1, "playStyleIdx": 4, "toplineIdx": 3, "bassStyleIdx": 3})"), true);
    node.setPlayConfigDetails (0, 2, 48000.0, 256);
    node.prepareToPlay (48000.0, 256);
    HarmonyStemFilterNode stem (&node, 0);

    std::atomic<bool> running{true};
    std::atomic<size_t> allocations{0}, blocks{0};
    std::thread audio (
        [&]
        {
            juce::AudioBuffer<float> buffer (2, 256);
            juce::MidiBuffer midi;
            // Space for the events is reserved before counting starts, so growth of the test's own
            // buffer is not charged to the node.
            midi.ensureSize (4096);
            // The second condition guarantees at least 400 blocks even if the message loop below
            // finishes first.
            while (running.load() || blocks.load() < 400)
            {
                startCountingAllocations();
                node.processBlock (buffer, midi);
                stem.processBlock (buffer, midi);
                allocations += stopCountingAllocations();
                ++blocks;
                // Moving the reset counter now and then puts restarts among the measured blocks.
                if (blocks.load() % 97 == 0)
                    context.resetCounter.fetch_add (1);
            }
        });

    for (int i = 0; i < 60; ++i)
    {
        const juce::ScopedLock sl (node.lock);
        // The mute flag flips on each pass, because repeating the same values would publish
        // nothing. The edit below runs through all 20 qualities, with roots up to 59 that wrap
        // modulo 12.
        node.setPerformanceParams (0.56f, 0.62f, 0.48f, 0.44f, i % 2 == 1);
        node.auditionSlot (0);
        node.editSlot (0, i, i % 20, -1);
        std::this_thread::yield();
    }
    running.store (false);
    // The thread must have ended before the totals are read, and before the context, node and stem
    // it uses are destroyed.
    audio.join();

    startCountingAllocations(); // the counter itself must see an allocation
    std::vector<int> probe (4);
    // The vector was built with exactly four elements, so adding a fifth forces it to reallocate.
    probe.push_back (1);
    ASSERT_GE (stopCountingAllocations(), 1u);
    EXPECT_EQ (allocations.load(), 0u) << "over " << blocks.load() << " blocks";
}
