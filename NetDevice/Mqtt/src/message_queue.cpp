// The bounded queue between the network thread and the processing thread.
#include "message_queue.h"

#include <malloc.h>
#include <mosquitto.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "driver_status.h"

namespace mqtthal {

namespace {

bool IsDataTopic(std::string_view topic) {
    constexpr std::string_view kData = "/deviceinfo";
    return topic.size() >= kData.size() && topic.substr(topic.size() - kData.size()) == kData;
}

// A slot's buffers stay for the next message unless one was unusually large.
void ReleaseLargeBuffers(QueuedMessage &slot) {
    if (slot.topic.capacity() > MessageQueue::kKeptBufferCapacity) {
        std::string().swap(slot.topic);
    }
    if (slot.payload.capacity() > MessageQueue::kKeptBufferCapacity) {
        std::string().swap(slot.payload);
    }
}

} // namespace

std::uint64_t MessageQueue::Open(std::size_t limit) {
    std::lock_guard lock(mutex_);
    head_ = 0;
    count_ = 0;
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
    std::vector<QueuedMessage> released; // freed after the lock is let go
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        ++generation_;
        released.swap(slots_);
        head_ = 0;
        count_ = 0;
    }
    cv_.notify_all();
}

bool MessageQueue::Push(const struct mosquitto_message &message) {
    const std::string_view topic = message.topic != nullptr ? message.topic : "";
    const bool data = IsDataTopic(topic);
    {
        std::lock_guard lock(mutex_);
        if (!open_) {
            return false;
        }
        // The oldest data message makes room; without one the queue grows
        // past its limit rather than lose a registry change.
        if (count_ >= limit_ && !DropOldestData() && data) {
            sn::status::CountQueueDropped();
            return true;
        }
        if (count_ == slots_.size()) {
            Grow();
        }
        QueuedMessage &slot = At(count_);
        slot.topic.assign(topic);
        if (message.payload != nullptr && message.payloadlen > 0) {
            slot.payload.assign(static_cast<const char *>(message.payload),
                                static_cast<std::size_t>(message.payloadlen));
        } else {
            slot.payload.clear();
        }
        slot.mid = message.mid;
        slot.qos = message.qos;
        slot.retain = message.retain;
        slot.data = data;
        ++count_;
    }
    cv_.notify_one();
    return true;
}

void MessageQueue::DropFront() {
    ReleaseLargeBuffers(At(0));
    head_ = (head_ + 1) % slots_.size();
    --count_;
}

bool MessageQueue::DropOldestData() {
    std::size_t index = 0;
    while (index < count_ && !At(index).data) {
        ++index;
    }
    if (index == count_) {
        return false;
    }
    // The messages before it move up one slot each, in their order, and the
    // dropped one leaves from the front.
    for (; index > 0; --index) {
        std::swap(At(index), At(index - 1));
    }
    DropFront();
    sn::status::CountQueueDropped();
    return true;
}

void MessageQueue::Grow() {
    // Every slot moves, the free ones too, so their buffers are kept.
    std::vector<QueuedMessage> bigger(std::max<std::size_t>(16, slots_.size() * 2));
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        bigger[i] = std::move(At(i));
    }
    slots_.swap(bigger);
    head_ = 0;
}

bool MessageQueue::WaitNext(std::uint64_t generation, QueuedMessage &out, bool &ranEmpty) {
    bool shrunk = false;
    {
        std::vector<QueuedMessage> released; // freed after the lock is let go
        std::unique_lock lock(mutex_);
        if (count_ == 0 && tookSinceEmpty_ && generation_ == generation) {
            tookSinceEmpty_ = false;
            ranEmpty = true;
            return false;
        }
        cv_.wait(lock, [&] { return generation_ != generation || count_ != 0; });
        if (generation_ != generation) {
            return false;
        }
        std::swap(out, At(0));
        DropFront();
        tookSinceEmpty_ = true;
        if (count_ == 0 && slots_.size() > kKeptSlots) {
            released.swap(slots_);
            slots_.resize(kKeptSlots);
            head_ = 0;
            shrunk = true;
        }
    }
#ifdef __GLIBC__
    if (shrunk) {
        // A burst has drained. The allocator would keep the pages its
        // messages took as free memory of this process, and the next burst
        // would not fit exactly into them: resident memory would creep up
        // burst by burst. Hand them back.
        ::malloc_trim(0);
    }
#endif
    return true;
}

bool MessageQueue::MoreWaiting() const {
    std::lock_guard lock(mutex_);
    return count_ != 0;
}

std::size_t MessageQueue::Waiting() const {
    std::lock_guard lock(mutex_);
    return count_;
}

} // namespace mqtthal
