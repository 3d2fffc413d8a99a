#pragma once
// Module "pluck": eight plucked strings. Each is a Karplus-Strong loop (a 2048-sample delay line
// read at a fractional delay through a one-pole filter) excited by a shaped noise burst, followed
// by a fixed body resonance and, in the "sitar" style, a buzzing bridge. Only note-ons matter:
// a string rings until it falls silent by itself. The node reads no tempo or chord.
//
// Threads: applyModuleDesc (message thread) only stores atomics. processBlock (audio thread) reads
// each of them once per block and owns the strings and the random generator. The delay lines are
// allocated in the constructor and never resized: nothing is allocated while processing.

#include "modules/KnobTable.h"

#include <array>
#include <atomic>
#include <vector>

namespace tolva::kavel
{

class KarplusStringNode : public KavelNodeBase
{
public:
    // Knobs, slot = position; every knob 0..1.
    static constexpr std::array<KnobSpec, 4> knobTable{{
        {"damp", 0.64f},  // loop filter: higher is brighter and longer
        {"decay", 0.68f}, // loop gain 0.945 .. 0.995
        {"pick", 0.52f},  // burst smoothing and pick position, read at each pluck
        {"body", 0.48f},  // level of the body resonance
    }};
    enum Knob
    {
        dampKnob,
        decayKnob,
        pickKnob,
        bodyKnob
    };

    // Record field synthMode: "harp" | "koto" | "sitar", anything else the default.
    enum Style
    {
        defaultStyle,
        harpStyle,
        kotoStyle,
        sitarStyle
    };

    static constexpr int numStrings = 8;
    static constexpr int delayLength = 2048; // a power of two: positions wrap by mask
    static constexpr double minPeriod = 18.0, maxPeriod = 2032.0;

    struct PluckString
    {
        bool active = false;
        std::vector<float> delayLine; // delayLength samples, sized once in the constructor
        int writeIndex = 0;
        double period = 200.0; // samples per cycle of the note
        float loopState = 0.0f;
        float bodyLow = 0.0f, bodyBand = 0.0f;
        float buzzLow = 0.0f, buzzBand = 0.0f;
        float age = 0.0f; // seconds since the pluck
        float pan = 0.0f; // -0.85 .. 0.85
    };

    explicit KarplusStringNode (TransportContext* ctx);
    ~KarplusStringNode() override = default;

    /** Graph, while not processing: stores the rate and silences every string. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Message thread. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;

    std::atomic<int> style{defaultStyle};

private:
    struct BlockSettings;

    // Audio thread, all of them.
    void pluck (int noteNumber, float velocity, int styleNow, float pick);
    int pickString() const;
    void renderString (PluckString& string, const BlockSettings& s, float* left, float* right, int numSamples);

    std::array<PluckString, numStrings> strings;
    juce::Random random; // seeded randomly: every pluck's noise differs

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KarplusStringNode)
};

} // namespace tolva::kavel
