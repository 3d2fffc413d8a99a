#pragma once
// What the polyphonic synthesizers share: which voice a new note takes, and the user envelope's
// settings read from the record. Audio thread for the first, message thread for the second.

#include "engine/ModuleDesc.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace tolva::kavel
{

/** A free voice, else the quietest released one, else the quietest held one; ties go to the
    earlier voice. Voices need `active`, `gate` and `env`. */
template <typename Voice, std::size_t N> int pickVoice (const std::array<Voice, N>& voices) noexcept
{
    for (std::size_t i = 0; i < N; ++i)
        if (!voices[i].active)
            return (int) i;

    int best = -1;
    for (std::size_t i = 0; i < N; ++i)
        if (!voices[i].gate && (best < 0 || voices[i].env < voices[(size_t) best].env))
            best = (int) i;
    if (best >= 0)
        return best;

    best = 0;
    for (std::size_t i = 1; i < N; ++i)
        if (voices[i].env < voices[(size_t) best].env)
            best = (int) i;
    return best;
}

/** Message thread: the record's user envelope ("customEnv" with envA..envR, each 0..1). */
inline void storeUserEnvelope (const ModuleDesc& desc, std::atomic<bool>& customEnv, std::atomic<float>& envA,
                               std::atomic<float>& envD, std::atomic<float>& envS, std::atomic<float>& envR)
{
    customEnv.store (desc.customEnv);
    envA.store (juce::jlimit (0.0f, 1.0f, desc.envA));
    envD.store (juce::jlimit (0.0f, 1.0f, desc.envD));
    envS.store (juce::jlimit (0.0f, 1.0f, desc.envS));
    envR.store (juce::jlimit (0.0f, 1.0f, desc.envR));
}

} // namespace tolva::kavel
