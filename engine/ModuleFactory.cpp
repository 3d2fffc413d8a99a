/*
 * Turns a module's type string into a new processor node and answers classification questions
 * about that string. createModuleNode compares the type with each known name and gives the caller
 * sole ownership of the result, while the four predicates look it up in fixed lists. The lists and
 * the chain are independent, so a new type has to be entered in each one that applies to it.
 */
#include "engine/ModuleFactory.h"

#include "dsp_script/CustomDspNode.h"
#include "modules/AmbientSources.h"
#include "modules/AnalogDrumsNode.h"
#include "modules/AudioDeckNode.h"
#include "modules/AudioIoNodes.h"
#include "modules/EffectSlotNode.h"
#include "modules/Envelopes.h"
#include "modules/FmKeysNode.h"
#include "modules/HarmonicCloudNode.h"
#include "modules/KarplusStringNode.h"
#include "modules/MidiArpeggiatorNode.h"
#include "modules/OrbitPulseNode.h"
#include "modules/PolyAnalogNode.h"
#include "modules/Sequencers.h"
#include "modules/StereoMixerNode.h"

namespace tolva::kavel
{

// The comparison is exact and case-sensitive, so "FX" does not match "fx"; an empty type matches
// none of the lists.
static bool isOneOf (const juce::String& type, std::initializer_list<const char*> types)
{
    for (const auto* t : types)
        if (type == t)
            return true;
    return false;
}

bool isAudioSourceType (const juce::String& type)
{
    // "plugin" is listed although createModuleNode returns null for it, so a true answer does not
    // promise a node from there.
    return isOneOf (
        type, {"cloud", "orbit", "drone", "noise", "poly", "fmsynth", "pluck", "drums", "player", "audioin", "plugin"});
}

bool isAudioProcessorType (const juce::String& type)
{
    return isOneOf (type, {"fx", "duck", "aiact", "master", "mixer", "envfol", "adsr"});
}

bool isMidiGeneratorType (const juce::String& type)
{
    return isOneOf (type, {"stepseq", "euclid", "arp"});
}

bool isMidiReceiverType (const juce::String& type)
{
    // The categories overlap: "arp" is also a generator, "poly" also a source and "adsr" also a
    // processor, so callers cannot treat them as exclusive.
    return isOneOf (type, {"cloud", "orbit", "arp", "adsr", "poly", "fmsynth", "pluck", "drums", "player", "aiact"});
}

std::unique_ptr<juce::AudioProcessor> createModuleNode (const ModuleDesc& desc, TransportContext* context)
{
    const auto& type = desc.type;
    if (type == "cloud")
        return std::make_unique<HarmonicCloudNode> (context);
    if (type == "orbit")
        return std::make_unique<OrbitPulseNode> (context);
    if (type == "drone")
        return std::make_unique<DeepDroneNode> (context);
    if (type == "noise")
        return std::make_unique<NoiseLabNode> (context);
    if (type == "poly")
        return std::make_unique<PolyAnalogNode> (context);
    if (type == "fmsynth")
        return std::make_unique<FmKeysNode> (context);
    if (type == "pluck")
        return std::make_unique<KarplusStringNode> (context);
    if (type == "drums")
        return std::make_unique<AnalogDrumsNode> (context);
    if (type == "player")
        return std::make_unique<AudioDeckNode> (context);
    if (type == "audioin")
        return std::make_unique<AudioInputNode> (context);
    // Only type and fxEngine are read from the record here; its other settings do not reach the
    // node through this call.
    if (type == "fx")
        return std::make_unique<EffectSlotNode> (context, desc.fxEngine);
    // Shares the effect class but fixes the engine name, so desc.fxEngine, "filter" by default, is
    // ignored.
    if (type == "duck")
        return std::make_unique<EffectSlotNode> (context, "duck");
    if (type == "aiact")
        return std::make_unique<CustomDspNode> (context);
    if (type == "stepseq")
        return std::make_unique<StepSequencerNode> (context);
    if (type == "euclid")
        return std::make_unique<EuclideanSequencerNode> (context);
    if (type == "arp")
        return std::make_unique<MidiArpeggiatorNode> (context);
    // The mixer takes the context by reference, so context must not be null for this type; the
    // other nodes are handed the pointer.
    if (type == "mixer")
        return std::make_unique<StereoMixerNode> (*context);
    if (type == "envfol")
        return std::make_unique<EnvelopeFollowerNode> (context);
    if (type == "adsr")
        return std::make_unique<AdsrEnvelopeNode> (context);
    if (type == "master")
        return std::make_unique<MasterOutputNode> (context);
    // Modulators have no audio node, and an unknown type gets none either.
    return nullptr;
}

} // namespace tolva::kavel
