/*
 * Delivers device and host MIDI into injector queues by walking a table of routes, and turns
 * controller numbers into parameter targets through a table of bindings. Both tables and the
 * pending learn request sit behind one lock, which stays held while messages are queued, so a
 * route's target cannot be swapped out mid-delivery. A learn request is armed first, then consumed
 * by the next controller message, which rewrites the binding table before looking up its targets.
 */
#include "engine/MidiRouter.h"

#include "modules/LiveMidiInjectorNode.h"

#include <algorithm>

namespace tolva::kavel
{

void MidiRouter::setRoutes (std::vector<MidiRoute> routes)
{
    {
        const juce::ScopedLock sl (lock);
        // After the swap the old routes live in the parameter and outlast the inner scope.
        // Releasing their node references can therefore destroy a node without holding up threads
        // waiting for the lock.
        std::swap (midiRoutes, routes);
    }
}

void MidiRouter::setMappings (const std::vector<MidiCcMapping>& mappings)
{
    const juce::ScopedLock sl (lock);
    midiCcMappings = mappings;
}

void MidiRouter::armLearn (const juce::String& moduleId, const juce::String& paramId)
{
    const juce::ScopedLock sl (lock);
    learnModuleId = moduleId;
    learnParamId = paramId;
    // Arming with an empty id also cancels an earlier request, because the stored ids have already
    // been overwritten.
    learnArmed = moduleId.isNotEmpty() && paramId.isNotEmpty();
}

void MidiRouter::cancelLearn()
{
    const juce::ScopedLock sl (lock);
    learnArmed = false;
    learnModuleId.clear();
    learnParamId.clear();
}

MidiRouter::ControllerResult MidiRouter::takeController (int cc, int channel)
{
    ControllerResult result;
    const juce::ScopedLock sl (lock);
    if (learnArmed && learnModuleId.isNotEmpty() && learnParamId.isNotEmpty())
    {
        result.learned = true;
        result.learnedModule = learnModuleId;
        result.learnedParam = learnParamId;
        learnArmed = false;
        learnModuleId.clear();
        learnParamId.clear();
        // Earlier bindings of this parameter go first, so relearning moves it to the new
        // controller. Other parameters on the same controller keep theirs.
        midiCcMappings.erase (std::remove_if (midiCcMappings.begin(), midiCcMappings.end(),
                                              [&] (const MidiCcMapping& m) {
                                                  return m.moduleId == result.learnedModule
                                                         && m.paramId == result.learnedParam;
                                              }),
                              midiCcMappings.end());
        // The binding stores the message's own channel: controller 74 learned on channel 2 does
        // not react to 74 on channel 3.
        midiCcMappings.push_back ({cc, channel, result.learnedModule, result.learnedParam});
    }
    // The lookup follows the learn step, so the message that made a binding also moves its
    // parameter. A mapping channel of 0 matches any channel.
    for (const auto& m : midiCcMappings)
        if (m.cc == cc && (m.channel == 0 || m.channel == channel))
            result.targets.emplace_back (m.moduleId, m.paramId);
    return result;
}

juce::String MidiRouter::routeDeviceMessage (const juce::MidiMessage& message, const juce::String& sourceId,
                                             LiveMidiInjectorNode* fallback)
{
    juce::String matchedModule;
    const juce::ScopedLock sl (lock);
    // The fallback depends on the table being empty, not on whether a route matches: with one
    // muted route, the message goes nowhere.
    if (midiRoutes.empty())
    {
        if (fallback != nullptr)
            fallback->queueMessage (message);
        return matchedModule;
    }

    for (const auto& route : midiRoutes)
    {
        if (route.muted || route.target == nullptr)
            continue;
        if (route.deviceId != "all" && route.deviceId != sourceId)
            continue;
        // Messages without a channel, such as system exclusive, report channel 0 and so pass only
        // routes with no channel set.
        if (route.channel >= 1 && route.channel != message.getChannel())
            continue;

        // Starting from the original for each route keeps one route's transpose from carrying into
        // the next.
        juce::MidiMessage delivered = message;
        // The 0.05 floor keeps a scaled note-on from reaching velocity 0, which MIDI treats as a
        // note-off. At the top, 0.5 scaled by 3 gives 1.5 and is held at 1.
        const auto velocityOf = [&]
        { return juce::jlimit (0.05f, 1.0f, message.getFloatVelocity() * route.velocityScale); };
        if (message.isNoteOnOrOff() && route.transpose != 0)
        {
            // Note-on and note-off share the same shift and clamp, so they stay paired: 120 plus
            // 12 becomes 127 for both.
            const int note = juce::jlimit (0, 127, message.getNoteNumber() + route.transpose);
            delivered = message.isNoteOn() ? juce::MidiMessage::noteOn (message.getChannel(), note, velocityOf())
                                           : juce::MidiMessage::noteOff (message.getChannel(), note, (juce::uint8) 0);
        }
        else if (message.isNoteOn())
        {
            delivered = juce::MidiMessage::noteOn (message.getChannel(), message.getNoteNumber(), velocityOf());
        }
        route.target->queueMessage (delivered);
        if (matchedModule.isEmpty())
            matchedModule = route.moduleId;
    }
    return matchedModule;
}

void MidiRouter::routeHostMidi (const juce::MidiBuffer& midi)
{
    // Waiting for the lock here could make the audio thread miss its deadline.
    const juce::ScopedTryLock sl (lock);
    if (!sl.isLocked())
        return;

    for (const auto meta : midi)
    {
        const auto message = meta.getMessage();
        // Host controllers and pitch bend stop here, and a route's device id plays no part for
        // host notes.
        if (!message.isNoteOnOrOff())
            continue;
        for (const auto& route : midiRoutes)
        {
            if (route.muted || route.target == nullptr)
                continue;
            if (route.channel != 0 && route.channel != message.getChannel())
                continue;

            const int note = juce::jlimit (0, 127, message.getNoteNumber() + route.transpose);
            if (message.isNoteOn())
            {
                const float velocity = juce::jlimit (0.05f, 1.0f, message.getFloatVelocity() * route.velocityScale);
                route.target->queueMessage (juce::MidiMessage::noteOn (message.getChannel(), note, velocity));
            }
            else
            {
                route.target->queueMessage (juce::MidiMessage::noteOff (message.getChannel(), note));
            }
        }
    }
}

std::vector<MidiRoute> MidiRouter::routes() const
{
    const juce::ScopedLock sl (lock);
    // The copied routes hold node references too, so the targets stay alive while the caller keeps
    // the result.
    return midiRoutes;
}

std::vector<MidiCcMapping> MidiRouter::mappings() const
{
    const juce::ScopedLock sl (lock);
    return midiCcMappings;
}

bool MidiRouter::isLearnArmed() const
{
    const juce::ScopedLock sl (lock);
    return learnArmed;
}

} // namespace tolva::kavel
