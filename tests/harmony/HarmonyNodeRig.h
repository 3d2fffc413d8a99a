#pragma once
// An offline engine with its harmony module loaded from a known state, and MIDI recorders hung on
// the harmony node or its stems.

#include "harmony/LumoHarmonyNode.h"
#include "support/MidiRecorderNode.h"
#include "support/OfflineEngine.h"

#include <gtest/gtest.h>

namespace tolva::kavel::test
{

/** Two hand-voiced chords over one bar, C major on beats 0..2 and F minor on 2..4; sustained chords,
    anchor bass, no top line, and a spice that leaves the rendered notes alone. */
inline juce::String twoChordState (int toplineIdx = 0)
{
    return R"({"keyPc":0,"scaleIdx":1,"moodIdx":0,"lengthBars":1,"spice":0.5,"playStyleIdx":0,"bassStyleIdx":0,
               "energyArcIdx":0,"toplineIdx":)"
           + juce::String (toplineIdx) + R"(,"chords":[
      {"rootPc":0,"qualityIdx":0,"startBeat":0,"durationBeats":2,
       "voiced":[{"n":48,"v":100,"b":true},{"n":60,"v":90},{"n":64,"v":90},{"n":67,"v":90}]},
      {"rootPc":5,"qualityIdx":1,"startBeat":2,"durationBeats":2,
       "voiced":[{"n":41,"v":100,"b":true},{"n":65,"v":90},{"n":68,"v":90},{"n":72,"v":90}]}]})";
}

inline juce::var json (const juce::String& text)
{
    return juce::JSON::parse (text);
}

inline ModuleDesc moduleRecord (const juce::String& id, const juce::String& type)
{
    ModuleDesc m;
    m.id = id;
    m.type = type;
    return m;
}

inline CableDesc cableRecord (const juce::String& kind, const juce::String& from, const juce::String& to,
                              const juce::String& fromPort = {})
{
    CableDesc c;
    c.id = from + "->" + to;
    c.kind = kind;
    c.fromAct = from;
    c.toAct = to;
    c.fromPort = fromPort;
    return c;
}

struct HarmonyRig
{
    explicit HarmonyRig (double sampleRate = 48000.0, int blockSize = 512, const juce::String& state = twoChordState())
        : offline (false, sampleRate, blockSize)
    {
        offline.engine.syncModulesAndCables ({moduleRecord ("h", "harmony")}, {}, false);
        offline.engine.setBpm (120.0);
        harmony().restoreState (json (state));
    }

    LumoHarmonyNode& harmony() { return *offline.engine.getHarmonyNode(); }
    KavelEngine& engine() { return offline.engine; }

    /** A recorder of the MIDI that leaves `from`; add it after the last graph synchronisation. */
    MidiRecorderNode& record (juce::AudioProcessorGraph::Node* from)
    {
        return *dynamic_cast<MidiRecorderNode*> (
            engine().attachMidiProbe (*from, std::make_unique<MidiRecorderNode>()));
    }
    MidiRecorderNode& recordHarmony() { return record (engine().getGraphBuilder().getFixedNodes().harmony.get()); }
    MidiRecorderNode& recordStem (int stem)
    {
        return record (engine().getGraphBuilder().getFixedNodes().stems[(size_t) stem].get());
    }

    juce::AudioBuffer<float> render (double seconds, RenderOptions options = {})
    {
        return offline.render ((int) (seconds * offline.rate), options);
    }

    OfflineEngine offline;
};

inline std::vector<MidiRecorderNode::Event> noteOns (const MidiRecorderNode& r)
{
    std::vector<MidiRecorderNode::Event> out;
    for (const auto& e : r.events)
        if (e.message.isNoteOn())
            out.push_back (e);
    return out;
}

} // namespace tolva::kavel::test
