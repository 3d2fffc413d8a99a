/*
 * Tracks held keys and replays them as a stepped pattern, replacing the block's MIDI. Each
 * processBlock runs readInput to update keysDown and latchedNotes, picks the set to play (latched,
 * held, or the last one during the grace time), has buildSequence lay out one cycle, then counts
 * samples and starts notes through noteOffs. stepCounter and stepSampleCounter carry the pattern
 * across blocks, and wasActive, left by the previous block, decides whether a new key restarts it.
 */
#include "modules/MidiArpeggiatorNode.h"

#include <cmath>

namespace tolva::kavel
{

namespace
{
constexpr double graceSeconds = 0.14; // a chord change this soon after release keeps the pattern going
// Limits the notes buildSequence lays out; chord mode plays the held set directly and ignores it.
constexpr int highestNote = 108;
} // namespace

//==============================================================================
bool MidiArpeggiatorNode::NoteSet::contains (int note) const noexcept
{
    for (int i = 0; i < size; ++i)
        if (notes[(size_t) i] == note)
            return true;
    return false;
}

void MidiArpeggiatorNode::NoteSet::insert (int note) noexcept
{
    if (contains (note) || size >= (int) notes.size())
        return;
    // Larger notes shift up one place to open the gap: inserting 64 into {60, 67} moves 67 to
    // index 2 and writes 64 at index 1.
    int i = size++;
    for (; i > 0 && notes[(size_t) i - 1] > note; --i)
        notes[(size_t) i] = notes[(size_t) i - 1];
    notes[(size_t) i] = note;
}

void MidiArpeggiatorNode::NoteSet::remove (int note) noexcept
{
    int out = 0;
    for (int i = 0; i < size; ++i)
        if (notes[(size_t) i] != note)
            notes[(size_t) out++] = notes[(size_t) i];
    size = out;
}

//==============================================================================
MidiArpeggiatorNode::MidiArpeggiatorNode (TransportContext* ctx) : NoteGeneratorNode ("MIDI Arpeggiator", ctx)
{
    storeKnobDefaults (*this, knobTable);
    // A step may end and start every held note: room for a few steps of a full chord per block.
    generated.ensureSize (16384);
}

void MidiArpeggiatorNode::applyParams (const ModuleDesc& desc, bool forceMute)
{
    muted.store (forceMute || desc.muted);
    storeKnobs (*this, desc, knobTable);
}

void MidiArpeggiatorNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    storeKnobs (*this, desc, knobTable);

    const auto& m = desc.arpMode;
    pattern.store (m == "down"     ? down
                   : m == "updown" ? upDown
                   : m == "inout"  ? inOut
                   : m == "rnd"    ? randomPattern
                   : m == "chord"  ? chord
                                   : up);

    // exchange returns the previous value, so only a change from on to off raises the request. The
    // audio thread owns latchedNotes and does the clearing itself.
    if (latch.exchange (desc.arpLatch) && !desc.arpLatch)
        unlatchRequested.store (true);
}

void MidiArpeggiatorNode::restart() noexcept
{
    stepCounter = 0;
    stepSampleCounter = 1.0e9; // the first step fires on the first sample
}

void MidiArpeggiatorNode::readInput (const juce::MidiBuffer& midi, bool latchOn) noexcept
{
    int keysHeld = 0;
    for (bool k : keysDown)
        keysHeld += k ? 1 : 0;

    for (const auto meta : midi)
    {
        const auto message = meta.getMessage();
        if (message.isNoteOn())
        {
            const int note = juce::jlimit (0, 127, message.getNoteNumber());
            if (latchOn && keysHeld == 0)
            {
                latchedNotes.clear(); // a new chord replaces the latched one
                if (!wasActive)
                    restart();
            }
            if (!keysDown[(size_t) note])
            {
                keysDown[(size_t) note] = true;
                ++keysHeld;
            }
            velocity = juce::jlimit (0.25f, 1.0f, message.getFloatVelocity());
            // Kept up with the latch off too, so switching it on while keys are down finds their
            // notes already in the set.
            latchedNotes.insert (note);
            // wasActive stays true through the grace time, so a key pressed then joins the running
            // pattern instead of starting it over.
            if (!wasActive && keysHeld == 1)
                restart();
        }
        else if (message.isNoteOff()) // includes note-on with velocity 0
        {
            const int note = juce::jlimit (0, 127, message.getNoteNumber());
            // Releasing a key that isn't down leaves the count alone, so it can't fall below zero.
            if (keysDown[(size_t) note])
                --keysHeld;
            keysDown[(size_t) note] = false;
            if (!latchOn)
                latchedNotes.remove (note);
        }
        else if (message.isController()
                 && (message.getControllerNumber() == 123 || message.getControllerNumber() == 120))
        {
            keysDown.fill (false);
            keysHeld = 0;
            if (!latchOn)
                latchedNotes.clear();
        }
    }
}

int MidiArpeggiatorNode::buildSequence (const NoteSet& held, int octaves, int patternNow) noexcept
{
    int count = 0;
    // Whole octave copies follow one another, so the result isn't sorted when the held notes span
    // more than an octave: {48, 67} over two octaves gives 48, 67, 60, 79.
    for (int octave = 0; octave < octaves; ++octave)
        for (int i = 0; i < held.size; ++i)
        {
            const int note = held.notes[(size_t) i] + 12 * octave;
            if (note <= highestNote)
                expanded[(size_t) count++] = note;
        }

    int size = 0;
    auto add = [&] (int note) { sequence[(size_t) size++] = note; };
    switch (patternNow)
    {
    case down:
        for (int i = count - 1; i >= 0; --i)
            add (expanded[(size_t) i]);
        break;
    case upDown:
        for (int i = 0; i < count; ++i)
            add (expanded[(size_t) i]);
        // The way back skips both ends so they don't sound twice in a row: three notes 60, 64, 67
        // give 60, 64, 67, 64. Two notes already alternate.
        if (count >= 3)
            for (int i = count - 2; i >= 1; --i)
                add (expanded[(size_t) i]);
        break;
    case inOut:
        // Pairs run from the outside to the middle: 60, 64, 67, 72 become 60, 72, 64, 67. With an
        // odd count the middle note is added once.
        for (int lo = 0, hi = count - 1; lo <= hi; ++lo, --hi)
        {
            add (expanded[(size_t) lo]);
            if (hi != lo)
                add (expanded[(size_t) hi]);
        }
        break;
    default: // up, random (an index is drawn per step), chord (plays the held set itself)
        for (int i = 0; i < count; ++i)
            add (expanded[(size_t) i]);
        break;
    }
    return size;
}

void MidiArpeggiatorNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();
    buffer.clear();

    const bool latchOn = latch.load();
    // Done before readInput, so notes arriving in this block survive the clearing.
    if (unlatchRequested.exchange (false))
        latchedNotes.clear();

    // Runs even while muted, so the key state is current when the mute ends.
    readInput (midi, latchOn);

    if (muted.load())
    {
        // The input passes through; notes this node started end now rather than hang until unmute.
        noteOffs.releaseAll (midi, 0);
        return;
    }

    generated.clear();
    noteOffs.beginBlock (n);

    const bool transportPlaying = context != nullptr && context->playing.load();
    if (latchOn)
    {
        playing = latchedNotes;
    }
    else
    {
        playing.clear();
        for (int note = 0; note < 128; ++note)
            if (keysDown[(size_t) note])
                playing.notes[(size_t) playing.size++] = note;
    }

    if (!playing.empty())
    {
        lastHeld = playing;
        graceSamples = (int) std::lround (sampleRate * graceSeconds);
        wasActive = true;
    }
    else if (transportPlaying && graceSamples >= 1 && !lastHeld.empty())
    {
        // At 48 kHz the grace is 6720 samples, which 512-sample blocks use up in 14 blocks. It
        // needs a running transport; without one, the pattern stops in the first block that finds
        // no notes.
        graceSamples = std::max (graceSamples - n, 0);
        playing = lastHeld;
        wasActive = true;
    }
    else
    {
        wasActive = false;
        lastHeld.clear();
        graceSamples = 0;
    }

    heldCount.store (playing.size);
    const int patternNow = pattern.load();
    // The factor 3.99 keeps a knob at 1.0 inside the fourth octave; the default 0.34 gives 1.36,
    // hence two octaves.
    const int octaves = juce::jlimit (1, 4, (int) std::floor (knob (octavesKnob) * 3.99f) + 1);
    const int sequenceSize = playing.empty() ? 0 : buildSequence (playing, octaves, patternNow);

    // Held notes all above the top note leave nothing to play outside chord mode.
    if (playing.empty() || (patternNow != chord && sequenceSize == 0))
    {
        currentNote.store (-1);
    }
    else
    {
        const double tempo = context != nullptr ? std::max (context->bpm.load(), 40.0) : 88.0;
        const double stepBeats =
            stepBeatsTable[(size_t) juce::jlimit (0, 5, (int) std::floor (knob (rateKnob) * 6.0f))];
        // An eighth of a beat at 120 BPM and 48 kHz is 3000 samples. The floor applies before
        // swing, which can still shorten an interval to 148.
        const double stepSamples = std::max (stepBeats * 60.0 / tempo * sampleRate, 200.0);
        const double g = juce::jlimit (0.1f, 0.96f, knob (gateKnob));
        // With the knob at 0.5, s is 0.2: 6000-sample steps alternate between 4800 and 7200, so
        // each pair still lasts 12000 and the tempo holds.
        const double s = juce::jlimit (0.0f, 0.65f, knob (swingKnob)) * 0.4;
        const auto noteVelocity = (juce::uint8) (int) (velocity * 127.0f);

        for (int i = 0; i < n; ++i)
        {
            // The reverse of the step sequencer's swing: odd-numbered steps come early.
            const double interval = stepSamples * ((stepCounter & 1) == 0 ? 1.0 + s : 1.0 - s);
            stepSampleCounter += 1.0;
            if (stepSampleCounter < interval)
                continue;
            stepSampleCounter = 0.0;

            const int length = std::max ((int) (interval * g), NoteOffSchedule::minimumLength);
            int note = -1;
            if (patternNow == chord)
            {
                // Notes ascend, so `note` ends up as the chord's top note, the one reported in
                // currentNote.
                for (int k = 0; k < playing.size; ++k)
                {
                    note = playing.notes[(size_t) k];
                    noteOffs.play (generated, note, noteVelocity, i, length, n);
                }
            }
            else
            {
                // stepCounter keeps running when the chord changes, so the new sequence is entered
                // midway: at step 7, four notes give index 3 and three give index 1.
                const int index =
                    patternNow == randomPattern ? random.nextInt (sequenceSize) : stepCounter % sequenceSize;
                note = sequence[(size_t) index];
                noteOffs.play (generated, note, noteVelocity, i, length, n);
            }
            currentNote.store (note);
            ++stepCounter;
        }
    }

    noteOffs.endBlock (generated);
    // Safe to empty only now that readInput has consumed it; controllers and other non-note events
    // are dropped too.
    midi.clear();
    midi.addEvents (generated, 0, -1, 0);
}

void MidiArpeggiatorNode::writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const
{
    KavelNodeBase::writeTelemetry (out, id);
    auto* position = new juce::DynamicObject();
    position->setProperty ("note", currentNote.load());
    position->setProperty ("held", heldCount.load());
    out.seqs->setProperty (id, juce::var (position));
}

} // namespace tolva::kavel
