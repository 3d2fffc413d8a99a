#include "modules/effects/SpaceReverb.h"

#include "engine/FastMath.h"

#include <algorithm>
#include <cmath>

namespace tolva::kavel
{

namespace
{
constexpr double piD = 3.141592653589793;

// Per character: hall, blossom, mist, nebula, plate, room, massive, void.
struct ModeRow
{
    float minSize, maxSize; // network size range, seconds
    float lfoRate;          // network LFO base rate, Hz
    float modDepthMs;       // network modulation depth
    float width, gain;      // output stage
};
constexpr std::array<ModeRow, SpaceParams::numModes> modeTable{{
    {0.042f, 0.155f, 0.34f, 2.6f, 1.08f, 1.22f},
    {0.062f, 0.235f, 0.22f, 3.4f, 1.18f, 1.22f},
    {0.072f, 0.275f, 0.19f, 4.0f, 1.28f, 1.22f},
    {0.078f, 0.31f, 0.28f, 4.6f, 1.52f, 1.22f},
    {0.024f, 0.078f, 0.58f, 1.3f, 1.02f, 1.15f},
    {0.016f, 0.052f, 0.42f, 0.9f, 0.88f, 1.22f},
    {0.115f, 0.52f, 0.21f, 5.2f, 1.34f, 1.28f},
    {0.095f, 0.39f, 0.14f, 5.8f, 1.4f, 1.32f},
}};

constexpr std::array<float, SpaceReverbEngine::numLines> lineRatio{0.541f, 0.631f, 0.727f, 0.839f,
                                                                   0.967f, 1.109f, 1.277f, 1.451f};
// Diffuser lengths at 48 kHz, left then right.
constexpr std::array<std::array<float, SpaceReverbEngine::numStages>, 2> diffuserBase{
    {{149.0f, 311.0f, 577.0f, 941.0f}, {173.0f, 359.0f, 641.0f, 1031.0f}}};

float clamp01 (float v) noexcept
{
    return std::clamp (v, 0.0f, 1.0f);
}

/** Smoothing coefficient of a time constant. */
float timeCoefficient (double rate, double seconds) noexcept
{
    return (float) (1.0 - std::exp (-1.0 / (rate * seconds)));
}

/** Smoothing coefficient of a corner frequency. */
float cornerCoefficient (double rate, double hz) noexcept
{
    return (float) (1.0 - std::exp (-2.0 * piD * hz / rate));
}

void zero (std::vector<float>& v) noexcept
{
    std::fill (v.begin(), v.end(), 0.0f);
}

/** Two-grain pitch shifter read: grains at (1 - phase) × G and (1 - frac(phase + 0.5)) × G. */
float shiftedRead (const std::vector<float>& line, int index, double phase, float grain) noexcept
{
    const float p = (float) phase;
    const float q = (float) (phase < 0.5 ? phase + 0.5 : phase - 0.5);
    const float w = 0.5f - 0.5f * fastmath::cosTurns (phase);
    const int len = (int) line.size();
    return w * fx::readFractional (line.data(), len, index, (1.0f - p) * grain)
           + (1.0f - w) * fx::readFractional (line.data(), len, index, (1.0f - q) * grain);
}
} // namespace

SpaceParams SpaceParams::fromInputs (const EffectInputs& in) noexcept
{
    SpaceParams p;
    p.mode = std::clamp (in.subMode, 0, numModes - 1);
    p.decay = in.knob (0);
    p.size = in.knob (1);
    p.warp = in.knob (2);
    p.predelay = in.knob (3);
    p.shimmer = in.knob (4);
    p.damp = in.knob (5);
    p.lowcut = in.knob (6);
    p.mod = in.knob (7);
    p.mix = in.knob (8);
    p.frozen = in.frozen;
    return p;
}

//==============================================================================
// Engine

void SpaceReverbEngine::prepare (double sampleRate)
{
    rate = sampleRate > 1000.0 ? sampleRate : 48000.0;
    const double scale = rate / 48000.0;

    const auto preDelayLength = (size_t) std::max (512, (int) std::ceil (0.3 * rate) + 16);
    for (auto& line : preDelay)
        line.assign (preDelayLength, 0.0f);

    for (size_t side = 0; side < 2; ++side)
        for (size_t j = 0; j < (size_t) numStages; ++j)
        {
            auto& stage = diffusers[side][j];
            stage.baseLength = std::max (32.0f, (float) std::round (diffuserBase[side][j] * scale));
            stage.line.assign ((size_t) std::max (128, (int) std::ceil (3.6 * stage.baseLength) + 64), 0.0f);
        }

    const auto networkLength = (size_t) std::max (4096, (int) std::ceil (0.92 * rate) + 256);
    for (auto& l : lines)
        l.line.assign (networkLength, 0.0f);

    const auto shimmerLength = (size_t) std::max (2048, (int) std::ceil (0.18 * rate) + 64);
    for (auto& line : shimmerLines)
        line.assign (shimmerLength, 0.0f);

    clear();
}

void SpaceReverbEngine::clear() noexcept
{
    for (auto& line : preDelay)
        zero (line);
    preDelayIndex = 0;
    for (auto& side : diffusers)
        for (auto& stage : side)
        {
            zero (stage.line);
            stage.index = 0;
        }
    for (auto& l : lines)
    {
        zero (l.line);
        l.index = 0;
        l.damp = l.cut = l.dcIn = l.dcOut = 0.0f;
    }
    for (auto& line : shimmerLines)
        zero (line);
    shimmerIndex = 0;
    grainPhase = {0.0, 0.25};
    shimmerSmooth = {};
    sizeSmooth = 0.62f;
    predelaySmooth = 0.08f;
    warpSmooth = 0.58f;
    gate = 1.0f;
    diffuserPhase = networkPhase = 0.0;
    inputLow = freezeDamp = freezeCut = outputSmooth = {};
    rms = 0.0f;
    freezeLevel = 0.0f;
    freezeGain = 1.0f;
    wasFrozen = false;
    gainForDelay.fill (-1.0f);
    lineGain.fill (0.0f);
    gainLoss = 0.0f;
}

void SpaceReverbEngine::process (float* left, float* right, int numSamples, const SpaceParams& p) noexcept
{
    if (!isPrepared())
        prepare (rate);

    const int mode = std::clamp (p.mode, 0, SpaceParams::numModes - 1);
    const ModeRow& row = modeTable[(size_t) mode];
    const float decay = clamp01 (p.decay), size = clamp01 (p.size), warp = clamp01 (p.warp);
    const float predelay = clamp01 (p.predelay), shimmer = clamp01 (p.shimmer), damp = clamp01 (p.damp);
    const float lowcut = clamp01 (p.lowcut), mod = clamp01 (p.mod), mix = clamp01 (p.mix);
    const float sr = (float) rate;

    const bool frozen = p.frozen;
    const bool hold = frozen || decay >= 0.985f;

    const double t60 = mode == SpaceParams::room ? 0.25 * std::pow (48.0, std::pow ((double) decay, 1.2))
                                                 : 0.38 * std::pow (250.0, std::pow ((double) decay, 1.22));

    // 10^(-3 × seconds / T60) as an exponential.
    const float lossPerSecond = (float) (-3.0 * std::log (10.0) / std::max (t60, 0.15));

    double dampLow = 680.0, dampHigh = 13800.0;
    if (mode == SpaceParams::plate)
        dampLow = 1400.0, dampHigh = 16500.0;
    else if (mode == SpaceParams::voidMode)
        dampLow = 420.0, dampHigh = 7200.0;
    const double dampCorner = dampHigh * std::pow (dampLow / dampHigh, (double) damp);
    const float d = std::clamp (cornerCoefficient (rate, dampCorner), 0.02f, 0.98f);

    const double cutCorner = lowcut <= 0.02f ? 24.0 : 24.0 * std::pow (18.3333, (double) lowcut);
    const float c = std::clamp (cornerCoefficient (rate, cutCorner), 0.001f, 0.25f);
    const bool inputCut = lowcut > 0.02f;

    const int shimmerLength = (int) shimmerLines[0].size();
    const float grain = 0.088f * sr < 1024.0f ? 1024.0f : std::min (0.72f * (float) (shimmerLength - 64), 0.088f * sr);
    double stepL = 1.0 / grain, stepR = 1.0 / grain;
    if (mode == SpaceParams::voidMode)
        stepL = stepR = -0.5 / grain;
    else if (mode == SpaceParams::nebula)
        stepR = 0.5 / grain;
    const float shimmerCoef = cornerCoefficient (rate, 5200.0);

    const auto gains = fx::equalPowerMix (mix, true);

    const float controlCoef = timeCoefficient (rate, 0.03);
    const float gateCoef = timeCoefficient (rate, 0.024);
    const float rmsCoef = timeCoefficient (rate, 0.065);
    const float freezeCoef = timeCoefficient (rate, 0.14);

    const float gateTarget = frozen ? 0.0f : 1.0f;
    const double networkRate = row.lfoRate * (mod * 1.85 + 0.45);
    float depth = row.modDepthMs * (mod * 0.88f + 0.12f) * 0.001f * sr;
    if (frozen)
        depth *= 0.45f;
    const double diffuserRate = mod * 0.35 + 0.27;
    const double networkStep = networkRate / rate, diffuserStep = diffuserRate / rate;
    const float swing = mod * 9.0f + 2.0f;

    if (frozen && !wasFrozen)
    {
        const float level = std::sqrt (rms);
        freezeLevel = level > 0.0015f ? std::clamp (level, 0.008f, 0.55f) : 0.0f;
        freezeGain = 1.0f;
    }
    wasFrozen = frozen;

    const int preLength = (int) preDelay[0].size();
    const int netLength = (int) lines[0].line.size();
    const bool massive = mode == SpaceParams::massive;
    const bool wide = massive || mode == SpaceParams::voidMode;
    const bool misty = mode == SpaceParams::mist || mode == SpaceParams::voidMode;

    if (lossPerSecond != gainLoss)
    {
        gainLoss = lossPerSecond;
        gainForDelay.fill (-1.0f);
    }

    // sin (k pi/4 + phi) from sin and cos of phi.
    std::array<float, numLines> rotSin{}, rotCos{};
    for (size_t k = 0; k < (size_t) numLines; ++k)
    {
        rotSin[k] = (float) std::sin ((double) k * piD / 4.0);
        rotCos[k] = (float) std::cos ((double) k * piD / 4.0);
    }

    std::array<float, numLines> out{}, gain{}, mixed{};
    for (int i = 0; i < numSamples; ++i)
    {
        const float xL = left[i], xR = right[i];

        fx::smoothToward (sizeSmooth, size, controlCoef);
        fx::smoothToward (predelaySmooth, predelay, controlCoef);
        fx::smoothToward (warpSmooth, warp, controlCoef);
        fx::smoothToward (gate, gateTarget, gateCoef);
        float l = gate * xL, r = gate * xR;

        if (inputCut)
        {
            fx::smoothToward (inputLow[0], l, c);
            l -= inputLow[0];
            fx::smoothToward (inputLow[1], r, c);
            r -= inputLow[1];
        }

        preDelay[0][(size_t) preDelayIndex] = l;
        preDelay[1][(size_t) preDelayIndex] = r;
        if (predelaySmooth > 0.003f)
        {
            const float delay = std::max (predelaySmooth * 0.25f * sr, 1.0f);
            l = fx::readFractional (preDelay[0].data(), preLength, preDelayIndex, delay);
            r = fx::readFractional (preDelay[1].data(), preLength, preDelayIndex, delay);
        }
        if (++preDelayIndex >= preLength)
            preDelayIndex = 0;

        diffuserPhase = fastmath::advancePhase (diffuserPhase, diffuserStep);
        const float s = fastmath::sinTurns (diffuserPhase) * swing;
        const float w = warpSmooth;
        float e, u;
        if (mode == SpaceParams::mist || mode == SpaceParams::voidMode)
        {
            e = std::clamp (w * 0.26f + 0.52f, 0.48f, 0.78f);
            u = mode == SpaceParams::voidMode ? w * 2.15f + 0.85f : w * 1.15f + 0.65f;
        }
        else if (massive)
        {
            e = std::clamp (w * 0.62f + 0.14f, 0.12f, 0.76f);
            u = w * 2.15f + 0.85f;
        }
        else
        {
            e = std::clamp (w * 0.4f + 0.34f, 0.28f, 0.74f);
            u = w * 1.15f + 0.65f;
        }

        float diffused[2] = {l * 0.55f, r * 0.55f};
        for (size_t side = 0; side < 2; ++side)
            for (size_t j = 0; j < (size_t) numStages; ++j)
            {
                auto& stage = diffusers[side][j];
                const float swingHere = side == 0 ? (j == 1 ? s : -0.6f * s) : (j == 2 ? -s : 0.6f * s);
                const int len = (int) stage.line.size();
                const float delay = std::clamp (u * stage.baseLength + swingHere, 8.0f, (float) (len - 8));
                const float t = fx::readFractional (stage.line.data(), len, stage.index, delay);
                const float written = diffused[side] + e * t;
                stage.line[(size_t) stage.index] = written;
                if (++stage.index >= len)
                    stage.index = 0;
                diffused[side] = t - e * written;
            }

        networkPhase = fastmath::advancePhase (networkPhase, networkStep);
        const float sinPhi = fastmath::sinTurns (networkPhase), cosPhi = fastmath::cosTurns (networkPhase);

        const float sizeSeconds =
            row.minSize + (row.maxSize - row.minSize) * (sizeSmooth * sizeSmooth * 0.55f + sizeSmooth * 0.45f);
        const float stretch = wide ? w * 0.48f + 0.8f : w * 0.2f + 0.9f;

        float energySum = 0.0f;
        for (size_t k = 0; k < (size_t) numLines; ++k)
        {
            auto& nl = lines[k];
            const float base = std::clamp (sizeSeconds * lineRatio[k] * stretch * sr, 64.0f, (float) (netLength - 160));
            const float wobble = sinPhi * rotCos[k] + cosPhi * rotSin[k];
            const float delay = std::clamp (wobble * depth + base, 32.0f, (float) (netLength - 8));
            float y = fx::readFractional (nl.line.data(), netLength, nl.index, delay);
            float dcCoef;
            if (frozen)
            {
                nl.damp = y;
                nl.cut *= 0.995f;
                dcCoef = 0.9994f;
            }
            else
            {
                fx::smoothToward (nl.damp, y, d);
                y = nl.damp;
                fx::smoothToward (nl.cut, y, c);
                y -= nl.cut;
                dcCoef = 0.9965f;
            }
            out[k] = y - nl.dcIn + dcCoef * nl.dcOut;
            nl.dcIn = y;
            nl.dcOut = out[k];
            energySum += out[k] * out[k];

            if (frozen)
                gain[k] = freezeGain;
            else if (hold)
                gain[k] = 0.9992f;
            else
            {
                if (base != gainForDelay[k])
                {
                    gainForDelay[k] = base;
                    lineGain[k] = std::clamp (std::exp (lossPerSecond * (base / sr)), 0.15f, 0.9985f);
                }
                gain[k] = lineGain[k];
            }
        }

        fx::smoothToward (rms, energySum / (float) numLines, rmsCoef);
        if (frozen)
        {
            const float h = std::sqrt (std::max (rms, 1.0e-10f));
            if (gate > 0.05f && h > freezeLevel)
                freezeLevel = std::clamp (h, 0.008f, 0.55f);
            if (freezeLevel > 0.001f)
            {
                const float ratio = std::clamp (freezeLevel / std::max (h, 0.0008f), 0.994f, 1.008f);
                const float target = std::clamp ((ratio - 1.0f) * 0.25f + 1.0f, 0.995f, 1.006f);
                fx::smoothToward (freezeGain, target, freezeCoef);
            }
            else
            {
                freezeGain = 1.0f;
            }
        }

        // Walsh-Hadamard mixing, scaled to keep energy.
        for (size_t k = 0; k < (size_t) numLines; ++k)
            mixed[k] = out[k];
        for (size_t span = 1; span < (size_t) numLines; span *= 2)
            for (size_t start = 0; start < (size_t) numLines; start += 2 * span)
                for (size_t k = start; k < start + span; ++k)
                {
                    const float a = mixed[k], b = mixed[k + span];
                    mixed[k] = a + b;
                    mixed[k + span] = a - b;
                }
        for (auto& m : mixed)
            m *= 0.35355338f;

        const float tapL = (out[0] + out[2] - out[4] + out[6]) * 0.44f;
        const float tapR = (out[1] - out[3] + out[5] + out[7]) * 0.44f;

        float injL = diffused[0], injR = diffused[1];
        if (shimmer > 0.008f)
        {
            shimmerLines[0][(size_t) shimmerIndex] = tapL;
            shimmerLines[1][(size_t) shimmerIndex] = tapR;
            grainPhase[0] = fastmath::advancePhase (grainPhase[0], stepL);
            grainPhase[1] = fastmath::advancePhase (grainPhase[1], stepR);
            const float shiftedL = shiftedRead (shimmerLines[0], shimmerIndex, grainPhase[0], grain);
            const float shiftedR = shiftedRead (shimmerLines[1], shimmerIndex, grainPhase[1], grain);
            if (++shimmerIndex >= shimmerLength)
                shimmerIndex = 0;
            fx::smoothToward (shimmerSmooth[0], shiftedL, shimmerCoef);
            fx::smoothToward (shimmerSmooth[1], shiftedR, shimmerCoef);
            const float amount = shimmer * (frozen ? 0.14f : 0.34f);
            injL += amount * shimmerSmooth[1];
            injR += amount * shimmerSmooth[0];
        }

        const float blend = frozen ? 1.0f : (massive ? w * 0.72f + 0.28f : w * 0.35f + 0.65f);
        for (size_t k = 0; k < (size_t) numLines; ++k)
        {
            auto& nl = lines[k];
            float v = (blend * mixed[k] + (1.0f - blend) * out[k]) * gain[k] + 0.62f * ((k & 1) == 0 ? injL : injR);
            if (frozen)
            {
                if (std::abs (v) > 0.95f)
                    v = fastmath::fastTanh (0.72f * v) / 0.72f;
            }
            else
            {
                v = fastmath::fastTanh (0.68f * v) / 0.68f;
            }
            nl.line[(size_t) nl.index] = v;
            if (++nl.index >= netLength)
                nl.index = 0;
        }

        const float mid = (tapL + tapR) * 0.5f;
        const float side = (tapL - tapR) * 0.5f * row.width;
        float L = (mid + side) * row.gain, R = (mid - side) * row.gain;
        if (frozen)
        {
            fx::smoothToward (freezeDamp[0], L, d);
            fx::smoothToward (freezeDamp[1], R, d);
            L = freezeDamp[0];
            R = freezeDamp[1];
            if (inputCut)
            {
                fx::smoothToward (freezeCut[0], L, c);
                fx::smoothToward (freezeCut[1], R, c);
                L -= freezeCut[0];
                R -= freezeCut[1];
            }
        }
        if (misty)
        {
            const float k = mode == SpaceParams::mist ? 0.38f : 0.45f;
            fx::smoothToward (outputSmooth[0], L, k);
            fx::smoothToward (outputSmooth[1], R, k);
            L = outputSmooth[0];
            R = outputSmooth[1];
        }

        left[i] = L * gains.wet + xL * gains.dry;
        right[i] = R * gains.wet + xR * gains.dry;
    }
}

//==============================================================================
// Node state: two engines and the morph

void SpaceReverbState::prepare (double sampleRate, int maxBlockSize)
{
    rate = sampleRate > 8000.0 ? sampleRate : 48000.0;
    for (auto& engine : engines)
        engine.prepare (rate);
    const auto scratch = (size_t) std::max (512, 2 * std::max (0, maxBlockSize));
    for (auto* buffer : {&dryL, &dryR, &outgoingL, &outgoingR})
        buffer->assign (scratch, 0.0f);
    current = 0;
    playedMode = 0;
    initialised = false;
    morph = {};
}

void SpaceReverbState::processSpace (float* left, float* right, int numSamples, const EffectInputs& in) noexcept
{
    if (!engines[0].isPrepared())
        rate = in.sampleRate > 8000.0 ? in.sampleRate : 48000.0;
    process (left, right, numSamples, SpaceParams::fromInputs (in), in.transitionMs);
}

void SpaceReverbState::process (float* left, float* right, int numSamples, const SpaceParams& record,
                                float transitionMs) noexcept
{
    if (numSamples <= 0)
        return;
    for (auto& engine : engines)
        if (!engine.isPrepared()) // only when the node never prepared this state
            engine.prepare (rate);

    SpaceParams p = record;
    p.mode = std::clamp (p.mode, 0, SpaceParams::numModes - 1);

    if (!initialised)
    {
        current = 0;
        playedMode = p.mode;
        previous = p;
        initialised = true;
    }

    if (p.mode != playedMode)
    {
        if (transitionMs <= 0.5f)
        {
            morph.active = false;
        }
        else
        {
            morph.active = true;
            morph.outgoing = current;
            snapshot = previous;
            snapshot.decay = std::min (snapshot.decay, 0.88f);
            snapshot.mix = 1.0f;
            snapshot.frozen = false;
            current = 1 - current;
            engines[(size_t) current].clear();
            morph.fadeInPos = morph.tailPos = 0.0f;
            morph.fadeInLength = std::max (256.0f, (float) (transitionMs * rate * 0.001));
            morph.tailLength = std::max ((float) (0.42 * rate), 1.85f * morph.fadeInLength);
            morph.inputFadeLength = std::max (128.0f, 0.28f * morph.fadeInLength);
        }
        playedMode = p.mode;
    }
    previous = p;

    auto& engine = engines[(size_t) current];
    if (!morph.active || (int) dryL.size() < numSamples)
    {
        engine.process (left, right, numSamples, p);
        return;
    }

    std::copy (left, left + numSamples, dryL.begin());
    std::copy (right, right + numSamples, dryR.begin());
    for (int i = 0; i < numSamples; ++i)
    {
        const float fade =
            fastmath::cosTurns (std::min (((float) i + morph.tailPos) / morph.inputFadeLength, 1.0f) * 0.25f);
        outgoingL[(size_t) i] = left[i] * fade;
        outgoingR[(size_t) i] = right[i] * fade;
    }
    engines[(size_t) morph.outgoing].process (outgoingL.data(), outgoingR.data(), numSamples, snapshot);

    SpaceParams wetOnly = p;
    wetOnly.mix = 1.0f;
    engine.process (left, right, numSamples, wetOnly);

    const float mix = std::clamp (p.mix, 0.0f, 1.0f);
    fx::MixGains gains{std::cos (mix * fx::halfPi), std::sin (mix * fx::halfPi)};
    if (mix <= 0.0005f)
        gains = {1.0f, 0.0f};
    else if (mix >= 0.998f)
        gains = {0.0f, 1.0f};

    float loudestTail = 0.0f;
    for (int i = 0; i < numSamples; ++i)
    {
        const float f = fastmath::sinTurns (std::min (morph.fadeInPos / morph.fadeInLength, 1.0f) * 0.25f);
        const float t = fastmath::cosTurns (std::min (morph.tailPos / morph.tailLength, 1.0f) * 0.25f);
        const float tailL = t * outgoingL[(size_t) i], tailR = t * outgoingR[(size_t) i];
        loudestTail = std::max ({loudestTail, std::abs (tailL), std::abs (tailR)});
        left[i] = gains.dry * dryL[(size_t) i] + gains.wet * (f * left[i] + tailL);
        right[i] = gains.dry * dryR[(size_t) i] + gains.wet * (f * right[i] + tailR);
        morph.fadeInPos += 1.0f;
        morph.tailPos += 1.0f;
    }

    const bool fadedIn = morph.fadeInPos >= morph.fadeInLength;
    const bool tailDone = morph.tailPos >= morph.tailLength
                          || (morph.tailPos > morph.inputFadeLength + 2048.0f && loudestTail < 0.00025f);
    if (fadedIn && tailDone)
        morph.active = false;
}

} // namespace tolva::kavel
