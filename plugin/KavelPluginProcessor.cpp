/*
 * Connects the engine to the plug-in host. Audio blocks go straight to the engine, while a 60 Hz
 * timer advances modulation and forwards parameter changes to the attached editor. Saved state is
 * one XML element, with the parameters as attributes and the patch JSON as its text. Loading
 * checks the blob before changing anything, then writes the parameters, and leaves the patch to
 * applyRestoredHostPatch on the message thread. The editor pointer is shared with the editor
 * itself, so it is read and written under editorLock.
 */
#include "plugin/KavelPluginProcessor.h"

#include "engine/PatchJson.h"
#include "platform/InputLimits.h"
#include "plugin/KavelPluginEditor.h"

#include <cmath>

namespace tolva::kavel
{

// Runs while the base class is being initialised, so it must not use any member of the processor.
juce::AudioProcessor::BusesProperties KavelPluginProcessor::shellBuses()
{
    return juce::AudioProcessor::BusesProperties()
        .withInput ("Audio In", juce::AudioChannelSet::stereo(), true)
        .withOutput ("Main Out", juce::AudioChannelSet::stereo(), true);
}

namespace
{
/** A stored or page-given value as a parameter value: 0..1, and 0 for text like "nan" or "inf". */
float clampUnit (double value)
{
    // The finite test has to come first, because NaN compares false with both limits and would
    // pass through jlimit. 1.7 gives 1 and -0.2 gives 0.
    return std::isfinite (value) ? (float) juce::jlimit (0.0, 1.0, value) : 0.0f;
}

/** The element of a blob written by copyXmlToBinary (a magic number, the text's length, the text), read
    behind the nesting check; null for anything else. */
std::unique_ptr<juce::XmlElement> stateFromBinary (const void* data, int sizeInBytes)
{
    constexpr juce::uint32 xmlMagic = 0x21324356;
    if (sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != xmlMagic)
        return nullptr;
    // A stored length above the int range turns negative and is refused below. One larger than the
    // blob is cut by the min: a 100-byte blob claiming 500 bytes of text yields the 92 after the
    // header.
    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (length <= 0)
        return nullptr;
    return input_limits::parseXml (
        juce::String::fromUTF8 (static_cast<const char*> (data) + 8, std::min (sizeInBytes - 8, length)));
}
} // namespace

KavelPluginProcessor::KavelPluginProcessor (bool effectEdition)
    : juce::AudioProcessor (shellBuses()), effectMode (effectEdition), engine (true, effectEdition)
{
    for (size_t i = 0; i < hostParams.size(); ++i)
    {
        // Starting from the defaults keeps the first timer tick from forwarding values nobody has
        // changed.
        lastForwardedValues[i].store (hostParams[i].defaultValue);
        params[i] = new juce::AudioParameterFloat (juce::ParameterID{hostParams[i].id, 1}, hostParams[i].name,
                                                   juce::NormalisableRange<float> (0.0f, 1.0f, 0.001f),
                                                   hostParams[i].defaultValue);
        // The base class takes ownership here; params only keeps pointers for quick access by
        // index.
        addParameter (params[i]);
    }
    lastTickMs = juce::Time::getMillisecondCounterHiRes();
    startTimerHz (60);
}

KavelPluginProcessor::~KavelPluginProcessor()
{
    alive.token()->store (false);
    destructionLock.emplace();
    stopTimer();
    const juce::ScopedLock sl (editorLock);
    attachedEditor = nullptr;
}

const juce::String KavelPluginProcessor::getName() const
{
    return effectMode ? "Kavel FX" : "Kavel";
}

void KavelPluginProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const OffMessageThreadLock lock;
    engine.setAudioConfig (sampleRate, maximumExpectedSamplesPerBlock);
}

void KavelPluginProcessor::releaseResources()
{
    const OffMessageThreadLock lock;
    engine.releaseResources();
}

void KavelPluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // The play head is fetched for each block, since JUCE only vouches for it during this
    // callback.
    engine.processHostBlock (buffer, midi, getPlayHead());
}

juce::AudioProcessorEditor* KavelPluginProcessor::createEditor()
{
    return new KavelPluginEditor (*this);
}

bool KavelPluginProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();

    // The effect takes mono to mono, mono to stereo and stereo to stereo. It needs an input, so a
    // disabled one fails the test below.
    if (effectMode)
    {
        if (out != mono && out != stereo)
            return false;
        if (in != mono && in != stereo)
            return false;
        return !(in == stereo && out == mono);
    }
    return out == stereo && (in.isDisabled() || in == mono || in == stereo);
}

void KavelPluginProcessor::timerCallback()
{
    const double now = juce::Time::getMillisecondCounterHiRes();
    const double dt = (now - lastTickMs) / 1000.0;
    lastTickMs = now;
    // Modulation moves by measured time, about 0.017 s per tick. After a stall of 2 s it advances
    // by 0.05 s only, so it does not leap.
    engine.updateModulation ((float) juce::jlimit (0.001, 0.05, dt));

    for (size_t i = 0; i < params.size(); ++i)
    {
        const float v = params[i]->get();
        // The comparison is with the value last forwarded, not the last one seen, so a slow drift
        // adds up until it passes the threshold.
        if (std::abs (v - lastForwardedValues[i].load()) <= forwardThreshold)
            continue;
        lastForwardedValues[i].store (v);
        if ((int) i == spatialIntensityIndex)
            engine.setSpatialIntensity (v);

        // The editor's destructor takes the same lock, so the editor cannot go away between the
        // null test and the call.
        const juce::ScopedLock sl (editorLock);
        if (attachedEditor != nullptr)
            attachedEditor->notifyHostParamChanged (hostParams[i].id, v);
    }
}

void KavelPluginProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::XmlElement state (stateTag);
    state.setAttribute ("version", 1);
    for (size_t i = 0; i < params.size(); ++i)
        state.setAttribute (hostParams[i].id, (double) params[i]->get());

    // Without a patch the element has no text, and loading such a state restores the parameters
    // alone.
    if (const auto json = engine.getHostPatchState(); json.isNotEmpty())
        state.addTextElement (json);

    copyXmlToBinary (state, destData);
}

void KavelPluginProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8 || sizeInBytes > input_limits::maxStateBytes)
        return;
    const auto state = stateFromBinary (data, sizeInBytes);
    if (state == nullptr || !state->getTagName().equalsIgnoreCase (stateTag))
        return;

    // A patch nested too deeply or too large to play refuses the whole state: the page would rebuild it from
    // the host state, and what plays now stays as it is.
    const auto json = state->getAllSubText().trim();
    if (!input_limits::jsonDepthWithin (json.toRawUTF8()))
        return;
    if (juce::var patch;
        juce::JSON::parse (json, patch).wasOk()
        && input_limits::checkPatchSize (patch.getProperty ("modules", {}), patch.getProperty ("cables", {}))
               .isNotEmpty())
        return;

    // A parameter missing from the state keeps its current value. Recording the restored value as
    // already forwarded stops the next timer tick from reporting it as a change.
    for (size_t i = 0; i < params.size(); ++i)
        if (state->hasAttribute (hostParams[i].id))
        {
            const float v = clampUnit (state->getDoubleAttribute (hostParams[i].id));
            lastForwardedValues[i].store (v);
            // Not a host gesture: the host is not told about a value it restored itself.
            static_cast<juce::AudioProcessorParameter*> (params[i])->setValue (v);
        }
    // The timer will not see this restored value as new, so the engine has to be given it here.
    engine.setSpatialIntensity (lastForwardedValues[(size_t) spatialIntensityIndex].load());

    if (json.isEmpty())
        return;
    engine.setHostPatchState (json);

    // Hosts may restore state from any thread. Off the message thread, or with no message manager
    // yet, the patch is queued with its own copy of the text.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm != nullptr && mm->isThisTheMessageThread())
        applyRestoredHostPatch (json);
    else
        alive.callAsync ([this, json] { applyRestoredHostPatch (json); });
}

// Applies each part of the patch on its own: an absent key leaves that part of the engine as it
// was. Modules and cables are synced in one call, so both must be present.
void KavelPluginProcessor::applyRestoredHostPatch (const juce::String& json)
{
    const auto patch = input_limits::parseJson (json);
    if (input_limits::checkPatchSize (patch.getProperty ("modules", {}), patch.getProperty ("cables", {})).isNotEmpty())
        return;
    if (auto* obj = patch.getDynamicObject())
    {
        if (obj->hasProperty ("bpm"))
            engine.setBpm ((double) obj->getProperty ("bpm"));

        if (obj->hasProperty ("modules") && obj->hasProperty ("cables"))
            engine.syncModulesAndCables (moduleDescFromJson (obj->getProperty ("modules")),
                                         cableDescFromJson (obj->getProperty ("cables")), false);

        if (obj->hasProperty ("harmonyState"))
            engine.harmonyRestoreState (obj->getProperty ("harmonyState"));

        if (auto* spatial = obj->getProperty ("spatial").getDynamicObject())
        {
            if (spatial->hasProperty ("enabled"))
                engine.setSpatialEnabled ((bool) spatial->getProperty ("enabled"));
            if (spatial->hasProperty ("intensity"))
                engine.setSpatialIntensity (clampUnit ((double) spatial->getProperty ("intensity")));
        }
    }

    // Comes last, so the page is told only once the engine holds the restored patch.
    const juce::ScopedLock sl (editorLock);
    if (attachedEditor != nullptr)
        attachedEditor->notifyHostPatchStateRestored();
}

} // namespace tolva::kavel
