// The resource provider: the page's files from the UI folder and the virtual files under "__kavel/", plus the
// library paths they are read from.
// Every request reads the disk again; the only state it changes is importedActJson, served once.
#include "ui_bridge/ResourceProvider.h"
#include "ui_bridge/KavelMainComponent.h"

#include "engine/UserFolders.h"
#include "platform/InputLimits.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace tolva::kavel
{

namespace
{
constexpr const char* jsonMime = "application/json; charset=utf-8";
constexpr const char* textMime = "text/plain; charset=utf-8";
constexpr const char* pluginStatePrefix = "__kavel/plugin-state/";

WebView::Resource textResource (const juce::String& text, const juce::String& mimeType)
{
    WebView::Resource r;
    const auto* utf8 = text.toRawUTF8();
    const auto size = text.getNumBytesAsUTF8();
    r.data.resize (size);
    if (size > 0) // an empty vector's data() may be null, which memcpy must never see
        std::memcpy (r.data.data(), utf8, size);
    r.mimeType = mimeType;
    return r;
}

constexpr juce::int64 maxServedBytes = juce::int64 (256) << 20; // far above any page file or library list

/** The file's bytes; nullopt when it is not a readable file. */
std::optional<WebView::Resource> fileResource (const juce::File& file, const juce::String& mimeType)
{
    juce::MemoryBlock bytes;
    if (!file.existsAsFile() || file.getSize() > maxServedBytes || !file.loadFileAsData (bytes))
        return std::nullopt;
    WebView::Resource r;
    r.data.resize (bytes.getSize());
    if (bytes.getSize() > 0)
        std::memcpy (r.data.data(), bytes.getData(), bytes.getSize());
    r.mimeType = mimeType;
    return r;
}

/** A library file, or `fallback` when it is missing, unreadable, empty or nested deeper than the page's
    readers are meant to take. */
WebView::Resource libraryResource (const juce::File& file, const juce::String& fallback, const juce::String& mimeType)
{
    if (auto r = fileResource (file, mimeType); r && !r->data.empty())
    {
        r->data.push_back (std::byte (0)); // the scan reads up to a terminating zero
        const bool shallow = input_limits::jsonDepthWithin (reinterpret_cast<const char*> (r->data.data()));
        r->data.pop_back();
        if (shallow)
            return *r;
    }
    return textResource (fallback, mimeType);
}

/** The real location of an existing file or folder, links resolved; empty when it has none. */
juce::String realPathOf (const juce::File& file)
{
    char resolved[PATH_MAX];
    if (::realpath (file.getFullPathName().toRawUTF8(), resolved) == nullptr)
        return {};
    return juce::String::fromUTF8 (resolved);
}
} // namespace

std::optional<juce::String> resourcePathFromRequest (const juce::String& requestPath)
{
    auto path = requestPath.upToFirstOccurrenceOf ("?", false, false).upToFirstOccurrenceOf ("#", false, false);
    if (path.isEmpty() || path == "/")
        path = "/index.html";
    if (path.startsWithChar ('/'))
        path = path.substring (1);
    if (path.contains ("..") || path.startsWithChar ('/') || path.startsWithChar ('\\') || path.containsChar (':'))
        return std::nullopt;
    // JUCE takes a path that starts with "~" as a home folder, its own or another user's.
    for (const auto& segment : juce::StringArray::fromTokens (path, "/", {}))
        if (segment.isEmpty() || segment.startsWithChar ('~'))
            return std::nullopt;
    for (auto p = path.getCharPointer(); !p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f || *p == '\\')
            return std::nullopt;
    return path;
}

std::optional<juce::File> pageFileInside (const juce::File& uiFolder, const juce::String& relativePath)
{
    // The request path is not percent-decoded, so an escape names no page file; refusing them keeps "%2e%2e"
    // and friends from meaning anything to a later reader.
    if (relativePath.isEmpty() || relativePath.containsChar ('%') || relativePath.startsWithChar ('~')
        || juce::File::isAbsolutePath (relativePath))
        return std::nullopt;
    const auto file = uiFolder.getChildFile (relativePath);
    if (!file.isAChildOf (uiFolder))
        return std::nullopt;
    const auto root = realPathOf (uiFolder), real = realPathOf (file);
    if (root.isEmpty() || real.isEmpty() || !juce::File (real).isAChildOf (juce::File (root)))
        return std::nullopt;
    struct stat info;
    if (::stat (real.toRawUTF8(), &info) != 0 || !S_ISREG (info.st_mode))
        return std::nullopt; // a device, a pipe or a folder
    return juce::File (real);
}

juce::String mimeTypeForPath (const juce::String& path)
{
    static const std::pair<const char*, const char*> byEnding[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
    };
    for (const auto& [ending, mime] : byEnding)
        if (path.endsWithIgnoreCase (ending))
            return mime;
    return "application/octet-stream";
}

std::optional<WebView::Resource> KavelMainComponent::serveResource (const juce::String& requestPath)
{
    const auto resolved = resourcePathFromRequest (requestPath);
    if (!resolved)
        return std::nullopt;
    const auto& path = *resolved;

    if (path == "__kavel/saved-patches.json")
        return libraryResource (getSavedActsFile (false), "[]", jsonMime);
    if (path == "__kavel/imported-patches.json")
        return libraryResource (getImportedPatchesFile (false), "[]", jsonMime);
    if (path == "__kavel/favorites.json")
        return libraryResource (getFavoritesFile (false), "[]", jsonMime);
    if (path == "__kavel/midi-mappings.json")
        return libraryResource (getMidiMappingsFile (false), "[]", jsonMime);
    if (path == "__kavel/installed-packs.json")
        return textResource (listInstalledPacks(), jsonMime);
    if (path == "__kavel/last-session.json")
        return libraryResource (getLastSessionFile (false), {}, textMime);
    if (path == "__kavel/host-patch-state.json")
        return textResource (engine->getHostPatchState(), textMime);
    if (path == "__kavel/plugin-list.json")
        return textResource (juce::JSON::toString (engine->getHostManager().getKnownPluginsJson(), true, 15), jsonMime);
    if (path.startsWith (pluginStatePrefix))
    {
        const auto moduleId = juce::URL::removeEscapeChars (path.substring ((int) strlen (pluginStatePrefix)));
        return textResource (engine->getPluginState (moduleId), textMime);
    }
    if (path == "__kavel/imported-act.json")
    {
        auto answer = textResource (importedActJson, textMime);
        importedActJson.clear(); // served once: the page has it now
        return answer;
    }

    const auto file = pageFileInside (findUiFolder(), path);
    if (!file)
        return std::nullopt;
    return fileResource (*file, mimeTypeForPath (path));
}

//== Library folder ==============================================================

juce::File KavelMainComponent::getLibraryFolder (bool createIfMissing)
{
    return userDataFolder (createIfMissing);
}

juce::File KavelMainComponent::getSavedActsFile (bool createIfMissing)
{
    if (createIfMissing)
        return getLibraryFolder (true).getChildFile ("SavedPatches.json");
    const auto library = getLibraryFolder (false);
    if (auto current = library.getChildFile ("SavedPatches.json"); current.existsAsFile())
        return current;
    if (auto older = library.getChildFile ("SavedActs.json"); older.existsAsFile())
        return older;
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Tolva Audio")
        .getChildFile ("Acts")
        .getChildFile ("SavedActs.json");
}

juce::File KavelMainComponent::getImportedPatchesFile (bool createIfMissing)
{
    return getLibraryFolder (createIfMissing).getChildFile ("ImportedPatches.json");
}

juce::File KavelMainComponent::getFavoritesFile (bool createIfMissing)
{
    return getLibraryFolder (createIfMissing).getChildFile ("Favorites.json");
}

juce::File KavelMainComponent::getMidiMappingsFile (bool createIfMissing)
{
    return getLibraryFolder (createIfMissing).getChildFile ("MidiMappings.json");
}

juce::File KavelMainComponent::getLastSessionFile (bool createIfMissing)
{
    return getLibraryFolder (createIfMissing).getChildFile ("LastSession.json");
}

juce::File KavelMainComponent::getPacksFolder (bool createIfMissing)
{
    const auto folder = getLibraryFolder (createIfMissing).getChildFile ("Packs");
    if (createIfMissing)
        folder.createDirectory();
    return folder;
}

} // namespace tolva::kavel
