#pragma once
// Counts heap allocations, frees and blocking mutex locks made on the calling thread while a scope
// is open, to prove that audio code does none of them. The test binary's global operator new and
// delete, its malloc family and its pthread_mutex_lock feed it (the C-level ones not under a
// sanitizer, whose runtime owns those symbols).

#include <cstddef>

namespace tolva::kavel::test
{

/** The same count across callbacks: start before a window, stop after it. */
void startCountingAllocations();
size_t stopCountingAllocations();

/** Allocations, frees and blocking lock calls on the calling thread inside a window, for code that
    must do none of them. */
struct HeapUse
{
    size_t allocations = 0;
    size_t frees = 0;
    size_t locks = 0;
};
void startCountingHeapUse();
HeapUse stopCountingHeapUse();

/** Leaves out calls made directly from code in [begin, end): a hosted plug-in's own code is its maker's
    business, while everything the host side does around it still counts. One range at a time; null
    pointers clear it. */
void ignoreCallsFrom (const void* begin, const void* end);

/** Whether malloc, free and pthread_mutex_lock are counted in this build (not under a sanitizer). */
bool countsCLevelCalls();

struct AllocationCounter
{
    AllocationCounter();
    ~AllocationCounter();
    size_t count() const;

private:
    size_t startCount;
};

} // namespace tolva::kavel::test
