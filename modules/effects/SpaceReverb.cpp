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

/** The ring `delay` samples behind `frame`, linearly interpolated. */
float readAt (const float* data, uint32_t mask, uint32_t frame, float delay) noexcept
{
    const int whole = (int) delay;
    const float f = delay - (float) whole;
    const float a = data[(frame - (uint32_t) whole) & mask];
    const float b = data[(frame - (uint32_t) whole - 1u) & mask];
    return a + (b - a) * f;
}

/** Two-grain pitch shifter read: grains at (1 - phase) × G and (1 - frac(phase + 0.5)) × G. */
float shiftedRead (const std::vector<float>& line, uint32_t mask, uint32_t frame, double phase, float grain) noexcept
{
    const float p = (float) phase;
    const float q = (float) (phase < 0.5 ? phase + 0.5 : phase - 0.5);
    const float w = 0.5f - 0.5f * fastmath::cosTurns (phase);
    return w * readAt (line.data(), mask, frame, (1.0f - p) * grain)
           + (1.0f - w) * readAt (line.data(), mask, frame, (1.0f - q) * grain);
}

// sin and cos of k pi / 4, for the network lines' LFO offsets.
constexpr float rootHalf = 0.70710678f;
constexpr std::array<float, 8> rotSin{0.0f, rootHalf, 1.0f, rootHalf, 0.0f, -rootHalf, -1.0f, -rootHalf};
constexpr std::array<float, 8> rotCos{1.0f, rootHalf, 0.0f, -rootHalf, -1.0f, -rootHalf, 0.0f, rootHalf};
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

void SpaceReverbEngine::Ring::size (int logicalLength)
{
    uint32_t n = (uint32_t) chunk;
    while (n < (uint32_t) logicalLength)
        n <<= 1;
    data.assign (n, 0.0f);
    length = logicalLength;
    mask = n - 1;
}

void SpaceReverbEngine::readRun (const Ring& ring, uint32_t at, const float* delay, float* out, int n) noexcept
{
    const float* data = ring.data.data();
    const int whole = (int) delay[0];
    bool steady = true;
    for (int i = 1; i < n; ++i)
        steady &= (int) delay[i] == whole;
    const uint32_t start = (at - (uint32_t) whole - 1u) & ring.mask;
    if (steady && start + (uint32_t) n <= ring.mask)
    {
        // The usual case: the whole samples of the delay hold over the run, so it reads one stretch.
        const float* p = data + start;
        for (int i = 0; i < n; ++i)
        {
            const float f = delay[i] - (float) whole;
            out[i] = p[i + 1] + (p[i] - p[i + 1]) * f;
        }
        return;
    }
    for (int i = 0; i < n; ++i)
        out[i] = readAt (data, ring.mask, at + (uint32_t) i, delay[i]);
}

void SpaceReverbEngine::prepare (double sampleRate)
{
    rate = sampleRate > 1000.0 ? sampleRate : 48000.0;
    const double scale = rate / 48000.0;

    const int preDelayLength = std::max (512, (int) std::ceil (0.3 * rate) + 16);
    for (auto& line : preDelay)
        line.size (preDelayLength);

    for (size_t side = 0; side < 2; ++side)
        for (size_t j = 0; j < (size_t) numStages; ++j)
        {
            stageBase[side][j] = std::max (32.0f, (float) std::round (diffuserBase[side][j] * scale));
            diffusers[side][j].size (std::max (128, (int) std::ceil (3.6 * stageBase[side][j]) + 64));
        }

    const int networkLength = std::max (4096, (int) std::ceil (0.92 * rate) + 256);
    for (auto& line : lines)
        line.size (networkLength);

    const int shimmerLength = std::max (2048, (int) std::ceil (0.18 * rate) + 64);
    for (auto& line : shimmerLines)
        line.size (shimmerLength);

    clear();
}

void SpaceReverbEngine::clear() noexcept
{
    for (auto& line : preDelay)
        zero (line.data);
    for (auto& side : diffusers)
        for (auto& stage : side)
            zero (stage.data);
    for (auto& line : lines)
        zero (line.data);
    for (auto& line : shimmerLines)
        zero (line.data);
    frame = shimmerFrame = 0;
    damp = cut = dcIn = dcOut = {};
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

struct SpaceReverbEngine::Block
{
    int mode = 0;
    const ModeRow* row = nullptr;
    float size = 0, warp = 0, predelay = 0, shimmer = 0, sr = 48000.0f;
    bool frozen = false, hold = false, inputCut = false, massive = false, wide = false, misty = false;
    float d = 0, c = 0;          // damping and low-cut coefficients
    float grain = 1024.0f;       // shimmer grain length
    double stepL = 0, stepR = 0; // shimmer grain phase steps
    float shimmerCoef = 0;       // shimmer smoothing
    fx::MixGains gains;          // dry and wet
    float controlCoef = 0, gateCoef = 0, rmsCoef = 0, freezeCoef = 0, gateTarget = 1.0f;
    float depth = 0, swing = 0; // network modulation depth and diffuser swing, samples
    double networkStep = 0, diffuserStep = 0;
};

void SpaceReverbEngine::process (float* left, float* right, int numSamples, const SpaceParams& p) noexcept
{
    if (!isPrepared())
        prepare (rate);

    Block b;
    b.mode = std::clamp (p.mode, 0, SpaceParams::numModes - 1);
    b.row = &modeTable[(size_t) b.mode];
    const float decay = clamp01 (p.decay), damping = clamp01 (p.damp), lowcut = clamp01 (p.lowcut);
    const float mod = clamp01 (p.mod);
    b.size = clamp01 (p.size);
    b.warp = clamp01 (p.warp);
    b.predelay = clamp01 (p.predelay);
    b.shimmer = clamp01 (p.shimmer);
    b.sr = (float) rate;

    b.frozen = p.frozen;
    b.hold = b.frozen || decay >= 0.985f;

    const double t60 = b.mode == SpaceParams::room ? 0.25 * std::pow (48.0, std::pow ((double) decay, 1.2))
                                                   : 0.38 * std::pow (250.0, std::pow ((double) decay, 1.22));

    // 10^(-3 × seconds / T60) as an exponential.
    const float lossPerSecond = (float) (-3.0 * std::log (10.0) / std::max (t60, 0.15));

    double dampLow = 680.0, dampHigh = 13800.0;
    if (b.mode == SpaceParams::plate)
        dampLow = 1400.0, dampHigh = 16500.0;
    else if (b.mode == SpaceParams::voidMode)
        dampLow = 420.0, dampHigh = 7200.0;
    const double dampCorner = dampHigh * std::pow (dampLow / dampHigh, (double) damping);
    b.d = std::clamp (cornerCoefficient (rate, dampCorner), 0.02f, 0.98f);

    const double cutCorner = lowcut <= 0.02f ? 24.0 : 24.0 * std::pow (18.3333, (double) lowcut);
    b.c = std::clamp (cornerCoefficient (rate, cutCorner), 0.001f, 0.25f);
    b.inputCut = lowcut > 0.02f;

    const int shimmerLength = shimmerLines[0].length;
    b.grain = 0.088f * b.sr < 1024.0f ? 1024.0f : std::min (0.72f * (float) (shimmerLength - 64), 0.088f * b.sr);
    b.stepL = b.stepR = 1.0 / b.grain;
    if (b.mode == SpaceParams::voidMode)
        b.stepL = b.stepR = -0.5 / b.grain;
    else if (b.mode == SpaceParams::nebula)
        b.stepR = 0.5 / b.grain;
    b.shimmerCoef = cornerCoefficient (rate, 5200.0);

    b.gains = fx::equalPowerMix (clamp01 (p.mix), true);

    b.controlCoef = timeCoefficient (rate, 0.03);
    b.gateCoef = timeCoefficient (rate, 0.024);
    b.rmsCoef = timeCoefficient (rate, 0.065);
    b.freezeCoef = timeCoefficient (rate, 0.14);

    b.gateTarget = b.frozen ? 0.0f : 1.0f;
    const double networkRate = b.row->lfoRate * (mod * 1.85 + 0.45);
    b.depth = b.row->modDepthMs * (mod * 0.88f + 0.12f) * 0.001f * b.sr;
    if (b.frozen)
        b.depth *= 0.45f;
    const double diffuserRate = mod * 0.35 + 0.27;
    b.networkStep = networkRate / rate;
    b.diffuserStep = diffuserRate / rate;
    b.swing = mod * 9.0f + 2.0f;

    if (b.frozen && !wasFrozen)
    {
        const float level = std::sqrt (rms);
        freezeLevel = level > 0.0015f ? std::clamp (level, 0.008f, 0.55f) : 0.0f;
        freezeGain = 1.0f;
    }
    wasFrozen = b.frozen;

    b.massive = b.mode == SpaceParams::massive;
    b.wide = b.massive || b.mode == SpaceParams::voidMode;
    b.misty = b.mode == SpaceParams::mist || b.mode == SpaceParams::voidMode;

    if (lossPerSecond != gainLoss)
    {
        gainLoss = lossPerSecond;
        gainForDelay.fill (-1.0f);
    }

    // Runs end on multiples of the run length, so no run's writes wrap a ring.
    for (int done = 0; done < numSamples;)
    {
        const int n = std::min (chunk - (int) (frame % (uint32_t) chunk), numSamples - done);
        processRun (left + done, right + done, n, b);
        done += n;
    }
}

void SpaceReverbEngine::processRun (float* left, float* right, int n, const Block& b) noexcept
{
    const ModeRow& row = *b.row;
    const int mode = b.mode;
    const float sr = b.sr;

    // Smoothed controls and the gated, low-cut input, sample by sample.
    alignas (32) float inL[chunk], inR[chunk], warpAt[chunk], sizeAt[chunk], predelayAt[chunk];
    for (int i = 0; i < n; ++i)
    {
        fx::smoothToward (sizeSmooth, b.size, b.controlCoef);
        fx::smoothToward (predelaySmooth, b.predelay, b.controlCoef);
        fx::smoothToward (warpSmooth, b.warp, b.controlCoef);
        fx::smoothToward (gate, b.gateTarget, b.gateCoef);
        float l = gate * left[i], r = gate * right[i];
        if (b.inputCut)
        {
            fx::smoothToward (inputLow[0], l, b.c);
            l -= inputLow[0];
            fx::smoothToward (inputLow[1], r, b.c);
            r -= inputLow[1];
        }
        inL[i] = l;
        inR[i] = r;
        warpAt[i] = warpSmooth;
        sizeAt[i] = sizeSmooth;
        predelayAt[i] = predelaySmooth;
    }

    // Pre-delay: written first, since no read is less than a sample back.
    alignas (32) float delay[chunk], t[chunk], t2[chunk];
    std::copy (inL, inL + n, preDelay[0].at (frame));
    std::copy (inR, inR + n, preDelay[1].at (frame));
    bool anyDelayed = false;
    for (int i = 0; i < n; ++i)
    {
        delay[i] = std::max (predelayAt[i] * 0.25f * sr, 1.0f);
        anyDelayed |= predelayAt[i] > 0.003f;
    }
    if (anyDelayed)
    {
        readRun (preDelay[0], frame, delay, t, n);
        readRun (preDelay[1], frame, delay, t2, n);
        for (int i = 0; i < n; ++i)
            if (predelayAt[i] > 0.003f)
            {
                inL[i] = t[i];
                inR[i] = t2[i];
            }
    }

    // Diffusion: the LFO is taken at the run's first and last sample and drawn straight between.
    const float ramp = n > 1 ? 1.0f / (float) (n - 1) : 0.0f;
    const float s0 = fastmath::sinTurns (diffuserPhase + b.diffuserStep) * b.swing;
    const float s1 = fastmath::sinTurns (diffuserPhase + (double) n * b.diffuserStep) * b.swing;
    diffuserPhase = fastmath::advancePhase (diffuserPhase, (double) n * b.diffuserStep);
    alignas (32) float swingAt[chunk], e[chunk], u[chunk];
    for (int i = 0; i < n; ++i)
    {
        swingAt[i] = s0 + (s1 - s0) * ((float) i * ramp);
        const float w = warpAt[i];
        if (mode == SpaceParams::mist || mode == SpaceParams::voidMode)
        {
            e[i] = std::clamp (w * 0.26f + 0.52f, 0.48f, 0.78f);
            u[i] = mode == SpaceParams::voidMode ? w * 2.15f + 0.85f : w * 1.15f + 0.65f;
        }
        else if (b.massive)
        {
            e[i] = std::clamp (w * 0.62f + 0.14f, 0.12f, 0.76f);
            u[i] = w * 2.15f + 0.85f;
        }
        else
        {
            e[i] = std::clamp (w * 0.4f + 0.34f, 0.28f, 0.74f);
            u[i] = w * 1.15f + 0.65f;
        }
        inL[i] *= 0.55f;
        inR[i] *= 0.55f;
    }
    for (size_t side = 0; side < 2; ++side)
    {
        float* x = side == 0 ? inL : inR;
        for (size_t j = 0; j < (size_t) numStages; ++j)
        {
            auto& stage = diffusers[side][j];
            const float swingShare = side == 0 ? (j == 1 ? 1.0f : -0.6f) : (j == 2 ? -1.0f : 0.6f);
            const float base = stageBase[side][j], longest = (float) (stage.length - 8);
            float shortest = longest;
            for (int i = 0; i < n; ++i)
            {
                delay[i] = std::clamp (u[i] * base + swingShare * swingAt[i], 8.0f, longest);
                shortest = std::min (shortest, delay[i]);
            }
            float* written = stage.at (frame);
            if (shortest >= (float) n) // every read is older than the run: read it all first
            {
                readRun (stage, frame, delay, t, n);
                for (int i = 0; i < n; ++i)
                {
                    const float w = x[i] + e[i] * t[i];
                    written[i] = w;
                    x[i] = t[i] - e[i] * w;
                }
            }
            else
            {
                for (int i = 0; i < n; ++i)
                {
                    const float ti = readAt (stage.data.data(), stage.mask, frame + (uint32_t) i, delay[i]);
                    const float w = x[i] + e[i] * ti;
                    written[i] = w;
                    x[i] = ti - e[i] * w;
                }
            }
        }
    }

    // The network's reads: every line is at least 32 samples long, more than a run, so a line's
    // reads for the whole run come before any of its writes.
    const float a0 = fastmath::sinTurns (networkPhase + b.networkStep);
    const float c0 = fastmath::cosTurns (networkPhase + b.networkStep);
    const float a1 = fastmath::sinTurns (networkPhase + (double) n * b.networkStep);
    const float c1 = fastmath::cosTurns (networkPhase + (double) n * b.networkStep);
    networkPhase = fastmath::advancePhase (networkPhase, (double) n * b.networkStep);
    alignas (32) float sinPhi[chunk], cosPhi[chunk], samplesAt[chunk];
    for (int i = 0; i < n; ++i)
    {
        const float f = (float) i * ramp;
        sinPhi[i] = a0 + (a1 - a0) * f;
        cosPhi[i] = c0 + (c1 - c0) * f;
        const float sz = sizeAt[i], w = warpAt[i];
        const float seconds = row.minSize + (row.maxSize - row.minSize) * (sz * sz * 0.55f + sz * 0.45f);
        const float stretch = b.wide ? w * 0.48f + 0.8f : w * 0.2f + 0.9f;
        samplesAt[i] = seconds * stretch * sr;
    }
    const float netLength = (float) lines[0].length;
    alignas (32) float reads[numLines][chunk];
    std::array<float, numLines> gain{};
    for (size_t k = 0; k < (size_t) numLines; ++k)
    {
        const float rc = rotCos[k], rs = rotSin[k], ratio = lineRatio[k];
        for (int i = 0; i < n; ++i)
        {
            const float base = std::clamp (samplesAt[i] * ratio, 64.0f, netLength - 160.0f);
            const float wobble = sinPhi[i] * rc + cosPhi[i] * rs;
            delay[i] = std::clamp (wobble * b.depth + base, 32.0f, netLength - 8.0f);
        }
        readRun (lines[k], frame, delay, reads[k], n);

        if (b.hold)
            gain[k] = 0.9992f;
        else
        {
            const float base = std::clamp (samplesAt[n - 1] * ratio, 64.0f, netLength - 160.0f);
            if (base != gainForDelay[k])
            {
                gainForDelay[k] = base;
                lineGain[k] = std::clamp (std::exp (gainLoss * (base / sr)), 0.15f, 0.9985f);
            }
            gain[k] = lineGain[k];
        }
    }

    std::array<float*, numLines> writeAt{};
    for (size_t k = 0; k < (size_t) numLines; ++k)
        writeAt[k] = lines[k].at (frame);

    for (int i = 0; i < n; ++i)
    {
        alignas (32) float out[numLines], mixed[numLines], v[numLines];
        if (b.frozen)
        {
            for (size_t k = 0; k < (size_t) numLines; ++k)
            {
                const float y = reads[k][i];
                damp[k] = y;
                cut[k] *= 0.995f;
                out[k] = y - dcIn[k] + 0.9994f * dcOut[k];
                dcIn[k] = y;
                dcOut[k] = out[k];
            }
        }
        else
        {
            for (size_t k = 0; k < (size_t) numLines; ++k)
            {
                float y = reads[k][i];
                damp[k] += (y - damp[k]) * b.d;
                y = damp[k];
                cut[k] += (y - cut[k]) * b.c;
                y -= cut[k];
                out[k] = y - dcIn[k] + 0.9965f * dcOut[k];
                dcIn[k] = y;
                dcOut[k] = out[k];
            }
        }
        float energySum = 0.0f;
        for (size_t k = 0; k < (size_t) numLines; ++k)
            energySum += out[k] * out[k];

        fx::smoothToward (rms, energySum / (float) numLines, b.rmsCoef);
        if (b.frozen)
        {
            const float h = std::sqrt (std::max (rms, 1.0e-10f));
            if (gate > 0.05f && h > freezeLevel)
                freezeLevel = std::clamp (h, 0.008f, 0.55f);
            if (freezeLevel > 0.001f)
            {
                const float ratio = std::clamp (freezeLevel / std::max (h, 0.0008f), 0.994f, 1.008f);
                const float target = std::clamp ((ratio - 1.0f) * 0.25f + 1.0f, 0.995f, 1.006f);
                fx::smoothToward (freezeGain, target, b.freezeCoef);
            }
            else
            {
                freezeGain = 1.0f;
            }
        }

        // Walsh-Hadamard mixing, scaled to keep energy.
        {
            const float p0 = out[0] + out[1], p1 = out[0] - out[1], p2 = out[2] + out[3], p3 = out[2] - out[3];
            const float p4 = out[4] + out[5], p5 = out[4] - out[5], p6 = out[6] + out[7], p7 = out[6] - out[7];
            const float q0 = p0 + p2, q1 = p1 + p3, q2 = p0 - p2, q3 = p1 - p3;
            const float q4 = p4 + p6, q5 = p5 + p7, q6 = p4 - p6, q7 = p5 - p7;
            mixed[0] = (q0 + q4) * 0.35355338f;
            mixed[1] = (q1 + q5) * 0.35355338f;
            mixed[2] = (q2 + q6) * 0.35355338f;
            mixed[3] = (q3 + q7) * 0.35355338f;
            mixed[4] = (q0 - q4) * 0.35355338f;
            mixed[5] = (q1 - q5) * 0.35355338f;
            mixed[6] = (q2 - q6) * 0.35355338f;
            mixed[7] = (q3 - q7) * 0.35355338f;
        }

        const float tapL = (out[0] + out[2] - out[4] + out[6]) * 0.44f;
        const float tapR = (out[1] - out[3] + out[5] + out[7]) * 0.44f;

        float injL = inL[i], injR = inR[i];
        if (b.shimmer > 0.008f)
        {
            auto& sl = shimmerLines[0];
            auto& shR = shimmerLines[1];
            sl.data[shimmerFrame & sl.mask] = tapL;
            shR.data[shimmerFrame & shR.mask] = tapR;
            grainPhase[0] = fastmath::advancePhase (grainPhase[0], b.stepL);
            grainPhase[1] = fastmath::advancePhase (grainPhase[1], b.stepR);
            const float shiftedL = shiftedRead (sl.data, sl.mask, shimmerFrame, grainPhase[0], b.grain);
            const float shiftedR = shiftedRead (shR.data, shR.mask, shimmerFrame, grainPhase[1], b.grain);
            ++shimmerFrame;
            fx::smoothToward (shimmerSmooth[0], shiftedL, b.shimmerCoef);
            fx::smoothToward (shimmerSmooth[1], shiftedR, b.shimmerCoef);
            const float amount = b.shimmer * (b.frozen ? 0.14f : 0.34f);
            injL += amount * shimmerSmooth[1];
            injR += amount * shimmerSmooth[0];
        }

        const float w = warpAt[i];
        const float blend = b.frozen ? 1.0f : (b.massive ? w * 0.72f + 0.28f : w * 0.35f + 0.65f);
        for (size_t k = 0; k < (size_t) numLines; ++k)
        {
            const float g = b.frozen ? freezeGain : gain[k];
            v[k] = (blend * mixed[k] + (1.0f - blend) * out[k]) * g + 0.62f * ((k & 1) == 0 ? injL : injR);
        }
        if (b.frozen)
        {
            for (size_t k = 0; k < (size_t) numLines; ++k)
                if (std::abs (v[k]) > 0.95f)
                    v[k] = fastmath::fastTanh (0.72f * v[k]) / 0.72f;
        }
        else
        {
            fastmath::tanhScaled8 (v, 0.68f);
        }
        for (size_t k = 0; k < (size_t) numLines; ++k)
            writeAt[k][i] = v[k];

        const float mid = (tapL + tapR) * 0.5f;
        const float sideGain = (tapL - tapR) * 0.5f * row.width;
        float L = (mid + sideGain) * row.gain, R = (mid - sideGain) * row.gain;
        if (b.frozen)
        {
            fx::smoothToward (freezeDamp[0], L, b.d);
            fx::smoothToward (freezeDamp[1], R, b.d);
            L = freezeDamp[0];
            R = freezeDamp[1];
            if (b.inputCut)
            {
                fx::smoothToward (freezeCut[0], L, b.c);
                fx::smoothToward (freezeCut[1], R, b.c);
                L -= freezeCut[0];
                R -= freezeCut[1];
            }
        }
        if (b.misty)
        {
            const float k = mode == SpaceParams::mist ? 0.38f : 0.45f;
            fx::smoothToward (outputSmooth[0], L, k);
            fx::smoothToward (outputSmooth[1], R, k);
            L = outputSmooth[0];
            R = outputSmooth[1];
        }

        left[i] = L * b.gains.wet + left[i] * b.gains.dry;
        right[i] = R * b.gains.wet + right[i] * b.gains.dry;
    }
    frame += (uint32_t) n;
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
