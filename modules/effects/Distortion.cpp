/*
 * Shapes a stereo block through one of eight curves at four times the sample rate, and fades
 * between two copies of that process when the curve changes. DistortionEngine glides the knobs per
 * sample, delays the dry signal in a small ring, filters and boosts the input, splits it into four
 * oversampled values, shapes and recombines them, then removes the offset, filters and mixes.
 * DistortionState feeds knobs and mode to its current engine and, during a fade, also runs the
 * outgoing one on scratch copies. prepare() sizes that scratch space; without it a mode change
 * takes effect without a fade.
 */
#include "modules/effects/Distortion.h"

#include "engine/FastMath.h"

#include <algorithm>
#include <cmath>

namespace tolva::kavel
{

namespace
{
constexpr double piD = 3.141592653589793;
constexpr float sqrtTwo = 1.41421356f;

// Polyphase IIR half-band coefficients: 2x stage chains A and B, 4x stage chains C and D.
constexpr std::array<float, 4> chainA{0.036681503f, 0.274631768f, 0.561098695f, 0.769741833f};
constexpr std::array<float, 4> chainB{0.136547625f, 0.423138618f, 0.677540064f, 0.839889646f};
constexpr std::array<float, 2> chainC{0.077115081f, 0.482070625f};
constexpr std::array<float, 2> chainD{0.265968531f, 0.665104151f};

// Runs first-order allpass sections in series, each feeding the next. Every section has gain 1 at
// all frequencies and only shifts phase; the half-band filtering comes from adding two such
// chains. s holds one path's memory and must see that path's samples in time order.
template <size_t N> float allpassChain (float u, const std::array<float, N>& c, std::array<float, N>& s) noexcept
{
    for (size_t k = 0; k < N; ++k)
    {
        const float y = c[k] * u + s[k];
        s[k] = u - c[k] * y;
        u = y;
    }
    return u;
}

/** One-pole coefficient w / (w + 1) of a corner at a rate. */
float onePole (double hz, double rate) noexcept
{
    const double w = 2.0 * piD * hz / rate;
    return (float) (w / (w + 1.0));
}

/** Zero-delay state-variable filter step; returns band and low through the references. */
void svf (float x, float g, float k, float& s1, float& s2, float& band, float& low) noexcept
{
    // Solves the filter's feedback loop in closed form, so no one-sample delay sits inside it. The
    // results satisfy high = x - k * band - low, which callers can use to get the high-pass.
    const float high = (x - (k + g) * s1 - s2) / (1.0f + g * (g + k));
    band = g * high + s1;
    s1 = g * high + band;
    low = g * band + s2;
    s2 = g * band + low;
}

/** Soft knee: linear up to t, then a tanh approach to 1. */
float knee (float v, float t) noexcept
{
    const float a = std::abs (v);
    if (a <= t)
        return v;
    // At |v| = t the slope is still 1, so the curve has no corner. With t 0.58, an input of 1
    // gives 0.58 + 0.42 * tanh (1), about 0.90.
    const float shaped = t + (1.0f - t) * fastmath::fastTanh ((a - t) / std::max (1.0f - t, 0.05f));
    return v < 0.0f ? -shaped : shaped;
}

// F multiplies the signal before the curve, E scales it afterwards, and P0 is a mid boost present
// even at punch 0. E falls as F rises, to hold the loudness back: the default curve goes from 1
// and 1 at drive 0 to 15 and 0.65 at drive 1.
struct ModeGains
{
    float F, E, P0;
};

ModeGains modeGains (int mode, float q) noexcept
{
    switch (mode)
    {
    case DistortionEngine::tape:
        return {11.0f * std::pow (q, 1.35f) + 1.0f, 1.0f / (0.45f * std::pow (q, 0.9f) + 1.0f), 0.0f};
    case DistortionEngine::overdrive:
        return {24.0f * std::pow (q, 1.55f) + 1.2f, 1.0f / (0.62f * std::pow (q, 0.85f) + 1.0f), 0.55f};
    case DistortionEngine::diode:
        return {28.0f * std::pow (q, 1.5f) + 1.15f, 1.0f / (0.68f * std::pow (q, 0.82f) + 1.0f), 0.0f};
    case DistortionEngine::fuzz:
        return {56.0f * std::pow (q, 1.6f) + 1.8f, 0.86f / (0.55f * std::pow (q, 0.75f) + 1.0f), 0.0f};
    case DistortionEngine::fold:
        return {9.5f * std::pow (q, 1.35f) + 1.0f, 0.92f / (0.35f * q + 1.0f), 0.0f};
    case DistortionEngine::rectify:
        return {18.0f * std::pow (q, 1.45f) + 1.2f, 0.94f / (0.52f * q + 1.0f), 0.0f};
    case DistortionEngine::scream:
        return {34.0f * std::pow (q, 1.55f) + 1.6f, 0.84f / (0.58f * q + 1.0f), 0.0f};
    default:
        return {14.0f * std::pow (q, 1.45f) + 1.0f, 1.0f / (0.55f * std::pow (q, 0.95f) + 1.0f), 0.0f};
    }
}

struct ShaperCoefficients
{
    float screamLow, screamBand, tape;
};
} // namespace

void DistortionEngine::reset() noexcept
{
    channels = {};
    ringIndex = 0;
    envelope = 0.0f;
    smoothed = {};
    smoothedReady = false;
}

void DistortionEngine::process (float* left, float* right, int n, const std::array<float, numKnobs>& knobsIn, int mode,
                                double sampleRate) noexcept
{
    std::array<float, numKnobs> knobs{};
    // The clamp protects the powers of drive further down, which would give NaN for a negative
    // base.
    for (size_t k = 0; k < (size_t) numKnobs; ++k)
        knobs[k] = std::clamp (knobsIn[k], 0.0f, 1.0f);
    if (!smoothedReady)
    {
        smoothed = knobs;
        smoothedReady = true;
    }

    const double R = sampleRate;
    const double S = std::max (R, 1000.0);
    const double overRate = std::max (1000.0, 4.0 * R);
    const float subCoef = onePole (165.0, S);
    const float dcCoef = (float) (1.0 - 2.0 * piD * 18.0 / R);
    const float attack = onePole (45.0, S), release = onePole (4.5, S);
    const ShaperCoefficients shaper{onePole (190.0, overRate), onePole (5200.0, overRate), onePole (9500.0, overRate)};
    const float punchG = (float) std::tan (std::min (2.0 * piD * 980.0 / R, 2.8) / 2.0);
    const float punchK = 1.15f;

    // Both the gliding value and its target are tested, so the filter stays on while the knob
    // glides down to zero and starts in the block where it leaves it.
    const bool lowcutOn = smoothed[lowcutKnob] > 0.015f || knobs[lowcutKnob] > 0.015f;
    // From 20 Hz to 480 Hz, 98 Hz at half travel. The cap keeps the tan argument below pi / 2,
    // where it would jump to negative values.
    const double cutCorner = std::min (20.0 * std::pow (24.0, (double) smoothed[lowcutKnob]), 0.42 * R);
    const float cutG = (float) std::tan (piD * cutCorner / R);
    const double toneCorner = std::min (320.0 * std::pow (57.8125, (double) smoothed[toneKnob]), 0.46 * R);
    const float toneCoef = onePole (toneCorner, S);
    const bool toneBypass = smoothed[toneKnob] >= 0.985f && knobs[toneKnob] >= 0.985f;

    const int m = std::clamp (mode, 0, numModes - 1);
    const ModeGains gains = modeGains (m, smoothed[driveKnob]);

    // Called four times per sample and channel with the driven signal a and the bias b in -1..1.
    // The calls must follow time order, as tape and scream keep memory in ch.
    const auto shape = [&] (float a, float b, float envelopeLevel, float driveNow, Channel& ch) noexcept -> float
    {
        switch (m)
        {
        case tape:
        {
            const float z = fastmath::atanInline ((0.35f * b + a) * 1.45f) * (2.0f / fx::pi);
            const float o = std::min (0.38f * std::abs (z), 0.45f);
            fx::smoothToward (ch.tapeMemory, z, shaper.tape);
            return (1.0f - o) * z + o * ch.tapeMemory;
        }
        case overdrive:
        {
            const float z = a + 0.42f * b;
            return z >= 0.0f ? 0.94f * fastmath::fastTanh (1.35f * z) : 1.06f * fastmath::fastTanh (0.88f * z);
        }
        case diode:
        {
            const float z = a + 0.48f * b;
            return z >= 0.0f ? knee (1.15f * z, 0.58f) : knee (0.96f * z, 0.68f);
        }
        case fuzz:
        {
            float z = a + 0.72f * b;
            // Bias away from the centre opens a dead zone around zero. With b 0.5 it is 0.12 wide
            // on each side, and z 0.06 shrinks to a quarter, 0.015; at the edge the factor is 1,
            // so nothing jumps.
            const float g = 0.24f * std::abs (b);
            if (g > 0.01f && std::abs (z) < g)
            {
                const float r = std::abs (z) / g;
                z = r * r * z;
            }
            return knee (1.35f * fastmath::fastTanh (2.2f * z), 0.42f);
        }
        case fold:
        {
            const float l = a + 0.65f * b;
            // Sines in turns: sin (l pi / 2) is a quarter turn per unit of l.
            const float o = fastmath::sinTurns (0.25 * (double) l);
            const float u = 0.55f * std::min (0.22f * std::abs (l), 1.0f);
            const float folded = fastmath::sinTurns ((double) (2.35f * o + 0.45f * l) * (1.0 / (2.0 * piD)));
            return fastmath::fastTanh ((u * folded + (1.0f - u) * o) * 1.15f);
        }
        case rectify:
        {
            const float z = a + 0.4f * b;
            const float u = std::clamp (b + 0.4f, -0.5f, 1.0f) * 0.45f + 0.5f;
            const float r = (std::sqrt (z * z + 0.012f) - 0.1095445f) * 1.65f - 0.35f;
            return fastmath::fastTanh ((r * u + fastmath::fastTanh (z) * (1.0f - 0.45f * u)) * 1.18f);
        }
        case scream:
        {
            const float z = fastmath::fastTanh (0.65f * a + 0.38f * b);
            fx::smoothToward (ch.screamLow, z, shaper.screamLow);
            fx::smoothToward (ch.screamBand, z - ch.screamLow, shaper.screamBand);
            return knee ((std::min (0.14f * driveNow, 6.0f) + 2.6f) * ch.screamBand - 0.28f * b, 0.5f);
        }
        default:
        {
            const float z = a + 0.55f * b - 0.12f * envelopeLevel;
            return z >= 0.0f ? fastmath::fastTanh (1.05f * z) : z / (0.78f * std::abs (z) + 1.0f);
        }
        }
    };

    float* io[2] = {left, right};
    float lastMix = -1.0f, dryGain = 1.0f, wetGain = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        for (size_t k = 0; k < (size_t) numKnobs; ++k)
            smoothed[k] += (knobs[k] - smoothed[k]) * 0.0045f;

        const float in[2] = {left[i], right[i]};
        float dry[2];
        // This runs even when the sample is passed through below, so the dry tap is ready once the
        // mix rises. The mask wraps negative positions: index 1 minus 3 is -2, which becomes 14;
        // it needs a ring of 16.
        for (size_t c = 0; c < 2; ++c)
        {
            channels[c].ring[(size_t) ringIndex] = in[c];
            dry[c] = channels[c].ring[(size_t) ((ringIndex - dryDelay) & 15)];
        }
        ringIndex = (ringIndex + 1) & 15;

        const float mix = smoothed[mixKnob];
        if (mix <= 0.0005f)
            continue; // the input passes unchanged

        const float peak = std::max (std::abs (in[0]), std::abs (in[1]));
        fx::smoothToward (envelope, peak, peak > envelope ? attack : release);
        const float env = std::min (envelope, 1.5f);

        const float punch = smoothed[punchKnob];
        // Loud passages get less drive: at punch 1 and envelope 1 the gain is divided by 1.48.
        const float driveNow = gains.F / (punch * 0.48f * env + 1.0f);
        const float bias = (smoothed[biasKnob] - 0.5f) * 2.0f;
        const float lowcut = smoothed[lowcutKnob], tone = smoothed[toneKnob], sub = smoothed[subKnob];

        if (mix != lastMix)
        {
            lastMix = mix;
            // The mix glides sample by sample: its gains from the inline sine (a quarter turn across).
            dryGain = mix >= 0.998f ? 0.0f : fastmath::cosTurns (0.25 * (double) mix);
            wetGain = mix >= 0.998f ? 1.0f : fastmath::sinTurns (0.25 * (double) mix);
        }

        for (size_t c = 0; c < 2; ++c)
        {
            Channel& ch = channels[c];
            float x = in[c];

            // Taken before the low-cut, so the sub blend can restore lows that filter removes.
            fx::smoothToward (ch.sub1, x, subCoef);
            fx::smoothToward (ch.sub2, ch.sub1, subCoef);
            const float subSource = ch.sub2;

            if (lowcutOn)
            {
                float band, low;
                svf (x, cutG, sqrtTwo, ch.cut1, ch.cut2, band, low);
                const float high = x - sqrtTwo * band - low;
                x += (high - x) * std::min (lowcut / 0.06f, 1.0f);
            }

            float band, low;
            svf (x, punchG, punchK, ch.punch1, ch.punch2, band, low);
            const float u = x + (punch * 1.45f + gains.P0) * band;

            const float a = allpassChain (u, chainA, ch.upA), b = allpassChain (u, chainB, ch.upB);
            // a and b are successive samples at twice the rate and share the states upC and upD,
            // so a must pass first. The braces guarantee left-to-right evaluation.
            const float over[4] = {allpassChain (a, chainC, ch.upC), allpassChain (a, chainD, ch.upD),
                                   allpassChain (b, chainC, ch.upC), allpassChain (b, chainD, ch.upD)};
            float shaped[4];
            for (size_t k = 0; k < 4; ++k)
                shaped[k] = shape (over[k] * driveNow, bias, env, driveNow, ch);
            // The chains swap places on the way down, so both halves of a pair have passed through
            // the same two chains and line up again. The 0.5 turns their sum into an average,
            // which keeps a steady level unchanged.
            const float half0 =
                0.5f * (allpassChain (shaped[0], chainD, ch.downD) + allpassChain (shaped[1], chainC, ch.downC));
            const float half1 =
                0.5f * (allpassChain (shaped[2], chainD, ch.downD) + allpassChain (shaped[3], chainC, ch.downC));
            const float d = 0.5f * (allpassChain (half0, chainB, ch.downB) + allpassChain (half1, chainA, ch.downA));

            // The offset that bias and lopsided curves create is removed here. dcOut is stored
            // before E is applied, so the filter's memory does not depend on the output gain.
            float out = d - ch.dcIn + dcCoef * ch.dcOut;
            ch.dcIn = d;
            ch.dcOut = out;
            out *= gains.E;

            fx::smoothToward (ch.tone1, out, toneCoef);
            fx::smoothToward (ch.tone2, ch.tone1, toneCoef);
            // The two stages above run even when bypassed, so their memory is current when the
            // filter returns. Between tone 0.94 and 0.985 the unfiltered signal fades in; 0.9625
            // gives half.
            if (!toneBypass)
                out = ch.tone2 + (out - ch.tone2) * std::clamp ((tone - 0.94f) / 0.045f, 0.0f, 1.0f);

            if (sub > 0.002f)
                out += sub * 0.95f * subSource;

            // 0.85 times 1.1765 is 1, so quiet signals keep their level while peaks flatten out
            // towards 1.18.
            const float wet = fastmath::fastTanh (out * 0.85f) * 1.1765f;
            io[c][i] = wetGain * wet + dryGain * dry[c];
        }
    }
}

//==============================================================================
// Node state: two engines and the character crossfade

void DistortionState::prepare (double sampleRate, int maxBlockSize)
{
    rate = sampleRate > 8000.0 ? sampleRate : 48000.0;
    for (auto& engine : engines)
        engine.reset();
    const auto scratch = (size_t) std::max (512, 2 * std::max (0, maxBlockSize));
    scratchL.assign (scratch, 0.0f);
    scratchR.assign (scratch, 0.0f);
    current = 0;
    mode = 0;
    initialised = false;
    fading = false;
    prepared = true;
}

void DistortionState::processDistortion (float* left, float* right, int n, const EffectInputs& in) noexcept
{
    if (n <= 0)
        return;
    if (!prepared) // the node never prepared this state: take its rate, crossfade without scratch
        rate = in.sampleRate > 8000.0 ? in.sampleRate : 48000.0;

    std::array<float, DistortionEngine::numKnobs> knobs{};
    for (size_t k = 0; k < knobs.size(); ++k)
        knobs[k] = in.knob ((int) k);
    const int newMode = std::clamp (in.subMode, 0, DistortionEngine::numModes - 1);

    if (!initialised)
    {
        current = 0;
        mode = newMode;
        initialised = true;
    }
    if (newMode != mode)
    {
        // A change this short keeps the current engine and its filter memory and only swaps the
        // curve.
        if (in.transitionMs <= 0.5f)
        {
            fading = false;
        }
        else
        {
            outgoing = current;
            outgoingMode = mode;
            current = 1 - current;
            engines[(size_t) current].reset();
            fadePos = 0.0f;
            fadeLength = std::max (256.0f, (float) (in.transitionMs * rate * 0.001));
            fading = true;
        }
        mode = newMode;
    }

    auto& engine = engines[(size_t) current];
    if (!fading || (int) scratchL.size() < n)
    {
        engine.process (left, right, n, knobs, mode, rate);
        return;
    }

    // The copies must be made first, because the engine below overwrites left and right.
    std::copy (left, left + n, scratchL.begin());
    std::copy (right, right + n, scratchR.begin());
    engines[(size_t) outgoing].process (scratchL.data(), scratchR.data(), n, knobs, outgoingMode, rate);
    engine.process (left, right, n, knobs, mode, rate);
    for (int i = 0; i < n; ++i)
    {
        // Equal-power fade: halfway both gains are 0.707. The min holds the new engine at full
        // level if the fade ends inside the block.
        const double turns = 0.25 * (double) std::min (fadePos / fadeLength, 1.0f);
        const float fadeOut = fastmath::cosTurns (turns), fadeIn = fastmath::sinTurns (turns);
        left[i] = fadeOut * scratchL[(size_t) i] + fadeIn * left[i];
        right[i] = fadeOut * scratchR[(size_t) i] + fadeIn * right[i];
        fadePos += 1.0f;
    }
    if (fadePos >= fadeLength)
        fading = false;
}

} // namespace tolva::kavel
