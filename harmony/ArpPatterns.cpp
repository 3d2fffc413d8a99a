/*
 * Turns a chord size, a slot length and the motion and feel amounts into timed arpeggio events.
 * buildArpEvents settles the pattern; cascade then makes its own events, while the others loop a
 * figure from arpIndexSequence against a rhythm. Choices are drawn from the caller's generator,
 * often behind short-circuit tests, so adding, dropping or reordering a draw changes everything
 * drawn after it.
 */
#include "harmony/ArpPatterns.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tolva::kavel
{

namespace
{
using Rhythm = std::vector<double>;

const std::array<Rhythm, 5>& rhythmCells()
{
    static const std::array<Rhythm, 5> cells{{
        {0.5, 0.5, 0.5, 0.5},
        {0.75, 0.25, 0.5, 0.5},
        {0.5, 0.25, 0.25, 1.0},
        {1.0, 0.5, 0.25, 0.25},
        {0.5, 0.5, 0.75, 0.25},
    }};
    return cells;
}

// Starts with a quick run through the chord, one note per position, then fills the rest of the
// slot with a slower line. Needs n of at least 1.
std::vector<ArpEvent> cascade (int n, double I, float m, float f, HarmonyRng& rng)
{
    std::vector<ArpEvent> events;
    const bool descending = rng.unitFloat() < 0.3f;
    const double t = m > 0.55f ? 0.16 : 0.22;

    double offset = 0.0;
    for (int k = 0; k < n && offset < I - 0.12; ++k)
    {
        events.push_back ({offset, t, descending ? n - 1 - k : k, -1, false, false, k == 0});
        offset += t;
    }

    // A slower falling line from the top note, wrapping.
    double v = std::max (std::ceil (2.0 * offset) / 2.0, offset + 0.35);
    int w = n - 1;
    while (v < I - 0.2)
    {
        double length = 0.0;
        if (m > 0.6f)
            length = rng.unitFloat() < 0.5f ? 0.5 : 0.75;
        else
            length = rng.unitFloat() < 0.55f ? 1.0 : 0.75;
        const bool octave = m > 0.45f && rng.unitFloat() < 0.28f;
        const int second = (n >= 3 && f > 0.4f && rng.unitFloat() < 0.25f) ? (w + 1) % n : -1;
        events.push_back ({v, length, w, second, octave, false, false});
        // One position down; adding n first keeps the remainder from going negative, so 0 wraps to
        // n - 1.
        w = (w + n - 1) % n;
        v += length;
    }
    return events;
}

} // namespace

// Needs n of at least 1, which buildArpEvents checks first: the drift case takes a remainder by n.
// The result is never empty, so callers may index it modulo its size.
std::vector<int> arpIndexSequence (int p, int n, int i, HarmonyRng& rng)
{
    std::vector<int> s;
    switch (p)
    {
    case arpInsideOut:
    {
        // Even slots draw once; odd slots may draw twice. With n = 4 the unflipped figure is 0 3 1
        // 2 and the flipped one 3 0 2 1, both followed by 2 3.
        const bool flip = ((i % 2) != 0 && rng.unitFloat() < 0.55f) || rng.unitFloat() < 0.35f;
        int lo = 0, hi = n - 1;
        while (lo <= hi)
        {
            if (!flip)
            {
                s.push_back (lo);
                if (lo + 1 > hi)
                    break;
                s.push_back (hi--);
            }
            else
            {
                s.push_back (hi--);
                if (lo > hi)
                    break;
                s.push_back (lo);
            }
            ++lo;
        }
        if (n >= 3)
        {
            s.push_back (n / 2);
            s.push_back (n - 1);
        }
        break;
    }
    case arpTopPivot:
    {
        const int pivot = rng.unitFloat() < 0.8f ? n - 1 : 0;
        for (int k = 0; k < n; ++k)
        {
            if (k == pivot)
                continue;
            s.push_back (k);
            s.push_back (pivot);
        }
        // A single-note chord has only the pivot, which the loop skips.
        if (s.empty())
            s.push_back (0);
        break;
    }
    case arpDyadRoll:
    {
        // The clamps let small chords repeat positions: n = 2 gives 0 1 1 1.
        s = {0, std::min (n - 1, 1), n - 1, std::min (n - 1, 2)};
        if (rng.unitFloat() < 0.4f)
            std::swap (s[1], s[2]);
        break;
    }
    case arpPoly34:
    {
        if (n >= 4 && rng.unitFloat() < 0.45f)
            s = {0, n - 1, 1, n - 2, std::min (n - 1, 2)};
        else
            s = {0, std::min (n - 1, 2), std::min (n - 1, 1)};
        if (rng.unitFloat() < 0.45f)
            std::reverse (s.begin(), s.end());
        break;
    }
    case arpOrganicDrift:
    default:
    {
        const auto un = static_cast<uint32_t> (n);
        int x = static_cast<int> (rng.word() % un);
        for (int k = 0; k < 12; ++k)
        {
            s.push_back (x);
            int y = static_cast<int> (rng.word() % un);
            // A repeat is moved on by 1 to n - 1 places, so it cannot land on x again: with n = 4,
            // x = 2 and a remainder of 2, y becomes 1. The n > 1 test also prevents a remainder by
            // zero.
            if (n > 1 && y == x)
                y = static_cast<int> ((rng.word() % (un - 1) + 1 + static_cast<uint32_t> (x)) % un);
            x = y;
        }
        break;
    }
    }
    return s;
}

std::vector<ArpEvent> buildArpEvents (int pattern, int autoPattern, int n, double I, float m, float f, int i,
                                      bool morphing, HarmonyRng& rng)
{
    if (n <= 0 || I < 0.25)
        return {};

    pattern = std::clamp (pattern, 0, 6);
    int p = pattern;
    if (pattern == arpAutoEvolve)
    {
        // Slot 0 keeps autoPattern; later slots keep it with a chance of 0.62, else draw from all
        // six, the only way auto-evolve reaches the drift pattern.
        p = std::clamp (autoPattern, 1, 5);
        if (i != 0 && rng.unitFloat() >= 0.62f)
            p = static_cast<int> (rng.word() % 6) + 1;
    }
    const double h = m > 0.68f ? 0.25 : 0.5;

    if (p == arpCascade)
        return cascade (n, I, m, f, rng);

    auto s = arpIndexSequence (p, n, i, rng);
    const auto size = static_cast<uint32_t> (s.size());

    // Tests pattern, not p, so only auto-evolved figures get two adjacent entries swapped; a
    // pattern chosen directly keeps its figure.
    if (pattern == arpAutoEvolve && size >= 3 && i > 0 && rng.unitFloat() < 0.65f)
    {
        const uint32_t j = rng.word() % size;
        std::swap (s[j], s[(j + 1) % size]);
    }

    Rhythm rhythm;
    if (p == arpPoly34)
        rhythm = {h, h, h};
    else if (p == arpOrganicDrift)
        rhythm = rhythmCells()[rng.word() % 5];
    else if (m > 0.75f && morphing)
        rhythm = {0.25, 0.25, 0.5, 0.25, 0.25, 0.5};
    else if (m < 0.35f)
        rhythm = {1.0, 0.5, 0.5};
    else
        rhythm = rhythmCells()[(rng.word() % 3 + static_cast<uint32_t> (std::max (i, 0))) % 5];

    std::vector<ArpEvent> events;
    // Written as a negation so that a NaN length, which passes the check at the top, also ends
    // with no events.
    if (!(I - 0.12 > 0.0))
        return events;

    const float restChance =
        p == arpPoly34 ? (1.0f - m) * 0.12f : (p == arpOrganicDrift ? 0.3f - 0.18f * m : 0.22f - 0.15f * m);
    const float dyadChance = p == arpDyadRoll ? 0.52f : ((!morphing && f > 0.3f) ? 0.16f * f + 0.14f : 0.0f);

    double offset = 0.0;
    for (uint32_t j = 0; offset < I - 0.12; ++j)
    {
        const double len = rhythm[j % rhythm.size()];
        // The first step never rests, so the slot has at least one event. A rest still advances j,
        // skipping its chord position and rhythm value.
        const bool rest = j > 0 && rng.unitFloat() < std::max (restChance, 0.0f);
        if (!rest)
        {
            ArpEvent e;
            e.offset = offset;
            e.length = len;
            e.index = s[j % size];
            if (n >= 3 && j > 0 && rng.unitFloat() < dyadChance)
                e.second = (e.index + 1) % n;
            // Octaves wait until the step count has reached the chord size.
            if (static_cast<int> (j) >= n && m > 0.45f)
                e.octave = rng.unitFloat() < (p == arpOrganicDrift ? 0.28f : 0.18f);
            if (j > 0 && e.second < 0 && f > 0.35f && len <= 0.5)
                e.neighbour = rng.unitFloat() < (p == arpOrganicDrift ? 0.22f : 0.12f * f);
            // Accents mark the start of each pass through the figure: with three positions, steps
            // 0, 3 and 6, unless that step rests.
            e.accent = j == 0 || (p == arpPoly34 && j % size == 0);
            events.push_back (e);
        }
        offset += len;
    }
    return events;
}

} // namespace tolva::kavel
