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
// and embedded with juce::XEmbedComponent; goToURL sends it "navigate <url>" lines on its standard input, and it
// answers snapshots on a pipe of its own. The program is found relative to the module holding this code (the
// program or the plug-in's library), never through a path of the build tree. Without a display, or with
// KAVEL_WEBVIEW=external in the environment, nothing is embedded and each new page address is printed to
// standard output as "Kavel page: <url>". With a display but no program, or a program that ended twice (it is
// restarted once), the view says so in its window, with the address and a button that opens it in a browser;
// the address is printed as well.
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

    /** The view program this module would start: $KAVEL_WEBVIEW_HOST, else beside the module, else in
        ../lib/kavel next to the module's folder (an installed bin/). Empty when none exists. */
    static juce::File findViewProgram();

    /** Message thread. Whether the window shows the "no view program" message instead of the page. */
    bool isShowingUnavailableMessage() const;
    /** The message shown then (its first line says why, the second is the page address). */
    juce::String getUnavailableMessage() const;
    /** Message thread. What the message's button does with the page address; the owner installs the desktop's
        safe opener. */
    std::function<void (const juce::String& url)> onOpenInBrowser;

    using SnapshotDone = std::function<void (bool ok, int width, int height)>;
    /** Message thread. Asks the embedded view program for a PNG of the page's own pixels at `file`; answers once
        on the message thread (false when there is no running program, it fails, or it does not answer in 10 s).
        A view that is destroyed first drops the answer. */
    void snapshotPageToPng (const juce::File& file, SnapshotDone done);

    void resized() override;
    void visibilityChanged() override;

private:
    class UnavailablePanel;
    class Watcher;

    void createEmbeddingWindow();
    void startViewProcess();
    void printAddress (const juce::String& url);
    void showUnavailable (const juce::String& why);
    void checkViewProcess(); // message thread, from the watcher's timer

    std::shared_ptr<webview_detail::Endpoint> endpoint;
    juce::String root, pageUrl, lastPrintedUrl;
    std::unique_ptr<juce::XEmbedComponent> embedded;
    std::unique_ptr<webview_detail::ViewProcess> viewProcess;
    std::unique_ptr<UnavailablePanel> unavailable;
    std::unique_ptr<Watcher> watcher;
    int restartsLeft = 1;
    int nextSnapshotId = 1;
    struct PendingSnapshot
    {
        SnapshotDone done;
        double deadlineMs;
    };
    std::map<int, PendingSnapshot> pendingSnapshots;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebView)
};

} // namespace tolva::kavel
