#pragma once

// JUCE's message work inside a CLAP host on Linux.
//
// JUCE runs its messages, timers and X11 events from a set of file descriptors (its message socket, the X display
// connection) that some thread must poll. Inside a host, that thread is the host's main thread:
// - The first plug-in instance brings JUCE up on the host's main thread, which so becomes JUCE's message thread.
// - Every instance whose host offers "clap.timer-support" registers a timer; each tick drains whatever JUCE has
//   pending (a zero-timeout poll of all of JUCE's descriptors), so timers and posted calls run on the main thread.
// - When the host offers "clap.posix-fd-support" too, JUCE's descriptors are registered with the host, which calls
//   back as soon as one is readable; one instance holds the registrations and hands them on when it goes. The set
//   follows JUCE's own changes (a display connection opened for the first editor, for example).
// - A host with no timer support gets a background thread of ours as JUCE's message thread, as JUCE's own plug-in
//   clients do before a host run loop is known. The editor needs the host's main thread and is not offered then.
// The last instance to go stops that thread and shuts JUCE down.

#include <clap/host.h>
#include <clap/id.h>

#include <cstdint>

namespace tolva::kavel
{

class ClapMessageLoop
{
public:
    // Main thread: joins the shared loop (bringing JUCE up when it is the first).
    explicit ClapMessageLoop (const clap_host_t* host);
    // Main thread: leaves it (shutting JUCE down when it is the last).
    ~ClapMessageLoop();

    // True when the host's main thread is JUCE's message thread.
    bool hostDrivesMessages() const;

    // Main thread: the host's timer and fd callbacks, and its on_main_thread.
    void onTimerMainThread (clap_id timerId);
    void onFdMainThread (int fd, uint32_t flags);
    void onMainThread();

    ClapMessageLoop (const ClapMessageLoop&) = delete;
    ClapMessageLoop& operator= (const ClapMessageLoop&) = delete;

    struct Shared;

private:
    friend struct Shared;
    const clap_host_t* host;
    const void* timerSupport = nullptr;
    const void* fdSupport = nullptr;
    clap_id timerId = CLAP_INVALID_ID;
};

} // namespace tolva::kavel
