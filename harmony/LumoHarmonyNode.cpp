#include "harmony/LumoHarmonyNode.h"

#include <cmath>

namespace tolva::kavel
{

juce::AudioProcessor::BusesProperties LumoHarmonyNode::stereoOutput ()
{
    return BusesProperties ().withOutput ("Output", juce::AudioChannelSet::stereo (), true);
}

LumoHarmonyNode::LumoHarmonyNode (TransportContext* ctx) : juce::AudioProcessor (stereoOutput ()), context (ctx)
{
    generate (false);
}

void LumoHarmonyNode::prepareToPlay (double, int) {}

void LumoHarmonyNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    buffer.clear ();
}

juce::var LumoHarmonyNode::getStateJson ()
{
    const juce::ScopedLock sl (lock);
    auto* state = new juce::DynamicObject ();
    state->setProperty ("progression", juce::Array<juce::var> ());
    state->setProperty ("activeSlot", activeSlot.load ());
    return juce::var (state);
}

juce::var LumoHarmonyNode::getUiStateJson ()
{
    auto* ui = new juce::DynamicObject ();
    ui->setProperty ("activeSlot", activeSlot.load ());
    ui->setProperty ("playhead", 0.0);
    ui->setProperty ("beat", 0.0);
    ui->setProperty ("activeNotes", juce::Array<juce::var> ());
    return juce::var (ui);
}

void LumoHarmonyNode::generate (bool keepLocked)
{
    const juce::ScopedLock sl (lock);
    settings.bpm = context != nullptr ? context->bpm.load () : 88.0;
    settings.seed = 0;

    Progression previous;
    if (keepLocked)
        previous = progression;
    else
        for (auto& slot : progression)
            slot.locked = false;

    progression = buildSlotTimeline (previous, settings);
    generateProgression (progression, settings);
    voiceProgression (progression, settings.spread);
    humanizeProgression (progression, settings);
    publishSnapshot ();
    publishHarmonyContext (0);
}

void LumoHarmonyNode::deleteSlot (int) {}
void LumoHarmonyNode::editSlot (int, int, int, int) {}
void LumoHarmonyNode::auditionSlot (int) {}
void LumoHarmonyNode::updateConfig (const juce::var&, bool) {}
void LumoHarmonyNode::restoreState (const juce::var&) {}
void LumoHarmonyNode::setPerformanceParams (float spice, float spread, float newMotion, float newFeel, bool newMuted)
{
    const juce::ScopedTryLock sl (lock);
    if (!sl.isLocked ())
        return; // a generation is running; the next knob update brings the values again

    bool changed = false;
    bool spreadChanged = false;
    if (std::abs (spice - settings.spice) > 0.01f)
        settings.spice = spice, changed = true;
    if (std::abs (spread - settings.spread) > 0.015f)
        settings.spread = spread, changed = spreadChanged = true;
    if (std::abs (newMotion - motion) > 0.01f)
        motion = newMotion, changed = true;
    if (std::abs (newFeel - feel) > 0.01f)
        feel = newFeel, changed = true;
    if (newMuted != muted)
        muted = newMuted, changed = true;
    if (!changed)
        return;

    if (spreadChanged && !progression.empty ())
    {
        voiceProgression (progression, settings.spread);
        humanizeProgression (progression, settings);
    }
    publishSnapshot ();
}
void LumoHarmonyNode::publishSnapshot () {}
void LumoHarmonyNode::publishHarmonyContext (int) {}
void LumoHarmonyNode::queueSlotAudition (int) {}

HarmonyStemFilterNode::HarmonyStemFilterNode (LumoHarmonyNode* harmony, int stemIndex)
    : juce::AudioProcessor (LumoHarmonyNode::stereoOutput ()), harmonyNode (harmony),
      stem (juce::jlimit (0, 3, stemIndex))
{
}

void HarmonyStemFilterNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    buffer.clear ();
    const int wanted = stem != 0 ? stem : (harmonyNode != nullptr ? harmonyNode->getStemSetting () : 0);
    if (wanted == 0)
        return;

    filtered.clear ();
    for (const auto meta : midi)
    {
        auto message = meta.getMessage ();
        if (message.getChannel () == wanted)
        {
            message.setChannel (1);
            filtered.addEvent (message, meta.samplePosition);
        }
    }
    midi.swapWith (filtered);
}

} // namespace tolva::kavel
