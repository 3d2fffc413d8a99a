#pragma once
// Whether this process has a display to put windows on. JUCE's X11 layer connects to ":0" when DISPLAY is
// empty or unset, and on a shared machine ":0" may be another program's X server that comes and goes (Xlib
// ends the process when it goes): an empty DISPLAY means no display, and JUCE's desktop, whose first use
// connects, is left alone then. The web view layer, the engine, the bridge, the program and the plug-in all
// decide here. No state.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace tolva::kavel::display
{

/** DISPLAY names an X server (set and not empty). Reads only the environment; any thread. */
inline bool isNamed()
{
    const char* name = std::getenv ("DISPLAY");
    return name != nullptr && *name != 0;
}

/** A named display that JUCE reaches, with a screen on it. Message thread. */
inline bool isAvailable()
{
    return isNamed() && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

/** The desktop's dark mode; light without a named display, where asking would connect to ":0". Message
    thread. */
inline bool isDarkModeActive()
{
    return isNamed() && juce::Desktop::getInstance().isDarkModeActive();
}

/** Without a named display, has JUCE's X11 layer find none once and for all, so that nothing of JUCE (its
    desktop, look-and-feel, a component made visible) connects to ":0" later. For the program's start only,
    before any other thread runs: it sets DISPLAY for a moment, which is not safe inside a host's process.
    (In the web view library, which builds against JUCE's X11 layer.) */
void keepOffTheDefaultDisplay();

} // namespace tolva::kavel::display
