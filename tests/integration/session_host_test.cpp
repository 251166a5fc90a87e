// Start, stop and the MQTT session of the built driver as a host sees them:
// the wait for the host's callback, the subscription rules, a broker that
// restarts or starts late, repeated start/stop/unload cycles.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "command_text.hpp"
#include "mqtt_tap.hpp"
#include "session_helpers.hpp"

namespace {

using namespace sessiontest;

const char *const kReconnect = sntest::kReconnectRequest;

class SessionHostTest : public CapturedTest {};

TEST_F(SessionHostTest, WaitsForTheCallbackThenSubscribesEveryFilter) {
    sntest::WriteSubscriberConfig(kConfig);
    sntest::Broker broker;
    broker.Start();
    sntest::HostLibrary lib;
    sntest::HostRecorder host(lib);
    host.Initialize();

    senhub::DevicePeer early(Hub("0a1b2c3d4e20"));
    ASSERT_TRUE(early.Connect());
    early.AnnounceGateway();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(sntest::ReadFile(broker.LogPath()).find("vavedivire/"), std::string::npos)
        << "the driver connected before the host registered its callback";
    EXPECT_TRUE(early.Received().empty());
    EXPECT_EQ(Count("Callback function registered."), 0);

    const auto registered = Clock::now();
    host.Register();
    ASSERT_TRUE(Eventually([&] { return Count("Callback function registered.\n") == 1; }, 3s));
    EXPECT_LT(SecondsSince(registered), 2.0) << "the callback is polled once a second";
    ASSERT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker); }, 10s));
    EXPECT_EQ(Count("MQTT Client start.\n"), 1);

    // Every kind now reaches message processing.
    senhub::DevicePeer peer(Hub("0a1b2c3d4e21"));
    ASSERT_TRUE(peer.Connect());
    ASSERT_TRUE(Join(peer, 10s)); // agentinfoack, agentactionreq
    peer.SendData(21.5, 40);
    peer.SendHeartbeat();
    for (const char *kind : {"agentinfoack", "agentactionreq", "deviceinfo", "notify"}) {
        EXPECT_TRUE(Eventually([&] { return Count(std::string("Topic type: ") + kind + " \n") > 0; }, 10s))
            << kind;
    }
    peer.Crash(); // the broker publishes the device's will
    EXPECT_TRUE(Eventually([&] { return Count("Topic type: willmessage \n") > 0; }, 10s));
    EXPECT_TRUE(host.WaitForEvent(SN_SenHub_Disconnect, peer.HubKey(), 10s).has_value());
    lib.Uninitialize(nullptr);
}

// Retained messages are handled unless "-R" is given; "-T" drops the kinds it matches.
TEST_F(SessionHostTest, NoRetainAndFilterOut) {
    struct Case {
        const char *extra;
        bool retainedHandled;
        bool dataHandled;
    };
    const Case cases[] = {
        {"", true, true},
        {"-R\n", false, true},
        {"-T /vormex/admin/+/deviceinfo\n", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        sntest::WriteSubscriberConfig(std::string(kConfig) + c.extra);
        sntest::Broker broker;
        broker.Start();
        // A gateway side announced with the retain flag before the driver runs.
        const std::string retainedMac = "0a1b2c3d4e30";
        sntest::MqttTap retainedDevice("/vormex/admin/0000" + retainedMac + "/agentcallbackreq");
        ASSERT_TRUE(retainedDevice.Connect());
        retainedDevice.Publish(
            "/vormex/admin/0000" + retainedMac + "/agentinfoack",
            R"({"vexaCommData":{"type":"IoTGW","mac":")" + retainedMac + R"(","hostname":"kept"}})", 0, true);
        // Only once the broker holds it is it delivered as retained; published
        // after the driver subscribed, it would arrive as a live message.
        sntest::MqttTap retainedCheck("/vormex/admin/0000" + retainedMac + "/agentinfoack");
        ASSERT_TRUE(retainedCheck.Connect());
        ASSERT_FALSE(
            retainedCheck.WaitOnTopic("/vormex/admin/0000" + retainedMac + "/agentinfoack", 1, 5000ms)
                .empty());
        {
            sntest::HostLibrary lib;
            sntest::HostRecorder host(lib);
            host.Start();
            senhub::DevicePeer peer(Hub("0a1b2c3d4e31"));
            ASSERT_TRUE(peer.Connect());
            ASSERT_TRUE(Join(peer, 15s)); // live messages are handled in every case
            ASSERT_TRUE(host.WaitForEvent(SN_SenHub_SendInfoSpec, peer.HubKey(), 10s).has_value());
            peer.SendData(22.0, 41);
            EXPECT_EQ(host.WaitForEvent(SN_SenHub_AutoReportData, peer.HubKey(), 3s).has_value(),
                      c.dataHandled);
            const auto asked =
                retainedDevice.WaitOnTopic("/vormex/admin/0000" + retainedMac + "/agentcallbackreq", 1,
                                           c.retainedHandled ? 5000ms : 500ms);
            EXPECT_EQ(asked.size(), c.retainedHandled ? 1u : 0u);
            lib.Uninitialize(nullptr);
        }
    }
}

// "-C 3": the third counted message disconnects the client and the session ends.
TEST_F(SessionHostTest, MessageCountEndsTheSession) {
    sntest::WriteSubscriberConfig(std::string(kConfig) + "-C 3\n");
    sntest::Broker broker;
    broker.Start();
    sntest::HostLibrary lib;
    sntest::HostRecorder host(lib);
    host.Start();
    ASSERT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker); }, 10s));
    senhub::DevicePeer peer(Hub("0a1b2c3d4e40"));
    ASSERT_TRUE(peer.Connect());
    const int running = StableThreadCount();
    // Heartbeats of an unregistered hub: each handled one draws a reconnect request.
    for (int i = 0; i < 5; ++i) {
        peer.SendHeartbeat();
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(Eventually([&] { return Count("MQTT Client leave.\n") == 1; }, 5s));
    EXPECT_TRUE(ThreadsSettleAt(running - 1)) << "the session goes on";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Count("Topic type: notify \n"), 3);
    const std::string requestTopic = "/vormex/admin/" + peer.GatewayId() + "/agentcallbackreq";
    int requests = 0;
    for (const auto &m : peer.Received()) {
        if (m.topic == requestTopic) {
            EXPECT_EQ(m.payload, kReconnect);
            ++requests;
        }
    }
    EXPECT_EQ(requests, 3);
    EXPECT_EQ(Count("MQTT Connect Fail("), 0) << "no reconnection after the limit";
    // A new start after a session that ended by itself begins a new one.
    const std::size_t logBefore = sntest::ReadFile(broker.LogPath()).size();
    host.Start();
    EXPECT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker, logBefore); }, 10s));
    lib.Uninitialize(nullptr);
}

TEST_F(SessionHostTest, BrokerRestartReconnectsAndResubscribes) {
    sntest::WriteSubscriberConfig(kConfig);
    sntest::Broker broker;
    broker.Start();
    sntest::HostLibrary lib;
    sntest::HostRecorder host(lib);
    host.Start();
    ASSERT_TRUE(HubReachesHost(host, "0a1b2c3d4e50"));
    const std::size_t logBefore = sntest::ReadFile(broker.LogPath()).size();
    broker.Restart();
    EXPECT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker, logBefore); }, 20s));
    EXPECT_TRUE(HubReachesHost(host, "0a1b2c3d4e51"));
    lib.Uninitialize(nullptr);
}

TEST_F(SessionHostTest, BrokerAbsentAtStartIsRetried) {
    sntest::WriteSubscriberConfig(kConfig);
    sntest::HostLibrary lib;
    sntest::HostRecorder host(lib);
    host.Start();
    ASSERT_TRUE(Eventually([&] { return Count("MQTT Connect Fail(") >= 2; }, 10s));
    sntest::Broker broker;
    broker.Start();
    EXPECT_TRUE(HubReachesHost(host, "0a1b2c3d4e60", 40s));
    lib.Uninitialize(nullptr);
}

// Start, connect, stop, unload, again: no thread is left behind, and each
// start works, also a second start within one load.
TEST_F(SessionHostTest, StopRestartAndUnloadCycles) {
    sntest::WriteSubscriberConfig(kConfig);
    sntest::Broker broker;
    broker.Start();
    const int baseline = BaselineThreadCount();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        {
            sntest::HostLibrary lib;
            sntest::HostRecorder host(lib);
            for (int start = 0; start < 2; ++start) {
                host.Start();
                EXPECT_EQ(sntest::ThreadCount(), baseline + 3) << "session, processing and monitor threads";
                const std::string mac = "0a1b2c3d4e" + std::to_string(70 + round * 2 + start);
                EXPECT_TRUE(HubReachesHost(host, mac));
                const auto stop = Clock::now();
                EXPECT_EQ(lib.Uninitialize(nullptr), SN_OK);
                EXPECT_LT(SecondsSince(stop), 5.0);
                EXPECT_TRUE(ThreadsSettleAt(baseline)) << sntest::ThreadCount();
                host.Clear();
            }
        }
        EXPECT_TRUE(ThreadsSettleAt(baseline)) << sntest::ThreadCount();
    }
}

// A host that unloads the library without SN_Uninitialize: the library stops
// its own threads before its code goes away.
TEST_F(SessionHostTest, UnloadWithoutUninitialize) {
    sntest::WriteSubscriberConfig(kConfig);
    sntest::Broker broker;
    broker.Start();
    const int baseline = BaselineThreadCount();
    for (int round = 0; round < 3; ++round) {
        auto lib = std::make_unique<sntest::HostLibrary>();
        sntest::HostRecorder host(*lib); // outlives the library: reports may come until the unload
        host.Start();
        EXPECT_TRUE(HubReachesHost(host, "0a1b2c3d4e9" + std::to_string(round)));
        lib.reset();
        EXPECT_TRUE(ThreadsSettleAt(baseline)) << sntest::ThreadCount();
    }
}

// A host that stops the driver from inside its callback would have the
// session thread join itself: the driver refuses and goes on.
TEST_F(SessionHostTest, UninitializeInsideTheCallbackIsRefused) {
    sntest::WriteSubscriberConfig(kConfig);
    sntest::Broker broker;
    broker.Start();
    sntest::HostLibrary lib;
    sntest::HostRecorder host(lib);
    std::atomic<int> calls{0};
    host.onEvent = [&](const sntest::RecordedEvent &) {
        if (calls.fetch_add(1) == 0) {
            lib.Uninitialize(nullptr);
        }
    };
    host.Start();
    ASSERT_TRUE(HubReachesHost(host, "0a1b2c3d4ea0"));
    // The recorder sees the event before its handler has run to the end.
    EXPECT_TRUE(
        Eventually([&] { return Count("[MqttHal][vozUzozOra_Uninit] called on a driver thread") == 1; }, 5s));
    EXPECT_TRUE(HubReachesHost(host, "0a1b2c3d4ea1")) << "the driver stopped";
    const int running = StableThreadCount();
    lib.Uninitialize(nullptr);
    EXPECT_TRUE(ThreadsSettleAt(running - 3)) << sntest::ThreadCount();
}

// A start from inside the callback is refused as well, before it changes
// anything: the running driver keeps the host's user data and callback, so
// the reports after it still arrive.
TEST_F(SessionHostTest, InitializeInsideTheCallbackIsRefused) {
    sntest::WriteSubscriberConfig(kConfig);
    sntest::Broker broker;
    broker.Start();
    sntest::HostLibrary lib;
    sntest::HostRecorder host(lib);
    sntest::HostRecorder other(lib); // the user data given to the refused start
    std::atomic<int> starts{0};
    host.onEvent = [&](const sntest::RecordedEvent &e) {
        if (e.id == SN_SenHub_Register && starts.fetch_add(1) == 0) {
            lib.Initialize(&other);
        }
    };
    host.Start();
    senhub::DevicePeer peer(Hub("0a1b2c3d4eb0"));
    ASSERT_TRUE(peer.Connect());
    ASSERT_TRUE(Join(peer, 20s));
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_Register, peer.HubKey(), 10s).has_value());
    // The recorder records an event before it runs onEvent.
    ASSERT_TRUE(
        Eventually([&] { return Count("[MqttHal][vozUzozOra_Init] called on a driver thread") == 1; }, 5s));
    EXPECT_EQ(starts.load(), 1);

    peer.SendData(21.0, 40);
    EXPECT_TRUE(host.WaitForEvent(SN_SenHub_AutoReportData, peer.HubKey(), 10s).has_value())
        << "the reports after the refused start were lost";
    EXPECT_TRUE(HubReachesHost(host, "0a1b2c3d4eb1"));
    for (const auto &e : host.Events()) {
        EXPECT_EQ(e.userData, &host) << e.id;
    }
    EXPECT_TRUE(other.Events().empty());
    lib.Uninitialize(nullptr);
}

} // namespace
