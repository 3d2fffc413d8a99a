/*
 * Replaces the global allocation operators so that a thread can tally its own calls between a
 * start and a stop. Flag and tally are thread-local, so other threads neither add to the count nor
 * need a lock.
 */
#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void* allocate (std::size_t size)
{
    if (counting)
        ++allocations;
    // malloc (0) may return null, which would read as a failure here, so an empty request asks for
    // one byte.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc ();
}
} // namespace

namespace tolva::kavel::test
{
void startCountingAllocations ()
{
    allocations = 0;
    counting = true;
}

std::size_t stopCountingAllocations ()
{
    counting = false;
    return allocations;
}
} // namespace tolva::kavel::test

void* operator new (std::size_t size)
{
    return allocate (size);
}
void* operator new[] (std::size_t size)
{
    return allocate (size);
}
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    // Counts by itself, since allocate throws on failure and this form must return null.
    if (counting)
        ++allocations;
    return std::malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    if (counting)
        ++allocations;
    return std::malloc (size == 0 ? 1 : size);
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
