// Screenshots of the page as PNG files the user picks, and the video and aspect requests this back end
// refuses. Message thread.
#include "ui_bridge/CaptureBackend.h"

#include "engine/PatchJson.h"
#include "ui_bridge/JsonObject.h"
#include "ui_bridge/KavelMainComponent.h"
#include "ui_bridge/MiscNatives.h"
#include "ui_bridge/SaveChooser.h"

namespace tolva::kavel
{

namespace
{
// Draws the view through JUCE at scale 1 and writes it to tempFile, reporting through result
// alone. A null or empty view gives an invalid image, and that is tested before the clipboard
// flag, so such a view gets the capture error even when a copy was asked for.
void writeComponentSnapshot (juce::Component* view, bool copyToClipboard, const juce::File& tempFile,
                             CaptureResult& result)
{
    const auto image = view != nullptr && !view->getLocalBounds().isEmpty()
                           ? view->createComponentSnapshot (view->getLocalBounds(), true, 1.0f)
                           : juce::Image();
    if (!image.isValid())
        result.error = "Unable to capture window snapshot on this system.";
    else if (copyToClipboard)
        result.error = "Use Save PNG on Windows to export screenshots.";
    else
    {
        tempFile.getParentDirectory().createDirectory();
        juce::FileOutputStream out (tempFile, 32768);
        if (!out.openedOk())
            result.error = "Could not create screenshot output file.";
        else
        {
            // A JUCE FileOutputStream opens an existing file at its end; without the rewind and
            // truncate, the PNG would follow the old bytes.
            out.setPosition (0);
            out.truncate();
            juce::PNGImageFormat png;
            // The comma expression flushes before the status is read: the last bytes may still sit
            // in the 32768-byte buffer, and a full disk would show up only once they are written.
            if (png.writeImageToStream (image, out) && (out.flush(), out.getStatus().wasOk()))
            {
                result.ok = true;
                result.file = tempFile;
                result.width = image.getWidth();
                result.height = image.getHeight();
            }
            else
                result.error = "Failed to encode PNG screenshot.";
        }
    }
}
} // namespace

// Answers through callback on each path, but not at the same time: an embedded page may answer
// after this returns, while refusals and plain components answer before it does. Callers must be
// ready for both.
void CaptureBackend::saveSnapshotPng (juce::Component* view, juce::Rectangle<float>, int, int, bool copyToClipboard,
                                      const juce::File& tempFile, const Callback& callback)
{
    // The page is drawn by the view program, another process: only it has the page's pixels.
    auto* webView = dynamic_cast<WebView*> (view);
    // The cast gives null for a null view too, so the short-circuit keeps view from being
    // dereferenced. A web view that isn't embedded or has no area falls through to the component
    // snapshot below.
    if (webView != nullptr && webView->isEmbedded() && !view->getLocalBounds().isEmpty())
    {
        if (copyToClipboard)
        {
            CaptureResult result;
            result.error = "Use Save PNG on Windows to export screenshots.";
            if (callback)
                callback (result);
            return;
        }
        if (!tempFile.getParentDirectory().createDirectory())
        {
            CaptureResult result;
            result.error = "Could not create screenshot output file.";
            if (callback)
                callback (result);
            return;
        }
        // tempFile and callback are captured by copy because the references may be gone when the
        // answer arrives. Success needs both the ok flag and a file on disk, so the caller can
        // read result.file.
        webView->snapshotPageToPng (tempFile,
                                    [tempFile, callback] (bool ok, int width, int height)
                                    {
                                        CaptureResult result;
                                        if (ok && tempFile.existsAsFile())
                                        {
                                            result.ok = true;
                                            result.file = tempFile;
                                            result.width = width;
                                            result.height = height;
                                        }
                                        else
                                            result.error = "Unable to capture window snapshot on this system.";
                                        if (callback)
                                            callback (result);
                                    });
        return;
    }

    CaptureResult result;
    writeComponentSnapshot (view, copyToClipboard, tempFile, result);
    if (callback)
        callback (result);
}

// Refuses without touching any state; the text put into error is what startVideoRecording passes
// on to the page.
bool CaptureBackend::startVideo (juce::Component*, juce::Rectangle<float>, int, int, int, bool, double,
                                 juce::String& error)
{
    error = "Built-in H.264 video recording is currently macOS-only. Use 24-bit WAV Recording (R) on Windows.";
    return false;
}

void CaptureBackend::stopVideo (const Callback& callback)
{
    CaptureResult result;
    result.error = "Not recording.";
    if (callback)
        callback (result);
}

// Leaves the two sizes as they came in, so setWindowAspectPreset answers with the window's current
// width and height.
bool CaptureBackend::applyAspectPreset (const juce::String&, int&, int&)
{
    return false;
}

namespace natives
{

namespace
{
double number (const NativeArgs& args, int index)
{
    return args.size() > index ? (double) args[index] : 0.0;
}

int wholeNumber (const NativeArgs& args, int index, int fallback = 0)
{
    return args.size() > index ? jsonInt (args[index]) : fallback;
}

// A missing coordinate reads as 0: arguments 10 and 20 alone give a region at 10, 20 with no width
// or height.
juce::Rectangle<float> regionOf (const NativeArgs& args)
{
    return {(float) number (args, 0), (float) number (args, 1), (float) number (args, 2), (float) number (args, 3)};
}

/** The chosen name with ".png" as its extension unless it already ends so, in any case. */
juce::File asPng (const juce::File& chosen)
{
    // For example, "shot.PNG" is kept, while "shot" and "shot.jpg" both become "shot.png", as an
    // extension is replaced rather than added to.
    return chosen.getFileName().endsWithIgnoreCase (".png") ? chosen : chosen.withFileExtension (".png");
}

// Takes over the temporary file: cancelled, copied or failed, it is deleted here before done is
// called, so the copy must come first.
void saveChosenScreenshot (const juce::File& temp, int width, int height, const juce::File& chosen, Done done)
{
    if (chosen == juce::File())
    {
        temp.deleteFile();
        done (jsonObject ({{"width", width}, {"height", height}, {"ok", false}, {"cancelled", true}}));
        return;
    }
    const auto target = asPng (chosen);
    const bool copied = temp.copyFileTo (target);
    temp.deleteFile();
    auto answer =
        jsonObject ({{"width", width}, {"height", height}, {"ok", copied}, {"fileName", target.getFileName()}});
    if (!copied)
        answer.getDynamicObject()->setProperty ("error", "Could not save PNG file");
    done (answer);
}
} // namespace

// Captures into a temporary file first and asks for the destination afterwards, so the picture is
// taken before the dialog opens. Arguments 0 to 3 are the region, 6 the clipboard flag and 7 the
// suggested file name.
void captureScreenshot (KavelMainComponent& c, const NativeArgs& args, Done done)
{
    if (c.webView == nullptr)
    {
        done (juce::var());
        return;
    }
    const bool copyFlag = args.size() > 6 && jsonBool (args[6]);
    auto suggested = args.size() > 7 ? jsonText (args[7]) : juce::String();
    if (suggested.isEmpty())
        suggested = "kavel-screenshot.png";
    // The time alone is not unique: two instances (or processes) capturing in one millisecond would share a file.
    const auto temp =
        juce::File::getSpecialLocation (juce::File::tempDirectory)
            .getNonexistentChildFile ("Kavel-Shot-" + juce::String (juce::Time::currentTimeMillis()) + "-"
                                          + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()),
                                      ".png", false);

    // The capture may finish after the component is destroyed; the safe pointer then reads null,
    // where a captured reference would dangle.
    juce::Component::SafePointer<KavelMainComponent> self (&c);
    c.captureBackend.saveSnapshotPng (
        c.webView.get(), regionOf (args), wholeNumber (args, 4), wholeNumber (args, 5), copyFlag, temp,
        [self, suggested, done] (const CaptureResult& result)
        {
            // A good result with self null means the component has gone, and result.error has no
            // text for that, hence the inner choice.
            if (!result.ok || self == nullptr)
            {
                done (jsonObject ({{"ok", false}, {"error", result.ok ? "WebView not ready" : result.error}}));
                return;
            }
            SaveChooserRequest request;
            request.title = "Save Kavel Screenshot (PNG)";
            request.initialFile =
                juce::File::getSpecialLocation (juce::File::userDesktopDirectory).getChildFile (suggested);
            request.pattern = "*.png";
            // Copied out because result is a reference for this callback alone, while the chooser
            // may answer much later.
            const auto file = result.file;
            const int width = result.width, height = result.height;
            launchSaveChooser (*self, request,
                               [file, width, height, done] (const juce::File& chosen)
                               { saveChosenScreenshot (file, width, height, chosen, done); });
        });
}

void startVideoRecording (KavelMainComponent& c, const NativeArgs& args, Done done)
{
    if (c.webView == nullptr)
    {
        done (jsonObject ({{"ok", false}, {"error", "WebView not ready"}}));
        return;
    }
    // The rate handed over when no audio device is open.
    double rate = 48000.0;
    if (auto* device = c.engine->getDeviceManager().getCurrentAudioDevice())
        rate = device->getCurrentSampleRate();
    juce::String error;
    // Missing trailing arguments get defaults: 0 for the fifth and sixth, 30 for the seventh and
    // true for the eighth.
    const bool started = c.captureBackend.startVideo (c.webView.get(), regionOf (args), wholeNumber (args, 4),
                                                      wholeNumber (args, 5), wholeNumber (args, 6, 30),
                                                      args.size() > 7 ? jsonBool (args[7]) : true, rate, error);
    auto answer = jsonObject ({{"ok", started}});
    if (!started)
        answer.getDynamicObject()->setProperty ("error", error);
    done (answer);
}

void stopVideoRecording (KavelMainComponent& c, const NativeArgs&, Done done)
{
    // stopVideo runs this lambda before it returns, with the text "Not recording."; ok is false
    // whatever the result holds.
    c.captureBackend.stopVideo (
        [done] (const CaptureResult& result) {
            done (jsonObject ({{"ok", false}, {"error", result.error}}));
        });
}

void setWindowAspectPreset (KavelMainComponent& c, const NativeArgs& args, Done done)
{
    const auto preset = args.size() >= 1 ? jsonText (args[0]) : juce::String ("window");
    int width = c.getWidth(), height = c.getHeight();
    const bool applied = c.captureBackend.applyAspectPreset (preset, width, height);
    done (jsonObject (
        {{"ok", applied}, {"width", width}, {"height", height}, {"hasSaved", c.captureBackend.hasSavedWindow()}}));
}

void getCaptureStatus (KavelMainComponent& c, const NativeArgs&, Done done)
{
    done (jsonObject ({{"videoRecording", c.captureBackend.isVideoRecording()},
                       {"elapsedSec", c.captureBackend.getElapsedSeconds()},
                       {"width", c.getWidth()},
                       {"height", c.getHeight()},
                       {"hasSaved", c.captureBackend.hasSavedWindow()}}));
}

} // namespace natives

} // namespace tolva::kavel
