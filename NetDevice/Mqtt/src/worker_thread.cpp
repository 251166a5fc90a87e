#include "worker_thread.h"

#include <system_error>
#include <utility>

#include "library_lifetime.h"

namespace mqtthal {

WorkerThread::WorkerThread(std::atomic<int> &alive, std::function<void()> ended)
    : alive_(alive), onEnded_(std::move(ended)) {}

bool WorkerThread::Start(Body body) {
    if (thread_.joinable()) {
        if (!OwnsCallingThread() && Ended()) {
            thread_.join();
        } else {
            // Started again from its own thread (inside its report), whose
            // object cannot be joined, or left running by a stop and not done
            // yet: the new thread starts beside it (the old one does nothing
            // more once it sees its run is over).
            LeaveBehind();
        }
    }
    std::uint64_t run = 0;
    {
        sn::MutexLock lock(mutex_);
        run = run_;
        startedRun_ = run;
        ended_ = false;
    }
    alive_.fetch_add(1);
    try {
        thread_ = std::thread([this, run, body] {
            id_.store(std::this_thread::get_id());
            try {
                body(run);
            } catch (...) {
            }
            Ended(run);
            alive_.fetch_sub(1); // the thread's last touch of its owner
        });
        handle_.store(thread_.native_handle());
    } catch (const std::system_error &) {
        alive_.fetch_sub(1);
        sn::MutexLock lock(mutex_);
        ended_ = true;
        return false;
    }
    return true;
}

void WorkerThread::Ended(std::uint64_t run) {
    {
        sn::MutexLock lock(mutex_);
        // A thread left behind by a stop no longer owns the slot once a newer
        // one was started in it.
        if (startedRun_ == run) {
            id_.store(std::thread::id{});
            ended_ = true;
        }
    }
    cv_.notify_all();
    if (onEnded_) {
        try {
            onEnded_();
        } catch (...) {
        }
    }
}

void WorkerThread::RequestStop() {
    {
        sn::MutexLock lock(mutex_);
        ++run_;
    }
    cv_.notify_all();
}

bool WorkerThread::Stopping(std::uint64_t run) const {
    sn::MutexLock lock(mutex_);
    return run_ != run;
}

bool WorkerThread::WaitForStop(std::uint64_t run, Clock::duration delay) {
    const auto deadline = Clock::now() + delay;
    sn::MutexLock lock(mutex_);
    while (run_ == run) {
        if (!lock.WaitUntil(cv_, deadline)) {
            return run_ != run;
        }
    }
    return true;
}

std::uint64_t WorkerThread::CurrentRun() const {
    sn::MutexLock lock(mutex_);
    return run_;
}

bool WorkerThread::Running() const {
    sn::MutexLock lock(mutex_);
    return !ended_ && run_ == startedRun_;
}

bool WorkerThread::Ended() const {
    sn::MutexLock lock(mutex_);
    return ended_;
}

bool WorkerThread::OwnsCallingThread() const {
    return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

bool WorkerThread::Finish(Clock::time_point deadline) {
    if (OnThread()) {
        return false; // still running its run: it cannot wait for itself
    }
    if (OwnsCallingThread()) {
        // Past its end, starting what comes next (a deferred session) as it
        // leaves: it cannot join itself, and has a few instructions of ours left.
        LeaveBehind();
        return true;
    }
    {
        sn::MutexLock lock(mutex_);
        while (!ended_) {
            if (!lock.WaitUntil(cv_, deadline)) {
                if (!ended_) {
                    return false;
                }
                break;
            }
        }
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    return true;
}

void WorkerThread::LeaveBehind() {
    if (thread_.joinable()) {
        thread_.detach();
    }
    sn::lifetime::PinLibrary();
}

void WorkerThread::Join() {
    if (thread_.joinable() && !OwnsCallingThread()) {
        thread_.join();
    }
}

} // namespace mqtthal
