// The driver against a real three-node broker cluster (the MQTT plugin of the
// Debian rabbitmq-server package) started inside the test's namespace: several
// gateways kept apart by virtual hosts on one cluster, and a driver that moves
// along its broker list when the node it is on dies and comes back to its first
// entry once that node is up again.
//
// The short version kills one node once (the whole program stays within three
// minutes, most of it the cluster's start). SN_LONG_RUN=1 (./test.sh long) kills
// the driver's node ten times over SN_CLUSTER_SECONDS (default 3600).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker_cluster.hpp"
#include "child_process.hpp"
#include "test_env.hpp"
#include "test_wait.hpp"

using namespace std::chrono_literals;

namespace {

const std::string kSim = SN_BINARY_DIR "/tools/senhub-sim";
const std::string kHost = SN_BINARY_DIR "/tools/snhost";

constexpr char kPassword[] = "gw-secret";
constexpr char kDataEvent[] = "SN_SenHub_AutoReportData (2002)";
constexpr char kGoneEvent[] = "SN_SenHub_Disconnect (2003)";
constexpr char kMoveLine[] = "[MqttHal][MqttHal_Thread] broker list: now on ";

bool LongRun() {
    const char *v = std::getenv("SN_LONG_RUN");
    return v != nullptr && std::string(v) == "1";
}

double LongRunSeconds() {
    const char *v = std::getenv("SN_CLUSTER_SECONDS");
    return v != nullptr && std::atof(v) > 0 ? std::atof(v) : 3600.0;
}

// snhost with the driver reading its own configuration file (several drivers side by side in one namespace).
std::unique_ptr<sntest::ChildProcess> StartHost(const std::string &name, const std::string &config) {
    const std::string path = sntest::ScratchDir() + "/" + name + ".conf";
    sntest::WriteFile(path, config);
    auto host = std::make_unique<sntest::ChildProcess>(
        std::vector<std::string>{"env", "VOZUZOZORA_CONFIG=" + path, kHost, "--seconds",
                                 std::to_string(static_cast<int>(LongRun() ? LongRunSeconds() + 600 : 600))});
    EXPECT_TRUE(host->WaitForOutput("> cap: SN_OK", 15s)) << name << ":\n" << host->Stdout();
    return host;
}

// The text member `key` of the last status line snhost printed ("" when absent).
std::string StatusMember(const std::string &out, const std::string &key) {
    const auto lines = sntest::LinesWith(out, "> status: ");
    if (lines.empty()) {
        return "";
    }
    const std::string &s = lines.back();
    const std::string mark = "\"" + key + "\":";
    const auto at = s.find(mark);
    if (at == std::string::npos) {
        return "";
    }
    const auto from = at + mark.size();
    if (s[from] == '"') {
        return s.substr(from + 1, s.find('"', from + 1) - from - 1);
    }
    if (s[from] == '[') {
        return s.substr(from, s.find(']', from) - from + 1);
    }
    return s.substr(from, s.find_first_of(",}", from) - from);
}

// Asks snhost for the driver's status and returns it once printed.
std::string Status(sntest::ChildProcess &host) {
    const int before = sntest::CountOf(host.Stdout(), "> status: ");
    host.Write("status\n");
    EXPECT_TRUE(host.WaitForOutput("> status: ", 10s, before + 1)) << host.Stdout();
    return host.Stdout();
}

// A hub set on snhost's input; true when the driver answered SN_OK within the limit.
bool SetConfirmed(sntest::ChildProcess &host, const std::string &hub, const std::string &name,
                  std::chrono::milliseconds limit = 10s) {
    const std::string command = "set " + hub + " Info Name " + name;
    host.Write(command + "\n");
    return host.WaitForOutput("> " + command + ": SN_OK", limit);
}

// The times snhost gave the data reports ("[   1.234] SN_SenHub_AutoReportData ..."), in seconds.
std::vector<double> DataTimes(const std::string &out) {
    std::vector<double> times;
    for (const auto &line : sntest::LinesWith(out, kDataEvent)) {
        if (!line.empty() && line[0] == '[') {
            times.push_back(std::atof(line.c_str() + 1));
        }
    }
    return times;
}

// The longest silence between two data reports after the first `skip` of them.
double LongestGap(const std::vector<double> &times, std::size_t skip) {
    double gap = 0;
    for (std::size_t i = std::max<std::size_t>(skip, 1); i < times.size(); ++i) {
        gap = std::max(gap, times[i] - times[i - 1]);
    }
    return gap;
}

class BrokerClusterTest : public ::testing::Test {
protected:
    // One cluster for the program: it takes half a minute to start.
    static void SetUpTestSuite() {
        const auto started = sntest::Clock::now();
        try {
            cluster_ = std::make_unique<sntest::BrokerCluster>();
            cluster_->Start();
            std::printf("FIGURE cluster_start_ms=%.0f\n", sntest::SecondsSince(started) * 1000);
        } catch (const std::exception &e) {
            startError_ = e.what();
        }
    }
    static void TearDownTestSuite() { cluster_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(startError_.empty()) << startError_;
        // A test that failed half-way may have left a node down.
        for (int i = 1; i <= cluster_->Nodes(); ++i) {
            if (!cluster_->Running(i)) {
                cluster_->Restart(i);
            }
        }
    }

    static std::unique_ptr<sntest::BrokerCluster> cluster_;
    static std::string startError_;
};

std::unique_ptr<sntest::BrokerCluster> BrokerClusterTest::cluster_;
std::string BrokerClusterTest::startError_;

// Three gateways on one cluster, each with its own virtual host, each driver on another node than its hubs.
// The hubs of all three have the same MACs (so the same device IDs and topics) and differ only in their
// host names: a driver must register only the hubs of its own vhost, and its sets must reach only those.
TEST_F(BrokerClusterTest, VirtualHostsKeepGatewaysApart) {
    constexpr int kGateways = 3;
    const std::vector<std::string> hubs = {"00170a1b2c3d4e01", "00170a1b2c3d4e02"};
    std::vector<std::unique_ptr<sntest::ChildProcess>> hosts, sims;
    for (int g = 1; g <= kGateways; ++g) {
        const std::string vhost = "gw" + std::to_string(g);
        cluster_->AddVhost(vhost, "user", kPassword);
        hosts.push_back(StartHost(vhost, "-h 127.0.0.1\n-p " + std::to_string(cluster_->MqttPort(g)) +
                                             "\n-i " + vhost + "-driver\n-u " + vhost + ":user\n-P " +
                                             kPassword + "\n-k 10\n--color never\n" + sntest::kDriverTopics));
    }
    for (int g = 1; g <= kGateways; ++g) {
        const std::string vhost = "gw" + std::to_string(g);
        const int node = g % cluster_->Nodes() + 1;
        sims.push_back(std::make_unique<sntest::ChildProcess>(
            std::vector<std::string>{kSim, "--hubs", "2", "--mac-base", "0a1b2c3d4e01", "--name-prefix",
                                     vhost, "--port", std::to_string(cluster_->MqttPort(node)), "-u",
                                     vhost + ":user", "-P", kPassword, "--interval", "1000"}));
    }
    for (int g = 1; g <= kGateways; ++g) {
        SCOPED_TRACE("gateway gw" + std::to_string(g));
        auto &host = *hosts[g - 1];
        ASSERT_TRUE(host.WaitForOutput("SN_SenHub_Register (2000)", 30s, 2))
            << host.Stdout() << sims[g - 1]->Stdout();
        ASSERT_TRUE(host.WaitForOutput(kDataEvent, 15s, 2)) << host.Stdout();
    }
    // The sets, one name per gateway for the same device ID.
    for (int g = 1; g <= kGateways; ++g) {
        EXPECT_TRUE(SetConfirmed(*hosts[g - 1], hubs[0], "porch-gw" + std::to_string(g)))
            << hosts[g - 1]->Stdout();
    }
    for (int g = 1; g <= kGateways; ++g) {
        hosts[g - 1]->Write("get " + hubs[0] + " Info Name\nget " + hubs[1] + " Info Name\n");
    }
    for (int g = 1; g <= kGateways; ++g) {
        SCOPED_TRACE("gateway gw" + std::to_string(g));
        const std::string vhost = "gw" + std::to_string(g);
        auto &host = *hosts[g - 1];
        ASSERT_TRUE(host.WaitForOutput("> get " + hubs[1] + " Info Name: ", 10s)) << host.Stdout();
        const std::string out = host.Stdout();
        // Every registration is one of this vhost's hubs, each once, named by this vhost's simulator.
        const auto registrations = sntest::LinesWith(out, "SN_SenHub_Register (2000)");
        EXPECT_EQ(registrations.size(), hubs.size()) << out;
        for (const auto &line : registrations) {
            EXPECT_NE(line.find("host \"" + vhost + "-"), std::string::npos) << line;
        }
        for (const auto &hub : hubs) {
            EXPECT_EQ(sntest::CountOf(out, "SN_SenHub_Register (2000) hub " + hub), 1) << out;
        }
        // Its gets answer this gateway's own rename and the other hub's own host name.
        const auto renamed = sntest::LinesWith(out, "> get " + hubs[0] + " Info Name: ");
        ASSERT_EQ(renamed.size(), 1u) << out;
        EXPECT_NE(renamed[0].find("\"porch-" + vhost + "\""), std::string::npos) << renamed[0];
        const auto other = sntest::LinesWith(out, "> get " + hubs[1] + " Info Name: ");
        ASSERT_EQ(other.size(), 1u) << out;
        EXPECT_NE(other[0].find("\"" + vhost + "-4e02\""), std::string::npos) << other[0];
        // The devices of this vhost got its rename and nobody else's.
        const std::string simOut = sims[g - 1]->Stdout();
        for (int other = 1; other <= kGateways; ++other) {
            const std::string rename = "rename to \"porch-gw" + std::to_string(other) + "\"";
            EXPECT_EQ(sntest::CountOf(simOut, rename), other == g ? 1 : 0) << rename << "\n" << simOut;
        }
        EXPECT_EQ(sntest::CountOf(out, kGoneEvent), 0) << out;
    }
}

// One kill of the node the driver is on, and the driver's return to its first entry.
struct Move {
    double failoverMs = 0; // from the kill to the driver's line naming its new entry
    double dataGapMs = 0;  // the longest silence of the hubs' data around it
};

// The driver's broker list names node 2 first, then node 3, then node 1, where the hubs are; the hubs stay
// connected throughout, so their data goes on reaching the cluster and only the driver moves. Each kill must
// bring the move line within 1.5 keep-alives and a second, no hub may be reported lost, and a set after the
// move (and after the return to entry 1) must be confirmed.
class FailoverScenario {
public:
    explicit FailoverScenario(sntest::BrokerCluster &cluster) : cluster_(cluster) {}

    static constexpr int kKeepAlive = 10;
    static constexpr int kFailbackAfter = 5;
    const std::string hub = "00170a1b2c3d4f01"; // one of the simulator's hubs

    std::string Entry(int node) const { return "127.0.0.1:" + std::to_string(cluster_.MqttPort(node)); }
    std::vector<int> ListNodes() const { return {2, 3, 1}; }

    std::string Config() const {
        std::string config;
        for (const int node : ListNodes()) {
            config += "--broker " + Entry(node) + "\n";
        }
        return config + "--failback-after " + std::to_string(kFailbackAfter) + "\n-k " +
               std::to_string(kKeepAlive) + "\n-i failover-driver\n--color never\n--rejoin-on-data\n" +
               sntest::kDriverTopics;
    }

    // 1-based entry of the node in the list.
    int EntryOf(int node) const {
        const auto list = ListNodes();
        return static_cast<int>(std::find(list.begin(), list.end(), node) - list.begin()) + 1;
    }

    std::string MoveText(int toNode, int fromNode) const {
        return kMoveLine + Entry(toNode) + " (entry " + std::to_string(EntryOf(toNode)) + " of " +
               std::to_string(ListNodes().size()) + "), was " + Entry(fromNode);
    }

    // Waits for the next move line (the count-th) and returns it ("" at the limit).
    static std::string NextMove(sntest::ChildProcess &host, int count, std::chrono::milliseconds limit) {
        const bool moved =
            sntest::Eventually([&] { return sntest::CountOf(host.Stdout(), kMoveLine) >= count; }, limit);
        if (!moved) {
            return "";
        }
        const auto lines = sntest::LinesWith(host.Stdout(), kMoveLine);
        return lines[static_cast<std::size_t>(count - 1)];
    }

    // The node whose entry the driver's status names, checked against the list it reports.
    int DriverNode(sntest::ChildProcess &host) {
        const std::string out = Status(host);
        std::string brokers = "[";
        for (const int node : ListNodes()) {
            brokers += (brokers.size() > 1 ? ",\"" : "\"") + Entry(node) + "\"";
        }
        EXPECT_EQ(StatusMember(out, "brokers"), brokers + "]");
        const std::string broker = StatusMember(out, "broker");
        const auto colon = broker.rfind(':');
        const int node =
            colon == std::string::npos ? 0 : cluster_.NodeOfPort(std::atoi(broker.c_str() + colon + 1));
        EXPECT_NE(node, 0) << "status names no node of the cluster: " << broker;
        EXPECT_EQ(StatusMember(out, "broker_entry"), std::to_string(EntryOf(node)));
        return node;
    }

    // Kills the driver's node, follows the driver to another one and back; one round of the scenario.
    // Failures are recorded by the test's expectations.
    Move KillDriversNode(sntest::ChildProcess &host, int round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        Move move;
        const int victim = DriverNode(host);
        const int movesBefore = sntest::CountOf(host.Stdout(), kMoveLine);
        const std::size_t dataBefore = DataTimes(host.Stdout()).size();
        const auto killed = sntest::Clock::now();
        cluster_.Kill(victim);
        // A killed node's connections are closed by the kernel at once; a node that had vanished silently
        // would be noticed after 1.5 keep-alives.
        const std::string line =
            NextMove(host, movesBefore + 1, std::chrono::milliseconds(kKeepAlive * 1500 + 1000));
        move.failoverMs = sntest::SecondsSince(killed) * 1000;
        EXPECT_FALSE(line.empty()) << "no move within 1.5 keep-alives + 1 s of the kill\n" << host.Stdout();
        if (line.empty()) {
            return move;
        }
        const int now = DriverNode(host);
        EXPECT_NE(now, victim);
        EXPECT_EQ(line, MoveText(now, victim));
        // Data reaches the driver again and the hub answers a set through the new node.
        EXPECT_TRUE(
            sntest::Eventually([&] { return DataTimes(host.Stdout()).size() >= dataBefore + 4; }, 20s))
            << host.Stdout();
        EXPECT_TRUE(SetConfirmed(host, hub, "moved-" + std::to_string(round))) << host.Stdout();
        move.dataGapMs = LongestGap(DataTimes(host.Stdout()), dataBefore > 0 ? dataBefore - 1 : 0) * 1000;

        cluster_.Restart(victim);
        if (EntryOf(victim) == 1) {
            const auto accepting = sntest::Clock::now();
            // Back to the first entry once it has accepted for the fail-back time.
            const std::string back =
                NextMove(host, movesBefore + 2, std::chrono::seconds(kFailbackAfter + kKeepAlive + 15));
            EXPECT_EQ(back, MoveText(victim, now)) << host.Stdout();
            std::printf("FIGURE cluster_failback_ms=%.0f\n", sntest::SecondsSince(accepting) * 1000);
            EXPECT_EQ(DriverNode(host), victim);
            const std::size_t dataBack = DataTimes(host.Stdout()).size();
            EXPECT_TRUE(
                sntest::Eventually([&] { return DataTimes(host.Stdout()).size() >= dataBack + 4; }, 20s));
            EXPECT_TRUE(SetConfirmed(host, hub, "back-" + std::to_string(round))) << host.Stdout();
        }
        EXPECT_EQ(sntest::CountOf(host.Stdout(), kGoneEvent), 0) << host.Stdout();
        return move;
    }

private:
    sntest::BrokerCluster &cluster_;
};

TEST_F(BrokerClusterTest, DriverMovesAlongItsBrokerListAndBack) {
    FailoverScenario scenario(*cluster_);
    // The driver's own loader must take the list before anything else is worth starting.
    const std::string config = sntest::ScratchDir() + "/failover-check.conf";
    sntest::WriteFile(config, scenario.Config());
    sntest::ChildProcess check({kHost, "--check-config", config});
    ASSERT_EQ(check.Wait(30s), 0) << "the driver refuses the broker list:\n"
                                  << check.Stdout() << check.Stderr();
    // Hubs on node 1, the end of the driver's list.
    sntest::ChildProcess sim({kSim, "--hubs", "2", "--mac-base", "0a1b2c3d4f01", "--name-prefix", "fo",
                              "--port", std::to_string(cluster_->MqttPort(1)), "--interval", "500",
                              "--hb-interval", "5"});
    auto host = StartHost("failover", scenario.Config());
    ASSERT_TRUE(host->WaitForOutput("SN_SenHub_Register (2000)", 30s, 2)) << host->Stdout() << sim.Stdout();
    ASSERT_TRUE(host->WaitForOutput(kDataEvent, 15s, 4)) << host->Stdout();
    ASSERT_EQ(scenario.DriverNode(*host), scenario.ListNodes()[0]) << host->Stdout();

    const int rounds = LongRun() ? 10 : 1;
    const double every = LongRun() ? LongRunSeconds() / rounds : 0;
    const auto start = sntest::Clock::now();
    Move worst;
    for (int round = 1; round <= rounds && !::testing::Test::HasFatalFailure(); ++round) {
        // The long run spreads its kills over its time; the hubs report all along.
        while (sntest::SecondsSince(start) < every * (round - 1)) {
            std::this_thread::sleep_for(1s);
            ASSERT_EQ(sntest::CountOf(host->Stdout(), kGoneEvent), 0) << host->Stdout();
        }
        const Move m = scenario.KillDriversNode(*host, round);
        if (rounds > 1) {
            std::printf("round %d: failover %.0f ms, data gap %.0f ms\n", round, m.failoverMs, m.dataGapMs);
        }
        worst.failoverMs = std::max(worst.failoverMs, m.failoverMs);
        worst.dataGapMs = std::max(worst.dataGapMs, m.dataGapMs);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // The worst of the rounds (the only one in the short version).
    std::printf("FIGURE cluster_failover_ms=%.0f\nFIGURE cluster_data_gap_ms=%.0f\n", worst.failoverMs,
                worst.dataGapMs);
    EXPECT_EQ(sntest::CountOf(host->Stdout(), kGoneEvent), 0) << host->Stdout();
    host->Write("quit\n");
    EXPECT_EQ(host->Wait(15s), 0) << host->Stderr();
}

} // namespace
