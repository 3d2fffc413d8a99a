/*
 * Turns a save request into the bridge's general file chooser request and reduces the list it
 * answers with to one file, unless an override has been set, which then gets the request and the
 * answer callback instead.
 */
#include "ui_bridge/SaveChooser.h"

#include "ui_bridge/FileChoosers.h"
#include "ui_bridge/KavelMainComponent.h"

namespace tolva::kavel
{

namespace
{
std::function<void (const SaveChooserRequest&, SaveChooserAnswer)>& chooserOverride()
{
    static std::function<void (const SaveChooserRequest&, SaveChooserAnswer)> chooser;
    return chooser;
}
} // namespace

void setSaveChooserOverride (std::function<void (const SaveChooserRequest&, SaveChooserAnswer)> chooser)
{
    chooserOverride() = std::move (chooser);
}

void launchSaveChooser (KavelMainComponent& component, const SaveChooserRequest& request, SaveChooserAnswer answer)
{
    if (auto& chooser = chooserOverride())
    {
        // Drops whatever chooser the slot holds before the override takes over, since
        // openFileChooser isn't reached on this path.
        component.fileChooser.reset();
        chooser (request, std::move (answer));
        return;
    }
    FileChooserRequest open;
    open.title = request.title;
    open.start = request.initialFile;
    open.filter = request.pattern;
    open.save = true;
    openFileChooser (component, open,
                     [answer = std::move (answer)] (juce::Array<juce::File> files)
                     { answer (files.isEmpty() ? juce::File() : files.getReference (0)); });
}

} // namespace tolva::kavel
