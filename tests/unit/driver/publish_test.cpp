// Command publishing: the fixed requests, the set-command texts and topics as
// a device receives them from a real broker, the values as JSON, the
// refusals, the session IDs and the reply wait with its deadline.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "MqttHal_driver.h"
#include "broker.hpp"
#include "command_text.hpp"
#include "device_policy.h"
#include "host_recorder.hpp"
#include "mqtt_tap.hpp"
#include "shown_client.hpp"
#include "test_wait.hpp"

namespace {

using namespace std::chrono_literals;
using sntest::Clock;
using sntest::HasSessionIdForm;
using sntest::SecondsSince;
using sntest::SessionIdOf;

constexpr const char *kHub = "00170a1b2c3d4e5f";
constexpr const char *kHubTopic = "/vormex/admin/00170a1b2c3d4e5f/agentcallbackreq";

TEST(GetRequestCmd, FillsTheFixedRequestsAndRefusesOtherIds) {
    struct Case {
        int id;
        const char *text;
        std::size_t length;
    };
    const Case known[] = {
        {125,
         R"({"vexaCommData":{"commCmd":125,"handlerName":"general","response":{"statuscode":4,"msg": "Reconnect"}}})",
         103},
        {127, R"({"vexaCommData":{"commCmd":127,"handlerName":"general","sessionID":"123465"}})", 77},
        {129,
         R"({"vexaCommData": {"commCmd":129,"handlerName":"general","heartbeatrate":5,"sessionID":"123465"}})",
         96},
        {2051, R"({"vexaCommData":{"requestID":1001,"catalogID": 4,"commCmd":2051,"handlerName":"general"}})",
         89},
    };
    for (const Case &c : known) {
        char buffer[104];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(GetRequestCmd(c.id, buffer), 0) << c.id;
        EXPECT_STREQ(buffer, c.text) << c.id;
        EXPECT_EQ(std::strlen(buffer), c.length) << c.id;
    }
    for (const int id : {0, 126, 2052, -1, 525}) {
        char buffer[104];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(GetRequestCmd(id, buffer), -1) << id;
        EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](char c) { return c == '#'; })) << id;
    }
}

TEST(IsResponseTimeout, MoreThanThreeWholeSeconds) {
    const std::time_t now = std::time(nullptr);
    EXPECT_FALSE(isResponseTimeout(now));
    EXPECT_FALSE(isResponseTimeout(now - 2));
    EXPECT_TRUE(isResponseTimeout(now - 4));
    EXPECT_TRUE(isResponseTimeout(now - 1000));
    EXPECT_FALSE(isResponseTimeout(now + 60));
}

TEST(TopicSafeDeviceId, RefusesWildcardsSeparatorsAndEmpty) {
    EXPECT_TRUE(mqtthal::IsTopicSafeDeviceId(kHub));
    for (const char *id : {"", "0017/abc", "0017+", "#", "a/b/c"}) {
        EXPECT_FALSE(mqtthal::IsTopicSafeDeviceId(id)) << id;
    }
}

// No client exists: nothing can be published, and nothing waits.
TEST(PublishWithoutClient, FailsAtOnce) {
    ASSERT_EQ(g_mosq, nullptr);
    sntest::StdoutCapture out;
    const auto start = Clock::now();
    EXPECT_EQ(MqttHal_Publish(kHub, Mote_Cmd_SetSensorValue, "Temperature", "25"), -2);
    EXPECT_LT(SecondsSince(start), 1.0);
    EXPECT_EQ(SendRequestToTarnwick(kHub, "{}"), MOSQ_ERR_NO_CONN);
    const std::string text = out.Text();
    EXPECT_EQ(text.find("pub timeout"), std::string::npos) << text;
    EXPECT_NE(text.find("[MqttHal][SendRequestToTarnwick] mosquitto_publish error code=4\n"),
              std::string::npos)
        << text;
}

// The session ID drawn in a forked child: the command cannot go out, but its
// ID is drawn before that. The child calls srand(1) first, as a host may.
std::string IdDrawnInAChild() {
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::srand(1);
        MqttHal_Publish(kHub, Mote_Cmd_SetSensorValue, "Temperature", "25");
        const ssize_t written = write(fds[1], g_sessionID, std::strlen(g_sessionID));
        _exit(written > 0 ? 0 : 1);
    }
    close(fds[1]);
    std::string id;
    char buffer[64];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        id.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? id : "child failed";
}

// Processes forked from one driver, each after the same srand(1), draw
// unrelated IDs: nothing in the process (a generator's state, the host's
// rand()) decides them. The parent draws first, so that any state kept in the
// process exists before the fork and both children would inherit it.
TEST(PublishWithoutClient, ForkedProcessesDrawUnrelatedSessionIds) {
    ASSERT_EQ(g_mosq, nullptr);
    ASSERT_EQ(MqttHal_Publish(kHub, Mote_Cmd_SetSensorValue, "Temperature", "25"), -2);
    const std::string parent = g_sessionID;
    ASSERT_TRUE(HasSessionIdForm(parent)) << parent;
    const std::string first = IdDrawnInAChild();
    const std::string second = IdDrawnInAChild();
    EXPECT_TRUE(HasSessionIdForm(first)) << first;
    EXPECT_TRUE(HasSessionIdForm(second)) << second;
    EXPECT_NE(first, second);
    EXPECT_NE(first, parent);
    EXPECT_NE(second, parent);
}

TEST(PublishWithoutClient, UnsupportedCommandTypes) {
    for (const int type : {0, 5, -1}) {
        sntest::StdoutCapture out;
        EXPECT_EQ(MqttHal_Publish(kHub, type, "Temperature", "25"), -1) << type;
        EXPECT_EQ(out.Text(), "MqttHal_Publish: not support this cmd=" + std::to_string(type) + "!\n");
    }
}

// A broker, a client of the test's own shown to the driver, and a device-side
// tap on every command topic. The tap can answer like a hub: it records the
// reply through the same entry message processing uses.
class PublishTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker_.Start();
        ASSERT_NO_FATAL_FAILURE(client_.Start());
        tap_.onMessage = [this](const sntest::TapMessage &m) {
            std::function<void(const sntest::TapMessage &)> answer;
            {
                std::lock_guard lock(answerMutex_);
                answer = answer_;
            }
            if (answer) {
                answer(m);
            }
        };
        ASSERT_TRUE(tap_.Connect());
    }

    // Answers every command with the given status under its own session ID.
    void AnswerWith(int status) {
        SetAnswer(
            [status](const sntest::TapMessage &m) { mqtthal::RecordReply(SessionIdOf(m.payload), status); });
    }

    // Publishes a marker and waits for it: everything published before it has arrived by then.
    std::vector<sntest::TapMessage> MessagesUpToMarker() {
        EXPECT_EQ(SendRequestToTarnwick("marker", "end"), 0);
        EXPECT_TRUE(tap_.WaitFor(
            [](const std::vector<sntest::TapMessage> &ms) {
                return !ms.empty() && ms.back().topic == "/vormex/admin/marker/agentcallbackreq";
            },
            5s));
        auto messages = tap_.Messages();
        messages.pop_back();
        return messages;
    }

    sntest::Broker broker_;
    sntest::ShownClient client_;
    sntest::MqttTap tap_{"/vormex/admin/+/agentcallbackreq"};
    // The device's answer to each command, run on the tap's thread.
    void SetAnswer(std::function<void(const sntest::TapMessage &)> answer) {
        std::lock_guard lock(answerMutex_);
        answer_ = std::move(answer);
    }

    std::mutex answerMutex_;
    std::function<void(const sntest::TapMessage &)> answer_;
};

TEST_F(PublishTest, SetCommandTextsAndTopics) {
    struct Case {
        int type;
        const char *name;
        const char *value;
        std::string expected; // with %s for the session ID
    };
    const Case cases[] = {
        {Mote_Cmd_SetSensorValue, "Temperature", "25",
         R"({"vexaCommData":{"sensorIDList":{"e":[{"v":25,"n":"SenHub/SenData/Temperature"}]},"handlerName":"SenHub","commCmd":525,"sessionID":"%s"}})"},
        // The item name never enters the rename command; the new name is escaped.
        {Mote_Cmd_SetMoteName, "Name", "Lab \"B\"\\1",
         R"({"vexaCommData":{"commCmd":113,"catalogID":4,"handlerName":"general","sessionID":"%s","devName":"Lab \"B\"\\1"}})"},
        {Mote_Cmd_SetMoteReset, "reset", "1",
         R"({"vexaCommData":{"sensorIDList":{"e":[{"bv":1,"n":"SenHub/Info/reset"}]},"handlerName":"SenHub","commCmd":525,"sessionID":"%s"}})"},
        {Mote_Cmd_SetAutoReport, "AutoReport", "0",
         R"({"vexaCommData":{"sensorIDList":{"e":[{"bv":0,"n":"SenHub/Action/AutoReport"}]},"handlerName":"SenHub","commCmd":525,"sessionID":"%s"}})"},
        {Mote_Cmd_SetSensorValue, "Mode", "true",
         R"({"vexaCommData":{"sensorIDList":{"e":[{"v":true,"n":"SenHub/SenData/Mode"}]},"handlerName":"SenHub","commCmd":525,"sessionID":"%s"}})"},
    };
    AnswerWith(200);
    for (const Case &c : cases) {
        tap_.Clear();
        EXPECT_EQ(MqttHal_Publish(kHub, c.type, c.name, c.value), 0) << c.expected;
        const std::string id = g_sessionID;
        const auto messages = tap_.WaitOnTopic(kHubTopic, 1, 5s);
        ASSERT_EQ(messages.size(), 1u);
        std::string expected = c.expected;
        expected.replace(expected.find("%s"), 2, id);
        EXPECT_EQ(messages[0].payload, expected);
        EXPECT_FALSE(messages[0].retained);
    }
}

// A value as it reaches the device: a JSON number or boolean as written, any
// other text as a JSON string escaped once, in the "v" and the "bv" commands
// alike. Written bare, a word would leave the device a command it cannot parse.
TEST_F(PublishTest, ValuesGoOutAsJsonNumbersBooleansOrStrings) {
    struct Case {
        const char *value;
        const char *wire;
    };
    const Case cases[] = {
        // Numbers and booleans, byte for byte.
        {"25", "25"},
        {"0", "0"},
        {"-7", "-7"},
        {"-0", "-0"},
        {"21.50", "21.50"},
        {"1e3", "1e3"},
        {"-2.5E-3", "-2.5E-3"},
        {"6.02e+23", "6.02e+23"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"true", "true"},
        {"false", "false"},
        // Words and the empty text.
        {"eco", R"("eco")"},
        {"", R"("")"},
        {"null", R"("null")"},
        {"True", R"("True")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        // Number-like, but no JSON number.
        {"1.", R"("1.")"},
        {".5", R"(".5")"},
        {"+1", R"("+1")"},
        {"01", R"("01")"},
        {"0x10", R"("0x10")"},
        {"1e", R"("1e")"},
        {"-", R"("-")"},
        {"NaN", R"("NaN")"},
        {"Infinity", R"("Infinity")"},
        {"25 C", R"("25 C")"},
        {" 25", R"(" 25")"},
        {"1\n", R"("1\n")"},
        // Text that, bare, would add members or end the command.
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\b)", R"("a\\b")"},
        {"line\nnext", R"("line\nnext")"},
        {"tab\there\r", R"("tab\there\r")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {R"(1,"x":2)", R"("1,\"x\":2")"},
        {"1}]},", R"("1}]},")"},
        {"[1]", R"("[1]")"},
        {"a:b", R"("a:b")"},
        {"{", R"("{")"},
    };
    AnswerWith(200);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        for (const int type : {Mote_Cmd_SetSensorValue, Mote_Cmd_SetMoteReset}) {
            const bool sensor = type == Mote_Cmd_SetSensorValue;
            tap_.Clear();
            ASSERT_EQ(MqttHal_Publish(kHub, type, sensor ? "Mode" : "reset", c.value), 0);
            const auto messages = tap_.WaitOnTopic(kHubTopic, 1, 5s);
            ASSERT_EQ(messages.size(), 1u);
            const std::string item = sensor
                                         ? std::string(R"({"v":)") + c.wire + R"(,"n":"SenHub/SenData/Mode"})"
                                         : std::string(R"({"bv":)") + c.wire + R"(,"n":"SenHub/Info/reset"})";
            EXPECT_EQ(messages[0].payload, R"({"vexaCommData":{"sensorIDList":{"e":[)" + item +
                                               R"(]},"handlerName":"SenHub","commCmd":525,"sessionID":")" +
                                               g_sessionID + R"("}})");
        }
    }
}

// 1000 commands: no ID comes twice, and the 8 digits show no pattern a device
// could use to foretell the next one. Every bit takes both values, and the
// lowest bit does not just alternate, as it does in a counter or a
// power-of-two congruential generator. (Random bits fail either check with a
// chance of about 2^-990.)
TEST_F(PublishTest, SessionIdsAreFreshAndUnpredictable) {
    AnswerWith(200);
    std::vector<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(MqttHal_Publish(kHub, Mote_Cmd_SetSensorValue, "Temperature", std::to_string(i).c_str()),
                  0);
        ids.emplace_back(g_sessionID);
        ASSERT_TRUE(HasSessionIdForm(ids.back())) << ids.back();
    }
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a session ID came twice";
    std::uint32_t seenSet = 0;
    std::uint32_t seenClear = 0;
    bool lowBitRepeats = false;
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto number = static_cast<std::uint32_t>(std::stoul(ids[i].substr(24), nullptr, 16));
        seenSet |= number;
        seenClear |= ~number;
        lowBitRepeats = lowBitRepeats || (i > 0 && (number & 1u) == (previous & 1u));
        previous = number;
    }
    EXPECT_EQ(seenSet, 0xFFFFFFFFu) << "bits never set";
    EXPECT_EQ(seenClear, 0xFFFFFFFFu) << "bits never clear";
    EXPECT_TRUE(lowBitRepeats) << "the lowest bit alternates";
    // The device saw the same IDs, in order.
    const auto messages = tap_.WaitOnTopic(kHubTopic, ids.size(), 5s);
    ASSERT_EQ(messages.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(SessionIdOf(messages[i].payload), ids[i]);
    }
}

// What the device does with one set command, and what the waiting host
// thread gets: the result, how long it waited, and everything printed.
TEST_F(PublishTest, DeviceBehaviourDecidesResultWaitAndLine) {
    using Answer = std::function<void(const std::string &session, const std::string &previous)>;
    struct Case {
        const char *behaviour;
        bool strict;   // strict device IDs
        Answer answer; // on the device side, per command; nullptr: silent
        int result;
        bool waitsFull; // 2.5 to 5.5 s (the whole-second deadline), else under 2.5 s
        std::string printed;
        bool forgetsId = false; // the view of the last command's ID is emptied
    };
    const std::string timeout = "MqttHal_Publish: pub timeout!\n";
    const auto status = [](int code) {
        return
            [code](const std::string &session, const std::string &) { mqtthal::RecordReply(session, code); };
    };
    const Case cases[] = {
        {"confirms", false, status(200), 0, false, ""},
        {"refuses with 500", false, status(500), -2, false, ""},
        {"refuses with 404", false, status(404), -2, false, ""},
        {"stays silent", false, nullptr, -2, true, timeout},
        // A late 200 for the command before and a status 0 ("no reply yet") for this one.
        {"confirms only the previous command", false,
         [](const std::string &session, const std::string &previous) {
             mqtthal::RecordReply(previous, 200);
             mqtthal::RecordReply(session, 0);
         },
         -2, true, timeout},
        // Another device refuses under the command's ID, then the commanded device confirms.
        {"another device refuses first", false,
         [](const std::string &session, const std::string &) {
             mqtthal::RecordReply(session, 500, "00170a1b2c3d4e99");
             mqtthal::RecordReply(session, 200, "00000a1b2c3d4e5f");
         },
         -2, false, ""},
        {"another device refuses first, strict IDs", true,
         [](const std::string &session, const std::string &) {
             mqtthal::RecordReply(session, 500, "00170a1b2c3d4e99");
             mqtthal::RecordReply(session, 200, "00000a1b2c3d4e5f");
         },
         0, false,
         "[MqttHal][MqttHal_Publish] reply for 00170a1b2c3d4e5f from topic device 00170a1b2c3d4e99 "
         "ignored\n"},
        // A driver stop forgets the pending command and ends its wait.
        {"the driver stops meanwhile", false,
         [](const std::string &, const std::string &) { mqtthal::ResetPublishState(); }, -2, false, "", true},
    };
    std::string previous;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        sn::policy::Settings settings;
        settings.strictTopicIds = c.strict;
        sn::policy::Apply(settings);
        SetAnswer([&c, previous](const sntest::TapMessage &m) {
            if (c.answer) {
                c.answer(SessionIdOf(m.payload), previous);
            }
        });
        tap_.Clear();
        int result = 0;
        double waited = 0;
        std::string printed;
        {
            // Only around the call, so that a failure below is not captured with its lines.
            sntest::StdoutCapture out;
            const auto start = Clock::now();
            result = MqttHal_Publish(kHub, Mote_Cmd_SetSensorValue, "Temperature", "25");
            waited = SecondsSince(start);
            printed = out.Text();
        }
        EXPECT_EQ(result, c.result);
        if (c.waitsFull) {
            EXPECT_GT(waited, 2.5);
            EXPECT_LT(waited, 5.5);
        } else {
            EXPECT_LT(waited, 2.5) << "the reply did not end the wait";
        }
        EXPECT_EQ(printed, c.printed);
        const auto sent = tap_.WaitOnTopic(kHubTopic, 1, 5s);
        ASSERT_EQ(sent.size(), 1u);
        const std::string session = SessionIdOf(sent[0].payload);
        EXPECT_NE(session, previous) << "a session ID came again";
        EXPECT_EQ(std::string(g_sessionID), c.forgetsId ? "" : session);
        previous = session;
    }
    SetAnswer(nullptr);
    sn::policy::Apply({});
}

// Host threads send three commands to each of two hubs at once. A command is
// in flight from its publish until the device's answer is recorded; the
// device answers 200 ms later on a thread of its own, so commands that the
// driver let overlap would be seen together. One hub never has two in flight;
// the two hubs do have theirs in flight at the same time. The device confirms
// only value 0, so each reply decides its own command.
TEST_F(PublishTest, OneCommandInFlightPerHubAndHubsOverlap) {
    const std::string hubs[] = {kHub, "00170a1b2c3d4e60"};
    std::mutex mutex;
    std::map<std::string, int> inFlight; // by topic
    int maxPerHub = 0;
    int total = 0;
    int maxTotal = 0;
    std::vector<std::thread> answers;
    SetAnswer([&](const sntest::TapMessage &m) {
        std::lock_guard lock(mutex);
        maxPerHub = std::max(maxPerHub, ++inFlight[m.topic]);
        maxTotal = std::max(maxTotal, ++total);
        answers.emplace_back([&, m] {
            std::this_thread::sleep_for(200ms);
            {
                std::lock_guard inner(mutex);
                --inFlight[m.topic];
                --total;
            }
            const bool confirm = m.payload.find(R"("v":0,)") != std::string::npos;
            mqtthal::RecordReply(SessionIdOf(m.payload), confirm ? 200 : 500);
        });
    });
    std::latch go(6);
    std::vector<std::future<int>> results;
    for (const std::string &hub : hubs) {
        for (int i = 0; i < 3; ++i) {
            results.push_back(std::async(std::launch::async, [&go, &hub, i] {
                go.arrive_and_wait();
                return MqttHal_Publish(hub.c_str(), Mote_Cmd_SetSensorValue, "Temperature",
                                       std::to_string(i).c_str());
            }));
        }
    }
    for (std::size_t k = 0; k < results.size(); ++k) {
        EXPECT_EQ(results[k].get(), k % 3 == 0 ? 0 : -2) << "value " << k % 3;
    }
    EXPECT_TRUE(tap_.WaitFor([](const auto &ms) { return ms.size() >= 6; }, 5s));
    const auto messages = tap_.Messages();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(maxPerHub, 1) << "two commands to one hub were in flight at once";
        EXPECT_EQ(maxTotal, 2) << "commands in flight at once over both hubs";
    }
    for (std::thread &t : answers) {
        t.join();
    }
    SetAnswer(nullptr);
    ASSERT_EQ(messages.size(), 6u);
    std::set<std::string> ids;
    for (const auto &m : messages) {
        ids.insert(SessionIdOf(m.payload));
    }
    EXPECT_EQ(ids.size(), messages.size()) << "a session ID came twice";
}

// A missing value, a command too long for the device, or a device ID that is
// no topic level publishes nothing.
TEST_F(PublishTest, MissingOrOverlongValuesAndUnsafeDeviceIdsPublishNothing) {
    struct Case {
        const char *device;
        int type;
        const char *value;
    };
    const std::string longId(97, 'a');
    const std::string longValue(500, '"'); // 1000 characters once escaped
    const Case cases[] = {
        {kHub, Mote_Cmd_SetSensorValue, nullptr},
        {kHub, Mote_Cmd_SetAutoReport, nullptr},
        {kHub, Mote_Cmd_SetSensorValue, longValue.c_str()},
        {nullptr, Mote_Cmd_SetSensorValue, "1"},
        {"", Mote_Cmd_SetSensorValue, "1"},
        {"0017/x", Mote_Cmd_SetSensorValue, "1"},
        {"0017+", Mote_Cmd_SetMoteName, "n"},
        {"#", Mote_Cmd_SetSensorValue, "1"},
        {longId.c_str(), Mote_Cmd_SetSensorValue, "1"},
    };
    AnswerWith(200);
    for (const Case &c : cases) {
        sntest::StdoutCapture out;
        const auto start = Clock::now();
        EXPECT_EQ(MqttHal_Publish(c.device, c.type, "Temperature", c.value), -2);
        EXPECT_LT(SecondsSince(start), 1.0);
        EXPECT_FALSE(out.Text().empty()) << "no line says why";
    }
    for (const char *device : {static_cast<const char *>(nullptr), "", "a/b", "+", "a#", longId.c_str()}) {
        sntest::StdoutCapture out;
        EXPECT_EQ(SendRequestToTarnwick(device, "{}"), MOSQ_ERR_INVAL);
        EXPECT_NE(out.Text().find("[MqttHal][SendRequestToTarnwick] device ID"), std::string::npos);
    }
    EXPECT_EQ(SendRequestToTarnwick(kHub, std::string(1024, 'x').c_str()), MOSQ_ERR_INVAL);
    EXPECT_TRUE(MessagesUpToMarker().empty());
}

TEST_F(PublishTest, FixedRequestGoesOutUnchanged) {
    char request[104];
    ASSERT_EQ(GetRequestCmd(IOTGW_HANDLER_GET_CAPABILITY_REQUEST, request), 0);
    const std::string longestId(96, 'a');
    EXPECT_EQ(SendRequestToTarnwick("00000a1b2c3d4e5f", request), 0);
    EXPECT_EQ(SendRequestToTarnwick(longestId.c_str(), request), 0);
    const auto messages = MessagesUpToMarker();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].topic, "/vormex/admin/00000a1b2c3d4e5f/agentcallbackreq");
    EXPECT_EQ(messages[0].payload, request);
    EXPECT_EQ(messages[1].topic, "/vormex/admin/" + longestId + "/agentcallbackreq");
}

} // namespace
