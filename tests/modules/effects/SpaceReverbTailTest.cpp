// The space reverb's tail, band by band, held to figures measured from the reference implementation
// (exact library maths per sample). The cheaper inner loop must keep each octave band's level and
// decay time within 0.5 dB of those.
#include "EffectRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
constexpr double rate = 48000.0;
constexpr int bands = 7; // octaves centred on 125 Hz .. 8 kHz

struct TailPrint
{
    std::array<double, bands> levelDb{}; // energy of the whole tail per band
    std::array<double, bands> t60{};     // seconds, from the band's Schroeder curve, -5 to -25 dB
};

/** One octave band of x by a constant-peak RBJ band-pass (Q = sqrt 2), run forwards. */
std::vector<double> octaveBand (const float* x, int n, double hz)
{
    const double w = 2.0 * juce::MathConstants<double>::pi * hz / rate;
    const double alpha = std::sin (w) / (2.0 * std::sqrt (2.0));
    const double a0 = 1.0 + alpha;
    const double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2.0 * std::cos (w) / a0, a2 = (1.0 - alpha) / a0;
    std::vector<double> y ((size_t) n);
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int i = 0; i < n; ++i)
    {
        const double v = b0 * x[i] + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1, x1 = x[i], y2 = y1, y1 = v;
        y[(size_t) i] = v;
    }
    return y;
}

TailPrint fingerprint (int mode, float shimmer, float mod)
{
    SpaceReverbState state;
    state.prepare (rate, 256);
    // decay, size, warp, predelay, shimmer, damp, lowcut, mod, mix
    auto in = effectInputs (rate, {0.3f, 0.64f, 0.58f, 0.0f, shimmer, 0.38f, 0.2f, mod, 1.0f}, mode);
    const auto burst = noise (0.5f);
    const auto out =
        renderEffect ([&state] (float* l, float* r, int n, const EffectInputs& i) { state.processSpace (l, r, n, i); },
                      in, [=] (int64_t i, int c) { return i < 480 ? burst (i, c) : 0.0f; }, (int) (2.5 * rate), 256);
    const int n = out.getNumSamples();
    std::vector<float> sum ((size_t) n);
    for (int i = 0; i < n; ++i)
        sum[(size_t) i] = out.getSample (0, i) + out.getSample (1, i);

    TailPrint print;
    for (int b = 0; b < bands; ++b)
    {
        const auto y = octaveBand (sum.data(), n, 125.0 * std::pow (2.0, b));
        std::vector<double> schroeder ((size_t) n + 1, 0.0);
        for (int i = n - 1; i >= 0; --i)
            schroeder[(size_t) i] = schroeder[(size_t) i + 1] + y[(size_t) i] * y[(size_t) i];
        const double total = std::max (schroeder[0], 1e-30);
        print.levelDb[(size_t) b] = 10.0 * std::log10 (total);
        int at5 = -1, at25 = -1;
        for (int i = 0; i < n && at25 < 0; ++i)
        {
            const double db = 10.0 * std::log10 (std::max (schroeder[(size_t) i], 1e-30) / total);
            if (at5 < 0 && db <= -5.0)
                at5 = i;
            if (db <= -25.0)
                at25 = i;
        }
        print.t60[(size_t) b] = at5 >= 0 && at25 > at5 ? 3.0 * (at25 - at5) / rate : 0.0;
    }
    return print;
}

struct Case
{
    const char* name;
    int mode;
    float shimmer, mod;
    TailPrint reference;
};

// Measured from the reference implementation: band levels in dB, then T60s in seconds.
const Case cases[] = {
#include "SpaceReverbTailFixture.inc"
};
} // namespace

TEST (SpaceReverbTail, EveryCharacterKeepsItsBandLevelsAndDecayTimes)
{
    const bool printing = std::getenv ("KAVEL_PRINT_TAILS") != nullptr;
    for (const auto& c : cases)
    {
        const auto print = fingerprint (c.mode, c.shimmer, c.mod);
        if (printing)
        {
            std::printf ("    {\"%s\", %d, %.2ff, %.2ff, {{", c.name, c.mode, c.shimmer, c.mod);
            for (double v : print.levelDb)
                std::printf ("%.3f, ", v);
            std::printf ("}, {");
            for (double v : print.t60)
                std::printf ("%.4f, ", v);
            std::printf ("}}},\n");
            continue;
        }
        for (int b = 0; b < bands; ++b)
        {
            const auto hz = 125 << b;
            EXPECT_NEAR (print.levelDb[(size_t) b], c.reference.levelDb[(size_t) b], 0.5)
                << c.name << ", level of the " << hz << " Hz band";
            const double t60Db = 20.0 * std::log10 (print.t60[(size_t) b] / c.reference.t60[(size_t) b]);
            EXPECT_LT (std::abs (t60Db), 0.5)
                << c.name << ", T60 of the " << hz << " Hz band: " << print.t60[(size_t) b] << " s against "
                << c.reference.t60[(size_t) b] << " s";
        }
    }
}
