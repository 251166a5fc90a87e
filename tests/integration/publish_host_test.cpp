// Requests and set commands of the built driver as a device receives them,
// byte for byte, and the host's set requests decided by the device's reply.
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_text.hpp"
#include "session_helpers.hpp"

namespace {

using namespace sessiontest;
using sntest::HasSessionIdForm;
using sntest::SessionIdOf;

using sntest::kCapabilityRequest;

// A driver connected to a broker, and a host that has read the capability.
class PublishHostTest : public CapturedTest {
protected:
    void SetUp() override {
        CapturedTest::SetUp();
        sntest::WriteSubscriberConfig(kConfig);
        broker_.Start();
        host_.Start();
        ASSERT_EQ(host_.Capability(), SN_OK);
    }
    void TearDown() override {
        lib_.Uninitialize(nullptr);
        CapturedTest::TearDown();
    }

    // A described hub with the given reply behaviour.
    std::unique_ptr<senhub::DevicePeer> DescribedHub(const std::string &mac, int status = 200,
                                                     bool reply = true) {
        auto options = Hub(mac);
        options.replyStatus = status;
        options.reply = reply;
        auto peer = std::make_unique<senhub::DevicePeer>(options);
        EXPECT_TRUE(peer->Connect());
        EXPECT_TRUE(Join(*peer, 15s));
        EXPECT_TRUE(host_.WaitForEvent(SN_SenHub_SendInfoSpec, peer->HubKey(), 10s).has_value());
        return peer;
    }

    sntest::Broker broker_;
    sntest::HostLibrary lib_;
    sntest::HostRecorder host_{lib_};
};

TEST_F(PublishHostTest, CapabilityRequestOnTheGatewaySideTopic) {
    auto peer = DescribedHub("0a1b2c3d4eb0");
    const std::string topic = "/vormex/admin/00000a1b2c3d4eb0/agentcallbackreq";
    std::vector<std::string> requests;
    for (const auto &m : peer->Received()) {
        if (m.topic == topic) {
            requests.push_back(m.payload);
        }
    }
    ASSERT_FALSE(requests.empty());
    for (const auto &r : requests) {
        EXPECT_EQ(r, kCapabilityRequest);
    }
}

TEST_F(PublishHostTest, SetCommandsAsTheHubReceivesThem) {
    auto peer = DescribedHub("0a1b2c3d4eb1");
    struct Case {
        const char *type;
        const char *name;
        const char *value;
        std::string expected; // %s: the session ID
    };
    const Case cases[] = {
        {"SenData", "Temperature", "25",
         R"({"vexaCommData":{"sensorIDList":{"e":[{"v":25,"n":"SenHub/SenData/Temperature"}]},"handlerName":"SenHub","commCmd":525,"sessionID":"%s"}})"},
        {"SenData", "Mode", "eco",
         R"({"vexaCommData":{"sensorIDList":{"e":[{"v":"eco","n":"SenHub/SenData/Mode"}]},"handlerName":"SenHub","commCmd":525,"sessionID":"%s"}})"},
        {"Info", "Name", "porch",
         R"({"vexaCommData":{"commCmd":113,"catalogID":4,"handlerName":"general","sessionID":"%s","devName":"porch"}})"},
        {"Info", "reset", "1",
         R"({"vexaCommData":{"sensorIDList":{"e":[{"bv":1,"n":"SenHub/Info/reset"}]},"handlerName":"SenHub","commCmd":525,"sessionID":"%s"}})"},
        {"Action", "AutoReport", "0",
         R"({"vexaCommData":{"sensorIDList":{"e":[{"bv":0,"n":"SenHub/Action/AutoReport"}]},"handlerName":"SenHub","commCmd":525,"sessionID":"%s"}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = peer->Commands().size();
        const auto start = Clock::now();
        EXPECT_EQ(host_.Set(SN_SenHub_Set, peer->HubKey(), c.type, c.name, c.value), SN_OK);
        EXPECT_LT(SecondsSince(start), 2.5) << "the reply did not end the wait";
        const auto commands = peer->Commands();
        ASSERT_EQ(commands.size(), before + 1);
        const std::string id = SessionIdOf(commands.back());
        EXPECT_TRUE(HasSessionIdForm(id)) << id;
        std::string expected = c.expected;
        expected.replace(expected.find("%s"), 2, id);
        EXPECT_EQ(commands.back(), expected);
    }
}

// A name with escapes reaches the device escaped once, and the hub answers
// to its decoded name afterwards.
TEST_F(PublishHostTest, EscapedRenameReachesTheDeviceEscapedOnce) {
    auto peer = DescribedHub("0a1b2c3d4eb7");
    std::string reply;
    ASSERT_EQ(host_.Request(true, SN_SenHub_Set, peer->HubKey(), "Info", R"({"n":"Name","sv":"say \"hi\""})",
                            &reply),
              SN_OK);
    EXPECT_EQ(reply, R"({"n":"Name","sv":"say \"hi\""})");
    const auto commands = peer->Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_NE(commands[0].find(R"("devName":"say \"hi\""}})"), std::string::npos) << commands[0];

    ASSERT_EQ(host_.Get(SN_SenHub_Get, peer->HubKey(), "Info", "Name", &reply), SN_OK);
    EXPECT_EQ(reply, R"({"n":"Name", "sv":"say \"hi\""})");
}

TEST_F(PublishHostTest, TwoCommandsInOneSecondCarryDifferentIds) {
    auto peer = DescribedHub("0a1b2c3d4eb2");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(host_.Set(SN_SenHub_Set, peer->HubKey(), "SenData", "Temperature", std::to_string(20 + i)),
                  SN_OK);
    }
    const auto commands = peer->Commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_NE(SessionIdOf(commands[0]), SessionIdOf(commands[1]));
    EXPECT_NE(SessionIdOf(commands[1]), SessionIdOf(commands[2]));
    EXPECT_NE(SessionIdOf(commands[0]), SessionIdOf(commands[2]));
}

TEST_F(PublishHostTest, RefusedCommandFailsAtOnce) {
    auto peer = DescribedHub("0a1b2c3d4eb3", 500);
    const auto start = Clock::now();
    EXPECT_EQ(host_.Set(SN_SenHub_Set, peer->HubKey(), "SenData", "Temperature", "25"), SN_ER_FAILED);
    EXPECT_LT(SecondsSince(start), 2.5);
    EXPECT_EQ(peer->Commands().size(), 1u);
    EXPECT_EQ(Count("MqttHal_Publish: pub timeout!"), 0);
}

TEST_F(PublishHostTest, UnansweredCommandFailsAfterThreeToFourSeconds) {
    auto peer = DescribedHub("0a1b2c3d4eb4", 200, false);
    const auto start = Clock::now();
    EXPECT_EQ(host_.Set(SN_SenHub_Set, peer->HubKey(), "SenData", "Temperature", "25"), SN_ER_FAILED);
    const double waited = SecondsSince(start);
    EXPECT_GT(waited, 2.5);
    EXPECT_LT(waited, 5.5);
    EXPECT_EQ(Count("MqttHal_Publish: pub timeout!\n"), 1);
}

// The first command goes unanswered; its late "200" arrives while the second
// waits and must not confirm it.
TEST_F(PublishHostTest, LateReplyWithAnOldSessionIdIsIgnored) {
    auto options = Hub("0a1b2c3d4eb5");
    options.reply = false;
    senhub::DevicePeer peer(options);
    const std::string hubKey = peer.HubKey();
    std::mutex mutex;
    std::string oldId; // once set, every command is "answered" with it
    peer.onCommand = [&](const std::string &, const std::string &) {
        std::string id;
        {
            std::lock_guard lock(mutex);
            id = oldId;
        }
        if (!id.empty()) {
            peer.Publish(
                "/vormex/admin/" + hubKey + "/agentactionreq",
                R"({"vexaCommData":{"agentID":")" + hubKey + R"(","sessionID":")" + id +
                    R"(","sensorInfoList":{"e":[{"n":"Temperature","StatusCode":200}]},"commCmd":526}})");
        }
    };
    ASSERT_TRUE(peer.Connect());
    ASSERT_TRUE(Join(peer, 15s));
    ASSERT_TRUE(host_.WaitForEvent(SN_SenHub_SendInfoSpec, hubKey, 10s).has_value());

    ASSERT_EQ(host_.Set(SN_SenHub_Set, hubKey, "SenData", "Temperature", "25"), SN_ER_FAILED);
    ASSERT_EQ(peer.Commands().size(), 1u);
    {
        std::lock_guard lock(mutex);
        oldId = SessionIdOf(peer.Commands()[0]);
    }
    const int repliesBefore = Count("Topic type: agentactionreq \n");
    const auto start = Clock::now();
    EXPECT_EQ(host_.Set(SN_SenHub_Set, hubKey, "SenData", "Temperature", "26"), SN_ER_FAILED);
    const double waited = SecondsSince(start);
    EXPECT_GT(waited, 2.5);
    EXPECT_LT(waited, 5.5);
    ASSERT_EQ(peer.Commands().size(), 2u);
    EXPECT_NE(SessionIdOf(peer.Commands()[1]), SessionIdOf(peer.Commands()[0]));
    EXPECT_EQ(Count("Topic type: agentactionreq \n"), repliesBefore + 1)
        << "the late reply reached the driver";
}

// Text values reach a device that parses its commands strictly as JSON
// strings, punctuation and escapes included: it reads the value and the
// session ID, answers, and the set is confirmed at once. Numbers and booleans
// reach it as such.
TEST_F(PublishHostTest, TextValuesReachTheDeviceAsStrings) {
    auto peer = DescribedHub("0a1b2c3d4eb6");
    struct Case {
        const char *type;
        std::string itemText;
        senhub::CommandValue read; // as the device reads it
    };
    const Case cases[] = {
        {"SenData", R"({"n":"Mode","sv":"eco"})", {"SenHub/SenData/Mode", "v", true, "eco"}},
        {"SenData", R"({"n":"Mode","sv":""})", {"SenHub/SenData/Mode", "v", true, ""}},
        {"SenData", R"({"n":"Mode","sv":"5,3"})", {"SenHub/SenData/Mode", "v", true, "5,3"}},
        {"SenData",
         R"({"n":"Mode","sv":"1.\n\"x\":[2]}"})",
         {"SenHub/SenData/Mode", "v", true, "1.\n\"x\":[2]}"}},
        {"SenData", R"({"n":"Mode","sv":"NaN"})", {"SenHub/SenData/Mode", "v", true, "NaN"}},
        {"Action", R"({"n":"AutoReport","sv":"on"})", {"SenHub/Action/AutoReport", "bv", true, "on"}},
        {"SenData", R"({"n":"Temperature","v":-2.5})", {"SenHub/SenData/Temperature", "v", false, "-2.5"}},
        {"Info", R"({"n":"reset","bv":true})", {"SenHub/Info/reset", "bv", false, "true"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.itemText);
        const auto start = Clock::now();
        EXPECT_EQ(host_.Request(true, SN_SenHub_Set, peer->HubKey(), c.type, c.itemText, nullptr), SN_OK);
        EXPECT_LT(SecondsSince(start), 2.5) << "the device could not answer";
        const auto values = peer->CommandValues();
        ASSERT_FALSE(values.empty());
        EXPECT_EQ(values.back().item, c.read.item);
        EXPECT_EQ(values.back().key, c.read.key);
        EXPECT_EQ(values.back().isString, c.read.isString);
        EXPECT_EQ(values.back().text, c.read.text);
    }
    EXPECT_EQ(peer->CommandValues().size(), std::size(cases));
    EXPECT_EQ(Count("MqttHal_Publish: pub timeout!"), 0);
}

// A device ID that is no topic level publishes nothing; a plain command
// afterwards is the only one the hub sees.
TEST_F(PublishHostTest, UnsafeDeviceIdPublishesNothing) {
    auto peer = DescribedHub("0a1b2c3d4eb8");
    EXPECT_EQ(host_.Set(SN_SenHub_Set, "0017a/b", "SenData", "Temperature", "1"), SN_ER_FAILED);
    EXPECT_EQ(host_.Set(SN_SenHub_Set, peer->HubKey(), "SenData", "Temperature", "27"), SN_OK);
    const auto commands = peer->Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_NE(commands[0].find(R"("v":27,)"), std::string::npos) << commands[0];
}

} // namespace
