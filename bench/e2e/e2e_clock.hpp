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

} // namespace e2e
