#pragma once
// The plug-in's editor: the main component bound to the processor's engine, sized within fixed limits,
// with its last size remembered in the processor while the instance lives. It registers itself with the
// processor so host-parameter changes and state restores reach the page. Message thread only.

#include "engine/EditorFront.h"
#include "plugin/KavelPluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace tolva::kavel
{

class KavelPluginEditor : public juce::AudioProcessorEditor
{
public:
    static constexpr int minWidth = 960, maxWidth = 3840;
    static constexpr int minHeight = 620, maxHeight = 2160;

    explicit KavelPluginEditor (KavelPluginProcessor& processor);
    ~KavelPluginEditor() override;

    void resized() override;

    // Called by the processor under its editorLock.
    void notifyHostParamChanged (const juce::String& paramId, float value);
    void notifyHostPatchStateRestored();

    EditorFront& getMainComponent() { return *mainComponent; }

private:
    KavelPluginProcessor& owner;
    std::unique_ptr<EditorFront> mainComponent;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KavelPluginEditor)
};

} // namespace tolva::kavel
