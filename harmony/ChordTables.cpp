/*
 * Turns the small integers of the harmony settings (quality, mood, scale, key) into intervals,
 * pitch classes, note spellings and display names. Constant tables hold the data, and two helpers
 * decide the row: qualityRow for a chord quality, scaleForMood for the scale that applies.
 * chordSymbol and chordDescForSlot build on these lookups to describe a whole slot. The tables do
 * not change once built, so the calls need no particular order.
 */
#include "harmony/ChordTables.h"

namespace tolva::kavel
{

namespace
{
// Intervals are semitones above the root and are not folded into one octave: 14 is a ninth, 17 an
// eleventh.
struct QualityRow
{
    const char* longName;
    const char* suffix;
    std::vector<int> intervals;
};

// A row's place is the meaning of qualityIdx, and saved states store that number. Append new
// qualities and raise numChordQualities with them; moving a row would change the chords of saved
// progressions.
const std::array<QualityRow, numChordQualities>& qualityTable()
{
    static const std::array<QualityRow, numChordQualities> table{{
        {"Major", "", {0, 4, 7}},
        {"Minor (m)", "m", {0, 3, 7}},
        {"Diminished (dim)", "dim", {0, 3, 6}},
        {"Augmented (aug)", "aug", {0, 4, 8}},
        {"Suspended 2nd (sus2)", "sus2", {0, 2, 7}},
        {"Suspended 4th (sus4)", "sus4", {0, 5, 7}},
        {"Open 5th (5)", "5", {0, 7, 12}},
        {"Major 7th (maj7)", "maj7", {0, 4, 7, 11}},
        {"Minor 7th (m7)", "m7", {0, 3, 7, 10}},
        {"Dominant 7th (7)", "7", {0, 4, 7, 10}},
        {"Half-Diminished (m7b5)", "m7b5", {0, 3, 6, 10}},
        {"Diminished 7th (dim7)", "dim7", {0, 3, 6, 9}},
        {"Major add9", "add9", {0, 4, 7, 14}},
        {"Minor add9", "m(add9)", {0, 3, 7, 14}},
        {"Major 9th (maj9)", "maj9", {0, 4, 7, 11, 14}},
        {"Minor 9th (m9)", "m9", {0, 3, 7, 10, 14}},
        {"Dominant 9th (9)", "9", {0, 4, 7, 10, 14}},
        {"Minor 11th (m11)", "m11", {0, 3, 7, 10, 14, 17}},
        {"Dominant 7sus4", "7sus4", {0, 5, 7, 10}},
        {"Lydian maj7#11", "maj7#11", {0, 4, 7, 11, 18}},
    }};
    return table;
}

const QualityRow& qualityRow (int qualityIdx)
{
    const auto& table = qualityTable();
    return (qualityIdx >= 0 && qualityIdx < numChordQualities) ? table[static_cast<size_t> (qualityIdx)] : table[0];
}

struct MoodRow
{
    const char* label;
    int scaleIdx;
};

constexpr std::array<MoodRow, numMoods> moodTable{{
    {"Nostalgic / Lo-Fi", 1},
    {"Dark / Cinematic", 2},
    {"Uplifting / Indie", 1},
    {"Neo-Soul / Lush", 3},
    {"Dreamy / Synthwave", 5},
    {"Melancholic / Ambient", 2},
    {"Jazz / Late-Night Lounge", 1},
    {"Deep House / Club", 3},
    {"Gospel / Soulful R&B", 1},
    {"Epic / Orchestral Trailer", 2},
    {"Tense / Cyberpunk", 4},
    {"Bossa / Warm Acoustic", 1},
}};

// Semitone offsets of the seven degrees; row 0 (unused index) repeats Major for the fallback.
constexpr std::array<ScalePcs, 6> scaleTable{{
    {0, 2, 4, 5, 7, 9, 11}, // fallback: Major
    {0, 2, 4, 5, 7, 9, 11}, // 1 Major
    {0, 2, 3, 5, 7, 8, 10}, // 2 natural Minor
    {0, 2, 3, 5, 7, 9, 10}, // 3 Dorian
    {0, 1, 3, 5, 7, 8, 10}, // 4 Phrygian
    {0, 2, 4, 6, 7, 9, 11}, // 5 Lydian
}};

constexpr std::array<const char*, 12> sharpNames{"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
constexpr std::array<const char*, 12> flatNames{"C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"};
} // namespace

// An explicit scaleIdx is returned as it is, even outside 1..5. It is scalePitchClasses that sends
// such a value to the fallback row.
int scaleForMood (int scaleIdx, int moodIdx) noexcept
{
    if (scaleIdx != 0)
        return scaleIdx;
    return (moodIdx >= 0 && moodIdx < numMoods) ? moodTable[static_cast<size_t> (moodIdx)].scaleIdx : 1;
}

// Key 2 with scale 5 adds 2 to 0, 2, 4, 6, 7, 9, 11 and wraps 13 to 1, giving 2, 4, 6, 8, 9, 11,
// 1. The order is by degree, so it need not ascend.
ScalePcs scalePitchClasses (int keyPc, int scaleIdx, int moodIdx) noexcept
{
    const int scale = scaleForMood (scaleIdx, moodIdx);
    const auto& offsets = scaleTable[(scale >= 1 && scale <= 5) ? static_cast<size_t> (scale) : 0];
    ScalePcs pcs{};
    for (size_t k = 0; k < 7; ++k)
        pcs[k] = normalisePc (keyPc + offsets[k]);
    return pcs;
}

bool keyUsesFlats (int keyPc, int scaleIdx, int moodIdx) noexcept
{
    // Checked before the shifts below, because shifting by a negative count is undefined.
    if (keyPc < 0 || keyPc > 11)
        return false;
    // Bits 1, 3, 5, 8 and 10 are set: Db, Eb, F, Ab and Bb use flats in every scale.
    if (((0x52A >> keyPc) & 1) != 0)
        return true;
    const int scale = scaleForMood (scaleIdx, moodIdx);
    // Bits 0, 2 and 7 are set: C, D and G use flats only in scales 2, 3 and 4.
    return (scale == 2 || scale == 3 || scale == 4) && ((0x85 >> keyPc) & 1) != 0;
}

juce::String noteName (int pc, bool flats)
{
    const auto i = static_cast<size_t> (normalisePc (pc));
    return flats ? flatNames[i] : sharpNames[i];
}

juce::String qualitySuffix (int qualityIdx)
{
    return qualityRow (qualityIdx).suffix;
}
juce::String qualityName (int qualityIdx)
{
    return qualityRow (qualityIdx).longName;
}
const std::vector<int>& chordIntervals (int qualityIdx)
{
    return qualityRow (qualityIdx).intervals;
}

juce::String moodName (int moodIdx)
{
    return (moodIdx >= 0 && moodIdx < numMoods) ? moodTable[static_cast<size_t> (moodIdx)].label : moodTable[0].label;
}

juce::String chordSymbol (const ChordSlot& slot, bool flats)
{
    auto symbol = noteName (slot.rootPc, flats) + qualitySuffix (slot.qualityIdx);
    // Compared after wrapping, so a bass an octave away is no slash chord. Root 2, quality 8 and
    // bass 0 give "Dm7/C".
    if (normalisePc (slot.bassPc) != normalisePc (slot.rootPc))
        symbol << "/" << noteName (slot.bassPc, flats);
    return symbol;
}

ChordDesc chordDescForSlot (const ChordSlot& slot, bool flats)
{
    ChordDesc d;
    d.rootPc = slot.rootPc;
    d.rootNote = slot.rootPc + 48;
    d.quality = qualityName (slot.qualityIdx);
    d.name = chordSymbol (slot, flats);
    d.intervals = chordIntervals (slot.qualityIdx);
    d.locked = slot.locked;
    return d;
}

} // namespace tolva::kavel
