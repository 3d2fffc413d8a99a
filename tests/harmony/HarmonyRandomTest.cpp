#include "harmony/HarmonyRandom.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace tolva::kavel;

TEST (HarmonyRandom, GeneratorIsTheStandardMersenneTwister)
{
    HarmonyRng rng (5489);
    uint32_t w = 0;
    for (int k = 0; k < 10000; ++k)
        w = rng.word();
    EXPECT_EQ (w, 4123659995u);

    // Seed 42: first outputs computed with an independent implementation.
    HarmonyRng a (42);
    EXPECT_EQ (a.word(), 1608637542u);
    EXPECT_EQ (a.word(), 3421126067u);
}

TEST (HarmonyRandom, DrawsAreMadeFromRawOutputsAsStated)
{
    HarmonyRng rng (42);
    EXPECT_FLOAT_EQ (rng.unitFloat(), static_cast<float> (1608637542u >> 8) / 16777216.0f);
    // The unit double takes w2 = 3421126067 first, then w3 = 4083286876 as the high part.
    const double expected = (4083286876.0 * 2097152.0 + static_cast<double> (3421126067u >> 11)) / 9007199254740992.0;
    EXPECT_DOUBLE_EQ (rng.unitDouble(), expected);
    EXPECT_NEAR (expected, 0.9507143117479381, 1e-15);
    EXPECT_EQ (rng.pick (100), 787846414u % 100);
    EXPECT_FALSE (rng.coin()) << "3143890026 is even";
}

TEST (HarmonyRandom, WeightedPickCountsRunningSumsBelowTheDraw)
{
    // Seed 42: the unit double of the first two words is 0.79654...; running sums 0.1, 0.5, 0.8 ...
    HarmonyRng rng (42);
    EXPECT_EQ (rng.weightedPick ({0.1f, 0.4f, 0.3f, 0.2f, 0, 0, 0}), 2);
    // Unnormalised weights are divided by their sum first: the same shape doubled.
    HarmonyRng again (42);
    EXPECT_EQ (again.weightedPick ({0.2f, 0.8f, 0.6f, 0.4f, 0, 0, 0}), 2);
    // A draw past every running sum of c0..c5 lands on 6.
    HarmonyRng last (42);
    EXPECT_EQ (last.weightedPick ({0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.4f}), 6);
}

TEST (HarmonyRandom, BoundedIntegersAndShuffleStayInRangeAndKeepEveryElement)
{
    HarmonyRng rng (7);
    for (int k = 0; k < 2000; ++k)
        EXPECT_LT (rng.below (9), 9u);

    std::vector<int> a (10);
    std::iota (a.begin(), a.end(), 0);
    auto b = a;
    HarmonyRng (99).shuffle (a);
    HarmonyRng (99).shuffle (b);
    EXPECT_EQ (a, b) << "a seed reproduces the shuffle";
    auto sorted = a;
    std::sort (sorted.begin(), sorted.end());
    std::vector<int> expected (10);
    std::iota (expected.begin(), expected.end(), 0);
    EXPECT_EQ (sorted, expected);
}

TEST (HarmonyRandom, SeedZeroAsksTheOperatingSystem)
{
    EXPECT_EQ (deriveSeed (1000, 0x9E3779B9u), 1000u ^ 0x9E3779B9u);
    bool differs = false;
    for (int k = 0; k < 4 && !differs; ++k)
        differs = deriveSeed (0, 0) != deriveSeed (0, 0);
    EXPECT_TRUE (differs);
}
