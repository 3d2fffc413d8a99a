#include "platform/webview/WebView.h"
#include "platform/webview/WebViewServer.h"
#include "webview/WebViewTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <poll.h>

using namespace tolva::kavel;
using namespace webview_test;

namespace
{
/** A view with a recording native, a holding native and a provider that counts its calls. */
struct Fixture
{
    Fixture()
    {
        ::setenv ("KAVEL_WEBVIEW", "external", 1); // no view program in unit tests, even with a display
        auto options =
            WebView::Options()
                .withNativeIntegrationEnabled()
                .withNativeFunction ("record",
                                     [this] (const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion done)
                                     {
                                         ran.add (args[0]);
                                         done (args[0]);
                                         done ("second completion"); // must not reach the page
                                     })
                .withNativeFunction ("hold",
                                     [this] (const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done)
                                     { held = std::move (done); })
                .withResourceProvider (
                    [this] (const juce::String& path) -> std::optional<WebView::Resource>
                    {
                        providerPaths.add (path);
                        if (!path.startsWith ("/page"))
                            return std::nullopt;
                        WebView::Resource r;
                        for (auto c : std::string ("<p>hi</p>"))
                            r.data.push_back (static_cast<std::byte> (c));
                        r.mimeType = "text/html; charset=utf-8";
                        return r;
                    });
        view = std::make_unique<WebView> (options);
        view->setVisible (true);
        const auto root = view->getResourceProviderRoot().toStdString();
        port = std::atoi (root.c_str() + std::string ("http://127.0.0.1:").size());
        base = root.substr (root.find ('/', 7)); // "/<token>/"
        host = "127.0.0.1:" + std::to_string (port);
    }

    std::string get (const std::string& target, const std::string& extra = {}) const
    {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
    }

    std::string callBody (const std::string& stream, int callId, const std::string& name, const std::string& args) const
    {
        return "{\"stream\":\"" + stream + "\",\"callId\":" + std::to_string (callId) + ",\"name\":\"" + name
               + "\",\"args\":" + args + "}";
    }

    std::string post (const std::string& target, const std::string& body,
                      const std::string& contentType = "application/json", const std::string& extra = {}) const
    {
        return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " + contentType
               + "\r\nContent-Length: " + std::to_string (body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n"
               + body;
    }

    juce::Array<juce::var> ran;
    juce::StringArray providerPaths;
    WebView::NativeFunctionCompletion held;
    std::unique_ptr<WebView> view;
    int port = 0;
    std::string base, host;
};
} // namespace

TEST (WebView, RootIsLoopbackWithAFreshTokenPerView)
{
    Fixture a, b;
    const auto rootA = a.view->getResourceProviderRoot();
    EXPECT_TRUE (rootA.startsWith ("http://127.0.0.1:"));
    EXPECT_TRUE (rootA.endsWith ("/"));
    EXPECT_EQ (a.port, b.port) << "one server per process";
    EXPECT_NE (a.base, b.base);
    EXPECT_EQ (a.base.size(), 34u) << "128-bit token as 32 hex digits between slashes";
}

TEST (WebView, GetCallsTheProviderWithTheRawPathAndForbidsCaching)
{
    Fixture f;
    const auto ok = request (f.port, f.get (f.base + "page%20one.html?x=%2F1"));
    EXPECT_EQ (ok.status, 200);
    EXPECT_EQ (ok.body, "<p>hi</p>");
    EXPECT_TRUE (ok.hasHeader ("Content-Type: text/html; charset=utf-8"));
    EXPECT_TRUE (ok.hasHeader ("Cache-Control: no-store"));
    ASSERT_EQ (f.providerPaths.size(), 1);
    EXPECT_EQ (f.providerPaths[0], "/page%20one.html?x=%2F1");

    const auto missing = request (f.port, f.get (f.base + "nothing.css"));
    EXPECT_EQ (missing.status, 404);
    EXPECT_TRUE (missing.hasHeader ("Cache-Control: no-store"));

    const auto script = request (f.port, f.get (f.base + "__webview/bridge.js"));
    EXPECT_EQ (script.status, 200);
    EXPECT_NE (script.body.find ("export function call"), std::string::npos);
    EXPECT_EQ (f.providerPaths.size(), 2) << "the page script is the layer's own, not the provider's";
}

TEST (WebView, EveryRefusalIs403AndRunsNothing)
{
    Fixture f;
    StreamReader stream (f.port, f.base + "__webview/events");
    const auto id = stream.waitForStreamId();
    ASSERT_FALSE (id.empty());
    const auto call = f.base + "__webview/call";
    const auto body = f.callBody (id, 1, "record", "[7]");
    const auto otherToken = "/" + std::string (32, 'a') + "/";

    struct Case
    {
        const char* what;
        std::string request;
        const char* from = "127.0.0.1";
    };
    const std::vector<Case> cases{
        {"no token", f.get ("/page.html")},
        {"no token on a call", f.post ("/__webview/call", body)},
        {"wrong token", f.get (otherToken + "page.html")},
        {"wrong token on a call", f.post (otherToken + "__webview/call", body)},
        {"foreign Host",
         "GET " + f.base + "page.html HTTP/1.1\r\nHost: localhost:" + std::to_string (f.port) + "\r\n\r\n"},
        {"Host with another port", "GET " + f.base + "page.html HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"},
        {"no Host", "GET " + f.base + "page.html HTTP/1.0\r\n\r\n"},
        {"foreign Origin", f.post (call, body, "application/json", "Origin: http://evil.example\r\n")},
        {"opaque Origin", f.post (call, body, "application/json", "Origin: null\r\n")},
        {"foreign Origin on a page file", f.get (f.base + "page.html", "Origin: http://127.0.0.1:1\r\n")},
        {"call as text/plain", f.post (call, body, "text/plain")},
        {"call as a form", f.post (call, body, "application/x-www-form-urlencoded")},
        {"call without content type", "POST " + call + " HTTP/1.1\r\nHost: " + f.host
                                          + "\r\nContent-Length: " + std::to_string (body.size()) + "\r\n\r\n" + body},
        {"GET on the call path", f.get (call)},
        {"POST on a page file", f.post (f.base + "page.html", body)},
        {"POST on the event stream", f.post (f.base + "__webview/events", body)},
        {"CORS preflight", "OPTIONS " + call + " HTTP/1.1\r\nHost: " + f.host
                               + "\r\nOrigin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n\r\n"},
        {"PUT", "PUT " + call + " HTTP/1.1\r\nHost: " + f.host
                    + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string (body.size())
                    + "\r\n\r\n" + body},
        {"HEAD", "HEAD " + f.base + "page.html HTTP/1.1\r\nHost: " + f.host + "\r\n\r\n"},
        {"a peer other than 127.0.0.1", f.get (f.base + "page.html"), "127.0.0.2"},
        {"a call from a peer other than 127.0.0.1", f.post (call, body), "127.0.0.2"},
    };

    for (const auto& c : cases)
    {
        const auto reply = request (f.port, c.request, c.from);
        EXPECT_EQ (reply.status, 403) << c.what;
        EXPECT_EQ (reply.head.find ("Access-Control-"), std::string::npos) << c.what;
    }
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_TRUE (f.ran.isEmpty());
    EXPECT_TRUE (f.providerPaths.isEmpty());

    // The same call, sent properly, does run: the refusals above were about the rule, not the call.
    const auto accepted = request (f.port, f.post (call, body));
    EXPECT_EQ (accepted.status, 204);
    EXPECT_TRUE (accepted.hasHeader ("Cache-Control: no-store"));
    EXPECT_EQ (accepted.head.find ("Access-Control-"), std::string::npos);
    EXPECT_TRUE (pumpUntil ([&] { return f.ran.size() == 1; }));
}

TEST (WebView, MalformedOrUnknownCallsRunNothing)
{
    Fixture f;
    StreamReader stream (f.port, f.base + "__webview/events");
    const auto id = stream.waitForStreamId();
    const auto call = f.base + "__webview/call";

    EXPECT_EQ (request (f.port, f.post (call, "not json")).status, 400);
    EXPECT_EQ (request (f.port, f.post (call, "[1,2]")).status, 400);
    EXPECT_EQ (request (f.port, f.post (call, f.callBody (id, 1, "record", "\"not an array\""))).status, 400);
    EXPECT_EQ (request (f.port, f.post (call, f.callBody (id, 1, "nosuchfunction", "[]"))).status, 404);
    EXPECT_EQ (request (f.port, f.post (call, f.callBody ("gone", 1, "record", "[1]"))).status, 410);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_TRUE (f.ran.isEmpty());
}

TEST (WebView, ManyCallsAtOnceRunInOrderAndCompleteExactlyOnce)
{
    Fixture f;
    StreamReader stream (f.port, f.base + "__webview/events");
    const auto id = stream.waitForStreamId();
    constexpr int calls = 300;

    // All posted before the message loop runs any of them: the acknowledgements do not wait for the natives.
    auto sender =
        std::async (std::launch::async,
                    [&]
                    {
                        int acknowledged = 0;
                        for (int i = 1; i <= calls; ++i)
                        {
                            const int fd = connectTo (f.port);
                            sendAll (fd, f.post (f.base + "__webview/call",
                                                 f.callBody (id, i, "record", "[" + std::to_string (i) + "]")));
                            char buf[512];
                            const auto n = ::recv (fd, buf, sizeof (buf), 0);
                            acknowledged += n > 12 && std::string (buf, 12) == "HTTP/1.1 204";
                            ::close (fd);
                        }
                        return acknowledged;
                    });
    ASSERT_EQ (sender.wait_for (std::chrono::milliseconds (patienceMs)), std::future_status::ready)
        << "acknowledged without the message loop";
    EXPECT_EQ (sender.get(), calls);

    ASSERT_TRUE (pumpUntil ([&] { return stream.count ("\"callId\":") >= calls; }));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

    ASSERT_EQ (f.ran.size(), calls);
    for (int i = 0; i < calls; ++i)
        EXPECT_EQ (static_cast<int> (f.ran[i]), i + 1);

    const auto text = stream.text();
    EXPECT_EQ (stream.count ("\"callId\":"), static_cast<size_t> (calls));
    EXPECT_EQ (text.find ("second completion"), std::string::npos);
    for (int i = 1; i <= calls; ++i)
        EXPECT_EQ (stream.count ("{\"callId\":" + std::to_string (i) + ",\"result\":" + std::to_string (i) + "}"), 1u)
            << i;
}

TEST (WebView, CompletionAfterTheViewIsGoneIsDropped)
{
    Fixture f;
    auto stream = std::make_unique<StreamReader> (f.port, f.base + "__webview/events");
    const auto id = stream->waitForStreamId();
    const auto call = f.base + "__webview/call";

    ASSERT_EQ (request (f.port, f.post (call, f.callBody (id, 1, "hold", "[]"))).status, 204);
    ASSERT_TRUE (pumpUntil ([&] { return f.held != nullptr; }));

    // A call still waiting in the message queue when the view goes never runs.
    const int fd = connectTo (f.port);
    const auto body = f.callBody (id, 2, "record", "[1]");
    sendAll (fd, f.post (call, body));
    char buf[256];
    ASSERT_GT (::recv (fd, buf, sizeof (buf), 0), 0); // acknowledged, not yet run
    ::close (fd);

    f.view.reset();
    EXPECT_TRUE (pumpUntil ([&] { return stream->ended.load(); })) << "the page's stream ends with the view";
    f.held (juce::var ("late")); // must be harmless
    f.held = nullptr;
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_TRUE (f.ran.isEmpty());
    EXPECT_EQ (stream->text().find ("late"), std::string::npos);
}

TEST (WebView, EventsReachThePageOnlyWhileTheViewIsVisible)
{
    Fixture f;
    StreamReader stream (f.port, f.base + "__webview/events");
    stream.waitForStreamId();
    ASSERT_TRUE (f.view->isPageConnected());

    f.view->setVisible (false);
    f.view->emitEventIfBrowserIsVisible ("telemetry", "while hidden");
    f.view->setVisible (true);
    auto payload = juce::var (new juce::DynamicObject());
    payload.getDynamicObject()->setProperty ("level", 0.5);
    payload.getDynamicObject()->setProperty ("bad", std::nan (""));
    f.view->emitEventIfBrowserIsVisible ("telemetry", payload);

    ASSERT_TRUE (pumpUntil ([&] { return stream.count ("event: event") == 1; }));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    const auto text = stream.text();
    EXPECT_EQ (text.find ("while hidden"), std::string::npos) << "a hidden period's events are not kept for later";
    EXPECT_NE (text.find ("data: {\"eventId\":\"telemetry\",\"payload\":{\"level\":0.5,\"bad\":null}}"),
               std::string::npos);
}

TEST (WebView, ASlowPageLosesEventsButKeepsCompletions)
{
    webview_detail::PageStream stream ("s");
    const std::string event (1000, 'e');
    int accepted = 0;
    while (stream.pushEvent (event))
        ++accepted;
    EXPECT_EQ (accepted, static_cast<int> (webview_detail::PageStream::eventBudgetBytes / event.size()));
    stream.pushCompletion (event);
    EXPECT_GT (stream.getPendingBytes(), webview_detail::PageStream::eventBudgetBytes);

    std::string out;
    EXPECT_TRUE (stream.take (out, std::chrono::milliseconds (0)));
    EXPECT_EQ (out.size(), static_cast<size_t> (accepted + 1) * event.size());
    EXPECT_TRUE (stream.pushEvent (event)) << "room again once the page read its backlog";

    stream.close();
    EXPECT_FALSE (stream.take (out, std::chrono::milliseconds (0)));
    EXPECT_FALSE (stream.pushEvent (event));
}

TEST (WebView, WireJsonIsWhatJsonParseAccepts)
{
    using webview_detail::toWireJson;
    auto object = juce::var (new juce::DynamicObject());
    object.getDynamicObject()->setProperty ("a", juce::Array<juce::var>{1, 2.5, true, juce::var()});
    object.getDynamicObject()->setProperty ("s", juce::String::fromUTF8 ("q\"\\\n\x01 ü"));
    const struct
    {
        juce::var value;
        std::string json;
    } cases[] = {
        {juce::var(), "null"},
        {juce::var::undefined(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {static_cast<juce::int64> (1) << 40, "1099511627776"},
        {0.1, "0.1"},
        {static_cast<double> (0.1f), "0.1"}, // a float's value, in the float's own digits
        {static_cast<double> (-0.35f), "-0.35"},
        {static_cast<double> (1 << 25), "33554432"}, // whole numbers keep every digit
        {1.0 / 3.0, "0.3333333333333333"},
        {object, "{\"a\":[1,2.5,true,null],\"s\":\"q\\\"\\\\\\n\\u0001 ü\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ (toWireJson (c.value), c.json);
}

//==============================================================================
// Hostile neighbours: any local process can connect, so nothing it sends may use up memory, threads or the
// page's round trip.

TEST (WebView, ABodyIsRefusedBeforeItIsReadAndAcceptedOnlyWithinItsCap)
{
    Fixture f;
    StreamReader stream (f.port, f.base + "__webview/events");
    const auto id = stream.waitForStreamId();
    const auto call = f.base + "__webview/call";
    const auto head = [&] (const std::string& target, const std::string& headers)
    {
        return "POST " + target + " HTTP/1.1\r\nHost: " + f.host + "\r\nContent-Type: application/json\r\n" + headers
               + "\r\n";
    };

    // Only the head is sent: an answer that waited for the body would never come.
    struct Case
    {
        const char* what;
        std::string request;
        int status;
    };
    const std::vector<Case> cases{
        {"huge body without a token", head ("/__webview/call", "Content-Length: 300000000\r\n"), 403},
        {"huge body with a foreign Origin", head (call, "Origin: http://evil.example\r\nContent-Length: 300000000\r\n"),
         403},
        {"a body above the cap", head (call, "Content-Length: 1000000000\r\n"), 413},
        {"a length past 64 bits", head (call, "Content-Length: 99999999999999999999999\r\n"), 400},
        {"a length that is no number", head (call, "Content-Length: 12abc\r\n"), 400},
        {"no length", head (call, ""), 411},
        {"two lengths", head (call, "Content-Length: 2\r\nContent-Length: 3\r\n"), 411},
        {"chunked", head (call, "Transfer-Encoding: chunked\r\n"), 411},
        {"compressed", head (call, "Content-Encoding: gzip\r\nContent-Length: 10\r\n"), 415},
    };
    for (const auto& c : cases)
        EXPECT_EQ (request (f.port, c.request).status, c.status) << c.what;

    // Past a refusal the connection ends: what follows is never read as a request, however much is sent.
    auto sent = std::async (std::launch::async,
                            [&]
                            {
                                const int fd = connectTo (f.port);
                                sendAll (fd, head ("/__webview/call", "Content-Length: 300000000\r\n"));
                                const std::string chunk (1 << 16, '[');
                                size_t total = 0;
                                while (total < (size_t (300) << 20))
                                {
                                    const auto n = ::send (fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                                    if (n <= 0)
                                        break;
                                    total += (size_t) n;
                                }
                                ::close (fd);
                                return total;
                            });
    pumpUntil ([&] { return sent.wait_for (std::chrono::seconds (0)) == std::future_status::ready; }, 60000);
    EXPECT_LT (sent.get(), size_t (16) << 20);

    // Wrong answers the page could never have asked for: a call id no page number holds, nesting no page sends.
    const std::string deep = std::string (60000, '[') + std::string (60000, ']');
    EXPECT_EQ (
        request (f.port, f.post (call, "{\"stream\":\"" + id + "\",\"callId\":1e300,\"name\":\"record\",\"args\":[1]}"))
            .status,
        400);
    EXPECT_EQ (request (f.port, f.post (call, f.callBody (id, 2, "record", "[" + deep + "]"))).status, 400);
    EXPECT_EQ (request (f.port, f.post (call, f.callBody (id, 3, "record",
                                                          "[" + std::string (200, '[') + std::string (200, ']') + "]")))
                   .status,
               204);
    EXPECT_TRUE (pumpUntil ([&] { return f.ran.size() == 1; }));
    EXPECT_EQ (f.ran.size(), 1) << "only the call within the limits ran";
}

TEST (WebView, PagesAreServedUnderAPolicyThatForbidsFramingThem)
{
    Fixture f;
    const auto page = request (f.port, f.get (f.base + "page.html"));
    EXPECT_EQ (page.status, 200);
    const auto at = page.head.find ("\r\nContent-Security-Policy: ");
    ASSERT_NE (at, std::string::npos);
    const auto policy = page.head.substr (at, page.head.find ("\r\n", at + 2) - at);
    EXPECT_NE (policy.find ("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_NE (policy.find ("default-src 'self'"), std::string::npos) << policy;
}

namespace
{
/** What became of calls made over one kept connection, as the page makes them. */
struct KeptCalls
{
    int acknowledged = 0; // answered 204 on the one connection
    int completed = 0;    // their completion came on the page's stream
    bool closed = false;  // the server ended the connection before the last call
};

/** Calls "record" count times over one connection, each after the last one's completion came on the page's
    stream; stops at the first call that is not answered. Runs on its own thread. */
KeptCalls callsOnOneConnection (const Fixture& f, StreamReader& stream, const std::string& streamId, int firstId,
                                int count)
{
    KeptCalls out;
    const int fd = connectTo (f.port);
    for (int i = firstId; i < firstId + count && !out.closed; ++i)
    {
        const auto body = f.callBody (streamId, i, "record", "[" + std::to_string (i) + "]");
        sendAll (fd, "POST " + f.base + "__webview/call HTTP/1.1\r\nHost: " + f.host
                         + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string (body.size())
                         + "\r\n\r\n" + body);
        std::string answer;
        char buf[1024];
        while (answer.find ("\r\n\r\n") == std::string::npos)
        {
            const auto n = ::recv (fd, buf, sizeof (buf), 0);
            if (n <= 0)
            {
                out.closed = true;
                break;
            }
            answer.append (buf, (size_t) n);
        }
        if (answer.rfind ("HTTP/1.1 204", 0) != 0)
            break;
        ++out.acknowledged;
        const auto needle = "{\"callId\":" + std::to_string (i) + ",";
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (patienceMs);
        while (stream.count (needle) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for (std::chrono::microseconds (50));
        if (stream.count (needle) != 1)
            break;
        ++out.completed;
    }
    ::close (fd);
    return out;
}
} // namespace

TEST (WebView, HeldConnectionsAndStreamsLeaveThePageItsConnectionAndItsCalls)
{
    Fixture f;
    StreamReader stream (f.port, f.base + "__webview/events");
    const auto id = stream.waitForStreamId();
    ASSERT_FALSE (id.empty());

    // 200 connections that send a header line every half second and are opened again when the server ends
    // them, for as long as the test runs; 60 more event streams of the page's own token.
    std::atomic<bool> stop{false};
    std::atomic<int> cut{0};
    auto slow =
        std::async (std::launch::async,
                    [&]
                    {
                        std::vector<int> fds (200, -1);
                        while (!stop)
                        {
                            for (auto& fd : fds)
                            {
                                if (fd >= 0 && ::send (fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
                                    continue;
                                if (fd >= 0)
                                {
                                    ::close (fd);
                                    ++cut;
                                }
                                fd = connectTo (f.port);
                                if (fd >= 0)
                                    sendAll (fd, "GET " + f.base + "page.html HTTP/1.1\r\n");
                            }
                            for (int i = 0; i < 50 && !stop; ++i)
                                std::this_thread::sleep_for (std::chrono::milliseconds (10));
                        }
                        for (auto fd : fds)
                            if (fd >= 0)
                                ::close (fd);
                    });
    std::vector<std::unique_ptr<StreamReader>> streams;
    for (int i = 0; i < 60; ++i)
        streams.push_back (std::make_unique<StreamReader> (f.port, f.base + "__webview/events"));
    // The crowd is in place once the server has ended some of the held connections.
    EXPECT_TRUE (pumpUntil ([&] { return cut.load() > 0; })) << "the held connections were never cut off";

    // A page connection opened in the crowd is kept: every call is acknowledged on it and completed on the
    // page's stream, and no call needs a connection of its own.
    constexpr int calls = 60;
    auto kept = std::async (std::launch::async, [&] { return callsOnOneConnection (f, stream, id, 1000, calls); });
    pumpUntil ([&] { return kept.wait_for (std::chrono::seconds (0)) == std::future_status::ready; }, 4 * patienceMs);
    const auto outcome = kept.get();

    // A page that opens a new connection meanwhile is answered too.
    auto fresh = std::async (std::launch::async,
                             [&]
                             {
                                 const int fd = connectTo (f.port);
                                 sendAll (fd, f.get (f.base + "page.html"));
                                 char buf[64];
                                 const auto n = ::recv (fd, buf, sizeof (buf), 0);
                                 ::close (fd);
                                 return n > 12 && std::string (buf, 12) == "HTTP/1.1 200";
                             });
    pumpUntil ([&] { return fresh.wait_for (std::chrono::seconds (0)) == std::future_status::ready; });
    const auto freshOk = fresh.get();

    const auto streamsOpened =
        std::count_if (streams.begin(), streams.end(), [] (const auto& s) { return s->count ("event: ready") > 0; });
    stop = true;
    streams.clear();
    slow.get();

    EXPECT_FALSE (outcome.closed) << "after " << outcome.acknowledged << " calls";
    EXPECT_EQ (outcome.acknowledged, calls);
    EXPECT_EQ (outcome.completed, calls);
    EXPECT_EQ (f.ran.size(), calls);
    EXPECT_TRUE (freshOk);
    EXPECT_LT (streamsOpened, (long) webview_detail::Endpoint::maxStreams);
}

TEST (WebView, ARequestHeadThatNeverEndsIsCutOff)
{
    Fixture f;
    // One header line every 100 ms: each read is quick, the request never completes. Only the server's cut
    // ends the wait before its outer limit.
    auto held = std::async (std::launch::async,
                            [&]
                            {
                                const auto end =
                                    std::chrono::steady_clock::now() + std::chrono::milliseconds (patienceMs);
                                const int fd = connectTo (f.port);
                                sendAll (fd, "GET " + f.base + "page.html HTTP/1.1\r\n");
                                bool ended = false;
                                while (!ended && std::chrono::steady_clock::now() < end)
                                {
                                    pollfd p{fd, POLLIN, 0};
                                    ended = ::poll (&p, 1, 100) > 0; // closed (or answered, which would be a fault too)
                                    if (!ended)
                                        sendAll (fd, "X-Slow: 1\r\n");
                                }
                                char buf[64];
                                const auto n = ::recv (fd, buf, sizeof (buf), MSG_DONTWAIT);
                                ::close (fd);
                                return std::pair (ended, n);
                            });
    pumpUntil ([&] { return held.wait_for (std::chrono::seconds (0)) == std::future_status::ready; }, 2 * patienceMs);
    const auto [ended, received] = held.get();
    EXPECT_TRUE (ended) << "the server never ended the connection";
    EXPECT_LE (received, 0) << "no answer to a request that never ended";
    EXPECT_TRUE (f.providerPaths.isEmpty());
}
