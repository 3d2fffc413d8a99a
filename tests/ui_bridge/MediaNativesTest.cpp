// Drum-pad and deck media natives: pad samples loaded, cleared and removed through the engine and heard in a
// render; the deck natives' argument rules, uploads stored by content, and the choosers they open.
#include "ui_bridge/LibraryFixture.h"

#include "support/AudioMeasure.h"
#include "support/PatchRecords.h"

using namespace library_test;
using namespace tolva::kavel::test;
using bridge_test::Bridge;

namespace
{
/** A bridge whose engine renders: a drum machine "kit" (pattern off) into the master. */
struct DrumBridge : Bridge
{
    DrumBridge()
    {
        engine.setAudioConfig (48000.0, 512);
        auto drums = module ("kit", "drums");
        drums.drumSeqEnabled = false;
        for (int p = 0; p < 10; ++p) // every pad shows in the telemetry
            drums.drumPads.push_back (DrumPadDesc (p));
        engine.syncModulesAndCables ({drums, module ("out", "master")}, {cable ("audio", "kit", "out")}, false);
        render (2048);
    }

    juce::AudioBuffer<float> render (int numSamples)
    {
        juce::AudioBuffer<float> out (2, numSamples), block (2, 512);
        juce::MidiBuffer midi;
        for (int start = 0; start < numSamples; start += 512)
        {
            block.clear();
            midi.clear();
            engine.processHostBlock (block, midi, nullptr);
            for (int ch = 0; ch < 2; ++ch)
                out.copyFrom (ch, start, block, ch, 0, std::min (512, numSamples - start));
        }
        return out;
    }

    /** The pad's sample name once the audio thread has taken the latest samples. */
    juce::String padName (int pad)
    {
        render (512);
        return engine.getTelemetry()["drums"]["kit"]["pads"][pad]["name"].toString();
    }
};

juce::String base64Of (const juce::MemoryBlock& bytes)
{
    return juce::Base64::toBase64 (bytes.getData(), bytes.getSize());
}
} // namespace

TEST (MediaNatives, StrictBase64DecodesWholeGroupsOnly)
{
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", std::string()},         {"YWJj", std::string ("abc")}, {"YWI=", std::string ("ab")},
        {"YQ==", std::string ("a")}, {"YWJ", std::nullopt},         {"YW\nJj", std::nullopt},
        {"YWJj ", std::nullopt},     {"Y===", std::nullopt},        {"YQ=a", std::nullopt},
        {"YW-j", std::nullopt},      {"=WJj", std::nullopt},
    };
    for (const auto& [text, bytes] : cases)
    {
        const auto decoded = decodeStrictBase64 (text);
        ASSERT_EQ (decoded.has_value(), bytes.has_value()) << text;
        if (decoded)
            EXPECT_EQ (decoded->toString().toStdString(), *bytes) << text;
    }
}

TEST (MediaNatives, APadSampleFromBase64IsHeardClearedAndMovedDownByRemovingASlot)
{
    Library library;
    DrumBridge b;
    const auto tone = base64Of (wavBytes (2400, 500.0));
    EXPECT_EQ (b.call ("loadDrumPadSampleBase64", argsOf ({"kit", 3, "C:\\drums\\Kick 01.wav", tone})),
               juce::var ("Kick 01"));
    const auto audition = b.render (4800); // a loaded sample sounds once
    EXPECT_NEAR (measure::fundamentalHz (audition.getReadPointer (0), 2000, 48000.0, 200.0), 500.0, 5.0);
    b.engine.triggerDrumPad ("kit", 3);
    const auto hit = b.render (4800);
    EXPECT_NEAR (measure::fundamentalHz (hit.getReadPointer (0), 2000, 48000.0, 200.0), 500.0, 5.0);
    EXPECT_EQ (b.padName (3), "Kick 01");

    // Refused: too few arguments, bad Base64, fewer than 32 bytes, another module; the pad keeps its sample.
    const NativeArgs refused[] = {{"kit", 3, "x.wav"},
                                  {"kit", 3, "x.wav", tone + "\n"},
                                  {"kit", 3, "x.wav", base64Of (juce::MemoryBlock (31, true))},
                                  {"out", 3, "x.wav", tone},
                                  {"nobody", 3, "x.wav", tone}};
    for (const auto& args : refused)
        EXPECT_TRUE (b.call ("loadDrumPadSampleBase64", args).isVoid()) << args.size();
    EXPECT_EQ (b.padName (3), "Kick 01");

    // Pads are clamped for loads; a name without a stem is "Sample".
    EXPECT_EQ (
        b.call ("loadDrumPadSampleBase64", argsOf ({"kit", 12, "a/b\\", base64Of (wavBytes (2400, 900.0))})).toString(),
        "Sample");
    EXPECT_EQ (b.padName (9), "Sample");

    // Removing slot 2 moves pad 3's sample to pad 2; clearing it silences the sample on the next hit.
    EXPECT_EQ (b.call ("removeDrumPadSampleSlot", argsOf ({"kit", 2})), juce::var (true));
    EXPECT_EQ (b.padName (2), "Kick 01");
    EXPECT_EQ (b.padName (3), "");
    b.render (4800);
    EXPECT_EQ (b.call ("clearDrumPadSample", argsOf ({"kit", 2})), juce::var (true));
    EXPECT_EQ (b.padName (2), "");
    b.render (4800);
    b.engine.triggerDrumPad ("kit", 2);
    const auto synthHit = b.render (4800);
    EXPECT_GT (measure::peakAll (synthHit), 0.01f) << "the pad's own voice";
    EXPECT_GT (std::abs (measure::fundamentalHz (synthHit.getReadPointer (0), 2000, 48000.0, 200.0) - 500.0), 20.0);

    // Clear and remove answer true whatever they are given.
    for (const auto* native : {"clearDrumPadSample", "removeDrumPadSampleSlot"})
        for (const auto& args : {NativeArgs(), argsOf ({"kit"}), argsOf ({"kit", 10}), argsOf ({"nobody", 1})})
            EXPECT_EQ (b.call (native, args), juce::var (true)) << native;
    EXPECT_EQ (b.padName (8), "Sample") << "moved down with the removed slot";
    EXPECT_EQ (b.call ("loadDrumPadSampleBase64", argsOf ({"kit", 8, "folder/My Tone.wav", tone})).toString(),
               "My Tone");
}

TEST (MediaNatives, ThePadChooserTitlesCountFromOneAndLoadIntoTheClampedPad)
{
    Library library;
    DrumBridge b;
    ChooserStandIn chooser;
    const auto wav = library.scratch.getChildFile ("Snare Hit.wav");
    const auto bytes = wavBytes (2400, 600.0);
    wav.replaceWithData (bytes.getData(), bytes.getSize());

    EXPECT_TRUE (b.call ("pickDrumPadSample", argsOf ({"kit"})).isVoid());
    EXPECT_TRUE (chooser.requests.empty());

    chooser.answer = {wav};
    EXPECT_EQ (b.call ("pickDrumPadSample", argsOf ({"kit", 12})), juce::var ("Snare Hit"));
    EXPECT_EQ (b.padName (9), "Snare Hit");
    EXPECT_EQ (b.call ("pickDrumPadSample", argsOf ({"kit", -3})), juce::var ("Snare Hit"));
    EXPECT_EQ (b.padName (0), "Snare Hit");
    ASSERT_EQ (chooser.requests.size(), 2u);
    EXPECT_EQ (chooser.requests[0].title, "Load One-Shot Sample for Track 10");
    EXPECT_EQ (chooser.requests[1].title, "Load One-Shot Sample for Track 1");
    EXPECT_EQ (chooser.requests[0].filter, "*.wav;*.aiff;*.aif;*.mp3;*.flac;*.ogg");
    EXPECT_EQ (chooser.requests[0].start, juce::File::getSpecialLocation (juce::File::userMusicDirectory));
    b.render (4800);
    b.engine.triggerDrumPad ("kit", 0);
    EXPECT_NEAR (measure::fundamentalHz (b.render (4800).getReadPointer (0), 2000, 48000.0, 200.0), 600.0, 6.0);

    // Cancelled, a file that is gone, or not audio: nothing.
    const auto text = library.scratch.getChildFile ("notes.wav");
    text.replaceWithText ("not audio at all, but long enough to be read");
    for (const auto& answer : {juce::Array<juce::File>(), juce::Array<juce::File> ({wav.getSiblingFile ("gone.wav")}),
                               juce::Array<juce::File> ({text})})
    {
        chooser.answer = answer;
        EXPECT_TRUE (b.call ("pickDrumPadSample", argsOf ({"kit", 1})).isVoid());
    }

    // A chooser still open when the component goes away never answers into it.
    chooser.holdAnswer = true;
    auto bridge = std::make_unique<Bridge>();
    const auto* row = findNativeFunction ("pickDrumPadSample");
    int completions = 0;
    invokeNativeFunction (*bridge->component, *row, argsOf ({"kit", 1}), [&] (juce::var) { ++completions; });
    bridge.reset();
    chooser.held ({wav});
    EXPECT_EQ (completions, 0);
}

TEST (MediaNatives, DeckNativesKeepTheirArgumentRulesAndChoosers)
{
    Library library;
    Bridge b;
    ChooserStandIn chooser;
    const auto wav = library.scratch.getChildFile ("loop.wav");
    const auto bytes = wavBytes (2400);
    wav.replaceWithData (bytes.getData(), bytes.getSize());

    // Too few arguments, no deck of that id, a path that names no file: nothing, and no chooser.
    EXPECT_TRUE (b.call ("pickAudioFileForDeck", argsOf ({"deck"})).isVoid());
    EXPECT_TRUE (chooser.requests.empty());
    for (const auto& args : {argsOf ({"deck", "t1"}), argsOf ({"deck", "t1", "relative.wav"}),
                             argsOf ({"deck", "t1", "/nowhere/x.wav"}), argsOf ({"deck", "t1", wav.getFullPathName()})})
        EXPECT_TRUE (b.call ("loadAudioPathIntoDeck", args).isVoid()) << args.size();
    EXPECT_TRUE (b.call ("loadAudioFileBase64ForDeck", argsOf ({"deck", "t1", "x.wav"})).isVoid());
    EXPECT_TRUE (b.call ("loadAudioFileBase64ForDeck", argsOf ({"deck", "t1", "x.wav", "bad base64"})).isVoid());
    for (const auto& args : {NativeArgs(), argsOf ({"deck"}), argsOf ({"deck", "t1"}), argsOf ({"deck", "t1", 0.5})})
    {
        EXPECT_EQ (b.call ("retriggerDeckTrack", args), juce::var (true));
        EXPECT_EQ (b.call ("scrubDeckTrack", args), juce::var (true));
    }

    chooser.answer = {wav};
    EXPECT_TRUE (b.call ("pickAudioFileForDeck", argsOf ({"deck", "t1"})).isVoid()) << "no deck takes it";
    EXPECT_EQ (chooser.requests.back().title, "Replace Audio File on Track");

    // Several files: the existing ones in the chooser's order, and nothing loaded; cancelled is an empty array.
    const auto second = library.scratch.getChildFile ("b.wav");
    second.replaceWithData (bytes.getData(), bytes.getSize());
    chooser.answer = {second, wav.getSiblingFile ("gone.wav"), wav};
    const auto many = b.call ("pickMultipleAudioFilesForDeck");
    EXPECT_EQ (chooser.requests.back().title, "Add Audio Files to Audio Deck (select one or more)");
    EXPECT_TRUE (chooser.requests.back().multiple);
    ASSERT_EQ (many.size(), 2);
    EXPECT_EQ (juce::JSON::toString (many[0], true),
               "{\"path\": " + juce::JSON::toString (second.getFullPathName()) + ", \"name\": \"b.wav\"}");
    EXPECT_EQ (many[1]["name"], juce::var ("loop.wav"));
    chooser.answer = {};
    const auto none = b.call ("pickMultipleAudioFilesForDeck");
    EXPECT_TRUE (none.isArray());
    EXPECT_EQ (none.size(), 0);
}

TEST (MediaNatives, UploadsAreStoredOnceByContentAndNeverStandInForOtherAudio)
{
    Library library;
    Bridge b;
    const auto bytes = wavBytes (2400);
    const auto samples = Library::folder().getChildFile ("Samples");
    const auto hash = sampleNameHash (bytes.getData(), 4096, bytes.getSize());

    // The native stores the upload even when no deck takes it; an empty name stores as "Sample.wav".
    EXPECT_TRUE (b.call ("loadAudioFileBase64ForDeck", argsOf ({"deck", "t1", "", base64Of (bytes)})).isVoid());
    const auto stored = samples.getChildFile (hash + "-Sample.wav");
    ASSERT_TRUE (stored.existsAsFile());
    const auto firstWrite = stored.getLastModificationTime();

    // The same bytes again reuse the file untouched.
    juce::Thread::sleep (5);
    const auto again = storeUploadedSample (bytes, "Sample.wav");
    ASSERT_TRUE (again.has_value());
    EXPECT_EQ (*again, stored);
    EXPECT_EQ (stored.getLastModificationTime(), firstWrite);

    // Same name, same size and the same first 4096 bytes but other audio after them: a file of its own.
    auto other = bytes;
    static_cast<char*> (other.getData())[4500] ^= 0x55;
    const auto separate = storeUploadedSample (other, "Sample.wav");
    ASSERT_TRUE (separate.has_value());
    EXPECT_NE (*separate, stored);
    juce::MemoryBlock back, first;
    separate->loadFileAsData (back);
    EXPECT_EQ (back, other);
    stored.loadFileAsData (first);
    EXPECT_EQ (first, bytes) << "the first upload's audio is kept";

    // Names lose their path and forbidden characters; no bytes store nothing.
    EXPECT_EQ (storeUploadedSample (bytes, "../up/a:b.wav")->getFileName(), hash + "-..upab.wav");
    EXPECT_FALSE (storeUploadedSample ({}, "x.wav").has_value());
    for (const auto& f : samples.findChildFiles (juce::File::findFiles, false))
        EXPECT_FALSE (f.getFileName().startsWithChar ('.')) << "no temporary file is left: " << f.getFileName();
}

TEST (MediaNatives, AudioWithoutItsDataIsRefusedAndANameWithoutAnEndingStillGetsAPath)
{
    Library library;
    Bridge b;
    b.call ("syncGraph", {juce::JSON::parse (R"([{"id":"deck","type":"player","tracks":[{"id":"t1"}]},
                                                   {"id":"out","type":"master"}])"),
                          juce::JSON::parse (R"([{"id":"c1","kind":"audio","fromAct":"deck","toAct":"out"}])")});
    const auto good = wavBytes (4800);
    const auto withDataSize = [&] (juce::uint32 size, size_t keep)
    {
        juce::MemoryBlock bytes (good.getData(), keep);
        auto* b8 = static_cast<juce::uint8*> (bytes.getData());
        for (size_t i = 12; i + 8 <= keep; ++i)
            if (std::memcmp (b8 + i, "data", 4) == 0)
            {
                std::memcpy (b8 + i + 4, &size, 4);
                return bytes;
            }
        ADD_FAILURE() << "no data chunk";
        return bytes;
    };
    size_t header = 0;
    for (size_t i = 12; i + 8 <= good.getSize(); ++i)
        if (std::memcmp (static_cast<const char*> (good.getData()) + i, "data", 4) == 0)
        {
            header = i + 8;
            break;
        }
    ASSERT_GT (header, 0u);

    const std::pair<const char*, juce::MemoryBlock> refused[] = {
        {"no data after the header", withDataSize ((juce::uint32) (good.getSize() - header), header)},
        {"0xFFFFFFFF data bytes", withDataSize (0xFFFFFFFFu, good.getSize())},
        {"a data chunk of no bytes", withDataSize (0, header)},
    };
    const auto file = library.scratch.getChildFile ("damaged.wav");
    for (const auto& [what, bytes] : refused)
    {
        EXPECT_TRUE (b.call ("loadAudioFileBase64ForDeck", argsOf ({"deck", "t1", "x.wav", base64Of (bytes)})).isVoid())
            << what;
        file.replaceWithData (bytes.getData(), bytes.getSize());
        EXPECT_TRUE (b.call ("loadAudioPathIntoDeck", argsOf ({"deck", "t1", file.getFullPathName()})).isVoid())
            << what;
    }

    // A name without an audio ending ("con", a device name elsewhere) is stored under the ending of its
    // format, so the track keeps a path that loads again.
    const auto loaded = b.call ("loadAudioFileBase64ForDeck", argsOf ({"deck", "t1", "con", base64Of (good)}));
    EXPECT_EQ (loaded["name"].toString(), "con");
    const juce::File path (loaded["path"].toString());
    EXPECT_TRUE (path.existsAsFile()) << loaded["path"].toString();
    EXPECT_EQ (path.getFileExtension(), ".wav");
    EXPECT_FALSE (b.call ("loadAudioPathIntoDeck", argsOf ({"deck", "t1", path.getFullPathName()})).isVoid());
}
