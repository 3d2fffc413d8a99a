/*
 * A stereo reverb built on an eight-line feedback network, with a wrapper that crossfades between
 * two engines when the mode changes. The engine's process() turns the parameters into a Block of
 * constants and cuts the audio into short runs. Within a run, processRun() takes the input through
 * gate, low-cut, pre-delay and four allpass diffusers per side, then into the network, whose lines
 * are filtered, mixed, scaled and written back. The rings share one frame counter, apart from the
 * shimmer pair, which has its own. SpaceReverbState keeps the old engine ringing with its last
 * settings while the new one fades in.
 */
#include "modules/effects/SpaceReverb.h"

#include "engine/Avx2Clone.h"
#include "engine/FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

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
// Indexed by the clamped mode number, so the rows must stay in the order of the modes.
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

// Multiples of the common network length, spread unevenly so that the lines' echoes do not fall
// together.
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
    // Needs a delay of zero or more. A delay of 2.25 takes the sample two back plus a quarter of
    // the step to the one three back. The unsigned subtraction may wrap below zero; the mask still
    // finds the right slot because rings are powers of two.
    const int whole = (int) delay;
    const float f = delay - (float) whole;
    const float a = data[(frame - (uint32_t) whole) & mask];
    const float b = data[(frame - (uint32_t) whole - 1u) & mask];
    return a + (b - a) * f;
}

/** Two-grain pitch shifter read: grains at (1 - phase) × G and (1 - frac(phase + 0.5)) × G. */
float shiftedRead (const float* line, uint32_t mask, uint32_t frame, double phase, float grain) noexcept
{
    const float p = (float) phase;
    const float q = (float) (phase < 0.5 ? phase + 0.5 : phase - 0.5);
    // Each grain has no weight when its own phase wraps and its delay jumps by a whole grain.
    const float w = 0.5f - 0.5f * fastmath::cosTurns (phase);
    return w * readAt (line, mask, frame, (1.0f - p) * grain)
           + (1.0f - w) * readAt (line, mask, frame, (1.0f - q) * grain);
}

// sin and cos of k pi / 4, for the network lines' LFO offsets.
constexpr float rootHalf = 0.70710678f;
constexpr std::array<float, 8> rotSin{0.0f, rootHalf, 1.0f, rootHalf, 0.0f, -rootHalf, -1.0f, -rootHalf};
constexpr std::array<float, 8> rotCos{1.0f, rootHalf, 0.0f, -rootHalf, -1.0f, -rootHalf, 0.0f, rootHalf};

// Four floats as one value (SSE on x86, NEON on ARM): the eight network lines are two of them.
using F4 = float __attribute__ ((vector_size (16)));
using I4 = int __attribute__ ((vector_size (16)));

// Copying through memcpy places no alignment demand on the pointer, which the ring reads at odd
// offsets need.
F4 load4 (const float* p) noexcept
{
    F4 v;
    std::memcpy (&v, p, sizeof v);
    return v;
}
void store4 (float* p, F4 v) noexcept
{
    std::memcpy (p, &v, sizeof v);
}
F4 splat (float x) noexcept
{
    return F4{x, x, x, x};
}
#if defined(__SSE__)
// Without these the compiler builds each from a compare and three bit operations.
F4 min4 (F4 a, F4 b) noexcept
{
    return _mm_min_ps (a, b);
}
F4 max4 (F4 a, F4 b) noexcept
{
    return _mm_max_ps (a, b);
}
/** Whether any lane of a comparison's result is set. */
bool anyOf (I4 mask) noexcept
{
    // A comparison sets all the bits of a true lane, so the sign bits are enough to test.
    return _mm_movemask_ps ((__m128) mask) != 0;
}
#else
F4 min4 (F4 a, F4 b) noexcept
{
    return a < b ? a : b;
}
F4 max4 (F4 a, F4 b) noexcept
{
    return a > b ? a : b;
}
bool anyOf (I4 mask) noexcept
{
    return (mask[0] | mask[1] | mask[2] | mask[3]) != 0;
}
#endif
F4 clamp4 (F4 v, F4 lo, F4 hi) noexcept
{
    return min4 (max4 (v, lo), hi);
}
float smallest (F4 v) noexcept
{
    return std::min (std::min (v[0], v[1]), std::min (v[2], v[3]));
}
float largest (F4 v) noexcept
{
    return std::max (std::max (v[0], v[1]), std::max (v[2], v[3]));
}

/** tanh (scale v) / scale in the four lanes of two values, as fastmath::fastTanh: its rational
    branch for all eight at once unless a lane is out of that branch's range. */
inline __attribute__ ((always_inline)) void tanhScaled (F4& v0, F4& v1, float scale) noexcept
{
    // Dividing by the scale again at the end leaves small values unchanged and sets the ceiling at
    // 1 / scale.
    const F4 x0 = v0 * scale, x1 = v1 * scale;
    const F4 y0 = x0 * x0, y1 = x1 * x1;
    if (anyOf (~((y0 < 4.0f) & (y1 < 4.0f)))) // |x| of 2 or more, or not a number
    {
        for (int k = 0; k < 4; ++k)
        {
            v0[k] = fastmath::fastTanh (x0[k]) / scale;
            v1[k] = fastmath::fastTanh (x1[k]) / scale;
        }
        return;
    }
    // Below 2 the continued fraction cut after five terms is within 2e-5 of tanh (1e-10 below 0.5,
    // where the loop's values mostly are); fastTanh's sixth term buys nothing audible here.
    const float inverse = 1.0f / scale;
    // For x of 1 this is 1051 / 1380 = 0.7616, which agrees with tanh to four places.
    const F4 n0 = 945.0f + y0 * (105.0f + y0), d0 = 945.0f + y0 * (420.0f + y0 * 15.0f);
    const F4 n1 = 945.0f + y1 * (105.0f + y1), d1 = 945.0f + y1 * (420.0f + y1 * 15.0f);
    v0 = x0 * n0 / d0 * inverse;
    v1 = x1 * n1 / d1 * inverse;
}

/** out[i] for i < n (and the lanes after, up to a multiple of four) on the line from first to last. */
void straightLine (float* out, float first, float last, int n) noexcept
{
    // A run of one sample has no slope and would divide by zero; it gets the first value.
    const float step = n > 1 ? (last - first) / (float) (n - 1) : 0.0f;
    for (int i = 0; i < n; i += 4)
        store4 (out + i, first + step * (F4{0.0f, 1.0f, 2.0f, 3.0f} + (float) i));
}

/** Rows a, b, c, d of a 4 × 4 block become its columns. */
void transpose4 (F4& a, F4& b, F4& c, F4& d) noexcept
{
    // Indices 0 to 3 pick from the first value and 4 to 7 from the second. t0 holds a0 b0 a1 b1
    // and t2 holds c0 d0 c1 d1, so their low halves make a0 b0 c0 d0. Applying it twice gives the
    // block back, so it serves for both directions.
    const F4 t0 = __builtin_shuffle (a, b, I4{0, 4, 1, 5}), t1 = __builtin_shuffle (a, b, I4{2, 6, 3, 7});
    const F4 t2 = __builtin_shuffle (c, d, I4{0, 4, 1, 5}), t3 = __builtin_shuffle (c, d, I4{2, 6, 3, 7});
    a = __builtin_shuffle (t0, t2, I4{0, 1, 4, 5});
    b = __builtin_shuffle (t0, t2, I4{2, 3, 6, 7});
    c = __builtin_shuffle (t1, t3, I4{0, 1, 4, 5});
    d = __builtin_shuffle (t1, t3, I4{2, 3, 6, 7});
}

/** The four-point Walsh-Hadamard transform within one value. */
F4 hadamard4 (F4 x) noexcept
{
    // Sums and differences of neighbours, then of the two halves: an input of 1, 0, 0, 0 comes out
    // as four ones. Energy grows fourfold, and the caller scales it back.
    const F4 pairs = __builtin_shuffle (x, I4{1, 0, 3, 2});
    x = x * F4{1.0f, -1.0f, 1.0f, -1.0f} + pairs;
    const F4 halves = __builtin_shuffle (x, I4{2, 3, 0, 1});
    return x * F4{1.0f, 1.0f, -1.0f, -1.0f} + halves;
}
} // namespace

// The slot numbers fix which knob is which, so their order has to match the node's. Knobs are
// passed on as they are and limited later by the engine.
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

void SpaceReverbEngine::Ring::size (int logicalLength, int stagger)
{
    // Rounded up to a power of two so that a mask does the wrapping: 14416 samples get a ring of
    // 16384. The run length itself must be a power of two for this to hold.
    uint32_t n = (uint32_t) chunk;
    while (n < (uint32_t) logicalLength)
        n <<= 1;
    // The rings are all written at the same frame, so shifting each one's start keeps them from
    // competing for the same cache sets.
    offset = (size_t) stagger * 80; // 320 bytes: five cache lines
    data.assign (n + offset, 0.0f);
    // The length asked for, not the ring size, is what the delay limits are worked out from.
    length = logicalLength;
    mask = n - 1;
}

// Reads n samples starting at frame `at`, each with its own delay. A full run takes the vector
// path when its delays share one whole part and the stretch does not wrap; any other case goes
// sample by sample with the same interpolation. `straight` is the caller's promise that the delays
// lie on a line.
void SpaceReverbEngine::readRun (const Ring& ring, uint32_t at, const float* delay, float* out, int n,
                                 bool straight) noexcept
{
    const float* data = ring.origin();
    if (n == chunk)
    {
        // On a straight line the two ends are the extremes, so the scan for the smallest and
        // largest can be left out.
        F4 lo = splat (std::min (delay[0], delay[chunk - 1])), hi = splat (std::max (delay[0], delay[chunk - 1]));
        if (!straight)
            for (int i = 0; i < chunk; i += 4)
            {
                lo = min4 (lo, load4 (delay + i));
                hi = max4 (hi, load4 (delay + i));
            }
        const int whole = (int) smallest (lo);
        // One slot older than the first sample, because interpolation also needs the older
        // neighbour.
        const uint32_t start = (at - (uint32_t) whole - 1u) & ring.mask;
        // In a host with many instances the line was written long enough ago to have left the
        // cache: fetch what the run after next reads while this one works.
        for (uint32_t ahead = 2 * chunk; ahead <= 3 * chunk; ahead += 16)
            __builtin_prefetch (data + ((start + ahead) & ring.mask));
        // The last vector load reaches slot start + chunk, so that slot must still lie before the
        // ring's end.
        if ((int) largest (hi) == whole && start + (uint32_t) chunk <= ring.mask)
        {
            // The usual case: the whole samples of the delay hold over the run, so it reads one stretch.
            const float* p = data + start;
            for (int i = 0; i < chunk; i += 4)
            {
                const F4 f = load4 (delay + i) - (float) whole;
                const F4 older = load4 (p + i), newer = load4 (p + i + 1);
                store4 (out + i, newer + (older - newer) * f);
            }
            return;
        }
    }
    for (int i = 0; i < n; ++i)
        out[i] = readAt (data, ring.mask, at + (uint32_t) i, delay[i]);
}

// Allocates every ring and then clears, so it belongs off the audio thread; process() falls back
// to it if the engine has no rings yet.
void SpaceReverbEngine::prepare (double sampleRate)
{
    rate = sampleRate > 1000.0 ? sampleRate : 48000.0;
    const double scale = rate / 48000.0;

    // 0.3 seconds leaves room above the 0.25 seconds that a full pre-delay asks for.
    const int preDelayLength = std::max (512, (int) std::ceil (0.3 * rate) + 16);
    int stagger = 0;
    for (auto& line : preDelay)
        line.size (preDelayLength, stagger++);

    for (size_t side = 0; side < 2; ++side)
        for (size_t j = 0; j < (size_t) numStages; ++j)
        {
            // Scaled from 48 kHz: 149 samples become 298 at 96 kHz.
            stageBase[side][j] = std::max (32.0f, (float) std::round (diffuserBase[side][j] * scale));
            // The stretch reaches at most 3 times the base and the swing adds up to 11 samples, so
            // 3.6 times the base plus 64 leaves room for both.
            diffusers[side][j].size (std::max (128, (int) std::ceil (3.6 * stageBase[side][j]) + 64), stagger++);
        }

    // Massive at full size and warp asks its longest line for 0.52 × 1.28 × 1.451 = 0.966 seconds,
    // more than this; processRun() limits the delay to the line.
    const int networkLength = std::max (4096, (int) std::ceil (0.92 * rate) + 256);
    for (auto& line : lines)
        line.size (networkLength, stagger++);

    const int shimmerLength = std::max (2048, (int) std::ceil (0.18 * rate) + 64);
    for (auto& line : shimmerLines)
        line.size (shimmerLength, stagger++);

    clear();
}

// Puts the engine back to silence without allocating. Besides prepare(), the morph calls it on the
// audio thread before it reuses an engine.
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
    // A quarter cycle apart, so the two channels' grains do not crossfade at the same moment.
    grainPhase = {0.0, 0.25};
    shimmerSmooth = {};
    // The three glides start from fixed values and move to the real settings with the 30 ms time
    // constant.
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
    // Marks every line gain as not worked out; a delay is at least 64 samples, so it cannot equal
    // -1.
    gainForDelay.fill (-1.0f);
    lineGain.fill (0.0f);
    gainLoss = 0.0f;
}

// What all runs of a block share, worked out once so that the costly pow, log and exp calls stay
// out of the runs.
struct SpaceReverbEngine::Block
{
    int mode = 0;
    const ModeRow* row = nullptr;
    float size = 0, warp = 0, predelay = 0, shimmer = 0, sr = 48000.0f;
    // hold keeps the network almost free of loss while input still enters; frozen also closes the
    // input and bypasses the damping inside the loop.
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

// Works in place. Parameters are limited here, so callers may pass values out of range.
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

    // A room reaches 12 seconds and the other modes 95. At a decay of 0.5 the second formula gives
    // 0.38 × 250^0.429, about 4.1 seconds.
    const double t60 = b.mode == SpaceParams::room ? 0.25 * std::pow (48.0, std::pow ((double) decay, 1.2))
                                                   : 0.38 * std::pow (250.0, std::pow ((double) decay, 1.22));

    // 10^(-3 × seconds / T60) as an exponential.
    const float lossPerSecond = (float) (-3.0 * std::log (10.0) / std::max (t60, 0.15));

    double dampLow = 680.0, dampHigh = 13800.0;
    if (b.mode == SpaceParams::plate)
        dampLow = 1400.0, dampHigh = 16500.0;
    else if (b.mode == SpaceParams::voidMode)
        dampLow = 420.0, dampHigh = 7200.0;
    // Moves between the corners by equal ratios: half damping gives their geometric mean, about
    // 3063 Hz for the default pair.
    const double dampCorner = dampHigh * std::pow (dampLow / dampHigh, (double) damping);
    b.d = std::clamp (cornerCoefficient (rate, dampCorner), 0.02f, 0.98f);

    // From 24 Hz up to 440 Hz. The input's own low-cut runs above a knob of 0.02, while the one
    // inside the network always uses this corner.
    const double cutCorner = lowcut <= 0.02f ? 24.0 : 24.0 * std::pow (18.3333, (double) lowcut);
    b.c = std::clamp (cornerCoefficient (rate, cutCorner), 0.001f, 0.25f);
    b.inputCut = lowcut > 0.02f;

    const int shimmerLength = shimmerLines[0].length;
    // 88 ms is 4224 samples at 48 kHz. The upper limit keeps a grain well inside the shimmer ring.
    b.grain = 0.088f * b.sr < 1024.0f ? 1024.0f : std::min (0.72f * (float) (shimmerLength - 64), 0.088f * b.sr);
    // A step of 1 / grain reads at twice the speed, an octave up. The void mode's negative half
    // step lengthens the delay and reads at half speed, an octave down; nebula's right side reads
    // at 1.5 times, a fifth up.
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
    // In samples: hall's 2.6 ms at half modulation is 2.6 × 0.56 = 1.46 ms, about 70 samples at 48
    // kHz.
    b.depth = b.row->modDepthMs * (mod * 0.88f + 0.12f) * 0.001f * b.sr;
    if (b.frozen)
        b.depth *= 0.45f;
    const double diffuserRate = mod * 0.35 + 0.27;
    b.networkStep = networkRate / rate;
    b.diffuserStep = diffuserRate / rate;
    b.swing = mod * 9.0f + 2.0f;

    // On the block where freezing starts, the network's current level becomes the one to hold.
    // Below 0.0015 it counts as silence and the held gain stays at 1, so noise is not pumped up.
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

    // The line gains depend on this loss, so a new decay makes all of them stale.
    if (lossPerSecond != gainLoss)
    {
        gainLoss = lossPerSecond;
        gainForDelay.fill (-1.0f);
    }

    // Runs end on multiples of the run length, so no run's writes wrap a ring.
    for (int done = 0; done < numSamples;)
    {
        // A start 10 samples past a boundary makes the first run chunk - 10 long, and the
        // following ones are full until the block ends.
        const int n = std::min (chunk - (int) (frame % (uint32_t) chunk), numSamples - done);
        processRun (left + done, right + done, n, b);
        done += n;
    }
}

// Takes one run of at most chunk samples that does not cross a multiple of chunk. Each stage
// handles the whole run before the next begins, which holds because every delayed read is older
// than the run or is done sample by sample.
KAVEL_AVX2_CLONE
void SpaceReverbEngine::processRun (float* left, float* right, int n, const Block& b) noexcept
{
    const ModeRow& row = *b.row;
    const int mode = b.mode;
    const float sr = b.sr;

    // Smoothed controls and the gated, low-cut input, sample by sample.
    alignas (32) float inL[chunk]{}, inR[chunk]{}, warpAt[chunk]{}, sizeAt[chunk]{}, predelayAt[chunk]{};
    {
        // Locals, so the stores into the run's arrays do not make the compiler reload them.
        float sizeNow = sizeSmooth, predelayNow = predelaySmooth, warpNow = warpSmooth, gateNow = gate;
        float lowL = inputLow[0], lowR = inputLow[1];
        for (int i = 0; i < n; ++i)
        {
            fx::smoothToward (sizeNow, b.size, b.controlCoef);
            fx::smoothToward (predelayNow, b.predelay, b.controlCoef);
            fx::smoothToward (warpNow, b.warp, b.controlCoef);
            // Freezing fades the input out over some 24 ms instead of cutting it, which would
            // click.
            fx::smoothToward (gateNow, b.gateTarget, b.gateCoef);
            float l = gateNow * left[i], r = gateNow * right[i];
            if (b.inputCut)
            {
                // Subtracting the low-pass leaves the high-pass. It follows the gate, so its state
                // settles as the input fades.
                fx::smoothToward (lowL, l, b.c);
                l -= lowL;
                fx::smoothToward (lowR, r, b.c);
                r -= lowR;
            }
            inL[i] = l;
            inR[i] = r;
            warpAt[i] = warpNow;
            sizeAt[i] = sizeNow;
            predelayAt[i] = predelayNow;
        }
        sizeSmooth = sizeNow, predelaySmooth = predelayNow, warpSmooth = warpNow, gate = gateNow;
        inputLow = {lowL, lowR};
    }

    // Pre-delay: written first, since no read is less than a sample back.
    alignas (32) float delay[chunk]{}, t[chunk]{}, t2[chunk]{};
    // A plain copy is enough because a run does not wrap the ring.
    std::copy (inL, inL + n, preDelay[0].at (frame));
    std::copy (inR, inR + n, preDelay[1].at (frame));
    preDelay[0].prefetchWrite (frame);
    preDelay[1].prefetchWrite (frame);
    bool anyDelayed = false;
    for (int i = 0; i < n; ++i)
    {
        delay[i] = std::max (predelayAt[i] * 0.25f * sr, 1.0f);
        // At 0.003, which is 0.75 ms, or less the input goes straight through. If the control
        // glides across that point within a run, each sample decides for itself.
        anyDelayed |= predelayAt[i] > 0.003f;
    }
    if (anyDelayed)
    {
        readRun (preDelay[0], frame, delay, t, n, false);
        readRun (preDelay[1], frame, delay, t2, n, false);
        for (int i = 0; i < n; ++i)
            if (predelayAt[i] > 0.003f)
            {
                inL[i] = t[i];
                inR[i] = t2[i];
            }
    }

    // Diffusion: the LFO is taken at the run's first and last sample and drawn straight between.
    const float ramp = n > 1 ? 1.0f / (float) (n - 1) : 0.0f;
    // Phases one step and n steps on are those of the run's first and last sample, so the next run
    // continues from there without a gap.
    const float s0 = fastmath::sinTurns (diffuserPhase + b.diffuserStep) * b.swing;
    const float s1 = fastmath::sinTurns (diffuserPhase + (double) n * b.diffuserStep) * b.swing;
    diffuserPhase = fastmath::advancePhase (diffuserPhase, (double) n * b.diffuserStep);
    alignas (32) float swingAt[chunk]{}, e[chunk]{}, u[chunk]{};
    // Diffusion coefficient and stretch from the warp: e = clamp (w × eSlope + eOffset), u = w × uSlope + uOffset.
    float eSlope = 0.4f, eOffset = 0.34f, eLow = 0.28f, eHigh = 0.74f, uSlope = 1.15f, uOffset = 0.65f;
    // Mist and void start from a higher coefficient for a denser smear; void and massive stretch
    // the stages up to 3 times. In the default case a warp of 0.5 gives e 0.54 and u 1.225, so the
    // 149-sample stage becomes about 183.
    if (mode == SpaceParams::mist || mode == SpaceParams::voidMode)
    {
        eSlope = 0.26f, eOffset = 0.52f, eLow = 0.48f, eHigh = 0.78f;
        if (mode == SpaceParams::voidMode)
            uSlope = 2.15f, uOffset = 0.85f;
    }
    else if (b.massive)
    {
        eSlope = 0.62f, eOffset = 0.14f, eLow = 0.12f, eHigh = 0.76f, uSlope = 2.15f, uOffset = 0.85f;
    }
    for (int i = 0; i < n; ++i)
        swingAt[i] = s0 + (s1 - s0) * ((float) i * ramp);
    for (int i = 0; i < n; i += 4) // lanes past n are worked out and not used
    {
        const F4 w = load4 (warpAt + i);
        store4 (e + i, clamp4 (w * eSlope + eOffset, splat (eLow), splat (eHigh)));
        store4 (u + i, w * uSlope + uOffset);
        store4 (inL + i, load4 (inL + i) * 0.55f);
        store4 (inR + i, load4 (inR + i) * 0.55f);
    }
    for (size_t side = 0; side < 2; ++side)
    {
        float* x = side == 0 ? inL : inR;
        for (size_t j = 0; j < (size_t) numStages; ++j)
        {
            auto& stage = diffusers[side][j];
            // The sides swing in opposite directions, and one stage of each takes the full swing
            // while the others take 0.6 of it.
            const float swingShare = side == 0 ? (j == 1 ? 1.0f : -0.6f) : (j == 2 ? -1.0f : 0.6f);
            const float base = stageBase[side][j];
            const float longest = (float) (stage.length - 8);
            const float first = std::clamp (u[0] * base + swingShare * swingAt[0], 8.0f, longest);
            const float last = std::clamp (u[n - 1] * base + swingShare * swingAt[n - 1], 8.0f, longest);
            straightLine (delay, first, last, n);
            const float shortest = std::min (first, last);
            float* written = stage.at (frame);
            stage.prefetchWrite (frame);
            if (shortest >= (float) n) // every read is older than the run: read it all first
            {
                readRun (stage, frame, delay, t, n, true);
                for (int i = 0; i < n; ++i)
                {
                    // An allpass: the ring gets the input plus e times the delayed value, and the
                    // output is the delayed value minus e times what was stored. Echoes are
                    // smeared while the level of each frequency stays the same.
                    const float w = x[i] + e[i] * t[i];
                    written[i] = w;
                    x[i] = t[i] - e[i] * w;
                }
            }
            else
            {
                for (int i = 0; i < n; ++i)
                {
                    // With a delay shorter than the run, a read may need a sample stored earlier
                    // in this same loop.
                    const float ti = readAt (stage.origin(), stage.mask, frame + (uint32_t) i, delay[i]);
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
    alignas (32) float sinPhi[chunk]{}, cosPhi[chunk]{}, samplesAt[chunk]{};
    for (int i = 0; i < n; ++i)
    {
        const float f = (float) i * ramp;
        sinPhi[i] = a0 + (a1 - a0) * f;
        cosPhi[i] = c0 + (c1 - c0) * f;
        const float sz = sizeAt[i], w = warpAt[i];
        // A curve that is finer at small sizes: 0.5 maps to 0.3625, so hall gets 0.083 seconds. At
        // 48 kHz and no stretch that is 3982 samples, and the first line takes 0.541 of it, 2154.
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
        // The delay at the run's ends, drawn straight between: the size glides and the LFO bend
        // by far less than a hundredth of a sample over a run.
        auto delayAt = [&] (int i)
        {
            const float base = std::clamp (samplesAt[i] * ratio, 64.0f, netLength - 160.0f);
            // The sine of phase + k × 45 degrees by the addition formula, so eight offset LFOs
            // cost one sine and one cosine.
            const float wobble = sinPhi[i] * rc + cosPhi[i] * rs;
            // The lower limit of 32 is what lets a whole run be read before it is written; it must
            // not drop below the run length.
            return std::clamp (wobble * b.depth + base, 32.0f, netLength - 8.0f);
        };
        straightLine (delay, delayAt (0), delayAt (n - 1), n);
        readRun (lines[k], frame, delay, reads[k], n, true);
        lines[k].prefetchWrite (frame);

        // A fixed small loss per pass, whatever the line's length. When frozen, the loop below
        // uses freezeGain in its place.
        if (b.hold)
            gain[k] = 0.9992f;
        else
        {
            // The delay without the LFO, so the exponential is worked out again while size or warp
            // glides and not on every run.
            const float base = std::clamp (samplesAt[n - 1] * ratio, 64.0f, netLength - 160.0f);
            if (base != gainForDelay[k])
            {
                gainForDelay[k] = base;
                // 2154 samples at 48 kHz are 0.045 seconds; at a T60 of 4.1 seconds that is a gain
                // of about 0.93. Longer lines lose more per pass, so all fade at the same rate.
                lineGain[k] = std::clamp (std::exp (gainLoss * (base / sr)), 0.15f, 0.9985f);
            }
            gain[k] = lineGain[k];
        }
    }

    // By sample: lines 0-7 of each sample side by side, turned from the reads by 4 × 4 blocks, and
    // the values to write, turned back the same way after the loop.
    alignas (32) float bySample[chunk][numLines]{};
    alignas (32) float written[chunk][numLines]{};
    // The last group can reach up to three samples past n, so chunk has to be a multiple of four
    // for the rows to fit.
    for (int half = 0; half < numLines; half += 4)
        for (int i = 0; i < n; i += 4) // lanes past n are turned and not used
        {
            F4 r0 = load4 (reads[half] + i), r1 = load4 (reads[half + 1] + i);
            F4 r2 = load4 (reads[half + 2] + i), r3 = load4 (reads[half + 3] + i);
            transpose4 (r0, r1, r2, r3);
            store4 (bySample[i] + half, r0);
            store4 (bySample[i + 1] + half, r1);
            store4 (bySample[i + 2] + half, r2);
            store4 (bySample[i + 3] + half, r3);
        }

    // Sample by sample, the eight lines as two vectors: lines 0-3 and 4-7.
    F4 damp0 = load4 (damp.data()), damp1 = load4 (damp.data() + 4);
    F4 cut0 = load4 (cut.data()), cut1 = load4 (cut.data() + 4);
    F4 dcIn0 = load4 (dcIn.data()), dcIn1 = load4 (dcIn.data() + 4);
    F4 dcOut0 = load4 (dcOut.data()), dcOut1 = load4 (dcOut.data() + 4);
    const F4 gain0 = load4 (gain.data()), gain1 = load4 (gain.data() + 4);
    // The pole of the DC blocker. The frozen value puts its corner lower, near 5 Hz instead of 27
    // Hz at 48 kHz, so a held tail keeps its bass.
    const float dcCoef = b.frozen ? 0.9994f : 0.9965f;
    for (int i = 0; i < n; ++i)
    {
        F4 y0 = load4 (bySample[i]), y1 = load4 (bySample[i] + 4);
        if (b.frozen)
        {
            // Frozen lines skip the damping, which would eat the tail on each pass. The low-pass
            // state still follows the signal, so it resumes from the current value.
            damp0 = y0;
            damp1 = y1;
            cut0 *= 0.995f;
            cut1 *= 0.995f;
        }
        else
        {
            damp0 += (y0 - damp0) * b.d;
            damp1 += (y1 - damp1) * b.d;
            cut0 += (damp0 - cut0) * b.c;
            cut1 += (damp1 - cut1) * b.c;
            // Low-passed, then minus its own low part, which gives damping at the top and the
            // low-cut at the bottom in every pass.
            y0 = damp0 - cut0;
            y1 = damp1 - cut1;
        }
        // The difference from the previous input plus most of the previous output removes any
        // constant offset, which would otherwise gather in the loop.
        const F4 out0 = y0 - dcIn0 + dcCoef * dcOut0, out1 = y1 - dcIn1 + dcCoef * dcOut1;
        dcIn0 = y0;
        dcIn1 = y1;
        dcOut0 = out0;
        dcOut1 = out1;
        const F4 energy = out0 * out0 + out1 * out1;

        // The mean square over the eight lines, smoothed over 65 ms; the next freeze takes its
        // level from it.
        fx::smoothToward (rms, (energy[0] + energy[1] + energy[2] + energy[3]) / (float) numLines, b.rmsCoef);
        if (b.frozen)
        {
            const float h = std::sqrt (std::max (rms, 1.0e-10f));
            // While the gate is still closing, late input can make the tail louder, so the held
            // level may rise until the gate is down to 0.05.
            if (gate > 0.05f && h > freezeLevel)
                freezeLevel = std::clamp (h, 0.008f, 0.55f);
            if (freezeLevel > 0.001f)
            {
                // Steers the loop gain gently toward the held level. At 0.21 against 0.2 the ratio
                // is cut off at 0.994 and the target is 0.9985; the strongest lift is 1.002.
                const float ratio = std::clamp (freezeLevel / std::max (h, 0.0008f), 0.994f, 1.008f);
                const float target = std::clamp ((ratio - 1.0f) * 0.25f + 1.0f, 0.995f, 1.006f);
                fx::smoothToward (freezeGain, target, b.freezeCoef);
            }
            else
            {
                freezeGain = 1.0f;
            }
        }

        // Walsh-Hadamard mixing, scaled to keep energy: lines k and k + 4 first, then within each half.
        const F4 mixed0 = hadamard4 (out0 + out1) * 0.35355338f;
        const F4 mixed1 = hadamard4 (out0 - out1) * 0.35355338f;

        // (out0 + out2 - out4 + out6) and (out1 - out3 + out5 + out7), both × 0.44.
        const F4 taps = out0 * F4{1.0f, 1.0f, 1.0f, -1.0f} + out1 * F4{-1.0f, 1.0f, 1.0f, 1.0f};
        // Even lines feed the left tap and odd lines the right, the same split as the injection
        // below.
        const float tapL = (taps[0] + taps[2]) * 0.44f;
        const float tapR = (taps[1] + taps[3]) * 0.44f;

        float injL = inL[i], injR = inR[i];
        if (b.shimmer > 0.008f)
        {
            auto& sl = shimmerLines[0];
            auto& shR = shimmerLines[1];
            // Stored before the grains are read, since a grain's delay runs down to nearly zero.
            sl.origin()[shimmerFrame & sl.mask] = tapL;
            shR.origin()[shimmerFrame & shR.mask] = tapR;
            grainPhase[0] = fastmath::advancePhase (grainPhase[0], b.stepL);
            grainPhase[1] = fastmath::advancePhase (grainPhase[1], b.stepR);
            const float shiftedL = shiftedRead (sl.origin(), sl.mask, shimmerFrame, grainPhase[0], b.grain);
            const float shiftedR = shiftedRead (shR.origin(), shR.mask, shimmerFrame, grainPhase[1], b.grain);
            // This counter moves only while shimmer runs, so the recorded samples stay next to
            // each other in the ring.
            ++shimmerFrame;
            fx::smoothToward (shimmerSmooth[0], shiftedL, b.shimmerCoef);
            fx::smoothToward (shimmerSmooth[1], shiftedR, b.shimmerCoef);
            const float amount = b.shimmer * (b.frozen ? 0.14f : 0.34f);
            // Each side receives the other's shifted tap. It re-enters the network, so every
            // further round is shifted again.
            injL += amount * shimmerSmooth[1];
            injR += amount * shimmerSmooth[0];
        }

        const float w = warpAt[i];
        // The share of matrix mixing against each line feeding itself. Low warp keeps more sound
        // in its own line; massive goes down to 0.28. Frozen uses the matrix alone, since a blend
        // would not keep energy.
        const float blend = b.frozen ? 1.0f : (b.massive ? w * 0.72f + 0.28f : w * 0.35f + 0.65f);
        const F4 injected = F4{injL, injR, injL, injR} * 0.62f;
        const F4 g0 = b.frozen ? splat (freezeGain) : gain0, g1 = b.frozen ? splat (freezeGain) : gain1;
        // The gain applies to the recirculated part only, so fresh input enters at the same level
        // for any decay.
        F4 v0 = (blend * mixed0 + (1.0f - blend) * out0) * g0 + injected;
        F4 v1 = (blend * mixed1 + (1.0f - blend) * out1) * g1 + injected;
        if (b.frozen)
        {
            for (int k = 0; k < 4; ++k)
            {
                // A frozen tail passes here over and over, so values up to 0.95 are left exact and
                // louder ones are bent: 1.0 becomes 0.857.
                if (std::abs (v0[k]) > 0.95f)
                    v0[k] = fastmath::fastTanh (0.72f * v0[k]) / 0.72f;
                if (std::abs (v1[k]) > 0.95f)
                    v1[k] = fastmath::fastTanh (0.72f * v1[k]) / 0.72f;
            }
        }
        else
        {
            // Soft limit of 1 / 0.68, about 1.47, for every sample while input may be added.
            tanhScaled (v0, v1, 0.68f);
        }
        store4 (written[i], v0);
        store4 (written[i] + 4, v1);

        const float mid = (tapL + tapR) * 0.5f;
        // The mode's width scales the difference of the taps, while the sum is untouched.
        const float sideGain = (tapL - tapR) * 0.5f * row.width;
        float L = (mid + sideGain) * row.gain, R = (mid - sideGain) * row.gain;
        if (b.frozen)
        {
            // With the loop filters bypassed, damping and low-cut move to the output, so their
            // knobs still shape a frozen tail without wearing it down.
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
            // One more low-pass for the two soft modes, slightly stronger for mist.
            const float k = mode == SpaceParams::mist ? 0.38f : 0.45f;
            fx::smoothToward (outputSmooth[0], L, k);
            fx::smoothToward (outputSmooth[1], R, k);
            L = outputSmooth[0];
            R = outputSmooth[1];
        }

        // The buffer slot still holds the untouched input, so it serves as the dry signal.
        left[i] = L * b.gains.wet + left[i] * b.gains.dry;
        right[i] = R * b.gains.wet + right[i] * b.gains.dry;
    }
    for (int half = 0; half < numLines; half += 4)
    {
        // Groups of four are stored when the run divides evenly; otherwise the samples are copied
        // one by one, so no slot past the run is overwritten.
        if (n % 4 == 0)
            for (int i = 0; i < n; i += 4)
            {
                F4 w0 = load4 (written[i] + half), w1 = load4 (written[i + 1] + half);
                F4 w2 = load4 (written[i + 2] + half), w3 = load4 (written[i + 3] + half);
                transpose4 (w0, w1, w2, w3);
                store4 (lines[(size_t) half].at (frame) + i, w0);
                store4 (lines[(size_t) half + 1].at (frame) + i, w1);
                store4 (lines[(size_t) half + 2].at (frame) + i, w2);
                store4 (lines[(size_t) half + 3].at (frame) + i, w3);
            }
        else
            for (int k = half; k < half + 4; ++k)
            {
                float* to = lines[(size_t) k].at (frame);
                for (int i = 0; i < n; ++i)
                    to[i] = written[i][k];
            }
    }
    store4 (damp.data(), damp0);
    store4 (damp.data() + 4, damp1);
    store4 (cut.data(), cut0);
    store4 (cut.data() + 4, cut1);
    store4 (dcIn.data(), dcIn0);
    store4 (dcIn.data() + 4, dcIn1);
    store4 (dcOut.data(), dcOut0);
    store4 (dcOut.data() + 4, dcOut1);
    // Moves once per run, after every ring has been written. The counter may overflow: ring sizes
    // are powers of two, so the masked position continues smoothly.
    frame += (uint32_t) n;
}

//==============================================================================
// Node state: two engines and the morph

void SpaceReverbState::prepare (double sampleRate, int maxBlockSize)
{
    rate = sampleRate > 8000.0 ? sampleRate : 48000.0;
    for (auto& engine : engines)
        engine.prepare (rate);
    // Twice the announced block, at least 512. A larger block is still played, but without the
    // crossfade.
    const auto scratch = (size_t) std::max (512, 2 * std::max (0, maxBlockSize));
    for (auto* buffer : {&dryL, &dryR, &outgoingL, &outgoingR})
        buffer->assign (scratch, 0.0f);
    current = 0;
    playedMode = 0;
    // The first block then takes its mode directly and no morph starts from the default one.
    initialised = false;
    morph = {};
}

void SpaceReverbState::processSpace (float* left, float* right, int numSamples, const EffectInputs& in) noexcept
{
    // Until the engines have rings, the rate comes from the inputs, and process() prepares with
    // it.
    if (!engines[0].isPrepared())
        rate = in.sampleRate > 8000.0 ? in.sampleRate : 48000.0;
    process (left, right, numSamples, SpaceParams::fromInputs (in), in.transitionMs);
}

// Plays the current engine alone unless a morph is active. During one, the old engine gets a
// fading copy of the input, the new one the full input, both run fully wet, and the dry signal is
// added once at the end.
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
        // With almost no transition time the same engine carries on in the new mode and keeps its
        // tail.
        if (transitionMs <= 0.5f)
        {
            morph.active = false;
        }
        else
        {
            morph.active = true;
            morph.outgoing = current;
            // The settings of the block before the change, which are what the old tail was
            // sounding with.
            snapshot = previous;
            // Caps the decay below the hold range and lifts any freeze, so the old tail is sure to
            // die away.
            snapshot.decay = std::min (snapshot.decay, 0.88f);
            snapshot.mix = 1.0f;
            snapshot.frozen = false;
            // With two engines, a change during a running morph takes over the one still fading,
            // and its older tail ends here.
            current = 1 - current;
            engines[(size_t) current].clear();
            morph.fadeInPos = morph.tailPos = 0.0f;
            // 500 ms at 48 kHz gives a fade-in of 24000 samples, a tail of 44400 and an input fade
            // of 6720.
            morph.fadeInLength = std::max (256.0f, (float) (transitionMs * rate * 0.001));
            morph.tailLength = std::max ((float) (0.42 * rate), 1.85f * morph.fadeInLength);
            morph.inputFadeLength = std::max (128.0f, 0.28f * morph.fadeInLength);
        }
        playedMode = p.mode;
    }
    // Stored after the mode check, so that the snapshot above still sees the earlier settings.
    previous = p;

    auto& engine = engines[(size_t) current];
    if (!morph.active || (int) dryL.size() < numSamples)
    {
        engine.process (left, right, numSamples, p);
        return;
    }

    // The engine overwrites its buffers, so the dry input is saved first.
    std::copy (left, left + numSamples, dryL.begin());
    std::copy (right, right + numSamples, dryR.begin());
    for (int i = 0; i < numSamples; ++i)
    {
        // A quarter cosine from 1 to 0. tailPos has not moved yet for this block, so adding i
        // gives each sample's own position.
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
    // Near the ends the gains are set exactly, so that neither signal leaks through.
    if (mix <= 0.0005f)
        gains = {1.0f, 0.0f};
    else if (mix >= 0.998f)
        gains = {0.0f, 1.0f};

    float loudestTail = 0.0f;
    for (int i = 0; i < numSamples; ++i)
    {
        // The new engine rises on a sine and the old one falls on a cosine over its own, longer
        // length.
        const float f = fastmath::sinTurns (std::min (morph.fadeInPos / morph.fadeInLength, 1.0f) * 0.25f);
        const float t = fastmath::cosTurns (std::min (morph.tailPos / morph.tailLength, 1.0f) * 0.25f);
        const float tailL = t * outgoingL[(size_t) i], tailR = t * outgoingR[(size_t) i];
        loudestTail = std::max ({loudestTail, std::abs (tailL), std::abs (tailR)});
        left[i] = gains.dry * dryL[(size_t) i] + gains.wet * (f * left[i] + tailL);
        right[i] = gains.dry * dryR[(size_t) i] + gains.wet * (f * right[i] + tailR);
        morph.fadeInPos += 1.0f;
        morph.tailPos += 1.0f;
    }

    // The morph ends when the new engine is fully in and the old tail has run its length. The tail
    // may finish early once it stays below 0.00025, about -72 dB, for a block, but not until 2048
    // samples after its input has faded, since sound may still be on its way through the delays.
    const bool fadedIn = morph.fadeInPos >= morph.fadeInLength;
    const bool tailDone = morph.tailPos >= morph.tailLength
                          || (morph.tailPos > morph.inputFadeLength + 2048.0f && loudestTail < 0.00025f);
    if (fadedIn && tailDone)
        morph.active = false;
}

} // namespace tolva::kavel
