// The effects whose per-sample maths is done inline (sweeps, shapers, level detectors, crossfades)
// keep their sound: each case's octave band levels, per channel, stay within 0.05 dB of figures
// measured when the library's functions did that maths. Each case moves a knob, the character or the
// type part-way, so the smoothing and crossfade paths are heard too.
#include "modules/EffectSlotNode.h"

#include "support/NodeRender.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
constexpr double rate = 48000.0;
constexpr int bands = 7;                     // octaves centred on 125 Hz .. 8 kHz
using Print = std::array<double, 2 * bands>; // left bands, then right

struct Change
{
    const char* field; // "knob", "sub" (the sub-mode's text) or "type"
    const char* knob;
    float value;
    const char* text;
};

struct Case
{
    const char* name;
    const char* type;
    const char* subMode; // the record's fxSubMode (or mode), empty for the default
    Change change;       // made a quarter of a second in
    Print reference;
};

/** The band's RMS in dB through a constant-peak band-pass (Q = sqrt 2). */
double bandDb (const float* x, int n, double hz)
{
    const double w = 2.0 * juce::MathConstants<double>::pi * hz / rate;
    const double alpha = std::sin (w) / (2.0 * std::sqrt (2.0));
    const double a0 = 1.0 + alpha;
    const double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2.0 * std::cos (w) / a0, a2 = (1.0 - alpha) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0, sum = 0;
    for (int i = 0; i < n; ++i)
    {
        const double v = b0 * x[i] + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1, x1 = x[i], y2 = y1, y1 = v;
        sum += v * v;
    }
    return 10.0 * std::log10 (std::max (sum / n, 1e-30));
}

void setSubMode (ModuleDesc& d, const char* text)
{
    if (juce::String (d.fxEngine) == "filter")
        d.mode = text;
    else
        d.fxSubMode = text;
}

Print printOf (const Case& c)
{
    TransportContext context;
    ModuleDesc d;
    d.id = "fx1";
    d.type = "fx";
    d.fxEngine = c.type;
    setSubMode (d, c.subMode);
    EffectSlotNode node (&context, c.type);
    NodeRender render (node, rate, 256);
    node.applyModuleDesc (d, false);
    render.input = [] (int64_t i, int ch)
    {
        uint32_t x = (uint32_t) (i * 2 + ch) * 2654435761u + 40503u;
        x ^= x >> 13;
        x *= 0x5bd1e995u;
        x ^= x >> 15;
        const float n = (float) (x & 0xffffff) / 8388608.0f - 1.0f;
        return 0.25f * n + 0.3f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * (double) i / rate);
    };
    render.beforeBlock = [&] (int64_t at)
    {
        if (at != 12032) // the block that starts nearest a quarter second
            return;
        const juce::String field (c.change.field);
        if (field == "type")
            d.fxEngine = c.change.text;
        else if (field == "sub")
            setSubMode (d, c.change.text);
        else
            d.params[c.change.knob] = c.change.value;
        node.applyModuleDesc (d, false);
    };
    const auto out = render.render ((int) (1.5 * rate));
    Print print{};
    for (int ch = 0; ch < 2; ++ch)
        for (int b = 0; b < bands; ++b)
            print[(size_t) (ch * bands + b)] =
                bandDb (out.getReadPointer (ch), out.getNumSamples(), 125.0 * std::pow (2.0, b));
    return print;
}

// Measured with the library's functions per sample: band levels in dB, left then right.
const Case cases[] = {
#include "EffectSoundPrintFixture.inc"
};
} // namespace

TEST (EffectSoundPrint, EachInlineMathsEffectKeepsItsBandLevels)
{
    const bool printing = std::getenv ("KAVEL_PRINT_SOUND_PRINTS") != nullptr;
    for (const auto& c : cases)
    {
        const auto print = printOf (c);
        if (printing)
        {
            std::printf ("    {\"%s\", \"%s\", \"%s\", {\"%s\", \"%s\", %.2ff, \"%s\"}, {{", c.name, c.type, c.subMode,
                         c.change.field, c.change.knob, c.change.value, c.change.text);
            for (size_t b = 0; b < print.size(); ++b)
                std::printf ("%s%.3f", b == 0 ? "" : ", ", print[b]);
            std::printf ("}}},\n");
            continue;
        }
        for (size_t b = 0; b < print.size(); ++b)
            EXPECT_NEAR (print[b], c.reference[b], 0.05)
                << c.name << ", " << (b < bands ? "left" : "right") << " band at " << (125 << (b % bands)) << " Hz";
    }
}
