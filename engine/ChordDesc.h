#pragma once
// One chord as the system exchanges it: the engine's current chord, the page's "setChord" chord,
// one per slot of the harmony snapshot.

#include <juce_core/juce_core.h>

#include <vector>

namespace tolva::kavel
{

struct ChordDesc
{
    int rootPc = 2;
    int rootNote = 50;
    juce::String quality{"maj9"};
    juce::String name{"Dmaj9"};
    std::vector<int> intervals{0, 4, 7, 11, 14, 19};
    bool locked = false;
};

} // namespace tolva::kavel
