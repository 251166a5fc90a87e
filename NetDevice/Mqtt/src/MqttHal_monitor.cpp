// The heartbeat monitor: every 5 seconds it reports hubs whose last heartbeat
// is more than 180 seconds old as disconnected, takes them out of the registry
// and asks each of them to reconnect.
//
// Ages are measured on the monotonic clock: the first time sync of a gateway
// without a real-time clock steps the wall clock by years, which must neither
// expire every hub at once nor keep dead ones forever. The record's wall-clock
// heartbeat time stays what it shows.
//
// The 5-second sleep is a wait on the driver context's stop signal, so a stop
// ends it at once. The context owns the thread; a monitor left running by a
// stop that could not wait for it (it was inside the host's callback) ends
// on its own once it sees its run is over.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "MqttHal_driver.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"
#include "log_control.h"

namespace {

using mqtthal::kModule;
constexpr const char *kFunc = "ThreadCheckNodeList";
constexpr const char *kDashes = "------------------------------------------------";
constexpr auto kCycleSleep = std::chrono::seconds(5);
constexpr float kHeartbeatLimit = 180.0f;

void RunCycles(std::uint64_t run) {
    mqtthal::WorkerThread &monitor = mqtthal::DriverContext::Get().Monitor();
    while (!monitor.WaitForStop(run, kCycleSleep)) {
        try {
            mqtthal::CheckNodeListCycle(mqtthal::SteadySeconds());
        } catch (...) {
            // out of memory in a cycle: the next cycle tries again
        }
    }
}

} // namespace

extern "C" {

void *ThreadCheckNodeList(void *arg) {
    auto *ctx = static_cast<handler_context_t *>(arg);
    if (ctx == nullptr || !ctx->isThreadRunning.load()) {
        return nullptr;
    }
    RunCycles(mqtthal::DriverContext::Get().Monitor().CurrentRun());
    return nullptr;
}

} // extern "C"

namespace mqtthal {

void CheckNodeListCycle(std::time_t now) {
    // A quiet driver shows only what happens to a lost hub: the walk line of
    // that hub, its removal and the reconnect request.
    if (sn::LogOn(sn::Level::Normal)) {
        const sn::Highlight mark = sn::Marker();
        printf("%s\n", kDashes);
        printf("[%s][%s]%s #wake up to check HeartBeat...# %s\n", kModule, kFunc, mark.on, mark.off);
    }
    {
        sn::RegistryLock lock;
        for (senhub_list_t *node = g_SensorHubList; node != nullptr; node = node->next) {
            auto *hub = reinterpret_cast<senhub_info_t *>(node);
            if (hub->last_hb_time == 0) {
                continue;
            }
            const auto diff = static_cast<float>(std::difftime(now, hub->last_hb_steady));
            const bool lostHub = diff > kHeartbeatLimit;
            sn::Log(lostHub ? sn::Level::Quiet : sn::Level::Normal,
                    "target = %p, id=%d, macAddress=%s, difftime=%f\n", static_cast<void *>(hub), hub->id,
                    hub->macAddress, static_cast<double>(diff));
            if (lostHub) {
                SensorHub_DisConn(hub);
                // Without an entry the hub stays registered with its old time
                // and the next cycle reports it again.
                GW_list_AddNode(hub->macAddress, hub->id);
            }
        }
        gw_node *lost = nullptr;
        for (GW_list_GetHeadNode(&lost); lost != nullptr; lost = lost->next) {
            senhub_info_t *removed = RegistryRemove(lost->id);
            if (removed != nullptr) {
                sn::Log(sn::Level::Quiet, "remove disconnect node: pshinfo->id=%d, pshinfo=%p\n", removed->id,
                        static_cast<void *>(removed));
                FreeRecord(removed);
                // The set of hubs changed: the next device message brings the
                // host an interface report without the lost hub, as after a will.
                g_doUpdateInterface = true;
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
        sn::Log(sn::Level::Quiet, "[%s][%s] Re-connect devID=%s\n", kModule, kFunc, devID);
        SendRequestToTarnwick(devID, request_cmd);
        if (GW_list_DeleteNode(head->virtualGatewayDevID) != 0) {
            break; // cannot happen for the head's own ID; never loop on it
        }
    }
    sn::Log(sn::Level::Normal, "%s\n", kDashes);
}

std::time_t SteadySeconds() {
    return static_cast<std::time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool StartMonitor() {
    return DriverContext::Get().StartMonitor();
}

void StopMonitor() {
    DriverContext::Get().StopMonitor();
}

void MonitorThreadBody(std::uint64_t run) {
    RunCycles(run);
}

} // namespace mqtthal
