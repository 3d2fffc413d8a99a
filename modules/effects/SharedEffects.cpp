/*
 * Ten stereo effects that work in place on a block, all kept in one state object. Each process
 * routine turns the knobs into constants once, then walks the samples with filters, envelopes,
 * phases and ring lines that carry over to the next block. Crystals and bloom hand their constants
 * to runCrossedGrainLines, bounce has a loop of its own, and all three close a sample with
 * finishMainLineSample, which moves the shared write position. prepare() sizes the lines and
 * clears the state; the four routines that index lines check for that first, while the others can
 * run on the default rate.
 */
#include "modules/effects/SharedEffects.h"

#include "engine/FastMath.h"

#include "engine/KavelNodeBase.h"

#include <algorithm>
#include <cmath>

namespace tolva::kavel
{

namespace
{
constexpr double piD = 3.141592653589793;

// One-pole coefficient for a corner in hertz: the share of the remaining gap closed per sample. At
// 48000 and 260 Hz the exponent is -0.0340, which gives about 0.0335.
float cornerCoefficient (double rate, double hz) noexcept
{
    return (float) (1.0 - std::exp (-2.0 * piD * hz / rate));
}

// The same coefficient from a time constant: after `seconds` about 63 percent of a step is
// covered. 4 ms at 48000 is 192 samples, so the result is about 0.0052. The time must be above
// zero; callers pass fixed times or add a floor to the knob's.
float timeCoefficient (double rate, double seconds) noexcept
{
    return (float) (1.0 - std::exp (-1.0 / (rate * seconds)));
}

/** Dry cos(D pi/2), 0 at 0.999 or more; wet sin(D pi/2) × wetScale. */
fx::MixGains delayMix (float mix, float wetScale) noexcept
{
    // A mix of 0.5 with a wet scale of 1.15 gives dry 0.707 and wet 0.813.
    fx::MixGains g{std::cos (mix * fx::halfPi), std::sin (mix * fx::halfPi) * wetScale};
    // The cosine still leaves about 0.0016 at 0.999 and does not round to exactly zero at 1, so
    // the dry path is cut by hand.
    if (mix >= 0.999f)
        g.dry = 0.0f;
    return g;
}

/** Two crossfaded grains of a line, at delays offset + span × phase-derived positions. */
float grainPair (const std::vector<float>& line, int index, float offset, float span, double phase,
                 bool forward) noexcept
{
    const float p = (float) phase;
    // The second grain runs half a cycle away from the first, wrapped back into 0..1.
    const float q = (float) (phase < 0.5 ? phase + 0.5 : phase - 0.5);
    // A raised cosine that is 0 at phase 0 and 1 at phase 0.5. Each grain therefore has no weight
    // at the moment its own position wraps, which hides the jump, and the two weights sum to 1.
    const float w = 0.5f - 0.5f * fastmath::cosTurns (phase);
    const int len = (int) line.size();
    // Forward grains shrink the delay, so they read faster than the line is written, at 1 + span ×
    // step. The others grow it and read at 1 - span × step, which is backwards once the product
    // exceeds 1.
    const float d1 = forward ? offset + (1.0f - p) * span : offset + p * span;
    const float d2 = forward ? offset + (1.0f - q) * span : offset + q * span;
    return w * fx::readFractional (line.data(), len, index, d1)
           + (1.0f - w) * fx::readFractional (line.data(), len, index, d2);
}
} // namespace

SharedEffectState::SharedEffectState()
{
    // Gives the filters their state even if prepare() is not called, because the equaliser routine
    // does no preparation of its own.
    resetEqualiser();
}

// Allocates, so it must not run alongside processing. The block size is ignored, since no buffer
// here depends on it.
void SharedEffectState::prepare (double sampleRate, int)
{
    rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    // 2.5 seconds is 120000 samples at 48000. The longest delay asked of it is 1.4 seconds, from
    // crystals.
    mainL.assign ((size_t) std::max (4096, (int) (2.5 * rate)), 0.0f);
    mainR.assign (mainL.size(), 0.0f);
    captureLength = std::max (4096, (int) (1.2 * rate));
    captureL.assign ((size_t) captureLength, 0.0f);
    captureR.assign ((size_t) captureLength, 0.0f);

    writeIndex = captureIndex = readIndex = 0;
    sliceCounter = 0.0;
    repeating = false;
    toneL = toneR = 0.0f;
    grainPhase = {};
    duskFast = duskSlow = duskLowL = duskLowR = 0.0f;
    duskGain = 1.0f;
    prismPhase = 0.0;
    prismStages = {};
    prismFeedback = {};
    abyssLow = abyssPrevious = abyssEnvelope = abyssSub = {};
    // The flip is toggled by changing its sign, so it has to start at a non-zero value.
    abyssFlip = {1.0f, 1.0f};
    compEnvelope = compMeterDb = 0.0f;
    utilityLowL = utilityLowR = 0.0f;
    resetEqualiser();
}

// Called first by the routines that index the main or capture lines, which are empty until sized.
// It allocates, so calling prepare() beforehand keeps that off the audio thread. The capture lines
// are sized in the same call, so testing the main line covers them too.
void SharedEffectState::prepareLazily (const EffectInputs& in)
{
    if (!isPrepared()) // only when the node never prepared this state
        prepare (in.sampleRate, 0);
}

void SharedEffectState::resetEqualiser()
{
    // Second-order pass-through coefficients size each filter's state here, so that later
    // coefficient updates on the audio thread keep the order and allocate nothing.
    const std::array<float, 6> passThrough{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    for (auto& side : eqFilters)
        for (auto& filter : side)
        {
            *filter.coefficients = passThrough;
            filter.reset();
        }
    // No knob from 0 to 1 is within 0.004 of -1, so the next equaliser block recomputes its
    // coefficients.
    eqLastKnobs = {-1.0f, -1.0f, -1.0f, -1.0f};
}

// The last step of a sample: every read and write at the current position has to be done, since
// the position advances here. The dry pair comes by value because the outputs refer to the same
// buffer slots. Bounce also uses the tone pair as its feedback signal.
void SharedEffectState::finishMainLineSample (float& outL, float& outR, float xL, float xR, float wetL, float wetR,
                                              float k, const fx::MixGains& mix) noexcept
{
    if (++writeIndex >= (int) mainL.size())
        writeIndex = 0;
    fx::smoothToward (toneL, wetL, k);
    fx::smoothToward (toneR, wetR, k);
    outL = mix.dry * xL + mix.wet * toneL;
    outR = mix.dry * xR + mix.wet * toneR;
}

// The order inside a sample matters. Both taps are read first because each line's input needs the
// other line's tap, then both lines are written, then the grains are read. `step` is in grain
// cycles per sample, and the caller must keep offset + span inside the line.
template <typename Wet>
void SharedEffectState::runCrossedGrainLines (float* left, float* right, int n, std::array<float, 2> tap,
                                              std::array<float, 2> offset, std::array<float, 2> span,
                                              std::array<double, 2> step, bool forward, float feedback, float k,
                                              const fx::MixGains& mix, Wet wet) noexcept
{
    const int len = (int) mainL.size();
    for (int i = 0; i < n; ++i)
    {
        const float xL = left[i], xR = right[i];
        const float readL = fx::readFractional (mainL.data(), len, writeIndex, tap[0]);
        const float readR = fx::readFractional (mainR.data(), len, writeIndex, tap[1]);
        // The tanh limits what is stored, so the crossed feedback cannot build up without bound.
        mainL[(size_t) writeIndex] = fastmath::fastTanh (feedback * readR + xL);
        mainR[(size_t) writeIndex] = fastmath::fastTanh (feedback * readL + xR);
        grainPhase[0] = fastmath::advancePhase (grainPhase[0], step[0]);
        grainPhase[1] = fastmath::advancePhase (grainPhase[1], step[1]);
        // Read after the write because crystals uses an offset of 0, where a grain starts at the
        // sample just stored.
        const float grainL = grainPair (mainL, writeIndex, offset[0], span[0], grainPhase[0], forward);
        const float grainR = grainPair (mainR, writeIndex, offset[1], span[1], grainPhase[1], forward);
        finishMainLineSample (left[i], right[i], xL, xR, wet (grainL, readL), wet (grainR, readR), k, mix);
    }
}

//==============================================================================
// Crystals: two reversed grain delays crossing feedback between the channels.

void SharedEffectState::processCrystals (float* left, float* right, int n, const EffectInputs& in) noexcept
{
    prepareLazily (in);
    const float A = in.knob (0), B = in.knob (1), C = in.knob (2), D = in.knob (3);
    const int len = (int) mainL.size();

    // Synced, the time is a number of beats held to 0.08..1.4 seconds. Free, it runs from 0.12 to
    // 0.84 seconds: a knob at 0.5 gives 0.48 seconds, or 23040 samples at 48000.
    const double seconds =
        in.synced ? std::clamp (rateFromKnob (A) * fx::secondsPerBeat (in.bpm), 0.08, 1.4) : (double) A * 0.72 + 0.12;
    float grainL = (float) (seconds * rate);
    // The upper limit keeps the tap and the far end of the grain, both one grain back, within the
    // line.
    grainL = grainL < 1024.0f ? 1024.0f : std::min (grainL, (float) (len - 256));
    // A right grain of three quarters the length, 17280 samples against 23040, keeps the two
    // channels' repeats apart.
    const float grainR = 0.75f * grainL;

    const float f = std::clamp (B * 0.68f, 0.0f, 0.74f);
    // The squared knob gives finer control at the dark end: 0 gives 0.08, 0.5 gives 0.295 and 1
    // gives 0.94.
    const float k = std::clamp (C * C * 0.86f + 0.08f, 0.06f, 0.94f);
    const auto mix = delayMix (D, 1.15f);

    // Samples of delay added per sample played. At 2 the read moves at 1 - 2 = -1, backwards at
    // the original speed; at 3 it moves at -2, backwards at twice the speed.
    float speedL = 2.0f, speedR = 2.0f;
    if (in.subMode == crystalsFifth)
        speedL = speedR = 3.0f;
    else if (in.subMode == crystalsDual)
        speedR = 3.0f;
    const double stepL = speedL / grainL, stepR = speedR / grainR;

    // Each line is read one grain back and the grains play backwards from the write position.
    runCrossedGrainLines (left, right, n, {grainL, grainR}, {0.0f, 0.0f}, {grainL, grainR}, {stepL, stepR}, false, f, k,
                          mix, [] (float grain, float) { return grain; });
}

//==============================================================================
// Bloom: cross-fed delay taps with an octave-up grain shifter on each line.

void SharedEffectState::processBloom (float* left, float* right, int n, const EffectInputs& in) noexcept
{
    prepareLazily (in);
    const float A = in.knob (0), B = in.knob (1), C = in.knob (2), D = in.knob (3);
    const int len = (int) mainL.size();

    float base = (A * 0.68f + 0.18f) * (float) rate;
    // The farthest grain read is the right tap plus one grain, which equals the base, so limiting
    // the base keeps every read inside the line.
    base = base < 2048.0f ? 2048.0f : std::min (base, (float) (len - 512));
    // A base of 24960 samples puts the taps at 8319 and 12480, so the sides echo at different
    // times.
    const float tapL = base * 0.3333f, tapR = base * 0.5f;
    const float grain = std::max (base * 0.5f, 512.0f);
    // One grain per grain length shortens the delay by a sample per sample. The read runs at twice
    // the speed, an octave up.
    const double step = 1.0 / grain;

    // Runs from 0.14 to 0.68, so some feedback remains with the knob at zero.
    const float f = std::clamp (B * 0.54f + 0.14f, 0.0f, 0.72f);
    // Turned the other way round from crystals: a higher knob gives a smaller coefficient and a
    // darker tone.
    const float k = std::clamp (1.0f - C * 0.86f, 0.05f, 0.9f);
    const auto mix = delayMix (D, 1.15f);

    runCrossedGrainLines (left, right, n, {tapL, tapR}, {tapL, tapR}, {grain, grain}, {step, step}, true, f, k, mix,
                          [] (float shifted, float tap) { return shifted * 0.65f + tap * 0.45f; });
}

//==============================================================================
// Dusk: a gain that dips when the fast envelope jumps above the slow one, then a warm low-pass.

void SharedEffectState::processDusk (float* left, float* right, int n, const EffectInputs& in) noexcept
{
    const float A = in.knob (0), B = in.knob (1), C = in.knob (2), D = in.knob (3);
    const float g = timeCoefficient (rate, A * 1.35 + 0.08);
    const float h = timeCoefficient (rate, 0.004);
    const float sens = B * 5.0f + 1.2f;
    const float m = std::clamp (0.92f - C * 0.82f, 0.05f, 0.92f);

    for (int i = 0; i < n; ++i)
    {
        const float xL = left[i], xR = right[i];
        const float p = std::max (std::abs (xL), std::abs (xR));
        // Rises with the 4 ms time constant and falls four times as fast as the slow envelope
        // rises.
        fx::smoothToward (duskFast, p, p > duskFast ? h : 4.0f * g);
        // The slow envelope follows the fast one, not the raw peak: on a steady tone both settle at
        // the same level and the gain returns to 1; only a rise above the slow level dips it.
        fx::smoothToward (duskSlow, duskFast, duskFast > duskSlow ? g : 0.6f * g);
        // The first 15 percent above the slow level is ignored. With fast 0.5, slow 0.2 and the
        // knob at 0.5, the excess is 0.27, times 3.7 and 14 is about 14, so the target gain is
        // about 0.067.
        const float target = 1.0f / (std::max (duskFast - 1.15f * duskSlow, 0.0f) * sens * 14.0f + 1.0f);
        // Dips quickly and recovers at the slow rate. One gain serves both channels, so the stereo
        // balance holds.
        fx::smoothToward (duskGain, target, duskGain > target ? 2.0f * h : g);
        fx::smoothToward (duskLowL, duskGain * xL, m);
        fx::smoothToward (duskLowR, duskGain * xR, m);
        left[i] = (1.0f - D) * xL + D * duskLowL;
        right[i] = (1.0f - D) * xR + D * duskLowR;
    }
}

//==============================================================================
// Prism: six first-order allpass stages swept in quadrature, with feedback around the chain.

void SharedEffectState::processPrism (float* left, float* right, int n, const EffectInputs& in) noexcept
{
    const float A = in.knob (0), B = in.knob (1), C = in.knob (2), D = in.knob (3);
    // Synced, one sweep lasts the chosen number of beats, no shorter than 0.08 seconds. Free, the
    // squared knob gives 1.33 Hz at 0.5.
    const double hz =
        in.synced ? 1.0 / std::max (rateFromKnob (A) * fx::secondsPerBeat (in.bpm), 0.08) : (double) A * A * 5.0 + 0.08;
    const float k = std::clamp (C * 0.78f, -0.82f, 0.82f);
    // The notches come from adding shifted and unshifted sound, so the dry part stays at half even
    // when fully mixed.
    const float dry = 1.0f - D * 0.5f, wet = D * 0.85f;
    const float sr = (float) rate;

    float* channels[2] = {left, right};
    for (int i = 0; i < n; ++i)
    {
        prismPhase = fastmath::advancePhase (prismPhase, hz / rate);
        // Sine on the left and cosine on the right put the sweeps a quarter cycle apart.
        const float lfo[2] = {fastmath::sinTurns (prismPhase), fastmath::cosTurns (prismPhase)};
        for (size_t ch = 0; ch < 2; ++ch)
        {
            // 16^e as e^(e ln 16), and the stage coefficient (1 - tan w) / (1 + tan w) from w's sine
            // and cosine: inline, where the library's pow and tan were most of the effect's time.
            const float sweep =
                220.0f * fastmath::expInline (((lfo[ch] * 0.5f + 0.5f) * B * 0.85f + 0.15f) * 2.77258872f);
            // The cap keeps w at 0.21 of a turn or less, short of the quarter turn where the
            // tangent blows up.
            const double turns = 0.5 * std::min (sweep / sr, 0.42f); // w / 2 pi
            const float sw = fastmath::sinTurns (turns), cw = fastmath::cosTurns (turns);
            const float c = (cw - sw) / (cw + sw);
            const float x = channels[ch][i];
            float u = fastmath::fastTanh (k * prismFeedback[ch] + x);
            for (auto& s : prismStages[ch])
            {
                // The output uses the stage's old state, so it has to come before the state is
                // updated. The stage changes phase and leaves the level of every frequency alone.
                const float y = s - c * u;
                s = c * y + u;
                u = y;
            }
            prismFeedback[ch] = u;
            channels[ch][i] = dry * x + wet * u;
        }
    }
}

//==============================================================================
// Bounce: six taps that alternate sides and come closer together, each softer.

void SharedEffectState::processBounce (float* left, float* right, int n, const EffectInputs& in) noexcept
{
    prepareLazily (in);
    // Each gap is about 0.72 of the one before: 0.21, 0.15, 0.108 and so on. The times are scaled
    // by 0.45 to 2, which puts the last tap at 1.284 seconds at most.
    static constexpr std::array<float, 6> tapTime{0.21f, 0.36f, 0.468f, 0.546f, 0.602f, 0.642f};
    static constexpr std::array<float, 6> tapGain{0.74f, 0.6f, 0.48f, 0.38f, 0.29f, 0.22f};

    const float A = in.knob (0), B = in.knob (1), C = in.knob (2), D = in.knob (3);
    const int len = (int) mainL.size();
    const float u = A * 1.55f + 0.45f;
    const float t = B * 0.55f + 0.45f;
    const float f = std::clamp (B * 0.55f, 0.0f, 0.62f);
    const float k = std::clamp (C * C * 0.86f + 0.08f, 0.06f, 0.94f);
    const auto mix = delayMix (D, 1.1f);

    std::array<float, 6> delay{}, gain{};
    for (size_t tap = 0; tap < 6; ++tap)
    {
        delay[tap] = std::min (u * tapTime[tap] * (float) rate, (float) (len - 16));
        gain[tap] = t * tapGain[tap];
    }

    for (int i = 0; i < n; ++i)
    {
        const float xL = left[i], xR = right[i];
        // The feedback is the previous sample's smoothed tap sum, crossed to the other side, so
        // each round of bounces swaps channels and gets duller.
        mainL[(size_t) writeIndex] = fastmath::fastTanh (xL + f * toneR);
        mainR[(size_t) writeIndex] = fastmath::fastTanh (xR + f * toneL);
        float sumL = 0.0f, sumR = 0.0f;
        for (size_t tap = 0; tap < 6; tap += 2)
        {
            sumL += gain[tap] * fx::readFractional (mainL.data(), len, writeIndex, delay[tap]);
            sumR += gain[tap + 1] * fx::readFractional (mainR.data(), len, writeIndex, delay[tap + 1]);
        }
        finishMainLineSample (left[i], right[i], xL, xR, sumL, sumR, k, mix);
    }
}

//==============================================================================
// Stutter: at every slice boundary a random draw decides whether the last slice repeats.

void SharedEffectState::processStutter (float* left, float* right, int n, const EffectInputs& in) noexcept
{
    prepareLazily (in);
    static constexpr std::array<double, 5> syncedBeats{0.0625, 0.125, 0.25, 0.375, 0.5};
    const float A = in.knob (0), B = in.knob (1), C = in.knob (2), D = in.knob (3);

    // Five equal knob zones; the clamp puts a knob of exactly 1 into the last. 0.5 gives index 2,
    // a quarter beat.
    const int index = std::clamp ((int) std::floor (5.0f * A), 0, 4);
    const double seconds =
        in.synced ? fx::secondsPerBeat (in.bpm) * syncedBeats[(size_t) index] : (double) A * 0.24 + 0.025;
    // The slice must fit the capture line. Free timing at 0.5 gives 0.145 seconds, 6960 samples at
    // 48000.
    int l = (int) (seconds * rate);
    l = l < 256 ? 256 : std::min (l, captureLength - 16);
    const float edge = C * 320.0f + 24.0f;

    for (int i = 0; i < n; ++i)
    {
        const float xL = left[i], xR = right[i];
        // Recording stops during a repeat, so the slice being played is not overwritten.
        if (!repeating)
        {
            // The slice may have become shorter since the last block, leaving the index past its
            // end.
            captureIndex %= l;
            captureL[(size_t) captureIndex] = xL;
            captureR[(size_t) captureIndex] = xR;
            captureIndex = (captureIndex + 1) % l;
        }
        sliceCounter += 1.0;
        if (sliceCounter >= (double) l)
        {
            sliceCounter = 0.0;
            // At 0.04 or below no number is drawn and nothing repeats. The draw is below 1, so a
            // full knob repeats every time. Each boundary draws again, so a held slice can last
            // over several.
            if (B > 0.04f && random.nextFloat() < B)
            {
                repeating = true;
                readIndex = in.subMode == stutterReverse ? l - 1 : 0;
            }
            else
            {
                repeating = false;
            }
        }

        float wetL = xL, wetR = xR;
        if (repeating)
        {
            // A slice length changed during a repeat can leave the read position out of range.
            const int at = std::clamp (readIndex, 0, l - 1);
            if (in.subMode == stutterChop)
            {
                // Chop leaves the captured slice alone and gates the live input: full for the
                // first half, 0.05 for the second.
                const float gateGain = at < l / 2 ? 1.0f : 0.05f;
                wetL = gateGain * xL;
                wetR = gateGain * xR;
                if (++readIndex >= l)
                    readIndex = 0;
            }
            else
            {
                // Fades both ends of the slice to zero so that the loop point does not click. With
                // an edge of 24, position 12 plays at half level.
                const float e = std::clamp ((float) std::min (at, l - at - 1) / edge, 0.0f, 1.0f);
                wetL = e * captureL[(size_t) at];
                wetR = e * captureR[(size_t) at];
                if (in.subMode == stutterReverse)
                {
                    if (--readIndex < 0)
                        readIndex = l - 1;
                }
                else if (++readIndex >= l)
                {
                    readIndex = 0;
                }
            }
        }
        left[i] = (1.0f - D) * xL + D * wetL;
        right[i] = (1.0f - D) * xR + D * wetR;
    }
}

//==============================================================================
// Abyss: a square wave an octave below the input (a flip-flop toggled once per cycle) following
// the input's envelope, summed to mono.

void SharedEffectState::processAbyss (float* left, float* right, int n, const EffectInputs& in) noexcept
{
    const float A = in.knob (0), B = in.knob (1), C = in.knob (2), D = in.knob (3);
    const float lowCoef = cornerCoefficient (rate, 260.0);
    const float outCoef = cornerCoefficient (rate, C * 380.0 + 70.0);
    const float m = B * 3.5f + 1.0f;
    const float level = A * 1.45f;
    const auto mix = delayMix (D, 1.12f);

    for (int i = 0; i < n; ++i)
    {
        const float x[2] = {left[i], right[i]};
        for (size_t ch = 0; ch < 2; ++ch)
        {
            // The old value has to be kept before smoothing, since the crossing test compares the
            // two.
            abyssPrevious[ch] = abyssLow[ch];
            fx::smoothToward (abyssLow[ch], x[ch], lowCoef);
            // Only upward crossings toggle, so a full output cycle takes two input cycles: 100 Hz
            // in gives 50 Hz out. The 260 Hz low-pass removes overtones that would add crossings.
            if (abyssPrevious[ch] <= 0.0f && abyssLow[ch] > 0.0f)
                abyssFlip[ch] = -abyssFlip[ch];
            const float magnitude = std::abs (abyssLow[ch]);
            // Fixed per-sample steps: the envelope rises over about 12 samples and falls over
            // about 667.
            fx::smoothToward (abyssEnvelope[ch], magnitude, magnitude > abyssEnvelope[ch] ? 0.08f : 0.0015f);
            const float sub = fastmath::fastTanh (abyssEnvelope[ch] * abyssFlip[ch] * m * 2.2f);
            // Rounds the square's edges with a corner between 70 and 450 Hz.
            fx::smoothToward (abyssSub[ch], sub, outCoef);
        }
        const float S = (abyssSub[0] + abyssSub[1]) * 0.5f * level;
        left[i] = mix.wet * S + mix.dry * x[0];
        right[i] = mix.wet * S + mix.dry * x[1];
    }
}

//==============================================================================
// Three-band equaliser with a high-pass in front.

void SharedEffectState::processEq3 (float* left, float* right, int n, const EffectInputs& in) noexcept
{
    using Maker = juce::dsp::IIR::ArrayCoefficients<float>;
    const std::array<float, 4> knobs{in.knob (0), in.knob (1), in.knob (2), in.knob (3)};

    bool changed = false;
    // Compared with the knobs last applied, not last seen, so a slow drift still triggers an
    // update once it adds up to more than 0.004.
    for (size_t k = 0; k < 4; ++k)
        changed = changed || std::abs (knobs[k] - eqLastKnobs[k]) > 0.004f;
    if (changed)
    {
        eqLastKnobs = knobs;
        ++eqUpdates;
        // The middle of the knob is 0 dB; 1 gives +12 dB, a factor of 3.98.
        const auto dbGain = [] (float knob) { return std::pow (10.0f, ((knob - 0.5f) * 24.0f) / 20.0f); };
        // From 20 Hz at zero through about 94 Hz at 0.5 to 440 Hz at full.
        const float corner = std::clamp (20.0f * std::pow (22.0f, knobs[3]), 20.0f, 500.0f);
        const std::array<std::array<float, 6>, numEqBands> bands{
            Maker::makeHighPass (rate, corner, 0.707f),
            Maker::makeLowShelf (rate, 120.0f, 0.72f, dbGain (knobs[0])),
            Maker::makePeakFilter (rate, 1150.0f, 0.85f, dbGain (knobs[1])),
            Maker::makeHighShelf (rate, 6200.0f, 0.72f, dbGain (knobs[2])),
        };
        // New coefficients go in without resetting the filters, so their history carries across
        // the change.
        for (auto& side : eqFilters)
            for (size_t b = 0; b < (size_t) numEqBands; ++b)
                *side[b].coefficients = bands[b];
    }

    const bool highPass = knobs[3] > 0.02f;
    float* channels[2] = {left, right};
    for (size_t ch = 0; ch < 2; ++ch)
    {
        auto& f = eqFilters[ch];
        float* x = channels[ch];
        for (int i = 0; i < n; ++i)
        {
            float v = x[i];
            if (highPass)
                v = f[eqHighPass].processSample (v);
            v = f[eqLowShelf].processSample (v);
            v = f[eqPeak].processSample (v);
            x[i] = f[eqHighShelf].processSample (v);
        }
    }
}

//==============================================================================
// Peak compressor with a tanh drive stage.

float SharedEffectState::processComp (float* left, float* right, int n, const EffectInputs& in) noexcept
{
    const float A = in.knob (0), B = in.knob (1), C = in.knob (2), D = in.knob (3);
    // A quarter turn is 0 dB; the range is -4.5 to +13.5 dB.
    const float makeup = std::pow (10.0f, ((D - 0.25f) * 18.0f) / 20.0f);
    const float attack = timeCoefficient (rate, 0.008);
    const float release = timeCoefficient (rate, 0.14);
    const float drive = C * 1.8f + 1.0f;
    const float divisor = std::max (0.72f * drive, 1.0f);
    const float threshold = A * 42.0f - 42.0f;
    // The ratio runs from 1.5 to 12, so the slope, the share of the excess removed, goes from
    // 0.333 to 0.917.
    const float slope = 1.0f - 1.0f / (B * 10.5f + 1.5f);

    // Below the threshold (a level in the linear domain, worked out once) the gain is the makeup alone;
    // above it the level and gain come from inline log and exp instead of the library's per sample.
    const float thresholdLinear = std::pow (10.0f, threshold / 20.0f);
    constexpr float dbPerNeper = 8.68588964f; // 20 / ln 10
    float largest = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        const float p = std::max (std::abs (left[i]), std::abs (right[i]));
        fx::smoothToward (compEnvelope, p, p > compEnvelope ? attack : release);
        float gain = makeup;
        if (compEnvelope > thresholdLinear)
        {
            // With a threshold of -21 dB, a level of -9 dB and the full ratio, 12 dB × 0.917 is 11
            // dB of reduction, a factor of 0.282.
            const float reduction = (dbPerNeper * fastmath::logInline (compEnvelope) - threshold) * slope;
            largest = std::max (largest, reduction);
            // The upper limit keeps the exponential within what a float can hold.
            gain = makeup / fastmath::expInline (std::clamp (reduction / dbPerNeper, 0.0f, 80.0f));
        }
        left[i] = fastmath::fastTanh (gain * left[i] * drive) / divisor;
        right[i] = fastmath::fastTanh (gain * right[i] * drive) / divisor;
    }

    // Jumps to a new peak at once and falls by 14 percent per block, so the fall follows the block
    // length.
    compMeterDb = std::max (compMeterDb * 0.86f, largest);
    if (compMeterDb < 0.02f)
        compMeterDb = 0.0f;
    // 18 dB of reduction fills the reading; 9 dB shows 0.5.
    return std::clamp (compMeterDb / 18.0f, 0.0f, 1.0f);
}

//==============================================================================
// Utility: gain, constant-power pan, width, mono, swap, polarity and a gentle high-pass.

void SharedEffectState::processUtility (float* left, float* right, int n, const EffectInputs& in) noexcept
{
    const float A = in.knob (0), B = in.knob (1), C = in.knob (2), D = in.knob (3);
    const int flags = in.subMode;

    // Two slopes meet at 0 dB in the middle: down to -24 dB below it, up to +12 dB above it.
    const float db = A <= 0.5f ? (A - 0.5f) * 48.0f : (A - 0.5f) * 24.0f;
    const float g = std::pow (10.0f, db / 20.0f);
    const float theta = B * fx::halfPi;
    // Root two makes the centre exactly unity.
    const float panL = std::cos (theta) * fx::rootTwo, panR = std::sin (theta) * fx::rootTwo;
    const bool highPass = D > 0.02f;
    const float hpCoef = cornerCoefficient (rate, D * D * 360.0 + 18.0);
    const float polarity = (flags & utilityInvert) != 0 ? -1.0f : 1.0f;
    // Scales the side signal: 0.5 leaves the image as it is, 1 doubles it, and 0 or the mono flag
    // removes it.
    const float width = (flags & utilityMono) != 0 ? 0.0f : 2.0f * C;
    const bool swap = (flags & utilitySwap) != 0;
    const float gainL = g * panL * polarity, gainR = g * panR * polarity;

    for (int i = 0; i < n; ++i)
    {
        float a = left[i], b = right[i];
        // Swapped first, so the pan and the high-pass states belong to the output sides.
        if (swap)
            std::swap (a, b);
        if (highPass)
        {
            // The high-pass is the input minus its own low-pass, with a corner of 108 Hz at half
            // knob and 378 Hz at full.
            fx::smoothToward (utilityLowL, a, hpCoef);
            fx::smoothToward (utilityLowR, b, hpCoef);
            a -= utilityLowL;
            b -= utilityLowR;
        }
        // For 0.6 and 0.2 the mid is 0.4 and the side 0.2: width 1 gives the inputs back, width 0
        // gives 0.4 on both.
        const float mid = (a + b) * 0.5f;
        const float side = (a - b) * 0.5f * width;
        left[i] = (mid + side) * gainL;
        right[i] = (mid - side) * gainR;
    }
}

} // namespace tolva::kavel
