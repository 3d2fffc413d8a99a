/*
 * Runs stereo blocks in place through a filter, echo, chord comb, chorus or shimmer, with their
 * memory kept in one shared state struct. Knobs become coefficients once per block (per chunk in
 * shimmer), then a sample loop filters or reads the delay lines and blends the result with the
 * input. prepare() must come first, because write() and advance() index the lines without checking
 * their size. Echo and comb read their taps before writing the current sample, chorus and shimmer
 * after it. The ready flags let filter, echo and comb adopt their first setting without a fade or
 * glide.
 */
#include "modules/effects/InlineEffects.h"

#include "engine/FastMath.h"
#include "engine/KavelNodeBase.h"

#include <algorithm>

namespace tolva::kavel
{

using Filter = juce::dsp::StateVariableTPTFilter<float>;
using FilterType = juce::dsp::StateVariableTPTFilterType;

static constexpr float twoPi = juce::MathConstants<float>::twoPi;
static constexpr double twoPiD = juce::MathConstants<double>::twoPi;

void InlineEffectState::prepare (double sampleRate)
{
    // At 48 kHz this is 120000 samples. The floor of 4 keeps the modulo in advance() away from
    // zero and is the shortest line readClamped() will read.
    const auto length = (size_t) std::max (4, (int) (sampleRate * 2.5));
    lineL.assign (length, 0.0f);
    lineR.assign (length, 0.0f);
    writeIndex = 0;

    // One channel per filter: left and right have their own instances, so the sample loops always
    // pass channel 0.
    const juce::dsp::ProcessSpec spec{sampleRate, 512, 1};
    for (auto* f : {&filterL, &filterR, &previousFilterL, &previousFilterR})
        f->prepare (spec);
    filterReady = false;
    modeFadeActive = false;
    modeFadePos = 0.0f;

    combReady = false;
    combFade = 1.0f;

    reverb.setSampleRate (sampleRate);
}

double chordDelaySamples (double sampleRate, int semitone, int root) noexcept
{
    // Note number to frequency, with note 69 at 440 Hz. Root 50 and semitone 0 give note 62, about
    // 293.7 Hz, or roughly 163.5 samples at 48 kHz.
    const double hz = 440.0 * std::pow (2.0, (semitone + root + 12 - 69) / 12.0);
    return juce::jlimit (16.0, 2400.0, sampleRate / std::max (hz, 40.0));
}

// The state-variable filter turns unstable at or above half the rate.
static float safeCutoff (float hz, double sampleRate) noexcept
{
    return std::min (hz, (float) (sampleRate * 0.49));
}

static FilterType filterTypeForMode (int mode) noexcept
{
    if (mode == 2)
        return FilterType::highpass;
    // Mode 3 also runs as a band-pass; processFilterEffect() adds the input back to the boosted
    // band to form the peak.
    if (mode == 1 || mode == 3)
        return FilterType::bandpass;
    return FilterType::lowpass;
}

void processFilterEffect (InlineEffectState& s, const InlineEffectInputs& in, float* left, float* right, int n) noexcept
{
    const int subMode = in.subMode;
    if (!s.filterReady)
    {
        s.filterMode = subMode;
        s.filterReady = true;
    }
    else if (subMode != s.filterMode)
    {
        const int oldMode = s.filterMode;
        s.filterMode = subMode;
        if (in.transitionMs <= 0.5f)
        {
            s.modeFadeActive = false;
        }
        else
        {
            // The outgoing mode carries on in the second filter pair, cleared first so nothing
            // from an earlier fade leaks in. The current pair keeps its state and only changes
            // type.
            s.previousFilterMode = oldMode;
            s.previousFilterL.reset();
            s.previousFilterR.reset();
            s.modeFadePos = 0.0f;
            // 450 ms at 48 kHz is 21600 samples. The floor of 256 also keeps the division in the
            // loop away from zero.
            s.modeFadeLength = std::max (256.0f, (float) (in.transitionMs * in.sampleRate * 0.001));
            s.modeFadeActive = true;
        }
    }

    const float a = in.knobs[0], b = in.knobs[1], c = in.knobs[2], d = in.knobs[3];
    // Exponential sweep: a = 0 gives 85 Hz, 0.5 about 1140 Hz and 1 gives 15300 Hz, before the cap
    // for low sample rates.
    const float cutoff = safeCutoff (juce::jlimit (70.0f, 16500.0f, 85.0f * std::pow (180.0f, a)), in.sampleRate);
    const float resonance = b * 9.0f + 0.707f;
    auto setUp = [&] (Filter& f, int mode)
    {
        f.setType (filterTypeForMode (mode));
        f.setCutoffFrequency (cutoff);
        f.setResonance (resonance);
    };
    setUp (s.filterL, s.filterMode);
    setUp (s.filterR, s.filterMode);
    if (s.modeFadeActive)
    {
        setUp (s.previousFilterL, s.previousFilterMode);
        setUp (s.previousFilterR, s.previousFilterMode);
    }

    const float pre = 1.0f + c * 4.5f;
    const float peakGain = b * 2.85f + 0.65f + c * 1.15f;
    const auto mix = fx::equalPowerMix (d, true);
    const bool peaking = s.filterMode == 3, previousPeaking = s.previousFilterMode == 3;

    auto channel = [&] (Filter& current, Filter& previous, float x, double turns)
    {
        const float driven = fastmath::fastTanh (x * pre);
        float y = current.processSample (0, driven);
        if (peaking)
            y = fastmath::fastTanh (y * peakGain + x);
        if (s.modeFadeActive)
        {
            float old = previous.processSample (0, driven);
            if (previousPeaking)
                old = fastmath::fastTanh (old * peakGain + x);
            // At turns 0 only the old mode is heard, at 0.125 both have a gain near 0.707, and at
            // 0.25 only the new one is left.
            y = fastmath::cosTurns (turns) * old + fastmath::sinTurns (turns) * y;
        }
        return y * mix.wet + x * mix.dry;
    };

    for (int i = 0; i < n; ++i)
    {
        // The mode fade's equal-power gains: a quarter turn of the inline sine.
        double turns = 0.0;
        if (s.modeFadeActive)
            turns = 0.25 * (double) std::min (s.modeFadePos / s.modeFadeLength, 1.0f);
        left[i] = channel (s.filterL, s.previousFilterL, left[i], turns);
        right[i] = channel (s.filterR, s.previousFilterR, right[i], turns);
        if (s.modeFadeActive)
            s.modeFadePos += 1.0f;
    }
    // The flag drops only after the block, so a fade that ends midway runs on at its clamped end
    // position, with the old mode's gain at about zero.
    if (s.modeFadeActive && s.modeFadePos >= s.modeFadeLength)
        s.modeFadeActive = false;
}

void processEchoEffect (InlineEffectState& s, const InlineEffectInputs& in, float* left, float* right, int n) noexcept
{
    const float a = in.knobs[0], b = in.knobs[1], c = in.knobs[2], d = in.knobs[3];
    const double sr = in.sampleRate;
    // The 1.9 s limit plus the wobble stays inside the 2.5 s lines. Unsynced, the knob spans 0.07
    // to 0.92 s.
    const float target = in.synced ? (float) juce::jlimit (0.05, 1.9, rateFromKnob (a) * fx::secondsPerBeat (in.bpm))
                                   : a * 0.85f + 0.07f;
    if (!s.echoReady)
    {
        s.echoTime = target;
        s.echoReady = true;
    }

    // A 45 ms time constant, so a new delay time slides in and bends the pitch of the repeats
    // instead of jumping with a click.
    const float glide = 1.0f - std::exp (-1.0f / (float) std::max (sr * 0.045, 1.0));
    const float feedback = juce::jlimit (0.0f, 0.8f, b * 0.78f);
    // The float cosine of half pi is not exactly zero, so a fully wet setting drops the dry signal
    // explicitly.
    const float dry = d >= 0.999f ? 0.0f : std::cos (d * juce::MathConstants<float>::halfPi);
    const float wet = std::sin (d * juce::MathConstants<float>::halfPi) * 1.08f;

    for (int i = 0; i < n; ++i)
    {
        fx::smoothToward (s.echoTime, target, glide);
        s.primaryPhase += 0.58 / sr;
        if (s.primaryPhase >= 1.0)
            s.primaryPhase -= 1.0;
        const float wobble = fastmath::sinTurns (s.primaryPhase) * c * 0.0035f;
        const float tapLeft = readClamped (s.lineL, s.writeIndex, (s.echoTime + wobble) * sr);
        // The right tap sits at three quarters of the left one, 0.3 s for an echo time of 0.4 s,
        // and the wobble moves the two in opposite directions.
        const float tapRight = readClamped (s.lineR, s.writeIndex, (s.echoTime * 0.75f - wobble) * sr);
        fx::smoothToward (s.tapL, tapLeft, 0.35f);
        fx::smoothToward (s.tapR, tapRight, 0.35f);
        const float xL = left[i], xR = right[i];
        // Crossing the feedback makes repeats alternate sides. The smoothed taps go back into the
        // lines, so repeats lose treble on each pass, while the output uses the unsmoothed ones.
        s.write (s.tapR * feedback + xL, s.tapL * feedback + xR);
        s.advance();
        left[i] = dry * xL + wet * tapLeft;
        right[i] = dry * xR + wet * tapRight;
    }
}

void processCombEffect (InlineEffectState& s, const InlineEffectInputs& in, float* left, float* right, int n) noexcept
{
    const float a = in.knobs[0], b = in.knobs[1], c = in.knobs[2], d = in.knobs[3];
    const int semitones[] = {-12, -5, 0, in.chordThird, in.chordFifth, 7, 12, in.chordThird + 12, 19};
    // a = 1 floors to 9, one past the table, hence the clamp; a = 0.5 floors to 4 and picks
    // in.chordFifth.
    const int index = juce::jlimit (0, 8, (int) std::floor (a * 9.0f));
    const float delay = (float) chordDelaySamples (in.sampleRate, semitones[index], in.chordRoot);

    if (!s.combReady)
    {
        s.combDelay = s.combPreviousDelay = delay;
        s.combFade = 1.0f;
        s.combReady = true;
    }
    else if (std::abs (delay - s.combDelay) > 0.5f)
    {
        // A shift of more than half a sample keeps the old delay as a second tap to fade from,
        // since moving a single tap in one step would click.
        s.combPreviousDelay = s.combDelay;
        s.combDelay = delay;
        s.combFade = 0.0f;
    }

    const float fadeStep = 1.0f / (float) std::max (64.0, in.sampleRate * 0.024);
    const float feedback = juce::jlimit (0.15f, 0.9f, b * 0.64f + 0.24f);
    // More c means slower smoothing and a duller ring: the coefficient falls from 0.92 at c = 0 to
    // 0.18 at c = 1.
    const float damping = juce::jlimit (0.08f, 0.92f, 1.0f - c * 0.82f);
    const float dry = d >= 0.999f ? 0.0f : std::cos (d * juce::MathConstants<float>::halfPi);
    const float wet = std::sin (d * juce::MathConstants<float>::halfPi);

    for (int i = 0; i < n; ++i)
    {
        float tapLeft = readClamped (s.lineL, s.writeIndex, s.combDelay);
        float tapRight = readClamped (s.lineR, s.writeIndex, s.combDelay * 1.002);
        if (s.combFade < 1.0f)
        {
            // Raised cosine: w is 0 at the start, 0.5 halfway and 1 after 24 ms. The two gains sum
            // to one because both taps read the same line.
            const float w = 0.5f - 0.5f * fastmath::cosTurns (0.5 * (double) s.combFade);
            const float oldLeft = readClamped (s.lineL, s.writeIndex, s.combPreviousDelay);
            const float oldRight = readClamped (s.lineR, s.writeIndex, s.combPreviousDelay * 1.002);
            tapLeft = oldLeft + (tapLeft - oldLeft) * w;
            tapRight = oldRight + (tapRight - oldRight) * w;
            s.combFade = std::min (1.0f, s.combFade + fadeStep);
        }
        fx::smoothToward (s.tapL, tapLeft, damping);
        fx::smoothToward (s.tapR, tapRight, damping);
        const float xL = left[i], xR = right[i];
        s.write (s.tapL * feedback + xL, s.tapR * feedback + xR);
        s.advance();
        left[i] = dry * xL + wet * s.tapL;
        right[i] = dry * xR + wet * s.tapR;
    }
}

void processChorusEffect (InlineEffectState& s, const InlineEffectInputs& in, float* left, float* right, int n) noexcept
{
    const float a = in.knobs[0], b = in.knobs[1], c = in.knobs[2], d = in.knobs[3];
    const double sr = in.sampleRate;
    const double rate = in.synced ? 1.0 / (rateFromKnob (a) * fx::secondsPerBeat (in.bpm)) : a * 3.2 + 0.15;
    const double offsetTurns = c * 0.5; // the right tap's phase lead, c x pi radians
    const float rightBase = c * 0.009f + 0.016f;
    const float depth = b * 0.0062f;
    const float width = c * 1.45f + 0.35f;
    const float dry = d >= 0.999f ? 0.0f : std::cos (d * juce::MathConstants<float>::halfPi);
    const float wet = std::sin (d * juce::MathConstants<float>::halfPi);

    for (int i = 0; i < n; ++i)
    {
        s.primaryPhase = fastmath::advancePhase (s.primaryPhase, rate / sr);
        const float xL = left[i], xR = right[i];
        // Stored without feedback, so the taps hear only the input. The left one swings around 16
        // ms by up to 6.2 ms, between 9.8 and 22.2 ms.
        s.write (xL, xR);
        const float tapLeft =
            readClamped (s.lineL, s.writeIndex, (fastmath::sinTurns (s.primaryPhase) * depth + 0.016f) * sr);
        const float tapRight = readClamped (
            s.lineR, s.writeIndex, (fastmath::sinTurns (s.primaryPhase + offsetTurns) * depth + rightBase) * sr);
        s.advance();
        const float mid = (tapLeft + tapRight) * 0.5f;
        // Scaling only the difference by 0.35 to 1.8 leaves the mono sum of the wet signal the
        // same at any width.
        const float side = (tapLeft - tapRight) * 0.5f * width;
        left[i] = dry * xL + wet * (mid + side);
        right[i] = dry * xR + wet * (mid - side);
    }
}

static void shimmerChunk (InlineEffectState& s, const InlineEffectInputs& in, float* left, float* right, int n) noexcept
{
    const float a = in.knobs[0], b = in.knobs[1], c = in.knobs[2], d = in.knobs[3];
    const double sr = in.sampleRate;
    const float damping = juce::jlimit (0.05f, 0.94f, c * c * 0.88f + 0.06f);
    double grain1 = (b * 0.145 + 0.065) * sr;
    // The cap of a third leaves room for the longest read: plain2 can reach 1.45 x 1.42, about
    // 2.06 times grain1, or 0.69 of the line.
    grain1 = grain1 < 1024.0 ? 1024.0 : std::min (grain1, (double) s.lineL.size() / 3.0);
    const double grain2 = (b * 0.24 + 1.18) * grain1;
    const float feedback = juce::jlimit (0.0f, 0.68f, a * 0.56f);
    const float feedbackScale = b * 0.55f + 0.45f;
    const double plain1 = (b * 0.85 + 0.65) * grain1;
    const double plain2 = (b * 0.9 + 0.55) * grain2;
    const float tapGain = b * 0.52f;
    const float shiftGain = a * 1.15f + 0.28f;
    const float dry = d >= 0.999f ? 0.0f : std::cos (d * juce::MathConstants<float>::halfPi);
    const float wet = std::sin (d * juce::MathConstants<float>::halfPi);

    // The loop overwrites the buffers, so the input is saved for the final mix. n must not exceed
    // shimmerDryLimit, which the caller's chunking ensures.
    std::copy (left, left + n, s.shimmerDryL.begin());
    std::copy (right, right + n, s.shimmerDryR.begin());

    // Two grains half a cycle apart, each reading toward the write index at twice the speed.
    auto shifter = [] (const std::vector<float>& line, int writeIndex, double phase, double length)
    {
        const double other = phase < 0.5 ? phase + 0.5 : phase - 0.5;
        // Per sample the write index gains one while the distance behind it shrinks by one, so the
        // read position moves by two.
        const float g1 = readWrapped (line, writeIndex - (1.0 - phase) * length);
        const float g2 = readWrapped (line, writeIndex - (1.0 - other) * length);
        // A grain's gain is zero at the moment its read position jumps back a full length: the
        // first at phase 0, the second at phase 0.5.
        const float h = 0.5f - 0.5f * fastmath::cosTurns (phase);
        return g1 * h + g2 * (1.0f - h);
    };

    for (int i = 0; i < n; ++i)
    {
        // The tanh bounds what enters the loop. This write precedes the reads because a grain near
        // phase 1 interpolates up to the sample at the write index.
        s.write (fastmath::fastTanh (feedback * s.shimmerR * feedbackScale + left[i]),
                 fastmath::fastTanh (feedback * s.shimmerL * feedbackScale + right[i]));
        s.grainPhase1 = fastmath::advancePhase (s.grainPhase1, 1.0 / grain1);
        s.grainPhase2 = fastmath::advancePhase (s.grainPhase2, 1.0 / grain2);

        const float shiftedL = shifter (s.lineL, s.writeIndex, s.grainPhase1, grain1);
        const float shiftedR = shifter (s.lineR, s.writeIndex, s.grainPhase2, grain2);
        fx::smoothToward (s.shimmerL, readClamped (s.lineR, s.writeIndex, plain1) * tapGain + shiftedL * shiftGain,
                          damping);
        fx::smoothToward (s.shimmerR, readClamped (s.lineL, s.writeIndex, plain2) * tapGain + shiftedR * shiftGain,
                          damping);
        s.advance();
        left[i] = s.shimmerL;
        right[i] = s.shimmerR;
    }

    auto& p = s.reverbParams;
    p.roomSize = juce::jlimit (0.42f, 0.98f, a * 0.35f + 0.45f + b * 0.18f);
    p.damping = juce::jlimit (0.04f, 0.88f, 0.88f - c * 0.82f);
    p.wetLevel = 0.82f;
    p.dryLevel = 0.32f;
    p.width = b * 0.45f + 0.55f;
    p.freezeMode = 0.0f;
    s.reverb.setParameters (p);
    // The reverb runs on the finished chunk, so its tail never enters the grain feedback.
    s.reverb.processStereo (left, right, n);

    for (int i = 0; i < n; ++i)
    {
        left[i] = wet * left[i] * 1.15f + dry * s.shimmerDryL[(size_t) i];
        right[i] = wet * right[i] * 1.15f + dry * s.shimmerDryR[(size_t) i];
    }
}

void processShimmerEffect (InlineEffectState& s, const InlineEffectInputs& in, float* left, float* right,
                           int n) noexcept
{
    // The dry copy holds one chunk, so long host blocks are taken a chunk at a time and keep their dry part.
    for (int done = 0; done < n; done += InlineEffectState::shimmerDryLimit)
    {
        const int chunk = std::min (InlineEffectState::shimmerDryLimit, n - done);
        shimmerChunk (s, in, left + done, right + done, chunk);
    }
}

} // namespace tolva::kavel
