#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
thread_local size_t allocations = 0;
thread_local size_t frees = 0;
thread_local size_t locks = 0;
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

// C allocations count too: JUCE's HeapBlock (inside AudioBuffer and MidiBuffer) calls malloc and free
// directly; and so do blocking locks: juce::CriticalSection and std::mutex lock through
// pthread_mutex_lock (a try-lock goes through pthread_mutex_trylock and is not counted).
#if !defined(KAVEL_SANITIZER_OWNS_MALLOC)
#include <pthread.h>

extern "C" void* __libc_malloc (std::size_t);
extern "C" void* __libc_calloc (std::size_t, std::size_t);
extern "C" void* __libc_realloc (void*, std::size_t);
extern "C" void* __libc_memalign (std::size_t, std::size_t);
extern "C" void __libc_free (void*);
// glibc's own entry behind pthread_mutex_lock, kept as a compatibility symbol: bound by version.
extern "C" int kavelRealMutexLock (pthread_mutex_t*);
__asm__(".symver kavelRealMutexLock,__pthread_mutex_lock@GLIBC_2.2.5");

namespace
{
void countAllocation() noexcept
{
    if (openCounters > 0)
        ++allocations;
}
} // namespace

extern "C" void* malloc (std::size_t size)
{
    countAllocation();
    return __libc_malloc (size);
}

extern "C" void* calloc (std::size_t count, std::size_t size)
{
    countAllocation();
    return __libc_calloc (count, size);
}

extern "C" void* realloc (void* p, std::size_t size)
{
    countAllocation();
    return __libc_realloc (p, size);
}

extern "C" void* memalign (std::size_t alignment, std::size_t size)
{
    countAllocation();
    return __libc_memalign (alignment, size);
}

extern "C" void* aligned_alloc (std::size_t alignment, std::size_t size)
{
    countAllocation();
    return __libc_memalign (alignment, size);
}

extern "C" int posix_memalign (void** out, std::size_t alignment, std::size_t size)
{
    countAllocation();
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
    countFree (p);
    __libc_free (p);
}

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    if (openCounters > 0)
        ++locks;
    return kavelRealMutexLock (mutex);
}
#define KAVEL_RAW_MALLOC __libc_malloc
#define KAVEL_RAW_FREE __libc_free
#else
#define KAVEL_RAW_MALLOC std::malloc
#define KAVEL_RAW_FREE std::free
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
    KAVEL_RAW_FREE (p);
}

void operator delete[] (void* p, const std::nothrow_t&) noexcept
{
    countFree (p);
    KAVEL_RAW_FREE (p);
}

void operator delete (void* p) noexcept
{
    countFree (p);
    KAVEL_RAW_FREE (p);
}

void operator delete[] (void* p) noexcept
{
    countFree (p);
    KAVEL_RAW_FREE (p);
}

void operator delete (void* p, std::size_t) noexcept
{
    countFree (p);
    KAVEL_RAW_FREE (p);
}

void operator delete[] (void* p, std::size_t) noexcept
{
    countFree (p);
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

bool countsCLevelCalls()
{
#if defined(KAVEL_SANITIZER_OWNS_MALLOC)
    return false;
#else
    return true;
#endif
}

} // namespace tolva::kavel::test
