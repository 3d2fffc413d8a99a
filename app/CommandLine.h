#pragma once
// The standalone program's command line: which launches are console tools, and which patch file a launch
// names.

#include <juce_core/juce_core.h>

namespace tolva::kavel
{

/** A console tool's launch ("--scan-plugin", "--test-load" or "--audio-diag" anywhere): always its own process. */
bool isConsoleLaunch (const juce::StringArray& args);

/** The patch file one argument names (".kavel", ".kavelpack" or ".act", an existing file; a file:// URL is
    taken as its local file; options are skipped), else an empty File. */
juce::File patchFileFromArgument (const juce::String& argument);

/** The first patch file of a whole command line: the whole line first (an unquoted path with spaces), then
    each token, double-quoted runs kept together. */
juce::File patchFileFromCommandLine (const juce::String& commandLine);

} // namespace tolva::kavel
