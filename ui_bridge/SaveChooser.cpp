#include "ui_bridge/SaveChooser.h"

#include "ui_bridge/KavelMainComponent.h"

namespace tolva::kavel
{

namespace
{
std::function<void (const SaveChooserRequest&, SaveChooserAnswer)>& chooserOverride ()
{
    static std::function<void (const SaveChooserRequest&, SaveChooserAnswer)> chooser;
    return chooser;
}

// The answer of the chooser opened here last, while it is open; replacing the chooser deletes it without its
// callback ever running, so the earlier call is answered as cancelled instead of waiting forever.
SaveChooserAnswer& openAnswer ()
{
    static SaveChooserAnswer answer;
    return answer;
}

void cancelOpenChooser ()
{
    if (auto earlier = std::exchange (openAnswer (), nullptr))
        earlier (juce::File ());
}

bool hasDisplay ()
{
    return juce::Desktop::getInstance ().getDisplays ().getPrimaryDisplay () != nullptr;
}
} // namespace

void setSaveChooserOverride (std::function<void (const SaveChooserRequest&, SaveChooserAnswer)> chooser)
{
    chooserOverride () = std::move (chooser);
}

void launchSaveChooser (KavelMainComponent& component, const SaveChooserRequest& request, SaveChooserAnswer answer)
{
    cancelOpenChooser ();
    if (auto& chooser = chooserOverride ())
    {
        component.fileChooser.reset ();
        chooser (request, std::move (answer));
        return;
    }
    if (!hasDisplay ())
    {
        component.fileChooser.reset ();
        answer (juce::File ());
        return;
    }

    auto answerOnce = std::make_shared<SaveChooserAnswer> (std::move (answer));
    openAnswer () = [answerOnce] (const juce::File& f)
    {
        if (auto a = std::exchange (*answerOnce, nullptr))
            a (f);
    };
    component.fileChooser = std::make_unique<juce::FileChooser> (request.title, request.initialFile, request.pattern,
                                                                 true, false, nullptr);
    component.fileChooser->launchAsync (juce::FileBrowserComponent::saveMode |
                                            juce::FileBrowserComponent::canSelectFiles,
                                        [answerOnce] (const juce::FileChooser& chooser)
                                        {
                                            openAnswer () = nullptr;
                                            if (auto a = std::exchange (*answerOnce, nullptr))
                                                a (chooser.getResult ());
                                        });
}

} // namespace tolva::kavel
