/*
 * The queue between the session's network thread and the processing thread.
 * The network thread only reads the socket, answers waiting commands and
 * queues every other device message here; the processing thread takes them
 * in arrival order. A command's reply therefore never waits behind data, and
 * the driver keeps reading (and acknowledging) at the broker's pace while a
 * burst is processed. A reply is never queued (the network thread handles it
 * at once), so an "agentactionreq" here is an info spec.
 *
 * The queue is bounded twice: in messages (--max-queued-messages) and in the
 * bytes of their topics and payloads (--max-queued-bytes). When a message
 * would take it over either bound, messages make room by the drop class of
 * their kind (the kinds' table in message_kind.h gives each kind its class
 * and the reason), the lowest class first: data, then routine, then registry;
 * and within a class the oldest first. The incoming message is a candidate
 * too, as the newest of its class: it is dropped itself when every queued
 * message is of a higher class, or when even dropping every queued message
 * of its class and below would not make room (then nothing else is dropped;
 * a message larger than the byte bound by itself is always dropped). So a
 * flood of one kind pushes out only its own kind and those below it. Every
 * drop is counted by kind in the status call. Not exported from the library.
 *
 * Each class has its own ring of slots, and each message an arrival number:
 * Pop takes the smallest number among the rings' oldest messages, so the
 * order of arrival is kept across classes, and a drop takes the oldest of
 * the lowest non-empty ring. Either costs O(1) under the lock (amortised: a
 * large message may drop several, each of which was pushed once).
 *
 * Slots keep their texts' buffers: Push copies into a free slot's buffers and
 * Pop swaps a slot with the caller's item, so in steady flow a message costs
 * no allocation on either thread. This matters beyond speed: a buffer
 * allocated on the network thread and freed on the processing thread, once
 * per message, makes the C library's allocator spread over growing
 * per-thread arenas (resident memory rose by about a byte per message over
 * millions of messages while the bytes in use stayed flat). What is kept is
 * bounded as well, so that the bound in bytes holds for memory and not only
 * for the count: a queued text's buffer is at most twice its size or
 * kReuseFloor bytes (a larger free buffer is not reused for a small message:
 * it is replaced, on the network thread), the free slots keep at most
 * kKeptBytes (or the byte bound, if lower) of buffers, a buffer above
 * kKeptBufferCapacity is never kept, and a ring that runs empty shrinks to
 * kKeptSlots slots.
 *
 * When a ring has shrunk and the queue has run empty, the processing thread
 * asks the C library to hand the free memory of the process back
 * (malloc_trim), at most once per kTrimInterval; a later burst's trim waits
 * for the next time the queue runs empty after that. Measured over ten
 * bursts of 100,000 messages one after the other (a copy of this queue, a
 * thread pushing and one popping): without a trim resident memory stays at
 * the bursts' high-water mark, 65 MB, and does not creep further; with a
 * trim after every burst it falls back to 14 to 28 MB. A trim holds the
 * allocator's locks, every thread's (the host's too), for milliseconds:
 * hence the interval.
 */
#ifndef MESSAGE_QUEUE_H
#define MESSAGE_QUEUE_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "device_policy.h"
#include "message_kind.h"
#include "thread_annotations.h"

struct mosquitto_message;

namespace mqtthal {

/* One device message as the processing thread receives it. */
struct QueuedMessage {
    std::string topic;
    std::string payload;
    int mid = 0;
    int qos = 0;
    bool retain = false;
    sn::kind::Kind kind = sn::kind::Kind::Other; // the kind its topic names
    std::uint64_t arrival = 0;                   // its place in the order of arrival
};

class MessageQueue {
public:
    static constexpr std::size_t kDefaultLimit = sn::policy::kDefaultMaxQueuedMessages;
    static constexpr std::size_t kDefaultByteLimit = sn::policy::kDefaultMaxQueuedBytes;

    /*
     * A new run: empty, open, and a new generation. Pop of an earlier
     * generation returns false from now on.
     */
    std::uint64_t Open(std::size_t limit, std::size_t byteLimit = kDefaultByteLimit);
    /*
     * The bounds of the loaded configuration. Messages already queued stay;
     * the next Push makes room under the new bounds.
     */
    void SetLimits(const sn::policy::Settings &settings);
    /* Ends the current generation and wakes the processing thread. */
    void Close();

    /* Ring slots kept after a ring has run empty; beyond them the ring shrinks. */
    static constexpr std::size_t kKeptSlots = 1024;
    /* A topic or payload buffer above this size is not kept in a free slot. */
    static constexpr std::size_t kKeptBufferCapacity = 16 * 1024;
    /* Buffers kept in free slots for reuse, in bytes at most (and never more than the byte bound). */
    static constexpr std::size_t kKeptBytes = 4 * 1024 * 1024;
    /* A free buffer up to this size, or up to twice the text, is reused for it. */
    static constexpr std::size_t kReuseFloor = 256;
    /* The allocator is asked to hand free memory back at most this often (WaitNext). */
    static constexpr std::chrono::seconds kTrimInterval{60};

    /*
     * Queues a copy of the message, or counts it as dropped when there is no
     * room for it (file comment); false only when the queue is closed.
     */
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
    /* The topic and payload bytes of the messages waiting. */
    std::size_t WaitingBytes() const;

private:
    static constexpr std::size_t kClasses = 3;

    // One class's messages: a ring of `count` messages from `head`.
    struct Ring {
        std::vector<QueuedMessage> slots;
        std::size_t head = 0;
        std::size_t count = 0;
        std::size_t bytes = 0; // topic and payload bytes of its messages
        QueuedMessage &At(std::size_t index) { return slots[(head + index) % slots.size()]; }
    };
    // Rings' slot vectors to free after the lock is let go.
    using Released = std::array<std::vector<QueuedMessage>, kClasses>;

    bool WaitNext(std::uint64_t generation, QueuedMessage &out, bool &ranEmpty);
    // Whether a message of `bytes` bytes would go over a limit.
    bool Full(std::size_t bytes) const REQUIRES(mutex_);
    // Drops what must go for a message of this class and size; false when it must go itself.
    bool MakeRoom(sn::kind::DropClass incoming, std::size_t bytes, Released &released) REQUIRES(mutex_);
    // The ring's oldest slot, whose message of `bytes` bytes was taken or dropped, becomes free.
    void Retire(Ring &ring, std::size_t bytes, Released &released) REQUIRES(mutex_);
    void Grow(Ring &ring) REQUIRES(mutex_);
    // An empty ring back to kKeptSlots slots; the rest go to `released`.
    void Shrink(Ring &ring, std::vector<QueuedMessage> &released) REQUIRES(mutex_);
    // A slot that has just become free keeps its buffers within the bounds of the file comment.
    void KeepBuffers(QueuedMessage &slot) REQUIRES(mutex_);
    // A free slot about to hold texts of these sizes: its buffers leave the kept ones.
    void ReuseBuffers(QueuedMessage &slot, std::size_t topicSize, std::size_t payloadSize) REQUIRES(mutex_);
    void ReleaseAll(Released &released) REQUIRES(mutex_);

    // Taken after the registry lock when both are held (a report that
    // counts the queue), never before it.
    mutable sn::Mutex mutex_;
    std::condition_variable cv_;
    std::array<Ring, kClasses> rings_ GUARDED_BY(mutex_);
    std::size_t count_ GUARDED_BY(mutex_) = 0;     // messages in all rings
    std::size_t bytes_ GUARDED_BY(mutex_) = 0;     // their topic and payload bytes
    std::size_t keptBytes_ GUARDED_BY(mutex_) = 0; // buffer bytes kept in free slots
    std::uint64_t nextArrival_ GUARDED_BY(mutex_) = 0;
    std::size_t limit_ GUARDED_BY(mutex_) = kDefaultLimit;
    std::size_t byteLimit_ GUARDED_BY(mutex_) = kDefaultByteLimit;
    std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
    bool open_ GUARDED_BY(mutex_) = false;
    bool tookSinceEmpty_ GUARDED_BY(mutex_) = false;
    bool trimPending_ GUARDED_BY(mutex_) = false; // a ring shrank since the last trim
    std::chrono::steady_clock::time_point lastTrim_ GUARDED_BY(mutex_){};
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
