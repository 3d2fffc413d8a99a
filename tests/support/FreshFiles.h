#pragma once
// Test processes run in parallel and share the temporary and home folders, so a file name picked by looking
// for a free one can be picked by two of them at once (and deleted under the other). Each process gets a
// folder of its own under a parent, made with mkdtemp and removed at exit.

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace tolva::kavel::test
{

inline juce::File processFolderUnder (const juce::File& parent)
{
    struct Folders
    {
        ~Folders()
        {
            // remove_all, not deleteRecursively: a test's socket is neither a file nor a folder to JUCE.
            std::error_code ec;
            for (auto& [path, folder] : made)
                std::filesystem::remove_all (folder.getFullPathName().toStdString(), ec);
        }
        std::mutex lock;
        std::map<juce::String, juce::File> made;
    };
    static Folders folders;

    const std::scoped_lock hold (folders.lock);
    auto& folder = folders.made[parent.getFullPathName()];
    if (folder == juce::File())
    {
        const auto pattern = parent.getChildFile ("kavel-test-XXXXXX").getFullPathName();
        std::vector<char> path (pattern.toRawUTF8(), pattern.toRawUTF8() + pattern.getNumBytesAsUTF8() + 1);
        if (::mkdtemp (path.data()) != nullptr)
            folder = juce::File (juce::String::fromUTF8 (path.data()));
    }
    return folder;
}

/** A name no other process uses: under `parent`, in this process's own folder there. */
inline juce::File freshChild (const juce::File& parent, const juce::String& prefix, const juce::String& suffix)
{
    return processFolderUnder (parent).getNonexistentChildFile (prefix, suffix, false);
}

inline juce::File freshTempChild (const juce::String& prefix, const juce::String& suffix = {})
{
    return freshChild (juce::File::getSpecialLocation (juce::File::tempDirectory), prefix, suffix);
}

} // namespace tolva::kavel::test
