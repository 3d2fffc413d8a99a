#pragma once
// Payloads of the page events the native side sends without being asked. Every event goes out through the
// main component's sendPageEvent on the message thread, only while the web view exists and is visible; none
// is queued or repeated.
//
//   "telemetry"              the engine's telemetry object, every third tick of the 60 Hz timer
//   "pluginScanProgress"     {status, count, done[, refreshList: true]}
//   "hardwareMidiNote"       {actId, note, on}
//   "pluginParamTouched"     {moduleId, index, name, value, text}
//   "midiCcLearned"          {actId, paramId, cc, channel}
//   "midiCcValue"            {actId, paramId, value}
//   "hostPatchStateRestored" true
//   "hostParamChanged"       {paramId, value}
//   "externalKavelOpened"    the opened patch file's name, with extension
//   "osThemeChanged"         "dark" or "light"

#include <juce_core/juce_core.h>

#include <array>

namespace tolva::kavel
{

/** Every event the native side sends, in the order listed above; the page's generated module of native
    names carries them too, so the page and its tests check names against this list. */
inline constexpr std::array<const char*, 10> pageEventNames{
    "telemetry",   "pluginScanProgress",     "hardwareMidiNote", "pluginParamTouched",  "midiCcLearned",
    "midiCcValue", "hostPatchStateRestored", "hostParamChanged", "externalKavelOpened", "osThemeChanged",
};

/** How often a scan's progress asks the page to refresh its list: a scan the page started, and the start-up
    scan of an empty catalogue. */
constexpr int pageScanListInterval = 12;
constexpr int startupScanListInterval = 15;

/** refreshList is present (and true) only on the final report and on counts that are a multiple of the
    interval. */
juce::var scanProgressPayload (const juce::String& message, int count, bool done, int listInterval);

} // namespace tolva::kavel
