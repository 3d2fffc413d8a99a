/*
 * Voices a progression from left to right by exhaustive search. For each slot, chordTones gives
 * the pitch classes, chooseVoicing builds every stacking it knows and keeps the one voicingCost
 * rates lowest, and chooseBassNote then fits a bass beneath the result. voiceProgression links the
 * slots: the upper voices just chosen, or those of a locked slot, become the reference for the
 * next search. The choice is greedy, since an earlier slot is not revisited and the only look
 * ahead is to a locked slot directly after.
 */
#include "harmony/VoiceLeading.h"

#include "harmony/ChordTables.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace tolva::kavel
{

namespace
{
struct Candidate
{
    std::array<int, 4> notes{};
    int count = 0;
};

// Sum over `from` of the distance to the nearest note of `to`, and how many of `from` `to` holds.
struct Motion
{
    double distance = 0.0;
    int held = 0;
};

// An empty `to` would leave 1 << 20 as the distance of each note, which is why voiceProgression
// passes null instead of an empty previous voicing. An empty `from` gives zero motion.
Motion motionBetween (const int* from, int fromCount, const int* to, int toCount)
{
    Motion m;
    for (int k = 0; k < fromCount; ++k)
    {
        int best = 1 << 20;
        for (int t = 0; t < toCount; ++t)
            best = std::min (best, std::abs (from[k] - to[t]));
        m.distance += best;
        if (best == 0)
            ++m.held;
    }
    return m;
}

// Lower is better, and only differences between candidates matter. With spread 0, root 0 and no
// neighbours, {60, 64, 67} costs 24 for the close root position, 4 for its span and about 0.57 for
// its mean, 28.57 in all; {55, 60, 64} costs about 3.63 and wins. Notes must be ascending, because
// the gaps and the span rely on it.
double voicingCost (const Candidate& c, int rootPc, const std::vector<int>* previous,
                    const std::vector<int>* nextLocked, float spread)
{
    const int* n = c.notes.data();
    const int lowest = n[0];
    const int span = n[c.count - 1] - lowest;
    double mean = 0.0;
    for (int k = 0; k < c.count; ++k)
        mean += n[k];
    mean /= c.count;

    double cost = 0.0;
    for (int k = 0; k + 1 < c.count; ++k)
    {
        const int gap = n[k + 1] - n[k];
        if (gap == 1)
            cost += 85.0;
        else if (gap == 2 && n[k] < 58)
            cost += 14.0;
    }
    // Looks at all pairs, not just neighbours, because a minor ninth can have other notes between
    // its ends.
    for (int a = 0; a < c.count; ++a)
        for (int b = a + 1; b < c.count; ++b)
            if (n[b] - n[a] == 13)
                cost += 40.0;
    if (normalisePc (lowest) == rootPc)
    {
        if (span <= 9)
            cost += 24.0;
        else if (span <= 11)
            cost += 7.0;
    }
    const double s = static_cast<double> (spread);
    cost += 1.6 * std::abs (span - (9.5 + 11.5 * s));
    cost += 0.85 * std::abs (mean - (63.0 + 3.0 * s));
    if (previous != nullptr)
    {
        const auto m = motionBetween (n, c.count, previous->data(), static_cast<int> (previous->size()));
        cost += 2.3 * m.distance - 3.5 * m.held;
    }
    // Measured from the locked notes towards the candidate, the reverse of the call above, and
    // weighted at three quarters.
    if (nextLocked != nullptr)
    {
        const auto m = motionBetween (nextLocked->data(), static_cast<int> (nextLocked->size()), n, c.count);
        cost += 0.75 * (2.3 * m.distance - 3.5 * m.held);
    }
    return cost;
}
} // namespace

std::vector<int> chordTones (const ChordSlot& slot)
{
    const auto& intervals = chordIntervals (slot.qualityIdx);
    const int root = normalisePc (slot.rootPc);
    std::vector<int> tones;
    const auto addUnique = [&tones] (int pc)
    {
        if (std::find (tones.begin(), tones.end(), pc) == tones.end())
            tones.push_back (pc);
    };

    if (intervals.size() > 4)
    {
        // Starts at 1 to skip the first interval, and stops at four tones because a Candidate
        // holds no more.
        for (size_t k = 1; k < intervals.size() && tones.size() < 4; ++k)
            addUnique ((root + intervals[k]) % 12);
    }
    else
    {
        for (int interval : intervals)
            addUnique ((root + interval) % 12);
    }
    // Pads to three tones: a lone root 0 becomes {0, 7, 0}. The repeated pitch class is allowed
    // because chooseVoicing places it an octave higher.
    while (tones.size() < 3)
        tones.push_back (tones.size() == 1 ? (root + 7) % 12 : root);
    return tones;
}

std::vector<int> chooseVoicing (const std::vector<int>& tones, int rootPc, const std::vector<int>* previous,
                                const std::vector<int>* nextLocked, float spread)
{
    spread = std::clamp (spread, 0.0f, 1.0f);
    const int c = std::min (static_cast<int> (tones.size()), 4);
    if (c == 0)
        return {};
    rootPc = normalisePc (rootPc);

    std::vector<Candidate> candidates;
    candidates.reserve (512);

    const auto addVariant = [&] (Candidate v)
    {
        for (int a = 1; a < v.count; ++a) // insertion sort of at most four notes
            for (int b = a; b > 0 && v.notes[static_cast<size_t> (b - 1)] > v.notes[static_cast<size_t> (b)]; --b)
                std::swap (v.notes[static_cast<size_t> (b - 1)], v.notes[static_cast<size_t> (b)]);
        // Raising a note can land it on another. {55, 60, 72} with its middle note raised becomes
        // {55, 72, 72}, which would sound one voice fewer, so it is dropped.
        for (int k = 0; k + 1 < v.count; ++k)
            if (v.notes[static_cast<size_t> (k)] == v.notes[static_cast<size_t> (k + 1)])
                return;
        candidates.push_back (v);
    };

    for (int start = 53; start <= 67; ++start)
    {
        for (int r = 0; r < c; ++r)
        {
            Candidate built;
            built.count = c;
            int j = start;
            for (int k = 0; k < c; ++k)
            {
                // Climbs to the next note of this pitch class, so each voice lies above the one
                // before. Tones {0, 4, 7} from 53 give {60, 64, 67} for r = 0 and {55, 60, 64} for
                // r = 2.
                const int pc = normalisePc (tones[static_cast<size_t> ((r + k) % c)]);
                while (normalisePc (j) != pc)
                    ++j;
                built.notes[static_cast<size_t> (k)] = j;
                ++j;
            }
            const auto raised = [&built] (std::initializer_list<int> which)
            {
                auto v = built;
                for (int k : which)
                    v.notes[static_cast<size_t> (k)] += 12;
                return v;
            };
            addVariant (built);
            if (c >= 2)
                addVariant (raised ({1}));
            if (c >= 3)
                addVariant (raised ({2}));
            if (c == 4)
            {
                addVariant (raised ({0}));
                addVariant (raised ({1, 3}));
            }
        }
    }
    if (candidates.empty())
        return {};

    const Candidate* best = nullptr;
    double bestCost = 0.0;
    for (const auto& candidate : candidates)
    {
        if (candidate.notes[0] < lowestVoicedNote
            || candidate.notes[static_cast<size_t> (candidate.count - 1)] > highestVoicedNote)
            continue;
        const double cost = voicingCost (candidate, rootPc, previous, nextLocked, spread);
        if (best == nullptr || cost < bestCost)
        {
            best = &candidate;
            bestCost = cost;
        }
    }
    // If no candidate fits the note range, the first one is used regardless, so the chord still
    // sounds.
    if (best == nullptr)
        best = &candidates.front();
    return {best->notes.begin(), best->notes.begin() + best->count};
}

int chooseBassNote (int bassPc, int lowestVoiced, float spread)
{
    const int pc = normalisePc (bassPc);
    const int ceiling = lowestVoiced - 7;
    const int target = std::clamp (lowestVoiced - static_cast<int> (std::round (3.0f * spread)) - 12, 35, 48);

    int best = -1;
    int bestDistance = 0;
    // The lowest octave is offered only from pc 9 up, that is 33 to 35. For pc 7 under a lowest
    // voice of 60, the ceiling is 53, so 55 is out and 43 is chosen.
    for (int candidate : {pc >= 9 ? pc + 24 : -1, pc + 36, pc + 48})
    {
        if (candidate < 0 || candidate > ceiling)
            continue;
        const int distance = std::abs (candidate - target);
        if (best < 0 || distance < bestDistance)
        {
            best = candidate;
            bestDistance = distance;
        }
    }
    if (best >= 0)
        return best;
    // Nothing fits under the ceiling, so the pitch class is placed in 28..39 and the
    // seven-semitone distance is given up.
    return pc >= 4 ? pc + 24 : pc + 36;
}

std::vector<int> upperVoices (const ChordSlot& slot)
{
    std::vector<int> voices;
    for (size_t k = 1; k < slot.notes.size(); ++k)
        if (!slot.notes[k].b)
            voices.push_back (slot.notes[k].n);
    return voices;
}

void voiceProgression (Progression& slots, float spread)
{
    std::vector<int> previous;
    for (size_t i = 0; i < slots.size(); ++i)
    {
        auto& slot = slots[i];
        // A locked slot without upper voices leaves previous empty, and the next slot is then
        // voiced without a motion cost.
        if (slot.locked && !slot.notes.empty())
        {
            previous = upperVoices (slot);
            continue;
        }

        std::vector<int> nextLocked;
        bool hasNextLocked = false;
        if (i + 1 < slots.size() && slots[i + 1].locked && !slots[i + 1].notes.empty())
        {
            nextLocked = upperVoices (slots[i + 1]);
            hasNextLocked = true;
        }

        const auto voicing = chooseVoicing (chordTones (slot), slot.rootPc, previous.empty() ? nullptr : &previous,
                                            hasNextLocked ? &nextLocked : nullptr, spread);
        const int lowest = voicing.empty() ? 60 : voicing.front();

        slot.notes.clear();
        slot.notes.push_back ({chooseBassNote (slot.bassPc, lowest, spread), 92, 0.0, true});
        for (int n : voicing)
            slot.notes.push_back ({n, 80, 0.0, false});
        previous = voicing;
    }
}

} // namespace tolva::kavel
