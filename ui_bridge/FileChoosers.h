#pragma once
// The bridge's one native file chooser at a time. Every chooser native describes its dialog as a request and
// gets the chosen files back on the message thread; the launcher that shows the dialog is a seam that tests
// replace, since nobody can click a dialog in a test.

#include <juce_core/juce_core.h>

#include <functional>

namespace tolva::kavel
{

class KavelMainComponent;

struct FileChooserRequest
{
    juce::String title;
    juce::File start;    // folder, or suggested file for a save dialog
    juce::String filter; // "*.a;*.b"
    bool save = false;
    bool multiple = false;
};

/** Called once with the chosen files; empty when the user cancelled. */
using FileChooserResult = std::function<void (juce::Array<juce::File>)>;
using FileChooserLauncher = std::function<void (KavelMainComponent&, const FileChooserRequest&, FileChooserResult)>;

/** The launcher in use. The default makes a new juce::FileChooser, stores it in the component's `fileChooser`
    (destroying the previous one, whose call is then answered as cancelled) and starts it asynchronously with
    the system's native dialog; without a display it answers cancelled at once. */
FileChooserLauncher& fileChooserLauncher();

/** Message thread: opens a chooser through the launcher; the result never reaches a component that is gone. */
void openFileChooser (KavelMainComponent& component, const FileChooserRequest& request, FileChooserResult result);

} // namespace tolva::kavel
