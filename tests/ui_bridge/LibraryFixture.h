#pragma once
// Library tests: a fresh library folder in the run's temporary HOME, a stand-in for the native file chooser
// that answers with the files a test names, and small builders for archives and WAV bytes.
#include "ui_bridge/BridgeFixture.h"
#include "ui_bridge/FileChoosers.h"
#include "ui_bridge/LibraryNatives.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace library_test
{
using namespace tolva::kavel;

inline juce::File appData()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
}

/** Clears "Tolva Audio" before and after the test, and gives a scratch folder outside the library. */
struct Library
{
    Library()
    {
        clear();
        scratch = juce::File::createTempFile ("scratch");
        scratch.createDirectory();
        before = homeFiles();
    }
    ~Library()
    {
        clear();
        scratch.deleteRecursively();
    }
    static void clear() { appData().getChildFile ("Tolva Audio").deleteRecursively(); }
    static juce::File folder() { return KavelMainComponent::getLibraryFolder (false); }
    static juce::File file (const juce::String& name) { return folder().getChildFile (name); }

    /** Notes what lies under HOME now (after the test's own set-up, which may make caches there). */
    void snapshot() { before = homeFiles(); }

    /** Files and folders under HOME, outside the library, that were not there at the snapshot. */
    std::vector<juce::String> filesOutsideLibrary() const
    {
        std::vector<juce::String> found;
        for (const auto& f : homeFiles())
            if (std::find (before.begin(), before.end(), f) == before.end())
                found.push_back (f);
        return found;
    }

    juce::File scratch;

private:
    std::vector<juce::String> homeFiles() const
    {
        std::vector<juce::String> paths;
        for (const auto& f : juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                 .findChildFiles (juce::File::findFilesAndDirectories, false))
            if (f != appData())
                paths.push_back (f.getFullPathName());
        for (const auto& f : appData().findChildFiles (juce::File::findFilesAndDirectories, true))
            if (!f.isAChildOf (folder()) && f != folder() && !folder().isAChildOf (f))
                paths.push_back (f.getFullPathName());
        return paths;
    }

    std::vector<juce::String> before;
};

/** Answers every chooser with the files of `answer` (none: cancelled) and remembers the requests. */
struct ChooserStandIn
{
    ChooserStandIn()
    {
        saved = fileChooserLauncher();
        fileChooserLauncher() =
            [this] (KavelMainComponent&, const FileChooserRequest& request, FileChooserResult result)
        {
            requests.push_back (request);
            if (holdAnswer)
                held = std::move (result);
            else
                result (answer);
        };
    }
    ~ChooserStandIn() { fileChooserLauncher() = saved; }

    juce::Array<juce::File> answer;
    std::vector<FileChooserRequest> requests;
    bool holdAnswer = false;
    FileChooserResult held;
    FileChooserLauncher saved;
};

/** A ZIP archive of (entry name, bytes) pairs, stored or deflated, in the given order. */
inline juce::File writeZip (const juce::File& file,
                            const std::vector<std::pair<juce::String, juce::MemoryBlock>>& entries, int level = 6)
{
    juce::ZipFile::Builder builder;
    for (const auto& [name, bytes] : entries)
        builder.addEntry (new juce::MemoryInputStream (bytes, true), level, name, juce::Time::getCurrentTime());
    file.deleteFile();
    juce::FileOutputStream out (file);
    EXPECT_TRUE (builder.writeToStream (out, nullptr));
    return file;
}

using bridge_test::argsOf;

inline juce::MemoryBlock textBytes (const juce::String& text)
{
    return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

/** A mono 16-bit WAV of a sine. */
inline juce::MemoryBlock wavBytes (int numSamples, double hz = 500.0, double rate = 48000.0)
{
    juce::MemoryBlock bytes;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::MemoryOutputStream (bytes, false), rate, 1, 16, {}, 0));
    juce::AudioBuffer<float> tone (1, numSamples);
    for (int i = 0; i < numSamples; ++i)
        tone.setSample (0, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / rate));
    writer->writeFromAudioSampleBuffer (tone, 0, numSamples);
    writer.reset();
    return bytes;
}

inline juce::String fileText (const juce::File& f)
{
    juce::MemoryBlock bytes;
    f.loadFileAsData (bytes);
    return bytes.toString();
}

} // namespace library_test
