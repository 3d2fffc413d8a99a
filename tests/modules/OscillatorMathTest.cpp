#include "modules/OscillatorMath.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolva::kavel::oscmath;

TEST (OscillatorMath, SinTurnsMatchesTheLibrarySineOnEitherSideOfZeroAndFarOut)
{
    // The FM carrier is read at its phase plus a modulation offset of several turns either way.
    double worst = 0.0;
    for (double x = -3.0; x <= 3.0; x += 0.000731)
        worst = std::max (worst, std::abs (sinTurns (x) - std::sin (2.0 * M_PI * x)));
    for (double x : {0.25, -0.25, 0.5, -0.5, 0.75, 1.0e6 + 0.25, -1.0e6 - 0.125})
        worst = std::max (worst, std::abs (sinTurns (x) - std::sin (2.0 * M_PI * x)));
    EXPECT_LT (worst, 1.0e-9);
}
