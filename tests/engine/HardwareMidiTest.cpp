/*
 * Sends MIDI messages into the engine as if they came from hardware, then checks what reaches the
 * graph and what is reported back. A message given to handleIncomingMidiMessage is followed along
 * two paths: a recorder attached to an injector shows it after a render, and the engine's
 * callbacks are checked after the message queue has been pumped. The tests cover playing without
 * routes, the filters and scaling of "midiin" modules, controller learning, and a notification
 * still waiting when the engine is destroyed. Engines are built afresh per test or per case, so no
 * mappings or recorded events carry over.
 */
#include "modules/LiveMidiInjectorNode.h"
#include "support/MidiRecorderNode.h"
#include "support/OfflineEngine.h"
#include "support/PatchRecords.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;
using Graph = juce::AudioProcessorGraph;

namespace
{

/** Records what a "midiin" module's injector (or the fixed one) plays. */
MidiRecorderNode* recordFrom (KavelEngine& e, const Graph::Node::Ptr& injector)
{
    // The unique_ptr gives the recorder away, so callers hold a plain pointer that they must not
    // delete. The cast gets back the concrete type, which has the events list.
    return dynamic_cast<MidiRecorderNode*> (e.attachMidiProbe (*injector, std::make_unique<MidiRecorderNode>()));
}

} // namespace

TEST (HardwareMidi, WithoutRoutesEveryMessageReachesTheLiveInjectorAndNotesAreReported)
{
    OfflineEngine e (false, 48000.0, 256);
    std::vector<std::tuple<juce::String, int, bool>> notes;
    e.engine.onMidiNote = [&] (const juce::String& id, int note, bool on) { notes.emplace_back (id, note, on); };
    auto* recorder = recordFrom (e.engine, e.engine.getGraphBuilder().getFixedNodes().liveInjector);

    e.engine.handleIncomingMidiMessage (nullptr, juce::MidiMessage::noteOn (5, 61, (juce::uint8) 1));
    // A note-on with velocity 0 counts as a note-off in MIDI, so the callback should get true
    // first and then false for note 61.
    e.engine.handleIncomingMidiMessage (nullptr, juce::MidiMessage::noteOn (5, 61, (juce::uint8) 0));
    e.engine.handleIncomingMidiMessage (nullptr, juce::MidiMessage::pitchWheel (5, 9000));
    // The render fills the recorder and the pump lets the note callback run; the checks below need
    // both.
    e.render (256);
    pumpMessages();
    ASSERT_EQ (recorder->events.size(), 3u);
    EXPECT_EQ (recorder->events[0].message.getVelocity(), 1) << "unchanged without routes";
    EXPECT_TRUE (recorder->events[2].message.isPitchWheel());
    // Three messages went in but two reports are expected: the pitch wheel is played, not reported
    // as a note.
    ASSERT_EQ (notes.size(), 2u);
    EXPECT_EQ (notes[0], std::make_tuple (juce::String(), 61, true));
    EXPECT_EQ (notes[1], std::make_tuple (juce::String(), 61, false));
}

TEST (HardwareMidi, RoutesFilterTransposeAndScale)
{
    struct Case
    {
        const char* name;
        // A velocity of -1 means the knob is left out of the params, so the module uses its own
        // default.
        float transpose, velocity;
        juce::String device;
        // Channel 0 lets the channel 1 messages through, while channel 2 rejects them.
        int channel;
        juce::MidiMessage in;
        bool passes;
        // Transpose 0.5 keeps note 60, 0.0 lowers it by 12 to 48, and 1.0 takes 120 up to the
        // limit of 127. With the velocity knob at 0, 127 * 0.1 = 12.7 is expected as 13. For a
        // message that is filtered out both numbers are unused.
        int note, velocityByte;
    } cases[] = {
        {"plain route lifts the velocity floor", 0.5f, -1.0f, "all", 0,
         juce::MidiMessage::noteOn (1, 60, (juce::uint8) 1), true, 60, 6},
        {"transpose up clamps at 127", 1.0f, -1.0f, "all", 0, juce::MidiMessage::noteOn (1, 120, (juce::uint8) 100),
         true, 127, 100},
        {"transpose down", 0.0f, -1.0f, "all", 0, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), true, 48, 100},
        {"velocity knob 0 scales by 0.1", 0.5f, 0.0f, "all", 0, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 127),
         true, 60, 13},
        {"channel filter", 0.5f, -1.0f, "all", 2, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), false, 0, 0},
        {"a named device misses a null source", 0.5f, -1.0f, "usb-keys", 0,
         juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), false, 0, 0},
    };
    for (const auto& c : cases)
    {
        OfflineEngine e (false, 48000.0, 256);
        auto keys = module ("keys", "midiin");
        keys.params["transpose"] = c.transpose;
        if (c.velocity >= 0.0f)
            keys.params["velocity"] = c.velocity;
        keys.midiDeviceId = c.device;
        keys.midiChannel = c.channel;
        e.engine.syncModulesAndCables ({keys}, {}, false);
        // The sync has to come first: it brings in the "keys" module, and at() throws when the key
        // is missing.
        auto* recorder = recordFrom (e.engine, e.engine.getGraphBuilder().getMidiInjectors().at ("keys"));
        e.engine.handleIncomingMidiMessage (nullptr, c.in);
        e.render (256);
        ASSERT_EQ (recorder->events.size(), c.passes ? 1u : 0u) << c.name;
        if (c.passes)
        {
            EXPECT_EQ (recorder->events[0].message.getNoteNumber(), c.note) << c.name;
            EXPECT_EQ (recorder->events[0].message.getVelocity(), c.velocityByte) << c.name;
        }
    }
}

TEST (HardwareMidi, LearningBindsTheNextControllerAndAppliesItsValue)
{
    OfflineEngine e (false, 48000.0, 256);
    e.engine.syncModulesAndCables ({module ("m", "audioin"), module ("m2", "audioin")}, {}, false);
    // Two targets share controller 7, so learning a new controller for "m" must leave the mapping
    // of "m2" alone.
    e.engine.setMidiCcMappings ({{7, 0, "m", "gain"}, {7, 0, "m2", "level"}, {9, 0, "m", "__page"}});
    juce::StringArray reports;
    e.engine.onMidiCcLearned = [&] (const juce::String& m, const juce::String& p, int cc, int ch)
    { reports.add (juce::String ("learned ") + m + " " + p + " " + juce::String (cc) + " " + juce::String (ch)); };
    e.engine.onParamChangedExternally = [&] (const juce::String& m, const juce::String& p, float v)
    { reports.add (m + " " + p + " " + juce::String (v, 3)); };

    e.engine.armMidiCcLearn ("m", "gain");
    e.engine.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (3, 10, 127));
    pumpMessages();
    // The count stays at three because the old "m" gain entry is replaced: the other two move up
    // and the learned one lands at index 2.
    ASSERT_EQ (e.engine.getMidiRouter().mappings().size(), 3u);
    EXPECT_EQ (e.engine.getMidiRouter().mappings()[0].moduleId, "m2");
    EXPECT_EQ (e.engine.getMidiRouter().mappings()[2].cc, 10);
    EXPECT_EQ (e.engine.getMidiRouter().mappings()[2].channel, 3);
    // One controller event gives two reports in this order: the new binding, then the value it
    // sets, 127 / 127 = 1.000.
    ASSERT_EQ (reports.size(), 2);
    EXPECT_EQ (reports[0], "learned m gain 10 3");
    EXPECT_EQ (reports[1], "m gain 1.000");
    EXPECT_EQ (e.engine.getGraphBuilder().getModules()[0].params.at ("gain"), 1.0f);

    reports.clear();
    e.engine.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 9, 64));
    pumpMessages();
    // 64 / 127 = 0.5039 is printed as 0.504. The mapping has channel 0 and still answers a message
    // on channel 1.
    EXPECT_EQ (reports, juce::StringArray ({"m __page 0.504"})) << "page-level ids are reported, not applied";
    EXPECT_EQ (e.engine.getGraphBuilder().getModules()[0].params.count ("__page"), 0u);
}

TEST (HardwareMidi, NotificationsPostedBeforeTheEngineGoesAreDropped)
{
    // Lives outside the block because the callback refers to it and it is read after the engine is
    // gone.
    int calls = 0;
    {
        OfflineEngine e (false, 48000.0, 256);
        e.engine.onMidiNote = [&] (const juce::String&, int, bool) { ++calls; };
        e.engine.handleIncomingMidiMessage (nullptr, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90));
    }
    // Pumping starts after the engine's destructor has run, so a notification that was still
    // queued must not reach the callback.
    pumpMessages();
    EXPECT_EQ (calls, 0);
}
