// Hubs that come back late: after a restart of the driver by its host, a hub
// that joined before keeps sending data, which the new driver does not know.
// With --rejoin-on-data the driver answers that data with the reconnect
// request (once a hub per 10 s), and the hub rejoins at once instead of at
// its next heartbeat; without it the driver sends nothing. The driver is the
// built library loaded by a host; the hub is a real MQTT device on the
// test's broker.
#include <gtest/gtest.h>

#include <string>

#include "road_fixture.hpp"
#include "test_wait.hpp"

namespace {

using namespace road;

// The driver answers a heartbeat of a device it never saw; messages are
// processed in arrival order, so everything sent before was handled.
bool Answers(sntest::MqttTap &tap) {
    static int probes = 0;
    return DriverListening(tap, "0000feed" + std::to_string(10000000 + ++probes));
}

class RejoinOnData : public DriverTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { StartWith(std::string(kConfig) + (GetParam() ? "--rejoin-on-data\n" : "")); }

    // The host stops and starts the driver, as after a restart of the host agent.
    void RestartDriver() {
        lib.Uninitialize(nullptr);
        host.Clear();
        host.Start();
        ASSERT_EQ(host.Capability(&infId), SN_OK);
        ASSERT_TRUE(Answers(tap));
    }
};

TEST_P(RejoinOnData, DataOfAHubUnknownAfterARestart) {
    const bool on = GetParam();
    auto peer = JoinHub("0a1b2c3d4e71");
    RestartDriver();
    const std::size_t before = peer->RejoinRequests();
    const std::size_t tapBefore =
        tap.WaitOnTopic(Topic(peer->GatewayId(), "agentcallbackreq"), 0, 0ms).size();

    peer->SendData(21.5, 40);
    if (!on) {
        // Processed in arrival order: once the probe's answer is back, the data was handled.
        ASSERT_TRUE(Answers(tap));
        EXPECT_EQ(peer->RejoinRequests(), before);
        EXPECT_EQ(tap.WaitOnTopic(Topic(peer->GatewayId(), "agentcallbackreq"), 0, 0ms).size(), tapBefore);
        EXPECT_FALSE(host.WaitForEvent(SN_SenHub_AutoReportData, peer->HubKey(), 0ms).has_value());
        return;
    }
    ASSERT_TRUE(sntest::Eventually([&] { return peer->RejoinRequests() > before; }, 5s))
        << "no reconnect request for the data of an unknown hub";
    EXPECT_EQ(peer->RejoinRequests(), before + 1);

    // More data within 10 s: no second request.
    peer->SendData(21.6, 41);
    ASSERT_TRUE(Answers(tap));
    EXPECT_EQ(peer->RejoinRequests(), before + 1);

    // The device does what the request asks: it joins again, and its data reaches the host.
    ASSERT_TRUE(peer->JoinAndDescribe(10s));
    EXPECT_TRUE(host.WaitForEvent(SN_SenHub_Register, peer->HubKey(), 10s).has_value());
    peer->SendData(21.7, 42);
    EXPECT_TRUE(host.WaitForEvent(SN_SenHub_AutoReportData, peer->HubKey(), 10s).has_value());
    // A registered hub's data draws no request.
    ASSERT_TRUE(Answers(tap));
    EXPECT_EQ(peer->RejoinRequests(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Setting, RejoinOnData, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "On" : "Off";
                         });

} // namespace
