// The standalone program's audio and MIDI device dialog: a non-modal window over the engine's device
// manager, at most one at a time. Message thread.
#include "ui_bridge/KavelMainComponent.h"

#include "platform/Display.h"

namespace tolva::kavel
{

namespace
{
constexpr int dialogWidth = 536, dialogHeight = 464, margin = 14;

class SettingsWrapper : public juce::Component
{
public:
    explicit SettingsWrapper (juce::AudioDeviceManager& devices)
        : selector (devices, 0, 2, 0, 2, true, false, true, false)
    {
        addAndMakeVisible (selector);
        setSize (dialogWidth, dialogHeight);
    }
    ~SettingsWrapper() override = default;

    void paint (juce::Graphics& g) override
    {
        g.setGradientFill (juce::ColourGradient (juce::Colour (0xff202025u), 0.0f, 0.0f, juce::Colour (0xff151519u),
                                                 0.0f, (float) getHeight(), false));
        g.fillAll();
    }

    void resized() override
    {
        selector.setBounds (margin, margin, std::max (getWidth() - 2 * margin, 0),
                            std::max (getHeight() - 2 * margin, 0));
    }

    juce::AudioDeviceSelectorComponent selector;
};
} // namespace

void KavelMainComponent::openAudioSettingsDialog()
{
    if (isPlugin)
        return; // the host owns the audio device
    if (!display::isAvailable())
        return; // no display to put a window on (the page is shown in an outside browser)
    if (audioSettingsWindow != nullptr && audioSettingsWindow->isVisible())
    {
        audioSettingsWindow->toFront (true);
        return;
    }

    juce::DialogWindow::LaunchOptions options;
    options.content.setOwned (new SettingsWrapper (engine->getDeviceManager()));
    options.dialogTitle = juce::String::fromUTF8 ("Audio & MIDI Device Settings \xe2\x80\x94 Kavel");
    options.dialogBackgroundColour = juce::Colour (0xff17171bu);
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.componentToCentreAround = nullptr;

    // A window closed earlier is only hidden; the new one replaces it.
    audioSettingsWindow.reset (options.create());
    audioSettingsWindow->setVisible (true);
}

} // namespace tolva::kavel
