#pragma once
// The look-and-feel of the few native dialogs (file choosers, the audio settings window). For now JUCE's own
// dark scheme.

#include <juce_gui_basics/juce_gui_basics.h>

namespace tolva::kavel
{

class TolvaObsidianLookAndFeel : public juce::LookAndFeel_V4
{
public:
    TolvaObsidianLookAndFeel () : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::getDarkColourScheme ()) {}
};

} // namespace tolva::kavel
