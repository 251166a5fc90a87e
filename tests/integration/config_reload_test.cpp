// Reloading the configuration without a restart of the host: a refused file
// that is fixed while the driver waits is loaded at once (the driver watches
// the file's folder), not at the next step of its growing delays; and
// vozUzozOra_Reload connects again with a changed file, leaves an unchanged
// one alone, and keeps the running session when the new file is refused. The
// driver is the built library loaded by a host, on the test's broker, whose
// log shows the client identifier and keep-alive of each connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "road_fixture.hpp"
#include "test_wait.hpp"
#include "vozUzozOra_Reload.h"

namespace {

using namespace road;

std::string ConfigPath() {
    return sntest::ConfigDir() + "/mqtt_sub.conf";
}

class ConfigReload : public ::testing::Test {
protected:
    void TearDown() override { lib.Uninitialize(nullptr); }

    std::string Status() const { return lib.Status(); }
    bool StatusShows(const std::string &part, std::chrono::milliseconds timeout) const {
        return sntest::Eventually([&] { return Status().find(part) != std::string::npos; }, timeout);
    }
    // The broker's log since `from`: a connection shows as "... as <id> (p2, c1, k<keep-alive>...".
    std::string BrokerLog(std::size_t from = 0) const {
        return sntest::ReadFile(broker.LogPath()).substr(from);
    }
    bool BrokerShows(const std::string &part, std::size_t from, std::chrono::milliseconds timeout) const {
        return sntest::Eventually([&] { return BrokerLog(from).find(part) != std::string::npos; }, timeout);
    }
    int Reload() const {
        const auto reload = reinterpret_cast<vozUzozOra_Reload_Fn>(lib.Symbol("vozUzozOra_Reload"));
        return reload();
    }

    sntest::Broker broker;
    sntest::HostLibrary lib;
    sntest::HostRecorder host{lib};
    sntest::MqttTap tap{"/vormex/#"};
};

const std::string kGood = std::string("-h 127.0.0.1\n-i reload-first\n") + kConfig;

TEST_F(ConfigReload, AFixWhileTheDriverWaitsLoadsAtOnce) {
    struct Case {
        const char *what;
        bool startWithFile; // false: the file is missing until the fix
        void (*fix)(const std::string &text);
    };
    const std::vector<Case> cases = {
        {"written in place", true, [](const std::string &text) { sntest::WriteFile(ConfigPath(), text); }},
        {"created", false, [](const std::string &text) { sntest::WriteFile(ConfigPath(), text); }},
        {"renamed into place", true,
         [](const std::string &text) {
             const std::string staged = sntest::ConfigDir() + "/.mqtt_sub.conf.new";
             sntest::WriteFile(staged, text);
             ASSERT_EQ(std::rename(staged.c_str(), ConfigPath().c_str()), 0);
         }},
    };
    broker.Start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(ConfigPath().c_str());
        if (c.startWithFile) {
            sntest::WriteSubscriberConfig(std::string("-h 127.0.0.1\n-k 3\n") +
                                          kConfig); // keep-alive refused
        }
        host.Start();
        // Refused, and read again after 1, 2, 4, then 8 s: the fix comes during the wait of 8 s,
        // which without the watch would end 8 s after the refusal at the earliest.
        ASSERT_TRUE(StatusShows("\"state\":\"config_error\"", 10s)) << Status();
        ASSERT_TRUE(sntest::Eventually(
            [&] {
                const std::string s = Status();
                const auto at = s.find("\"next_attempt_s\":");
                return at != std::string::npos && std::atoi(s.c_str() + at + 17) >= 6;
            },
            20s))
            << Status();
        c.fix(kGood);
        EXPECT_TRUE(StatusShows("\"state\":\"connected\"", 5s)) << Status();
        lib.Uninitialize(nullptr);
        host.Clear();
    }
}

TEST_F(ConfigReload, ReloadConnectsAgainOnlyWithAChangedGoodFile) {
    sntest::WriteSubscriberConfig(kGood);
    broker.Start();
    EXPECT_EQ(Reload(), VOZUZOZORA_RELOAD_NOT_RUNNING);
    host.Start();
    ASSERT_EQ(host.Capability(), SN_OK);
    ASSERT_TRUE(tap.Connect());
    ASSERT_TRUE(DriverListening(tap));
    ASSERT_TRUE(BrokerShows(" as reload-first (", 0, 5s));
    senhub::DevicePeer peer(Hub("0a1b2c3d4e72"));
    ASSERT_TRUE(peer.Connect());
    ASSERT_TRUE(peer.JoinAndDescribe(10s));
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_SendInfoSpec, peer.HubKey(), 10s).has_value());

    struct Case {
        const char *what;
        std::string file;
        int result;
        std::string connectsAs; // "" when the session must stay as it is
    };
    const std::vector<Case> cases = {
        {"the same file", kGood, VOZUZOZORA_RELOAD_UNCHANGED, ""},
        {"only a comment more", "# reviewed\n" + kGood, VOZUZOZORA_RELOAD_UNCHANGED, ""},
        {"a refused keep-alive", "-k 3\n" + kGood, VOZUZOZORA_RELOAD_REFUSED, ""},
        {"another identifier and keep-alive",
         std::string("-h 127.0.0.1\n-i reload-second\n-k 30\n") + kConfig, VOZUZOZORA_RELOAD_DONE,
         " as reload-second (p2, c1, k30"},
        {"the first file again", kGood, VOZUZOZORA_RELOAD_DONE, " as reload-first (p2, c1, k60"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sntest::WriteSubscriberConfig(c.file);
        const std::size_t logFrom = BrokerLog().size();
        EXPECT_EQ(Reload(), c.result);
        if (c.result == VOZUZOZORA_RELOAD_REFUSED) {
            const std::string status = Status();
            const auto at = status.find("\"reload_error\":\"");
            ASSERT_NE(at, std::string::npos) << status;
            EXPECT_NE(status.find("keepalive", at), std::string::npos) << status;
        } else {
            EXPECT_EQ(Status().find("reload_error"), std::string::npos) << Status();
        }
        if (!c.connectsAs.empty()) {
            EXPECT_TRUE(BrokerShows(c.connectsAs, logFrom, 5s)) << BrokerLog(logFrom);
            EXPECT_TRUE(StatusShows("\"state\":\"connected\"", 5s)) << Status();
        }
        // The session answers devices as before, and (same or new session) knows the hub it had.
        ASSERT_TRUE(DriverListening(tap));
        EXPECT_TRUE(StatusShows("\"state\":\"connected\"", 1s)) << Status();
        if (c.connectsAs.empty()) {
            EXPECT_EQ(BrokerLog(logFrom).find("New client connected"), std::string::npos)
                << BrokerLog(logFrom);
        }
        host.Clear();
        peer.SendData(22.5, 50);
        EXPECT_TRUE(host.WaitForEvent(SN_SenHub_AutoReportData, peer.HubKey(), 10s).has_value());
    }
    lib.Uninitialize(nullptr);
    EXPECT_EQ(Reload(), VOZUZOZORA_RELOAD_NOT_RUNNING);
}

} // namespace
