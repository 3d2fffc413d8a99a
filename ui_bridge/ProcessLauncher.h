#pragma once
// Starts programs with an argument list, never through a shell, so no text given to them is ever parsed as a
// command. The child inherits this process's standard streams and environment (plus the given variables).

#include <juce_core/juce_core.h>

namespace tolva::kavel
{

/** Any thread. argv[0] is looked up on PATH unless it holds a "/". Answers whether the program started; the
    child is reaped by a helper thread, so it never lingers as a zombie. */
bool startDetachedProcess (const juce::StringArray& argv, const juce::StringPairArray& extraEnvironment = {});

} // namespace tolva::kavel
