/*
 * Sets the starting harmony and answers position queries for the graph from separately read
 * atomics. The play head works without a context too, then reporting a stopped transport at 88
 * bpm.
 */
#include "engine/TransportContext.h"

#include <cmath>

namespace tolva::kavel
{

TransportContext::TransportContext()
{
    // D major ninth over D Lydian.
    constexpr int32_t intervals[8] = {0, 4, 7, 11, 14, 19, 0, 0};
    // Pitch classes in scale order from D, hence the 1 at the end. The two zeros closing the
    // intervals lie beyond the default chordNoteCount of 6.
    constexpr int32_t scale[7] = {2, 4, 6, 8, 9, 11, 1};
    for (size_t i = 0; i < chordInterval.size(); ++i)
        chordInterval[i].store (intervals[i]);
    for (size_t i = 0; i < scalePcs.size(); ++i)
        scalePcs[i].store (scale[i]);
}

juce::Optional<juce::AudioPlayHead::PositionInfo> KavelPlayHead::getPosition() const
{
    PositionInfo info;
    const double tempo = std::max (context != nullptr ? context->bpm.load() : 88.0, 40.0);
    info.setBpm (tempo);
    info.setTimeSignature (TimeSignature{4, 4});

    const auto samples = samplePosition.load();
    info.setTimeInSamples (samples);
    info.setTimeInSeconds ((double) samples / std::max (sampleRate.load(), 8000.0));

    const double ppq = ppqPosition.load();
    // Bars count from zero in 4/4: ppq 9.5 gives bar 2, starting at 8.0.
    const auto bars = (int64_t) std::floor (ppq / 4.0);
    info.setPpqPosition (ppq);
    info.setBarCount (bars);
    info.setPpqPositionOfLastBarStart (4.0 * (double) bars);

    info.setIsPlaying (context != nullptr && context->playing.load());
    info.setIsRecording (false);
    info.setIsLooping (false);
    return info;
}

void KavelPlayHead::rewind()
{
    samplePosition.store (0);
    ppqPosition.store (0.0);
    if (context != nullptr)
        context->beatPosition.store (0.0);
}

} // namespace tolva::kavel
