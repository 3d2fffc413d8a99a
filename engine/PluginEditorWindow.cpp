/*
 * Puts a processor's editor in a window, or JUCE's generic parameter editor when the processor
 * offers none, and owns it from then on. After construction the content drives the window: when
 * the editor resizes itself, the frame follows.
 */
#include "engine/PluginEditorWindow.h"

namespace tolva::kavel
{

PluginEditorWindow::PluginEditorWindow (const juce::String& title, juce::AudioProcessor& processor,
                                        std::function<void()> closeCallback)
    : juce::DocumentWindow (title, juce::Colour (0xff15171f),
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true),
      onClose (std::move (closeCallback))
{
    setUsingNativeTitleBar (true);
    setAlwaysOnTop (true);

    if (auto* editor = processor.createEditorIfNeeded())
    {
        // Each side grows on its own: an editor of 100 x 500 is too narrow and becomes 640 x 500,
        // while 0 x 0 becomes 640 x 420.
        if (editor->getWidth() < tinyWidth || editor->getHeight() < tinyHeight)
            editor->setSize (std::max (editor->getWidth(), 640), std::max (editor->getHeight(), 420));
        setContentOwned (editor, true);
        setResizable (editor->isResizable(), false);
    }
    else
    {
        setContentOwned (new juce::GenericAudioProcessorEditor (processor), true);
        setResizable (true, false);
    }

    centreWithSize (std::max (getWidth(), 320), std::max (getHeight(), 220));
    setVisible (true);
    toFront (true);
}

PluginEditorWindow::~PluginEditorWindow()
{
    // The editor goes first, while the window it lives in still exists.
    clearContentComponent();
}

void PluginEditorWindow::childBoundsChanged (juce::Component* child)
{
    juce::DocumentWindow::childBoundsChanged (child);
    // Only the content component may resize the window, and sizes of 50 pixels or less are
    // ignored, so an editor that collapses briefly does not shrink its frame.
    if (child != nullptr && child == getContentComponent() && child->getWidth() > 50 && child->getHeight() > 50)
        setContentComponentSize (child->getWidth(), child->getHeight());
}

void PluginEditorWindow::closeButtonPressed()
{
    if (onClose)
        onClose();
}

} // namespace tolva::kavel
