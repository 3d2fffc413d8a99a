// Note generators in a patch: a step sequencer cabled to a synthesizer plays on the beat.
#include "support/AudioMeasure.h"
#include "support/OfflineEngine.h"
#include "support/PatchRecords.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

TEST (NoteGeneratorPatch, AStepSequencerDrivesASynthesizerWhileTheTransportPlays)
{
    constexpr double rate = 48000.0;
    OfflineEngine e (false, rate, 256);
    auto synth = module ("synth", "poly");
    synth.synthMode = "pluck";
    e.engine.syncModulesAndCables ({module ("seq", "stepseq"), synth, module ("out", "master")},
                                   {cable ("harmony", "seq", "synth"), cable ("audio", "synth", "out")}, false);
    RenderOptions options;
    options.blockSize = 256;

    // The stopped render comes first, on the patch that plays later, so the silence is due to the
    // transport and not to a missing cable.
    const auto stopped = e.render ((int) rate, options);
    EXPECT_LT (measure::peakAll (stopped), 1e-4f) << "nothing plays while the transport stands";

    e.engine.setBpm (120.0);
    e.engine.setPlaying (true);
    // Four seconds at 120 BPM are eight beats, which leaves room for the four onsets asked for
    // below.
    const auto playing = e.render ((int) (rate * 4), options);
    const auto check = measure::checkSamples (playing);
    // The test ends here on bad samples, because onset times taken from them would mean nothing.
    ASSERT_TRUE (check.ok) << check.what;
    const auto onsets = measure::onsetTimes (playing.getReadPointer (0), playing.getNumSamples(), 0.02f, 64);
    EXPECT_GE (onsets.size(), 4u) << "the pattern plays notes";
    const auto telemetry = e.engine.getTelemetry();
    EXPECT_TRUE (telemetry["seqs"]["seq"].hasProperty ("step"));
}
