#pragma once
// A callback the message thread replaces while the audio thread calls it. Assigning builds the new
// callable on the message thread, swaps one atomic pointer to it, then waits until no call of the old
// one is under way before freeing it there: the audio thread only loads a pointer and counts itself in
// and out, so it never allocates, frees or waits. After an assignment returns, the old callable is no
// longer running and never runs again, so its captures may go.

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace tolva::kavel
{

template <typename... Args> class AudioHook
{
public:
    using Function = std::function<void (Args...)>;

    AudioHook() = default;
    ~AudioHook() { delete current.exchange (nullptr); }

    /** Message thread: replaces the callable (an empty one clears the hook). */
    AudioHook& operator= (Function next)
    {
        auto* fresh = next ? new Function (std::move (next)) : nullptr;
        auto* old = current.exchange (fresh); // seq_cst: ordered against the callers' count below
        while (callers.load() != 0)
            std::this_thread::yield();
        delete old;
        return *this;
    }

    AudioHook& operator= (std::nullptr_t) { return *this = Function(); }

    /** Any thread: whether a callable is set. */
    explicit operator bool() const { return current.load() != nullptr; }

    /** Audio thread: calls the callable, when set. */
    void operator() (Args... args) const
    {
        callers.fetch_add (1); // seq_cst: a replacement that saw no caller published before our load
        if (auto* fn = current.load())
            (*fn) (args...);
        callers.fetch_sub (1);
    }

private:
    std::atomic<Function*> current{nullptr};
    mutable std::atomic<int> callers{0};

    AudioHook (const AudioHook&) = delete;
    AudioHook& operator= (const AudioHook&) = delete;
};

} // namespace tolva::kavel
