// The built effect edition (Kavel FX.vst3) loaded through JUCE's VST3 host, as a host plays it: stereo
// noise in 256-sample blocks at 48 kHz through a patch of input to output ("empty": what the plug-in
// costs around its modules) and through one "fx" module in "space" in each character, against
// juce::Reverb over the same noise in the same run. Rounds take every subject in turn and the median
// round counts; instructions retired (the CPU's counter, when the kernel lends it) are a second figure
// that load does not move. A small host program to profile, too:
//   valgrind --tool=callgrind --toggle-collect='*renderThroughPlugin*' bench/fx_edition_bench
// (fx_edition_instructions.sh counts each subject's instructions a sample that way).
// KAVEL_BENCH_ONLY names one subject, KAVEL_BENCH_ROUNDS and KAVEL_BENCH_SECONDS (per round) shorten it.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "InstructionCounter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 256;
const int rounds = std::max (1, juce::SystemStats::getEnvironmentVariable ("KAVEL_BENCH_ROUNDS", "5").getIntValue());
const double secondsPerRound =
    std::max (0.1, juce::SystemStats::getEnvironmentVariable ("KAVEL_BENCH_SECONDS", "4").getDoubleValue());
const int blocksPerRound = (int) (secondsPerRound * rate / blockSize);

using tolva::kavel::bench::InstructionCounter;

juce::String patchFor (const juce::String& mode)
{
    const juce::String in = R"({"id":"in","type":"audioin"})", out = R"({"id":"out","type":"master"})";
    if (mode == "empty")
        return R"({"modules":[)" + in + "," + out
               + R"(],"cables":[{"id":"c1","kind":"audio","fromAct":"in","fromPort":"out","toAct":"out","toPort":"in"}]})";
    return R"({"modules":[)" + in + R"(,{"id":"fx","type":"fx","fxEngine":"space","reverbMode":")" + mode + R"("},)"
           + out
           + R"(],"cables":[{"id":"c1","kind":"audio","fromAct":"in","fromPort":"out","toAct":"fx","toPort":"in"},)"
           + R"({"id":"c2","kind":"audio","fromAct":"fx","fromPort":"out","toAct":"out","toPort":"in"}]})";
}

/** The host's state for the plug-in: its component state is the plug-in's own blob holding the patch. */
juce::MemoryBlock hostStateWithPatch (const juce::String& json)
{
    juce::XmlElement kavel ("KAVEL_PLUGIN_STATE");
    kavel.setAttribute ("version", 1);
    kavel.addTextElement (json);
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (kavel, blob);
    juce::XmlElement host ("VST3PluginState");
    host.createNewChildElement ("IComponent")->addTextElement (blob.toBase64Encoding());
    juce::MemoryBlock state;
    juce::AudioProcessor::copyXmlToBinary (host, state);
    return state;
}

/** One measured block through the plug-in, host side included; out of line, so that callgrind can count
    these blocks alone (--toggle-collect='*renderThroughPlugin*'). */
__attribute__ ((noinline)) void renderThroughPlugin (juce::AudioProcessor& p, juce::AudioBuffer<float>& b,
                                                     juce::MidiBuffer& m)
{
    p.processBlock (b, m);
}

/** Runs the message loop and a block at a time until a block comes out changed and not silent (up to a minute). */
bool waitUntilPatchPlays (juce::AudioProcessor& p, const juce::AudioBuffer<float>& noise)
{
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    const auto end = juce::Time::getMillisecondCounterHiRes() + 60000.0;
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        for (int c = 0; c < 2; ++c)
            block.copyFrom (c, 0, noise, c, 0, blockSize);
        midi.clear();
        p.processBlock (block, midi);
        // A silent block is not the patch yet: a graph still without its render sequence answers silence.
        bool changed = false, sounding = false;
        for (int i = 0; i < blockSize; ++i)
        {
            changed |= block.getSample (0, i) != noise.getSample (0, i);
            sounding |= block.getSample (0, i) != 0.0f;
        }
        if (changed && sounding)
            return true;
    }
    return false;
}

struct Subject
{
    juce::String name;
    std::function<void (juce::AudioBuffer<float>&, juce::MidiBuffer&)> process;
    std::vector<double> seconds;
    std::vector<long long> instructions;
};

/** Every round of every subject; answers a checksum of the output. */
float measureRounds (std::vector<Subject>& subjects, const juce::AudioBuffer<float>& noise,
                     const InstructionCounter& counter)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    float sink = 0.0f;
    for (int round = 0; round < rounds; ++round)
        for (auto& s : subjects)
        {
            const long long before = counter.read();
            const auto start = std::chrono::steady_clock::now();
            for (int b = 0; b < blocksPerRound; ++b)
            {
                const int offset = (b % 64) * blockSize;
                for (int c = 0; c < 2; ++c)
                    buffer.copyFrom (c, 0, noise, c, offset, blockSize);
                midi.clear();
                s.process (buffer, midi);
                sink += buffer.getSample (0, blockSize - 1);
            }
            s.seconds.push_back (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
            s.instructions.push_back (counter.read() - before);
        }
    return sink;
}

template <typename T> T median (std::vector<T> v)
{
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juceInit;
    const juce::File bundle (argc > 1 ? juce::String (argv[1]) : juce::String (KAVEL_FX_VST3));
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle.getFullPathName());
    if (found.isEmpty())
    {
        std::fprintf (stderr, "no plug-in in %s\n", bundle.getFullPathName().toRawUTF8());
        return 1;
    }

    juce::AudioBuffer<float> noise (2, blockSize * 64);
    juce::Random random (7);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < noise.getNumSamples(); ++i)
            noise.setSample (c, i, 0.25f * (random.nextFloat() * 2.0f - 1.0f));

    const auto only = juce::SystemStats::getEnvironmentVariable ("KAVEL_BENCH_ONLY", {});
    std::vector<Subject> subjects;
    juce::Reverb juceReverb;
    juceReverb.setSampleRate (rate);
    juce::Reverb::Parameters reverbParams;
    reverbParams.roomSize = 0.8f;
    reverbParams.wetLevel = 0.4f;
    juceReverb.setParameters (reverbParams);
    subjects.push_back ({"juce::Reverb",
                         [&] (juce::AudioBuffer<float>& b, juce::MidiBuffer&)
                         { juceReverb.processStereo (b.getWritePointer (0), b.getWritePointer (1), blockSize); },
                         {},
                         {}});

    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;
    for (const char* mode : {"empty", "hall", "blossom", "mist", "nebula", "plate", "room", "massive", "void"})
    {
        if (only.isNotEmpty() && only != mode)
            continue;
        juce::String error;
        auto instance = format.createInstanceFromDescription (*found[0], rate, blockSize, error);
        if (instance == nullptr)
        {
            std::fprintf (stderr, "the plug-in does not load: %s\n", error.toRawUTF8());
            return 1;
        }
        instance->setPlayConfigDetails (2, 2, rate, blockSize);
        instance->prepareToPlay (rate, blockSize);
        const auto state = hostStateWithPatch (patchFor (mode));
        instance->setStateInformation (state.getData(), (int) state.getSize());
        // The patch reaches the graph through the message thread: until it plays, the edition passes
        // its input through unchanged.
        auto* p = instance.get();
        if (!waitUntilPatchPlays (*p, noise))
        {
            std::fprintf (stderr, "the %s patch never played\n", mode);
            return 1;
        }
        subjects.push_back (
            {mode, [p] (juce::AudioBuffer<float>& b, juce::MidiBuffer& m) { renderThroughPlugin (*p, b, m); }, {}, {}});
        instances.push_back (std::move (instance));
    }
    if (only.isNotEmpty())
        subjects.erase (
            std::remove_if (subjects.begin(), subjects.end(), [&] (const Subject& s) { return s.name != only; }),
            subjects.end());
    if (subjects.empty())
        return 0;

    InstructionCounter counter;
    const float sink = measureRounds (subjects, noise, counter);

    const double samples = blocksPerRound * (double) blockSize;
    const double baseTime = median (subjects[0].seconds);
    const double baseInstructions = (double) median (subjects[0].instructions);
    std::printf ("%d rounds of %.1f s at 48 kHz in %d-sample blocks, medians\n", rounds, secondsPerRound, blockSize);
    for (auto& s : subjects)
    {
        const double t = median (s.seconds);
        const double ins = (double) median (s.instructions);
        std::printf ("%-12s %.3f%% of one core, %.2fx %s", s.name.toRawUTF8(), 100.0 * t / secondsPerRound,
                     t / baseTime, subjects[0].name.toRawUTF8());
        if (counter.available() && baseInstructions > 0)
            std::printf ("; %.0f instructions a sample, %.2fx", ins / samples, ins / baseInstructions);
        std::printf ("\n");
    }
    std::printf ("(checksum %g)\n", (double) sink);
    instances.clear();
    return 0;
}
