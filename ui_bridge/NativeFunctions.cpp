/*
 * Connects the page's named calls to the engine and the main component through one table, whose
 * rows hold a name, its argument text, a completion kind, a failure value and a handler.
 * withNativeFunctions registers the rows on the web view's options, and each page call then passes
 * through invokeNativeFunction, which lets one answer through and turns a throw into the row's
 * failure value. Handlers check the argument count, convert the values and answer through the
 * completion. The table also feeds the JavaScript module of names, so page and native side share
 * one list. The component must outlive the view built from these options.
 */
#include "ui_bridge/NativeFunctions.h"

#include "engine/PatchJson.h"
#include "harmony/ChordTables.h"
#include "ui_bridge/JsonObject.h"
#include "ui_bridge/KavelMainComponent.h"
#include "ui_bridge/LibraryNatives.h"
#include "ui_bridge/MiscNatives.h"
#include "ui_bridge/NativesPlugins.h"
#include "ui_bridge/PageEvents.h"
#include "ui_bridge/ProcessLauncher.h"

#include "platform/Display.h"
#include "platform/InputLimits.h"

#include <cmath>
#include <limits>
#include <unistd.h>

namespace tolva::kavel
{

namespace
{

using Completes = NativeFunctionRow::Completes;
using Done = const NativeCompletion&;
using Main = KavelMainComponent;

// Failure values.
juce::var failVoid()
{
    // A void value. Several natives that use it also answer void in normal operation, so the page
    // cannot tell the two cases apart.
    return {};
}
juce::var failFalse()
{
    return false;
}
juce::var failZero()
{
    // A double, because the natives that fail with it answer a number.
    return 0.0;
}
juce::var failEmptyText()
{
    return juce::String();
}
juce::var failEmptyList()
{
    // JSON text, not an array: loadSavedActs answers the library as text, and its fallback for a
    // missing file is the same "[]".
    return "[]";
}
// A real array, for natives whose normal answer is a list of objects and not text.
juce::var failEmptyArray()
{
    return juce::Array<juce::var>();
}
// The page can test "ok" and show "error" without knowing whether the native is absent or its
// handler threw.
juce::var failNotAvailable()
{
    return jsonObject ({{"ok", false}, {"error", "Not available in this build"}});
}
juce::var failHostInfo()
{
    return jsonObject ({{"isPlugin", false}, {"isFx", false}});
}
juce::var failEditorSize()
{
    return jsonObject ({{"w", 0}, {"h", 0}});
}
juce::var failTheme()
{
    return "dark";
}
// The same values getHardwareInfo reports when no device is open; keep the two in step.
juce::var failHardwareInfo()
{
    return jsonObject ({{"audioDevice", "No Audio Device"},
                        {"sampleRate", 48000.0},
                        {"bufferSize", 512},
                        {"midiInputs", juce::Array<juce::var>()}});
}
juce::var failRecordingToDeck()
{
    return jsonObject ({{"ok", false}, {"name", ""}, {"path", ""}});
}
juce::var failExportBundle()
{
    return jsonObject ({{"audioCount", 0}, {"totalBytes", 0}, {"missingCount", 0}});
}
// Zero sizes with "ok" false keep the fields present, so the page can read them without testing
// for each one.
juce::var failAspectPreset()
{
    return jsonObject ({{"ok", false}, {"width", 0}, {"height", 0}, {"hasSaved", false}});
}
juce::var failCaptureStatus()
{
    return jsonObject (
        {{"videoRecording", false}, {"elapsedSec", 0.0}, {"width", 0}, {"height", 0}, {"hasSaved", false}});
}

juce::String darkOrLight()
{
    // The two words are the ones failTheme also uses, so a failed theme query looks like a dark
    // desktop.
    return display::isDarkModeActive() ? "dark" : "light";
}

/** Halves away from zero; not finite gives 0; saturates at the int range. */
int roundedInt (const juce::var& value)
{
    const double d = value;
    if (!std::isfinite (d))
        return 0;
    const double r = std::round (d);
    // The clamp has to come before the cast, because converting a double outside the int range is
    // undefined. So -2.5 gives -3 and 1e12 gives 2147483647.
    return (int) std::clamp (r, (double) std::numeric_limits<int>::min(), (double) std::numeric_limits<int>::max());
}

//== Host, transport and system ==================================================

void getHostInfo (Main& c, const NativeArgs&, Done done)
{
    done (jsonObject ({{"isPlugin", c.isPlugin}, {"isFx", c.isFx}}));
}

void getHostPatchState (Main& c, const NativeArgs&, Done done)
{
    done (c.engine->getHostPatchState());
}

// With one argument the text is stored unconditionally; with a string as the second, the engine
// compares first and its result is the answer. A second argument that is not a string, such as
// null, counts as absent.
void setHostPatchState (Main& c, const NativeArgs& args, Done done)
{
    // The host saves this text in its project and hands it back on a restore, which refuses it when it nests
    // too deep: refused here instead, the state held so far stays.
    if (args.size() >= 1 && !input_limits::jsonDepthWithin (jsonText (args[0]).toRawUTF8()))
        return done (false);
    // With the text the page last stored or read, the store happens only while the engine still holds that:
    // the host may have restored a state since, which the page reads instead.
    if (args.size() >= 2 && args[1].isString())
        return done (c.engine->replaceHostPatchState (args[1].toString(), jsonText (args[0])));
    // Reached without an expected text. A call with no arguments stores nothing and still answers
    // true.
    if (args.size() >= 1)
        c.engine->setHostPatchState (jsonText (args[0]));
    done (true);
}

void getEditorSize (Main& c, const NativeArgs&, Done done)
{
    // The plug-in editor's hook decides when it is set; otherwise the component's own size is the
    // answer.
    const auto size = c.getEditorSizeHook ? c.getEditorSizeHook() : juce::Point<int> (c.getWidth(), c.getHeight());
    done (jsonObject ({{"w", size.x}, {"h", size.y}}));
}

void resizeEditor (Main& c, const NativeArgs& args, Done done)
{
    // Without a hook, or in the standalone program, the request is ignored and still answered with
    // true. roundedInt keeps a fraction or NaN from the page out of the hook.
    if (c.isPlugin && c.resizeEditorHook && args.size() >= 2)
        c.resizeEditorHook (roundedInt (args[0]), roundedInt (args[1]));
    done (true);
}

void setPlaying (Main& c, const NativeArgs& args, Done done)
{
    // A missing argument means stop. The answer repeats the request; it is not read back from the
    // engine.
    const bool playing = args.size() >= 1 && jsonBool (args[0]);
    c.engine->setPlaying (playing);
    done (playing);
}

void setBpm (Main& c, const NativeArgs& args, Done done)
{
    if (args.size() >= 1)
    {
        const double bpm = args[0];
        // NaN is replaced because it compares false with both bounds and could slip through a
        // clamp.
        c.engine->setBpm (std::isnan (bpm) ? 0.0 : bpm); // the engine clamps to its tempo range
    }
    // Answers the tempo the engine now holds, so the page can correct its display after a clamp. A
    // call without an argument is a plain query.
    done (c.engine->getBpm());
}

void setSpatialEnabled (Main& c, const NativeArgs& args, Done done)
{
    if (args.size() >= 1)
        c.engine->setSpatialEnabled (jsonBool (args[0]));
    done (true);
}

void setSpatialIntensity (Main& c, const NativeArgs& args, Done done)
{
    // The intensity is limited to 0..1 here, before it reaches the engine.
    if (args.size() >= 1)
        c.engine->setSpatialIntensity (jsonFloatClamped (args[0], 0.0f, 1.0f));
    done (true);
}

void setChord (Main& c, const NativeArgs& args, Done done)
{
    if (args.size() >= 1)
        c.engine->setChord (chordDescFromJson (args[0]));
    done (true);
}

void getOsTheme (Main&, const NativeArgs&, Done done)
{
    done (darkOrLight());
}

void openAudioSettings (Main& c, const NativeArgs&, Done done)
{
    // The component does nothing for this inside a plug-in, and the answer is true there as well.
    c.openAudioSettingsDialog();
    done (true);
}

void relaunchApp (Main& c, const NativeArgs&, Done done)
{
    // Answered first, so the page has its reply before anything starts to shut down.
    done (true);
    if (c.isPlugin)
        return; // the running file is the host's plug-in module; there is no program of ours to start
    // The new instance waits for this one to let go of the single-instance lock instead of handing its
    // (empty) command line over to an instance that is about to quit.
    juce::StringPairArray env;
    // The new process learns this one's process id through its environment, so its command line
    // can stay free of arguments.
    env.set ("KAVEL_RELAUNCH_AFTER_PID", juce::String ((int) ::getpid()));
    startDetachedProcess ({juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName()}, env);
    // The quit is posted, not called here, so this handler and the web view's call return before
    // the application starts to close.
    juce::MessageManager::callAsync (
        []
        {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
}

void getHardwareInfo (Main& c, const NativeArgs&, Done done)
{
    juce::Array<juce::var> midiInputs;
    // Inside a plug-in the host owns the devices, so only the engine's rate and block size are
    // known and the MIDI list stays empty.
    if (c.isPlugin)
    {
        done (jsonObject ({{"audioDevice", "DAW Host"},
                           {"sampleRate", c.engine->getSampleRate()},
                           {"bufferSize", c.engine->getBlockSize()},
                           {"midiInputs", midiInputs}}));
        return;
    }
    for (const auto& input : juce::MidiInput::getAvailableDevices())
        midiInputs.add (jsonObject ({{"id", input.identifier}, {"name", input.name}}));
    // These defaults stand when no audio device is open; the MIDI inputs are listed either way.
    juce::String name = "No Audio Device";
    double rate = 48000.0;
    int buffer = 512;
    if (auto* device = c.engine->getDeviceManager().getCurrentAudioDevice())
    {
        name = device->getName();
        rate = device->getCurrentSampleRate();
        buffer = device->getCurrentBufferSizeSamples();
    }
    done (
        jsonObject ({{"audioDevice", name}, {"sampleRate", rate}, {"bufferSize", buffer}, {"midiInputs", midiInputs}}));
}

void openExternalUrl (Main&, const NativeArgs& args, Done done)
{
    // Outer spaces are trimmed because the check below refuses whitespace anywhere in the address.
    // A missing argument becomes empty text, which the check refuses as well.
    const auto address = args.size() >= 1 ? jsonText (args[0]).trim() : juce::String();
    if (!isOpenableExternalUrl (address))
    {
        done (false);
        return;
    }
    // The desktop's opener with the address as its one argument; no shell ever sees it.
    done (startDetachedProcess ({"xdg-open", address}));
}

//== Page life ===================================================================

void consumePendingExternalKavel (Main& c, const NativeArgs&, Done done)
{
    // Both conditions are needed: a patch must be waiting and its text must have been read into
    // importedActJson.
    if (c.pendingExternalPatch && c.importedActJson.isNotEmpty())
    {
        // Clearing the flag makes this a one-time answer: a second call gets void until another
        // patch is pending. The text itself stays in importedActJson; only the name is returned.
        c.pendingExternalPatch = false;
        c.externalOpenedSent = false;
        done (c.pendingExternalName);
        return;
    }
    done (juce::var());
}

void uiReady (Main& c, const NativeArgs&, Done done)
{
    // The flag marks the page's first report; uiHeartbeat uses the same path with false.
    c.notePageHeartbeat (true);
    done (true);
}

void uiHeartbeat (Main& c, const NativeArgs&, Done done)
{
    c.notePageHeartbeat (false);
    done (true);
}

//== Harmony =====================================================================
// Each completes with the state after the step, or void when the patch has no harmony module.

int slotArgument (const NativeArgs& args)
{
    // A missing slot means the first one, as the "slot = 0" texts in the table say.
    return args.size() >= 1 ? jsonInt (args[0]) : 0;
}

void harmonyGetState (Main& c, const NativeArgs&, Done done)
{
    done (c.engine->harmonyGetState());
}

void harmonyGenerate (Main& c, const NativeArgs& args, Done done)
{
    // Locked slots are kept only when the page asks for it; without an argument they are not.
    done (c.engine->harmonyGenerate (args.size() >= 1 && jsonBool (args[0])));
}

void harmonyMutate (Main& c, const NativeArgs&, Done done)
{
    done (c.engine->harmonyMutate());
}

void harmonyRerollSlot (Main& c, const NativeArgs& args, Done done)
{
    done (c.engine->harmonyRerollSlot (slotArgument (args)));
}

void harmonyDeleteSlot (Main& c, const NativeArgs& args, Done done)
{
    done (c.engine->harmonyDeleteSlot (slotArgument (args)));
}

void harmonyToggleLock (Main& c, const NativeArgs& args, Done done)
{
    done (c.engine->harmonyToggleLock (slotArgument (args)));
}

void harmonyEditSlot (Main& c, const NativeArgs& args, Done done)
{
    // An edit needs slot, root and quality. With fewer, nothing changes and the page gets the
    // current state to redraw from.
    if (args.size() < 3)
    {
        done (c.engine->harmonyGetState());
        return;
    }
    const int bassPc = args.size() >= 4 ? jsonInt (args[3]) : -1; // negative: the bass is the root
    done (c.engine->harmonyEditSlot (jsonInt (args[0]), jsonInt (args[1]), jsonInt (args[2]), bassPc));
}

void harmonyAuditionSlot (Main& c, const NativeArgs& args, Done done)
{
    done (c.engine->harmonyAuditionSlot (slotArgument (args)));
}

void harmonyUpdateConfig (Main& c, const NativeArgs& args, Done done)
{
    if (args.size() < 1)
    {
        done (c.engine->harmonyGetState());
        return;
    }
    // Here a missing flag means true, unlike the other optional flags in this group: a bare config
    // also regenerates.
    done (c.engine->harmonyUpdateConfig (args[0], args.size() < 2 || jsonBool (args[1])));
}

void harmonyRestoreState (Main& c, const NativeArgs& args, Done done)
{
    // Without a state there is nothing to restore, so the current one is answered.
    done (args.size() >= 1 ? c.engine->harmonyRestoreState (args[0]) : c.engine->harmonyGetState());
}

//== Graph and parameters ========================================================

void syncGraph (Main& c, const NativeArgs& args, Done done)
{
    // A list that is not an array would read as an empty patch and silence what is playing on a malformed
    // call; the page clears the patch with empty arrays. A patch over the size caps is refused whole and what
    // plays stays as it is.
    if (args.size() >= 2 && input_limits::checkPatchSize (args[0], args[1]).isNotEmpty())
        return done (false);
    // Arguments that are not arrays leave the playing patch alone but still answer true; false
    // means a patch that failed the size check. The transport restarts only when the third
    // argument asks for it.
    if (args.size() >= 2 && args[0].isArray() && args[1].isArray())
        c.engine->syncModulesAndCables (moduleDescFromJson (args[0]), cableDescFromJson (args[1]),
                                        args.size() >= 3 && jsonBool (args[2]));
    done (true);
}

void setParam (Main& c, const NativeArgs& args, Done done)
{
    // With fewer than three arguments nothing is set, so a missing value cannot reach the engine
    // as some default number.
    if (args.size() >= 3)
        c.engine->setParam (jsonText (args[0]), jsonText (args[1]), jsonFloat (args[2]));
    done (true);
}

void applyMorphBatch (Main& c, const NativeArgs& args, Done done)
{
    // The batch goes to the engine as the page sent it; only the optional flag is converted here.
    if (args.size() >= 1)
        c.engine->applyMorphBatch (args[0], args.size() >= 2 && jsonBool (args[1]));
    done (true);
}

//== Triggers ====================================================================

void triggerMidiNote (Main& c, const NativeArgs& args, Done done)
{
    // A call without the on/off argument is dropped, since guessing it could leave a note
    // sounding.
    if (args.size() >= 4)
        c.engine->triggerMidiNote (jsonText (args[0]), jsonInt (args[1]), jsonFloat (args[2]), jsonBool (args[3]));
    done (true);
}

// Short names for the table's third column: "now" for rows that complete before the handler
// returns, "later" for rows that wait for a chooser or a worker.
constexpr auto now = Completes::now;
constexpr auto later = Completes::later;

// Row order is the registration order and the order of the generated module. The argument text is
// only documentation: defaults such as "mode = 2" are not applied from here, so a changed default
// must be changed in the handler too. The failure value should have the shape of the handler's
// normal answer, because the page receives it in the same place.
const NativeFunctionRow table[] = {
    {"getHostInfo", "", now, failHostInfo, getHostInfo},
    {"getHostPatchState", "", now, failEmptyText, getHostPatchState},
    {"setHostPatchState", "text, expected", now, failFalse, setHostPatchState},
    {"getEditorSize", "", now, failEditorSize, getEditorSize},
    {"resizeEditor", "w, h", now, failFalse, resizeEditor},
    {"setPlaying", "playing = false", now, failFalse, setPlaying},
    {"setBpm", "bpm", now, failZero, setBpm},
    {"setSpatialEnabled", "enabled", now, failFalse, setSpatialEnabled},
    {"setSpatialIntensity", "intensity", now, failFalse, setSpatialIntensity},
    {"setChord", "chord", now, failFalse, setChord},
    {"harmonyGetState", "", now, failVoid, harmonyGetState},
    {"harmonyGenerate", "keepLocked = false", now, failVoid, harmonyGenerate},
    {"harmonyMutate", "", now, failVoid, harmonyMutate},
    {"harmonyRerollSlot", "slot = 0", now, failVoid, harmonyRerollSlot},
    {"harmonyDeleteSlot", "slot = 0", now, failVoid, harmonyDeleteSlot},
    {"harmonyToggleLock", "slot = 0", now, failVoid, harmonyToggleLock},
    {"harmonyEditSlot", "slot, rootPc, qualityIdx, bassPc = -1", now, failVoid, harmonyEditSlot},
    {"harmonyAuditionSlot", "slot = 0", now, failVoid, harmonyAuditionSlot},
    {"harmonyUpdateConfig", "config, regenerate = true", now, failVoid, harmonyUpdateConfig},
    {"harmonyRestoreState", "state", now, failVoid, harmonyRestoreState},
    {"syncGraph", "modules, cables, resetTransport = false", now, failFalse, syncGraph},
    {"setParam", "moduleId, paramId, value", now, failFalse, setParam},
    {"applyMorphBatch", "batch, bumpMorphSeq = false", now, failFalse, applyMorphBatch},
    {"getPluginList", "", now, failEmptyArray, natives::getPluginList},
    {"scanPlugins", "", now, failFalse, natives::scanPlugins},
    {"loadPlugin", "moduleId, pluginId, stateBase64 = \"\"", later, failNotAvailable, natives::loadPlugin},
    {"openPluginEditor", "moduleId", now, failNotAvailable, natives::openPluginEditor},
    {"setPluginParam", "moduleId, index, value", now, failFalse, natives::setPluginParam},
    {"setPluginMappedParams", "moduleId, indices", now, failFalse, natives::setPluginMappedParams},
    {"setPluginParamLearnModule", "moduleId = \"\"", now, failFalse, natives::setPluginParamLearnModule},
    {"armMidiCcLearn", "moduleId, paramId", now, failFalse, natives::armMidiCcLearn},
    {"cancelMidiCcLearn", "", now, failFalse, natives::cancelMidiCcLearn},
    {"setMidiCcMappings", "mappings", now, failFalse, natives::setMidiCcMappings},
    {"getPluginState", "moduleId", now, failEmptyText, natives::getPluginState},
    {"auditionPluginChord", "moduleId = \"\"", now, failFalse, natives::auditionPluginChord},
    {"triggerMidiNote", "moduleId, note, velocity, on", now, failFalse, triggerMidiNote},
    {"triggerTestGuitar", "moduleId", now, failFalse, natives::triggerTestGuitar},
    {"triggerDrumPad", "moduleId, pad", now, failFalse, natives::triggerDrumPad},
    {"triggerAdsr", "moduleId, mode = 2", now, failFalse, natives::triggerAdsr},
    {"compileCustomDsp", "moduleId, source", now, failNotAvailable, natives::compileCustomDsp},
    {"pickDrumPadSample", "moduleId, pad", later, failVoid, pickDrumPadSampleNative},
    {"loadDrumPadSampleBase64", "moduleId, pad, fileName, dataBase64", now, failVoid, loadDrumPadSampleBase64Native},
    {"clearDrumPadSample", "moduleId, pad", now, failFalse, clearDrumPadSampleNative},
    {"removeDrumPadSampleSlot", "moduleId, pad", now, failFalse, removeDrumPadSampleSlotNative},
    {"pickAudioFileForDeck", "moduleId, trackId", later, failVoid, pickAudioFileForDeckNative},
    {"pickMultipleAudioFilesForDeck", "", later, failEmptyArray, pickMultipleAudioFilesForDeckNative},
    {"loadAudioPathIntoDeck", "moduleId, trackId, path", now, failVoid, loadAudioPathIntoDeckNative},
    {"loadAudioFileBase64ForDeck", "moduleId, trackId, fileName = \"Sample.wav\", dataBase64", now, failVoid,
     loadAudioFileBase64ForDeckNative},
    {"retriggerDeckTrack", "moduleId, trackId", now, failFalse, retriggerDeckTrackNative},
    {"scrubDeckTrack", "moduleId, trackId, position", now, failFalse, scrubDeckTrackNative},
    {"setTransitionSpeed", "milliseconds", now, failFalse, natives::setTransitionSpeed},
    {"setMasterActFade", "level, milliseconds", now, failFalse, natives::setMasterActFade},
    {"startRecording", "", now, failFalse, natives::startRecording},
    {"stopRecording", "", now, failZero, natives::stopRecording},
    {"saveRecordingWav", "fileName = \"kavel-recording.wav\"", later, failVoid, natives::saveRecordingWav},
    {"saveRescueWav", "fileName = \"kavel-rescue-30s.wav\"", later, failVoid, natives::saveRescueWav},
    {"sendRecordingToDeck", "moduleId, trackId, name = \"kavel-rec.wav\"", now, failRecordingToDeck,
     natives::sendRecordingToDeck},
    {"loadSavedActs", "", now, failEmptyList, loadSavedActsNative},
    {"saveSavedActs", "text", now, failFalse, saveSavedActsNative},
    {"saveImportedPatches", "text", now, failFalse, saveImportedPatchesNative},
    {"saveFavorites", "text", now, failFalse, saveFavoritesNative},
    {"saveGlobalMidiMappings", "text", now, failFalse, saveGlobalMidiMappingsNative},
    {"deleteInstalledPack", "packId", now, failFalse, deleteInstalledPackNative},
    {"saveLastSession", "text", now, failFalse, saveLastSessionNative},
    {"inspectExportBundle", "patchJson", now, failExportBundle, inspectExportBundleNative},
    {"exportActFile", "fileName, patchJson, bundleAudio = true", later, failVoid, exportActFileNative},
    {"importActFile", "", later, failFalse, importActFileNative},
    {"consumePendingExternalKavel", "", now, failVoid, consumePendingExternalKavel},
    {"uiReady", "", now, failFalse, uiReady},
    {"uiHeartbeat", "", now, failFalse, uiHeartbeat},
    {"getOsTheme", "", now, failTheme, getOsTheme},
    {"openAudioSettings", "", now, failFalse, openAudioSettings},
    {"relaunchApp", "", now, failFalse, relaunchApp},
    {"getHardwareInfo", "", now, failHardwareInfo, getHardwareInfo},
    {"openExternalUrl", "address", now, failFalse, openExternalUrl},
    {"checkForUpdates", "", later, failNotAvailable, natives::checkForUpdates},
    {"startUpdateDownload", "", later, failNotAvailable, natives::startUpdateDownload},
    {"cancelUpdateDownload", "", now, failFalse, natives::cancelUpdateDownload},
    {"captureScreenshot", "x, y, width, height, a, b, copy, fileName = \"kavel-screenshot.png\"", later,
     failNotAvailable, natives::captureScreenshot},
    {"startVideoRecording", "x, y, width, height, a, b, c, flag", now, failNotAvailable, natives::startVideoRecording},
    {"stopVideoRecording", "fileName = \"kavel-video.mp4\"", now, failNotAvailable, natives::stopVideoRecording},
    {"setWindowAspectPreset", "preset = \"window\"", now, failAspectPreset, natives::setWindowAspectPreset},
    {"getCaptureStatus", "", now, failCaptureStatus, natives::getCaptureStatus},
};

} // namespace

// The span refers to static storage, so it and pointers to its rows stay valid for the life of the
// program.
std::span<const NativeFunctionRow> nativeFunctionTable()
{
    return table;
}

// A linear search with an exact, case-sensitive match; null for an unknown name, which the caller
// has to test before invoking.
const NativeFunctionRow* findNativeFunction (const juce::String& name)
{
    for (const auto& row : table)
        if (name == row.name)
            return &row;
    return nullptr;
}

void invokeNativeFunction (KavelMainComponent& component, const NativeFunctionRow& row, const NativeArgs& args,
                           NativeCompletion completion)
{
    // Completions of "later" rows run on the message thread too, so a plain flag is enough.
    auto completed = std::make_shared<bool> (false);
    // Copies of this completion share one flag through the shared pointer, so a copy held by a
    // chooser callback and the one used in the catch block below cannot both answer.
    NativeCompletion once = [completed, completion = std::move (completion)] (juce::var value)
    {
        // The first answer wins and later ones are dropped silently.
        if (*completed)
            return;
        *completed = true;
        completion (std::move (value));
    };
    // A row may stand without a handler: the page then gets the failure value at once, and the
    // generated module marks the name as not available yet.
    if (row.handler == nullptr)
    {
        once (row.failureValue());
        return;
    }
    try
    {
        row.handler (component, args, once);
    }
    catch (...)
    {
        // If the handler had already answered before it threw, this value is dropped. A throw
        // inside a later callback is not caught here, because this function has returned by then.
        once (row.failureValue());
    }
}

WebView::Options withNativeFunctions (WebView::Options options, KavelMainComponent& component)
{
    auto* c = &component;
    for (const auto& row : table)
    {
        // The callback keeps pointers to the row and the component. The row is static; the
        // component has to live as long as the view does.
        const auto* r = &row;
        // Each call returns the extended options, so the result must be assigned back or the
        // registration is lost.
        options = options.withNativeFunction (row.name, [c, r] (const NativeArgs& args, NativeCompletion done)
                                              { invokeNativeFunction (*c, *r, args, std::move (done)); });
    }
    return options;
}

// Builds the whole JavaScript module as text from the native tables; the same tables give the same
// text, so the output is stable between builds.
juce::String nativeNamesModuleSource()
{
    juce::String js;
    js << "// The names of the native functions, in registration order. Written by the build from the native\n"
          "// side's table; a name missing here is not a native.\n"
          "export const natives = Object.freeze ({\n";
    // The setBpm row becomes the property setBpm with the value "setBpm" and the comment "(bpm)".
    // A row without a handler keeps its name in this list and gets a note.
    for (const auto& row : table)
        js << "    " << row.name << " : \"" << row.name << "\", // (" << row.arguments << ")"
           << (row.handler == nullptr ? " not available yet" : "") << "\n";
    js << "});\n\nexport const available = Object.freeze (new Set ([\n";
    // This set leaves out rows without a handler, so the page can test a name before it offers the
    // feature.
    for (const auto& row : table)
        if (row.handler != nullptr)
            js << "    \"" << row.name << "\",\n";
    js << "]));\n";

    // The event names come from the list the page events declare, in that order.
    js << "\nexport const events = Object.freeze ([\n";
    for (const auto* name : pageEventNames)
        js << "    \"" << name << "\",\n";
    js << "]);\n";

    // The harmony engine's own tables, so the page's chord pickers offer exactly what the engine plays.
    js << "\nexport const chordQualities = Object.freeze ([\n";
    // Qualities are written in index order, so a position in the page's array is the engine's
    // quality number; sorting them here would break that link.
    for (int q = 0; q < numChordQualities; ++q)
    {
        juce::StringArray intervals;
        for (const int i : chordIntervals (q))
            intervals.add (juce::String (i));
        // JSON::toString adds the quotes and escapes the text, so a name with a quote in it still
        // gives valid JavaScript.
        js << "    { name : " << juce::JSON::toString (qualityName (q))
           << ", suffix : " << juce::JSON::toString (qualitySuffix (q)) << ", intervals : [ "
           << intervals.joinIntoString (", ") << " ] },\n";
    }
    js << "]);\n\nexport const moods = Object.freeze ([\n";
    // Moods are plain names in index order, so their position carries the mood's number.
    for (int m = 0; m < numMoods; ++m)
        js << "    " << juce::JSON::toString (moodName (m)) << ",\n";
    js << "]);\n\nexport const noteNames = Object.freeze ({ sharps : [";
    // The separator is written before each name, a space for the first and a comma for the rest,
    // so no comma trails. Index 0 to 11 is the pitch class, and the flag chooses sharp or flat
    // spelling.
    for (int pc = 0; pc < 12; ++pc)
        js << (pc > 0 ? ", " : " ") << juce::JSON::toString (noteName (pc, false));
    js << " ], flats : [";
    for (int pc = 0; pc < 12; ++pc)
        js << (pc > 0 ? ", " : " ") << juce::JSON::toString (noteName (pc, true));
    js << " ] });\n";
    return js;
}

bool isOpenableExternalUrl (const juce::String& address)
{
    if (!address.startsWith ("https://") && !address.startsWith ("http://"))
        return false;
    // Walks the address by code point, not by byte, so the range from 0x80 to 0x9f means control
    // characters and not parts of an ordinary non-ASCII letter.
    for (auto p = address.getCharPointer(); !p.isEmpty(); ++p)
    {
        const auto ch = *p;
        // Refuses control characters, whitespace, quotes, backticks and dollar signs anywhere in
        // the address. Their percent-encoded forms pass, for example "%20" for a space.
        if (ch < 0x20 || ch == 0x7f || (ch >= 0x80 && ch < 0xa0) || juce::CharacterFunctions::isWhitespace (ch)
            || ch == '"' || ch == '\'' || ch == '`' || ch == '$')
            return false;
    }
    return true;
}

} // namespace tolva::kavel
