/*
 * Counts the heap allocations, frees and blocking mutex locks a thread makes while a counting
 * window is open on it. Replacements for the C allocation calls and pthread_mutex_lock (left out
 * under a sanitizer) and for the C++ new and delete operators raise per-thread totals, then pass
 * the call on to the real function. Opening a window notes the totals and raises openCounters, and
 * closing it lowers openCounters again; a result is the difference from the noted total. A window
 * must be opened and closed on the same thread.
 */
#include "support/AllocationCounter.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace
{
thread_local size_t allocations = 0;
thread_local size_t frees = 0;
thread_local size_t locks = 0;
thread_local int openCounters = 0;
// Begin is included, end is not. At 0 and 0 the range is empty, so no caller is ignored.
std::atomic<uintptr_t> ignoredBegin{0}, ignoredEnd{0};

/** Whether the call that returns to caller is counted: a window is open and the caller lies outside
    the ignored range. */
bool counts (const void* caller) noexcept
{
    if (openCounters <= 0)
        return false;
    const auto at = (uintptr_t) caller;
    return at < ignoredBegin.load (std::memory_order_relaxed) || at >= ignoredEnd.load (std::memory_order_relaxed);
}

// Has to be a macro: the return address must be read in the replaced function's own frame, since
// inside a helper it would point back into this file.
#define KAVEL_CALLER __builtin_extract_return_addr (__builtin_return_address (0))

void countFree (void* p, const void* caller) noexcept
{
    if (p != nullptr && counts (caller))
        ++frees;
}
} // namespace

// A sanitizer runtime owns malloc: replacing it would hand the runtime blocks it never saw.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KAVEL_SANITIZER_OWNS_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KAVEL_SANITIZER_OWNS_MALLOC 1
#endif
#endif

// C allocations count too: JUCE's HeapBlock (inside AudioBuffer and MidiBuffer) calls malloc and free
// directly; and so do blocking locks: juce::CriticalSection and std::mutex lock through
// pthread_mutex_lock (a try-lock goes through pthread_mutex_trylock and is not counted).
#if !defined(KAVEL_SANITIZER_OWNS_MALLOC)
#include <pthread.h>

// glibc's own entries behind the public names; calling malloc from our malloc would recurse
// without end.
extern "C" void* __libc_malloc (std::size_t);
extern "C" void* __libc_calloc (std::size_t, std::size_t);
extern "C" void* __libc_realloc (void*, std::size_t);
extern "C" void* __libc_memalign (std::size_t, std::size_t);
extern "C" void __libc_free (void*);
// glibc's own entry behind pthread_mutex_lock, kept as a compatibility symbol: bound by version.
extern "C" int kavelRealMutexLock (pthread_mutex_t*);
// GLIBC_2.2.5 is the base symbol version of glibc on x86-64, so this line ties the build to that
// target.
__asm__(".symver kavelRealMutexLock,__pthread_mutex_lock@GLIBC_2.2.5");

#define KAVEL_COUNT_ALLOCATION()                                                                                       \
    do                                                                                                                 \
    {                                                                                                                  \
        if (counts (KAVEL_CALLER))                                                                                     \
            ++allocations;                                                                                             \
    } while (false)

extern "C" void* malloc (std::size_t size)
{
    KAVEL_COUNT_ALLOCATION();
    return __libc_malloc (size);
}

extern "C" void* calloc (std::size_t count, std::size_t size)
{
    KAVEL_COUNT_ALLOCATION();
    return __libc_calloc (count, size);
}

// Counts as one allocation and no free, even where the block moves.
extern "C" void* realloc (void* p, std::size_t size)
{
    KAVEL_COUNT_ALLOCATION();
    return __libc_realloc (p, size);
}

extern "C" void* memalign (std::size_t alignment, std::size_t size)
{
    KAVEL_COUNT_ALLOCATION();
    return __libc_memalign (alignment, size);
}

extern "C" void* aligned_alloc (std::size_t alignment, std::size_t size)
{
    KAVEL_COUNT_ALLOCATION();
    return __libc_memalign (alignment, size);
}

extern "C" int posix_memalign (void** out, std::size_t alignment, std::size_t size)
{
    KAVEL_COUNT_ALLOCATION();
    // A power of two shares no bit with the number below it: 16 & 15 is 0 and passes, 24 & 23 is
    // 16 and is refused. On either error *out stays untouched.
    if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
        return 22; // EINVAL
    void* p = __libc_memalign (alignment, size);
    if (p == nullptr && size != 0)
        return 12; // ENOMEM
    *out = p;
    return 0;
}

extern "C" void free (void* p)
{
    countFree (p, KAVEL_CALLER);
    __libc_free (p);
}

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    if (counts (KAVEL_CALLER))
        ++locks;
    return kavelRealMutexLock (mutex);
}
// The operators below count for themselves and go straight to the raw calls; through our malloc
// and free they would be counted twice.
#define KAVEL_RAW_MALLOC __libc_malloc
#define KAVEL_RAW_FREE __libc_free
#else
#define KAVEL_RAW_MALLOC std::malloc
#define KAVEL_RAW_FREE std::free
#endif

void* operator new (std::size_t size)
{
    if (counts (KAVEL_CALLER))
        ++allocations;
    // Asks for at least 1 byte, so that null can only mean failure.
    if (void* p = KAVEL_RAW_MALLOC (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// Does not forward to the single form, whose caller would then be this function instead of the
// code that asked.
void* operator new[] (std::size_t size)
{
    if (counts (KAVEL_CALLER))
        ++allocations;
    if (void* p = KAVEL_RAW_MALLOC (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// The nothrow forms too (std::stable_sort's buffer uses them): a sanitizer's own would pair its new
// with our free.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    if (counts (KAVEL_CALLER))
        ++allocations;
    return KAVEL_RAW_MALLOC (size == 0 ? 1 : size);
}

void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    if (counts (KAVEL_CALLER))
        ++allocations;
    return KAVEL_RAW_MALLOC (size == 0 ? 1 : size);
}

void operator delete (void* p, const std::nothrow_t&) noexcept
{
    countFree (p, KAVEL_CALLER);
    KAVEL_RAW_FREE (p);
}

void operator delete[] (void* p, const std::nothrow_t&) noexcept
{
    countFree (p, KAVEL_CALLER);
    KAVEL_RAW_FREE (p);
}

void operator delete (void* p) noexcept
{
    countFree (p, KAVEL_CALLER);
    KAVEL_RAW_FREE (p);
}

void operator delete[] (void* p) noexcept
{
    countFree (p, KAVEL_CALLER);
    KAVEL_RAW_FREE (p);
}

void operator delete (void* p, std::size_t) noexcept
{
    countFree (p, KAVEL_CALLER);
    KAVEL_RAW_FREE (p);
}

void operator delete[] (void* p, std::size_t) noexcept
{
    countFree (p, KAVEL_CALLER);
    KAVEL_RAW_FREE (p);
}

namespace tolva::kavel::test
{

AllocationCounter::AllocationCounter() : startCount (allocations)
{
    ++openCounters;
}

AllocationCounter::~AllocationCounter()
{
    --openCounters;
}

size_t AllocationCounter::count() const
{
    return allocations - startCount;
}

namespace
{
// One start per thread for each kind of window, so a second start of the same kind replaces the
// first; AllocationCounter objects keep their own and can nest.
thread_local size_t windowStart = 0;
thread_local HeapUse heapWindowStart;
} // namespace

void startCountingAllocations()
{
    windowStart = allocations;
    ++openCounters;
}

size_t stopCountingAllocations()
{
    --openCounters;
    return allocations - windowStart;
}

void startCountingHeapUse()
{
    heapWindowStart = {allocations, frees, locks};
    ++openCounters;
}

HeapUse stopCountingHeapUse()
{
    --openCounters;
    return {allocations - heapWindowStart.allocations, frees - heapWindowStart.frees, locks - heapWindowStart.locks};
}

void ignoreCallsFrom (const void* begin, const void* end)
{
    // An end of 0 empties the range first, so the stores never put the new begin beside the old
    // end. Only one range is kept.
    ignoredEnd.store (0);
    ignoredBegin.store ((uintptr_t) begin);
    ignoredEnd.store ((uintptr_t) end);
}

// Where this is false, direct malloc and free calls go uncounted and lock counts stay 0; new and
// delete are still counted.
bool countsCLevelCalls()
{
#if defined(KAVEL_SANITIZER_OWNS_MALLOC)
    return false;
#else
    return true;
#endif
}

} // namespace tolva::kavel::test
