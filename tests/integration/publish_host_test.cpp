// Requests and set commands of the built driver as a device receives them,
// byte for byte, and the host's set requests decided by the device's reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "command_text.hpp"
#include "road_fixture.hpp"
#include "test_wait.hpp"
#include "vozUzozOra_Status.h"

namespace {

using namespace road;
using sntest::Clock;
using sntest::HasSessionIdForm;
using sntest::SecondsSince;
using sntest::SessionIdOf;

// A driver connected to a broker, and a host that has read the capability.
class PublishHostTest : public CapturedDriverTest {
protected:
    // A described hub with the given reply behaviour.
    std::unique_ptr<senhub::DevicePeer> DescribedHub(const std::string &mac, int status = 200,
                                                     bool reply = true) {
        auto options = Hub(mac);
        options.replyStatus = status;
        options.reply = reply;
        return JoinHub(options);
    }

    // A counter of the status call's "commands" member.
    long CommandCount(const std::string &key) {
        const auto status = reinterpret_cast<vozUzozOra_GetStatus_Fn>(lib.Symbol("vozUzozOra_GetStatus"));
        if (status == nullptr) {
            return -1;
        }
        std::string text(static_cast<std::size_t>(status(nullptr, 0)) + 1, '\0');
        status(text.data(), static_cast<int>(text.size()));
        const auto commands = text.find("\"commands\":{");
        const auto at = text.find("\"" + key + "\":", commands);
        if (commands == std::string::npos || at == std::string::npos || at > text.find('}', commands)) {
            return -1;
        }
        return std::strtol(text.c_str() + at + key.size() + 3, nullptr, 10);
    }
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
        EXPECT_EQ(host.Set(SN_SenHub_Set, peer->HubKey(), c.type, c.name, c.value), SN_OK);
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
    ASSERT_EQ(host.Request(true, SN_SenHub_Set, peer->HubKey(), "Info", R"({"n":"Name","sv":"say \"hi\""})",
                           &reply),
              SN_OK);
    EXPECT_EQ(reply, R"({"n":"Name","sv":"say \"hi\""})");
    const auto commands = peer->Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_NE(commands[0].find(R"("devName":"say \"hi\""}})"), std::string::npos) << commands[0];

    ASSERT_EQ(host.Get(SN_SenHub_Get, peer->HubKey(), "Info", "Name", &reply), SN_OK);
    EXPECT_EQ(reply, R"({"n":"Name", "sv":"say \"hi\""})");
}

TEST_F(PublishHostTest, TwoCommandsInOneSecondCarryDifferentIds) {
    auto peer = DescribedHub("0a1b2c3d4eb2");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(host.Set(SN_SenHub_Set, peer->HubKey(), "SenData", "Temperature", std::to_string(20 + i)),
                  SN_OK);
    }
    const auto commands = peer->Commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_NE(SessionIdOf(commands[0]), SessionIdOf(commands[1]));
    EXPECT_NE(SessionIdOf(commands[1]), SessionIdOf(commands[2]));
    EXPECT_NE(SessionIdOf(commands[0]), SessionIdOf(commands[2]));
}

// What the device answers to a host's set, and what the host gets: the
// result, how long the set waited, the line printed, and the status call's
// count. Each reply is published under the command's own session ID, under
// that ID with one digit changed, or under the previous command's ID (a late
// reply); a status or "result":"SUCCESS" decides, the status first.
TEST_F(PublishHostTest, DeviceAnswerDecidesResultWaitAndLine) {
    enum class Session { Own, Other, Previous };
    struct Reply {
        Session session;
        std::string body; // after the session ID member
    };
    struct Case {
        const char *behaviour;
        std::vector<Reply> replies;
        SN_CODE result;
        bool waitsFull;      // 2.5 to 5.5 s, printing the time-out line once; else under 2.5 s and no line
        const char *counted; // the status call's command counter that grows
    };
    const std::string status200 = R"("sensorInfoList":{"e":[{"n":"Temperature","StatusCode":200}]})";
    const std::string success = R"("result":"SUCCESS")";
    const std::string busy = R"("sensorInfoList":{"e":[{"n":"Temperature","StatusCode":"busy"}]})";
    const Case cases[] = {
        {"status 200", {{Session::Own, status200}}, SN_OK, false, "confirmed"},
        {"status 500",
         {{Session::Own, R"("sensorInfoList":{"e":[{"n":"Temperature","StatusCode":500}]})"}},
         SN_ER_FAILED,
         false,
         "refused"},
        {"result SUCCESS", {{Session::Own, success}}, SN_OK, false, "confirmed"},
        {"status and result: the status decides",
         {{Session::Own,
           R"("result":"SUCCESS","sensorInfoList":{"e":[{"n":"Temperature","StatusCode":" 404"}]})"}},
         SN_ER_FAILED,
         false,
         "refused"},
        {"status 200 of another session", {{Session::Other, status200}}, SN_ER_FAILED, true, "timed_out"},
        {"result of another session", {{Session::Other, success}}, SN_ER_FAILED, true, "timed_out"},
        {"silent", {}, SN_ER_FAILED, true, "timed_out"},
        // The previous command went unanswered; its late 200 must not confirm this one.
        {"late status 200 of the previous command",
         {{Session::Previous, status200}},
         SN_ER_FAILED,
         true,
         "timed_out"},
        {"status that is not a number keeps the command waiting",
         {{Session::Own, busy}},
         SN_ER_FAILED,
         true,
         "timed_out"},
        {"status that is not a number, then 200",
         {{Session::Own, busy}, {Session::Own, status200}},
         SN_OK,
         false,
         "confirmed"},
    };
    auto peer = DescribedHub("0a1b2c3d4eb3", 200, false); // the test answers
    const std::string hub = peer->HubKey();
    const char *const counters[] = {"sent", "confirmed", "refused", "timed_out"};
    std::string previous;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        const std::size_t commandsBefore = peer->Commands().size();
        const int timeoutsBefore = Count("MqttHal_Publish: pub timeout!\n");
        const int repliesBefore = Count("Topic type: agentactionreq \n");
        long countsBefore[std::size(counters)];
        for (std::size_t i = 0; i < std::size(counters); ++i) {
            countsBefore[i] = CommandCount(counters[i]);
        }
        const auto start = Clock::now();
        auto result = std::async(
            std::launch::async, [&] { return host.Set(SN_SenHub_Set, hub, "SenData", "Temperature", "25"); });
        ASSERT_TRUE(sntest::Eventually([&] { return peer->Commands().size() > commandsBefore; }, 5s));
        const std::string own = SessionIdOf(peer->Commands().back());
        ASSERT_TRUE(HasSessionIdForm(own)) << own;
        EXPECT_NE(own, previous);
        for (const Reply &r : c.replies) {
            std::string session = r.session == Session::Previous ? previous : own;
            if (r.session == Session::Other) {
                session[31] = session[31] == '0' ? '1' : '0';
            }
            tap.Publish(Topic(hub, "agentactionreq"), R"({"vexaCommData":{"agentID":")" + hub +
                                                          R"(","sessionID":")" + session + R"(",)" + r.body +
                                                          R"(,"commCmd":526}})");
        }
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), c.result);
        const double waited = SecondsSince(start);
        if (c.waitsFull) {
            EXPECT_GT(waited, 2.5);
            EXPECT_LT(waited, 5.5);
        } else {
            EXPECT_LT(waited, 2.5) << "the reply did not end the wait";
        }
        EXPECT_EQ(Count("MqttHal_Publish: pub timeout!\n"), timeoutsBefore + (c.waitsFull ? 1 : 0));
        EXPECT_EQ(peer->Commands().size(), commandsBefore + 1);
        // Every reply reached the driver: one ignored was ignored on purpose.
        EXPECT_TRUE(sntest::Eventually(
            [&] {
                return Count("Topic type: agentactionreq \n") ==
                       repliesBefore + static_cast<int>(c.replies.size());
            },
            2s))
            << Count("Topic type: agentactionreq \n") - repliesBefore;
        for (std::size_t i = 0; i < std::size(counters); ++i) {
            const bool grows = i == 0 || std::string(counters[i]) == c.counted;
            EXPECT_EQ(CommandCount(counters[i]), countsBefore[i] + (grows ? 1 : 0)) << counters[i];
        }
        previous = own;
    }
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
        EXPECT_EQ(host.Request(true, SN_SenHub_Set, peer->HubKey(), c.type, c.itemText, nullptr), SN_OK);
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
    EXPECT_EQ(host.Set(SN_SenHub_Set, "0017a/b", "SenData", "Temperature", "1"), SN_ER_FAILED);
    EXPECT_EQ(host.Set(SN_SenHub_Set, peer->HubKey(), "SenData", "Temperature", "27"), SN_OK);
    const auto commands = peer->Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_NE(commands[0].find(R"("v":27,)"), std::string::npos) << commands[0];
}

} // namespace
