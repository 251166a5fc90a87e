// Waiting with a deadline, for tests that observe another thread or process.
#pragma once

#include <chrono>
#include <thread>

namespace sntest {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls pred every 20 ms until it is true or the timeout passes; returns its last value.
template <class Pred> bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace sntest
