// e2e_failover: the fail-over rows of the end-to-end benchmark (bench/e2e/run.sh
// --rows failover). It starts a three-node broker cluster once (the test
// fixture tests/support/broker_cluster), then, per repetition and alternately:
//   driver  the built driver, loaded with dlopen, with the broker list node 2,
//           node 3, node 1;
//   bare    a libmosquitto client with its own loop that, on losing a
//           connection, connects to the next entry of the same list at once.
// A hub on node 1 sends a data message every --interval-ms (its humidity is a
// sequence number, so a report tells when its message was published). Once
// data flows, node 2 fails (kill: SIGKILL of its VM, the kernel closes its
// sockets; cut: its MQTT port's packets dropped, nothing tells the clients,
// only their keep-alive does), and the program measures from that moment
//   data_ms  to the first data report (driver: 2002; bare: the message) of a
//            message published after the failure, which only another node
//            can have delivered;
//   set_ms   to the first confirmed set of a loop that starts at the failure
//            and retries at once (driver: SN_SetData returns SN_OK; bare: the
//            driver's own command text published to the hub and its reply).
// Node 2 is restarted (kill) or its port opened again (cut) before the next repetition;
// every side starts afresh on node 2.
// Also measured, against a live node: the bare connect (TCP, CONNECT/CONNACK,
// SUBSCRIBE/SUBACK) and the bare set round trip, the parts of the physical
// limit run.sh prints beside the rows.
// Results are key=value lines on standard output; the driver's own output goes
// to failover-driver.log in the work directory, each line behind the moment it
// came (CLOCK_MONOTONIC ns), and the driver's rows name when its lines of the
// loss and of the move came.
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker_cluster.hpp"
#include "e2e_clock.hpp"
#include "host_recorder.hpp"
#include "protocol_text.h"
#include "senhub_peer.hpp"
#include "test_env.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::NowNs;

// Results go to the original standard output; the driver's lines go to a file.
FILE *g_out = stdout;

void Say(const std::string &line) {
    std::fprintf(g_out, "%s\n", line.c_str());
    std::fflush(g_out);
}

// The driver's lines, each stamped on arrival, and the moments of the two lines
// that tell where a move's time goes: the loss of the session and the CONNACK
// on the next entry. Only lines after `armed` count.
class DriverLines {
public:
    // Sends standard output (the driver's) through a pipe to this reader, which
    // writes every line to `path` behind its CLOCK_MONOTONIC time.
    explicit DriverLines(const std::string &path) : log_(std::fopen(path.c_str(), "w")) {
        int fds[2];
        if (log_ == nullptr || pipe(fds) != 0) {
            throw std::runtime_error("cannot capture the driver's output");
        }
        std::fflush(stdout);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        // The driver prints with stdio: line by line, as on a terminal, or its lines would come in blocks
        // and their stamps would say nothing.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        reader_ = std::thread([this, in = fds[0]] { Read(in); });
    }
    ~DriverLines() {
        // The reader ends with the process; its lines are flushed line by line.
        reader_.detach();
    }
    DriverLines(const DriverLines &) = delete;
    DriverLines &operator=(const DriverLines &) = delete;

    void Arm() {
        lostNs_ = -1;
        movedNs_ = -1;
        armedNs_ = NowNs();
    }
    long long LostNs() const { return lostNs_; }
    long long MovedNs() const { return movedNs_; }

private:
    void Read(int in) {
        std::string line;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(in, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                return;
            }
            const long long now = NowNs();
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    line += buffer[i];
                    continue;
                }
                std::fprintf(log_, "[%lld] %s\n", now, line.c_str());
                std::fflush(log_);
                if (armedNs_ > 0 && now >= armedNs_) {
                    if (lostNs_ < 0 && line.find("[MqttHal_Thread] connection to ") != std::string::npos &&
                        line.find(" lost (") != std::string::npos) {
                        lostNs_ = now;
                    }
                    if (movedNs_ < 0 && line.find("broker list: now on ") != std::string::npos) {
                        movedNs_ = now;
                    }
                }
                line.clear();
            }
        }
    }

    std::FILE *log_;
    std::atomic<long long> armedNs_{-1};
    std::atomic<long long> lostNs_{-1};
    std::atomic<long long> movedNs_{-1};
    std::thread reader_;
};

DriverLines *g_driverLines = nullptr;

std::string Ms(long long ns) {
    if (ns < 0) {
        return "nan";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ns) / 1e6);
    return text;
}

struct Args {
    std::string lib = SN_LIBRARY_PATH;
    int reps = 3;
    int intervalMs = 50;
    int keepAlive = 10;    // the kill case
    int cutKeepAlive = 5;  // the cut case: detection by keep-alive alone, 1.5 of it
    bool cut = false;      // also the cut case
    int firstPort = 1893;  // clear of run.sh's own broker on 1883
    int limitSamples = 20; // connects and round trips of the limit
};

constexpr char kMac[] = "0c1d00000001";
constexpr int kListNodes[] = {2, 3, 1}; // the victim first, the hubs' node last
constexpr int kVictim = 2;
constexpr int kHubNode = 1;
// The driver gives up on a set reply after this long; the bare client too.
constexpr auto kReplyLimit = 3s;
// What one side may take from the death of its node to data and a confirmed set.
constexpr auto kMeasureLimit = 40s;

// The sequence number a data message carries as its humidity: the number after
// "Humidity" and the next "v": (the same in the device's payload and in the
// driver's report of it). -1 when absent.
long SequenceOf(const std::string &text) {
    const auto name = text.find("\"Humidity\"");
    if (name == std::string::npos) {
        return -1;
    }
    const auto v = text.find("\"v\":", name);
    return v == std::string::npos ? -1 : std::strtol(text.c_str() + v + 4, nullptr, 10);
}

// The hub of the run and its data thread. Publish times are kept per sequence
// number: a report counts only when its message left the hub after the kill.
class Hub {
public:
    Hub(int port, int intervalMs) : intervalMs_(intervalMs) {
        senhub::HubOptions o;
        o.mac = kMac;
        o.brokerPort = port;
        o.keepHistory = false;
        peer_ = std::make_unique<senhub::DevicePeer>(o);
    }
    ~Hub() { StopData(); }
    Hub(const Hub &) = delete;
    Hub &operator=(const Hub &) = delete;

    senhub::DevicePeer &Peer() { return *peer_; }
    std::string Key() const { return peer_->HubKey(); }

    void StartData() {
        data_ = std::thread([this] {
            auto next = Clock::now();
            for (long seq = 0; !stop_; ++seq) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    published_.push_back(NowNs());
                }
                peer_->SendData(senhub::kInitialTemperature, static_cast<int>(seq));
                next += std::chrono::milliseconds(intervalMs_);
                std::this_thread::sleep_until(next);
            }
        });
    }
    void StopData() {
        stop_ = true;
        if (data_.joinable()) {
            data_.join();
        }
    }
    // When message seq left the hub (-1: unknown).
    long long PublishedNs(long seq) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seq >= 0 && static_cast<std::size_t>(seq) < published_.size()
                   ? published_[static_cast<std::size_t>(seq)]
                   : -1;
    }

private:
    int intervalMs_;
    std::unique_ptr<senhub::DevicePeer> peer_;
    std::atomic<bool> stop_{false};
    std::thread data_;
    mutable std::mutex mutex_;
    std::vector<long long> published_;
};

// Arrivals of data messages (sequence number, moment) on one side, and the first
// one published after a given moment.
class Arrivals {
public:
    void Add(long seq) {
        const long long now = NowNs();
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.emplace_back(seq, now);
    }
    std::size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }
    // ns from `from` to the arrival of the first message published after it (-1: none yet).
    long long FirstAfter(const Hub &hub, long long from) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &[seq, at] : seen_) {
            if (hub.PublishedNs(seq) > from) {
                return at - from;
            }
        }
        return -1;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<long, long long>> seen_;
};

bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// One set command as the driver writes it for the sensor item Temperature.
std::string SetCommand(unsigned serial) {
    char session[64];
    std::snprintf(session, sizeof session, "%s%08X", sn::protocol::kSessionPrefix, serial);
    char command[512];
    std::snprintf(command, sizeof command, sn::protocol::kSetValueTemplate, "25", "SenData", "Temperature",
                  session);
    return command;
}

std::string SessionOf(const std::string &payload) {
    const auto at = payload.find("\"sessionID\":\"");
    if (at == std::string::npos) {
        return "";
    }
    const auto from = at + 13;
    return payload.substr(from, payload.find('"', from) - from);
}

// The bare client: one mosquitto handle driven by its own thread with
// mosquitto_loop, so that nothing but this code decides when to connect. A
// connection that fails or is lost sends it to the next entry at once. The
// set loop runs on the same thread: a command is published once the reply
// topic is subscribed, again after kReplyLimit without a reply, and again at
// once on a new connection (the old one took its reply with it).
class BareClient {
public:
    BareClient(std::vector<int> ports, int keepAlive, std::string hub, Arrivals &arrivals)
        : ports_(std::move(ports)), keepAlive_(keepAlive), hub_(std::move(hub)), arrivals_(arrivals),
          mosq_(mosquitto_new(nullptr, true, this)) {
        if (mosq_ == nullptr) {
            throw std::runtime_error("mosquitto_new failed");
        }
        mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *self, int rc) {
            auto *c = static_cast<BareClient *>(self);
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, "/vormex/admin/+/deviceinfo", 0);
                mosquitto_subscribe(m, nullptr, ("/vormex/admin/" + c->hub_ + "/agentactionreq").c_str(), 0);
            }
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
            ++static_cast<BareClient *>(self)->subacks_;
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
            static_cast<BareClient *>(self)->OnMessage(
                m->topic,
                std::string(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen)));
        });
        thread_ = std::thread([this] { Run(); });
    }
    ~BareClient() {
        stop_ = true;
        thread_.join();
        mosquitto_disconnect(mosq_);
        mosquitto_destroy(mosq_);
    }
    BareClient(const BareClient &) = delete;
    BareClient &operator=(const BareClient &) = delete;

    bool Subscribed() const { return subacks_ >= 2; }
    int Entry() const { return entry_; }
    // Starts the set loop; its first confirmed set ends it.
    void BeginSets() {
        firstReplyNs_ = -1;
        setsWanted_ = true;
    }
    long long FirstReplyNs() const { return firstReplyNs_; }
    int SetAttempts() const { return attempts_; }

private:
    void Run() {
        while (!stop_) {
            subacks_ = 0;
            outstanding_.clear();
            if (mosquitto_connect(mosq_, "127.0.0.1", ports_[static_cast<std::size_t>(entry_)], keepAlive_) ==
                MOSQ_ERR_SUCCESS) {
                while (!stop_ && mosquitto_loop(mosq_, 5, 1) == MOSQ_ERR_SUCCESS) {
                    StepSets();
                }
            }
            if (!stop_) {
                entry_ = (entry_ + 1) % static_cast<int>(ports_.size());
                if (entry_ == 0) {
                    std::this_thread::sleep_for(1ms); // a whole round refused: do not spin
                }
            }
        }
    }
    void StepSets() {
        if (!setsWanted_ || !Subscribed()) {
            return;
        }
        if (!outstanding_.empty() && Clock::now() - sentAt_ < kReplyLimit) {
            return;
        }
        const unsigned serial = ++serial_;
        const std::string command = SetCommand(serial);
        outstanding_ = SessionOf(command);
        sentAt_ = Clock::now();
        ++attempts_;
        mosquitto_publish(mosq_, nullptr, ("/vormex/admin/" + hub_ + "/agentcallbackreq").c_str(),
                          static_cast<int>(command.size()), command.data(), 0, false);
    }
    void OnMessage(const std::string &topic, const std::string &payload) {
        if (topic.ends_with("/deviceinfo")) {
            arrivals_.Add(SequenceOf(payload));
        } else if (setsWanted_ && !outstanding_.empty() && SessionOf(payload) == outstanding_) {
            firstReplyNs_ = NowNs();
            setsWanted_ = false;
            outstanding_.clear();
        }
    }

    std::vector<int> ports_;
    int keepAlive_;
    std::string hub_;
    Arrivals &arrivals_;
    mosquitto *mosq_;
    std::atomic<bool> stop_{false};
    std::atomic<int> entry_{0};
    std::atomic<int> subacks_{0};
    std::atomic<bool> setsWanted_{false};
    std::atomic<long long> firstReplyNs_{-1};
    std::atomic<int> attempts_{0};
    // The loop thread's own.
    std::string outstanding_;
    Clock::time_point sentAt_;
    unsigned serial_ = 0;
    std::thread thread_;
};

// The VM process of a node, from the PID file the node writes.
pid_t VmPid(const sntest::BrokerCluster &cluster, int node) {
    const std::string text = sntest::ReadFile(cluster.Dir() + "/node" + std::to_string(node) + "/pid");
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    return pid > 1 ? static_cast<pid_t>(pid) : -1;
}

// The state letter of /proc/PID/stat ('Z' zombie; 0 when gone).
char ProcState(pid_t pid) {
    const std::string stat = sntest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// The cut: every TCP packet to or from node 2's MQTT port dropped in this
// namespace (the output hook sees both directions on loopback). Node 2 itself
// stays up and in its cluster: a frozen node (SIGSTOP) would also stall the
// other nodes until the cluster declares it down, a minute later, and the rows
// would measure the cluster instead of the clients.
void Cut(const sntest::BrokerCluster &cluster, bool on) {
    const std::string port = std::to_string(cluster.MqttPort(kVictim));
    const std::string command = on ? "nft add table inet sn_cut && nft add chain inet sn_cut out '{ type "
                                     "filter hook output priority 0; }' && "
                                     "nft add rule inet sn_cut out tcp dport " +
                                         port + " drop && nft add rule inet sn_cut out tcp sport " + port +
                                         " drop"
                                   : "nft delete table inet sn_cut 2>/dev/null";
    if (std::system(command.c_str()) != 0 && on) {
        throw std::runtime_error("nft could not cut node 2's port");
    }
}

// Takes node 2 away and returns the moment it did. A kill returns once the VM has
// died (its sockets are closed by then), a cut once the packet filter is in
// place: the sets issued after that are issued after the failure.
long long Fail(sntest::BrokerCluster &cluster, bool cut) {
    if (cut) {
        Cut(cluster, true);
        return NowNs();
    }
    const pid_t vm = VmPid(cluster, kVictim);
    if (vm <= 0) {
        throw std::runtime_error("node 2 wrote no PID file");
    }
    const long long at = NowNs();
    kill(vm, SIGKILL);
    WaitUntil(
        [&] {
            const char s = ProcState(vm);
            return s == 0 || s == 'Z' || s == 'X';
        },
        5s);
    return at;
}

// Brings node 2 back for the next repetition and lets the cluster settle.
void Recover(sntest::BrokerCluster &cluster, bool cut) {
    if (cut) {
        Cut(cluster, false);
    } else {
        cluster.Restart(kVictim); // also reaps the killed VM's script
    }
    std::this_thread::sleep_for(2s);
}

std::string DriverConfig(const sntest::BrokerCluster &cluster, int keepAlive, int rep) {
    std::string config;
    for (const int node : kListNodes) {
        config += "--broker 127.0.0.1:" + std::to_string(cluster.MqttPort(node)) + "\n";
    }
    return config + "-k " + std::to_string(keepAlive) + "\n-i failover-driver-" + std::to_string(rep) +
           "\n-R\n--color never\n" + sntest::kDriverTopics;
}

struct Outcome {
    long long dataNs = -1;
    long long setNs = -1;
    int setAttempts = 0;
    std::string note;
};

void Report(const char *kase, const char *side, int rep, const Outcome &o) {
    Say(std::string("RESULT case=") + kase + " side=" + side + " rep=" + std::to_string(rep) +
        " data_ms=" + Ms(o.dataNs) + " set_ms=" + Ms(o.setNs) +
        " set_attempts=" + std::to_string(o.setAttempts) + (o.note.empty() ? "" : " note=" + o.note));
}

Outcome DriverRep(sntest::HostLibrary &lib, sntest::BrokerCluster &cluster, const Args &a, bool cut,
                  int rep) {
    Outcome o;
    const std::string config = sntest::ScratchDir() + "/failover-driver.conf";
    sntest::WriteFile(config, DriverConfig(cluster, cut ? a.cutKeepAlive : a.keepAlive, rep));
    setenv("VOZUZOZORA_CONFIG", config.c_str(), 1);
    Arrivals arrivals;
    std::atomic<int> registered{0};
    Hub hub(cluster.MqttPort(kHubNode), a.intervalMs);
    sntest::HostRecorder recorder(lib);
    recorder.onEvent = [&](const sntest::RecordedEvent &e) {
        if (e.id == SN_SenHub_AutoReportData) {
            long seq = -1;
            for (const auto &item : e.items) {
                seq = std::max(seq, SequenceOf(item.data));
            }
            arrivals.Add(seq);
        } else if (e.id == SN_SenHub_Register) {
            ++registered;
        }
    };
    recorder.Start();
    // The driver ends before the recorder its callback writes to, whichever way this repetition ends.
    struct Unloaded {
        sntest::HostLibrary &lib;
        ~Unloaded() { lib.Uninitialize(nullptr); }
    } unloaded{lib};
    if (!hub.Peer().Connect(10s) || !hub.Peer().WaitForDriver(30s) || !hub.Peer().JoinAndDescribe(10s) ||
        !WaitUntil([&] { return registered > 0; }, 10s)) {
        o.note = "no_join";
        return o;
    }
    hub.StartData();
    const std::string uid = hub.Key();
    if (!WaitUntil([&] { return arrivals.Count() >= 5; }, 10s) ||
        recorder.Set(SN_SenHub_Set, uid, "SenData", "Temperature", "25") != SN_OK) {
        o.note = "no_data_or_set_before";
        return o;
    }
    g_driverLines->Arm();
    const long long failedAt = Fail(cluster, cut);
    std::atomic<long long> setAt{-1};
    std::atomic<int> attempts{0};
    // How the first set after the failure ended, and when: a set whose command
    // left on the dying connection can only end at the reply limit.
    std::atomic<long long> firstReturnAt{-1};
    std::atomic<int> firstCode{0};
    std::thread sets([&] {
        const auto deadline = Clock::now() + kMeasureLimit;
        while (Clock::now() < deadline) {
            const SN_CODE rc = recorder.Set(SN_SenHub_Set, uid, "SenData", "Temperature", "25");
            if (++attempts == 1) {
                firstReturnAt = NowNs();
                firstCode = rc;
            }
            if (rc == SN_OK) {
                setAt = NowNs();
                return;
            }
            std::this_thread::sleep_for(1ms); // a refusal comes back at once: no spinning on two cores
        }
    });
    WaitUntil([&] { return arrivals.FirstAfter(hub, failedAt) >= 0; }, kMeasureLimit);
    sets.join();
    o.dataNs = arrivals.FirstAfter(hub, failedAt);
    o.setNs = setAt >= 0 ? setAt - failedAt : -1;
    o.setAttempts = attempts;
    const auto since = [&](long long at) { return Ms(at >= 0 ? at - failedAt : -1); };
    o.note = "lost_line_ms=" + since(g_driverLines->LostNs()) +
             ",move_line_ms=" + since(g_driverLines->MovedNs()) +
             ",first_set_code=" + std::to_string(firstCode.load()) +
             ",first_set_return_ms=" + since(firstReturnAt);
    hub.StopData();
    return o;
}

Outcome BareRep(sntest::BrokerCluster &cluster, const Args &a, bool cut) {
    Outcome o;
    Hub hub(cluster.MqttPort(kHubNode), a.intervalMs);
    if (!hub.Peer().Connect(10s)) {
        o.note = "hub_not_connected";
        return o;
    }
    std::vector<int> ports;
    for (const int node : kListNodes) {
        ports.push_back(cluster.MqttPort(node));
    }
    Arrivals arrivals;
    BareClient bare(ports, cut ? a.cutKeepAlive : a.keepAlive, hub.Key(), arrivals);
    if (!WaitUntil([&] { return bare.Subscribed() && bare.Entry() == 0; }, 10s)) {
        o.note = "bare_not_on_node2";
        return o;
    }
    hub.StartData();
    bare.BeginSets();
    if (!WaitUntil([&] { return arrivals.Count() >= 5 && bare.FirstReplyNs() >= 0; }, 10s)) {
        o.note = "no_data_or_set_before";
        return o;
    }
    const int warmAttempts = bare.SetAttempts();
    const long long failedAt = Fail(cluster, cut);
    bare.BeginSets();
    WaitUntil([&] { return arrivals.FirstAfter(hub, failedAt) >= 0 && bare.FirstReplyNs() >= 0; },
              kMeasureLimit);
    o.dataNs = arrivals.FirstAfter(hub, failedAt);
    o.setNs = bare.FirstReplyNs() >= 0 ? bare.FirstReplyNs() - failedAt : -1;
    o.setAttempts = bare.SetAttempts() - warmAttempts;
    hub.StopData();
    return o;
}

long long Median(std::vector<long long> v) {
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// From a CONNACK to the SUBACK of the data topic when a client subscribes to the
// driver's five topic filters back to back, in the driver's order (the data
// filter is the fourth): the broker answers them one after the other, so this
// is what a client with the driver's configuration waits before data can flow.
long long DriverTopicsSubscribeNs(const sntest::BrokerCluster &cluster, int keepAlive) {
    struct State {
        std::atomic<bool> connected{false};
        std::atomic<int> subacks{0};
        std::atomic<long long> dataSubackNs{-1};
        int dataMid = -1;
    } s;
    mosquitto *m = mosquitto_new(nullptr, true, &s);
    mosquitto_connect_callback_set(
        m, [](mosquitto *, void *p, int rc) { static_cast<State *>(p)->connected = rc == 0; });
    mosquitto_subscribe_callback_set(m, [](mosquitto *, void *p, int mid, int, const int *) {
        auto *st = static_cast<State *>(p);
        ++st->subacks;
        if (mid == st->dataMid) {
            st->dataSubackNs = NowNs();
        }
    });
    const auto loopUntil = [&](const std::function<bool()> &done) {
        const auto deadline = Clock::now() + 5s;
        while (!done() && Clock::now() < deadline && mosquitto_loop(m, 5, 1) == MOSQ_ERR_SUCCESS) {
        }
        return done();
    };
    long long result = -1;
    if (mosquitto_connect(m, "127.0.0.1", cluster.MqttPort(3), keepAlive) == MOSQ_ERR_SUCCESS &&
        loopUntil([&] { return s.connected.load(); })) {
        const long long from = NowNs();
        const std::string topics = sntest::kDriverTopics;
        int count = 0;
        for (std::size_t at = 0; (at = topics.find("-t ", at)) != std::string::npos; ++count) {
            const auto end = topics.find('\n', at);
            const std::string filter = topics.substr(at + 3, end - at - 3);
            int mid = 0;
            mosquitto_subscribe(m, &mid, filter.c_str(), 0);
            if (filter.ends_with("/deviceinfo")) {
                s.dataMid = mid;
            }
            at = end;
        }
        if (loopUntil([&] { return s.subacks.load() >= count; }) && s.dataSubackNs >= 0) {
            result = s.dataSubackNs - from;
        }
        mosquitto_disconnect(m);
    }
    mosquitto_destroy(m);
    return result;
}

// The parts of the physical limit, against node 3 (alive): a bare connect up to
// its SUBACK, and a bare set round trip with the hub on node 1.
void MeasureLimit(sntest::BrokerCluster &cluster, const Args &a) {
    struct State {
        std::atomic<bool> connected{false};
        std::atomic<bool> subscribed{false};
        std::atomic<bool> replied{false};
        std::string waitFor;
    };
    const auto one = [&](bool roundTrip, const std::string &hubKey, std::vector<long long> &connects,
                         std::vector<long long> &subscribes, std::vector<long long> &rtts) {
        State s;
        mosquitto *m = mosquitto_new(nullptr, true, &s);
        mosquitto_connect_callback_set(
            m, [](mosquitto *, void *p, int rc) { static_cast<State *>(p)->connected = rc == 0; });
        mosquitto_subscribe_callback_set(m, [](mosquitto *, void *p, int, int, const int *) {
            static_cast<State *>(p)->subscribed = true;
        });
        mosquitto_message_callback_set(m, [](mosquitto *, void *p, const mosquitto_message *msg) {
            auto *st = static_cast<State *>(p);
            const std::string payload(static_cast<const char *>(msg->payload),
                                      static_cast<std::size_t>(msg->payloadlen));
            if (SessionOf(payload) == st->waitFor) {
                st->replied = true;
            }
        });
        const auto loopUntil = [&](const std::atomic<bool> &flag) {
            const auto deadline = Clock::now() + 5s;
            while (!flag && Clock::now() < deadline && mosquitto_loop(m, 5, 1) == MOSQ_ERR_SUCCESS) {
            }
            return flag.load();
        };
        const long long t0 = NowNs();
        if (mosquitto_connect(m, "127.0.0.1", cluster.MqttPort(3), a.keepAlive) == MOSQ_ERR_SUCCESS &&
            loopUntil(s.connected)) {
            const long long t1 = NowNs();
            mosquitto_subscribe(m, nullptr, ("/vormex/admin/" + hubKey + "/agentactionreq").c_str(), 0);
            if (loopUntil(s.subscribed)) {
                const long long t2 = NowNs();
                connects.push_back(t1 - t0);
                subscribes.push_back(t2 - t1);
                for (int i = 0; roundTrip && i < a.limitSamples; ++i) {
                    const std::string command = SetCommand(0x1000u + static_cast<unsigned>(i));
                    s.waitFor = SessionOf(command);
                    s.replied = false;
                    const long long t3 = NowNs();
                    mosquitto_publish(m, nullptr, ("/vormex/admin/" + hubKey + "/agentcallbackreq").c_str(),
                                      static_cast<int>(command.size()), command.data(), 0, false);
                    if (loopUntil(s.replied)) {
                        rtts.push_back(NowNs() - t3);
                    }
                }
            }
            mosquitto_disconnect(m);
        }
        mosquitto_destroy(m);
    };
    Hub hub(cluster.MqttPort(kHubNode), a.intervalMs);
    hub.Peer().Connect(10s);
    std::vector<long long> connects, subscribes, rtts;
    std::vector<long long> driverTopics;
    for (int i = 0; i < a.limitSamples; ++i) {
        one(i == 0, hub.Key(), connects, subscribes, rtts);
        if (const long long ns = DriverTopicsSubscribeNs(cluster, a.keepAlive); ns >= 0) {
            driverTopics.push_back(ns);
        }
    }
    Say("LIMIT connect_ms=" + Ms(Median(connects)) + " subscribe_ms=" + Ms(Median(subscribes)) +
        " driver_topics_data_suback_ms=" + Ms(Median(driverTopics)) + " rtt_ms=" + Ms(Median(rtts)) +
        " interval_ms=" + std::to_string(a.intervalMs) + " keepalive_s=" + std::to_string(a.keepAlive) +
        " cut_keepalive_s=" + std::to_string(a.cutKeepAlive) + " samples=" + std::to_string(connects.size()) +
        "/" + std::to_string(rtts.size()));
}

int Usage() {
    std::fprintf(stderr, "usage: e2e_failover [--lib PATH] [--reps N] [--interval-ms MS] [--keepalive S]\n"
                         "                    [--cut [--cut-keepalive S]] [--first-port PORT]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::exit(Usage());
            }
            return argv[++i];
        };
        if (arg == "--lib") {
            a.lib = value();
        } else if (arg == "--reps") {
            a.reps = std::atoi(value().c_str());
        } else if (arg == "--interval-ms") {
            a.intervalMs = std::atoi(value().c_str());
        } else if (arg == "--keepalive") {
            a.keepAlive = std::atoi(value().c_str());
        } else if (arg == "--cut") {
            a.cut = true;
        } else if (arg == "--cut-keepalive") {
            a.cutKeepAlive = std::atoi(value().c_str());
        } else if (arg == "--first-port") {
            a.firstPort = std::atoi(value().c_str());
        } else {
            return Usage();
        }
    }
    if (a.reps < 1 || a.intervalMs < 1 || a.keepAlive < 5 || a.cutKeepAlive < 5) {
        return Usage();
    }
    // The driver prints its lines on standard output: they go to a file, the results stay here.
    std::fflush(stdout);
    g_out = fdopen(dup(STDOUT_FILENO), "w");
    DriverLines driverLines(sntest::ScratchDir() + "/failover-driver.log");
    g_driverLines = &driverLines;
    std::signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    int status = 0;
    try {
        sntest::BrokerClusterOptions options;
        options.firstMqttPort = a.firstPort;
        sntest::BrokerCluster cluster(options);
        const long long start = NowNs();
        cluster.Start();
        Say("CLUSTER start_ms=" + Ms(NowNs() - start) + " ports=" + std::to_string(cluster.MqttPort(1)) +
            "-" + std::to_string(cluster.MqttPort(3)));
        MeasureLimit(cluster, a);
        sntest::HostLibrary lib(a.lib);
        for (const bool cut : {false, true}) {
            if (cut && !a.cut) {
                break;
            }
            const char *kase = cut ? "cut" : "kill";
            for (int rep = 1; rep <= a.reps; ++rep) {
                const Outcome d = DriverRep(lib, cluster, a, cut, rep);
                Report(kase, "driver", rep, d);
                Recover(cluster, cut);
                const Outcome b = BareRep(cluster, a, cut);
                Report(kase, "bare", rep, b);
                Recover(cluster, cut);
            }
        }
    } catch (const std::exception &e) {
        Say(std::string("error=") + e.what());
        status = 1;
    }
    mosquitto_lib_cleanup();
    return status;
}
