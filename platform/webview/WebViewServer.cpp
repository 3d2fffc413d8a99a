#include "platform/webview/WebViewServer.h"

#include "platform/webview/BridgeScript.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <future>
#include <sys/random.h>
#include <thread>

namespace tolva::kavel::webview_detail
{

namespace
{
constexpr size_t serverThreads = 48; // each open page stream holds one for as long as the page lives
constexpr auto streamHeartbeat = std::chrono::seconds (15);
constexpr auto resourceWait = std::chrono::seconds (10); // message thread gone or stuck: answer 503
constexpr size_t tokenLength = 32;

const std::string callPath = "/__webview/call";
const std::string eventsPath = "/__webview/events";
const std::string scriptPath = "/__webview/bridge.js";

void appendJsonString (std::string& out, const juce::String& text)
{
    out += '"';
    for (auto* p = text.toRawUTF8(); *p != 0; ++p)
    {
        const auto c = static_cast<unsigned char> (*p);
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20)
            {
                char buf[8];
                std::snprintf (buf, sizeof (buf), "\\u%04x", c);
                out += buf;
            }
            else
            {
                out += static_cast<char> (c);
            }
        }
    }
    out += '"';
}

void appendJson (std::string& out, const juce::var& v)
{
    if (v.isBool())
    {
        out += static_cast<bool> (v) ? "true" : "false";
    }
    else if (v.isInt() || v.isInt64())
    {
        out += std::to_string (static_cast<juce::int64> (v));
    }
    else if (v.isDouble())
    {
        const auto d = static_cast<double> (v);
        if (!std::isfinite (d))
        {
            out += "null";
            return;
        }
        char buf[32];
        const auto r = std::to_chars (buf, buf + sizeof (buf), d);
        out.append (buf, r.ptr);
    }
    else if (v.isString())
    {
        appendJsonString (out, v.toString());
    }
    else if (auto* array = v.getArray())
    {
        out += '[';
        for (int i = 0; i < array->size(); ++i)
        {
            if (i > 0)
                out += ',';
            appendJson (out, array->getReference (i));
        }
        out += ']';
    }
    else if (auto* object = v.getDynamicObject())
    {
        out += '{';
        bool first = true;
        for (const auto& property : object->getProperties())
        {
            if (!first)
                out += ',';
            first = false;
            appendJsonString (out, property.name.toString());
            out += ':';
            appendJson (out, property.value);
        }
        out += '}';
    }
    else
    {
        out += "null";
    }
}

std::string sseMessage (const char* type, const std::string& json)
{
    std::string m = "event: ";
    m += type;
    m += "\ndata: ";
    m += json;
    m += "\n\n";
    return m;
}

bool isJsonContentType (const std::string& value)
{
    auto mediaType = juce::String (value).upToFirstOccurrenceOf (";", false, false).trim();
    return mediaType.equalsIgnoreCase ("application/json");
}

/** A body written with its length up front: cpp-httplib compresses only bodies it holds whole, and on loopback
    compressing (brotli above all) costs far more time than the bytes it saves. */
template <typename Bytes>
void setUncompressedBody (httplib::Response& res, std::shared_ptr<const Bytes> bytes, const std::string& mimeType)
{
    if (bytes->empty())
        return res.set_content ("", 0, mimeType);
    res.set_content_provider (bytes->size(), mimeType,
                              [bytes] (size_t offset, size_t length, httplib::DataSink& sink)
                              { return sink.write (reinterpret_cast<const char*> (bytes->data()) + offset, length); });
}

void refuse (httplib::Response& res, int status = 403)
{
    res.status = status;
    res.set_header ("Connection", "close"); // asks the client not to reuse it: a refused request's body is unread
}

/** A request that passed every check, and where it goes. */
struct Route
{
    enum class Kind
    {
        resource,
        script,
        events,
        call
    };
    std::shared_ptr<Endpoint> endpoint;
    Kind kind = Kind::resource;
    std::string rest; // the raw target after "/<token>", beginning with "/"
};

} // namespace

//==============================================================================
void PageStream::pushCompletion (std::string message)
{
    {
        std::lock_guard<std::mutex> g (lock);
        if (closed)
            return;
        pendingBytes += message.size();
        queue.push_back (std::move (message));
    }
    wake.notify_one();
}

bool PageStream::pushEvent (std::string message)
{
    {
        std::lock_guard<std::mutex> g (lock);
        if (closed || pendingBytes + message.size() > eventBudgetBytes)
            return false;
        pendingBytes += message.size();
        queue.push_back (std::move (message));
    }
    wake.notify_one();
    return true;
}

bool PageStream::take (std::string& out, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g (lock);
    wake.wait_for (g, timeout, [this] { return closed || !queue.empty(); });
    if (closed)
        return false;
    for (auto& m : queue)
        out += m;
    queue.clear();
    pendingBytes = 0;
    return true;
}

void PageStream::close()
{
    {
        std::lock_guard<std::mutex> g (lock);
        closed = true;
        queue.clear();
        pendingBytes = 0;
    }
    wake.notify_all();
}

size_t PageStream::getPendingBytes() const
{
    std::lock_guard<std::mutex> g (lock);
    return pendingBytes;
}

//==============================================================================
std::shared_ptr<PageStream> Endpoint::openStream()
{
    auto stream = std::make_shared<PageStream> (makeRandomToken().substr (0, 16));
    std::lock_guard<std::mutex> g (streamsLock);
    if (!alive)
        stream->close();
    else
        streams[stream->id] = stream;
    return stream;
}

std::shared_ptr<PageStream> Endpoint::findStream (const std::string& streamId) const
{
    std::lock_guard<std::mutex> g (streamsLock);
    auto it = streams.find (streamId);
    return it != streams.end() ? it->second : nullptr;
}

void Endpoint::forgetStream (const std::string& streamId)
{
    std::lock_guard<std::mutex> g (streamsLock);
    streams.erase (streamId);
}

void Endpoint::broadcastEvent (const std::string& message)
{
    std::lock_guard<std::mutex> g (streamsLock);
    for (auto& [id, stream] : streams)
        stream->pushEvent (message);
}

void Endpoint::closeStreams()
{
    std::lock_guard<std::mutex> g (streamsLock);
    for (auto& [id, stream] : streams)
        stream->close();
    streams.clear();
}

bool Endpoint::hasStreams() const
{
    std::lock_guard<std::mutex> g (streamsLock);
    return !streams.empty();
}

//==============================================================================
std::string toWireJson (const juce::var& value)
{
    std::string out;
    appendJson (out, value);
    return out;
}

std::string makeEventMessage (const juce::Identifier& eventId, const juce::var& payload)
{
    std::string json = "{\"eventId\":";
    appendJsonString (json, eventId.toString());
    json += ",\"payload\":";
    appendJson (json, payload);
    json += '}';
    return sseMessage ("event", json);
}

std::string makeRandomToken()
{
    unsigned char bytes[tokenLength / 2];
    size_t got = 0;
    while (got < sizeof (bytes))
    {
        const auto n = ::getrandom (bytes + got, sizeof (bytes) - got, 0);
        if (n > 0)
            got += static_cast<size_t> (n);
        else if (errno != EINTR)
            std::abort(); // no random source: a guessable token would let other local programs in
    }
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (auto b : bytes)
    {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

//==============================================================================
struct WebViewServer::Impl
{
    httplib::Server server;
    std::thread listener;
    std::atomic<bool> listenEnded{false}; // the listener returned (it may never have run)
    std::string expectedHost, expectedOrigin;

    mutable std::mutex endpointsLock;
    std::map<std::string, std::shared_ptr<Endpoint>> endpoints;

    std::shared_ptr<Endpoint> findEndpoint (const std::string& token) const
    {
        std::lock_guard<std::mutex> g (endpointsLock);
        auto it = endpoints.find (token);
        return it != endpoints.end() ? it->second : nullptr;
    }

    /** Server thread. Every refusal rule lives here; nullopt means 403. */
    std::optional<Route> classify (const httplib::Request& req) const
    {
        if (req.remote_addr != "127.0.0.1")
            return std::nullopt;
        if (req.get_header_value_count ("Host") != 1 || req.get_header_value ("Host") != expectedHost)
            return std::nullopt;
        if (req.has_header ("Origin")
            && (req.get_header_value_count ("Origin") != 1 || req.get_header_value ("Origin") != expectedOrigin))
            return std::nullopt;
        if (req.method != "GET" && req.method != "POST")
            return std::nullopt;

        const auto& target = req.target;
        if (target.size() < tokenLength + 2 || target[0] != '/' || target[tokenLength + 1] != '/')
            return std::nullopt;
        auto endpoint = findEndpoint (target.substr (1, tokenLength));
        if (endpoint == nullptr)
            return std::nullopt;

        Route route;
        route.endpoint = std::move (endpoint);
        route.rest = target.substr (tokenLength + 1);
        const auto path = route.rest.substr (0, route.rest.find ('?'));
        const bool isGet = req.method == "GET";

        if (path == callPath)
        {
            if (isGet || !route.endpoint->nativeIntegration
                || !isJsonContentType (req.get_header_value ("Content-Type")))
                return std::nullopt;
            route.kind = Route::Kind::call;
            return route;
        }
        if (!isGet)
            return std::nullopt;
        if (path == eventsPath || path == scriptPath)
        {
            if (!route.endpoint->nativeIntegration)
                return std::nullopt;
            route.kind = path == eventsPath ? Route::Kind::events : Route::Kind::script;
        }
        return route;
    }

    /** Server thread: asks the provider on the message thread and waits for its answer. */
    static void serveResource (const Route& route, httplib::Response& res)
    {
        using Answer = std::optional<WebView::Resource>;
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answer = promise->get_future();
        const auto path = juce::String::fromUTF8 (route.rest.data(), static_cast<int> (route.rest.size()));

        const bool posted = juce::MessageManager::callAsync (
            [endpoint = route.endpoint, promise, path]
            {
                Answer result;
                if (endpoint->alive && endpoint->resourceProvider != nullptr)
                {
                    try
                    {
                        result = endpoint->resourceProvider (path);
                    }
                    catch (...)
                    {
                        promise->set_exception (std::current_exception());
                        return;
                    }
                }
                promise->set_value (std::move (result));
            });

        if (!posted || answer.wait_for (resourceWait) != std::future_status::ready)
        {
            res.status = 503;
            return;
        }
        try
        {
            auto resource = answer.get();
            if (!resource.has_value())
            {
                res.status = 404;
                return;
            }
            res.status = 200;
            setUncompressedBody (res, std::make_shared<const std::vector<std::byte>> (std::move (resource->data)),
                                 resource->mimeType.toStdString());
        }
        catch (...) // a provider that threw, or a message loop that ended with the request pending
        {
            res.status = 500;
        }
    }

    static void serveEvents (const Route& route, httplib::Response& res)
    {
        auto stream = route.endpoint->openStream();
        std::weak_ptr<Endpoint> owner = route.endpoint;
        stream->pushCompletion (sseMessage ("ready", "{\"stream\":\"" + stream->id + "\"}"));

        res.status = 200;
        res.set_chunked_content_provider (
            "text/event-stream", // exactly this type: cpp-httplib never compresses it, so nothing waits in a buffer
            [stream] (size_t, httplib::DataSink& sink)
            {
                std::string out;
                if (!stream->take (out, std::chrono::duration_cast<std::chrono::milliseconds> (streamHeartbeat)))
                    return false;
                if (out.empty())
                    out = ":\n\n"; // a comment line; a dead peer shows up as a failed write
                if (!sink.write (out.data(), out.size()))
                {
                    stream->close();
                    return false;
                }
                return true;
            },
            [stream, owner] (bool)
            {
                stream->close();
                if (auto endpoint = owner.lock())
                    endpoint->forgetStream (stream->id);
            });
    }

    /** Server thread: checks the call, posts it to the message thread and acknowledges it at once. */
    static void acceptCall (const Route& route, const httplib::Request& req, httplib::Response& res)
    {
        juce::var body;
        if (juce::JSON::parse (juce::String::fromUTF8 (req.body.data(), static_cast<int> (req.body.size())), body)
                .failed()
            || !body.isObject())
            return refuse (res, 400);

        const auto& callIdVar = body["callId"];
        const auto& nameVar = body["name"];
        const auto& argsVar = body["args"];
        if (!(callIdVar.isInt() || callIdVar.isInt64() || callIdVar.isDouble()) || !nameVar.isString()
            || !(argsVar.isVoid() || argsVar.isArray()))
            return refuse (res, 400);

        auto stream = route.endpoint->findStream (body["stream"].toString().toStdString());
        if (stream == nullptr)
            return refuse (res, 410); // the page's stream is gone: nobody would hear the answer

        const auto name = nameVar.toString();
        if (route.endpoint->natives.count (name) == 0)
            return refuse (res, 404);

        const auto callId = static_cast<juce::int64> (callIdVar);
        juce::Array<juce::var> args;
        if (auto* a = argsVar.getArray())
            args = *a;

        const bool posted = juce::MessageManager::callAsync (
            [endpoint = route.endpoint, weakStream = std::weak_ptr<PageStream> (stream), callId, name,
             args = std::move (args)]
            {
                if (!endpoint->alive)
                    return;

                auto delivered = std::make_shared<std::atomic<bool>> (false);
                WebView::NativeFunctionCompletion completion = [weakStream, callId, delivered] (juce::var result)
                {
                    if (delivered->exchange (true))
                        return; // a second completion of the same call is not sent
                    if (auto s = weakStream.lock())
                        s->pushCompletion (sseMessage ("complete", "{\"callId\":" + std::to_string (callId)
                                                                       + ",\"result\":" + toWireJson (result) + "}"));
                };

                try
                {
                    endpoint->natives.at (name) (args, completion);
                }
                catch (...) // a native that throws must not take the message loop down with it
                {
                    completion (juce::var());
                }
            });

        if (!posted)
            return refuse (res, 503);
        res.status = 204;
    }
};

//==============================================================================
WebViewServer& WebViewServer::getInstance()
{
    static WebViewServer instance;
    return instance;
}

WebViewServer::WebViewServer() : impl (std::make_unique<Impl>())
{
    auto& svr = impl->server;
    svr.new_task_queue = [] { return new httplib::ThreadPool (serverThreads); };
    svr.set_default_headers ({{"Cache-Control", "no-store"}});
    svr.set_tcp_nodelay (true);
    svr.set_keep_alive_max_count (100000); // the page's calls reuse their connection

    svr.set_pre_routing_handler (
        [this] (const httplib::Request& req, httplib::Response& res)
        {
            auto route = impl->classify (req);
            if (!route.has_value())
            {
                refuse (res);
                return httplib::Server::HandlerResponse::Handled;
            }
            switch (route->kind)
            {
            case Route::Kind::call:
                return httplib::Server::HandlerResponse::Unhandled; // body read next
            case Route::Kind::script:
            {
                static const auto script = std::make_shared<const std::string> (bridgeScript);
                res.status = 200;
                setUncompressedBody (res, script, "text/javascript; charset=utf-8");
                break;
            }
            case Route::Kind::events:
                Impl::serveEvents (*route, res);
                break;
            case Route::Kind::resource:
                Impl::serveResource (*route, res);
                break;
            }
            return httplib::Server::HandlerResponse::Handled;
        });

    svr.Post (".*",
              [this] (const httplib::Request& req, httplib::Response& res)
              {
                  auto route = impl->classify (req);
                  if (!route.has_value() || route->kind != Route::Kind::call)
                      return refuse (res);
                  Impl::acceptCall (*route, req, res);
              });

    port = svr.bind_to_any_port ("127.0.0.1");
    if (port <= 0)
    {
        port = 0;
        return;
    }
    impl->expectedHost = "127.0.0.1:" + std::to_string (port);
    impl->expectedOrigin = "http://" + impl->expectedHost;
    impl->listener = std::thread (
        [this]
        {
            impl->server.listen_after_bind();
            impl->listenEnded = true;
        });
}

WebViewServer::~WebViewServer()
{
    {
        std::lock_guard<std::mutex> g (impl->endpointsLock);
        for (auto& [token, endpoint] : impl->endpoints)
            endpoint->closeStreams();
        impl->endpoints.clear();
    }
    // stop() does nothing until the listener runs, and a listener that starts after it would accept forever:
    // a process that ends right after creating the server would hang on the join.
    while (impl->listener.joinable() && !impl->server.is_running() && !impl->listenEnded.load())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    impl->server.stop();
    if (impl->listener.joinable())
        impl->listener.join();
}

void WebViewServer::addEndpoint (std::shared_ptr<Endpoint> endpoint)
{
    std::lock_guard<std::mutex> g (impl->endpointsLock);
    impl->endpoints[endpoint->token] = std::move (endpoint);
}

void WebViewServer::removeEndpoint (const std::string& token)
{
    std::shared_ptr<Endpoint> endpoint;
    {
        std::lock_guard<std::mutex> g (impl->endpointsLock);
        auto it = impl->endpoints.find (token);
        if (it == impl->endpoints.end())
            return;
        endpoint = it->second;
        impl->endpoints.erase (it);
    }
    endpoint->closeStreams();
}

} // namespace tolva::kavel::webview_detail
