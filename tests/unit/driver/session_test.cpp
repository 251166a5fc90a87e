// Driver start and stop and the MQTT session, with the driver linked in: the
// message callback's rules, the interface-report request, and the session
// thread's waits (for the callback, for a broker) and its stop.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"
#include "broker.hpp"
#include "host_recorder.hpp"
#include "mqtt_tap.hpp"
#include "test_env.hpp"
#include "test_wait.hpp"

namespace {

using namespace std::chrono_literals;
using sntest::Clock;
using sntest::Eventually;
using sntest::SecondsSince;
using sntest::StableThreadCount;

// ---- message callback ----

class MessageCallbackTest : public ::testing::Test {
protected:
    // process_messages and msg_count are globals shared with the session code. They are reset
    // before and after each test, so that a count limit reached in one test does not leave message
    // processing switched off for the session tests.
    void SetUp() override {
        process_messages = true;
        msg_count = 0;
    }
    void TearDown() override {
        process_messages = true;
        msg_count = 0;
    }

    // Delivers one message; true when it reached message processing (which always prints).
    bool Deliver(const char *topic, const char *payload, bool retain) {
        // The library's message struct has non-const pointers, hence the casts; the strings have
        // to outlive the call. An empty payload string gives length 0 with a pointer that is not
        // null.
        mosquitto_message m{};
        m.topic = const_cast<char *>(topic);
        m.payload = const_cast<char *>(payload);
        m.payloadlen = static_cast<int>(std::strlen(payload));
        m.retain = retain;
        sntest::StdoutCapture out;
        MqttHal_Message_Callback(nullptr, &cfg_, &m);
        return !out.Text().empty();
    }

    // Zeroed: no count limit, no filters and retained messages kept, until a test sets otherwise.
    mosq_config cfg_{};
};

// Processed and counted are separate results. A message refused by the retain rule or by a filter
// is neither, while an empty payload is counted but not processed; the last row fails if the count
// moves behind the payload check.
TEST_F(MessageCallbackTest, RetainedFilteredAndEmptyMessages) {
    char filter0[] = "/vormex/admin/+/deviceinfo";
    char filter1[] = "/vormex/admin/0017dead/#";
    char *filters[] = {filter0, filter1};
    struct Case {
        const char *what;
        bool noRetain;
        bool useFilters;
        const char *topic;
        const char *payload;
        bool retain;
        bool processed;
        bool counted;
    };
    const Case cases[] = {
        {"plain", false, false, "/vormex/admin/00171/notify", "x", false, true, true},
        {"retained, kept", false, false, "/vormex/admin/00171/notify", "x", true, true, true},
        {"retained, -R", true, false, "/vormex/admin/00171/notify", "x", true, false, false},
        {"live, -R", true, false, "/vormex/admin/00171/notify", "x", false, true, true},
        {"first filter", false, true, "/vormex/admin/00171/deviceinfo", "x", false, false, false},
        {"second filter", false, true, "/vormex/admin/0017dead/notify", "x", false, false, false},
        {"no filter matches", false, true, "/vormex/admin/00171/notify", "x", false, true, true},
        {"empty payload", false, false, "/vormex/admin/00171/notify", "", false, false, true},
    };
    for (const Case &c : cases) {
        // Counting happens under a limit (NoLimitCountsNothing shows that 0 counts nothing), so
        // one is set here, high enough that the table does not reach it.
        cfg_.msg_count = 100;
        cfg_.no_retain = c.noRetain;
        cfg_.filter_outs = c.useFilters ? filters : nullptr;
        cfg_.filter_out_count = c.useFilters ? 2 : 0;
        msg_count = 0;
        EXPECT_EQ(Deliver(c.topic, c.payload, c.retain), c.processed) << c.what;
        EXPECT_EQ(msg_count, c.counted ? 1 : 0) << c.what;
        EXPECT_TRUE(process_messages) << c.what;
    }
}

// The message that reaches the limit is still processed: with a limit of 3 the third one prints,
// raises the count to 3 and clears process_messages. The fourth is dropped before counting, so the
// count stays at 3.
TEST_F(MessageCallbackTest, CountLimitStopsProcessing) {
    cfg_.msg_count = 3;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(Deliver("/vormex/admin/00171/notify", "x", false));
        EXPECT_EQ(msg_count, i);
    }
    EXPECT_FALSE(process_messages);
    EXPECT_FALSE(Deliver("/vormex/admin/00171/notify", "x", false));
    EXPECT_EQ(msg_count, 3);
}

TEST_F(MessageCallbackTest, NoLimitCountsNothing) {
    cfg_.msg_count = 0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(Deliver("/vormex/admin/00171/notify", "x", false));
    }
    EXPECT_EQ(msg_count, 0);
    EXPECT_TRUE(process_messages);
}

// The order matters as much as the values: the two zeros follow a request, so they show that the
// flag is cleared and not merely left alone. The last zero also leaves no request pending for
// later tests.
TEST(UpdateIntf, AnyNonZeroRequestsZeroClears) {
    for (const auto &[value, expected] :
         {std::pair{1, true}, {0, false}, {7, true}, {-1, true}, {0, false}}) {
        MqttHal_UpdateIntf(value);
        sn::RegistryLock lock;
        EXPECT_EQ(g_doUpdateInterface, expected) << value;
    }
}

// ---- session thread ----

// A joined thread may stay listed in /proc a moment longer.
bool ThreadsSettleAt(int n) {
    return Eventually([n] { return sntest::ThreadCount() == n; }, 3s);
}

// Its registration is what the session thread waits for; the tests need no behaviour from it.
SN_CODE NoopCallback(const int, const void *, const int, void *, void *, void *, void *) {
    return SN_OK;
}

constexpr const char *kConfig = sntest::kDriverConfig;

// Runs the driver's real threads and judges them from outside, by the process's thread count, the
// captured output and the driver's globals. SetUp takes the thread count that TearDown expects to
// find again, so a test must have ended its own threads by then, such as those of a tap.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        sntest::WriteSubscriberConfig(kConfig);
        // A sanitizer may start a helper thread with the process's first thread: count after one.
        std::thread([] {}).join();
        baseline_ = StableThreadCount();
        out_.emplace();
    }
    // Stops the driver even when a failed assertion left the test early; after a regular stop the
    // second one does nothing. The text is copied before the capture ends, because resetting the
    // capture discards it.
    void TearDown() override {
        g_UpdateDataCbf.store(nullptr);
        vozUzozOra_Uninit();
        EXPECT_TRUE(ThreadsSettleAt(baseline_)) << sntest::ThreadCount();
        // The capture also took gtest's own failure messages: show them.
        const std::string text = out_->Text();
        out_.reset();
        if (HasFailure()) {
            std::cerr << text;
        }
    }

    // What the driver printed so far in this test.
    std::string Printed() { return out_->Text(); }

    // The search resumes one character after a match, so overlapping matches would count
    // separately. The lines looked for here cannot overlap themselves.
    int Count(const std::string &line) {
        const std::string text = Printed();
        int n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++n;
        }
        return n;
    }

    // True once a request published through the driver's client reaches the broker.
    bool DriverCanPublish(sntest::MqttTap &tap, std::chrono::milliseconds timeout) {
        return Eventually(
            [&] {
                // A failed send ends this attempt and Eventually tries again, which covers the
                // time before the driver is connected. After a successful send the tap gets 500 ms
                // to see the message; if it does not, the next attempt publishes a new one. The
                // tap must be subscribed to agentcallbackreq topics.
                if (SendRequestToTarnwick("probe", "p") != 0) {
                    return false;
                }
                return !tap.WaitOnTopic("/vormex/admin/probe/agentcallbackreq", 1, 500ms).empty();
            },
            timeout);
    }

    int baseline_ = 0;
    std::optional<sntest::StdoutCapture> out_;
};

TEST_F(SessionTest, WaitsForTheCallbackAndStopsPromptly) {
    for (int round = 0; round < 3; ++round) {
        // The capture grows over the rounds, so the output of this round is taken from the length
        // it had at the start.
        const std::size_t from = Printed().size();
        ASSERT_EQ(vozUzozOra_Init(), 0);
        EXPECT_NE(g_tid, pthread_t{});
        const int running = sntest::ThreadCount();
        EXPECT_EQ(running, baseline_ + 3) << "session, processing and monitor threads";
        // A second start reads the MAC again and starts nothing more.
        ASSERT_EQ(vozUzozOra_Init(), 0);
        EXPECT_EQ(sntest::ThreadCount(), running);
        std::this_thread::sleep_for(1200ms); // a few polls: still no client
        EXPECT_EQ(g_mosq, nullptr);
        const auto start = Clock::now();
        EXPECT_EQ(vozUzozOra_Uninit(), 0);
        EXPECT_LT(SecondsSince(start), 2.0) << "the callback wait was not woken";
        EXPECT_TRUE(ThreadsSettleAt(baseline_)) << sntest::ThreadCount();
        EXPECT_EQ(g_tid, pthread_t{});
        const std::string text = Printed().substr(from);
        const std::string mac = "GW Intf Mac : 0a1b2c3d4e5f\n";
        // Two MAC lines are expected in a round, one for each call of the start function, but a
        // single thread line, because the second call must not create another session thread.
        const auto first = text.find(mac);
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_NE(text.find(mac, first + 1), std::string::npos) << text;
        const auto threadLine = text.find("MqttHal_Proc: thread id(");
        EXPECT_NE(threadLine, std::string::npos) << text;
        EXPECT_EQ(text.find("MqttHal_Proc: thread id(", threadLine + 1), std::string::npos) << text;
        EXPECT_EQ(text.find("Callback function registered."), std::string::npos) << text;
    }
    EXPECT_EQ(vozUzozOra_Uninit(), 0) << "a second stop is harmless";
}

// Two rounds show that a stop releases enough for a fresh start, with the callback wait, the
// connection and the hub list beginning again from nothing.
TEST_F(SessionTest, ConnectsOnceTheCallbackIsSetAndReleasesAllOnStop) {
    sntest::Broker broker;
    broker.Start();
    sntest::MqttTap tap("/vormex/admin/+/agentcallbackreq");
    ASSERT_TRUE(tap.Connect());
    for (int round = 0; round < 2; ++round) {
        const std::size_t from = Printed().size();
        const int before = StableThreadCount(); // the tap's network thread included
        ASSERT_EQ(vozUzozOra_Init(), 0);
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(g_mosq, nullptr) << "connected before the host registered its callback";
        g_UpdateDataCbf.store(&NoopCallback);
        ASSERT_TRUE(DriverCanPublish(tap, 10s));
        {
            // The lock ends with this block, so it is not held while the stop below waits for the
            // driver's threads.
            sn::RegistryLock lock;
            ASSERT_NE(g_SensorHubList, nullptr);
            // The driver's own entry: "0000" and the twelve digits of the interface's MAC make a
            // 16-character ID.
            EXPECT_STREQ(g_SensorHubList->macAddress, "00000a1b2c3d4e5f");
            EXPECT_EQ(g_SensorHubList->id, 0);
            EXPECT_EQ(g_SensorHubList->next, nullptr);
        }
        EXPECT_EQ(vozUzozOra_Uninit(), 0);
        EXPECT_TRUE(ThreadsSettleAt(before)) << sntest::ThreadCount();
        EXPECT_EQ(g_mosq, nullptr);
        EXPECT_EQ(g_SensorHubList, nullptr);
        EXPECT_EQ(g_mosq_cfg.topics, nullptr) << "configuration kept after stop";
        const std::string text = Printed().substr(from);
        EXPECT_NE(text.find("Callback function registered.\n"), std::string::npos) << text;
        EXPECT_NE(text.find("MQTT Client start.\n"), std::string::npos) << text;
        EXPECT_NE(text.find("MQTT Client leave.\n"), std::string::npos) << text;
        // Without this the next round would find a callback at once and its check for no early
        // connection would fail. Clearing the tap keeps this round's messages from passing for the
        // next round's.
        g_UpdateDataCbf.store(nullptr);
        tap.Clear();
    }
}

// The broker is started after the first failed attempt has been printed, so the connection that
// follows must come from a retry. The 15 s leave room for the delay that is running when the
// broker appears.
TEST_F(SessionTest, RetriesUntilTheBrokerComesUp) {
    g_UpdateDataCbf.store(&NoopCallback);
    ASSERT_EQ(vozUzozOra_Init(), 0);
    ASSERT_TRUE(Eventually([&] { return Count("MQTT Connect Fail(") > 0; }, 10s));
    sntest::Broker broker;
    broker.Start();
    sntest::MqttTap tap("/vormex/admin/+/agentcallbackreq");
    ASSERT_TRUE(tap.Connect());
    EXPECT_TRUE(DriverCanPublish(tap, 15s));
}

// Deep in the backoff (8 s after three failures), a stop does not wait it out.
TEST_F(SessionTest, StopCutsTheRetryDelayShort) {
    g_UpdateDataCbf.store(&NoopCallback);
    ASSERT_EQ(vozUzozOra_Init(), 0);
    auto failures = [&] { return Count("MQTT Connect Fail("); };
    // Four failures take about 7 s with delays of 1, 2 and 4 s. By the same doubling the driver is
    // then in a longer delay, so a stop within 3 s shows that the wait was interrupted.
    ASSERT_TRUE(Eventually([&] { return failures() >= 4; }, 20s));
    const auto start = Clock::now();
    EXPECT_EQ(vozUzozOra_Uninit(), 0);
    EXPECT_LT(SecondsSince(start), 3.0);
    EXPECT_TRUE(ThreadsSettleAt(baseline_)) << sntest::ThreadCount();
    // 1 + 2 + 4 s between the four attempts: the delay doubles.
    EXPECT_EQ(failures(), 4);
}

TEST_F(SessionTest, BrokerRestartResubscribes) {
    sntest::Broker broker;
    broker.Start();
    sntest::MqttTap tap("/vormex/admin/+/agentcallbackreq");
    ASSERT_TRUE(tap.Connect());
    g_UpdateDataCbf.store(&NoopCallback);
    ASSERT_EQ(vozUzozOra_Init(), 0);
    ASSERT_TRUE(DriverCanPublish(tap, 10s));
    // The broker's log must be appended to across the restart: the search below starts at this
    // offset, so subscriptions of the first connection do not count.
    const std::size_t logBefore = sntest::ReadFile(broker.LogPath()).size();
    broker.Restart();
    // A second tap is connected after the restart, so the check does not depend on the first one
    // finding its way back.
    sntest::MqttTap tap2("/vormex/admin/+/agentcallbackreq");
    ASSERT_TRUE(tap2.Connect());
    ASSERT_TRUE(DriverCanPublish(tap2, 15s));
    // Every filter was subscribed again on the new connection.
    ASSERT_TRUE(Eventually(
        [&] {
            const std::string log = sntest::ReadFile(broker.LogPath()).substr(logBefore);
            for (const char *kind :
                 {"notify", "agentinfoack", "agentactionreq", "deviceinfo", "willmessage"}) {
                if (log.find(std::string("/vormex/admin/+/") + kind) == std::string::npos) {
                    return false;
                }
            }
            return true;
        },
        5s));
}

} // namespace
