// Drum-pad and deck media natives: audio from a chooser, a known path or Base64 bytes, handed to the engine,
// which publishes it to the audio thread itself.
#include "ui_bridge/LibraryNatives.h"

#include "engine/PatchJson.h"
#include "ui_bridge/FileChoosers.h"
#include "ui_bridge/JsonObject.h"
#include "ui_bridge/KavelMainComponent.h"

#include "platform/InputLimits.h"

namespace tolva::kavel
{

namespace
{
// The name patterns the choosers offer. The filter limits what the dialog shows; whether a file
// can be played is settled later by wavAudioIsWhole and the engine.
constexpr const char* audioFilter = "*.wav;*.aiff;*.aif;*.mp3;*.flac;*.ogg";
// How many leading bytes the first content name of an upload hashes. The value is part of the
// stored names, so changing it would stop uploads already in the folder from being found and
// reused.
constexpr size_t contentHashBytes = 4096;

// Maps one Base64 character to its six-bit value, for example 'A' to 0, 'a' to 26, '0' to 52 and
// '/' to 63.
int base64Value (char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // '=' ends up here too, so padding in the first or second place of a group is refused without
    // a check of its own.
    return -1;
}

FileChooserRequest audioChooser (const juce::String& title, bool multiple = false)
{
    FileChooserRequest request;
    request.title = title;
    request.start = juce::File::getSpecialLocation (juce::File::userMusicDirectory);
    request.filter = audioFilter;
    request.multiple = multiple;
    return request;
}

/** A page path as a file; relative or empty text names no file. */
juce::File fileFromPath (const juce::String& path)
{
    // The absolute-path test comes first because juce::File expects a full path. The empty File
    // fails existsAsFile, so a caller that tests for the file answers void.
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

// Compares the sizes before reading, so a stored file of another length is ruled out without
// loading it.
bool fileHoldsBytes (const juce::File& file, const juce::MemoryBlock& bytes)
{
    juce::MemoryBlock stored;
    return file.getSize() == (juce::int64) bytes.getSize() && file.loadFileAsData (stored) && stored == bytes;
}

/** The sample name a pad shows: the last path segment without its extension, or "Sample". */
juce::String padSampleName (const juce::String& fileName)
{
    // Backslashes become slashes first, so a Windows path is cut as well: "C:\kits\snare.wav"
    // gives "snare.wav" here and "snare" below. Text that ends in a slash leaves nothing and falls
    // back to "Sample".
    const auto last = fileName.replaceCharacter ('\\', '/').fromLastOccurrenceOf ("/", false, false);
    const auto stem = juce::File ("/" + last).getFileNameWithoutExtension();
    return stem.isEmpty() ? juce::String ("Sample") : stem;
}
/** False for a RIFF WAVE file whose audio is missing: a "data" chunk with no frames, or one that states more
    bytes than the file holds (also the 0xFFFFFFFF some writers leave when they never finished). JUCE's reader
    takes the stated size and plays silence for what is not there. Anything that is no RIFF WAVE is left to the
    readers. */
bool wavAudioIsWhole (juce::InputStream& in)
{
    const auto total = in.getTotalLength();
    char head[12];
    // The header is "RIFF", four size bytes that are not looked at, then "WAVE". Input shorter
    // than 12 bytes counts as another format and passes.
    if (in.read (head, 12) != 12 || std::memcmp (head, "RIFF", 4) != 0 || std::memcmp (head + 8, "WAVE", 4) != 0)
        return true;
    // Walks the chunks in file order up to "data". The bound limits the work on a file made of
    // very many tiny chunks; reaching it refuses the file.
    for (int chunks = 0; chunks < 1000; ++chunks)
    {
        char id[4];
        if (in.read (id, 4) != 4)
            return false; // no "data" chunk at all
        // The size is a little-endian unsigned number. Going through uint32 keeps 0xFFFFFFFF as
        // 4294967295; as a signed int it would be -1 and move the walk backwards.
        const auto size = (juce::int64) (juce::uint32) in.readInt();
        const auto start = in.getPosition();
        // With 1044 bytes in total and the audio starting at 44, a stated size of 1000 just fits
        // and 1001 is refused. A stream of unknown length is refused too.
        if (std::memcmp (id, "data", 4) == 0)
            return size > 0 && total >= 0 && size <= total - start;
        // RIFF chunks are padded to an even length and the stated size leaves the pad byte out: a
        // 5-byte chunk starting at 20 is followed by the next one at 26.
        if (!in.setPosition (start + size + (size & 1)))
            return false;
    }
    return false;
}

bool wavAudioIsWhole (const juce::MemoryBlock& bytes)
{
    // The stream reads the block in place without copying it, so the block has to stay alive and
    // unchanged during the check.
    juce::MemoryInputStream in (bytes, false);
    return wavAudioIsWhole (in);
}

bool wavAudioIsWhole (const juce::File& file)
{
    juce::FileInputStream in (file);
    // A file that cannot be opened counts as not whole, so the callers refuse it before the engine
    // sees it.
    return in.openedOk() && wavAudioIsWhole (in);
}
} // namespace

// Decodes four characters into up to three bytes: "TWFu" has the values 19, 22, 5 and 46 and gives
// 77, 97, 110, which is "Man". Empty text is a valid empty block, not a failure, so callers that
// need audio have to test the size themselves.
std::optional<juce::MemoryBlock> decodeStrictBase64 (const juce::String& text)
{
    const auto* s = text.toRawUTF8();
    // The length counts UTF-8 bytes, not characters. The bytes of a non-ASCII character have no
    // Base64 value, so they are refused in the loop.
    const size_t n = text.getNumBytesAsUTF8();
    if (n % 4 != 0)
        return std::nullopt;
    juce::MemoryOutputStream out (n / 4 * 3);
    for (size_t i = 0; i < n; i += 4)
    {
        const bool pad2 = s[i + 2] == '=', pad3 = s[i + 3] == '=';
        const int v0 = base64Value (s[i]), v1 = base64Value (s[i + 1]);
        // Padding counts as 0 so that the sign test below catches only real bad characters; the
        // bytes it stands for are not written.
        const int v2 = pad2 ? 0 : base64Value (s[i + 2]), v3 = pad3 ? 0 : base64Value (s[i + 3]);
        // The last condition refuses a group such as "AA=A", where data follows the padding.
        if (v0 < 0 || v1 < 0 || v2 < 0 || v3 < 0 || (pad2 && !pad3))
            return std::nullopt;
        out.writeByte ((char) ((v0 << 2) | (v1 >> 4)));
        if (!pad2)
            out.writeByte ((char) (((v1 & 15) << 4) | (v2 >> 2)));
        if (!pad3)
            out.writeByte ((char) (((v2 & 3) << 6) | v3));
    }
    return out.getMemoryBlock();
}

std::optional<juce::File> storeUploadedSample (const juce::MemoryBlock& bytes, const juce::String& fileName)
{
    const auto folder = librarySamplesFolder();
    const auto size = bytes.getSize();
    const auto legal = legalSampleFileName (fileName);
    // The hash is seeded with the full size, so two uploads with the same first 4096 bytes but
    // different lengths get different names.
    const auto contentHash = sampleNameHash (bytes.getData(), std::min (size, contentHashBytes), size);
    auto target = folder.getChildFile (contentHash + "-" + legal);
    if (size == 0)
    {
        target.deleteFile();
        return std::nullopt;
    }
    // Same name and size but other bytes (the hash only reads the start) must not play the earlier upload's
    // audio: such an upload is stored under a name that hashes all of its bytes.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        // A free name is written, and so is one whose file has another length, since that file
        // cannot be this upload. A failed write ends the attempt with no answer; the second name
        // is not tried.
        if (!target.exists() || (target.existsAsFile() && target.getSize() != (juce::int64) size))
            return writeLibraryData (target, bytes.getData(), size) ? std::optional (target) : std::nullopt;
        if (fileHoldsBytes (target, bytes))
            return target;
        // The second name keeps the short hash in front and adds one over the whole content, so it
        // differs from the first name and the next pass tests it in the same way.
        target = folder.getChildFile (contentHash + "-" + sampleNameHash (bytes.getData(), size, size) + "-" + legal);
    }
    // Reached when both names are taken by something that does not hold these bytes; nothing is
    // overwritten.
    return std::nullopt;
}

void pickDrumPadSampleNative (KavelMainComponent& c, const NativeArgs& args, const NativeCompletion& done)
{
    if (args.size() < 2)
    {
        done ({});
        return;
    }
    const auto moduleId = jsonText (args[0]);
    // The pad is clamped, not refused, so 12 loads into pad 9. The title counts from 1 and shows
    // that pad as track 10.
    const int pad = juce::jlimit (0, 9, (int) jsonInt (args[1]));
    // The callback runs after this function has returned, so it holds copies of the arguments and
    // of the completion. The component is held by reference and must still exist when the chooser
    // answers.
    openFileChooser (c, audioChooser ("Load One-Shot Sample for Track " + juce::String (pad + 1)),
                     [&c, moduleId, pad, done = NativeCompletion (done)] (juce::Array<juce::File> files)
                     {
                         // The tests run from cheap to costly, and the engine is asked last. A
                         // cancelled chooser gives an empty list and completes with void, like a
                         // refused file.
                         if (!files.isEmpty() && files[0].existsAsFile() && wavAudioIsWhole (files[0])
                             && c.engine->loadDrumPadSampleFile (moduleId, pad, files[0]))
                             done (files[0].getFileNameWithoutExtension());
                         else
                             done ({});
                     });
}

void loadDrumPadSampleBase64Native (KavelMainComponent& c, const NativeArgs& args, const NativeCompletion& done)
{
    if (args.size() < 4)
    {
        done ({});
        return;
    }
    const auto data = decodeStrictBase64 (jsonText (args[3]));
    // Data under 32 bytes is refused before the engine sees it; this also covers empty text, which
    // decodes successfully to an empty block.
    if (!data || data->getSize() < 32 || !wavAudioIsWhole (*data))
    {
        done ({});
        return;
    }
    const auto fileName = jsonText (args[2]);
    // The engine gets the file name as the page sent it; the page gets back the shortened name to
    // show on the pad.
    if (c.engine->loadDrumPadSampleBase64 (jsonText (args[0]), juce::jlimit (0, 9, (int) jsonInt (args[1])), *data,
                                           fileName))
        done (padSampleName (fileName));
    else
        done ({});
}

void clearDrumPadSampleNative (KavelMainComponent& c, const NativeArgs& args, const NativeCompletion& done)
{
    if (args.size() >= 2)
        c.engine->clearDrumPadSample (jsonText (args[0]), jsonInt (args[1])); // pads outside 0..9 are ignored there
    done (true);
}

// Answers true even when arguments are missing, so the answer does not tell the page whether a
// slot was removed. The pad number goes to the engine unclamped.
void removeDrumPadSampleSlotNative (KavelMainComponent& c, const NativeArgs& args, const NativeCompletion& done)
{
    if (args.size() >= 2)
        c.engine->removeDrumPadSampleSlot (jsonText (args[0]), jsonInt (args[1]));
    done (true);
}

void pickAudioFileForDeckNative (KavelMainComponent& c, const NativeArgs& args, const NativeCompletion& done)
{
    if (args.size() < 2)
    {
        done ({});
        return;
    }
    const auto moduleId = jsonText (args[0]), trackId = jsonText (args[1]);
    openFileChooser (
        c, audioChooser ("Replace Audio File on Track"),
        [&c, moduleId, trackId, done = NativeCompletion (done)] (juce::Array<juce::File> files)
        {
            // On success the page gets the name to show and the full path, which it can hand to
            // loadAudioPathIntoDeck later.
            if (!files.isEmpty() && files[0].existsAsFile() && wavAudioIsWhole (files[0])
                && c.engine->loadAudioPathIntoDeck (moduleId, trackId, files[0]))
                done (jsonObject ({{"name", files[0].getFileName()}, {"path", files[0].getFullPathName()}}));
            else
                done ({});
        });
}

// Loads nothing into the engine: it only lists the chosen files that exist, without checking their
// audio. A cancelled chooser answers an empty array, not void.
void pickMultipleAudioFilesForDeckNative (KavelMainComponent& c, const NativeArgs&, const NativeCompletion& done)
{
    openFileChooser (
        c, audioChooser ("Add Audio Files to Audio Deck (select one or more)", true),
        [done = NativeCompletion (done)] (juce::Array<juce::File> files)
        {
            juce::Array<juce::var> chosen;
            for (const auto& file : files)
                if (file.existsAsFile())
                    chosen.add (jsonObject ({{"path", file.getFullPathName()}, {"name", file.getFileName()}}));
            done (chosen);
        });
}

void loadAudioPathIntoDeckNative (KavelMainComponent& c, const NativeArgs& args, const NativeCompletion& done)
{
    if (args.size() < 3)
    {
        done ({});
        return;
    }
    // The path comes from the page, so it goes through the same existence and WAV tests as a file
    // picked in a chooser.
    const auto file = fileFromPath (jsonText (args[2]));
    if (file.existsAsFile() && wavAudioIsWhole (file)
        && c.engine->loadAudioPathIntoDeck (jsonText (args[0]), jsonText (args[1]), file))
        done (file.getFileName());
    else
        done ({});
}

void loadAudioFileBase64ForDeckNative (KavelMainComponent& c, const NativeArgs& args, const NativeCompletion& done)
{
    if (args.size() < 4)
    {
        done ({});
        return;
    }
    auto fileName = jsonText (args[2]);
    if (fileName.isEmpty())
        fileName = "Sample.wav";
    const auto data = decodeStrictBase64 (jsonText (args[3]));
    if (!data)
    {
        done ({});
        return;
    }
    // The cap applies to the decoded bytes, about three quarters of the Base64 text's length.
    if ((juce::int64) data->getSize() > input_limits::maxUploadBytes || !wavAudioIsWhole (*data))
    {
        done ({});
        return;
    }
    const auto moduleId = jsonText (args[0]), trackId = jsonText (args[1]);
    // The stored file is found again by its ending: a name without an audio ending ("con") gets the one of the
    // format its bytes are in, so the track keeps a path that plays after a reload.
    auto storedName = fileName;
    // The leading slash makes the name an absolute path, so juce::File can split off its ending.
    // If no format knows the ending, each format in turn tries to open the bytes. The stream does
    // not copy them, and the reader, which owns the stream, is gone before the data is.
    if (c.engine->getAudioFormats().findFormatForFileExtension (
            juce::File ("/" + fileName.replaceCharacter ('\\', '/')).getFileExtension())
        == nullptr)
        for (auto* format : c.engine->getAudioFormats())
            if (std::unique_ptr<juce::AudioFormatReader> reader (
                    format->createReaderFor (new juce::MemoryInputStream (*data, false), true));
                reader != nullptr)
            {
                // A WAV upload named "con" is stored as "con.wav". When no format can read the
                // bytes, the name stays as it was.
                storedName += format->getFileExtensions()[0];
                break;
            }
    // The stored file is preferred because it gives the track a path. If storing fails or the
    // engine refuses the file, the bytes are loaded directly and the empty path tells the page
    // there is no file behind the track. Both answers carry the name the page sent, without an
    // added ending.
    if (const auto stored = storeUploadedSample (*data, storedName);
        stored && c.engine->loadAudioPathIntoDeck (moduleId, trackId, *stored))
        done (jsonObject ({{"name", fileName}, {"path", stored->getFullPathName()}}));
    else if (c.engine->loadAudioDataIntoDeck (moduleId, trackId, *data, fileName))
        done (jsonObject ({{"name", fileName}, {"path", ""}}));
    else
        done ({});
}

void retriggerDeckTrackNative (KavelMainComponent& c, const NativeArgs& args, const NativeCompletion& done)
{
    if (args.size() >= 2)
        c.engine->retriggerDeckTrack (jsonText (args[0]), jsonText (args[1]));
    done (true);
}

void scrubDeckTrackNative (KavelMainComponent& c, const NativeArgs& args, const NativeCompletion& done)
{
    // All three arguments are needed; with fewer the deck is left alone, yet the answer is still
    // true.
    if (args.size() >= 3)
        c.engine->scrubDeckTrack (jsonText (args[0]), jsonText (args[1]), jsonFloat (args[2]));
    done (true);
}

} // namespace tolva::kavel
