#pragma once
// What the plug-in editor shows: the web-view main component when this build has it, else a plain
// stand-in with the same surface (constructor, size hooks, page notifiers) that draws the edition's name.

#if __has_include("ui_bridge/KavelMainComponent.h")
#include "ui_bridge/KavelMainComponent.h"
namespace tolva::kavel
{
using EditorContent = KavelMainComponent;
inline constexpr bool editorShowsThePage = true;
} // namespace tolva::kavel
#else
#include "engine/KavelEngine.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace tolva::kavel
{

class PlaceholderMainComponent : public juce::Component
{
public:
    PlaceholderMainComponent (KavelEngine* engineToUse, bool plugin, bool fx)
        : engine (engineToUse), isPlugin (plugin), isFx (fx)
    {
        setSize (1320, 840);
    }

    std::function<void (int, int)> resizeEditorHook;
    std::function<juce::Point<int> ()> getEditorSizeHook;

    void notifyHostPatchStateRestored () { ++patchRestoredEvents; }
    void notifyHostParamChanged (const juce::String& paramId, float value)
    {
        lastParamId = paramId;
        lastParamValue = value;
        ++paramEvents;
    }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colour (0xff111114));
        g.setColour (juce::Colour (0xff8ab6ff));
        g.setFont (28.0f);
        g.drawText (isFx ? "Kavel FX" : "Kavel", getLocalBounds (), juce::Justification::centred);
    }

    KavelEngine* const engine;
    const bool isPlugin, isFx;

    // What the page would have been sent.
    int paramEvents = 0, patchRestoredEvents = 0;
    juce::String lastParamId;
    float lastParamValue = 0.0f;
};

using EditorContent = PlaceholderMainComponent;
inline constexpr bool editorShowsThePage = false;

} // namespace tolva::kavel
#endif
