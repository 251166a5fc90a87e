// The bounded queue between the network thread and the processing thread.
#include "message_queue.h"

#include <malloc.h>
#include <mosquitto.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "driver_status.h"

namespace mqtthal {

namespace {

using sn::kind::DropClass;

constexpr std::size_t IndexOf(DropClass c) {
    return static_cast<std::size_t>(c);
}

std::size_t Bytes(const QueuedMessage &m) {
    return m.topic.size() + m.payload.size();
}

// The heap bytes of a text's buffer: none while the text fits in the string itself.
std::size_t HeapBytes(const std::string &text) {
    return text.capacity() > std::string().capacity() ? text.capacity() : 0;
}

void Release(std::string &text) {
    std::string().swap(text);
}

} // namespace

std::uint64_t MessageQueue::Open(std::size_t limit, std::size_t byteLimit) {
    Released released; // freed after the lock is let go
    sn::MutexLock lock(mutex_);
    ReleaseAll(released);
    limit_ = std::max<std::size_t>(limit, 1);
    byteLimit_ = std::max<std::size_t>(byteLimit, 1);
    open_ = true;
    tookSinceEmpty_ = false;
    return ++generation_;
}

void MessageQueue::SetLimits(const sn::policy::Settings &settings) {
    sn::MutexLock lock(mutex_);
    limit_ = std::max<std::size_t>(settings.maxQueuedMessages, 1);
    byteLimit_ = std::max<std::size_t>(settings.maxQueuedBytes, 1);
}

void MessageQueue::Close() {
    {
        Released released; // freed after the lock is let go
        sn::MutexLock lock(mutex_);
        open_ = false;
        ++generation_;
        ReleaseAll(released);
    }
    cv_.notify_all();
}

void MessageQueue::ReleaseAll(Released &released) {
    for (std::size_t i = 0; i < kClasses; ++i) {
        released[i].swap(rings_[i].slots);
        rings_[i] = Ring{};
    }
    count_ = 0;
    bytes_ = 0;
    keptBytes_ = 0;
}

bool MessageQueue::Push(const struct mosquitto_message &message) {
    const std::string_view topic = message.topic != nullptr ? message.topic : "";
    const std::size_t payloadSize = message.payload != nullptr && message.payloadlen > 0
                                        ? static_cast<std::size_t>(message.payloadlen)
                                        : 0;
    const sn::kind::Kind kind = sn::kind::KindOfTopic(message.topic);
    const DropClass dropClass = sn::kind::InfoOf(kind).dropClass;
    const std::size_t bytes = topic.size() + payloadSize;
    {
        Released released; // freed after the lock is let go
        sn::MutexLock lock(mutex_);
        if (!open_) {
            return false;
        }
        if (!MakeRoom(dropClass, bytes, released)) {
            sn::status::CountQueueDropped(kind);
            return true;
        }
        Ring &ring = rings_[IndexOf(dropClass)];
        if (ring.count == ring.slots.size()) {
            Grow(ring);
        }
        QueuedMessage &slot = ring.At(ring.count);
        ReuseBuffers(slot, topic.size(), payloadSize);
        slot.topic.assign(topic);
        if (payloadSize > 0) {
            slot.payload.assign(static_cast<const char *>(message.payload), payloadSize);
        } else {
            slot.payload.clear();
        }
        slot.mid = message.mid;
        slot.qos = message.qos;
        slot.retain = message.retain;
        slot.kind = kind;
        slot.arrival = nextArrival_++;
        ++ring.count;
        ring.bytes += bytes;
        ++count_;
        bytes_ += bytes;
    }
    cv_.notify_one();
    return true;
}

bool MessageQueue::Full(std::size_t bytes) const {
    return count_ >= limit_ || bytes_ + bytes > byteLimit_;
}

bool MessageQueue::MakeRoom(DropClass incoming, std::size_t bytes, Released &released) {
    if (!Full(bytes)) {
        return true;
    }
    // Only the queued messages of its class and below may make room for it;
    // when all of them together would not do, the incoming message goes alone.
    const std::size_t last = IndexOf(incoming);
    std::size_t count = 0;
    std::size_t held = 0;
    for (std::size_t i = 0; i <= last; ++i) {
        count += rings_[i].count;
        held += rings_[i].bytes;
    }
    if (count_ - count >= limit_ || bytes_ - held + bytes > byteLimit_) {
        return false;
    }
    for (std::size_t i = 0; i <= last && Full(bytes);) {
        Ring &ring = rings_[i];
        if (ring.count == 0) {
            ++i;
            continue;
        }
        QueuedMessage &oldest = ring.At(0);
        sn::status::CountQueueDropped(oldest.kind);
        Retire(ring, Bytes(oldest), released);
    }
    return true;
}

void MessageQueue::Retire(Ring &ring, std::size_t bytes, Released &released) {
    KeepBuffers(ring.At(0));
    ring.head = (ring.head + 1) % ring.slots.size();
    --ring.count;
    ring.bytes -= bytes;
    --count_;
    bytes_ -= bytes;
    if (ring.count == 0 && ring.slots.size() > kKeptSlots) {
        Shrink(ring, released[static_cast<std::size_t>(&ring - rings_.data())]);
    }
}

void MessageQueue::KeepBuffers(QueuedMessage &slot) {
    const std::size_t budget = std::min(kKeptBytes, byteLimit_);
    for (std::string *text : {&slot.topic, &slot.payload}) {
        const std::size_t heap = HeapBytes(*text);
        if (heap > kKeptBufferCapacity || keptBytes_ + heap > budget) {
            Release(*text);
        } else {
            keptBytes_ += heap;
        }
    }
}

void MessageQueue::ReuseBuffers(QueuedMessage &slot, std::size_t topicSize, std::size_t payloadSize) {
    const std::pair<std::string *, std::size_t> texts[] = {{&slot.topic, topicSize},
                                                           {&slot.payload, payloadSize}};
    for (const auto &[text, size] : texts) {
        const std::size_t heap = HeapBytes(*text);
        keptBytes_ -= heap;
        // A small text in a large buffer would hold memory its bytes do not count.
        if (heap > std::max(kReuseFloor, 2 * size)) {
            Release(*text);
        }
    }
}

void MessageQueue::Grow(Ring &ring) {
    // Every slot moves, the free ones too, so their buffers are kept.
    std::vector<QueuedMessage> bigger(std::max<std::size_t>(16, ring.slots.size() * 2));
    for (std::size_t i = 0; i < ring.slots.size(); ++i) {
        bigger[i] = std::move(ring.At(i));
    }
    ring.slots.swap(bigger);
    ring.head = 0;
}

void MessageQueue::Shrink(Ring &ring, std::vector<QueuedMessage> &released) {
    // Every slot is free: the first kKeptSlots stay with their buffers.
    std::vector<QueuedMessage> kept(kKeptSlots);
    for (std::size_t i = 0; i < ring.slots.size(); ++i) {
        if (i < kKeptSlots) {
            kept[i] = std::move(ring.slots[i]);
        } else {
            keptBytes_ -= HeapBytes(ring.slots[i].topic) + HeapBytes(ring.slots[i].payload);
        }
    }
    released.swap(ring.slots);
    ring.slots.swap(kept);
    ring.head = 0;
    trimPending_ = true;
}

bool MessageQueue::WaitNext(std::uint64_t generation, QueuedMessage &out, bool &ranEmpty) {
    bool trim = false;
    {
        Released released; // freed after the lock is let go
        sn::MutexLock lock(mutex_);
        if (count_ == 0 && tookSinceEmpty_ && generation_ == generation) {
            tookSinceEmpty_ = false;
            ranEmpty = true;
            return false;
        }
        while (generation_ == generation && count_ == 0) {
            lock.Wait(cv_);
        }
        if (generation_ != generation) {
            return false;
        }
        // The oldest message of all: the earliest arrival among the rings' fronts.
        Ring *next = nullptr;
        for (Ring &ring : rings_) {
            if (ring.count != 0 && (next == nullptr || ring.At(0).arrival < next->At(0).arrival)) {
                next = &ring;
            }
        }
        std::swap(out, next->At(0));
        Retire(*next, Bytes(out), released);
        tookSinceEmpty_ = true;
        if (count_ == 0 && trimPending_) {
            const auto now = std::chrono::steady_clock::now();
            if (lastTrim_ == std::chrono::steady_clock::time_point{} || now - lastTrim_ >= kTrimInterval) {
                lastTrim_ = now;
                trimPending_ = false;
                trim = true;
            }
        }
    }
#ifdef __GLIBC__
    if (trim) {
        // A burst has drained. The allocator keeps the pages its messages
        // took as free memory of this process (resident memory stays at the
        // bursts' high-water mark): hand them back. Not after every burst:
        // a trim holds the allocator's locks, every thread's, for
        // milliseconds (file comment of message_queue.h).
        ::malloc_trim(0);
    }
#endif
    return true;
}

bool MessageQueue::MoreWaiting() const {
    sn::MutexLock lock(mutex_);
    return count_ != 0;
}

std::size_t MessageQueue::Waiting() const {
    sn::MutexLock lock(mutex_);
    return count_;
}

std::size_t MessageQueue::WaitingBytes() const {
    sn::MutexLock lock(mutex_);
    return bytes_;
}

} // namespace mqtthal
