/*
 * Moves messages queued from other threads into the graph's MIDI, one batch per block.
 * processBlock runs the clock callback, sends the delayed releases that fall due, drains
 * `pending`, then merges `generated` into the buffer it was given. A held-back note-off passes
 * from the drain of one block to the countdown of later ones through pendingOffSamples, where 0
 * means nothing is waiting.
 */
#include "modules/LiveMidiInjectorNode.h"

namespace tolva::kavel
{

LiveMidiInjectorNode::LiveMidiInjectorNode()
    : PlainProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    // A three-byte event takes 9 bytes in a juce::MidiBuffer, so a full queue of 1024 needs 9216
    // of these 16384; the rest is headroom for releases.
    generated.ensureSize (16 * (int) queueCapacity);
}

void LiveMidiInjectorNode::prepareToPlay (double sampleRate, int)
{
    currentSampleRate = sampleRate > 0.0 ? sampleRate : 48000.0;
    pendingOffSamples.fill (0);
    pendingOffChannel.fill (1);
}

bool LiveMidiInjectorNode::queueMessage (const juce::MidiMessage& message)
{
    return pending.push (message);
}

void LiveMidiInjectorNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const int n = buffer.getNumSamples();
    if (transportClockCallback)
        transportClockCallback (n, currentSampleRate);

    buffer.clear();

    // The node's own events are gathered apart so that, at equal positions, they keep the order
    // they were added in, after whatever came through the graph.
    generated.clear();

    // Most blocks have no release pending: one pass the compiler runs several notes at a time tells.
    int pendingNotes = 0;
    for (const int remaining : pendingOffSamples)
        pendingNotes += remaining > 0 ? 1 : 0;
    for (int note = 0; note < (pendingNotes > 0 ? 128 : 0); ++note)
    {
        int& remaining = pendingOffSamples[(size_t) note];
        if (remaining <= 0)
            continue;
        // The count is one more than the release's position from the start of this block: with 700
        // left and 512-sample blocks, 188 remain after this one and the release lands at 187 in
        // the next.
        if (remaining > n)
        {
            remaining -= n;
            continue;
        }
        const int position = std::min (remaining - 1, std::max (n - 1, 0));
        generated.addEvent (juce::MidiMessage::noteOff (pendingOffChannel[(size_t) note], note, (juce::uint8) 0),
                            position);
        remaining = 0;
    }

    const float hold = holdSeconds.load();
    const float human = humanize.load();

    // A humanised note-on may land late in the block; a release of the same note in the same
    // block must not come before it, or the note would hang.
    std::array<int, 128> onPosition;
    onPosition.fill (0);

    pending.drain (
        [&] (const juce::MidiMessage& message)
        {
            const int note = message.getNoteNumber();

            if (message.isNoteOn())
            {
                int earliest = 0;
                // The key is struck again while its delayed release waits. The release goes out
                // first, no earlier than the note's previous note-on in this block, and the slot
                // is emptied so the countdown can't cut the new note short.
                if (note >= 0 && note < 128 && pendingOffSamples[(size_t) note] > 0)
                {
                    earliest = onPosition[(size_t) note];
                    generated.addEvent (juce::MidiMessage::noteOff (message.getChannel(), note, (juce::uint8) 0),
                                        earliest);
                    pendingOffSamples[(size_t) note] = 0;
                }

                float velocity = message.getFloatVelocity();
                int position = 0;
                if (human > 0.02f)
                {
                    // The 0.12 floor matters: a note-on of velocity 0 would count as a note-off.
                    velocity = juce::jlimit (0.12f, 1.0f, velocity + (random.nextFloat() - 0.5f) * 0.42f * human);
                    if (n > 16)
                    {
                        // Full humanise at 48 kHz allows 864 samples, cut to 511 in a 512-sample
                        // block; nextInt excludes its bound, so the latest position is 510.
                        const int bound = juce::jlimit (1, n - 1, (int) ((double) human * 0.018 * currentSampleRate));
                        position = random.nextInt (bound);
                    }
                }
                position = std::max (position, earliest);
                if (note >= 0 && note < 128)
                    onPosition[(size_t) note] = position;
                generated.addEvent (juce::MidiMessage::noteOn (message.getChannel(), note, velocity), position);
            }
            else if (message.isNoteOff() && hold > 0.015f && note >= 0 && note < 128)
            {
                // The countdown starts with the next block, since this block's pass is already
                // over. Another note-off before it ends restarts it.
                pendingOffSamples[(size_t) note] = std::max (64, (int) ((double) hold * currentSampleRate));
                pendingOffChannel[(size_t) note] = message.getChannel();
            }
            else if (message.isNoteOff() && note >= 0 && note < 128)
            {
                generated.addEvent (message, onPosition[(size_t) note]);
            }
            else
            {
                generated.addEvent (message, 0);
            }
        });

    if (!generated.isEmpty())
        midi.addEvents (generated, 0, -1, 0);
}

} // namespace tolva::kavel
