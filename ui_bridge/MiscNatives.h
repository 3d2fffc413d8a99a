#pragma once
// Handlers of the trigger, compile, transition, act-fade, recording, update and capture natives. Each has
// the shape of a native table row's handler and runs on the message thread; the rows in NativeFunctions.cpp
// name them.

#include "ui_bridge/NativeFunctions.h"

namespace tolva::kavel::natives
{

using Done = const NativeCompletion&;

// Triggers, compile, transition time and act fade: each completes before it returns.
void triggerTestGuitar (KavelMainComponent&, const NativeArgs&, Done);
void triggerDrumPad (KavelMainComponent&, const NativeArgs&, Done);
void triggerAdsr (KavelMainComponent&, const NativeArgs&, Done);
void compileCustomDsp (KavelMainComponent&, const NativeArgs&, Done);
void setTransitionSpeed (KavelMainComponent&, const NativeArgs&, Done);
void setMasterActFade (KavelMainComponent&, const NativeArgs&, Done);

// Recording: the two saves complete after their chooser closes.
void startRecording (KavelMainComponent&, const NativeArgs&, Done);
void stopRecording (KavelMainComponent&, const NativeArgs&, Done);
void saveRecordingWav (KavelMainComponent&, const NativeArgs&, Done);
void saveRescueWav (KavelMainComponent&, const NativeArgs&, Done);
void sendRecordingToDeck (KavelMainComponent&, const NativeArgs&, Done);

// Software update: the check and the download complete when their worker has finished.
void checkForUpdates (KavelMainComponent&, const NativeArgs&, Done);
void startUpdateDownload (KavelMainComponent&, const NativeArgs&, Done);
void cancelUpdateDownload (KavelMainComponent&, const NativeArgs&, Done);

// Screen capture: the screenshot completes after its chooser closes.
void captureScreenshot (KavelMainComponent&, const NativeArgs&, Done);
void startVideoRecording (KavelMainComponent&, const NativeArgs&, Done);
void stopVideoRecording (KavelMainComponent&, const NativeArgs&, Done);
void setWindowAspectPreset (KavelMainComponent&, const NativeArgs&, Done);
void getCaptureStatus (KavelMainComponent&, const NativeArgs&, Done);

} // namespace tolva::kavel::natives
