#pragma once
// The module catalogue: one row per module type string, read by the engine's graph code, the
// telemetry and (through a file generated at build time) the page. The rows live in modules/; the
// engine sees only this interface, so it never includes a concrete module's header.
//
// A row says what the type is called, where the page lists it, which ports it has (and the channel
// offset each audio port stands for), its knobs with their defaults, which type classes it belongs
// to and how its node is made. Adding a module type: one folder entry in modules/ and one row.
//
// Threads: the rows are constant; any thread may read them. `create` runs on the message thread.

#include "engine/ModuleDesc.h"
#include "engine/TransportContext.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <span>

namespace tolva::kavel
{

/** One knob: parameter id, default, range (0..1 unless said) and the label the page shows. */
struct KnobSpec
{
    const char* id;
    float defaultValue;
    float minValue = 0.0f;
    float maxValue = 1.0f;
    const char* label = nullptr; // null: the page makes one from the id
};

enum class PortKind
{
    audio,
    notes, // the cable kind "harmony"
    mod
};

/** A port of a module type as the page offers it. */
struct PortSpec
{
    const char* name;
    PortKind kind;
    bool input;
    int channelOffset = 0; // audio: the first channel of the stereo pair; notes out: which of the type's streams
};

/** Where notes reaching a "notes" input may come from. */
enum class NoteSources
{
    none,
    any,       // a MIDI receiver: harmony, hardware and live notes, and every note cable
    generators // only note cables from a module with a node (sequencers, arpeggiator, scripts)
};

/** What the engine itself does for a type, beyond making its node from the row. */
enum class EngineRole
{
    none,
    audioInput,   // fed from the device or host input
    masterOutput, // the patch's output: never soloed itself, it takes the raw solos and goes out
    midiInput,    // hardware and live notes through a MIDI injector of its own, with a route
    harmony,      // drives the engine's fixed harmony node; its ports are the harmony stems
    hostedPlugin, // another maker's plug-in, loaded asynchronously; notes reach instruments
    script        // runs DSP scripts; a compile for no such node is checked on a scratch one
};

/** How a type makes the modulation it sends. */
enum class ModulatorKind
{
    none, // sends none
    node, // its node computes the signal; the tick reads it back
    // Computed by the tick itself, with no node:
    lfo,
    chaos, // applies its own depth knob, so its cables give only a sign
    macros,
    xypad
};

struct ModuleTypeRow
{
    const char* type;
    const char* label;
    const char* category;
    std::span<const PortSpec> ports;
    std::span<const KnobSpec> knobs;
    NoteSources notes = NoteSources::none;
    bool audioSource = false;    // audible source class; also gets forced mute under solo
    bool audioProcessor = false; // has a node that takes audio
    bool midiGenerator = false;  // has a node that only makes notes
    ModulatorKind modulator = ModulatorKind::none;
    /** Message thread: a new node for the record, or null for types without a node of their own. */
    std::unique_ptr<juce::AudioProcessor> (*create) (const ModuleDesc&, TransportContext*) = nullptr;
    EngineRole role = EngineRole::none;
    /** With no master, whether the node plays straight out while no audio cable leaves it. */
    bool outWhenUncabled = true;
};

/** One effect type of the effect engine ("fx" modules), as the page is told of it. */
struct EffectTypeRow
{
    const char* name;
    std::span<const KnobSpec> knobs = {};       // by slot; an id of null leaves the slot alone
    const char* subModeField = nullptr;         // the record field naming the sub-mode, or null
    std::span<const char* const> subModes = {}; // the first is also every other string
    std::span<const char* const> flags = {};    // record switches it reads beside the sub-mode
};

/** Every module type, in the order the page lists them. */
std::span<const ModuleTypeRow> moduleTypeRows();
/** The row of a type string, or null for a type nobody knows. */
const ModuleTypeRow* findModuleType (const juce::String& type);
/** The effect types, by the effect engine's type value. */
int numEffectTypeRows();
EffectTypeRow effectTypeRow (int type);

/** The engine's role for a type string (none for a type nobody knows). */
EngineRole engineRoleOf (const juce::String& type);
/** The channel offset (audio) or stream (notes out) of a type's port; 0 for a port it does not have. */
int portOffsetOf (const juce::String& type, const juce::String& port, bool input);

bool isAudioSourceType (const juce::String& type);
bool isAudioProcessorType (const juce::String& type);
bool isMidiGeneratorType (const juce::String& type);
/** Types whose nodes take every note (hosted plug-ins are decided by their instance). */
bool isMidiReceiverType (const juce::String& type);

/** Message thread: a new node for the record's type, or null for types without a node of their own
    (and for "plugin", whose instance is loaded asynchronously). */
std::unique_ptr<juce::AudioProcessor> createModuleNode (const ModuleDesc& desc, TransportContext* context);

/** The catalogue as JSON, as the page's generated module reads it. */
juce::var moduleCatalogueJson();
/** The page's generated JavaScript module holding the catalogue. */
juce::String moduleCatalogueModuleSource();

} // namespace tolva::kavel
