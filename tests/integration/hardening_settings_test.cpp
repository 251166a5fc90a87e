// The hardening settings through the loaded driver and a real broker: a device
// that names other devices in its payloads, and more hubs than the limit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "road_fixture.hpp"
#include "vozUzozOra_Status.h"

namespace {

using namespace road;

constexpr const char kMacA[] = "0a1b2c3d4e01"; // an honest device
constexpr const char kMacB[] = "0a1b2c3d4e02"; // a device that speaks for others
constexpr const char kMacC[] = "0a1b2c3d4e03"; // a device that is not there

class HardeningSettingsTest : public DriverTest {
protected:
    void SetUp() override {} // each test starts the driver with its own settings

    // The named counter of the status text, e.g. "strict_ids".
    long long Counter(const std::string &name) {
        auto status = reinterpret_cast<vozUzozOra_GetStatus_Fn>(lib.Symbol("vozUzozOra_GetStatus"));
        char text[2048] = {};
        if (status == nullptr || status(text, sizeof text) <= 0) {
            return -1;
        }
        const std::string s(text);
        const auto at = s.find("\"" + name + "\":");
        return at == std::string::npos ? -1 : std::stoll(s.substr(at + name.size() + 3));
    }

    // Whatever device B publishes on its own topics: every ID in it names another device.
    void DeviceBSpeaksForOthers() {
        const std::string b = std::string("0000") + kMacB;
        tap.Publish(Topic(b, "notify"), std::string(R"({"hb":{"devID":"0000)") + kMacC + R"("}})");
        tap.Publish(Topic(b, "agentinfoack"), std::string(R"({"vexaCommData":{"type":"IoTGW","mac":")") +
                                                  kMacC + R"(","hostname":"x"}})");
        tap.Publish(Topic(b, "deviceinfo"), std::string(R"({"vexaCommData":{"agentID":"0017)") + kMacA +
                                                R"(","data":)" + senhub::DataPayload({}, 99.5, 1) + "}}");
        tap.Publish(Topic(b, "willmessage"), std::string(R"({"vexaCommData":{"mac":")") + kMacA + R"("}})");
    }
};

// Without strict IDs device B makes the driver register a hub that does not
// exist, write to device C's command topic, feed A's hub and remove it. With
// them, every ID must carry the MAC of the topic: B changes nothing, and the
// driver publishes only to the devices that spoke for themselves.
class StrictIdsTest : public HardeningSettingsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StrictIdsTest, KeepEachDeviceToItself) {
    const bool strict = GetParam();
    StartWith(std::string(kConfig) + (strict ? "--strict-topic-ids\n" : ""));
    senhub::DevicePeer a(Hub(kMacA));
    ASSERT_TRUE(a.Connect());
    ASSERT_TRUE(a.JoinAndDescribe(10s));
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_Register, a.HubKey(), 10s).has_value());
    tap.Clear();
    const std::size_t before = host.Events().size();

    DeviceBSpeaksForOthers();
    // The probe's answer comes after B's messages were processed.
    ASSERT_TRUE(DriverListening(tap));

    std::vector<std::string> otherTopics;
    for (const auto &m : tap.Messages()) {
        const bool own =
            m.topic.find(kMacA) != std::string::npos || m.topic.find("feedfeed") != std::string::npos;
        if (m.topic.ends_with("/agentcallbackreq") && !own) {
            otherTopics.push_back(m.topic);
        }
    }
    const auto events = host.Events();
    const bool aDisconnected = IndexOf(events, before, [&](const sntest::RecordedEvent &e) {
                                   return e.id == SN_SenHub_Disconnect && e.uid == a.HubKey();
                               }) >= 0;
    const bool forgedData = IndexOf(events, before, [&](const sntest::RecordedEvent &e) {
                                return e.id == SN_SenHub_AutoReportData && e.uid == a.HubKey();
                            }) >= 0;
    if (strict) {
        EXPECT_TRUE(otherTopics.empty()) << otherTopics.front();
        EXPECT_FALSE(aDisconnected);
        EXPECT_FALSE(forgedData);
        EXPECT_EQ(Counter("strict_ids"), 4);
        // A itself still gets through.
        a.SendData(21.0, 40);
        EXPECT_TRUE(host.WaitForEvent(SN_SenHub_AutoReportData, a.HubKey(), 10s).has_value());
    } else {
        // What the setting is for: all of it happens without it.
        EXPECT_FALSE(otherTopics.empty());
        EXPECT_TRUE(aDisconnected);
        EXPECT_TRUE(forgedData);
        EXPECT_EQ(Counter("strict_ids"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithout, StrictIdsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Strict" : "Default";
                         });

// Hubs beyond the limit are refused and counted; the driver sends them no
// capability request, and a hub that leaves makes room for one.
TEST_F(HardeningSettingsTest, HubLimitRefusesFurtherHubs) {
    StartWith(std::string(kConfig) + "--max-hubs 2\n");
    std::vector<std::unique_ptr<senhub::DevicePeer>> peers;
    for (const char *mac : {kMacA, kMacB}) {
        peers.push_back(std::make_unique<senhub::DevicePeer>(Hub(mac)));
        ASSERT_TRUE(peers.back()->Connect());
        ASSERT_TRUE(peers.back()->JoinAndDescribe(10s));
    }
    senhub::DevicePeer third(Hub(kMacC));
    ASSERT_TRUE(third.Connect());
    third.AnnounceGateway();
    EXPECT_TRUE(tap.WaitOnTopic(Topic(third.GatewayId(), "agentcallbackreq"), 1, 1500ms).empty());
    EXPECT_EQ(Counter("hub_limit"), 1);
    EXPECT_EQ(Counter("hubs"), 2);

    // A leaves: its will, as the broker publishes it.
    tap.Publish(Topic(peers.front()->GatewayId(), "willmessage"),
                std::string(R"({"vexaCommData":{"mac":")") + kMacA + R"("}})");
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_Disconnect, std::string("0017") + kMacA, 10s).has_value());
    ASSERT_TRUE(third.JoinAndDescribe(10s));
    EXPECT_TRUE(host.WaitForEvent(SN_SenHub_Register, third.HubKey(), 10s).has_value());
}

} // namespace
