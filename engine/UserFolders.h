#pragma once
// Where the program and every plug-in edition keep the user's files.

#include <juce_core/juce_core.h>

namespace tolva::kavel
{

/** The per-user data folder "Tolva Audio/Kavel", shared by the program and the plug-ins. Created when asked;
    a failure to create it shows later, when a file in it cannot be written. */
juce::File userDataFolder (bool createIfMissing);

} // namespace tolva::kavel
