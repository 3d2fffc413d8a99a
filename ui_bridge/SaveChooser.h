#pragma once
// The native save chooser that the recording and screenshot natives open, in the main component's single
// chooser slot. Tests answer choosers through an override instead of showing them.

#include <juce_core/juce_core.h>

#include <functional>

namespace tolva::kavel
{

class KavelMainComponent;

struct SaveChooserRequest
{
    juce::String title;
    juce::File initialFile;
    juce::String pattern;
};

/** Receives the chosen file, or a default-constructed file when the user cancelled. */
using SaveChooserAnswer = std::function<void (const juce::File& chosen)>;

/** Message thread. Replaces the chooser in the component's slot and answers once, on the message thread.
    An earlier chooser opened here that is replaced answers as cancelled first, so its call still completes.
    Without a display the answer is "cancelled" at once. */
void launchSaveChooser (KavelMainComponent& component, const SaveChooserRequest& request, SaveChooserAnswer answer);

/** Tests: while set, every save chooser is handed to this function instead of being shown. */
void setSaveChooserOverride (std::function<void (const SaveChooserRequest&, SaveChooserAnswer)> chooser);

} // namespace tolva::kavel
