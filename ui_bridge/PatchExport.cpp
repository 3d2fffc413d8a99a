// Patch export: the page's patch as plain text, or packed with the deck samples it uses into one archive,
// plus the naming of every sample file the program writes.
#include "ui_bridge/LibraryNatives.h"

#include "engine/PatchJson.h"
#include "platform/InputLimits.h"
#include "ui_bridge/FileChoosers.h"
#include "ui_bridge/JsonObject.h"
#include "ui_bridge/KavelMainComponent.h"

#include <map>
#include <set>

namespace tolva::kavel
{

// XORs each byte in and multiplies, with unsigned 64-bit wraparound as part of the mixing. The
// length is folded into the start value, so the same bytes with another length take another
// course; with size 0 only the length counts.
juce::String sampleNameHash (const void* data, size_t size, uint64_t length)
{
    uint64_t h = 1469598103934665603ull ^ length;
    const auto* bytes = static_cast<const uint8_t*> (data);
    for (size_t i = 0; i < size; ++i)
        h = (h ^ bytes[i]) * 1099511628211ull;
    // Clearing the top bit keeps the value non-negative as a signed integer.
    return juce::String::toHexString ((juce::int64) (h & 0x7fffffffffffffffull));
}

// Separators are stripped, so the result is a single path segment: "a/b.wav" becomes "ab.wav". An
// empty name, "." and ".." come back unchanged, so callers have to test for those.
juce::String legalSampleFileName (const juce::String& name)
{
    return juce::File::createLegalFileName (name);
}

juce::File librarySamplesFolder()
{
    const auto folder = KavelMainComponent::getLibraryFolder (true).getChildFile ("Samples");
    folder.createDirectory();
    return folder;
}

// Hands fn the track objects themselves, not copies: a property set there changes the caller's
// patch although it is passed as const. Export and import rewrite "filePath" this way.
void forEachDeckTrack (const juce::var& patch, const std::function<void (juce::DynamicObject&)>& fn)
{
    const auto* modules = patch.getProperty ("modules", {}).getArray();
    if (modules == nullptr)
        return;
    for (const auto& module : *modules)
    {
        const auto type = module.getProperty ("type", {});
        // A type that is not a string is rejected before the comparison, so no other value can
        // match through its text form.
        if (module.getDynamicObject() == nullptr || !type.isString() || type.toString() != "player")
            continue;
        if (const auto* tracks = module.getProperty ("tracks", {}).getArray())
            for (const auto& track : *tracks)
                if (auto* object = track.getDynamicObject())
                    fn (*object);
    }
}

namespace
{
/** The sample a track's path names, or an invalid file: empty paths, factory references and paths that name no
    existing file are not taken. */
juce::File sampleFileOf (const juce::String& path)
{
    // The absolute-path test comes before the juce::File is built, because that constructor
    // expects a full path.
    if (path.isEmpty() || path.startsWith ("factory:") || !juce::File::isAbsolutePath (path))
        return {};
    const juce::File file (path);
    return file.existsAsFile() ? file : juce::File();
}

/** The chosen name with the ".kavel" extension, which replaces any other. */
juce::File withKavelExtension (const juce::File& chosen)
{
    const auto name = chosen.getFileName();
    if (name.endsWithIgnoreCase (".kavel"))
        return chosen;
    // Only the part after the last dot is replaced: "lead.json" becomes "lead.kavel", "a.b.c"
    // becomes "a.b.kavel", and "lead" just gains the extension.
    const int dot = name.lastIndexOfChar ('.');
    return chosen.getSiblingFile ((dot >= 0 ? name.substring (0, dot) : name) + ".kavel");
}

/** Writes the archive through its ".tmp" sibling; the target is replaced only by a complete archive. */
bool writeBundle (const juce::File& target, const juce::var& patch, const std::map<juce::String, juce::String>& entries)
{
    juce::ZipFile::Builder builder;
    const auto json = juce::JSON::toString (patch, false, 15);
    // The builder owns the stream, which holds its own copy of the text. The entry sits at the top
    // level under this name because import looks for it there.
    builder.addEntry (new juce::MemoryInputStream (json.toRawUTF8(), json.getNumBytesAsUTF8(), true), 6, "patch.json",
                      juce::Time::getCurrentTime());
    // Level 0 stores the audio uncompressed. The files are opened only while the archive is being
    // written, so one that has vanished by then fails the whole export.
    for (const auto& [path, entry] : entries) // ascending path text, code point by code point
        builder.addFile (juce::File (path), 0, entry);

    const auto temp = target.getSiblingFile (target.getFileName() + ".tmp");
    // FileOutputStream appends to an existing file, so a leftover from an earlier attempt has to
    // go first.
    temp.deleteFile();
    bool written = false;
    {
        // The inner scope closes the stream before the file is synced and renamed.
        juce::FileOutputStream out (temp, 16384);
        written = out.openedOk() && builder.writeToStream (out, nullptr);
        // Buffered bytes may fail to reach the disk only here, so the status is read after the
        // flush.
        out.flush();
        written = written && !out.getStatus().failed();
    }
    // A rename replaces the old file in one step; it is never deleted before the new one is in place.
    const bool placed = written && syncFileToDisk (temp) && (temp.replaceFileIn (target) || temp.copyFileTo (target));
    // Does nothing after a successful rename; otherwise it clears away the copied or incomplete
    // file.
    temp.deleteFile();
    return placed;
}
} // namespace

// Returns an object with the file name and sample count, or a void var when no file was chosen or
// writing failed. An archive is written only if at least one sample was found; otherwise the
// result is plain text.
juce::var writePatchExport (const juce::File& chosen, const juce::String& patchText, bool bundleAudio)
{
    if (chosen == juce::File())
        return {};
    const auto target = withKavelExtension (chosen);
    auto patch = input_limits::parseJson (patchText);

    std::map<juce::String, juce::String> entryOfPath; // source path text → entry name
    if (bundleAudio && patch.getDynamicObject() != nullptr)
        forEachDeckTrack (patch,
                          [&] (juce::DynamicObject& track)
                          {
                              const auto path = track.getProperty ("filePath").toString();
                              // Tracks that share a path share one entry, so the sample is packed
                              // once.
                              auto it = entryOfPath.find (path);
                              if (it == entryOfPath.end())
                              {
                                  const auto file = sampleFileOf (path);
                                  // The track keeps its path as it was, and the export goes on
                                  // without this sample.
                                  if (file == juce::File())
                                      return;
                                  const auto utf8 = path.toRawUTF8();
                                  // The hash covers the path text and file size, not the audio, so
                                  // two files called "kick.wav" in different folders get separate
                                  // entries.
                                  const auto name =
                                      "Samples/"
                                      + sampleNameHash (utf8, path.getNumBytesAsUTF8(), (uint64_t) file.getSize()) + "-"
                                      + legalSampleFileName (file.getFileName());
                                  it = entryOfPath.emplace (path, name).first;
                              }
                              // Import looks up exactly "bundle:" plus the entry name, so both
                              // sides must keep the same prefix.
                              track.setProperty ("filePath", "bundle:" + it->second);
                          });

    if (!entryOfPath.empty())
    {
        if (!writeBundle (target, patch, entryOfPath))
            return {};
        // Counts distinct paths, not tracks: three tracks playing one file give 1.
        return jsonObject ({{"fileName", target.getFileName()}, {"bundledAudioCount", (int) entryOfPath.size()}});
    }
    // No track was rewritten, so the page's own text is saved as it came, even if it did not parse
    // to an object.
    if (!writeLibraryText (target, patchText))
        return {};
    return jsonObject ({{"fileName", target.getFileName()}, {"bundledAudioCount", 0}});
}

// Tells the page what a bundled export would hold, using the same track walk and file test as the
// export. Without arguments it reports zeros.
void inspectExportBundleNative (KavelMainComponent&, const NativeArgs& args, const NativeCompletion& done)
{
    int audioCount = 0, missingCount = 0;
    juce::int64 totalBytes = 0;
    if (!args.isEmpty())
    {
        // The page may pass the patch as an object or as JSON text.
        const auto patch =
            args[0].getDynamicObject() != nullptr ? args[0] : input_limits::parseJson (jsonText (args[0]));
        std::set<juce::String> seen;
        forEachDeckTrack (patch,
                          [&] (juce::DynamicObject& track)
                          {
                              const auto path = track.getProperty ("filePath").toString();
                              // insert reports false for a path already seen. Tracks with A, A,
                              // "factory:x" and a vanished B give audioCount 1 and missingCount 1.
                              if (path.isEmpty() || path.startsWith ("factory:") || !seen.insert (path).second)
                                  return;
                              if (const auto file = sampleFileOf (path); file != juce::File())
                              {
                                  ++audioCount;
                                  totalBytes += file.getSize();
                              }
                              else
                                  ++missingCount;
                          });
    }
    done (jsonObject ({{"audioCount", audioCount}, {"totalBytes", totalBytes}, {"missingCount", missingCount}}));
}

// Completes with false when arguments are lacking, a void var when the dialog is cancelled or
// writing fails, and the export's result object otherwise.
void exportActFileNative (KavelMainComponent& c, const NativeArgs& args, const NativeCompletion& done)
{
    if (args.size() < 2)
    {
        done (false);
        return;
    }
    const auto text = jsonText (args[1]);
    // Samples are bundled unless the third argument says otherwise.
    const bool bundle = args.size() < 3 || jsonBool (args[2]);
    // The suggestion only names the dialog's starting file; it never picks a folder.
    auto suggested = legalSampleFileName (jsonText (args[0]));
    // These would name the documents folder itself or its parent instead of a file in it.
    if (suggested == "." || suggested == "..")
        suggested.clear();
    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    FileChooserRequest request;
    request.title = "Export Kavel Patch (.kavel)";
    request.start = suggested.isEmpty() ? documents : documents.getChildFile (suggested);
    request.filter = "*.kavel";
    request.save = true;
    // The callback holds its own copies of the text, the flag and the completion, so it does not
    // depend on this call's arguments still existing when the dialog closes.
    openFileChooser (c, request,
                     [text, bundle, done = NativeCompletion (done)] (juce::Array<juce::File> files)
                     { done (files.isEmpty() ? juce::var() : writePatchExport (files[0], text, bundle)); });
}

} // namespace tolva::kavel
