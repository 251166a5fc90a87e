// The heartbeat monitor: its cycle driven with a fixed clock, and its thread
// started and stopped for real.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"
#include "host_recorder.hpp"
#include "test_env.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char *kGateway = "00000a1b2c3d4e5f";
constexpr std::time_t kNow = 1'700'000'000;

struct Report {
    int id;
    std::string uid;
    std::thread::id thread;
};

std::mutex g_mutex;
std::vector<Report> g_reports;
std::function<void(const Report &)> g_onReport;

SN_CODE Record(const int cmdId, const void *data, const int, void *, void *, void *, void *) {
    Report r{cmdId, "", std::this_thread::get_id()};
    if (cmdId == SN_SenHub_Disconnect) {
        r.uid = static_cast<const InSenData *>(data)->sUID;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reports.push_back(r);
    }
    if (g_onReport) {
        g_onReport(r);
    }
    return SN_OK;
}

std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_reports;
}

std::string HubKey(int n) {
    char key[18];
    std::snprintf(key, sizeof(key), "00170a1b2c3d4e%02x", n);
    return key;
}

// A hub whose last heartbeat was at `lastHeartbeat` on the wall clock and at
// `steady` on the monotonic clock (by default the same number: the cycle is
// then driven with one clock value for both).
void AddHub(int id, const std::string &key, std::time_t lastHeartbeat,
            std::optional<std::time_t> steady = {}) {
    sn::RegistryLock lock;
    senhub_info_t *rec = mqtthal::NewRecord();
    std::strcpy(rec->macAddress, key.c_str());
    rec->id = id;
    rec->last_hb_time = lastHeartbeat;
    rec->last_hb_steady = steady.value_or(lastHeartbeat);
    g_SensorHubList = senhub_list_add(g_SensorHubList, reinterpret_cast<senhub_list_t *>(rec));
}

std::vector<std::string> Keys() {
    sn::RegistryLock lock;
    std::vector<std::string> keys;
    for (senhub_list_t *n = g_SensorHubList; n != nullptr; n = n->next) {
        keys.push_back(reinterpret_cast<senhub_info_t *>(n)->macAddress);
    }
    return keys;
}

using sntest::LinesWith;

const std::string kDashes(48, '-');
const std::string kWakeUp = "[MqttHal][ThreadCheckNodeList]\033[33m #wake up to check HeartBeat...# \033[0m";

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A sanitizer runtime may start a helper thread with the first thread
        // the process creates: let that happen before threads are counted.
        std::thread([] {}).join();
        Reset();
    }
    void Reset() {
        mqtthal::RegistryClear();
        AddHub(0, kGateway, 0);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_reports.clear();
        }
        g_onReport = nullptr;
        SN_SetUpdateDataCbf(&Record);
    }
    void TearDown() override {
        mqtthal::StopMonitor();
        g_onReport = nullptr;
        SN_SetUpdateDataCbf(nullptr);
        mqtthal::RegistryClear();
    }
};

TEST_F(MonitorTest, GatewayAloneGivesOnlyTheFrame) {
    sntest::StdoutCapture out;
    mqtthal::CheckNodeListCycle(kNow);
    EXPECT_EQ(out.Text(), kDashes + "\n" + kWakeUp + "\n" + kDashes + "\n");
    EXPECT_TRUE(Reports().empty());
}

TEST_F(MonitorTest, OnlyHeartbeatsOlderThanTheLimitAreLost) {
    struct Case {
        const char *name;
        std::time_t last;
        bool lost;
        const char *difftime; // as the walk prints it; nullptr: not printed
    };
    const Case cases[] = {
        {"181 s old", kNow - 181, true, "181.000000"},
        {"exactly 180 s", kNow - 180, false, "180.000000"},
        {"no heartbeat yet", 0, false, nullptr},
        {"in the future", kNow + 10, false, "-10.000000"},
        {"years old", kNow - 100'000'000, true, "100000000.000000"},
    };
    for (const Case &c : cases) {
        Reset();
        const std::string key = HubKey(1);
        AddHub(1, key, c.last);
        sntest::StdoutCapture out;
        mqtthal::CheckNodeListCycle(kNow);
        const std::string text = out.Text();
        const auto walk = LinesWith(text, "target = ");
        if (c.difftime == nullptr) {
            EXPECT_TRUE(walk.empty()) << c.name;
        } else {
            ASSERT_EQ(walk.size(), 1u) << c.name;
            EXPECT_TRUE(walk[0].ends_with(", id=1, macAddress=" + key + ", difftime=" + c.difftime))
                << walk[0];
        }
        const auto reports = Reports();
        if (c.lost) {
            ASSERT_EQ(reports.size(), 1u) << c.name;
            EXPECT_EQ(reports[0].id, 2003);
            EXPECT_EQ(reports[0].uid, key);
            EXPECT_EQ(Keys(), std::vector<std::string>{kGateway}) << c.name;
            EXPECT_EQ(LinesWith(text, "remove disconnect node: pshinfo->id=1, pshinfo=0x").size(), 1u)
                << text;
            EXPECT_EQ(
                LinesWith(text, "[MqttHal][ThreadCheckNodeList] Re-connect devID="),
                std::vector<std::string>{"[MqttHal][ThreadCheckNodeList] Re-connect devID=00000a1b2c3d4e01"});
        } else {
            EXPECT_TRUE(reports.empty()) << c.name;
            EXPECT_EQ(Keys(), (std::vector<std::string>{kGateway, key})) << c.name;
            EXPECT_TRUE(LinesWith(text, "Re-connect").empty()) << c.name;
        }
        EXPECT_TRUE(text.ends_with(kDashes + "\n")) << c.name;
        EXPECT_EQ(g_pGWNodeListHead, nullptr) << c.name; // the cycle empties its list
    }
}

TEST_F(MonitorTest, HubExactlyAtTheLimitIsLostInTheNextCycle) {
    AddHub(1, HubKey(1), kNow - 180);
    mqtthal::CheckNodeListCycle(kNow);
    EXPECT_TRUE(Reports().empty());
    mqtthal::CheckNodeListCycle(kNow + 5);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Keys(), std::vector<std::string>{kGateway});
}

TEST_F(MonitorTest, ThreeLostHubsReportAscendingAndRemoveDescending) {
    AddHub(1, HubKey(1), kNow - 200);
    AddHub(2, HubKey(2), kNow - 300);
    AddHub(3, HubKey(3), kNow - 181);
    AddHub(4, HubKey(4), kNow - 10); // alive
    std::vector<std::string> keysAtReport;
    g_onReport = [&](const Report &) {
        // reported before removal: the hub is still registered
        keysAtReport.push_back(std::to_string(Keys().size()));
    };
    sntest::StdoutCapture out;
    mqtthal::CheckNodeListCycle(kNow);
    const std::string text = out.Text();

    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reports[i].id, 2003);
        EXPECT_EQ(reports[i].uid, HubKey(i + 1));
    }
    EXPECT_EQ(keysAtReport, (std::vector<std::string>{"5", "5", "5"}));

    const auto removed = LinesWith(text, "remove disconnect node:");
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_EQ(removed[0].rfind("remove disconnect node: pshinfo->id=3, ", 0), 0u);
    EXPECT_EQ(removed[1].rfind("remove disconnect node: pshinfo->id=2, ", 0), 0u);
    EXPECT_EQ(removed[2].rfind("remove disconnect node: pshinfo->id=1, ", 0), 0u);
    EXPECT_EQ(LinesWith(text, "Re-connect devID="),
              (std::vector<std::string>{"[MqttHal][ThreadCheckNodeList] Re-connect devID=00000a1b2c3d4e03",
                                        "[MqttHal][ThreadCheckNodeList] Re-connect devID=00000a1b2c3d4e02",
                                        "[MqttHal][ThreadCheckNodeList] Re-connect devID=00000a1b2c3d4e01"}));
    // Removals come before the first reconnect line.
    EXPECT_LT(text.find("pshinfo->id=1,"), text.find("Re-connect"));
    EXPECT_EQ(Keys(), (std::vector<std::string>{kGateway, HubKey(4)}));
}

// The wall clock steps (a first time sync, an operator's date command) after
// the heartbeats were recorded: expiry follows the monotonic age alone, and
// the record keeps the wall-clock time it showed.
TEST_F(MonitorTest, WallClockStepsDoNotDecideExpiry) {
    struct Case {
        const char *name;
        std::time_t wallStep; // how far the wall clock moved after the heartbeat
        std::time_t age;      // monotonic seconds since the heartbeat
        bool lost;
    };
    const Case cases[] = {
        {"forward by a year, fresh heartbeat", 365 * 24 * 3600, 10, false},
        {"forward by an hour, fresh heartbeat", 3600, 170, false},
        {"backward by a day, stale heartbeat", -24 * 3600, 181, true},
        {"backward by an hour, fresh heartbeat", -3600, 10, false},
    };
    for (const Case &c : cases) {
        Reset();
        const std::time_t steadyNow = mqtthal::SteadySeconds();
        const std::time_t wallAtHeartbeat = kNow - c.wallStep;
        AddHub(1, HubKey(1), wallAtHeartbeat, steadyNow - c.age);
        mqtthal::CheckNodeListCycle(steadyNow);
        EXPECT_EQ(Reports().size(), c.lost ? 1u : 0u) << c.name;
        if (!c.lost) {
            sn::RegistryLock lock;
            const auto *hub = reinterpret_cast<senhub_info_t *>(g_SensorHubList->next);
            ASSERT_NE(hub, nullptr) << c.name;
            EXPECT_EQ(hub->last_hb_time, wallAtHeartbeat) << c.name;
        }
    }
}

TEST_F(MonitorTest, ThreadEndsAtOnceWhenNotRunning) {
    handler_context_t ctx{};
    ctx.isThreadRunning = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ThreadCheckNodeList(&ctx), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(MonitorTest, StopWakesTheSleepAndJoins) {
    const int threadsBefore = sntest::ThreadCount();
    ASSERT_TRUE(mqtthal::StartMonitor());
    ASSERT_TRUE(mqtthal::StartMonitor()); // already running: no second thread
    EXPECT_TRUE(g_CheckNodeListContex.isThreadRunning.load());
    EXPECT_NE(g_CheckNodeListContex.threadHandler, nullptr);
    EXPECT_EQ(sntest::ThreadCount(), threadsBefore + 1);
    std::this_thread::sleep_for(200ms); // let it enter its sleep

    const auto start = std::chrono::steady_clock::now();
    mqtthal::StopMonitor();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(g_CheckNodeListContex.isThreadRunning.load());
    EXPECT_EQ(g_CheckNodeListContex.threadHandler, nullptr);
    EXPECT_EQ(sntest::ThreadCount(), threadsBefore); // joined
    mqtthal::StopMonitor();                          // a second stop is harmless
}

// The thread really cycles: a stale hub is reported lost from the monitor's
// own thread within one cycle.
TEST_F(MonitorTest, RunningMonitorReportsStaleHub) {
    AddHub(1, HubKey(1), std::time(nullptr) - 1000, mqtthal::SteadySeconds() - 1000);
    ASSERT_TRUE(mqtthal::StartMonitor());
    const auto deadline = std::chrono::steady_clock::now() + 12s;
    while (Reports().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    mqtthal::StopMonitor();
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].uid, HubKey(1));
    EXPECT_NE(reports[0].thread, std::this_thread::get_id());
    EXPECT_EQ(Keys(), std::vector<std::string>{kGateway});
}

// A host that stops the driver from inside a disconnect report stops the
// monitor from the monitor's own thread: no deadlock, and a later start works.
TEST_F(MonitorTest, StopFromInsideTheMonitorsReport) {
    AddHub(1, HubKey(1), std::time(nullptr) - 1000, mqtthal::SteadySeconds() - 1000);
    AddHub(2, HubKey(2), std::time(nullptr) - 1000, mqtthal::SteadySeconds() - 1000);
    std::atomic<bool> stopped{false};
    g_onReport = [&](const Report &) {
        if (!stopped.exchange(true)) {
            mqtthal::StopMonitor();
        }
    };
    const int threadsBefore = sntest::ThreadCount();
    ASSERT_TRUE(mqtthal::StartMonitor());
    auto deadline = std::chrono::steady_clock::now() + 12s;
    while (Keys().size() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    // The cycle that was running completes: both hubs are reported and removed.
    EXPECT_EQ(Keys(), std::vector<std::string>{kGateway});
    EXPECT_EQ(Reports().size(), 2u);
    deadline = std::chrono::steady_clock::now() + 5s;
    while (sntest::ThreadCount() > threadsBefore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(sntest::ThreadCount(), threadsBefore); // the detached monitor ended
    EXPECT_FALSE(g_CheckNodeListContex.isThreadRunning.load());

    g_onReport = nullptr;
    ASSERT_TRUE(mqtthal::StartMonitor());
    EXPECT_EQ(sntest::ThreadCount(), threadsBefore + 1);
    mqtthal::StopMonitor();
    EXPECT_EQ(sntest::ThreadCount(), threadsBefore);
}

// The host stops the driver while the monitor is inside a slow disconnect
// report: the whole stop keeps one bound, the registry lock that report holds
// included.
TEST_F(MonitorTest, StopWhileTheMonitorIsInASlowReportIsBounded) {
    AddHub(1, HubKey(1), std::time(nullptr) - 1000, mqtthal::SteadySeconds() - 1000);
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    g_onReport = [&](const Report &) {
        entered = true;
        std::this_thread::sleep_for(3s);
        returned = true;
    };
    const int threadsBefore = sntest::ThreadCount();
    ASSERT_TRUE(mqtthal::StartMonitor());
    auto deadline = std::chrono::steady_clock::now() + 12s;
    while (!entered && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(entered);
    const auto start = std::chrono::steady_clock::now();
    vozUzozOra_Uninit();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(took, 2.0);
    std::fprintf(stderr, "stop beside the monitor's slow report: %.3f s\n", took);
    deadline = std::chrono::steady_clock::now() + 10s;
    while ((!returned || sntest::ThreadCount() > threadsBefore) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(sntest::ThreadCount(), threadsBefore); // the monitor left behind ended by itself
}

} // namespace
