/*
 * Supplies the index-dependent defaults for drum pads and euclid lanes, and combines a stored knob
 * with its modulation offset.
 */
#include "engine/ModuleDesc.h"

#include <cmath>

namespace tolva::kavel
{

juce::String DrumPadDesc::defaultVoiceForPad (int padIndex)
{
    static const char* const voices[] = {"kick", "snare", "clap", "chat",   "perc",
                                         "ohat", "rim",   "tom",  "shaker", "sub808"};
    // Out-of-range indices land on the nearest end: -1 gives "kick" and 12 gives "sub808".
    return voices[juce::jlimit (0, 9, padIndex)];
}

DrumPadDesc::DrumPadDesc (int padIndex) : voiceType (defaultVoiceForPad (padIndex)) {}

ModuleDesc::ModuleDesc()
{
    euclidLanes[0] = {16, 5, 0, 0, 0, false};
    euclidLanes[1] = {12, 4, 2, 0, 2, false};
    euclidLanes[2] = {8, 3, 1, 1, 4, false};
}

float ModuleDesc::getParamValue (const juce::String& paramId, float fallback) const
{
    const auto p = params.find (paramId);
    const float base = p != params.end() ? p->second : fallback;
    const auto m = modOffsets.find (paramId);
    // A non-finite offset counts as zero; a base of 0.8 with an offset of 0.5 comes out as 1.
    const float offset = m != modOffsets.end() && std::isfinite (m->second) ? m->second : 0.0f;
    return juce::jlimit (0.0f, 1.0f, base + offset);
}

} // namespace tolva::kavel
