/*
 * Builds module and cable records from a few arguments, leaving fields not set here at their
 * defaults. The modulation cable extends the plain one, and the deck helper appends to a module
 * the caller holds.
 */
#pragma once
// Short builders for patch records in tests.

#include "engine/ModuleDesc.h"

namespace tolva::kavel::test
{

inline ModuleDesc module (const juce::String& id, const juce::String& type)
{
    ModuleDesc m;
    m.id = id;
    m.type = type;
    return m;
}

inline CableDesc cable (const juce::String& kind, const juce::String& from, const juce::String& to,
                        const juce::String& fromPort = {}, const juce::String& toPort = {})
{
    CableDesc c;
    // The id is derived from the ends, so equal arguments give equal ids: "audio" from a to b
    // without ports gives "audio:a>b:>".
    c.id = kind + ":" + from + ">" + to + ":" + fromPort + ">" + toPort;
    c.kind = kind;
    c.fromAct = from;
    c.toAct = to;
    c.fromPort = fromPort;
    c.toPort = toPort;
    return c;
}

inline CableDesc modCable (const juce::String& from, const juce::String& to, const juce::String& toParam, float depth,
                           const juce::String& fromParam = {})
{
    auto c = cable ("mod", from, to);
    // Keeps cables between the same modules apart by target and depth; fromParam takes no part in
    // the id.
    c.id += ":" + toParam + ":" + juce::String (depth);
    c.toParam = toParam;
    c.fromParam = fromParam;
    c.depth = depth;
    return c;
}

/** Adds a deck track in every playback mode (loop, warp, grain, oneshot), pitched up and dense. */
inline void addDeckTrackInEveryMode (ModuleDesc& deck)
{
    for (const char* mode : {"loop", "warp", "grain", "oneshot"})
    {
        DeckTrackDesc t;
        t.id = mode;
        t.mode = mode;
        t.pitchSt = 5;
        t.grainDensity = 1.0f;
        deck.tracks.push_back (t);
    }
}

} // namespace tolva::kavel::test
