// Log level and colour through the loaded library, as a host sets them: the
// environment at SN_Initialize and the configuration file, with a real broker
// and a hub that joins, reports data and sends heartbeats.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "child_process.hpp"
#include "road_fixture.hpp"

namespace {

using namespace road;
using namespace std::chrono_literals;

struct Case {
    const char *name;
    const char *log;   // VOZUZOZORA_LOG, nullptr: unset
    const char *color; // VOZUZOZORA_COLOR, nullptr: unset
    std::string fileLines;
    bool perMessageLines; // "Topic type" and the heartbeat block
    bool escapes;
    std::string err; // standard error, exactly
};

void SetEnv(const char *name, const char *value) {
    if (value == nullptr) {
        unsetenv(name);
    } else {
        setenv(name, value, 1);
    }
}

class LogControlHostTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        const Case &c = GetParam();
        SetEnv("VOZUZOZORA_LOG", c.log);
        SetEnv("VOZUZOZORA_COLOR", c.color);
        sntest::WriteSubscriberConfig(std::string(kConfig) + c.fileLines);
        broker.Start();
    }
    void TearDown() override {
        lib.Uninitialize(nullptr);
        unsetenv("VOZUZOZORA_LOG");
        unsetenv("VOZUZOZORA_COLOR");
    }

    sntest::Broker broker;
    sntest::HostLibrary lib;
    sntest::HostRecorder host{lib};
    sntest::MqttTap tap{"/vormex/#"};
};

TEST_P(LogControlHostTest, HubTrafficPrintsAsChosen) {
    const Case &c = GetParam();
    std::string out;
    std::string err;
    bool listening = false;
    bool joined = false;
    bool reported = false;
    {
        // gtest prints failures on standard output: nothing is asserted while it is captured.
        sntest::StdoutCapture capture;
        testing::internal::CaptureStderr();
        host.Start();
        listening = tap.Connect() && DriverListening(tap);
        senhub::DevicePeer peer(Hub("0a1b2c3d4e31"));
        joined = listening && peer.Connect() && peer.JoinAndDescribe(15s) &&
                 host.WaitForEvent(SN_SenHub_SendInfoSpec, peer.HubKey(), 10s).has_value();
        if (joined) {
            const std::string key = peer.HubKey();
            peer.SendData(21.5, 40);
            peer.SendHeartbeat();
            peer.SendData(22.5, 41);
            // Messages of one device are handled in order: the second report follows the heartbeat.
            reported = host.WaitFor(
                [&key](const std::vector<sntest::RecordedEvent> &events) {
                    return std::count_if(events.begin(), events.end(),
                                         [&key](const sntest::RecordedEvent &e) {
                                             return e.id == SN_SenHub_AutoReportData && e.uid == key;
                                         }) >= 2;
                },
                10s);
        }
        lib.Uninitialize(nullptr);
        err = testing::internal::GetCapturedStderr();
        out = capture.Text();
    }
    ASSERT_TRUE(listening) << out;
    ASSERT_TRUE(joined) << out;
    EXPECT_TRUE(reported) << out;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out.find("Topic type: deviceinfo \n") != std::string::npos, c.perMessageLines) << out;
    EXPECT_EQ(out.find(" #HeartBeat# ") != std::string::npos, c.perMessageLines) << out;
    EXPECT_EQ(out.find("\033[33m #HeartBeat# \033[0m") != std::string::npos, c.perMessageLines && c.escapes)
        << out;
    if (!c.perMessageLines) {
        // Nothing per message, and a connection that never fails has nothing to say.
        EXPECT_EQ(out.find("Topic type"), std::string::npos) << out;
        EXPECT_EQ(out.find("MQTT Client start."), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LogControlHostTest,
    ::testing::Values(Case{"default", nullptr, nullptr, "", true, true, ""},
                      Case{"quiet", "quiet", nullptr, "", false, true, ""},
                      Case{"debug_never", "debug", "never", "", true, false, ""},
                      Case{"file_wins", "debug", "always", "--log-level quiet\n", false, true, ""},
                      Case{"file_colour", nullptr, "always", "--color never\n", true, false, ""},
                      Case{"unknown_env", "loud", "auto", "", true, false,
                           "Error: Invalid VOZUZOZORA_LOG value 'loud' (quiet, normal or debug).\n"}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A second SN_Initialize while the session runs reloads nothing, so the
// file's level must stay in force: the environment's is not read again.
TEST(LogControlRestartTest, FileLevelSurvivesASecondInitialize) {
    unsetenv("VOZUZOZORA_LOG");
    unsetenv("VOZUZOZORA_COLOR");
    sntest::WriteSubscriberConfig(std::string(kConfig) + "--log-level quiet\n");
    sntest::Broker broker;
    broker.Start();
    sntest::HostLibrary lib;
    sntest::HostRecorder host{lib};
    sntest::MqttTap tap{"/vormex/#"};
    std::string out;
    bool joined = false;
    {
        sntest::StdoutCapture capture;
        host.Start();
        if (tap.Connect() && DriverListening(tap)) {
            host.Start(); // the second start, while the session runs
            senhub::DevicePeer peer(Hub("0a1b2c3d4e32"));
            joined = peer.Connect() && peer.JoinAndDescribe(15s) &&
                     host.WaitForEvent(SN_SenHub_SendInfoSpec, peer.HubKey(), 10s).has_value();
        }
        lib.Uninitialize(nullptr);
        out = capture.Text();
    }
    ASSERT_TRUE(joined) << out;
    // Quiet: the start-up block is printed once (before the file was read), and nothing per message.
    EXPECT_EQ(sntest::CountOf(out, "GW Intf Mac : "), 1) << out;
    EXPECT_EQ(out.find("Topic type"), std::string::npos) << out;
}

} // namespace
