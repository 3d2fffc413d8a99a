#pragma once
// Control-rate modulators: the state the engine keeps per modulator module and the update that
// turns its knobs and the elapsed time into one output value per modulation tick.
//
// Threads: message thread only (the modulation tick and telemetry). Nothing here touches a node.
// Invariants: `value` is always finite; a tick whose dt, tempo-derived rate or knobs are not finite
// leaves the whole state as it was. Trails are bounded and never allocate.

#include "engine/ModuleCatalogue.h"
#include "engine/ModuleDesc.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <optional>

namespace tolva::kavel
{

/** The knobs of each modulator kind: id and the value used when the record does not hold it. */
inline constexpr std::array<KnobSpec, 4> lfoKnobTable{
    {{"rate", 0.52f}, {"phase", 0.0f}, {"smooth", 0.18f}, {"depth", 0.64f}}};
inline constexpr std::array<KnobSpec, 5> chaosKnobTable{
    {{"rate", 0.34f}, {"chaos", 0.52f}, {"depth", 0.58f}, {"smooth", 0.32f}, {"bias", 0.5f}}};
inline constexpr std::array<KnobSpec, 1> macrosKnobTable{{{"tension", 0.36f}}};
inline constexpr std::array<KnobSpec, 1> xyPadKnobTable{{{"x", 0.5f}}};

/** Fixed-capacity history, oldest first; pushing past the limit drops the oldest. No allocations. */
template <typename T, std::size_t Capacity> class BoundedTrail
{
public:
    static constexpr std::size_t capacity = Capacity;

    /** Appends v, first dropping the oldest entries so that at most `limit` remain. */
    void push (T v, std::size_t limit = Capacity)
    {
        limit = juce::jlimit<std::size_t> (1, Capacity, limit);
        while (count >= limit)
            dropOldest();
        items[(start + count) % Capacity] = v;
        ++count;
    }

    void clear() { start = count = 0; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    /** i = 0 is the oldest entry. */
    const T& operator[] (std::size_t i) const { return items[(start + i) % Capacity]; }
    const T& back() const { return (*this)[count - 1]; }

private:
    void dropOldest()
    {
        start = (start + 1) % Capacity;
        --count;
    }

    std::array<T, Capacity> items{};
    std::size_t start = 0, count = 0;
};

/** One chaos output pair before the axis is chosen, as telemetry draws it. */
struct ChaosPoint
{
    float x = 0.0f;
    float y = 0.0f;
};

static constexpr std::size_t chaosTrailLimit = 72;  // "chaos" trail and chaosTrail
static constexpr std::size_t signalTrailLimit = 64; // "lfo", "envfol", "adsr", "aiact"

struct ModSourceState
{
    float value = 0.0f;                // output of the last tick, -1..1 (0..1 when unipolar)
    float smoothed = 0.0f;             // "lfo", "chaos": smoothed signal before depth
    double phase = 0.0;                // "lfo", "chaos": cycle position 0..1; "adsr": stage number
    float heldValue = 0.0f;            // "lfo" held/drifting value; "woggle" y output
    float targetValue = 0.0f;          // "lfo" drift target; "woggle" x output
    int stepIndex = -1;                // "lfo" and "woggle": step of the cycle last seen
    double x = 1.0, y = 1.0, z = 20.0; // "chaos" system state ("woggle" keeps its third output in z)
    int lastKick = 0;                  // "chaos": chaosKick count last seen
    juce::String modeSeen;             // "chaos": mode the system state was set up for
    BoundedTrail<float, chaosTrailLimit> trail;
    BoundedTrail<ChaosPoint, chaosTrailLimit> chaosTrail;
};

/** The catalogue row's modulator kind of a type string (none for a type nobody knows). */
ModulatorKind modulatorKindOf (const juce::String& type);
/** True for the module types that own a ModSourceState: every kind but none. */
bool isModulationSourceType (const juce::String& type);
/** A modulator that applies its own depth knob (the chaos kind): its cables give only a sign. */
bool appliesOwnDepth (const juce::String& type);

/** Message thread. Advances a modulator the tick computes itself (the lfo, chaos, macros and xypad
    kinds) by dt seconds; other types are left alone. bpm is the transport tempo; random is the engine's shared
   generator. */
void updateModSource (ModSourceState&, const ModuleDesc&, double dt, double bpm, juce::Random&);

void updateLfo (ModSourceState&, const ModuleDesc&, double dt, double bpm, juce::Random&);
void updateChaos (ModSourceState&, const ModuleDesc&, double dt, double bpm, juce::Random&);
void updateMacros (ModSourceState&, const ModuleDesc&);
void updateXyPad (ModSourceState&, const ModuleDesc&);

/** Message thread. Publishes a value read back from a graph node ("envfol", "adsr", "aiact"):
    sets `value`, `phase` when a stage is given, and appends to the trail. A non-finite value or
    stage is ignored. */
void publishNodeSignal (ModSourceState&, float value, std::optional<double> stage = std::nullopt);

} // namespace tolva::kavel
