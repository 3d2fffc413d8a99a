// The audio deck node on its own: track synchronisation, live track knobs, playback regions and
// modes, the operations and the telemetry.
#include "modules/AudioDeckNode.h"

#include "support/AudioMeasure.h"
#include "support/FreshFiles.h"
#include "support/NodeRender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{

constexpr double rate = 48000.0;

// Fields not set here keep the defaults of DeckTrackDesc. Tests that need a region, pan or
// direction change the returned copy before they sync it.
DeckTrackDesc track (const juce::String& id, const juce::String& mode = "loop")
{
    DeckTrackDesc t;
    t.id = id;
    t.sampleId = "custom"; // audio comes from the test, not the factory
    t.mode = mode;
    return t;
}

ModuleDesc deckWith (std::vector<DeckTrackDesc> tracks)
{
    ModuleDesc m;
    m.id = "deck";
    m.type = "player";
    m.tracks = std::move (tracks);
    return m;
}

// Both channels carry the same samples and the phase starts at zero. The `sr` given here only
// shapes the waveform, so a loader must be told the same rate for the pitch to be right. At the
// default amplitude of 0.5 the RMS is about 0.35, well above the 0.05 and 0.1 floors used below.
juce::AudioBuffer<float> sine (double hz, int n, float amplitude = 0.5f, double sr = rate)
{
    juce::AudioBuffer<float> b (2, n);
    for (int i = 0; i < n; ++i)
    {
        const float v = amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * hz * i / sr);
        b.setSample (0, i, v);
        b.setSample (1, i, v);
    }
    return b;
}

/** A deck with its transport running and no spatial stage, so levels are the deck's own. */
struct DeckRig
{
    DeckRig()
    {
        context.playing = true;
        context.spatialEnabled = false;
    }
    void sync (const ModuleDesc& desc) { node.applyModuleDesc (desc, false); }
    // Each call takes a new snapshot, so a value stored earlier does not follow the deck and can
    // serve as the "before" side of a comparison. A bad index throws from `at` and fails the test
    // instead of reading past the end.
    DeckTrack trackAt (size_t i) { return node.tracksSnapshot().at (i); }

    // Declaration order matters: the node receives the address of the context and the renderer
    // receives the node, so each must be constructed before, and destroyed after, the one that
    // uses it.
    TransportContext context;
    AudioDeckNode node{&context};
    NodeRender render{node, rate, 512};
};

} // namespace

TEST (AudioDeckTracks, SyncKeepsTrackStateAndFollowsTheRecord)
{
    DeckRig rig;
    auto t1 = track ("a", "grain");
    t1.startNorm = 0.5f;
    t1.endNorm = 0.505f;
    auto desc = deckWith ({t1});
    rig.sync (desc);
    // The requested region is 0.505 - 0.5 = 0.005 long, so the end is expected to move out to 0.5
    // + 0.02 = 0.52 while the start stays.
    EXPECT_FLOAT_EQ (rig.trackAt (0).endNorm, 0.52f) << "the region is at least 0.02 long";
    ASSERT_TRUE (rig.node.loadTrackFromBuffer ("a", sine (440, 48000), rate, "tone.wav"));
    rig.render.render (4800);
    const auto before = rig.trackAt (0);
    ASSERT_NE (before.audio, nullptr);

    // A knob change keeps audio, position and grains.
    desc.tracks[0].volume = 0.3f;
    rig.sync (desc);
    auto after = rig.trackAt (0);
    // This compares pointers, not samples: a sync that reloaded identical audio would still fail.
    // The position check is exact because no block is rendered between the two snapshots.
    EXPECT_EQ (after.audio, before.audio);
    EXPECT_EQ (after.position, before.position);
    EXPECT_FLOAT_EQ (after.volume, 0.3f);

    // Grain to loop clears the warp and one-shot state.
    rig.node.scrubTrack ("a", 0.1f);
    desc.tracks[0].mode = "loop";
    rig.sync (desc);
    after = rig.trackAt (0);
    EXPECT_EQ (after.mode, 0);
    EXPECT_FALSE (after.warpReady);
    EXPECT_FALSE (after.finished);

    // A new track cloned from "a" shares its audio and position; a changed sample id keeps audio.
    auto clone = track ("b");
    clone.cloneFromId = "a";
    // The sample id changes in the same sync that adds the clone, so one call has to keep the
    // audio of "a" and also hand it to "b".
    desc.tracks[0].sampleId = "rain-field";
    desc.tracks.push_back (clone);
    rig.sync (desc);
    EXPECT_EQ (rig.trackAt (1).audio, before.audio);
    EXPECT_EQ (rig.trackAt (1).position, rig.trackAt (0).position);
    EXPECT_EQ (rig.trackAt (0).audio, before.audio);

    // A track without audio and a built-in sample id gets that loop; a dropped track goes.
    auto builtIn = track ("c");
    builtIn.sampleId = "vinyl-perc";
    // This list leaves out "b" and adds "c", so "c" takes index 1. The size check comes first
    // because the lookup below relies on exactly two tracks.
    rig.sync (deckWith ({desc.tracks[0], builtIn}));
    ASSERT_EQ (rig.node.tracksSnapshot().size(), 2u);
    const auto loop = rig.trackAt (1);
    // The loop must hold 4 * 48000 = 192000 frames, and the peak check then shows that those
    // frames carry a strong signal rather than silence.
    EXPECT_EQ (loop.length(), 4 * 48000);
    EXPECT_GT (*std::max_element (loop.peaks.begin(), loop.peaks.end()), 0.9f);
}

TEST (AudioDeckTracks, LiveTrackKnobsMapToTheirUnits)
{
    DeckRig rig;
    // No track has been synced, so the knobs write to the live slot alone. The reference stays
    // bound to slot 2, and each `load` reads the value just set.
    auto& p = rig.node.liveParams[2];
    rig.node.setTrackParam (2, "trkStretch", 0.0f);
    // Three points pin the stretch curve, with 1.0 at the knob centre. The lower half covers 0.25
    // to 1 and the upper half 1 to 2, so a single straight line from end to end would miss the
    // middle check.
    EXPECT_FLOAT_EQ (p.stretch.load(), 0.25f);
    rig.node.setTrackParam (2, "trkStretch", 0.5f);
    EXPECT_FLOAT_EQ (p.stretch.load(), 1.0f);
    rig.node.setTrackParam (2, "trkStretch", 1.0f);
    EXPECT_FLOAT_EQ (p.stretch.load(), 2.0f);
    rig.node.setTrackParam (2, "trkPitch", 0.0f);
    EXPECT_FLOAT_EQ (p.pitch.load(), -24.0f);
    rig.node.setTrackParam (2, "trkDetune", 0.503f);
    // A knob only 0.003 above the centre has to land on exactly 1, a whole step of detune.
    EXPECT_FLOAT_EQ (p.detune.load(), 1.0f);
    rig.node.setTrackParam (2, "trkVolume", 2.0f); // clamped to 1 first
    EXPECT_FLOAT_EQ (p.volume.load(), 1.25f);
    rig.node.setTrackParam (2, "trkPan", 0.25f);
    // Pan runs from -1 to 1 over the knob's travel: 0.25 * 2 - 1 = -0.5.
    EXPECT_FLOAT_EQ (p.pan.load(), -0.5f);
    rig.node.setTrackParam (2, "unknown", 0.1f);
    rig.node.setTrackParam (32, "trkPan", 1.0f); // beyond the live tracks: ignored
    rig.node.setTrackParam (-1, "trkPan", 1.0f);
    // Either ignored pan call would have mapped to 1.0, so a write that strayed into slot 2 would
    // show up here as a change from -0.5.
    EXPECT_FLOAT_EQ (p.pan.load(), -0.5f);
}

TEST (AudioDeckPlayback, ALoopPlaysItsRegionForwardAndBackward)
{
    DeckRig rig;
    auto t = track ("a");
    t.startNorm = 0.25f;
    t.endNorm = 0.5f;
    rig.sync (deckWith ({t}));
    ASSERT_TRUE (rig.node.loadTrackFromBuffer ("a", sine (440, 48000), rate, "x"));
    // The region covers samples 12000 to 24000 of the 48000 loaded. 200 blocks of 512 are 102400
    // samples, about eight and a half passes, so the bounds are tested across many wraps. The end
    // is exclusive.
    for (int block = 0; block < 200; ++block)
    {
        rig.render.render (512);
        const double position = rig.trackAt (0).position;
        ASSERT_GE (position, 12000.0);
        ASSERT_LT (position, 24000.0);
    }
    t.reversed = true;
    // Only the direction changes, without a reload, so the playhead continues backward from
    // wherever the forward run left it.
    rig.sync (deckWith ({t}));
    double last = rig.trackAt (0).position;
    int wraps = 0;
    for (int block = 0; block < 100; ++block)
    {
        rig.render.render (512);
        const double position = rig.trackAt (0).position;
        ASSERT_GE (position, 12000.0);
        ASSERT_LT (position, 24000.0);
        // Moving backward, the position falls from block to block, so a rise can only be a wrap. A
        // block moves 512 samples, far less than the 12000 of the region, so no wrap is missed.
        // 100 blocks cover 51200 samples, a little over four passes, which leaves room above the
        // required three.
        wraps += position > last ? 1 : 0;
        last = position;
    }
    EXPECT_GE (wraps, 3) << "moving backward, it jumps to the region end each time round";
}

TEST (AudioDeckPlayback, TheStoppedTransportSilencesAndHoldsThePlayhead)
{
    DeckRig rig;
    rig.sync (deckWith ({track ("a")}));
    // Two seconds of audio outlast the three renders of 4800 samples, so the loop never wraps and
    // the final "greater than held" comparison is meaningful.
    ASSERT_TRUE (rig.node.loadTrackFromBuffer ("a", sine (440, 96000), rate, "x"));
    rig.render.render (4800);
    rig.context.playing = false;
    // The position is read before the stopped render, and the comparison after it is exact: not
    // even a fraction of a sample may pass while the transport is stopped.
    const double held = rig.trackAt (0).position;
    EXPECT_LT (measure::peakAll (rig.render.render (4800)), 1e-6f);
    EXPECT_EQ (rig.trackAt (0).position, held);
    rig.context.playing = true;
    EXPECT_GT (measure::rms (rig.render.render (4800), 0), 0.05f);
    EXPECT_GT (rig.trackAt (0).position, held);
}

TEST (AudioDeckPlayback, AOneShotPlaysOnceUntilANoteRestartsIt)
{
    DeckRig rig;
    rig.sync (deckWith ({track ("a", "oneshot")}));
    ASSERT_TRUE (rig.node.loadTrackFromBuffer ("a", sine (440, 9600), rate, "x"));
    // The render is twice as long as the 9600-sample file. The level is measured inside the first
    // 9000 samples, and silence is required only from 9700, which leaves 100 samples for the sound
    // to end.
    const auto first = rig.render.render (19200);
    EXPECT_GT (measure::rms (first, 0, 0, 9000), 0.1f);
    EXPECT_LT (measure::peak (first, 0, 9700, -1), 1e-4f);
    EXPECT_TRUE (rig.trackAt (0).finished);

    // Note times count from the first sample ever rendered, not from the start of the next call.
    // 19200 samples have gone by, so this note falls 100 samples into the second render.
    rig.render.noteOn (19200 + 100, 60);
    const auto again = rig.render.render (9600);
    EXPECT_GT (measure::rms (again, 0, 1000, 4000), 0.1f) << "a note-on restarts the one-shot";
}

TEST (AudioDeckPlayback, ToneVoicesFollowHarmonyNotesAndStopWhenTheCableGoes)
{
    DeckRig rig;
    rig.node.harmonyLinked = true;
    auto t = track ("a", "grain");
    rig.sync (deckWith ({t}));
    ASSERT_TRUE (rig.node.loadTrackFromBuffer ("a", sine (220, 48000), rate, "x"));
    // The track has audio and the transport runs, so without the harmony link this render would be
    // audible.
    EXPECT_LT (measure::peakAll (rig.render.render (4800)), 1e-4f) << "tone mode waits for notes";

    // All three notes share sample 4800, the first sample of the next render, and each distinct
    // note must take its own voice.
    for (int note : {60, 64, 67})
        rig.render.noteOn (4800, note);
    rig.render.render (9600);
    auto voices = rig.trackAt (0).voices;
    EXPECT_EQ (std::count_if (voices.begin(), voices.end(), [] (const DeckToneVoice& v) { return v.active; }), 3);

    // Seven distinct notes: the seventh steals the oldest voice.
    for (int note : {70, 72, 74, 76})
        rig.render.noteOn (14400, note);
    // The first three notes still hold voices, so 70, 72 and 74 fill the six available and 76 has
    // to steal. Note 60 was queued first, which makes it the oldest.
    rig.render.render (4800);
    voices = rig.trackAt (0).voices;
    EXPECT_TRUE (std::none_of (voices.begin(), voices.end(), [] (const DeckToneVoice& v) { return v.note == 60; }));
    EXPECT_TRUE (std::any_of (voices.begin(), voices.end(), [] (const DeckToneVoice& v) { return v.note == 76; }));

    rig.node.harmonyLinked = false;
    // The link and the reset flag are set between renders, and a single block of 512 samples must
    // then be enough to leave no voice active.
    rig.node.tonesResetPending = true;
    rig.render.render (512);
    voices = rig.trackAt (0).voices;
    EXPECT_TRUE (std::none_of (voices.begin(), voices.end(), [] (const DeckToneVoice& v) { return v.active; }));
}

TEST (AudioDeckPlayback, MixWidthDriveAndToneAct)
{
    DeckRig rig;
    auto left = track ("a");
    left.pan = -1.0f;
    auto desc = deckWith ({left});
    desc.params["spread"] = 0.0f; // mono mix
    rig.sync (desc);
    ASSERT_TRUE (rig.node.loadTrackFromBuffer ("a", sine (440, 48000), rate, "x"));
    // This render is thrown away so that the measurement below does not include the start of
    // playback. The later setting changes are followed by a discarded render for the same reason.
    rig.render.render (4800);
    auto out = rig.render.render (9600);
    // The track is panned hard left, so equal levels on both sides can only come from the mono
    // mix.
    EXPECT_NEAR (measure::rms (out, 0), measure::rms (out, 1), 1e-4f);

    desc.params["spread"] = 0.5f;
    rig.sync (desc);
    rig.render.render (9600);
    out = rig.render.render (9600);
    EXPECT_LT (measure::rms (out, 1), 1e-3f) << "0.5 keeps the hard-left track on the left";
    const float open = measure::rms (out, 0);

    desc.params["tone"] = 0.0f; // a 180 Hz low-pass on the mix
    rig.sync (desc);
    rig.render.render (9600);
    // The 440 Hz tone lies about 1.3 octaves above the 180 Hz cutoff. Even a first-order low-pass
    // would leave only about 0.38 of it, comfortably under the 0.6 limit.
    EXPECT_LT (measure::rms (rig.render.render (9600), 0), open * 0.6f);
}

TEST (AudioDeckOperations, RetriggerScrubAndLoadsFollowTheirRules)
{
    DeckRig rig;
    auto back = track ("r");
    back.reversed = true;
    back.startNorm = 0.5f;
    back.endNorm = 0.5f; // widened to 0.52
    rig.sync (deckWith ({track ("a"), back}));
    ASSERT_TRUE (rig.node.loadTrackFromBuffer ("a", sine (440, 48000), rate, "x"));
    ASSERT_TRUE (rig.node.loadTrackFromBuffer ("r", sine (440, 48000), rate, "y"));
    rig.render.render (2048);

    // An empty id addresses every track: the forward one must return to its start and the reversed
    // one to the end of its region.
    rig.node.retriggerTrack ({});
    EXPECT_EQ (rig.trackAt (0).position, 0.0);
    // The region end is 0.52 * 48000 = 24960, which beats the minimum length of 32 samples at
    // 24032, so the playhead lands near 24959. The cast keeps the rounding of the float 0.52f,
    // without which the double comparison would fail.
    EXPECT_DOUBLE_EQ (rig.trackAt (1).position, std::max ((double) 0.52f * 48000, 0.5 * 48000 + 32.0) - 1.0)
        << "one sample before the region end";

    rig.node.scrubTrack ("a", 1.0f);
    // A scrub to the far end stops at 48000 * 0.999 = 47952, short of the last sample, and a
    // negative value is held at 0.
    EXPECT_DOUBLE_EQ (rig.trackAt (0).position, 48000 * 0.999);
    rig.node.scrubTrack ("a", -1.0f);
    EXPECT_EQ (rig.trackAt (0).position, 0.0);
    rig.node.scrubTrack ("nobody", 0.5f);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // 31 zero bytes are too few even for the 44-byte header of a plain WAV file.
    EXPECT_FALSE (rig.node.loadTrackFromMemory ("a", juce::MemoryBlock (31, true), "x.wav", formats));
    juce::MemoryBlock noise (4096);
    for (size_t i = 0; i < noise.getSize(); ++i)
        noise[i] = (char) (i * 37);
    EXPECT_FALSE (rig.node.loadTrackFromMemory ("a", noise, "x.wav", formats)) << "bytes no reader takes";
    EXPECT_EQ (rig.trackAt (0).name, "x") << "a refused load leaves the track as it was";

    juce::MemoryBlock wav;
    {
        // The inner scope is needed: destroying the writer completes the WAV header and flushes
        // the stream, and `wav` is only ready to read after that.
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (new juce::MemoryOutputStream (wav, false), 44100.0, 1, 16, {}, 0));
        auto tone = sine (330, 4410, 0.5f, 44100.0);
        writer->writeFromAudioSampleBuffer (tone, 0, 4410);
    }
    EXPECT_FALSE (rig.node.loadTrackFromMemory ("nobody", wav, "m.wav", formats));
    ASSERT_TRUE (rig.node.loadTrackFromMemory ("a", wav, {}, formats));
    const auto loaded = rig.trackAt (0);
    // An empty name falls back to a default one.
    EXPECT_EQ (loaded.name, "Sample.wav");
    // The track keeps the file's own rate and its 4410 frames instead of being converted to the
    // 48000 Hz of the deck.
    EXPECT_EQ (loaded.audioRate, 44100.0);
    EXPECT_EQ (loaded.length(), 4410);
    EXPECT_EQ (std::memcmp (loaded.audio->getReadPointer (0), loaded.audio->getReadPointer (1), 4410 * sizeof (float)),
               0)
        << "a mono file plays the same on both sides";

    // Track "a" does hold audio at this point, yet an empty reference does not count as loaded.
    EXPECT_FALSE (rig.node.isTrackLoaded (track ("a"), {}));
    // One sample is too short to play, so the load is refused.
    EXPECT_FALSE (rig.node.loadTrackFromBuffer ("a", juce::AudioBuffer<float> (2, 1), rate, "z"));
}

TEST (AudioDeckOperations, FactoryFileReferencesAreDecodedOncePerProcess)
{
    DeckRig rig;
    rig.sync (deckWith ({track ("a"), track ("b")}));
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto file = tolva::kavel::test::freshChild (juce::File::getSpecialLocation (juce::File::userHomeDirectory),
                                                "deck-test", ".wav");
    {
        // The writer must be destroyed before the load below, or the file on disk could still be
        // incomplete.
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (new juce::FileOutputStream (file), 48000.0, 2, 16, {}, 0));
        auto tone = sine (440, 4800);
        writer->writeFromAudioSampleBuffer (tone, 0, 4800);
    }
    const juce::String reference = "factory:" + file.getFileName();
    ASSERT_TRUE (rig.node.loadTrackFromPath ("a", file, formats, reference));
    // With the file deleted, the second load can succeed only from what the first one decoded.
    // Equal pointers afterwards show that both tracks share one buffer.
    file.deleteFile();
    ASSERT_TRUE (rig.node.loadTrackFromPath ("b", file, formats, reference)) << "served from the cache";
    EXPECT_EQ (rig.trackAt (0).audio, rig.trackAt (1).audio);
    EXPECT_TRUE (rig.node.isTrackLoaded (track ("b"), reference));
    // A reference that was never decoded has no cache entry and needs the file, so it fails. The
    // empty reference on the next line does not reach the cached audio either.
    EXPECT_FALSE (rig.node.loadTrackFromPath ("a", file, formats, "factory:never-there-" + file.getFileName()));
    EXPECT_FALSE (rig.node.loadTrackFromPath ("a", file, formats, {})) << "the plain file is gone";
}

TEST (AudioDeckOperations, TelemetryShowsPlayheadsPeaksGrainsAndMissingFiles)
{
    DeckRig rig;
    auto missing = track ("gone");
    missing.filePath = "/nonexistent/folder/sample.wav";
    auto grains = track ("a", "grain");
    grains.grainDensity = 1.0f; // always a few grains sounding
    rig.sync (deckWith ({grains, track ("b", "loop"), missing}));
    ASSERT_TRUE (rig.node.loadTrackFromBuffer ("a", sine (440, 48000), rate, "x"));
    ASSERT_TRUE (rig.node.loadTrackFromBuffer ("b", sine (440, 48000), rate, "y"));
    // Half of the 48000-sample loop is played, so the playhead of "b" should be near 0.5, safely
    // over the 0.4 checked below.
    rig.render.render (24000);

    const auto state = rig.node.getDeckUiState();
    EXPECT_TRUE (state["a"].hasProperty ("grains"));
    EXPECT_FALSE (state["b"].hasProperty ("grains"));
    EXPECT_FALSE (state["b"].hasProperty ("missing"));
    EXPECT_GT ((double) state["b"]["playhead"], 0.4);
    EXPECT_EQ (state["b"]["peaks"].size(), 220);
    EXPECT_TRUE ((bool) state["gone"]["missing"]);
    // A track whose file is missing still reports a peaks array, filled with zeros, so a reader of
    // the state need not treat it as a special case.
    for (const auto& p : *state["gone"]["peaks"].getArray())
        EXPECT_EQ ((double) p, 0.0);

    std::array<float, DeckTrack::numPeaks> peaks{};
    juce::AudioBuffer<float> silence (2, 1000);
    silence.clear();
    AudioDeckNode::computePeaks (&silence, peaks);
    EXPECT_EQ (*std::max_element (peaks.begin(), peaks.end()), 0.0f);
}

TEST (AudioDeckPlayback, TheAudioThreadOnlyTriesTheDeckLock)
{
    DeckRig rig;
    rig.sync (deckWith ({track ("a")}));
    ASSERT_TRUE (rig.node.loadTrackFromBuffer ("a", sine (440, 48000), rate, "x"));
    rig.render.render (2048);

    std::atomic<bool> held{false}, release{false};
    // The lock has to be taken on another thread, because a JUCE critical section is re-entrant
    // and the rendering thread would simply enter it again.
    std::thread holder (
        [&]
        {
            const juce::ScopedLock sl (rig.node.getDeckLock());
            held = true;
            while (!release)
                std::this_thread::yield();
        });
    // Rendering before the holder really owns the lock would let the deck take it and play, so the
    // test waits for the signal.
    while (!held)
        std::this_thread::yield();
    const auto busy = rig.render.render (2048); // would hang here if the audio thread waited
    // The flag must be set before the join, or the holder would spin forever. The join then
    // guarantees that the lock is free for the last render, where sound must return.
    release = true;
    holder.join();
    EXPECT_LT (measure::peakAll (busy), 1e-6f) << "a busy lock silences the tracks";
    EXPECT_GT (measure::rms (rig.render.render (2048), 0), 0.05f);
}
