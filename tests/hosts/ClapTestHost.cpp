// A small CLAP host of our own: dlopens a .clap and drives it the way a music host does, on a main thread with a
// poll loop (timers and file descriptors) and a separate audio thread. Each scenario prints one line per failed
// check and exits 1 when any failed.
//
//   kavel_clap_test_host <plugin.clap> <scenario> [--no-timer] [--no-fd] [identity options]
//   scenarios: describe process params state latency-tail message-loop gui-size gui-show kavel kavel-editor
//              kavel-page kavel-page-params
//   identity:  --id --name --vendor --version --features a,b,c --audio-in N --audio-out N (for describe)
//
// Scenarios other than describe and kavel expect the stand-in processor (its test hooks, StandInHooks.h);
// kavel drives a real Kavel edition (--edition instrument|effect) through CLAP alone; kavel-editor shows its
// editor on an X server (--shot FILE keeps the screen grab).

#include "platform/clap/ClapExtensions.h"
#include "tests/hosts/StandInHooks.h"
#include "tests/support/CpuTime.h"

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/thread-check.h>
#include <clap/ext/timer-support.h>
#include <clap/plugin-factory.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ext = tolva::kavel::clap_ext;

// --- allocation counting on the audio thread ---------------------------------------------------------------------
// The host's operator new and malloc family stand in for the library's (the executable exports them), so
// allocations the plug-in makes while counting is on are seen. Left out under the address sanitizer, which
// owns malloc itself.

namespace
{
// Thread-local, so switching the count on in the audio thread leaves other threads uncounted: what
// the main thread or a JUCE thread allocates at the same moment does not add to the figure.
thread_local bool countAllocations = false;
// Atomic because the audio thread adds to it and the main thread resets and reads it.
// processOnAudioThread does not reset it, so a scenario that wants the figure for one block sets
// it to 0 just before that block.
std::atomic<int> audioThreadAllocations{0};
} // namespace

#if !defined(__SANITIZE_ADDRESS__)
// These are glibc's own names for its allocator. The replacements below forward to them because a
// call to plain malloc from here would come straight back to the replacement and recurse without
// end.
extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void* __libc_memalign (size_t, size_t);

// Counts calls, not bytes: two requests of 1 byte count as 2, one of a megabyte as 1. free is not
// replaced, since glibc's own free accepts the blocks that __libc_malloc hands out.
extern "C" void* malloc (size_t n)
{
    if (countAllocations)
        ++audioThreadAllocations;
    return __libc_malloc (n);
}
extern "C" void* calloc (size_t a, size_t b)
{
    if (countAllocations)
        ++audioThreadAllocations;
    return __libc_calloc (a, b);
}
// Counted even when the block could be resized in place, because whether it moves depends on the
// allocator's state at that moment and a realtime caller can't rely on it.
extern "C" void* realloc (void* p, size_t n)
{
    if (countAllocations)
        ++audioThreadAllocations;
    return __libc_realloc (p, n);
}
// Goes to __libc_malloc rather than malloc, so that one new counts once and not twice. The null
// check is needed because operator new has to report failure by throwing; a caller of new does not
// test for null.
void* operator new (size_t n)
{
    if (countAllocations)
        ++audioThreadAllocations;
    if (void* p = __libc_malloc (n))
        return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, which does the counting, so an array also counts once.
void* operator new[] (size_t n)
{
    return operator new (n);
}
// The memory came from __libc_malloc through the operator new above, so free is the matching
// release. The four delete forms have to stay in step with the new forms: if one side changes its
// allocator, so must the other.
void operator delete (void* p) noexcept
{
    free (p);
}
void operator delete[] (void* p) noexcept
{
    free (p);
}
// The compiler may call the sized forms when it knows the object's size. They are replaced as well
// so that each kind of delete ends in the same free; the size is not needed there.
void operator delete (void* p, size_t) noexcept
{
    free (p);
}
void operator delete[] (void* p, size_t) noexcept
{
    free (p);
}
#endif

namespace
{

// Plain ints are enough because CHECK is run on the main thread, outside the lambda that runs as
// the audio thread. main turns failures into the exit code.
int failures = 0;
int checks = 0;

// The do/while (0) makes the macro one statement, so it can stand under an if or else without
// braces. The condition is evaluated once, and the message arguments after it and only on failure:
// in a check that calls get_size (p, &w, &h) and then prints w and h, the message shows the values
// just read. A failure is counted and the scenario goes on, so code that can't continue has to
// return by itself.
#define CHECK(cond, ...)                                                                                               \
    do                                                                                                                 \
    {                                                                                                                  \
        ++checks;                                                                                                      \
        if (!(cond))                                                                                                   \
        {                                                                                                              \
            ++failures;                                                                                                \
            std::printf ("FAIL %s:%d: %s -- ", __FILE__, __LINE__, #cond);                                             \
            std::printf (__VA_ARGS__);                                                                                 \
            std::printf ("\n");                                                                                        \
        }                                                                                                              \
    } while (0)

// What the command line asked for. An option with a value lands in expect under its name without
// the dashes: "--audio-in 2" becomes expect["audio-in"] = "2". Besides the identity texts, the map
// carries "edition" and "shot". A key that was not given is absent, and the scenarios look for it
// before using it.
struct Options
{
    std::string path, scenario;
    bool timer = true, fd = true;
    std::map<std::string, std::string> expect;
};

// --- the host ----------------------------------------------------------------------------------------------------

struct Host
{
    // This struct is what the plug-in receives as its host, and its host_data points back at the
    // Host. The Host therefore has to stay where it is, neither copied nor moved, while an
    // instance made with it exists.
    clap_host_t clap{};
    const Options& options;
    // Taken when the Host is built, so the Host must be created on the thread that later pumps it.
    // The thread checks compare against this value.
    pthread_t mainThread = pthread_self();
    const clap_plugin_t* plugin = nullptr;

    struct Timer
    {
        clap_id id;
        uint32_t periodMs;
        std::chrono::steady_clock::time_point next;
    };
    // The plug-in changes this list from inside its callbacks through register_timer and
    // unregister_timer, which is why pump walks a copy.
    std::vector<Timer> timers;
    // Ids count upwards and are not handed out again, so an id from a timer that is gone does not
    // match a later one. They are shared by the instances of this host, not counted per instance.
    clap_id nextTimerId = 1;
    // Descriptor to the flags it was registered with. A descriptor can be in the map once.
    std::map<int, uint32_t> fds;
    // Atomic because a plug-in may make these requests from a thread other than the main one. They
    // are counts, not flags, so a scenario can take the value before a step and compare
    // afterwards.
    std::atomic<int> callbackRequests{0}, restartRequests{0}, flushRequests{0};
    int rescans = 0;
    uint32_t lastRescanFlags = 0;
    int latencyChanges = 0;
    std::vector<std::pair<uint32_t, uint32_t>> resizeRequests;
    // Calls that CLAP reserves for the main thread but that came from another one. They are
    // counted rather than stopped, and several scenarios check at their end that the count is
    // still 0.
    int offMainThreadCalls = 0;

    clap_host_timer_support_t timerExt{};
    ext::HostPosixFdSupport fdExt{};
    clap_host_thread_check_t threadExt{};
    clap_host_params_t paramsExt{};
    clap_host_latency_t latencyExt{};
    clap_host_gui_t guiExt{};
    clap_host_state_t stateExt{};

    // CLAP takes plain C function pointers, so the callbacks are lambdas without captures and find
    // their Host through self(). Most of them record what the plug-in asked for and leave acting
    // on it to pump or to the scenario; that keeps the order of events in the scenario's hands.
    explicit Host (const Options& o) : options (o)
    {
        clap.clap_version = CLAP_VERSION;
        clap.host_data = this;
        clap.name = "Kavel test host";
        clap.vendor = "Tolva Audio";
        clap.url = "";
        clap.version = "1.0";
        clap.get_extension = [] (const clap_host_t* h, const char* id) { return self (h).extension (id); };
        clap.request_restart = [] (const clap_host_t* h) { ++self (h).restartRequests; };
        clap.request_process = [] (const clap_host_t*) {};
        // Notes the request and returns. The plug-in's on_main_thread is called from the next pass
        // of pump, since the request may come from another thread or from the middle of a plug-in
        // call.
        clap.request_callback = [] (const clap_host_t* h) { ++self (h).callbackRequests; };

        // The first due time is now, not one period ahead, so a new timer fires on the next pass
        // of pump. A period of 0 is raised to 1 ms.
        timerExt.register_timer = [] (const clap_host_t* h, uint32_t period, clap_id* id)
        {
            auto& s = self (h);
            s.mainOnly();
            *id = s.nextTimerId++;
            s.timers.push_back ({*id, std::max (1u, period), std::chrono::steady_clock::now()});
            return true;
        };
        timerExt.unregister_timer = [] (const clap_host_t* h, clap_id id)
        {
            auto& s = self (h);
            s.mainOnly();
            const auto before = s.timers.size();
            // remove_if moves the timers to keep to the front and erase cuts off the rest. The
            // size before and after tells whether the id was known, and an unknown id answers
            // false.
            s.timers.erase (std::remove_if (s.timers.begin(), s.timers.end(), [id] (auto& t) { return t.id == id; }),
                            s.timers.end());
            return s.timers.size() != before;
        };
        fdExt.register_fd = [] (const clap_host_t* h, int fd, uint32_t flags)
        {
            auto& s = self (h);
            s.mainOnly();
            // emplace leaves an existing entry alone, so registering a descriptor a second time
            // answers false and keeps the flags it had. Changing the flags is the job of
            // modify_fd.
            return s.fds.emplace (fd, flags).second;
        };
        fdExt.modify_fd = [] (const clap_host_t* h, int fd, uint32_t flags)
        {
            auto& s = self (h);
            s.mainOnly();
            auto it = s.fds.find (fd);
            if (it == s.fds.end())
                return false;
            it->second = flags;
            return true;
        };
        fdExt.unregister_fd = [] (const clap_host_t* h, int fd)
        {
            auto& s = self (h);
            s.mainOnly();
            return s.fds.erase (fd) == 1;
        };
        // The two answers are opposites: whatever is not the main thread counts as the audio
        // thread. There is no fixed audio thread to compare with, because processOnAudioThread
        // starts a new thread for each block.
        threadExt.is_main_thread = [] (const clap_host_t* h)
        { return pthread_equal (pthread_self(), self (h).mainThread) != 0; };
        threadExt.is_audio_thread = [] (const clap_host_t* h)
        { return pthread_equal (pthread_self(), self (h).mainThread) == 0; };
        // Counts the rescan and keeps the flags of the latest one, so that the state scenario can
        // tell that a load caused exactly one rescan and that it covered the values.
        paramsExt.rescan = [] (const clap_host_t* h, clap_param_rescan_flags flags)
        {
            auto& s = self (h);
            s.mainOnly();
            ++s.rescans;
            s.lastRescanFlags = flags;
        };
        paramsExt.clear = [] (const clap_host_t*, clap_id, clap_param_clear_flags) {};
        // Only counted. The params scenario sees the count rise and then calls flush itself, as a
        // host would on its own schedule.
        paramsExt.request_flush = [] (const clap_host_t* h) { ++self (h).flushRequests; };
        latencyExt.changed = [] (const clap_host_t* h)
        {
            self (h).mainOnly();
            ++self (h).latencyChanges;
        };
        guiExt.resize_hints_changed = [] (const clap_host_t*) {};
        // Accepts the size and records it without calling set_size back. The list therefore holds
        // just the sizes the plug-in asked for, which lets the gui scenario tell its own sizes
        // from the editor's.
        guiExt.request_resize = [] (const clap_host_t* h, uint32_t w, uint32_t hh)
        {
            self (h).resizeRequests.push_back ({w, hh});
            return true;
        };
        guiExt.request_show = [] (const clap_host_t*) { return true; };
        guiExt.request_hide = [] (const clap_host_t*) { return true; };
        guiExt.closed = [] (const clap_host_t*, bool) {};
        stateExt.mark_dirty = [] (const clap_host_t*) {};
    }

    static Host& self (const clap_host_t* h) { return *static_cast<Host*> (h->host_data); }

    void mainOnly()
    {
        if (!pthread_equal (pthread_self(), mainThread))
            ++offMainThreadCalls;
    }

    // Answers by the text of the id, not its address, since the plug-in has its own copy of the
    // string. The options hide extensions to imitate simpler hosts: --no-fd takes away the
    // descriptors, and --no-timer takes away both timers and descriptors. The tables returned are
    // members of this Host and live as long as it does. An unknown id gets null.
    const void* extension (const char* id)
    {
        const std::string name (id);
        if (name == CLAP_EXT_TIMER_SUPPORT && options.timer)
            return &timerExt;
        if (name == ext::posixFdSupportId && options.fd && options.timer)
            return &fdExt;
        if (name == CLAP_EXT_THREAD_CHECK)
            return &threadExt;
        if (name == CLAP_EXT_PARAMS)
            return &paramsExt;
        if (name == CLAP_EXT_LATENCY)
            return &latencyExt;
        if (name == CLAP_EXT_GUI)
            return &guiExt;
        if (name == CLAP_EXT_STATE)
            return &stateExt;
        return nullptr;
    }

    // Main thread: the host's run loop until done() holds, or for a limit only a fault reaches; answers done().
    template <typename Done>
    bool pumpUntil (Done&& done, const std::vector<const clap_plugin_t*>& plugins, int seconds = 60)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);
        // done() is asked before the clock, so a condition that already holds returns true without
        // a pass of the loop, and one that comes true in the last pass still counts. The condition
        // is looked at again about every 20 ms.
        while (!done())
        {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            pump (20, plugins);
        }
        return true;
    }

    // Main thread: the host's run loop for a while; plug-ins is every instance that may own timers and fds.
    void pump (int ms, const std::vector<const clap_plugin_t*>& plugins)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
        // The plug-in's side of both extensions is asked for at each use and may be null, in which
        // case that instance is passed over.
        auto timerExtOf = [] (const clap_plugin_t* p)
        { return static_cast<const clap_plugin_timer_support_t*> (p->get_extension (p, CLAP_EXT_TIMER_SUPPORT)); };
        auto fdExtOf = [] (const clap_plugin_t* p)
        { return static_cast<const ext::PluginPosixFdSupport*> (p->get_extension (p, ext::posixFdSupportId)); };

        while (std::chrono::steady_clock::now() < end)
        {
            // exchange takes the requests and clears them in one step, before the callbacks run: a
            // request made during on_main_thread stays for the next pass instead of being lost.
            // Several requests since the last pass become one round. The count does not say which
            // instance asked, so each one in the list is called.
            if (callbackRequests.exchange (0) > 0)
                for (auto* p : plugins)
                    p->on_main_thread (p);

            // Built anew on each pass, because the callbacks may have registered or removed
            // descriptors since the last one. The poll below waits at most 2 ms; with no
            // descriptors it is simply a short sleep, which keeps the loop from spinning while
            // timers stay accurate to about 2 ms.
            std::vector<pollfd> pfds;
            for (auto& [fd, flags] : fds)
                pfds.push_back ({fd, (short) ((flags & ext::posixFdRead) ? POLLIN : 0), 0});
            ::poll (pfds.data(), pfds.size(), 2);
            // The loop runs over the local list, so on_fd may change fds meanwhile. A descriptor
            // isn't tied to an instance in this host, so the event is offered to each instance
            // that has the extension.
            for (auto& pfd : pfds)
                if (pfd.revents != 0)
                    for (auto* p : plugins)
                        if (auto* e = fdExtOf (p))
                            e->on_fd (p, pfd.fd, ext::posixFdRead);

            const auto now = std::chrono::steady_clock::now();
            // Timer ids are per host, and a plug-in only gets its own: try each plug-in with each due timer.
            const auto due = timers;
            // Walks the copy, because on_timer may register or remove timers, and that would
            // invalidate an iterator into the live vector.
            for (auto& t : due)
                if (now >= t.next)
                {
                    // The next time is set in the live list, found by id, since the copy is thrown
                    // away. It counts from now and not from the missed due time, so a late pass
                    // does not lead to a burst: a 16 ms timer due at 100 and served at 130 is next
                    // due at 146, not at 116.
                    for (auto& live : timers)
                        if (live.id == t.id)
                            live.next = now + std::chrono::milliseconds (t.periodMs);
                    for (auto* p : plugins)
                        if (auto* e = timerExtOf (p))
                            e->on_timer (p, t.id);
                }
        }
    }
};

// --- loading -----------------------------------------------------------------------------------------------------

struct Library
{
    // The loaded module with its entry point and factory. Construction either leaves a module that
    // is loaded and initialised or ends the process with exit code 1, because without a module no
    // check could run.
    void* handle = nullptr;
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_factory_t* factory = nullptr;
    // Null when the module doesn't export the hooks, as with a real edition. Scenarios that need
    // them go through need().
    const KavelStandInHooks* hooks = nullptr;

    explicit Library (const std::string& path)
    {
        // RTLD_NOW resolves the symbols at once, so a missing one is reported here with its name
        // and not as a crash in the middle of a scenario. RTLD_LOCAL keeps the module's symbols
        // from being used to resolve those of libraries loaded later.
        handle = dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
        {
            std::printf ("FAIL cannot load %s: %s\n", path.c_str(), dlerror());
            std::exit (1);
        }
        entry = static_cast<const clap_plugin_entry_t*> (dlsym (handle, "clap_entry"));
        // init has to succeed before the entry is asked for a factory. The short-circuit keeps a
        // module without clap_entry from being called through a null pointer.
        if (entry == nullptr || !entry->init (path.c_str()))
        {
            std::printf ("FAIL no clap_entry or its init failed\n");
            std::exit (1);
        }
        factory = static_cast<const clap_plugin_factory_t*> (entry->get_factory (CLAP_PLUGIN_FACTORY_ID));
        // A missing symbol is not an error here: dlsym gives null and hooks stays null.
        if (auto fn = reinterpret_cast<KavelStandInHooksFn> (dlsym (handle, "kavel_standin_hooks")))
            hooks = fn();
    }

    // The instances have to be destroyed before this runs, because dlclose may unmap the code they
    // would still call. deinit undoes the init of the constructor and is the last call into the
    // entry.
    ~Library()
    {
        entry->deinit();
        dlclose (handle);
    }

    // Makes an instance of the first descriptor and initialises it, which must come before other
    // calls on it. The caller owns the result and ends it with destroy, and the host passed in has
    // to outlive it. It can be called again for further instances on the same host.
    const clap_plugin_t* create (Host& host)
    {
        const auto* desc = factory->get_plugin_descriptor (factory, 0);
        const auto* p = factory->create_plugin (factory, &host.clap, desc->id);
        if (p == nullptr || !p->init (p))
        {
            std::printf ("FAIL create or init\n");
            std::exit (1);
        }
        host.plugin = p;
        return p;
    }

    // Ends the process with a plain message instead of letting a scenario call through a null
    // table when it is started on a module without the hooks.
    const KavelStandInHooks& need() const
    {
        if (hooks == nullptr)
        {
            std::printf ("FAIL this scenario needs the stand-in processor's test hooks\n");
            std::exit (1);
        }
        return *hooks;
    }
};

// The cast is unchecked: T has to be the table type that belongs to the id. The result is null
// when the plug-in does not offer the extension, and the callers test it where that matters.
template <typename T> const T* extOf (const clap_plugin_t* p, const char* id)
{
    return static_cast<const T*> (p->get_extension (p, id));
}

// --- event lists -------------------------------------------------------------------------------------------------

struct InEvents
{
    // One byte buffer per event, because the event types differ in size. The plug-in reads the
    // events in place through the header at the start of each buffer.
    std::vector<std::vector<uint8_t>> storage;
    // The list carries this object's address as its ctx, so an InEvents must stay where it was
    // built. An index past the end gives null.
    clap_input_events_t list{this, [] (const clap_input_events_t* l) { return (uint32_t) self (l).storage.size(); },
                             [] (const clap_input_events_t* l, uint32_t i)
                             {
                                 auto& s = self (l).storage;
                                 return i < s.size() ? reinterpret_cast<const clap_event_header_t*> (s[i].data())
                                                     : nullptr;
                             }};
    static InEvents& self (const clap_input_events_t* l) { return *static_cast<InEvents*> (l->ctx); }

    // Copies the event as raw bytes, so E has to be a plain struct that begins with a CLAP event
    // header. Events are handed over in the order they were added, and CLAP expects ascending
    // times within a block; the caller adds them in that order.
    template <typename E> void add (const E& e)
    {
        const auto* b = reinterpret_cast<const uint8_t*> (&e);
        storage.emplace_back (b, b + sizeof (E));
    }
    // A note_id of -1 means the host gives no id of its own. key and channel are signed and not
    // checked, so that a scenario can send -1, which stands for every key or channel, or a key
    // outside 0 to 127.
    void note (uint16_t type, uint32_t time, int16_t key, double velocity, int16_t channel = 0)
    {
        clap_event_note_t e{};
        e.header = {sizeof (e), time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
        e.note_id = -1;
        e.port_index = 0;
        e.channel = channel;
        e.key = key;
        e.velocity = velocity;
        add (e);
    }
    void midi (uint32_t time, uint8_t a, uint8_t b, uint8_t c)
    {
        clap_event_midi_t e{};
        e.header = {sizeof (e), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
        e.data[0] = a;
        e.data[1] = b;
        e.data[2] = c;
        add (e);
    }
    // The -1 in the note fields makes this a change of the parameter as a whole, not of a single
    // sounding note. The value goes out as given, so a scenario can send NaN or a number outside
    // the range.
    void param (uint32_t time, clap_id id, double value)
    {
        clap_event_param_value_t e{};
        e.header = {sizeof (e), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        e.param_id = id;
        e.note_id = -1;
        e.port_index = e.channel = e.key = -1;
        e.value = value;
        add (e);
    }
};

struct OutEvents
{
    std::vector<std::vector<uint8_t>> events;
    bool reserveOnly = false; // while counting allocations the list must not allocate itself
    // Storing an event allocates, and this runs inside the plug-in's process call. Counting is
    // paused for the copy and then put back to what it was, so that the host's own allocation is
    // not charged to the plug-in. The copy takes e->size bytes and so keeps the whole event,
    // whatever its type; the plug-in's own buffer may be gone after the call.
    clap_output_events_t list{this, [] (const clap_output_events_t* l, const clap_event_header_t* e)
                              {
                                  auto& s = *static_cast<OutEvents*> (l->ctx);
                                  const bool counting = countAllocations;
                                  countAllocations = false;
                                  const auto* b = reinterpret_cast<const uint8_t*> (e);
                                  s.events.emplace_back (b, b + e->size);
                                  countAllocations = counting;
                                  return true;
                              }};
    // The caller checks the number of events first, since i is not tested. The header's type tells
    // which event struct the pointer may be cast to.
    const clap_event_header_t* at (size_t i) const
    {
        return reinterpret_cast<const clap_event_header_t*> (events[i].data());
    }
};

struct Audio
{
    // Input and output are separate buffers, so a plug-in that writes nothing can't pass for one
    // that copies its input.
    std::vector<std::vector<float>> in, out;
    std::vector<float*> inPtrs, outPtrs;
    clap_audio_buffer_t inBuf{}, outBuf{};

    // The output starts at 9.0, a value no scenario expects, so a sample the plug-in left
    // unwritten shows up: it is neither the silence nor the 0.25 that is checked for. The pointers
    // are taken once the vectors have their final size, and the buffers point at those pointer
    // lists, so an Audio must not be copied after this.
    Audio (uint32_t channels, uint32_t frames, float inputValue)
        : in (channels, std::vector<float> (frames, inputValue)), out (channels, std::vector<float> (frames, 9.0f))
    {
        for (auto& c : in)
            inPtrs.push_back (c.data());
        for (auto& c : out)
            outPtrs.push_back (c.data());
        inBuf.data32 = inPtrs.data();
        inBuf.channel_count = channels;
        outBuf.data32 = outPtrs.data();
        outBuf.channel_count = channels;
    }
};

// Audio thread: one process call, counting allocations.
clap_process_status processOnAudioThread (const clap_plugin_t* p, Audio& audio, uint32_t frames, InEvents& in,
                                          OutEvents& out, const clap_event_transport_t* transport = nullptr)
{
    // Stays an error until process has answered. frames may not be larger than the frame count the
    // Audio was built with, since nothing here checks it.
    clap_process_status status = CLAP_PROCESS_ERROR;
    clap_process_t pr{};
    // -1 tells the plug-in that this host has no running sample clock.
    pr.steady_time = -1;
    pr.frames_count = frames;
    pr.transport = transport;
    pr.audio_inputs = &audio.inBuf;
    pr.audio_outputs = &audio.outBuf;
    pr.audio_inputs_count = 1;
    pr.audio_outputs_count = 1;
    pr.in_events = &in.list;
    pr.out_events = &out.list;
    // Done before counting starts. Storing events is left out of the count in any case, and the
    // reserve also saves the list from growing in the middle of a block.
    out.events.reserve (256);
    // A fresh thread per block makes the call come from a thread that the host's thread check
    // calls the audio thread. The flag is set inside the lambda because it is thread-local: set
    // outside, it would count the main thread, and the cost of starting the thread would be in it.
    std::thread audioThread (
        [&]
        {
            countAllocations = true;
            status = p->process (p, &pr);
            countAllocations = false;
        });
    // The join makes the call synchronous. When it returns, status, the audio, the events and the
    // allocation count can be read by the main thread without further locking, and the main thread
    // has run nothing of the plug-in meanwhile.
    audioThread.join();
    return status;
}

// --- scenarios ---------------------------------------------------------------------------------------------------

// Stable CLAP ids of the stand-in's parameters (FNV-1a of the JUCE parameter IDs); a host stores these.
constexpr clap_id gainId = 0x1b5426fe, morphId = 0x546a1a85, cutoffId = 0x6b62f120, holdId = 0x2dc649b8;

// Checks what a host learns before it plays anything: the factory's answers, the descriptor, and
// then the ports and extensions of one instance that is initialised but not activated. What is
// compared with a given text depends on the options; the rest holds for each plug-in.
void describe (Library& lib, Host& host, const Options& o)
{
    CHECK (lib.factory != nullptr, "plug-in factory");
    CHECK (lib.entry->get_factory ("no.such.factory") == nullptr, "unknown factory");
    CHECK (lib.factory->get_plugin_count (lib.factory) == 1, "one plug-in per .clap");
    const auto* d = lib.factory->get_plugin_descriptor (lib.factory, 0);
    CHECK (lib.factory->get_plugin_descriptor (lib.factory, 1) == nullptr, "only index 0");
    // Compares a descriptor text with the command line if the key was given there and otherwise
    // checks nothing. The same scenario can thus be run with a full identity or with none.
    auto expect = [&] (const char* key, const char* actual)
    {
        auto it = o.expect.find (key);
        if (it != o.expect.end())
            CHECK (actual != nullptr && it->second == actual, "%s is '%s', expected '%s'", key,
                   actual ? actual : "(null)", it->second.c_str());
    };
    expect ("id", d->id);
    expect ("name", d->name);
    expect ("vendor", d->vendor);
    expect ("version", d->version);
    expect ("description", d->description);
    CHECK (d->url != nullptr && d->manual_url != nullptr && d->support_url != nullptr && std::string (d->url).empty()
               && std::string (d->manual_url).empty() && std::string (d->support_url).empty(),
           "web, manual and support addresses are empty");
    // The descriptor's features are a list closed by a null pointer. They are joined with commas,
    // so "instrument" followed by "stereo" reads "instrument,stereo" and the order counts in the
    // comparison.
    std::string features;
    for (auto** f = d->features; f != nullptr && *f != nullptr; ++f)
        features += (features.empty() ? "" : ",") + std::string (*f);
    if (o.expect.count ("features"))
        CHECK (features == o.expect.at ("features"), "features '%s'", features.c_str());
    std::printf ("descriptor: %s | %s | %s | %s | %s\n", d->id, d->name, d->vendor, d->version, features.c_str());

    // The id has to be matched and not ignored: a factory that made its one plug-in for a foreign
    // id would fail here.
    CHECK (lib.factory->create_plugin (lib.factory, &host.clap, "com.example.other") == nullptr, "unknown id");
    auto* p = lib.create (host);
    auto* ports = extOf<clap_plugin_audio_ports_t> (p, CLAP_EXT_AUDIO_PORTS);
    CHECK (ports != nullptr, "audio ports");
    for (bool isInput : {true, false})
    {
        const char* key = isInput ? "audio-in" : "audio-out";
        uint32_t channels = 0;
        // Channels are summed over the ports, so a stereo main port and one more stereo port give
        // 4, compared as text with what --audio-in or --audio-out said. The first port has to be
        // the main one and stereo.
        for (uint32_t i = 0; i < ports->count (p, isInput); ++i)
        {
            clap_audio_port_info_t info{};
            CHECK (ports->get (p, i, isInput, &info), "port info");
            channels += info.channel_count;
            if (i == 0)
                CHECK ((info.flags & CLAP_AUDIO_PORT_IS_MAIN) && info.channel_count == 2
                           && std::string (info.port_type) == CLAP_PORT_STEREO,
                       "the main port is stereo");
            std::printf ("%s port %u: '%s' %u channels\n", isInput ? "input" : "output", i, info.name,
                         info.channel_count);
        }
        if (o.expect.count (key))
            CHECK (std::to_string (channels) == o.expect.at (key), "%s has %u channels", key, channels);
    }
    auto* notes = extOf<clap_plugin_note_ports_t> (p, CLAP_EXT_NOTE_PORTS);
    CHECK (notes != nullptr && notes->count (p, true) == 1 && notes->count (p, false) == 1, "note in and out");
    for (bool isInput : {true, false})
    {
        clap_note_port_info_t info{};
        CHECK (notes->get (p, 0, isInput, &info), "note port info");
        // Both dialects have to be offered, with CLAP preferred: the process scenario relies on
        // notes going out as CLAP notes and controllers as MIDI.
        CHECK ((info.supported_dialects & CLAP_NOTE_DIALECT_CLAP) && (info.supported_dialects & CLAP_NOTE_DIALECT_MIDI)
                   && info.preferred_dialect == CLAP_NOTE_DIALECT_CLAP,
               "CLAP and MIDI dialects");
    }
    for (const char* id : {CLAP_EXT_PARAMS, CLAP_EXT_STATE, CLAP_EXT_LATENCY, ext::tailId, CLAP_EXT_GUI,
                           CLAP_EXT_TIMER_SUPPORT, ext::posixFdSupportId})
        CHECK (p->get_extension (p, id) != nullptr, "extension %s", id);
    CHECK (p->get_extension (p, "clap.no-such-extension") == nullptr, "unknown extension");
    p->destroy (p);
}

// Follows one instance through its life: activate, three kinds of block, deactivate, activate with
// other settings, and activations that must be refused. The hooks count the processor's prepare
// and release calls, and the scenario compares them before and after a step, so earlier calls
// don't matter.
void process (Library& lib, Host& host)
{
    const auto& hooks = lib.need();
    auto* p = lib.create (host);
    const int prepares = hooks.prepareCalls();
    CHECK (p->activate (p, 48000.0, 1, 256), "activate");
    CHECK (hooks.prepareCalls() == prepares + 1 && hooks.lastSampleRate() == 48000.0 && hooks.lastBlockSize() == 256,
           "activate prepares the processor with the host's rate and block size");
    CHECK (p->start_processing (p), "start processing");

    {
        // An input of 1.0 makes the output equal to the gain, so the 0.25 sent at time 0 can be
        // read straight from the samples. Had the change been applied late or ramped in, the first
        // samples would differ.
        Audio audio (2, 256, 1.0f);
        InEvents in;
        in.param (0, gainId, 0.25);
        in.note (CLAP_EVENT_NOTE_ON, 10, 60, 0.8);
        in.midi (20, 0xb0, 7, 100);
        in.note (CLAP_EVENT_NOTE_OFF, 100, 60, 0.5);
        OutEvents out;
        audioThreadAllocations = 0;
        CHECK (processOnAudioThread (p, audio, 256, in, out) == CLAP_PROCESS_CONTINUE, "process");
        CHECK (audioThreadAllocations == 0, "%d allocations on the audio thread", audioThreadAllocations.load());
        bool allQuarter = true;
        for (auto& c : audio.out)
            for (float s : c)
                allQuarter = allQuarter && std::abs (s - 0.25f) < 1e-6f;
        CHECK (allQuarter, "a gain event at the block start scales the whole block (first sample %f)", audio.out[0][0]);

        // Four events go in and three come out: the two notes and the controller, but not the
        // parameter change, which the host knows already.
        CHECK (out.events.size() == 3, "three events out, got %zu", out.events.size());
        if (out.events.size() == 3)
        {
            // The expected velocity shows the path of the note: 0.8 becomes a 7-bit MIDI value,
            // 0.8 x 127 = 101.6 rounded to 102, and comes back as 102/127, about 0.803. Comparing
            // with 0.8 itself would fail.
            auto* on = reinterpret_cast<const clap_event_note_t*> (out.at (0));
            CHECK (on->header.type == CLAP_EVENT_NOTE_ON && on->header.time == 10 && on->key == 60 && on->channel == 0
                       && std::abs (on->velocity - 102.0 / 127.0) < 1e-9,
                   "note on goes out as a CLAP note at its time");
            auto* cc = reinterpret_cast<const clap_event_midi_t*> (out.at (1));
            CHECK (cc->header.type == CLAP_EVENT_MIDI && cc->header.time == 20 && cc->data[0] == 0xb0
                       && cc->data[1] == 7 && cc->data[2] == 100,
                   "a controller goes out as MIDI");
            auto* off = reinterpret_cast<const clap_event_note_t*> (out.at (2));
            CHECK (off->header.type == CLAP_EVENT_NOTE_OFF && off->header.time == 100 && off->key == 60,
                   "note off goes out as a CLAP note");
        }
        auto* params = extOf<clap_plugin_params_t> (p, CLAP_EXT_PARAMS);
        double v = -1;
        // The exact comparison is sound because 0.25 has an exact binary form and survives the way
        // through a float.
        CHECK (params->get_value (p, gainId, &v) && v == 0.25, "the host's gain value is kept (%f)", v);
    }
    {
        // Odd input: a choke for every key, a note on with an out-of-range key, an event past the block end.
        Audio audio (2, 64, 1.0f);
        InEvents in;
        // The -1 for key and channel asks for a choke of everything. As MIDI has no such message
        // for a whole port, it has to come out once per channel, as controller 123 with its 16
        // copies.
        in.note (CLAP_EVENT_NOTE_CHOKE, 0, -1, 0.0, -1);
        in.note (CLAP_EVENT_NOTE_ON, 1, 200, 1.0);
        // Time 500 lies outside a block of 64 frames, whose last sample is 63. The note has to be
        // moved there rather than dropped, since a lost event could leave a note missing or
        // hanging.
        in.note (CLAP_EVENT_NOTE_ON, 500, 64, 1.0);
        OutEvents out;
        CHECK (processOnAudioThread (p, audio, 64, in, out) == CLAP_PROCESS_CONTINUE, "process");
        int allNotesOff = 0, lateNotes = 0;
        for (size_t i = 0; i < out.events.size(); ++i)
        {
            auto* e = out.at (i);
            if (e->type == CLAP_EVENT_MIDI && reinterpret_cast<const clap_event_midi_t*> (e)->data[1] == 123)
                ++allNotesOff;
            if (e->type == CLAP_EVENT_NOTE_ON)
                lateNotes += e->time == 63 && reinterpret_cast<const clap_event_note_t*> (e)->key == 64;
        }
        CHECK (allNotesOff == 16, "a choke of every key and channel is all-notes-off on 16 channels (%d)", allNotesOff);
        // 16 controllers and the one late note make 17. An eighteenth event would be the note with
        // key 200 getting through.
        CHECK (lateNotes == 1 && out.events.size() == 17,
               "the bad key is dropped, the late note lands on the last "
               "sample (%zu events)",
               out.events.size());
    }
    {
        // The plug-in was activated for at most 256 frames and gets 512. Both the first sample of
        // one channel and the last of the other are looked at, and as the buffers start at 9.0, a
        // zero there means the plug-in cleared them.
        Audio audio (2, 512, 1.0f);
        InEvents in;
        OutEvents out;
        CHECK (processOnAudioThread (p, audio, 512, in, out) == CLAP_PROCESS_ERROR,
               "a block above the maximum is refused");
        CHECK (audio.out[0][0] == 0.0f && audio.out[1][511] == 0.0f, "and silent");
    }
    p->stop_processing (p);
    const int releases = hooks.releaseCalls();
    p->deactivate (p);
    CHECK (hooks.releaseCalls() == releases + 1, "deactivate releases the processor");
    CHECK (p->activate (p, 44100.0, 32, 1024) && hooks.lastSampleRate() == 44100.0 && hooks.lastBlockSize() == 1024,
           "activates again with new settings");
    {
        // With -1.0 in, -0.25 out shows that the gain set in the very first block outlived
        // deactivate and activate. The block is as long as the new maximum, so buffers sized for
        // the old 256 frames would show as an allocation or a wrong last sample.
        Audio audio (2, 1024, -1.0f);
        InEvents in;
        OutEvents out;
        audioThreadAllocations = 0;
        CHECK (processOnAudioThread (p, audio, 1024, in, out) == CLAP_PROCESS_CONTINUE
                   && std::abs (audio.out[1][1023] + 0.25f) < 1e-6f,
               "processes a full new block");
        CHECK (audioThreadAllocations == 0, "%d allocations on the audio thread", audioThreadAllocations.load());
    }
    // The refused call leaves the plug-in active with its earlier settings, so a single deactivate
    // follows.
    CHECK (!p->activate (p, 48000.0, 1, 256), "a second activate without deactivate is refused");
    p->deactivate (p);
    // A rate that is not a number and a maximum of 0 frames are refused. Nothing has to be undone
    // after a refusal, and the instance can be destroyed directly.
    CHECK (!p->activate (p, std::nan (""), 1, 256) && !p->activate (p, 48000.0, 1, 0), "bad rates and sizes refused");
    p->destroy (p);
    CHECK (host.offMainThreadCalls == 0, "main-thread host calls came from the main thread");
}

// Checks the parameter list, the text conversions, values that come from the host, and edits made
// by the plug-in, first while inactive through flush and then while active through process. The
// order matters in places: the NaN check relies on Morph still having its default.
void params (Library& lib, Host& host)
{
    const auto& hooks = lib.need();
    auto* p = lib.create (host);
    auto* params = extOf<clap_plugin_params_t> (p, CLAP_EXT_PARAMS);
    CHECK (params != nullptr && params->count (p) == 4, "four parameters");

    struct Expected
    {
        clap_id id;
        const char* name;
        double max, def;
        bool stepped;
    };
    // In the order of the parameter index. The plug-in shows its parameters as 0 to 1, so Cutoff's
    // default of 1000 Hz appears as its place on a curve from 20 to 20000 Hz with exponent 0.3:
    // (980 / 19980) ^ 0.3, about 0.405.
    const Expected table[] = {
        {gainId, "Gain", 1.0, 0.5, false},
        {morphId, "Morph", 1.0, 0.25, false},
        {cutoffId, "Cutoff", 1.0, std::pow ((1000.0 - 20.0) / (20000.0 - 20.0), 0.3), false},
        {holdId, "Hold", 1.0, 0.0, true},
    };
    for (uint32_t i = 0; i < 4; ++i)
    {
        clap_param_info_t info{};
        CHECK (params->get_info (p, i, &info), "info %u", i);
        const auto& e = table[i];
        // The flags are tested bit by bit, so further flags do not make the check fail. Default
        // values are compared with a tolerance, as they pass through floats.
        CHECK (info.id == e.id && std::string (info.name) == e.name && info.min_value == 0.0 && info.max_value == e.max
                   && std::abs (info.default_value - e.def) < 1e-6
                   && ((info.flags & CLAP_PARAM_IS_STEPPED) != 0) == e.stepped
                   && (info.flags & CLAP_PARAM_IS_AUTOMATABLE),
               "parameter %u: id %08x name '%s' default %f", i, info.id, info.name, info.default_value);
    }
    clap_param_info_t none{};
    CHECK (!params->get_info (p, 4, &none), "no fifth parameter");
    double v = 0;
    CHECK (!params->get_value (p, 12345, &v), "unknown id");

    // Text both ways, through the parameter's own conversions.
    char text[64] = {};
    // The same curve as for the default above, with 19980 being the width of the range in Hz.
    double cutoff1000 = std::pow ((1000.0 - 20.0) / 19980.0, 0.3);
    CHECK (params->value_to_text (p, cutoffId, cutoff1000, text, sizeof (text)) && std::string (text) == "1000 Hz",
           "cutoff text '%s'", text);
    // 440 Hz lies at (420 / 19980) ^ 0.3, about 0.314. The tolerance leaves room for rounding in
    // the parameter's own conversion.
    CHECK (params->text_to_value (p, cutoffId, "440 Hz", &v)
               && std::abs (v - std::pow ((440.0 - 20.0) / 19980.0, 0.3)) < 1e-4,
           "'440 Hz' reads back (%f)", v);
    CHECK (params->text_to_value (p, cutoffId, "440", &v), "a number without its unit reads too");
    CHECK (params->value_to_text (p, holdId, 1.0, text, sizeof (text)) && std::string (text) == "On", "hold '%s'",
           text);
    CHECK (params->text_to_value (p, holdId, "Off", &v) && v == 0.0, "'Off' is 0");
    // The buffer is said to hold 4 bytes, so at most 3 characters and the closing zero may be
    // written, although the array is larger.
    CHECK (params->value_to_text (p, gainId, 0.5, text, 4) && std::strlen (text) <= 3, "short buffers are respected");
    CHECK (!params->value_to_text (p, 999, 0.5, text, sizeof (text)), "unknown id has no text");

    // Values from the host through flush (inactive: main thread): clamped, NaN ignored.
    InEvents in;
    // One list with a value above the range, one that is no number and one for an unknown id.
    // flush has no return value, so the effect is read back afterwards through get_value.
    in.param (0, gainId, 5.0);
    in.param (0, morphId, std::nan (""));
    in.param (0, 777, 0.5);
    OutEvents out;
    params->flush (p, &in.list, &out.list);
    CHECK (params->get_value (p, gainId, &v) && v == 1.0, "5.0 clamps to 1 (%f)", v);
    CHECK (params->get_value (p, morphId, &v) && std::abs (v - 0.25) < 1e-6, "NaN changes nothing (%f)", v);
    CHECK (out.events.empty(), "host values do not echo back");

    // An edit made by the plug-in itself goes to the host as gesture, value, gesture end.
    const int flushes = host.flushRequests;
    // Index 1 is Morph. The hook plays the part of the user moving a control in the editor; as the
    // plug-in is not processing, it has to ask the host for a flush to get the change out.
    hooks.touchParam (1, 0.6f);
    CHECK (host.flushRequests > flushes, "the plug-in asks for a flush");
    InEvents none2;
    OutEvents edits;
    params->flush (p, &none2.list, &edits.list);
    // The count is tested twice on purpose: the CHECK reports a wrong number, and the if keeps the
    // casts below from reading events that aren't there.
    CHECK (edits.events.size() == 3, "three events, got %zu", edits.events.size());
    if (edits.events.size() == 3)
    {
        auto* b = reinterpret_cast<const clap_event_param_gesture_t*> (edits.at (0));
        auto* val = reinterpret_cast<const clap_event_param_value_t*> (edits.at (1));
        auto* e = reinterpret_cast<const clap_event_param_gesture_t*> (edits.at (2));
        CHECK (b->header.type == CLAP_EVENT_PARAM_GESTURE_BEGIN && b->param_id == morphId, "gesture begin");
        CHECK (val->header.type == CLAP_EVENT_PARAM_VALUE && val->param_id == morphId
                   && std::abs (val->value - 0.6) < 1e-6,
               "value %f", val->value);
        CHECK (e->header.type == CLAP_EVENT_PARAM_GESTURE_END && e->param_id == morphId, "gesture end");
    }
    // The same empty input a second time. An edit that stayed queued after the first flush would
    // turn up here again.
    OutEvents again;
    params->flush (p, &none2.list, &again.list);
    CHECK (again.events.empty(), "an edit goes out once");

    // While active, edits go out at the end of the next block.
    CHECK (p->activate (p, 48000, 1, 128), "activate");
    // Index 3 is Hold. This time nobody calls flush: the block's own output list has to carry the
    // edit. The value is the middle one of the three events, between the gesture's begin and end.
    hooks.touchParam (3, 1.0f);
    Audio audio (2, 128, 1.0f);
    OutEvents blockOut;
    processOnAudioThread (p, audio, 128, none2, blockOut);
    CHECK (blockOut.events.size() == 3
               && reinterpret_cast<const clap_event_param_value_t*> (blockOut.at (1))->value == 1.0,
           "the stepped hold goes out as 1 (%zu events)", blockOut.events.size());
    p->deactivate (p);
    p->destroy (p);
}

// The host's end of a save, made awkward on purpose. The stream refers to this object, so it must
// not be copied.
struct OutStream
{
    std::vector<uint8_t> bytes;
    // Accepting at most 7 bytes per call makes the plug-in go on writing from where the last call
    // stopped. A save that ignores the returned count would leave gaps in the bytes.
    size_t maxPerWrite = 7;
    long failAfter = -1; // bytes accepted before every write fails
    clap_ostream_t stream{this,
                          [] (const clap_ostream_t* s, const void* data, uint64_t size) -> int64_t
                          {
                              auto& o = *static_cast<OutStream*> (s->ctx);
                              // Tested before the bytes are taken, so the last accepted piece may
                              // go beyond the limit: with 50 and pieces of 7, the stream stands at
                              // 49, takes 56 and fails from then on.
                              if (o.failAfter >= 0 && (long) o.bytes.size() >= o.failAfter)
                                  return -1;
                              const size_t n = std::min<uint64_t> (size, o.maxPerWrite);
                              const auto* b = static_cast<const uint8_t*> (data);
                              o.bytes.insert (o.bytes.end(), b, b + n);
                              return (int64_t) n;
                          }};
};

// The host's end of a load, giving the bytes in pieces of changing length. At the end of the bytes
// it answers 0, which is how a CLAP stream says that it is finished; -1 means it broke.
struct InStream
{
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    size_t step = 1;
    long failAt = -1;
    clap_istream_t stream{this,
                          [] (const clap_istream_t* s, void* data, uint64_t size) -> int64_t
                          {
                              auto& i = *static_cast<InStream*> (s->ctx);
                              // With failAt at 100 and a reader that asks for plenty, the pieces
                              // are 2, 3 and so on to 13, which makes 90, then 1, 2, 3 and 4, so
                              // the stream breaks exactly at 100.
                              if (i.failAt >= 0 && (long) i.pos >= i.failAt)
                                  return -1;
                              i.step = i.step % 13 + 1; // uneven pieces, 1 to 13 bytes
                              // The smallest of what was asked for, this round's piece and what is
                              // left. pos can't pass the end, so the subtraction does not wrap
                              // round.
                              const size_t n = std::min<uint64_t> ({size, (uint64_t) i.step, i.bytes.size() - i.pos});
                              std::memcpy (data, i.bytes.data() + i.pos, n);
                              i.pos += n;
                              return (int64_t) n;
                          }};
};

// Asks for the size with a null buffer first and then copies into one of that size. The
// processor's state must not change between the two calls.
std::vector<uint8_t> ownState (const KavelStandInHooks& hooks)
{
    std::vector<uint8_t> b (hooks.copyOwnState (nullptr, 0));
    hooks.copyOwnState (b.data(), b.size());
    return b;
}

std::vector<uint8_t> lastLoaded (const KavelStandInHooks& hooks)
{
    std::vector<uint8_t> b (hooks.copyLastLoadedState (nullptr, 0));
    hooks.copyLastLoadedState (b.data(), b.size());
    return b;
}

// Follows a state out of the plug-in and back: save, change the values, load, save again, then
// streams that break and bytes that aren't a state. The hooks show what reached the processor
// itself, so a fault in the wrapper can be told from one in the processor.
void state (Library& lib, Host& host)
{
    const auto& hooks = lib.need();
    auto* p = lib.create (host);
    auto* st = extOf<clap_plugin_state_t> (p, CLAP_EXT_STATE);
    auto* params = extOf<clap_plugin_params_t> (p, CLAP_EXT_PARAMS);
    CHECK (st != nullptr, "state extension");

    // Values away from the defaults of 0.5 and 0, since a load that merely restored the defaults
    // would otherwise go unnoticed.
    InEvents set;
    set.param (0, gainId, 0.9);
    set.param (0, holdId, 1.0);
    OutEvents ignored;
    params->flush (p, &set.list, &ignored.list);

    OutStream saved;
    CHECK (st->save (p, &saved.stream), "save through 7-byte writes");
    const auto own = ownState (hooks);
    CHECK (!own.empty() && saved.bytes == own, "saved %zu bytes, the processor's own state is %zu bytes",
           saved.bytes.size(), own.size());

    // Moves both values away again before the load. Without this the checks after it would pass
    // even if load did nothing.
    InEvents reset;
    reset.param (0, gainId, 0.1);
    reset.param (0, holdId, 0.0);
    params->flush (p, &reset.list, &ignored.list);

    const int rescans = host.rescans;
    InStream in;
    in.bytes = saved.bytes;
    CHECK (st->load (p, &in.stream), "load through uneven reads");
    CHECK (lastLoaded (hooks) == saved.bytes, "load hands over exactly the saved bytes");
    double v = 0;
    CHECK (params->get_value (p, gainId, &v) && std::abs (v - 0.9) < 1e-6, "gain restored (%f)", v);
    CHECK (params->get_value (p, holdId, &v) && v == 1.0, "hold restored");
    CHECK (host.rescans == rescans + 1 && (host.lastRescanFlags & CLAP_PARAM_RESCAN_VALUES),
           "the host is told to read the values again");

    // With room for up to a mebibyte per call the same state goes out in large pieces. Equal bytes
    // then show that the result does not depend on how the stream cuts it.
    OutStream resaved;
    resaved.maxPerWrite = 1 << 20;
    CHECK (st->save (p, &resaved.stream) && resaved.bytes == saved.bytes, "save, load, save gives the same bytes");

    // A stream that breaks: load fails and the processor sees nothing.
    const int loads = hooks.stateLoads();
    InStream broken;
    broken.bytes = saved.bytes;
    // The break comes in the middle of the bytes, after some have been read. The plug-in therefore
    // has to collect the whole stream before it hands it on.
    broken.failAt = 100;
    CHECK (!st->load (p, &broken.stream), "a broken stream fails the load");
    CHECK (hooks.stateLoads() == loads, "and hands nothing to the processor");
    CHECK (params->get_value (p, gainId, &v) && std::abs (v - 0.9) < 1e-6, "nothing changed");

    OutStream full;
    full.failAfter = 50;
    CHECK (!st->save (p, &full.stream), "a stream that stops taking bytes fails the save");

    // Foreign bytes reach the processor unchanged; it decides what to make of them.
    InStream foreign;
    // The load answers true although nothing is restored: for the wrapper, success means that the
    // bytes were read and passed on.
    foreign.bytes = {'n', 'o', 'p', 'e'};
    CHECK (st->load (p, &foreign.stream) && lastLoaded (hooks) == foreign.bytes,
           "foreign bytes handed over as they are");
    CHECK (params->get_value (p, gainId, &v) && std::abs (v - 0.9) < 1e-6, "and the stand-in ignores them");
    p->destroy (p);
}

// Needs no test hooks. The latency has to be right before activation too, while the tail is asked
// for once the rate is known: 4 s at 44100 Hz are 176400 samples.
void latencyTail (Library& lib, Host& host)
{
    auto* p = lib.create (host);
    auto* latency = extOf<clap_plugin_latency_t> (p, CLAP_EXT_LATENCY);
    auto* tail = extOf<ext::PluginTail> (p, ext::tailId);
    CHECK (latency != nullptr && latency->get (p) == 64, "latency 64");
    CHECK (p->activate (p, 44100, 1, 64), "activate");
    CHECK (latency->get (p) == 64, "latency 64 while active");
    CHECK (tail != nullptr && tail->get (p) == 4 * 44100, "a 4 s tail at 44.1 kHz is %u samples", tail->get (p));
    p->deactivate (p);
    p->destroy (p);
}

// Runs several instances in one process, where they share one JUCE message loop. With host timers
// that loop runs on the host's main thread; with --no-timer the plug-in has to run it on a thread
// of its own. The scenario is meant to be run with both options and checks which case it is in.
void messageLoop (Library& lib, Host& host, const Options& o)
{
    const auto& hooks = lib.need();
    auto* a = lib.create (host);
    auto* b = lib.create (host);
    const uintptr_t mainThread = (uintptr_t) pthread_self();
    const bool hostDriven = o.timer;

    if (o.timer)
        CHECK (host.timers.size() == 2, "each instance registers a timer (%zu)", host.timers.size());
    if (o.timer && o.fd)
        CHECK (!host.fds.empty(), "JUCE's descriptors are registered with the host");
    else
        CHECK (host.fds.empty(), "no descriptors without fd support");

    const int ticks = hooks.timerTicks();
    // Waits for 20 ticks, 10 for each of the two instances on average. At 60 Hz this takes under a
    // fifth of a second; the long limit of pumpUntil is there for a slow machine. The number is
    // read again afterwards, since ticks go on.
    host.pumpUntil ([&] { return hooks.timerTicks() - ticks >= 2 * 10; }, {a, b});
    const int ran = hooks.timerTicks() - ticks;
    CHECK (ran >= 2 * 10, "two processors' 60 Hz timers ran %d times", ran);
    if (hostDriven)
        CHECK (hooks.timerThread() == mainThread, "timers run on the host's main thread");
    else
        CHECK (hooks.timerThread() != mainThread && hooks.timerThread() != 0,
               "without host timers JUCE runs on a thread of its own");

    const int asyncs = hooks.asyncRuns();
    hooks.postAsync();
    host.pumpUntil ([&] { return hooks.asyncRuns() > asyncs; }, {a, b});
    // Exactly one more run: a call delivered once by each of the two instances would give two.
    CHECK (hooks.asyncRuns() == asyncs + 1, "a posted call runs");
    if (hostDriven)
        CHECK (hooks.asyncThread() == mainThread, "on the host's main thread");

    // The first instance holds the descriptors; when it goes, the second takes them over.
    a->destroy (a);
    if (o.timer && o.fd)
        CHECK (!host.fds.empty(), "the descriptors stay registered for the remaining instance");
    const int ticks2 = hooks.timerTicks();
    hooks.postAsync();
    // The list now holds b alone, because a is destroyed and must not be called. Waiting for both
    // ticks and the posted call covers timers as well as messages.
    host.pumpUntil ([&] { return hooks.timerTicks() - ticks2 >= 5 && hooks.asyncRuns() > asyncs + 1; }, {b});
    CHECK (hooks.timerTicks() - ticks2 >= 5 && hooks.asyncRuns() == asyncs + 2,
           "messages still flow after the first instance is gone");

    auto* gui = extOf<clap_plugin_gui_t> (b, CLAP_EXT_GUI);
    const bool created = gui->create (b, CLAP_WINDOW_API_X11, false);
    // Without host timers JUCE does not run on the host's main thread, where the host's gui calls
    // arrive, so the editor has to be refused. Either answer is right in its own case, hence the
    // comparison instead of a fixed expectation.
    CHECK (created == hostDriven, "the editor is offered only when the host drives the main thread");
    if (created)
        gui->destroy (b);

    b->destroy (b);
    // Checked after the last instance is gone. A timer or descriptor left behind would have the
    // host call into a plug-in that no longer exists.
    CHECK (host.timers.empty() && host.fds.empty(), "everything is unregistered (%zu timers, %zu fds)",
           host.timers.size(), host.fds.size());
    CHECK (host.offMainThreadCalls == 0, "main-thread host calls came from the main thread");

    // JUCE comes up again for a later instance.
    auto* c = lib.create (host);
    const int ticks3 = hooks.timerTicks();
    host.pumpUntil ([&] { return hooks.timerTicks() > ticks3; }, {c});
    CHECK (hooks.timerTicks() > ticks3, "a new instance after all were gone runs its timer");
    c->destroy (c);
}

// Global because an Xlib error handler is a plain function without a user pointer.
int xErrors = 0;

// What a desktop's window manager leaves on the server; JUCE looks these atoms up without creating them.
void internWindowManagerAtoms (Display* display)
{
    // False as the last argument creates an atom that does not exist yet. The XSync then waits
    // until the server has dealt with the requests, so the atoms are there when the plug-in asks
    // over its own connection.
    for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                             "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"})
        XInternAtom (display, name, False);
    XSync (display, False);
}

// One scenario in two forms. With show false it checks API choice, limits and sizes and opens no
// display itself; with show true it also embeds the editor in a window of the host and looks at
// the result on the server.
void guiSize (Library& lib, Host& host, bool show)
{
    const auto& hooks = lib.need();
    Display* display = nullptr;
    if (show)
    {
        // Like most hosts: X errors are reported, not fatal (Xlib's default handler exits the process).
        XSetErrorHandler (
            [] (Display*, XErrorEvent* e)
            {
                ++xErrors;
                std::printf ("X error %d on request %d\n", e->error_code, e->request_code);
                return 0;
            });
        display = XOpenDisplay (nullptr);
        CHECK (display != nullptr, "X display");
        if (display != nullptr)
            internWindowManagerAtoms (display);
    }
    // Made after the atoms have been created, since the plug-in may look them up as soon as it
    // starts.
    auto* p = lib.create (host);
    auto* gui = extOf<clap_plugin_gui_t> (p, CLAP_EXT_GUI);
    CHECK (gui != nullptr, "gui extension");
    CHECK (gui->is_api_supported (p, CLAP_WINDOW_API_X11, false), "embedded X11");
    CHECK (!gui->is_api_supported (p, CLAP_WINDOW_API_X11, true)
               && !gui->is_api_supported (p, CLAP_WINDOW_API_WIN32, false),
           "nothing else");
    const char* api = nullptr;
    bool floating = true;
    CHECK (gui->get_preferred_api (p, &api, &floating) && std::string (api) == CLAP_WINDOW_API_X11 && !floating,
           "prefers embedded X11");
    CHECK (!gui->create (p, CLAP_WINDOW_API_WIN32, false), "refuses another API");
    CHECK (gui->create (p, CLAP_WINDOW_API_X11, false), "create");
    CHECK (!gui->create (p, CLAP_WINDOW_API_X11, false), "one editor at a time");

    uint32_t w = 0, h = 0;
    CHECK (gui->get_size (p, &w, &h) && w == 640 && h == 480, "initial size %ux%u", w, h);
    CHECK (gui->can_resize (p), "resizable");
    clap_gui_resize_hints_t hints{};
    CHECK (gui->get_resize_hints (p, &hints) && hints.can_resize_horizontally && hints.can_resize_vertically
               && !hints.preserve_aspect_ratio,
           "hints");

    struct Case
    {
        uint32_t w, h, ew, eh;
    };
    // Both directions are limited separately: 700 stays while the width beside it is cut to 1600.
    // UINT32_MAX would be -1 as a signed int and end at the minimum of 400, so it has to be
    // limited before it is converted.
    for (auto c : {Case{100, 100, 400, 300}, Case{5000, 5000, 1600, 1200}, Case{800, 600, 800, 600},
                   Case{0, 0, 400, 300}, Case{UINT32_MAX, 700, 1600, 700}})
    {
        uint32_t aw = c.w, ah = c.h;
        CHECK (gui->adjust_size (p, &aw, &ah) && aw == c.ew && ah == c.eh, "adjust %ux%u gives %ux%u, expected %ux%u",
               c.w, c.h, aw, ah, c.ew, c.eh);
    }
    CHECK (gui->set_size (p, 800, 600) && gui->get_size (p, &w, &h) && w == 800 && h == 600, "set 800x600");
    // A size outside the limits answers false, yet the editor takes the nearest size it allows,
    // 1600x300, and get_size reports that. A host can thus read back what it really got.
    CHECK (!gui->set_size (p, 5000, 100) && gui->get_size (p, &w, &h) && w == 1600 && h == 300,
           "an outside size is clamped and reported (%ux%u)", w, h);
    CHECK (host.resizeRequests.empty(), "host-made sizes are not echoed back");
    // The size lies within the limits, so it is asked for as it is. Exactly one request since the
    // start also shows that the earlier set_size calls left none behind.
    CHECK (hooks.resizeEditor (900, 700) && host.resizeRequests.size() == 1
               && host.resizeRequests[0] == std::make_pair (900u, 700u),
           "the editor's own resize asks the host (%zu requests)", host.resizeRequests.size());

    if (show)
    {
        if (display != nullptr)
        {
            Window parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 900, 700, 0, 0, 0);
            XMapWindow (display, parent);
            XSync (display, False); // the window exists on the server before the plug-in's connection uses it
            clap_window_t window{};
            window.api = CLAP_WINDOW_API_X11;
            window.x11 = parent;
            CHECK (gui->set_parent (p, &window), "set parent");
            CHECK (gui->show (p), "show");
            // The window is made by the plug-in's message loop, which runs inside the host's pump,
            // so it may not be there yet when show returns.
            host.pumpUntil ([&] { return hooks.editorOnDesktop(); }, {p});
            CHECK (hooks.editorOnDesktop(), "the editor has its window");
            Window root = 0, par = 0, *children = nullptr;
            unsigned int count = 0;
            XSync (display, False);
            // Asks the server and not the plug-in, so the check holds for what is really on the
            // screen. The list of children is allocated by Xlib and released with XFree.
            XQueryTree (display, parent, &root, &par, &children, &count);
            CHECK (count >= 1, "the editor's window is a child of the host's (%u children)", count);
            if (children != nullptr)
                XFree (children);
            CHECK (gui->set_size (p, 1000, 640), "resize while shown");
            host.pump (100, {p});
            CHECK (gui->hide (p), "hide");
            gui->destroy (p);
            // The order of this ending matters. The editor goes first and its last messages run
            // while the parent still exists; destroying the parent first would take the editor's
            // window with it, and later requests for that window would come back as X errors,
            // which are counted.
            host.pump (100, {p});
            XDestroyWindow (display, parent);
            XCloseDisplay (display);
        }
        CHECK (xErrors == 0, "%d X errors", xErrors);
    }
    else
        gui->destroy (p);

    uint32_t gone = 0;
    CHECK (!gui->get_size (p, &gone, &gone), "no size without an editor");
    CHECK (gui->create (p, CLAP_WINDOW_API_X11, false) && gui->get_size (p, &w, &h), "a new editor");
    gui->destroy (p);
    p->destroy (p);
}

// --- the real Kavel plug-in --------------------------------------------------------------------------------------
// No test hooks here: the deliverable is seen only through CLAP. --edition instrument|effect.

constexpr clap_id morphXId = 0x400849e7, morphYId = 0x3f084854, spatialId = 0x61d40b40, volumeId = 0x635d330d;

// A state blob as Kavel writes it: magic "VC2!", the XML's length, the XML on one line, a zero byte.
std::vector<uint8_t> kavelBlob (const std::string& attributes, const std::string& patchJson)
{
    // attributes goes straight behind the version, so a text that isn't empty has to begin with a
    // space. Neither it nor the patch is escaped here, so the patch may not hold characters that
    // mean markup in element text.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <KAVEL_PLUGIN_STATE version=\"1\"" + attributes;
    xml += patchJson.empty() ? "/>" : ">" + patchJson + "</KAVEL_PLUGIN_STATE>";
    std::vector<uint8_t> b = {'V', 'C', '2', '!'};
    // The length counts the XML alone, without the closing zero, lowest byte first: 300 is written
    // as 2c 01 00 00. The whole blob is 9 bytes longer than the XML: 4 for the magic, 4 for the
    // length, 1 for the zero.
    const auto n = (uint32_t) xml.size();
    for (int i = 0; i < 4; ++i)
        b.push_back ((uint8_t) (n >> (8 * i)));
    b.insert (b.end(), xml.begin(), xml.end());
    b.push_back (0);
    return b;
}

// finite is only ever cleared, so a caller can pass the same flag for several blocks and test it
// once. It is needed beside the peak because std::max (peak, NaN) keeps the peak, so a NaN would
// not show there.
float peakOf (const Audio& audio, bool& finite)
{
    float peak = 0.0f;
    for (auto& c : audio.out)
        for (float s : c)
        {
            finite = finite && std::isfinite (s);
            peak = std::max (peak, std::abs (s));
        }
    return peak;
}

// Takes one instance through its parameters, an empty patch, save and load, damaged states, a
// patch that sounds, refused states and the editor's size. The steps build on each other: saved is
// the yardstick for the damaged states and patchSaved for the refused ones. Without --edition the
// instrument is assumed.
void kavel (Library& lib, Host& host, const Options& o)
{
    const bool effect = o.expect.count ("edition") != 0 && o.expect.at ("edition") == "effect";
    auto* p = lib.create (host);
    auto* params = extOf<clap_plugin_params_t> (p, CLAP_EXT_PARAMS);
    auto* st = extOf<clap_plugin_state_t> (p, CLAP_EXT_STATE);
    auto* tail = extOf<ext::PluginTail> (p, ext::tailId);
    CHECK (params != nullptr && st != nullptr && tail != nullptr, "params, state and tail");
    // The rest calls through these tables, so the scenario can't go on without them. The CHECK
    // above has already counted the failure.
    if (params == nullptr || st == nullptr || tail == nullptr)
        return;

    struct Expected
    {
        clap_id id;
        const char* name;
        double defaultValue;
    };
    const Expected expected[] = {{morphXId, "Scene Morph X", 0.5},
                                 {morphYId, "Scene Morph Y", 0.5},
                                 {spatialId, "Spatial Intensity", 0.72},
                                 {volumeId, "Master Volume", 0.8}};
    CHECK (params->count (p) == 4, "four host parameters, got %u", params->count (p));
    for (uint32_t i = 0; i < 4 && i < params->count (p); ++i)
    {
        clap_param_info_t info{};
        CHECK (params->get_info (p, i, &info) && info.id == expected[i].id
                   && std::string (info.name) == expected[i].name && info.min_value == 0.0 && info.max_value == 1.0
                   && std::abs (info.default_value - expected[i].defaultValue) < 1e-6
                   && (info.flags & CLAP_PARAM_IS_AUTOMATABLE),
               "parameter %u is '%s' (id %u, default %f)", i, info.name, info.id, info.default_value);
    }

    CHECK (p->activate (p, 48000.0, 32, 512), "activate");
    CHECK (tail->get (p) == 4 * 48000, "a 4 s tail");
    CHECK (p->start_processing (p), "start processing");
    host.pump (100, {p});

    {
        // JUCE's graph sizes its output buffer on the first block it renders; the blocks after it must not allocate.
        Audio warmUp (2, 512, 0.0f);
        InEvents none;
        OutEvents ignored;
        processOnAudioThread (p, warmUp, 512, none, ignored);
    }
    {
        // The empty patch: the effect passes its input straight through, the instrument is silent.
        Audio audio (2, 512, 0.25f);
        InEvents in;
        in.param (0, spatialId, 0.9);
        in.note (CLAP_EVENT_NOTE_ON, 0, 60, 0.8);
        OutEvents out;
        // Throws away what the warm-up block allocated, so the count covers this block alone.
        audioThreadAllocations = 0;
        CHECK (processOnAudioThread (p, audio, 512, in, out) == CLAP_PROCESS_CONTINUE, "process");
        CHECK (audioThreadAllocations == 0, "%d allocations on the audio thread", audioThreadAllocations.load());
        bool passes = true, silent = true;
        for (auto& c : audio.out)
            for (float s : c)
            {
                // Both answers are worked out in one pass and the edition decides which is
                // checked. An output left at its initial 9.0 fails either.
                passes = passes && std::abs (s - 0.25f) < 1e-6f;
                silent = silent && s == 0.0f;
            }
        if (effect)
            CHECK (passes, "the effect with an empty patch passes its input (first sample %f)", audio.out[0][0]);
        else
            CHECK (silent, "the instrument with an empty patch is silent (first sample %f)", audio.out[0][0]);
        double v = -1;
        CHECK (params->get_value (p, spatialId, &v) && std::abs (v - 0.9) < 1e-3, "the host's value is kept (%f)", v);
    }
    host.pump (50, {p});

    // State: what is saved is the processor's blob, and it comes back byte for byte.
    OutStream saved;
    CHECK (st->save (p, &saved.stream), "save");
    const auto& b = saved.bytes;
    CHECK (b.size() > 9 && b[0] == 'V' && b[1] == 'C' && b[2] == '2' && b[3] == '!' && b.back() == 0,
           "magic and closing zero");
    if (b.size() > 9)
    {
        // Puts the length together from its four bytes, lowest first. The top byte is made
        // unsigned before the shift, because a value of 128 or more shifted by 24 doesn't fit a
        // signed int.
        const uint32_t n = b[4] | (b[5] << 8) | (b[6] << 16) | ((uint32_t) b[7] << 24);
        CHECK (n == b.size() - 9, "length %u of %zu bytes", n, b.size());
        const std::string xml (b.begin() + 8, b.end() - 1);
        // rfind with position 0 asks whether the text starts with this. The expected text stops
        // after 0.9 without the closing quote, as the value passes through a float and may be
        // written with more digits.
        CHECK (xml.rfind ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <KAVEL_PLUGIN_STATE version=\"1\" morphX=\"0.5\" "
                          "morphY=\"0.5\" spatialIntensity=\"0.9",
                          0)
                   == 0,
               "the state element with the host's values: %s", xml.c_str());
    }
    auto* second = lib.create (host);
    InStream in;
    in.bytes = saved.bytes;
    CHECK (st->load (second, &in.stream), "load into a second instance");
    OutStream resaved;
    CHECK (st->save (second, &resaved.stream) && resaved.bytes == saved.bytes, "which saves the same bytes");
    double v = -1;
    CHECK (params->get_value (second, spatialId, &v) && std::abs (v - 0.9) < 1e-3, "and has the value (%f)", v);
    second->destroy (second);

    // Damaged state changes nothing.
    for (size_t keep : {size_t (0), size_t (5), b.size() / 2})
    {
        InStream damaged;
        damaged.bytes.assign (b.begin(), b.begin() + std::min (keep, b.size()));
        st->load (p, &damaged.stream);
        OutStream after;
        CHECK (st->save (p, &after.stream) && after.bytes == saved.bytes, "%zu of %zu bytes restore nothing", keep,
               b.size());
    }

    // A patch in the state: one synthesizer. A host note makes it sound; the effect no longer passes its input.
    const std::string patch = R"({"modules":[{"id":"p1","type":"poly"}],"cables":[]})";
    InStream withPatch;
    withPatch.bytes = kavelBlob (" spatialIntensity=\"0.5\"", patch);
    CHECK (st->load (p, &withPatch.stream), "load a patch");
    host.pump (50, {p});
    OutStream patchSaved;
    // The patch is saved as escaped text, so its quotes are looked for as &quot;.
    CHECK (st->save (p, &patchSaved.stream)
               && std::string (patchSaved.bytes.begin(), patchSaved.bytes.end()).find ("&quot;poly&quot;")
                      != std::string::npos,
           "the patch text is saved again");
    // Eight blocks of 512 at 48000 Hz are about 85 ms. The note starts in the first block and gets
    // no note off, so it is held throughout. The effect is given silence, so that what is heard
    // comes from the synthesizer and not from the input. The upper limit of 4.0 catches an output
    // that runs away.
    float peak = 0.0f;
    bool finite = true;
    for (int block = 0; block < 8; ++block)
    {
        Audio audio (2, 512, effect ? 0.0f : 0.25f);
        InEvents notes;
        if (block == 0)
            notes.note (CLAP_EVENT_NOTE_ON, 0, 57, 0.9);
        OutEvents out;
        CHECK (processOnAudioThread (p, audio, 512, notes, out) == CLAP_PROCESS_CONTINUE, "process");
        peak = std::max (peak, peakOf (audio, finite));
    }
    CHECK (finite && peak > 0.01f && peak < 4.0f, "a held note sounds (peak %f)", peak);

    // Hostile state from a project file: each is refused whole and at once, and the synthesizer plays on.
    {
        const std::string deepArrays = std::string (100000, '[') + std::string (100000, ']');
        std::string manyModules;
        // Gives m0 to m599, with a comma before each but the first. The brackets round the second
        // part make it a std::string before the comma is joined on.
        for (int i = 0; i < 600; ++i)
            manyModules += (i > 0 ? "," : "") + ("{\"id\":\"m" + std::to_string (i) + "\",\"type\":\"poly\"}");
        const auto repeated = [] (const std::string& part, int n)
        {
            std::string out;
            for (int i = 0; i < n; ++i)
                out += part;
            return out;
        };
        // The same frame as kavelBlob, but the caller writes the whole XML. This is needed for a
        // document type or nested elements, which kavelBlob could not express.
        const auto raw = [] (const std::string& xml)
        {
            std::vector<uint8_t> blob = {'V', 'C', '2', '!'};
            const auto n = (uint32_t) xml.size();
            for (int i = 0; i < 4; ++i)
                blob.push_back ((uint8_t) (n >> (8 * i)));
            blob.insert (blob.end(), xml.begin(), xml.end());
            blob.push_back (0);
            return blob;
        };
        const std::pair<const char*, std::vector<uint8_t>> hostile[] = {
            {"a host patch nesting 100000 arrays", kavelBlob ("", "{\"modules\":" + deepArrays + ",\"cables\":[]}")},
            {"100000 nested elements", raw ("<KAVEL_PLUGIN_STATE version=\"1\">" + repeated ("<a>", 100000)
                                            + repeated ("</a>", 100000) + "</KAVEL_PLUGIN_STATE>")},
            {"an entity that expands itself",
             raw ("<!DOCTYPE KAVEL_PLUGIN_STATE [<!ENTITY a \"&a;\">]><KAVEL_PLUGIN_STATE version=\"1\">&a;"
                  "</KAVEL_PLUGIN_STATE>")},
            {"600 modules", kavelBlob ("", "{\"modules\":[" + manyModules + "],\"cables\":[]}")},
        };
        for (const auto& [what, blob] : hostile)
        {
            InStream bad;
            bad.bytes = blob;
            // CPU time instead of the clock on the wall, so a busy machine does not make the check
            // fail. The pump lies inside the measured span, so work put off to the main loop
            // counts as well.
            const auto cpu = tolva::kavel::test::processCpuSeconds();
            st->load (p, &bad.stream);
            host.pump (20, {p});
            const auto took = tolva::kavel::test::processCpuSeconds() - cpu;
            CHECK (took < 1.0, "%s is answered at once (%.2f s of CPU)", what, took);
            OutStream after;
            // Compared with the state that holds the patch, so a refusal that emptied the patch,
            // or took over part of the new one, would show.
            CHECK (st->save (p, &after.stream) && after.bytes == patchSaved.bytes, "%s restores nothing", what);
        }
        // A new note at another key is needed to show that the synthesizer still takes events.
        // finite carries on from the blocks above.
        float still = 0.0f;
        for (int block = 0; block < 8; ++block)
        {
            Audio audio (2, 512, 0.0f);
            InEvents notes;
            if (block == 0)
                notes.note (CLAP_EVENT_NOTE_ON, 0, 60, 0.9);
            OutEvents out;
            processOnAudioThread (p, audio, 512, notes, out);
            still = std::max (still, peakOf (audio, finite));
        }
        CHECK (finite && still > 0.01f, "the synthesizer plays on (peak %f)", still);
    }

    // The editor's size: 1320 x 840 at first, within 960..3840 x 620..2160, remembered when reopened.
    auto* gui = extOf<clap_plugin_gui_t> (p, CLAP_EXT_GUI);
    // After the hostile states on purpose the same instance goes on, still activated, so the
    // editor opens on a plug-in that is running.
    CHECK (gui != nullptr && gui->create (p, CLAP_WINDOW_API_X11, false), "create the editor");
    if (gui != nullptr)
    {
        uint32_t w = 0, h = 0;
        CHECK (gui->get_size (p, &w, &h) && w == 1320 && h == 840, "initial size %ux%u", w, h);
        CHECK (gui->can_resize (p), "resizable");
        struct Case
        {
            uint32_t w, h, ew, eh;
        };
        for (auto c : {Case{5000, 3000, 3840, 2160}, Case{10, 10, 960, 620}, Case{1500, 900, 1500, 900}})
        {
            uint32_t aw = c.w, ah = c.h;
            CHECK (gui->adjust_size (p, &aw, &ah) && aw == c.ew && ah == c.eh, "adjust %ux%u gives %ux%u", c.w, c.h, aw,
                   ah);
        }
        // The size has to be kept by the instance, not by the editor, since the editor is
        // destroyed before it is opened again.
        CHECK (gui->set_size (p, 1500, 900), "set 1500x900");
        gui->destroy (p);
        CHECK (gui->create (p, CLAP_WINDOW_API_X11, false) && gui->get_size (p, &w, &h) && w == 1500 && h == 900,
               "a reopened editor has its last size (%ux%u)", w, h);
        gui->destroy (p);
    }

    p->stop_processing (p);
    p->deactivate (p);
    p->destroy (p);
    CHECK (host.offMainThreadCalls == 0, "main-thread host calls came from the main thread");
}

// --- the real Kavel editor on an X server -------------------------------------------------------------------------
// The editor embedded in a host window shows the page (its own colours on screen) and follows sizes set within its
// limits. --shot FILE keeps the last screen grab as a PPM picture.

struct Grab
{
    int width = 0, height = 0;
    std::vector<uint32_t> rgb; // 0xRRGGBB

    /** Share of the pixels in [x0, x1) x [y0, y1) within 2% of any of the colours. */
    double share (const std::vector<uint32_t>& colours, int x0, int y0, int x1, int y1) const
    {
        // Each of the three colour channels may differ by up to 5 of 255: 0x40 and 0x45 are near,
        // 0x40 and 0x46 are not. One channel outside is enough to reject the pixel.
        auto near = [] (uint32_t a, uint32_t b)
        {
            for (int shift : {0, 8, 16})
                if (std::abs ((int) ((a >> shift) & 0xff) - (int) ((b >> shift) & 0xff)) > 5)
                    return false;
            return true;
        };
        // The area is cut to the picture on the right and below, while x0 and y0 have to be 0 or
        // more. The break counts a pixel once even if it is near several colours. An area without
        // pixels, as in an empty Grab, gives 0 and avoids a division by zero.
        long hits = 0, all = 0;
        for (int y = y0; y < std::min (y1, height); ++y)
            for (int x = x0; x < std::min (x1, width); ++x, ++all)
                for (auto c : colours)
                    if (near (rgb[(size_t) (y * width + x)], c))
                    {
                        ++hits;
                        break;
                    }
        return all > 0 ? (double) hits / (double) all : 0.0;
    }

    void savePpm (const std::string& file) const
    {
        if (FILE* f = std::fopen (file.c_str(), "wb"))
        {
            // The binary PPM form: a text header with size and highest value, then three bytes per
            // pixel, row by row. If the file can't be opened, nothing is written and no check
            // fails.
            std::fprintf (f, "P6\n%d %d\n255\n", width, height);
            for (auto c : rgb)
            {
                const unsigned char px[3] = {(unsigned char) (c >> 16), (unsigned char) (c >> 8), (unsigned char) c};
                std::fwrite (px, 1, 3, f);
            }
            std::fclose (f);
        }
    }
};

// What the server shows in the window, children included.
Grab grabWindow (Display* display, Window window, int width, int height)
{
    Grab g;
    XSync (display, False);
    // XGetImage answers null when it fails, and the Grab then stays empty. For a window it needs
    // the area to be visible and inside the screen, so the X server's screen has to be at least as
    // large as the host window.
    if (XImage* image = XGetImage (display, window, 0, 0, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap))
    {
        g.width = width;
        g.height = height;
        g.rgb.resize ((size_t) (width * height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                g.rgb[(size_t) (y * width + x)] = (uint32_t) XGetPixel (image, x, y) & 0xffffff;
        XDestroyImage (image);
    }
    return g;
}

// The page's background, and its surfaces (the patch canvas and the side panels' cards), dark and light theme.
const std::vector<uint32_t> pageBackground = {0x111114, 0xf2f4f8};
const std::vector<uint32_t> pageCanvas = {0x0c0c0f, 0x1a1b20, 0xe4e7ee, 0xffffff};

void kavelEditor (Library& lib, Host& host, const Options& o)
{
    XSetErrorHandler (
        [] (Display*, XErrorEvent* e)
        {
            ++xErrors;
            std::printf ("X error %d on request %d\n", e->error_code, e->request_code);
            return 0;
        });
    Display* display = XOpenDisplay (nullptr);
    CHECK (display != nullptr, "X display");
    if (display == nullptr)
        return;
    internWindowManagerAtoms (display);
    // Empty when no file was asked for, and then no picture is written.
    const std::string shot = o.expect.count ("shot") != 0 ? o.expect.at ("shot") : "";

    auto* p = lib.create (host);
    auto* gui = extOf<clap_plugin_gui_t> (p, CLAP_EXT_GUI);
    CHECK (gui != nullptr && gui->create (p, CLAP_WINDOW_API_X11, false), "create the editor");
    if (gui == nullptr)
        return;
    uint32_t w = 0, h = 0;
    CHECK (gui->get_size (p, &w, &h) && w == 1320 && h == 840, "initial size %ux%u", w, h);

    // Larger than the editor's first 1320 x 840, so a strip of 80 pixels on the right stays bare,
    // in which nothing of the page may appear.
    const int parentW = 1400, parentH = 900;
    Window parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, parentW, parentH, 0, 0, 0);
    XMapWindow (display, parent);
    XSync (display, False);
    clap_window_t window{};
    window.api = CLAP_WINDOW_API_X11;
    window.x11 = parent;
    CHECK (gui->set_parent (p, &window) && gui->show (p), "embed and show");

    // The editor's own window inside the host's, and its size on the server.
    auto editorGeometry = [&]() -> std::pair<int, int>
    {
        Window root = 0, par = 0, *children = nullptr;
        unsigned int count = 0;
        XSync (display, False);
        XQueryTree (display, parent, &root, &par, &children, &count);
        std::pair<int, int> size{0, 0};
        if (count >= 1)
        {
            XWindowAttributes a{};
            if (XGetWindowAttributes (display, children[0], &a))
                size = {a.width, a.height};
        }
        if (children != nullptr)
            XFree (children);
        return size;
    };
    // Main thread: runs the host loop until the band [x0, x1) x [y0, y1) shows the page, or the time is up.
    Grab grab;
    // Running out of time is not reported here: the caller checks the two shares, which are those
    // of the last round. At least one round is done, so they belong to a fresh picture. That
    // picture stays in grab for later checks and for the file.
    auto waitForPage = [&] (int x0, int y0, int x1, int y1, int seconds, double& cards, double& background)
    {
        cards = background = 0.0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);
        do
        {
            host.pump (100, {p});
            grab = grabWindow (display, parent, parentW, parentH);
            cards = grab.share (pageCanvas, x0, y0, x1, y1);
            background = grab.share (pageBackground, x0, y0, x1, y1);
        } while (!(cards > 0.1 && background > 0.1) && std::chrono::steady_clock::now() < end);
    };

    // 1. The page itself, not a blank view or the splash: its canvas and its background both cover the editor.
    double cards = 0, background = 0;
    // A limit only a fault reaches: the first start of the view program is slower on a loaded machine.
    waitForPage (0, 0, 1320, 840, 90, cards, background);
    CHECK (cards > 0.1 && background > 0.1, "the page's surfaces cover %.3f and its background %.3f of the editor",
           cards, background);
    CHECK (grab.share (pageCanvas, 1320, 0, parentW, parentH) + grab.share (pageBackground, 1320, 0, parentW, parentH)
               < 0.01,
           "nothing of the page outside the editor");

    // 2. Sizes from the host, kept within 960..3840 x 620..2160; the page follows the editor's size.
    struct Case
    {
        uint32_t w, h, ew, eh;
    };
    // The answer of set_size is left aside, since two of the sizes lie outside the limits; the
    // size reached is what is checked. The smallest size comes last, after the largest, so that
    // the page is next looked at in an editor that has shrunk.
    for (auto c : {Case{10, 10, 960, 620}, Case{5000, 3000, 3840, 2160}, Case{960, 620, 960, 620}})
    {
        gui->set_size (p, c.w, c.h);
        // The editor's window follows on the server once the plug-in's message loop has run.
        host.pumpUntil (
            [&]
            {
                const auto [gw, gh] = editorGeometry();
                return gw == (int) c.ew && gh == (int) c.eh;
            },
            {p}, 30);
        const auto [ew, eh] = editorGeometry();
        // Three things have to agree: the limit, what the plug-in reports, and the window on the
        // server. A plug-in that reports a size its window does not have would pass the first two.
        CHECK (gui->get_size (p, &w, &h) && w == c.ew && h == c.eh && ew == (int) c.ew && eh == (int) c.eh,
               "asked for %ux%u: the editor reports %ux%u and its window is %dx%d, expected %ux%u", c.w, c.h, w, h, ew,
               eh, c.ew, c.eh);
    }
    waitForPage (0, 0, 960, 620, 60, cards, background);
    CHECK (cards > 0.1 && background > 0.1,
           "at the smallest size the page still shows (%.3f surfaces, %.3f background)", cards, background);

    CHECK (gui->set_size (p, 1320, 840), "back to 1320x840");
    // The band the editor regained is page again, not what was left of the smaller view.
    waitForPage (960, 0, 1320, 840, 60, cards, background);
    CHECK (cards > 0.1 && background > 0.1, "the regained band shows the page (%.3f surfaces, %.3f background)", cards,
           background);
    // The picture is from the last waitForPage, with the editor back at 1320 x 840.
    if (!shot.empty())
        grab.savePpm (shot);

    CHECK (gui->hide (p), "hide");
    gui->destroy (p);
    // Lets the messages of the editor's end run while its instance and the parent window still
    // exist. X errors are counted last, so those caused by taking things down are included.
    host.pump (200, {p});
    p->destroy (p);
    XDestroyWindow (display, parent);
    XCloseDisplay (display);
    CHECK (xErrors == 0, "%d X errors", xErrors);
}

// --- a session through the page -----------------------------------------------------------------------------------
// kavel-page keeps one Kavel instance with its editor open (KAVEL_WEBVIEW=external prints the page address) and
// takes commands, one a line on standard input, from a test that drives the page; it answers "HOST <word>":
//   render FILE   one second into a 32-bit float WAV: note 69 held (instrument) or a 1 kHz sine in (effect)
//   save [FILE]   the plug-in's state, kept by the host (and written to FILE)
//   reopen        editor and instance destroyed, a new instance loads the kept state, its editor opens
//   restore TEXT  a state whose patch text is TEXT (no markup characters) loaded into the open instance
//   quit

void writeWav (const std::string& file, const std::vector<float>& left, const std::vector<float>& right, uint32_t rate)
{
    FILE* f = std::fopen (file.c_str(), "wb");
    if (f == nullptr)
        return;
    // 2 channels of 4 bytes each: 47616 frames make 380928 bytes.
    const uint32_t frames = (uint32_t) left.size(), dataBytes = frames * 2 * 4;
    // Both helpers write numbers in the machine's own byte order, and WAV is little-endian, so
    // this holds for a little-endian machine.
    auto u32 = [f] (uint32_t v) { std::fwrite (&v, 4, 1, f); };
    auto u16 = [f] (uint16_t v) { std::fwrite (&v, 2, 1, f); };
    std::fwrite ("RIFF", 1, 4, f);
    // The size of what follows this field: 4 bytes for "WAVE", 24 for the format chunk with its
    // header, 8 for the header of the data chunk, and then the samples.
    u32 (36 + dataBytes);
    std::fwrite ("WAVEfmt ", 1, 8, f);
    u32 (16);
    u16 (3); // IEEE float
    u16 (2);
    u32 (rate);
    u32 (rate * 2 * 4);
    u16 (2 * 4);
    u16 (32);
    std::fwrite ("data", 1, 4, f);
    u32 (dataBytes);
    for (uint32_t i = 0; i < frames; ++i)
    {
        std::fwrite (&left[i], 4, 1, f);
        std::fwrite (&right[i], 4, 1, f);
    }
    std::fclose (f);
}

// The main thread pumps the plug-in and carries out at most one command per round, while a second
// thread waits for input. A command is finished before its answer is printed, so the test on the
// other side can rely on a file being complete once it reads the line.
void kavelPage (Library& lib, Host& host, const Options& o)
{
    const bool effect = o.expect.count ("edition") != 0 && o.expect.at ("edition") == "effect";
    const uint32_t rate = 48000, block = 512;
    // open and close change these three through references, so the loop below builds the list for
    // pump anew each time and follows a reopened instance.
    const clap_plugin_t* p = nullptr;
    const clap_plugin_gui_t* gui = nullptr;
    const clap_plugin_state_t* st = nullptr;
    std::vector<uint8_t> kept;

    // The state is loaded before the editor is made, so the page starts on the restored values
    // instead of being updated afterwards. The flush at the end matters because standard output is
    // buffered in blocks when it goes to a pipe.
    auto open = [&] (const std::vector<uint8_t>* state)
    {
        p = lib.create (host);
        st = extOf<clap_plugin_state_t> (p, CLAP_EXT_STATE);
        gui = extOf<clap_plugin_gui_t> (p, CLAP_EXT_GUI);
        CHECK (st != nullptr && gui != nullptr, "state and gui");
        CHECK (p->activate (p, rate, 32, block) && p->start_processing (p), "activate");
        if (state != nullptr && st != nullptr)
        {
            InStream in;
            in.bytes = *state;
            CHECK (st->load (p, &in.stream), "load the kept state");
        }
        host.pump (100, {p});
        CHECK (gui != nullptr && gui->create (p, CLAP_WINDOW_API_X11, false), "create the editor");
        std::fflush (stdout);
    };
    // The reverse of open. The editor goes before its instance, and the pump between them lets its
    // last messages run while the instance still exists.
    auto close = [&]
    {
        if (gui != nullptr)
            gui->destroy (p);
        host.pump (100, {p});
        p->stop_processing (p);
        p->deactivate (p);
        p->destroy (p);
        p = nullptr;
    };

    // Commands come on their own thread, so the main thread keeps running the plug-in's timers meanwhile; the
    // reader outlives this function, so what it shares does too.
    static std::mutex lock;
    static std::vector<std::string> lines;
    static std::atomic<bool> ended{false};
    std::thread reader (
        []
        {
            // A line has to fit in the buffer with its newline and closing zero; a longer one
            // would arrive as several commands. This matters for the text given to restore.
            char buffer[4096];
            while (std::fgets (buffer, sizeof (buffer), stdin) != nullptr)
            {
                std::string line (buffer);
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                    line.pop_back();
                const std::lock_guard<std::mutex> g (lock);
                lines.push_back (line);
            }
            ended = true;
        });
    // Detached because the thread may be blocked in fgets when quit arrives, and a join would then
    // wait for input that does not come.
    reader.detach();

    open (nullptr);
    std::printf ("HOST ready\n");
    std::fflush (stdout);
    for (;;)
    {
        host.pump (20, {p});
        std::string line;
        {
            const std::lock_guard<std::mutex> g (lock);
            if (!lines.empty())
            {
                line = lines.front();
                lines.erase (lines.begin());
            }
        }
        // Empty means that nothing is waiting; an empty input line is treated the same way and
        // gets no answer.
        if (line.empty())
        {
            if (ended)
                break;
            continue;
        }
        // Only the first space separates, so file names and patch texts may hold spaces. Without a
        // space the whole line is the command and rest is empty.
        const auto space = line.find (' ');
        const std::string command = line.substr (0, space),
                          rest = space == std::string::npos ? "" : line.substr (space + 1);
        if (command == "quit")
            break;
        if (command == "render")
        {
            std::vector<float> left, right;
            double phase = 0.0;
            // 48000 / 512 is cut to 93 blocks, so the file holds 47616 samples, a little under a
            // second.
            for (uint32_t b = 0; b < rate / block; ++b)
            {
                Audio audio (2, block, 0.0f);
                // phase is declared outside the block loop and runs on, so the sine has no jump
                // where blocks meet. One period is 48 samples.
                if (effect)
                    for (uint32_t i = 0; i < block; ++i, phase += 2.0 * M_PI * 1000.0 / rate)
                        audio.in[0][i] = audio.in[1][i] = 0.25f * (float) std::sin (phase);
                InEvents in;
                if (!effect && b == 0)
                    in.note (CLAP_EVENT_NOTE_ON, 0, 69, 0.9);
                OutEvents out;
                CHECK (processOnAudioThread (p, audio, block, in, out) == CLAP_PROCESS_CONTINUE, "process");
                left.insert (left.end(), audio.out[0].begin(), audio.out[0].end());
                right.insert (right.end(), audio.out[1].begin(), audio.out[1].end());
            }
            // The note ends in a block of its own that is not written to the file. It leaves the
            // instance without a held note, so that another render starts from a released key.
            InEvents off;
            if (!effect)
                off.note (CLAP_EVENT_NOTE_OFF, 0, 69, 0.0);
            Audio tail (2, block, 0.0f);
            OutEvents ignored;
            processOnAudioThread (p, tail, block, off, ignored);
            writeWav (rest, left, right, rate);
            std::printf ("HOST rendered\n");
        }
        else if (command == "save")
        {
            OutStream saved;
            CHECK (st->save (p, &saved.stream), "save");
            kept = saved.bytes;
            if (!rest.empty())
                if (FILE* f = std::fopen (rest.c_str(), "wb"))
                {
                    std::fwrite (kept.data(), 1, kept.size(), f);
                    std::fclose (f);
                }
            std::printf ("HOST saved %zu\n", kept.size());
        }
        else if (command == "reopen")
        {
            close();
            open (&kept);
            std::printf ("HOST reopened\n");
        }
        else if (command == "restore")
        {
            InStream in;
            // The text goes between the tags as it is, which is why it may not hold markup
            // characters.
            in.bytes = kavelBlob ("", rest);
            CHECK (st->load (p, &in.stream), "load a state");
            std::printf ("HOST restored\n");
        }
        else
        {
            std::printf ("HOST unknown %s\n", command.c_str());
        }
        // Sends the answer at once, since the test waits for it before it gives the next command.
        std::fflush (stdout);
    }
    close();
    CHECK (host.offMainThreadCalls == 0, "main-thread host calls came from the main thread");
}

// The editor's page for a browser of the caller's: without a display the editor prints its address. Each line
// of standard input "param <morphX|morphY|spatialIntensity|masterVolume> <value>" is a host parameter change
// flushed to the plug-in; "quit" (or the end of input) ends the scenario.
void kavelPageParams (Library& lib, Host& host)
{
    auto* p = lib.create (host);
    auto* gui = extOf<clap_plugin_gui_t> (p, CLAP_EXT_GUI);
    auto* params = extOf<clap_plugin_params_t> (p, CLAP_EXT_PARAMS);
    CHECK (gui != nullptr && params != nullptr && gui->create (p, CLAP_WINDOW_API_X11, false), "create the editor");
    if (gui == nullptr || params == nullptr)
        return;
    const std::map<std::string, clap_id> ids{
        {"morphX", morphXId}, {"morphY", morphYId}, {"spatialIntensity", spatialId}, {"masterVolume", volumeId}};
    std::printf ("ready\n");
    std::fflush (stdout);
    // Bytes read so far that do not yet make a whole line. A last line without a newline is not
    // carried out.
    std::string pending;
    for (bool running = true; running;)
    {
        host.pump (20, {p});
        // Asks without waiting, so the pump is not held up. The input is read with read and not
        // through stdio, because stdio may have taken bytes into its own buffer where poll can't
        // see them.
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (::poll (&fd, 1, 0) <= 0)
            continue;
        char buffer[256];
        const auto got = ::read (STDIN_FILENO, buffer, sizeof (buffer));
        if (got <= 0)
            break;
        pending.append (buffer, (size_t) got);
        // One read may bring several lines or part of one: after "param morphX 0.2" and a newline
        // followed by "qu", the first is carried out and "qu" waits for its rest. A quit ends the
        // outer loop, but lines already read after it are still dealt with.
        for (auto end = pending.find ('\n'); end != std::string::npos; end = pending.find ('\n'))
        {
            std::istringstream line (pending.substr (0, end));
            pending.erase (0, end + 1);
            std::string word, name;
            double value = 0.0;
            line >> word;
            if (word == "quit")
                running = false;
            else if (word == "param" && (line >> name >> value) && ids.count (name) == 1)
            {
                InEvents in;
                OutEvents out;
                in.param (0, ids.at (name), value);
                params->flush (p, &in.list, &out.list);
                std::printf ("flushed %s %f\n", name.c_str(), value);
                std::fflush (stdout);
            }
            else
                CHECK (false, "unknown command '%s'", word.c_str());
        }
    }
    gui->destroy (p);
    host.pump (100, {p});
    p->destroy (p);
}
} // namespace

// Exit codes: 0 when the checks passed, 1 when one failed or the module could not be used, 2 for a
// wrong call or an unknown scenario.
int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::printf ("usage: %s <plugin.clap> <scenario> [options]\n", argv[0]);
        return 2;
    }
    Options o;
    o.path = argv[1];
    o.scenario = argv[2];
    for (int i = 3; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--no-timer")
            o.timer = false;
        else if (a == "--no-fd")
            o.fd = false;
        else if (a.rfind ("--", 0) == 0 && i + 1 < argc)
            o.expect[a.substr (2)] = argv[++i];
    }

    {
        // The inner block ends both objects before the summary is printed, so a crash while the
        // module is unloaded leaves no summary line. Host is declared second and so destroyed
        // first, before the library's code goes away.
        Library lib (o.path);
        Host host (o);
        if (o.scenario == "describe")
            describe (lib, host, o);
        else if (o.scenario == "process")
            process (lib, host);
        else if (o.scenario == "params")
            params (lib, host);
        else if (o.scenario == "state")
            state (lib, host);
        else if (o.scenario == "latency-tail")
            latencyTail (lib, host);
        else if (o.scenario == "message-loop")
            messageLoop (lib, host, o);
        else if (o.scenario == "gui-size")
            guiSize (lib, host, false);
        else if (o.scenario == "gui-show")
            guiSize (lib, host, true);
        else if (o.scenario == "kavel")
            kavel (lib, host, o);
        else if (o.scenario == "kavel-page")
            kavelPage (lib, host, o);
        else if (o.scenario == "kavel-editor")
            kavelEditor (lib, host, o);
        else if (o.scenario == "kavel-page-params")
            kavelPageParams (lib, host);
        else
        {
            std::printf ("unknown scenario %s\n", o.scenario.c_str());
            return 2;
        }
    }
    std::printf ("%s: %d checks, %d failed\n", o.scenario.c_str(), checks, failures);
    return failures == 0 ? 0 : 1;
}
