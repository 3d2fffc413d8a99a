#include "engine/ModuleCatalogue.h"

#include "dsp_script/CustomDspNode.h"
#include "engine/ModulationSources.h"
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

#include <array>
#include <cmath>

namespace tolva::kavel
{
namespace
{

using A = PortKind;

template <typename Node> std::unique_ptr<juce::AudioProcessor> make (const ModuleDesc&, TransportContext* context)
{
    return std::make_unique<Node> (context);
}

std::unique_ptr<juce::AudioProcessor> makeEffect (const ModuleDesc& desc, TransportContext* context)
{
    return std::make_unique<EffectSlotNode> (context, desc.fxEngine);
}

std::unique_ptr<juce::AudioProcessor> makeDuck (const ModuleDesc&, TransportContext* context)
{
    return std::make_unique<EffectSlotNode> (context, "duck");
}

std::unique_ptr<juce::AudioProcessor> makeMixer (const ModuleDesc&, TransportContext* context)
{
    return std::make_unique<StereoMixerNode> (*context);
}

// Port sets shared by several types.
constexpr PortSpec sourcePorts[] = {{"notes", A::notes, true}, {"out", A::audio, false}};
constexpr PortSpec outOnlyPorts[] = {{"out", A::audio, false}};
constexpr PortSpec insertPorts[] = {{"in", A::audio, true}, {"out", A::audio, false}};
constexpr PortSpec noteGeneratorPorts[] = {{"out", A::notes, false}};
constexpr PortSpec modulatorPorts[] = {{"mod", A::mod, false}};
constexpr PortSpec deckPorts[] = {{"notes", A::notes, true},     {"out", A::audio, false},
                                  {"trk1", A::audio, false, 2},  {"trk2", A::audio, false, 4},
                                  {"trk3", A::audio, false, 6},  {"trk4", A::audio, false, 8},
                                  {"trk5", A::audio, false, 10}, {"trk6", A::audio, false, 12},
                                  {"trk7", A::audio, false, 14}, {"trk8", A::audio, false, 16}};
constexpr PortSpec mixerPorts[] = {{"in", A::audio, true},
                                   {"in2", A::audio, true, 2},
                                   {"in3", A::audio, true, 4},
                                   {"in4", A::audio, true, 6},
                                   {"out", A::audio, false}};
constexpr PortSpec masterPorts[] = {{"in", A::audio, true}};
constexpr PortSpec followerPorts[] = {{"in", A::audio, true}, {"mod", A::mod, false}};
constexpr PortSpec adsrPorts[] = {
    {"in", A::audio, true}, {"notes", A::notes, true}, {"out", A::audio, false}, {"mod", A::mod, false}};
constexpr PortSpec scriptPorts[] = {
    {"in", A::audio, true}, {"notes", A::notes, true}, {"out", A::audio, false}, {"mod", A::mod, false}};
constexpr PortSpec arpPorts[] = {{"notes", A::notes, true}, {"out", A::notes, false}};
// The offsets are the engine's stems: all notes, chords, bass, top.
constexpr PortSpec harmonyPorts[] = {{"hrm_all", A::notes, false},
                                     {"hrm_chords", A::notes, false, 1},
                                     {"hrm_bass", A::notes, false, 2},
                                     {"hrm_top", A::notes, false, 3}};
constexpr PortSpec pluginPorts[] = {{"in", A::audio, true}, {"notes", A::notes, true}, {"out", A::audio, false}};

// Knobs of the types without a node of their own (or whose node keeps no table), as the engine reads them.
constexpr KnobSpec mixerKnobs[] = {
    {"ch1", 0.8f}, {"ch2", 0.8f}, {"ch3", 0.8f}, {"ch4", 0.8f}, {"master", StereoMixerNode::defaultMaster}};
constexpr KnobSpec midiInKnobs[] = {{"transpose", 0.5f}, {"velocity", 0.8f}, {"release", 0.0f}, {"spread", 0.0f}};
constexpr KnobSpec harmonyKnobs[] = {{"spice", 0.56f}, {"spread", 0.62f}, {"motion", 0.48f}, {"feel", 0.44f}};

const auto& drumsKnobs = AnalogDrumsNode::knobTable;
// The deck's slots past the fourth hold modulation offsets only: the page shows the four mix knobs.
const std::span<const KnobSpec> deckKnobs{AudioDeckNode::knobTable.data(), 4};

constexpr bool source = true;
using R = EngineRole;
using M = ModulatorKind;
constexpr bool notOut = false; // never plays straight out

// One row per type string, in the order the page's module browser lists them (its categories in the
// order they first appear).
const ModuleTypeRow rows[] = {
    // type, label, category, ports, knobs, notes, audio source, audio processor, MIDI generator, modulator, factory
    {"poly", "Poly Analog", "Instruments", sourcePorts, PolyAnalogNode::knobTable, NoteSources::any, source, false,
     false, M::none, make<PolyAnalogNode>},
    {"fmsynth", "FM Glass & Keys", "Instruments", sourcePorts, FmKeysNode::knobTable, NoteSources::any, source, false,
     false, M::none, make<FmKeysNode>},
    {"pluck", "Karplus String", "Instruments", sourcePorts, KarplusStringNode::knobTable, NoteSources::any, source,
     false, false, M::none, make<KarplusStringNode>},
    {"orbit", "Orbit Pulse", "Instruments", sourcePorts, OrbitPulseNode::knobTable, NoteSources::any, source, false,
     false, M::none, make<OrbitPulseNode>},
    {"cloud", "Harmonic Cloud", "Instruments", sourcePorts, HarmonicCloudNode::knobTable, NoteSources::any, source,
     false, false, M::none, make<HarmonicCloudNode>},
    {"drums", "Drum Machine", "Instruments", sourcePorts, drumsKnobs, NoteSources::any, source, false, false, M::none,
     make<AnalogDrumsNode>},
    {"aiact",
     "Custom DSP",
     "Instruments",
     scriptPorts,
     {},
     NoteSources::any,
     false,
     true,
     false,
     M::node,
     make<CustomDspNode>,
     R::script},
    // A hosted plug-in: its own parameters are on its card; notes reach it when it is an instrument or takes MIDI.
    {"plugin",
     "Plug-in",
     "Instruments",
     pluginPorts,
     {},
     NoteSources::any,
     source,
     false,
     false,
     M::none,
     nullptr,
     R::hostedPlugin},
    {"drone", "Deep Drone", "Sources", sourcePorts, DeepDroneNode::knobTable, NoteSources::generators, source, false,
     false, M::none, make<DeepDroneNode>},
    {"noise", "Noise Lab", "Sources", outOnlyPorts, NoiseLabNode::knobTable, NoteSources::none, source, false, false,
     M::none, make<NoiseLabNode>},
    {"player", "Audio Deck", "Sources", deckPorts, deckKnobs, NoteSources::any, source, false, false, M::none,
     make<AudioDeckNode>},
    {"audioin", "Audio In", "Sources", outOnlyPorts, AudioInputNode::knobTable, NoteSources::none, source, false, false,
     M::none, make<AudioInputNode>, R::audioInput},
    {"fx", "Effect Engine", "Effects", insertPorts, {}, NoteSources::none, false, true, false, M::none, makeEffect},
    {"duck", "Duck", "Effects", insertPorts, EffectSlotNode::knobsOf (duckEffect), NoteSources::none, false, true,
     false, M::none, makeDuck},
    {"stepseq", "Step Sequencer", "Notes", noteGeneratorPorts, StepSequencerNode::knobTable, NoteSources::none, false,
     false, true, M::none, make<StepSequencerNode>, R::none, notOut},
    {"euclid", "Euclidean", "Notes", noteGeneratorPorts, EuclideanSequencerNode::knobTable, NoteSources::none, false,
     false, true, M::none, make<EuclideanSequencerNode>, R::none, notOut},
    {"arp", "Arpeggiator", "Notes", arpPorts, MidiArpeggiatorNode::knobTable, NoteSources::any, false, false, true,
     M::none, make<MidiArpeggiatorNode>, R::none, notOut},
    // Types without a node of their own.
    {"midiin", "MIDI In", "Notes", noteGeneratorPorts, midiInKnobs, NoteSources::none, false, false, false, M::none,
     nullptr, R::midiInput},
    {"harmony", "Harmony", "Notes", harmonyPorts, harmonyKnobs, NoteSources::none, false, false, false, M::none,
     nullptr, R::harmony},
    {"lfo", "LFO", "Modulation", modulatorPorts, lfoKnobTable, NoteSources::none, false, false, false, M::lfo, nullptr},
    {"chaos", "Chaos", "Modulation", modulatorPorts, chaosKnobTable, NoteSources::none, false, false, false, M::chaos,
     nullptr},
    {"adsr", "ADSR", "Modulation", adsrPorts, AdsrEnvelopeNode::knobTable, NoteSources::any, false, true, false,
     M::node, make<AdsrEnvelopeNode>, R::none, notOut},
    {"envfol", "Envelope Follower", "Modulation", followerPorts, EnvelopeFollowerNode::knobTable, NoteSources::none,
     false, true, false, M::node, make<EnvelopeFollowerNode>, R::none, notOut},
    {"macros", "Macros", "Modulation", modulatorPorts, macrosKnobTable, NoteSources::none, false, false, false,
     M::macros, nullptr},
    {"xypad", "XY Pad", "Modulation", modulatorPorts, xyPadKnobTable, NoteSources::none, false, false, false, M::xypad,
     nullptr},
    {"mixer", "Mixer", "Utility", mixerPorts, mixerKnobs, NoteSources::none, false, true, false, M::none, makeMixer},
    {"master", "Master", "Utility", masterPorts, MasterOutputNode::knobTable, NoteSources::none, false, true, false,
     M::none, make<MasterOutputNode>, R::masterOutput},
};

const char* portKindName (PortKind kind)
{
    return kind == PortKind::audio ? "audio" : kind == PortKind::notes ? "harmony" : "mod";
}

const char* noteSourcesName (NoteSources notes)
{
    return notes == NoteSources::any ? "any" : notes == NoteSources::generators ? "generators" : "none";
}

// The float tables' values as the page writes them (0.68, not 0.6800000071525574).
double rounded (float v)
{
    return std::round ((double) v * 1.0e6) / 1.0e6;
}

juce::var knobsJson (std::span<const KnobSpec> knobs)
{
    juce::Array<juce::var> list;
    for (const auto& k : knobs)
    {
        if (k.id == nullptr)
            continue;
        auto* o = new juce::DynamicObject();
        o->setProperty ("id", k.id != nullptr ? juce::String (k.id) : juce::String());
        o->setProperty ("default", rounded (k.defaultValue));
        o->setProperty ("min", rounded (k.minValue));
        o->setProperty ("max", rounded (k.maxValue));
        if (k.label != nullptr)
            o->setProperty ("label", juce::String (k.label));
        list.add (juce::var (o));
    }
    return list;
}

} // namespace

std::span<const ModuleTypeRow> moduleTypeRows()
{
    return rows;
}

const ModuleTypeRow* findModuleType (const juce::String& type)
{
    for (const auto& row : rows)
        if (type == row.type)
            return &row;
    return nullptr;
}

EngineRole engineRoleOf (const juce::String& type)
{
    const auto* row = findModuleType (type);
    return row != nullptr ? row->role : EngineRole::none;
}

int portOffsetOf (const juce::String& type, const juce::String& port, bool input)
{
    if (const auto* row = findModuleType (type))
        for (const auto& p : row->ports)
            if (p.input == input && port == p.name)
                return p.channelOffset;
    return 0;
}

bool isAudioSourceType (const juce::String& type)
{
    const auto* row = findModuleType (type);
    return row != nullptr && row->audioSource;
}

bool isAudioProcessorType (const juce::String& type)
{
    const auto* row = findModuleType (type);
    return row != nullptr && row->audioProcessor;
}

bool isMidiGeneratorType (const juce::String& type)
{
    const auto* row = findModuleType (type);
    return row != nullptr && row->midiGenerator;
}

bool isMidiReceiverType (const juce::String& type)
{
    const auto* row = findModuleType (type);
    return row != nullptr && row->notes == NoteSources::any && row->create != nullptr;
}

std::unique_ptr<juce::AudioProcessor> createModuleNode (const ModuleDesc& desc, TransportContext* context)
{
    const auto* row = findModuleType (desc.type);
    return row != nullptr && row->create != nullptr ? row->create (desc, context) : nullptr;
}

juce::var moduleCatalogueJson()
{
    juce::Array<juce::var> types;
    for (const auto& row : rows)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("type", juce::String (row.type));
        o->setProperty ("label", juce::String (row.label));
        o->setProperty ("category", juce::String (row.category));
        juce::Array<juce::var> ports;
        for (const auto& p : row.ports)
        {
            auto* port = new juce::DynamicObject();
            port->setProperty ("name", juce::String (p.name));
            port->setProperty ("kind", juce::String (portKindName (p.kind)));
            port->setProperty ("dir", p.input ? "in" : "out");
            if (p.kind == PortKind::audio)
                port->setProperty ("offset", p.channelOffset);
            if (p.kind == PortKind::notes && p.input)
                port->setProperty ("from", juce::String (noteSourcesName (row.notes)));
            ports.add (juce::var (port));
        }
        o->setProperty ("ports", ports);
        o->setProperty ("knobs", knobsJson (row.knobs));
        o->setProperty ("notes", juce::String (noteSourcesName (row.notes)));
        o->setProperty ("audibleSource", row.audioSource);
        o->setProperty ("hasNode", row.create != nullptr || juce::String (row.type) == "plugin");
        types.add (juce::var (o));
    }

    juce::Array<juce::var> effects;
    for (int t = 0; t < numEffectTypeRows(); ++t)
    {
        const auto row = effectTypeRow (t);
        auto* o = new juce::DynamicObject();
        o->setProperty ("name", juce::String (row.name));
        o->setProperty ("knobs", knobsJson (row.knobs));
        if (row.subModeField != nullptr)
        {
            o->setProperty ("subModeField", juce::String (row.subModeField));
            juce::Array<juce::var> modes;
            for (const auto* mode : row.subModes)
                modes.add (juce::String (mode));
            o->setProperty ("subModes", modes);
        }
        if (!row.flags.empty())
        {
            juce::Array<juce::var> flags;
            for (const auto* flag : row.flags)
                flags.add (juce::String (flag));
            o->setProperty ("flags", flags);
        }
        effects.add (juce::var (o));
    }

    auto* root = new juce::DynamicObject();
    root->setProperty ("moduleTypes", types);
    root->setProperty ("effectTypes", effects);
    return juce::var (root);
}

juce::String moduleCatalogueModuleSource()
{
    return "// Generated at build time from the module catalogue: do not edit.\n"
           "export const catalogue = "
           + juce::JSON::toString (moduleCatalogueJson(), false).replace ("\r\n", "\n") + ";\n";
}

} // namespace tolva::kavel
