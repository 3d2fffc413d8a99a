#pragma once
// Software-update state and its worker threads, one per engine.

#include <juce_core/juce_core.h>

namespace tolva::kavel
{

class UpdateManager
{
public:
    UpdateManager() = default;
    ~UpdateManager() = default;

private:
    JUCE_DECLARE_NON_COPYABLE (UpdateManager)
};

} // namespace tolva::kavel
