// libFuzzer target for the readers of patches from outside. The first byte picks the reader:
//   0: the rest is page JSON, read behind the nesting check into module, cable and chord records;
//   1: the rest is an archive imported as a ".kavel" bundle, 2: as a ".kavelpack" pack, then the installed
//      packs are listed again as the resource provider does;
//   3: the rest is XML, read behind the nesting check as a plug-in state or settings file would be.
// Any crash, sanitizer report, broken invariant (abort) or hang is a finding. The library lives in a
// temporary HOME that the target empties after every archive.

#include "engine/KavelEngine.h"
#include "engine/PatchJson.h"
#include "platform/InputLimits.h"
#include "ui_bridge/KavelMainComponent.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace tolva::kavel;

namespace
{
struct World
{
    World()
    {
        home = juce::File::createTempFile ("patch-fuzz-home");
        home.createDirectory();
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        ::setenv ("KAVEL_WEBVIEW", "external", 1);
        ::setenv ("JACK_NO_START_SERVER", "1", 1);
        ui = home.getChildFile ("ui");
        ui.createDirectory();
        engine = std::make_unique<KavelEngine> (true, false); // no audio device: only the readers run
        KavelMainComponent::Environment env;
        env.nowMs = [] { return 0.0; };
        env.isShowing = [] (const juce::Component&) { return false; };
        env.uiFolder = [this] { return ui; };
        component = std::make_unique<KavelMainComponent> (engine.get(), false, false, env);
        component->stopTimer();
    }

    juce::ScopedJuceInitialiser_GUI gui;
    juce::File home, ui;
    std::unique_ptr<KavelEngine> engine;
    std::unique_ptr<KavelMainComponent> component;
};

World& world()
{
    static World w;
    return w;
}

/** A broken invariant: named on stderr, then a finding. */
#define check(condition)                                                                                               \
    if (!(condition))                                                                                                  \
    {                                                                                                                  \
        std::fprintf (stderr, "broken: %s\n", #condition);                                                             \
        std::abort();                                                                                                  \
    }

void readPageJson (const juce::String& text)
{
    juce::var patch;
    if (input_limits::parseJson (text, patch).failed())
        return;
    for (const auto& list : {patch, patch["modules"]})
        for (const auto& m : moduleDescFromJson (list))
            for (const auto& [key, value] : m.params)
                check (std::isfinite (value));
    cableDescFromJson (patch["cables"]);
    cableDescFromJson (patch);
    chordDescFromJson (patch);
    chordDescFromJson (patch["chord"]);
    input_limits::checkPatchSize (patch["modules"], patch["cables"]);
}

void importArchive (const uint8_t* data, size_t size, const char* name)
{
    auto& w = world();
    const auto file = w.home.getChildFile (name);
    file.replaceWithData (data, size);
    const auto before = w.home.findChildFiles (juce::File::findFilesAndDirectories, false, "*");
    // What an archive gives the page is JSON we wrote; plain text goes to the page as it came.
    const bool archive = size >= 4 && std::memcmp (data, "PK\x03\x04", 4) == 0;
    juce::var imported;
    if (w.component->importPatchFile (file) && archive)
        check (juce::JSON::parse (w.component->importedActJson, imported).wasOk() && !imported.isVoid());
    check (juce::JSON::parse (w.component->listInstalledPacks()).isArray());
    // Nothing may land outside the library: HOME gains no entry but the folder the library lives in.
    for (const auto& entry : w.home.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
        check (before.contains (entry) || KavelMainComponent::getLibraryFolder (false).isAChildOf (entry));
    file.deleteFile();
    KavelMainComponent::getLibraryFolder (false).getParentDirectory().deleteRecursively();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    world();
    const auto mode = data[0] % 4;
    ++data;
    --size;
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);
    switch (mode)
    {
    case 0:
        readPageJson (text);
        break;
    case 1:
        importArchive (data, size, "fuzz.kavel");
        break;
    case 2:
        importArchive (data, size, "fuzz.kavelpack");
        break;
    default:
        input_limits::parseXml (text);
        break;
    }
    return 0;
}
