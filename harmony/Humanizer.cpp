/*
 * Walks the chords in order with one seeded generator, drawing a roll speed per voiced chord and
 * then a velocity step per note, so the order of draws is part of the result.
 */
#include "harmony/Humanizer.h"

#include "harmony/HarmonyRandom.h"

#include <algorithm>

namespace tolva::kavel
{

void humanizeProgression (Progression& slots, const HarmonyConfig& config)
{
    HarmonyRng rng (deriveSeed (config.seed, humanizerSeedSalt));
    const double beatsPerMs = std::clamp (config.bpm, 40.0, 240.0) / 60000.0;

    for (auto& slot : slots)
    {
        if (slot.notes.empty())
            continue;
        const double rollMs = rng.unitDouble() * 2.3 + 4.5; // this chord's roll speed per note
        const int count = static_cast<int> (slot.notes.size());
        for (int i = 0; i < count; ++i)
        {
            auto& note = slot.notes[static_cast<size_t> (i)];
            const bool head = i == 0 || note.b;
            // The draw takes 0 to 8 off this base: an inner note of a passing chord lands between
            // 64 and 72.
            const int base = head ? 96 : (i == count - 1 ? 92 : 77);
            const int h = static_cast<int> (rng.below (9));
            int v = base + h - 8;
            if (slot.anticipated)
                v += 4;
            if (slot.passing)
                v -= 5;
            note.v = std::clamp (v, 45, 118);
            // At 120 BPM, 10 ms is 0.02 beats.
            note.o = head ? 0.0 : std::clamp (i * rollMs, 5.0, 20.0) * beatsPerMs;
        }
    }
}

} // namespace tolva::kavel
