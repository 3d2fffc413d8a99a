#pragma once
// The effect engine's own routines that work straight on its delay lines and filters: filter, echo,
// comb, chorus and shimmer, and the delay-line reads they share with degrade, duck, aiact and autopan
// (the mix, smoothing and tempo helpers are those of EffectInputs.h).
//
// Invariants: the two main lines are 2.5 s long and share one write index; every routine that uses
// them writes at that index and advances it by one per sample, so switching between effects keeps the
// history. Lines and buffers are sized only in prepare() (message thread, or once on the audio thread
// when processing starts unprepared); the block routines never allocate.

#include "modules/effects/EffectInputs.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <cmath>
#include <vector>

namespace tolva::kavel
{

/** A delay line read at any position, wrapped into the line, linearly interpolated; lines under 2 samples read 0. */
inline float readWrapped (const std::vector<float>& line, double position) noexcept
{
    const int length = (int) line.size();
    if (length < 2 || !std::isfinite (position))
        return 0.0f;
    position = std::fmod (position, (double) length);
    if (position < 0.0)
        position += length;
    int i = (int) position;
    if (i >= length)
        i = length - 1;
    const float f = (float) (position - i);
    const float a = line[(size_t) i];
    const float b = line[(size_t) ((i + 1) % length)];
    return a + (b - a) * f;
}

/** The sample `delay` samples before the write index, the delay clamped to [1, length - 2]. */
inline float readClamped (const std::vector<float>& line, int writeIndex, double delay) noexcept
{
    const int length = (int) line.size();
    if (length < 4)
        return 0.0f;
    delay = juce::jlimit (1.0, (double) (length - 2), std::isfinite (delay) ? delay : 1.0);
    return readWrapped (line, (double) writeIndex - delay);
}

/** What one block of an inline routine needs from the node; every field is a block constant. */
struct InlineEffectInputs
{
    std::array<float, 9> knobs{}; // the node's knob slots 0..8, glided
    int subMode = 0;              // the node's effect sub-mode
    double sampleRate = 48000.0;  // the node's prepared rate
    bool synced = false;          // the base's tempo-sync flag
    double bpm = 88.0;            // the context's tempo
    float transitionMs = 450.0f;  // the context's transition time
    int chordRoot = 50;           // the context's chord root note
    int chordThird = 4;           // the chord's second interval (4 with fewer than two notes)
    int chordFifth = 7;           // the chord's third interval (7 with fewer than three notes)
};

/** State shared by the inline routines, and by degrade, duck, aiact and autopan. Owned by the node. */
struct InlineEffectState
{
    /** Sizes the lines for the rate and clears the filter mode fade and the comb retune state. */
    void prepare (double sampleRate);
    bool isPrepared() const noexcept { return !lineL.empty(); }

    /** Writes one frame at the shared index. */
    void write (float l, float r) noexcept
    {
        lineL[(size_t) writeIndex] = l;
        lineR[(size_t) writeIndex] = r;
    }
    void advance() noexcept { writeIndex = (writeIndex + 1) % (int) lineL.size(); }

    std::vector<float> lineL, lineR;
    int writeIndex = 0;
    float tapL = 0.0f, tapR = 0.0f;
    double primaryPhase = 0.0, secondaryPhase = 0.0;

    // Echo: the glided delay time in seconds, initialised once per node life.
    float echoTime = 0.0f;
    bool echoReady = false;

    // Comb retune.
    float combDelay = 0.0f, combPreviousDelay = 0.0f, combFade = 1.0f;
    bool combReady = false;

    // Filter: current pair, previous pair for the mode fade.
    juce::dsp::StateVariableTPTFilter<float> filterL, filterR, previousFilterL, previousFilterR;
    int filterMode = 0, previousFilterMode = 0;
    bool filterReady = false, modeFadeActive = false;
    float modeFadePos = 0.0f, modeFadeLength = 0.0f;

    // Shimmer.
    static constexpr int shimmerDryLimit = 4096;
    double grainPhase1 = 0.0, grainPhase2 = 0.0;
    float shimmerL = 0.0f, shimmerR = 0.0f;
    juce::Reverb reverb;
    juce::Reverb::Parameters reverbParams;
    std::array<float, shimmerDryLimit> shimmerDryL{}, shimmerDryR{};
};

/** Audio thread: driven state-variable filter, sub-mode 0 lowpass, 1 bandpass, 2 highpass, 3 peaking. */
void processFilterEffect (InlineEffectState& s, const InlineEffectInputs& in, float* left, float* right,
                          int n) noexcept;
/** Audio thread: ping-pong echo with wobble. */
void processEchoEffect (InlineEffectState& s, const InlineEffectInputs& in, float* left, float* right, int n) noexcept;
/** Audio thread: resonator tuned to the current chord. */
void processCombEffect (InlineEffectState& s, const InlineEffectInputs& in, float* left, float* right, int n) noexcept;
/** Audio thread: two modulated taps with width. */
void processChorusEffect (InlineEffectState& s, const InlineEffectInputs& in, float* left, float* right,
                          int n) noexcept;
/** Audio thread: two octave-up grain shifters in cross feedback into a reverb. */
void processShimmerEffect (InlineEffectState& s, const InlineEffectInputs& in, float* left, float* right,
                           int n) noexcept;

/** Delay in samples of the note `semitone` above root + 12, clamped to [16, 2400]. Used by comb and aiact. */
double chordDelaySamples (double sampleRate, int semitone, int root) noexcept;

} // namespace tolva::kavel
