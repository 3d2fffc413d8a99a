// JUCE's plug-in factory function, the one place the editions differ: KAVEL_EFFECT_EDITION is set by the
// build of each deliverable.
#include "plugin/KavelPluginProcessor.h"

#ifndef KAVEL_EFFECT_EDITION
#error "KAVEL_EFFECT_EDITION must be 0 or 1"
#endif

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // The engine builds its graph as it is constructed; a host thread doing so must not overlap the graph's
    // asynchronous rebuilds on JUCE's message thread.
    const tolva::kavel::OffMessageThreadLock lock;
    return new tolva::kavel::KavelPluginProcessor (KAVEL_EFFECT_EDITION != 0);
}
