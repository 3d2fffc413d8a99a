#pragma once
// Readers of the page's patch JSON: module, cable and chord objects, as juce::var values from a
// native function's arguments or from a restored host patch, into the engine's records. This is the
// patch's own format, so the plug-in shell reads a host patch without the page bridge.
//
// They never fail and never report: a list that is not an array reads as empty, an entry that is
// not an object is skipped, a value of the wrong type converts by the rules below, keys the page
// stores for itself are ignored, and only the listed keys are clamped. Numbers that are not finite
// never reach a record: every float comes out finite and every int in int32 range.
// Message thread; no state.

#include "engine/ChordDesc.h"
#include "engine/ModuleDesc.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace tolva::kavel
{

/** One record per element of the array that is an object, in array order. */
std::vector<ModuleDesc> moduleDescFromJson (const juce::var& modules);

/** One record per element of the array that is an object, in array order. */
std::vector<CableDesc> cableDescFromJson (const juce::var& cables);

/** The page's "setChord" chord; anything but an object gives the default chord. */
ChordDesc chordDescFromJson (const juce::var& chord);

// The value conversions the readers (and the natives reading positional arguments) use.

/** The value as text; a number gives its decimal text, an object or array empty text. */
juce::String jsonText (const juce::var& value);

/** Truncated toward zero, text by its leading integer, a bool 0 or 1; saturates at the int32
    range, and NaN gives 0. */
int32_t jsonInt (const juce::var& value);

/** The value narrowed to a float; NaN, infinities and values past the float range give 0. */
float jsonFloat (const juce::var& value);

/** The value clamped to lo..hi before narrowing, so infinities land on a bound; NaN gives lo..hi's
    nearest value to 0. */
float jsonFloatClamped (const juce::var& value, float lo, float hi);

/** JUCE's truth value: true for a JSON true and a non-zero number. */
bool jsonBool (const juce::var& value);

} // namespace tolva::kavel
