// The optional status call of the loaded driver: its snprintf-like contract,
// every state a real session goes through, and counters that match the
// traffic sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "session_helpers.hpp"
#include "vozUzozOra_Status.h"

namespace {

using namespace sessiontest;

class StatusTest : public CapturedTest {
protected:
    void SetUp() override {
        CapturedTest::SetUp();
        lib_.emplace();
        status_ = reinterpret_cast<vozUzozOra_GetStatus_Fn>(lib_->Symbol("vozUzozOra_GetStatus"));
        ASSERT_NE(status_, nullptr);
    }
    void TearDown() override {
        lib_->Uninitialize(nullptr);
        host_.reset();
        lib_.reset();
        CapturedTest::TearDown();
    }

    std::string Status() {
        int len = status_(nullptr, 0);
        EXPECT_GT(len, 0);
        // The text is live (counters, seconds): it may grow between the call
        // that sizes the buffer and the one that fills it. Then the second
        // call says how long it is now, and the next try has room for it.
        for (int tries = 0; tries < 10; ++tries) {
            std::string text(static_cast<std::size_t>(len) + 1, '\0');
            const int written = status_(text.data(), len + 1);
            if (written <= len) {
                EXPECT_EQ(static_cast<std::size_t>(written), std::strlen(text.c_str()));
                text.resize(static_cast<std::size_t>(written));
                return text;
            }
            len = written;
        }
        ADD_FAILURE() << "the status text kept growing";
        return {};
    }
    bool StateIs(const std::string &state) {
        return Status().find("\"state\":\"" + state + "\"") != std::string::npos;
    }
    // The number after "key": in the status text (-1 when absent).
    long Number(const std::string &key) {
        const std::string text = Status();
        const auto at = text.find("\"" + key + "\":");
        return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size() + 3, nullptr, 10);
    }
    // The text after "key": in the status text, up to its closing quote ("" when absent).
    std::string Text(const std::string &key) {
        const std::string text = Status();
        const std::string head = "\"" + key + "\":\"";
        const auto at = text.find(head);
        if (at == std::string::npos) {
            return {};
        }
        const auto start = at + head.size();
        return text.substr(start, text.find('"', start) - start);
    }
    sntest::HostRecorder &Host() {
        if (!host_) {
            host_.emplace(*lib_);
        }
        return *host_;
    }

    std::optional<sntest::HostLibrary> lib_;
    std::optional<sntest::HostRecorder> host_;
    vozUzozOra_GetStatus_Fn status_ = nullptr;
};

TEST_F(StatusTest, WritesLikeSnprintf) {
    const std::string whole = Status();
    EXPECT_EQ(whole.front(), '{');
    EXPECT_EQ(whole.back(), '}');
    EXPECT_NE(whole.find("\"state\":\"stopped\""), std::string::npos) << whole;
    char small[8];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(status_(small, 6), static_cast<int>(whole.size()));
    EXPECT_EQ(std::string(small, 6), whole.substr(0, 5) + '\0');
    EXPECT_EQ(small[6], 'x') << "wrote past the given length";
    EXPECT_EQ(status_(small, 1), static_cast<int>(whole.size()));
    EXPECT_EQ(small[0], '\0');
    EXPECT_LT(status_(small, -1), 0);
    EXPECT_LT(status_(nullptr, 10), 0);
}

TEST_F(StatusTest, FollowsTheSessionThroughEveryState) {
    // Refused configuration, read again until it is fixed.
    sntest::WriteSubscriberConfig(std::string(kConfig) + "-k 3\n");
    Host().Initialize();
    EXPECT_TRUE(StateIs("waiting_for_callback")) << Status();
    Host().Register();
    ASSERT_TRUE(Eventually([&] { return StateIs("config_error"); }, 5s)) << Status();
    EXPECT_NE(Status().find(R"("error":"Error: Invalid keepalive given: 3")"), std::string::npos) << Status();
    EXPECT_GE(Number("next_attempt_s"), 0) << Status();
    // The reason of the last failure, and its age, come last while not connected.
    EXPECT_EQ(Text("last_error"), "Error: Invalid keepalive given: 3") << Status();
    EXPECT_GE(Number("last_error_s"), 0) << Status();
    EXPECT_EQ(Status().back(), '}');

    // Loaded, but no broker yet: the last error is the failed attempt's reason, as its line gives it.
    sntest::WriteSubscriberConfig(kConfig);
    ASSERT_TRUE(Eventually([&] { return StateIs("connecting"); }, 10s)) << Status();
    EXPECT_NE(Status().find(R"("broker":"127.0.0.1:1883")"), std::string::npos) << Status();
    EXPECT_EQ(Status().find("\"error\""), std::string::npos) << Status();
    ASSERT_TRUE(Eventually(
        [&] { return Printed().find("connection to 127.0.0.1:1883 failed (") != std::string::npos; }, 10s));
    ASSERT_TRUE(Eventually([&] { return Text("last_error") != "Error: Invalid keepalive given: 3"; }, 5s))
        << Status();
    EXPECT_NE(Printed().find("connection to 127.0.0.1:1883 failed (" + Text("last_error") + ")"),
              std::string::npos)
        << Status() << "\n"
        << Printed();

    sntest::Broker broker;
    broker.Start();
    ASSERT_TRUE(Eventually([&] { return StateIs("connected"); }, 15s)) << Status();
    EXPECT_GE(Number("connected_s"), 0) << Status();
    EXPECT_EQ(Number("hubs"), 0);
    EXPECT_EQ(Number("last_error_s"), -1) << Status(); // only while not connected

    // Traffic: a hub joins (announcements, info spec), reports data and a
    // heartbeat, and confirms one rename.
    senhub::DevicePeer peer(Hub("0a1b2c3d4ee0"));
    ASSERT_TRUE(peer.Connect());
    ASSERT_TRUE(Join(peer, 10s));
    ASSERT_TRUE(Host().WaitForEvent(SN_SenHub_SendInfoSpec, peer.HubKey(), 10s).has_value());
    peer.SendData(21.0, 40);
    ASSERT_TRUE(Host().WaitForEvent(SN_SenHub_AutoReportData, peer.HubKey(), 10s).has_value());
    peer.SendHeartbeat();
    ASSERT_EQ(Host().Set(SN_SenHub_Set, peer.HubKey(), "Info", "Name", "porch"), SN_OK);
    peer.Publish("/vormex/admin/" + peer.GatewayId() + "/deviceinfo", "not json");
    ASSERT_TRUE(Eventually([&] { return Number("notify") == 1 && Number("dropped") == 1; }, 5s)) << Status();
    EXPECT_EQ(Number("hubs"), 1);
    // A join repeats its announcements while the driver is still connecting.
    EXPECT_GE(Number("agentinfoack"), 2) << Status();   // gateway side and hub
    EXPECT_GE(Number("agentactionreq"), 2) << Status(); // info spec and the set's reply
    EXPECT_EQ(Number("deviceinfo"), 1) << Status();     // the text that is no JSON is dropped, not counted
    EXPECT_GE(Number("2000"), 1) << Status();
    EXPECT_GE(Number("2001"), 1) << Status();
    EXPECT_EQ(Number("2002"), 1) << Status();
    EXPECT_EQ(Number("2003"), 0) << Status();
    EXPECT_GE(Number("1000"), 1) << Status();
    EXPECT_EQ(Number("sent"), 1) << Status();
    EXPECT_EQ(Number("confirmed"), 1) << Status();
    EXPECT_EQ(Number("timed_out"), 0) << Status();

    // The broker goes away: the session was up, so the driver is reconnecting.
    broker.Stop();
    ASSERT_TRUE(Eventually([&] { return StateIs("reconnecting"); }, 10s)) << Status();
    EXPECT_EQ(Number("reconnects"), 1) << Status();
    EXPECT_GE(Number("next_attempt_s"), 0) << Status();
    EXPECT_EQ(Number("connected_s"), -1) << Status();
    EXPECT_FALSE(Text("last_error").empty()) << Status(); // why the session was lost

    lib_->Uninitialize(nullptr);
    EXPECT_TRUE(StateIs("stopped")) << Status();
}

// The reference host shows the status on request and above its watch table.
TEST(SnHostStatus, CommandAndWatchTable) {
    const std::string snhost = SN_BINARY_DIR "/tools/snhost";
    sntest::WriteSubscriberConfig(kConfig);
    sntest::Broker broker;
    broker.Start();
    {
        sntest::ChildProcess host({snhost, "--seconds", "20"});
        ASSERT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker); }, 10s));
        host.Write("status\n");
        EXPECT_TRUE(host.WaitForOutput(R"(> status: {"state":"connected","broker":"127.0.0.1:1883")", 5s))
            << host.Stdout();
    }
    sntest::ChildProcess watch({snhost, "--watch", "--seconds", "20"});
    EXPECT_TRUE(watch.WaitForOutput("driver: connected  broker=127.0.0.1:1883", 10s)) << watch.Stdout();
}

} // namespace
