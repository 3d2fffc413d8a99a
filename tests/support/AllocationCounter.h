#pragma once
// Counts heap allocations made on the calling thread while a scope is open, to prove that audio
// code does not allocate. The test binary's global operator new and its malloc, calloc and realloc feed it.

#include <cstddef>

namespace tolva::kavel::test
{

/** The same count across callbacks: start before a window, stop after it. */
void startCountingAllocations();
size_t stopCountingAllocations();

struct AllocationCounter
{
    AllocationCounter();
    ~AllocationCounter();
    size_t count() const;

private:
    size_t startCount;
};

} // namespace tolva::kavel::test
