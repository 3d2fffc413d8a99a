/*
 * Drives the engine's modulation tick by hand and checks what arrives at the parameters. A typical
 * test syncs module records and cables into an OfflineEngine, calls updateModulation with a time
 * step in seconds, and then reads modOffsets in the module's record, the source value in
 * getModSources, or the knobTarget the processor hears. The order matters: a sync alone does not
 * bring the offsets up to date, so a tick follows it before they are read. The last two tests also
 * render audio, one to feed a source and one to hear a modulation in the output.
 */
#include "modules/Envelopes.h"
#include "modules/PolyAnalogNode.h"
#include "support/AudioMeasure.h"
#include "support/OfflineEngine.h"
#include "support/PatchRecords.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{

/** An LFO held at +1: sine shape, phase a quarter cycle ahead, no smoothing, full depth. */
ModuleDesc steadyLfo (const juce::String& id, bool bipolar = true)
{
    auto lfo = module (id, "lfo");
    // Rate 0 still turns slowly: by the formula noted in the last test the knob gives 0 x 5 + 0.06
    // = 0.06 Hz. The value therefore holds at sin (90 degrees) = 1 only as long as a test ticks
    // with a step of 0.
    lfo.params = {{"phase", 0.25f}, {"rate", 0.0f}, {"smooth", 0.0f}, {"depth", 1.0f}};
    lfo.bipolar = bipolar;
    return lfo;
}

// Searches the builder's list by id and throws when nothing matches, so a mistyped id ends the
// test with an error instead of a bad reference. Callers look the record up again after a sync
// rather than keep it across one.
const ModuleDesc& record (KavelEngine& e, const juce::String& id)
{
    for (const auto& m : e.getGraphBuilder().getModules())
        if (m.id == id)
            return m;
    throw std::runtime_error ("no such module");
}

} // namespace

TEST (ModulationTick, ModCablesAddTheirDepthTimesTheSourceValue)
{
    OfflineEngine e (true, 48000.0, 512);
    auto synth = module ("synth", "poly");
    synth.params["cutoff"] = 0.2f;
    auto chaos = module ("chaos", "chaos");
    auto pad = module ("pad", "xypad");
    // A knob used as a source counts as bipolar: 0.9 becomes 2 x 0.9 - 1 = 0.8, and 0.8 times the
    // cable depth of 0.5 is the 0.4 expected below. Taken as it stands it would give 0.45.
    pad.params["y"] = 0.9f;
    auto quiet = steadyLfo ("quiet");
    quiet.muted = true;

    // The cases share one engine and run in order, so a zero case also shows that the offset of
    // the case before it is gone: the missing knob follows a case that left 0.4.
    struct Case
    {
        const char* name;
        std::vector<CableDesc> cables;
        float expectedOffset; // on the synth's cutoff
    } cases[] = {
        {"two cables add",
         {modCable ("lfo", "synth", "cutoff", 0.35f), modCable ("lfo", "synth", "cutoff", 0.5f)},
         0.85f},
        {"a knob drives a parameter", {modCable ("pad", "synth", "cutoff", 0.5f, "y")}, 0.4f},
        {"a missing knob gives nothing", {modCable ("pad", "synth", "cutoff", 0.5f, "nope")}, 0.0f},
        {"a muted source gives nothing", {modCable ("quiet", "synth", "cutoff", 1.0f)}, 0.0f},
        {"a module without a source gives nothing", {modCable ("synth", "synth", "reso", 1.0f)}, 0.0f},
    };
    for (const auto& c : cases)
    {
        e.engine.syncModulesAndCables ({synth, steadyLfo ("lfo"), chaos, pad, quiet}, c.cables, false);
        // A step of 0 computes the offsets without moving the LFO off its peak.
        e.engine.updateModulation (0.0f);
        const auto& m = record (e.engine, "synth");
        // A source that gives nothing may leave no entry at all or an entry of 0; both count as 0
        // here.
        const auto it = m.modOffsets.find ("cutoff");
        EXPECT_NEAR (it != m.modOffsets.end() ? it->second : 0.0f, c.expectedOffset, 1e-5f) << c.name;
        auto* node = dynamic_cast<PolyAnalogNode*> (e.engine.getGraphBuilder().getNodes().at ("synth")->getProcessor());
        // The record keeps the plain sum while the node gets the clamped one. With two cables the
        // offset is 0.35 + 0.5 = 0.85, and 0.2 + 0.85 = 1.05 reaches the node as 1.
        EXPECT_NEAR (node->knobTarget[PolyAnalogNode::cutoffKnob].load(),
                     juce::jlimit (0.0f, 1.0f, 0.2f + c.expectedOffset), 1e-5f)
            << c.name << ": the node hears the clamped sum";
    }

    // A chaos cable carries only the sign of its depth.
    e.engine.syncModulesAndCables ({synth, chaos}, {modCable ("chaos", "synth", "cutoff", -0.2f)}, false);
    e.engine.updateModulation (0.016f);
    const float chaosValue = e.engine.getModSources().at ("chaos").value;
    // Depth -0.2 yields minus the full chaos value; a scaled cable would yield -0.2 times it. Both
    // numbers come from the same tick, so they can be compared closely.
    EXPECT_NEAR (record (e.engine, "synth").modOffsets.at ("cutoff"), -chaosValue, 1e-6f);

    // Without the cable the parameter returns to its plain value on the next tick.
    e.engine.syncModulesAndCables ({synth, chaos}, {}, false);
    e.engine.updateModulation (0.016f);
    // The fallback of 0.5 differs from the stored 0.2, so a lost parameter would show here too.
    EXPECT_FLOAT_EQ (record (e.engine, "synth").getParamValue ("cutoff", 0.5f), 0.2f);
}

TEST (ModulationTick, AUnipolarSourceNeverPullsBelowZero)
{
    OfflineEngine e (true, 48000.0, 512);
    auto lfo = steadyLfo ("lfo", false);
    lfo.params["rate"] = 1.0f;
    e.engine.syncModulesAndCables ({module ("synth", "poly"), lfo}, {modCable ("lfo", "synth", "cutoff", 0.5f)}, false);
    // At rate knob 1 the LFO runs at about 5.06 Hz, so 100 ticks of 0.016 s cover 1.6 s, or some
    // eight cycles, and the checks see both the bottom and the top of the wave.
    for (int i = 0; i < 100; ++i)
    {
        e.engine.updateModulation (0.016f);
        const float offset = record (e.engine, "synth").modOffsets.at ("cutoff");
        EXPECT_GE (offset, 0.0f);
        EXPECT_LE (offset, 0.5f);
    }
}

TEST (ModulationTick, NonFiniteValuesNeverEnterAParameter)
{
    OfflineEngine e (true, 48000.0, 512);
    auto synth = module ("synth", "poly");
    synth.params["cutoff"] = 0.3f;
    e.engine.syncModulesAndCables ({synth, steadyLfo ("lfo")}, {modCable ("lfo", "synth", "cutoff", 0.25f)}, false);
    e.engine.updateModulation (0.0f);
    ASSERT_NEAR (record (e.engine, "synth").modOffsets.at ("cutoff"), 0.25f, 1e-5f);

    e.engine.syncModulesAndCables ({synth, steadyLfo ("lfo")},
                                   {modCable ("lfo", "synth", "cutoff", std::numeric_limits<float>::quiet_NaN())},
                                   false);
    e.engine.updateModulation (0.016f); // first tick after the sync: nothing earlier to hold
    // The NaN depth adds nothing, and the parameter reads as its stored 0.3.
    EXPECT_FLOAT_EQ (record (e.engine, "synth").getParamValue ("cutoff", 0.5f), 0.3f);

    e.engine.syncModulesAndCables ({synth, steadyLfo ("lfo")}, {modCable ("lfo", "synth", "cutoff", 0.25f)}, false);
    e.engine.updateModulation (0.0f);
    // Read after a good tick, this is the value that the bad time steps must leave exactly as it
    // is. A NaN added to the phase would stay there, since every later sum with it is NaN again.
    const float before = e.engine.getModSources().at ("lfo").value;
    for (float dt : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
    {
        e.engine.updateModulation (dt);
        EXPECT_EQ (e.engine.getModSources().at ("lfo").value, before);
        // 0.3 stored plus 1 x 0.25 from the cable: the last good offset stays in force through the
        // bad tick.
        EXPECT_NEAR (record (e.engine, "synth").getParamValue ("cutoff", 0.5f), 0.55f, 1e-5f);
        auto* node = dynamic_cast<PolyAnalogNode*> (e.engine.getGraphBuilder().getNodes().at ("synth")->getProcessor());
        EXPECT_TRUE (std::isfinite (node->knobTarget[PolyAnalogNode::cutoffKnob].load()));
    }
}

TEST (ModulationTick, TheBeatPhaseMovesOnlyWhilePlaying)
{
    OfflineEngine e (true, 48000.0, 512);
    e.engine.setBpm (120.0);
    e.engine.updateModulation (0.05f);
    EXPECT_EQ (e.engine.getBeatPhase(), 0.0);
    e.engine.setPlaying (true);
    e.engine.updateModulation (0.05f);
    // 120 BPM is two beats a second, so 0.05 s moves the phase by 0.1 beat. The earlier tick, made
    // while stopped, added nothing.
    EXPECT_NEAR (e.engine.getBeatPhase(), 0.1, 1e-6);
    // Ten more ticks add one whole beat: 0.1 + 1.0 = 1.1 wraps back to 0.1.
    for (int i = 0; i < 10; ++i)
        e.engine.updateModulation (0.05f);
    EXPECT_NEAR (e.engine.getBeatPhase(), 0.1, 1e-6) << "the phase wraps at one beat";
}

TEST (ModulationTick, AModulatorKeepsItsStateWhenItLeavesAndReturns)
{
    OfflineEngine e (true, 48000.0, 512);
    auto lfo = module ("lfo", "lfo");
    e.engine.syncModulesAndCables ({lfo}, {}, false);
    for (int i = 0; i < 10; ++i)
        e.engine.updateModulation (0.016f);
    const double phase = e.engine.getModSources().at ("lfo").phase;
    // The empty sync takes the LFO out, and the tick after it passes without it. The phase must
    // come back unchanged, neither reset nor moved on by the time away.
    e.engine.syncModulesAndCables ({}, {}, false);
    e.engine.updateModulation (0.016f);
    e.engine.syncModulesAndCables ({lfo}, {}, false);
    EXPECT_EQ (e.engine.getModSources().at ("lfo").phase, phase);
    const auto telemetry = e.engine.getTelemetry();
    // Ten trail entries match the ten ticks run before the module left.
    EXPECT_EQ (telemetry["mods"]["lfo"]["trail"].size(), 10);
}

TEST (ModulationTick, TheEnvelopeFollowerFeedsTheTickFromRenderedAudio)
{
    OfflineEngine e (true, 48000.0, 480);
    auto follower = module ("env", "envfol");
    auto in = module ("in", "audioin");
    CableDesc audio;
    audio.kind = "audio";
    audio.fromAct = "in";
    audio.toAct = "env";
    e.engine.syncModulesAndCables ({in, follower, module ("synth", "poly")},
                                   {audio, modCable ("env", "synth", "cutoff", 1.0f)}, false);
    RenderOptions options;
    options.blockSize = 480;
    float amplitude = 0.0f;
    // The amplitude is captured by reference, so setting it between two calls of level changes the
    // input without building new options.
    options.input = [&amplitude] (juce::AudioBuffer<float>& b, int64_t start)
    {
        // Counting from start keeps the sine continuous from block to block. 0.05 radians per
        // sample is about 382 Hz at 48 kHz.
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (0, i, amplitude * (float) std::sin (0.05 * (double) (start + i)));
        b.copyFrom (1, 0, b, 0, 0, b.getNumSamples());
    };
    auto level = [&]
    {
        for (int tick = 0; tick < 30; ++tick)
        {
            // 800 samples at 48 kHz last 1/60 s, the same as the tick below. The audio is rendered
            // first so that the tick finds a level measured from it; 30 rounds give the follower
            // half a second to settle.
            e.render (800, options);
            e.engine.updateModulation (1.0f / 60.0f);
        }
        return e.engine.getModSources().at ("env").value;
    };
    const float silent = level();
    amplitude = 0.5f;
    const float loud = level();
    EXPECT_NEAR (silent, 0.0f, 1e-3f);
    EXPECT_GT (loud, 0.1f);
    EXPECT_NEAR (record (e.engine, "synth").modOffsets.at ("cutoff"), loud, 1e-6f);
}

TEST (ModulationTick, AnLfoOnTheCutoffMovesTheSpectrumAtItsRate)
{
    constexpr double rate = 48000.0;
    OfflineEngine e (false, rate, 800); // 800 samples at 48 kHz: one block per 60 Hz tick
    auto synth = module ("synth", "poly");
    synth.synthMode = "poly";
    // With a depth of 0.3 the bipolar LFO sweeps the cutoff from 0.15 to 0.75, clear of the clamps
    // at 0 and 1.
    synth.params["cutoff"] = 0.45f;
    auto lfo = module ("lfo", "lfo");
    lfo.params = {{"rate", 0.3f}, {"smooth", 0.0f}, {"depth", 1.0f}}; // 0.3^2 x 5 + 0.06 = 0.51 Hz
    auto master = module ("out", "master");
    CableDesc audio;
    audio.kind = "audio";
    audio.fromAct = "synth";
    audio.toAct = "out";
    e.engine.syncModulesAndCables ({synth, lfo, master}, {audio, modCable ("lfo", "synth", "cutoff", 0.3f)}, false);
    // Note 45 is 110 Hz, the fundamental measured below. No release follows, so the note is held
    // for the whole render.
    e.engine.triggerMidiNote ({}, 45, 0.9f, true);

    RenderOptions options;
    options.blockSize = 800;
    options.beforeBlock = [&] (int, int64_t) { e.engine.updateModulation (1.0f / 60.0f); };
    const int total = (int) (rate * 6.0);
    const auto out = e.render (total, options);

    // Brightness per 100 ms window: upper harmonics over the fundamental.
    const float* x = out.getReadPointer (0);
    const int window = 4800;
    std::vector<double> brightness;
    // The first five windows, half a second, are left out to skip the attack, which leaves 55 of
    // 60 windows. The ratio uses the 12th harmonic at 1320 Hz, and the floor of 1e-9 prevents a
    // division by zero.
    for (int start = window * 5; start + window <= total; start += window)
        brightness.push_back (measure::bandLevel (x + start, window, rate, 110.0 * 12)
                              / std::max (1e-9, measure::bandLevel (x + start, window, rate, 110.0)));

    // Count rising crossings of the mean: one per LFO cycle.
    double mean = 0.0;
    for (double b : brightness)
        mean += b / (double) brightness.size();
    int rises = 0;
    for (size_t i = 1; i < brightness.size(); ++i)
        rises += brightness[i - 1] < mean && brightness[i] >= mean ? 1 : 0;
    const double seconds = (double) brightness.size() * window / rate;
    // 55 windows last 5.5 s, in which 0.51 Hz makes about 2.8 cycles. Two or three rises give 0.36
    // or 0.55 Hz and pass; one or four give 0.18 or 0.73 and fail.
    EXPECT_NEAR (rises / seconds, 0.51, 0.2) << "the brightness rises once per LFO cycle";
    const auto [lo, hi] = std::minmax_element (brightness.begin(), brightness.end());
    EXPECT_GT (*hi, *lo * 3.0) << "the cutoff sweep is audible";
}
