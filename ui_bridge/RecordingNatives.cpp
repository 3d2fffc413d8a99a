// The page's recorder: start and stop a take of the master output, save the take or the 30-second rescue
// ring as a WAV the user picks, and put the take on a deck track through a file in the library's "Samples"
// folder. Message thread; the saves complete from their chooser's answer.
#include "ui_bridge/MiscNatives.h"

#include "engine/PatchJson.h"
#include "ui_bridge/JsonObject.h"
#include "ui_bridge/KavelMainComponent.h"
#include "ui_bridge/LibraryNatives.h"
#include "ui_bridge/SaveChooser.h"

namespace tolva::kavel::natives
{

namespace
{
const char* const defaultDeckName = "kavel-rec.wav";

/** The file name part of a name the page gave, without its folders or extension; never climbs out of the
    folder it is used in. */
juce::String safeBaseName (const juce::String& name, const juce::String& fallback)
{
    const auto base = juce::File::createFileWithoutCheckingPath ("/" + name.replaceCharacter ('\\', '/'))
                          .getFileNameWithoutExtension()
                          .trim();
    return base.isEmpty() || base == "." || base == ".." ? fallback : base;
}

enum class Source
{
    take,
    rescue
};

void saveWithChooser (KavelMainComponent& c, const NativeArgs& args, const NativeCompletion& done, Source source)
{
    const bool take = source == Source::take;
    const auto name =
        args.size() >= 1 ? jsonText (args[0]) : juce::String (take ? "kavel-recording.wav" : "kavel-rescue-30s.wav");
    SaveChooserRequest request;
    request.title = take ? "Save 24-bit Stereo WAV Recording" : "Save 30s Retrospective Rescue WAV";
    request.initialFile = juce::File::getSpecialLocation (juce::File::userDesktopDirectory).getChildFile (name);
    request.pattern = "*.wav";

    juce::Component::SafePointer<KavelMainComponent> self (&c);
    launchSaveChooser (c, request,
                       [self, done, take] (const juce::File& chosen)
                       {
                           if (self == nullptr || chosen == juce::File())
                           {
                               done (juce::var());
                               return;
                           }
                           auto& engine = *self->engine;
                           const bool written = take ? engine.saveRecordingWav (chosen) : engine.saveRescueWav (chosen);
                           done (written ? juce::var (chosen.getFullPathName()) : juce::var());
                       });
}
} // namespace

void startRecording (KavelMainComponent& c, const NativeArgs&, Done done)
{
    c.engine->startRecording();
    done (true);
}

void stopRecording (KavelMainComponent& c, const NativeArgs&, Done done)
{
    done (c.engine->stopRecording());
}

void saveRecordingWav (KavelMainComponent& c, const NativeArgs& args, Done done)
{
    saveWithChooser (c, args, done, Source::take);
}

void saveRescueWav (KavelMainComponent& c, const NativeArgs& args, Done done)
{
    saveWithChooser (c, args, done, Source::rescue);
}

void sendRecordingToDeck (KavelMainComponent& c, const NativeArgs& args, Done done)
{
    if (args.size() < 3)
    {
        done (juce::var());
        return;
    }
    const auto moduleId = jsonText (args[0]);
    const auto trackId = jsonText (args[1]);
    auto name = jsonText (args[2]);
    if (name.isEmpty())
        name = defaultDeckName;

    // A file the saved patch can name, beside the uploads and bundle samples; the page's name only picks its
    // base, never its folder.
    const auto file = librarySamplesFolder().getNonexistentChildFile (safeBaseName (name, "kavel-rec"), ".wav", true);
    if (c.engine->saveRecordingWav (file) && c.engine->loadAudioPathIntoDeck (moduleId, trackId, file))
    {
        done (jsonObject ({{"ok", true}, {"name", name}, {"path", file.getFullPathName()}}));
        return;
    }
    const bool loaded = c.engine->sendRecordingToDeck (moduleId, trackId, name);
    done (jsonObject ({{"ok", loaded}, {"name", name}, {"path", juce::String()}}));
}

} // namespace tolva::kavel::natives
