// The table of hubs lately asked to rejoin because of their data (rejoin_limiter.h).
#include "rejoin_limiter.h"

namespace sn::rejoin {

void Limiter::Expire(Clock::time_point now) {
    while (!order_.empty() && now - order_.front().at >= interval_) {
        index_.erase(order_.front().device);
        order_.pop_front();
    }
}

bool Limiter::Allow(std::string_view device, Clock::time_point now) {
    sn::MutexLock lock(mutex_);
    Expire(now);
    if (index_.find(device) != index_.end()) {
        return false;
    }
    if (order_.size() >= capacity_) {
        index_.erase(order_.front().device);
        order_.pop_front();
    }
    order_.push_back({std::string(device), now});
    // The key views the entry's own string, which a list node never moves.
    index_.emplace(std::string_view(order_.back().device), std::prev(order_.end()));
    return true;
}

std::size_t Limiter::Size() const {
    sn::MutexLock lock(mutex_);
    return order_.size();
}

void Limiter::Clear() {
    sn::MutexLock lock(mutex_);
    index_.clear();
    order_.clear();
}

} // namespace sn::rejoin
