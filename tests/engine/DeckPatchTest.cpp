// The audio deck in a patch: files load through graph sync and the engine's operations, tracks
// play at their pitch and level, knobs, retrigger and scrub act, track ports route, and bad files
// leave what plays alone.
#include "modules/AudioDeckNode.h"

#include "support/AudioMeasure.h"
#include "support/FreshFiles.h"
#include "support/OfflineEngine.h"
#include "support/PatchRecords.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{

/** A WAV written by JUCE's writer: a sine, optionally only inside [burstStart, burstEnd) seconds. */
juce::File writeWav (double hz, double seconds, double fileRate = 48000.0, double burstStart = -1, double burstEnd = -1)
{
    auto file = tolva::kavel::test::freshChild (juce::File::getSpecialLocation (juce::File::userHomeDirectory),
                                                "deck-test", ".wav");
    // The length is in frames of the file's own rate: one second is 48000 at 48 kHz but 44100 at
    // 44.1 kHz.
    const int n = (int) (seconds * fileRate);
    juce::AudioBuffer<float> audio (1, n);
    for (int i = 0; i < n; ++i)
    {
        const double t = i / fileRate;
        // A negative start means the tone never pauses. A burst from 1.0 to 1.05 s at 48 kHz
        // begins at frame 48000 and lasts about 2400 frames.
        const bool on = burstStart < 0 || (t >= burstStart && t < burstEnd);
        audio.setSample (0, i, on ? 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * hz * t) : 0.0f);
    }
    juce::WavAudioFormat wav;
    // The writer takes over the stream, and its destructor completes the file on return, so
    // callers can open it straight away.
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), fileRate, 1, 24, {}, 0));
    writer->writeFromAudioSampleBuffer (audio, 0, n);
    return file;
}

// Describes a track that plays a file from disk. The fields not set here keep the defaults of
// DeckTrackDesc, and the level tests count on the default volume of 0.8.
DeckTrackDesc fileTrack (const juce::String& id, const juce::File& file, const juce::String& mode = "loop")
{
    DeckTrackDesc t;
    t.id = id;
    t.sampleId = "custom";
    t.filePath = file.getFullPathName();
    t.mode = mode;
    return t;
}

// Shared setup of the tests below: an offline engine that is already playing, a way to describe a
// patch around one deck, and access to the deck's processor. Rendering goes through e directly.
struct DeckPatch
{
    explicit DeckPatch (double rate = 48000.0, int block = 512) : e (false, rate, block)
    {
        e.engine.setSpatialEnabled (false); // levels are the deck's own
        e.engine.setPlaying (true);
    }
    // Each call describes the whole patch again, so tracks and cables that should stay must be
    // passed again. With no cables and no master module the tests still expect to hear the deck.
    void sync (std::vector<DeckTrackDesc> tracks, std::vector<CableDesc> cables = {}, std::vector<ModuleDesc> more = {})
    {
        auto deck = module ("deck", "player");
        deck.tracks = std::move (tracks);
        // The deck goes to the front because the tests read its record as getModules()[0].
        more.insert (more.begin(), deck);
        e.engine.syncModulesAndCables (more, cables, false);
    }
    // Looks the node up on every call, so no test has to keep a pointer across a sync. The result
    // is null when there is no such node or it holds another kind of processor.
    AudioDeckNode* deck() const
    {
        const auto it = e.engine.getGraphBuilder().getNodes().find ("deck");
        return it == e.engine.getGraphBuilder().getNodes().end()
                   ? nullptr
                   : dynamic_cast<AudioDeckNode*> (it->second->getProcessor());
    }
    // Measures the first channel only and uses the engine's rate, since rendered audio runs at
    // that rate whatever the file's was.
    double pitchOf (const juce::AudioBuffer<float>& b)
    {
        return measure::fundamentalHz (b.getReadPointer (0), b.getNumSamples(), e.rate);
    }

    OfflineEngine e;
};

} // namespace

class DeckPitch : public ::testing::TestWithParam<double>
{
};

// The file is always written at 48 kHz while the engine runs at the parameter's rate, so the pitch
// holds only if playback converts between the two.
TEST_P (DeckPitch, ALoadedFilePlaysAtItsPitchAndLevelAtEveryRate)
{
    const auto file = writeWav (440.0, 1.0);
    DeckPatch p (GetParam());
    p.sync ({fileTrack ("t1", file)});
    // The first tenth of a second is rendered and thrown away, so the start of playback does not
    // count in the measurement.
    p.e.render ((int) p.e.rate / 10);
    const auto out = p.e.render ((int) p.e.rate / 2);
    EXPECT_NEAR (p.pitchOf (out), 440.0, 2.0);
    // 0.5 x volume 0.8 x centre pan 0.707 x 1.15 x level 0.82
    const float expected = 0.5f * 0.8f * 0.70711f * 1.15f * 0.82f / std::sqrt (2.0f);
    EXPECT_NEAR (measure::rms (out, 0), expected, expected * 0.05f);
    EXPECT_TRUE (measure::checkSamples (out).ok);
}

// The rate is cut to an integer because a test name may not contain a dot; the cases end in
// "44100Hz", "48000Hz" and "96000Hz".
INSTANTIATE_TEST_SUITE_P (Rates, DeckPitch, ::testing::Values (44100.0, 48000.0, 96000.0),
                          [] (const auto& info) { return std::to_string ((int) info.param) + "Hz"; });

TEST (DeckPatch, TrackKnobsMoveLevelPitchAndTone)
{
    const auto file = writeWav (440.0, 1.0);
    DeckPatch p;
    p.sync ({fileTrack ("t1", file)});
    p.e.render (4800);
    // Later levels are compared with this one, so the fixed gains of the signal path cancel out.
    // After each knob change 4800 frames are dropped before measuring.
    const float open = measure::rms (p.e.render (24000), 0);

    p.e.engine.setParam ("deck", "trkVolume", 0.4f); // volume 0.5 from 0.8
    p.e.render (4800);
    EXPECT_NEAR (measure::rms (p.e.render (24000), 0) / open, 0.5f / 0.8f, 0.03f);

    p.e.engine.setParam ("deck", "trkPitch", 0.75f); // +12: the loop plays twice as fast
    p.e.render (4800);
    EXPECT_NEAR (p.pitchOf (p.e.render (24000)), 880.0, 4.0);

    p.e.engine.setParam ("deck", "trkFilter", 0.0f); // 140 Hz low-pass
    p.e.render (4800);
    // The volume is still at 0.5, which alone leaves 0.625 of the open level. The bound is 0.1, so
    // the filter has to bring the tone, now at 880 Hz, below 0.16 of its level.
    EXPECT_LT (measure::rms (p.e.render (24000), 0), open * 0.5f * 0.2f);
    EXPECT_EQ (p.e.engine.getGraphBuilder().getModules()[0].tracks[0].pitchSt, 12)
        << "the record follows the selected track";
}

TEST (DeckPatch, WarpShiftsPitchWithoutChangingSpeed)
{
    const auto file = writeWav (440.0, 2.0);
    DeckPatch p;
    auto t = fileTrack ("t1", file, "warp");
    t.pitchSt = 12;
    t.warpAlgo = "tones";
    p.sync ({t});
    p.e.render (9600);
    // Positions count frames of the file. Plain resampling at +12 would advance 48000 frames
    // during the next render; warp has to advance 24000. The run ends near frame 33600 of 96000,
    // so the loop point does not disturb the difference.
    const double before = p.deck()->tracksSnapshot()[0].position;
    const auto out = p.e.render (24000);
    EXPECT_NEAR (p.pitchOf (out), 880.0, 10.0);
    EXPECT_NEAR (p.deck()->tracksSnapshot()[0].position - before, 24000.0, 1.0) << "the read position keeps real time";
}

TEST (DeckPatch, RetriggerAndScrubMoveThePlayPosition)
{
    // Silence with one burst from 1.0 to 1.05 s in a 2 s file.
    const auto file = writeWav (1000.0, 2.0, 48000.0, 1.0, 1.05);
    DeckPatch p;
    p.sync ({fileTrack ("t1", file)});
    // These 24000 frames end well before the burst at frame 48000, so only silence may be heard.
    auto first = p.e.render (24000);
    EXPECT_LT (measure::peakAll (first), 1e-3f);

    // Scrub takes a fraction of the file: 0.45 x 96000 is frame 43200, which leaves 4800 frames
    // until the burst.
    p.e.engine.scrubDeckTrack ("deck", "t1", 0.45f); // 0.9 s: the burst comes 0.1 s later
    const auto scrubbed = p.e.render (24000);
    auto onsets = measure::onsetTimes (scrubbed.getReadPointer (0), scrubbed.getNumSamples(), 0.05f, 64);
    ASSERT_FALSE (onsets.empty());
    EXPECT_NEAR (onsets[0], 4800, 200);

    p.e.engine.retriggerDeckTrack ("deck", "t1"); // back to 0: the burst after a whole second
    // Long enough to contain the burst at frame 48000, and it fixes the playhead checked below:
    // 60000 of 96000 frames is 0.625.
    const auto restarted = p.e.render (60000);
    onsets = measure::onsetTimes (restarted.getReadPointer (0), restarted.getNumSamples(), 0.05f, 64);
    ASSERT_FALSE (onsets.empty());
    EXPECT_NEAR (onsets[0], 48000, 200);

    const auto telemetry = p.e.engine.getTelemetry();
    EXPECT_NEAR ((double) telemetry["decks"]["deck"]["t1"]["playhead"], 60000.0 / 96000.0, 0.01);
    // Calls for an unknown deck have to be harmless. Nothing is asserted; it is enough that the
    // test gets past them.
    p.e.engine.retriggerDeckTrack ("nobody", "t1");
    p.e.engine.scrubDeckTrack ("nobody", "t1", 0.5f);
}

// Tries loads that must be refused while a good file is playing, then checks that this file is
// still heard. The last part covers a missing file that arrives through sync instead of a load
// call.
TEST (DeckPatch, MissingOrBrokenFilesKeepTheOldSamplePlaying)
{
    const auto file = writeWav (440.0, 1.0);
    DeckPatch p;
    p.sync ({fileTrack ("t1", file)});
    p.e.render (4800);

    EXPECT_FALSE (p.e.engine.loadAudioPathIntoDeck ("deck", "t1", juce::File ("/nonexistent/take.wav")));
    auto corrupt = tolva::kavel::test::freshChild (juce::File::getSpecialLocation (juce::File::userHomeDirectory),
                                                   "deck-test", ".wav");
    // Starts with the right letters, so a check of the first four bytes alone would let it
    // through.
    corrupt.replaceWithText ("RIFF....WAVEfmt this is not audio at all, only text pretending to be");
    EXPECT_FALSE (p.e.engine.loadAudioPathIntoDeck ("deck", "t1", corrupt));
    juce::MemoryBlock junk;
    // The length is passed because the zero bytes inside would end a string count early: 12 bytes
    // of header and 28 of filler make 40.
    junk.append ("RIFF\x10\x00\x00\x00WAVEjunkjunkjunkjunkjunkjunkjunk", 40);
    EXPECT_FALSE (p.e.engine.loadAudioDataIntoDeck ("deck", "t1", junk, "junk.wav"));
    EXPECT_FALSE (p.e.engine.loadAudioDataIntoDeck ("deck", "t1", juce::MemoryBlock (31, true), "short.wav"));
    // This file is valid, so here and in the next call only the unknown id can be the reason for
    // the refusal.
    EXPECT_FALSE (p.e.engine.loadAudioPathIntoDeck ("deck", "nope", file)) << "no such track";
    EXPECT_FALSE (p.e.engine.loadAudioPathIntoDeck ("nobody", "t1", file)) << "no such deck";

    const auto out = p.e.render (24000);
    EXPECT_NEAR (p.pitchOf (out), 440.0, 2.0);
    EXPECT_GT (measure::rms (out, 0), 0.1f);

    // A described file that is not there: the track is silent and shows as missing.
    auto gone = fileTrack ("t2", juce::File ("/nonexistent/gone.wav"));
    p.sync ({fileTrack ("t1", file), gone});
    const auto telemetry = p.e.engine.getTelemetry();
    EXPECT_TRUE ((bool) telemetry["decks"]["deck"]["t2"]["missing"]);
    // A track whose file was found carries no "missing" property at all, so readers must not
    // expect a false value.
    EXPECT_FALSE (telemetry["decks"]["deck"]["t1"].hasProperty ("missing"));
    // The sine itself only reaches 0.5, so the peaks are expected to be scaled up and not raw
    // sample values.
    EXPECT_GT ((double) telemetry["decks"]["deck"]["t1"]["peaks"][10], 0.5);
}

TEST (DeckPatch, AnotherFileLoadsByPathAndBytesAndSyncDoesNotReloadIt)
{
    const auto low = writeWav (220.0, 1.0);
    // Written at 44.1 kHz on purpose: played frame by frame at 48 kHz it would sound at about 718
    // Hz, far outside the tolerance.
    const auto high = writeWav (660.0, 1.0, 44100.0);
    DeckPatch p;
    p.sync ({fileTrack ("t1", low)});
    ASSERT_TRUE (p.e.engine.loadAudioPathIntoDeck ("deck", "t1", high));
    p.e.render (4800);
    EXPECT_NEAR (p.pitchOf (p.e.render (24000)), 660.0, 3.0) << "a 44.1 kHz file keeps its pitch at 48 kHz";
    EXPECT_EQ (p.deck()->tracksSnapshot()[0].name, high.getFileName());

    juce::MemoryBlock bytes;
    low.loadFileAsData (bytes);
    // The same file as at the start, but handed over as bytes, so the track gets its name from the
    // argument and has no path to compare with the record.
    ASSERT_TRUE (p.e.engine.loadAudioDataIntoDeck ("deck", "t1", bytes, "low.wav"));
    p.e.render (4800);
    EXPECT_NEAR (p.pitchOf (p.e.render (24000)), 220.0, 2.0);

    // The record still names `low`; the track holds bytes without a path, so sync loads the file.
    p.sync ({fileTrack ("t1", low)});
    // Kept for the comparison after the next sync, which brings an unchanged record and must leave
    // this audio in place.
    const auto audio = p.deck()->tracksSnapshot()[0].audio;
    EXPECT_EQ (p.deck()->tracksSnapshot()[0].filePath, low.getFullPathName());
    p.sync ({fileTrack ("t1", low)});
    EXPECT_EQ (p.deck()->tracksSnapshot()[0].audio, audio) << "a track that holds the file is not loaded again";
}

TEST (DeckPatch, TrackPortsTakeTheirTracksOutOfTheMix)
{
    const auto a = writeWav (440.0, 1.0);
    const auto b = writeWav (660.0, 1.0);
    DeckPatch p;
    // Track 1 reaches the master through its own port; track 2 stays on "Mix Out", which goes nowhere.
    p.sync ({fileTrack ("t1", a), fileTrack ("t2", b)}, {cable ("audio", "deck", "master", "trk1")},
            {module ("master", "master")});
    // Stops the test here if the deck is missing, because the next lines use the pointer without a
    // check.
    ASSERT_NE (p.deck(), nullptr);
    // Only the first track's port is cabled, so only the lowest bit is set. With the main port in
    // use below, the mask goes back to 0.
    EXPECT_EQ (p.deck()->dedicatedOutputMask.load(), 1);
    p.e.render (9600);
    auto out = p.e.render (24000);
    EXPECT_GT (measure::bandLevel (out.getReadPointer (0), 24000, 48000, 440.0), 0.05);
    // Track 2 plays at the same level as track 1, so a leak into the master would show here; the
    // limit is 25 times below what track 1 must reach.
    EXPECT_LT (measure::bandLevel (out.getReadPointer (0), 24000, 48000, 660.0), 0.002);

    // From the main port both tracks are heard.
    p.sync ({fileTrack ("t1", a), fileTrack ("t2", b)}, {cable ("audio", "deck", "master")},
            {module ("master", "master")});
    EXPECT_EQ (p.deck()->dedicatedOutputMask.load(), 0);
    p.e.render (9600);
    out = p.e.render (24000);
    EXPECT_GT (measure::bandLevel (out.getReadPointer (0), 24000, 48000, 440.0), 0.05);
    EXPECT_GT (measure::bandLevel (out.getReadPointer (0), 24000, 48000, 660.0), 0.05);
}

TEST (DeckPatch, ABuiltInLoopPlaysAndATakeGoesToATrack)
{
    DeckPatch p;
    DeckTrackDesc builtIn; // "felt-tape" by default
    builtIn.id = "t1";
    // A custom track without a file path has nothing to play, but it exists and can receive the
    // take.
    DeckTrackDesc empty;
    empty.id = "t2";
    empty.sampleId = "custom";
    p.sync ({builtIn, empty}, {cable ("audio", "deck", "master")}, {module ("master", "master")});
    EXPECT_FALSE (p.e.engine.sendRecordingToDeck ("deck", "t2", "take.wav")) << "nothing recorded yet";

    p.e.engine.startRecording();
    const auto out = p.e.render (48000);
    // The result is the take's length in seconds; 48000 frames make one second, and the check
    // leaves some room.
    EXPECT_GT (p.e.engine.stopRecording(), 0.9);
    EXPECT_TRUE (measure::checkSamples (out).ok);
    EXPECT_GT (measure::rms (out, 0, 4800, -1), 0.01f);
    EXPECT_LT (measure::peakAll (out), 1.5f);

    EXPECT_FALSE (p.e.engine.sendRecordingToDeck ("master", "t2", "take.wav")) << "not a deck";
    ASSERT_TRUE (p.e.engine.sendRecordingToDeck ("deck", "t2", "take.wav"));
    const auto t2 = p.deck()->tracksSnapshot()[1];
    EXPECT_EQ (t2.name, "take.wav");
    // The take must have exactly the rendered length, although 48000 frames are 93.75 blocks of
    // 512: nothing is cut or padded to a whole block.
    EXPECT_EQ (t2.length(), 48000);
    // The take came from memory, so the track has a name but no path.
    EXPECT_TRUE (p.deck()->tracksSnapshot()[1].filePath.isEmpty());
}

TEST (DeckPatch, MorphsAndModulationReachTheDeck)
{
    const auto file = writeWav (440.0, 1.0);
    DeckPatch p;
    p.sync ({fileTrack ("t1", file), fileTrack ("t2", file)});
    // With two tracks a selection of 5 is held to index 1, and the pan change below has to land
    // there.
    p.e.engine.setParam ("deck", "__selTrk", 5.0f); // beyond the tracks: addresses the last one
    p.e.engine.setParam ("deck", "trkPan", 0.25f);
    // The knob's 0 to 1 covers pan from -1 to 1, so 0.25 becomes 2 x 0.25 - 1 = -0.5. A knob
    // change reaches both the record and the live value.
    EXPECT_FLOAT_EQ (p.e.engine.getGraphBuilder().getModules()[0].tracks[1].pan, -0.5f);
    EXPECT_FLOAT_EQ (p.deck()->liveParams[1].pan.load(), -0.5f);

    // A batch is an array of objects, each with a module id and a "params" object from parameter
    // name to knob value.
    auto entry = std::make_unique<juce::DynamicObject>();
    entry->setProperty ("id", "deck");
    auto params = std::make_unique<juce::DynamicObject>();
    params->setProperty ("trkVolume", 0.2);
    // Asks for the first track, but a morph must not move the selection: the volume still goes to
    // track index 1, and the stored selection stays 5.
    params->setProperty ("__selTrk", 0.0);
    // The var takes over the reference-counted object, so the unique_ptr has to release it or it
    // would be deleted twice.
    entry->setProperty ("params", juce::var (params.release()));
    juce::Array<juce::var> batch{juce::var (entry.release())};
    p.e.engine.applyMorphBatch (batch, true);
    // Knob 0.2 gives volume 0.25, the same factor of 1.25 that turned 0.4 into 0.5 in the knob
    // test. Only the live value moves.
    EXPECT_FLOAT_EQ (p.deck()->liveParams[1].volume.load(), 0.25f);
    EXPECT_FLOAT_EQ (p.e.engine.getGraphBuilder().getModules()[0].tracks[1].volume, 0.8f)
        << "a morph leaves the track record";
    EXPECT_FLOAT_EQ (p.e.engine.getGraphBuilder().getModules()[0].params.at ("__selTrk"), 5.0f);
}
