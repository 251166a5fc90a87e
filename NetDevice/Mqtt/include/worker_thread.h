/*
 * One driver thread (the session, the processing and the monitor thread
 * each have one): its start, the stop signal that ends its waits, and a
 * bounded end.
 *
 * Every start begins a new run and every stop ends the current one; the
 * thread's body gets its run and asks Stopping(run) or WaitForStop(run, ...)
 * whether it is over. A stop that cannot wait for the thread (it is inside
 * the host's callback) leaves it behind: the thread ends by itself once it
 * sees its run is over, and the library stays mapped until then. A start
 * while a left-behind thread still runs begins a new thread beside it.
 */
#ifndef WORKER_THREAD_H
#define WORKER_THREAD_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <pthread.h>

#include <thread>

#include "thread_annotations.h"

namespace mqtthal {

class WorkerThread {
public:
    using Body = void (*)(std::uint64_t run);
    using Clock = std::chrono::steady_clock;

    /*
     * `alive` counts the threads that may still touch their owner (it is
     * raised before a thread starts and lowered as its very last step);
     * `ended` runs on the thread after it has marked itself ended.
     */
    WorkerThread(std::atomic<int> &alive, std::function<void()> ended);
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;
    ~WorkerThread() = default;

    /* Starts a new run on a new thread; false when no thread can be had. */
    bool Start(Body body);
    /* Ends the current run and wakes the thread's waits. */
    void RequestStop();

    /* Whether run is over; WaitForStop sleeps up to `delay`, then answers the same. */
    bool Stopping(std::uint64_t run) const;
    bool WaitForStop(std::uint64_t run, Clock::duration delay);
    /* The current run (what a thread started now would get). */
    std::uint64_t CurrentRun() const;

    /* A thread runs its current run: started and not stopped since. */
    bool Running() const;
    /* The slot's thread has ended, or there is none. */
    bool Ended() const;
    /* True on the slot's thread. */
    bool OnThread() const { return std::this_thread::get_id() == id_.load(); }
    /* The native handle of the thread last started. */
    pthread_t Handle() const { return handle_.load(); }

    /*
     * Waits until the slot's thread has ended or the deadline passes, and
     * joins it when it has. True when no thread is left in the slot; the
     * calling thread's own slot is never waited for.
     */
    bool Finish(Clock::time_point deadline);
    /* Leaves the slot's thread (one that did not end in time) to end by itself. */
    void LeaveBehind();
    /* Joins the slot's thread however long it takes (an unload that cannot leave it behind). */
    void Join();

private:
    // Whether the slot's thread object is the calling thread (running, or past its end).
    bool OwnsCallingThread() const;
    // The end of the thread: marks the slot unless a newer thread owns it.
    void Ended(std::uint64_t run);

    std::atomic<int> &alive_;
    std::function<void()> onEnded_;
    std::atomic<std::thread::id> id_{};
    std::atomic<pthread_t> handle_{};

    mutable sn::Mutex mutex_;
    std::condition_variable cv_;
    // The slot's thread object; touched only by host threads under the
    // owner's lifecycle lock, and by the calling thread of Finish.
    std::thread thread_;
    std::uint64_t run_ GUARDED_BY(mutex_) = 1;        // bumped by every stop
    std::uint64_t startedRun_ GUARDED_BY(mutex_) = 0; // the run of the thread that owns the slot
    bool ended_ GUARDED_BY(mutex_) = true;
};

} // namespace mqtthal

#endif /* WORKER_THREAD_H */
