// Message processing against the size of the registry: a data message, a
// heartbeat, the registration of one more hub (and its will, which keeps the
// size) and a heartbeat-monitor cycle, each at 10, 100, 1,000 and 10,000
// registered hubs. A flat row means the cost does not grow with the registry.
// Output goes to /dev/null at the quiet level, so the figures are the
// processing and not the terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"
#include "log_control.h"

namespace {

SN_CODE NoOp(const int, const void *, const int, void *, void *, void *, void *) {
    return SN_OK;
}

std::string Mac(int i) {
    char mac[13];
    std::snprintf(mac, sizeof mac, "0a1b%08x", static_cast<unsigned>(i));
    return mac;
}

class QuietDriver {
public:
    QuietDriver() : level_(sn::CurrentLevel()) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
        sn::SetLevel(sn::Level::Quiet);
        SN_SetUpdateDataCbf(&NoOp);
    }
    ~QuietDriver() {
        SN_SetUpdateDataCbf(nullptr);
        sn::SetLevel(level_);
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    sn::Level level_;
    int saved_;
};

// A registry of the gateway's node and `hubs` hubs with a heartbeat each.
void FillRegistry(int hubs) {
    mqtthal::RegistryClear();
    sn::RegistryLock lock;
    senhub_info_t *gateway = mqtthal::NewRecord();
    std::strcpy(gateway->macAddress, "00000a1b2c3d4e5f");
    mqtthal::RegistryAdd(gateway);
    for (int i = 0; i < hubs; ++i) {
        senhub_info_t *rec = mqtthal::NewRecord();
        std::strcpy(rec->macAddress, ("0017" + Mac(i)).c_str());
        std::strcpy(rec->hostName, "hub");
        rec->last_hb_time = std::time(nullptr);
        rec->last_hb_steady = mqtthal::SteadySeconds();
        mqtthal::RegistryAdd(rec);
    }
}

int Process(const std::string &kind, const std::string &device, const std::string &payload) {
    std::string topic = "/vormex/admin/" + device + "/" + kind;
    std::string body = payload;
    mosquitto_message m{};
    m.topic = topic.data();
    m.payload = body.data();
    m.payloadlen = static_cast<int>(body.size());
    return MqttHal_Message_Process(&m);
}

// The hub in the middle of the list: a walk would pass half of it.
std::string MiddleHub(int hubs) {
    return "0017" + Mac(hubs / 2);
}

void BM_DataMessage(benchmark::State &state) {
    const int hubs = static_cast<int>(state.range(0));
    QuietDriver quiet;
    FillRegistry(hubs);
    const std::string hub = MiddleHub(hubs);
    const std::string payload =
        R"({"vexaCommData":{"agentID":")" + hub +
        R"(","data":{"SenHub":{"SenData":{"e":[{"n":"Temperature","v":23.5},{"n":"Humidity","v":45}],"bn":"SenData"},"Net":{"e":[{"n":"Health","v":100}],"bn":"Net"},"ver":1}}}})";
    for (auto _ : state) {
        benchmark::DoNotOptimize(Process("deviceinfo", hub, payload));
    }
    state.SetItemsProcessed(state.iterations());
    mqtthal::RegistryClear();
}
BENCHMARK(BM_DataMessage)->RangeMultiplier(10)->Range(10, 10000)->ArgName("hubs");

void BM_Heartbeat(benchmark::State &state) {
    const int hubs = static_cast<int>(state.range(0));
    QuietDriver quiet;
    FillRegistry(hubs);
    const std::string device = "0000" + Mac(hubs / 2);
    const std::string payload = R"({"hb":{"devID":")" + device + R"("}})";
    for (auto _ : state) {
        benchmark::DoNotOptimize(Process("notify", device, payload));
    }
    state.SetItemsProcessed(state.iterations());
    mqtthal::RegistryClear();
}
BENCHMARK(BM_Heartbeat)->RangeMultiplier(10)->Range(10, 10000)->ArgName("hubs");

// One more hub joins (gateway-side and hub announcements: its registration
// and the interface report listing every hub) and leaves by its will.
void BM_RegisterOneMoreHub(benchmark::State &state) {
    const int hubs = static_cast<int>(state.range(0));
    QuietDriver quiet;
    FillRegistry(hubs);
    const std::string mac = Mac(hubs + 1);
    const std::string gatewayAnnouncement =
        R"({"vexaCommData":{"type":"IoTGW","mac":")" + mac + R"(","hostname":"new"}})";
    const std::string hubAnnouncement =
        R"({"vexaCommData":{"type":"SenHub","mac":"0017)" + mac + R"(","product":"SimHub"}})";
    const std::string will = R"({"vexaCommData":{"mac":")" + mac + R"("}})";
    for (auto _ : state) {
        Process("agentinfoack", "0000" + mac, gatewayAnnouncement);
        Process("agentinfoack", "0017" + mac, hubAnnouncement);
        Process("willmessage", "0000" + mac, will);
    }
    state.SetItemsProcessed(state.iterations());
    mqtthal::RegistryClear();
}
BENCHMARK(BM_RegisterOneMoreHub)->RangeMultiplier(10)->Range(10, 10000)->ArgName("hubs");

// One cycle of the heartbeat monitor in which no hub is lost.
void BM_MonitorCycle(benchmark::State &state) {
    const int hubs = static_cast<int>(state.range(0));
    QuietDriver quiet;
    FillRegistry(hubs);
    for (auto _ : state) {
        mqtthal::CheckNodeListCycle(mqtthal::SteadySeconds());
    }
    state.SetItemsProcessed(state.iterations());
    mqtthal::RegistryClear();
}
BENCHMARK(BM_MonitorCycle)->RangeMultiplier(10)->Range(10, 10000)->ArgName("hubs");

} // namespace

BENCHMARK_MAIN();
