#pragma once
// Counts operator new calls made on the current thread while counting is switched on, to prove
// that a processing window allocates nothing. The replacement operators live in
// AllocationCounter.cpp and forward to malloc and free.

#include <cstddef>

namespace tolva::kavel::test
{

void startCountingAllocations ();
/** Stops counting and returns how many allocations happened since the start. */
std::size_t stopCountingAllocations ();

} // namespace tolva::kavel::test
