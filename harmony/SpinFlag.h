#pragma once
// A test-and-set flag guarding a short pointer or queue swap between the message thread and the
// audio thread. Fixed size, no allocation; one owner at a time. The message thread spins until it
// owns the flag (yielding between attempts); the audio thread tries once and skips its work.

#include <atomic>
#include <thread>

namespace tolva::kavel
{

class SpinFlag
{
public:
    /** Message thread: waits until the flag is ours. */
    void lockSpinning() noexcept
    {
        while (flag.test_and_set (std::memory_order_acquire))
            std::this_thread::yield();
    }

    /** Audio thread: one attempt; true when the flag is now ours. */
    bool tryLock() noexcept { return !flag.test_and_set (std::memory_order_acquire); }

    /** Releases the flag; everything written while holding it becomes visible to the next owner. */
    void unlock() noexcept { flag.clear (std::memory_order_release); }

private:
    std::atomic_flag flag = ATOMIC_FLAG_INIT;
};

/** Holds a SpinFlag for a scope, spinning to take it (message thread). */
struct SpinFlagScope
{
    explicit SpinFlagScope (SpinFlag& f) noexcept : flag (f) { flag.lockSpinning(); }
    ~SpinFlagScope() { flag.unlock(); }
    SpinFlagScope (const SpinFlagScope&) = delete;
    SpinFlagScope& operator= (const SpinFlagScope&) = delete;

private:
    SpinFlag& flag;
};

} // namespace tolva::kavel
