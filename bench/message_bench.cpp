// Message processing on the session thread: how long one device message holds
// the session (and the registry lock), with a host callback that does nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"
#include "log_control.h"

namespace {

constexpr const char *kHub = "00170a1b2c3d4e01";

SN_CODE NoOp(const int, const void *, const int, void *, void *, void *, void *) {
    return SN_OK;
}

void AddNode(int id, const char *key) {
    sn::RegistryLock lock;
    senhub_info_t *rec = mqtthal::NewRecord();
    std::strcpy(rec->macAddress, key);
    std::strcpy(rec->hostName, "node1");
    rec->id = id;
    g_SensorHubList = senhub_list_add(g_SensorHubList, reinterpret_cast<senhub_list_t *>(rec));
}

// The driver prints several lines per message: send them to /dev/null while
// timing, so the terminal does not dominate the figure.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

void Run(benchmark::State &state, const std::string &kind, const std::string &payload) {
    mqtthal::RegistryClear();
    AddNode(0, "00000a1b2c3d4e5f");
    AddNode(1, kHub);
    SN_SetUpdateDataCbf(&NoOp);
    std::string topic = "/vormex/admin/" + std::string(kHub) + "/" + kind;
    std::string body = payload;
    mosquitto_message m{};
    m.topic = topic.data();
    m.payload = body.data();
    m.payloadlen = static_cast<int>(body.size());
    {
        QuietStdout quiet;
        for (auto _ : state) {
            benchmark::DoNotOptimize(MqttHal_Message_Process(&m));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    SN_SetUpdateDataCbf(nullptr);
    mqtthal::RegistryClear();
}

void BM_DataMessage(benchmark::State &state) {
    Run(state, "deviceinfo",
        R"({"vexaCommData":{"agentID":"00170a1b2c3d4e01","data":{"SenHub":{"SenData":{"e":[{"n":"Temperature","v":23.5},{"n":"Humidity","v":45}],"bn":"SenData"},"Net":{"e":[{"n":"Health","v":100}],"bn":"Net"},"ver":1}}}})");
}
BENCHMARK(BM_DataMessage);

void BM_InfoSpecMessage(benchmark::State &state) {
    Run(state, "agentactionreq",
        R"({"vexaCommData":{"agentID":"00170a1b2c3d4e01","infoSpec":{"SenHub":{"Info":{"e":[{"n":"Name","sv":"hub","asm":"rw"},{"n":"sw","sv":"1.0.2","asm":"r"}],"bn":"Info"},"SenData":{"e":[{"n":"Temperature","v":23.5,"asm":"r"},{"n":"Humidity","v":45,"asm":"r"}],"bn":"SenData"},"Net":{"e":[{"n":"Health","v":100,"asm":"r"},{"n":"Neighbor","sv":"","asm":"r"},{"n":"sw","sv":"1.0.2","asm":"r"}],"bn":"Net"},"Action":{"e":[{"n":"AutoReport","bv":1,"asm":"rw"}],"bn":"Action"},"ver":1}}}})");
}
BENCHMARK(BM_InfoSpecMessage);

void BM_HeartbeatOfKnownHub(benchmark::State &state) {
    Run(state, "notify", R"({"hb":{"devID":"00000a1b2c3d4e01"}})");
}
BENCHMARK(BM_HeartbeatOfKnownHub);

// The same two messages at each log level, standard output on /dev/null: the
// cost of what is printed against the cost of the processing itself. The
// normal level (the default) is the baseline the other two are read against;
// items_per_second is messages per second.
constexpr sn::Level kLevels[] = {sn::Level::Quiet, sn::Level::Normal, sn::Level::Debug};

void AtLevel(benchmark::State &state, const std::string &kind, const std::string &payload) {
    const sn::Level before = sn::CurrentLevel();
    sn::SetLevel(kLevels[state.range(0)]);
    Run(state, kind, payload);
    sn::SetLevel(before);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) == 0 ? "quiet" : state.range(0) == 1 ? "normal (baseline)" : "debug");
}

void BM_DataMessageAtLevel(benchmark::State &state) {
    AtLevel(
        state, "deviceinfo",
        R"({"vexaCommData":{"agentID":"00170a1b2c3d4e01","data":{"SenHub":{"SenData":{"e":[{"n":"Temperature","v":23.5},{"n":"Humidity","v":45}],"bn":"SenData"},"Net":{"e":[{"n":"Health","v":100}],"bn":"Net"},"ver":1}}}})");
}
BENCHMARK(BM_DataMessageAtLevel)->DenseRange(0, 2)->ArgName("level");

void BM_HeartbeatAtLevel(benchmark::State &state) {
    AtLevel(state, "notify", R"({"hb":{"devID":"00000a1b2c3d4e01"}})");
}
BENCHMARK(BM_HeartbeatAtLevel)->DenseRange(0, 2)->ArgName("level");

} // namespace

BENCHMARK_MAIN();
