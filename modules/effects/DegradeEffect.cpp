/*
 * Turns a stereo block into degraded audio in place, sample by sample. Per-block coefficients come
 * from the knobs and from the table row that the sub-mode picks; then each input pair goes into
 * the shared delay lines and comes back as a steady tap for the dry part and a swaying tap for the
 * wet part. The wet pair runs in order through hold, quantiser, saturation, noise and filters.
 * Phases, envelopes, held values and filter memories live in DegradeState, so they carry on from
 * block to block.
 */
#include "modules/effects/DegradeEffect.h"

#include "engine/FastMath.h"

namespace tolva::kavel
{

namespace
{
struct ModeConstants
{
    double wowHz, flutterHz;
    float wowMs, flutterMs;
    float shelfHz, driveFactor, toneResonance, shelfAmount;
};

// Indexed directly by the sub-mode, so the rows must stay in the order of DegradeState::Mode. The
// wow and flutter milliseconds of a row must add up to less than the 10 ms base delay: the largest
// sum here, 4.4 + 0.95, still leaves 4.65 ms at full depth.
constexpr ModeConstants modeConstants[] = {
    {0.42, 6.8, 3.0f, 0.48f, 36.0f, 4.2f, 0.14f, 0.65f},  // tape
    {0.28, 5.2, 0.9f, 0.14f, 26.0f, 6.0f, 0.24f, 0.65f},  // crush
    {0.55, 3.8, 1.8f, 0.24f, 135.0f, 3.0f, 0.08f, 0.85f}, // vinyl
    {0.72, 9.4, 4.4f, 0.95f, 175.0f, 5.2f, 0.2f, 0.85f},  // vhs
};

constexpr float twoPi = juce::MathConstants<float>::twoPi;
constexpr double twoPiD = juce::MathConstants<double>::twoPi;

double wrapPhase (double p) noexcept
{
    return p >= 1.0 ? p - fastmath::floorInline (p) : p;
}
} // namespace

void processDegradeEffect (DegradeState& d, InlineEffectState& lines, const InlineEffectInputs& in,
                           juce::Random& random, float* left, float* right, int n) noexcept
{
    const int mode = juce::jlimit (0, 3, in.subMode);
    const auto& m = modeConstants[mode];
    const float bits = in.knobs[0], rate = in.knobs[1], depth = in.knobs[2], drive = in.knobs[3];
    const float noise = in.knobs[4], tone = in.knobs[5], mixKnob = in.knobs[6];
    const double sr = in.sampleRate;
    auto rand = [&random] { return random.nextFloat(); };

    const bool bitsActive = bits > 0.015f;
    // Quantiser steps per unit of amplitude: 2^15 = 32768 at bits 0, about 28 at 0.5 and 1.41 at
    // 1.
    const float levels = std::pow (2.0f, std::pow (1.0f - bits, 1.75f) * 14.5f + 0.5f);
    const bool rateActive = rate > 0.015f;
    // Share of a hold period that passes per sample. The hold rate falls from 44100 Hz at rate 0
    // to 400 Hz at rate 1, so at 48 kHz the full setting gives 0.0083, a new value about every 120
    // samples.
    const double holdStep =
        rateActive ? juce::jlimit (0.005, 1.0, std::pow (0.0090702949, (double) rate) * 44100.0 / sr) : 1.0;

    const float shelfCoeff = 1.0f - std::exp (-twoPi * m.shelfHz / (float) sr);
    const float cutoff = 320.0f * std::pow (57.8125f, tone);
    const float toneCoeff = juce::jlimit (0.02f, 0.98f, 1.0f - std::exp (-twoPi * cutoff / (float) sr));

    const float attack = 1.0f - std::exp (-1.0f / (float) (sr * 0.008));
    const float release = 1.0f - std::exp (-1.0f / (float) (sr * 0.42));
    const float recovery = 1.0f - std::exp (-1.0f / (float) (sr * 0.065));
    const float crackleDecay = std::exp (-1.0f / (float) (sr * 0.0022));

    const float gain = 1.0f + drive * m.driveFactor;
    // Takes back the level the drive adds, measured at an input of 0.65, and never boosts. Tape at
    // full drive has gain 5.2, the tanh gives about 1, and the output is scaled by 0.65; without
    // drive the factor is 1.
    const float normaliser = 1.0f / std::max (fastmath::fastTanh (0.65f * gain) / 0.65f, 1.0f);
    const double baseDelay = 0.01 * sr;
    const auto mix = fx::equalPowerMix (mixKnob, true);

    const float tapeBias = drive * 0.08f;
    const float tapeDropoutChance = (noise - 0.38f) * 0.00018f;
    const float vinylSide = 1.0f - drive * 0.25f;
    const float vhsOffset = drive * 0.12f;
    const float vhsDropoutChance = (noise - 0.28f) * 0.00028f;
    const float tapeHiss = noise * noise * 0.055f;
    const float crushNoise = noise * noise * 0.045f;
    const float crackleChance = noise * noise * 0.0038f + 0.0003f;
    const float crackleAmplitude = noise * 0.34f + 0.16f;
    const float vinylHiss = noise * 0.024f;
    const float vhsGlitchChance = noise * 0.0022f;
    const float vhsNoise = noise * noise * 0.065f;
    const float modDepth = depth * 0.001f * (float) sr;
    // The tape curve's output for silence; subtracting it later keeps the bias from leaving a
    // constant offset.
    const float tapeBiasOffset = fastmath::fastTanh (tapeBias * gain);

    for (int i = 0; i < n; ++i)
    {
        const float xL = left[i], xR = right[i];
        const float peak = std::max (std::abs (xL), std::abs (xR));
        fx::smoothToward (d.envelope, peak, peak > d.envelope ? attack : release);

        d.wowPhase = wrapPhase (d.wowPhase + m.wowHz / sr);
        d.flutterPhase = wrapPhase (d.flutterPhase + m.flutterHz / sr);
        // The right channel leads by 0.24 and 0.65 radians.
        const float wL = fastmath::sinTurns (d.wowPhase), wR = fastmath::sinTurns (d.wowPhase + 0.24 / twoPiD);
        const float fL = fastmath::sinTurns (d.flutterPhase), fR = fastmath::sinTurns (d.flutterPhase + 0.65 / twoPiD);

        // The write comes first and advance() last, so all reads of this sample count back from
        // the same write index.
        lines.write (xL, xR);
        const float dL = readClamped (lines.lineL, lines.writeIndex, baseDelay);
        const float dR = readClamped (lines.lineR, lines.writeIndex, baseDelay);
        float aL = dL, aR = dR;
        if (depth > 0.001f)
        {
            aL = readClamped (lines.lineL, lines.writeIndex, (fL * m.flutterMs + wL * m.wowMs) * modDepth + baseDelay);
            aR = readClamped (lines.lineR, lines.writeIndex, (fR * m.flutterMs + wR * m.wowMs) * modDepth + baseDelay);
        }
        lines.advance();

        if (rateActive)
        {
            double step = holdStep;
            if (mode == DegradeState::tapeMode || mode == DegradeState::vhsMode)
                step *= (rand() - 0.5f) * 0.06f * depth + 1.0f;
            d.holdPhase += step;
            if (d.holdPhase >= 1.0)
            {
                // Keeping the fraction makes uneven spacing average out: with a step of 0.3 the
                // captures come after 4, 3 and 3 samples.
                d.holdPhase -= fastmath::floorInline (d.holdPhase);
                d.heldL = aL;
                d.heldR = aR;
            }
            aL = d.heldL;
            aR = d.heldR;
        }

        if (bitsActive)
        {
            // One dither value serves both channels: the difference of two draws stays within 0.28
            // of a quantiser step and clusters around zero.
            float t = 0.0f;
            if (mode == DegradeState::tapeMode || mode == DegradeState::vinylMode)
            {
                const float r1 = rand();
                t = (r1 - rand()) * 0.28f / levels;
            }
            aL = fastmath::roundInline ((t + aL) * levels) / levels;
            aR = fastmath::roundInline ((t + aR) * levels) / levels;
        }

        float yL, yR;
        switch (mode)
        {
        case DegradeState::crushMode:
        {
            auto crush = [&] (float a)
            {
                const float z = a * gain, th = fastmath::fastTanh (z);
                return juce::jlimit (-1.0f, 1.0f, th + (z - th) * 0.18f * drive) * normaliser;
            };
            yL = crush (aL);
            yR = crush (aR);
            break;
        }
        case DegradeState::vinylMode:
        {
            const float mid = (aL + aR) * 0.5f, side = (aL - aR) * 0.5f * vinylSide;
            yL = fastmath::fastTanh ((mid + side) * gain) * normaliser;
            yR = fastmath::fastTanh ((mid - side) * gain) * normaliser;
            break;
        }
        case DegradeState::vhsMode:
            yL = fastmath::fastTanh ((vhsOffset + aL) * gain) * normaliser;
            yR = fastmath::fastTanh ((aR - vhsOffset * 0.5f) * gain) * normaliser;
            if (noise > 0.28f && rand() < vhsDropoutChance)
                d.dropoutGain = rand() * 0.38f + 0.22f;
            break;
        default:
            yL = (fastmath::fastTanh ((tapeBias + aL) * gain) - tapeBiasOffset) * normaliser;
            yR = (fastmath::fastTanh ((tapeBias + aR) * gain) - tapeBiasOffset) * normaliser;
            // Below the threshold the chance would be negative, and the first test also spares the
            // draw. At noise 1 and 48 kHz a dropout starts about five times a second, cutting the
            // gain to between 0.32 and 0.67.
            if (noise > 0.38f && rand() < tapeDropoutChance)
                d.dropoutGain = rand() * 0.35f + 0.32f;
            break;
        }
        if (mode == DegradeState::tapeMode || mode == DegradeState::vhsMode)
        {
            fx::smoothToward (d.dropoutGain, 1.0f, recovery);
            yL *= d.dropoutGain;
            yR *= d.dropoutGain;
        }

        if (noise > 0.005f)
        {
            // Noise follows the programme: a fifth of its level in silence, all of it once the
            // envelope reaches 0.2.
            const float v = std::min (d.envelope * 5.0f, 1.0f) * 0.8f + 0.2f;
            const float eL = 2.0f * rand() - 1.0f;
            const float eR = 2.0f * rand() - 1.0f;
            fx::smoothToward (d.noiseL, eL, 0.14f);
            fx::smoothToward (d.noiseR, eR, 0.14f);
            switch (mode)
            {
            case DegradeState::tapeMode:
                yL += (eL * 0.28f + d.noiseL * 0.72f) * v * tapeHiss;
                yR += (eR * 0.28f + d.noiseR * 0.72f) * v * tapeHiss;
                break;
            case DegradeState::crushMode:
                yL += (eL - d.noiseL * 0.6f) * v * crushNoise;
                yR += (eR - d.noiseR * 0.6f) * v * crushNoise;
                break;
            case DegradeState::vinylMode:
            {
                if (rand() < crackleChance)
                    d.crackleL = (2.0f * rand() - 1.0f) * crackleAmplitude;
                if (rand() < crackleChance)
                    d.crackleR = (2.0f * rand() - 1.0f) * crackleAmplitude;
                d.crackleL *= crackleDecay;
                d.crackleR *= crackleDecay;
                fx::smoothToward (d.rumble, eL, 0.008f);
                const float r = d.rumble * noise * 0.06f;
                yL += d.crackleL + vinylHiss * v * d.noiseL + r;
                yR += d.crackleR + vinylHiss * v * d.noiseR + r;
                break;
            }
            default:
            {
                // Six whole cycles per flutter cycle, so the wrap of flutterPhase causes no jump
                // in the sine.
                const float whine = fastmath::sinTurns (6.0 * d.flutterPhase) * 0.012f * noise;
                const float glitch = rand() < vhsGlitchChance ? eL * 0.18f * noise : 0.0f;
                yL += vhsNoise * v * d.noiseL + whine + glitch;
                yR += vhsNoise * v * d.noiseR - 0.7f * whine + 0.6f * glitch;
                break;
            }
            }
        }

        // Subtracting part of a low-passed copy makes the shelf: the lowest frequencies keep 1 -
        // k, which is 0.35 for tape and crush and 0.15 for vinyl and vhs.
        const float k = m.shelfAmount, r = m.toneResonance;
        fx::smoothToward (d.shelfL, yL, shelfCoeff);
        fx::smoothToward (d.shelfR, yR, shelfCoeff);
        // Each first stage must be updated before its second, which reads the new value. The
        // feedback term uses the difference of the stages, so it vanishes on a steady signal and
        // leaves its level alone.
        d.toneL1 += (yL - k * d.shelfL - r * (d.toneL2 - d.toneL1) - d.toneL1) * toneCoeff;
        d.toneL2 += (d.toneL1 - d.toneL2) * toneCoeff;
        d.toneR1 += (yR - k * d.shelfR - r * (d.toneR2 - d.toneR1) - d.toneR1) * toneCoeff;
        d.toneR2 += (d.toneR1 - d.toneR2) * toneCoeff;

        left[i] = fastmath::fastTanh (d.toneL2) * mix.wet + dL * mix.dry;
        right[i] = fastmath::fastTanh (d.toneR2) * mix.wet + dR * mix.dry;
    }
}

} // namespace tolva::kavel
