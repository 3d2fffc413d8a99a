#include "plugin/KavelPluginEditor.h"

namespace tolva::kavel
{

KavelPluginEditor::KavelPluginEditor (KavelPluginProcessor& processor)
    : juce::AudioProcessorEditor (processor), owner (processor),
      mainComponent (EditorFront::create (&processor.engine, true, processor.effectMode))
{
    mainComponent->getEditorSizeHook = [this] { return juce::Point<int> (getWidth(), getHeight()); };
    mainComponent->resizeEditorHook = [this] (int width, int height)
    {
        const int w = juce::jlimit (minWidth, maxWidth, width);
        const int h = juce::jlimit (minHeight, maxHeight, height);
        if (w != getWidth() || h != getHeight())
            setSize (w, h);
    };
    addAndMakeVisible (*mainComponent);

    // Setting the limits resizes this still empty editor, and resized() would store that clamped size
    // over the remembered one: read it first.
    const int width = owner.editorWidth, height = owner.editorHeight;
    setResizable (true, false);
    setResizeLimits (minWidth, minHeight, maxWidth, maxHeight);
    setSize (width, height);

    const juce::ScopedLock sl (owner.editorLock);
    owner.attachedEditor = this;
}

KavelPluginEditor::~KavelPluginEditor()
{
    const juce::ScopedLock sl (owner.editorLock);
    // A newer editor may have replaced this one meanwhile; leave it attached.
    if (owner.attachedEditor == this)
        owner.attachedEditor = nullptr;
}

void KavelPluginEditor::resized()
{
    owner.editorWidth = juce::jlimit (minWidth, maxWidth, getWidth());
    owner.editorHeight = juce::jlimit (minHeight, maxHeight, getHeight());
    mainComponent->setBounds (getLocalBounds());
}

void KavelPluginEditor::notifyHostParamChanged (const juce::String& paramId, float value)
{
    mainComponent->notifyHostParamChanged (paramId, value);
}

void KavelPluginEditor::notifyHostPatchStateRestored()
{
    mainComponent->notifyHostPatchStateRestored();
}

} // namespace tolva::kavel
