#pragma once
// Counts heap allocations made on the calling thread while a scope is open, to prove that audio
// code does not allocate. The test binary's global operator new and its malloc, calloc and realloc feed it.

#include <cstddef>

namespace tolva::kavel::test
{

/** The same count across callbacks: start before a window, stop after it. */
void startCountingAllocations();
size_t stopCountingAllocations();

/** Allocations and frees on the calling thread inside a window, for code that must do neither. */
struct HeapUse
{
    size_t allocations = 0;
    size_t frees = 0;
};
void startCountingHeapUse();
HeapUse stopCountingHeapUse();

struct AllocationCounter
{
    AllocationCounter();
    ~AllocationCounter();
    size_t count() const;

private:
    size_t startCount;
};

} // namespace tolva::kavel::test
