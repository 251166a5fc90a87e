/*
 * The driver's running state in one owner: the session and monitor threads,
 * the stop signal that ends every wait of theirs, the guard of the MQTT
 * client, and the command/reply state of set commands. The globals of
 * MqttHal.h (g_tid, g_mosq, g_CheckNodeListContex, g_sessionID, g_pubResp)
 * are views of it, kept up to date for code and tools that read them.
 *
 * The one instance lives on the heap. When the process exits or the library
 * is unloaded while the driver runs, its threads are stopped within a bounded
 * time; a thread that cannot be stopped (it is inside the host's callback,
 * or it is the thread that calls exit) keeps the instance alive, so it never
 * meets a destroyed mutex. Not exported from the library.
 */
#ifndef MQTTHAL_DRIVER_H
#define MQTTHAL_DRIVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace mqtthal {

/* Set commands: one pending per driver, its reply recorded by the session thread. */
struct ReplyWait {
    std::mutex commandMutex; // held for a whole command: a second caller waits its turn
    std::mutex mutex;        // guards g_sessionID, g_pubResp and the fields below
    std::condition_variable cv;
    bool pending = false;
    std::string device;               // the device the pending command went to
    std::uint64_t stopGeneration = 0; // bumped by a driver stop: a pending wait ends at once
};

class DriverContext {
public:
    /* The instance, created on first use. */
    static DriverContext &Get();

    DriverContext(const DriverContext &) = delete;
    DriverContext &operator=(const DriverContext &) = delete;

    /*
     * Starts the session thread unless one runs (printing its thread line);
     * false when none was started. The caller is not a driver thread.
     */
    bool StartSession();

    /*
     * Stops the monitor and the session and releases what they held, within
     * about 1.5 s. A set command waiting on another thread fails at once.
     * The caller is not a driver thread.
     */
    void Stop();

    /* Starts the monitor alone (no-op when it runs); false when it cannot be created. */
    bool StartMonitor();
    /* Stops the monitor alone, waking it from its sleep. */
    void StopMonitor();

    /* True on the session thread, the monitor, or inside the host's callback. */
    bool OnDriverThread() const;

    enum class Worker { Session, Monitor };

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

    /* Stops everything at process exit or library unload; see the file comment. */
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
    void RequestStop(Worker which);
    // Waits until the threads end or the deadline passes, joins those that
    // ended and leaves the others running; true when none is left.
    bool Reap(std::chrono::steady_clock::time_point deadline);
    Thread &Of(Worker which) { return which == Worker::Session ? session_ : monitor_; }
    const Thread &Of(Worker which) const { return which == Worker::Session ? session_ : monitor_; }

    std::recursive_mutex lifecycle_; // serialises Start, Stop and Unload
    mutable std::mutex mutex_;       // guards the fields below
    std::condition_variable cv_;
    Thread session_;
    Thread monitor_;
    std::atomic<int> alive_{0}; // threads that may still touch this context
};

/* The thread bodies, in MqttHal_session.cpp and MqttHal_monitor.cpp. */
void SessionThreadBody(std::uint64_t run);
void MonitorThreadBody(std::uint64_t run);

} // namespace mqtthal

#endif /* MQTTHAL_DRIVER_H */
