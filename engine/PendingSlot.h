#pragma once
// Hand-over of objects from the message thread to the audio thread: one publisher, one taker, one
// pending place and one return place, no allocation or free on the taker's side.
//
// The message thread builds an object, then publish()es it; the audio thread calls tryTake() once
// per block, which takes the flag with a single compare-and-swap and, on a miss, keeps what it has.
// A taken object's predecessor goes into the return place and is freed by the next publish() or
// releaseReturned() on the message thread, so the audio thread only ever moves shared pointers
// (no count changes, no frees). The flag is held only for a few pointer moves.

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace tolva::kavel
{

template <typename T> class PendingSlot
{
public:
    PendingSlot() = default;
    /** Message thread: frees whatever is still pending or returned. */
    ~PendingSlot() = default;

    /** Message thread: hands next over (spinning while the audio thread holds the flag). A pending
        object the audio thread never took and a returned one are freed here, outside the flag. */
    void publish (std::shared_ptr<T> next)
    {
        latestPublished = next;
        std::shared_ptr<T> untaken, returned;
        {
            const Hold hold (flag);
            untaken = std::exchange (pending, std::move (next));
            returned = std::move (given);
        }
    }

    /** Audio thread: one try. When a new object waits and the return place is empty, it moves into
        current and the old current into the return place; answers whether current changed. */
    bool tryTake (std::shared_ptr<T>& current) noexcept
    {
        if (flag.exchange (true, std::memory_order_acquire))
            return false;
        const bool take = pending != nullptr && given == nullptr;
        if (take)
        {
            given = std::move (current);
            current = std::move (pending);
        }
        flag.store (false, std::memory_order_release);
        return take;
    }

    /** Message thread: frees the object the audio thread last gave back, if any. */
    void releaseReturned()
    {
        std::shared_ptr<T> returned;
        const Hold hold (flag);
        returned = std::move (given);
    }

    /** Message thread: runs fn on the object still waiting to be taken (or nullptr) while holding
        the flag, so the audio thread cannot take it meanwhile. */
    template <typename Fn> void withPending (Fn&& fn)
    {
        const Hold hold (flag);
        fn (pending.get());
    }

    /** Message thread: the object published last, taken or not. */
    std::shared_ptr<T> latest() const { return latestPublished; }

private:
    struct Hold
    {
        explicit Hold (std::atomic<bool>& f) : held (f)
        {
            while (held.exchange (true, std::memory_order_acquire))
                std::this_thread::yield();
        }
        ~Hold() { held.store (false, std::memory_order_release); }
        std::atomic<bool>& held;
    };

    std::atomic<bool> flag{false};
    std::shared_ptr<T> pending;         // guarded by flag
    std::shared_ptr<T> given;           // guarded by flag: what the audio thread handed back
    std::shared_ptr<T> latestPublished; // message thread only
};

} // namespace tolva::kavel
