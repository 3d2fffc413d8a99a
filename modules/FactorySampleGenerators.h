#pragma once
// The generators behind the factory samples, one per name, matched by index into
// factorySampleNames(). Internal to the factory sample library.

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace tolva::kavel
{

/** Any thread except audio: a new stereo loop from generator `index`, drawing noise only from random. */
std::shared_ptr<juce::AudioBuffer<float>> runFactoryGenerator (int index, double sampleRate, juce::Random& random);

} // namespace tolva::kavel
