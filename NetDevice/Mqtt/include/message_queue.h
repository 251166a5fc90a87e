/*
 * The queue between the session's network thread and the processing thread.
 * The network thread only reads the socket, answers waiting commands and
 * queues every other device message here; the processing thread takes them
 * in arrival order. A command's reply therefore never waits behind data, and
 * the driver keeps reading (and acknowledging) at the broker's pace while a
 * burst is processed.
 *
 * The queue is bounded: when it is full, the oldest data message
 * ("deviceinfo") makes room and is counted as dropped; announcements, info
 * specs, heartbeats and wills are never dropped (they are few, and each one
 * changes the registry). Not exported from the library.
 *
 * The messages live in a ring of slots whose texts keep their buffers: Push
 * copies into a free slot's buffers and Pop swaps a slot with the caller's
 * item, so in steady flow a message costs no allocation on either thread.
 * This matters beyond speed: a buffer allocated on the network thread and
 * freed on the processing thread, once per message, makes the C library's
 * allocator spread over growing per-thread arenas (resident memory rose by
 * about a byte per message over millions of messages while the bytes in use
 * stayed flat).
 */
#ifndef MESSAGE_QUEUE_H
#define MESSAGE_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto_message;

namespace mqtthal {

/* One device message as the processing thread receives it. */
struct QueuedMessage {
    std::string topic;
    std::string payload;
    int mid = 0;
    int qos = 0;
    bool retain = false;
    bool data = false; // a "deviceinfo" message: the first to go when the queue is full
};

class MessageQueue {
public:
    static constexpr std::size_t kDefaultLimit = 100000;

    /*
     * A new run: empty, open, and a new generation. Pop of an earlier
     * generation returns false from now on.
     */
    std::uint64_t Open(std::size_t limit);
    /* The limit of the loaded configuration (messages already queued stay). */
    void SetLimit(std::size_t limit);
    /* Ends the current generation and wakes the processing thread. */
    void Close();

    /* Ring slots kept after a burst has drained; beyond them the ring shrinks. */
    static constexpr std::size_t kKeptSlots = 1024;
    /* A topic or payload buffer above this size is not kept in a free slot. */
    static constexpr std::size_t kKeptBufferCapacity = 16 * 1024;

    /* Queues a copy of the message; false when the queue is closed. */
    bool Push(const struct mosquitto_message &message);
    /*
     * Waits for the next message of this generation and swaps it into `out`
     * (whose earlier buffers go back to the ring); false once the
     * generation has ended. `idle` is called (without the queue's lock) each
     * time the queue has run empty after a message was taken.
     */
    template <class Idle> bool Pop(std::uint64_t generation, QueuedMessage &out, Idle idle);

    /* Whether further messages are waiting behind the one being processed. */
    bool MoreWaiting() const;
    std::size_t Waiting() const;

private:
    bool WaitNext(std::uint64_t generation, QueuedMessage &out, bool &ranEmpty);
    QueuedMessage &At(std::size_t index) { return slots_[(head_ + index) % slots_.size()]; }
    void DropFront();
    bool DropOldestData();
    void Grow();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<QueuedMessage> slots_; // a ring: count_ messages from head_
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t limit_ = kDefaultLimit;
    std::uint64_t generation_ = 0;
    bool open_ = false;
    bool tookSinceEmpty_ = false;
};

template <class Idle> bool MessageQueue::Pop(std::uint64_t generation, QueuedMessage &out, Idle idle) {
    for (;;) {
        bool ranEmpty = false;
        if (WaitNext(generation, out, ranEmpty)) {
            return true;
        }
        if (!ranEmpty) {
            return false; // the generation ended
        }
        idle();
    }
}

} // namespace mqtthal

#endif /* MESSAGE_QUEUE_H */
