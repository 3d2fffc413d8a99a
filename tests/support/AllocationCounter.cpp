#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
thread_local size_t allocations = 0;
thread_local int openCounters = 0;
} // namespace

void* operator new (std::size_t size)
{
    if (openCounters > 0)
        ++allocations;
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* operator new[] (std::size_t size)
{
    return operator new (size);
}

void operator delete (void* p) noexcept
{
    std::free (p);
}

void operator delete[] (void* p) noexcept
{
    std::free (p);
}

void operator delete (void* p, std::size_t) noexcept
{
    std::free (p);
}

void operator delete[] (void* p, std::size_t) noexcept
{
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
}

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

} // namespace tolva::kavel::test
