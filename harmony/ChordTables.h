#pragma once
// The fixed musical tables of the harmony engine: moods, scales, chord qualities with their long
// names, symbol suffixes and intervals, note spelling and chord symbols. Pure; any thread.
// Indices outside a table fall back to its first row (Major quality, Major scale, first mood).

#include "engine/ChordDesc.h"
#include "harmony/HarmonyModel.h"

#include <array>
#include <vector>

namespace tolva::kavel
{

constexpr int numChordQualities = 20;
constexpr int numMoods = 12;

using ScalePcs = std::array<int, 7>;

/** ((x mod 12) + 12) mod 12. */
constexpr int normalisePc (int x) noexcept
{
    return ((x % 12) + 12) % 12;
}

/** scaleIdx when it is not 0, else the mood's scale (1 for an unknown mood). */
int scaleForMood (int scaleIdx, int moodIdx) noexcept;
/** The seven pitch classes of the key, degree 1 first. */
ScalePcs scalePitchClasses (int keyPc, int scaleIdx, int moodIdx) noexcept;
/** Whether chord names of this key are spelled with flats. */
bool keyUsesFlats (int keyPc, int scaleIdx, int moodIdx) noexcept;

juce::String noteName (int pc, bool flats);
juce::String qualitySuffix (int qualityIdx);
juce::String qualityName (int qualityIdx);
const std::vector<int>& chordIntervals (int qualityIdx);
juce::String moodName (int moodIdx);

/** Root name + suffix, plus "/" and the bass name for a slash chord. */
juce::String chordSymbol (const ChordSlot& slot, bool flats);
/** The slot as the rest of the system sees it: root note rootPc + 48, long quality name. */
ChordDesc chordDescForSlot (const ChordSlot& slot, bool flats);

} // namespace tolva::kavel
