// The module catalogue: its rows agree with the nodes they make and with the page's generated module.
#include "engine/ModuleCatalogue.h"
#include "modules/EffectSlotNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace tolva::kavel;

namespace
{
// One type name with the answers that the four class functions must give for it. The flags are
// independent: arp is both a generator and a receiver, while midiin is neither of these nor an
// audio type.
struct ClassCase
{
    const char* type;
    bool source, processor, generator, receiver;
};

// The type classes the connection builder relies on.
const ClassCase classCases[] = {
    {"cloud", true, false, false, true},     {"orbit", true, false, false, true},
    {"drone", true, false, false, false},    {"noise", true, false, false, false},
    {"poly", true, false, false, true},      {"fmsynth", true, false, false, true},
    {"pluck", true, false, false, true},     {"drums", true, false, false, true},
    {"player", true, false, false, true},    {"audioin", true, false, false, false},
    {"plugin", true, false, false, false},   {"fx", false, true, false, false},
    {"duck", false, true, false, false},     {"aiact", false, true, false, true},
    {"master", false, true, false, false},   {"mixer", false, true, false, false},
    {"envfol", false, true, false, false},   {"adsr", false, true, false, true},
    {"stepseq", false, false, true, false},  {"euclid", false, false, true, false},
    {"arp", false, false, true, true},       {"midiin", false, false, false, false},
    {"harmony", false, false, false, false}, {"lfo", false, false, false, false},
    {"chaos", false, false, false, false},   {"macros", false, false, false, false},
    {"xypad", false, false, false, false},   {"nonsense", false, false, false, false},
};
} // namespace

TEST (ModuleCatalogue, EveryTypeIsInTheClassesTheConnectionBuilderExpects)
{
    for (const auto& c : classCases)
    {
        SCOPED_TRACE (c.type);
        EXPECT_EQ (isAudioSourceType (c.type), c.source);
        EXPECT_EQ (isAudioProcessorType (c.type), c.processor);
        EXPECT_EQ (isMidiGeneratorType (c.type), c.generator);
        EXPECT_EQ (isMidiReceiverType (c.type), c.receiver);
    }
    // The extra one is "nonsense", which has no catalogue row. A type added to the catalogue fails
    // here until it gets a row in classCases too.
    EXPECT_EQ (moduleTypeRows().size() + 1, std::size (classCases));
}

TEST (ModuleCatalogue, EveryRowWithANodeMakesOneWhoseKnobsStartAtTheRowsDefaults)
{
    TransportContext context;
    std::set<std::string> types;
    for (const auto& row : moduleTypeRows())
    {
        SCOPED_TRACE (row.type);
        // insert reports false for a name already in the set, so a type listed twice fails.
        EXPECT_TRUE (types.insert (row.type).second);
        // Compares addresses: the lookup must return the row in the table itself, not a copy or
        // another row of the same name.
        EXPECT_EQ (findModuleType (row.type), &row);
        ModuleDesc desc;
        desc.id = "m1";
        desc.type = row.type;
        auto node = createModuleNode (desc, &context);
        EXPECT_EQ (node != nullptr, row.create != nullptr);
        // Null both for a row that makes no node and for a node of another base class. Neither has
        // knobTarget values to compare.
        auto* base = dynamic_cast<KavelNodeBase*> (node.get());
        if (base == nullptr)
            continue;
        // The description carries no params, so each knob has to fall back to its default.
        base->applyModuleDesc (desc, false);
        // A knob's position in the row is also its index in knobTarget, so reordering the row's
        // knobs moves them in the node as well. A null id marks a slot without a knob.
        for (size_t slot = 0; slot < row.knobs.size(); ++slot)
            if (row.knobs[slot].id != nullptr)
                EXPECT_FLOAT_EQ (base->knobTarget[slot].load(), row.knobs[slot].defaultValue) << row.knobs[slot].id;
    }
}

TEST (ModuleCatalogue, EveryEffectTypeHasOneRowByItsValueAndItsSubModesSelectTheirIndex)
{
    // Rows are looked up by enum value below, so the table must be in enum order with nothing left
    // out. The count is checked first because the loop relies on it.
    ASSERT_EQ (numEffectTypeRows(), (int) numEffectTypes);
    TransportContext context;
    for (int t = 0; t < numEffectTypeRows(); ++t)
    {
        const auto row = effectTypeRow (t);
        SCOPED_TRACE (row.name);
        EXPECT_EQ (EffectSlotNode::typeFromName (row.name), t);
        // Built from the name alone, before any description is applied, so the constructor itself
        // has to resolve the type.
        EffectSlotNode node (&context, row.name);
        EXPECT_EQ (node.effectType.load(), t);
        // These rows have no list of names to choose one index from, so there is nothing to look
        // up.
        if (row.subModeField == nullptr || juce::String (row.subModeField) == "flags")
            continue;
        ModuleDesc desc;
        desc.type = "fx";
        desc.fxEngine = row.name;
        // Starts at the second name, so index 0 is not tested here; the script effect's sub-modes
        // are left out as well.
        for (size_t i = 1; i < row.subModes.size() && t != aiactEffect; ++i)
        {
            // Each effect type reads its sub-mode from a field of its own. Writing the name to all
            // six spares the test from knowing which one applies, and subModeFor must still pick
            // the right one.
            desc.mode = desc.degradeMode = desc.reverbMode = desc.duckCurve = desc.panWave = desc.fxSubMode =
                row.subModes[i];
            EXPECT_EQ (EffectSlotNode::subModeFor (t, desc), (int) i) << row.subModes[i];
        }
    }
}

TEST (ModuleCatalogue, ThePagesGeneratedModuleHoldsTheCatalogue)
{
    // The macro is a string literal that the build supplies, joined to the path at compile time.
    // The page's output must have been generated before this test runs.
    const juce::File file (KAVEL_UI_OUT_DIR "/js/module-catalogue.js");
    ASSERT_TRUE (file.existsAsFile());
    // Compares the whole text, so a file left over from before a catalogue change fails even if it
    // is still valid.
    EXPECT_EQ (file.loadFileAsString(), moduleCatalogueModuleSource());

    // The page reads it as JSON after the export line.
    const auto source = moduleCatalogueModuleSource();
    // Keeps what lies between the first equals sign and the last semicolon, so the text before the
    // object must not contain an equals sign of its own.
    const auto json =
        juce::JSON::parse (source.fromFirstOccurrenceOf ("=", false, false).upToLastOccurrenceOf (";", false, false));
    // A failed parse gives a void value rather than an exception, so this stops the test before
    // the lookups below.
    ASSERT_TRUE (json.isObject());
    EXPECT_EQ (json["moduleTypes"].size(), (int) moduleTypeRows().size());
    EXPECT_EQ (json["effectTypes"].size(), (int) numEffectTypes);
    // A drone hears note cables from sequencers but no harmony or live notes.
    for (const auto& type : *json["moduleTypes"].getArray())
        if (type["type"] == juce::var ("drone"))
            EXPECT_EQ (type["notes"], juce::var ("generators"));
}

TEST (ModuleCatalogue, EachTypeTheEngineServesItselfHasOneRowAndThePortsGiveTheChannelsItConnects)
{
    const std::pair<const char*, EngineRole> roles[] = {
        {"audioin", EngineRole::audioInput}, {"master", EngineRole::masterOutput}, {"midiin", EngineRole::midiInput},
        {"harmony", EngineRole::harmony},    {"plugin", EngineRole::hostedPlugin}, {"aiact", EngineRole::script}};
    for (const auto& [type, role] : roles)
    {
        SCOPED_TRACE (type);
        EXPECT_EQ (engineRoleOf (type), role);
        // engineRoleOf above proves only that the named type has the role; counting the rows shows
        // that no second type claims it.
        int rows = 0;
        for (const auto& row : moduleTypeRows())
            rows += row.role == role ? 1 : 0;
        EXPECT_EQ (rows, 1);
    }
    EXPECT_EQ (engineRoleOf ("nonsense"), EngineRole::none);

    // Without a master, note and modulation makers never play straight out.
    std::set<juce::String> silent;
    // Rows without a node are skipped, as they have no output of their own to route.
    for (const auto& row : moduleTypeRows())
        if (row.create != nullptr && !row.outWhenUncabled)
            silent.insert (row.type);
    EXPECT_EQ (silent, (std::set<juce::String>{"adsr", "arp", "envfol", "euclid", "stepseq"}));

    struct PortCase
    {
        const char* type;
        const char* port;
        bool input;
        int offset;
    };
    // The player's tracks are stereo pairs after its main output, so trk8 starts at 2 * 8 = 16.
    // Mixer inputs are pairs from 0, so in4 starts at 2 * 3 = 6, while the harmony outputs lie one
    // channel apart. The last three cases name a port that the type lacks, ask for the wrong
    // direction or use an unknown type. They also give 0, so an offset of 0 does not prove that a
    // port exists.
    const PortCase ports[] = {
        {"player", "out", false, 0},      {"player", "trk1", false, 2},        {"player", "trk8", false, 16},
        {"mixer", "in", true, 0},         {"mixer", "in2", true, 2},           {"mixer", "in4", true, 6},
        {"harmony", "hrm_all", false, 0}, {"harmony", "hrm_chords", false, 1}, {"harmony", "hrm_top", false, 3},
        {"poly", "trk3", false, 0},       {"mixer", "in3", false, 0},          {"nonsense", "in2", true, 0}};
    for (const auto& p : ports)
        EXPECT_EQ (portOffsetOf (p.type, p.port, p.input), p.offset) << p.type << " " << p.port;
}

TEST (ModuleCatalogue, AModulatorOffersAModOutputAndHasANodeExactlyWhenItsNodeComputesTheSignal)
{
    for (const auto& row : moduleTypeRows())
    {
        SCOPED_TRACE (row.type);
        // Only outputs count: a modulation input on a module does not make it a modulator.
        const bool modOut = std::any_of (row.ports.begin(), row.ports.end(),
                                         [] (const PortSpec& p) { return p.kind == PortKind::mod && !p.input; });
        EXPECT_EQ (modOut, row.modulator != ModulatorKind::none);
        if (row.modulator == ModulatorKind::none)
            continue;
        // The tick reads a node kind back from its node and computes every other kind itself.
        EXPECT_EQ (row.create != nullptr, row.modulator == ModulatorKind::node);
    }
}
