#pragma once
// A hosted plug-in's own editor in a native window of its own. Message thread.
// The window never deletes itself: its close button only calls onClose, and the owner destroys it later.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace tolva::kavel
{

class PluginEditorWindow : public juce::DocumentWindow
{
public:
    PluginEditorWindow (const juce::String& title, juce::AudioProcessor& processor, std::function<void()> onClose);
    ~PluginEditorWindow() override;

    void childBoundsChanged (juce::Component* child) override;
    void closeButtonPressed() override;

    /** Editors smaller than this on either side grow to at least 640 x 420. */
    static constexpr int tinyWidth = 120, tinyHeight = 80;

private:
    std::function<void()> onClose;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginEditorWindow)
};

} // namespace tolva::kavel
