#pragma once
// The patch library, import and export, and the media natives that put audio into drum pads and deck tracks.
//
// The native side stores the page's library text without reading it; it owns the folder, the file names and
// the way each file is written: whole, UTF-8 without a byte-order mark, CR LF line ends, into a temporary file
// that then replaces the target, so a crash mid-write leaves the previous file in place.
// Archives (patch bundles and packs) are ZIP files and always treated as hostile: only the last segment of an
// entry name is ever used as a file name, nothing is written outside its target folder, sizes are capped, and
// a pack is staged in a private folder and merged only once it holds at least one patch.
// Threads: message thread, like every native; chooser callbacks run there too.

#include "ui_bridge/NativeFunctions.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace tolva::kavel
{

//== Library files ===============================================================

/** Replaces the file with the text: UTF-8, no byte-order mark, every bare LF written as CR LF, through a
    synced temporary file in the same folder. False (and the old file untouched) when anything fails. */
bool writeLibraryText (const juce::File& target, const juce::String& text);

/** Flushes a written file's bytes to the disk, so a rename that follows cannot publish a half-written file. */
bool syncFileToDisk (const juce::File& file);

/** Replaces the file with the bytes through a synced temporary file in the same folder. */
bool writeLibraryData (const juce::File& target, const void* data, size_t size);

void loadSavedActsNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void saveSavedActsNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void saveImportedPatchesNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void saveFavoritesNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void saveGlobalMidiMappingsNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void saveLastSessionNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);

//== Sample file naming ==========================================================

/** The 63-bit FNV-1a variant of sample names, seeded with `length`, as lower-case hex without leading zeros. */
juce::String sampleNameHash (const void* data, size_t size, uint64_t length);

/** The framework's legal-file-name rule: forbidden characters removed, cut to 128 keeping a short extension. */
juce::String legalSampleFileName (const juce::String& name);

/** The library's "Samples" folder (created). */
juce::File librarySamplesFolder();

/** Calls fn for every track object of every module object of type "player" in the patch's "modules". */
void forEachDeckTrack (const juce::var& patch, const std::function<void (juce::DynamicObject&)>& fn);

//== Import and packs ============================================================

/** Caps on what one archive may unpack; tests lower them. */
struct ArchiveLimits
{
    int64_t maxEntryBytes = int64_t (1) << 30; // one sample file
    int64_t maxTotalBytes = int64_t (4) << 30; // all samples of one archive
    int64_t maxTextBytes = int64_t (32) << 20; // one patch or pack description
    int maxEntries = 20000;                    // entries looked at in one archive
    int64_t maxExpansionRatio = 200;           // what an archive unpacks to, against its own size
};
ArchiveLimits& archiveLimits();

void importActFileNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void deleteInstalledPackNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);

//== Export ======================================================================

/** The chooser's answer: writes the plain patch or the bundle; void when nothing could be written. */
juce::var writePatchExport (const juce::File& chosen, const juce::String& patchText, bool bundleAudio);

void inspectExportBundleNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void exportActFileNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);

//== Drum pads and decks =========================================================

/** Standard Base64 in whole groups of four, "=" only as padding; nullopt for anything else. */
std::optional<juce::MemoryBlock> decodeStrictBase64 (const juce::String& text);

/** Stores uploaded audio in the library's "Samples" folder under its content name and answers that file;
    an existing file with the same bytes is reused. Nullopt when it cannot be stored (or there are no bytes). */
std::optional<juce::File> storeUploadedSample (const juce::MemoryBlock& bytes, const juce::String& fileName);

void pickDrumPadSampleNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void loadDrumPadSampleBase64Native (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void clearDrumPadSampleNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void removeDrumPadSampleSlotNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void pickAudioFileForDeckNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void pickMultipleAudioFilesForDeckNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void loadAudioPathIntoDeckNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void loadAudioFileBase64ForDeckNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void retriggerDeckTrackNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);
void scrubDeckTrackNative (KavelMainComponent&, const NativeArgs&, const NativeCompletion&);

} // namespace tolva::kavel
