#pragma once
// The standalone program as a console tool: the plug-in scanner child, the plug-in load test and the audio
// diagnostic. They write "[TEST]" and "[DIAG]" lines (and the scanner its marked XML) to standard output
// only. Message thread, from the application's initialise.

#include <juce_core/juce_core.h>

#include <ostream>

namespace tolva::kavel
{

/** Prints the descriptions the VST3 format finds in one file between the scan markers, then ends the
    process with exit code 0 at once. Any other format name prints an empty result. */
[[noreturn]] void runScannerChild (const juce::String& formatName, const juce::String& fileOrIdentifier);

/** Writes the scanner child's output for the given descriptions' XML to out. */
void writeScanResult (std::ostream& out, const juce::XmlElement& scanResult);

/** Instantiates up to four catalogued plug-ins whose name contains filter, reports each, ends the process. */
[[noreturn]] void runPluginLoadTest (const juce::String& filter);

/** Plays a built-in patch for 0.7 s and reports the device and the engine's meters; quits through the
    application when done (after a second phase of about 2.7 s when both named plug-ins are catalogued). */
void runAudioDiagnostic();

} // namespace tolva::kavel
