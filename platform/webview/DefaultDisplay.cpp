#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1 // JUCE's X11 layer, to create it without a display
#include "platform/Display.h"

#include <stdlib.h>

namespace tolva::kavel::display
{

void keepOffTheDefaultDisplay()
{
    if (isNamed() || juce::XWindowSystem::getInstanceWithoutCreating() != nullptr)
        return;
    const bool wasSet = std::getenv ("DISPLAY") != nullptr;
    // No colon: Xlib refuses the name without connecting anywhere, and JUCE's X11 layer is left without one.
    ::setenv ("DISPLAY", "none", 1);
    juce::XWindowSystem::getInstance();
    if (wasSet)
        ::setenv ("DISPLAY", "", 1);
    else
        ::unsetenv ("DISPLAY");
}

} // namespace tolva::kavel::display
