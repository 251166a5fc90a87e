// A hub whose heartbeats stop is reported lost by the monitor after more than
// 180 seconds, on the real clock (slow: labelled so that CI can skip it).
#include "road_fixture.hpp"

namespace {

using namespace road;
using namespace std::chrono_literals;

using SlowExpiryTest = DriverTest;

TEST_F(SlowExpiryTest, HubWithoutHeartbeatsIsLostAfterTheLimit) {
    senhub::DevicePeer peer(Hub("0a1b2c3d4e09"));
    ASSERT_TRUE(peer.Connect());
    ASSERT_TRUE(peer.JoinAndDescribe(10s));
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_SendInfoSpec, peer.HubKey(), 10s).has_value());
    // A hub that never sent a heartbeat is never lost; its last heartbeat starts the clock.
    peer.SendHeartbeat();
    const auto beat = std::chrono::steady_clock::now();

    const auto lost = host.WaitForEvent(SN_SenHub_Disconnect, peer.HubKey(), 200s);
    const auto elapsed = std::chrono::steady_clock::now() - beat;
    ASSERT_TRUE(lost.has_value());
    // More than 180 s on the whole-second clock, found by a 5-second cycle.
    EXPECT_GE(elapsed, 179s);
    EXPECT_LE(elapsed, 190s);
    EXPECT_NE(lost->thread, std::this_thread::get_id());

    // The reconnect request reaches the device's gateway side.
    EXPECT_TRUE(peer.WaitForMessage(
        [&](const senhub::PeerMessage &m) {
            return m.topic == Topic(peer.GatewayId(), "agentcallbackreq") && m.payload == kReconnectRequest;
        },
        5s));
    // The hub is out of the registry: its data is refused until it announces itself again.
    host.Clear();
    peer.SendData(1, 2);
    EXPECT_FALSE(host.WaitForEvent(SN_SenHub_AutoReportData, peer.HubKey(), 2s).has_value());
    ASSERT_TRUE(peer.JoinAndDescribe(10s));
    EXPECT_TRUE(host.WaitForEvent(SN_SenHub_Register, peer.HubKey(), 10s).has_value());
}

} // namespace
