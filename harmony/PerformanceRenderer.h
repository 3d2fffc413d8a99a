#pragma once
// Turns the voiced progression into one pass of the loop as timed notes in three parts: a bass
// line by bass style, a chord part by play style (sustained rolls, arpeggios, strums, stabs, or a
// breathing mix), and an optional top-line melody. Energy arc shapes dynamics, feel the looseness,
// motion the density, the octave setting the register. Seeded from perfSeed alone, so the same
// slots and settings always give the same notes. Pure; called by the snapshot publication on the
// message thread under the harmony module's lock.
//
// Ordering: notes are sorted on a start key quantised to 1e-6 beat, then by pitch, with a stable
// sort, so near-equal starts can never make the comparison inconsistent and the order is the same
// on every platform.

#include "harmony/ArpPatterns.h"
#include "harmony/ChordTables.h"
#include "harmony/HarmonyModel.h"
#include "harmony/HarmonyRandom.h"

#include <vector>

namespace tolva::kavel
{

/** Salt of the renderer's seed; perfSeed 0 is an ordinary seed (no operating-system fallback). */
constexpr uint32_t performanceSeedSalt = 0x051F15E5u;

enum PerformedKind
{
    kindChord = 1,
    kindBass = 2,
    kindTopline = 3,
};

/** One rendered note. */
struct PerformedNote
{
    int32_t n = 60;         ///< 24..108
    int32_t v = 80;         ///< 28..122
    double start = 0.0;     ///< beats from the loop start
    double duration = 0.25; ///< beats
    int32_t kind = kindChord;
    int32_t slot = 0; ///< slotIndex of the chord that produced it
};

/** One step of the top-line rhythm over a 16-beat cycle. */
struct ToplineStep
{
    double pos = 0.0;
    double length = 0.0;
    int step = 0; ///< scale steps from the chord's top note
    bool strong = false;
};

/** The three pattern choices made by the first draws of a render. */
struct PerformancePatterns
{
    int autoPattern = 1;  ///< 1..5, the arpeggio pattern of Auto-Evolve
    int strumPattern = 0; ///< 0..2
    int stabPattern = 0;  ///< 0..2
};

std::vector<PerformedNote> renderPerformance (const Progression& slots, const PerformanceSettings& settings);

/** Thins (low spice) or colours (high spice) the chord part; keeps the renderer's order. */
void applySpiceShaping (std::vector<PerformedNote>& notes, const Progression& slots, float spice, int octaveShift);

/** The note order used everywhere: quantised start, then pitch; stable. */
void sortPerformedNotes (std::vector<PerformedNote>& notes);

PerformancePatterns drawPerformancePatterns (HarmonyRng& rng);
float energyLevel (int arc, float pos, double beat);
int scaleStep (int note, int steps, const ScalePcs& scale);
double swingBeat (double beat, float feel);
int jitterVelocity (int base, float energy, float feel, HarmonyRng& rng);

juce::String playStyleName (int index);
juce::String arpPatternName (int index);
juce::String bassStyleName (int index);
juce::String toplineName (int index);
juce::String energyArcName (int index);

} // namespace tolva::kavel
