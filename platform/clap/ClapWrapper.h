#pragma once

// Kavel's CLAP wrapper: exports `clap_entry` and shows any `juce::AudioProcessor` made by
// `createPluginFilter()` to a CLAP 1.1 host. One .clap holds one plug-in, whose identity (id, name, vendor,
// version, description, features) is baked in at build time by `kavel_add_clap` (CMakeLists.txt here).
//
// What the host gets:
// - audio ports: one per enabled bus of the processor's current layout, main bus first, 32-bit only;
// - note ports: one in and one out (when the processor accepts / produces MIDI), CLAP and MIDI dialects;
//   incoming notes and MIDI become a juce::MidiBuffer, the processor's output MIDI goes back as CLAP note events
//   (note on/off) and raw MIDI (everything else);
// - params: the processor's host parameters, applied at the start of the block that carries them; gestures and
//   value changes made by the processor itself (its editor) go out as parameter events;
// - state: save writes exactly the bytes of getStateInformation, load feeds exactly the stream's bytes to
//   setStateInformation;
// - latency and tail; gui for X11 embedding, sized within the editor's constrainer;
// - timer and posix-fd callbacks, which run JUCE's message work on the host's main thread (ClapMessageLoop.h).
//
// Threads: the host's main thread for everything except process (audio thread) and params flush (audio thread
// while active, else main). The audio thread allocates nothing: buffers are made in activate. No exception
// crosses into the host: every entry point catches and answers with its failure value.
//
// Parameter ids: the 31 low bits of the 32-bit FNV-1a hash of the JUCE parameter ID in UTF-8, so they stay the
// same when parameters are added or reordered. Two IDs hashing alike make init fail. The values, which a host
// stores in its automation and must never change:
//   "morphX"            0x400849e7 (1074285031)
//   "morphY"            0x3f084854 (1057507412)
//   "spatialIntensity"  0x61d40b40 (1641286464)
//   "masterVolume"      0x635d330d (1667052301)
// A parameter without an ID (not a juce::AudioProcessorParameterWithID) gets its index.
// Values: a continuous parameter's CLAP value is JUCE's normalised value 0..1; a parameter with N steps
// (boolean, choice) has the integer values 0..N-1. Text both ways goes through the parameter's getText and
// getValueForText.

#include <clap/id.h>

#include <cstdint>
#include <string_view>

namespace tolva::kavel
{

// The stable CLAP id of a JUCE parameter ID (see above).
constexpr clap_id clapParamIdFor (std::string_view utf8ParameterId)
{
    uint32_t hash = 0x811c9dc5u;
    for (char c : utf8ParameterId)
    {
        hash ^= static_cast<uint8_t> (c);
        hash *= 0x01000193u;
    }
    return hash & 0x7fffffffu;
}

static_assert (clapParamIdFor ("morphX") == 0x400849e7u);
static_assert (clapParamIdFor ("morphY") == 0x3f084854u);
static_assert (clapParamIdFor ("spatialIntensity") == 0x61d40b40u);
static_assert (clapParamIdFor ("masterVolume") == 0x635d330du);

} // namespace tolva::kavel
