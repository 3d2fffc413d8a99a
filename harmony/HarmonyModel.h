#pragma once
// Harmony engine: a progression is a list of chord slots over a loop of whole 4-beat bars, kept in
// order of startBeat. The chain, all on the message thread under the harmony module's lock:
//   buildSlotTimeline -> generateProgression -> voiceProgression -> humanizeProgression
//   -> renderPerformance (+ spice shaping) -> snapshot for the audio thread.
// Everything in this folder except the node is plain data and pure functions. Every random choice
// comes from a seeded 32-bit Mersenne Twister with draws hand-made from its raw outputs, so a saved
// seed reproduces the same result on every platform.
//
// Thresholds on the float knobs (spice, motion, feel) and on unit-float draws are compared in
// single precision, with float literals: a knob stored as 0.72f sits exactly on a 0.72 threshold.
//
// Pitch classes are 0..11 (0 = C), notes are MIDI note numbers, beats are quarter notes from the
// loop start.

#include "engine/ChordDesc.h"

#include <cstdint>
#include <vector>

namespace tolva::kavel
{

/** One voiced note of a chord slot. */
struct SlotNote
{
    int32_t n = 60; ///< note number
    int32_t v = 96; ///< velocity 1..127
    double o = 0.0; ///< onset offset in beats after the slot start (strum)
    bool b = false; ///< the bass note of the voicing
};

/** One chord of the progression. */
struct ChordSlot
{
    int32_t slotIndex = 0;
    int32_t rootPc = 0;
    int32_t bassPc = 0;      ///< differs from rootPc for a slash chord
    int32_t qualityIdx = 0;  ///< 0..19, see qualityName
    int32_t scaleDegree = 0; ///< 0..6, or -1 for a chromatic approach chord
    bool borrowed = false;
    double startBeat = 0.0;
    double durationBeats = 4.0;
    bool anticipated = false;    ///< arrives ahead of its bar line
    bool passing = false;        ///< short chord filled from the chord that follows
    bool locked = false;         ///< frozen by the user: root, bass, quality, degree and borrowed stay
    std::vector<SlotNote> notes; ///< bass first, then the upper voices
};

using Progression = std::vector<ChordSlot>;

/** Generation settings; initial values are those of a new harmony module. */
struct HarmonyConfig
{
    int32_t keyPc = 2;
    int32_t scaleIdx = 5;    ///< 0 = from the mood, 1..5 = scale table
    int32_t moodIdx = 5;     ///< 0..11
    int32_t phrasingIdx = 2; ///< 0..3
    float spice = 0.56f;
    float spread = 0.62f;
    int32_t lengthBars = 4; ///< 1..16
    double bpm = 88.0;
    uint32_t seed = 0; ///< 0 = a fresh seed from the operating system per generator
};

/** What the performance renderer reads. */
struct PerformanceSettings
{
    int32_t playStyleIdx = 0;  ///< 0..5
    int32_t arpPatternIdx = 0; ///< 0..6
    int32_t bassStyleIdx = 0;  ///< 0..3
    int32_t toplineIdx = 0;    ///< 0..3
    int32_t energyArcIdx = 0;  ///< 0..4
    float motion = 0.48f;
    float feel = 0.44f;
    int32_t octaveShift = 0; ///< -2..2
    // Copies of the generation settings, refreshed before every rendering.
    int32_t keyPc = 0;
    int32_t scaleIdx = 0;
    int32_t moodIdx = 0;
    int32_t lengthBars = 4;
    double bpm = 92.0;
    uint32_t perfSeed = 1337;
    int32_t stemIdx = 0; ///< 0 all, 1 chords, 2 bass, 3 top line
    bool autoCycle = true;
    bool muted = false;
};

} // namespace tolva::kavel
