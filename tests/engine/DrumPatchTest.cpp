// The drum machine in a patch: pad triggers and pad samples reach it through the engine.
#include "support/AudioMeasure.h"
#include "support/OfflineEngine.h"
#include "support/PatchRecords.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{

// Encodes a mono, 16-bit, 48 kHz sine of the given length as a complete WAV in memory, so the
// loader gets real file bytes without a file on disk.
juce::MemoryBlock wavBytes (int numSamples)
{
    juce::MemoryBlock bytes;
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::MemoryOutputStream (bytes, false), 48000.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> tone (1, numSamples);
        for (int i = 0; i < numSamples; ++i)
            tone.setSample (0, i, 0.5f * (float) std::sin (0.05 * i));
        writer->writeFromAudioSampleBuffer (tone, 0, numSamples);
    }
    // The block is complete only once the inner scope has closed: destroying the writer finishes
    // the WAV header and deletes the output stream, which the writer owns.
    return bytes;
}

} // namespace

TEST (DrumPatch, ATriggeredPadSoundsAndPadSamplesLoadByTheirRules)
{
    OfflineEngine e (false, 48000.0, 256);
    auto drums = module ("kit", "drums");
    // With the pad sequencer off, the silence checked below can only be broken by the explicit
    // trigger.
    drums.drumSeqEnabled = false;
    e.engine.syncModulesAndCables ({drums, module ("out", "master")}, {cable ("audio", "kit", "out")}, false);

    const auto quiet = e.render (4800);
    EXPECT_LT (measure::peakAll (quiet), 1e-4f);
    e.engine.triggerDrumPad ("kit", -3); // clamps to the first pad
    const auto hit = e.render (9600);
    EXPECT_GT (measure::peakAll (hit), 0.01f);
    e.engine.triggerDrumPad ("nobody", 0); // names no drum machine: nothing happens

    // Thirty-one zero bytes hold no WAV header, so the load is refused.
    EXPECT_FALSE (e.engine.loadDrumPadSampleBase64 ("kit", 2, juce::MemoryBlock (31, true), "short.wav"));
    EXPECT_FALSE (e.engine.loadDrumPadSampleBase64 ("out", 2, wavBytes (4800), "tone.wav")) << "not a drum machine";
    EXPECT_TRUE (e.engine.loadDrumPadSampleBase64 ("kit", 2, wavBytes (4800), "folder/My Tone.wav"));
    EXPECT_FALSE (e.engine.loadDrumPadSampleFile ("kit", 3, juce::File ("/nonexistent/file.wav")));
    e.render (512);

    const auto telemetry = e.engine.getTelemetry();
    ASSERT_TRUE (telemetry["drums"].hasProperty ("kit"));
    // The whole entry is turned into text and searched, so the check does not depend on which
    // field holds the name.
    EXPECT_TRUE (juce::JSON::toString (telemetry["drums"]["kit"]).contains ("My Tone"));
    e.engine.clearDrumPadSample ("kit", 2);
    e.engine.clearDrumPadSample ("kit", 10); // outside the pads: nothing
}
