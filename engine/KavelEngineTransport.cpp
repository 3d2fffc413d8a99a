// Transport, chord, act fade, host patch state and the harmony operations. Message thread.
#include "engine/KavelEngine.h"

#include "harmony/LumoHarmonyNode.h"

#include <cmath>

namespace tolva::kavel
{

// Starts and stops the transport, publishes tempo and chord through atomics, keeps the host's
// patch text under a lock and runs the harmony operations. Tempo and chord are limited before they
// are stored, so readers of the atomics get values in range. Harmony calls go through one helper
// that finds no node, or runs a step and returns the state after it. Steps that edit the
// progression here hold the node's lock and publish a snapshot before releasing it.
void KavelEngine::setPlaying (bool play)
{
    if (play)
    {
        // A second start while playing is ignored, so it cannot throw the position back.
        if (transport.playing.load())
            return;
        playHead.rewind();
        transport.resetCounter.fetch_add (1);
        // Set last, so whoever sees playing turn true also sees the raised reset counter.
        transport.playing.store (true);
        return;
    }

    // exchange returns the old value, so only a real stop rewinds; a repeated one does nothing.
    if (transport.playing.exchange (false))
        playHead.rewind();
}

void KavelEngine::setBpm (double bpm)
{
    // A tempo that is no number would turn every position into one.
    if (!std::isfinite (bpm))
        return;
    // Requests outside 45..165 are held at the nearer end: 200 becomes 165.
    transport.bpm.store (juce::jlimit (45.0, 165.0, bpm));
}

void KavelEngine::setChord (const ChordDesc& chord)
{
    // The full chord is kept here for auditionPluginChord, while the transport holds at most eight
    // intervals.
    currentChord = chord;
    transport.chordRootNote.store (chord.rootNote);
    const int count = std::min ((int) chord.intervals.size(), 8);
    // The published count stays within 1..8: ten intervals give 8, an empty chord gives 1.
    transport.chordNoteCount.store (std::max (count, 1));
    for (int i = 0; i < count; ++i)
        transport.chordInterval[(size_t) i].store (chord.intervals[(size_t) i]);
}

void KavelEngine::setMasterActFade (float level, float fadeMs)
{
    graphBuilder.setMasterActFade (level, fadeMs);
}

void KavelEngine::setHostPatchState (const juce::String& text)
{
    const juce::ScopedLock sl (hostPatchLock);
    hostPatchState = text;
}

// Replaces the text only if it is still what the caller last read. Comparing and writing under one
// lock means a change made in between is kept and reported as false.
bool KavelEngine::replaceHostPatchState (const juce::String& expected, const juce::String& text)
{
    const juce::ScopedLock sl (hostPatchLock);
    if (hostPatchState != expected)
        return false;
    hostPatchState = text;
    return true;
}

juce::String KavelEngine::getHostPatchState() const
{
    const juce::ScopedLock sl (hostPatchLock);
    // The copy is made while the lock is held, so a concurrent set cannot disturb it.
    return hostPatchState;
}

//==============================================================================
// Every harmony operation: nothing without a harmony module, else its step and then the state,
// read after the step released the module's lock.
template <typename Step> static juce::var withHarmony (LumoHarmonyNode* h, Step&& step)
{
    if (h == nullptr)
        return {};
    // The step runs before this function returns, which is what lets the callers' lambdas capture
    // their arguments by reference.
    step (*h);
    return h->getStateJson();
}

juce::var KavelEngine::harmonyGetState()
{
    // An empty step: the state is read and nothing changes.
    return withHarmony (getHarmonyNode(), [] (LumoHarmonyNode&) {});
}

juce::var KavelEngine::harmonyGenerate (bool keepLocked)
{
    return withHarmony (getHarmonyNode(), [&] (LumoHarmonyNode& h) { h.generate (keepLocked); });
}

// Alters the existing progression, or generates one when there is none.
juce::var KavelEngine::harmonyMutate()
{
    return withHarmony (getHarmonyNode(),
                        [this] (LumoHarmonyNode& h)
                        {
                            const juce::ScopedLock sl (h.lock);
                            // Leaving here also protects the clamp below, whose upper bound would
                            // be -1 for an empty progression.
                            if (h.progression.empty())
                            {
                                h.generate (false);
                                return;
                            }
                            // Brings the stored tempo in line with the transport before the
                            // settings are used.
                            h.settings.bpm = h.transportTempo();
                            h.settings.seed = 0;
                            mutateProgression (h.progression, h.settings);
                            // Voicing and then humanizing cover the whole progression, after the
                            // chords have changed, so that both work on the new chords.
                            voiceProgression (h.progression, h.settings.spread);
                            humanizeProgression (h.progression, h.settings);
                            h.publishSnapshot();
                            const int last = (int) h.progression.size() - 1;
                            // The active slot is held inside the progression: with four slots, 6
                            // becomes 3.
                            h.publishHarmonyContext (juce::jlimit (0, last, h.activeSlot.load()));
                        });
}

juce::var KavelEngine::harmonyRerollSlot (int slot)
{
    return withHarmony (getHarmonyNode(),
                        [this, slot] (LumoHarmonyNode& h)
                        {
                            const juce::ScopedLock sl (h.lock);
                            // A slot outside the progression changes nothing, and the caller still
                            // gets the current state. With four slots, 0 to 3 are accepted.
                            if (slot < 0 || slot >= (int) h.progression.size())
                                return;
                            h.settings.bpm = h.transportTempo();
                            h.settings.seed = 0;
                            // An explicit reroll overrides the lock, and the slot stays unlocked
                            // afterwards.
                            h.progression[(size_t) slot].locked = false;
                            rerollSlot (h.progression, slot, h.settings);
                            voiceProgression (h.progression, h.settings.spread);
                            humanizeProgression (h.progression, h.settings);
                            h.publishSnapshot();
                            // Queued after the snapshot is published, so the rerolled chord is
                            // already in place when the audition is requested.
                            h.queueSlotAudition (slot);
                        });
}

juce::var KavelEngine::harmonyDeleteSlot (int slot)
{
    return withHarmony (getHarmonyNode(), [slot] (LumoHarmonyNode& h) { h.deleteSlot (slot); });
}

juce::var KavelEngine::harmonyToggleLock (int slot)
{
    return withHarmony (getHarmonyNode(),
                        [slot] (LumoHarmonyNode& h)
                        {
                            const juce::ScopedLock sl (h.lock);
                            if (slot < 0 || slot >= (int) h.progression.size())
                                return;
                            auto& s = h.progression[(size_t) slot];
                            // Only the flag changes; the chords and their voicing are left alone,
                            // so no revoicing is needed before publishing.
                            s.locked = !s.locked;
                            h.publishSnapshot();
                        });
}

juce::var KavelEngine::harmonyEditSlot (int slot, int rootPc, int qualityIdx, int bassPc)
{
    return withHarmony (getHarmonyNode(), [=] (LumoHarmonyNode& h) { h.editSlot (slot, rootPc, qualityIdx, bassPc); });
}

juce::var KavelEngine::harmonyAuditionSlot (int slot)
{
    return withHarmony (getHarmonyNode(), [slot] (LumoHarmonyNode& h) { h.auditionSlot (slot); });
}

juce::var KavelEngine::harmonyUpdateConfig (const juce::var& config, bool regenerate)
{
    // The config is captured by reference, not copied, and is read within this call.
    return withHarmony (getHarmonyNode(), [&] (LumoHarmonyNode& h) { h.updateConfig (config, regenerate); });
}

juce::var KavelEngine::harmonyRestoreState (const juce::var& state)
{
    return withHarmony (getHarmonyNode(), [&] (LumoHarmonyNode& h) { h.restoreState (state); });
}

} // namespace tolva::kavel
