/*
 * --rejoin-on-data (an extension): data from a hub the registry does not hold
 * is answered with the reconnect request, so that hubs known before a host
 * restart come back at their next data message instead of their next
 * heartbeat. A hub that keeps sending before it has rejoined gets one request
 * per kInterval, not one per message.
 *
 * The table of the hubs asked lately is bounded: at most kCapacity entries,
 * oldest first. When more distinct unknown hubs than that send data within
 * one interval, the oldest entry is forgotten early (that hub may be asked
 * again before its interval is over), so a flood of invented IDs costs
 * kCapacity entries at most, never memory that grows with the IDs seen.
 */
#ifndef REJOIN_LIMITER_H
#define REJOIN_LIMITER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>

#include "thread_annotations.h"

namespace sn::rejoin {

constexpr std::chrono::seconds kInterval{10};
constexpr std::size_t kCapacity = 4096;

class Limiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit Limiter(std::size_t capacity = kCapacity, Clock::duration interval = kInterval)
        : capacity_(capacity == 0 ? 1 : capacity), interval_(interval) {}
    Limiter(const Limiter &) = delete;
    Limiter &operator=(const Limiter &) = delete;

    /* Whether `device` may be sent a request at `now`; a yes is recorded as a request sent then. */
    bool Allow(std::string_view device, Clock::time_point now) EXCLUDES(mutex_);
    /* Entries held (at most the capacity). */
    std::size_t Size() const EXCLUDES(mutex_);
    void Clear() EXCLUDES(mutex_);

private:
    struct Entry {
        std::string device;
        Clock::time_point at;
    };
    // Forgets the entries whose interval is over.
    void Expire(Clock::time_point now) REQUIRES(mutex_);

    const std::size_t capacity_;
    const Clock::duration interval_;
    mutable sn::Mutex mutex_;
    std::list<Entry> order_ GUARDED_BY(mutex_); // by the time of the request, oldest first
    std::map<std::string_view, std::list<Entry>::iterator, std::less<>> index_ GUARDED_BY(mutex_);
};

} // namespace sn::rejoin

#endif /* REJOIN_LIMITER_H */
