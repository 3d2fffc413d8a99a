// Patch import and pack installation: plain patch text, patch bundles and packs, decided by content.
// Every archive is hostile: only the last segment of an entry name becomes a file name, links and oversized
// entries are skipped, each file is written to a ".tmp" sibling and moved, and a pack is staged in a private
// folder that is merged into the pack's folder only once at least one patch was accepted.
#include "ui_bridge/LibraryNatives.h"

#include "engine/PatchJson.h"
#include "ui_bridge/FileChoosers.h"
#include "ui_bridge/JsonObject.h"
#include "ui_bridge/KavelMainComponent.h"

#include "platform/InputLimits.h"

#include <map>

namespace tolva::kavel
{

ArchiveLimits& archiveLimits()
{
    static ArchiveLimits limits;
    return limits;
}

namespace
{
constexpr const char* defaultPackColour = "#A78BFA";
constexpr const char* stagingPrefix = ".installing-";

/** An archive with the size of its file, against which what it unpacks to is measured. */
struct Archive : juce::ZipFile
{
    explicit Archive (const juce::File& file) : juce::ZipFile (file), archiveBytes (file.getSize()) {}
    const juce::int64 archiveBytes;
};

/** "bundle:" + entry name → full path of the file the entry became. */
using PathKeys = std::map<juce::String, juce::String>;

/** What an archive may unpack to: its size times the expansion ratio, within the fixed limit. Deflate makes
    audio and patch text a few times smaller, never a thousand. */
juce::int64 expansionAllowance (const Archive& zip, juce::int64 limit)
{
    const auto archiveBytes = std::max<juce::int64> (zip.archiveBytes, 4096);
    return std::min (limit, archiveBytes * archiveLimits().maxExpansionRatio);
}

/** Why the patch would not be taken: nested too deeply was already refused, so only its size is left. */
juce::String patchSizeProblem (const juce::var& patch)
{
    return input_limits::checkPatchSize (patch.getProperty ("modules", {}), patch.getProperty ("cables", {}));
}

juce::String entryName (const juce::ZipFile::ZipEntry& e)
{
    return e.filename.replaceCharacter ('\\', '/');
}

bool isDirectoryEntry (const juce::ZipFile::ZipEntry& e)
{
    return e.filename.endsWithChar ('/') || e.filename.endsWithChar ('\\');
}

int entriesToRead (const Archive& zip)
{
    return std::min (zip.getNumEntries(), archiveLimits().maxEntries);
}

bool startsLikeZip (const juce::File& file)
{
    juce::MemoryBlock head;
    auto in = file.createInputStream();
    if (in == nullptr || in->readIntoMemoryBlock (head, 4) != 4)
        return false;
    const auto* b = static_cast<const unsigned char*> (head.getData());
    return b[0] == 0x50 && b[1] == 0x4B && b[2] == 0x03 && b[3] == 0x04;
}

/** The index of a top-level entry of that name in any letter case, or -1. */
int findTopLevelEntry (const Archive& zip, const char* name)
{
    for (int i = 0; i < entriesToRead (zip); ++i)
        if (const auto* e = zip.getEntry (i);
            e != nullptr && !e->isSymbolicLink && entryName (*e).equalsIgnoreCase (name))
            return i;
    return -1;
}

/** The entry as text; empty when it cannot be read or is larger than a patch may be. */
juce::String readEntryText (Archive& zip, int index)
{
    const auto* e = zip.getEntry (index);
    const auto cap = expansionAllowance (zip, archiveLimits().maxTextBytes);
    if (e == nullptr || e->isSymbolicLink || e->uncompressedSize > cap)
        return {};
    std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));
    if (in == nullptr)
        return {};
    juce::MemoryOutputStream text;
    // A damaged entry (one that inflates to another size than it states) is no text at all, not a prefix.
    if (text.writeFromInputStream (*in, cap + 1) != e->uncompressedSize)
        return {};
    return text.toString();
}

/** Unpacks the entry into `into` through its ".tmp" sibling. Only an entry that yields exactly its stated
    size, within what the archive may still unpack, replaces the target. */
bool extractEntry (Archive& zip, int index, const juce::File& into, juce::int64& budget)
{
    const auto declared = zip.getEntry (index)->uncompressedSize;
    if (declared <= 0 || declared > archiveLimits().maxEntryBytes || declared > budget)
        return false;
    const auto temp = into.getSiblingFile (into.getFileName() + ".tmp");
    temp.deleteFile();
    std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));
    if (in == nullptr)
        return false;
    bool ok = false;
    {
        juce::FileOutputStream out (temp, 16384);
        if (out.openedOk())
        {
            const auto written = out.writeFromInputStream (*in, declared + 1);
            out.flush();
            ok = written == declared && !out.getStatus().failed();
        }
    }
    if (ok)
        ok = temp.replaceFileIn (into);
    temp.deleteFile();
    if (ok)
        budget -= declared;
    return ok;
}

/** Reads until the buffer is full or the stream ends; decompressing streams may hand out less per call. */
int readFully (juce::InputStream& in, char* buffer, int size)
{
    int total = 0;
    while (total < size)
    {
        const int n = in.read (buffer + total, size - total);
        if (n <= 0)
            break;
        total += n;
    }
    return total;
}

bool entryHasSameBytes (Archive& zip, int index, const juce::File& file)
{
    std::unique_ptr<juce::InputStream> a (zip.createStreamForEntry (index));
    juce::FileInputStream b (file);
    if (a == nullptr || !b.openedOk())
        return false;
    constexpr int chunk = 65536;
    juce::HeapBlock<char> x (chunk), y (chunk);
    for (;;)
    {
        const int n = readFully (*a, x, chunk);
        if (n != readFully (b, y, chunk) || std::memcmp (x, y, (size_t) n) != 0)
            return false;
        if (n < chunk)
            return true;
    }
}

/** Where the samples of one archive go. */
struct SampleFolder
{
    juce::File folder;  // where the files live once the import is done
    juce::File staging; // where new files are written first (the same folder, unless a pack is staged)
    bool shared;        // the library's own folder: a different file already there is never replaced
};

/** The library's folder is shared by every patch: an entry whose name is taken by other audio gets the first
    free name "name (2).ext", "name (3).ext", … instead of replacing what saved patches play. */
std::optional<juce::File> placeInSharedFolder (Archive& zip, int index, const SampleFolder& where,
                                               const juce::String& legalName, juce::int64& budget)
{
    const auto declared = zip.getEntry (index)->uncompressedSize;
    auto candidate = where.folder.getChildFile (legalName);
    for (int n = 2; n < 1000; ++n)
    {
        if (!candidate.exists())
            return extractEntry (zip, index, candidate, budget) ? std::optional (candidate) : std::nullopt;
        if (candidate.existsAsFile() && candidate.getSize() == declared && entryHasSameBytes (zip, index, candidate))
            return candidate; // already here: left untouched
        const juce::File plain ("/" + legalName);
        candidate = where.folder.getChildFile (plain.getFileNameWithoutExtension() + " (" + juce::String (n) + ")"
                                               + plain.getFileExtension());
    }
    return std::nullopt;
}

/** A pack's own folder: a file of the same name and size is kept, any other is replaced once the pack is in. */
std::optional<juce::File> placeInPackFolder (Archive& zip, int index, const SampleFolder& where,
                                             const juce::String& legalName, juce::int64& budget)
{
    const auto declared = zip.getEntry (index)->uncompressedSize;
    const auto final = where.folder.getChildFile (legalName);
    const auto staged = where.staging.getChildFile (legalName);
    for (const auto& existing : {staged, final})
        if (existing.existsAsFile() && existing.getSize() == declared)
            return final;
    if (extractEntry (zip, index, staged, budget))
        return final;
    return final.existsAsFile() ? std::optional (final) : std::nullopt; // an older file of that name serves
}

/** Why an entry of that declared size is not unpacked, or empty text when it may be. */
juce::String sizeProblem (juce::int64 declared, juce::int64 budget)
{
    if (declared <= 0)
        return "it is empty";
    if (declared > archiveLimits().maxEntryBytes)
        return "it declares " + juce::String (declared) + " bytes, more than a sample may have ("
               + juce::String (archiveLimits().maxEntryBytes) + ")";
    if (declared > budget)
        return "the archive would unpack to more than it may (" + juce::String (archiveLimits().maxTotalBytes)
               + " bytes, or " + juce::String (archiveLimits().maxExpansionRatio) + " times its own size)";
    return {};
}

/** Unpacks every "Samples/" entry and records where each went. Packs also record the short key by file name.
    Each sample left out is named in `skipped` with the reason. */
void extractSamples (Archive& zip, const SampleFolder& where, bool recordShortKeys, PathKeys& keys,
                     juce::StringArray& skipped)
{
    juce::int64 budget = expansionAllowance (zip, archiveLimits().maxTotalBytes);
    for (int i = 0; i < entriesToRead (zip); ++i)
    {
        const auto* e = zip.getEntry (i);
        if (e == nullptr || isDirectoryEntry (*e) || e->isSymbolicLink)
            continue;
        const auto name = entryName (*e);
        if (!name.startsWith ("Samples/") || name.contains (".."))
            continue;
        const auto legal = legalSampleFileName (name.fromLastOccurrenceOf ("/", false, false));
        if (legal.isEmpty() || legal == ".")
            continue; // "." would name the folder itself
        if (const auto problem = sizeProblem (e->uncompressedSize, budget); problem.isNotEmpty())
        {
            skipped.add (name + ": " + problem);
            continue;
        }
        const auto placed = where.shared ? placeInSharedFolder (zip, i, where, legal, budget)
                                         : placeInPackFolder (zip, i, where, legal, budget);
        if (!placed)
        {
            skipped.add (name + ": it could not be unpacked");
            continue;
        }
        keys["bundle:" + name] = placed->getFullPathName();
        if (recordShortKeys)
            keys["bundle:Samples/" + legal] = placed->getFullPathName();
    }
}

void rewriteTrackPaths (const juce::var& patch, const PathKeys& keys)
{
    forEachDeckTrack (patch,
                      [&] (juce::DynamicObject& track)
                      {
                          if (const auto it = keys.find (track.getProperty ("filePath").toString()); it != keys.end())
                              track.setProperty ("filePath", it->second);
                      });
}

bool importPatchBundle (KavelMainComponent& c, Archive& zip, int patchIndex)
{
    juce::var patch;
    // Broken patch text is a failed import, not a "null" patch; nothing is unpacked for it. An entry that
    // cannot be read gives no text, which JUCE's reader would take as an empty document.
    const auto text = readEntryText (zip, patchIndex);
    if (text.trim().isEmpty() || input_limits::parseJson (text, patch).failed()
        || patchSizeProblem (patch).isNotEmpty())
        return false;
    const auto samples = librarySamplesFolder();
    PathKeys keys;
    juce::StringArray skipped;
    extractSamples (zip, {samples, samples, true}, false, keys, skipped);
    if (patch.getDynamicObject() != nullptr)
        rewriteTrackPaths (patch, keys);
    c.importedActJson = juce::JSON::toString (patch, false, 15);
    return c.importedActJson.isNotEmpty();
}

bool isBlank (const juce::var& value)
{
    return value.toString().trim().isEmpty();
}

/** Folder id of a pack: lower-case a-z, 0-9, "-" and "_", spaces as single dashes, no dash at either end. */
juce::String packFolderId (const juce::String& packId)
{
    juce::String id;
    for (auto p = packId.getCharPointer(); !p.isEmpty(); ++p)
    {
        const auto ch = juce::CharacterFunctions::toLowerCase (*p);
        if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_')
            id += juce::String::charToString (ch);
        else if (ch == ' ' && !id.endsWithChar ('-'))
            id += "-";
    }
    id = id.trimCharactersAtStart ("-").trimCharactersAtEnd ("-");
    if (id.isEmpty())
        id = "pack-" + juce::String::toHexString (juce::Time::currentTimeMillis());
    return id;
}

/** Staging folders left by an install that never finished (a crash): removed once they are an hour old. */
void removeStaleStaging (const juce::File& packs)
{
    const auto hourAgo = juce::Time::getCurrentTime() - juce::RelativeTime::hours (1);
    for (const auto& folder :
         packs.findChildFiles (juce::File::findDirectories, false, juce::String (stagingPrefix) + "*"))
        if (folder.getLastModificationTime() < hourAgo)
            folder.deleteRecursively();
}

/** Moves every file of `from` into `to`, replacing files of the same name one by one. */
bool mergeFiles (const juce::File& from, const juce::File& to)
{
    bool ok = to.createDirectory().wasOk();
    for (const auto& file : from.findChildFiles (juce::File::findFiles, false))
        ok = file.replaceFileIn (to.getChildFile (file.getFileName())) && ok;
    return ok;
}
} // namespace

bool KavelMainComponent::importPatchFile (const juce::File& file)
{
    importedActJson.clear();
    if (file == juce::File() || !file.existsAsFile())
        return false;
    if (startsLikeZip (file))
    {
        Archive zip (file);
        if (findTopLevelEntry (zip, "pack.json") >= 0 || file.hasFileExtension (".kavelpack"))
            return installPack (file);
        if (const int patch = findTopLevelEntry (zip, "patch.json"); patch >= 0)
            return importPatchBundle (*this, zip, patch);
        return false;
    }
    if (file.getSize() > archiveLimits().maxTextBytes)
        return false; // far larger than any patch: not read into memory
    auto text = file.loadFileAsString();
    // Text that is no JSON goes to the page as before, which says it holds no patch; a patch the page could
    // not take, or too large to play, is refused here.
    if (!input_limits::jsonDepthWithin (text.toRawUTF8()))
        return false;
    if (juce::var patch; juce::JSON::parse (text, patch).wasOk() && patchSizeProblem (patch).isNotEmpty())
        return false;
    importedActJson = std::move (text);
    return importedActJson.isNotEmpty();
}

bool KavelMainComponent::installPack (const juce::File& file)
{
    importedActJson.clear();
    Archive zip (file);
    if (zip.getNumEntries() == 0)
        return false;

    juce::var description;
    if (const int index = findTopLevelEntry (zip, "pack.json"); index >= 0)
        description = input_limits::parseJson (readEntryText (zip, index));
    const bool described = description.getDynamicObject() != nullptr;
    const auto field = [&] (const char* key)
    { return described ? description.getProperty (key, {}).toString().trim() : juce::String(); };

    auto name = field ("name");
    if (name.isEmpty())
        name = file.getFileNameWithoutExtension().trim();
    if (name.isEmpty())
        name = "Imported Pack";
    const auto author = field ("author");
    const auto about = field ("description");
    auto colour = field ("color");
    if (colour.isEmpty())
        colour = defaultPackColour;
    const auto version = described ? field ("version") : juce::String ("1.0.0");
    auto packId = field ("id");
    if (packId.isEmpty())
        packId = name;
    const auto folderId = packFolderId (packId);

    const auto packs = getPacksFolder (true);
    const auto packFolder = packs.getChildFile (folderId);
    if (packFolder.isSymbolicLink() || packFolder.existsAsFile())
        return false; // would write outside the pack folders, or over a file
    removeStaleStaging (packs);
    const auto staging = packs.getNonexistentChildFile (juce::String (stagingPrefix) + folderId, {}, false);
    if (!staging.getChildFile ("Patches").createDirectory() || !staging.getChildFile ("Samples").createDirectory())
    {
        staging.deleteRecursively();
        return false;
    }

    PathKeys keys;
    juce::StringArray skipped;
    extractSamples (zip, {packFolder.getChildFile ("Samples"), staging.getChildFile ("Samples"), false}, true, keys,
                    skipped);

    juce::Array<juce::var> accepted;
    for (int i = 0; i < entriesToRead (zip); ++i)
    {
        const auto* e = zip.getEntry (i);
        if (e == nullptr || isDirectoryEntry (*e) || e->isSymbolicLink)
            continue;
        const auto entry = entryName (*e);
        if (entry.contains ("..") || entry.equalsIgnoreCase ("pack.json") || entry.startsWith ("Samples/")
            || entry.startsWith ("__MACOSX/")
            || !(entry.endsWithIgnoreCase (".json") || entry.endsWithIgnoreCase (".kavel")))
            continue;
        juce::var patch;
        if (const auto parsed = input_limits::parseJson (readEntryText (zip, i), patch); parsed.failed())
        {
            skipped.add (entry + ": " + parsed.getErrorMessage());
            continue;
        }
        auto* object = patch.getDynamicObject();
        if (object == nullptr)
            continue;
        if (const auto problem = patchSizeProblem (patch); problem.isNotEmpty())
        {
            skipped.add (entry + ": " + problem);
            continue;
        }
        const auto stem =
            juce::File ("/" + entry.fromLastOccurrenceOf ("/", false, false)).getFileNameWithoutExtension();
        if (isBlank (object->getProperty ("name")))
            object->setProperty ("name", stem);
        if (isBlank (object->getProperty ("id")))
            object->setProperty ("id", folderId + "-" + juce::String (accepted.size() + 1));
        if (isBlank (object->getProperty ("pack")))
            object->setProperty ("pack", name);
        if (author.isNotEmpty() && isBlank (object->getProperty ("author")))
            object->setProperty ("author", author);
        object->setProperty ("packId", folderId);
        rewriteTrackPaths (patch, keys);
        const auto target = staging.getChildFile ("Patches").getChildFile (legalSampleFileName (stem + ".json"));
        if (!writeLibraryText (target, juce::JSON::toString (patch, false, 15)))
            continue;
        accepted.add (patch);
    }

    // Nothing of a pack without patches reaches the pack folders.
    bool installed = !accepted.isEmpty() && packFolder.createDirectory().wasOk()
                     && mergeFiles (staging.getChildFile ("Samples"), packFolder.getChildFile ("Samples"))
                     && mergeFiles (staging.getChildFile ("Patches"), packFolder.getChildFile ("Patches"));
    staging.deleteRecursively();
    if (!installed)
        return false;

    const auto pack = jsonObject ({{"id", folderId},
                                   {"name", name},
                                   {"author", author},
                                   {"description", about},
                                   {"color", colour},
                                   {"version", version},
                                   {"installedAt", juce::Time::currentTimeMillis()}});
    if (!writeLibraryText (packFolder.getChildFile ("pack.json"), juce::JSON::toString (pack, true)))
        return false;
    importedActJson = juce::JSON::toString (
        jsonObject ({{"__kavelPackInstalled", true}, {"pack", pack}, {"patches", accepted}, {"skipped", skipped}}),
        false, 15);
    return true;
}

juce::String KavelMainComponent::listInstalledPacks() const
{
    const auto packs = getPacksFolder (false);
    if (!packs.isDirectory())
        return "[]";
    const auto byPathIgnoringCase = [] (const juce::File& a, const juce::File& b)
    { return a.getFullPathName().compareIgnoreCase (b.getFullPathName()) < 0; };

    auto folders = packs.findChildFiles (juce::File::findDirectories, false);
    std::sort (folders.begin(), folders.end(), byPathIgnoringCase);
    juce::Array<juce::var> list;
    for (const auto& folder : folders)
    {
        const auto description = input_limits::parseJsonFile (folder.getChildFile ("pack.json"));
        if (description.getDynamicObject() == nullptr)
            continue;
        const auto text = [&] (const char* key) { return description.getProperty (key, {}).toString(); };
        const auto id = folder.getFileName();
        juce::Array<juce::var> patches;
        auto files = folder.getChildFile ("Patches").findChildFiles (juce::File::findFiles, false, "*.json");
        std::sort (files.begin(), files.end(), byPathIgnoringCase);
        for (const auto& file : files)
        {
            auto patch = input_limits::parseJsonFile (file);
            if (auto* object = patch.getDynamicObject())
            {
                object->setProperty ("packId", id);
                patches.add (patch);
            }
        }
        list.add (jsonObject ({{"id", id},
                               {"name", text ("name").isEmpty() ? id : text ("name")},
                               {"author", text ("author")},
                               {"description", text ("description")},
                               {"version", text ("version")},
                               {"color", text ("color").isEmpty() ? juce::String (defaultPackColour) : text ("color")},
                               {"installedAt", description.getProperty ("installedAt", {})},
                               {"patches", patches}}));
    }
    return juce::JSON::toString (list, false, 15);
}

void importActFileNative (KavelMainComponent& c, const NativeArgs&, const NativeCompletion& done)
{
    FileChooserRequest request;
    request.title = "Import Kavel Patch or Pack (.kavel, .kavelpack)";
    request.start = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    request.filter = "*.kavel;*.kavelpack;*.act;*.json";
    openFileChooser (c, request,
                     [&c, done = NativeCompletion (done)] (juce::Array<juce::File> files)
                     {
                         if (files.isEmpty() || !files[0].existsAsFile())
                         {
                             c.importedActJson.clear();
                             done (false);
                             return;
                         }
                         done (c.importPatchFile (files[0]));
                     });
}

void deleteInstalledPackNative (KavelMainComponent&, const NativeArgs& args, const NativeCompletion& done)
{
    const auto id = args.isEmpty() ? juce::String() : jsonText (args[0]).trim();
    // Only ever a folder directly inside "Packs"; "." would be "Packs" itself.
    if (id.isEmpty() || id == "." || id.contains ("..") || id.containsAnyOf ("/\\:"))
    {
        done (false);
        return;
    }
    const auto folder = KavelMainComponent::getPacksFolder (false).getChildFile (id);
    done (folder.isDirectory() && folder.deleteRecursively (false));
}

} // namespace tolva::kavel
