#pragma once
// The dark look of the few things JUCE draws natively (the audio settings dialog with its combo boxes, menus,
// lists, tick boxes and buttons), matching the page. Button backgrounds, tick boxes, combo boxes and popup
// menus are drawn here; everything else is LookAndFeel_V4 with the colours set in the constructor.
// Message thread; holds no state between calls.

#include <juce_gui_basics/juce_gui_basics.h>

namespace tolva::kavel
{

class TolvaObsidianLookAndFeel : public juce::LookAndFeel_V4
{
public:
    TolvaObsidianLookAndFeel();
    ~TolvaObsidianLookAndFeel() override = default;

    static constexpr juce::uint32 accent = 0xff76a6f5;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour, bool highlighted,
                               bool down) override;
    void drawTickBox (juce::Graphics&, juce::Component&, float x, float y, float w, float h, bool ticked, bool enabled,
                      bool highlighted, bool down) override;
    void drawComboBox (juce::Graphics&, int width, int height, bool down, int buttonX, int buttonY, int buttonW,
                       int buttonH, juce::ComboBox&) override;
    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                            bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                            const juce::String& shortcutKeyText, const juce::Drawable* icon,
                            const juce::Colour* textColour) override;
};

} // namespace tolva::kavel
