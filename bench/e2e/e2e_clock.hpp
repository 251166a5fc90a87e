// The clock of the end-to-end programs.
#pragma once

#include <ctime>

namespace e2e {

// CLOCK_MONOTONIC in nanoseconds: the same clock in every process, so run.sh
// can subtract a publisher's start from a host's last report.
inline long long NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The CPU time of every thread of this process but the calling one, in
// nanoseconds: called from the main thread of a program whose main thread only
// waits, it is the CPU of the threads doing the work (a loaded driver's, or a
// client library's network thread), threads that ended included.
inline long long OtherThreadsCpuNs() {
    timespec process{};
    timespec self{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &self);
    return (static_cast<long long>(process.tv_sec) - self.tv_sec) * 1000000000LL + process.tv_nsec -
           self.tv_nsec;
}

} // namespace e2e
