// The recording natives: takes and the rescue ring saved as WAV files through the save chooser, and takes
// written into the library's samples folder for a deck.
#include "ui_bridge/MiscNativesSupport.h"

using namespace tolva::kavel;
using bridge_test::argsOf;
using namespace tolva::kavel::test;
using bridge_test::PlayingBridge;
using bridge_test::ScriptedChooser;

namespace
{
// Noise is wired straight to the master, so whatever is rendered carries signal and a saved take
// can be told from silence by its peak.
struct RecordingBridge : PlayingBridge
{
    RecordingBridge() { patch ({bridge_test::hiss(), module ("out", "master")}, {cable ("audio", "hiss", "out")}); }

    // Renders between start and stop, so the take's length comes from the rendered samples and not
    // from wall-clock time: 0.25 seconds is 12000 samples at 48 kHz. The result is the native's
    // own answer in seconds, which is 0 when the take is too short to keep.
    double recordSeconds (double seconds)
    {
        call ("startRecording");
        render ((int) (seconds * 48000));
        return (double) call ("stopRecording");
    }
};

struct WavInfo
{
    int channels = 0, bits = 0;
    int64_t length = 0;
    double rate = 0;
    float peak = 0;
};

// Data that cannot be read as WAV gives a WavInfo of zeros, so a bad file shows up as a failed
// expectation on length or channels in the calling test.
WavInfo readWav (const juce::File& f)
{
    juce::WavAudioFormat wav;
    // The stream's ownership passes to the format call; true tells it to delete the stream if no
    // reader can be made.
    std::unique_ptr<juce::AudioFormatReader> r (wav.createReaderFor (f.createInputStream().release(), true));
    if (r == nullptr)
        return {};
    juce::AudioBuffer<float> b ((int) r->numChannels, (int) r->lengthInSamples);
    r->read (&b, 0, (int) r->lengthInSamples, 0, true, true);
    return {(int) r->numChannels, (int) r->bitsPerSample, r->lengthInSamples, r->sampleRate, measure::peakAll (b)};
}

// Passing false asks for the location only, so looking into the folder does not create the
// library.
juce::File samplesFolder()
{
    return KavelMainComponent::getLibraryFolder (false).getChildFile ("Samples");
}
} // namespace

TEST (RecordingNatives, ATakeIsSavedWhereTheUserChoosesAsA24BitStereoWav)
{
    RecordingBridge b;
    const auto dir = bridge_test::freshFolder ("kavel-take");
    ScriptedChooser chooser ([&] (const SaveChooserRequest&) { return dir.getChildFile ("take.wav"); });

    EXPECT_EQ (b.call ("startRecording"), juce::var (true));
    b.render (48000);
    // The tolerance of 0.011 s is 528 samples, just over one block of 512, because a take may
    // start or stop on a block edge.
    EXPECT_NEAR ((double) b.call ("stopRecording"), 1.0, 0.011);

    // A file of the chosen name is put there before saving, so the checks below pass only if the
    // save replaces the old text instead of adding to it or picking another name.
    dir.getChildFile ("take.wav").replaceWithText ("an older file of that name");
    const auto saved = b.call ("saveRecordingWav");
    EXPECT_EQ (saved.toString(), dir.getChildFile ("take.wav").getFullPathName());
    const auto info = readWav (dir.getChildFile ("take.wav"));
    EXPECT_EQ (info.channels, 2);
    EXPECT_EQ (info.bits, 24);
    EXPECT_NEAR ((double) info.length, 48000.0, 512.0);
    EXPECT_EQ (info.rate, 48000.0);
    EXPECT_GT (info.peak, 0.01f);

    // Asserted, not expected: the lines below index into the request list.
    ASSERT_EQ (chooser.requests.size(), 1u);
    EXPECT_EQ (chooser.requests[0].title, "Save 24-bit Stereo WAV Recording");
    EXPECT_EQ (chooser.requests[0].pattern, "*.wav");
    const auto desktop = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    EXPECT_EQ (chooser.requests[0].initialFile, desktop.getChildFile ("kavel-recording.wav"));

    // No argument and an empty argument differ: the first call offered the default file name, this
    // one offers the bare desktop folder.
    b.call ("saveRecordingWav", argsOf ({""}));
    EXPECT_EQ (chooser.requests[1].initialFile, desktop) << "an empty name offers the folder itself";
    b.call ("saveRecordingWav", argsOf ({"mine.wav"}));
    EXPECT_EQ (chooser.requests[2].initialFile, desktop.getChildFile ("mine.wav"));
    dir.deleteRecursively();
}

TEST (RecordingNatives, AShortStopKeepsThePreviousTakeAndCancelledOrEmptySavesAnswerVoid)
{
    RecordingBridge b;
    const auto dir = bridge_test::freshFolder ("kavel-take");
    // The chooser's lambda holds this variable by reference, so assigning to it changes what the
    // next save dialog answers.
    juce::File pick = dir.getChildFile ("none.wav");
    ScriptedChooser chooser ([&] (const SaveChooserRequest&) { return pick; });

    EXPECT_TRUE (b.call ("saveRecordingWav").isVoid()) << "nothing recorded yet";
    EXPECT_FALSE (pick.exists());

    EXPECT_GT (b.recordSeconds (0.5), 0.4);
    // 100 samples are about 2 ms. The stop answers 0 and must not replace the half-second take,
    // which the save below proves by its length of about 24000 samples.
    b.call ("startRecording");
    b.render (100);
    EXPECT_EQ ((double) b.call ("stopRecording"), 0.0) << "100 samples are no take";

    pick = dir.getChildFile ("kept.wav");
    EXPECT_FALSE (b.call ("saveRecordingWav").isVoid());
    EXPECT_NEAR ((double) readWav (pick).length, 24000.0, 512.0) << "the half-second take is still there";

    // An empty juce::File is how the chooser reports that the user cancelled.
    pick = juce::File();
    EXPECT_TRUE (b.call ("saveRecordingWav").isVoid()) << "cancelled";
    EXPECT_TRUE (b.call ("saveRescueWav").isVoid()) << "cancelled";
    // Only kept.wav may exist: the save without a take and the two cancelled saves wrote nothing.
    EXPECT_EQ (dir.getNumberOfChildFiles (juce::File::findFiles), 1);
    dir.deleteRecursively();
}

TEST (RecordingNatives, TheRescueRingIsSavedInPlayingOrder)
{
    RecordingBridge b;
    const auto dir = bridge_test::freshFolder ("kavel-rescue");
    ScriptedChooser chooser ([&] (const SaveChooserRequest&) { return dir.getChildFile ("rescue.wav"); });

    // Nothing calls startRecording here; the ring fills from plain playback. Two seconds are less
    // than the 30 named in the title, so the file holds the 96000 samples played and is not padded
    // to full length.
    b.render (48000 * 2);
    const auto saved = b.call ("saveRescueWav");
    EXPECT_EQ (saved.toString(), dir.getChildFile ("rescue.wav").getFullPathName());
    const auto info = readWav (dir.getChildFile ("rescue.wav"));
    EXPECT_EQ (info.channels, 2);
    EXPECT_EQ (info.bits, 24);
    EXPECT_NEAR ((double) info.length, 96000.0, 512.0);
    EXPECT_EQ (chooser.requests[0].title, "Save 30s Retrospective Rescue WAV");
    EXPECT_EQ (chooser.requests[0].initialFile.getFileName(), "kavel-rescue-30s.wav");
    dir.deleteRecursively();
}

TEST (RecordingNatives, TakesSentToADeckGetNumberedFilesInTheSamplesFolderThatStayWhenTheDeckRefuses)
{
    RecordingBridge b;
    // Numbering depends on the files already there, so the folder has to be gone before the first
    // take is written.
    samplesFolder().deleteRecursively();
    // With two arguments the native answers void; with three it answers an object holding ok, name
    // and path, even when it fails.
    EXPECT_TRUE (b.call ("sendRecordingToDeck", argsOf ({"deck", "t1"})).isVoid());

    const auto none = b.call ("sendRecordingToDeck", argsOf ({"deck", "t1", ""}));
    EXPECT_FALSE ((bool) none["ok"]) << "no take yet: nothing written, nothing loaded";
    EXPECT_EQ (none["path"].toString(), "");
    EXPECT_EQ (samplesFolder().getNumberOfChildFiles (juce::File::findFiles), 0);

    b.recordSeconds (0.25);
    for (int i = 0; i < 3; ++i)
    {
        // The same take is written anew on each round. The answered name stays "kavel-rec.wav"
        // while the files on disk get (2) and (3), and the path stays empty because no deck loaded
        // it.
        const auto r = b.call ("sendRecordingToDeck", argsOf ({"nodeck", "t1", ""}));
        EXPECT_FALSE ((bool) r["ok"]); // "nodeck" names no deck
        EXPECT_EQ (r["name"].toString(), "kavel-rec.wav");
        EXPECT_EQ (r["path"].toString(), "");
    }
    for (const char* name : {"kavel-rec.wav", "kavel-rec(2).wav", "kavel-rec(3).wav"})
        EXPECT_NEAR ((double) readWav (samplesFolder().getChildFile (name)).length, 12000.0, 512.0) << name;

    // The answer repeats the page's name with its ending, but the data is WAV, so the file on disk
    // is "Loop One.wav".
    const auto flac = b.call ("sendRecordingToDeck", argsOf ({"nodeck", "t1", "Loop One.flac"}));
    EXPECT_EQ (flac["name"].toString(), "Loop One.flac");
    EXPECT_TRUE (samplesFolder().getChildFile ("Loop One.wav").existsAsFile());

    // The page's name picks a file name only; it never leaves the samples folder.
    for (const char* name : {"../../escape.wav", "/tmp/abs.wav", "..\\..\\win.wav", ".."})
        b.call ("sendRecordingToDeck", argsOf ({"nodeck", "t1", name}));
    // Each name is cut down to its last part, with backslashes counting as separators too:
    // "..\\..\\win.wav" becomes win.wav. Nothing usable is left of "..", so it takes the default
    // name, which is by now the fourth of its kind.
    for (const char* name : {"escape.wav", "abs.wav", "win.wav", "kavel-rec(4).wav"})
        EXPECT_TRUE (samplesFolder().getChildFile (name).existsAsFile()) << name;
    EXPECT_FALSE (KavelMainComponent::getLibraryFolder (false).getChildFile ("escape.wav").exists());
}
