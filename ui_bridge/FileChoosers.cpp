#include "ui_bridge/FileChoosers.h"

#include "ui_bridge/KavelMainComponent.h"

#include <cstdlib>
#include <utility>

namespace tolva::kavel
{

namespace
{
/** Without a display (the page shown in an outside browser) no dialog can appear: the choice is cancelled. */
bool haveDisplay()
{
    const auto* x11 = std::getenv ("DISPLAY");
    const auto* wayland = std::getenv ("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != 0) || (wayland != nullptr && *wayland != 0);
}

// The answer of the chooser open now. Replacing a chooser deletes it without its callback ever running, so
// the earlier call is answered as cancelled instead of waiting forever.
FileChooserResult& openResult()
{
    static FileChooserResult result;
    return result;
}

void cancelOpenChooser()
{
    if (auto earlier = std::exchange (openResult(), nullptr))
        earlier ({});
}

void launchNativeChooser (KavelMainComponent& component, const FileChooserRequest& request, FileChooserResult result)
{
    cancelOpenChooser();
    if (!haveDisplay())
    {
        component.fileChooser.reset();
        result ({});
        return;
    }
    auto once = std::make_shared<FileChooserResult> (std::move (result));
    openResult() = [once] (juce::Array<juce::File> files)
    {
        if (auto r = std::exchange (*once, nullptr))
            r (std::move (files));
    };
    // No parent component and the system's own dialog; packages are never treated as folders.
    component.fileChooser =
        std::make_unique<juce::FileChooser> (request.title, request.start, request.filter, true, false, nullptr);
    int flags = request.save ? juce::FileBrowserComponent::saveMode : juce::FileBrowserComponent::openMode;
    flags |= juce::FileBrowserComponent::canSelectFiles;
    if (request.multiple)
        flags |= juce::FileBrowserComponent::canSelectMultipleItems;
    component.fileChooser->launchAsync (flags,
                                        [once] (const juce::FileChooser& chooser)
                                        {
                                            openResult() = nullptr;
                                            if (auto r = std::exchange (*once, nullptr))
                                                r (chooser.getResults());
                                        });
}
} // namespace

FileChooserLauncher& fileChooserLauncher()
{
    static FileChooserLauncher launcher = launchNativeChooser;
    return launcher;
}

void openFileChooser (KavelMainComponent& component, const FileChooserRequest& request, FileChooserResult result)
{
    juce::Component::SafePointer<KavelMainComponent> alive (&component);
    fileChooserLauncher() (component, request,
                           [alive, result = std::move (result)] (juce::Array<juce::File> files)
                           {
                               if (alive != nullptr)
                                   result (std::move (files));
                           });
}

} // namespace tolva::kavel
