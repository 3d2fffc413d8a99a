// The deck reached only through the page's natives, heard in renders: files and uploads loaded into tracks,
// retrigger and scrub, a recorded take sent onto a track, and deck samples that travel through an exported
// bundle or an installed pack and come back playing the same audio.
#include "ui_bridge/LibraryFixture.h"
#include "ui_bridge/MiscNativesSupport.h"

using namespace library_test;
using namespace tolva::kavel::test;
using bridge_test::PlayingBridge;

namespace
{
constexpr double rate = 48000.0;

/** A one-second sine WAV, or silence with one burst of the tone from `burstFrom` to `burstFrom` + 50 ms. */
juce::MemoryBlock toneWav (double hz, double seconds = 1.0, double burstFrom = -1.0)
{
    juce::MemoryBlock bytes;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::MemoryOutputStream (bytes, false), rate, 1, 16, {}, 0));
    const int n = (int) (seconds * rate);
    juce::AudioBuffer<float> tone (1, n);
    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        const bool on = burstFrom < 0 || (t >= burstFrom && t < burstFrom + 0.05);
        tone.setSample (0, i, on ? 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * hz * t) : 0.0f);
    }
    writer->writeFromAudioSampleBuffer (tone, 0, n);
    writer.reset();
    return bytes;
}

juce::File writeFile (const juce::File& file, const juce::MemoryBlock& bytes)
{
    file.replaceWithData (bytes.getData(), bytes.getSize());
    return file;
}

/** The page's patch: a deck "deck" with the given track objects, cabled into the master. */
juce::var deckPatch (const juce::Array<juce::var>& tracks)
{
    auto patch = juce::JSON::parse (R"({"name":"song","modules":[{"id":"deck","type":"player"},
        {"id":"out","type":"master"}],"cables":[{"id":"c1","kind":"audio","fromAct":"deck","toAct":"out"}]})");
    patch["modules"][0].getDynamicObject()->setProperty ("tracks", tracks);
    return patch;
}

juce::var fileTrack (const juce::String& id, const juce::String& path)
{
    auto track = juce::JSON::parse (R"({"sampleId":"custom","mode":"loop","volume":0.8})");
    track.getDynamicObject()->setProperty ("id", id);
    track.getDynamicObject()->setProperty ("filePath", path);
    return track;
}

struct DeckBridge : PlayingBridge
{
    /** Sends the patch's module and cable lists as the page does. */
    void play (const juce::var& patch)
    {
        EXPECT_EQ (call ("syncGraph", argsOf ({patch["modules"], patch["cables"]})), juce::var (true));
    }

    /** The deck's pitch over half a second, after the loads have settled. */
    double pitch()
    {
        render (4800);
        const auto out = render (24000);
        return measure::fundamentalHz (out.getReadPointer (0), out.getNumSamples(), rate);
    }
};

juce::StringArray trackPaths (const juce::var& patch)
{
    juce::StringArray paths;
    forEachDeckTrack (patch, [&] (juce::DynamicObject& t) { paths.add (t.getProperty ("filePath").toString()); });
    return paths;
}
} // namespace

TEST (DeckThroughNatives, FilesAndUploadsLoadedIntoATrackAreHeardAtTheirPitch)
{
    Library library;
    DeckBridge b;
    b.play (deckPatch ({fileTrack ("t1", "")}));
    EXPECT_LT (measure::peakAll (b.render (9600)), 1e-4f) << "an empty track is silent";

    const auto a440 = writeFile (library.scratch.getChildFile ("a440.wav"), toneWav (440.0));
    EXPECT_EQ (b.call ("loadAudioPathIntoDeck", argsOf ({"deck", "t1", a440.getFullPathName()})),
               juce::var ("a440.wav"));
    EXPECT_NEAR (b.pitch(), 440.0, 2.0);

    const auto upload = juce::Base64::toBase64 (toneWav (660.0).getData(), toneWav (660.0).getSize());
    const auto answer = b.call ("loadAudioFileBase64ForDeck", argsOf ({"deck", "t1", "E5.wav", upload}));
    EXPECT_EQ (answer["name"], juce::var ("E5.wav"));
    const juce::File stored (answer["path"].toString());
    EXPECT_TRUE (stored.existsAsFile());
    EXPECT_EQ (stored.getParentDirectory(), Library::folder().getChildFile ("Samples"));
    EXPECT_NEAR (b.pitch(), 660.0, 3.0);

    // The page writes the answered path into its patch and syncs: the track keeps that audio, and a saved
    // patch that names it plays it again once the upload is gone from the page.
    b.play (deckPatch ({fileTrack ("t1", stored.getFullPathName())}));
    EXPECT_NEAR (b.pitch(), 660.0, 3.0);

    // A track id the deck does not have, and a module that is not a deck: nothing, and the track keeps playing.
    EXPECT_TRUE (b.call ("loadAudioPathIntoDeck", argsOf ({"deck", "t9", a440.getFullPathName()})).isVoid());
    EXPECT_TRUE (b.call ("loadAudioFileBase64ForDeck", argsOf ({"out", "t1", "x.wav", upload})).isVoid());
    EXPECT_NEAR (b.pitch(), 660.0, 3.0);
}

TEST (DeckThroughNatives, ScrubAndRetriggerMoveWhereTheTrackPlays)
{
    Library library;
    DeckBridge b;
    // Two seconds of silence with a burst at 1.0 s.
    const auto burst = writeFile (library.scratch.getChildFile ("burst.wav"), toneWav (1000.0, 2.0, 1.0));
    b.play (deckPatch ({fileTrack ("t1", burst.getFullPathName())}));
    EXPECT_LT (measure::peakAll (b.render (24000)), 1e-3f);

    const auto firstOnset = [] (const juce::AudioBuffer<float>& out)
    {
        const auto onsets = measure::onsetTimes (out.getReadPointer (0), out.getNumSamples(), 0.05f, 64);
        return onsets.empty() ? -1 : onsets[0];
    };
    EXPECT_EQ (b.call ("scrubDeckTrack", argsOf ({"deck", "t1", 0.45})), juce::var (true)); // 0.9 s
    EXPECT_NEAR (firstOnset (b.render (24000)), 4800, 200);

    EXPECT_EQ (b.call ("retriggerDeckTrack", argsOf ({"deck", ""})), juce::var (true)); // every track from 0
    EXPECT_NEAR (firstOnset (b.render (60000)), 48000, 200);
}

TEST (DeckThroughNatives, ARecordedTakeSentToATrackLandsInTheSamplesFolderAndPlays)
{
    Library library;
    DeckBridge b;
    const auto a440 = writeFile (library.scratch.getChildFile ("a440.wav"), toneWav (440.0));
    b.play (deckPatch ({fileTrack ("src", a440.getFullPathName())}));
    b.render (4800);
    b.call ("startRecording");
    b.render (24000);
    EXPECT_NEAR ((double) b.call ("stopRecording"), 0.5, 0.02);

    // The source is gone; an empty track takes the take.
    b.play (deckPatch ({fileTrack ("take", "")}));
    EXPECT_LT (measure::peakAll (b.render (4800)), 1e-4f);
    const auto sent = b.call ("sendRecordingToDeck", argsOf ({"deck", "take", ""}));
    EXPECT_TRUE ((bool) sent["ok"]);
    EXPECT_EQ (sent["name"], juce::var ("kavel-rec.wav"));
    const juce::File file (sent["path"].toString());
    EXPECT_EQ (file, Library::folder().getChildFile ("Samples").getChildFile ("kavel-rec.wav"));
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_NEAR (b.pitch(), 440.0, 2.0);

    // A patch saved with that path plays the take in a fresh engine.
    DeckBridge later;
    later.play (deckPatch ({fileTrack ("take", file.getFullPathName())}));
    EXPECT_NEAR (later.pitch(), 440.0, 2.0);

    const auto again = b.call ("sendRecordingToDeck", argsOf ({"deck", "take", "Take.flac"}));
    EXPECT_TRUE ((bool) again["ok"]);
    EXPECT_EQ (juce::File (again["path"].toString()).getFileName(), "Take.wav");
}

TEST (DeckThroughNatives, AnExportedBundleImportedBackPlaysTheSameSamples)
{
    Library library;
    DeckBridge b;
    ChooserStandIn chooser;
    const auto low = writeFile (library.scratch.getChildFile ("low.wav"), toneWav (220.0));
    const auto high = writeFile (library.scratch.getChildFile ("high.wav"), toneWav (880.0));
    auto patch = deckPatch ({fileTrack ("t1", low.getFullPathName()), fileTrack ("t2", high.getFullPathName())});
    b.play (patch);
    b.render (4800);
    const auto before = b.render (24000);

    const auto target = library.scratch.getChildFile ("song.kavel");
    chooser.answer = {target};
    const auto exported = b.call ("exportActFile", argsOf ({"song", juce::JSON::toString (patch)}));
    EXPECT_EQ (exported["bundledAudioCount"], juce::var (2));

    // On another computer the original files are not there; and a fresh engine holds nothing.
    low.deleteFile();
    high.deleteFile();
    DeckBridge other;
    chooser.answer = {target};
    EXPECT_EQ (other.call ("importActFile"), juce::var (true));
    const auto text = other.serve ("__kavel/imported-act.json");
    ASSERT_TRUE (text.has_value());
    const auto imported = juce::JSON::parse (juce::String (*text));
    for (const auto& path : trackPaths (imported))
        EXPECT_TRUE (juce::File (path).isAChildOf (Library::folder().getChildFile ("Samples"))) << path;
    other.play (imported);
    other.render (4800);
    const auto after = other.render (24000);

    // Both tones at the same levels: the 220 Hz and 880 Hz bands of the two renders agree.
    for (const double hz : {220.0, 880.0})
    {
        const auto was = measure::bandLevel (before.getReadPointer (0), before.getNumSamples(), rate, hz);
        const auto now = measure::bandLevel (after.getReadPointer (0), after.getNumSamples(), rate, hz);
        EXPECT_GT (was, 0.01) << hz;
        EXPECT_NEAR (now / was, 1.0, 0.05) << hz;
    }
}

TEST (DeckThroughNatives, APackPatchPlaysTheSampleItBringsForItsDeck)
{
    Library library;
    DeckBridge b;
    ChooserStandIn chooser;
    const auto patch = deckPatch ({fileTrack ("t1", "bundle:Samples/tone.wav")});
    const auto archive = writeZip (library.scratch.getChildFile ("tones.kavelpack"),
                                   {{"pack.json", textBytes (R"({"name":"Tones","author":"Ann"})")},
                                    {"Patches/song.json", textBytes (juce::JSON::toString (patch))},
                                    {"Samples/tone.wav", toneWav (330.0)}});
    chooser.answer = {archive};
    EXPECT_EQ (b.call ("importActFile"), juce::var (true));
    const auto text = b.serve ("__kavel/imported-act.json");
    ASSERT_TRUE (text.has_value());
    const auto installed = juce::JSON::parse (juce::String (*text));
    const auto song = installed["patches"][0];
    const auto paths = trackPaths (song);
    ASSERT_EQ (paths.size(), 1);
    EXPECT_EQ (juce::File (paths[0]), Library::folder().getChildFile ("Packs/tones/Samples/tone.wav"));

    b.play (song);
    EXPECT_NEAR (b.pitch(), 330.0, 2.0);
}
