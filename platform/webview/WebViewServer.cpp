#include "platform/webview/WebViewServer.h"

#include "platform/webview/BridgeScript.h"

#include "platform/InputLimits.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <charconv>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tolva::kavel::webview_detail
{

namespace
{
constexpr size_t serverThreads = 48; // each open page stream holds one for as long as the page lives
constexpr auto streamHeartbeat = std::chrono::seconds (5); // also how soon a vanished page's stream is noticed
constexpr auto resourceWait = std::chrono::seconds (10);   // message thread gone or stuck: answer 503
constexpr size_t tokenLength = 32;

// A connection holds a server thread while it waits for a request, so what a peer that does not know a token
// can hold is kept short: its first request head must be whole within firstHeadWait, or within crowdedHeadWait
// once that peer already has maxWaitingPerPeer connections waiting. A connection whose request carried a token
// is the page's, and is kept between calls.
constexpr auto firstHeadWait = std::chrono::milliseconds (2000);
constexpr auto crowdedHeadWait = std::chrono::milliseconds (100);
constexpr int maxWaitingPerPeer = 16;
constexpr auto keepAliveWait = std::chrono::seconds (60);
constexpr auto ioWait = std::chrono::seconds (5); // one read or write once a request is under way
constexpr size_t maxHeadBytes = 16384;

constexpr const char* contentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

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
        // A number that came from a float is written with a float's shortest digits: the page reads the same
        // float back, and the telemetry's scopes and meters take about half the bytes.
        char buf[32];
        const auto f = static_cast<float> (d);
        const auto r = static_cast<double> (f) == d ? std::to_chars (buf, buf + sizeof (buf), f)
                                                    : std::to_chars (buf, buf + sizeof (buf), d);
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

/** Set by a handler that refused its request: the connection closes once the answer is written, so a body
    that was never read is not taken for the next request. Server thread. */
thread_local bool closeAfterAnswer = false;

void refuse (httplib::Response& res, int status = 403)
{
    res.status = status;
    res.set_header ("Connection", "close");
    closeAfterAnswer = true;
}

using Clock = std::chrono::steady_clock;

/** Server threads carry one name, so what the bridge costs shows apart from the rest of the process. */
void nameThisThread()
{
    thread_local bool named = false;
    if (!named)
        named = ::pthread_setname_np (::pthread_self(), "kavel-bridge") == 0;
}

/** One accepted connection, read through a buffer so that a request's whole head can be waited for (with a
    deadline and a size cap) before cpp-httplib parses it. Every wait is a poll with a time-out. */
class ConnectionStream : public httplib::Stream
{
public:
    /** stopFd turns readable once the server stops. */
    ConnectionStream (int fd, int stopFd) : sock (fd), stop (stopFd) {}

    bool is_readable() const override { return pos < buffer.size() || waitFor (POLLIN, Clock::now() + ioWait); }
    bool is_writable() const override { return waitFor (POLLOUT, Clock::now() + ioWait); }

    ssize_t read (char* ptr, size_t size) override
    {
        if (pos == buffer.size())
        {
            buffer.clear();
            pos = 0;
            if (size >= chunk) // a body read: straight into the caller's memory
                return waitFor (POLLIN, Clock::now() + ioWait) ? ::recv (sock, ptr, size, 0) : -1;
            if (const auto n = fill (Clock::now() + ioWait, chunk); n <= 0)
                return n;
        }
        const auto n = std::min (size, buffer.size() - pos);
        std::memcpy (ptr, buffer.data() + pos, n);
        pos += n;
        return (ssize_t) n;
    }

    ssize_t write (const char* ptr, size_t size) override
    {
        if (!waitFor (POLLOUT, Clock::now() + ioWait))
            return -1;
        return ::send (sock, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port (std::string& ip, int& port) const override { address (true, ip, port); }
    void get_local_ip_and_port (std::string& ip, int& port) const override { address (false, ip, port); }
    socket_t socket() const override { return sock; }

    /** Waits until the buffer holds a whole request head; false on the deadline, the peer's end, a head
        longer than maxHeadBytes or the server stopping. */
    bool awaitHead (Clock::time_point deadline)
    {
        for (;;)
        {
            if (pending().find ("\r\n\r\n") != std::string_view::npos)
                return true;
            if (buffer.size() - pos >= maxHeadBytes)
                return false;
            buffer.erase (0, pos);
            pos = 0;
            if (fill (deadline, maxHeadBytes - buffer.size()) <= 0)
                return false;
        }
    }

    /** Waits for the first byte of a next request. */
    bool awaitAny (Clock::time_point deadline) { return pos < buffer.size() || waitFor (POLLIN, deadline); }

    /** What was read and not handed out yet. */
    std::string_view pending() const { return {buffer.data() + pos, buffer.size() - pos}; }

private:
    static constexpr size_t chunk = 4096;
    const int sock;
    const int stop;
    std::string buffer;
    size_t pos = 0;

    /** Sleeps until the socket is ready, the deadline passes or the server stops, whichever comes first: an idle
        connection costs no wakeups. */
    bool waitFor (short events, Clock::time_point deadline) const
    {
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p[2] = {{sock, events, 0}, {stop, POLLIN, 0}};
            const auto r = ::poll (p, 2, (int) std::min<std::chrono::milliseconds::rep> (left.count(), 1 << 30));
            if (r > 0)
                return p[1].revents == 0 && p[0].revents != 0;
            if (r < 0 && errno != EINTR)
                return false;
        }
    }

    ssize_t fill (Clock::time_point deadline, size_t most)
    {
        if (!waitFor (POLLIN, deadline))
            return -1;
        const auto start = buffer.size();
        buffer.resize (start + most);
        const auto n = ::recv (sock, buffer.data() + start, most, 0);
        buffer.resize (start + (size_t) std::max<ssize_t> (n, 0));
        return n;
    }

    void address (bool remote, std::string& ip, int& port) const
    {
        sockaddr_storage addr{};
        socklen_t len = sizeof (addr);
        const int r = remote ? ::getpeername (sock, reinterpret_cast<sockaddr*> (&addr), &len)
                             : ::getsockname (sock, reinterpret_cast<sockaddr*> (&addr), &len);
        ip.clear();
        port = 0;
        if (r != 0 || addr.ss_family != AF_INET)
            return;
        const auto* in = reinterpret_cast<const sockaddr_in*> (&addr);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop (AF_INET, &in->sin_addr, text, sizeof (text)) != nullptr)
            ip = text;
        port = ntohs (in->sin_port);
    }
};

/** cpp-httplib's server with our own connection loop: it decides how long each connection may hold its thread
    and closes a connection whose request was refused. */
class GuardedServer : public httplib::Server
{
public:
    /** Whether the request target begins with a token a page holds. Any server thread. */
    std::function<bool (std::string_view target)> carriesToken;

    /** After binding: cpp-httplib listens with a backlog of a few connections, and a connection that does not
        fit waits a second or more for its retry, however idle the threads are. */
    void widenBacklog() { ::listen (svr_sock_, 512); }

    /** Ends listening whether or not the listening loop has started yet: cpp-httplib's stop() does nothing
        before it has, and the loop would then wait in accept() for ever. Wakes every waiting connection. */
    void stopListening()
    {
        if (stopFd >= 0)
            ::eventfd_write (stopFd, 1);
        const auto sock = svr_sock_.exchange (INVALID_SOCKET);
        if (sock != INVALID_SOCKET)
        {
            ::shutdown (sock, SHUT_RDWR);
            ::close (sock);
        }
    }

    /** Readable once the server stops; never read, so it stays so for every waiter. */
    const int stopFd = ::eventfd (0, EFD_CLOEXEC);

    ~GuardedServer() override
    {
        if (stopFd >= 0)
            ::close (stopFd);
    }

private:
    std::mutex waitingLock;
    std::map<std::string, int> waitingByPeer;

    static std::string_view requestTarget (std::string_view head)
    {
        const auto line = head.substr (0, head.find ("\r\n"));
        const auto start = line.find (' ');
        if (start == std::string_view::npos)
            return {};
        const auto end = line.find (' ', start + 1);
        return line.substr (start + 1, end == std::string_view::npos ? end : end - start - 1);
    }

    /** The first request of a connection: a deadline that shrinks while the peer has many connections
        waiting. */
    bool awaitFirstHead (ConnectionStream& strm, const std::string& peer)
    {
        int waiting = 0;
        {
            std::lock_guard<std::mutex> g (waitingLock);
            waiting = ++waitingByPeer[peer];
        }
        const bool whole =
            strm.awaitHead (Clock::now() + (waiting > maxWaitingPerPeer ? crowdedHeadWait : firstHeadWait));
        std::lock_guard<std::mutex> g (waitingLock);
        if (--waitingByPeer[peer] <= 0)
            waitingByPeer.erase (peer);
        return whole;
    }

    bool process_and_close_socket (socket_t sock) override
    {
        nameThisThread();
        {
            ConnectionStream strm (sock, stopFd);
            std::string peer;
            int port = 0;
            strm.get_remote_ip_and_port (peer, port);
            if (awaitFirstHead (strm, peer))
            {
                if (peer != "127.0.0.1" || carriesToken == nullptr || !carriesToken (requestTarget (strm.pending())))
                {
                    static_cast<httplib::Stream&> (strm).write (
                        "HTTP/1.1 403 Forbidden\r\nCache-Control: no-store\r\nConnection: close\r\n"
                        "Content-Length: 0\r\n\r\n");
                }
                else
                {
                    for (;;)
                    {
                        closeAfterAnswer = false;
                        bool closed = false;
                        if (!process_request (strm, false, closed, nullptr) || closed || closeAfterAnswer)
                            break;
                        if (!strm.awaitAny (Clock::now() + keepAliveWait) || !strm.awaitHead (Clock::now() + ioWait))
                            break;
                    }
                }
            }
        }
        closeAfterAnswering (sock);
        return true;
    }

    /** Sends what was written before the end, then reads a little of what the peer still sends: closing with
        unread bytes would reset the connection and the peer could lose the answer. */
    static void closeAfterAnswering (socket_t sock)
    {
        ::shutdown (sock, SHUT_WR);
        char sink[16384];
        size_t drained = 0;
        const auto until = Clock::now() + std::chrono::milliseconds (200);
        while (drained < (size_t (256) << 10) && Clock::now() < until)
        {
            pollfd p{sock, POLLIN, 0};
            if (::poll (&p, 1, 20) <= 0)
                break;
            const auto n = ::recv (sock, sink, sizeof (sink), 0);
            if (n <= 0)
                break;
            drained += (size_t) n;
        }
        ::close (sock);
    }
};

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
    if (streams.size() >= maxStreams)
        return nullptr;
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
    GuardedServer server;
    std::thread listener;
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
    /** Server thread, before the body is read: a call's body must have a stated length within the cap and no
        coding that could make it grow; nullopt when it may be read. */
    static std::optional<int> refuseCallBody (const httplib::Request& req)
    {
        if (req.has_header ("Transfer-Encoding"))
            return 411;
        if (req.has_header ("Content-Encoding") && req.get_header_value ("Content-Encoding") != "identity")
            return 415;
        if (req.get_header_value_count ("Content-Length") != 1)
            return 411;
        const auto text = req.get_header_value ("Content-Length");
        uint64_t length = 0;
        const auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), length);
        if (error != std::errc() || end != text.data() + text.size() || text.empty())
            return 400;
        if (length > (uint64_t) input_limits::maxCallBodyBytes)
            return 413;
        return std::nullopt;
    }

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
        if (stream == nullptr)
            return refuse (res, 429);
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
        if (input_limits::parseJson (juce::String::fromUTF8 (req.body.data(), static_cast<int> (req.body.size())), body)
                .failed()
            || !body.isObject())
            return refuse (res, 400);

        const auto& callIdVar = body["callId"];
        const auto& nameVar = body["name"];
        const auto& argsVar = body["args"];
        if (!(callIdVar.isInt() || callIdVar.isInt64() || callIdVar.isDouble()) || !nameVar.isString()
            || !(argsVar.isVoid() || argsVar.isArray()))
            return refuse (res, 400);
        // Beyond the integers a page's number holds exactly the id could not be sent back as it came.
        constexpr double largestExactId = 9007199254740991.0;
        if (callIdVar.isDouble() && !(std::abs (static_cast<double> (callIdVar)) <= largestExactId))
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
    svr.set_default_headers ({{"Cache-Control", "no-store"}, {"Content-Security-Policy", contentSecurityPolicy}});
    svr.set_payload_max_length ((size_t) input_limits::maxCallBodyBytes);
    svr.carriesToken = [this] (std::string_view target)
    {
        return target.size() > tokenLength + 1 && target[0] == '/' && target[tokenLength + 1] == '/'
               && impl->findEndpoint (std::string (target.substr (1, tokenLength))) != nullptr;
    };
    svr.set_tcp_nodelay (true);
    svr.set_keep_alive_max_count (100000); // the page's calls reuse their connection
    svr.set_idle_interval (0, 0); // accept() sleeps until a connection comes, instead of waking 100 times a second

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
                if (const auto status = Impl::refuseCallBody (req))
                {
                    refuse (res, *status);
                    return httplib::Server::HandlerResponse::Handled;
                }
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
            if (req.has_header ("Transfer-Encoding")
                || (req.has_header ("Content-Length") && req.get_header_value ("Content-Length") != "0"))
                closeAfterAnswer = true; // a body nobody reads must not be taken for the next request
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
    svr.widenBacklog();
    impl->expectedHost = "127.0.0.1:" + std::to_string (port);
    impl->expectedOrigin = "http://" + impl->expectedHost;
    impl->listener = std::thread (
        [this]
        {
            nameThisThread();
            impl->server.listen_after_bind();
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
    impl->server.stopListening();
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
