/*
 * Supplies a weighted choice drawn from the generator's own outputs, and the seeds that generators
 * start from, either reproducible from a stored seed or fresh from the operating system.
 */
#include "harmony/HarmonyRandom.h"

#include <atomic>
#include <chrono>

namespace tolva::kavel
{

int HarmonyRng::weightedPick (const std::array<float, 7>& weights)
{
    double sum = 0.0;
    for (float w : weights)
        sum += static_cast<double> (w);
    const bool normalise = sum != 1.0 && sum > 0.0;

    const double u = unitDouble();
    double running = 0.0;
    int count = 0;
    // Weights 1, 1, 2 and four zeros with u = 0.6 give running sums 0.25, 0.5 and 1.0, so the
    // result is 2. The last weight counts only in the sum.
    for (int k = 0; k < 6; ++k)
    {
        const double w = static_cast<double> (weights[static_cast<size_t> (k)]);
        running += normalise ? w / sum : w;
        if (running < u)
            ++count;
        else
            break;
    }
    return count;
}

uint32_t osRandomSeed()
{
    try
    {
        std::random_device device;
        return static_cast<uint32_t> (device());
    }
    catch (...)
    {
        // No entropy device: mix the clock with a counter so successive requests still differ.
        static std::atomic<uint32_t> counter{0x6C8E9CF5u};
        const auto ticks = static_cast<uint64_t> (std::chrono::high_resolution_clock::now().time_since_epoch().count());
        uint64_t x = ticks ^ (static_cast<uint64_t> (counter.fetch_add (0x9E3779B9u)) << 17);
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDull;
        x ^= x >> 33;
        return static_cast<uint32_t> (x);
    }
}

uint32_t deriveSeed (uint32_t configSeed, uint32_t salt)
{
    // The salt gives each generator its own sequence from one stored seed.
    return configSeed == 0 ? osRandomSeed() : (configSeed ^ salt);
}

} // namespace tolva::kavel
