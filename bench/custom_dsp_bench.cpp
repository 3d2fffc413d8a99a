// Cost of the custom module at 48 kHz in 512-sample blocks, as a share of one core: the default
// effect script on a stereo input, and a synthesizer script of about 140 instructions with 12 held
// voices. Baseline, measured in the same run over the same buffers: a native stereo one-pole
// low-pass with soft saturation (about what the default script does, without its delay lines).
// Targets: the default script under 0.5 % of one core, the synthesizer under 10 %.
// Each figure is the quickest of five runs over 30 s of audio, in processor time.

#include "dsp_script/CustomDspNode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

using namespace tolva::kavel;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr double secondsOfAudio = 30.0;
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
/** The quickest of a few runs: on a shared machine the others only add what other work took. */
template <typename Run> double quickest (Run&& run)
{
    double best = run();
    for (int i = 1; i < 5; ++i)
        best = std::min (best, run());
    return best;
}

double nodeSeconds (const juce::String& script, bool synth, float& sink)
{
    return quickest ([&] { return nodeSecondsOnce (script, synth, sink); });
}
} // namespace

int main()
{
    juce::ScopedNoDenormals noDenormals;
    float sink = 0.0f;
    inputCycle();
    baselineSeconds (sink); // warm up
    const double baseline = quickest ([&] { return baselineSeconds (sink); });
    int instructions = 0;
    const auto synth = synthScript (instructions);

    std::printf ("Custom module, %.0f Hz, %d-sample blocks, %.0f s of audio\n", sampleRate, blockSize, secondsOfAudio);
    std::printf ("baseline native low-pass with saturation: %.3f %% of one core\n", 100.0 * baseline / secondsOfAudio);

    // What the node costs around the machine: a script of four instructions.
    const double through = nodeSeconds ("// @type fx\noutL = inL;\noutR = inR;\n", false, sink);
    std::printf ("pass-through script (the node's own share): %.3f %% of one core, %.2f x the baseline\n",
                 100.0 * through / secondsOfAudio, through / baseline);

    const double fx = nodeSeconds ({}, false, sink);
    const double fxShare = 100.0 * fx / secondsOfAudio;
    std::printf ("default effect script: %.3f %% of one core, %.2f x the baseline\n", fxShare, fx / baseline);

    const double voices = nodeSeconds (synth, true, sink);
    const double synthShare = 100.0 * voices / secondsOfAudio;
    std::printf ("synthesizer, %d instructions, 12 held voices: %.3f %% of one core, %.2f x the baseline\n",
                 instructions, synthShare, voices / baseline);

    const bool met = fx > 0.0 && voices > 0.0 && fxShare < 0.5 && synthShare < 10.0;
    std::printf ("targets (default under 0.5 %%, synthesizer under 10 %% of one core): %s\n", met ? "met" : "NOT met");
    return sink == 12345.0f ? 1 : 0; // keeps the work observable
}
