// Every kind of node the engine can put in a graph, rendered the way the graph drives it at two rates
// and four block sizes, with notes, modulation and parameter moves between blocks: every output sample
// is a normal finite number, and no block allocates, frees or waits on a lock.
#include "dsp_script/CustomDspNode.h"
#include "engine/ModuleCatalogue.h"
#include "hosting/HostingTestSupport.h"
#include "modules/EffectSlotNode.h"
#include "modules/LiveMidiInjectorNode.h"
#include "support/AllocationCounter.h"
#include "support/NodeRender.h"
#include "support/OfflineEngine.h"
#include "support/PatchRecords.h"

#include <gtest/gtest.h>

#include <link.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{

struct SmokeCase
{
    std::string name;
    ModuleDesc desc;
    /** Builds the node; empty for the module factory. */
    std::function<std::unique_ptr<juce::AudioProcessor> (TransportContext*)> make;
    /** A custom module's script, compiled before the first block. */
    juce::String script;
};

ModuleDesc describe (const char* type)
{
    ModuleDesc d;
    d.id = type;
    d.type = type;
    return d;
}

ModuleDesc deckInEveryMode()
{
    ModuleDesc d = describe ("player");
    addDeckTrackInEveryMode (d);
    return d;
}

std::vector<SmokeCase> smokeCases()
{
    std::vector<SmokeCase> cases;
    for (const char* type : {"cloud", "orbit", "drone", "noise", "poly", "fmsynth", "pluck", "drums", "audioin", "duck",
                             "master", "mixer", "envfol", "adsr", "stepseq", "euclid", "arp"})
        cases.push_back ({type, describe (type), {}, {}});
    cases.push_back ({"player", deckInEveryMode(), {}, {}});
    for (int type = 0; type < numEffectTypes; ++type)
    {
        const char* effect = EffectSlotNode::typeName (type);
        auto d = describe ("fx");
        d.fxEngine = effect;
        cases.push_back ({std::string ("fx_") + effect, d, {}, {}});
    }
    const std::pair<const char*, const char*> scripts[] = {
        {"aiact_fx", "outL = lp(inL, 900 + 800 * p1, 0.4);\noutR = hp(inR, 200, 0.3);\n"},
        {"aiact_synth", "outL = saw(noteHz) * gate * 0.3;\noutR = outL;\n// @post\nout = inL * 0.5;\n"},
        {"aiact_mod", "outCV = saw(3);\n"},
        {"aiact_midi", "// @type midi\nx = emitNote(gate, noteMidi + 7, vel, 0.1);\n"},
    };
    for (const auto& [name, script] : scripts)
        cases.push_back ({name, describe ("aiact"), {}, script});
    cases.push_back ({"midiin",
                      describe ("midiin"),
                      [] (TransportContext*) -> std::unique_ptr<juce::AudioProcessor>
                      {
                          auto injector = std::make_unique<LiveMidiInjectorNode>();
                          injector->holdSeconds.store (0.05f);
                          injector->humanize.store (0.6f);
                          return injector;
                      },
                      {}});
    cases.push_back ({"plugin",
                      describe ("plugin"),
                      [] (TransportContext*) -> std::unique_ptr<juce::AudioProcessor>
                      {
                          juce::AudioPluginFormatManager formats;
                          formats.addDefaultFormats();
                          juce::String error;
                          return formats.createPluginInstance (probeDescription(), 48000.0, 512, error);
                      },
                      {}});
    return cases;
}

const std::vector<SmokeCase>& allCases()
{
    static const auto cases = smokeCases();
    return cases;
}

std::vector<std::string> caseNames()
{
    std::vector<std::string> names;
    for (const auto& c : allCases())
        names.push_back (c.name);
    return names;
}

const SmokeCase& caseNamed (const std::string& name)
{
    for (const auto& c : allCases())
        if (c.name == name)
            return c;
    throw std::runtime_error ("no case " + name);
}

/** Knob ids the modules use, moved and modulated together; ids a module lacks change nothing. */
constexpr const char* movedParams[] = {
    "cutoff", "resonance", "mix",    "gain",    "volume",  "level", "decay", "rate", "depth", "tone", "drive", "size",
    "time",   "feedback",  "attack", "release", "density", "pitch", "width", "p1",   "p2",    "p3",   "p4"};

/** Stereo test input: a sine with a little deterministic noise, as effects and inputs would get. */
float testInput (int64_t i, int channel)
{
    const auto hash = (uint32_t) (i * 2654435761u + (uint32_t) channel * 40503u);
    return 0.4f * (float) std::sin (0.021 * (double) i + channel) + 0.05f * ((float) (hash >> 8) / 16777216.0f - 0.5f);
}

/** The address range of the loaded module whose path ends with fileName, or nulls. */
std::pair<const void*, const void*> loadedRange (const std::string& fileName)
{
    struct Search
    {
        std::string name;
        uintptr_t begin = 0, end = 0;
    } search{fileName};
    dl_iterate_phdr (
        [] (dl_phdr_info* info, size_t, void* data)
        {
            auto& s = *static_cast<Search*> (data);
            const std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (path.size() < s.name.size() || path.compare (path.size() - s.name.size(), s.name.size(), s.name) != 0)
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_LOAD)
                {
                    const uintptr_t from = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
                    const uintptr_t to = from + info->dlpi_phdr[i].p_memsz;
                    s.begin = s.begin == 0 ? from : std::min (s.begin, from);
                    s.end = std::max (s.end, to);
                }
            return 1;
        },
        &search);
    return {(const void*) search.begin, (const void*) search.end};
}

using SmokeParams = std::tuple<std::string, double, int>;

class EveryNode : public ::testing::TestWithParam<SmokeParams>
{
};

} // namespace

TEST_P (EveryNode, RendersNormalFiniteSamplesWithoutTouchingTheHeapOrWaiting)
{
    const auto& [name, rate, block] = GetParam();
    const auto& c = caseNamed (name);

    TransportContext context;
    context.playing = true;
    std::unique_ptr<juce::AudioProcessor> node = c.make ? c.make (&context) : createModuleNode (c.desc, &context);
    ASSERT_NE (node, nullptr) << name;
    auto* module = dynamic_cast<KavelNodeBase*> (node.get());
    auto* injector = dynamic_cast<LiveMidiInjectorNode*> (node.get());
    if (auto* custom = dynamic_cast<CustomDspNode*> (node.get()); custom != nullptr && c.script.isNotEmpty())
        ASSERT_TRUE (custom->compileAndPublish (c.script).ok) << name;

    ModuleDesc desc = c.desc;
    if (module != nullptr)
        module->applyModuleDesc (desc, false);

    NodeRender render (*node, rate, block);
    if (c.desc.type == "plugin")
    {
        PluginHostManager::warmUpInstance (*node); // as the engine does before the graph runs an instance
        // What the guest's own code does (JUCE's plug-in client inside the probe takes its callback lock
        // and allocates per event) is its maker's; the host side around it must still do none of it.
        const auto [begin, end] = loadedRange ("Hosting Probe.so");
        ASSERT_NE (begin, nullptr);
        ignoreCallsFrom (begin, end);
    }
    struct StopIgnoring
    {
        ~StopIgnoring() { ignoreCallsFrom (nullptr, nullptr); }
    } stopIgnoring;
    render.input = testInput;
    const int64_t total = render.seconds (0.35);
    // Chords, a run past the voice count, releases, a controller sweep and a pitch bend.
    for (int i = 0; i < 24; ++i)
    {
        const int64_t at = (int64_t) i * total / 40;
        render.noteOn (at, 36 + 3 * i, (juce::uint8) (30 + 4 * i));
        render.noteOff (at + total / 6, 36 + 3 * i);
    }
    for (int i = 0; i < 8; ++i)
        render.midiAt (i * total / 8, juce::MidiMessage::controllerEvent (1, 1, 16 * i));
    render.midiAt (total / 2, juce::MidiMessage::pitchWheel (1, 12000));
    render.midiAt (total - total / 10, juce::MidiMessage::allNotesOff (1));

    HeapUse heap;
    int64_t nextMove = 0;
    int moves = 0;
    const auto movePeriod = render.seconds (1.0 / 60.0); // the modulation tick's rate
    render.beforeBlock = [&] (int64_t position)
    {
        // What the message thread does between blocks: the clock, the tick's light update, a knob move.
        context.beatPosition.store ((double) position / rate * context.bpm.load() / 60.0);
        if (position >= nextMove)
        {
            const float phase = (float) moves++ * 0.7f;
            for (const char* id : movedParams)
            {
                desc.params[id] = 0.5f + 0.5f * std::sin (phase + (float) id[0]);
                desc.modOffsets[id] = std::cos (1.3f * phase + (float) id[1]);
            }
            if (module != nullptr)
                module->applyParams (desc, false);
            if (injector != nullptr)
                for (int n = 0; n < 3; ++n)
                    injector->queueMessage (juce::MidiMessage::noteOn (1, 48 + (moves * 7 + n * 4) % 36, 0.8f));
            if (injector != nullptr)
                injector->queueMessage (juce::MidiMessage::noteOff (1, 48 + ((moves - 2) * 7) % 36));
            nextMove += movePeriod;
        }
        startCountingHeapUse();
    };
    render.afterBlock = [&] (int64_t, const juce::MidiBuffer&)
    {
        const auto use = stopCountingHeapUse();
        heap.allocations += use.allocations;
        heap.frees += use.frees;
        heap.locks += use.locks;
    };
    const auto out = render.render ((int) total);

    EXPECT_EQ (heap.allocations, 0u) << name;
    EXPECT_EQ (heap.frees, 0u) << name;
    // JUCE 7.0.5's VST3 host hands a guest's output parameter changes to listeners under their lock (and
    // asks which thread it is on, another lock) on the audio thread; everything else must take none.
    if (c.desc.type != "plugin")
        EXPECT_EQ (heap.locks, 0u) << name;
    int bad = 0;
    for (int ch = 0; ch < out.getNumChannels(); ++ch)
        for (int i = 0; i < out.getNumSamples(); ++i)
        {
            const float x = out.getSample (ch, i);
            if (!std::isfinite (x) || std::fpclassify (x) == FP_SUBNORMAL)
            {
                if (bad++ < 3)
                    ADD_FAILURE() << name << ": sample " << i << " of channel " << ch << " is " << x;
            }
        }
    EXPECT_EQ (bad, 0) << name;
}

INSTANTIATE_TEST_SUITE_P (Smoke, EveryNode,
                          ::testing::Combine (::testing::ValuesIn (caseNames()), ::testing::Values (44100.0, 96000.0),
                                              ::testing::Values (1, 37, 512, 2048)),
                          [] (const auto& p)
                          {
                              return std::get<0> (p.param) + "_" + std::to_string ((int) std::get<1> (p.param)) + "Hz_"
                                     + std::to_string (std::get<2> (p.param));
                          });

TEST (EnginePath, ALongRecordingWithFannedOutMidiAndChangingHostBlocksNeverTouchesTheHeapOrWaits)
{
    constexpr double rate = 96000.0;
    constexpr int largest = 4096;
    OfflineEngine e (false, rate, largest);

    // Eight instruments take the host's MIDI (one output to eight inputs) and two stems each of the
    // harmony module (its four stems fanned out again).
    std::vector<ModuleDesc> patch{describe ("harmony"), describe ("master")};
    patch[0].id = "h";
    patch[1].id = "m";
    std::vector<CableDesc> cables;
    const char* instruments[] = {"poly", "fmsynth", "pluck", "drums", "poly", "fmsynth", "pluck", "cloud"};
    const char* stems[] = {"hrm_melody", "hrm_chords", "hrm_bass", "hrm_top"};
    for (int i = 0; i < 8; ++i)
    {
        auto m = describe (instruments[i]);
        m.id = juce::String ("i") + juce::String (i);
        patch.push_back (m);
        cables.push_back (cable ("audio", m.id, "m"));
        cables.push_back (cable ("harmony", "h", m.id, stems[i % 4]));
    }
    e.engine.syncModulesAndCables (patch, cables, false);
    e.engine.setPlaying (true);
    pumpMessages();

    juce::AudioBuffer<float> buffer (2, largest);
    juce::MidiBuffer midi;
    midi.ensureSize (32768); // the host's buffer
    juce::Random sizes (17);

    // The take runs five seconds past the chunks linked when recording starts, so its end lies in chunks the
    // message thread linked while the take was under way.
    e.engine.startRecording();
    const auto linkedAtStart = (int64_t) e.engine.getRecorder().linkedSamples();
    const auto total = linkedAtStart + (int64_t) (5.0 * rate);
    juce::AudioBuffer<float> played (2, (int) total);
    HeapUse heap;
    int previous = 0;
    for (int64_t done = 0; done < total;)
    {
        int n = 1 + sizes.nextInt (largest);
        if (n == previous)
            n = n % largest + 1;
        n = (int) std::min<int64_t> (n, total - done);
        previous = n;

        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, n);
        view.clear();
        midi.clear();
        if (sizes.nextInt (3) == 0) // the host's notes land anywhere in a block
        {
            const int note = 40 + sizes.nextInt (40);
            midi.addEvent (juce::MidiMessage::noteOn (1, note, 0.8f), sizes.nextInt (n));
            midi.addEvent (juce::MidiMessage::noteOff (1, 40 + sizes.nextInt (40)), sizes.nextInt (n));
        }

        startCountingHeapUse();
        e.engine.processHostBlock (view, midi, nullptr);
        const auto use = stopCountingHeapUse();
        heap.allocations += use.allocations;
        heap.frees += use.frees;
        heap.locks += use.locks;

        for (int ch = 0; ch < 2; ++ch)
            played.copyFrom (ch, (int) done, view, ch, 0, n);
        done += n;
        e.engine.serviceRecording(); // the message thread's timer, as often as blocks come
    }
    const double seconds = e.engine.stopRecording();

    EXPECT_EQ (heap.allocations, 0u);
    EXPECT_EQ (heap.frees, 0u);
    EXPECT_EQ (heap.locks, 0u);
    EXPECT_DOUBLE_EQ (seconds, (double) total / rate);
    EXPECT_EQ (e.engine.getRecorder().droppedSamples(), 0u);
    EXPECT_GT (e.engine.getRecorder().linkedSamples(), (size_t) linkedAtStart) << "the chain grew while recording";
    EXPECT_GT (played.getMagnitude (0, (int) total), 0.01f) << "the patch plays";
    // The take is the master's output, sample for sample, across every chunk boundary.
    ASSERT_EQ (e.engine.getRecorder().lastTake().getNumSamples(), (int) total);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < (int) total; ++i)
            if (e.engine.getRecorder().lastTake().getSample (ch, i) != played.getSample (ch, i))
                FAIL() << "channel " << ch << " sample " << i;
}

TEST (EnginePath, ATakeWhoseChunksRunOutLosesAndCountsTheRestInsteadOfAllocating)
{
    // Nobody tops the chain up (a stalled message thread): the take keeps what its linked chunks hold.
    OfflineEngine e (false, 48000.0, 4096);
    e.engine.syncModulesAndCables ({describe ("noise"), describe ("master")}, {cable ("audio", "noise", "master")},
                                   false);
    pumpMessages();
    e.engine.startRecording();
    const auto linked = e.engine.getRecorder().linkedSamples();
    ASSERT_GE (linked, (size_t) 2880000) << "sixty seconds at 48 kHz are linked when recording starts";

    juce::AudioBuffer<float> buffer (2, 4096);
    juce::MidiBuffer midi;
    HeapUse heap;
    const size_t total = linked + 10000;
    for (size_t done = 0; done < total; done += 4096)
    {
        startCountingHeapUse();
        e.engine.processHostBlock (buffer, midi, nullptr);
        const auto use = stopCountingHeapUse();
        heap.allocations += use.allocations;
        heap.frees += use.frees;
    }
    const size_t played = (total + 4095) / 4096 * 4096;
    EXPECT_EQ (heap.allocations + heap.frees, 0u);
    EXPECT_EQ (e.engine.getRecorder().droppedSamples(), played - linked);
    EXPECT_DOUBLE_EQ (e.engine.stopRecording(), (double) linked / 48000.0);
}
