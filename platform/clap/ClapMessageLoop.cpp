/*
 * Runs JUCE's messages, timers and descriptor callbacks on a CLAP host's main thread, or on a
 * thread of its own when no instance has a host timer. Each ClapMessageLoop reads the host's
 * extensions and joins the one process-wide Shared, which brings JUCE up for the first client and
 * shuts it down after the last. Host ticks then go to dispatchPending and ready descriptors to
 * dispatchFd; both do nothing while the fallback thread exists. One client at a time holds the
 * descriptor registrations, and syncFds brings them in line when JUCE's set changes.
 */
#include "ClapMessageLoop.h"

#include "ClapExtensions.h"

#include <clap/ext/timer-support.h>
#include <juce_events/juce_events.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace juce
{
// JUCE's own Linux dispatcher: runs the callbacks of every descriptor that is ready; false when none was.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace tolva::kavel
{

namespace
{
constexpr uint32_t timerPeriodMs = 10;        // below JUCE's 60 Hz timers, so none of them is late by a whole tick
constexpr int maxDispatchesPerTimerTick = 64; // bounds one tick when messages keep arriving

// The class holds its extension tables as const void*, so each pointer must go back through the
// cast for the id it was fetched with; null stays null.
const clap_host_timer_support_t* timerOf (const void* p)
{
    return static_cast<const clap_host_timer_support_t*> (p);
}
const clap_ext::HostPosixFdSupport* fdOf (const void* p)
{
    return static_cast<const clap_ext::HostPosixFdSupport*> (p);
}

// JUCE's message thread when the host gives us no way to run on its main thread.
class FallbackMessageThread final : public juce::Thread
{
public:
    // Returns once run() has taken over JUCE's messages, or after ten seconds at most.
    FallbackMessageThread() : juce::Thread ("Kavel CLAP message thread")
    {
        startThread();
        started.wait (10000);
    }

    ~FallbackMessageThread() override
    {
        // The flag goes up before the empty message is posted, since run() blocks in the
        // dispatcher and tests the flag only between dispatches.
        signalThreadShouldExit();
        juce::MessageManager::callAsync ([] {}); // wakes the dispatcher so it sees the exit flag
        stopThread (4000);
    }

    void run() override
    {
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        started.signal();
        while (!threadShouldExit())
            juce::dispatchNextMessageOnSystemQueue (false);
    }

private:
    juce::WaitableEvent started;
};
} // namespace

// Process-wide state: JUCE itself, the instances, who holds the host's fd registrations.
struct ClapMessageLoop::Shared final : private juce::LinuxEventLoopInternal::Listener
{
    // All members are touched on the host's main thread only, except fdsChanged.
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    std::unique_ptr<FallbackMessageThread> fallback;
    std::vector<ClapMessageLoop*> clients;
    // Atomic because fdCallbacksChanged reads it on whatever thread JUCE reports a change.
    std::atomic<ClapMessageLoop*> fdHolder{nullptr};
    // Kept sorted, as the binary search in syncFds needs.
    std::vector<int> heldFds;
    std::atomic<bool> fdsChanged{false};
    bool dispatching = false;

    static Shared& get()
    {
        static Shared shared;
        return shared;
    }

    void join (ClapMessageLoop& client)
    {
        if (juce == nullptr)
        {
            juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
            juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
            juce::LinuxEventLoopInternal::registerLinuxEventLoopListener (*this);
        }
        clients.push_back (&client);

        // The timer is tried first because its result decides the rest. If a first instance
        // without a timer started the fallback thread, a second one that gets a timer ends it, and
        // its ticks then serve both.
        if (client.timerSupport != nullptr)
        {
            clap_id id = CLAP_INVALID_ID;
            if (timerOf (client.timerSupport)->register_timer (client.host, timerPeriodMs, &id))
                client.timerId = id;
        }

        if (client.timerId != CLAP_INVALID_ID)
        {
            // The host can drive us: its main thread becomes (again) JUCE's message thread.
            fallback.reset();
            juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        }
        else if (fallback == nullptr && !anyClientHasTimer())
        {
            fallback = std::make_unique<FallbackMessageThread>();
        }

        if (fdHolder == nullptr && client.fdSupport != nullptr && client.timerId != CLAP_INVALID_ID)
        {
            fdHolder = &client;
            syncFds();
        }
    }

    void leave (ClapMessageLoop& client)
    {
        if (client.timerId != CLAP_INVALID_ID)
            timerOf (client.timerSupport)->unregister_timer (client.host, client.timerId);
        client.timerId = CLAP_INVALID_ID;
        clients.erase (std::remove (clients.begin(), clients.end(), &client), clients.end());

        if (fdHolder == &client)
        {
            // Must come before fdHolder changes: the descriptors are unregistered through the
            // leaving client's own host pointer.
            releaseFds();
            fdHolder = nullptr;
            for (auto* other : clients)
                if (other->fdSupport != nullptr && other->timerId != CLAP_INVALID_ID)
                {
                    fdHolder = other;
                    syncFds();
                    break;
                }
        }

        // Clients remain but the last timer has gone, so a thread has to take over.
        if (!clients.empty() && !anyClientHasTimer() && fallback == nullptr)
            fallback = std::make_unique<FallbackMessageThread>();

        if (clients.empty())
        {
            fallback.reset();
            // The fallback thread may have owned the messages; this thread takes them back before
            // JUCE is shut down on it.
            juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
            juce::LinuxEventLoopInternal::deregisterLinuxEventLoopListener (*this);
            juce.reset();
        }
    }

    bool anyClientHasTimer() const
    {
        return std::any_of (clients.begin(), clients.end(), [] (auto* c) { return c->timerId != CLAP_INVALID_ID; });
    }

    // Main thread: makes the host's registrations match JUCE's current descriptors.
    void syncFds()
    {
        // Cleared before the list is read, so a change during the sync sets it again. With 5 and 8
        // held and 8 and 11 wanted, 5 is unregistered, 8 is left alone and 11 is registered.
        fdsChanged = false;
        auto* holder = fdHolder.load();
        if (holder == nullptr)
            return;
        auto wanted = juce::LinuxEventLoopInternal::getRegisteredFds();
        std::sort (wanted.begin(), wanted.end());
        auto* fds = fdOf (holder->fdSupport);

        for (int fd : heldFds)
            if (!std::binary_search (wanted.begin(), wanted.end(), fd))
                fds->unregister_fd (holder->host, fd);

        std::vector<int> held;
        for (int fd : wanted)
        {
            const bool already = std::binary_search (heldFds.begin(), heldFds.end(), fd);
            // A descriptor the host refuses is left out of heldFds, so the next sync tries it
            // again.
            if (already || fds->register_fd (holder->host, fd, clap_ext::posixFdRead | clap_ext::posixFdError))
                held.push_back (fd);
        }
        heldFds = std::move (held);
    }

    void releaseFds()
    {
        if (auto* holder = fdHolder.load())
            for (int fd : heldFds)
                fdOf (holder->fdSupport)->unregister_fd (holder->host, fd);
        heldFds.clear();
    }

    // Any thread: JUCE added or removed a descriptor. The host's registry is main-thread only.
    void fdCallbacksChanged() override
    {
        // Off the message thread the flag only marks the work; request_callback leads to
        // onMainThread, which does the sync.
        fdsChanged = true;
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating();
            mm != nullptr && mm->isThisTheMessageThread() && fallback == nullptr)
            syncFds();
        else if (auto* holder = fdHolder.load())
            holder->host->request_callback (holder->host);
    }

    // Main thread: runs JUCE's pending work; never re-entered from inside a callback it runs.
    void dispatchPending()
    {
        if (dispatching || fallback != nullptr || juce == nullptr)
            return;
        dispatching = true;
        // Whatever is left after the limit waits for the next tick.
        for (int i = 0; i < maxDispatchesPerTimerTick; ++i)
            if (!juce::dispatchNextMessageOnSystemQueue (true))
                break;
        dispatching = false;
        if (fdsChanged)
            syncFds();
    }

    void dispatchFd (int fd)
    {
        if (dispatching || fallback != nullptr || juce == nullptr)
            return;
        dispatching = true;
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (fd);
        dispatching = false;
        if (fdsChanged)
            syncFds();
    }
};

ClapMessageLoop::ClapMessageLoop (const clap_host_t* h) : host (h)
{
    timerSupport = host->get_extension (host, CLAP_EXT_TIMER_SUPPORT);
    fdSupport = host->get_extension (host, clap_ext::posixFdSupportId);
    auto* timers = timerOf (timerSupport);
    // A table that lacks a function used here counts as no support, so join() can call without
    // further checks.
    if (timers != nullptr && (timers->register_timer == nullptr || timers->unregister_timer == nullptr))
        timerSupport = nullptr;
    auto* fds = fdOf (fdSupport);
    if (fds != nullptr && (fds->register_fd == nullptr || fds->unregister_fd == nullptr))
        fdSupport = nullptr;
    Shared::get().join (*this);
}

ClapMessageLoop::~ClapMessageLoop()
{
    Shared::get().leave (*this);
}

// The answer can change while an instance lives, as others join or leave and the fallback thread
// comes or goes.
bool ClapMessageLoop::hostDrivesMessages() const
{
    return Shared::get().fallback == nullptr;
}

void ClapMessageLoop::onTimerMainThread (clap_id id)
{
    if (id == timerId)
        Shared::get().dispatchPending();
}

void ClapMessageLoop::onFdMainThread (int fd, uint32_t)
{
    Shared::get().dispatchFd (fd);
}

void ClapMessageLoop::onMainThread()
{
    auto& shared = Shared::get();
    if (shared.fdsChanged && shared.fallback == nullptr)
        shared.syncFds();
}

} // namespace tolva::kavel
