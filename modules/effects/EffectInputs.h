#pragma once
// The effect engine's algorithms, one block routine per effect type. Each routine works in place
// on the left and right channel of one block and reads its settings from EffectInputs, which the
// effect node fills once per block. The states the routines keep (SpaceReverbState,
// SharedEffectState, DistortionState) are owned by value by the node; each allocates only in
// prepare(), or lazily on its first block when the node has not prepared it.
//
// Threads: prepare() runs while the node is not processing; every block routine runs on the audio
// thread and never allocates once prepared, never locks and never throws.
//
// Conventions shared by the routines: equal-power mix, tempo sync through rateFromKnob with one
// beat lasting 60 / max(bpm, 40) s, fractional delay reads with wrap, one-pole smoothing.

#include <algorithm>
#include <array>
#include <cmath>

namespace tolva::kavel
{

/** One block's settings for an effect routine, filled by the effect node. */
struct EffectInputs
{
    static constexpr int numKnobs = 9;

    std::array<float, numKnobs> knobs{}; // knob slots 0..8: knobValue once glideReady, else knobTarget
    int subMode = 0;                     // the sub-mode the node processes (its crossfade's current one)
    double sampleRate = 48000.0;         // the node's prepared sample rate (KavelNodeBase::sampleRate)
    bool synced = false;                 // the base's `synced` flag from the record
    double bpm = 88.0;                   // the transport context's `bpm`
    float transitionMs = 450.0f;         // the transport context's `transitionMs`
    bool frozen = false;                 // the node's `freezeFlag` (record `frozen`), used by "space"
    bool bassMono = false;               // the node's `bassMonoFlag` (record `bassMono`), for the node's own autopan

    float knob (int slot) const noexcept { return knobs[(size_t) slot]; }
};

namespace fx
{

inline constexpr float pi = 3.14159265358979f;
inline constexpr float halfPi = 1.57079632679490f;
inline constexpr float twoPi = 6.28318530717959f;
inline constexpr float rootTwo = 1.41421356237310f;

/** y += (v - y) × c. */
inline void smoothToward (float& y, float v, float c) noexcept
{
    y += (v - y) * c;
}

/** Seconds per beat at a tempo, never slower than 40 bpm. */
inline double secondsPerBeat (double bpm) noexcept
{
    return 60.0 / std::max (bpm, 40.0);
}

struct MixGains
{
    float dry = 1.0f, wet = 0.0f;
};

/** Equal-power gains of a 0..1 mix; withSnaps gives dry 0 at 0.999 or more and dry 1, wet 0 at 0.001 or less. */
inline MixGains equalPowerMix (float mix, bool withSnaps) noexcept
{
    MixGains g{std::cos (mix * halfPi), std::sin (mix * halfPi)};
    if (withSnaps)
    {
        if (mix >= 0.999f)
            g.dry = 0.0f;
        else if (mix <= 0.001f)
            g = {1.0f, 0.0f};
    }
    return g;
}

/** Reads `delay` samples behind writeIndex with linear interpolation and wrap; a line under 2 samples reads 0. */
inline float readFractional (const float* line, int length, int writeIndex, float delay) noexcept
{
    if (length < 2)
        return 0.0f;
    // Double positions keep the fraction exact on lines of a few seconds.
    const double len = (double) length;
    double pos = (double) writeIndex - (double) delay;
    if (pos < 0.0)
        pos += len;
    if (pos >= len)
        pos -= len;
    if (!(pos >= 0.0 && pos < len)) // a delay outside one length (or not a number) reads the write point
        pos = 0.0;
    int i = (int) pos;
    if (i >= length)
        i = length - 1;
    const float frac = (float) (pos - (double) i);
    const int j = i + 1 < length ? i + 1 : 0;
    return line[i] + (line[j] - line[i]) * frac;
}

/** Wraps a phase into [0, 1). */
inline double wrapPhase (double phase) noexcept
{
    return phase - std::floor (phase);
}

} // namespace fx
} // namespace tolva::kavel
