// The effect engine node rendered directly: the record's type, knob and sub-mode mapping, the block
// frame (sanitising, mute as bypass, untouched odd buffers, crossfade timing) and each effect of the
// filter, echo, comb, chorus, shimmer, degrade, duck, aiact and autopan families doing its job.
#include "modules/EffectSlotNode.h"

#include "support/AllocationCounter.h"
#include "support/AudioMeasure.h"
#include "support/NodeRender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
constexpr double twoPi = juce::MathConstants<double>::twoPi;

// Builds a bare record of type "fx" holding just the given knobs. Knobs not listed stay absent
// from params, so the node falls back on its own defaults for them; tests that depend on a knob
// being zero have to pass it explicitly.
ModuleDesc fxDesc (const char* engine, std::initializer_list<std::pair<const char*, float>> params = {})
{
    ModuleDesc d;
    d.id = "fx1";
    d.type = "fx";
    d.fxEngine = engine;
    for (const auto& [id, value] : params)
        d.params[id] = value;
    return d;
}

// The phase comes from the absolute sample index, so a signal continues without a jump over
// several render calls. The channel is ignored, which makes left and right identical. The
// sampleRate given here has to match the rig's, otherwise the tone is off pitch.
std::function<float (int64_t, int)> sine (double hz, float amplitude, double sampleRate = 48000.0)
{
    return [=] (int64_t i, int) { return amplitude * (float) std::sin (twoPi * hz * (double) i / sampleRate); };
}

// The same white noise every run: a hash of the sample index, different on the two channels
// unless `mono`.
std::function<float (int64_t, int)> noise (float amplitude, bool mono = false)
{
    return [amplitude, mono] (int64_t i, int channel)
    {
        // Left takes even hash inputs and right odd ones, so the channels never share a value at
        // the same index. With mono both use the left's. As a pure function of index and channel,
        // it can be evaluated again later to get the very samples a rig was fed.
        uint64_t z = (uint64_t) (i * 2 + (mono ? 0 : channel)) + 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        // The top 53 bits divided by 2^53 give a fraction from 0 to 1, which is stretched to -1 to
        // 1 and scaled: a fraction of 0.75 at amplitude 0.5 gives 0.25.
        return amplitude * (2.0f * (float) ((double) (z >> 11) / 9007199254740992.0) - 1.0f);
    };
}

// Holds one node with everything it needs for a render. Members are constructed in declaration
// order, and that order matters: the node is given the address of context, and render is given the
// node, so both must follow what they refer to.
struct FxRig
{
    // A record of a type other than "fx" lends its type as the engine name, so a "duck" record
    // starts as a duck node. The record is applied before any block runs, so the first render
    // already uses its knobs and no type change is pending.
    explicit FxRig (const ModuleDesc& d, double sr = 48000.0, int block = 512)
        : desc (d), node (&context, d.type == "fx" ? d.fxEngine : d.type), render (node, sr, block)
    {
        node.applyModuleDesc (desc, false);
    }
    // Editing desc alone has no effect on the node; tests change desc and then call this to hand
    // the edit over. The false means no forced mute.
    void apply() { node.applyModuleDesc (desc, false); }

    TransportContext context;
    ModuleDesc desc;
    EffectSlotNode node;
    NodeRender render;
};

// The input the rig feeds, rendered into a buffer for comparisons.
juce::AudioBuffer<float> inputOf (const std::function<float (int64_t, int)>& in, int n, int64_t start = 0)
{
    // start is the absolute index at which the compared render began. After a render of 9600
    // samples, the input of the next one is inputOf (in, n, 9600).
    juce::AudioBuffer<float> b (2, n);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample (c, i, in (start + i, c));
    return b;
}

// Compares a[i] with b[i + offsetB] over the range where both exist. With the input as a and the
// output as b, an offset of 768 asks whether the output is the input 768 samples late; the first
// 768 output samples are then not looked at.
float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int offsetB = 0)
{
    float worst = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < a.getNumSamples() && i + offsetB < b.getNumSamples(); ++i)
            if (i + offsetB >= 0)
                worst = std::max (worst, std::abs (a.getSample (c, i) - b.getSample (c, i + offsetB)));
    return worst;
}

// Level of one frequency in a stretch of one channel. Callers start well into the render, mostly
// at 24000, so that start-up transients are not measured, and start + length must stay inside the
// buffer.
double band (const juce::AudioBuffer<float>& b, int channel, int start, int length, double hz, double sr = 48000.0)
{
    return measure::bandLevel (b.getReadPointer (channel) + start, length, sr, hz);
}
} // namespace

// ---- The record: type, knob slots and sub-modes ----

TEST (EffectSlotRecord, TypeStringsMapExactlyAndAnythingElseIsTheFilter)
{
    // Matching is case-sensitive: "Echo" is not "echo" and lands on the filter, as the empty
    // string does.
    EXPECT_EQ (EffectSlotNode::typeFromName ("filter"), filterEffect);
    EXPECT_EQ (EffectSlotNode::typeFromName ("autopan"), autopanEffect);
    EXPECT_EQ (EffectSlotNode::typeFromName ("distortion"), distortionEffect);
    EXPECT_EQ (EffectSlotNode::typeFromName ("eq3"), eq3Effect);
    EXPECT_EQ (EffectSlotNode::typeFromName ("Echo"), filterEffect);
    EXPECT_EQ (EffectSlotNode::typeFromName (""), filterEffect);

    // The constructor's name sets the type at once, before any record is applied; a later record
    // then overrides it.
    TransportContext context;
    EffectSlotNode node (&context, "echo");
    EXPECT_EQ (node.effectType.load(), echoEffect);
    auto duck = fxDesc ("echo");
    duck.type = "duck"; // a "duck" module is a duck whatever its fxEngine says
    node.applyModuleDesc (duck, false);
    EXPECT_EQ (node.effectType.load(), duckEffect);
}

TEST (EffectSlotRecord, KnobSlotsFollowTheTypeWithTheirDefaults)
{
    TransportContext context;
    EffectSlotNode node (&context, "filter");

    // Slots are numbered per type. Echo puts feedback in slot 1, so that slot shows the stored 0.9
    // while slots 0 and 3 show echo's defaults.
    node.applyModuleDesc (fxDesc ("echo", {{"feedback", 0.9f}}), false);
    EXPECT_FLOAT_EQ (node.knobTarget[0].load(), 0.34f);
    EXPECT_FLOAT_EQ (node.knobTarget[1].load(), 0.9f);
    EXPECT_FLOAT_EQ (node.knobTarget[3].load(), 0.48f);

    // Degrade's drive falls back on "grit", then on 0.3.
    node.applyModuleDesc (fxDesc ("degrade", {{"grit", 0.7f}}), false);
    EXPECT_FLOAT_EQ (node.knobTarget[3].load(), 0.7f);
    node.applyModuleDesc (fxDesc ("degrade", {{"grit", 0.7f}, {"drive", 0.1f}}), false);
    EXPECT_FLOAT_EQ (node.knobTarget[3].load(), 0.1f);
    node.applyModuleDesc (fxDesc ("degrade"), false);
    EXPECT_FLOAT_EQ (node.knobTarget[3].load(), 0.3f);
    EXPECT_FLOAT_EQ (node.knobTarget[6].load(), 1.0f);

    // Space without "decay" takes "size" for both.
    node.applyModuleDesc (fxDesc ("space", {{"size", 0.2f}}), false);
    EXPECT_FLOAT_EQ (node.knobTarget[0].load(), 0.2f);
    EXPECT_FLOAT_EQ (node.knobTarget[1].load(), 0.2f);
    node.applyModuleDesc (fxDesc ("space", {{"size", 0.2f}, {"decay", 0.9f}}), false);
    EXPECT_FLOAT_EQ (node.knobTarget[0].load(), 0.9f);
    EXPECT_FLOAT_EQ (node.knobTarget[8].load(), 0.58f);

    // A four-knob type leaves the upper slots where they were.
    node.applyModuleDesc (fxDesc ("comb"), false);
    EXPECT_FLOAT_EQ (node.knobTarget[8].load(), 0.58f);

    // Modulation offsets add to the stored value, clamped.
    auto modulated = fxDesc ("chorus", {{"rate", 0.8f}});
    // 0.8 stored plus 0.5 offset makes 1.3, which is clamped to 1.0.
    modulated.modOffsets["rate"] = 0.5f;
    node.applyModuleDesc (modulated, false);
    EXPECT_FLOAT_EQ (node.knobTarget[0].load(), 1.0f);
}

TEST (EffectSlotRecord, SubModesComeFromEachTypesOwnField)
{
    // One record edit and the sub-mode number it must produce. The edit is a function because the
    // types read different fields of the record.
    struct Case
    {
        const char* engine;
        std::function<void (ModuleDesc&)> set;
        int expected;
    };
    // The aiact results add up as bits: comb 1, crush 2, pump 4, so "crush+pump" is 6 and all
    // three are 7, whichever separator is used. An empty string means comb (1), but a string with
    // no known word, such as "Comb", gives 0. The utility flags combine the same way: swapLR is 2,
    // and mono with phaseInvert makes 5.
    const Case cases[] = {
        {"filter", [] (ModuleDesc& d) { d.mode = "peaking"; }, 3},
        {"filter", [] (ModuleDesc& d) { d.mode = "notch"; }, 0},
        {"degrade", [] (ModuleDesc& d) { d.degradeMode = "vhs"; }, 3},
        {"space", [] (ModuleDesc& d) { d.reverbMode = "void"; }, 7},
        {"duck", [] (ModuleDesc& d) { d.duckCurve = "chop"; }, 2},
        {"autopan", [] (ModuleDesc& d) { d.panWave = "orbit"; }, 4},
        {"autopan", [] (ModuleDesc& d) { d.panWave = "sin"; }, 0},
        {"crystals", [] (ModuleDesc& d) { d.fxSubMode = "dual"; }, 2},
        {"stutter", [] (ModuleDesc& d) { d.fxSubMode = "rev"; }, 1},
        {"distortion", [] (ModuleDesc& d) { d.fxSubMode = "scream"; }, 7},
        {"aiact", [] (ModuleDesc& d) { d.fxSubMode = ""; }, 1},
        {"aiact", [] (ModuleDesc& d) { d.fxSubMode = "crush+pump"; }, 6},
        {"aiact", [] (ModuleDesc& d) { d.fxSubMode = "comb,crush,pump"; }, 7},
        {"aiact", [] (ModuleDesc& d) { d.fxSubMode = "Comb"; }, 0},
        {"utility", [] (ModuleDesc& d) { d.mono = d.phaseInvert = true; }, 5},
        {"utility", [] (ModuleDesc& d) { d.swapLR = true; }, 2},
    };
    for (const auto& c : cases)
    {
        TransportContext context;
        EffectSlotNode node (&context, c.engine);
        // 99 is a value no case expects. Without it, the cases expecting 0 could pass on a node
        // that never wrote the sub-mode.
        node.effectSubMode.store (99);
        auto d = fxDesc (c.engine);
        c.set (d);
        node.applyModuleDesc (d, false);
        EXPECT_EQ (node.effectSubMode.load(), c.expected) << c.engine;
    }

    // Types without a sub-mode keep the last one.
    TransportContext context;
    // The duck's "wave" curve stores 1. Echo has no sub-mode field, so applying it afterwards must
    // leave that 1 in place.
    EffectSlotNode node (&context, "duck");
    auto d = fxDesc ("duck");
    d.duckCurve = "wave";
    node.applyModuleDesc (d, false);
    node.applyModuleDesc (fxDesc ("echo"), false);
    EXPECT_EQ (node.effectSubMode.load(), 1);
}

// ---- The block frame ----

TEST (EffectSlotFrame, AMonoBufferOrAnEmptyBlockIsLeftAlone)
{
    // The node is first run with sound so that its energy reading is above zero. Otherwise the
    // last check, that an empty block leaves the reading unchanged, would compare zero with zero.
    FxRig rig (fxDesc ("echo"));
    rig.render.input = sine (300.0, 0.5f);
    rig.render.render (4800);
    const float energy = rig.node.getEnergy();
    ASSERT_GT (energy, 0.0f);

    juce::AudioBuffer<float> mono (1, 256);
    for (int i = 0; i < 256; ++i)
        mono.setSample (0, i, 0.25f);
    juce::MidiBuffer midi;
    // Called directly instead of through the rig, to pass a buffer with one channel. The samples
    // must come back bit for bit, hence ASSERT_EQ and no tolerance.
    rig.node.processBlock (mono, midi);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ (mono.getSample (0, i), 0.25f);

    juce::AudioBuffer<float> empty (2, 0);
    rig.node.processBlock (empty, midi);
    EXPECT_EQ (rig.node.getEnergy(), energy);
}

TEST (EffectSlotFrame, NonFiniteInputComesOutAsTheResponseToSilence)
{
    for (const char* engine : {"filter", "echo", "degrade", "shimmer", "comb", "chorus", "duck", "aiact", "autopan"})
    {
        FxRig rig (fxDesc (engine));
        const auto base = sine (220.0, 0.4f);
        // Three samples of NaN on the left and plus infinity on the right, then one of minus
        // infinity on both. If one of them entered a filter state or a feedback line it would keep
        // circulating there, so the whole output is checked for finite values, not just the
        // samples around it.
        rig.render.input = [&] (int64_t i, int c)
        {
            if (i >= 1000 && i < 1003)
                return c == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
            if (i == 1003)
                return -std::numeric_limits<float>::infinity();
            return base (i, c);
        };
        const auto out = rig.render.render (48000);
        const auto check = measure::checkSamples (out);
        EXPECT_TRUE (check.ok) << engine << ": " << check.what << " at " << check.index;
        // Measured from sample 24000 on, long after the bad samples. A node that stayed finite by
        // falling silent for good would fail here.
        EXPECT_GT (measure::rms (out, 0, 24000), 0.01f) << engine << " still sounds after the bad samples";
    }

    // Where the effect is transparent the bad samples are plain zeros.
    FxRig rig (fxDesc ("aiact", {{"mix", 0.0f}}));
    // With mix at 0 aiact returns its input exactly, so what replaced the NaN can be read straight
    // from the output: 0 at index 10, and the neighbour at 11 still 0.5.
    rig.render.input = [] (int64_t i, int) { return i == 10 ? std::numeric_limits<float>::quiet_NaN() : 0.5f; };
    const auto out = rig.render.render (64);
    EXPECT_EQ (out.getSample (0, 10), 0.0f);
    EXPECT_EQ (out.getSample (0, 11), 0.5f);
}

TEST (EffectSlotFrame, AMutedEffectPassesItsInputAndStillMeters)
{
    // Full mix and feedback make an active echo differ strongly from its input, so an exact match
    // can come only from the bypass. The 487-sample block does not divide 9600.
    auto d = fxDesc ("echo", {{"mix", 1.0f}, {"feedback", 1.0f}});
    d.muted = true;
    d.outputGain = 0.5f; // a bypass ignores the output gain too
    FxRig rig (d, 48000.0, 487);
    rig.render.input = noise (0.5f);
    const auto out = rig.render.render (9600);
    EXPECT_EQ (maxDifference (out, inputOf (noise (0.5f), 9600)), 0.0f);
    EXPECT_GT (rig.node.getEnergy(), 0.05f);

    // Soloing another source must not silence an effect either: forceMute is a bypass too.
    rig.desc.muted = false;
    // The record is no longer muted and the second argument alone forces the mute. This render
    // continues at sample 9600, so the expected noise has to start there too.
    rig.node.applyModuleDesc (rig.desc, true);
    const auto forced = rig.render.render (4800);
    EXPECT_EQ (maxDifference (forced, inputOf (noise (0.5f), 4800, 9600)), 0.0f);
}

// Filter at 85 Hz on a 6 kHz sine is nearly silent and a chorus with no depth or spread is a
// plain 16 ms delay: their knob slots are equal, so the only change is the type, and the 6 kHz
// envelope shows the crossfade.
namespace
{
ModuleDesc silentFilter()
{
    return fxDesc ("filter", {{"cutoff", 0.0f}, {"reso", 0.0f}, {"drive", 0.0f}, {"mix", 1.0f}});
}
// 16 ms is a whole number of cycles at 6 kHz (96), so the delayed copy is in phase with the dry
// signal and the two add without cancelling. At 48 kHz the delay is 768 samples.
ModuleDesc plainDelay()
{
    return fxDesc ("chorus", {{"rate", 0.0f}, {"depth", 0.0f}, {"spread", 0.0f}, {"mix", 1.0f}});
}
// Amplitude of the 6 kHz test tone around a sample. The default 64-sample window holds 8 cycles at
// 48 kHz and 4 at 96 kHz, enough to catch a crest yet short against fades of thousands of samples.
float envelopeAt (const juce::AudioBuffer<float>& out, int centre, int window = 64)
{
    return measure::peak (out, 0, centre - window / 2, window);
}
} // namespace

TEST (EffectSlotFrame, ATypeChangeFadesTheOldEffectToDryThenDryToTheNew)
{
    for (double sr : {48000.0, 96000.0})
    {
        // The filter runs for 0.2 s first and the second half of that must be near silent. With
        // the old effect contributing nothing, the envelope during the fade-out shows the dry
        // signal's gain by itself.
        FxRig rig (silentFilter(), sr, 32);
        rig.render.input = sine (6000.0, 1.0f, sr);
        EXPECT_LT (measure::peak (rig.render.render ((int) (0.2 * sr)), 0, (int) (0.1 * sr)), 0.02f) << sr;
        rig.desc = plainDelay();
        rig.apply();
        const auto out = rig.render.render ((int) (0.6 * sr));

        // T = 450 × 0.65 = 292.5 ms: out over 111.15 ms, in over 181.35 ms.
        const int fadeOut = (int) std::lround (0.11115 * sr), fadeIn = (int) std::lround (0.18135 * sr);
        // At 48 kHz the fade-out is 5335 samples and the fade-in 8705. Half way out, the silent
        // filter leaves just the dry part at sin 45 degrees, 0.707. The next reading, 300 samples
        // before the turn, has dry at sin 85 degrees, 0.996, with the delay not yet mixed in.
        EXPECT_NEAR (envelopeAt (out, fadeOut / 2), std::sin (juce::MathConstants<float>::pi / 4), 0.05f) << sr;
        EXPECT_NEAR (envelopeAt (out, fadeOut - 300), 1.0f, 0.03f) << "dry at the end of the fade-out, " << sr;
        // Half way in, dry and the in-phase delayed copy add: cos + sin of 45 degrees.
        EXPECT_NEAR (envelopeAt (out, fadeOut + fadeIn / 2), std::sqrt (2.0f), 0.06f) << sr;
        // 600 samples after the fade-in the dry part must be gone. If it lingered, it would add in
        // phase to the delay and push the level above 1.
        EXPECT_NEAR (envelopeAt (out, fadeOut + fadeIn + 600), 1.0f, 0.02f) << "the new effect alone, " << sr;
    }
}

TEST (EffectSlotFrame, WithNoTransitionTimeATypeChangeIsImmediate)
{
    FxRig rig (silentFilter(), 48000.0, 32);
    // Zero transition time removes the crossfade. It is set before the first render, but it
    // matters only when the type changes further down.
    rig.context.transitionMs = 0.0f;
    rig.render.input = sine (6000.0, 1.0f);
    rig.render.render (9600);
    rig.desc = plainDelay();
    rig.apply();
    const auto out = rig.render.render (4800);
    // The filter never wrote the delay lines, so the delay sounds once its 768 samples have passed,
    // at full level at once (a crossfade would still be near dry-silent there).
    EXPECT_NEAR (measure::peak (out, 0, 800, 64), 1.0f, 0.01f);
    // The rig has already rendered 9600 samples, so the expected input starts there. The
    // 768-sample offset skips the stretch where the delay line is still empty and requires a clean
    // delayed copy from the first sample after it.
    EXPECT_LT (maxDifference (inputOf (sine (6000.0, 1.0f), 4800, 9600), out, 768), 1.0e-4f);
}

TEST (EffectSlotFrame, AFilterModeChangeFadesInsideTheFilterNotThroughDry)
{
    auto lowpass = silentFilter();
    FxRig rig (lowpass, 48000.0, 32);
    rig.render.input = sine (6000.0, 0.1f); // quiet, so the drive stage stays linear
    rig.render.render (9600);
    // Only the mode is changed. The type remains filter, so the node must not use its type
    // crossfade, whose dry part would let the full tone through early on.
    rig.desc.mode = "highpass"; // 85 Hz high-pass passes 6 kHz
    rig.apply();
    const auto out = rig.render.render (48000);
    // A type crossfade would be fully dry after 111 ms; the mode fade is cos/sin over 450 ms (21600 samples).
    const auto expected = [] (int at)
    { return std::sin (std::min (at / 21600.0f, 1.0f) * juce::MathConstants<float>::halfPi); };
    // Sample 5335 is where a type crossfade would be fully dry, near 0.1. The mode fade is at 5335
    // / 21600 of 90 degrees there, about 22 degrees, so 0.0377 is expected. At 30000 the fade is
    // over and the clamp holds the curve at 1.
    for (int at : {2700, 5335, 10800, 16200, 30000})
        EXPECT_NEAR (envelopeAt (out, at), 0.0997f * expected (at), 0.006f) << at;
}

TEST (EffectSlotFrame, ADuckCurveChangeCrossfadesThroughDry)
{
    // Chop at full depth holds the gain at 0.172 for 35 % of each cycle; tight never goes that low for long.
    auto d = fxDesc ("duck", {{"rate", 0.0f}, {"depth", 1.0f}, {"glue", 0.0f}, {"width", 0.0f}});
    // The constant input makes each output sample a direct reading of the gain. Glue and width are
    // at zero so that the curve alone shapes it.
    d.duckCurve = "chop";
    FxRig rig (d, 48000.0, 64);
    rig.render.input = [] (int64_t, int) { return 0.5f; };
    rig.render.render (4800);
    // A curve is a sub-mode and not a type, yet for the duck it goes through the same fade to dry
    // and back.
    rig.desc.duckCurve = "tight";
    rig.apply();
    const auto out = rig.render.render (4800);
    // Half way through the fade-out the dry 0.5 is mixed in, whatever the old curve does.
    const float mid = out.getSample (0, 2667);

    // Sample 2667 is half of the 5335-sample fade-out, where dry alone gives 0.5 × 0.707 = 0.354.
    // The old curve can only add to that, so the bound is one-sided; chop's low gain without a dry
    // part would give at most 0.086.
    EXPECT_GT (mid, 0.5f * std::sin (juce::MathConstants<float>::pi / 4) - 0.01f);
}

// ---- Filter, echo, comb, chorus, shimmer ----

TEST (FilterEffect, LowpassKeepsLowsAndCutsHighsHighpassTheOpposite)
{
    for (const char* mode : {"lowpass", "highpass"})
    {
        // The two tones lie close to three octaves below and above the cutoff (1140 / 150 = 7.6,
        // 9000 / 1140 = 7.9), so either mode has one tone well inside its pass band and one far
        // outside. Drive at zero and the low level keep the test about the filter itself.
        auto d = fxDesc ("filter", {{"cutoff", 0.5f}, {"reso", 0.0f}, {"drive", 0.0f}, {"mix", 1.0f}});
        d.mode = mode; // cutoff 85 × 180^0.5 = 1140 Hz
        FxRig rig (d);
        rig.render.input = [] (int64_t i, int)
        { return 0.05f * (float) (std::sin (twoPi * 150.0 * i / 48000.0) + std::sin (twoPi * 9000.0 * i / 48000.0)); };
        const auto out = rig.render.render (48000);
        const double low = band (out, 0, 24000, 16384, 150.0), high = band (out, 0, 24000, 16384, 9000.0);
        if (juce::String (mode) == "lowpass")
        {
            EXPECT_NEAR (low, 0.05, 0.005);
            EXPECT_LT (high, 0.05 * 0.03);
        }
        else
        {
            EXPECT_NEAR (high, 0.05, 0.005);
            EXPECT_LT (low, 0.05 * 0.05);
        }
    }
}

TEST (FilterEffect, MixZeroIsTheInputExactly)
{
    // Drive is at full so that any leak of the processed path would show. The dry path must be
    // exact, not just close.
    FxRig rig (fxDesc ("filter", {{"mix", 0.0f}, {"drive", 1.0f}}));
    rig.render.input = noise (0.5f);
    EXPECT_EQ (maxDifference (rig.render.render (4800), inputOf (noise (0.5f), 4800)), 0.0f);
}

TEST (EchoEffect, SyncedEchoesFallOnTheBeatAndThePingPongRepeatLosesTheFeedback)
{
    // Wobble at zero keeps the delay times fixed, so arrival can be checked to within two samples.
    // The single impulse goes into the left channel alone, which makes whatever appears on the
    // right a ping-pong repeat.
    auto d = fxDesc ("echo", {{"time", 0.4f}, {"feedback", 1.0f}, {"wobble", 0.0f}, {"mix", 1.0f}});
    d.synced = true;
    FxRig rig (d);
    rig.context.bpm = 120.0;
    rig.render.input = [] (int64_t i, int c) { return i == 0 && c == 0 ? 1.0f : 0.0f; };
    const auto out = rig.render.render (96000);

    // One beat is 0.5 s on the left, 0.375 s on the right.
    const auto firstAbove = [&] (int channel, int from)
    {
        for (int i = from; i < out.getNumSamples(); ++i)
            if (std::abs (out.getSample (channel, i)) > 0.01f)
                return i;
        return -1;
    };
    EXPECT_NEAR (firstAbove (0, 0), 24000, 2);
    // The left echo returns on the right a right-channel delay later.
    EXPECT_NEAR (firstAbove (1, 0), 24000 + 18000, 2);

    // Adds up an echo instead of reading its peak. Filtering or interpolation spreads the impulse
    // over several samples and lowers the peak, while the sum still gives its overall gain.
    const auto sum = [&] (int channel, int from, int length)
    {
        double s = 0.0;
        for (int i = from; i < from + length; ++i)
            s += out.getSample (channel, i);
        return s;
    };
    // The windows begin 10 samples before the arrivals at 24000 and 42000. Their 2000 samples
    // leave room for the spread and end long before the next repeat.
    const double first = sum (0, 23990, 2000), second = sum (1, 41990, 2000);
    EXPECT_NEAR (first, 1.08, 0.01);
    EXPECT_NEAR (second / first, 0.78, 0.01) << "feedback at knob 1 stays under 0.8";
}

TEST (CombEffect, ResonatesOnTheChordNoteTheTuneKnobPicks)
{
    struct Case
    {
        float tune;
        double hz;
    };
    // Root 50: index 2 is the root an octave up (D4), index 0 an octave lower.
    for (const auto& c : {Case{0.25f, 293.66}, Case{0.02f, 146.83}, Case{0.7f, 587.33}})
    {
        // Long decay and no damping let the comb ring strongly enough for a pitch to stand out of
        // the noise. The 1 % tolerance is far below a semitone (about 6 %), so a neighbouring note
        // fails.
        FxRig rig (fxDesc ("comb", {{"tune", c.tune}, {"decay", 1.0f}, {"damp", 0.0f}, {"mix", 1.0f}}));
        rig.context.chordRootNote = 50;
        rig.render.input = noise (0.1f);
        const auto out = rig.render.render (48000);
        const double hz = measure::fundamentalHz (out.getReadPointer (0) + 24000, 16000, 48000.0, 80.0, 1000.0);
        EXPECT_NEAR (hz, c.hz, c.hz * 0.01) << c.tune;
    }
}

TEST (ChorusEffect, WithoutDepthOrSpreadItIsASixteenMillisecondDelayAndSpreadWidens)
{
    FxRig rig (plainDelay());
    // The same noise on both channels; maxDifference then checks that left and right are both
    // delayed by 768 samples, which is 16 ms.
    rig.render.input = noise (0.5f, true);
    const auto out = rig.render.render (9600);
    EXPECT_LT (maxDifference (inputOf (noise (0.5f, true), 9600), out, 768), 1.0e-4f);

    // The sine is identical left and right, so the input has no difference signal. Whatever L - R
    // contains was made by the chorus.
    FxRig wide (fxDesc ("chorus", {{"depth", 0.6f}, {"spread", 1.0f}, {"mix", 1.0f}}));
    wide.render.input = sine (400.0, 0.5f);
    const auto w = wide.render.render (48000);
    juce::AudioBuffer<float> side (1, 24000);
    for (int i = 0; i < 24000; ++i)
        side.setSample (0, i, w.getSample (0, 24000 + i) - w.getSample (1, 24000 + i));
    EXPECT_GT (measure::rms (side, 0), 0.1f * measure::rms (w, 0, 24000));
}

TEST (ShimmerEffect, ShiftsAnOctaveUp)
{
    FxRig rig (fxDesc ("shimmer", {{"shimmer", 1.0f}, {"scatter", 0.0f}, {"tone", 0.8f}, {"mix", 1.0f}}));
    rig.render.input = sine (440.0, 0.3f);
    const auto out = rig.render.render (96000);
    // Read from one second on, when the shifted signal has built up. The ratio shows that the
    // octave dominates, and the absolute floor then excludes passing on two nearly silent levels.
    const double octave = band (out, 0, 48000, 32768, 880.0), fundamental = band (out, 0, 48000, 32768, 440.0);
    EXPECT_GT (octave, 3.0 * fundamental);
    EXPECT_GT (octave, 0.005);
}

TEST (ShimmerEffect, LongHostBlocksKeepTheirDryPartThroughout)
{
    // Two blocks of 8192 samples. With mix at zero the input must come through from the first to
    // the last sample of both, so a dry copy covering just the start of a long block would fail.
    FxRig rig (fxDesc ("shimmer", {{"mix", 0.0f}}), 48000.0, 8192);
    rig.render.input = noise (0.5f);
    EXPECT_EQ (maxDifference (rig.render.render (16384), inputOf (noise (0.5f), 16384)), 0.0f);
}

// ---- Degrade ----

TEST (DegradeEffect, MixZeroIsTheInputTenMillisecondsLate)
{
    for (double sr : {44100.0, 96000.0})
    {
        // Depth at zero keeps the delay from moving. The expected lag is 441 samples at 44.1 kHz
        // and 960 at 96 kHz, so a delay fixed in samples instead of time fails at one of the
        // rates.
        FxRig rig (fxDesc ("degrade", {{"mix", 0.0f}, {"depth", 0.0f}}), sr);
        rig.render.input = noise (0.5f);
        const auto out = rig.render.render ((int) sr / 4);
        EXPECT_LT (maxDifference (inputOf (noise (0.5f), (int) sr / 4), out, (int) std::lround (0.01 * sr)), 1.0e-6f);
    }
}

TEST (DegradeEffect, BitsAtOneRoundAQuietSineAwayAndRateAtOneAliasesTo400Hz)
{
    // Makes a crush record in which bits and rate are the only active stages; wobble, drive and
    // noise are off and the tone is fully open, so a difference in the output can be traced to one
    // knob.
    const auto crush = [] (float bits, float rate)
    {
        auto d = fxDesc ("degrade", {{"bits", bits},
                                     {"rate", rate},
                                     {"depth", 0.0f},
                                     {"drive", 0.0f},
                                     {"noise", 0.0f},
                                     {"tone", 1.0f},
                                     {"mix", 1.0f}});
        d.degradeMode = "crush";
        return d;
    };

    // 0.3 × 1.41 = 0.42, which is below one half and rounds to zero even at the crests. The output
    // must therefore be silent and not just coarse.
    FxRig bits (crush (1.0f, 0.0f));
    bits.render.input = sine (300.0, 0.3f); // 1.41 levels per unit: 0.3 rounds to 0
    EXPECT_LT (measure::peak (bits.render.render (9600), 0, 4800), 1.0e-4f);

    // The control: with both knobs at zero the same sine has to keep its 1 kHz and show nothing at
    // 200 Hz. That ties the 200 Hz seen in the other rig to the sample hold (1000 - 2 × 400 =
    // 200).
    FxRig clean (crush (0.0f, 0.0f));
    clean.render.input = sine (1000.0, 0.3f);
    const auto c = clean.render.render (48000);
    FxRig held (crush (0.0f, 1.0f));
    held.render.input = sine (1000.0, 0.3f);
    const auto h = held.render.render (48000);
    // Held at 400 Hz, 1 kHz folds to 200 Hz.
    EXPECT_GT (band (h, 0, 24000, 16384, 200.0), 0.03);
    EXPECT_LT (band (c, 0, 24000, 16384, 200.0), 0.002);
    EXPECT_GT (band (c, 0, 24000, 16384, 1000.0), 0.2);
}

TEST (DegradeEffect, NoiseKnobAloneDecidesWhetherSilenceStaysSilent)
{
    for (const char* mode : {"tape", "crush", "vinyl", "vhs"})
    {
        for (float amount : {0.0f, 0.8f})
        {
            auto d = fxDesc ("degrade", {{"noise", amount}, {"drive", 0.0f}});
            d.degradeMode = mode;
            // No input is assigned, so the rig feeds silence. With the noise knob at zero the
            // output must be exactly zero in all four modes, so no mode may add hiss or an offset
            // by itself.
            FxRig rig (d);
            const auto out = rig.render.render (48000);
            if (amount == 0.0f)
                EXPECT_EQ (measure::peakAll (out), 0.0f) << mode;
            else
                EXPECT_GT (measure::rms (out, 0), 0.0002f) << mode;
            EXPECT_TRUE (measure::checkSamples (out).ok) << mode;
        }
    }
}

// ---- Duck, aiact, autopan ----

TEST (DuckEffect, SyncedChopHoldsTheGainLowForAThirdOfEachBeatAndRestartsWithTheTransport)
{
    auto d = fxDesc ("duck", {{"rate", 0.4f}, {"depth", 1.0f}, {"glue", 0.0f}, {"width", 0.0f}});
    d.type = "duck";
    d.duckCurve = "chop";
    d.synced = true;
    // A beat at 120 bpm is 24000 samples and chop is low for 35 % of it, 8400 samples. Samples
    // 4000 and 8000 are therefore low, 9000 and 20000 open. The second cycle shows that the period
    // is exact.
    FxRig rig (d, 48000.0, 480);
    rig.context.bpm = 120.0; // one duck per beat: 2 Hz
    rig.render.input = [] (int64_t, int) { return 0.5f; };
    const auto out = rig.render.render (48000);
    for (int cycle = 0; cycle < 2; ++cycle)
    {
        const int start = cycle * 24000;
        EXPECT_NEAR (out.getSample (0, start + 4000), 0.5f * 0.172f, 1.0e-4f);
        EXPECT_NEAR (out.getSample (0, start + 8000), 0.5f * 0.172f, 1.0e-4f);
        EXPECT_NEAR (out.getSample (0, start + 9000), 0.5f, 1.0e-4f);
        EXPECT_NEAR (out.getSample (0, start + 20000), 0.5f, 1.0e-4f);
    }
    // This leaves the duck 12000 samples into a beat, in the open part, where the meter reads no
    // reduction.
    rig.render.render (12000); // into the loud part of the cycle
    EXPECT_NEAR (rig.node.duckMeter.load(), 0.0f, 1.0e-6f);
    // Changing the counter signals a transport restart. Without it sample 100 would lie in the
    // open part and read 0.5; after it the cycle begins anew and is low. The 4800 samples rendered
    // end before 8400, so the meter still shows the full reduction, 1 - 0.172 = 0.828.
    rig.context.resetCounter = rig.context.resetCounter.load() + 1;
    const auto restarted = rig.render.render (4800);
    EXPECT_NEAR (restarted.getSample (0, 100), 0.5f * 0.172f, 1.0e-4f);
    EXPECT_NEAR (rig.node.duckMeter.load(), 0.828f, 1.0e-4f);
}

TEST (DuckEffect, HearsOnlyItsOwnInput)
{
    FxRig silent (fxDesc ("duck"));
    // Zero input has to give exactly zero output, so the node adds no sound of its own.
    EXPECT_EQ (measure::peakAll (silent.render.render (48000)), 0.0f);

    // Without depth only the glue compressor acts: a loud steady input comes out steady and lower.
    FxRig glue (fxDesc ("duck", {{"depth", 0.0f}, {"glue", 1.0f}, {"width", 0.0f}}));
    glue.render.input = [] (int64_t, int) { return 0.9f; };
    const auto out = glue.render.render (48000);
    const float settled = out.getSample (0, 40000);
    // Equal values 10000 samples apart show that no ducking cycle is left at zero depth, and that
    // the compressor has settled before its level is checked.
    EXPECT_NEAR (out.getSample (0, 30000), settled, 1.0e-4f);
    // Threshold 0.2, ratio 4.8, makeup 1.32: (0.7 / 4.8 + 0.2) × 1.32.
    EXPECT_NEAR (settled, (0.7f / 4.8f + 0.2f) * 1.32f, 0.01f);
}

TEST (AiactEffect, MixZeroIsExactAndTheEmptyModeResonatesOnTheChord)
{
    FxRig dry (fxDesc ("aiact", {{"mix", 0.0f}}));
    dry.render.input = noise (0.5f);
    EXPECT_EQ (maxDifference (dry.render.render (9600), inputOf (noise (0.5f), 9600)), 0.0f);

    // p1 0.62 picks the fifth: root 50 + 12 + 7 is A4, the comb's one tooth between 300 and 600 Hz
    // (a little flat: the tap smoothing adds a sample or two to the 109-sample loop).
    FxRig comb (fxDesc ("aiact", {{"p1", 0.62f}, {"p2", 1.0f}, {"mix", 1.0f}}));
    comb.render.input = noise (0.1f);
    const auto out = comb.render.render (48000 * 2);
    // Sums the squared level at one frequency over seven half-overlapping windows. The comb is
    // driven by noise, so a single window fluctuates; summing several makes the peak dependable.
    const auto power = [&] (double hz)
    {
        double sum = 0.0;
        for (int start = 24000; start + 16384 <= out.getNumSamples(); start += 8192)
            sum += std::pow (band (out, 0, start, 16384, hz), 2.0);
        return sum;
    };
    // Steps through 300 to 600 Hz in 2 Hz steps. The accepted range, 426 to 446 Hz, excludes G
    // sharp at 415 and B flat at 466. The comparison with 330 Hz then shows that the peak is a
    // real resonance and not a chance maximum of the noise.
    double loudest = 300.0;
    for (double hz = 300.0; hz <= 600.0; hz += 2.0)
        if (power (hz) > power (loudest))
            loudest = hz;
    EXPECT_NEAR (loudest, 436.0, 10.0) << "well away from G sharp and B flat";
    EXPECT_GT (power (loudest), 4.0 * power (330.0));
}

TEST (AiactEffect, TheCrushStageHoldsAboutSevenSamplesOnFourLevels)
{
    auto d = fxDesc ("aiact", {{"p1", 0.3f}, {"p2", 1.0f}, {"p3", 0.0f}, {"mix", 1.0f}});
    d.fxSubMode = "crush"; // band-pass, crusher, saturator
    FxRig rig (d);
    rig.render.input = noise (0.8f);
    const auto out = rig.render.render (48000);
    // Holds advance 0.14 a sample: runs of 7 or 8 samples (longer when a level repeats), each
    // level a quarter step through the saturator (drive 1).
    int run = 1, shortest = 1000, sevens = 0;
    // Starts one past 24000 because each sample is compared with the one before it.
    for (int i = 24001; i < 48000; ++i)
    {
        const float v = out.getSample (0, i);
        // atanh undoes the saturator's tanh, and times 4 turns quarter steps into whole numbers: a
        // held 0.5 leaves as 0.462, goes back to 0.5 and becomes 2. A value between levels gives a
        // fraction and fails.
        const float steps = std::atanh (v) * 4.0f;
        ASSERT_NEAR (steps, std::round (steps), 1.0e-3f) << i;
        if (v != out.getSample (0, i - 1))
        {
            // The first run is joined at an unknown point and may look too short, so runs ending
            // in the first 100 samples do not count towards the shortest. One hold lasts 1 / 0.14
            // = 7.14 samples, so 7 is the lowest full run; equal neighbouring levels merge into
            // longer ones.
            if (i > 24100)
                shortest = std::min (shortest, run);
            sevens += run == 7 ? 1 : 0;
            run = 1;
        }
        else
            ++run;
    }
    EXPECT_EQ (shortest, 7);
    EXPECT_GT (sevens, 100);
}

TEST (AiactEffect, ThePumpStageDucksOnTheTempo)
{
    auto d = fxDesc ("aiact", {{"p1", 0.5f}, {"p2", 0.0f}, {"p3", 1.0f}, {"mix", 1.0f}});
    d.fxSubMode = "pump"; // band-pass, chorus, pump of 0.25 beat
    FxRig rig (d, 48000.0, 480);
    rig.context.bpm = 120.0; // a pump every 0.125 s
    rig.render.input = sine (800.0, 0.3f);
    const auto out = rig.render.render (48000);
    // The 300-sample windows span five whole cycles of the 800 Hz tone, so their peaks follow the
    // envelope and not the waveform. A pump lasts 6000 samples, or 20 points of the curve.
    const auto curve = measure::peakCurve (out.getReadPointer (0) + 12000, 36000, 300, 300);
    // Every pump dips deep and recovers: the level swings by more than half.
    float low = 1.0f, high = 0.0f;
    for (float v : curve)
    {
        low = std::min (low, v);
        high = std::max (high, v);
    }
    EXPECT_LT (low, 0.4f * high);
    // Counts downward crossings of half the maximum, so a dip lasting several points counts once.
    // 36000 / 6000 gives six pumps; one more or less is allowed because the stretch may begin or
    // end inside a dip.
    int dips = 0;
    for (size_t k = 1; k < curve.size(); ++k)
        if (curve[k] < 0.5f * high && curve[k - 1] >= 0.5f * high)
            ++dips;
    EXPECT_NEAR (dips, 6, 1) << "0.75 s of 0.125 s pumps";
}

TEST (AutopanEffect, NoDepthAndUnitWidthIsTransparentAndZeroWidthIsMono)
{
    // Width 0.5 is the neutral setting, so with no depth the two independent channels must come
    // through as they were, apart from rounding.
    FxRig clear (fxDesc ("autopan", {{"depth", 0.0f}, {"width", 0.5f}}));
    clear.render.input = noise (0.5f);
    EXPECT_LT (maxDifference (clear.render.render (9600), inputOf (noise (0.5f), 9600)), 1.0e-6f);

    FxRig mono (fxDesc ("autopan", {{"width", 0.0f}}));
    // Left and right are independent noise here, so exact equality means that both outputs were
    // made from the same mix.
    mono.render.input = noise (0.5f);
    const auto out = mono.render.render (9600);
    for (int i = 0; i < 9600; ++i)
        ASSERT_EQ (out.getSample (0, i), out.getSample (1, i));
}

TEST (AutopanEffect, SquareAtFullDepthAlternatesTheGainsAndThePhaseKnobOpposesThem)
{
    for (float phase : {0.0f, 1.0f})
    {
        auto d = fxDesc ("autopan", {{"rate", 0.5f}, {"depth", 1.0f}, {"phase", phase}, {"width", 0.5f}});
        d.panWave = "sqr";
        FxRig rig (d);
        // With a constant 1.0 as input, the output samples are the two channel gains themselves.
        rig.render.input = [] (int64_t, int) { return 1.0f; };
        const auto out = rig.render.render (48000);
        std::set<float> leftGains;
        for (int i = 0; i < 48000; ++i)
        {
            const float l = out.getSample (0, i), r = out.getSample (1, i);
            // Rounding to three decimals merges values that differ by float error alone. The final
            // comparison is with exactly two gains, so a ramp between low and high would add
            // entries and fail, as would a wave that never switched.
            leftGains.insert (std::round (l * 1000.0f) / 1000.0f);
            if (phase == 0.0f)
                ASSERT_NEAR (l, r, 1.0e-5f);
            else
                ASSERT_NEAR (l + r, 1.08f, 1.0e-5f) << "one side high while the other is low";
        }
        EXPECT_EQ (leftGains, (std::set<float>{0.08f, 1.0f}));
    }
}

TEST (AutopanEffect, MonoBassKeepsTheLowsCentredAtAnyWidth)
{
    // The two channels carry a 30 Hz sine in opposite polarity, which is pure side signal with no
    // mid. The lambda returns how much of the side remains, so the two calls differ in the
    // bassMono flag alone.
    const auto sideLevel = [] (bool bassMono)
    {
        auto d = fxDesc ("autopan", {{"depth", 0.0f}, {"width", 1.0f}});
        d.bassMono = bassMono;
        FxRig rig (d);
        rig.render.input = [] (int64_t i, int c)
        { return (c == 0 ? 0.4f : -0.4f) * (float) std::sin (twoPi * 30.0 * (double) i / 48000.0); };
        const auto out = rig.render.render (48000);
        juce::AudioBuffer<float> side (1, 24000);
        for (int i = 0; i < 24000; ++i)
            side.setSample (0, i, 0.5f * (out.getSample (0, 24000 + i) - out.getSample (1, 24000 + i)));
        return measure::rms (side, 0);
    };
    EXPECT_LT (sideLevel (true), 0.3f * sideLevel (false));
}

TEST (AutopanEffect, ThePanReadingFollowsTheMovement)
{
    // Phase at 1 sets the channel gains against each other, which makes the position move from
    // side to side. One cycle at 0.08 Hz takes 12.5 s, so 13 s is sure to include both extremes.
    auto d = fxDesc ("autopan", {{"rate", 0.0f}, {"depth", 1.0f}, {"phase", 1.0f}});
    FxRig rig (d, 48000.0, 64);
    rig.render.input = noise (0.2f);
    float low = 1.0f, high = -1.0f;
    // The meter holds just the latest reading, so it is sampled after each 64-sample block;
    // looking once at the end would miss the extremes.
    rig.render.afterBlock = [&] (int64_t, const juce::MidiBuffer&)
    {
        low = std::min (low, rig.node.panMeter.load());
        high = std::max (high, rig.node.panMeter.load());
    };
    rig.render.render (48000 * 13); // one 0.08 Hz cycle
    EXPECT_LT (low, -0.8f);
    EXPECT_GT (high, 0.8f);
}

// ---- Every type ----

TEST (EffectSlotTypes, EveryEffectTypeChangesNoiseAndStaysFinite)
{
    // set may be left empty ({}), in which case the effect runs on its defaults; it is tested
    // before it is called.
    struct Case
    {
        const char* engine;
        std::function<void (ModuleDesc&)> set;
    };
    const Case cases[] = {
        {"filter", [] (ModuleDesc& d) { d.mode = "peaking"; }},
        {"echo", {}},
        {"degrade", [] (ModuleDesc& d) { d.degradeMode = "vinyl"; }},
        {"degrade", [] (ModuleDesc& d) { d.degradeMode = "vhs"; }},
        {"shimmer", {}},
        {"comb", {}},
        {"chorus", {}},
        {"duck", [] (ModuleDesc& d) { d.duckCurve = "wave"; }},
        {"aiact", [] (ModuleDesc& d) { d.fxSubMode = "comb crush pump"; }},
        {"autopan", [] (ModuleDesc& d) { d.panWave = "rnd"; }},
        {"autopan", [] (ModuleDesc& d) { d.panWave = "orbit"; }},
        {"autopan", [] (ModuleDesc& d) { d.panWave = "tri"; }},
        {"space", [] (ModuleDesc& d) { d.reverbMode = "plate"; }},
        {"crystals", [] (ModuleDesc& d) { d.fxSubMode = "fifth"; }},
        {"bloom", {}},
        {"dusk", {}},
        {"prism", {}},
        {"bounce", {}},
        {"stutter", [] (ModuleDesc& d) { d.params["chance"] = 1.0f; }},
        {"abyss", {}},
        {"eq3",
         [] (ModuleDesc& d)
         {
             // The two shelves are moved in opposite directions so that the equaliser clearly
             // alters the noise.
             d.params["low"] = 1.0f;
             d.params["high"] = 0.0f;
         }},
        {"comp", [] (ModuleDesc& d) { d.params["thresh"] = 0.1f; }},
        {"utility", [] (ModuleDesc& d) { d.params["width"] = 0.0f; }},
        {"distortion", [] (ModuleDesc& d) { d.fxSubMode = "fuzz"; }},
    };
    for (const auto& c : cases)
    {
        auto d = fxDesc (c.engine);
        if (c.set)
            c.set (d);
        FxRig rig (d, 44100.0, 487);
        rig.render.input = noise (0.5f);
        const auto out = rig.render.render (44100);
        const auto in = inputOf (noise (0.5f), 44100);
        // Both channels: a random pan position (autopan's own generator is seeded anew each run) can leave one
        // side nearly as it was.
        juce::AudioBuffer<float> difference (2, 22050);
        // Just the second half of the one-second render is compared, so a start-up transient
        // cannot count as the effect's change.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 22050; ++i)
                difference.setSample (ch, i, out.getSample (ch, 22050 + i) - in.getSample (ch, 22050 + i));
        EXPECT_GT (std::max (measure::rms (difference, 0), measure::rms (difference, 1)), 0.05f * measure::rms (in, 0))
            << c.engine;
        EXPECT_TRUE (measure::checkSamples (out).ok) << c.engine;
    }
}

TEST (EffectSlotTypes, ProcessingAllocatesNothingOncePreparedThroughTypeChanges)
{
    FxRig rig (fxDesc ("filter"), 48000.0, 487);
    rig.render.input = noise (0.5f);
    std::size_t allocations = 0;
    // Counting is on only between these two callbacks, around the processing of a block. Applying
    // a record and preparing output buffers may allocate and are not counted.
    rig.render.beforeBlock = [] (int64_t) { startCountingAllocations(); };
    rig.render.afterBlock = [&] (int64_t, const juce::MidiBuffer&) { allocations += stopCountingAllocations(); };
    for (int type = 0; type < numEffectTypes; ++type)
    {
        rig.desc.fxEngine = EffectSlotNode::typeName (type);
        // Alternates between two strings so that the types that read this field get different
        // sub-modes along the way.
        rig.desc.fxSubMode = type % 2 == 0 ? "comb pump" : "crush";
        rig.apply();
        // 9600 samples are 200 ms, less than the 292.5 ms of a type crossfade, so the next change
        // can arrive while one is still running. The allocation count is not reset between types;
        // after a failure the later ones fail too, and the first name reported is the one to look
        // at.
        rig.render.render (9600);
        EXPECT_EQ (allocations, 0u) << rig.desc.fxEngine;
    }
}
