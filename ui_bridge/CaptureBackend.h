#pragma once
// State of the screen-capture back end. This back end captures nothing yet: it is told about the web view
// and handed the master output's blocks, and keeps neither.

namespace tolva::kavel
{

class WebView;

class CaptureBackend
{
public:
    /** Message thread: the view that a capture would read (again after every resize). */
    void attachWebView (WebView*) {}
    /** Audio thread: one master output block; returns at once, takes no lock. */
    void pushAudio (const float*, const float*, int) noexcept {}
};

} // namespace tolva::kavel
