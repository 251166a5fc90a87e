// What the host is told under network faults, on a real three-node broker
// cluster (the MQTT plugin of the Debian rabbitmq-server package) whose nodes
// each run in a network namespace of their own, started by the test.
//
// Two gateways run side by side, one driver at QoS 0 and one at QoS 1, each in a
// host program of its own (partition_host) on a virtual host of its own, with
// hubs on node 1 (two that answer, one silent) and the list node 2, node 3,
// node 1. Both live through the same faults, so the two QoS are compared on the
// same history and the run takes half the time. The faults:
//   kill            the drivers' node killed (SIGKILL), then started again;
//   pause           the drivers' node frozen (SIGSTOP) past the keep-alive and the tick time, then thawed;
//   driver_node_cut the drivers' node cut from both other nodes (it is the minority and pauses itself);
//   device_node_cut the devices' node (1) cut from the drivers' node;
//   link_cut        each driver's own address cut from its node, longer than 1.5 keep-alives.
// A QoS 1 tap on node 1 sees every command reaching the devices, with its session ID. The checker
// (tests/support/history_check) then verifies, per fault kind: (i) no command arrives twice; (ii) none
// arrives after its set was reported failed (200 ms clock margin), but for a set of unknown outcome whose
// command a frozen or cut-off node delivers as it resumes (counted); (iii) every confirmed set arrived once;
// (iv) every hub is registered and reporting again within 60 s of a heal; (v) at most 3 connection
// attempts a second (the list's length) over any 10 s; and prints (vi) the longest data gaps as FIGURE lines.
//
// The short version makes each fault once (about 140 s, 30 s of it the cluster's start). SN_LONG_RUN=1
// (./test.sh long) goes round the faults for SN_PARTITION_SECONDS (default 1800).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker_cluster.hpp"
#include "child_process.hpp"
#include "history_check.hpp"
#include "test_env.hpp"
#include "test_wait.hpp"

using namespace std::chrono_literals;
namespace hist = sntest::history;

namespace {

const std::string kSim = SN_BINARY_DIR "/tools/senhub-sim";
const std::string kHost = SN_BINARY_DIR "/tests/partition_host";
constexpr char kPassword[] = "gw-secret";
constexpr int kKeepAlive = 5;
constexpr int kFailbackAfter = 10;
const std::vector<int> kList = {2, 3, 1};
constexpr int kDeviceNode = 1;
// From a heal until every hub must be registered and reporting again (the checker's (iv) and the wait
// before the next fault): a node's restart, the drivers' fail-back and the hubs' rejoin fit in well.
constexpr auto kRecovery = 60s;

bool LongRun() {
    const char *v = std::getenv("SN_LONG_RUN");
    return v != nullptr && std::string(v) == "1";
}

double LongRunSeconds() {
    const char *v = std::getenv("SN_PARTITION_SECONDS");
    return v != nullptr && std::atof(v) > 0 ? std::atof(v) : 1800.0;
}

double Now() {
    return std::chrono::duration<double>(sntest::Clock::now().time_since_epoch()).count();
}

// The text of a JSON string member (no escapes in what the driver and the tools send here).
std::string Member(const std::string &json, const std::string &key) {
    const std::string mark = "\"" + key + "\":\"";
    const auto at = json.find(mark);
    if (at == std::string::npos) {
        return "";
    }
    const auto from = at + mark.size();
    return json.substr(from, json.find('"', from) - from);
}

// A QoS 1 subscriber on the devices' node to their command topics: every set command reaching that node,
// stamped on arrival. It does not take part in anything, and no fault cuts its link.
class CommandTap {
public:
    CommandTap(const std::string &host, int port, const std::string &user) {
        mosquitto_lib_init();
        const std::string id = "tap-" + user.substr(0, user.find(':')) + "-" + std::to_string(getpid());
        mosq_ = mosquitto_new(id.c_str(), true, this);
        mosquitto_username_pw_set(mosq_, user.c_str(), kPassword);
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *self, int rc) {
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, "/vormex/admin/+/agentcallbackreq", 1);
                static_cast<CommandTap *>(self)->connected_ = true;
            }
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *msg) {
            static_cast<CommandTap *>(self)->Record(msg);
        });
        mosquitto_connect_async(mosq_, host.c_str(), port, 30);
        mosquitto_loop_start(mosq_);
    }
    ~CommandTap() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    CommandTap(const CommandTap &) = delete;
    CommandTap &operator=(const CommandTap &) = delete;

    bool Connected() const { return connected_; }
    std::vector<hist::Arrival> Arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    void Record(const mosquitto_message *msg) {
        const double t = Now();
        const std::string topic = msg->topic;
        const std::string payload(static_cast<const char *>(msg->payload),
                                  static_cast<std::size_t>(msg->payloadlen));
        // Set commands only (the rename carries the set's value); capability and reconnect requests pass.
        const std::string value = Member(payload, "devName");
        if (value.empty()) {
            return;
        }
        const auto from = std::string("/vormex/admin/").size();
        std::lock_guard lock(mutex_);
        arrivals_.push_back(
            {value, Member(payload, "sessionID"), topic.substr(from, topic.find('/', from) - from), t});
    }

    mosquitto *mosq_ = nullptr;
    std::atomic<bool> connected_{false};
    mutable std::mutex mutex_;
    std::vector<hist::Arrival> arrivals_;
};

// One gateway: its driver at one QoS in partition_host, its hubs, and the tap on their node.
struct Gateway {
    int qos = 0;
    std::string vhost, address;
    std::vector<std::string> hubs; // two that answer, one silent
    std::unique_ptr<sntest::ChildProcess> host, sims, silent;
    std::unique_ptr<CommandTap> tap;
    mutable std::size_t scanned_ = 0;
    mutable std::vector<double> lastData_;

    std::string Out() const { return host->Stdout(); }
    // Lines of the host's output starting with `kind`.
    std::vector<std::string> Lines(const std::string &kind) const {
        std::vector<std::string> lines;
        for (auto &l : sntest::LinesWith(Out(), "")) {
            if (l.rfind(kind + " ", 0) == 0) {
                lines.push_back(l);
            }
        }
        return lines;
    }
    // The node the driver is on now: its last "now on" line, entry 1 before any.
    int Node(const sntest::BrokerCluster &cluster) const {
        int node = kList[0];
        for (const auto &l : Lines("DRV")) {
            const auto at = l.find("broker list: now on ");
            if (at != std::string::npos) {
                const auto colon = l.find(':', at + 20);
                node = cluster.NodeOfPort(std::atoi(l.c_str() + colon + 1));
            }
        }
        return node;
    }
    // True once every hub has reported data after t. Reads only what the host printed since the last call:
    // the long run's output grows to megabytes.
    bool AllReportingAfter(double t) const {
        const std::string out = Out();
        lastData_.resize(hubs.size(), 0);
        const auto done = out.rfind('\n');
        for (std::size_t at = scanned_; done != std::string::npos && at <= done;) {
            const auto nl = out.find('\n', at);
            if (out.compare(at, 4, "EVT ") == 0) {
                std::istringstream in(out.substr(at + 4, nl - at - 4));
                double when = 0;
                int id = 0;
                std::string hub;
                in >> when >> id >> hub;
                const auto k = std::find(hubs.begin(), hubs.end(), hub) - hubs.begin();
                if (id == 2002 && k < static_cast<long>(hubs.size())) {
                    lastData_[static_cast<std::size_t>(k)] = when;
                }
            }
            at = nl + 1;
            scanned_ = at;
        }
        return std::all_of(lastData_.begin(), lastData_.end(), [t](double when) { return when > t; });
    }

    hist::History History(const std::vector<hist::Fault> &faults, double end) const {
        hist::History h;
        h.faults = faults;
        h.hubs = hubs;
        h.end = end;
        h.arrivals = tap->Arrivals();
        for (const auto &l : Lines("SET")) {
            std::istringstream in(l.substr(4));
            hist::SetRecord s;
            int code = -1;
            in >> s.start >> s.end >> s.hub >> s.value >> code;
            s.confirmed = code == 0;
            s.outcome = s.confirmed ? "ok" : Member(l, "outcome");
            h.sets.push_back(s);
        }
        for (const auto &l : Lines("EVT")) {
            std::istringstream in(l.substr(4));
            hist::HubEvent e;
            int id = 0;
            in >> e.t >> id >> e.hub;
            e.kind = id == 2000 ? hist::HubEvent::Registered
                                : (id == 2003 ? hist::HubEvent::Gone : hist::HubEvent::Data);
            h.hubEvents.push_back(e);
        }
        for (const auto &l : Lines("DRV")) {
            // One attempt: each failed or lost connection the driver prints (per entry, and per address of
            // an entry), and each return to the first entry.
            const bool attempt =
                (l.find("] connection to ") != std::string::npos &&
                 (l.find(" failed (") != std::string::npos || l.find(" lost (") != std::string::npos)) ||
                (l.find(" at ") != std::string::npos && l.find(" failed (") != std::string::npos &&
                 l.find("; trying ") != std::string::npos) ||
                l.find("accepts connections again; leaving") != std::string::npos;
            if (attempt) {
                h.attempts.push_back(std::atof(l.c_str() + 4));
            }
        }
        return h;
    }
};

class PartitionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto started = sntest::Clock::now();
        try {
            sntest::BrokerClusterOptions options;
            options.ownNamespaces = true;
            options.lines = {"cluster_partition_handling = pause_minority", "net_ticktime = 10",
                             "loopback_users = none"};
            cluster_ = std::make_unique<sntest::BrokerCluster>(options);
            cluster_->Start();
            std::printf("FIGURE partition_cluster_start_ms=%.0f\n", sntest::SecondsSince(started) * 1000);
        } catch (const std::exception &e) {
            startError_ = e.what();
        }
    }
    static void TearDownTestSuite() { cluster_.reset(); }
    void SetUp() override { ASSERT_TRUE(startError_.empty()) << startError_; }

    // Every node up and accepting its MQTT clients (a paused minority closes its listener until it rejoins).
    bool ClusterUp() const {
        for (int i = 1; i <= cluster_->Nodes(); ++i) {
            if (!sntest::MqttLoginAccepted(cluster_->MqttHost(i), cluster_->MqttPort(i), "q0:user",
                                           kPassword)) {
                return false;
            }
        }
        return true;
    }

    static std::unique_ptr<sntest::BrokerCluster> cluster_;
    static std::string startError_;
};

std::unique_ptr<sntest::BrokerCluster> PartitionTest::cluster_;
std::string PartitionTest::startError_;

TEST_F(PartitionTest, HostIsToldTheTruthUnderNetworkFaults) {
    auto &cluster = *cluster_;
    std::vector<Gateway> gateways(2);
    for (int q = 0; q < 2; ++q) {
        Gateway &g = gateways[static_cast<std::size_t>(q)];
        g.qos = q;
        g.vhost = "q" + std::to_string(q);
        cluster.AddVhost(g.vhost, "user", kPassword);
        g.address = cluster.AddClientAddress(100 + q);
        const std::string base = "0a1b2c3d" + std::to_string(5 + q) + "0";
        g.hubs = {"0017" + base + "01", "0017" + base + "02", "0017" + base + "09"};
        const std::string login = g.vhost + ":user";
        g.tap =
            std::make_unique<CommandTap>(cluster.MqttHost(kDeviceNode), cluster.MqttPort(kDeviceNode), login);
        const std::vector<std::string> sim = {kSim,
                                              "--host",
                                              cluster.MqttHost(kDeviceNode),
                                              "--port",
                                              std::to_string(cluster.MqttPort(kDeviceNode)),
                                              "-u",
                                              login,
                                              "-P",
                                              kPassword,
                                              "--interval",
                                              "500",
                                              "--hb-interval",
                                              "5",
                                              "--name-prefix",
                                              g.vhost};
        auto answering = sim;
        answering.insert(answering.end(), {"--hubs", "2", "--mac-base", base + "01"});
        g.sims = std::make_unique<sntest::ChildProcess>(answering);
        auto mute = sim;
        mute.insert(mute.end(), {"--hubs", "1", "--mac-base", base + "09", "--no-reply"});
        g.silent = std::make_unique<sntest::ChildProcess>(mute);

        std::string config;
        for (const int node : kList) {
            config +=
                "--broker " + cluster.MqttHost(node) + ":" + std::to_string(cluster.MqttPort(node)) + "\n";
        }
        config += "--failback-after " + std::to_string(kFailbackAfter) + "\n-k " +
                  std::to_string(kKeepAlive) + "\n-q " + std::to_string(q) + "\n-A " + g.address +
                  "\n-i partition-" + g.vhost + "\n-u " + login + "\n-P " + kPassword +
                  "\n--color never\n--rejoin-on-data\n" + sntest::kDriverTopics;
        const std::string path = sntest::ScratchDir() + "/" + g.vhost + ".conf";
        sntest::WriteFile(path, config);
        std::vector<std::string> argv = {"env", "VOZUZOZORA_CONFIG=" + path, kHost, "--tag", g.vhost};
        argv.insert(argv.end(), g.hubs.begin(), g.hubs.end());
        g.host = std::make_unique<sntest::ChildProcess>(argv);
    }
    const double begin = Now();
    for (auto &g : gateways) {
        ASSERT_TRUE(sntest::Eventually([&] { return g.tap->Connected() && g.AllReportingAfter(begin); }, 60s))
            << "QoS " << g.qos << ": not every hub reports\n"
            << g.Out() << g.sims->Stdout() << g.silent->Stdout();
    }

    std::vector<hist::Fault> faults;
    // One fault: `make` cuts, kills or freezes and returns the function that heals it; the fault lasts
    // `length`, then the test waits for the cluster and for every hub's data at both hosts.
    auto fault = [&](const std::string &kind, std::chrono::seconds length,
                     const std::function<std::function<void()>()> &make) {
        hist::Fault f{kind, Now(), 0};
        std::printf("fault %s from %.3f s\n", kind.c_str(), f.start);
        const auto heal = make();
        std::this_thread::sleep_for(length);
        heal();
        f.heal = Now();
        faults.push_back(f);
        // Polled four times a second: each look reads the hosts' whole output.
        const bool recovered =
            sntest::Eventually(
                [&] {
                    std::this_thread::sleep_for(230ms);
                    return std::all_of(gateways.begin(), gateways.end(),
                                       [&](const Gateway &g) { return g.AllReportingAfter(f.heal); });
                },
                kRecovery) &&
            sntest::Eventually([&] { return ClusterUp(); }, kRecovery);
        std::printf("fault %s healed at %.3f s, %s %.1f s later\n", kind.c_str(), f.heal,
                    recovered ? "recovered" : "NOT recovered", Now() - f.heal);
        if (!recovered) {
            // What each driver said from the fault on, for the failure's reader.
            for (const auto &g : gateways) {
                for (const auto &l : g.Lines("DRV")) {
                    if (std::atof(l.c_str() + 4) >= f.start) {
                        std::printf("QoS %d %s\n", g.qos, l.c_str());
                    }
                }
            }
        }
        // The steady time between faults: sets that should all succeed.
        std::this_thread::sleep_for(3s);
    };
    auto driversNode = [&] { return gateways[0].Node(cluster); };
    const std::vector<std::pair<std::string, std::function<void()>>> kinds = {
        {"kill",
         [&] {
             fault("kill", 5s, [&]() -> std::function<void()> {
                 const int node = driversNode();
                 cluster.Kill(node);
                 return [&cluster, node] { cluster.Restart(node); };
             });
         }},
        {"pause",
         [&] {
             fault("pause", 12s, [&]() -> std::function<void()> {
                 const int node = driversNode();
                 cluster.Pause(node);
                 return [&cluster, node] { cluster.Resume(node); };
             });
         }},
        {"driver_node_cut",
         [&] {
             fault("driver_node_cut", 15s, [&]() -> std::function<void()> {
                 const int node = driversNode();
                 for (int other = 1; other <= cluster.Nodes(); ++other) {
                     if (other != node) {
                         cluster.Cut(node, cluster.MqttHost(other));
                     }
                 }
                 return [&cluster, node] { cluster.Heal(node); };
             });
         }},
        {"device_node_cut",
         [&] {
             fault("device_node_cut", 15s, [&]() -> std::function<void()> {
                 const int node = driversNode() == kDeviceNode ? kList[0] : driversNode();
                 cluster.Cut(kDeviceNode, cluster.MqttHost(node));
                 return [&cluster] { cluster.Heal(kDeviceNode); };
             });
         }},
        {"link_cut",
         [&] {
             fault("link_cut", std::chrono::seconds(kKeepAlive * 2), [&]() -> std::function<void()> {
                 std::vector<int> nodes;
                 for (const auto &g : gateways) {
                     nodes.push_back(g.Node(cluster));
                     cluster.Cut(nodes.back(), g.address);
                 }
                 return [&cluster, nodes] {
                     for (const int node : nodes) {
                         cluster.Heal(node);
                     }
                 };
             });
         }},
    };
    const auto start = sntest::Clock::now();
    do {
        for (const auto &[kind, run] : kinds) {
            run();
        }
    } while (LongRun() && sntest::SecondsSince(start) < LongRunSeconds());

    const double end = Now();
    for (auto &g : gateways) {
        g.host->Write("quit\n");
    }
    for (auto &g : gateways) {
        SCOPED_TRACE("QoS " + std::to_string(g.qos));
        EXPECT_EQ(g.host->Wait(30s), 0) << g.host->Stderr();
        const hist::History history = g.History(faults, end);
        const hist::Report report = hist::Check(history, hist::Bounds{});
        const std::string text = report.Text();
        std::printf("=== QoS %d: %zu sets, %zu commands at the devices, %zu connection attempts ===\n%s",
                    g.qos, history.sets.size(), history.arrivals.size(), history.attempts.size(),
                    text.c_str());
        for (const auto &[kind, fig] : report.figures) {
            std::printf("FIGURE partition_q%d_%s_data_gap_ms=%.0f\n", g.qos, kind.c_str(),
                        fig.longestDataGap * 1000);
            std::printf("FIGURE partition_q%d_%s_attempts_per_s=%.1f\n", g.qos, kind.c_str(),
                        fig.mostAttemptsPerSecond);
            std::printf("FIGURE partition_q%d_%s_held_by_resumed_node=%d\n", g.qos, kind.c_str(),
                        fig.heldByNode);
        }
        for (int p = 1; p <= 5; ++p) {
            std::printf("FIGURE partition_q%d_violations_%d=%d\n", g.qos, p, report.Count(p));
        }
        EXPECT_TRUE(report.violations.empty()) << "QoS " << g.qos << ": " << report.violations.size()
                                               << " violation(s); see the VIOLATION lines above";
        EXPECT_FALSE(history.sets.empty());
    }
}

} // namespace
