/*
 * Checks a noise module by rendering it and measuring what comes out. For the filter and drift
 * tests, the output's power spectrum is divided by the known spectrum of the noise entering the
 * filter, which leaves the filter's own magnitude response to compare with expected cutoffs and
 * resonances. The other tests work on samples: they count clicks, demand exact silence while the
 * module is held, and bound peaks and allocations. The test and the node share the rig's context,
 * so a flag changed between two renders acts on the second.
 */
#include "modules/AmbientSources.h"

#include "support/AllocationCounter.h"
#include "support/AudioMeasure.h"
#include "support/NodeRender.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
// The defaults, no drift and full level, are what a response measurement needs: a cutoff that
// stands still and the output gain that Response assumes.
ModuleDesc noiseDesc (const char* mode, float color, float reso, float drift = 0.0f, float level = 1.0f)
{
    ModuleDesc d;
    d.id = "n1";
    d.type = "noise";
    d.noiseMode = mode;
    d.params["color"] = color;
    d.params["reso"] = reso;
    d.params["drift"] = drift;
    d.params["level"] = level;
    return d;
}

// A playing node with the spatial stage off, so the output is the module's own signal.
struct NoiseRig
{
    NoiseRig (const ModuleDesc& desc, double sr = 48000.0, int block = 512) : node (&context), render (node, sr, block)
    {
        context.spatialEnabled = false;
        context.playing = true;
        node.applyModuleDesc (desc, false);
    }
    // Declaration order matters: node takes the context's address and render takes the node, so
    // each must be built before its user and destroyed after it.
    TransportContext context;
    NoiseLabNode node;
    NodeRender render;
};

// Power spectrum of one channel by averaged Hann-windowed segments (Welch), scaled so that white
// noise of variance v reads v in every bin.
std::vector<double> powerSpectrum (const float* x, int n, int order)
{
    const int size = 1 << order;
    juce::dsp::FFT fft (order);
    // The in-place transform needs room for twice the segment length.
    std::vector<float> work ((size_t) size * 2);
    std::vector<double> sum ((size_t) size / 2 + 1, 0.0);
    double windowPower = 0.0;
    for (int i = 0; i < size; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * i / size);
        // White noise of variance v gives each bin an expected power of v times the sum of the
        // squared window, so dividing by this sum brings the bin back to v.
        windowPower += w * w;
    }
    int segments = 0;
    // Segments overlap by half and a tail too short for a whole one is dropped: 384000 samples at
    // order 12 give 186 segments. Input shorter than one segment gives none, and the max below
    // then keeps the division from being by zero.
    for (int start = 0; start + size <= n; start += size / 2, ++segments)
    {
        std::fill (work.begin(), work.end(), 0.0f);
        for (int i = 0; i < size; ++i)
            work[(size_t) i] =
                x[start + i] * (float) (0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * i / size));
        fft.performFrequencyOnlyForwardTransform (work.data());
        for (size_t k = 0; k < sum.size(); ++k)
            sum[k] += (double) work[k] * work[k];
    }
    for (auto& s : sum)
        s /= std::max (1, segments) * windowPower;
    return sum;
}

// Power of the tinted noise that enters the filters, per unit of white-noise power (w uniform in
// -1..1 has variance 1/3): the three one-pole tints summed and scaled by 0.45.
double tintPower (double omega)
{
    // One sample of delay at this frequency, so b / (1 - a z) is the response of a one-pole filter
    // with pole a.
    const std::complex<double> z = std::polar (1.0, -omega);
    // The terms are added as complex numbers before the power is taken, because the three tints
    // filter the same white noise and their phases matter. At 0 Hz the sum is 9.67 + 2.13 + 0.96 =
    // 12.76, times 0.45 is 5.74, which gives a power of about 11; at Nyquist it is only about
    // 0.0002.
    const auto t = 0.45 * (0.029 / (1.0 - 0.997 * z) + 0.032 / (1.0 - 0.985 * z) + 0.048 / (1.0 - 0.95 * z));
    return std::norm (t) / 3.0;
}

// The filter's magnitude response, measured: output spectrum over the known input spectrum,
// divided by the output gain (level 1 x 0.55). Averaged over three bins.
struct Response
{
    std::vector<double> power;
    double sampleRate;
    int size;
    double gain = 0.55;

    double at (double hz) const
    {
        // The bin and both its neighbours must exist, so hz has to stay more than a bin away from
        // 0 and from Nyquist. 3100 Hz at 48 kHz with 4096 points is 264.5 and rounds to bin 265.
        const int k = (int) std::lround (hz * size / sampleRate);
        double sum = 0.0;
        // Each bin is divided by its own tint power before averaging, since the tint falls steeply
        // with frequency and would otherwise tilt the result.
        for (int j = k - 1; j <= k + 1; ++j)
            sum += power[(size_t) j] / tintPower (juce::MathConstants<double>::twoPi * j / size);
        return std::sqrt (sum / 3.0) / gain;
    }
    // Walks the range one bin at a time, so the answer is no finer than a bin: 11.7 Hz at 48 kHz
    // and order 12. If nothing in the range is above zero, lo comes back.
    double peakHz (double lo, double hi) const
    {
        double best = lo, bestValue = 0.0;
        for (double hz = lo; hz <= hi; hz += sampleRate / size)
            if (at (hz) > bestValue)
                bestValue = at (hz), best = hz;
        return best;
    }
};

// Reads the left channel only and keeps the default gain, so the rendered module must be at level
// 1.
Response measureResponse (const juce::AudioBuffer<float>& b, double sr, int order = 12)
{
    return {powerSpectrum (b.getReadPointer (0), b.getNumSamples(), order), sr, 1 << order};
}
} // namespace

//==============================================================================
struct FilterCase
{
    const char* name;
    const char* mode;
    float color, reso;
    double sampleRate;
    int blockSize;
    bool bandpass;
    double cutoffHz, resonance;
};

class NoiseLabFilter : public ::testing::TestWithParam<FilterCase>
{
};

TEST_P (NoiseLabFilter, EachModeFiltersTheNoiseAtTheCutoffItsColourGives)
{
    const auto c = GetParam();
    NoiseRig rig (noiseDesc (c.mode, c.color, c.reso), c.sampleRate, c.blockSize);
    // The slowest tint has a pole at 0.997, a time constant of about 333 samples, so half a second
    // is far more than it needs.
    rig.render.render (rig.render.seconds (0.5)); // let the tints settle
    const auto out = rig.render.render (rig.render.seconds (8.0));
    const auto check = measure::checkSamples (out);
    // One bad sample would spread over every bin of its segment, so nothing is measured after a
    // failure here.
    ASSERT_TRUE (check.ok) << check.what;
    const auto h = measureResponse (out, c.sampleRate);

    if (c.bandpass)
    {
        const double peak = h.peakHz (150.0, 12000.0);
        EXPECT_NEAR (peak, c.cutoffHz, 0.08 * c.cutoffHz) << c.name;
        EXPECT_NEAR (h.at (c.cutoffHz), c.resonance, 0.25 * c.resonance) << c.name; // centre gain = resonance
        EXPECT_LT (h.at (c.cutoffHz / 4.0), 0.5) << c.name;
    }
    else
    {
        // A second-order low-pass with damping 1 / resonance: flat a quarter below, -24 dB per
        // two octaves above.
        auto analog = [&] (double u)
        { return 1.0 / std::sqrt ((1 - u * u) * (1 - u * u) + (u / c.resonance) * (u / c.resonance)); };
        EXPECT_NEAR (h.at (c.cutoffHz / 4.0), analog (0.25), 0.2) << c.name;
        // For the pink case at 968 Hz and resonance 0.65, the model gives 0.987 at 242 Hz and
        // 0.062 at 3872 Hz. The upper value is so small that its tolerance has to be relative; an
        // absolute 0.2 would accept almost anything.
        EXPECT_NEAR (h.at (c.cutoffHz * 4.0), analog (4.0), 0.5 * analog (4.0)) << c.name;
    }
}

// The pink cutoffs follow 320 + 7200 x colour squared: 0.3 gives 968 Hz and 0.5 gives 2120 Hz,
// whatever the sample rate or block size.
INSTANTIATE_TEST_SUITE_P (
    NoiseLab, NoiseLabFilter,
    ::testing::Values (FilterCase{"PinkLowpassBySquareOfColour", "pink", 0.3f, 0.0f, 44100.0, 32, false, 968.0, 0.65},
                       FilterCase{"PinkAt96k", "pink", 0.3f, 0.0f, 96000.0, 487, false, 968.0, 0.65},
                       FilterCase{"UnknownModeIsPink", "RAIN", 0.5f, 0.0f, 48000.0, 512, false, 2120.0, 0.65},
                       FilterCase{"RainBandpassLinearInColour", "rain", 0.5f, 1.0f, 48000.0, 512, true, 3100.0, 3.65},
                       FilterCase{"RainAtColourZero", "rain", 0.0f, 1.0f, 96000.0, 32, true, 900.0, 3.65},
                       FilterCase{"WindNarrowBandpass", "wind", 0.5f, 1.0f, 48000.0, 487, true, 860.0, 10.2},
                       FilterCase{"WindAtColourOne", "wind", 1.0f, 0.5f, 44100.0, 512, true, 2660.0, 6.2}),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST (NoiseLab, DriftSwingsTheCutoffAroundItsCentreWhileNoDriftHoldsIt)
{
    for (const float drift : {0.0f, 1.0f})
    {
        NoiseRig rig (noiseDesc ("wind", 0.5f, 1.0f, drift));
        rig.render.render (rig.render.seconds (0.3));
        double lowest = 1.0e9, highest = 0.0;
        for (int window = 0; window < 16; ++window) // 4 s: over two wobble periods at drift 1
        {
            const auto out = rig.render.render (rig.render.seconds (0.25));
            // A quarter second holds only ten half-overlapped segments even at order 11, so this
            // gives up resolution, 23.4 Hz a bin, for a steadier average while the cutoff moves.
            const auto peak = measureResponse (out, 48000.0, 11).peakHz (150.0, 4000.0);
            lowest = std::min (lowest, peak);
            highest = std::max (highest, peak);
        }
        if (drift == 0.0f)
            EXPECT_LT (highest / lowest, 1.15);
        else
        {
            // The extremes alone would give a ratio of 2.45; the limit is lower because each
            // window averages a quarter second of movement.
            EXPECT_GT (highest / lowest, 1.8); // 1.42 / 0.58 at the extremes
            EXPECT_LT (highest, 860.0 * 1.42 * 1.1);
            EXPECT_GT (lowest, 860.0 * 0.58 * 0.9);
        }
    }
}

struct CrackleCase
{
    double sampleRate;
    int blockSize;
};

class NoiseLabCrackle : public ::testing::TestWithParam<CrackleCase>
{
};

TEST_P (NoiseLabCrackle, CrackleModeClicksAboutOncePerThousandSamplesLouderOnTheLeft)
{
    const auto c = GetParam();
    NoiseRig rig (noiseDesc ("crackle", 0.0f, 0.0f), c.sampleRate, c.blockSize);
    const auto out = rig.render.render (rig.render.seconds (8.0));
    const float* l = out.getReadPointer (0);
    const float* r = out.getReadPointer (1);

    // A click is a jump far larger than the smooth 320 Hz noise ever makes; clicks of 0.55 x
    // level 0.55 at most, and nine in ten exceed the threshold.
    const float threshold = 0.03f;
    int clicks = 0;
    std::vector<float> ratios;
    for (int i = 1; i < out.getNumSamples(); ++i)
    {
        const float d = l[i] - l[i - 1];
        // A click is counted only where the step before it was small, so the jump back down right
        // after it is not counted again. At i = 1 there is no earlier sample, and 0 stands in for
        // it.
        if (std::abs (d) > threshold && std::abs (l[i - 1] - (i > 1 ? l[i - 2] : 0.0f)) <= threshold)
        {
            ++clicks;
            // Steps are compared rather than levels, so the slow noise under the click hardly
            // affects the ratio.
            ratios.push_back ((r[i] - r[i - 1]) / d);
        }
    }
    // At 48 kHz this is 384 clicks times 0.9, about 346. The last factor is the share of clicks
    // above the threshold when heights are spread evenly up to 0.55 x 0.55 = 0.3025.
    const double expected = 8.0 * c.sampleRate * 0.001 * (1.0 - threshold / 0.3025);
    EXPECT_NEAR (clicks, expected, 0.25 * expected);
    ASSERT_FALSE (ratios.empty());
    // The median shrugs off the few steps where noise distorts the ratio. It needs at least one
    // element, hence the assertion before it.
    std::nth_element (ratios.begin(), ratios.begin() + (long) ratios.size() / 2, ratios.end());
    EXPECT_NEAR (ratios[ratios.size() / 2], 0.8f, 0.05f); // right clicks at 0.8 of the left
}

INSTANTIATE_TEST_SUITE_P (NoiseLab, NoiseLabCrackle,
                          ::testing::Values (CrackleCase{44100.0, 32}, CrackleCase{96000.0, 487},
                                             CrackleCase{48000.0, 512}));

//==============================================================================
TEST (NoiseLab, StoppedMutedOrAtLevelZeroItIsSilentAndPlaysWhenReleased)
{
    enum Hold
    {
        stopped,
        mutedByRecord,
        forceMuted,
        levelZero
    };
    for (const Hold hold : {stopped, mutedByRecord, forceMuted, levelZero})
    {
        auto desc = noiseDesc ("pink", 0.6f, 0.3f, 0.5f, hold == levelZero ? 0.0f : 1.0f);
        desc.muted = hold == mutedByRecord;
        NoiseRig rig (desc, 48000.0, 487);
        rig.context.playing = hold != stopped;
        // Applied a second time because the rig's constructor applies the description unmuted and
        // starts the transport.
        rig.node.applyModuleDesc (desc, hold == forceMuted);
        rig.render.noteOn (0, 60);
        EXPECT_EQ (measure::peakAll (rig.render.render (24000)), 0.0f) << hold;
        EXPECT_EQ (rig.node.getEnergy(), 0.0f) << hold;

        // Every hold is released the same way on the same node, which shows that the silence came
        // from the hold and not from a node that cannot sound.
        rig.context.playing = true;
        rig.node.applyModuleDesc (noiseDesc ("pink", 0.6f, 0.3f, 0.5f, 1.0f), false);
        const auto out = rig.render.render (24000);
        // Measured from sample 12000 on, which leaves the sound a quarter second to come up.
        EXPECT_GT (measure::rms (out, 0, 12000), 0.01f) << hold;
        EXPECT_GT (rig.node.getEnergy(), 0.0f) << hold; // the output stage ran as a source
    }
}

TEST (NoiseLab, EveryModeAtExtremeKnobsStaysCleanAndAllocatesNothing)
{
    for (const char* mode : {"pink", "rain", "crackle", "wind"})
        for (const float k : {0.0f, 1.0f})
        {
            auto desc = noiseDesc (mode, k, k, k, 1.0f);
            desc.sx = 0.8f; // through the spatial stage too
            NoiseRig rig (desc, 44100.0, 487);
            rig.context.spatialEnabled = true;
            rig.render.noteOn (100, 60); // MIDI is ignored
            // One block runs uncounted, and the note at sample 100 falls inside it, so the count
            // covers steady running only.
            rig.render.render (487);

            size_t allocations = 0;
            rig.render.beforeBlock = [] (int64_t) { startCountingAllocations(); };
            rig.render.afterBlock = [&] (int64_t, const juce::MidiBuffer&)
            { allocations += stopCountingAllocations(); };
            const auto out = rig.render.render (44100 * 2);
            const auto check = measure::checkSamples (out);
            EXPECT_TRUE (check.ok) << mode << " " << k << ": " << check.what << " at " << check.index;
            EXPECT_LT (measure::peakAll (out), 1.5f) << mode << " " << k;
            EXPECT_EQ (allocations, 0u) << mode << " " << k;
        }
}

TEST (NoiseLab, AtALowDeviceRateTheBrightestSettingStaysStable)
{
    // 10.7 kHz of cutoff is past Nyquist at 16 kHz; the filter must stay below it.
    NoiseRig rig (noiseDesc ("pink", 1.0f, 1.0f, 1.0f), 16000.0, 256);
    // Full colour gives 7520 Hz and full drift raises that by 1.42 to the 10.7 kHz above, against
    // a Nyquist of 8 kHz. An unstable filter would grow without limit and fail one of the two
    // checks.
    const auto out = rig.render.render (16000 * 4);
    const auto check = measure::checkSamples (out);
    EXPECT_TRUE (check.ok) << check.what;
    EXPECT_LT (measure::peakAll (out), 1.5f);
}
