/*
 * Plays known signals through the recorder, saves them as WAV files and reads those back to check
 * length, format and sample order. CapturePatch wires an audio input straight to a master for the
 * tests that need a running engine, while the ring test feeds MasterRecorder directly so that it
 * controls each block size. Two further tests cover the WAV writer on its own and the telemetry
 * object after a tenth of a second of playing.
 */
#include "support/FreshFiles.h"
#include "support/OfflineEngine.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{

/** An effect patch whose master output carries a ramp we can recognise in the files. */
struct CapturePatch
{
    // The engine member is built before this body runs, so the patch can be synced here. Its 100
    // matches the block size that play() renders with.
    CapturePatch() : e (true, 48000.0, 100)
    {
        ModuleDesc in, out;
        in.id = "in";
        in.type = "audioin";
        out.id = "out";
        out.type = "master";
        CableDesc c;
        c.kind = "audio";
        c.fromAct = "in";
        c.toAct = "out";
        e.engine.syncModulesAndCables ({in, out}, {c}, false);
    }

    void play (int numSamples)
    {
        RenderOptions options;
        options.blockSize = 100;
        options.input = [] (juce::AudioBuffer<float>& b, int64_t start)
        {
            // One cycle lasts about 6283 samples at 0.001 radians each, and adding start keeps the
            // phase continuous from one block to the next.
            for (int i = 0; i < b.getNumSamples(); ++i)
                b.setSample (0, i, 0.2f * (float) std::sin (0.001 * (double) (start + i)));
            b.copyFrom (1, 0, b, 0, 0, b.getNumSamples());
        };
        e.render (numSamples, options);
    }

    std::unique_ptr<juce::AudioFormatReader> read (const juce::File& f)
    {
        juce::WavAudioFormat wav;
        // release() hands over the raw stream. The reader owns it on success, and the true makes
        // JUCE delete it when the file does not open as a WAV.
        return std::unique_ptr<juce::AudioFormatReader> (wav.createReaderFor (f.createInputStream().release(), true));
    }

    OfflineEngine e;
    juce::File dir = tolva::kavel::test::freshTempChild ("kavel-rec");
};

} // namespace

TEST (Recording, TakesCountFrom256SamplesAndTheRescueRingKeepsPlayingOrder)
{
    CapturePatch p;
    ASSERT_TRUE (p.dir.createDirectory());

    // Nothing has been played yet, so the ring is empty and the save must report failure.
    EXPECT_FALSE (p.e.engine.saveRescueWav (p.dir.getChildFile ("early.wav")));
    p.play (700);
    const auto rescue = p.dir.getChildFile ("rescue.wav");
    ASSERT_TRUE (p.e.engine.saveRescueWav (rescue));
    auto reader = p.read (rescue);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 700);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (reader->bitsPerSample, 24u);

    p.e.engine.startRecording();
    p.play (200);
    // A take of 200 samples is under the minimum, so stopping it reports zero seconds and leaves
    // no take to save.
    EXPECT_EQ (p.e.engine.stopRecording(), 0.0);
    EXPECT_FALSE (p.e.engine.saveRecordingWav (p.dir.getChildFile ("none.wav")));

    p.e.engine.startRecording();
    p.play (48000);
    EXPECT_DOUBLE_EQ (p.e.engine.stopRecording(), 1.0);
    const auto takeFile = p.dir.getChildFile ("take.wav");
    ASSERT_TRUE (p.e.engine.saveRecordingWav (takeFile));
    reader = p.read (takeFile);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 48000);

    // The rescue file runs oldest first: compare its end with what was played last.
    ASSERT_TRUE (p.e.engine.saveRescueWav (rescue));
    reader = p.read (rescue);
    // The ring fills whether or not a recording runs, so the 200 samples of the rejected take
    // count too: 48900 in all. Saving again replaces the earlier 700-sample file instead of
    // appending to it.
    EXPECT_EQ (reader->lengthInSamples, 700 + 200 + 48000);
    juce::AudioBuffer<float> tail (2, 100);
    // The file's last 100 samples land at the start of tail, so index 99 is the newest one. The
    // tolerance below leaves room for 24-bit rounding.
    reader->read (&tail, 0, 100, reader->lengthInSamples - 100, true, true);
    EXPECT_NEAR (tail.getSample (0, 99), p.e.engine.getRecorder().newestRescueSample (0), 1e-5f);

    // A rate change must empty the ring, because one WAV file cannot hold samples taken at two
    // rates.
    p.e.engine.setAudioConfig (96000.0, 100);
    EXPECT_EQ (p.e.engine.getRecorder().rescueFilled(), 0u);
    p.dir.deleteRecursively();
}

TEST (Recording, AWavWrittenAtRateZeroCarries48k)
{
    const auto f = tolva::kavel::test::freshTempChild ("kavel", ".wav");
    juce::AudioBuffer<float> b (2, 300);
    b.clear();
    ASSERT_TRUE (KavelEngine::writeWavFile (f, b, 0.0));
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (f.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    f.deleteFile();
    // No directory can be created under /proc, so the writer has to return false here.
    EXPECT_FALSE (KavelEngine::writeWavFile (juce::File ("/proc/kavel/nope.wav"), b, 48000.0));
}

TEST (Telemetry, CarriesItsKeysInOrderWithMasterMeters)
{
    CapturePatch p;
    p.play (4800);
    const auto t = p.e.engine.getTelemetry();
    auto* o = t.getDynamicObject();
    ASSERT_NE (o, nullptr);
    juce::StringArray keys;
    // JUCE keeps properties in insertion order, so the joined string pins the order of the keys as
    // well as their names.
    for (const auto& prop : o->getProperties())
        keys.add (prop.name.toString());
    EXPECT_EQ (keys.joinIntoString (","),
               "beatPhase,isPlaying,isRecording,recElapsed,bpm,cpu,audioDevice,sampleRate,bufferSize,waves,energies,"
               "masters,ducks,pans,seqs,mixers,drums,harmony,decks,mods,modOffsets,pluginValues");
    EXPECT_EQ (t["audioDevice"].toString(), "DAW Host");
    EXPECT_GT ((float) t["masters"]["out"]["l"], 0.0f);
    EXPECT_EQ (t["waves"]["in"].size(), 64);
    EXPECT_GT ((float) t["energies"]["in"], 0.0f);
}

TEST (Recording, TheRescueRingKeepsEverySampleThroughOddBlocksAndItsWrap)
{
    // Blocks of sizes that leave the ring's write position off every alignment, past the ring's end.
    MasterRecorder recorder ([] { return 48000.0; });
    recorder.setRate (48000.0);
    const auto length = (int64_t) recorder.rescueLength();
    // Values run from -0.4 to just under 0.4. Neighbouring samples differ by at least 0.0028 and
    // the two channels by at least 0.0052, so a slip of one sample or a channel swap far exceeds
    // the 1.0e-5 tolerance below.
    auto valueAt = [] (int64_t i, int channel) { return (float) ((i * 7 + channel * 13) % 2000) * 0.0004f - 0.4f; };
    std::vector<float> left (1024), right (1024);
    const int sizes[] = {1, 3, 256, 5, 1023, 2, 97, 4, 511};
    int64_t played = 0;
    // Playing at least 30000 samples more than the ring holds forces its oldest content to be
    // overwritten. The largest block, 1023, still fits the 1024-sample buffers.
    for (size_t b = 0; played < length + 30000; ++b)
    {
        const int n = sizes[b % std::size (sizes)];
        for (int i = 0; i < n; ++i)
        {
            left[(size_t) i] = valueAt (played + i, 0);
            right[(size_t) i] = valueAt (played + i, 1);
        }
        recorder.tap (left.data(), right.data(), n);
        played += n;
    }

    const auto file =
        juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kavel", ".wav");
    ASSERT_TRUE (recorder.saveRescue (file));
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->lengthInSamples, length);
    juce::AudioBuffer<float> saved (2, (int) length);
    reader->read (&saved, 0, (int) length, 0, true, true);
    // The reader holds the file open, and some platforms refuse to delete an open file.
    reader.reset();
    file.deleteFile();

    int64_t wrong = 0;
    // Sample 0 of the file is the oldest one kept, number played - length of the stream; if played
    // were length + 30000, it would be sample 30000. Mismatches are counted so that a broken ring
    // gives one failure, not one for each sample.
    for (int64_t i = 0; i < length; ++i)
        for (int channel = 0; channel < 2; ++channel)
            if (std::abs (saved.getSample (channel, (int) i) - valueAt (played - length + i, channel)) > 1.0e-5f)
                ++wrong;
    EXPECT_EQ (wrong, 0);
}
