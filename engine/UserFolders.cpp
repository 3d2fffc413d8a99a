/*
 * Resolves the data folder below the platform's per-user application data directory; the path is
 * returned whether or not it exists.
 */
#include "engine/UserFolders.h"

namespace tolva::kavel
{

juce::File userDataFolder (bool createIfMissing)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                            .getChildFile ("Tolva Audio")
                            .getChildFile ("Kavel");
    if (createIfMissing)
        folder.createDirectory();
    return folder;
}

} // namespace tolva::kavel
