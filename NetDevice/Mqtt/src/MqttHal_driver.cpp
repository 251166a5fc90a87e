// The driver's running state: start and stop of its two threads, and their
// bounded end when the process exits or the library is unloaded without a
// stop.
#include "MqttHal_driver.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <system_error>
#include <vector>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "SensorNetwork_APIex.h"
#include "driver_status.h"
#include "log_control.h"

namespace mqtthal {

namespace {

constexpr const char *kModule = "MqttHal";
// Every wait of the threads ends on a stop within about 100 ms (the session's
// network loop polls that often); this leaves room for a host callback that
// is still running when the stop comes.
constexpr auto kStopBound = std::chrono::milliseconds(1500);

std::atomic<DriverContext *> g_instance{nullptr};
std::mutex g_instanceMutex; // trivially destructible: usable during static destruction

// Stops the driver when the library is unloaded, or the process exits,
// without SN_Uninitialize: no driver thread may run on in unmapped code, and
// none may keep a process that called exit from ending.
struct UnloadGuard {
    UnloadGuard() = default;
    UnloadGuard(const UnloadGuard &) = delete;
    UnloadGuard &operator=(const UnloadGuard &) = delete;
    ~UnloadGuard() { DriverContext::Unload(); }
};
UnloadGuard g_unloadGuard;

void WakeReplyWaiter(ReplyWait &reply) {
    {
        std::lock_guard lock(reply.mutex);
        ++reply.stopGeneration;
    }
    reply.cv.notify_all();
}

} // namespace

DriverContext &DriverContext::Get() {
    DriverContext *ctx = g_instance.load(std::memory_order_acquire);
    if (ctx != nullptr) {
        return *ctx;
    }
    std::lock_guard lock(g_instanceMutex);
    ctx = g_instance.load(std::memory_order_relaxed);
    if (ctx == nullptr) {
        ctx = new DriverContext();
        g_instance.store(ctx, std::memory_order_release);
    }
    return *ctx;
}

// Starts the worker's thread for its current run. The slot's earlier thread
// has ended (it is joined here) or was left running by a stop (detached).
bool DriverContext::StartThread(Worker which, void (*body)(std::uint64_t)) {
    Thread &t = Of(which);
    if (t.thread.joinable()) {
        t.thread.join();
    }
    std::uint64_t run = 0;
    {
        std::lock_guard lock(mutex_);
        run = t.run;
        t.startedRun = run;
        t.ended = false;
    }
    alive_.fetch_add(1);
    try {
        t.thread = std::thread([this, which, run, body] {
            Of(which).id.store(std::this_thread::get_id());
            try {
                body(run);
            } catch (...) {
            }
            {
                std::lock_guard lock(mutex_);
                // A thread left behind by a stop no longer owns the slot once
                // a newer one was started in it.
                if (Of(which).startedRun == run) {
                    Of(which).id.store(std::thread::id{});
                    Of(which).ended = true;
                }
                cv_.notify_all();
            }
            alive_.fetch_sub(1); // the thread's last touch of the context
        });
    } catch (const std::system_error &) {
        alive_.fetch_sub(1);
        std::lock_guard lock(mutex_);
        t.ended = true;
        return false;
    }
    return true;
}

bool DriverContext::StartSession() {
    std::lock_guard life(lifecycle_);
    {
        std::lock_guard lock(mutex_);
        if (!session_.ended) {
            if (!session_.thread.joinable()) {
                // Left behind by a stop while it was inside the host's callback.
                sn::Log(sn::Level::Normal,
                        "[%s][%s] the previous session has not ended yet (inside the host callback); "
                        "no new session\n",
                        kModule, "MqttHal_Proc");
            }
            return false;
        }
    }
    if (session_.thread.joinable()) {
        // The last session ended by itself (failed set-up, message limit): start afresh.
        session_.thread.join();
        ReleaseSessionConfig();
    }
    sn::status::Reset(); // a new run counts afresh
    sn::status::SetState(sn::status::State::WaitingForCallback);
    if (processor_.thread.joinable()) {
        // A session that ended by itself (message limit) left its processing
        // thread waiting for more: end it, unless it is inside the host's
        // callback, where a second one would call the host from two threads.
        RequestStop(Worker::Processor);
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, kStopBound, [&] { return processor_.ended; });
        if (!processor_.ended) {
            return false;
        }
        lock.unlock();
        processor_.thread.join();
    }
    {
        std::lock_guard lock(mutex_);
        if (!processor_.ended) {
            return false; // left behind by an earlier stop, still inside the callback
        }
    }
    queueGeneration.store(queue.Open(MessageQueue::kDefaultLimit));
    if (!StartThread(Worker::Processor, &ProcessorThreadBody)) {
        return false;
    }
    if (!StartThread(Worker::Session, &SessionThreadBody)) {
        RequestStop(Worker::Processor);
        return false;
    }
    g_tid = session_.thread.native_handle();
    sn::Log(sn::Level::Normal, "%s: thread id(%d)\n", "MqttHal_Proc",
            static_cast<int>(static_cast<std::uint32_t>(g_tid)));
    return true;
}

bool DriverContext::StartMonitor() {
    std::lock_guard life(lifecycle_);
    {
        std::unique_lock lock(mutex_);
        if (!monitor_.ended) {
            if (monitor_.run == monitor_.startedRun) {
                return true; // running
            }
            // Stopped from inside its own report and finishing its cycle:
            // give it a moment, then start the new one beside it if need be
            // (the old one ends on its own; it reports nothing more).
            cv_.wait_for(lock, kStopBound, [&] { return monitor_.ended; });
            if (!monitor_.ended && monitor_.thread.joinable()) {
                monitor_.thread.detach();
            }
        }
    }
    g_CheckNodeListContex.isThreadRunning.store(true);
    if (!StartThread(Worker::Monitor, &MonitorThreadBody)) {
        g_CheckNodeListContex.isThreadRunning.store(false);
        g_CheckNodeListContex.threadHandler = nullptr;
        return false;
    }
    g_CheckNodeListContex.threadHandler = reinterpret_cast<void *>(monitor_.thread.native_handle());
    return true;
}

void DriverContext::RequestStop(Worker which) {
    if (which == Worker::Monitor) {
        g_CheckNodeListContex.isThreadRunning.store(false);
        g_CheckNodeListContex.threadHandler = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        ++Of(which).run;
    }
    cv_.notify_all();
    if (which == Worker::Processor) {
        queue.Close(); // wakes it; what was still queued is dropped with the session
    }
}

bool DriverContext::Reap(std::chrono::steady_clock::time_point deadline) {
    const std::thread::id self = std::this_thread::get_id();
    std::vector<std::thread> finished;
    bool allEnded = true;
    {
        std::unique_lock lock(mutex_);
        auto done = [&](const Thread &t) { return t.ended || t.id.load() == self; };
        cv_.wait_until(lock, deadline, [&] { return done(session_) && done(monitor_) && done(processor_); });
        for (Thread *t : {&session_, &monitor_, &processor_}) {
            if (t->ended) {
                if (t->thread.joinable()) {
                    finished.push_back(std::move(t->thread));
                }
            } else {
                // Inside the host's callback, or the caller itself: it ends on
                // its own once it sees its run is over.
                allEnded = false;
                if (t->thread.joinable()) {
                    t->thread.detach();
                }
            }
        }
    }
    for (std::thread &t : finished) {
        t.join();
    }
    return allEnded;
}

void DriverContext::Stop() {
    std::lock_guard life(lifecycle_);
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    RequestStop(Worker::Monitor);
    RequestStop(Worker::Session);
    RequestStop(Worker::Processor);
    WakeReplyWaiter(reply);
    bool sessionEnded = false;
    if (!Reap(deadline)) {
        sn::Log(sn::Level::Normal,
                "[%s][%s] a driver thread is still inside the host callback; it ends when the callback "
                "returns\n",
                kModule, "vozUzozOra_Uninit");
    }
    {
        std::lock_guard lock(mutex_);
        sessionEnded = session_.ended && processor_.ended;
    }
    if (sessionEnded) {
        // Only host threads use the registry now. One of them may be inside
        // the callback of a thread left behind: never wait on it for long,
        // the next start clears the registry anyway.
        struct timespec until {};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        if (pthread_mutex_timedlock(&g_NodeListMutex, &until) == 0) {
            RegistryClear();
            g_doUpdateInterface = false;
            pthread_mutex_unlock(&g_NodeListMutex);
        }
        ReleaseSessionConfig();
    }
    ResetPublishState();
    g_tid = 0;
}

void DriverContext::StopMonitor() {
    RequestStop(Worker::Monitor);
    if (OnDriverThread()) {
        // From the monitor's own report, or from any report (the caller holds
        // the registry lock the monitor may wait for): it ends after its
        // cycle, and the next start or stop joins it.
        return;
    }
    std::lock_guard life(lifecycle_);
    std::thread finished;
    {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, std::chrono::steady_clock::now() + kStopBound, [&] { return monitor_.ended; });
        if (monitor_.ended) {
            if (monitor_.thread.joinable()) {
                finished = std::move(monitor_.thread);
            }
        } else if (monitor_.thread.joinable()) {
            monitor_.thread.detach();
        }
    }
    if (finished.joinable()) {
        finished.join();
    }
}

bool DriverContext::OnDriverThread() const {
    const std::thread::id self = std::this_thread::get_id();
    return self == session_.id.load() || self == monitor_.id.load() || self == processor_.id.load() ||
           sn::InHostCallback();
}

bool DriverContext::ProcessorAlive() const {
    std::lock_guard lock(mutex_);
    return !processor_.ended;
}

bool DriverContext::Stopping(Worker which, std::uint64_t run) const {
    std::lock_guard lock(mutex_);
    return Of(which).run != run;
}

bool DriverContext::WaitForStop(Worker which, std::uint64_t run, std::chrono::steady_clock::duration delay) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, delay, [&] { return Of(which).run != run; });
}

std::uint64_t DriverContext::CurrentRun(Worker which) const {
    std::lock_guard lock(mutex_);
    return Of(which).run;
}

void DriverContext::Unload() {
    DriverContext *ctx = g_instance.load(std::memory_order_acquire);
    if (ctx == nullptr) {
        return;
    }
    try {
        if (ctx->OnDriverThread()) {
            // exit() from inside the host's callback: the caller cannot be
            // joined. Stop the other thread and let the process end; the
            // context stays, since the caller still runs on it.
            ctx->RequestStop(Worker::Monitor);
            ctx->RequestStop(Worker::Session);
            ctx->RequestStop(Worker::Processor);
            WakeReplyWaiter(ctx->reply);
            std::lock_guard life(ctx->lifecycle_);
            ctx->Reap(std::chrono::steady_clock::now() + kStopBound);
            return;
        }
        ctx->Stop();
        if (ctx->alive_.load() != 0) {
            return; // a thread left behind still uses it
        }
    } catch (...) {
        return;
    }
    g_instance.store(nullptr);
    delete ctx;
}

} // namespace mqtthal
