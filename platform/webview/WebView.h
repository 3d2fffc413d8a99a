#pragma once
// The web view: shows the page and carries native functions, events and page files between the page and the
// native side, with the shape of the newer JUCE web browser API so the bridge code reads as if it had it.
//
// Transport: one loopback HTTP server per process (127.0.0.1, ephemeral port), shared by every view and routing
// by a fresh 128-bit token per view. The root is http://127.0.0.1:PORT/<token>/.
// - GET under the root calls the resource provider on the message thread with the raw path after the token
//   (leading "/", query kept, never percent-decoded). Every answer carries "Cache-Control: no-store".
// - The page loads the layer's script from <root>__webview/bridge.js (an ES module exporting call and on).
//   A call is a POST of {stream, callId, name, args} as JSON to <root>__webview/call, acknowledged at once; the
//   native runs on the message thread in arrival order (the script sends one call at a time, so arrival order
//   is the page's order) and its completion travels back on the page's event stream as {callId, result}.
// - Events and completions share one Server-Sent Events stream per page (<root>__webview/events). Events are
//   dropped while this component is not visible, and dropped for a stream whose backlog is full.
// - Refused with 403, running nothing: a peer other than 127.0.0.1, a missing or unknown token, a Host header
//   other than 127.0.0.1:PORT, an Origin other than the view's own, a call without a JSON content type, any
//   method but GET and POST, a POST anywhere but the call path, a GET on the call path. No CORS header is sent.
// - Creating the server sets SIGPIPE to ignored for the whole process (cpp-httplib does this).
//
// What shows the page: with a display, a small WebKitGTK program of ours (kavel-webview-host) started as a child
// and embedded with juce::XEmbedComponent; goToURL sends it "navigate <url>" lines on its standard input. Without
// a display, without the program, or with KAVEL_WEBVIEW=external in the environment, nothing is embedded and each
// new page address is printed to standard output as "Kavel page: <url>".
//
// Threads: construct, destroy, goToURL and emit on the message thread. Completions may be called on any thread.
#include <juce_gui_extra/juce_gui_extra.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tolva::kavel
{

namespace webview_detail
{
struct Endpoint;
class ViewProcess;
} // namespace webview_detail

class WebView : public juce::Component
{
public:
    using NativeFunctionCompletion = std::function<void (juce::var)>;
    using NativeFunction =
        std::function<void (const juce::Array<juce::var>& args, NativeFunctionCompletion completion)>;

    struct Resource
    {
        std::vector<std::byte> data;
        juce::String mimeType;
    };
    using ResourceProvider = std::function<std::optional<Resource> (const juce::String& path)>;

    /** Accepted for the bridge's sake; there is one back end here. */
    enum class Backend
    {
        defaultBackend,
        ie,
        webview2
    };

    /** Windows WebView2 settings, accepted and ignored. */
    class WinWebView2
    {
    public:
        WinWebView2 withUserDataFolder (const juce::File&) const { return *this; }
        WinWebView2 withStatusBarDisabled() const { return *this; }
        WinWebView2 withBuiltInErrorPageDisabled() const { return *this; }
        WinWebView2 withBackgroundColour (juce::Colour) const { return *this; }
    };

    class Options
    {
    public:
        /** Registers a native function under a unique, case-sensitive name. */
        Options withNativeFunction (const juce::Identifier& name, NativeFunction fn) const;
        /** Installs the provider of every page file; the allowed origin is accepted and ignored. */
        Options withResourceProvider (ResourceProvider provider,
                                      std::optional<juce::String> allowedOrigin = std::nullopt) const;
        /** Lets the page call natives and receive events; without it only page files are served. */
        Options withNativeIntegrationEnabled (bool enabled = true) const;

        Options withBackend (Backend) const { return *this; }
        Options withWinWebView2Options (const WinWebView2&) const { return *this; }
        Options withKeepPageLoadedWhenBrowserIsHidden() const { return *this; }
        Options withUserAgent (const juce::String&) const { return *this; }

    private:
        friend class WebView;
        std::map<juce::String, NativeFunction> natives;
        ResourceProvider resourceProvider;
        bool nativeIntegration = false;
    };

    /** Message thread. Registers the view with the process's loopback server; loads nothing yet. */
    explicit WebView (const Options& options);
    /** Message thread. Unregisters the token, ends the page's streams and stops the view program. */
    ~WebView() override;

    /** http://127.0.0.1:PORT/<token>/ */
    juce::String getResourceProviderRoot() const { return root; }

    /** Message thread. Shows the address: navigates the embedded view, or prints it when there is none. */
    void goToURL (const juce::String& url);

    /** Message thread. Sends an event to every open page stream of this view while this component is visible. */
    void emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& payload);

    /** The address last given to goToURL. */
    juce::String getPageUrl() const { return pageUrl; }
    /** Whether a page holds an open event stream right now (any thread). */
    bool isPageConnected() const;
    /** Whether the page is shown by the embedded view program (rather than printed for a browser). */
    bool isEmbedded() const { return embedded != nullptr; }

    void resized() override;
    void visibilityChanged() override;

private:
    void createEmbeddingWindow();

    std::shared_ptr<webview_detail::Endpoint> endpoint;
    juce::String root, pageUrl, lastPrintedUrl;
    std::unique_ptr<juce::XEmbedComponent> embedded;
    std::unique_ptr<webview_detail::ViewProcess> viewProcess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebView)
};

} // namespace tolva::kavel
