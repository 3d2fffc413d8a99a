#pragma once
// Drives a note generator node block by block with a transport clock that advances the beat
// position the way the engine's clock does, and collects the MIDI it sends with absolute sample
// positions. Pairs note-ons with note-offs so tests can check timing, lengths and hanging notes.

#include "engine/TransportContext.h"
#include "support/AllocationCounter.h"
#include "support/NodeRender.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tolva::kavel::test
{

struct MidiEvent
{
    int64_t position;
    juce::MidiMessage message;
};

struct PlayedNote
{
    int note;
    int velocity;
    int64_t on;
    int64_t off = -1; // -1 while still sounding
};

/** Pairs every note-on with the next note-off of its note. Records faults: a note-on while the
    same note sounds, a note-off with nothing sounding, or an event not on channel 1. */
struct NotePairing
{
    std::vector<PlayedNote> notes;
    int retriggersWhileSounding = 0;
    int strayOffs = 0;
    int wrongChannel = 0;

    explicit NotePairing (const std::vector<MidiEvent>& events)
    {
        std::map<int, size_t> sounding;
        for (const auto& e : events)
        {
            const auto& m = e.message;
            if (!m.isNoteOnOrOff())
                continue;
            if (m.getChannel() != 1)
                ++wrongChannel;
            const int note = m.getNoteNumber();
            if (m.isNoteOn())
            {
                if (sounding.count (note) != 0)
                    ++retriggersWhileSounding;
                sounding[note] = notes.size();
                notes.push_back ({note, (int) m.getVelocity(), e.position});
            }
            else if (auto it = sounding.find (note); it != sounding.end())
            {
                notes[it->second].off = e.position;
                sounding.erase (it);
            }
            else
            {
                ++strayOffs;
            }
        }
    }

    int stillSounding() const
    {
        int count = 0;
        for (const auto& n : notes)
            count += n.off < 0 ? 1 : 0;
        return count;
    }

    std::vector<int64_t> onsets() const
    {
        std::vector<int64_t> out;
        for (const auto& n : notes)
            out.push_back (n.on);
        return out;
    }

    std::vector<int> pitches() const
    {
        std::vector<int> out;
        for (const auto& n : notes)
            out.push_back (n.note);
        return out;
    }

    /** Every note closed, no overlap of one pitch, channel 1, and at least 64 samples long unless
        cut exactly at its own retrigger. */
    void expectClean() const
    {
        EXPECT_EQ (retriggersWhileSounding, 0);
        EXPECT_EQ (strayOffs, 0);
        EXPECT_EQ (wrongChannel, 0);
        EXPECT_EQ (stillSounding(), 0);
        for (size_t i = 0; i < notes.size(); ++i)
        {
            const auto& n = notes[i];
            if (n.off < 0 || n.off - n.on >= 64)
                continue;
            bool cutByRetrigger = false;
            for (size_t j = i + 1; j < notes.size(); ++j)
                if (notes[j].note == n.note)
                {
                    cutByRetrigger = notes[j].on == n.off;
                    break;
                }
            EXPECT_TRUE (cutByRetrigger) << "note " << n.note << " at " << n.on << " lasts " << n.off - n.on;
        }
    }
};

/** A node, its own transport and a renderer. The clock publishes each block's start position
    into beatPosition and then moves on by max(bpm, 40) / 60 x n / rate while playing. */
template <typename Node> struct NoteGeneratorRig
{
    explicit NoteGeneratorRig (double rate = 48000.0, int block = 512) : node (&context), render (node, rate, block)
    {
        context.playing = true;
        render.beforeBlock = [this] (int64_t position)
        {
            if (countAllocations)
                startCountingAllocations();
            if (context.playing.load())
                ppq += std::max (context.bpm.load(), 40.0) / 60.0 * (double) (position - clockPosition)
                       / render.sampleRate;
            clockPosition = position;
            context.beatPosition = ppq;
        };
        render.afterBlock = [this] (int64_t position, const juce::MidiBuffer& midi)
        {
            if (countAllocations)
                allocations += stopCountingAllocations();
            for (const auto meta : midi)
                events.push_back ({position + meta.samplePosition, meta.getMessage()});
        };
    }

    /** Renders the given number of samples; returns the events they produced. */
    std::vector<MidiEvent> run (int64_t samples)
    {
        const size_t first = events.size();
        render.render ((int) samples);
        return {events.begin() + (std::ptrdiff_t) first, events.end()};
    }

    /** Stops the transport the way the engine does: the position stays. */
    void stop() { context.playing = false; }
    /** Restarts the transport the way the engine does: rewind and a new reset counter. */
    void restart()
    {
        ppq = 0.0;
        clockPosition = render.position;
        context.beatPosition = 0.0;
        context.resetCounter = context.resetCounter.load() + 1;
        context.playing = true;
    }
    void startAtBeat (double beat)
    {
        ppq = beat;
        clockPosition = render.position;
        context.beatPosition = beat;
    }

    NotePairing pairing() const { return NotePairing (events); }

    TransportContext context;
    Node node;
    NodeRender render;
    std::vector<MidiEvent> events;
    double ppq = 0.0;
    int64_t clockPosition = 0;
    bool countAllocations = false;
    size_t allocations = 0;
};

} // namespace tolva::kavel::test
