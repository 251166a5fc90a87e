// The driver's running state: start and stop of its threads, and their
// bounded end when the process exits or the library is unloaded without a
// stop.
#include "MqttHal_driver.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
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
// is still running when the stop comes. It bounds the whole stop.
constexpr auto kStopBound = std::chrono::milliseconds(1500);
// How long a start waits for the processing thread of a session that ended
// by itself; beyond it the start is deferred to that thread's end.
constexpr auto kStartWait = std::chrono::milliseconds(50);

std::atomic<DriverContext *> g_instance{nullptr};
std::mutex g_instanceMutex; // trivially destructible: usable during static destruction

// Tells an unload from the process's exit. The C library runs a library's
// ELF destructors and its C++ static destructors in opposite orders in the
// two cases: dlclose runs this function before the unload guard below, exit
// runs it after. So the guard sees the flag set only when the library goes
// away while the process goes on.
bool g_unloading = false;

__attribute__((destructor)) void MarkUnloading() {
    g_unloading = true;
}

bool ProcessExiting() {
    return !g_unloading;
}

// Keeps the library mapped for the rest of the process: a thread left
// behind still runs its code (the host's callback returns into it).
void PinLibrary() {
    static bool pinned = false;
    if (pinned) {
        return;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&PinLibrary), &info) != 0 && info.dli_fname != nullptr) {
        // The handle is never closed: that is the point.
        pinned = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    }
}

// Stops the driver when the library is unloaded, or the process exits,
// without SN_Uninitialize: no driver thread may run on in unmapped code, and
// none may keep a process that called exit from ending.
struct UnloadGuard {
    UnloadGuard() = default;
    UnloadGuard(const UnloadGuard &) = delete;
    UnloadGuard &operator=(const UnloadGuard &) = delete;
    ~UnloadGuard() {
        const bool exiting = ProcessExiting();
        DriverContext::Unload();
        if (!exiting) {
            ReleaseClientLibrary();
        }
    }
};
UnloadGuard g_unloadGuard;

void WakeReplyWaiter(ReplyWait &reply) {
    {
        std::lock_guard lock(reply.mutex);
        ++reply.stopGeneration;
    }
    reply.cv.notify_all();
}

// Joins a thread object that has ended or is ending; the calling thread's own
// object cannot be joined, so it is let go (with the library kept loaded,
// since it still has a few instructions of ours to run).
void Retire(std::thread &thread) {
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        PinLibrary();
    } else {
        thread.join();
    }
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
    startedBy_.store(getpid());
    Thread &t = Of(which);
    Retire(t.thread);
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
            ThreadEnded(which, run);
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

void DriverContext::ThreadEnded(Worker which, std::uint64_t run) {
    bool startNow = false;
    {
        std::lock_guard lock(mutex_);
        // A thread left behind by a stop no longer owns the slot once a newer
        // one was started in it.
        if (Of(which).startedRun == run) {
            Of(which).id.store(std::thread::id{});
            Of(which).ended = true;
        }
        startNow = pendingStart_ && session_.ended && processor_.ended;
        cv_.notify_all();
    }
    if (startNow) {
        try {
            StartDeferredSession();
        } catch (...) {
        }
    }
}

void DriverContext::StartSession() {
    std::lock_guard life(lifecycle_);
    {
        std::lock_guard lock(mutex_);
        if ((!session_.ended && session_.run == session_.startedRun) || pendingStart_) {
            return; // running, or starting once its predecessor has ended
        }
    }
    {
        // A session that ended by itself (message limit) left its processing
        // thread waiting for more: end it. Inside the host's callback it may
        // take long; then it starts the new session itself when it leaves.
        std::unique_lock lock(mutex_);
        if (!processor_.ended && processor_.run == processor_.startedRun) {
            lock.unlock();
            RequestStop(Worker::Processor);
            lock.lock();
            cv_.wait_for(lock, kStartWait, [&] { return processor_.ended; });
        }
        if (!session_.ended || !processor_.ended) {
            // Never two sessions at once: the new one would call the host from
            // a second thread and share the old one's client and configuration.
            pendingStart_ = true;
            sn::Log(sn::Level::Normal,
                    "[%s][%s] the previous session has not ended yet (inside the host callback); "
                    "the new session starts when it has\n",
                    kModule, "MqttHal_Proc");
            return;
        }
    }
    StartSessionThreads();
}

void DriverContext::StartDeferredSession() {
    // A stop holds lifecycle_ while it joins this thread: never block on it.
    // The stop cancels the pending start first, which ends this wait.
    std::unique_lock life(lifecycle_, std::defer_lock);
    while (!life.try_lock()) {
        {
            std::lock_guard lock(mutex_);
            if (!pendingStart_) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard lock(mutex_);
        if (!pendingStart_ || !session_.ended || !processor_.ended) {
            return; // a stop cancelled it, or the other thread starts it
        }
        pendingStart_ = false;
    }
    sn::Log(sn::Level::Normal, "[%s][%s] the previous session has ended; the new session starts\n", kModule,
            "MqttHal_Proc");
    StartSessionThreads();
}

bool DriverContext::StartSessionThreads() {
    if (session_.thread.joinable()) {
        // The last session ended by itself (failed set-up, message limit): start afresh.
        Retire(session_.thread);
        ReleaseSessionConfig();
    }
    Retire(processor_.thread);
    sn::status::Reset(); // a new run counts afresh
    sn::status::SetState(sn::status::State::WaitingForCallback);
    queueGeneration.store(queue.Open(MessageQueue::kDefaultLimit));
    if (!StartThread(Worker::Processor, &ProcessorThreadBody)) {
        sn::status::SetState(sn::status::State::Stopped);
        return false;
    }
    if (!StartThread(Worker::Session, &SessionThreadBody)) {
        RequestStop(Worker::Processor);
        sn::status::SetState(sn::status::State::Stopped);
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
        std::lock_guard lock(mutex_);
        if (!monitor_.ended) {
            if (monitor_.run == monitor_.startedRun) {
                return true; // running
            }
            // Stopped from inside its own report and finishing its cycle: the
            // new one starts beside it (the old one reports nothing more).
            if (monitor_.thread.joinable()) {
                monitor_.thread.detach();
                PinLibrary();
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

void DriverContext::RequestStopAll() {
    {
        std::lock_guard lock(mutex_);
        pendingStart_ = false;
    }
    RequestStop(Worker::Monitor);
    RequestStop(Worker::Session);
    RequestStop(Worker::Processor);
    WakeReplyWaiter(reply);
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
                allEnded = false; // inside the host's callback, or the caller itself
            }
        }
    }
    for (std::thread &t : finished) {
        t.join();
    }
    return allEnded;
}

void DriverContext::LeaveBehind() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    for (Thread *t : {&session_, &monitor_, &processor_}) {
        if (!t->ended && t->thread.joinable() && t->thread.get_id() != self) {
            t->thread.detach();
        }
    }
    PinLibrary();
}

void DriverContext::JoinAll() {
    for (Thread *t : {&session_, &monitor_, &processor_}) {
        Retire(t->thread);
    }
}

void DriverContext::ReleaseSession(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lock(mutex_);
        if (!session_.ended || !processor_.ended) {
            return; // the next start clears both
        }
    }
    // Only host threads use the registry now. One of them may be inside the
    // callback of a thread left behind: never wait on it beyond the stop's
    // bound, the next start clears the registry anyway.
    const auto left = deadline - std::chrono::steady_clock::now();
    struct timespec until {};
    clock_gettime(CLOCK_REALTIME, &until);
    const long long ns =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()) +
        until.tv_nsec;
    until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    until.tv_nsec = static_cast<long>(ns % 1000000000LL);
    if (pthread_mutex_timedlock(&g_NodeListMutex, &until) == 0) {
        RegistryClear();
        g_doUpdateInterface = false;
        pthread_mutex_unlock(&g_NodeListMutex);
    }
    ReleaseSessionConfig();
}

void DriverContext::Stop() {
    std::lock_guard life(lifecycle_);
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    RequestStopAll();
    if (!Reap(deadline)) {
        sn::Log(sn::Level::Normal,
                "[%s][%s] a driver thread is still inside the host callback; it ends when the callback "
                "returns\n",
                kModule, "vozUzozOra_Uninit");
        LeaveBehind();
    }
    sn::status::SetState(sn::status::State::Stopped);
    ReleaseSession(deadline);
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
            PinLibrary();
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

bool DriverContext::SessionRunning() const {
    std::lock_guard lock(mutex_);
    return (!session_.ended && session_.run == session_.startedRun) || pendingStart_;
}

void DriverContext::SetGatewayMac(std::string mac) {
    std::lock_guard lock(mutex_);
    gatewayMac_ = std::move(mac);
}

std::string DriverContext::GatewayMac() const {
    std::lock_guard lock(mutex_);
    return gatewayMac_;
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
    const pid_t startedBy = ctx->startedBy_.load();
    if (startedBy != 0 && startedBy != getpid()) {
        // A forked child: the parent's threads are not here, and its locks may
        // have been copied held. Nothing of the driver runs at its exit.
        return;
    }
    const bool exiting = ProcessExiting();
    try {
        if (ctx->OnDriverThread()) {
            // exit() from inside the host's callback: the caller cannot be
            // joined. Stop the other threads and let the process end; the
            // context stays, since the caller still runs on it.
            ctx->RequestStopAll();
            std::lock_guard life(ctx->lifecycle_);
            ctx->Reap(std::chrono::steady_clock::now() + kStopBound);
            return;
        }
        std::lock_guard life(ctx->lifecycle_);
        const auto deadline = std::chrono::steady_clock::now() + kStopBound;
        ctx->RequestStopAll();
        if (!ctx->Reap(deadline)) {
            if (exiting) {
                return; // the threads end with the process
            }
            // The library is about to be unmapped: the thread inside the
            // host's callback must leave our code first, however long it takes.
            sn::Log(sn::Level::Normal,
                    "[%s][%s] a driver thread is still inside the host callback; the library is unloaded "
                    "when it returns\n",
                    kModule, "vozUzozOra_Uninit");
            ctx->JoinAll();
        }
        if (exiting) {
            // Nothing is freed at exit: another host thread may still be
            // inside a call that uses the context or the registry.
            return;
        }
        ctx->ReleaseSession(std::chrono::steady_clock::now() + kStopBound);
        ResetPublishState();
        g_tid = 0;
        if (ctx->alive_.load() != 0) {
            return;
        }
    } catch (...) {
        return;
    }
    g_instance.store(nullptr);
    delete ctx;
}

} // namespace mqtthal
