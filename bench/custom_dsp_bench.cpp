// Cost of the custom module at 48 kHz in 512-sample blocks, as a share of one core: the default
// effect script on a stereo input, and a synthesizer script of about 140 instructions with 12 held
// voices. Baseline, measured in the same run over the same buffers: a native stereo one-pole
// low-pass with soft saturation (about what the default script does, without its delay lines).
// Targets: the default script under 0.5 % of one core, the synthesizer under 10 %.
// Each run renders 10 s of audio, in processor time, between two runs of the baseline; over
// fifteen rounds each figure is printed as the quickest run, the median run and the median ratio
// against the baseline around it. The verdict takes the median ratio times the baseline's quickest
// run: a loaded machine slows both alike, so it still gives the quiet machine's answer.

#include "dsp_script/CustomDspNode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace tolva::kavel;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr double secondsOfAudio = 10.0;
constexpr int rounds = 15;
constexpr int numBlocks = (int) (secondsOfAudio * sampleRate / blockSize);

/** Processor time, not wall time: on a loaded machine the figures leave out what others ran. */
double cpuSeconds()
{
    return (double) std::clock() / (double) CLOCKS_PER_SEC;
}

/** One second of stereo input, made before any timing starts so the figures hold only the
    processing; each block copies its slice, as a real input would arrive. */
const juce::AudioBuffer<float>& inputCycle()
{
    static const juce::AudioBuffer<float> cycle = []
    {
        const int blocks = (int) (sampleRate / blockSize);
        juce::AudioBuffer<float> b (2, blocks * blockSize);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < b.getNumSamples(); ++i)
                b.setSample (c, i, 0.4f * (float) std::sin (0.031 * (double) i + c));
        return b;
    }();
    return cycle;
}

void fillInput (juce::AudioBuffer<float>& buffer, int block)
{
    const auto& cycle = inputCycle();
    const int offset = (block % (cycle.getNumSamples() / blockSize)) * blockSize;
    for (int c = 0; c < 2; ++c)
        buffer.copyFrom (c, 0, cycle, c, offset, blockSize);
}

double baselineSeconds (float& sink)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    float state[2]{};
    const double start = cpuSeconds();
    for (int b = 0; b < numBlocks; ++b)
    {
        fillInput (buffer, b);
        for (int c = 0; c < 2; ++c)
        {
            float* x = buffer.getWritePointer (c);
            for (int i = 0; i < blockSize; ++i)
            {
                state[c] += 0.3f * (std::tanh (1.8f * x[i]) - state[c]);
                x[i] = state[c];
            }
        }
        sink += buffer.getSample (0, b % blockSize);
    }
    return cpuSeconds() - start;
}

/** Detuned saws and a sub square through an enveloped low-pass, padded with arithmetic that
    the machine must still run, up to 140 instructions: the most that still gets 12 voices. */
juce::String synthScript (int& instructions)
{
    const juce::String head = "// @type synth\n"
                              "env = adsr(gate, 0.005, 0.2, 0.7, 0.3);\n"
                              "o1 = saw(noteHz);\n"
                              "o2 = saw(noteHz * 1.006);\n"
                              "o3 = sqr(noteHz * 0.5);\n"
                              "m = (o1 + o2) * 0.5 + o3 * 0.3;\n"
                              "f = lp(m, 0.2 + p1 * 0.5 + env * 0.2, 0.3);\n"
                              "w = 0;\n";
    const juce::String tail = "v = f * env * vel * 0.3 + w * 0.0001;\n"
                              "outL = panL(v, voiceIdx / 6 - 1);\n"
                              "outR = panR(v, voiceIdx / 6 - 1);\n";
    juce::String best;
    for (int pad = 0; pad < 60; ++pad)
    {
        juce::String text = head;
        for (int i = 0; i < pad; ++i)
            text << "w = w * 0.97 + f * 0.03;\n";
        text << tail;
        DspCompiledProgram program;
        DspScriptResult result;
        if (!compileScript (text.toStdString(), program, result) || result.instructionCount > 140)
            break;
        best = text;
        instructions = result.instructionCount;
    }
    return best;
}

double nodeSecondsOnce (const juce::String& script, bool synth, float& sink)
{
    TransportContext context;
    CustomDspNode node (&context);
    if (script.isNotEmpty())
    {
        const auto result = node.compileAndPublish (script);
        if (!result.ok || (synth && result.maxVoices != 12))
        {
            std::printf ("script refused: %s (%d voices)\n", result.error.toRawUTF8(), result.maxVoices);
            return -1.0;
        }
    }
    node.setPlayConfigDetails (2, 2, sampleRate, blockSize);
    node.prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer notes, none;
    notes.ensureSize (512);
    none.ensureSize (512);
    if (synth)
        for (int v = 0; v < 12; ++v)
            notes.addEvent (juce::MidiMessage::noteOn (1, 48 + v * 3, (juce::uint8) 100), 0);
    fillInput (buffer, 0);
    node.processBlock (buffer, notes);

    const double start = cpuSeconds();
    for (int b = 0; b < numBlocks; ++b)
    {
        if (!synth)
            fillInput (buffer, b);
        none.clear();
        node.processBlock (buffer, none);
        sink += buffer.getSample (0, b % blockSize);
    }
    return cpuSeconds() - start;
}
/** One subject's rounds: its time and the mean of the two baseline runs around it. */
struct Rounds
{
    std::vector<double> times, baselines;
    bool ok = true;
};

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

template <typename Run> Rounds measure (Run&& run, float& sink)
{
    Rounds r;
    for (int i = 0; i < rounds && r.ok; ++i)
    {
        const double before = baselineSeconds (sink);
        const double t = run();
        const double after = baselineSeconds (sink);
        r.ok = t > 0.0;
        r.times.push_back (t);
        r.baselines.push_back (0.5 * (before + after));
    }
    return r;
}

} // namespace

int main()
{
    juce::ScopedNoDenormals noDenormals;
    float sink = 0.0f;
    inputCycle();
    baselineSeconds (sink); // warm up
    int instructions = 0;
    const auto synth = synthScript (instructions);

    const auto through =
        measure ([&] { return nodeSecondsOnce ("// @type fx\noutL = inL;\noutR = inR;\n", false, sink); }, sink);
    const auto fx = measure ([&] { return nodeSecondsOnce ({}, false, sink); }, sink);
    const auto voices = measure ([&] { return nodeSecondsOnce (synth, true, sink); }, sink);

    // The baseline runs twice as long when the core's other hardware thread is busy, and the
    // subjects do not slow by the same factor: the verdict reads only the quiet rounds, those whose
    // baseline ran within 15 % of its quickest.
    std::vector<double> allBaselines;
    for (const Rounds* r : {&through, &fx, &voices})
        allBaselines.insert (allBaselines.end(), r->baselines.begin(), r->baselines.end());
    const double quickestBaseline = *std::min_element (allBaselines.begin(), allBaselines.end());
    const auto share = [] (double t) { return 100.0 * t / secondsOfAudio; };

    std::printf ("Custom module, %.0f Hz, %d-sample blocks, %d rounds of %.0f s of audio, each between two baseline "
                 "runs\n",
                 sampleRate, blockSize, rounds, secondsOfAudio);
    std::printf ("%-44s %9s %9s %12s %12s %9s\n", "% of one core", "quickest", "median", "x baseline", "quiet rounds",
                 "estimate");
    std::printf ("%-44s %9.3f %9.3f\n", "baseline native low-pass with saturation", share (quickestBaseline),
                 share (median (allBaselines)));
    const auto row = [&] (const juce::String& name, const Rounds& r)
    {
        if (!r.ok)
        {
            std::printf ("%-44s refused\n", name.toRawUTF8());
            return -1.0;
        }
        std::vector<double> ratios, quietRatios;
        for (size_t i = 0; i < r.times.size(); ++i)
        {
            ratios.push_back (r.times[i] / r.baselines[i]);
            if (r.baselines[i] <= 1.15 * quickestBaseline)
                quietRatios.push_back (ratios.back());
        }
        if (quietRatios.empty()) // no quiet round: the one nearest to quiet
            quietRatios.push_back (
                ratios[(size_t) (std::min_element (r.baselines.begin(), r.baselines.end()) - r.baselines.begin())]);
        const double estimate = median (quietRatios) * share (quickestBaseline);
        std::printf ("%-44s %9.3f %9.3f %12.2f %12d %9.3f\n", name.toRawUTF8(),
                     share (*std::min_element (r.times.begin(), r.times.end())), share (median (r.times)),
                     median (ratios), (int) quietRatios.size(), estimate);
        return estimate;
    };
    row ("pass-through script (the node's own share)", through);
    const double fxShare = row ("default effect script", fx);
    const double synthShare =
        row (juce::String ("synthesizer, ") + juce::String (instructions) + " instructions, 12 voices", voices);
    std::printf ("x baseline: the median over all rounds; estimate: the median ratio of the quiet rounds times the "
                 "baseline's quickest share\n");

    const bool met = fxShare > 0.0 && synthShare > 0.0 && fxShare < 0.5 && synthShare < 10.0;
    std::printf ("targets (default under 0.5 %%, synthesizer under 10 %% of one core): %s (default %.3f %%, margin "
                 "%.3f points; synthesizer %.3f %%)\n",
                 met ? "met" : "NOT met", fxShare, 0.5 - fxShare, synthShare);
    return sink == 12345.0f ? 1 : 0; // keeps the work observable
}
