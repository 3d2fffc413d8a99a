/*
 * Plays notes and audio through one module at a time and requires that no block allocates heap
 * memory. Each case pairs a factory with a module description; the test builds the node on its own
 * transport, applies the description, schedules MIDI, then brackets the blocks with the allocation
 * counter through the renderer's two hooks. Only work done between those hooks is counted, so
 * construction and scheduling may allocate freely.
 */
#include "modules/AnalogDrumsNode.h"
#include "modules/AudioDeckNode.h"
#include "modules/Envelopes.h"
#include "modules/FmKeysNode.h"
#include "modules/KarplusStringNode.h"
#include "modules/PolyAnalogNode.h"

#include "support/AllocationCounter.h"
#include "support/NodeRender.h"
#include "support/PatchRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

struct AllocationCase
{
    // Doubles as the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // A factory, not a finished node, because the transport it needs is a local of the test body.
    std::function<std::unique_ptr<KavelNodeBase> (TransportContext*)> make;
    ModuleDesc desc;
};

class ModuleProcessing : public ::testing::TestWithParam<AllocationCase>
{
};

TEST_P (ModuleProcessing, AllocatesNothingWhilePlayingNotesAndAudio)
{
    const auto& c = GetParam();
    TransportContext context;
    context.playing = true;
    // The context is declared before the node, so it is destroyed after the node that was given
    // its address.
    auto node = c.make (&context);
    node->applyModuleDesc (c.desc, false);
    NodeRender render (*node, 48000, 487);
    render.input = [] (int64_t i, int) { return 0.3f * (float) std::sin (0.03 * (double) i); };
    for (int i = 0; i < 40; ++i) // more notes than voices, then release them all
    {
        // Note-ons run from sample 0 to 35100 and the first release comes at 48000, so all 40
        // notes, 30 to 108, are held together before any is let go.
        render.noteOn (i * 900, 30 + 2 * i, 100);
        render.noteOff (48000 + i * 300, 30 + 2 * i);
    }
    render.midiAt (60000, juce::MidiMessage::allNotesOff (1));

    startCountingAllocations(); // the counter itself must see an allocation
    std::vector<int> probe (4); // a library allocation the optimiser cannot elide
    probe.push_back (1);
    // This has to abort the test: with a counter that sees nothing, the zero expected below would
    // prove nothing.
    ASSERT_GE (stopCountingAllocations(), 1u);

    std::size_t allocations = 0;
    render.beforeBlock = [] (int64_t) { startCountingAllocations(); };
    render.afterBlock = [&] (int64_t, const juce::MidiBuffer&) { allocations += stopCountingAllocations(); };
    // 96000 samples, so 36000 remain after the all-notes-off for release tails.
    render.render (48000 * 2);
    EXPECT_EQ (allocations, 0u) << c.name;
}

namespace
{
// The mode goes into both synthMode and adsrMode, so one helper serves synths and envelopes.
ModuleDesc withType (const char* type, const char* mode = "", const char* wave = "saw")
{
    ModuleDesc d;
    d.type = type;
    d.synthMode = mode;
    d.synthWave = wave;
    d.adsrMode = mode;
    return d;
}
template <typename Node> std::unique_ptr<KavelNodeBase> make (TransportContext* ctx)
{
    return std::make_unique<Node> (ctx);
}
/** A deck with a track in every mode; its grain track is played by notes. */
ModuleDesc deckInEveryMode()
{
    ModuleDesc d = withType ("player");
    addDeckTrackInEveryMode (d);
    return d;
}
// Builds the concrete type itself because harmonyLinked must be set before the deck is handed on
// as a base pointer, which make cannot do.
std::unique_ptr<KavelNodeBase> makeNoteDrivenDeck (TransportContext* ctx)
{
    auto deck = std::make_unique<AudioDeckNode> (ctx);
    deck->harmonyLinked = true;
    return deck;
}
} // namespace

INSTANTIATE_TEST_SUITE_P (
    Modules, ModuleProcessing,
    ::testing::Values (AllocationCase{"PolySupersawPad", make<PolyAnalogNode>, withType ("poly", "pad", "supersaw")},
                       AllocationCase{"PolyPulseAcid", make<PolyAnalogNode>, withType ("poly", "acid", "pulse")},
                       AllocationCase{"FmKeysMetal", make<FmKeysNode>, withType ("fmsynth", "metal")},
                       AllocationCase{"FmKeysGlass", make<FmKeysNode>, withType ("fmsynth", "glass")},
                       AllocationCase{"KarplusSitar", make<KarplusStringNode>, withType ("pluck", "sitar")},
                       AllocationCase{"KarplusKoto", make<KarplusStringNode>, withType ("pluck", "koto")},
                       AllocationCase{"AdsrLoop", make<AdsrEnvelopeNode>, withType ("adsr", "loop")},
                       AllocationCase{"AdsrGate", make<AdsrEnvelopeNode>, withType ("adsr", "gate")},
                       AllocationCase{"EnvelopeFollower", make<EnvelopeFollowerNode>, withType ("envfol")},
                       AllocationCase{"DrumsOrganic", make<AnalogDrumsNode>, withType ("drums", "organic")},
                       AllocationCase{"AudioDeck", make<AudioDeckNode>, deckInEveryMode()},
                       AllocationCase{"AudioDeckNoteDriven", makeNoteDrivenDeck, deckInEveryMode()}),
    [] (const auto& info) { return std::string (info.param.name); });
