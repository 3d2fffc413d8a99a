// The custom module in a patch, rendered through the engine: each kind of script doing its job,
// program hand-over between blocks, compiles from the page and from the module record, and swaps
// while audio renders on another thread.

#include "dsp_script/CustomDspNode.h"
#include "support/AllocationCounter.h"
#include "support/AudioMeasure.h"
#include "support/OfflineEngine.h"
#include "support/PatchRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{

/** A steady stereo input for the module under test: 0.5 left, -0.25 right once faded in. */
const char* const dcSource = "// @type fx\noutL = 0.5;\noutR = -0.25;\n";
// Has to equal the left value in dcSource, because the gain tests work out their expected levels
// from it.
constexpr float dcLeft = 0.5f;

/** An effect that scales its input; the unused delay gives each program buffers to allocate and free. */
juce::String gainScript (float gain)
{
    // Three decimals write the gains used here (0.25, 0.5, 0.75 and 1) exactly, which the
    // tolerance of 1e-6 further down relies on. Equal gains also give identical text, and the test
    // of recompiling from the record depends on that.
    return "// @type fx\nd = delay(inL, 20, 0);\noutL = inL * " + juce::String (gain, 3) + " + d * 0;\noutR = inR * "
           + juce::String (gain, 3) + ";\n";
}

ModuleDesc dspModule (const juce::String& id, const juce::String& code)
{
    auto m = module (id, "aiact");
    m.customDspCode = code;
    return m;
}

// The result is borrowed from the engine's graph and must not outlive e. It is null when the
// node's processor is of another class.
CustomDspNode* dspNode (OfflineEngine& e, const juce::String& id)
{
    return dynamic_cast<CustomDspNode*> (e.engine.getGraphBuilder().getNodes().at (id)->getProcessor());
}

/** Samples in a fade after a program swap at this rate. */
int fadeLength (double rate)
{
    // The fade takes 12 ms but at least 64 samples. At 48000 Hz that is 0.012 * 48000 = 576
    // samples; the floor takes over below about 5333 Hz.
    return (int) std::lround (std::max (0.012 * rate, 64.0));
}

// The new program's share at a sample counted from the start of the fade; the dry input has the
// rest. The ramp begins one step above zero: at 48000 Hz sample 0 gets 1/576, sample 287 gets 0.5,
// and from sample 575 on the share stays at 1.
float fadeGainAt (int sampleInBlock, double rate)
{
    return std::min ((float) (sampleInBlock + 1) / (float) std::max (0.012 * rate, 64.0), 1.0f);
}

class CustomDspEffect : public ::testing::TestWithParam<RenderSetting>
{
};

} // namespace

TEST_P (CustomDspEffect, AnEffectProcessesItsInputAfterACrossfadeFromTheDryInput)
{
    const auto [rate, block] = GetParam();
    // Two sines in, so a channel swap and a gain show in the output.
    const juce::String source = "// @type fx\noutL = lfo(220) * 0.5;\noutR = lfo(330) * 0.3;\n";
    // The channels cross over with a different gain and sign on each side, so mixing them up or
    // dropping a sign cannot go unnoticed.
    const juce::String effect = "// @type fx\noutL = inR * 2.0;\noutR = inL * -1.0;\n";
    // Fading from the dry input to a program that copies its input gives the input again.
    // Rendering through this script therefore records what the effect receives, the source's own
    // fade-in included.
    const juce::String dry = "// @type fx\noutL = inL;\noutR = inR;\n";

    // Older C++ standards do not let a lambda capture structured bindings, so rate and block are
    // copied into captures of the same name.
    auto renderWith = [&, rate = rate, block = block] (const juce::String& code)
    {
        OfflineEngine e (false, rate, block);
        e.engine.syncModulesAndCables ({dspModule ("src", source), dspModule ("fx", code)},
                                       {cable ("audio", "src", "fx")}, false);
        RenderOptions options;
        options.blockSize = block;
        // 50 ms covers the 12 ms fade and leaves a stretch where the effect plays alone.
        return e.render ((int) (rate * 0.05), options);
    };
    const auto reference = renderWith (dry);
    const auto wet = renderWith (effect);

    const float* inL = reference.getReadPointer (0);
    const float* inR = reference.getReadPointer (1);
    ASSERT_GT (measure::peak (reference, 0), 0.2f) << "the source reaches the effect";
    for (int s = 0; s < wet.getNumSamples(); ++s)
    {
        const float g = fadeGainAt (s, rate);
        // Both parts of the mix are checked at once. Where g is 0.25, the left output must be 0.5
        // * inR + 0.75 * inL.
        ASSERT_NEAR (wet.getSample (0, s), g * 2.0f * inR[s] + (1.0f - g) * inL[s], 1e-5f) << "sample " << s;
        ASSERT_NEAR (wet.getSample (1, s), -g * inL[s] + (1.0f - g) * inR[s], 1e-5f) << "sample " << s;
    }
}

INSTANTIATE_TEST_SUITE_P (Matrix, CustomDspEffect, ::testing::ValuesIn (renderMatrix()), renderSettingName);

TEST (CustomDspModule, ANewModulePlaysItsDefaultEffectAfterACrossfadeFromTheDryInput)
{
    OfflineEngine e (false, 48000.0, 512);
    const juce::String source = "// @type fx\noutL = lfo(220) * 0.5;\noutR = outL;\n";
    e.engine.syncModulesAndCables ({dspModule ("src", source), module ("fx", "aiact")}, {cable ("audio", "src", "fx")},
                                   false);
    const auto out = e.render (9600);

    // The source itself fades in from silence, so the first samples are tiny either way; compare
    // with what the source gives at the same time.
    OfflineEngine plain (false, 48000.0, 512);
    // The same source without the effect: its output is, sample for sample, what the effect in the
    // first engine was fed.
    plain.engine.syncModulesAndCables ({dspModule ("src", source)}, {}, false);
    const auto in = plain.render (9600);

    // By the eighth sample the fade has reached 8/576, about 1.4 percent. The tolerance of 2
    // percent of the input therefore holds as long as the effect's output differs from its input
    // by no more than the input's own size.
    for (int s = 0; s < 8; ++s)
        EXPECT_NEAR (out.getSample (0, s), in.getSample (0, s), 0.02f * std::abs (in.getSample (0, s)) + 1e-6f)
            << "the first samples are nearly dry";
    double difference = 0.0;
    // Sample 4800 is 100 ms in, far beyond the 576 samples of the fade, so the dry input no longer
    // takes part.
    for (int s = 4800; s < 9600; ++s)
        difference += std::abs (out.getSample (0, s) - in.getSample (0, s));
    EXPECT_GT (difference / 4800.0, 0.02) << "after the fade the default script's saturation and delay are heard";
}

TEST (CustomDspModule, ASynthesizerSharesOutItsVoiceBudget)
{
    // Sine voices with a long release, padded past 140 instructions so the budget is 8 voices.
    juce::String script = "// @type synth\nenv = adsr(gate, 0.002, 0.05, 1.0, 1.5);\nx = 0;\n";
    // The outputs do not use x, so these lines raise the instruction count without changing the
    // sound.
    for (int i = 0; i < 22; ++i)
        script << "x = x * 0.5 + 0.25;\n";
    script << "outL = lfo(noteHz) * env * 0.2;\noutR = outL;\n";

    OfflineEngine probe (false, 48000.0, 512);
    // This engine has no modules, so the call serves to compile the script and report on it. The
    // cases below are built around 8 voices, hence the assertions before any of them runs.
    const auto answer = probe.engine.compileCustomDsp ("none", script);
    ASSERT_TRUE ((bool) answer["ok"]) << answer["error"].toString();
    ASSERT_EQ ((int) answer["maxVoices"], 8) << (int) answer["instructionCount"] << " instructions";

    // Nine notes, one more than the voice budget, each three semitones above the last so that
    // their levels can be measured apart.
    const int notes[] = {57, 60, 63, 66, 69, 72, 75, 78, 81};
    struct Step
    {
        int note; // index into notes
        bool on;
        // How long to render after this event, before the next one.
        double thenSeconds;
    };
    // Starts notes 0 to 7 at intervals of 50 ms, which fills the budget and makes note 0 the
    // oldest, then adds the case's own steps.
    auto heldEight = [] (std::vector<Step> tail)
    {
        std::vector<Step> steps;
        for (int k = 0; k < 8; ++k)
            steps.push_back ({k, true, 0.05});
        steps.insert (steps.end(), tail.begin(), tail.end());
        return steps;
    };
    // The numbers in gone and sounding are indices into notes, like those in the steps. In the
    // third case, note 2 has been fading for 0.3 s and note 5 for 0.05 s when the ninth note
    // arrives, so with a release of 1.5 s note 2 is the quieter one.
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> gone, sounding;
    } cases[] = {
        {"a ninth note steals the oldest held voice", heldEight ({{8, true, 0.3}}), {0}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"a released voice still sounding is taken first",
         heldEight ({{3, false, 0.1}, {8, true, 0.3}}),
         {3},
         {0, 1, 2, 4, 5, 6, 7, 8}},
        {"of two released voices the quieter is taken",
         heldEight ({{2, false, 0.25}, {5, false, 0.05}, {8, true, 0.3}}),
         {2},
         {0, 1, 3, 4, 5, 6, 7, 8}},
        {"one note-off releases both voices of a doubled note",
         {{4, true, 0.05}, {4, true, 0.05}, {4, false, 3.0}},
         {4},
         {}},
    };

    for (const auto& c : cases)
    {
        OfflineEngine e (false, 48000.0, 512);
        e.engine.syncModulesAndCables ({dspModule ("synth", script)}, {}, false);
        // 1024 samples take the program past its 576-sample start-up fade before the first note.
        e.render (1024);
        juce::AudioBuffer<float> last;
        for (const auto& step : c.steps)
        {
            e.engine.triggerMidiNote ({}, notes[step.note], 0.9f, step.on);
            last = e.render ((int) (step.thenSeconds * 48000.0));
        }
        // The last quarter of a second. The shortest final step, 0.3 s, renders about 14400
        // samples, so the window fits and leaves out the first 50 ms, where a stolen voice may
        // still be dying away.
        const int window = 12000;
        const float* x = last.getReadPointer (0) + last.getNumSamples() - window;
        // Converts the MIDI note to hertz, with note 69 at 440 Hz: index 0 is note 57 and gives
        // 220 Hz, index 8 is note 81 and gives 880 Hz.
        auto level = [&] (int k)
        { return measure::bandLevel (x, window, 48000.0, 440.0 * std::pow (2.0, (notes[k] - 69) / 12.0)); };
        for (int k : c.gone)
            EXPECT_LT (level (k), 0.002) << c.name << ": note " << notes[k];
        for (int k : c.sounding)
            EXPECT_GT (level (k), 0.01) << c.name << ": note " << notes[k];
    }
}

TEST (CustomDspModule, AReleasedVoiceThatNeverFadesEndsEightSecondsAfterItsRelease)
{
    OfflineEngine e (false, 48000.0, 512);
    // The script reads neither gate nor envelope, so a note-off leaves its output at 0.1 and the
    // voice can end only by the time limit.
    e.engine.syncModulesAndCables ({dspModule ("synth", "// @type synth\noutL = 0.1;\noutR = 0.1;\n")}, {}, false);
    e.engine.triggerMidiNote ({}, 60, 0.9f, true);
    e.render (4800);
    e.engine.triggerMidiNote ({}, 60, 0.0f, false);
    const auto tail = e.render (48000 * 9);
    // Starting from -1, a tail that is silent from the beginning fails the lower bound below.
    int lastLoud = -1;
    for (int s = 0; s < tail.getNumSamples(); ++s)
        if (std::abs (tail.getSample (0, s)) > 0.01f)
            lastLoud = s;
    // Release time adds up a float step per sample, which runs a little fast over 8 s.
    EXPECT_GT (lastLoud / 48000.0, 7.95);
    EXPECT_LT (lastLoud / 48000.0, 8.005);
}

TEST (CustomDspModule, AControlSourceMovesAParameterThroughTheModulationTickAndPassesItsAudio)
{
    // 800 samples at 48000 Hz are 1/60 s, so one rendered block matches one modulation tick.
    OfflineEngine e (false, 48000.0, 800);
    auto target = dspModule ("target", gainScript (1.0f));
    target.params["p1"] = 0.5f;
    e.engine.syncModulesAndCables (
        {dspModule ("src", dcSource), dspModule ("cv", "// @type mod\noutCV = lfo(0.5);\n"), target},
        {cable ("audio", "src", "cv"), modCable ("cv", "target", "p1", 0.4f)}, false);
    // Both pointers are fetched after the sync that built the nodes, and no further sync follows
    // while they are in use.
    auto* cv = dspNode (e, "cv");
    auto* knobs = dspNode (e, "target");

    RenderOptions options;
    options.blockSize = 800;
    float lowest = 1.0f, highest = 0.0f;
    juce::AudioBuffer<float> out;
    // 120 ticks last 2 s, one full cycle of the 0.5 Hz lfo, so the knob passes both of its
    // extremes.
    for (int tick = 1; tick <= 120; ++tick)
    {
        out = e.render (800, options);
        // The lfo's value at the block's last sample.
        const double expected = std::sin (juce::MathConstants<double>::twoPi * 0.5 * tick * 800 / 48000.0);
        ASSERT_NEAR (cv->cvOut.load(), expected, 1e-3) << "tick " << tick;
        // The tick works from the control value the block has just left in cvOut, so rendering has
        // to come first. At tick 30 cvOut is 1 and the knob becomes 0.5 + 0.4 = 0.9.
        e.engine.updateModulation (1.0f / 60.0f);
        const float knob = knobs->knobTarget[0].load();
        ASSERT_NEAR (knob, 0.5f + 0.4f * cv->cvOut.load(), 1e-5f) << "tick " << tick;
        lowest = std::min (lowest, knob);
        highest = std::max (highest, knob);
    }
    // The knob swings between 0.1 and 0.9; the limits leave 0.01 of room.
    EXPECT_LT (lowest, 0.11f);
    EXPECT_GT (highest, 0.89f);
    // The target has no input, so the output is what the control source passed through.
    EXPECT_FLOAT_EQ (out.getSample (0, 799), dcLeft);
    EXPECT_FLOAT_EQ (out.getSample (1, 799), -0.25f);
}

TEST (CustomDspModule, AMidiGeneratorDrivesAPolySynthesizerThroughANoteCableWhileTheTransportPlays)
{
    // Note 62 comes out as 62 + 7 = 69, which is 440 Hz. Its length of 0.5 s is 24000 samples,
    // more than the 19200 rendered after the key press.
    const juce::String fifths = "// @type midi\nx = emitNote(gate, noteMidi + 7, vel, 0.5);\n";
    for (const bool playing : {true, false})
    {
        OfflineEngine e (false, 48000.0, 512);
        auto synth = module ("synth", "poly");
        synth.synthMode = "poly";
        e.engine.syncModulesAndCables ({module ("keys", "midiin"), dspModule ("gen", fifths), synth},
                                       {cable ("harmony", "keys", "gen"), cable ("harmony", "gen", "synth")}, false);
        e.engine.setPlaying (playing);
        e.render (1024);
        e.engine.triggerMidiNote ("keys", 62, 0.9f, true);
        const auto out = e.render (19200);
        // The first 100 ms are skipped to leave out the attack, and 4800 + 14400 uses the buffer
        // up to its end.
        const float* x = out.getReadPointer (0) + 4800;
        // The search range from 100 to 2000 Hz also contains the played note 62 at about 294 Hz,
        // so a key that reached the synthesizer directly could upset the result.
        if (playing)
            EXPECT_NEAR (measure::fundamentalHz (x, 14400, 48000.0, 100.0, 2000.0), 440.0, 2.0)
                << "the synthesizer plays the fifth above, and only that";
        else
            EXPECT_LT (measure::peakAll (out), 1e-4f) << "a stopped transport sends nothing";
    }
}

TEST (CustomDspModule, ReplacingAMidiGeneratorEndsTheNotesItStartedDownstream)
{
    OfflineEngine e (false, 48000.0, 512);
    auto synth = module ("synth", "poly");
    synth.synthMode = "poly";
    e.engine.syncModulesAndCables ({module ("keys", "midiin"),
                                    dspModule ("gen", "// @type midi\nx = emitNote(gate, noteMidi, vel, 4.0);\n"),
                                    synth},
                                   {cable ("harmony", "keys", "gen"), cable ("harmony", "gen", "synth")}, false);
    e.engine.setPlaying (true);
    e.engine.triggerMidiNote ("keys", 60, 0.9f, true);
    const auto playing = e.render (14400);
    // Without this check a synthesizer that never sounded would pass the silence test at the end.
    ASSERT_GT (measure::rms (playing, 0, 4800), 0.01f);

    // The replacement is an effect and emits no notes, so the note-off has to come from the
    // hand-over and not from the new script.
    EXPECT_TRUE ((bool) e.engine.compileCustomDsp ("gen", gainScript (1.0f))["ok"]);
    // The swap comes 0.3 s after the key press. These 3 s let the synthesizer's release die away,
    // which puts the measured half second between 3.3 and 3.8 s.
    e.render (48000 * 3);
    const auto after = e.render (24000); // still well before the old note's own end at 4 s
    EXPECT_LT (measure::peakAll (after), 1e-3f) << "the owed note-off reached the synthesizer";
}

TEST (CustomDspModule, ACompiledProgramStartsWithTheNextBlockAndAFailedOneLeavesTheOldOneRunning)
{
    // Shorter than the 576-sample fade, so a fade has to carry on correctly across block
    // boundaries.
    constexpr int block = 256;
    OfflineEngine e (false, 48000.0, block);
    RenderOptions options;
    options.blockSize = block;
    auto fx = dspModule ("fx", gainScript (0.25f));
    // Sends the whole patch again with the given record for the effect, while source and cable
    // stay the same.
    auto patch = [&] (const ModuleDesc& m) {
        e.engine.syncModulesAndCables ({dspModule ("src", dcSource), m}, {cable ("audio", "src", "fx")}, false);
    };
    patch (fx);
    e.render (4096, options);

    // True when one whole block sits at the level for this gain: with 0.25 that is 0.5 * 0.25 =
    // 0.125. The input is constant, so a fade within the block shows up as a deviation. Each call
    // renders a block and so moves the engine on, which makes the order of the checks matter.
    auto settledAt = [&] (float gain)
    {
        const auto out = e.render (block, options);
        for (int s = 0; s < block; ++s)
            if (std::abs (out.getSample (0, s) - dcLeft * gain) > 1e-6f)
                return false;
        return true;
    };
    // A fade from the dry input toward `gain`, starting at the block's first sample.
    auto fadesTo = [&] (float gain)
    {
        // 576 + 256 = 832 samples, so the settled level after the fade is checked along with the
        // ramp.
        const auto out = e.render (fadeLength (48000.0) + block, options);
        for (int s = 0; s < out.getNumSamples(); ++s)
        {
            const float g = fadeGainAt (s, 48000.0);
            if (std::abs (out.getSample (0, s) - dcLeft * (g * gain + 1.0f - g)) > 1e-5f)
                return false;
        }
        return true;
    };
    ASSERT_TRUE (settledAt (0.25f));

    const auto good = e.engine.compileCustomDsp ("fx", gainScript (0.75f));
    EXPECT_TRUE ((bool) good["ok"]);
    EXPECT_EQ (good["moduleType"].toString(), "fx");
    EXPECT_TRUE (fadesTo (0.75f)) << "taken at the start of the next block";

    // The first line of the script is valid and the second is not, which shows that error lines
    // are counted from 1.
    const auto bad = e.engine.compileCustomDsp ("fx", "outL = inL;\noutR = foo(inR);\n");
    EXPECT_FALSE ((bool) bad["ok"]);
    EXPECT_EQ ((int) bad["errorLine"], 2);
    // juce::String's ordinary constructor expects ASCII, so a text with UTF-8 bytes in it has to
    // go through fromUTF8.
    EXPECT_EQ (
        bad["error"].toString(),
        juce::String::fromUTF8 ("Unknown function 'foo()' \xE2\x80\x94 click Guide for supported DSP functions"));
    EXPECT_TRUE (settledAt (0.75f)) << "a failed compile changes nothing that plays";

    // The record: its script compiles at graph sync only when the text differs from the last one.
    fx.customDspCode = gainScript (0.75f); // what the page just compiled
    // The record now differs from the previous one in a parameter but not in its script, so a swap
    // here would mean that more than the text is compared.
    fx.params["p1"] = 0.9f;
    patch (fx);
    EXPECT_TRUE (settledAt (0.75f)) << "the same text is not compiled again";
    fx.customDspCode.clear();
    patch (fx);
    EXPECT_TRUE (settledAt (0.75f)) << "an empty text keeps the running script";
    fx.customDspCode = gainScript (0.5f);
    patch (fx);
    EXPECT_TRUE (fadesTo (0.5f)) << "a changed text is compiled and swapped in";
    fx.customDspCode = "outL = ;\n";
    patch (fx);
    EXPECT_TRUE (settledAt (0.5f)) << "a failing text from the record keeps the old program";
}

TEST (CustomDspModule, SwappingProgramsWhileAudioRendersOnAnotherThreadNeitherGlitchesNorTouchesTheHeap)
{
    constexpr int block = 64;
    // Storage for 20000 * 64 samples, about 27 s of audio, is set aside beforehand so that the
    // audio thread does not have to grow the vector.
    constexpr int storedBlocks = 20000;
    constexpr int swaps = 300;
    OfflineEngine e (false, 48000.0, block);
    e.engine.syncModulesAndCables ({dspModule ("src", dcSource), dspModule ("fx", gainScript (0.25f))},
                                   {cable ("audio", "src", "fx")}, false);
    RenderOptions options;
    options.blockSize = block;
    e.render (4096, options);

    std::atomic<bool> stop{false};
    std::vector<float> left ((size_t) (storedBlocks * block));
    // rendered and heap are written by the audio thread alone and read here after join(), which
    // orders the accesses, so they need not be atomic.
    int rendered = 0;
    HeapUse heap;
    std::thread audio (
        [&]
        {
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            midi.ensureSize (1024);
            for (int b = 0; !stop.load(); ++b)
            {
                buffer.clear();
                midi.clear();
                // The counters enclose the engine call alone, so the buffers made above and the
                // copy below do not count against it.
                startCountingHeapUse();
                e.engine.processHostBlock (buffer, midi, nullptr);
                const auto use = stopCountingHeapUse();
                heap.allocations += use.allocations;
                heap.frees += use.frees;
                // Rendering goes on until stop is set, but later blocks are not stored, which
                // keeps the copy inside left.
                if (b < storedBlocks)
                    std::copy_n (buffer.getReadPointer (0), block, left.begin() + b * block);
                rendered = b + 1;
            }
        });

    for (int i = 0; i < swaps; ++i)
    {
        // The effect starts out at 0.25, so beginning with 0.75 makes every compile a change from
        // the one before.
        EXPECT_TRUE ((bool) e.engine.compileCustomDsp ("fx", gainScript (i % 2 == 0 ? 0.75f : 0.25f))["ok"]);
        e.engine.updateModulation (1.0f / 60.0f); // frees what the audio thread gave back
        std::this_thread::sleep_for (std::chrono::microseconds (300));
    }
    stop.store (true);
    audio.join();
    // Cuts off the part that was never filled, whose zeros would fail the lower bound below.
    left.resize ((size_t) std::min (rendered, storedBlocks) * block);

    EXPECT_EQ (heap.allocations, 0u);
    EXPECT_EQ (heap.frees, 0u);
    // Every sample lies between the two programs' outputs and the dry input that a fade starts
    // from, and a fade starts only at a block boundary.
    int fades = 0;
    for (size_t s = 0; s < left.size(); ++s)
    {
        // The bounds are 0.5 * 0.25 = 0.125 and the dry 0.5. A program that missed its input or
        // started from empty buffers would fall below the lower one.
        ASSERT_GE (left[s], dcLeft * 0.25f - 1e-5f) << "sample " << s;
        ASSERT_LE (left[s], dcLeft + 1e-5f) << "sample " << s;
        // Both gains are below 1, so a fade falls away from the dry 0.5. A rise therefore marks
        // the step back to dry that opens the next fade, for example from a settled 0.375 to about
        // 0.499.
        if (s > 0 && left[s] > left[s - 1] + 1e-4f)
        {
            ++fades;
            EXPECT_EQ (s % block, 0u) << "a jump inside a block at sample " << s;
        }
    }
    // Far fewer than the 300 swaps, because several compiles may fall between two blocks and how
    // the threads interleave is not fixed. It still proves that swaps took place while audio was
    // rendering.
    EXPECT_GT (fades, 10);
}
