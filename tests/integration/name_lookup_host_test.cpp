// The broker's host name as the built driver looks it up in a host process,
// with the test's own resolver files in its mount namespace: a name server
// that never answers and a name nobody knows each make a failed attempt with
// a line naming its cause and the usual back-off, a stop during a hanging look-up is not held
// up by it and the driver starts again afterwards, and a name from the hosts
// file connects as an address does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "name_resolution.hpp"
#include "session_helpers.hpp"
#include "vozUzozOra_Status.h"

namespace {

using namespace sessiontest;
using sntest::ResolverFiles;
using sntest::SilentNameServer;

const std::string kSnHost = SN_BINARY_DIR "/tools/snhost";
const std::string kFailed = "[MqttHal][MqttHal_Thread] connection to ";
const std::string kTopics = sntest::kDriverTopics;
const std::string kNoAnswer = "no answer from the name server within 10 s";

// Resolver files whose only name server is the silent one. By default the
// resolver waits 30 s, longer than the driver waits, so the driver's own
// bound is what ends the look-up.
std::vector<ResolverFiles::File> SilentResolver(const std::string &hosts = sntest::HostsFile(),
                                                int resolverTimeoutSeconds = 30) {
    return {{"/etc/resolv.conf", SilentNameServer::ResolvConf(resolverTimeoutSeconds)},
            {"/etc/hosts", hosts},
            {"/etc/nsswitch.conf", "hosts: files dns\n"}};
}

// A host in this process; the driver's standard output is captured.
class LookUpHostTest : public CapturedTest {
protected:
    void SetUp() override {
        CapturedTest::SetUp();
        lib_ = std::make_unique<sntest::HostLibrary>();
        status_ = reinterpret_cast<vozUzozOra_GetStatus_Fn>(lib_->Symbol("vozUzozOra_GetStatus"));
        ASSERT_NE(status_, nullptr);
        host_.emplace(*lib_);
    }
    void TearDown() override {
        if (lib_) {
            lib_->Uninitialize(nullptr);
        }
        host_.reset();
        lib_.reset();
        CapturedTest::TearDown();
    }

    std::string Status() {
        char text[4096];
        const int len = status_(text, sizeof text);
        return len > 0 ? std::string(text) : std::string();
    }
    // The status text begins with the state and the broker; next comes the
    // delay of the next attempt while one waits, the time connected while
    // connected, and the hub count while an attempt is under way.
    bool StatusBegins(const std::string &state, const std::string &broker, const std::string &next) {
        const std::string head =
            R"({"state":")" + state + R"(","broker":")" + broker + R"(",")" + next + "\":";
        return Status().rfind(head, 0) == 0;
    }
    // Times one call in seconds and prints the figure.
    template <class F> double Timed(const char *what, F f) {
        const auto start = Clock::now();
        f();
        const double took = SecondsSince(start);
        std::fprintf(stderr, "%s: %.3f s\n", what, took);
        return took;
    }

    std::unique_ptr<sntest::HostLibrary> lib_;
    std::optional<sntest::HostRecorder> host_;
    vozUzozOra_GetStatus_Fn status_ = nullptr;
};

// A look-up the name server never answers holds up no stop: SN_Uninitialize
// returns at once while the driver waits for the answer, a new start runs a
// new session whose unanswered look-up ends as a failed attempt after 10 s,
// and the last stop and the unload are just as quick.
TEST_F(LookUpHostTest, StopDuringAHangingLookUpIsBoundedAndTheDriverStartsAgain) {
    SilentNameServer dns;
    ResolverFiles files(SilentResolver());
    sntest::WriteSubscriberConfig("-h broker.site.example\n" + kTopics);
    const std::string broker = "broker.site.example:1883";
    const std::string failed = kFailed + broker + " failed (" + kNoAnswer + "); next attempt in ";

    host_->Start();
    ASSERT_TRUE(Eventually([&] { return dns.Queries() > 0; }, 10s)) << Printed();
    std::this_thread::sleep_for(300ms); // well inside the look-up
    EXPECT_TRUE(StatusBegins("connecting", broker, "hubs")) << Status();
    EXPECT_EQ(Count(kFailed), 0);
    EXPECT_LT(Timed("SN_Uninitialize during a hanging look-up", [&] { lib_->Uninitialize(nullptr); }), 2.0);
    EXPECT_NE(Status().find(R"("state":"stopped")"), std::string::npos) << Status();

    const int asked = dns.Queries();
    host_->Start();
    ASSERT_TRUE(Eventually([&] { return Count("Callback function registered.\n") == 2; }, 5s)) << Printed();
    // The new session loads its configuration right after that line.
    EXPECT_TRUE(Eventually([&] { return Count("Load MQTT Sub config: ") == 2; }, 5s)) << Printed();
    ASSERT_TRUE(Eventually([&] { return dns.Queries() > asked; }, 10s)) << "no new look-up";
    ASSERT_TRUE(Eventually([&] { return Count(failed + "1 s\n") == 1; }, 15s)) << Printed();
    EXPECT_EQ(Count("MQTT Connect Fail(15).\n"), 1) << Printed();
    EXPECT_TRUE(StatusBegins("connecting", broker, "next_attempt_s")) << Status();

    // The next attempt starts 1 s later and hangs again.
    ASSERT_TRUE(Eventually([&] { return StatusBegins("connecting", broker, "hubs"); }, 3s)) << Status();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(Timed("second SN_Uninitialize during a hanging look-up", [&] { lib_->Uninitialize(nullptr); }),
              2.0);
    host_.reset();
    EXPECT_LT(Timed("dlclose after it", [&] { lib_.reset(); }), 2.0);
}

// A name the hosts file knows connects as before, and the name server is not asked.
TEST_F(LookUpHostTest, NameFromTheHostsFileConnects) {
    SilentNameServer dns;
    ResolverFiles files(SilentResolver(sntest::HostsFile("127.0.0.1 brokerhost\n")));
    sntest::Broker broker;
    broker.Start();
    sntest::WriteSubscriberConfig("-h brokerhost\n" + kTopics);
    host_->Start();
    ASSERT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker); }, 10s)) << Printed();
    EXPECT_TRUE(Eventually([&] { return StatusBegins("connected", "brokerhost:1883", "connected_s"); }, 5s))
        << Status();
    EXPECT_TRUE(HubReachesHost(*host_, "0a1b2c3d4ef0"));
    EXPECT_EQ(Count(kFailed), 0) << Printed();
    EXPECT_EQ(Count("MQTT Client start.\n"), 1);
    EXPECT_EQ(dns.Queries(), 0);
}

// Through the reference host, which shows both output streams: each failed
// look-up is one failed attempt with its reason by cause (the same in the
// attempt's line and in the status's last_error), its usual lines and the
// usual delays, the status says the driver is connecting and when it tries
// next, and quitting while a look-up hangs ends the process at once with 0.
// The client library's own line stays "Lookup error." for every cause the
// resolver reports itself.
TEST(FailedLookUpTest, IsAFailedAttemptWithItsCauseTheUsualLinesAndBackOff) {
    struct Case {
        const char *what;
        std::vector<ResolverFiles::File> files;
        std::optional<int> silentServerGivesUpAfter; // the resolver's own limit, in seconds
        std::string host;
        std::string reason;    // of the attempt's line and of the status's last_error
        std::string errorLine; // on standard error, as for any failed connect
        std::chrono::milliseconds firstWithin;
    };
    const std::string libraryLine = "Unable to connect (Lookup error.).\n";
    const Case cases[] = {
        {"a name server that never answers, the driver's bound first", SilentResolver(), 30,
         "broker.site.example", kNoAnswer, "Error: " + kNoAnswer + "\n", 15s},
        {"a name server that never answers, the resolver's own limit first",
         SilentResolver(sntest::HostsFile(), 1), 1, "broker.site.example", "no answer from the name server",
         libraryLine, 15s},
        {"a name nobody knows",
         {{"/etc/hosts", sntest::HostsFile()}, {"/etc/nsswitch.conf", "hosts: files\n"}},
         std::nullopt,
         "nobroker.site.example",
         "no such name",
         libraryLine,
         5s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<SilentNameServer> dns;
        if (c.silentServerGivesUpAfter) {
            dns.emplace();
        }
        // Only the driver's own bound leaves the next look-up hanging for long.
        const bool hangs = c.silentServerGivesUpAfter.value_or(0) > 10;
        ResolverFiles files(c.files);
        sntest::WriteSubscriberConfig("-h " + c.host + "\n" + kTopics);
        const std::string broker = c.host + ":1883";
        const std::string failed = kFailed + broker + " failed (" + c.reason + "); next attempt in ";
        sntest::ChildProcess host({kSnHost, "--seconds", "120"});
        ASSERT_TRUE(host.WaitForOutput(failed + "1 s\n", c.firstWithin)) << host.Stdout() << host.Stderr();
        const auto firstFailed = Clock::now();
        std::fprintf(stderr, "%s: %s\n", c.what, sntest::LinesWith(host.Stdout(), failed)[0].c_str());
        host.Write("status\n");
        EXPECT_TRUE(host.WaitForOutput(
            R"(> status: {"state":"connecting","broker":")" + broker + R"(","next_attempt_s":)", 5s))
            << host.Stdout();
        EXPECT_TRUE(host.WaitForOutput(R"("last_error":")" + c.reason + R"(")", 5s)) << host.Stdout();
        if (dns) {
            EXPECT_GT(dns->Queries(), 0);
        }
        if (hangs) {
            // The second attempt's look-up hangs from 1 s after the line on.
            std::this_thread::sleep_until(firstFailed + 1500ms);
            host.Write("status\n");
            EXPECT_TRUE(host.WaitForOutput(
                R"(> status: {"state":"connecting","broker":")" + broker + R"(","hubs":)", 5s))
                << host.Stdout();
        } else {
            ASSERT_TRUE(host.WaitForOutput(failed + "2 s\n", 10s)) << host.Stdout();
            ASSERT_TRUE(host.WaitForOutput(failed + "4 s\n", 10s)) << host.Stdout();
        }
        const std::string out = host.Stdout();
        const int attempts = Occurrences(out, kFailed);
        EXPECT_EQ(Occurrences(out, failed), attempts) << out;
        EXPECT_EQ(Occurrences(out, "MQTT Connect Fail(15).\n"), attempts) << out;
        EXPECT_EQ(Occurrences(host.Stderr(), c.errorLine), attempts) << host.Stderr();
        EXPECT_EQ(Occurrences(out, "MQTT Client start."), 0) << out;

        const auto quit = Clock::now();
        host.Write("quit\n");
        const auto status = host.Wait(10s);
        const double took = SecondsSince(quit);
        ASSERT_TRUE(status.has_value()) << "snhost did not end";
        EXPECT_EQ(*status, 0) << host.Stderr();
        EXPECT_LT(took, 2.0);
        std::fprintf(stderr, "%s: quit (SN_Uninitialize, dlclose, exit) %.3f s\n", c.what, took);
    }
}

// ---- unloads while a resolver still waits ----
//
// Each scenario runs in a process of its own (this program, started again
// for that one test), so that it begins with the library freshly loaded.

// The resolver gives up 3 s after the look-up began; the driver has not given
// up by then (10 s), so the stop is what gives the look-up up.
constexpr int kResolverSeconds = 3;

class UnloadScenario : public LookUpHostTest {
protected:
    // Starts the driver on a name only the silent name server could answer
    // and returns once its look-up is under way.
    void StartHangingLookUp(SilentNameServer &dns) {
        sntest::WriteSubscriberConfig("-h broker.site.example\n" + kTopics);
        host_->Start();
        ASSERT_TRUE(Eventually([&] { return dns.Queries() > 0; }, 10s)) << Printed();
        std::this_thread::sleep_for(300ms);
    }
    // After the resolver has given up (it returned into the driver's code): a
    // fresh load of the library connects to a broker known by the hosts file.
    void LoadAgainAndConnect() {
        std::this_thread::sleep_for(std::chrono::seconds(kResolverSeconds + 1));
        sntest::Broker broker;
        broker.Start();
        sntest::WriteSubscriberConfig("-h brokerhost\n" + kTopics);
        lib_ = std::make_unique<sntest::HostLibrary>();
        host_.emplace(*lib_);
        host_->Start();
        EXPECT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker); }, 10s)) << Printed();
        lib_->Uninitialize(nullptr);
    }
};

// SN_Uninitialize gives the look-up up at once and the unload follows at
// once; the resolver still waiting ends later in the library, which stays
// loaded for it.
TEST_F(UnloadScenario, DISABLED_StopThenUnload) {
    SilentNameServer dns;
    ResolverFiles files(SilentResolver(sntest::HostsFile("127.0.0.1 brokerhost\n"), kResolverSeconds));
    StartHangingLookUp(dns);
    EXPECT_LT(Timed("SN_Uninitialize during a hanging look-up", [&] { lib_->Uninitialize(nullptr); }), 2.0);
    host_.reset();
    EXPECT_LT(Timed("dlclose after it", [&] { lib_.reset(); }), 2.0);
    LoadAgainAndConnect();
}

// An unload without SN_Uninitialize stops the driver itself; the look-up it
// gives up that way makes the unload wait for the resolver, which must leave
// the library's code before it is unmapped.
TEST_F(UnloadScenario, DISABLED_UnloadWithoutStop) {
    SilentNameServer dns;
    ResolverFiles files(SilentResolver(sntest::HostsFile("127.0.0.1 brokerhost\n"), kResolverSeconds));
    StartHangingLookUp(dns);
    host_.reset();
    const double took =
        Timed("dlclose without SN_Uninitialize during a hanging look-up", [&] { lib_.reset(); });
    EXPECT_LT(took, kResolverSeconds + 2.0);
    EXPECT_EQ(Count("[MqttHal][NameLookup] the unload waits for 1 host name look-up(s)"), 1) << Printed();
    LoadAgainAndConnect();
}

TEST(UnloadDuringLookUpTest, AResolverLeftBehindNeverRunsUnmappedCode) {
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    for (const char *scenario : {"DISABLED_StopThenUnload", "DISABLED_UnloadWithoutStop"}) {
        SCOPED_TRACE(scenario);
        sntest::ChildProcess child({self, std::string("--gtest_filter=UnloadScenario.") + scenario,
                                    "--gtest_also_run_disabled_tests"});
        const auto status = child.Wait(60s);
        ASSERT_TRUE(status.has_value()) << "the scenario did not end: " << child.Stdout();
        EXPECT_EQ(*status, 0) << child.Stdout() << child.Stderr();
        EXPECT_NE(child.Stdout().find("[  PASSED  ] 1 test."), std::string::npos) << child.Stdout();
        for (const std::string &figure : sntest::LinesWith(child.Stderr(), " s")) {
            std::fprintf(stderr, "%s: %s\n", scenario, figure.c_str());
        }
    }
}

} // namespace
