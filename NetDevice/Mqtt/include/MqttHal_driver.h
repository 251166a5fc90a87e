/*
 * The driver's running state in one owner: the session, processing and
 * monitor threads, the stop signal that ends every wait of theirs, the MQTT
 * client as publishers may use it, and the command/reply state of set
 * commands. The globals of MqttHal.h (g_tid, g_mosq, g_CheckNodeListContex,
 * g_sessionID, g_pubResp) show this state to code and tools that read them:
 * MirrorExportedState writes them all, and nothing else assigns them.
 *
 * The one instance lives on the heap. When the process exits while the driver
 * runs, its threads are stopped within a bounded time and the instance is
 * never freed: a host thread may still be inside a call that uses it. When
 * the library is unloaded without a stop, the threads are stopped and
 * joined (a thread inside the host's callback is waited for, since the code
 * it returns to is about to go away) and the instance is freed. Not exported
 * from the library.
 *
 * Lock order (a lock may be taken while holding those before it, never the
 * other way round):
 *   lifecycle_ -> the registry lock (g_NodeListMutex) -> the queue's lock
 *   the registry lock -> the registry's view lock (g_registryView)
 *   lifecycle_ -> mutex_ -> a worker's lock
 *   lifecycle_ -> reply.mutex -> mirror_ -> a worker's lock
 *   a hub's command turn -> reply.mutex
 * The client lock is taken alone: inside the client library's callbacks its
 * own locks are held, and a publisher holds the client lock while it calls
 * into the library. The status and log locks are leaves. So is the
 * registry's view lock: nothing is taken and no host callback is made while
 * it is held, and host gets and the look-ups of host sets take it without the
 * registry lock, so that they never wait for a callback in progress
 * (MqttHal_detail.h).
 */
#ifndef MQTTHAL_DRIVER_H
#define MQTTHAL_DRIVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>

#include "config_reload.h"
#include "message_queue.h"
#include "rejoin_limiter.h"
#include "thread_annotations.h"
#include "worker_thread.h"

struct mosquitto;

namespace mqtthal {

/*
 * Set commands: any number in flight, one per hub at a time, each waiting
 * for its own reply, which the session's network thread records.
 */
struct ReplyWait {
    struct Pending {
        std::string device; // the device the command went to
        int status = 0;     // 0 until its reply came
        bool lost = false;  // the connection it went out on ended before the reply
    };
    sn::Mutex mutex;
    std::condition_variable cv;
    std::map<std::string, Pending, std::less<>> pending GUARDED_BY(mutex); // by session ID
    // One lock per hub with a command in flight or waiting: a hub gets its
    // commands one at a time, and a silent hub holds up no other. An entry
    // lives while a command of its hub does (users > 0).
    struct HubLock {
        std::mutex mutex;
        int users = 0;
    };
    std::map<std::string, HubLock, std::less<>> hubLocks GUARDED_BY(mutex);
    std::uint64_t stopGeneration GUARDED_BY(mutex) = 0; // bumped by a driver stop: every wait ends at once
    // The last command's session ID and its reply status, as g_sessionID and g_pubResp show them.
    std::string lastSessionId GUARDED_BY(mutex);
    int lastStatus GUARDED_BY(mutex) = 0;
};

class DriverContext {
public:
    /* The instance, created on first use. */
    static DriverContext &Get();

    DriverContext(const DriverContext &) = delete;
    DriverContext &operator=(const DriverContext &) = delete;

    /*
     * Starts the session and processing threads unless a session runs
     * (printing the thread line). When a thread of an earlier session is
     * still ending (inside the host's callback), the start is deferred: the
     * last of those threads starts the new session as it leaves, with a
     * line. Never waits longer than a few tens of milliseconds. The caller is
     * a host thread.
     */
    void StartSession() EXCLUDES(mutex_);

    /*
     * Stops the monitor and the session and releases what they held, within
     * kStopBound in all. A set command waiting on another thread fails at
     * once. A thread that cannot be stopped in time (it is inside the host's
     * callback) is left to end by itself, and the library stays loaded for
     * the rest of the process, so that thread never returns into unmapped
     * code. The caller is not a driver thread.
     */
    void Stop() EXCLUDES(mutex_);

    /* Starts the monitor alone (no-op when it runs); false when it cannot be created. */
    bool StartMonitor();
    /* Stops the monitor alone, waking it from its sleep. */
    void StopMonitor();

    /* The three driver threads. */
    WorkerThread &Session() { return session_; }
    WorkerThread &Processor() { return processor_; }
    WorkerThread &Monitor() { return monitor_; }

    /*
     * Whether a processing thread exists, running or still ending (it may be
     * inside the host's callback, holding the registry lock).
     */
    bool ProcessorAlive() const { return !processor_.Ended(); }
    /* True on the processing thread. */
    bool OnProcessorThread() const { return processor_.OnThread(); }

    /* True on a driver thread (session, processing, monitor), or inside the host's callback. */
    bool OnDriverThread() const;

    /* A session runs, or starts as soon as its predecessor has ended. */
    bool SessionRunning() const EXCLUDES(mutex_);

    /* The gateway's MAC as the last start read it; the session enters the gateway's node with it. */
    void SetGatewayMac(std::string mac) EXCLUDES(mutex_);
    std::string GatewayMac() const EXCLUDES(mutex_);

    /*
     * Shows the MQTT client to publishers on other threads, or hides it
     * (nullptr). Nothing calls into the client library under the exclusive
     * hold: inside its callbacks the library's own locks are taken before
     * this one.
     */
    void ShowClient(struct mosquitto *client);
    /* Calls fn with the client while it is shown (shared hold); fn's result, or `none` without a client. */
    template <class Fn> int WithClient(int none, Fn &&fn) {
        sn::ReaderLock lock(clientMutex_);
        struct mosquitto *client = client_.load(std::memory_order_relaxed);
        return client != nullptr ? fn(client) : none;
    }

    /*
     * Writes the exported globals from this context's state; nothing else
     * assigns them. Called after every change of what they show; the caller
     * holds no lock of the context's but lifecycle_. A change of the reply
     * state calls the second form before it lets go of the reply lock, so
     * that a waiter woken by the change already sees it in the globals.
     */
    void MirrorExportedState() EXCLUDES(mirror_, mutex_, reply.mutex);
    static void MirrorExportedStateLocked(ReplyWait &reply) REQUIRES(reply.mutex);

    ReplyWait reply;
    MessageQueue queue;
    /* The queue generation of the current session's processing thread. */
    std::atomic<std::uint64_t> queueGeneration{0};
    /* Unknown hubs lately asked to rejoin because of their data (--rejoin-on-data). */
    sn::rejoin::Limiter rejoinRequests;
    /* vozUzozOra_Reload's request to the session, and the configuration the session runs. */
    mqtthal::reload::ReloadState reload;

    /*
     * Stops everything when the library is unloaded or the process exits;
     * see the file comment. A forked child has forgotten its parent's
     * context (ForgetParent): it stops only what the child started.
     */
    static void Unload();

    /*
     * In a forked child, before anything of the child runs: the parent's
     * context is left as it is, unreachable (its threads are not in the
     * child, its locks may be held for ever), and the next use creates a new
     * one, so that SN_Initialize in the child starts a session of its own.
     * The child's copy of the parent's connection is closed; nothing is
     * written on it. Every module's state the child's session uses is made
     * new with it (registry, status, settings, look-ups, client).
     */
    static void ForgetParent();

private:
    DriverContext();
    ~DriverContext() = default;

    // The end of a session or processing thread: starts a deferred session
    // once both have ended.
    void SessionThreadEnded() EXCLUDES(mutex_);
    // Starts the session's two threads; the earlier ones have ended. Under lifecycle_.
    bool StartSessionThreads();
    void StartDeferredSession() EXCLUDES(mutex_);
    // Ends the processing thread's run and closes its queue, which wakes it.
    void StopProcessor();
    void RequestStopAll() EXCLUDES(mutex_);
    // Waits until every thread ends or the deadline passes, joining those
    // that ended; true when none is left (the caller's own thread never is).
    bool Finish(std::chrono::steady_clock::time_point deadline);
    // Leaves the threads that have not ended to end by themselves.
    void LeaveBehind();
    // Joins every thread, however long that takes (an unload that cannot leave one behind).
    void JoinAll();
    // The registry and the session's configuration, once no session thread uses them.
    void ReleaseSession(std::chrono::steady_clock::time_point deadline);

    std::recursive_mutex lifecycle_; // serialises Start, Stop and Unload
    std::atomic<int> alive_{0};      // threads that may still touch this context
    WorkerThread session_;
    WorkerThread monitor_;
    WorkerThread processor_;
    mutable sn::Mutex mutex_;
    bool pendingStart_ GUARDED_BY(mutex_) = false; // a start waits for the last session's threads to end
    std::string gatewayMac_ GUARDED_BY(mutex_);
    std::atomic<pid_t> startedBy_{0}; // the process whose start created the threads
    // The client; written with clientMutex_ held exclusively, read under a
    // shared hold (and by the mirror, which only copies it).
    sn::SharedMutex clientMutex_;
    std::atomic<struct mosquitto *> client_{nullptr};
    sn::Mutex mirror_; // one mirror at a time, so the globals end up showing the latest state
};

/* The thread bodies, in MqttHal_session.cpp, MqttHal_message.cpp and MqttHal_monitor.cpp. */
void SessionThreadBody(std::uint64_t run);
void ProcessorThreadBody(std::uint64_t run);
void MonitorThreadBody(std::uint64_t run);

} // namespace mqtthal

#endif /* MQTTHAL_DRIVER_H */
