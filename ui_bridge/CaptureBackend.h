#pragma once
// The screen-capture back end of the main component. It saves PNG snapshots of the web view's page; it records no
// video and changes no window aspect (it says so in its answers), and reports that nothing is recording.
// Message thread, except pushAudio (audio thread, returns at once, takes no lock).

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace tolva::kavel
{

class WebView;

/** What one capture answers. */
struct CaptureResult
{
    bool ok = false;
    juce::String error;
    juce::File file;
    int32_t width = 0;
    int32_t height = 0;
    double durationSec = 0.0;
};

class CaptureBackend
{
public:
    using Callback = std::function<void (const CaptureResult&)>;

    /** The view a capture would read; told again after every layout. Kept by nothing here. */
    void attachWebView (WebView*) {}

    /** Writes a PNG of the view at tempFile and answers once: the page's own pixels from the embedded view
        program (answered later, on the message thread), else the component's drawing (children included,
        scale 1, answered at once). The region and the two whole numbers play no part. */
    void saveSnapshotPng (juce::Component* view, juce::Rectangle<float> region, int a, int b, bool copyToClipboard,
                          const juce::File& tempFile, const Callback& callback);

    /** Always false, with the reason in error. */
    bool startVideo (juce::Component* view, juce::Rectangle<float> region, int a, int b, int fps, bool flag,
                     double sampleRate, juce::String& error);
    /** Answers once: nothing is recording. */
    void stopVideo (const Callback& callback);
    double getElapsedSeconds() const { return 0.0; }
    /** Changes nothing and answers false. */
    bool applyAspectPreset (const juce::String& preset, int& width, int& height);

    /** Audio thread: one master output block. */
    void pushAudio (const float*, const float*, int) noexcept {}

    bool isVideoRecording() const { return videoRecording; }
    bool hasSavedWindow() const { return savedWindow; }

private:
    bool videoRecording = false;
    bool savedWindow = false;
};

} // namespace tolva::kavel
