#pragma once
// The harmony engine's random source: a standard 32-bit Mersenne Twister (std::mt19937's raw
// outputs are fixed by the C++ standard) with every kind of draw made by hand from those outputs.
// The library's distributions and shuffles differ between implementations, so none is used.

#include <array>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tolva::kavel
{

class HarmonyRng
{
public:
    explicit HarmonyRng (uint32_t seed) : engine (seed) {}

    /** One raw 32-bit output. */
    uint32_t word() { return static_cast<uint32_t> (engine()); }

    /** The lowest bit of one word. */
    bool coin() { return (word() & 1u) != 0; }

    /** (word >> 8) x 2^-24, in [0, 1). */
    float unitFloat() { return static_cast<float> (word() >> 8) * (1.0f / 16777216.0f); }

    /** From two successive words w1, w2: (w2 x 2^21 + (w1 >> 11)) / 2^53, in [0, 1). */
    double unitDouble()
    {
        const uint64_t w1 = word();
        const uint64_t w2 = word();
        return static_cast<double> ((w2 << 21) + (w1 >> 11)) * (1.0 / 9007199254740992.0);
    }

    /** word mod n (n > 0). */
    uint32_t pick (uint32_t n) { return word() % n; }

    /** 0..n-1 by multiply-and-shift, redrawing while the low half is below (2^32 - n) mod n. */
    uint32_t below (uint32_t n)
    {
        const uint32_t threshold = static_cast<uint32_t> ((0x100000000ull - n) % n);
        uint64_t p = static_cast<uint64_t> (word()) * n;
        while (static_cast<uint32_t> (p) < threshold)
            p = static_cast<uint64_t> (word()) * n;
        return static_cast<uint32_t> (p >> 32);
    }

    /** Number of the running sums c0..c5 of the (normalised) weights that are below one unit double. */
    int weightedPick (const std::array<float, 7>& weights);

    /** Swaps a[i] with a[below (i + 1)] for i = 1..n-1. */
    template <typename T> void shuffle (std::vector<T>& a)
    {
        for (size_t i = 1; i < a.size(); ++i)
        {
            const auto j = static_cast<size_t> (below (static_cast<uint32_t> (i + 1)));
            if (j != i)
                std::swap (a[i], a[j]);
        }
    }

private:
    std::mt19937 engine;
};

/** A 32-bit seed from the operating system's non-deterministic source. Any thread. */
uint32_t osRandomSeed();

/** The seed of one generator: configSeed XOR salt, or a fresh operating-system seed when configSeed is 0. */
uint32_t deriveSeed (uint32_t configSeed, uint32_t salt);

} // namespace tolva::kavel
