#pragma once
// Driving the effect routines directly, block by block, the way the effect node does: one
// EffectInputs per block, denormals flushed, both channels processed in place.

#include "modules/effects/Distortion.h"
#include "modules/effects/EffectInputs.h"
#include "modules/effects/SharedEffects.h"
#include "modules/effects/SpaceReverb.h"

#include "support/AudioMeasure.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <functional>
#include <initializer_list>

namespace tolva::kavel::test
{

using EffectRoutine = std::function<void (float*, float*, int, const EffectInputs&)>;
using SignalSource = std::function<float (int64_t, int)>;

/** Inputs at a rate with the given knobs from slot 0; other slots 0. */
inline EffectInputs effectInputs (double sampleRate, std::initializer_list<float> knobs, int subMode = 0)
{
    EffectInputs in;
    in.sampleRate = sampleRate;
    in.subMode = subMode;
    size_t slot = 0;
    for (float k : knobs)
        in.knobs[slot++] = k;
    return in;
}

/** Renders numSamples of a stereo source through a routine in blocks; `beforeBlock` may change the inputs. */
inline juce::AudioBuffer<float> renderEffect (const EffectRoutine& routine, EffectInputs& in,
                                              const SignalSource& source, int numSamples, int blockSize = 256,
                                              int64_t start = 0,
                                              const std::function<void (int64_t, EffectInputs&)>& beforeBlock = {})
{
    juce::ScopedNoDenormals noDenormals;
    juce::AudioBuffer<float> out (2, numSamples);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < numSamples; ++i)
            out.setSample (c, i, source ? source (start + i, c) : 0.0f);
    for (int done = 0; done < numSamples; done += blockSize)
    {
        const int n = std::min (blockSize, numSamples - done);
        if (beforeBlock)
            beforeBlock (start + done, in);
        routine (out.getWritePointer (0, done), out.getWritePointer (1, done), n, in);
    }
    return out;
}

inline SignalSource sine (double hz, double sampleRate, float amplitude)
{
    return [=] (int64_t i, int)
    { return amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * (double) i / sampleRate); };
}

/** Deterministic white noise in [-amplitude, amplitude), the same for both channels' index. */
inline SignalSource noise (float amplitude, int seed = 7)
{
    return [=] (int64_t i, int c)
    {
        uint32_t x = (uint32_t) (i * 2 + c) * 2654435761u + (uint32_t) seed * 40503u;
        x ^= x >> 13;
        x *= 0x5bd1e995u;
        x ^= x >> 15;
        return amplitude * ((float) (x & 0xffffff) / 8388608.0f - 1.0f);
    };
}

/** Level in dB of the component at hz over a whole channel from `from` on. */
inline double bandDb (const juce::AudioBuffer<float>& b, int channel, double sampleRate, double hz, int from = 0)
{
    const double level =
        measure::bandLevel (b.getReadPointer (channel, from), b.getNumSamples() - from, sampleRate, hz);
    return 20.0 * std::log10 (std::max (level, 1.0e-12));
}

} // namespace tolva::kavel::test
