#pragma once
// "distortion": a four-times oversampled waveshaper with eight characters, an input low-cut, a
// "punch" mid push that eases the drive on loud passages, a sub-bass blend, a tone filter and a
// dry/wet mix aligned to the wet path's latency. A change of character crossfades two engines.
//
// Threads: prepare() while the node is not processing; processDistortion() on the audio thread.
// Nothing here allocates after prepare().

#include "modules/effects/EffectInputs.h"

#include <array>
#include <vector>

namespace tolva::kavel
{

class DistortionEngine
{
public:
    // Characters, by sub-mode.
    enum Mode
    {
        soft,
        tape,
        overdrive,
        diode,
        fuzz,
        fold,
        rectify,
        scream
    };
    static constexpr int numModes = 8;
    // Knob slots.
    enum Knob
    {
        driveKnob,
        biasKnob,
        punchKnob,
        toneKnob,
        lowcutKnob,
        subKnob,
        mixKnob,
        numKnobs
    };
    /** Samples the dry path lags behind the input, to meet the wet path. */
    static constexpr int dryDelay = 3;

    /** Audio thread: clears every state; the next block starts its smoothing at the knobs. */
    void reset() noexcept;
    /** Audio thread: one block in place with a character. */
    void process (float* left, float* right, int numSamples, const std::array<float, numKnobs>& knobs, int mode,
                  double sampleRate) noexcept;

private:
    struct Channel
    {
        // Polyphase half-band allpass states: 2x stage chains A, B and 4x stage chains C, D,
        // separately for the way up and the way down.
        std::array<float, 4> upA{}, upB{}, downA{}, downB{};
        std::array<float, 2> upC{}, upD{}, downC{}, downD{};
        float sub1 = 0.0f, sub2 = 0.0f;     // two-pole 165 Hz low-pass
        float cut1 = 0.0f, cut2 = 0.0f;     // low-cut state-variable filter
        float punch1 = 0.0f, punch2 = 0.0f; // 980 Hz band-pass
        float screamLow = 0.0f, screamBand = 0.0f, tapeMemory = 0.0f;
        float dcIn = 0.0f, dcOut = 0.0f;
        float tone1 = 0.0f, tone2 = 0.0f;
        std::array<float, 16> ring{};
    };

    std::array<Channel, 2> channels;
    int ringIndex = 0;
    float envelope = 0.0f;
    std::array<float, numKnobs> smoothed{};
    bool smoothedReady = false;
};

class DistortionState
{
public:
    /** Not processing: rate (8000 or less means 48000), both engines reset, scratch buffers sized. */
    void prepare (double sampleRate, int maxBlockSize);
    /** Audio thread: "distortion" in place; knobs 0..6 drive, bias, punch, tone, lowcut, sub, mix. */
    void processDistortion (float* left, float* right, int numSamples, const EffectInputs& in) noexcept;

    bool isCrossfading() const noexcept { return fading; }

private:
    double rate = 48000.0;
    bool prepared = false;
    std::array<DistortionEngine, 2> engines;
    int current = 0;
    int mode = 0;
    bool initialised = false;
    bool fading = false;
    int outgoing = 1, outgoingMode = 0;
    float fadePos = 0.0f, fadeLength = 256.0f;
    std::vector<float> scratchL, scratchR;
};

} // namespace tolva::kavel
