#pragma once
// A cost measure for checks that some work is refused at once: the CPU the process spent, which (unlike the wall
// clock) does not grow while a busy machine runs other programs.

#include <ctime>

namespace tolva::kavel::test
{

/** Seconds of CPU used so far by every thread of this process. */
inline double processCpuSeconds()
{
    timespec t{};
    ::clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
}

} // namespace tolva::kavel::test
