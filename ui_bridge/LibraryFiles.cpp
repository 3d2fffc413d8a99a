// The library files: the page's text stored whole and atomically, and read back as it was written.
#include "ui_bridge/LibraryNatives.h"

#include "engine/PatchJson.h"
#include "ui_bridge/KavelMainComponent.h"

#include "platform/InputLimits.h"

#include <fcntl.h>
#include <unistd.h>

namespace tolva::kavel
{

namespace
{
constexpr juce::int64 maxLoadedLibraryBytes = 65536; // larger libraries are only served as virtual files

/** Writes through a hidden temporary sibling that replaces the target only when every byte is down. */
template <typename WriteFn> bool replaceAtomically (const juce::File& target, WriteFn&& write)
{
    if (target.isDirectory())
        return false;
    juce::TemporaryFile temp (target, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream out (temp.getFile());
        if (!out.openedOk() || !write (out))
            return false;
        out.flush();
        if (out.getStatus().failed())
            return false;
    }
    return syncFileToDisk (temp.getFile()) && temp.overwriteTargetFileWithTemporary();
}

/** The save natives: without an argument nothing is written. */
void saveLibraryFile (juce::File (*fileOf) (bool), const NativeArgs& args, const NativeCompletion& done)
{
    if (args.isEmpty())
    {
        done (false);
        return;
    }
    // Text the page's readers could not take back is refused, and the file keeps what it held.
    const auto text = jsonText (args[0]);
    if (!input_limits::jsonDepthWithin (text.toRawUTF8()))
    {
        done (false);
        return;
    }
    done (writeLibraryText (fileOf (true), text));
}
} // namespace

bool syncFileToDisk (const juce::File& file)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync (fd) == 0;
    ::close (fd);
    return ok;
}

bool writeLibraryText (const juce::File& target, const juce::String& text)
{
    return replaceAtomically (target,
                              [&] (juce::OutputStream& out) { return out.writeText (text, false, false, "\r\n"); });
}

bool writeLibraryData (const juce::File& target, const void* data, size_t size)
{
    return replaceAtomically (target, [&] (juce::OutputStream& out) { return size == 0 || out.write (data, size); });
}

void loadSavedActsNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion& done)
{
    const auto file = KavelMainComponent::getSavedActsFile (false);
    if (file.existsAsFile() && file.getSize() < maxLoadedLibraryBytes)
        if (auto text = file.loadFileAsString(); input_limits::jsonDepthWithin (text.toRawUTF8()))
            return done (text);
    done (juce::String ("[]"));
}

void saveSavedActsNative (KavelMainComponent&, const NativeArgs& args, const NativeCompletion& done)
{
    saveLibraryFile (&KavelMainComponent::getSavedActsFile, args, done);
}

void saveImportedPatchesNative (KavelMainComponent&, const NativeArgs& args, const NativeCompletion& done)
{
    saveLibraryFile (&KavelMainComponent::getImportedPatchesFile, args, done);
}

void saveFavoritesNative (KavelMainComponent&, const NativeArgs& args, const NativeCompletion& done)
{
    saveLibraryFile (&KavelMainComponent::getFavoritesFile, args, done);
}

void saveGlobalMidiMappingsNative (KavelMainComponent&, const NativeArgs& args, const NativeCompletion& done)
{
    saveLibraryFile (&KavelMainComponent::getMidiMappingsFile, args, done);
}

void saveLastSessionNative (KavelMainComponent&, const NativeArgs& args, const NativeCompletion& done)
{
    saveLibraryFile (&KavelMainComponent::getLastSessionFile, args, done);
}

} // namespace tolva::kavel
