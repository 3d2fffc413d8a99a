#pragma once
// The face of an engine that the standalone window and the plug-in editor show: a component that hosts the
// page and binds it to the engine. The page bridge makes and implements it; the program and the plug-ins
// know it only through this header, so they never include the bridge, and the engine never calls it.
// Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace tolva::kavel
{

class KavelEngine;

class EditorFront : public juce::Component
{
public:
    /** The page bridge's component (defined by the bridge). With a null engine it creates and owns a
        standalone one (not hosted, not effect edition). */
    static std::unique_ptr<EditorFront> create (KavelEngine* engine, bool isPlugin, bool isFx);

    /** The engine the page is bound to. */
    virtual KavelEngine& getEngine() const = 0;

    /** A patch file from the command line or a later launch: imports it and tells the page. */
    virtual bool openExternalPatch (const juce::File& file) = 0;

    /** The plug-in shell applied a host state: the page rebuilds from it. */
    virtual void notifyHostPatchStateRestored() = 0;
    /** A host parameter moved. */
    virtual void notifyHostParamChanged (const juce::String& paramId, float value) = 0;

    /** Set by the plug-in editor; the page's editor resizes go through it. */
    std::function<void (int, int)> resizeEditorHook;
    /** Set by the plug-in editor; the page's editor size reads come from it. */
    std::function<juce::Point<int>()> getEditorSizeHook;
};

} // namespace tolva::kavel
