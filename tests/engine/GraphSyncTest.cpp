/*
 * Turns lists of module and cable records into a running audio graph and checks what is built,
 * kept, replaced or dropped when the lists change. A test syncs a patch and then looks at the
 * result from one of three sides: the graph builder's nodes and connections, the state inside a
 * node, or the rendered sound. Nodes are found by module id, and a processor pointer held across a
 * sync stays usable only if that sync keeps the node. One test syncs again and again while a
 * second thread renders, to show that rebuilding does not disturb playback. The last test covers
 * knob and morph changes, which reach nodes without a sync.
 */
#include "dsp_script/CustomDspNode.h"
#include "modules/AudioIoNodes.h"
#include "modules/LiveMidiInjectorNode.h"
#include "support/AllocationCounter.h"
#include "support/AudioMeasure.h"
#include "support/MidiRecorderNode.h"
#include "support/OfflineEngine.h"
#include "support/PatchRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

using namespace tolva::kavel;
using namespace tolva::kavel::test;
using Graph = juce::AudioProcessorGraph;

namespace
{

// A 220 Hz sine at 0.1, equal on both sides and tied to the absolute position, so it has no jumps
// between blocks. The frequency holds at 48 kHz, the rate these tests use.
void fillSine (juce::AudioBuffer<float>& b, int64_t start)
{
    for (int i = 0; i < b.getNumSamples(); ++i)
    {
        const auto v =
            0.1f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * (double) (start + i) / 48000.0);
        b.setSample (0, i, v);
        b.setSample (1, i, v);
    }
}

// Gives null for an id without a node, so a test can fail cleanly where at() would throw. The
// pointer does not own the processor.
juce::AudioProcessor* processorOf (KavelEngine& e, const juce::String& id)
{
    const auto it = e.getGraphBuilder().getNodes().find (id);
    return it != e.getGraphBuilder().getNodes().end() ? it->second->getProcessor() : nullptr;
}

// Checks a single channel pair; a stereo cable has a second pair that this call does not look at.
bool connected (KavelEngine& e, Graph::Node* from, int fromChannel, Graph::Node* to, int toChannel)
{
    return e.getGraphBuilder().getGraph().isConnected ({{from->nodeID, fromChannel}, {to->nodeID, toChannel}});
}

// Hands peakAll the halfway point of the render, 4800 of the default 9600 samples, so ramps after
// a sync have time to settle first.
float renderPeak (OfflineEngine& e, int numSamples = 9600)
{
    RenderOptions options;
    options.input = fillSine;
    const auto out = e.render (numSamples, options);
    return measure::peakAll (out, numSamples / 2);
}

} // namespace

TEST (GraphSync, NodesAreKeptByKeyAcrossIdenticalSyncsAndReplacedWhenTheTypeChanges)
{
    OfflineEngine e (true, 48000.0, 512);
    std::vector<ModuleDesc> patch{module ("in", "audioin"), module ("out", "master"), module ("lfo1", "lfo"),
                                  module ("weird", "no-such-type")};
    e.engine.syncModulesAndCables (patch, {}, false);
    auto* first = processorOf (e.engine, "in");
    ASSERT_NE (dynamic_cast<AudioInputNode*> (first), nullptr);
    // Neither the "lfo" module nor the unknown type gets a node; the sync skips them without
    // failing.
    EXPECT_EQ (e.engine.getGraphBuilder().getNodes().count ("lfo1"), 0u);
    EXPECT_EQ (e.engine.getGraphBuilder().getNodes().count ("weird"), 0u);
    // A copy of the connection list, so the next sync can be compared against it.
    const auto connectionsBefore = e.engine.getGraphBuilder().getGraph().getConnections();

    e.engine.syncModulesAndCables (patch, {}, false);
    EXPECT_EQ (processorOf (e.engine, "in"), first);
    EXPECT_EQ (e.engine.getGraphBuilder().getGraph().getConnections(), connectionsBefore);

    patch[0].type = "master";
    e.engine.syncModulesAndCables (patch, {}, false);
    // The type is tested and not the pointer, since a new processor could be placed at the old
    // one's address.
    EXPECT_NE (dynamic_cast<MasterOutputNode*> (processorOf (e.engine, "in")), nullptr);

    patch.erase (patch.begin());
    e.engine.syncModulesAndCables (patch, {}, false);
    EXPECT_EQ (e.engine.getGraphBuilder().getNodes().count ("in"), 0u);
    // The patch still lists three modules, but the master is the one of them that has a node.
    EXPECT_EQ (e.engine.getGraphBuilder().getNodes().size(), 1u);
}

TEST (GraphSync, OnlyASyncThatChangesNodesOrConnectionsRebuildsTheRenderSequence)
{
    OfflineEngine e (true, 48000.0, 512);
    std::vector<ModuleDesc> patch{module ("in", "audioin"), module ("fx", "fx"), module ("out", "master")};
    std::vector<CableDesc> cables{cable ("audio", "in", "fx"), cable ("audio", "fx", "out")};
    e.engine.syncModulesAndCables (patch, cables, false);
    // Read after the first sync, so the builds needed to set up the patch are not counted.
    const auto builds = e.engine.getGraphBuilder().getRenderSequenceBuilds();

    // Knob values, mute and an unknown module reach the nodes without a rebuild.
    patch[1].params["mix"] = 0.2f;
    patch[0].muted = true;
    e.engine.syncModulesAndCables (patch, cables, false);
    patch.push_back (module ("lfo1", "lfo"));
    e.engine.syncModulesAndCables (patch, cables, false);
    EXPECT_EQ (e.engine.getGraphBuilder().getRenderSequenceBuilds(), builds);
    // Shows that the skipped rebuild did not also skip the state update: the mute still arrived at
    // the node.
    EXPECT_TRUE (dynamic_cast<KavelNodeBase*> (processorOf (e.engine, "in"))->isMuted());

    // The steps act on the same two lists and rely on their order: the removed cable is the one
    // just added, and the changed and removed module is the "mix" pushed before.
    const std::vector<std::pair<const char*, std::function<void()>>> structural{
        {"a new cable", [&] { cables.push_back (cable ("audio", "in", "out")); }},
        {"a removed cable", [&] { cables.pop_back(); }},
        {"a new module", [&] { patch.push_back (module ("mix", "mixer")); }},
        {"a changed type", [&] { patch.back().type = "poly"; }},
        {"a removed module", [&] { patch.pop_back(); }},
    };
    for (const auto& [what, change] : structural)
    {
        const auto before = e.engine.getGraphBuilder().getRenderSequenceBuilds();
        change();
        e.engine.syncModulesAndCables (patch, cables, false);
        // Exactly one build is expected even for a type change, which takes one node out and puts
        // another in.
        EXPECT_EQ (e.engine.getGraphBuilder().getRenderSequenceBuilds(), before + 1) << what;
    }

    // The sequence the audio thread plays still matches the graph after the skipped rebuilds.
    e.engine.syncModulesAndCables ({module ("in", "audioin"), module ("out", "master")}, {cable ("audio", "in", "out")},
                                   false);
    e.engine.syncModulesAndCables ({module ("in", "audioin"), module ("out", "master")}, {cable ("audio", "in", "out")},
                                   false);
    EXPECT_GT (renderPeak (e), 0.02f);
}

TEST (GraphSync, AnEffectPatchRoutesInputThroughItsCablesToTheMaster)
{
    OfflineEngine e (true, 48000.0, 512);
    EXPECT_GT (renderPeak (e), 0.09f); // empty: pass-through

    e.engine.syncModulesAndCables ({module ("in", "audioin"), module ("out", "master")}, {}, false);
    EXPECT_EQ (renderPeak (e), 0.0f) << "a master without a cable to it silences the input";

    e.engine.syncModulesAndCables ({module ("in", "audioin"), module ("out", "master")}, {cable ("audio", "in", "out")},
                                   false);
    // Input gain and level, the spatial stage's centre gain at intensity 0.72, master headroom and volume.
    const float centre = std::cos (juce::MathConstants<float>::pi / 4.0f) * (1.0f + 0.12f * 0.72f);
    // The factors multiply to about 0.063: 0.1 * 1.786 * 0.84 * 0.768 * 0.72 * 0.76. The
    // comparison allows 3 percent, about 0.002.
    const float expected = 0.1f * (0.64f * 2.4f + 0.25f) * 0.84f * centre * 0.72f * 0.76f;
    EXPECT_NEAR (renderPeak (e), expected, expected * 0.03f);

    e.engine.syncModulesAndCables ({module ("in", "audioin")}, {}, false);
    EXPECT_GT (renderPeak (e), 0.05f) << "without a master, a module with no outgoing cable goes straight out";
}

TEST (GraphSync, SoloForcesOtherSourcesSilentButNeverTheMaster)
{
    OfflineEngine e (true, 48000.0, 512);
    auto a = module ("a", "audioin");
    auto b = module ("b", "audioin");
    auto fx = module ("fx", "aiact");
    auto out = module ("out", "master");
    a.solo = true;
    e.engine.syncModulesAndCables ({a, b, fx, out}, {}, false);
    // Dereferences the cast without a check, so the id must name a module that has a node.
    auto muted = [&] (const juce::String& id)
    { return dynamic_cast<KavelNodeBase*> (processorOf (e.engine, id))->isMuted(); };
    EXPECT_FALSE (muted ("a"));
    EXPECT_TRUE (muted ("b"));
    EXPECT_FALSE (muted ("fx")) << "processors are not sources";
    EXPECT_FALSE (muted ("out"));

    // A knob move keeps the forced mute.
    e.engine.setParam ("b", "gain", 0.9f);
    // setParam updates the node from its stored record, where b is not muted; the mute that solo
    // put on it must survive that.
    EXPECT_TRUE (muted ("b"));

    // Solo on a processor keeps its upstream chain audible.
    a.solo = false;
    fx.solo = true;
    // The cable makes b part of what the soloed fx plays, so b stays audible, while a, which feeds
    // nothing, is silenced.
    e.engine.syncModulesAndCables ({a, b, fx, out}, {cable ("audio", "b", "fx")}, false);
    EXPECT_TRUE (muted ("a"));
    EXPECT_FALSE (muted ("b"));

    // A soloed master alone does not start a solo.
    fx.solo = false;
    out.solo = true;
    e.engine.syncModulesAndCables ({a, b, fx, out}, {}, false);
    EXPECT_FALSE (muted ("a"));
    EXPECT_FALSE (muted ("b"));
}

TEST (GraphSync, RawSoloBypassesTheChainStraightToTheMaster)
{
    OfflineEngine e (true, 48000.0, 512);
    auto in = module ("in", "audioin");
    // Raw solo lets the module be heard without its effects: its own cable is replaced by a direct
    // one to the master.
    in.soloRaw = true;
    e.engine.syncModulesAndCables ({in, module ("fx", "aiact"), module ("out", "master")},
                                   {cable ("audio", "in", "fx"), cable ("audio", "fx", "out")}, false);
    auto* inNode = e.engine.getGraphBuilder().getNodes().at ("in").get();
    auto* fxNode = e.engine.getGraphBuilder().getNodes().at ("fx").get();
    auto* outNode = e.engine.getGraphBuilder().getNodes().at ("out").get();
    EXPECT_TRUE (connected (e.engine, inNode, 0, outNode, 0));
    EXPECT_FALSE (connected (e.engine, inNode, 0, fxNode, 0));
    // The effect's cable to the master has to go as well, or its output would still mix with the
    // raw signal.
    EXPECT_FALSE (connected (e.engine, fxNode, 0, outNode, 0));
    EXPECT_TRUE (connected (e.engine, outNode, 1, e.engine.getGraphBuilder().getFixedNodes().audioOutput.get(), 1));
}

TEST (GraphSync, MidiInputModulesGetInjectorsAndTakeOverFromTheMidiInput)
{
    OfflineEngine e (true, 48000.0, 512);
    e.engine.syncModulesAndCables ({module ("synth", "aiact")}, {}, false);
    auto* synth = e.engine.getGraphBuilder().getNodes().at ("synth").get();
    // JUCE represents a MIDI connection as a connection on this special channel index, so the same
    // helper serves audio and MIDI.
    const int midi = Graph::midiChannelIndex;
    // With no "midiin" module in the patch, the synth hears both the general MIDI input and the
    // live injector.
    EXPECT_TRUE (connected (e.engine, e.engine.getGraphBuilder().getFixedNodes().midiInput.get(), midi, synth, midi));
    EXPECT_TRUE (
        connected (e.engine, e.engine.getGraphBuilder().getFixedNodes().liveInjector.get(), midi, synth, midi));

    auto keys = module ("keys", "midiin");
    keys.params["transpose"] = 1.0f;
    keys.params["velocity"] = 0.4f;
    e.engine.syncModulesAndCables ({module ("synth", "aiact"), keys}, {cable ("harmony", "keys", "synth")}, false);
    // A "midiin" module becomes an injector with a route and not an ordinary node, so it is
    // missing from the node map.
    EXPECT_EQ (e.engine.getGraphBuilder().getNodes().count ("keys"), 0u);
    ASSERT_EQ (e.engine.getGraphBuilder().getMidiInjectors().count ("keys"), 1u);
    auto injector = e.engine.getGraphBuilder().getMidiInjectors().at ("keys");
    // The direct connection must be gone, or the synth would get each note twice: once as played
    // and once through the route.
    EXPECT_FALSE (connected (e.engine, e.engine.getGraphBuilder().getFixedNodes().midiInput.get(), midi, synth, midi));
    EXPECT_TRUE (connected (e.engine, injector.get(), midi, synth, midi));
    ASSERT_EQ (e.engine.getMidiRouter().routes().size(), 1u);
    // The knob range 0 to 1 spans -12 to +12 semitones, so 1.0 gives 12 and the 0.25 set further
    // down gives -6. The velocity knob is divided by 0.8, so 0.4 gives a factor of 0.5.
    EXPECT_EQ (e.engine.getMidiRouter().routes()[0].transpose, 12);
    EXPECT_FLOAT_EQ (e.engine.getMidiRouter().routes()[0].velocityScale, 0.5f);

    // A knob on the "midiin" module rebuilds its route.
    e.engine.setParam ("keys", "transpose", 0.25f);
    EXPECT_EQ (e.engine.getMidiRouter().routes()[0].transpose, -6);

    // Removing the module must undo all of it: the injector, the route and the takeover of the
    // general MIDI input.
    e.engine.syncModulesAndCables ({module ("synth", "aiact")}, {}, false);
    EXPECT_TRUE (e.engine.getGraphBuilder().getMidiInjectors().empty());
    EXPECT_TRUE (e.engine.getMidiRouter().routes().empty());
    EXPECT_TRUE (connected (e.engine, e.engine.getGraphBuilder().getFixedNodes().midiInput.get(), midi, synth, midi));
}

TEST (GraphSync, HostMidiReachesTheRoutedInjectorTransposedAndScaled)
{
    OfflineEngine e (true, 48000.0, 256);
    auto keys = module ("keys", "midiin");
    keys.params["transpose"] = 1.0f; // +12
    keys.params["velocity"] = 0.8f;  // factor 1.0
    e.engine.syncModulesAndCables ({keys}, {}, false);

    // The probe hangs on the injector itself, so it records what the route delivers before any
    // instrument sees it. It is attached after the sync, once the injector exists.
    auto* recorder = e.engine.attachMidiProbe (*e.engine.getGraphBuilder().getMidiInjectors().at ("keys"),
                                               std::make_unique<MidiRecorderNode>());

    RenderOptions options;
    options.blockSize = 256;
    options.midiIn = [] (juce::MidiBuffer& m, int64_t start)
    {
        // Events go into the first block only; the second runs without input, so a repeated
        // delivery would raise the count.
        if (start == 0)
        {
            m.addEvent (juce::MidiMessage::noteOn (3, 120, 0.02f), 17);
            m.addEvent (juce::MidiMessage::noteOn (3, 60, 0.5f), 30);
            m.addEvent (juce::MidiMessage::controllerEvent (3, 1, 64), 40);
        }
    };
    e.render (512, options);
    const auto& events = dynamic_cast<MidiRecorderNode*> (recorder)->events;
    ASSERT_EQ (events.size(), 2u) << "notes only; controllers are not routed from the host";
    // 120 + 12 is 132, which is held at the top MIDI note, 127. The other note has room and moves
    // from 60 to 72.
    EXPECT_EQ (events[0].message.getNoteNumber(), 127);
    // The velocity 0.02 is raised to a floor of 0.05. MIDI stores velocity in 7 bits, so the
    // result may be off by up to one step of 1/127.
    EXPECT_NEAR (events[0].message.getFloatVelocity(), 0.05f, 1.0f / 127.0f);
    EXPECT_EQ (events[0].message.getChannel(), 3);
    EXPECT_EQ (events[1].message.getNoteNumber(), 72);
}

TEST (GraphSync, ANewMasterStartsAtTheActFadeAndResetRestartsTheTransport)
{
    OfflineEngine e (true, 48000.0, 512);
    // The fade is set while no master exists, so the engine has to remember it for the node
    // created by the next sync.
    e.engine.setMasterActFade (0.3f, 500.0f);
    e.engine.syncModulesAndCables ({module ("out", "master")}, {}, false);
    auto* master = dynamic_cast<MasterOutputNode*> (processorOf (e.engine, "out"));
    ASSERT_NE (master, nullptr);
    // Level and target both start at 0.3. A level that began elsewhere would be heard as a fade
    // when the master is added.
    EXPECT_FLOAT_EQ (master->fadeLevel, 0.3f);
    EXPECT_FLOAT_EQ (master->fadeTarget.load(), 0.3f);

    e.engine.setPlaying (true);
    e.render (4800);
    const int resets = e.engine.getTransport().resetCounter.load();
    // The patch is unchanged, so the restart comes from the last argument alone; the other syncs
    // pass false and leave the transport running.
    e.engine.syncModulesAndCables ({module ("out", "master")}, {}, true);
    EXPECT_EQ (e.engine.getPlayHead().ppqPosition.load(), 0.0);
    EXPECT_EQ (e.engine.getTransport().beatPosition.load(), 0.0);
    EXPECT_EQ (e.engine.getTransport().resetCounter.load(), resets + 1);
}

TEST (GraphSync, TheAudioThreadPlaysThroughRepeatedStructuralSyncsWithoutTouchingTheHeapOrWaiting)
{
    OfflineEngine e (true, 48000.0, 128);
    const char* types[] = {"poly", "fx", "mixer", "envfol", "adsr", "audioin"};
    std::vector<ModuleDesc> patch{module ("out", "master")};
    std::vector<CableDesc> cables;
    // Types repeat every six modules, and cables form short chains: m1 feeds m2, m2 feeds m3, and
    // m3 feeds the master. This gives the render sequence many nodes to order.
    for (int i = 0; i < 24; ++i)
    {
        patch.push_back (module ("m" + juce::String (i), types[i % 6]));
        cables.push_back (
            cable ("audio", patch.back().id, i % 3 == 0 ? juce::String ("out") : "m" + juce::String (i + 1)));
    }
    e.engine.syncModulesAndCables (patch, cables, false);
    e.engine.setPlaying (true);

    // The audio thread renders blocks as fast as it can, counting its heap use and blocking locks.
    std::atomic<bool> running{true};
    // Counts finished blocks. The main thread waits on it, so each sync is really played before
    // the next one.
    std::atomic<int64_t> blocks{0};
    std::atomic<float> peak{0.0f};
    // Not atomic: the audio thread alone writes it, and the main thread reads it after the join.
    HeapUse heap;
    std::thread audio (
        [&]
        {
            // Buffer and MIDI storage are created before any counting, so they do not show up in
            // the totals.
            juce::AudioBuffer<float> buffer (2, 128);
            juce::MidiBuffer midi;
            midi.ensureSize (4096);
            while (running.load())
            {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < 128; ++i)
                        buffer.setSample (ch, i, 0.1f * std::sin (0.05f * (float) i));
                midi.clear();
                if (blocks.load() % 50 == 0)
                    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.8f), 0);
                // Counting surrounds the engine call alone, leaving out the test's own work of
                // filling buffers and adding notes.
                startCountingHeapUse();
                e.engine.processHostBlock (buffer, midi, nullptr);
                const auto use = stopCountingHeapUse();
                heap.allocations += use.allocations;
                heap.frees += use.frees;
                heap.locks += use.locks;
                peak.store (std::max (peak.load(), buffer.getMagnitude (0, 128)));
                blocks.fetch_add (1);
            }
        });

    // Each sync changes nodes or connections; the next one waits until the audio thread has played a
    // few blocks of it, and the message loop runs between them (old sequences are freed there).
    const auto builds = e.engine.getGraphBuilder().getRenderSequenceBuilds();
    // Bounds the waits below, so a stalled audio thread makes the test fail on its build count
    // instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (120);
    constexpr int syncs = 40;
    for (int s = 0; s < syncs && std::chrono::steady_clock::now() < deadline; ++s)
    {
        // Even rounds add a cable and odd rounds remove it, so each round is a structural change.
        // At s = 3 a module is added in the same sync as well, and at s = 7 it goes again; both
        // together still count as one build.
        if (s % 2 == 0)
            cables.push_back (cable ("audio", "m1", "m4"));
        else
            cables.pop_back();
        if (s % 8 == 3)
            patch.push_back (module ("late", "fx"));
        else if (s % 8 == 7)
            patch.pop_back();
        patch[1].params["cutoff"] = 0.01f * (float) s;
        e.engine.syncModulesAndCables (patch, cables, false);
        // Read after the sync returns, so the three blocks waited for finish after the new patch
        // was handed over.
        const auto target = blocks.load() + 3;
        while (blocks.load() < target && std::chrono::steady_clock::now() < deadline)
            pumpMessages (1);
    }
    running.store (false);
    // The join comes before the checks: it ends the writes to the heap totals and makes them
    // visible to this thread.
    audio.join();

    EXPECT_EQ (e.engine.getGraphBuilder().getRenderSequenceBuilds(), builds + syncs);
    EXPECT_GT (peak.load(), 0.001f) << "the patch played";
    EXPECT_EQ (heap.allocations, 0u);
    EXPECT_EQ (heap.frees, 0u);
    EXPECT_EQ (heap.locks, 0u);
}

TEST (Params, SetParamAndMorphBatchesClampStoreAndPush)
{
    OfflineEngine e (true, 48000.0, 512);
    e.engine.syncModulesAndCables ({module ("in", "audioin")}, {}, false);
    auto* input = dynamic_cast<AudioInputNode*> (processorOf (e.engine, "in"));

    e.engine.setParam ("in", "gain", 1.7f);
    // Values are held to 0 to 1, and the limited value goes both into the module record and to the
    // node's knob target.
    EXPECT_EQ (e.engine.getGraphBuilder().getModules()[0].params.at ("gain"), 1.0f);
    EXPECT_EQ (input->knobTarget[0].load(), 1.0f);
    e.engine.setParam ("in", "gain", -3.0f);
    EXPECT_EQ (e.engine.getGraphBuilder().getModules()[0].params.at ("gain"), 0.0f);
    e.engine.setParam ("nobody", "gain", 0.5f); // names no module: nothing happens

    // Of the four entries just the first can apply: the second names no module, the third is a
    // number, and the fourth has no id.
    auto batch = juce::JSON::parse (R"([{"id":"in","sx":2,"sy":-0.5,"params":{"level":0.3,"__selTrk":4}},
                                        {"id":"ghost","sx":1}, 7, {"sx":1}])");
    e.engine.applyMorphBatch (batch, true);
    const auto& m = e.engine.getGraphBuilder().getModules()[0];
    // sx is limited from 2 to 1, while sy keeps -0.5, so this pair may be negative where knobs may
    // not.
    EXPECT_EQ (m.sx, 1.0f);
    EXPECT_EQ (m.sy, -0.5f);
    EXPECT_EQ (m.morphSeq, 1);
    // The "__selTrk" entry travels in the same params object but must not end up among the stored
    // knob values.
    EXPECT_EQ (m.params.count ("__selTrk"), 0u);
    EXPECT_FLOAT_EQ (input->knobTarget[3].load(), 0.3f);
    EXPECT_EQ (input->morphSeq.load(), 1);
    EXPECT_EQ (input->sx.load(), 1.0f);

    e.engine.applyMorphBatch (juce::var ("not an array"), true);
    // Input that is no array is ignored as a whole, so the sequence number stays where the one
    // valid batch left it.
    EXPECT_EQ (e.engine.getGraphBuilder().getModules()[0].morphSeq, 1);
}
