#pragma once
// The stateful units behind the script's unit calls. Each takes its arguments first to last,
// already made finite (a missing or non-finite argument is its default from DspBuiltins.h), clamps
// them to its own range and keeps its state finite, so no input can leave a unit stuck.
// Audio thread; included by the machine only.

#include "dsp_script/DspVm.h"
#include "engine/FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolva::kavel::dsp_units
{

inline float finiteOr (float v, float fallback) noexcept
{
    return std::isfinite (v) ? v : fallback;
}

using fastmath::expInline;
using fastmath::fastTanh;

/** Writes one sample at the unit's write index and advances it, for own delay lines over 4 samples. */
inline void writeLine (DspUnit& u, float v) noexcept
{
    const auto size = (int32_t) u.buffer.size();
    if (size <= 4)
        return;
    int32_t w = u.writeIndex;
    if (w < 0 || w >= size)
        w = 0;
    u.buffer[(size_t) w] = v;
    u.writeIndex = w + 1 < size ? w + 1 : 0;
}

/** readDelayInterpolated over a unit's own line: the same indices and fraction in integers. The
    fraction of writeIndex - delay is 1 - (delay - whole delay), exact in float as in double, and a
    delay of at most the length less 3 needs at most one wrap. A unit's delay glides to rest and
    then holds, so its offset and fraction are kept in the unit's otherwise unused cache fields
    (cachedParam: the delay, reset to -1, below any; stage: samples back; coef: the fraction) and
    worked out again only when it moves: the read then waits for nothing but the write index. */
inline float readLine (DspUnit& u, float delay) noexcept
{
    const auto size = (int32_t) u.buffer.size();
    if (size < 4)
        return 0.0f;
    const float d = std::isfinite (delay) ? std::clamp (delay, 1.0f, (float) (size - 3)) : 1.0f;
    // The offset follows from the delay alone; one outside the line (a field another kind wrote) is not used.
    if (d != u.cachedParam || (uint32_t) u.stage >= (uint32_t) size)
    {
        const auto whole = (int32_t) d;
        const float part = d - (float) whole;
        const bool between = part != 0.0f;
        u.stage = whole + (between ? 1 : 0);
        u.coef = between ? 1.0f - part : 0.0f;
        u.cachedParam = d;
    }
    const int32_t w = u.writeIndex >= 0 && u.writeIndex < size ? u.writeIndex : 0;
    int32_t i0 = w - u.stage;
    i0 += i0 < 0 ? size : 0;
    const int32_t i1 = i0 + 1 < size ? i0 + 1 : 0;
    const float frac = u.coef;
    const float* const line = u.buffer.data();
    return (1.0f - frac) * line[i0] + frac * line[i1];
}

inline float filter (DspUnit& u, DspUnitKind kind, float x, float cutoff, float resonance, float sr, float dt) noexcept
{
    const float r = std::clamp (resonance, 0.0f, 0.96f);
    const float c = std::clamp (cutoff, 0.0f, 1.0f);
    const bool newCutoff = std::fabs (c - u.cachedParam) > 1e-4f;
    if (newCutoff)
    {
        float fc = 35.0f * std::pow (460.0f, c);
        fc = fc < 20.0f ? 20.0f : std::min (fc, 0.42f * sr);
        u.coef = std::tan (3.14159265f * fc * dt);
        u.cachedParam = c;
    }
    // The gains below follow from the coefficient and the resonance alone, which seldom move.
    if (newCutoff || r != u.filter.resonance)
    {
        const float g = u.coef;
        u.filter.resonance = r;
        u.filter.k = 2.0f - 1.88f * r;
        u.filter.a1 = 1.0f / ((u.filter.k + g) * g + 1.0f);
        u.filter.a1g = u.filter.a1 * g;
        u.filter.a1gg = u.filter.a1g * g;
    }
    const float k = u.filter.k, a1 = u.filter.a1, a1g = u.filter.a1g, a1gg = u.filter.a1gg;
    const float band = a1 * u.s1 + a1g * (x - u.s2);
    const float low = a1gg * (x - u.s2) + a1g * u.s1 + u.s2;
    u.s1 = 2.0f * band - u.s1;
    u.s2 = 2.0f * low - u.s2;
    if (!std::isfinite (u.s1) || !std::isfinite (u.s2))
        u.s1 = u.s2 = 0.0f;
    if (kind == DspUnitKind::Lp)
        return low;
    if (kind == DspUnitKind::Bp)
        return band;
    return x - k * band - low;
}

inline float oscillator (DspUnit& u, DspUnitKind kind, float frequency, float dt) noexcept
{
    const double f = std::clamp (frequency, 0.002f, 14000.0f);
    u.phase += f * dt;
    // Usually one step past 1 at most: skip the floor call then (same result for phase < 2).
    if (u.phase >= 2.0 || u.phase < 0.0)
        u.phase -= std::floor (u.phase);
    else if (u.phase >= 1.0)
        u.phase -= 1.0;
    const auto p = (float) u.phase;
    switch (kind)
    {
    case DspUnitKind::Lfo:
        return std::sin (6.28318531f * p);
    case DspUnitKind::Tri:
        return std::fabs (p - 0.5f) * 4.0f - 1.0f;
    case DspUnitKind::Saw:
        return 2.0f * p - 1.0f;
    default:
        return p < 0.5f ? 1.0f : -1.0f;
    }
}

/** One-pole follower toward target with a time constant of ms; the level stays finite. */
inline float follow (float& level, float target, float ms, float sr) noexcept
{
    level += (1.0f - std::exp (-1.0f / (ms * 0.001f * sr))) * (target - level);
    if (!std::isfinite (level))
        level = 0.0f;
    return level;
}

inline float adsr (DspUnit& u, float gate, float attack, float decay, float sustain, float release, float sr) noexcept
{
    attack = std::clamp (attack, 0.001f, 6.0f);
    decay = std::clamp (decay, 0.004f, 6.0f);
    sustain = std::clamp (sustain, 0.0f, 1.0f);
    release = std::clamp (release, 0.004f, 8.0f);
    float& level = u.s1;
    if (gate > 0.5f)
    {
        if (!(u.s2 > 0.5f))
            u.stage = 1;
        u.s2 = 1.0f;
    }
    else
    {
        u.s2 = 0.0f;
        if (u.stage != 0)
            u.stage = 4;
    }
    switch (u.stage)
    {
    case 1:
        level += 1.0f / std::max (attack * sr, 8.0f);
        if (level >= 1.0f)
        {
            level = 1.0f;
            u.stage = 2;
        }
        break;
    case 2:
        level = sustain + (level - sustain) * std::exp (-3.5f / std::max (decay * sr, 16.0f));
        if (std::fabs (level - sustain) < 0.002f)
        {
            level = sustain;
            u.stage = 3;
        }
        break;
    case 3:
        level += (sustain - level) * 0.004f;
        break;
    case 4:
        level *= std::exp (-4.0f / std::max (release * sr, 16.0f));
        if (level < 0.0004f)
        {
            level = 0.0f;
            u.stage = 0;
        }
        break;
    default:
        break;
    }
    return level;
}

inline int sharedBufferIndex (float arg) noexcept
{
    // Clamped as a float first: truncating an out-of-range float to int is undefined.
    return (int) std::clamp (arg, 0.0f, (float) (dspSharedBufferCount - 1));
}

/** Runs unit u of the given kind over args (first to last, finite). */
inline float runUnit (DspUnit& u, DspUnitKind kind, const float* a, DspVmState& state, const DspRunInputs& in) noexcept
{
    const float sr = in.sr, dt = in.dt;
    switch (kind)
    {
    case DspUnitKind::Lp:
    case DspUnitKind::Hp:
    case DspUnitKind::Bp:
        return filter (u, kind, a[0], a[1], a[2], sr, dt);

    case DspUnitKind::Delay:
    {
        const float f = std::clamp (a[2], -0.94f, 0.94f);
        const float ms = std::clamp (a[1], 0.5f, 1980.0f);
        u.s1 += (ms * 0.001f * sr - u.s1) * 0.004f;
        const float y = readLine (u, std::max (u.s1, 2.0f));
        writeLine (u, fastTanh (y * f + a[0]));
        return y;
    }
    case DspUnitKind::Comb:
    {
        const float f = std::clamp (a[2], -0.95f, 0.95f);
        const float hz = std::clamp (a[1], 25.0f, 2400.0f);
        u.s1 += (sr / hz - u.s1) * 0.015f;
        const float y = readLine (u, std::max (u.s1, 4.0f));
        u.s2 += (y - u.s2) * 0.35f;
        writeLine (u, fastTanh ((u.s2 * f + a[0]) * 0.95f));
        return y;
    }
    case DspUnitKind::Allpass:
    {
        const float g = std::clamp (a[2], -0.88f, 0.88f);
        const float ms = std::clamp (a[1], 0.5f, 140.0f);
        u.s1 += (ms * 0.001f * sr - u.s1) * 0.008f;
        const float y = readLine (u, std::max (u.s1, 2.0f));
        const float w = y * g + a[0];
        writeLine (u, fastTanh (w));
        return y - w * g;
    }
    case DspUnitKind::Lfo:
    case DspUnitKind::Tri:
    case DspUnitKind::Saw:
    case DspUnitKind::Sqr:
        return oscillator (u, kind, a[0], dt);

    case DspUnitKind::Env:
    {
        const float release = std::clamp (a[2], 2.0f, 3000.0f);
        const float attack = std::clamp (a[1], 0.5f, 2000.0f);
        const float target = std::fabs (a[0]);
        return std::clamp (follow (u.s1, target, target > u.s1 ? attack : release, sr), 0.0f, 1.0f);
    }
    case DspUnitKind::Crush:
    {
        const float hold = std::clamp (a[2], 1.0f, 64.0f);
        const float bits = std::clamp (a[1], 2.0f, 16.0f);
        u.s2 += 1.0f;
        if (u.s2 >= hold)
        {
            u.s2 -= hold;
            const float q = std::exp2 (bits);
            u.s1 = finiteOr (std::round (q * a[0]) / q, 0.0f);
        }
        return u.s1;
    }
    case DspUnitKind::Sat:
    {
        // The scale depends on the drive alone, which seldom moves: kept in the unit's
        // otherwise unused cache fields (reset to -1, below any drive).
        const float d = std::clamp (a[1], 0.2f, 20.0f);
        if (d != u.cachedParam)
        {
            u.coef = 1.0f / fastTanh (std::clamp (d, 0.65f, 2.5f));
            u.cachedParam = d;
        }
        return fastTanh (a[0] * d) * u.coef;
    }
    case DspUnitKind::Fold:
        return std::sin (a[0] * std::clamp (a[1], 0.5f, 12.0f) * 1.5707963f);

    case DspUnitKind::DcBlock:
    {
        const float y = a[0] - u.s1 + 0.995f * u.s2;
        u.s1 = a[0];
        u.s2 = finiteOr (y, 0.0f);
        return y;
    }
    case DspUnitKind::Smooth:
        return follow (u.s1, a[0], std::clamp (a[1], 0.2f, 2000.0f), sr);

    case DspUnitKind::Noise:
        u.seed ^= u.seed << 13;
        u.seed ^= u.seed >> 17;
        u.seed ^= u.seed << 5;
        return (float) (u.seed & 0xFFFFu) / 32767.5f - 1.0f;

    case DspUnitKind::Adsr:
        return adsr (u, a[0], a[1], a[2], a[3], a[4], sr);

    case DspUnitKind::BufWrite:
    {
        auto& buffer = state.buffers[(size_t) sharedBufferIndex (a[0])];
        int& pos = state.bufferPos[(size_t) sharedBufferIndex (a[0])];
        const int size = (int) buffer.size();
        if (size > 4)
        {
            if (pos < 0 || pos >= size)
                pos = 0;
            buffer[(size_t) pos] = std::clamp (a[1], -2.0f, 2.0f);
            if (++pos >= size)
                pos = 0;
        }
        return a[1];
    }
    case DspUnitKind::BufRead:
    {
        const int b = sharedBufferIndex (a[0]);
        const auto& buffer = state.buffers[(size_t) b];
        return readDelayInterpolated (buffer.data(), (int) buffer.size(), state.bufferPos[(size_t) b], a[1]);
    }
    case DspUnitKind::EmitNote:
    {
        const float length = std::clamp (a[3], 0.015f, 4.0f);
        const float velocity = std::clamp (a[2], 0.05f, 1.0f);
        const int note = (int) std::round (std::clamp (a[1], 12.0f, 115.0f));
        if (!(a[0] > 0.5f))
        {
            u.s1 = 0.0f;
            return 0.0f;
        }
        const bool rising = !(u.s1 > 0.5f);
        u.s1 = 1.0f;
        if (!rising || !(in.playing > 0.5f) || in.midiOut == nullptr || in.pendingNoteOffs == nullptr
            || in.pendingNoteOffs->full())
            return 0.0f;
        in.midiOut->noteOn (1, note, velocity, in.samplePos);
        const double samples = std::clamp ((double) length * (double) sr, 0.0, 1.0e9);
        in.pendingNoteOffs->push ({note, (int32_t) samples});
        return 1.0f;
    }
    }
    return 0.0f;
}

} // namespace tolva::kavel::dsp_units
