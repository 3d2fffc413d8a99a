// A "plugin" module plays a catalogued VST3 (our probe) inside the patch: loaded asynchronously, heard
// through the graph, its parameters set, mapped, modulated, watched and learned, its state kept.
#include "HostingTestSupport.h"
#include "support/AudioMeasure.h"
#include "support/OfflineEngine.h"
#include "support/PatchRecords.h"

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
constexpr double rate = 48000.0;

// An offline engine whose catalogue holds just the probe. Tests call load() first, or sync their
// own lists, and only then use instance(), paramIndex() or pitchHeard().
struct PluginPatch
{
    PluginPatch() : id (writeProbeCatalogue()), offline (false, rate, 512) {}

    /** Syncs a patch of the probe into a master and waits for the instance. */
    void load (const juce::String& state = {})
    {
        auto pl = module ("pl", "plugin");
        pl.pluginId = id;
        pl.pluginStateBase64 = state;
        patch = {pl, module ("m", "master")};
        cables = {cable ("audio", "pl", "m")};
        engine().syncModulesAndCables (patch, cables, false);
        // The module is in the loading set from the sync until its node appears in the graph, and
        // must have left the set by then.
        EXPECT_EQ (engine().getHostedPlugins().getLoading().count ("pl"), 1u);
        // The load finishes through the message loop, so it has to be pumped. A time-out leaves
        // load() only, not the test that called it.
        ASSERT_TRUE (pumpUntil ([this] { return engine().getGraphBuilder().getNodes().count ("pl") != 0; }));
        EXPECT_EQ (engine().getHostedPlugins().getLoading().count ("pl"), 0u);
    }

    // at() throws while the module has no node, so this is for use after the load has finished.
    juce::AudioProcessor& instance() { return *engine().getGraphBuilder().getNodes().at ("pl")->getProcessor(); }

    // The position in the processor's own parameter list, which is also the index that
    // setPluginParam and the mapping take. An unknown name fails the test and gives -1.
    int paramIndex (const juce::String& name)
    {
        const auto& params = instance().getParameters();
        for (int i = 0; i < params.size(); ++i)
            if (params[i]->getName (32) == name)
                return i;
        ADD_FAILURE() << "no parameter " << name;
        return -1;
    }

    // Renders 24000 samples and measures the last 12000, so that the change from an earlier pitch
    // is over before the measurement begins. Each call moves the engine on by half a second.
    double pitchHeard()
    {
        const auto out = offline.render ((int) rate / 2);
        return measure::fundamentalHz (out.getReadPointer (0) + (int) rate / 4, (int) rate / 4, rate);
    }

    KavelEngine& engine() { return offline.engine; }

    // Must stay declared before offline: members are initialised in this order, and the catalogue
    // has to be written before the engine is made.
    juce::String id;
    OfflineEngine offline;
    std::vector<ModuleDesc> patch;
    std::vector<CableDesc> cables;
};
} // namespace

TEST (PluginModule, LoadsAsynchronouslyAndIsHeardThroughTheGraph)
{
    PluginPatch p;
    p.load();
    EXPECT_NEAR (p.pitchHeard(), 440.0, 3.0);
    EXPECT_GT (measure::rms (p.offline.render (4800), 0), 0.05f);

    // The record takes the catalogue's identity; the same lists again keep the running instance.
    const auto* node = p.engine().getGraphBuilder().getNodes().at ("pl").get();
    // The node's key is made from the plug-in's id. Syncing the same lists gives the same key, and
    // the unchanged node pointer shows that nothing was rebuilt.
    EXPECT_EQ (p.engine().getGraphBuilder().nodeKeyOf ("pl"), "plugin:" + p.id);
    p.engine().syncModulesAndCables (p.patch, p.cables, false);
    EXPECT_EQ (p.engine().getGraphBuilder().getNodes().at ("pl").get(), node);
    EXPECT_TRUE (p.engine().getHostedPlugins().getLoading().empty());

    // Removing the module removes its instance and its watcher.
    p.engine().syncModulesAndCables ({module ("m", "master")}, {}, false);
    EXPECT_EQ (p.engine().getGraphBuilder().getNodes().count ("pl"), 0u);
    EXPECT_TRUE (p.engine().getPluginLearn().watchesNothing());
}

TEST (PluginModule, ItsStateTravelsThroughGetPluginStateAndTheLoadsStateArgument)
{
    juce::String state;
    {
        // This block ends the first engine before the second is made, so the state text is all
        // that passes between them.
        PluginPatch p;
        p.load();
        const int pitch = p.paramIndex ("Tone Pitch");
        EXPECT_TRUE (p.engine().setPluginParam ("pl", pitch, 1.7f)); // clamped to 1: 880 Hz
        EXPECT_FLOAT_EQ (p.instance().getParameters()[pitch]->getValue(), 1.0f);
        EXPECT_NEAR (p.pitchHeard(), 880.0, 5.0);
        state = p.engine().getPluginState ("pl");
        // JUCE's text form of a memory block is the byte count, a dot and then the data; ordinary
        // base64 has no dot.
        EXPECT_TRUE (state.containsChar ('.'));
        EXPECT_EQ (p.engine().getPluginState ("nobody"), "");
    }

    PluginPatch restored;
    // The plug-in module has no id here, so the sync has nothing to load and the call below
    // supplies both plug-in and state.
    restored.engine().syncModulesAndCables ({module ("pl", "plugin"), module ("m", "master")},
                                            {cable ("audio", "pl", "m")}, false);
    juce::var reply;
    // The callback writes to a local by reference, so the test must wait for it before leaving. A
    // void reply means that it has not come yet.
    restored.engine().loadPluginForModuleAsync ("pl", restored.id, state, [&] (juce::var r) { reply = r; });
    EXPECT_EQ (restored.engine().getPluginState ("pl"), ""); // still loading
    ASSERT_TRUE (pumpUntil ([&] { return !reply.isVoid(); }));
    EXPECT_TRUE ((bool) reply["ok"]);
    EXPECT_EQ (reply["name"].toString(), "Hosting Probe");
    EXPECT_EQ (reply["manufacturer"].toString(), "Kavel Test Bench");
    EXPECT_EQ (reply["format"].toString(), "VST3");
    EXPECT_TRUE ((bool) reply["acceptsMidi"]);
    EXPECT_TRUE ((bool) reply["hasAudioIn"]);
    EXPECT_NEAR (restored.pitchHeard(), 880.0, 5.0);

    // Asked again for the same plug-in, the engine answers from the running instance and ignores the state.
    juce::var again;
    restored.engine().loadPluginForModuleAsync ("pl", restored.id, "", [&] (juce::var r) { again = r; });
    // Checked without pumping: for a running instance the callback comes before the call returns.
    // The empty state does not reset the pitch, which stays at 880 Hz.
    ASSERT_TRUE (again.isObject());
    EXPECT_TRUE ((bool) again["ok"]);
    EXPECT_NEAR (restored.pitchHeard(), 880.0, 5.0);

    // A text that does not decode starts the plug-in from its defaults.
    PluginPatch broken;
    broken.load ("12.this is not state");
    EXPECT_NEAR (broken.pitchHeard(), 440.0, 3.0);
}

TEST (PluginModule, AnUnknownPluginAnswersMissingPluginAndTheTelemetryShowsIt)
{
    PluginPatch p;
    auto named = module ("x", "plugin");
    named.pluginId = "VST3-Gone-1-2";
    named.pluginName = "Gone";
    named.pluginFormat = "VST3";
    // One module names a plug-in the catalogue lacks, the other names none. Neither may enter the
    // loading set, where it would wait for an instance that never comes.
    p.engine().syncModulesAndCables ({named, module ("y", "plugin")}, {}, false);
    EXPECT_TRUE (p.engine().getHostedPlugins().getLoading().empty());

    juce::var reply;
    p.engine().loadPluginForModuleAsync ("y", "VST3-nowhere", "", [&] (juce::var r) { reply = r; });
    ASSERT_TRUE (reply.isObject()); // answered at once
    EXPECT_FALSE ((bool) reply["ok"]);
    // With no name on the module, the message falls back to the id. Module "x" has a name and
    // format, so its message shows those instead.
    EXPECT_EQ (reply["error"].toString(), "Missing plugin: VST3-nowhere");

    const auto telemetry = p.engine().getTelemetry();
    EXPECT_EQ (telemetry["pluginErrors"]["x"].toString(), "Missing plugin: Gone (VST3)");
    EXPECT_EQ (p.engine().openPluginEditor ("x")["error"].toString(), "Missing plugin: Gone (VST3)");
    // "z" is not in the patch and has no recorded error, so the general message is given.
    EXPECT_EQ (p.engine().openPluginEditor ("z")["error"].toString(),
               "Plugin instance not loaded (try VST3 or arm64 AudioUnit)");

    p.engine().syncModulesAndCables ({}, {}, false);
    // With no errors left the property is absent altogether, not an empty object.
    EXPECT_FALSE (p.engine().getTelemetry().hasProperty ("pluginErrors"));
}

TEST (PluginModule, APatchFromAnotherMachineIsMatchedByNameAndKeepsItsInstanceAcrossSyncs)
{
    PluginPatch p;
    auto foreign = module ("pl", "plugin");
    // This id is not in the catalogue, so only the name and maker can lead to the probe.
    foreign.pluginId = "VST3-Hosting Probe-deadbeef-1";
    foreign.pluginName = "Hosting Probe";
    foreign.pluginManufacturer = "Kavel Test Bench";
    p.engine().syncModulesAndCables ({foreign, module ("m", "master")}, {cable ("audio", "pl", "m")}, false);
    ASSERT_TRUE (pumpUntil ([&] { return p.engine().getGraphBuilder().getNodes().count ("pl") != 0; }));
    EXPECT_EQ (p.engine().getTelemetry()["pluginNotices"]["pl"].toString(), "Matched Hosting Probe as VST3");

    const auto* node = p.engine().getGraphBuilder().getNodes().at ("pl").get();
    // The record still carries the foreign id. It has to resolve to the same catalogue entry
    // again, or each sync would replace the running instance and lose its state.
    p.engine().syncModulesAndCables ({foreign, module ("m", "master")}, {cable ("audio", "pl", "m")}, false);
    EXPECT_TRUE (p.engine().getHostedPlugins().getLoading().empty());
    EXPECT_EQ (p.engine().getGraphBuilder().getNodes().at ("pl").get(), node);
}

TEST (PluginModule, ParametersAreListedSetMappedModulatedAndShownInTheTelemetry)
{
    PluginPatch p;
    p.load();
    juce::var reply;
    // The instance is already running, so the reply is there at once. The params pointer below
    // points into it, so reply must be neither reassigned nor destroyed while params is in use.
    p.engine().loadPluginForModuleAsync ("pl", p.id, "", [&] (juce::var r) { reply = r; });
    const auto* params = reply["parameters"].getArray();
    ASSERT_NE (params, nullptr);
    EXPECT_LE (params->size(), 256);
    juce::StringArray names;
    for (const auto& entry : *params)
        names.add (entry["name"].toString());
    EXPECT_EQ (names[0], "Gain");
    EXPECT_TRUE (names.contains ("Bypass"));
    // JUCE's VST3 wrapper creates parameters with such names to receive MIDI controllers; they
    // must not fill up the list shown to the user.
    for (const auto& name : names)
        EXPECT_FALSE (name.startsWithIgnoreCase ("MIDI CC ")) << name;

    const int gain = p.paramIndex ("Gain"), pitch = p.paramIndex ("Tone Pitch");
    // An index equal to the count is one past the end and is refused, as is a module that hosts no
    // plug-in.
    EXPECT_FALSE (p.engine().setPluginParam ("pl", p.instance().getParameters().size(), 0.5f));
    EXPECT_FALSE (p.engine().setPluginParam ("m", 0, 0.5f));

    // Knob "p1" of the module drives the second mapped index.
    EXPECT_TRUE (p.engine().setPluginMappedParams ("pl", {gain, pitch, 100000}));
    EXPECT_FALSE (p.engine().setPluginMappedParams ("nobody", {1}));
    p.engine().setParam ("pl", "p1", 0.0f);
    // The probe's pitch spans two octaves: 0 gives 220 Hz, 0.5 gives 440 Hz and 1 gives 880 Hz.
    EXPECT_NEAR (p.pitchHeard(), 220.0, 2.0);

    auto values = p.engine().getTelemetry()["pluginValues"]["pl"];
    // One entry per mapped slot, in mapping order: index 1 is the pitch, and the slot without a
    // parameter shows an empty text and 0.5.
    ASSERT_EQ (values.size(), 3);
    EXPECT_NEAR ((double) values[1]["val"], 0.0, 1e-6);
    EXPECT_EQ (values[2]["text"].toString(), "");
    EXPECT_DOUBLE_EQ ((double) values[2]["val"], 0.5);

    // A "mod" cable from another module's knob moves the mapped parameter on each tick; removing it leaves
    // the parameter where the modulation put it.
    auto source = module ("xy", "xypad");
    source.params["x"] = 1.0f; // signal +1
    // The engine's present record rather than the one in p.patch, so the next sync does not put
    // back older values. It is the first because load() lists it first.
    auto pl = p.engine().getGraphBuilder().getModules()[0];
    p.engine().syncModulesAndCables ({pl, module ("m", "master"), source},
                                     {cable ("audio", "pl", "m"), modCable ("xy", "pl", "p1", 0.5f, "x")}, false);
    // The cable acts on the tick, not on the sync: knob value 0 plus signal 1 times amount 0.5
    // gives 0.5, heard as 440 Hz.
    p.engine().updateModulation (0.016f);
    EXPECT_NEAR (p.instance().getParameters()[pitch]->getValue(), 0.5f, 1e-4);
    EXPECT_NEAR (p.pitchHeard(), 440.0, 3.0);
    p.engine().syncModulesAndCables ({pl, module ("m", "master"), source}, {cable ("audio", "pl", "m")}, false);
    p.engine().updateModulation (0.016f);
    EXPECT_NEAR (p.instance().getParameters()[pitch]->getValue(), 0.5f, 1e-4);
}

TEST (PluginModule, TheLearnTargetsMovesAreReportedOnceAndTheEnginesOwnAreNot)
{
    PluginPatch p;
    p.load();
    struct Touch
    {
        juce::String module, name, text;
        int index;
        float value;
    };
    std::vector<Touch> touches;
    p.engine().onPluginParamTouched = [&] (const juce::String& m, int i, const juce::String& n, float v,
                                           const juce::String& t) {
        // The braces follow the order of Touch's fields, which is not the order of the callback's
        // arguments.
        touches.push_back ({m, n, t, i, v});
    };
    const int gain = p.paramIndex ("Gain"), level = p.paramIndex ("Tone Level"), bypass = p.paramIndex ("Bypass");
    auto& params = p.instance().getParameters();

    params[gain]->setValueNotifyingHost (0.9f); // not the learn target yet
    p.engine().setPluginParamLearnModule ("pl");
    params[gain]->setValueNotifyingHost (0.8f);
    params[gain]->setValueNotifyingHost (0.7f); // within 25 ms of the last: dropped
    // Comes right after the gain's move and is still reported, so the 25 ms limit holds for each
    // parameter separately.
    params[level]->setValueNotifyingHost (0.2f);
    params[bypass]->setValueNotifyingHost (1.0f); // hidden
    p.engine().setPluginParam ("pl", gain, 0.1f); // the engine's own
    // Touches reach the message thread as posted calls; a moment more shows any that should not have come.
    pumpUntil ([&] { return touches.size() >= 2; });
    pumpUntil ([] { return false; }, 100);
    ASSERT_EQ (touches.size(), 2u);
    EXPECT_EQ (touches[0].module, "pl");
    EXPECT_EQ (touches[0].index, gain);
    EXPECT_EQ (touches[0].name, "Gain");
    // The first value of the quick pair is the one reported; the later 0.7 is dropped, not merged
    // into it.
    EXPECT_NEAR (touches[0].value, 0.8f, 1e-6);
    EXPECT_EQ (touches[1].index, level);

    // A plug-in that changes a value without telling anyone is found by the tick's polling, once.
    touches.clear();
    p.engine().setPluginParamLearnModule ("pl");
    // Unlike setValueNotifyingHost, setValue tells no listener, so only a comparison of values can
    // find this change.
    params[level]->setValue (0.6f);
    p.engine().updateModulation (0.016f);
    // The second tick sees the value it has already reported and must stay silent. Both ticks
    // report directly, so nothing is pumped before the check.
    p.engine().updateModulation (0.016f);
    ASSERT_EQ (touches.size(), 1u);
    EXPECT_EQ (touches[0].index, level);
    EXPECT_NEAR (touches[0].value, 0.6f, 1e-6);

    touches.clear();
    // An empty module id ends learning. Both ways of noticing a change are then tried, the
    // notified one and the silent one.
    p.engine().setPluginParamLearnModule ({});
    params[gain]->setValueNotifyingHost (0.3f);
    params[gain]->setValue (0.4f);
    p.engine().updateModulation (0.016f);
    pumpUntil ([] { return false; }, 60);
    EXPECT_TRUE (touches.empty());
}

TEST (PluginModule, AuditioningTheChordPlaysFourNotesAndReleasesThemLater)
{
    PluginPatch p;
    p.load();
    ChordDesc chord; // D major ninth: root 50, six intervals
    chord.intervals = {0, 4, 7, 11, 14};
    // Set before the audition, which plays from the engine's chord. Four notes sound, so the fifth
    // interval, 14, is not among them. The last is note 73, four semitones above A at 440 Hz, so
    // about 554.4 Hz.
    p.engine().setChord (chord);
    p.engine().auditionPluginChord ("ignored");
    // The probe follows the last note it was sent: the fourth, 50 + 11 + 12.
    EXPECT_NEAR (p.pitchHeard(), 440.0 * std::pow (2.0, (73 - 69) / 12.0), 4.0);
    // The note-offs come on the message thread a little over a second later.
    double heard = 0.0;
    // Released, the probe falls back to its own 440 Hz. The measurement is stored inside the
    // condition, so after a time-out the check below fails with the last pitch heard.
    pumpUntil ([&] { return std::abs ((heard = p.pitchHeard()) - 440.0) < 3.0; });
    EXPECT_NEAR (heard, 440.0, 3.0);
}
