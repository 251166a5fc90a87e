// The bounded queue between the network thread and the processing thread.
#include "message_queue.h"

#include <mosquitto.h>

#include <algorithm>
#include <string_view>

#include "driver_status.h"

namespace mqtthal {

namespace {

bool IsDataTopic(std::string_view topic) {
    constexpr std::string_view kData = "/deviceinfo";
    return topic.size() >= kData.size() && topic.substr(topic.size() - kData.size()) == kData;
}

} // namespace

std::uint64_t MessageQueue::Open(std::size_t limit) {
    std::lock_guard lock(mutex_);
    items_.clear();
    limit_ = std::max<std::size_t>(limit, 1);
    open_ = true;
    tookSinceEmpty_ = false;
    return ++generation_;
}

void MessageQueue::SetLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = std::max<std::size_t>(limit, 1);
}

void MessageQueue::Close() {
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        ++generation_;
        items_.clear();
        items_.shrink_to_fit();
    }
    cv_.notify_all();
}

bool MessageQueue::Push(const struct mosquitto_message &message) {
    QueuedMessage item;
    item.topic = message.topic != nullptr ? message.topic : "";
    if (message.payload != nullptr && message.payloadlen > 0) {
        item.payload.assign(static_cast<const char *>(message.payload),
                            static_cast<std::size_t>(message.payloadlen));
    }
    item.mid = message.mid;
    item.qos = message.qos;
    item.retain = message.retain;
    item.data = IsDataTopic(item.topic);
    {
        std::lock_guard lock(mutex_);
        if (!open_) {
            return false;
        }
        if (items_.size() >= limit_) {
            // The oldest data message makes room; without one the queue
            // grows past its limit rather than lose a registry change.
            const auto oldest =
                std::find_if(items_.begin(), items_.end(), [](const QueuedMessage &m) { return m.data; });
            if (oldest != items_.end()) {
                items_.erase(oldest);
                sn::status::CountQueueDropped();
            } else if (item.data) {
                sn::status::CountQueueDropped();
                return true;
            }
        }
        items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
}

bool MessageQueue::WaitNext(std::uint64_t generation, QueuedMessage &out, bool &ranEmpty) {
    std::unique_lock lock(mutex_);
    if (items_.empty() && tookSinceEmpty_ && generation_ == generation) {
        tookSinceEmpty_ = false;
        ranEmpty = true;
        return false;
    }
    cv_.wait(lock, [&] { return generation_ != generation || !items_.empty(); });
    if (generation_ != generation) {
        return false;
    }
    out = std::move(items_.front());
    items_.pop_front();
    tookSinceEmpty_ = true;
    return true;
}

bool MessageQueue::MoreWaiting() const {
    std::lock_guard lock(mutex_);
    return !items_.empty();
}

std::size_t MessageQueue::Waiting() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

} // namespace mqtthal
