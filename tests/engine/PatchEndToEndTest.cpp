// A patch given as records plays: a note through the engine's live injector reaches a synthesizer
// and comes out of the master at its pitch; a knob change keeps the node and changes the sound.
#include "modules/PolyAnalogNode.h"
#include "support/AudioMeasure.h"
#include "support/OfflineEngine.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{

// The ids and types are the same for every cutoff, so syncing a second patch from here differs
// from the first in one knob value, which lets the engine keep its node.
std::vector<ModuleDesc> synthPatch (float cutoff)
{
    ModuleDesc poly, master;
    poly.id = "synth";
    poly.type = "poly";
    poly.synthMode = "poly";
    poly.params["cutoff"] = cutoff;
    master.id = "out";
    master.type = "master";
    return {poly, master};
}

std::vector<CableDesc> synthCables()
{
    CableDesc c;
    c.id = "c1";
    c.kind = "audio";
    c.fromAct = "synth";
    c.toAct = "out";
    return {c};
}

class PatchEndToEnd : public ::testing::TestWithParam<RenderSetting>
{
};

} // namespace

TEST_P (PatchEndToEnd, ANoteThroughTheLiveInjectorSoundsAtItsPitchAndAKnobChangesTheSound)
{
    const auto [rate, block] = GetParam();
    OfflineEngine e (false, rate, block);
    e.engine.syncModulesAndCables (synthPatch (0.2f), synthCables(), false);
    // Kept only to be compared with the processor found after the second sync; equal pointers
    // prove that the synthesizer was not rebuilt.
    auto* node = e.engine.getGraphBuilder().getNodes().at ("synth")->getProcessor();

    // Note 69 is 440 Hz. It is released only near the end, so it sounds through both the dark and
    // the bright render.
    e.engine.triggerMidiNote ({}, 69, 0.9f, true);
    RenderOptions options;
    options.blockSize = block;
    const int second = (int) rate;
    const auto dark = e.render (second, options);

    const auto check = measure::checkSamples (dark);
    ASSERT_TRUE (check.ok) << check.what << " at " << check.index;
    const float* left = dark.getReadPointer (0);
    // The second half of the render is measured, after the attack has passed.
    EXPECT_NEAR (measure::fundamentalHz (left + second / 2, second / 2, rate), 440.0, 2.0);
    // Brightness is the seventh harmonic at 3080 Hz over the fundamental, so a plain change of
    // loudness cancels out. The rate is copied under its own name because C++17 does not let a
    // lambda capture a structured binding directly.
    auto brightness = [rate = rate, second] (const float* x)
    {
        return measure::bandLevel (x + second / 2, second / 2, rate, 440.0 * 7)
               / measure::bandLevel (x + second / 2, second / 2, rate, 440.0);
    };
    const double darkBrightness = brightness (left);

    e.engine.syncModulesAndCables (synthPatch (0.9f), synthCables(), false);
    EXPECT_EQ (e.engine.getGraphBuilder().getNodes().at ("synth")->getProcessor(), node) << "the same node plays on";
    const auto bright = e.render (second, options);
    const float* l2 = bright.getReadPointer (0);
    EXPECT_NEAR (measure::fundamentalHz (l2 + second / 2, second / 2, rate), 440.0, 2.0);
    EXPECT_GT (brightness (l2), darkBrightness * 4.0) << "opening the filter brings up the upper harmonics";

    e.engine.triggerMidiNote ({}, 69, 0.0f, false);
    // Three seconds are rendered and thrown away to let the release run out before the level is
    // measured.
    e.render (second * 3, options);
    const auto after = e.render (second / 2, options);
    EXPECT_LT (measure::peakAll (after), 1e-3f) << "the released note dies away";
}

INSTANTIATE_TEST_SUITE_P (Matrix, PatchEndToEnd, ::testing::ValuesIn (renderMatrix()), renderSettingName);
