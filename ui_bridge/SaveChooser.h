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

/** Message thread: a save dialog through the bridge's one chooser (FileChoosers.h), answered once.
    A replaced chooser's call is answered as cancelled; without a display the answer is "cancelled" at once. */
void launchSaveChooser (KavelMainComponent& component, const SaveChooserRequest& request, SaveChooserAnswer answer);

/** Tests: while set, every save chooser is handed to this function instead of being shown. */
void setSaveChooserOverride (std::function<void (const SaveChooserRequest&, SaveChooserAnswer)> chooser);

} // namespace tolva::kavel
