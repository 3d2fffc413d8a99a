// Measures a WAV file that a host rendered and checks it against expectations; exit 1 when one fails.
//   kavel_wav_measure FILE [--from SECONDS] [--length SECONDS]
//                     [--min-rms-db DB] [--hz HZ [--cents C]]
//                     [--against OTHER [--max-difference-db DB] [--min-gain-db DB] [--max-gain-db DB]]
// Levels are the RMS of both channels in dBFS over the window; the pitch is that of the first channel;
// against another file: gain is this file's level minus the other's, difference is the level of the
// sample-by-sample difference relative to the other file's level.
#include "support/AudioMeasure.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>
#include <map>
#include <optional>

using namespace tolva::kavel;

namespace
{

// Loads one stretch of a WAV file, prints its level and pitch, and turns the limits given as flags
// into an exit code. main collects the flags, lets readWindow fetch the samples, and measures them
// before testing any limit. With a second file it reads the same stretch there, compares the
// levels and subtracts the samples. An empty window, or a second one of another length, ends the
// run at once, while a missed limit is printed and the later checks still run.
struct Window
{
    juce::AudioBuffer<float> audio;
    double sampleRate = 0.0;
};

std::optional<Window> readWindow (const juce::File& file, double from, double length)
{
    juce::WavAudioFormat wav;
    // The release and the true argument pass ownership of the stream to the reader, or have it
    // deleted if no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return std::nullopt;
    const auto start = (juce::int64) (from * reader->sampleRate);
    // A start beyond the end gives 0 rather than a negative count, which main reports as no audio.
    // For a 3 s file at 48000 Hz, from 1.5 and length 2 give 72000 samples available, fewer than
    // the 96000 asked for, so 72000 are read. A length of 0 means up to the end.
    const auto available = std::max<juce::int64> (0, reader->lengthInSamples - start);
    const auto count = length > 0.0 ? std::min (available, (juce::int64) (length * reader->sampleRate)) : available;
    Window w;
    w.sampleRate = reader->sampleRate;
    w.audio.setSize (2, (int) count);
    reader->read (&w.audio, 0, (int) count, start, true, true);
    return w;
}

double levelDb (const juce::AudioBuffer<float>& b)
{
    // Averages the power of the two channels, not their levels: 0.5 on one side and silence on the
    // other give about 0.354, not 0.25.
    const double l = measure::rms (b, 0), r = measure::rms (b, 1);
    return measure::toDb ((float) std::sqrt (0.5 * (l * l + r * r)));
}

} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: kavel_wav_measure FILE [options]\n");
        return 2;
    }
    std::map<juce::String, double> option;
    juce::String against;
    // Arguments after the file are taken in pairs, so every flag needs a value. All values except
    // the one for --against are stored as numbers.
    for (int i = 2; i + 1 < argc; i += 2)
    {
        const juce::String key (argv[i]);
        if (key == "--against")
            against = argv[i + 1];
        else
            option[key] = juce::String (argv[i + 1]).getDoubleValue();
    }
    // Tells an absent flag from one set to 0, which is a real limit for the dB checks. Indexing
    // the map directly would insert a 0 for an absent key.
    auto has = [&option] (const char* key) { return option.count (key) > 0; };

    const double from = has ("--from") ? option["--from"] : 0.0;
    const double length = has ("--length") ? option["--length"] : 0.0;
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    const auto w = readWindow (file, from, length);
    if (!w || w->audio.getNumSamples() == 0)
    {
        std::printf ("%s: no audio in the window\n", file.getFullPathName().toRawUTF8());
        return 1;
    }

    bool ok = true;
    // Records a failure without stopping, so one run lists all missed limits. Nothing sets ok back
    // to true.
    auto expect = [&ok] (bool condition, const char* what)
    {
        if (!condition)
        {
            std::printf ("FAILED: %s\n", what);
            ok = false;
        }
    };

    const double level = levelDb (w->audio);
    const double hz =
        measure::fundamentalHz (w->audio.getReadPointer (0), w->audio.getNumSamples(), w->sampleRate, 40.0, 4000.0);
    std::printf ("%s: %.3f s from %.3f s, level %.2f dBFS, pitch %.2f Hz\n", file.getFileName().toRawUTF8(),
                 w->audio.getNumSamples() / w->sampleRate, from, level, hz);

    if (has ("--min-rms-db"))
        expect (level >= option["--min-rms-db"], "level above the floor");
    if (has ("--max-rms-db"))
        expect (level <= option["--max-rms-db"], "level below the ceiling");
    if (has ("--hz"))
    {
        // A cent is a hundredth of a semitone. Against 440 Hz, 446 Hz is about 23 cents off and
        // passes the default of 25, while 447 Hz is about 27 off and fails. A pitch of 0 or less
        // has no logarithm, so it gets an error too large for any normal tolerance.
        const double cents = hz > 0.0 ? 1200.0 * std::log2 (hz / option["--hz"]) : 1.0e9;
        expect (std::abs (cents) <= (has ("--cents") ? option["--cents"] : 25.0), "pitch");
    }

    if (against.isNotEmpty())
    {
        const auto otherFile = juce::File::getCurrentWorkingDirectory().getChildFile (against);
        const auto other = readWindow (otherFile, from, length);
        // The subtraction below pairs samples by index, so the counts must match exactly.
        if (!other || other->audio.getNumSamples() != w->audio.getNumSamples())
        {
            std::printf ("FAILED: %s does not hold the same window\n", against.toRawUTF8());
            return 1;
        }
        const double otherLevel = levelDb (other->audio);
        // Starts as a copy because the window itself is const, then adds the other file at a gain
        // of -1.
        juce::AudioBuffer<float> difference (w->audio);
        for (int ch = 0; ch < 2; ++ch)
            difference.addFrom (ch, 0, other->audio, ch, 0, difference.getNumSamples(), -1.0f);
        // Gain alone cannot show that two files match: an inverted copy has a gain of 0 dB but a
        // difference of about +6 dB. A copy at half amplitude gives about -6 dB for both.
        const double gain = level - otherLevel;
        const double differenceDb = levelDb (difference) - otherLevel;
        std::printf ("against %s: gain %.2f dB, difference %.2f dB\n", otherFile.getFileName().toRawUTF8(), gain,
                     differenceDb);
        if (has ("--min-gain-db"))
            expect (gain >= option["--min-gain-db"], "gain against the other file at least the minimum");
        if (has ("--max-gain-db"))
            expect (gain <= option["--max-gain-db"], "gain against the other file at most the maximum");
        if (has ("--max-difference-db"))
            expect (differenceDb <= option["--max-difference-db"], "difference from the other file");
    }
    return ok ? 0 : 1;
}
