// The road of a sensor hub through the built driver: announcement, info spec,
// data, heartbeats and the will, as a host sees them (replies to set commands:
// publish_host_test).
#include "road_fixture.hpp"

namespace {

using namespace road;
using namespace std::chrono_literals;

using RoadTest = DriverTest;

TEST_F(RoadTest, HubFromAnnouncementToWill) {
    // A quote and a backslash in the host name must reach the host as that name, not break the info spec.
    senhub::DevicePeer peer(Hub("0a1b2c3d4e01", "hall \"A\\1\""));
    ASSERT_TRUE(peer.Connect());
    ASSERT_TRUE(peer.JoinAndDescribe(10s));
    // The capability request, byte for byte, on the device's gateway side.
    EXPECT_TRUE(peer.WaitForMessage(
        [&](const senhub::PeerMessage &m) {
            return m.topic == Topic(peer.GatewayId(), "agentcallbackreq") && m.payload == kCapabilityRequest;
        },
        5s));

    const std::string key = peer.HubKey();
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_SendInfoSpec, key, 10s).has_value());
    auto events = host.Events();
    const int reg = IndexOf(events, 0, [&](const auto &e) { return e.id == 2000 && e.uid == key; });
    ASSERT_GE(reg, 0);
    EXPECT_EQ(events[reg].hostName, "hall \"A\\1\"");
    EXPECT_EQ(events[reg].product, "SimHub");
    const int intf = IndexOf(events, reg, [&](const auto &e) { return e.id == 1000 && Lists(e, key); });
    ASSERT_GT(intf, reg);
    EXPECT_EQ(events[intf].uid, infId);
    const int spec = IndexOf(events, reg, [&](const auto &e) { return e.id == 2001 && e.uid == key; });
    ASSERT_GT(spec, intf);

    // An info spec whose name item carries another name, or none, is stored with the announced one.
    for (const std::string nameItem :
         {R"({"n":"Name","sv":"device-side","asm":"rw"})", R"({"n":"Name","asm":"rw"})"}) {
        host.Clear();
        peer.Publish(
            Topic(key, "agentactionreq"),
            R"({"vexaCommData":{"agentID":")" + key + R"(","infoSpec":{"SenHub":{"Info":{"e":[)" + nameItem +
                R"(,{"n":"sw","sv":"1.0","asm":"r"}],"bn":"Info"},"SenData":{"e":[{"n":"Temperature","v":1,"asm":"r"}],"bn":"SenData"},"Net":{"e":[{"n":"Health","v":100,"asm":"r"},{"n":"Neighbor","sv":"","asm":"r"},{"n":"sw","sv":"1.0","asm":"r"}],"bn":"Net"},"ver":1}}}})");
        const auto info = host.WaitForEvent(SN_SenHub_SendInfoSpec, key, 10s);
        ASSERT_TRUE(info.has_value()) << nameItem;
        bool named = false;
        for (const auto &item : info->items) {
            named |= item.type == "Info" &&
                     item.data.find(R"({"n":"Name","sv":"hall \"A\\1\"","asm":"rw"})") != std::string::npos;
        }
        EXPECT_TRUE(named) << nameItem;
    }

    host.Clear();
    peer.SendData(31.25, 55);
    const auto data = host.WaitForEvent(SN_SenHub_AutoReportData, key, 10s);
    ASSERT_TRUE(data.has_value());
    bool temperature = false;
    for (const auto &item : data->items) {
        temperature |= item.type == "SenData" && item.data.find("31.25") != std::string::npos;
    }
    EXPECT_TRUE(temperature);

    host.Clear();
    peer.Crash();
    ASSERT_TRUE(host.WaitFor(
        [&](const auto &all) {
            const int gone = IndexOf(all, 0, [&](const auto &e) { return e.id == 2003 && e.uid == key; });
            return gone >= 0 && IndexOf(all, gone, [&](const auto &e) { return e.id == 1000; }) > gone;
        },
        10s));
    events = host.Events();
    const int gone = IndexOf(events, 0, [&](const auto &e) { return e.id == 2003; });
    EXPECT_TRUE(events[gone].itemArrayNull);
    const int after = IndexOf(events, gone, [&](const auto &e) { return e.id == 1000; });
    EXPECT_FALSE(Lists(events[after], key));
}

TEST_F(RoadTest, HeartbeatsOfKnownAndUnknownDevices) {
    senhub::DevicePeer peer(Hub("0a1b2c3d4e02"));
    ASSERT_TRUE(peer.Connect());
    ASSERT_TRUE(peer.JoinAndDescribe(10s));
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_Register, peer.HubKey(), 10s).has_value());

    // In order on one connection: the known hub's heartbeat is processed before the unknown ones.
    tap.Clear();
    tap.Publish(Topic(peer.GatewayId(), "notify"), "{\"hb\":{\"devID\":\"" + peer.GatewayId() + "\"}}");
    // The reconnect request goes to the devID exactly as received, whatever its prefix.
    for (const std::string devID : {"00009e8d7c6b5a41", "0001abc"}) {
        tap.Publish(Topic("somewhere", "notify"), "{\"hb\":{\"devID\":\"" + devID + "\"}}");
        const auto requests = tap.WaitOnTopic(Topic(devID, "agentcallbackreq"), 1, 5s);
        ASSERT_EQ(requests.size(), 1u) << devID;
        EXPECT_EQ(requests[0].payload, kReconnectRequest) << devID;
    }
    for (const auto &m : peer.Received()) {
        EXPECT_NE(m.payload, kReconnectRequest) << "a registered hub was asked to reconnect";
    }
}

} // namespace
