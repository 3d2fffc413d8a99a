#pragma once
// One running program per user. The first instance holds an exclusive lock on a file in the user's runtime
// folder (userRuntimeFolder) and listens on a unix socket beside it; a later launch that finds the lock taken connects
// and hands over its patch file instead of starting. Both ends check that the peer runs as the same user.
//
// Threads: construct, start and destroy on the message thread. The listener thread posts each hand-over to
// the message thread, guarded by an alive flag.

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace tolva::kavel
{

class SingleInstance
{
public:
    enum class Role
    {
        primary,    // holds the lock and receives later launches
        handedOver, // another instance took the message; this process should end
        alone       // no lock and no hand-over (the running instance did not answer): run anyway
    };

    /** `folder`: where the lock file and socket live (created when missing). */
    explicit SingleInstance (juce::File folder);
    ~SingleInstance();

    /** Becomes the primary or hands `message` to it. With waitForLockMs > 0 (a relaunch) it waits that long for
        the previous instance to let go of the lock and never hands over. `onMessage` runs on the message thread. */
    Role start (const juce::String& message, std::function<void (const juce::String&)> onMessage, int waitForLockMs);

    juce::File getSocketFile() const;

    /** The folder for the lock and socket: "kavel" in $XDG_RUNTIME_DIR when that is a folder of this user's,
        else /tmp/kavel-<uid>, made private (0700) and refused when another user owns it or it is a link.
        Empty when neither can be had. */
    static juce::File userRuntimeFolder();

private:
    bool tryLock();
    bool listen();
    bool handOver (const juce::String& message);
    void serve();

    juce::File folder;
    int lockFd = -1, listenFd = -1;
    std::function<void (const juce::String&)> handler;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    std::thread listener;

    JUCE_DECLARE_NON_COPYABLE (SingleInstance)
};

} // namespace tolva::kavel
