/*
 * Runs the program's three command-line tools and prints what they find. The scanner and the load
 * test do their work in an inner block, so that their objects are destroyed before endProcess
 * stops the process without running destructors. The audio diagnostic returns to the message loop
 * instead: it measures one engine while blocking, then may leave a second engine to timer
 * callbacks, which delete it and ask the application to quit.
 */
#include "app/ConsoleModes.h"

#include "engine/KavelEngine.h"
#include "platform/Display.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace tolva::kavel
{

namespace
{
const char* boolText (bool b)
{
    return b ? "YES" : "NO";
}

// _exit skips static destructors and exit handlers, so nothing left behind by a loaded plug-in can
// run or hang at the end. It also skips the usual flushing of streams, which is why both are
// flushed by hand first.
[[noreturn]] void endProcess()
{
    std::cout.flush();
    std::fflush (stdout);
    ::_exit (0);
}

// Builds a module from an id, a type and named values. Parameters not listed are left out of the
// map, so an empty list adds none.
ModuleDesc module (const char* id, const char* type, std::initializer_list<std::pair<const char*, float>> params)
{
    ModuleDesc m;
    m.id = id;
    m.type = type;
    for (const auto& [name, value] : params)
        m.params[name] = value;
    return m;
}

// Every cable built here gets the same depth, 0.35, whatever its kind.
CableDesc cable (const char* id, const char* kind, const char* from, const char* to)
{
    CableDesc c;
    c.id = id;
    c.kind = kind;
    c.fromAct = from;
    c.toAct = to;
    c.depth = 0.35f;
    return c;
}

// Lets telemetry values be streamed whatever type they hold. Whole numbers and booleans go through
// int64, so true prints as 1; everything else is converted to double, so a missing (void) value
// prints as 0.
std::ostream& operator<< (std::ostream& out, const juce::var& v)
{
    if (v.isString())
        return out << v.toString();
    if (v.isInt() || v.isInt64() || v.isBool())
        return out << (juce::int64) v;
    return out << (double) v;
}
} // namespace

void writeScanResult (std::ostream& out, const juce::XmlElement& scanResult)
{
    // The leading newline puts the begin marker at the start of a line even when earlier output
    // ended without one.
    out << "\n<<<TOLVA_SCAN_BEGIN>>>\n" << scanResult.toString() << "\n<<<TOLVA_SCAN_END>>>\n";
    out.flush();
}

void runScannerChild (const juce::String& formatName, const juce::String& fileOrIdentifier)
{
    juce::OwnedArray<juce::PluginDescription> found;
    {
        // Whatever the plug-in prints while it is examined must not mix with the result.
        std::cout.flush();
        // Text still buffered must leave before the switch below, or it would be written to
        // /dev/null.
        std::fflush (stdout);
        // Redirecting the descriptor, not the C++ stream, also catches printf and direct writes
        // made by plug-in code. The duplicate keeps the real output reachable for the result.
        const int savedOut = ::dup (STDOUT_FILENO);
        const int devNull = ::open ("/dev/null", O_WRONLY);
        if (savedOut >= 0 && devNull >= 0)
            ::dup2 (devNull, STDOUT_FILENO);

        juce::AudioPluginFormatManager formats;
        formats.addFormat (new juce::VST3PluginFormat());
        for (int i = 0; i < formats.getNumFormats(); ++i)
            if (auto* format = formats.getFormat (i); format->getName() == formatName)
            {
                format->findAllTypesForFile (found, fileOrIdentifier);
                break;
            }

        // Anything the plug-in left in the C buffer is pushed out while the descriptor still
        // points to /dev/null; flushed later, it would land in front of the XML.
        std::fflush (stdout);
        // Same condition as the switch above, so the output is restored exactly when it was
        // redirected.
        if (savedOut >= 0 && devNull >= 0)
            ::dup2 (savedOut, STDOUT_FILENO);
        if (devNull >= 0)
            ::close (devNull);
        if (savedOut >= 0)
            ::close (savedOut);
    }

    juce::XmlElement result ("SCANRESULT");
    // The result element takes ownership of each child, hence the release.
    for (auto* d : found)
        result.addChildElement (d->createXml().release());
    writeScanResult (std::cout, result);
    endProcess();
}

void runPluginLoadTest (const juce::String& filter)
{
    {
        // Declared inside the block so that it is destroyed before endProcess, which would
        // otherwise skip its destructor.
        PluginHostManager manager;
        const auto catalogue = manager.getKnownPluginsJson();
        int tested = 0;
        if (const auto* entries = catalogue.getArray())
            for (const auto& entry : *entries)
            {
                const auto name = entry["name"].toString();
                if (!name.containsIgnoreCase (filter))
                    continue;
                const auto id = entry["id"].toString();
                std::cout << "[TEST] " << name << " (" << entry["format"].toString() << ") id=" << id << " -> ";
                // Flushed before the plug-in is loaded: if loading brings the process down, the
                // last line printed names the plug-in responsible.
                std::cout.flush();

                juce::String error;
                if (auto instance = manager.createInstance (id, 48000.0, 512, error))
                {
                    std::cout << "OK! params=" << instance->getParameters().size() << " editor=";
                    // Without a display there is nothing an editor could be shown on.
                    std::unique_ptr<juce::AudioProcessorEditor> editor (
                        display::isAvailable() ? instance->createEditorIfNeeded() : nullptr);
                    if (editor != nullptr)
                        std::cout << editor->getWidth() << "x" << editor->getHeight() << "\n";
                    else
                        std::cout << "NONE\n";
                    // The editor refers to its processor, so it has to go first.
                    editor.reset();
                    instance.reset();
                }
                else
                {
                    std::cout << "FAILED: " << error << "\n";
                }
                std::cout.flush();
                // Failed loads count as well as successful ones; names that do not match the
                // filter do not.
                if (++tested == 4)
                    break;
            }

        if (tested == 0)
            std::cout << "[TEST] No plugin matching: " << filter << "\n";
    }
    endProcess();
}

void runAudioDiagnostic()
{
    // This engine is local and is destroyed when the function returns, before the delayed
    // callbacks below start the second one playing.
    KavelEngine engine (false, false);

    auto* device = engine.getDeviceManager().getCurrentAudioDevice();
    std::cout << "[DIAG] AudioDevice: " << (device != nullptr ? device->getName() : juce::String ("NULL")) << "\n";
    if (device != nullptr)
    {
        const auto outputs = device->getActiveOutputChannels();
        // Base 2 with channel 0 as the rightmost digit: active outputs 0 and 2 print as 101.
        const auto mask = outputs.toString (2);
        std::cout << "[DIAG] SR=" << device->getCurrentSampleRate() << " BS=" << device->getCurrentBufferSizeSamples()
                  << " InCh=" << device->getActiveInputChannels().countNumberOfSetBits()
                  << " OutCh=" << outputs.countNumberOfSetBits()
                  << " OutMask=" << (mask.isEmpty() ? juce::String ("0") : mask)
                  << " Open=" << boolText (device->isOpen()) << " Playing=" << boolText (device->isPlaying()) << "\n";
    }

    std::vector<ModuleDesc> modules{
        module ("h1", "harmony", {{"spice", 0.56f}, {"spread", 0.68f}, {"motion", 0.46f}, {"feel", 0.52f}}),
        module ("c1", "cloud", {{"bloom", 0.7f}, {"shimmer", 0.7f}, {"tone", 0.6f}, {"level", 0.9f}}),
        module ("ap1", "fx", {{"rate", 0.38f}, {"depth", 0.68f}, {"phase", 1.0f}, {"width", 0.55f}}),
        module ("s1", "fx", {{"size", 0.7f}, {"damp", 0.4f}, {"mod", 0.3f}, {"mix", 0.64f}}),
        module ("m1", "master", {{"gain", 0.5f}, {"limiter", 0.38f}, {"volume", 0.8f}}),
    };
    // These settings go by position: index 2 is "ap1" and index 3 is "s1". Adding or moving a
    // module in the list above means changing the indices too.
    modules[2].fxEngine = "autopan";
    modules[2].panWave = "sin";
    modules[3].fxEngine = "space";
    modules[3].reverbMode = "blossom";
    // The harmony cable feeds the cloud; the sound then runs c1, ap1, s1, m1.
    const std::vector<CableDesc> cables{cable ("kh", "harmony", "h1", "c1"), cable ("k1", "audio", "c1", "ap1"),
                                        cable ("k2", "audio", "ap1", "s1"), cable ("k3", "audio", "s1", "m1")};
    engine.syncModulesAndCables (modules, cables, false);
    engine.setPlaying (true);
    // This blocks the message thread, so nothing posted to the message loop is handled between
    // starting playback and reading the meters.
    juce::Thread::sleep (700);

    const auto telemetry = engine.getTelemetry();
    std::cout << "[DIAG] CPU=" << telemetry["cpu"] << "%\n";
    // Energies are looked up by the module ids used above. A missing section drops its whole line,
    // while a missing id within it prints as 0.
    if (const auto e = telemetry["energies"]; e.isObject())
        std::cout << "[DIAG] CloudEnergy=" << e["c1"] << " AutoPanEnergy=" << e["ap1"] << " BlossomEnergy=" << e["s1"]
                  << "\n";
    if (const auto m = telemetry["masters"]["m1"]; m.isObject())
        std::cout << "[DIAG] MasterL=" << m["l"] << " MasterR=" << m["r"] << "\n";
    if (const auto h = telemetry["harmony"]; h.isObject())
        std::cout << "[DIAG] LumoHarmony playhead=" << (double) h["playhead"] << " activeSlot=" << (int) h["activeSlot"]
                  << "\n";

    juce::String lumoId, absynthId;
    const auto known = engine.getHostManager().getKnownPluginsJson(); // the list must outlive the loop over it
    if (const auto* entries = known.getArray())
        for (const auto& entry : *entries)
        {
            if (entry["format"].toString() != "VST3")
                continue;
            // Names must match exactly, and when several entries share a name the last one wins.
            if (entry["name"].toString() == "Lumo")
                lumoId = entry["id"].toString();
            if (entry["name"].toString() == "Absynth 6")
                absynthId = entry["id"].toString();
        }
    std::cout << "[DIAG] Lumo VST3 id=" << lumoId << " Absynth 6 VST3 id=" << absynthId << "\n";
    std::cout.flush();

    if (lumoId.isEmpty() || absynthId.isEmpty())
    {
        juce::JUCEApplicationBase::quit();
        return;
    }

    // On the heap because the two callbacks below use it after this function has returned; the
    // inner one deletes it.
    auto* second = new KavelEngine (false, false);
    auto instrument = module ("p-abs6", "plugin", {});
    instrument.pluginId = absynthId;
    instrument.pluginIsInstrument = true;
    // The list copies the instrument, so its plug-in id and instrument flag have to be set before
    // this point.
    std::vector<ModuleDesc> patch{module ("p-harm", "harmony", {}), instrument,
                                  module ("p-mast", "master", {{"gain", 0.5f}, {"limiter", 0.38f}, {"volume", 0.85f}})};
    second->syncModulesAndCables (
        patch, {cable ("cm1", "harmony", "p-harm", "p-abs6"), cable ("ca1", "audio", "p-abs6", "p-mast")}, false);
    // Unlike the sleep above, these delays leave the message loop running: 1.5 s pass between
    // handing over the patch and starting playback, then 1.2 s of playing before the meters are
    // read.
    juce::Timer::callAfterDelay (1500,
                                 [second]
                                 {
                                     second->setPlaying (true);
                                     juce::Timer::callAfterDelay (
                                         1200,
                                         [second]
                                         {
                                             const auto t = second->getTelemetry();
                                             if (const auto m = t["masters"]["p-mast"]; m.isObject())
                                                 std::cout << "[DIAG] LumoHarmony->Abs6 ONLY MasterL=" << m["l"]
                                                           << " MasterR=" << m["r"] << "\n";
                                             std::cout.flush();
                                             // The engine is deleted before the quit request,
                                             // while the application and its message loop are
                                             // still there.
                                             delete second;
                                             if (auto* app = juce::JUCEApplicationBase::getInstance())
                                                 app->systemRequestedQuit();
                                         });
                                 });
}

} // namespace tolva::kavel
