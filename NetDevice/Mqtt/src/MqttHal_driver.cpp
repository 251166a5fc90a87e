// The driver's running state: start and stop of its threads, their bounded
// end when the process exits or the library is unloaded without a stop, and
// the exported globals that show that state, and what a forked child keeps of
// it (nothing).
#include "MqttHal_driver.h"

#include <mosquitto.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "SensorNetwork_APIex.h"
#include "after_fork.h"
#include "driver_environment.h"
#include "driver_status.h"
#include "library_lifetime.h"
#include "log_control.h"
#include "name_lookup.h"
#include "text_util.h"

// What the driver context shows of itself; MirrorExportedState writes them.
extern "C" {
struct mosquitto *g_mosq = nullptr;
handler_context_t g_CheckNodeListContex = {};
pthread_t g_tid = 0;
char g_sessionID[34] = {};
int g_pubResp = 0;
}

namespace mqtthal {

namespace {

// Every wait of the threads ends on a stop within about 100 ms (the session's
// network loop polls that often); this leaves room for a host callback that
// is still running when the stop comes. It bounds the whole stop.
constexpr auto kStopBound = std::chrono::milliseconds(1500);
// How long a start waits for the processing thread of a session that ended
// by itself; beyond it the start is deferred to that thread's end.
constexpr auto kStartWait = std::chrono::milliseconds(50);

std::atomic<DriverContext *> g_instance{nullptr};
std::mutex g_instanceMutex; // trivially destructible: usable during static destruction

// Stops the driver when the library is unloaded, or the process exits,
// without SN_Uninitialize: no driver thread may run on in unmapped code, and
// none may keep a process that called exit from ending.
struct UnloadGuard {
    UnloadGuard() = default;
    UnloadGuard(const UnloadGuard &) = delete;
    UnloadGuard &operator=(const UnloadGuard &) = delete;
    ~UnloadGuard() {
        const bool exiting = !sn::lifetime::Unloading();
        DriverContext::Unload();
        if (!exiting) {
            ReleaseClientLibrary();
        }
    }
};
UnloadGuard g_unloadGuard;

// The parent's context a forked child left behind, kept reachable so that a
// leak checker does not report what is left on purpose.
DriverContext *g_leftByParent = nullptr;

void ForgetParentInChild() {
    DriverContext::ForgetParent();
}

// Runs in every forked child of a process that loaded the driver, before
// fork returns there. The C library drops the handler when the library is
// unloaded.
struct ForkHandler {
    ForkHandler() { (void)pthread_atfork(nullptr, nullptr, &ForgetParentInChild); }
    ForkHandler(const ForkHandler &) = delete;
    ForkHandler &operator=(const ForkHandler &) = delete;
};
ForkHandler g_forkHandler;

void WakeReplyWaiter(ReplyWait &reply) {
    {
        sn::MutexLock lock(reply.mutex);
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

DriverContext::DriverContext()
    : session_(alive_, [this] { SessionThreadEnded(); }), monitor_(alive_, [this] { MirrorExportedState(); }),
      processor_(alive_, [this] { SessionThreadEnded(); }) {}

void DriverContext::SessionThreadEnded() {
    MirrorExportedState();
    bool startNow = false;
    {
        sn::MutexLock lock(mutex_);
        startNow = pendingStart_ && session_.Ended() && processor_.Ended();
    }
    if (startNow) {
        StartDeferredSession();
    }
}

void DriverContext::StartSession() {
    std::lock_guard life(lifecycle_);
    {
        sn::MutexLock lock(mutex_);
        if (session_.Running() || pendingStart_) {
            return; // running, or starting once its predecessor has ended
        }
    }
    // A session that ended by itself (message limit) left its processing
    // thread waiting for more: end it. Inside the host's callback it may
    // take long; then it starts the new session itself when it leaves.
    if (processor_.Running()) {
        StopProcessor();
        processor_.Finish(std::chrono::steady_clock::now() + kStartWait);
    }
    {
        sn::MutexLock lock(mutex_);
        if (!session_.Ended() || !processor_.Ended()) {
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
            sn::MutexLock lock(mutex_);
            if (!pendingStart_) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        sn::MutexLock lock(mutex_);
        if (!pendingStart_ || !session_.Ended() || !processor_.Ended()) {
            return; // a stop cancelled it, or the other thread starts it
        }
        pendingStart_ = false;
    }
    sn::Log(sn::Level::Normal, "[%s][%s] the previous session has ended; the new session starts\n", kModule,
            "MqttHal_Proc");
    StartSessionThreads();
}

bool DriverContext::StartSessionThreads() {
    startedBy_.store(getpid());
    if (session_.Finish(std::chrono::steady_clock::now())) {
        // The last session ended by itself (failed set-up, message limit):
        // its configuration goes before the new one loads.
        ReleaseSessionConfig();
    }
    sn::status::Reset(); // a new run counts afresh
    sn::status::SetState(sn::status::State::WaitingForCallback);
    queueGeneration.store(queue.Open(MessageQueue::kDefaultLimit));
    if (!processor_.Start(&ProcessorThreadBody)) {
        sn::status::SetState(sn::status::State::Stopped);
        return false;
    }
    if (!session_.Start(&SessionThreadBody)) {
        StopProcessor();
        sn::status::SetState(sn::status::State::Stopped);
        return false;
    }
    MirrorExportedState();
    sn::Log(sn::Level::Normal, "%s: thread id(%d)\n", "MqttHal_Proc",
            static_cast<int>(static_cast<std::uint32_t>(session_.Handle())));
    return true;
}

bool DriverContext::StartMonitor() {
    std::lock_guard life(lifecycle_);
    startedBy_.store(getpid());
    if (monitor_.Running()) {
        return true;
    }
    const bool started = monitor_.Start(&MonitorThreadBody);
    MirrorExportedState();
    return started;
}

void DriverContext::StopProcessor() {
    processor_.RequestStop();
    queue.Close(); // wakes it; what was still queued goes with the session
}

void DriverContext::RequestStopAll() {
    {
        sn::MutexLock lock(mutex_);
        pendingStart_ = false;
    }
    monitor_.RequestStop();
    session_.RequestStop();
    StopProcessor();
    WakeReplyWaiter(reply);
    MirrorExportedState();
}

bool DriverContext::Finish(std::chrono::steady_clock::time_point deadline) {
    bool allEnded = true;
    for (WorkerThread *t : {&session_, &monitor_, &processor_}) {
        allEnded = t->Finish(deadline) && allEnded;
    }
    return allEnded;
}

void DriverContext::LeaveBehind() {
    for (WorkerThread *t : {&session_, &monitor_, &processor_}) {
        if (!t->Ended()) {
            t->LeaveBehind();
        }
    }
}

void DriverContext::JoinAll() {
    for (WorkerThread *t : {&session_, &monitor_, &processor_}) {
        t->Join();
    }
}

void DriverContext::ReleaseSession(std::chrono::steady_clock::time_point deadline) {
    if (!session_.Ended() || !processor_.Ended()) {
        return; // the next start clears both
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
    if (!Finish(deadline)) {
        if (!sn::AnyThreadInHostCallback()) {
            // No thread is inside the host's callback: the thread left is the session's, inside a
            // call of the client library that takes no deadline (the DNS service look-up of -S).
            sn::Log(sn::Level::Normal,
                    "[%s][%s] the session thread is still inside a blocking call of the client library (a "
                    "DNS service look-up); it ends when that call returns\n",
                    kModule, "vozUzozOra_Uninit");
        } else {
            sn::Log(sn::Level::Normal,
                    "[%s][%s] a driver thread is still inside the host callback; it ends when the callback "
                    "returns\n",
                    kModule, "vozUzozOra_Uninit");
        }
        LeaveBehind();
    }
    sn::status::SetState(sn::status::State::Stopped);
    ReleaseSession(deadline);
    ResetPublishState(); // also brings the exported views up to date
}

void DriverContext::StopMonitor() {
    monitor_.RequestStop();
    MirrorExportedState();
    if (OnDriverThread()) {
        // From the monitor's own report, or from any report (the caller holds
        // the registry lock the monitor may wait for): it ends after its
        // cycle, and the next start or stop joins it.
        return;
    }
    std::lock_guard life(lifecycle_);
    if (!monitor_.Finish(std::chrono::steady_clock::now() + kStopBound)) {
        monitor_.LeaveBehind();
    }
}

bool DriverContext::OnDriverThread() const {
    return session_.OnThread() || monitor_.OnThread() || processor_.OnThread() || sn::InHostCallback();
}

bool DriverContext::SessionRunning() const {
    sn::MutexLock lock(mutex_);
    return session_.Running() || pendingStart_;
}

void DriverContext::SetGatewayMac(std::string mac) {
    sn::MutexLock lock(mutex_);
    gatewayMac_ = std::move(mac);
}

std::string DriverContext::GatewayMac() const {
    sn::MutexLock lock(mutex_);
    return gatewayMac_;
}

void DriverContext::ShowClient(struct mosquitto *client) {
    {
        sn::WriterLock lock(clientMutex_);
        client_.store(client, std::memory_order_relaxed);
    }
    MirrorExportedState();
}

namespace {

// Writes a view only when its value changes: code that reads the views
// (tools, tests) reads them without the driver's locks, and a rewrite of an
// unchanged value would race with those reads for nothing.
template <class T> void Show(T &view, const T &value) {
    if (view != value) {
        view = value;
    }
}

} // namespace

void DriverContext::MirrorExportedState() {
    sn::MutexLock replyLock(reply.mutex);
    MirrorExportedStateLocked(reply);
}

// `reply` is the instance's own: the form lets the lock annotations see the
// caller's hold of its lock.
void DriverContext::MirrorExportedStateLocked(ReplyWait &reply) {
    DriverContext &ctx = Get();
    sn::MutexLock lock(ctx.mirror_);
    Show(g_tid, ctx.session_.Running() ? ctx.session_.Handle() : pthread_t{});
    const bool monitoring = ctx.monitor_.Running();
    Show(g_CheckNodeListContex.threadHandler,
         monitoring ? reinterpret_cast<void *>(ctx.monitor_.Handle()) : nullptr);
    if (g_CheckNodeListContex.isThreadRunning.load() != monitoring) {
        g_CheckNodeListContex.isThreadRunning.store(monitoring);
    }
    Show(g_mosq, ctx.client_.load(std::memory_order_relaxed));
    if (sn::FieldText(g_sessionID, sizeof g_sessionID) != reply.lastSessionId) {
        std::memset(g_sessionID, 0, sizeof g_sessionID);
        sn::CopyText(g_sessionID, reply.lastSessionId);
    }
    Show(g_pubResp, reply.lastStatus);
}

void DriverContext::ForgetParent() {
    sn::after_fork::MakeNew(g_instanceMutex);
    DriverContext *ctx = g_instance.load(std::memory_order_relaxed);
    if (ctx != nullptr) {
        // The child's copy of the parent's connection: closed, so that it
        // does not keep the connection open after the parent has closed it.
        // A close of a copy sends nothing. The client is shown only while its
        // socket is the connection's; the child has one thread, no lock is
        // needed (and the parent's holders of the client lock are gone).
        struct mosquitto *client = ctx->client_.load(std::memory_order_relaxed);
        if (client != nullptr) {
            const int fd = mosquitto_socket(client);
            if (fd >= 0) {
                (void)close(fd);
            }
        }
        g_leftByParent = ctx;
        g_instance.store(nullptr, std::memory_order_release);
    }
    SessionForgetParent();
    RegistryForgetParent();
    g_doUpdateInterface = false;
    sn::status::ForgetParent();
    sn::env::ForgetParent();
    sn::lookup::ForgetParent();
    sn::HostInterfaceForgetParent();
    // The views show the child's state: nothing runs.
    g_tid = pthread_t{};
    g_mosq = nullptr;
    g_CheckNodeListContex.threadHandler = nullptr;
    g_CheckNodeListContex.isThreadRunning.store(false);
    std::memset(g_sessionID, 0, sizeof g_sessionID);
    g_pubResp = 0;
}

void DriverContext::Unload() {
    DriverContext *ctx = g_instance.load(std::memory_order_acquire);
    if (ctx == nullptr) {
        return;
    }
    const pid_t startedBy = ctx->startedBy_.load();
    if (startedBy != 0 && startedBy != getpid()) {
        // The parent's context in a forked child (only when the fork handler
        // could not be registered): the parent's threads are not here, and
        // its locks may have been copied held. Nothing of the driver runs at
        // its exit.
        return;
    }
    const bool exiting = !sn::lifetime::Unloading();
    try {
        if (ctx->OnDriverThread()) {
            // exit() from inside the host's callback: the caller cannot be
            // joined. Stop the other threads and let the process end; the
            // context stays, since the caller still runs on it.
            ctx->RequestStopAll();
            std::lock_guard life(ctx->lifecycle_);
            ctx->Finish(std::chrono::steady_clock::now() + kStopBound);
            return;
        }
        std::lock_guard life(ctx->lifecycle_);
        const auto deadline = std::chrono::steady_clock::now() + kStopBound;
        ctx->RequestStopAll();
        if (!ctx->Finish(deadline)) {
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
        ResetPublishState(); // also brings the exported views up to date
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
