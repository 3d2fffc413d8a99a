#pragma once
// The benchmarks' count of retired instructions: a figure the machine's load does not move.

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolva::kavel::bench
{

/** Instructions this thread retires in user space, or nothing when the kernel refuses the counter. */
class InstructionCounter
{
public:
    InstructionCounter()
    {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.disabled = 1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        fd = (int) syscall (SYS_perf_event_open, &attr, 0, -1, -1, 0);
        if (fd >= 0)
            ioctl (fd, PERF_EVENT_IOC_ENABLE, 0);
    }
    ~InstructionCounter()
    {
        if (fd >= 0)
            close (fd);
    }
    bool available() const { return fd >= 0; }
    long long read() const
    {
        long long v = 0;
        if (fd < 0 || ::read (fd, &v, sizeof v) != (ssize_t) sizeof v)
            return 0;
        return v;
    }

private:
    int fd = -1;
};

} // namespace tolva::kavel::bench
