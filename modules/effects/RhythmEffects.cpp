/*
 * Shapes stereo blocks in place with slow cycles: a pumping compressor, a three-stage multi-effect
 * and an auto-panner. Knobs, tempo and sub-mode become block constants first, then the sample loop
 * advances phases through wrapPhase() and turns them into gains or delay positions. Phases,
 * envelopes and held samples stay in the state structs, so consecutive blocks join without a seam.
 * The aiact routine also borrows the lines, taps, phase and current filters of InlineEffectState,
 * which must be prepared beforehand, as must AutopanState before its orbit shape runs.
 */
#include "modules/effects/RhythmEffects.h"

#include "engine/FastMath.h"

#include "engine/KavelNodeBase.h"

namespace tolva::kavel
{

static constexpr float pi = juce::MathConstants<float>::pi;
static constexpr float twoPi = juce::MathConstants<float>::twoPi;

/** Wraps a phase that moved by under one turn back into [0, 1). */
static double wrapPhase (double p) noexcept
{
    return fastmath::advancePhase (p, 0.0);
}

float processDuckEffect (DuckState& d, const InlineEffectInputs& in, const RhythmInputs& rhythm, float* left,
                         float* right, int n) noexcept
{
    const float a = in.knobs[0], depth = in.knobs[1], glue = in.knobs[2], width = in.knobs[3];
    const double sr = in.sampleRate;
    if (rhythm.resetCounter != d.lastResetCounter)
    {
        // Stored even when unsynced, so turning sync on later does not act on an old reset.
        d.lastResetCounter = rhythm.resetCounter;
        if (in.synced)
            d.phase = 0.0;
    }

    const double rate = in.synced ? 1.0 / (rateFromKnob (a) * fx::secondsPerBeat (in.bpm)) : a * 4.5 + 0.4;
    const float amount = juce::jlimit (0.0f, 1.0f, width);
    const float drive = amount * amount * 3.2f + 1.0f;
    // Makes an input of 1.0 leave the saturator at 1.0: with amount 0.5 the drive is 1.8, its tanh
    // about 0.947 and the factor about 1.056.
    const float normaliser = 1.0f / std::max (fastmath::fastTanh (drive), 0.5f);
    const float attack = 1.0f - std::exp (-1.0f / (float) (sr * 0.01));
    const float release = 1.0f - std::exp (-1.0f / (float) (sr * 0.12));
    const float makeup = glue * 0.32f + 1.0f;
    const float ratio = glue * 3.8f + 1.0f;
    const float threshold = 0.7f - glue * 0.5f;
    const int curve = in.subMode;

    float meter = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        d.phase = wrapPhase (d.phase + rate / sr);
        const float phase = (float) d.phase;
        // 0 is fully ducked, 1 fully open. Wave opens toward mid-cycle and closes again, chop
        // stays at 0.08 for the first 35 percent, and other values recover exponentially from 0 to
        // about 0.93 at half a cycle.
        float shape;
        if (curve == DuckState::waveCurve)
            shape = 0.5f - 0.5f * fastmath::cosTurns (d.phase);
        else if (curve == DuckState::chopCurve)
            shape = phase < 0.35f ? 0.08f : 1.0f;
        else
            shape = 1.0f - 1.0f / fastmath::expInline (5.2f * phase);

        const float peak = std::max (std::abs (left[i]), std::abs (right[i]));
        // Rises in about 10 ms and falls in about 120 ms. The louder channel drives one envelope
        // for both, so compression does not shift the stereo image.
        fx::smoothToward (d.envelope, peak, peak > d.envelope ? attack : release);
        // Gain that brings the envelope down to its compressed level. With glue 1 the threshold is
        // 0.2 and the ratio 4.8, so an envelope of 0.8 maps to 0.325 and c is about 0.41.
        const float c = glue > 0.02f && d.envelope > threshold
                            ? ((d.envelope - threshold) / ratio + threshold) / std::max (d.envelope, 0.00001f)
                            : 1.0f;

        float yL = c * left[i] * makeup, yR = c * right[i] * makeup;
        if (amount > 0.005f)
        {
            yL = fastmath::fastTanh (yL * drive) * normaliser * amount + yL * (1.0f - amount);
            yR = fastmath::fastTanh (yR * drive) * normaliser * amount + yR * (1.0f - amount);
        }
        // The 0.9 keeps a tenth of the signal even at full depth and shape 0.
        const float g = 1.0f - (1.0f - shape) * depth * 0.9f;
        left[i] = yL * g;
        right[i] = yR * g;
        // Overwritten per sample, so the larger of the two reductions at the block's end is
        // returned, or 0 for an empty block.
        meter = std::max ((1.0f - c) * 0.8f, 1.0f - g);
    }
    return meter;
}

void processAiactEffect (AiactState& a, InlineEffectState& s, const InlineEffectInputs& in, float* left, float* right,
                         int n) noexcept
{
    const float p1 = in.knobs[0], p2 = in.knobs[1], p3 = in.knobs[2], mix = in.knobs[3];
    const double sr = in.sampleRate;
    const int bits = in.subMode;
    const bool comb = (bits & AiactState::combBit) != 0;
    const bool crush = (bits & AiactState::crushBit) != 0;
    const bool pump = (bits & AiactState::pumpBit) != 0;

    const int semitones[] = {-12, 0, in.chordThird, in.chordFifth, 7, 12, 19};
    const double delay =
        chordDelaySamples (sr, semitones[juce::jlimit (0, 6, (int) std::floor (p1 * 7.0f))], in.chordRoot);
    const float feedback = juce::jlimit (0.2f, 0.88f, p2 * 0.6f + 0.25f);

    if (!comb)
    {
        const float cutoff =
            std::min (juce::jlimit (140.0f, 11000.0f, 180.0f * std::pow (50.0f, p1)), (float) (sr * 0.49));
        // processFilterEffect() uses this pair too, but sets type, cutoff and resonance again per
        // block, so these settings do not carry over.
        for (auto* f : {&s.filterL, &s.filterR})
        {
            f->setType (juce::dsp::StateVariableTPTFilterType::bandpass);
            f->setCutoffFrequency (cutoff);
            f->setResonance (p2 * 5.5f + 0.85f);
        }
    }

    // At p2 = 0 the step is 1 and each sample is captured; at p2 = 1 it is 0.14, about one in
    // seven. Meanwhile the levels drop from 80 to 4, which means steps of 0.25.
    const double holdStep = juce::jlimit (0.05, 1.0, 1.0 - p2 * 0.86);
    const float levels = std::max (std::pow (1.0f - p2 * 0.9f, 2.0f) * 80.0f, 4.0f);
    // One beat at p3 = 0, shrinking to a quarter beat at p3 = 1; the next line stops it at 0.08 s.
    const double period = ((1.0 - p3) * 0.75 + 0.25) * fx::secondsPerBeat (in.bpm);
    const double pumpRate = 1.0 / std::max (period, 0.08);
    const float pumpDepth = p3 * 0.7f + 0.25f;
    const float drive = p3 * 3.2f + 1.0f;
    const float divisor = std::max (drive * 0.62f, 1.0f);
    const double chorusRate = p2 * 1.6 + 0.28;

    for (int i = 0; i < n; ++i)
    {
        const float xL = left[i], xR = right[i];
        float sL, sR;
        if (comb)
        {
            fx::smoothToward (s.tapL, readClamped (s.lineL, s.writeIndex, delay), 0.45f);
            fx::smoothToward (s.tapR, readClamped (s.lineR, s.writeIndex, delay * 1.003), 0.45f);
            s.write (s.tapL * feedback + xL, s.tapR * feedback + xR);
            s.advance();
            sL = s.tapL;
            sR = s.tapR;
        }
        else
        {
            // The band-pass does not need the line, but the chorus stage below reads it, and the
            // shared index has to keep moving.
            s.write (xL, xR);
            s.advance();
            sL = s.filterL.processSample (0, xL) * 1.45f + xL * 0.35f;
            sR = s.filterR.processSample (0, xR) * 1.45f + xR * 0.35f;
        }

        if (crush)
        {
            a.holdPhase += holdStep;
            if (a.holdPhase >= 1.0)
            {
                // Keeping the fraction holds the average capture rate: with a step of 0.43 the
                // phase reaches 1.29, captures, and goes on from 0.29.
                a.holdPhase -= fastmath::floorInline (a.holdPhase);
                a.heldL = fastmath::roundInline (sL * levels) / levels;
                a.heldR = fastmath::roundInline (sR * levels) / levels;
            }
            sL = a.heldL;
            sR = a.heldR;
        }
        else
        {
            s.primaryPhase = wrapPhase (s.primaryPhase + chorusRate / sr);
            const float v = fastmath::sinTurns (s.primaryPhase) * p2 * 0.0045f;
            // The index has already advanced, so the newest sample is one step back. The taps
            // swing in opposite directions around 17 and 23 ms, by up to 4.5 ms.
            const float readL = readClamped (s.lineL, s.writeIndex, (v + 0.017f) * sr);
            const float readR = readClamped (s.lineR, s.writeIndex, (0.023f - v) * sr);
            sL = sL * 0.62f + readL * 0.55f;
            sR = sR * 0.62f + readR * 0.55f;
        }

        if (pump)
        {
            a.pumpPhase = wrapPhase (a.pumpPhase + pumpRate / sr);
            // At p3 = 1 the depth is 0.95, so the gain starts a cycle at 0.05 and is back to about
            // 0.95 halfway through.
            const float duck = 1.0f - pumpDepth / fastmath::expInline (6.0f * (float) a.pumpPhase);
            sL *= duck;
            sR *= duck;
        }
        else
        {
            sL = fastmath::fastTanh (sL * drive) / divisor;
            sR = fastmath::fastTanh (sR * drive) / divisor;
        }

        left[i] = (1.0f - mix) * xL + mix * sL;
        right[i] = (1.0f - mix) * xR + mix * sR;
    }
}

void AutopanState::prepare (double sampleRate)
{
    // Orbit reads at most 3.2 + 2.4 = 5.6 ms back, well within the line.
    const auto length = (size_t) std::max (256, (int) (sampleRate * 0.045));
    shortL.assign (length, 0.0f);
    shortR.assign (length, 0.0f);
    shortIndex = 0;
}

static float waveShape (int shape, double p) noexcept
{
    const float f = (float) (p - fastmath::floorInline (p));
    if (shape == AutopanState::triShape)
    {
        // Triangle in step with the sine: f = 0 gives 0, 0.25 gives 1, 0.5 gives 0 and 0.75 gives
        // -1.
        const float x = f - 0.25f;
        return 1.0f - 4.0f * std::abs (fastmath::roundInline (x) - x);
    }
    if (shape == AutopanState::squareShape)
        return f < 0.5f ? 1.0f : -1.0f;
    return fastmath::sinTurns (f);
}

float processAutopanEffect (AutopanState& p, const InlineEffectInputs& in, const RhythmInputs& rhythm,
                            juce::Random& random, float* left, float* right, int n) noexcept
{
    // Width runs from 0 to 2, so the knob's middle leaves the side signal unchanged.
    const float a = in.knobs[0], depth = in.knobs[1], c = in.knobs[2], width = in.knobs[3] * 2.0f;
    const double sr = in.sampleRate;
    const int shape = juce::jlimit (0, 4, in.subMode);
    const double rate =
        in.synced ? 1.0 / std::max (rateFromKnob (a) * fx::secondsPerBeat (in.bpm), 0.05) : a * a * 10.0 + 0.08;
    const double offset = c * 0.5;
    const float bassCoeff = 1.0f - std::exp (-twoPi * 140.0f / (float) sr);
    const float orbitCoeff = 1.0f - std::exp (-twoPi * 720.0f / (float) sr);
    const double secondaryRate = rate * 0.74;
    const float base = 0.0032f * (float) sr;
    const float swing = (depth * 0.75f + 0.25f) * 0.0024f * (float) sr;
    const float cosOffset = std::cos (c * pi);

    float pan = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        const float xL = left[i], xR = right[i];
        p.phase = wrapPhase (p.phase + rate / sr);
        float outL, outR;
        if (shape == AutopanState::orbitShape)
        {
            fx::smoothToward (p.orbitL, xL, orbitCoeff);
            fx::smoothToward (p.orbitR, xR, orbitCoeff);
            const int length = (int) p.shortL.size();
            // Only the part above the low-pass goes through the moving delay; the lows in orbitL
            // and orbitR stay undelayed. The write comes before the reads, which trail it by at
            // least 0.8 ms.
            p.shortL[(size_t) p.shortIndex] = xL - p.orbitL;
            p.shortR[(size_t) p.shortIndex] = xR - p.orbitR;
            p.secondaryPhase = wrapPhase (p.secondaryPhase + secondaryRate / sr);
            const float u = fastmath::sinTurns (p.phase);
            const float v = fastmath::cosTurns (p.phase + c * 0.5);
            const float tL = readWrapped (p.shortL, p.shortIndex - (double) (u * swing + base));
            const float tR = readWrapped (p.shortR, p.shortIndex - (double) (v * swing + base));
            p.shortIndex = (p.shortIndex + 1) % length;
            const float z = fastmath::cosTurns (p.secondaryPhase) * 0.22f;
            // At depth 0 this reduces to xL; at depth 1 only 0.12 of the input remains beside the
            // orbit signal. z enters left and right with opposite signs, so the lows lean from
            // side to side.
            outL = ((1.0f - (0.34f - 0.34f * u) * depth) * (0.84f * tL + 0.22f * tR)
                    + (1.0f - (0.22f - z) * depth) * p.orbitL)
                       * 1.05f * depth
                   + xL * (1.0f - 0.88f * depth);
            outR = ((1.0f - (0.34f - 0.34f * v) * depth) * (0.84f * tR + 0.22f * tL)
                    + (1.0f - (0.22f + z) * depth) * p.orbitR)
                       * 1.05f * depth
                   + xR * (1.0f - 0.88f * depth);
            pan = u * depth;
        }
        else
        {
            float shapeL, shapeR;
            if (shape == AutopanState::randomShape)
            {
                const int step = (int) (2.0 * p.phase); // the phase is in [0, 1)
                if (step != p.randomIndex)
                {
                    // Two new targets per cycle, one per half. The initial index of -1 makes the
                    // first sample draw one too.
                    p.randomIndex = step;
                    p.randomTarget = 2.0f * random.nextFloat() - 1.0f;
                }
                fx::smoothToward (p.randomValue, p.randomTarget, 0.0018f);
                shapeL = p.randomValue;
                // A random value has no phase to offset, so the knob scales it instead: equal at c
                // = 0, centred at 0.5 and inverted at 1.
                shapeR = p.randomValue * cosOffset;
            }
            else
            {
                shapeL = waveShape (shape, p.phase);
                shapeR = waveShape (shape, p.phase + offset);
            }
            const float gL = 1.0f - (0.5f - 0.5f * shapeL) * depth * 0.92f;
            const float gR = 1.0f - (0.5f - 0.5f * shapeR) * depth * 0.92f;
            // Positive means the right side is louder. At full depth with opposite shapes, gains
            // of 1 and 0.08 give a reading of 0.92 either way.
            pan = gR - gL;
            outL = xL * gL;
            outR = xR * gR;
        }

        float mid, side;
        if (rhythm.bassMono)
        {
            fx::smoothToward (p.bassL, outL, bassCoeff);
            fx::smoothToward (p.bassR, outR, bassCoeff);
            const float highL = outL - p.bassL, highR = outR - p.bassR;
            // The averaged lows go into mid alone, so neither panning nor width can spread the
            // bass.
            mid = (highL + highR) * 0.5f + (p.bassL + p.bassR) * 0.5f;
            side = (highL - highR) * 0.5f * width;
        }
        else
        {
            mid = (outL + outR) * 0.5f;
            side = (outL - outR) * 0.5f * width;
        }
        left[i] = mid + side;
        right[i] = mid - side;
    }
    return juce::jlimit (-1.0f, 1.0f, pan);
}

} // namespace tolva::kavel
