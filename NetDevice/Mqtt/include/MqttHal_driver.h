/*
 * The driver's running state in one owner: the session, processing and
 * monitor threads,
 * the stop signal that ends every wait of theirs, the guard of the MQTT
 * client, and the command/reply state of set commands. The globals of
 * MqttHal.h (g_tid, g_mosq, g_CheckNodeListContex, g_sessionID, g_pubResp)
 * are views of it, kept up to date for code and tools that read them.
 *
 * The one instance lives on the heap. When the process exits while the driver
 * runs, its threads are stopped within a bounded time and the instance is
 * never freed: a host thread may still be inside a call that uses it. When
 * the library is unloaded without a stop, the threads are stopped and
 * joined (a thread inside the host's callback is waited for, since the code
 * it returns to is about to go away) and the instance is freed. Not exported
 * from the library.
 */
#ifndef MQTTHAL_DRIVER_H
#define MQTTHAL_DRIVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/types.h>
#include <thread>

#include "message_queue.h"

namespace mqtthal {

/*
 * Set commands: any number in flight, one per hub at a time, each waiting
 * for its own reply, which the session's network thread records.
 */
struct ReplyWait {
    struct Pending {
        std::string device; // the device the command went to
        int status = 0;     // 0 until its reply came
    };
    std::mutex mutex; // guards g_sessionID, g_pubResp and the fields below
    std::condition_variable cv;
    std::map<std::string, Pending, std::less<>> pending; // by session ID
    // One lock per hub with a command in flight or waiting: a hub gets its
    // commands one at a time, and a silent hub holds up no other. An entry
    // lives while a command of its hub does (users > 0).
    struct HubLock {
        std::mutex mutex;
        int users = 0;
    };
    std::map<std::string, HubLock, std::less<>> hubLocks;
    std::uint64_t stopGeneration = 0; // bumped by a driver stop: every wait ends at once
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
    void StartSession();

    /*
     * Stops the monitor and the session and releases what they held, within
     * kStopBound in all. A set command waiting on another thread fails at
     * once. A thread that cannot be stopped in time (it is inside the host's
     * callback) is left to end by itself, and the library stays loaded for
     * the rest of the process, so that thread never returns into unmapped
     * code. The caller is not a driver thread.
     */
    void Stop();

    /* Starts the monitor alone (no-op when it runs); false when it cannot be created. */
    bool StartMonitor();
    /* Stops the monitor alone, waking it from its sleep. */
    void StopMonitor();

    /*
     * Whether a processing thread exists, running or still ending (it may be
     * inside the host's callback, holding the registry lock).
     */
    bool ProcessorAlive() const;
    /* True on the processing thread. */
    bool OnProcessorThread() const { return std::this_thread::get_id() == processor_.id.load(); }

    /* True on a driver thread (session, processing, monitor), or inside the host's callback. */
    bool OnDriverThread() const;

    /* A session runs, or starts as soon as its predecessor has ended. */
    bool SessionRunning() const;

    /* The gateway's MAC as the last start read it; the session enters the gateway's node with it. */
    void SetGatewayMac(std::string mac);
    std::string GatewayMac() const;

    enum class Worker { Session, Monitor, Processor };

    /*
     * The stop signal, as a worker thread sees it: every start of a worker
     * begins a new run, and every stop ends the current one. Stopping() is
     * true once the run has ended; WaitForStop sleeps up to `delay` and
     * returns Stopping(). A thread left behind by a stop that could not wait
     * for it ends on its own when it sees its run is over.
     */
    bool Stopping(Worker which, std::uint64_t run) const;
    bool WaitForStop(Worker which, std::uint64_t run, std::chrono::steady_clock::duration delay);
    /* The worker's current run (the monitor's exported entry point needs it). */
    std::uint64_t CurrentRun(Worker which) const;

    /* Shared while a publisher uses the client, exclusive while the session shows or hides it. */
    std::shared_mutex clientMutex;
    ReplyWait reply;
    MessageQueue queue;
    /* The queue generation of the current session's processing thread. */
    std::atomic<std::uint64_t> queueGeneration{0};

    /*
     * Stops everything when the library is unloaded or the process exits;
     * see the file comment. Does nothing in a forked child of the process
     * that started the driver: none of the driver's threads exist there.
     */
    static void Unload();

private:
    DriverContext() = default;
    ~DriverContext() = default;

    struct Thread {
        std::thread thread;
        std::atomic<std::thread::id> id{};
        std::uint64_t run = 1;        // under mutex_; bumped by every stop
        std::uint64_t startedRun = 0; // under mutex_; the run of the thread that owns the slot
        bool ended = true;            // under mutex_
    };

    bool StartThread(Worker which, void (*body)(std::uint64_t));
    // The end of a worker thread: marks its slot and starts a deferred session.
    void ThreadEnded(Worker which, std::uint64_t run);
    // Starts the session's two threads; the earlier ones have ended. Under lifecycle_.
    bool StartSessionThreads();
    void StartDeferredSession();
    void RequestStop(Worker which);
    void RequestStopAll();
    // Waits until the threads end or the deadline passes and joins those
    // that ended; true when none is left. The others stay in their slots.
    bool Reap(std::chrono::steady_clock::time_point deadline);
    // Leaves the threads that have not ended to end by themselves.
    void LeaveBehind();
    // Joins every thread, however long that takes (an unload that cannot leave one behind).
    void JoinAll();
    // The registry and the session's configuration, once no session thread uses them.
    void ReleaseSession(std::chrono::steady_clock::time_point deadline);
    Thread &Of(Worker which) {
        return which == Worker::Session ? session_ : which == Worker::Monitor ? monitor_ : processor_;
    }
    const Thread &Of(Worker which) const {
        return which == Worker::Session ? session_ : which == Worker::Monitor ? monitor_ : processor_;
    }

    // Lock order: lifecycle_, then the registry lock, then mutex_.
    std::recursive_mutex lifecycle_; // serialises Start, Stop and Unload
    mutable std::mutex mutex_;       // guards the fields below
    std::condition_variable cv_;
    Thread session_;
    Thread monitor_;
    Thread processor_;
    bool pendingStart_ = false; // a start waits for the last session's threads to end
    std::string gatewayMac_;
    std::atomic<int> alive_{0};       // threads that may still touch this context
    std::atomic<pid_t> startedBy_{0}; // the process whose start created the threads
};

/* The thread bodies, in MqttHal_session.cpp, MqttHal_message.cpp and MqttHal_monitor.cpp. */
void SessionThreadBody(std::uint64_t run);
void ProcessorThreadBody(std::uint64_t run);
void MonitorThreadBody(std::uint64_t run);

} // namespace mqtthal

#endif /* MQTTHAL_DRIVER_H */
