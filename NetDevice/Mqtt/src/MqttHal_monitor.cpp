// The heartbeat monitor: every 5 seconds it reports hubs whose last heartbeat
// is more than 180 seconds old as disconnected, takes them out of the registry
// and asks each of them to reconnect.
//
// The 5-second sleep is a condition-variable wait, so a stop ends it at once
// instead of leaving the caller waiting for the rest of the sleep. A stop
// that comes from a thread the monitor may be waiting for (the monitor itself,
// or any thread inside the host's callback, which holds the registry lock)
// detaches the monitor instead of joining it: the monitor then ends on its own
// after its cycle, and a generation number keeps it from running on if the
// driver is started again meanwhile.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"

namespace {

constexpr const char *kModule = "MqttHal";
constexpr const char *kFunc = "ThreadCheckNodeList";
constexpr const char *kDashes = "------------------------------------------------";
constexpr auto kCycleSleep = std::chrono::seconds(5);
constexpr float kHeartbeatLimit = 180.0f;

// Guards the sleep's wake-up; the flag itself is the context's atomic.
std::mutex g_sleepMutex;
std::condition_variable g_sleepCv;

// Guards the thread object across start and stop.
std::mutex g_controlMutex;

// The monitor's thread. Should the process end with the monitor still running
// (a host that never stopped the driver), it is stopped and joined here
// rather than letting a joinable std::thread end the process.
struct MonitorThread {
    std::thread thread;
    MonitorThread() = default;
    MonitorThread(const MonitorThread &) = delete;
    MonitorThread &operator=(const MonitorThread &) = delete;
    ~MonitorThread() {
        if (!thread.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(g_sleepMutex);
            g_CheckNodeListContex.isThreadRunning.store(false);
        }
        g_sleepCv.notify_all();
        try {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        } catch (...) {
        }
    }
};
MonitorThread g_monitor;

// Bumped by every start: a monitor left running by a detaching stop ends when
// it sees that a newer one was started.
std::atomic<unsigned> g_generation{0};

// Sleeps one cycle; false when the monitor was stopped meanwhile.
bool SleepCycle(handler_context_t *ctx, unsigned generation) {
    std::unique_lock<std::mutex> lock(g_sleepMutex);
    g_sleepCv.wait_for(lock, kCycleSleep,
                       [&] { return !ctx->isThreadRunning.load() || g_generation.load() != generation; });
    return ctx->isThreadRunning.load() && g_generation.load() == generation;
}

} // namespace

extern "C" {

void *ThreadCheckNodeList(void *arg) {
    auto *ctx = static_cast<handler_context_t *>(arg);
    if (ctx == nullptr || !ctx->isThreadRunning.load()) {
        return nullptr;
    }
    const unsigned generation = g_generation.load();
    while (SleepCycle(ctx, generation)) {
        try {
            mqtthal::CheckNodeListCycle(std::time(nullptr));
        } catch (...) {
            // out of memory in a cycle: the next cycle tries again
        }
        if (!ctx->isThreadRunning.load() || g_generation.load() != generation) {
            break;
        }
    }
    return nullptr;
}

} // extern "C"

namespace mqtthal {

void CheckNodeListCycle(std::time_t now) {
    printf("%s\n", kDashes);
    printf("[%s][%s]\033[33m #wake up to check HeartBeat...# \033[0m\n", kModule, kFunc);
    {
        sn::RegistryLock lock;
        for (senhub_list_t *node = g_SensorHubList; node != nullptr; node = node->next) {
            auto *hub = reinterpret_cast<senhub_info_t *>(node);
            if (hub->last_hb_time == 0) {
                continue;
            }
            const auto diff = static_cast<float>(std::difftime(now, hub->last_hb_time));
            printf("target = %p, id=%d, macAddress=%s, difftime=%f\n", static_cast<void *>(hub), hub->id,
                   hub->macAddress, static_cast<double>(diff));
            if (diff > kHeartbeatLimit) {
                SensorHub_DisConn(hub);
                // Without an entry the hub stays registered with its old time
                // and the next cycle reports it again.
                GW_list_AddNode(hub->macAddress, hub->id);
            }
        }
        gw_node *lost = nullptr;
        for (GW_list_GetHeadNode(&lost); lost != nullptr; lost = lost->next) {
            senhub_list_t *removed = nullptr;
            g_SensorHubList = senhub_list_remove(g_SensorHubList, lost->id, &removed);
            if (removed != nullptr) {
                printf("remove disconnect node: pshinfo->id=%d, pshinfo=%p\n", removed->id,
                       static_cast<void *>(removed));
                FreeRecord(reinterpret_cast<senhub_info_t *>(removed));
            }
        }
    }

    char request_cmd[512] = {};
    GetRequestCmd(IOTGW_RECONNECT, request_cmd);
    gw_node *head = nullptr;
    while (GW_list_GetHeadNode(&head) != nullptr) {
        const std::size_t len = ::strnlen(head->virtualGatewayDevID, sizeof(head->virtualGatewayDevID));
        char devID[128] = {};
        std::snprintf(devID, sizeof(devID), "0000%s", len > 4 ? head->virtualGatewayDevID + 4 : "");
        printf("[%s][%s] Re-connect devID=%s\n", kModule, kFunc, devID);
        SendRequestToTarnwick(devID, request_cmd);
        if (GW_list_DeleteNode(head->virtualGatewayDevID) != 0) {
            break; // cannot happen for the head's own ID; never loop on it
        }
    }
    printf("%s\n", kDashes);
}

bool StartMonitor() {
    std::lock_guard<std::mutex> control(g_controlMutex);
    if (g_CheckNodeListContex.isThreadRunning.load()) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(g_sleepMutex);
        g_generation.fetch_add(1);
        g_CheckNodeListContex.isThreadRunning.store(true);
    }
    try {
        // A closure of this file keeps the thread's state type out of the
        // library's exported symbols.
        g_monitor.thread = std::thread([] { ThreadCheckNodeList(&g_CheckNodeListContex); });
    } catch (const std::system_error &) {
        g_CheckNodeListContex.isThreadRunning.store(false);
        g_CheckNodeListContex.threadHandler = nullptr;
        return false;
    }
    g_CheckNodeListContex.threadHandler = reinterpret_cast<void *>(g_monitor.thread.native_handle());
    return true;
}

void StopMonitor() {
    std::thread monitor;
    {
        std::lock_guard<std::mutex> control(g_controlMutex);
        {
            std::lock_guard<std::mutex> lock(g_sleepMutex);
            g_CheckNodeListContex.isThreadRunning.store(false);
        }
        g_CheckNodeListContex.threadHandler = nullptr;
        g_sleepCv.notify_all();
        monitor = std::move(g_monitor.thread);
    }
    if (!monitor.joinable()) {
        return;
    }
    // The monitor may be the caller (a host that stops the driver from a
    // disconnect report), or may be waiting for the registry lock that the
    // caller holds while it is inside the host's callback: joining would
    // never return.
    if (monitor.get_id() == std::this_thread::get_id() || sn::InHostCallback()) {
        monitor.detach();
        return;
    }
    monitor.join();
}

} // namespace mqtthal
