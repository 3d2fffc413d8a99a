#pragma once
// Raw HTTP over loopback for the web view tests: every byte of a request is the test's, so refusals can be
// aimed at one rule at a time. Requests run on a helper thread while the message loop is pumped here, because
// the server waits for the message thread to run providers and natives.
#include <juce_events/juce_events.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace webview_test
{

inline int connectTo (int port, const char* fromAddress = "127.0.0.1")
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton (AF_INET, fromAddress, &from.sin_addr);
    ::bind (fd, reinterpret_cast<sockaddr*> (&from), sizeof (from));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons (static_cast<uint16_t> (port));
    ::inet_pton (AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect (fd, reinterpret_cast<sockaddr*> (&to), sizeof (to)) != 0)
    {
        ::close (fd);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof (tv));
    return fd;
}

inline void sendAll (int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size())
    {
        const auto n = ::send (fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t> (n);
    }
}

/** The outer limit of a wait for an event: only a fault reaches it, even on a busy machine. */
constexpr int patienceMs = 60000;

/** Pumps the message loop until done() holds or the time is up. */
inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs = patienceMs)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    while (!done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return true;
}

struct Reply
{
    int status = 0;
    std::string head, body;
    bool hasHeader (const std::string& line) const { return head.find ("\r\n" + line) != std::string::npos; }
};

/** Sends one request (connection closed after it) and waits for the whole answer, pumping the message loop. */
inline Reply request (int port, const std::string& text, const char* fromAddress = "127.0.0.1")
{
    auto answer = std::async (std::launch::async,
                              [=]
                              {
                                  std::string all;
                                  const int fd = connectTo (port, fromAddress);
                                  if (fd < 0)
                                      return all;
                                  sendAll (fd, text);
                                  char buf[4096];
                                  for (;;) // until the server closes, or the whole body of a kept connection came
                                  {
                                      const auto headEnd = all.find ("\r\n\r\n");
                                      if (headEnd != std::string::npos)
                                      {
                                          const auto at = all.find ("Content-Length: ");
                                          if (at != std::string::npos && at < headEnd
                                              && all.size() >= headEnd + 4 + std::stoul (all.substr (at + 16)))
                                              break;
                                      }
                                      const auto n = ::recv (fd, buf, sizeof (buf), 0);
                                      if (n <= 0)
                                          break;
                                      all.append (buf, static_cast<size_t> (n));
                                  }
                                  ::close (fd);
                                  return all;
                              });
    pumpUntil ([&] { return answer.wait_for (std::chrono::seconds (0)) == std::future_status::ready; });
    const auto all = answer.get();
    Reply r;
    const auto split = all.find ("\r\n\r\n");
    r.head = all.substr (0, split);
    r.body = split == std::string::npos ? std::string() : all.substr (split + 4);
    if (r.head.size() > 12)
        r.status = std::atoi (r.head.c_str() + 9);
    return r;
}

/** One page stream, read on its own thread. */
class StreamReader
{
public:
    StreamReader (int port, const std::string& eventsTarget)
    {
        fd = connectTo (port);
        sendAll (fd, "GET " + eventsTarget + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port) + "\r\n\r\n");
        reader = std::thread (
            [this]
            {
                char buf[4096];
                for (;;)
                {
                    const auto n = ::recv (fd, buf, sizeof (buf), 0);
                    if (n <= 0)
                        break;
                    std::lock_guard<std::mutex> g (lock);
                    data.append (buf, static_cast<size_t> (n));
                }
                ended = true;
            });
    }

    ~StreamReader()
    {
        ::shutdown (fd, SHUT_RDWR);
        reader.join();
        ::close (fd);
    }

    std::string text() const
    {
        std::lock_guard<std::mutex> g (lock);
        return data;
    }

    /** The stream id from the first message; pumps until it came. */
    std::string waitForStreamId()
    {
        std::string id;
        pumpUntil (
            [&]
            {
                const auto t = text();
                const auto at = t.find ("{\"stream\":\"");
                if (at == std::string::npos || t.find ('"', at + 11) == std::string::npos)
                    return false;
                id = t.substr (at + 11, t.find ('"', at + 11) - (at + 11));
                return true;
            });
        return id;
    }

    size_t count (const std::string& needle) const
    {
        const auto t = text();
        size_t n = 0;
        for (auto at = t.find (needle); at != std::string::npos; at = t.find (needle, at + needle.size()))
            ++n;
        return n;
    }

    std::atomic<bool> ended{false};

private:
    int fd = -1;
    std::thread reader;
    mutable std::mutex lock;
    std::string data;
};

} // namespace webview_test
