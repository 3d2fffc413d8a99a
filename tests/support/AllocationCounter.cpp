#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
thread_local size_t allocations = 0;
thread_local size_t frees = 0;
thread_local int openCounters = 0;

void countFree (void* p) noexcept
{
    if (p != nullptr && openCounters > 0)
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

// C allocations count too: JUCE's HeapBlock (inside AudioBuffer and MidiBuffer) calls malloc directly.
#if !defined(KAVEL_SANITIZER_OWNS_MALLOC)
extern "C" void* __libc_malloc (std::size_t);
extern "C" void* __libc_calloc (std::size_t, std::size_t);
extern "C" void* __libc_realloc (void*, std::size_t);

extern "C" void* malloc (std::size_t size)
{
    if (openCounters > 0)
        ++allocations;
    return __libc_malloc (size);
}

extern "C" void* calloc (std::size_t count, std::size_t size)
{
    if (openCounters > 0)
        ++allocations;
    return __libc_calloc (count, size);
}

extern "C" void* realloc (void* p, std::size_t size)
{
    if (openCounters > 0)
        ++allocations;
    return __libc_realloc (p, size);
}
#define KAVEL_RAW_MALLOC __libc_malloc
#else
#define KAVEL_RAW_MALLOC std::malloc
#endif

void* operator new (std::size_t size)
{
    if (openCounters > 0)
        ++allocations;
    if (void* p = KAVEL_RAW_MALLOC (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* operator new[] (std::size_t size)
{
    return operator new (size);
}

// The nothrow forms too (std::stable_sort's buffer uses them): a sanitizer's own would pair its new
// with our free.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    if (openCounters > 0)
        ++allocations;
    return KAVEL_RAW_MALLOC (size == 0 ? 1 : size);
}

void* operator new[] (std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new (size, tag);
}

void operator delete (void* p, const std::nothrow_t&) noexcept
{
    countFree (p);
    std::free (p);
}

void operator delete[] (void* p, const std::nothrow_t&) noexcept
{
    countFree (p);
    std::free (p);
}

void operator delete (void* p) noexcept
{
    countFree (p);
    std::free (p);
}

void operator delete[] (void* p) noexcept
{
    countFree (p);
    std::free (p);
}

void operator delete (void* p, std::size_t) noexcept
{
    countFree (p);
    std::free (p);
}

void operator delete[] (void* p, std::size_t) noexcept
{
    countFree (p);
    std::free (p);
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
    heapWindowStart = {allocations, frees};
    ++openCounters;
}

HeapUse stopCountingHeapUse()
{
    --openCounters;
    return {allocations - heapWindowStart.allocations, frees - heapWindowStart.frees};
}

} // namespace tolva::kavel::test
