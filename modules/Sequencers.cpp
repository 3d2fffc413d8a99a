/*
 * Generates MIDI notes for a step sequencer and a three-lane Euclidean sequencer. When either
 * starts playing, computeStepClock places it within its pattern from the transport's beat
 * position; from then on processBlock counts samples up to swung step boundaries and passes notes
 * to NoteOffSchedule::play. The schedule remembers every note-off, across blocks if needed, so
 * each block must begin with beginBlock and leave through endBlock. Patterns are shared under a
 * SettingsFlag: the setter spins for it, while processBlock tries once and works on a copy.
 */
#include "modules/Sequencers.h"

#include <cmath>
#include <thread>

namespace tolva::kavel
{

namespace
{
constexpr int midiChannel = 1;
// No step is shorter than this before swing is applied, which bounds the note rate at extreme
// tempos.
constexpr double minimumStepSamples = 256.0;
constexpr double resyncThreshold = 1.0e8; // a counter above this was primed to fire at once

// A tempo below 40, zero included, counts as 40, so the divisions by tempo stay finite.
double tempoOf (const TransportContext& context)
{
    return std::max (context.bpm.load(), 40.0);
}

// The floor matters because a note-on with velocity 0 means note-off in MIDI. With a floor of 15,
// a velocity of 0.05 gives 6 and is raised to 15.
juce::uint8 midiVelocity (float velocity, int lowest)
{
    return (juce::uint8) juce::jlimit (lowest, 127, (int) (velocity * 127.0f));
}

// The remainder in C++ takes the sign of the dividend, so -1 % 8 is -1; adding the divisor gives
// 7. The divisor must be positive.
int positiveModulo (int64_t value, int divisor)
{
    const auto r = value % divisor;
    return (int) (r < 0 ? r + divisor : r);
}
} // namespace

//==============================================================================
void SettingsFlag::lockSpinning() noexcept
{
    for (int attempt = 0;; ++attempt)
    {
        // A failed exchange overwrites expected with the value found, so it has to be reset for
        // each attempt.
        int expected = 0;
        if (flag.compare_exchange_weak (expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        if (attempt >= 21)
            std::this_thread::yield();
    }
}

bool SettingsFlag::tryLock() noexcept
{
    int expected = 0;
    // The strong form is used because there is no retry: the weak one may fail even when the flag
    // is free.
    return flag.compare_exchange_strong (expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

//==============================================================================
void NoteOffSchedule::beginBlock (int numSamples) noexcept
{
    for (size_t note = 0; note < 128; ++note)
    {
        int& remaining = pendingOffSamples[note];
        if (remaining <= 0)
            continue;
        if (remaining > numSamples)
        {
            remaining -= numSamples;
            continue;
        }
        offInBlock[note] = std::min (remaining - 1, std::max (numSamples - 1, 0));
        remaining = 0;
    }
}

// Ends a note that is still scheduled, at the latest at the given offset. An off already due at
// 100 keeps its place when the cut is at 300. Both entries are then cleared so no second off
// follows; a note without a schedule entry sends nothing.
void NoteOffSchedule::endNoteAt (juce::MidiBuffer& midi, int note, int at) noexcept
{
    auto& inBlock = offInBlock[(size_t) note];
    auto& pending = pendingOffSamples[(size_t) note];
    if (inBlock >= 0)
        midi.addEvent (juce::MidiMessage::noteOff (midiChannel, note, (juce::uint8) 0), std::min (inBlock, at));
    else if (pending > 0)
        midi.addEvent (juce::MidiMessage::noteOff (midiChannel, note, (juce::uint8) 0), at);
    inBlock = -1;
    pending = 0;
}

// Starts a note and schedules its end. The off of an earlier note of the same pitch is added
// first, and MidiBuffer keeps insertion order at equal positions, so it cannot cut the new note.
void NoteOffSchedule::play (juce::MidiBuffer& midi, int note, juce::uint8 velocity, int at, int length,
                            int numSamples) noexcept
{
    endNoteAt (midi, note, at);
    midi.addEvent (juce::MidiMessage::noteOn (midiChannel, note, velocity), at);
    const int offAt = at + std::max (length, minimumLength);
    // The off is only remembered here and written by endBlock, so that a retrigger later in the
    // block can still shorten the note. With 512 samples, a note at 500 of length 100 ends at 600,
    // which is stored as 600 - 512 + 1 = 89 and fires at offset 88 of the next block.
    if (offAt < numSamples)
        offInBlock[(size_t) note] = offAt;
    else
        pendingOffSamples[(size_t) note] =
            offAt - numSamples + 1; // +1: a note-off due exactly at the block end is kept
}

void NoteOffSchedule::releaseAll (juce::MidiBuffer& midi, int at) noexcept
{
    for (int note = 0; note < 128; ++note)
        endNoteAt (midi, note, at);
}

// Writes the note-offs that no retrigger has replaced. Every path out of processBlock needs this
// call, or offs that beginBlock moved into this block would miss it.
void NoteOffSchedule::endBlock (juce::MidiBuffer& midi) noexcept
{
    for (int note = 0; note < 128; ++note)
    {
        auto& inBlock = offInBlock[(size_t) note];
        if (inBlock >= 0)
            midi.addEvent (juce::MidiMessage::noteOff (midiChannel, note, (juce::uint8) 0), inBlock);
        inBlock = -1;
    }
}

// Between blocks only the pending counts can be set, because endBlock clears the offsets.
bool NoteOffSchedule::anyScheduled() const noexcept
{
    for (size_t note = 0; note < 128; ++note)
        if (pendingOffSamples[note] > 0 || offInBlock[note] >= 0)
            return true;
    return false;
}

//==============================================================================
void NoteGeneratorNode::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
}

// Converts a beat position into the step index within the pattern, the samples elapsed since that
// step began, and whether it should fire at once. Swing lengthens the first step of each pair and
// shortens the second by the same amount. With quarter-beat steps, swing 0.2, 120 bpm and 48 kHz,
// a step is 6000 samples; beat 1.4 lies 0.4 into the third pair, past its first step of 0.3, so
// the index is 5 and the phase (0.4 - 0.3) / 0.2 * 4800 = 2400.
StepClockPosition computeStepClock (double beatPosition, double stepBeats, double swing, double rate, double tempo,
                                    int length)
{
    double pos = std::max (beatPosition, 0.0);
    // At the very start the first step fires at once.
    if (pos < 0.0001)
        return {0, 0.0, true};

    const double stepSamples = std::max (stepBeats * 60.0 / tempo * rate, minimumStepSamples);
    const double pair = std::max (2.0 * stepBeats, 0.000001);
    const double g = std::floor (pos / pair);
    pos -= pair * g;
    const double first = std::max ((1.0 + swing) * stepBeats, 0.000001);

    // Pair counts past 2^31 steps only occur at absurd positions; the index wraps like any other.
    const auto pairIndex = (int64_t) g;
    int64_t index;
    double phase;
    if (first > pos)
    {
        index = 2 * pairIndex;
        phase = pos / first * (stepSamples * (1.0 + swing));
    }
    else
    {
        index = 2 * pairIndex + 1;
        phase = (pos - first) / std::max (pair - first, 0.000001) * ((1.0 - swing) * stepSamples);
    }
    // Less than one sample into a step counts as being on it, so it is played instead of skipped.
    return {positiveModulo (index, std::max (length, 1)), phase, phase < 1.0};
}

// Maps a step's offset onto the notes of the current chord, scale or chromatic set. The offset is
// a position in the list of allowed notes, not a number of semitones: -12 picks the lowest, 12 the
// highest. With classes 0, 4 and 7 and octaves 3 to 4 the list is 48, 52, 55, 60, 64, 67; offset 0
// gives 5 * 0.5 = 2.5, rounded to index 3, note 60.
int quantizeToPitchSet (const TransportContext& context, int offset, int minOctave, int maxOctave, int mode,
                        int octaveShift)
{
    const int lo = juce::jlimit (1, 6, minOctave);
    const int hi = juce::jlimit (lo, 7, maxOctave);

    std::array<bool, 12> inSet{};
    bool any = false;
    auto addClass = [&] (int64_t pc)
    {
        inSet[(size_t) positiveModulo (pc, 12)] = true;
        any = true;
    };
    if (mode == StepSequencerNode::chordQuant)
    {
        const int root = context.chordRootNote.load();
        const int count = juce::jlimit (1, 8, (int) context.chordNoteCount.load());
        for (int i = 0; i < count; ++i)
            addClass ((int64_t) root + context.chordInterval[(size_t) i].load());
    }
    else if (mode == StepSequencerNode::scaleQuant)
    {
        for (const auto& pc : context.scalePcs)
            addClass (pc.load());
    }
    else
    {
        for (int pc = 0; pc < 12; ++pc)
            addClass (pc);
    }
    // The chord branch adds at least one class and the chromatic branch adds twelve, so this
    // fallback can only concern the scale.
    if (!any)
        for (int pc : {0, 4, 7})
            inSet[(size_t) pc] = true;

    // The widest range, octaves 1 to 7, spans notes 24 to 107. That is 84 candidates in the
    // chromatic case, so the array has room for them.
    std::array<int, 96> candidates{};
    int count = 0;
    for (int note = 12 * lo + 12; note <= 12 * hi + 23 && count < (int) candidates.size(); ++note)
        if (inSet[(size_t) (note % 12)])
            candidates[(size_t) count++] = note;

    int result = 60 + 12 * octaveShift;
    if (count > 0)
    {
        const float x = juce::jlimit (0.0f, 1.0f, (float) (offset + 12) / 24.0f);
        const int k = juce::jlimit (0, count - 1, (int) std::lroundf ((float) (count - 1) * x));
        // The shift is applied after the choice, so it moves the note by whole octaves and keeps
        // its pitch class.
        result = candidates[(size_t) k] + 12 * octaveShift;
    }
    return juce::jlimit (21, 108, result);
}

//==============================================================================
StepSequencerNode::StepSequencerNode (TransportContext* ctx) : NoteGeneratorNode ("Step Sequencer Pro", ctx)
{
    storeKnobDefaults (*this, knobTable);
}

// Updates only atomics, so it leaves the step pattern alone and needs no lock.
void StepSequencerNode::applyParams (const ModuleDesc& desc, bool forceMute)
{
    muted.store (forceMute || desc.muted);
    storeKnobs (*this, desc, knobTable);
}

void StepSequencerNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    storeKnobs (*this, desc, knobTable);
    seqLength.store (juce::jlimit (1, maxSteps, (int) desc.seqLength));

    const auto& dir = desc.seqDir;
    direction.store (dir == "rev"     ? reverse
                     : dir == "ping"  ? pingPong
                     : dir == "rnd"   ? randomOrder
                     : dir == "drunk" ? drunk
                                      : forward);

    const auto& q = desc.seqQuantMode;
    // Without a recognised mode name the harmony lock decides between chord and chromatic.
    quantMode.store (q == "scale"   ? scaleQuant
                     : q == "chrom" ? chromaticQuant
                     : q == "chord" ? chordQuant
                                    : (desc.harmonyLock ? chordQuant : chromaticQuant));

    const int lo = juce::jlimit (1, 6, (int) desc.seqMinOct);
    minOctave.store (lo);
    maxOctave.store (juce::jlimit (lo, 7, (int) desc.seqMaxOct));

    // A shorter list leaves the later steps as they were.
    stepsLock.lockSpinning();
    const size_t count = std::min ((size_t) maxSteps, desc.seqSteps.size());
    for (size_t i = 0; i < count; ++i)
        steps[i] = desc.seqSteps[i];
    stepsLock.unlock();
}

// Clearing running makes the next playing block take its position from the transport again, which
// overwrites most of these values.
void StepSequencerNode::resetClock() noexcept
{
    stepSampleCounter = 0.0;
    stepCounter = 0;
    pingPosition = 0;
    pingDirection = 1;
    drunkPosition = 0;
    ratchetsLeft = 0;
    running = false;
}

// Returns the step to play now. The ping-pong and drunk walks also move on to their next position
// here, while stepCounter is advanced by the caller, so this must be called exactly once per step.
int StepSequencerNode::chooseStep (int length) noexcept
{
    const int last = length - 1;
    switch (direction.load())
    {
    case reverse:
        return last - positiveModulo (stepCounter, length);
    case pingPong:
    {
        // The length may have shrunk since the position was stored, so it is limited before use.
        // With four steps the order is 0, 1, 2, 3, 2, 1, 0: the turning points are not repeated.
        const int e = juce::jlimit (0, last, pingPosition);
        pingPosition += pingDirection;
        if (pingPosition >= last)
        {
            pingPosition = last;
            pingDirection = -1;
        }
        else if (pingPosition <= 0)
        {
            pingPosition = 0;
            pingDirection = 1;
        }
        return e;
    }
    case randomOrder:
        return random.nextInt (length);
    case drunk:
    {
        const int e = juce::jlimit (0, last, drunkPosition);
        // The walk stays put 16% of the time and otherwise moves one step either way. At the ends
        // it bounces inwards, which needs at least two steps.
        if (length > 1 && random.nextFloat() >= 0.16f)
        {
            drunkPosition += random.nextBool() ? 1 : -1;
            if (drunkPosition < 0)
                drunkPosition = 1;
            else if (drunkPosition >= length)
                drunkPosition = length - 2;
        }
        return e;
    }
    default:
        return positiveModulo (stepCounter, length);
    }
}

void StepSequencerNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();
    buffer.clear();
    // Incoming MIDI is discarded; the buffer leaves with only the notes made here.
    midi.clear();
    noteOffs.beginBlock (n);

    // Without a context the last count is used again, so nothing looks like a reset.
    const int resets = context != nullptr ? (int) context->resetCounter.load() : lastResetCounter;
    if (resets != lastResetCounter)
    {
        lastResetCounter = resets;
        // Sounding notes end at the block start. The restart follows in the same block, because
        // resetClock clears running.
        noteOffs.releaseAll (midi, 0);
        resetClock();
    }

    const bool playing = context != nullptr && context->playing.load();
    if (!playing || muted.load())
    {
        // Only the first block after a stop or mute has notes to end; later ones find running
        // already false.
        if (running)
        {
            noteOffs.releaseAll (midi, 0);
            resetClock();
            currentStep.store (-1);
        }
        running = false;
        noteOffs.endBlock (midi);
        return;
    }

    std::array<SeqStepDesc, maxSteps> pattern;
    // The audio thread does not wait for the flag. If the setter holds it, this block only sends
    // the note-offs already due.
    if (!stepsLock.tryLock())
    {
        noteOffs.endBlock (midi);
        return;
    }
    pattern = steps;
    stepsLock.unlock();

    const double tempo = tempoOf (*context);
    // The knob is divided into seven equal zones; the clamp is for a knob at exactly 1, which
    // would give 7.
    const double stepBeats = stepBeatsTable[(size_t) juce::jlimit (0, 6, (int) std::floor (knob (rateKnob) * 7.0f))];
    const double t = juce::jlimit (0.1f, 0.98f, knob (gateKnob));
    const double s = juce::jlimit (0.0f, 0.65f, knob (swingKnob)) * 0.42;
    // Knob 0 is two octaves down, 0.5 no shift and 1 two octaves up.
    const int octShift = (int) std::roundf ((knob (octaveKnob) - 0.5f) * 4.0f);
    const int length = std::max (seqLength.load(), 1);
    const double stepSamples = std::max (stepBeats * 60.0 / tempo * sampleRate, minimumStepSamples);
    const int quant = quantMode.load();
    const int lo = minOctave.load();
    const int hi = maxOctave.load();

    // The transport position is read only when starting. On a step boundary the counter is primed
    // so that the first sample fires; otherwise the next step waits for the rest of the current
    // one.
    if (!running)
    {
        const auto clock = computeStepClock (context->beatPosition.load(), stepBeats, s, sampleRate, tempo, length);
        if (clock.fireNow)
        {
            stepCounter = clock.index;
            stepSampleCounter = 1.0e9;
        }
        else
        {
            stepCounter = (clock.index + 1) % length;
            stepSampleCounter = clock.phase;
        }
        pingPosition = drunkPosition = clock.index;
        pingDirection = 1;
        ratchetsLeft = 0;
        running = true;
    }

    for (int i = 0; i < n; ++i)
    {
        // Repeats come before the step check, so one that is due on the same sample as a new step
        // goes out first, and the step can then replace the repeat state.
        if (ratchetsLeft > 0)
        {
            ratchetSampleCounter += 1.0;
            if (ratchetSampleCounter >= ratchetInterval)
            {
                ratchetSampleCounter -= ratchetInterval;
                --ratchetsLeft;
                noteOffs.play (midi, juce::jlimit (21, 108, ratchetNote), midiVelocity (ratchetVelocity, 15), i,
                               (int) (ratchetInterval * t * ratchetGateScale), n);
            }
        }

        // stepCounter is the step about to fire, so the interval belongs to the one before it. An
        // odd counter means the long first step of a pair has just run, matching computeStepClock:
        // at swing 0.2 a 6000-sample step alternates between 7200 and 4800.
        const double interval = stepSamples * ((stepCounter & 1) != 0 ? 1.0 + s : 1.0 - s);
        stepSampleCounter += 1.0;
        if (stepSampleCounter < interval)
            continue;
        // Keeping the remainder stops rounding from building up: an interval of 5512.5 fires after
        // 5513 samples and carries 0.5 over. A primed counter has no meaningful remainder and goes
        // to zero.
        stepSampleCounter = stepSampleCounter > resyncThreshold ? 0.0 : stepSampleCounter - interval;

        const int e = chooseStep (length);
        currentStep.store (e);
        ++stepCounter;

        const auto& step = pattern[(size_t) e];
        // From 0.99 up a step always plays and draws no random number.
        if (!step.active || (step.prob < 0.99f && step.prob < random.nextFloat()))
            continue; // repeats of an earlier step go on

        const int note = quantizeToPitchSet (*context, step.offset, lo, hi, quant, octShift);
        const int k = juce::jlimit (1, 4, (int) step.ratchet);
        const double each = interval / k;
        const double m = juce::jlimit (0.12, 1.0, (double) step.gate) * 0.95 + 0.25;
        // A slide lasts longer than its interval, so without swing it overlaps the next note by
        // 12%, which a legato-aware instrument can hear as a tie. Other notes stop at 97% of their
        // slot. With a slot of 6000, gate knob 0.5 and step gate 0.5, m is 0.725 and the length
        // 2175.
        const double noteLength = step.slide && k == 1 ? 1.12 * interval : std::min (each * t * m, 0.97 * each);
        noteOffs.play (midi, note, midiVelocity (step.velocity, 15), i, (int) noteLength, n);

        if (k >= 2)
        {
            // The first hit has just been played, so k - 1 repeats remain, all at the same reduced
            // velocity.
            ratchetsLeft = k - 1;
            ratchetInterval = each;
            ratchetSampleCounter = 0.0;
            ratchetNote = note;
            ratchetVelocity = step.velocity * 0.9f;
            ratchetGateScale = m;
        }
        else
        {
            ratchetsLeft = 0;
        }
    }
    noteOffs.endBlock (midi);
}

//==============================================================================
EuclideanSequencerNode::EuclideanSequencerNode (TransportContext* ctx) : NoteGeneratorNode ("Euclidean Polyrhythm", ctx)
{
    storeKnobDefaults (*this, knobTable);
    lanes[0] = {16, 5, 0, 0, 0, false};
    lanes[1] = {12, 4, 2, 0, 2, false};
    lanes[2] = {8, 3, 1, 1, 4, false};
    // Minus one means that the lane has no current step, as it does after a stop.
    for (auto& step : laneCurrentStep)
        step.store (-1);
}

void EuclideanSequencerNode::applyParams (const ModuleDesc& desc, bool forceMute)
{
    muted.store (forceMute || desc.muted);
    storeKnobs (*this, desc, knobTable);
}

void EuclideanSequencerNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    storeKnobs (*this, desc, knobTable);
    drumMode.store (desc.euclidDrumMode);
    // The lanes are copied under the lock, so processBlock cannot take a half-written set.
    lanesLock.lockSpinning();
    for (size_t j = 0; j < (size_t) numLanes; ++j)
        lanes[j] = desc.euclidLanes[j];
    lanesLock.unlock();
}

// Spreads the hits as evenly as the ring allows by stepping through multiples of hits modulo the
// step count. Three hits in eight steps fall on positions 0, 3 and 6, where 3 * position mod 8 is
// 0, 1 and 2. A rotation of 1 moves the pattern one step later.
bool EuclideanSequencerNode::isHit (int step, int stepCount, int hits, int rotation) noexcept
{
    if (hits <= 0 || stepCount <= 0)
        return false;
    if (hits >= stepCount)
        return true;
    const int position = positiveModulo ((int64_t) step - rotation, stepCount);
    return (hits * position) % stepCount < hits;
}

// In drum mode the lane's note is a MIDI number, and values below 24 select the lane's own
// default. Otherwise it counts chord tones, continuing into the octaves above and below: with
// three tones, 4 is the second tone one octave up and -1 the third tone one octave down.
int EuclideanSequencerNode::laneNote (const TransportContext& context, const EuclidLaneDesc& lane, int laneIndex,
                                      bool drums) noexcept
{
    if (drums)
        return juce::jlimit (24, 96, lane.note >= 24 ? (int) lane.note : laneDrumNote[(size_t) laneIndex]);

    // The context holds eight intervals; a larger count would read past them.
    const int count = juce::jlimit (1, 8, (int) context.chordNoteCount.load());
    const int octave = (int) std::floor ((double) lane.note / count);
    const int tone = context.chordInterval[(size_t) positiveModulo (lane.note, count)].load();
    const int64_t note = (int64_t) context.chordRootNote.load() + 12 + tone
                         + 12 * ((int64_t) octave + laneOctaveOffset[(size_t) laneIndex]);
    return (int) juce::jlimit<int64_t> (24, 108, note);
}

void EuclideanSequencerNode::resetClocks() noexcept
{
    laneSampleCounter.fill (0.0);
    laneCounter.fill (0);
    running = false;
}

// Follows the same order as the step sequencer, but each lane has its own counter and step length,
// while one schedule serves the three of them.
void EuclideanSequencerNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();
    buffer.clear();
    midi.clear();
    noteOffs.beginBlock (n);

    const int resets = context != nullptr ? (int) context->resetCounter.load() : lastResetCounter;
    if (resets != lastResetCounter)
    {
        lastResetCounter = resets;
        noteOffs.releaseAll (midi, 0);
        resetClocks();
    }

    const bool playing = context != nullptr && context->playing.load();
    if (!playing || muted.load())
    {
        if (running)
        {
            noteOffs.releaseAll (midi, 0);
            resetClocks();
            for (auto& step : laneCurrentStep)
                step.store (-1);
        }
        running = false;
        noteOffs.endBlock (midi);
        return;
    }

    std::array<EuclidLaneDesc, numLanes> rings;
    if (!lanesLock.tryLock())
    {
        noteOffs.endBlock (midi);
        return;
    }
    rings = lanes;
    lanesLock.unlock();

    const double tempo = tempoOf (*context);
    const float d = juce::jlimit (0.05f, 1.0f, knob (densityKnob));
    const double g = juce::jlimit (0.1f, 0.92f, knob (gateKnob));
    const double s = juce::jlimit (0.0f, 0.65f, knob (swingKnob)) * 0.4;
    const float h = knob (humanKnob);
    const bool drums = drumMode.load();

    std::array<int, numLanes> stepCount{};
    std::array<double, numLanes> stepSamples{};
    std::array<int, numLanes> notes{};
    for (size_t j = 0; j < (size_t) numLanes; ++j)
    {
        stepCount[j] = juce::jlimit (2, 16, (int) rings[j].steps);
        const double beats = divisionBeats[(size_t) juce::jlimit (0, 2, (int) rings[j].divIdx)];
        stepSamples[j] = std::max (beats * 60.0 / tempo * sampleRate, minimumStepSamples);
        // Notes are worked out once per block, so a chord change is heard from the next block on.
        notes[j] = laneNote (*context, rings[j], (int) j, drums);

        if (!running)
        {
            const auto clock =
                computeStepClock (context->beatPosition.load(), beats, s, sampleRate, tempo, stepCount[j]);
            laneCounter[j] = clock.fireNow ? clock.index : (clock.index + 1) % stepCount[j];
            laneSampleCounter[j] = clock.fireNow ? 1.0e9 : clock.phase;
        }
    }
    // Set after the loop, because each lane checks the flag; setting it inside would leave the
    // later lanes without a start position.
    running = true;

    // Sample by sample across the lanes, so every lane's notes reach the schedule in time order;
    // at one sample the lanes keep their order 1, 2, 3.
    for (int k = 0; k < n; ++k)
    {
        for (size_t j = 0; j < (size_t) numLanes; ++j)
        {
            const double interval = stepSamples[j] * ((laneCounter[j] & 1) != 0 ? 1.0 + s : 1.0 - s);
            laneSampleCounter[j] += 1.0;
            if (laneSampleCounter[j] < interval)
                continue;
            laneSampleCounter[j] = laneSampleCounter[j] > resyncThreshold ? 0.0 : laneSampleCounter[j] - interval;

            const int q = positiveModulo (laneCounter[j], stepCount[j]);
            laneCurrentStep[j].store (q);
            ++laneCounter[j];

            const auto& lane = rings[j];
            // Muted lanes and rests are skipped only after the counter has moved, so a lane is
            // still in time when it returns.
            if (lane.muted || !isHit (q, stepCount[j], lane.hits, lane.rot))
                continue;
            // Density thins out the hits at random; from 0.98 up they all pass without drawing a
            // number.
            if (d < 0.98f && d < random.nextFloat())
                continue;

            // The first step of a ring is accented. At full humanize the variation is up to 0.17
            // either way, so ordinary hits range from 0.61 to 0.95.
            const float v =
                juce::jlimit (0.25f, 1.0f, (random.nextFloat() - 0.5f) * 0.34f * h + (q == 0 ? 0.96f : 0.78f));
            // Lanes that share a pitch share its schedule entry, so the later note ends the
            // earlier one first.
            noteOffs.play (midi, notes[j], (juce::uint8) (int) (v * 127.0f), k, (int) (interval * g), n);
        }
    }
    noteOffs.endBlock (midi);
}

void StepSequencerNode::writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const
{
    KavelNodeBase::writeTelemetry (out, id);
    auto* position = new juce::DynamicObject();
    position->setProperty ("step", currentStep.load());
    // The var takes a counted reference to the object, so it is freed along with the last var that
    // holds it.
    out.seqs->setProperty (id, juce::var (position));
}

void EuclideanSequencerNode::writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const
{
    KavelNodeBase::writeTelemetry (out, id);
    // The array follows lane order, with -1 for a lane that is not running.
    juce::Array<juce::var> lanes;
    for (const auto& lane : laneCurrentStep)
        lanes.add (lane.load());
    auto* position = new juce::DynamicObject();
    position->setProperty ("lanes", lanes);
    out.seqs->setProperty (id, juce::var (position));
}

} // namespace tolva::kavel
