/*
 * Pins how a module record joins a stored knob value and a modulation offset into one clamped
 * number, and which values a new record starts with.
 */
#include "engine/ModuleDesc.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;

TEST (ModuleDesc, ParamValueAddsOffsetAndClamps)
{
    ModuleDesc m;
    EXPECT_FLOAT_EQ (m.getParamValue ("cutoff", 0.5f), 0.5f);

    m.params["cutoff"] = 0.6f;
    m.modOffsets["cutoff"] = 0.7f;
    // 0.6 + 0.7 = 1.3 is cut to 1; the next pair, 0.2 - 0.5 = -0.3, is cut to 0.
    EXPECT_FLOAT_EQ (m.getParamValue ("cutoff", 0.5f), 1.0f);

    m.params["cutoff"] = 0.2f;
    m.modOffsets["cutoff"] = -0.5f;
    EXPECT_FLOAT_EQ (m.getParamValue ("cutoff", 0.5f), 0.0f);

    m.modOffsets["res"] = 0.25f; // offset on a knob that is not stored applies to the fallback
    EXPECT_FLOAT_EQ (m.getParamValue ("res", 0.5f), 0.75f);
}

TEST (ModuleDesc, DefaultsMatchANewModule)
{
    const ModuleDesc m;
    for (bool ring : m.orbitRings)
        EXPECT_TRUE (ring);
    for (const auto& ch : m.mixerChannels)
        EXPECT_FLOAT_EQ (ch.gain, 0.8f);
    EXPECT_TRUE (m.monitor && m.bipolar && m.spatialPerTrack && m.harmonyLock && m.drumSeqEnabled);
    EXPECT_TRUE (m.drumPads.empty() && m.tracks.empty() && m.seqSteps.empty());
    EXPECT_EQ (m.euclidLanes[1].steps, 12);
    EXPECT_EQ (m.euclidLanes[2].divIdx, 1);
    // The tenth pad, index 9, gets its voice from its position.
    EXPECT_EQ (DrumPadDesc (9).voiceType, "sub808");
}
