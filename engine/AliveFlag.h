#pragma once
// A flag shared with every posted or delayed call an object makes: the call checks it on the
// message thread before touching the object, so nothing runs on an object that is gone.
// Owner and calls both live on the message thread; the atomic only covers other readers.

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>

namespace tolva::kavel
{

class AliveFlag
{
public:
    AliveFlag() : flag (std::make_shared<std::atomic<bool>> (true)) {}
    ~AliveFlag() { flag->store (false); }

    using Token = std::shared_ptr<std::atomic<bool>>;
    Token token() const { return flag; }
    static bool isAlive (const Token& t) { return t != nullptr && t->load(); }

    /** Any thread: runs fn on the message thread if the owner still exists then. */
    template <typename Fn> void callAsync (Fn&& fn) const
    {
        juce::MessageManager::callAsync (
            [t = flag, f = std::forward<Fn> (fn)]() mutable
            {
                if (t->load())
                    f();
            });
    }

    /** Message thread: runs fn after a delay if the owner still exists then. */
    template <typename Fn> void callAfterDelay (int milliseconds, Fn&& fn) const
    {
        juce::Timer::callAfterDelay (milliseconds,
                                     [t = flag, f = std::forward<Fn> (fn)]() mutable
                                     {
                                         if (t->load())
                                             f();
                                     });
    }

private:
    Token flag;
    JUCE_DECLARE_NON_COPYABLE (AliveFlag)
};

} // namespace tolva::kavel
