/*
 * Lets the processes of one user agree on a single primary and pass it text. A file lock decides
 * the role; the socket only carries messages, so a leftover socket file means nothing and the lock
 * holder may replace it. The primary answers connections in serve on its own thread, while other
 * launches go through handOver. A message has no length field: the sender closes its writing side
 * to mark the end, then waits for the acknowledgement before it counts the message as delivered.
 */
#include "app/SingleInstance.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolva::kavel
{

namespace
{
constexpr int connectRetryMs = 3000; // the primary may hold the lock a moment before it listens
constexpr int replyTimeoutMs = 5000; // how long a launch waits for the primary to take its message
// A message must be shorter than this. At 65536 bytes the read loop stops before seeing the
// sender's close, so the text is neither acknowledged nor delivered.
constexpr size_t maxMessageBytes = 65536;
constexpr const char* acknowledgement = "ok\n";

// The kernel supplies the peer's user id, so the other process cannot simply claim one. A failed
// query counts as a different user.
bool peerIsSameUser (int fd)
{
    ucred cred{};
    socklen_t len = sizeof (cred);
    return ::getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

/** A folder of this user's alone: made 0700 when missing; refused when it is a link, not a folder, or owned by
    someone else; its mode is tightened to 0700 when it is ours. */
bool isPrivateFolder (const juce::File& folder)
{
    const auto path = folder.getFullPathName().toStdString();
    // An existing entry is not yet accepted; the checks below decide whether it will do.
    if (::mkdir (path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st
    {
    };
    // lstat examines the entry itself where stat would follow it, so a link to a folder fails the
    // S_ISDIR test.
    if (::lstat (path.c_str(), &st) != 0 || !S_ISDIR (st.st_mode) || st.st_uid != ::getuid())
        return false;
    // Only group and other bits matter: 0755 & 077 leaves 055 and needs the chmod, 0700 leaves 0
    // and does not.
    return (st.st_mode & 077) == 0 || ::chmod (path.c_str(), 0700) == 0;
}

bool socketAddress (const juce::File& file, sockaddr_un& addr)
{
    const auto path = file.getFullPathName().toStdString();
    addr = {};
    addr.sun_family = AF_UNIX;
    // Equal size is refused too, because the copy below includes the terminating zero.
    if (path.size() >= sizeof (addr.sun_path))
        return false;
    std::memcpy (addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

/** Waits until fd is ready for `events`, at most timeoutMs. */
bool waitFor (int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    return ::poll (&p, 1, timeoutMs) > 0;
}
} // namespace

SingleInstance::SingleInstance (juce::File f) : folder (std::move (f)) {}

// The order matters. Clearing the flag first turns message callbacks still queued into no-ops. The
// shutdown wakes the listener out of accept4, and the descriptor is closed only after the join, so
// the thread never uses a closed or reused number. The lock goes last: released earlier, a new
// primary could create its socket file just before this one deletes it.
SingleInstance::~SingleInstance()
{
    alive->store (false);
    if (listenFd >= 0)
    {
        ::shutdown (listenFd, SHUT_RDWR);
        if (listener.joinable())
            listener.join();
        ::close (listenFd);
        getSocketFile().deleteFile();
    }
    if (lockFd >= 0)
        ::close (lockFd); // lets go of the lock
}

juce::File SingleInstance::userRuntimeFolder()
{
    const auto runtime = juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {});
    // An unset or relative value is passed over and the /tmp folder is tried.
    if (juce::File::isAbsolutePath (runtime))
    {
        struct stat st
        {
        };
        if (::stat (runtime.toRawUTF8(), &st) == 0 && S_ISDIR (st.st_mode) && st.st_uid == ::getuid())
            if (const auto folder = juce::File (runtime).getChildFile ("kavel"); isPrivateFolder (folder))
                return folder;
    }
    if (const auto folder = juce::File ("/tmp/kavel-" + juce::String ((int) ::getuid())); isPrivateFolder (folder))
        return folder;
    return {};
}

juce::File SingleInstance::getSocketFile() const
{
    auto file = folder.getChildFile ("instance.sock");
    if (file.getFullPathName().getNumBytesAsUTF8() < sizeof (sockaddr_un::sun_path))
        return file;
    // A deep data folder does not fit a socket address; the user's runtime or temporary folder does.
    const auto runtime = juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", "/tmp");
    // The folder's hash keeps instances with different folders apart, while launches sharing a
    // folder arrive at the same name.
    return juce::File (runtime).getChildFile ("kavel-" + juce::String ((int) ::getuid()) + "-"
                                              + juce::String::toHexString (folder.getFullPathName().hashCode64())
                                              + ".sock");
}

// The descriptor stays open after a failed attempt, so a retry only repeats the flock. The system
// drops the lock when the process ends, however it ends, and O_CLOEXEC stops programs started from
// here from keeping it held.
bool SingleInstance::tryLock()
{
    if (lockFd < 0)
    {
        folder.createDirectory();
        const auto path = folder.getChildFile ("instance.lock").getFullPathName();
        lockFd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockFd < 0)
            return false;
    }
    return ::flock (lockFd, LOCK_EX | LOCK_NB) == 0;
}

SingleInstance::Role SingleInstance::start (const juce::String& message,
                                            std::function<void (const juce::String&)> onMessage, int waitForLockMs)
{
    // Stored before listen starts the thread, whose posted callbacks read it.
    handler = std::move (onMessage);
    bool locked = tryLock();
    if (!locked && waitForLockMs > 0)
    {
        // A relaunch: the previous instance is on its way out; wait for it instead of handing over to it.
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) waitForLockMs;
        while (!locked && juce::Time::getMillisecondCounter() < end)
        {
            juce::Thread::sleep (50);
            locked = tryLock();
        }
        if (!locked)
            return Role::alone;
    }
    if (locked)
    {
        listen();
        return Role::primary;
    }
    return handOver (message) ? Role::handedOver : Role::alone;
}

bool SingleInstance::listen()
{
    sockaddr_un addr{};
    const auto file = getSocketFile();
    if (!socketAddress (file, addr))
        return false;
    ::unlink (addr.sun_path); // left by an instance that did not end cleanly; we hold the lock
    listenFd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        return false;
    // bind creates the socket file with the umask applied, so this makes it accessible to the user
    // alone. The umask belongs to the whole process and is put back at once.
    const auto oldMask = ::umask (0077);
    const bool bound = ::bind (listenFd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) == 0;
    ::umask (oldMask);
    if (!bound || ::listen (listenFd, 8) != 0)
    {
        ::close (listenFd);
        // The destructor takes -1 to mean that there is no thread to join and no socket file to
        // delete.
        listenFd = -1;
        return false;
    }
    listener = std::thread ([this] { serve(); });
    return true;
}

// Handles one connection at a time; further launches wait in the socket's queue.
void SingleInstance::serve()
{
    while (alive->load())
    {
        const int fd = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // shut down
        }
        std::string text;
        bool complete = false;
        if (peerIsSameUser (fd))
        {
            char buf[4096];
            // The timeout applies to each wait, not to the whole message. When it runs out, the
            // message stays incomplete and is dropped.
            while (text.size() < maxMessageBytes && waitFor (fd, POLLIN, replyTimeoutMs))
            {
                const auto n = ::recv (fd, buf, sizeof (buf), 0);
                if (n <= 0)
                {
                    // Zero bytes means the sender closed its side, so an empty message is complete
                    // as well and still reaches the handler.
                    complete = n == 0;
                    break;
                }
                text.append (buf, (size_t) n);
            }
        }
        if (complete)
        {
            ::send (fd, acknowledgement, std::strlen (acknowledgement), MSG_NOSIGNAL);
            auto message = juce::String::fromUTF8 (text.data(), (int) text.size());
            // The callback shares ownership of the flag, so it can be tested even after this
            // object is gone. Callback and destructor both run on the message thread, so the
            // object cannot disappear between the test and the call.
            juce::MessageManager::callAsync (
                [flag = alive, this, message]
                {
                    if (flag->load() && handler)
                        handler (message);
                });
        }
        ::close (fd);
    }
}

bool SingleInstance::handOver (const juce::String& message)
{
    sockaddr_un addr{};
    if (!socketAddress (getSocketFile(), addr))
        return false;
    // Connecting fails while the primary holds the lock but does not listen yet, so it is retried
    // every 50 ms with a fresh socket.
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) connectRetryMs;
    for (;;)
    {
        const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (::connect (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) == 0)
        {
            bool ok = peerIsSameUser (fd);
            const auto bytes = message.toStdString();
            if (ok)
                ok = ::send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t) bytes.size();
            ::shutdown (fd, SHUT_WR);
            // At most 7 of the 8 zeroed bytes are filled, which keeps the reply terminated for the
            // comparison.
            char reply[8] = {};
            ok = ok && waitFor (fd, POLLIN, replyTimeoutMs) && ::recv (fd, reply, sizeof (reply) - 1, 0) > 0
                 && std::string (reply) == acknowledgement;
            ::close (fd);
            return ok;
        }
        ::close (fd);
        if (juce::Time::getMillisecondCounter() >= end)
            return false;
        juce::Thread::sleep (50);
    }
}

} // namespace tolva::kavel
