#pragma once
// Factory material for the audio deck: 32 named stereo loops computed from closed formulas (never
// loaded), handed out from one process-wide cache keyed by name and rate, and "factory:" file
// references resolved to files in the factory folders.
//
// Invariants: a name always gives the same audio (its noise is seeded from the name); cached
// buffers are never written after creation and entries are never removed. Synthesis is slow (up
// to ten seconds of audio sample by sample) and happens outside the cache mutex; nothing here may
// run on the audio thread.

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace tolva::kavel
{

/** A stereo buffer shared by the cache, the deck tracks and their players; never written once shared. */
using SampleBuffer = std::shared_ptr<const juce::AudioBuffer<float>>;

/** The 32 factory sample names, in the order the generators are matched. */
const juce::StringArray& factorySampleNames();

/** Any thread except audio: "factory:name" to the file in a factory folder, empty when there is none
    or the name could step outside the folder; any other text comes back unchanged. */
juce::String resolveFactorySample (const juce::String& reference);

/** Any thread except audio: the named loop at round(rate) (48000 when not positive, at least 22050),
    synthesised once per key; an unknown or empty name sounds as "felt-tape". Never empty. */
SampleBuffer getFactorySample (const juce::String& name, double sampleRate);

/** Any thread except audio: a fresh synthesis of the named loop, or null for a name outside the list. */
std::shared_ptr<juce::AudioBuffer<float>> synthesizeFactorySample (const juce::String& name, int sampleRate);

/** Cache key: the name, "@" and the rate as a decimal integer. */
juce::String factorySampleKey (const juce::String& name, int sampleRate);

/** Whether the process-wide cache holds an entry for the key (for tests and diagnostics). */
bool isFactorySampleCached (const juce::String& key);

//== Building blocks of the generators ===========================================

/** One band-pass biquad (constant 0 dB peak), transposed direct form II; one per channel. */
struct FactoryBandPassState
{
    double z1 = 0.0, z2 = 0.0;
};
float factoryBandPass (FactoryBandPassState& state, float input, double centreHz, double q, double sampleRate);

/** Adds one plucked-string note into the buffer; a note that does not fit adds nothing. */
void renderPluckVoice (juce::AudioBuffer<float>& buffer, double sampleRate, double start, double duration,
                       double frequency, float amplitude, float pan, float brightness, float feedback,
                       float bendSemitones, juce::Random& random);

/** Short edge fades and a soft clip, then scales to the target peak, never by more than 3. */
void normalizeFactorySample (juce::AudioBuffer<float>& buffer, double sampleRate, float targetPeak);

} // namespace tolva::kavel
