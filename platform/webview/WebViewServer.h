#pragma once
// Inside of the web view layer: the process's one loopback server and what it shares with each view.
// Not for the bridge; WebView.h is the surface.
#include "platform/webview/WebView.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace tolva::kavel::webview_detail
{

/** One page's Server-Sent Events stream: a queue filled by any thread, drained by one server thread.
    Events beyond the byte budget are dropped; completions are always queued (each answers a call the page made). */
class PageStream
{
public:
    static constexpr size_t eventBudgetBytes = 1 << 20;

    explicit PageStream (std::string streamId) : id (std::move (streamId)) {}

    const std::string id;

    /** Any thread. Queues a completion message unless the stream is closed. */
    void pushCompletion (std::string message);
    /** Any thread. Queues an event message; false when dropped (closed, or the backlog is over budget). */
    bool pushEvent (std::string message);
    /** Server thread. Waits up to timeout for messages and moves them all into out; false once closed. */
    bool take (std::string& out, std::chrono::milliseconds timeout);
    /** Any thread. Ends the stream: the server thread stops writing, later pushes are dropped. */
    void close();
    size_t getPendingBytes() const;

private:
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<std::string> queue;
    size_t pendingBytes = 0;
    bool closed = false;
};

/** What one WebView shares with the server threads. Natives and provider are fixed at construction. */
struct Endpoint
{
    Endpoint (std::string tokenIn, std::map<juce::String, WebView::NativeFunction> fns,
              WebView::ResourceProvider provider, bool integration)
        : token (std::move (tokenIn)), natives (std::move (fns)), resourceProvider (std::move (provider)),
          nativeIntegration (integration)
    {
    }

    const std::string token;
    const std::map<juce::String, WebView::NativeFunction> natives;
    const WebView::ResourceProvider resourceProvider;
    const bool nativeIntegration;

    /** Cleared on the message thread when the view goes; posted work checks it there before touching the view. */
    std::atomic<bool> alive{true};

    /** At most this many event streams per page: each holds a server thread for as long as it lives. */
    static constexpr size_t maxStreams = 6;

    /** Null when the page already has maxStreams open. */
    std::shared_ptr<PageStream> openStream();
    std::shared_ptr<PageStream> findStream (const std::string& streamId) const;
    void forgetStream (const std::string& streamId);
    /** Any thread. Queues an event on every open stream. */
    void broadcastEvent (const std::string& message);
    /** Closes and forgets every stream. */
    void closeStreams();
    bool hasStreams() const;

private:
    mutable std::mutex streamsLock;
    std::map<std::string, std::shared_ptr<PageStream>> streams;
};

/** The process's one loopback server; created on first use and kept until the process ends. */
class WebViewServer
{
public:
    static WebViewServer& getInstance();

    /** 0 when the server could not bind. */
    int getPort() const { return port; }
    void addEndpoint (std::shared_ptr<Endpoint> endpoint);
    void removeEndpoint (const std::string& token);

    ~WebViewServer();

private:
    WebViewServer();
    struct Impl;
    std::unique_ptr<Impl> impl;
    int port = 0;
};

/** JSON text of a var on one line, as the page's JSON.parse accepts it: void, undefined, non-finite numbers,
    methods and binary data become null. */
std::string toWireJson (const juce::var& value);

/** The event stream's message for one page event: {eventId, payload}. */
std::string makeEventMessage (const juce::Identifier& eventId, const juce::var& payload);

/** 32 lower-case hex digits from the system's random source. */
std::string makeRandomToken();

} // namespace tolva::kavel::webview_detail
