/*
 * Paints dark widgets with vertical gradients and rounded outlines in place of JUCE's stock look.
 * The constructor loads the colour table that JUCE's own drawing code reads, while the draw
 * overrides here don't look that table up, so a change of palette has to touch both. Buttons and
 * combo boxes are built in the same three layers: fill, dark outline, then sheen. Later layers lie
 * on top, so the order matters.
 */
#include "ui_bridge/TolvaObsidianLookAndFeel.h"

namespace tolva::kavel
{

namespace
{
using juce::Colour;
using Rect = juce::Rectangle<float>;

// Moves each edge in by d and stops the size at zero: a 1-wide rectangle inset by 0.8 gets width
// 0, not -0.6.
Rect inset (Rect r, float d)
{
    return {r.getX() + d, r.getY() + d, std::max (r.getWidth() - 2.0f * d, 0.0f),
            std::max (r.getHeight() - 2.0f * d, 0.0f)};
}

juce::ColourGradient vertical (Colour top, Colour bottom, Rect r)
{
    return {top, r.getX(), r.getY(), bottom, r.getX(), r.getBottom(), false};
}

void fillRounded (juce::Graphics& g, Rect r, float corner, Colour top, Colour bottom)
{
    g.setGradientFill (vertical (top, bottom, r));
    g.fillRoundedRectangle (r, corner);
}

void strokeRounded (juce::Graphics& g, Rect r, float corner, float line, Colour colour)
{
    g.setColour (colour);
    g.drawRoundedRectangle (r, corner, line);
}

/** The white sheen just inside a rounded outline, fading downward; the gradient runs along r's centre line. */
void sheen (juce::Graphics& g, Rect r, Colour top, float corner)
{
    const float cx = r.getCentreX();
    g.setGradientFill (juce::ColourGradient (top, cx, r.getY(), Colour (0x04ffffffu), cx, r.getBottom(), false));
    g.drawRoundedRectangle (inset (r, 0.8f), corner, 0.85f);
}

// The path is left open, so a, b and c form two joined strokes with rounded ends; the combo box
// arrow is drawn with it as well as the ticks.
void strokeTick (juce::Graphics& g, juce::Point<float> a, juce::Point<float> b, juce::Point<float> c, float line)
{
    juce::Path p;
    p.startNewSubPath (a);
    p.lineTo (b);
    p.lineTo (c);
    g.strokePath (p, juce::PathStrokeType (line, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}
} // namespace

// The scheme's nine colours are matched by position alone, so swapping two still compiles but
// recolours other widgets.
TolvaObsidianLookAndFeel::TolvaObsidianLookAndFeel()
    : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::ColourScheme (
        0xff17171b, 0xff0a0a0d, 0xff1c1d22, 0xff292a30, 0xfff3f3f6, 0xff23242a, 0xfff3f3f6, 0xff273247, 0xfff3f3f6))
{
    const std::pair<int, juce::uint32> colours[] = {
        {juce::ResizableWindow::backgroundColourId, 0xff17171b},
        {juce::Label::textColourId, 0xffc6c8d1},
        {juce::ComboBox::backgroundColourId, 0xff1e1f24},
        {juce::ComboBox::textColourId, 0xfff3f3f6},
        {juce::ComboBox::outlineColourId, 0xff292a30},
        {juce::ComboBox::arrowColourId, 0xff9da0ab},
        {juce::PopupMenu::backgroundColourId, 0xff1b1c21},
        {juce::PopupMenu::textColourId, 0xffd2d3da},
        {juce::PopupMenu::highlightedBackgroundColourId, 0xff273247},
        {juce::PopupMenu::highlightedTextColourId, 0xffededfa},
        {juce::ListBox::backgroundColourId, 0xff0a0a0d},
        {juce::ListBox::outlineColourId, 0xff26272e},
        {juce::ListBox::textColourId, 0xffd2d3da},
        {juce::ToggleButton::textColourId, 0xffd2d3da},
        {juce::ToggleButton::tickColourId, accent},
        {juce::ToggleButton::tickDisabledColourId, 0xff52545d},
        {juce::TextButton::buttonColourId, 0xff212227},
        {juce::TextButton::textColourOffId, 0xffe2e4ec},
        {juce::TextButton::textColourOnId, 0xffededfa},
        {juce::ScrollBar::thumbColourId, 0xff383940},
        {juce::ScrollBar::trackColourId, 0x00000000},
    };
    // Runs after the base constructor has derived its colours from the scheme, so the table wins
    // for the ids it lists.
    for (const auto& [id, argb] : colours)
        setColour (id, Colour (argb));
}

void TolvaObsidianLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                                     bool highlighted, bool down)
{
    // With a half-pixel inset, the 1-pixel outline of a 100-wide button runs along 0.5 to 99.5 and
    // covers 0 to 100, so it isn't clipped.
    const auto r = inset (button.getLocalBounds().toFloat(), 0.5f);
    // Tested before highlighted because a pressed button is usually under the mouse too; the other
    // order would hide the pressed look.
    if (down)
        fillRounded (g, r, 7.0f, Colour (0xff191a1fu), Colour (0xff15161au));
    else if (highlighted)
        fillRounded (g, r, 7.0f, Colour (0xff2a2b32u), Colour (0xff1e1f24u));
    else
        fillRounded (g, r, 7.0f, Colour (0xff23242au), Colour (0xff18191du));
    strokeRounded (g, r, 7.0f, 1.0f, Colour (0xff09090cu));
    sheen (g, r, Colour::fromRGBA (255, 255, 255, highlighted ? 0x2a : 0x18), 6.4f);
}

void TolvaObsidianLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool down, int, int, int, int,
                                             juce::ComboBox& box)
{
    const bool active = down || box.hasKeyboardFocus (false);
    const Rect r (0.5f, 0.5f, (float) width - 1.0f, (float) height - 1.0f);
    if (active)
        fillRounded (g, r, 7.0f, Colour (0xff2a2b32u), Colour (0xff1e1f24u));
    else
        fillRounded (g, r, 7.0f, Colour (0xff23242au), Colour (0xff18191du));
    strokeRounded (g, r, 7.0f, 1.0f, Colour (0xff09090cu));
    sheen (g, r, Colour (active ? 0x2e76a6f5u : 0x18ffffffu), 6.4f);

    // The arrow is placed from the box size, not from the button area JUCE passes. At 120 by 24
    // the centre is 107, 12 and the points are (103.8, 10.6), (107, 14) and (110.2, 10.6).
    const float cx = (float) width - 13.0f, cy = (float) height / 2.0f;
    g.setColour (Colour (active ? 0xffededfau : 0xff9da0abu));
    strokeTick (g, {cx - 3.2f, cy - 1.4f}, {cx, cy + 2.0f}, {cx + 3.2f, cy - 1.4f}, 1.4f);
}

void TolvaObsidianLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    const Rect full (0.0f, 0.0f, (float) width, (float) height);
    fillRounded (g, full, 9.0f, Colour (0xff23242au), Colour (0xff17171bu));
    // The fill reaches the edges while the outline sits half a pixel in; the clamps keep a menu of
    // zero size from giving a negative rectangle.
    strokeRounded (g, {0.5f, 0.5f, std::max ((float) width - 1.0f, 0.0f), std::max ((float) height - 1.0f, 0.0f)}, 9.0f,
                   1.0f, Colour (0xff09090cu));
    strokeRounded (g, inset (full, 1.3f), 8.2f, 0.8f, Colour (0x20ffffffu));
}

// Lays the row out by spending one width, available: tick and then submenu arrow take from the
// right, the icon from the left, and the text gets the rest. At width 200 with all three it goes
// 176, 158, 144, 126, so the text runs from 30 to 156 within the row. Moving the tick block after
// the arrow block would make their places overlap or swap.
void TolvaObsidianLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                                                  bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                                                  const juce::String& text, const juce::String& shortcutKeyText,
                                                  const juce::Drawable* icon, const juce::Colour* textColourToUse)
{
    if (isSeparator)
    {
        g.setColour (Colour (0xff292a30u));
        g.fillRect (area.getX() + 8, area.getY() + area.getHeight() / 2, std::max (area.getWidth() - 16, 0), 1);
        return;
    }

    Colour textColour;
    // An inactive row gets no highlight under the mouse. The caller's colour applies just to
    // active rows that aren't highlighted.
    if (isHighlighted && isActive)
    {
        const Rect r ((float) area.getX() + 4.0f, (float) area.getY() + 1.0f, (float) std::max (area.getWidth() - 8, 0),
                      (float) std::max (area.getHeight() - 2, 0));
        fillRounded (g, r, 6.0f, Colour (0xff273247u), Colour (0xff1d2535u));
        strokeRounded (g, inset (r, 0.4f), 6.0f, 0.8f, Colour (0x4476a6f5u));
        textColour = Colour (0xffededfau);
    }
    else if (!isActive)
        textColour = Colour (0xff52545du);
    else
        textColour = textColourToUse != nullptr ? *textColourToUse : Colour (0xffd2d3dau);

    g.setFont (juce::Font (12.5f));

    const int left = area.getX() + 12;
    int available = std::max (area.getWidth() - 24, 0);
    const int rowHeight = std::max (area.getHeight(), 0);
    const float yc = (float) area.getY() + (float) rowHeight / 2.0f;

    if (isTicked)
    {
        const int tickWidth = std::min (available, 18);
        // Below 25 there is no room left and tickWidth is 0; the general formula would put a
        // 10-wide row's tick at -2, so the centre is pinned 12 from the left.
        const float cx = area.getWidth() < 25 ? (float) area.getX() + 12.0f
                                              : (float) (area.getX() + area.getWidth() - 12) - (float) tickWidth / 2.0f;
        g.setColour (Colour (accent));
        strokeTick (g, {cx - 4.0f, yc}, {cx - 1.0f, yc + 3.2f}, {cx + 4.5f, yc - 3.2f}, 1.7f);
        available -= tickWidth;
    }

    if (hasSubMenu)
    {
        const int arrowWidth = std::min (available, 14);
        const float ax = (float) (left + available - arrowWidth) + (float) arrowWidth / 2.0f;
        juce::Path arrow;
        arrow.addTriangle (ax - 2.0f, yc - 3.5f, ax - 2.0f, yc + 3.5f, ax + 3.0f, yc);
        g.setColour (textColour);
        g.fillPath (arrow);
        available -= arrowWidth;
    }

    int textStart = left;
    if (icon != nullptr)
    {
        // Shrinks with the space left, down to 0 on a narrow row, so available can't go negative.
        const int iconWidth = std::min (available, 18);
        icon->drawWithin (g, juce::Rectangle<int> (left, area.getY(), iconWidth, rowHeight).toFloat(),
                          juce::RectanglePlacement (juce::RectanglePlacement::xMid | juce::RectanglePlacement::yMid),
                          1.0f);
        textStart = area.getX() + 12 + iconWidth;
        available -= iconWidth;
    }

    const juce::Rectangle<int> textArea (textStart, area.getY(), std::max (available, 0), rowHeight);
    if (textArea.getWidth() > 0)
    {
        g.setColour (textColour);
        g.drawFittedText (text, textArea, juce::Justification::centredLeft, 1);
        if (shortcutKeyText.isNotEmpty())
        {
            g.setColour (Colour (0xff8a8c95u));
            g.drawFittedText (shortcutKeyText, textArea, juce::Justification::centredRight, 1);
        }
    }
}

void TolvaObsidianLookAndFeel::drawTickBox (juce::Graphics& g, juce::Component&, float x, float y, float w, float h,
                                            bool ticked, bool enabled, bool highlighted, bool)
{
    const Rect r (x + 1.5f, y + 1.5f, std::max (w - 3.0f, 0.0f), std::max (h - 3.0f, 0.0f));
    g.setColour (Colour (ticked ? 0xff1e283au : 0xff0a0a0du));
    g.fillRoundedRectangle (r, 4.0f);

    // Dims the outline and the tick of a disabled box; the fill above keeps full strength.
    const float m = enabled ? 1.0f : 0.45f;
    // Ticked outranks highlighted, so hovering doesn't change a ticked box's outline.
    const Colour outline (ticked ? accent : highlighted ? 0xff4a4c56u : 0xff292a30u);
    strokeRounded (g, r, 4.0f, 1.0f, outline.withMultipliedAlpha (m));

    if (ticked)
    {
        const float rx = r.getX(), ry = r.getY(), rw = r.getWidth(), rh = r.getHeight();
        g.setColour (Colour (0xffededfau).withMultipliedAlpha (m));
        // Points are fractions of the box, so the tick scales with it: a 20 by 20 area at the
        // origin gives r 17 wide from 1.5, and points (5.58, 10), (8.98, 14.25) and (14.76, 5.92).
        strokeTick (g, {rx + 0.24f * rw, ry + 0.5f * rh}, {rx + 0.44f * rw, ry + rh - 0.25f * rh},
                    {rx + rw - 0.22f * rw, ry + 0.26f * rh}, 1.75f);
    }
}

} // namespace tolva::kavel
