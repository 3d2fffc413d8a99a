/*
 * Keeps an editable chord progression on the message thread and plays it as MIDI on the audio
 * thread. Edits change the settings and slots under `lock`, and publishSnapshot then renders them
 * into a new Snapshot that processBlock picks up through a brief spin flag. Auditions take a
 * separate path through auditionQueue. In the other direction the audio thread reports playhead,
 * active slot and sounding notes through atomics, and writes the current chord to the transport
 * context. Chords, bass and top line leave on channels 1, 2 and 3, which the stem filter at the
 * end selects from and merges onto channel 1.
 */
#include "harmony/LumoHarmonyNode.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tolva::kavel
{

namespace
{
// Notes outside this range are moved to its nearest end rather than dropped, both when a state is
// loaded and when a note is scheduled. getUiStateJson scans the same range, so widening one
// without the other would hide sounding notes.
constexpr int lowestPlayedNote = 21;
constexpr int highestPlayedNote = 108;
constexpr int lowestAuditionNote = 24;
// Floor for a performed note's length after its duration is converted to samples. Without it a
// tiny duration could put the note-off on the same sample as its note-on.
constexpr int minimumNoteSamples = 64;
constexpr int minimumAuditionSamples = 2048;
constexpr double auditionStrumSeconds = 0.012;
constexpr double auditionBeats = 1.25;

//== Reading saved settings and states ===========================================================
// Values arrive from the page or from a saved file. A missing key, a null and a number that is not
// finite all count as absent, so a corrupt value takes the key's default instead of becoming UB in
// an integer conversion or a NaN that spreads through the progression.

/** A JSON object proper: juce::var counts arrays as objects too. */
bool isJsonObject (const juce::var& v)
{
    return v.getDynamicObject() != nullptr;
}

// The result points into the object's own property set, so it is valid only while that object
// lives and is not changed. Anything that is not a proper object yields null too, which lets
// callers pass array elements unchecked.
const juce::var* valueOf (const juce::var& object, const char* key)
{
    auto* o = object.getDynamicObject();
    if (o == nullptr)
        return nullptr;
    const auto* v = o->getProperties().getVarPointer (juce::Identifier (key));
    if (v == nullptr || v->isVoid() || v->isUndefined())
        return nullptr;
    return v;
}

std::optional<double> numberOf (const juce::var& object, const char* key)
{
    const auto* v = valueOf (object, key);
    if (v == nullptr)
        return std::nullopt;
    const double d = static_cast<double> (*v);
    // std::clamp hands a NaN straight through, so the clamps in the callers depend on this check.
    if (!std::isfinite (d))
        return std::nullopt;
    return d;
}

/** Truncates like an integer conversion, without overflow for huge values. */
int toInt (double d)
{
    // 2.9 becomes 2, -2.9 becomes -2 and 1e12 becomes 1000000000. The bounds lie inside the range
    // of a 32-bit int. A NaN must have been rejected before, as numberOf does.
    return static_cast<int> (std::clamp (d, -1.0e9, 1.0e9));
}

std::optional<int> intOf (const juce::var& object, const char* key)
{
    if (const auto d = numberOf (object, key))
        return toInt (*d);
    return std::nullopt;
}

std::optional<bool> boolOf (const juce::var& object, const char* key)
{
    if (const auto* v = valueOf (object, key))
        return static_cast<bool> (*v);
    return std::nullopt;
}

/** A 64-bit integer value kept in its low 32 bits. */
std::optional<uint32_t> seedOf (const juce::var& object, const char* key)
{
    const auto* v = valueOf (object, key);
    if (v == nullptr)
        return std::nullopt;
    // Integers skip the route through double, which cannot hold every value above 2^53 and would
    // lose low bits, the very ones kept here. A stored -1 becomes 4294967295.
    if (v->isInt() || v->isInt64())
        return static_cast<uint32_t> (static_cast<juce::int64> (*v));
    // The clamp stays inside the signed 64-bit range, so the first conversion is defined. The
    // second keeps the low 32 bits: 4294967297.0 gives 1.
    if (const auto d = numberOf (object, key))
        return static_cast<uint32_t> (static_cast<juce::int64> (std::clamp (*d, -9.0e18, 9.0e18)));
    return std::nullopt;
}

juce::var newObject()
{
    return juce::var (new juce::DynamicObject());
}

// The object must come from newObject, since its dynamic object is used without a null check. A
// juce::var shares that object by reference, so the property shows in every copy of the var.
void set (juce::var& object, const char* key, const juce::var& value)
{
    object.getDynamicObject()->setProperty (juce::Identifier (key), value);
}

/** The stem a performed note's kind plays on: 0 chords, 1 bass, 2 top line. */
int stemOfKind (int kind)
{
    // This numbering is one below that of stemIdx and of the MIDI channels, where chords are 1,
    // because stemIdx uses 0 for all stems.
    return kind == kindBass ? 1 : (kind == kindTopline ? 2 : 0);
}

/** A slot read from one element of a saved "chords" array. */
ChordSlot slotFromJson (const juce::var& c, int position)
{
    // Each field has its own default, so a partly filled element still gives a usable slot. The
    // position serves as the slot number and places a chord without a start beat: position 3
    // starts at beat 12.
    ChordSlot s;
    s.slotIndex = position;
    // Pitch classes wrap while the quality index below is clamped: a root of -1 becomes 11, but a
    // quality of 25 becomes 19.
    s.rootPc = normalisePc (intOf (c, "rootPc").value_or (0));
    // The root is the default, so a chord saved without a bass does not turn into a slash chord.
    s.bassPc = normalisePc (intOf (c, "bassPc").value_or (s.rootPc));
    s.qualityIdx = std::clamp (intOf (c, "qualityIdx").value_or (0), 0, numChordQualities - 1);
    s.scaleDegree = intOf (c, "scaleDegree").value_or (0);
    s.borrowed = boolOf (c, "borrowed").value_or (false);
    // Inside the longest loop, so a hostile length cannot make the renderer run away.
    s.startBeat = std::clamp (numberOf (c, "startBeat").value_or (position * 4.0), 0.0, LumoHarmonyNode::maxLoopBeats);
    s.durationBeats = std::clamp (numberOf (c, "durationBeats").value_or (4.0), 0.5, LumoHarmonyNode::maxLoopBeats);
    s.locked = boolOf (c, "locked").value_or (false);
    s.passing = boolOf (c, "passing").value_or (false);
    s.anticipated = boolOf (c, "anticipated").value_or (false);

    // Only "voiced" is read back; the plain "notes" list that getStateJson also writes is ignored.
    // A slot that ends up without notes is noticed by restoreState, which then runs the voicing.
    if (const auto* voiced = valueOf (c, "voiced"); voiced != nullptr && voiced->isArray())
        for (const auto& v : *voiced->getArray())
            if (isJsonObject (v))
            {
                SlotNote n;
                n.n = std::clamp (intOf (v, "n").value_or (0), lowestPlayedNote, highestPlayedNote);
                n.v = std::clamp (intOf (v, "v").value_or (90), 1, 127);
                n.o = numberOf (v, "o").value_or (0.0);
                n.b = boolOf (v, "b").value_or (false);
                s.notes.push_back (n);
            }
    return s;
}
} // namespace

//==============================================================================
juce::AudioProcessor::BusesProperties LumoHarmonyNode::stereoOutput()
{
    // A stereo output and no input. The audio stays silent, since processBlock clears it and adds
    // only MIDI; HarmonyStemFilterNode uses the same layout.
    return BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

// Generating here means a snapshot already exists when the first block is processed. The context
// may be null: the tempo then falls back to defaultTempo, and nothing is published to it.
LumoHarmonyNode::LumoHarmonyNode (TransportContext* ctx) : PlainProcessor (stereoOutput()), context (ctx)
{
    generate (false);
}

LumoHarmonyNode::~LumoHarmonyNode() = default;

void LumoHarmonyNode::prepareToPlay (double rate, int)
{
    sampleRate.store (rate > 0.0 ? rate : 48000.0);
}

// Guards only against a missing context and a tempo that is not finite. The range is left to the
// users of the value: processBlock raises it to at least 40, and the humanizer clamps it to
// 40..240.
double LumoHarmonyNode::transportTempo() const noexcept
{
    const double bpm = context != nullptr ? context->bpm.load() : defaultTempo;
    return std::isfinite (bpm) ? bpm : defaultTempo;
}

// Copying a shared_ptr while another thread swaps it is a data race, hence the flag around the
// copy. The returned reference keeps its snapshot alive even if a newer one is published
// meanwhile.
std::shared_ptr<const LumoHarmonyNode::Snapshot> LumoHarmonyNode::currentSnapshot()
{
    const SpinFlagScope hold (snapshotLock);
    return snapshot;
}

//== Publication (message thread, `lock` held) =======================================================
void LumoHarmonyNode::publishSnapshot()
{
    performance.keyPc = settings.keyPc;
    performance.scaleIdx = settings.scaleIdx;
    performance.moodIdx = settings.moodIdx;
    performance.lengthBars = settings.lengthBars;
    performance.bpm = transportTempo();

    // The new snapshot is filled before anyone else can see it, so this long part needs no spin
    // flag. Once swapped in, it is reached only through a pointer to const.
    auto next = std::make_shared<Snapshot>();
    next->slots = progression;
    next->performedNotes = renderPerformance (progression, performance);
    // Shaping changes the rendered notes in place and therefore has to follow renderPerformance.
    applySpiceShaping (next->performedNotes, progression, settings.spice, performance.octaveShift);
    next->loopBeats = std::max (settings.lengthBars, 1) * 4.0;
    next->stemIdx = performance.stemIdx;
    next->autoCycle = performance.autoCycle;
    next->muted = performance.muted;
    currentStem.store (performance.stemIdx);

    const bool flats = keyUsesFlats (settings.keyPc, settings.scaleIdx, settings.moodIdx);
    next->chords.reserve (progression.size());
    for (const auto& slot : progression)
        next->chords.push_back (chordDescForSlot (slot, flats));

    // Only the pointer swap happens under the flag, which keeps the time in which the audio
    // thread's tryLock can fail very short. The previous snapshot leaves in `old` and is released
    // after the flag is free.
    std::shared_ptr<const Snapshot> old = std::move (next);
    {
        const SpinFlagScope hold (snapshotLock);
        std::swap (snapshot, old);
    }
    retireSnapshot (std::move (old));
}

// A use count of 1 cannot rise again, because a retired snapshot is no longer reachable from
// anywhere else. The sweep runs before the new entry is added, so a snapshot the audio thread
// releases later stays listed until a following publication.
void LumoHarmonyNode::retireSnapshot (std::shared_ptr<const Snapshot> old)
{
    // The audio thread may still hold a snapshot it took before the swap; keeping our reference
    // until it lets go means the last release, and so the free, happens here.
    retiredSnapshots.erase (std::remove_if (retiredSnapshots.begin(), retiredSnapshots.end(),
                                            [] (const auto& s) { return s.use_count() == 1; }),
                            retiredSnapshots.end());
    // With no other holder the snapshot is not listed at all and is freed when the parameter goes
    // out of scope.
    if (old != nullptr && old.use_count() > 1)
        retiredSnapshots.push_back (std::move (old));
}

void LumoHarmonyNode::writeChordToContext (const ChordDesc& chord) noexcept
{
    if (context == nullptr)
        return;
    // At most eight intervals are written. An empty list still reports one note, and the second
    // loop condition then keeps the empty vector from being read.
    const int count = std::clamp (static_cast<int> (chord.intervals.size()), 1, 8);
    context->chordRootNote.store (chord.rootNote);
    context->chordNoteCount.store (count);
    for (int i = 0; i < count && i < static_cast<int> (chord.intervals.size()); ++i)
        context->chordInterval[static_cast<size_t> (i)].store (chord.intervals[static_cast<size_t> (i)]);
}

// Expects `lock` to be held, as it reads the settings and the progression. Key and scale go out
// even when there are no chords; the chord part needs at least one slot and takes the nearest one
// for an index outside the list.
void LumoHarmonyNode::publishHarmonyContext (int slot)
{
    if (context == nullptr)
        return;
    const int key = normalisePc (settings.keyPc);
    context->keyPc.store (key);
    const auto pcs = scalePitchClasses (key, settings.scaleIdx, settings.moodIdx);
    for (size_t i = 0; i < pcs.size(); ++i)
        context->scalePcs[i].store (normalisePc (pcs[i]));
    if (progression.empty())
        return;

    const int index = std::clamp (slot, 0, static_cast<int> (progression.size()) - 1);
    const bool flats = keyUsesFlats (key, settings.scaleIdx, settings.moodIdx);
    writeChordToContext (chordDescForSlot (progression[static_cast<size_t> (index)], flats));
}

void LumoHarmonyNode::queueSlotAudition (int slot)
{
    if (slot < 0 || slot >= static_cast<int> (progression.size()))
        return;
    // The context gets the chord before the strum is queued, so readers of the context already
    // have the harmony that is about to sound.
    publishHarmonyContext (slot);

    std::vector<AuditionNote> notes;
    const auto& voiced = progression[static_cast<size_t> (slot)].notes;
    notes.reserve (voiced.size());
    // Each note starts 12 ms after the one before, so the third waits 24 ms. The octave shift is
    // added here, because the slot's own notes are stored without it; the audio thread does the
    // range clamping.
    for (size_t k = 0; k < voiced.size(); ++k)
        notes.push_back ({voiced[k].n + 12 * performance.octaveShift, voiced[k].v, auditionStrumSeconds * (double) k});
    {
        const SpinFlagScope hold (auditionLock);
        // The swap replaces an audition that has not been played yet instead of adding to it: of
        // two quick requests before a block, only the second sounds.
        auditionQueue.swap (notes);
    }
    // The replaced queue is freed here, on the message thread.
}

//== Editing (message thread) ========================================================================
void LumoHarmonyNode::generate (bool keepLocked)
{
    const juce::ScopedLock sl (lock);
    settings.bpm = transportTempo();
    // Seed 0 makes deriveSeed fetch a fresh seed for each generator, so pressing generate again
    // gives a different result.
    settings.seed = 0;

    // Without keepLocked an empty list goes to buildSlotTimeline, so nothing of the old
    // progression can carry over.
    Progression previous;
    if (keepLocked)
        previous = progression;
    else
        for (auto& slot : progression)
            slot.locked = false;

    progression = buildSlotTimeline (previous, settings);
    generateProgression (progression, settings);
    voiceProgression (progression, settings.spread);
    // The humanizer writes velocities and offsets onto notes that exist and skips slots without
    // any, so it has to come after the voicing.
    humanizeProgression (progression, settings);
    publishSnapshot();
    publishHarmonyContext (0);
}

void LumoHarmonyNode::auditionSlot (int slot)
{
    const juce::ScopedLock sl (lock);
    if (slot < 0 || slot >= static_cast<int> (progression.size()))
        return;
    // While the loop is playing, the next processed block sets this back to the slot under the
    // playhead.
    activeSlot.store (slot);
    queueSlotAudition (slot);
}

void LumoHarmonyNode::deleteSlot (int slot)
{
    const juce::ScopedLock sl (lock);
    const int count = static_cast<int> (progression.size());
    // The last remaining slot cannot be deleted, so the neighbour lookups below always find one.
    if (count < 2 || slot < 0 || slot >= count)
        return;

    // A neighbour takes over the freed time, so the deletion leaves no hole in the loop. Lengths
    // 4, 4, 8 become 8, 8 when the middle slot goes. The first slot has no predecessor, so its
    // successor moves back to the old start and grows instead.
    const double freed = progression[static_cast<size_t> (slot)].durationBeats;
    if (slot == 0)
    {
        progression[1].startBeat = progression[0].startBeat;
        progression[1].durationBeats += freed;
    }
    else
    {
        progression[static_cast<size_t> (slot - 1)].durationBeats += freed;
    }
    progression.erase (progression.begin() + slot);
    for (size_t i = 0; i < progression.size(); ++i)
        progression[i].slotIndex = static_cast<int32_t> (i);

    voiceProgression (progression, settings.spread);
    humanizeProgression (progression, settings);
    publishSnapshot();
    // The slot before the deleted one becomes active. Deleting slot 3 of four selects slot 2, and
    // deleting slot 0 selects the new slot 0.
    activeSlot.store (std::min (static_cast<int> (progression.size()) - 1, std::max (slot - 1, 0)));
    publishHarmonyContext (activeSlot.load());
}

void LumoHarmonyNode::editSlot (int slot, int rootPc, int qualityIdx, int bassPc)
{
    const juce::ScopedLock sl (lock);
    if (slot < 0 || slot >= static_cast<int> (progression.size()))
        return;

    // A lock does not stop a direct edit; locked slots change here like any others.
    auto& s = progression[static_cast<size_t> (slot)];
    s.rootPc = normalisePc (rootPc);
    // A negative bass means "same as the root". The remainder is enough for the rest, since it is
    // not negative: 14 gives 2.
    s.bassPc = bassPc < 0 ? s.rootPc : bassPc % 12;
    s.qualityIdx = std::clamp (qualityIdx, 0, numChordQualities - 1);

    voiceProgression (progression, settings.spread);
    humanizeProgression (progression, settings);
    publishSnapshot();
    // Queued last, because the audition reads the slot's notes and must find the newly voiced
    // ones.
    queueSlotAudition (slot);
}

void LumoHarmonyNode::setPerformanceParams (float spice, float spread, float motion, float feel, bool muted)
{
    const juce::ScopedTryLock sl (lock);
    if (!sl.isLocked())
        return; // a generation is running; the next knob update brings the values again

    bool changed = false;
    bool spreadChanged = false;
    // The comparison is with the stored value, not with the last one received, so slow movement
    // still adds up. From 0.500, a knob at 0.506 is ignored, but at 0.512 it is taken.
    if (std::abs (spice - settings.spice) > 0.01f)
        settings.spice = spice, changed = true;
    if (std::abs (spread - settings.spread) > 0.015f)
        settings.spread = spread, changed = spreadChanged = true;
    if (std::abs (motion - performance.motion) > 0.01f)
        performance.motion = motion, changed = true;
    if (std::abs (feel - performance.feel) > 0.01f)
        performance.feel = feel, changed = true;
    if (muted != performance.muted)
        performance.muted = muted, changed = true;
    if (!changed)
        return;

    // Only spread alters the voicings. The other knobs take effect when publishSnapshot renders
    // again, so the chord notes and their velocities stay as they are.
    if (spreadChanged && !progression.empty())
    {
        voiceProgression (progression, settings.spread);
        humanizeProgression (progression, settings);
    }
    publishSnapshot();
}

void LumoHarmonyNode::updateConfig (const juce::var& config, bool regenerate)
{
    const juce::ScopedLock sl (lock);
    if (!isJsonObject (config))
        return;

    // Two levels of change are tracked: structural ones need new chords, a revoice keeps the
    // chords and redoes their notes. Anything else is picked up by the rendering in
    // publishSnapshot, which runs in every case.
    bool structural = false;
    bool revoice = false;
    const auto structuralInt = [&] (const char* key, int32_t& target, int lo, int hi)
    {
        if (const auto v = intOf (config, key))
        {
            const int value = std::clamp (*v, lo, hi);
            // Compared after clamping, so an out-of-range value that lands on the stored one is no
            // change: keyPc 14 with 11 stored leaves the chords alone. The flag accumulates over
            // all the keys.
            structural |= value != target;
            target = value;
        }
    };
    const auto storedInt = [&] (const char* key, int32_t& target, int lo, int hi)
    {
        if (const auto v = intOf (config, key))
            target = std::clamp (*v, lo, hi);
    };
    const auto storedFloat = [&] (const char* key, float& target)
    {
        if (const auto v = numberOf (config, key))
            target = static_cast<float> (std::clamp (*v, 0.0, 1.0));
    };
    const auto storedBool = [&] (const char* key, bool& target)
    {
        if (const auto v = boolOf (config, key))
            target = *v;
    };

    structuralInt ("keyPc", settings.keyPc, 0, 11);
    structuralInt ("scaleIdx", settings.scaleIdx, 0, 5);
    structuralInt ("moodIdx", settings.moodIdx, 0, 11);
    structuralInt ("phrasingIdx", settings.phrasingIdx, 0, 3);
    structuralInt ("lengthBars", settings.lengthBars, 1, 16);
    // Sets no flag: publishSnapshot hands the new value to applySpiceShaping without new chords
    // being generated.
    storedFloat ("spice", settings.spice);
    if (const auto v = numberOf (config, "spread"))
    {
        const auto spread = static_cast<float> (std::clamp (*v, 0.0, 1.0));
        // Steps up to 0.004 are dropped, so the small rounding differences of a value sent back
        // unchanged do not cause a revoicing.
        if (std::abs (spread - settings.spread) > 0.004f)
        {
            settings.spread = spread;
            revoice = true;
        }
    }
    storedInt ("playStyleIdx", performance.playStyleIdx, 0, 5);
    storedInt ("arpPatternIdx", performance.arpPatternIdx, 0, 6);
    storedInt ("bassStyleIdx", performance.bassStyleIdx, 0, 3);
    storedInt ("toplineIdx", performance.toplineIdx, 0, 3);
    storedInt ("energyArcIdx", performance.energyArcIdx, 0, 4);
    storedInt ("stemIdx", performance.stemIdx, 0, 3);
    storedFloat ("motion", performance.motion);
    storedFloat ("feel", performance.feel);
    storedInt ("octaveShift", performance.octaveShift, -2, 2);
    storedBool ("autoCycle", performance.autoCycle);
    storedBool ("muted", performance.muted);

    settings.bpm = transportTempo();
    // A structural change comes first because its chain already includes the voicing. With
    // regenerate false the new settings are stored but existing chords stay, which restoreState
    // relies on. The last branch fills an empty progression whatever the flags say.
    if (structural && regenerate)
    {
        progression = buildSlotTimeline (progression, settings);
        generateProgression (progression, settings);
        voiceProgression (progression, settings.spread);
        humanizeProgression (progression, settings);
    }
    else if (revoice && !progression.empty())
    {
        voiceProgression (progression, settings.spread);
        humanizeProgression (progression, settings);
    }
    else if (progression.empty())
    {
        progression = buildSlotTimeline ({}, settings);
        generateProgression (progression, settings);
        voiceProgression (progression, settings.spread);
        humanizeProgression (progression, settings);
    }
    publishSnapshot();
    // The active slot may lie beyond a progression that has become shorter. The inner max keeps
    // the upper bound at 0 for an empty list, since std::clamp needs ordered bounds.
    publishHarmonyContext (std::clamp (activeSlot.load(), 0, std::max (static_cast<int> (progression.size()) - 1, 0)));
}

void LumoHarmonyNode::restoreState (const juce::var& state)
{
    const juce::ScopedLock sl (lock);
    if (!isJsonObject (state))
        return;

    // Stored before updateConfig, whose publication already renders with it.
    if (const auto seed = seedOf (state, "perfSeed"))
        performance.perfSeed = *seed;
    // updateConfig takes `lock` again; that works because a juce::CriticalSection may be
    // re-entered by the thread that holds it. Passing false keeps a restored key or mood from
    // generating chords over an existing progression.
    updateConfig (state, false);

    const auto* chords = valueOf (state, "chords");
    if (chords == nullptr || !chords->isArray() || chords->getArray()->isEmpty())
        return; // the progression from before stays, with the restored settings

    progression.clear();
    int position = 0;
    for (const auto& c : *chords->getArray())
    {
        if (isJsonObject (c))
            progression.push_back (slotFromJson (c, position));
        // Counts skipped elements too, so a chord without a start beat keeps the place it had in
        // the array: index 2 still starts at beat 8 when index 1 was unusable.
        ++position;
    }

    if (progression.empty())
    {
        // Nothing restorable: play nothing rather than the progression the state replaced.
        publishSnapshot();
        return;
    }

    // Skipped elements would leave gaps; the model numbers slots by their place in the list.
    for (size_t i = 0; i < progression.size(); ++i)
        progression[i].slotIndex = static_cast<int32_t> (i);

    const bool anyUnvoiced =
        std::any_of (progression.begin(), progression.end(), [] (const ChordSlot& s) { return s.notes.empty(); });
    // One slot without notes sends the whole progression through both steps, and the humanizer
    // then rewrites saved velocities and offsets as well. A fully voiced state keeps its exact
    // performance values.
    if (anyUnvoiced)
    {
        voiceProgression (progression, settings.spread);
        humanizeProgression (progression, settings);
    }

    const int last = static_cast<int> (progression.size()) - 1;
    const auto saved = intOf (state, "activeSlot");
    // A missing or negative index selects the first slot, and one past the end selects the last.
    activeSlot.store (saved.has_value() && *saved >= 0 ? std::min (*saved, last) : 0);
    publishSnapshot();
    publishHarmonyContext (activeSlot.load());
}

//== Reading the state (message thread) ==============================================================
juce::var LumoHarmonyNode::getStateJson()
{
    const juce::ScopedLock sl (lock);
    // Publication also needs `lock`, so the snapshot taken here belongs to the same edit as the
    // settings and slots read below.
    const auto snap = currentSnapshot(); // held until the object is complete

    auto state = newObject();
    set (state, "keyPc", settings.keyPc);
    set (state, "scaleIdx", settings.scaleIdx);
    set (state, "moodIdx", settings.moodIdx);
    set (state, "phrasingIdx", settings.phrasingIdx);
    set (state, "lengthBars", settings.lengthBars);
    set (state, "spice", static_cast<double> (settings.spice));
    set (state, "spread", static_cast<double> (settings.spread));
    set (state, "playStyleIdx", performance.playStyleIdx);
    set (state, "arpPatternIdx", performance.arpPatternIdx);
    set (state, "bassStyleIdx", performance.bassStyleIdx);
    set (state, "toplineIdx", performance.toplineIdx);
    set (state, "energyArcIdx", performance.energyArcIdx);
    set (state, "stemIdx", performance.stemIdx);
    set (state, "motion", static_cast<double> (performance.motion));
    set (state, "feel", static_cast<double> (performance.feel));
    set (state, "octaveShift", performance.octaveShift);
    // Written as 64 bits because seeds above 2147483647 do not fit a signed 32-bit var. seedOf
    // takes it back to 32 bits.
    set (state, "perfSeed", static_cast<juce::int64> (performance.perfSeed));
    set (state, "autoCycle", performance.autoCycle);
    set (state, "muted", performance.muted);
    set (state, "activeSlot", activeSlot.load());
    // Playhead, scale notes, chord names, total beats and performed notes are for whoever displays
    // the state; restoreState does not read them and derives its own.
    set (state, "playhead", static_cast<double> (playhead.load()));

    juce::Array<juce::var> scale;
    for (int pc : scalePitchClasses (settings.keyPc, settings.scaleIdx, settings.moodIdx))
        scale.add (pc);
    set (state, "scalePcs", scale);

    const bool flats = keyUsesFlats (settings.keyPc, settings.scaleIdx, settings.moodIdx);
    juce::Array<juce::var> chords;
    for (const auto& s : progression)
    {
        auto c = newObject();
        set (c, "slotIndex", s.slotIndex);
        set (c, "rootPc", s.rootPc);
        set (c, "bassPc", s.bassPc);
        set (c, "qualityIdx", s.qualityIdx);
        set (c, "scaleDegree", s.scaleDegree);
        set (c, "borrowed", s.borrowed);
        set (c, "name", chordSymbol (s, flats));
        set (c, "startBeat", s.startBeat);
        set (c, "durationBeats", s.durationBeats);
        set (c, "locked", s.locked);
        set (c, "passing", s.passing);
        set (c, "anticipated", s.anticipated);
        // The same notes in two forms: bare numbers for simple readers, and full records with
        // velocity, offset and bass flag, from which slotFromJson can rebuild the voicing.
        juce::Array<juce::var> notes, voiced;
        for (const auto& n : s.notes)
        {
            notes.add (n.n);
            auto v = newObject();
            set (v, "n", n.n);
            set (v, "v", n.v);
            set (v, "o", n.o);
            set (v, "b", n.b);
            voiced.add (v);
        }
        set (c, "notes", notes);
        set (c, "voiced", voiced);
        chords.add (c);
    }
    set (state, "chords", chords);
    // The fallback uses the same formula as publishSnapshot, so 4 bars give 16 beats either way.
    set (state, "totalBeats", snap != nullptr ? snap->loopBeats : std::max (settings.lengthBars, 1) * 4.0);

    juce::Array<juce::var> performed;
    if (snap != nullptr)
        for (const auto& p : snap->performedNotes)
        {
            auto o = newObject();
            set (o, "s", p.slot);
            set (o, "st", p.start);
            set (o, "du", p.duration);
            set (o, "n", p.n);
            set (o, "v", p.v);
            set (o, "k", stemOfKind (p.kind));
            performed.add (o);
        }
    set (state, "performedNotes", performed);
    return state;
}

// Reads atomics only and takes no lock, so it can be polled while a generation is running. The
// values may come from neighbouring blocks.
juce::var LumoHarmonyNode::getUiStateJson() const
{
    auto ui = newObject();
    set (ui, "activeSlot", activeSlot.load());
    set (ui, "playhead", static_cast<double> (playhead.load()));
    set (ui, "beat", beat.load());
    juce::Array<juce::var> notes;
    for (int n = lowestPlayedNote; n <= highestPlayedNote; ++n)
        if (const int kind = activeNoteKinds[static_cast<size_t> (n)].load(); kind != 0)
        {
            auto o = newObject();
            set (o, "n", n);
            // Stored kinds run from 1 to 3 with 0 for silence. Subtracting 1 gives the numbering
            // of stemOfKind, the same "k" as in the performed notes.
            set (o, "k", kind - 1);
            notes.add (o);
        }
    set (ui, "activeNotes", notes);
    return ui;
}

//== Playback (audio thread) =========================================================================
void LumoHarmonyNode::updateNoteKind (int note) noexcept
{
    const auto n = static_cast<size_t> (note);
    // One note number can be held on several channels at once but shows a single kind: top line
    // wins over bass, and bass over chords.
    const uint8_t kind = holdCounters[2][n] > 0 ? 3 : holdCounters[1][n] > 0 ? 2 : holdCounters[0][n] > 0 ? 1 : 0;
    activeNoteKinds[n].store (kind);
}

void LumoHarmonyNode::silenceAll (juce::MidiBuffer& midi) noexcept
{
    // Note-offs go only to notes whose counter is still running. processBlock calls this after its
    // own note-off pass, so notes that have just ended get no second one.
    for (int ch = 0; ch < 3; ++ch)
        for (int note = 0; note < 128; ++note)
            if (auto& held = holdCounters[static_cast<size_t> (ch)][static_cast<size_t> (note)]; held > 0)
            {
                midi.addEvent (juce::MidiMessage::noteOff (ch + 1, note), 0);
                held = 0;
            }
    for (auto& kind : activeNoteKinds)
        kind.store (0);
    loopPosition = 0.0;
    beat.store (0.0);
    playhead.store (0.0f);
    // Makes the next playing block count as a fresh start, which reads the loop position from the
    // transport again.
    wasPlaying = false;
}

// Plays the notes that start in [segStart, segEnd), a half-open range, so a note exactly on the
// border of two blocks sounds once. offsetBeats is the part of the block that lies before the
// segment; it is not zero only for the piece after a loop wrap. bps is beats per sample, so
// dividing by it turns beats into samples.
void LumoHarmonyNode::scheduleNotes (const Snapshot& snap, double segStart, double segEnd, double offsetBeats,
                                     double bps, int ns, juce::MidiBuffer& midi) noexcept
{
    const int lastSample = std::max (ns - 1, 0);
    for (const auto& p : snap.performedNotes)
    {
        const int channel = p.kind == kindBass ? 2 : (p.kind == kindTopline ? 3 : 1);
        // Notes shifted ahead of the loop start play at 0, and those past its end wrap: 16.5 in a
        // 16-beat loop plays at 0.5.
        double st = std::max (p.start, 0.0);
        if (st >= snap.loopBeats)
            st = std::fmod (st, snap.loopBeats);
        if (!(segStart <= st && st < segEnd))
            continue;

        const int note = std::clamp (p.n, lowestPlayedNote, highestPlayedNote);
        const int offset = std::clamp (static_cast<int> ((st - segStart + offsetBeats) / bps), 0, lastSample);
        auto& held = holdCounters[static_cast<size_t> (channel - 1)][static_cast<size_t> (note)];
        // Sent before the note-on at the same sample. MidiBuffer keeps the insertion order of
        // simultaneous events, so the old note ends before the new one begins.
        if (held > 0)
            midi.addEvent (juce::MidiMessage::noteOff (channel, note), offset); // retrigger
        midi.addEvent (juce::MidiMessage::noteOn (channel, note, static_cast<juce::uint8> (std::clamp (p.v, 16, 127))),
                       offset);

        const int stop = offset + std::max (static_cast<int> (p.duration / bps), minimumNoteSamples);
        if (stop < ns)
        {
            midi.addEvent (juce::MidiMessage::noteOff (channel, note), stop);
            held = 0;
        }
        else
        {
            held = stop - ns;
        }
        updateNoteKind (note);
    }
}

void LumoHarmonyNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const int ns = buffer.getNumSamples();
    // The max keeps the clamp bounds ordered for a block of zero samples.
    const int lastSample = std::max (ns - 1, 0);
    buffer.clear();
    // Incoming MIDI is discarded; the node passes on only what it creates.
    midi.clear();

    const double rate = sampleRate.load();
    const double tempo = std::max (transportTempo(), 40.0);
    // Beats per sample: 120 BPM at 48000 Hz gives 2 / 48000. The floors on tempo and rate keep it
    // above zero, which matters because scheduleNotes divides by it.
    const double bps = tempo / 60.0 / std::max (rate, 8000.0);

    // 1. Auditions: a new strum cuts everything held first.
    if (auditionLock.tryLock())
    {
        if (!auditionQueue.empty())
        {
            for (int ch = 0; ch < 3; ++ch)
                for (int note = 0; note < 128; ++note)
                    if (auto& held = holdCounters[static_cast<size_t> (ch)][static_cast<size_t> (note)]; held > 0)
                    {
                        midi.addEvent (juce::MidiMessage::noteOff (ch + 1, note), 0);
                        held = 0;
                        activeNoteKinds[static_cast<size_t> (note)].store (0);
                    }
            // At 48000 Hz and 120 BPM this is 48000 x 0.5 x 1.25 = 30000 samples.
            const int length =
                std::max (static_cast<int> (rate * (60.0 / tempo) * auditionBeats), minimumAuditionSamples);
            for (const auto& a : auditionQueue)
            {
                const int note = std::clamp (a.note, lowestAuditionNote, highestPlayedNote);
                // The whole strum goes out in this block, because the queue is emptied below. At
                // 48000 Hz the second note is due at sample 576; in a block of 512 it is placed on
                // sample 511.
                const int offset = std::clamp (static_cast<int> (rate * a.delay), 0, lastSample);
                const auto velocity = static_cast<juce::uint8> (std::clamp (a.velocity, 20, 127));
                midi.addEvent (juce::MidiMessage::noteOn (1, note, velocity), offset);
                // Counted from the start of this block, as the note-off pass below still runs over
                // it in the same call. scheduleNotes runs after that pass and so stores what
                // remains after the block.
                holdCounters[0][static_cast<size_t> (note)] = offset + length;
                updateNoteKind (note);
            }
            auditionQueue.clear(); // keeps its storage; the message thread frees it on the next swap
        }
        auditionLock.unlock();
    }

    // 2. Note-offs that fall due in this block. Most blocks of a patch that plays no harmony hold
    // no note: one pass the compiler runs several counters at a time tells, before the note-by-note one.
    const int32_t* const counters = holdCounters[0].data();
    int32_t heldNotes = 0;
    for (size_t i = 0; i < holdCounters.size() * holdCounters[0].size(); ++i)
        heldNotes += counters[i] > 0 ? 1 : 0;
    for (int ch = 0; ch < (heldNotes > 0 ? 3 : 0); ++ch)
        for (int note = 0; note < 128; ++note)
        {
            auto& held = holdCounters[static_cast<size_t> (ch)][static_cast<size_t> (note)];
            if (held <= 0)
                continue;
            // With 512 samples per block, a counter of 600 goes down to 88, and the following
            // block then ends the note at sample 87.
            if (held > ns)
            {
                held -= ns;
                continue;
            }
            midi.addEvent (juce::MidiMessage::noteOff (ch + 1, note), std::min (lastSample, held - 1));
            held = 0;
            updateNoteKind (note);
        }

    // 3. The snapshot, if the message thread is not swapping it right now.
    std::shared_ptr<const Snapshot> snap;
    // The copy raises the use count, so the message thread cannot free the snapshot while this
    // block reads it, even if a new one is swapped in right after.
    if (snapshotLock.tryLock())
    {
        snap = snapshot;
        snapshotLock.unlock();
    }

    // Auditions need no transport: without a context they have already been started and ended
    // above, and only the loop is left out.
    if (context == nullptr)
        return;

    // 4. A transport restart silences and rewinds in any state.
    if (const int resets = context->resetCounter.load(); resets != lastResetCounter)
    {
        // A test for inequality treats several resets between two blocks as one. The silencing
        // also clears wasPlaying, so a running transport is followed from its new beat in this
        // same block.
        lastResetCounter = resets;
        silenceAll (midi);
    }

    // 5. Nothing to play: a stop silences; otherwise held notes end through their counters.
    const bool playing = context->playing.load();
    if (!playing || snap == nullptr || snap->muted || !snap->autoCycle || snap->loopBeats <= 0.0)
    {
        if (wasPlaying && !playing)
            silenceAll (midi);
        wasPlaying = playing;
        return;
    }

    // 6. The loop: follows the transport's beat when playback starts, then runs on its own clock.
    const double loopBeats = snap->loopBeats;
    if (!wasPlaying)
    {
        const double start = context->beatPosition.load();
        // Beat 18 of the transport is position 2 in a 16-beat loop. Negative and non-finite beats
        // start at 0.
        loopPosition = std::fmod (std::isfinite (start) ? std::max (start, 0.0) : 0.0, loopBeats);
    }
    wasPlaying = true;
    const double end = loopPosition + ns * bps;
    if (end < loopBeats)
    {
        scheduleNotes (*snap, loopPosition, end, 0.0, bps, ns, midi);
        loopPosition = end;
    }
    else
    {
        scheduleNotes (*snap, loopPosition, loopBeats, 0.0, bps, ns, midi);
        // The part after the wrap. In a 16-beat loop at 15.9 with a block of 0.2 beats, the first
        // call covers 15.9 to 16 and this one 0 to 0.1, moved 0.1 beats into the block.
        scheduleNotes (*snap, 0.0, end - loopBeats, loopBeats - loopPosition, bps, ns, midi);
        loopPosition = std::fmod (end - loopBeats, loopBeats);
    }

    beat.store (loopPosition);
    playhead.store (static_cast<float> (std::clamp (loopPosition / loopBeats, 0.0, 1.0)));

    // 7. The slot under the playhead; its chord goes to the context when it changes.
    int current = 0;
    // Uses the position reached at the end of this block. When no slot covers it, as in a gap,
    // slot 0 counts as the current one.
    for (size_t i = 0; i < snap->slots.size(); ++i)
    {
        const auto& s = snap->slots[i];
        if (s.startBeat <= loopPosition && loopPosition < s.startBeat + s.durationBeats)
        {
            current = static_cast<int> (i);
            break;
        }
    }
    // The exchange limits the context write to real changes. Since auditionSlot also stores
    // activeSlot, the difference shows here and the playing chord returns to the context. The size
    // check covers an empty progression, where current is 0 but there is no chord.
    if (activeSlot.exchange (current) != current && current < static_cast<int> (snap->chords.size()))
        writeChordToContext (snap->chords[static_cast<size_t> (current)]);
    // The snapshot reference is dropped here; the message thread still holds one, so nothing is freed.
}

//==============================================================================
HarmonyStemFilterNode::HarmonyStemFilterNode (LumoHarmonyNode* harmony, int stemIndex)
    : PlainProcessor (LumoHarmonyNode::stereoOutput()), harmonyNode (harmony), stem (juce::jlimit (0, 3, stemIndex))
{
    // Reserves storage up front so that filling the buffer in processBlock does not normally
    // allocate.
    filtered.ensureSize (16384);
}

void HarmonyStemFilterNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    buffer.clear();
    if (midi.isEmpty())
        return;

    // A fixed stem of 1 to 3 wins; 0 follows the generator's own setting, or lets everything
    // through without a generator. The numbers can be compared with channels directly, because
    // scheduleNotes puts chords, bass and top line on 1, 2 and 3.
    const int wanted = stem > 0 ? stem : (harmonyNode != nullptr ? harmonyNode->getStemSetting() : 0);
    filtered.clear();
    for (const auto meta : midi)
    {
        auto message = meta.getMessage();
        const int channel = message.getChannel(); // 0 for system messages
        // A chosen stem also drops system messages, whose channel is 0. With 0 wanted they pass
        // unchanged.
        if (wanted != 0 && channel != wanted)
            continue;
        // The channel has served its purpose once the stem is picked, so what follows receives any
        // stem on the same channel.
        if (channel > 0)
            message.setChannel (1);
        filtered.addEvent (message, meta.samplePosition);
    }
    // The kept events are no larger than the incoming ones, so the copy back fits without growing.
    midi.clear();
    // A negative length means no end limit, so all kept events are copied at their original
    // positions.
    midi.addEvents (filtered, 0, -1, 0);
}

} // namespace tolva::kavel
