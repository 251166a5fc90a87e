// e2e_peer: the device side and the bare clients of the end-to-end benchmark
// (bench/e2e/run.sh). Modes:
//   flood      hubs (senhub_peer) that publish data messages, as fast as they
//              can or at a given rate; with --join they first join the driver
//   device     one hub that answers every set command at once with status
//              200 and, with --silent-mac, one that never answers
//   rtt        the bare request/reply: a command on a hub's agentcallbackreq,
//              its reply awaited on the hub's agentactionreq, timed
//   sub        the bare subscriber: counts the messages on a topic filter
//   storm      many hubs joining over one connection (IoTGW, then SenHub on
//              the capability request), at most --window unanswered at once
//   registrar  the bare counterpart of the driver in a storm: answers IoTGW
//              announcements with the capability request and counts SenHub
// Results are key=value lines on standard output, with CLOCK_MONOTONIC
// nanoseconds where run.sh compares moments across processes.
#include <mosquitto.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e_clock.hpp"
#include "senhub_peer.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using e2e::NowNs;

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

void Say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// One raw MQTT 3.1.1 client on its own network thread. Callbacks run on that
// thread.
class Client {
public:
    explicit Client(const std::string &id) : mosq_(mosquitto_new(id.c_str(), true, this)) {
        if (mosq_ == nullptr) {
            throw std::runtime_error("mosquitto_new failed");
        }
        mosquitto_connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
            static_cast<Client *>(self)->Signal([&](Client &c) { c.connected_ = rc == 0; });
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<Client *>(self)->Signal([](Client &c) { ++c.subacks_; });
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto *c = static_cast<Client *>(self);
            if (c->onMessage) {
                c->onMessage(m->topic, std::string(static_cast<const char *>(m->payload),
                                                   static_cast<std::size_t>(m->payloadlen)));
            }
        });
        mosquitto_publish_callback_set(mosq_, [](mosquitto *, void *self, int) {
            static_cast<Client *>(self)->Signal([](Client &c) { ++c.published_; });
        });
    }
    ~Client() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    std::function<void(const std::string &topic, const std::string &payload)> onMessage;

    void Connect() {
        if (mosquitto_connect(mosq_, "127.0.0.1", 1883, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("cannot connect to 127.0.0.1:1883");
        }
        if (!Wait([this] { return connected_; }, 10s)) {
            throw std::runtime_error("no CONNACK");
        }
    }
    // Subscribes and waits for the SUBACK: nothing published before it would
    // reach this client.
    void Subscribe(const std::string &filter, int qos) {
        int before = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            before = subacks_;
        }
        mosquitto_subscribe(mosq_, nullptr, filter.c_str(), qos);
        if (!Wait([&] { return subacks_ > before; }, 10s)) {
            throw std::runtime_error("no SUBACK for " + filter);
        }
    }
    void Publish(const std::string &topic, const std::string &payload, int qos = 0) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                          qos, false);
    }
    // Until every message published so far has left (QoS 0) or was acknowledged (QoS 1).
    bool WaitPublished(long count, std::chrono::seconds timeout) {
        return Wait([&] { return published_ >= count; }, timeout);
    }

private:
    template <typename F> void Signal(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            f(*this);
        }
        changed_.notify_all();
    }
    template <typename P> bool Wait(P pred, std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, pred);
    }

    mosquitto *mosq_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    int subacks_ = 0;
    long published_ = 0;
};

std::string Topic(const std::string &id, const char *kind) {
    return "/vormex/admin/" + id + "/" + kind;
}

// The device ID out of /vormex/admin/<id>/<kind>.
std::string TopicId(const std::string &topic) {
    const std::string prefix = "/vormex/admin/";
    if (topic.rfind(prefix, 0) != 0) {
        return {};
    }
    const auto end = topic.find('/', prefix.size());
    return topic.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
}

// The value of a string member found by plain search ("name":"value"); enough
// for the fixed shapes of this benchmark's own messages.
std::string StringMember(const std::string &payload, const std::string &name) {
    const std::string key = "\"" + name + "\":\"";
    const auto at = payload.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + key.size();
    const auto end = payload.find('"', start);
    return end == std::string::npos ? std::string() : payload.substr(start, end - start);
}

std::string Mac(const char *prefix, int i) {
    char mac[13];
    std::snprintf(mac, sizeof mac, "%s%08x", prefix, static_cast<unsigned>(i));
    return mac;
}

long long Percentile(std::vector<long long> values, double p) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void WaitForFile(const std::string &path) {
    struct stat st {};
    while (!path.empty() && stat(path.c_str(), &st) != 0 && !g_stop) {
        std::this_thread::sleep_for(20ms);
    }
}

struct Args {
    std::string mode;
    int hubs = 5;
    long messages = 20000;
    int qos = 0;
    bool join = false;
    long rate = 0;
    std::string mac = "0c1d00000001";
    std::string silentMac;
    std::string hub;
    int count = 200;
    std::string goFile;
    std::string topic = "/vormex/admin/+/deviceinfo";
    int idleMs = 2000;
    int timeoutS = 120;
    int window = 1000;
    bool waitDriver = false;
    bool withData = false;
};

// flood: every hub is a senhub_peer device on its own connection; the
// messages go round-robin over the hubs.
int RunFlood(const Args &a) {
    std::vector<std::unique_ptr<senhub::DevicePeer>> hubs;
    for (int i = 0; i < a.hubs; ++i) {
        senhub::HubOptions options;
        options.mac = Mac("0e1f", i + 1);
        options.qos = a.qos;
        hubs.push_back(std::make_unique<senhub::DevicePeer>(options));
        if (!hubs.back()->Connect()) {
            Say("error=connect");
            return 1;
        }
    }
    if (a.join) {
        if (!hubs.front()->WaitForDriver(30s)) {
            Say("error=no_driver");
            return 1;
        }
        for (auto &hub : hubs) {
            if (!hub->JoinAndDescribe(10s)) {
                Say("error=join");
                return 1;
            }
        }
    }
    std::vector<std::size_t> before;
    for (auto &hub : hubs) {
        before.push_back(hub->Published());
    }
    Say("FLOODING start_ns=" + std::to_string(NowNs()));
    std::vector<std::size_t> sent(hubs.size(), 0);
    long total = 0;
    const auto start = Clock::now();
    while (!g_stop && (a.messages == 0 || total < a.messages)) {
        if (a.rate > 0) {
            // Paced: keep up with rate * elapsed, in small steps.
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            if (static_cast<double>(total) >= elapsed * static_cast<double>(a.rate)) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
        }
        const std::size_t h = static_cast<std::size_t>(total) % hubs.size();
        hubs[h]->SendData(20.0 + static_cast<double>(total % 100) / 10.0, static_cast<int>(total % 100));
        ++sent[h];
        ++total;
    }
    bool flushed = true;
    for (std::size_t h = 0; h < hubs.size(); ++h) {
        flushed = hubs[h]->WaitPublished(before[h] + sent[h], 60s) && flushed;
    }
    Say("sent=" + std::to_string(total) + " flushed=" + (flushed ? "1" : "0") +
        " end_ns=" + std::to_string(NowNs()));
    return 0;
}

// device: the answering hub (and the silent one), joined to the driver with
// --join; for the bare round trip it only needs to be connected and
// subscribed, which Connect waits for.
int RunDevice(const Args &a) {
    senhub::HubOptions options;
    options.mac = a.mac;
    options.qos = a.qos;
    senhub::DevicePeer answering(options);
    if (!answering.Connect()) {
        Say("error=connect");
        return 1;
    }
    std::unique_ptr<senhub::DevicePeer> silent;
    if (!a.silentMac.empty()) {
        senhub::HubOptions quiet = options;
        quiet.mac = a.silentMac;
        quiet.reply = false;
        silent = std::make_unique<senhub::DevicePeer>(quiet);
        if (!silent->Connect()) {
            Say("error=connect");
            return 1;
        }
    }
    if (a.join) {
        if (!answering.WaitForDriver(30s) || !answering.JoinAndDescribe(10s) ||
            (silent && !silent->JoinAndDescribe(10s))) {
            Say("error=join");
            return 1;
        }
    }
    Say("JOINED");
    while (!g_stop) {
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

// rtt: the command text is the driver's own for a sensor set, so the device
// does the same work for both.
int RunRtt(const Args &a) {
    Client client("e2e-rtt");
    std::mutex mutex;
    std::condition_variable replied;
    std::string waitingFor;
    bool answered = false;
    long data = 0;
    client.onMessage = [&](const std::string &topic, const std::string &payload) {
        std::lock_guard<std::mutex> lock(mutex);
        if (topic.ends_with("/deviceinfo")) {
            ++data;
        } else if (!waitingFor.empty() && StringMember(payload, "sessionID") == waitingFor) {
            answered = true;
            replied.notify_all();
        }
    };
    client.Connect();
    client.Subscribe(Topic(a.hub, "agentactionreq"), a.qos);
    if (a.withData) {
        // The driver's one connection carries the data of every hub besides
        // the replies; so does this one then, to compare like with like.
        client.Subscribe(a.topic, a.qos);
    }
    Say("READY");
    WaitForFile(a.goFile);
    std::vector<long long> micros;
    int failed = 0;
    for (int i = 0; i < a.count && !g_stop; ++i) {
        char session[33];
        std::snprintf(session, sizeof session, "%016X%016X", 0xB0B0u, static_cast<unsigned>(i));
        {
            std::lock_guard<std::mutex> lock(mutex);
            waitingFor = session;
            answered = false;
        }
        const std::string command =
            std::string("{\"vexaCommData\":{\"sensorIDList\":{\"e\":[{\"v\":25,\"n\":\"SenHub/SenData/"
                        "Temperature\"}]},"
                        "\"handlerName\":\"SenHub\",\"commCmd\":525,\"sessionID\":\"") +
            session + "\"}}";
        const auto start = Clock::now();
        client.Publish(Topic(a.hub, "agentcallbackreq"), command, a.qos);
        std::unique_lock<std::mutex> lock(mutex);
        // The driver's own limit for a reply.
        if (replied.wait_for(lock, 3s, [&] { return answered; })) {
            micros.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        } else {
            ++failed;
        }
    }
    Say("sets=" + std::to_string(micros.size()) + " failed=" + std::to_string(failed) +
        " p50_us=" + std::to_string(Percentile(micros, 0.50)) +
        " p99_us=" + std::to_string(Percentile(micros, 0.99)) + " data_events=" + std::to_string(data));
    return 0;
}

// sub: ends when no message came for idleMs after the first, or at the timeout.
int RunSub(const Args &a) {
    Client client("e2e-sub");
    std::atomic<long> events{0};
    std::atomic<long long> first{0};
    std::atomic<long long> last{0};
    client.onMessage = [&](const std::string &, const std::string &) {
        const long long now = NowNs();
        if (events.fetch_add(1) == 0) {
            first = now;
        }
        last = now;
    };
    client.Connect();
    client.Subscribe(a.topic, a.qos);
    Say("READY");
    const auto deadline = Clock::now() + std::chrono::seconds(a.timeoutS);
    long seen = -1;
    auto lastChange = Clock::now();
    while (Clock::now() < deadline && !g_stop) {
        std::this_thread::sleep_for(50ms);
        if (events != seen) {
            seen = events;
            lastChange = Clock::now();
        } else if (seen > 0 && Clock::now() - lastChange > std::chrono::milliseconds(a.idleMs)) {
            break;
        }
    }
    Say("events=" + std::to_string(events.load()) + " first_ns=" + std::to_string(first.load()) +
        " last_ns=" + std::to_string(last.load()));
    return 0;
}

// storm: one connection speaks for all hubs (a concentrator's view; the driver
// takes the device from the payload). The window keeps the announcements
// waiting at the broker bounded, as a field of devices retrying once a
// second would.
int RunStorm(const Args &a) {
    Client client("e2e-storm");
    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    bool driverUp = false;
    const std::string probe = "0000" + Mac("0fff", 0);
    client.onMessage = [&](const std::string &topic, const std::string &payload) {
        const std::string id = TopicId(topic);
        if (payload.find("\"commCmd\":2051") != std::string::npos && id.size() == 16 &&
            id.rfind("0000", 0) == 0) {
            const std::string hub = "0017" + id.substr(4);
            client.Publish(Topic(hub, "agentinfoack"), "{\"vexaCommData\":{\"type\":\"SenHub\",\"mac\":\"" +
                                                           hub + "\",\"product\":\"StormHub\"}}");
            std::lock_guard<std::mutex> lock(mutex);
            ++asked;
            changed.notify_all();
        } else if (id == probe && payload.find("\"commCmd\":125") != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex);
            driverUp = true;
            changed.notify_all();
        }
    };
    client.Connect();
    client.Subscribe("/vormex/admin/+/agentcallbackreq", 0);
    if (a.waitDriver) {
        // A heartbeat of an unknown device draws the reconnect request: the
        // driver is connected and subscribed.
        const auto deadline = Clock::now() + 30s;
        std::unique_lock<std::mutex> lock(mutex);
        while (!driverUp) {
            lock.unlock();
            client.Publish(Topic(probe, "notify"), "{\"hb\":{\"devID\":\"" + probe + "\"}}");
            lock.lock();
            changed.wait_for(lock, 200ms, [&] { return driverUp; });
            if (Clock::now() > deadline) {
                Say("error=no_driver");
                return 1;
            }
        }
    }
    Say("STORM start_ns=" + std::to_string(NowNs()));
    const auto deadline = Clock::now() + std::chrono::seconds(a.timeoutS);
    for (int i = 0; i < a.hubs && !g_stop; ++i) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!changed.wait_until(lock, deadline, [&] { return i - asked < a.window; })) {
                break;
            }
        }
        const std::string mac = Mac("0d1e", i + 1);
        client.Publish(Topic("0000" + mac, "agentinfoack"),
                       "{\"vexaCommData\":{\"type\":\"IoTGW\",\"mac\":\"" + mac +
                           "\",\"hostname\":\"storm\"}}");
    }
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_until(lock, deadline, [&] { return asked >= a.hubs; });
    const int done = asked;
    lock.unlock();
    // The last SenHub announcements must leave before the disconnect.
    std::this_thread::sleep_for(500ms);
    Say("asked=" + std::to_string(done) + " end_ns=" + std::to_string(NowNs()));
    return 0;
}

// registrar: what the driver does for a storm, minus the registry and the
// host: the capability request for each IoTGW, a count of SenHub.
int RunRegistrar(const Args &a) {
    Client client("e2e-registrar");
    std::atomic<long> registrations{0};
    std::atomic<long long> last{0};
    client.onMessage = [&](const std::string &topic, const std::string &payload) {
        const std::string id = TopicId(topic);
        if (topic.size() > 5 && topic.ends_with("/notify")) {
            client.Publish(Topic(id, "agentcallbackreq"),
                           "{\"vexaCommData\":{\"commCmd\":125,\"handlerName\":\"general\",\"response\":"
                           "{\"statuscode\":4,\"msg\": \"Reconnect\"}}}");
        } else if (payload.find("\"IoTGW\"") != std::string::npos) {
            client.Publish(Topic("0000" + StringMember(payload, "mac"), "agentcallbackreq"),
                           "{\"vexaCommData\":{\"requestID\":1001,\"catalogID\": 4,\"commCmd\":2051,"
                           "\"handlerName\":\"general\"}}");
        } else if (payload.find("\"SenHub\"") != std::string::npos) {
            registrations.fetch_add(1);
            last = NowNs();
        }
    };
    client.Connect();
    client.Subscribe("/vormex/admin/+/agentinfoack", 0);
    client.Subscribe("/vormex/admin/+/notify", 0);
    Say("READY");
    const auto deadline = Clock::now() + std::chrono::seconds(a.timeoutS);
    long seen = -1;
    auto lastChange = Clock::now();
    while (Clock::now() < deadline && !g_stop && registrations < a.hubs) {
        std::this_thread::sleep_for(20ms);
        if (registrations != seen) {
            seen = registrations;
            lastChange = Clock::now();
        } else if (seen > 0 && Clock::now() - lastChange > std::chrono::milliseconds(a.idleMs)) {
            break;
        }
    }
    Say("registrations=" + std::to_string(registrations.load()) +
        " registration_last_ns=" + std::to_string(last.load()));
    return 0;
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: e2e_peer flood [--hubs N] [--messages N] [--qos Q] [--join] [--rate R]\n"
                 "       e2e_peer device [--mac MAC] [--silent-mac MAC] [--join]\n"
                 "       e2e_peer rtt --hub ID [--count N] [--go-file PATH] [--with-data [--topic FILTER]]\n"
                 "       e2e_peer sub [--topic FILTER] [--qos Q] [--idle-ms MS] [--timeout-s S]\n"
                 "       e2e_peer storm [--hubs N] [--window W] [--wait-driver] [--timeout-s S]\n"
                 "       e2e_peer registrar [--hubs N] [--idle-ms MS] [--timeout-s S]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
            }
            return argv[++i];
        };
        if (arg == "--hubs") {
            a.hubs = std::atoi(value().c_str());
        } else if (arg == "--messages") {
            a.messages = std::atol(value().c_str());
        } else if (arg == "--qos") {
            a.qos = std::atoi(value().c_str());
        } else if (arg == "--join") {
            a.join = true;
        } else if (arg == "--rate") {
            a.rate = std::atol(value().c_str());
        } else if (arg == "--mac") {
            a.mac = value();
        } else if (arg == "--silent-mac") {
            a.silentMac = value();
        } else if (arg == "--hub") {
            a.hub = value();
        } else if (arg == "--count") {
            a.count = std::atoi(value().c_str());
        } else if (arg == "--go-file") {
            a.goFile = value();
        } else if (arg == "--topic") {
            a.topic = value();
        } else if (arg == "--idle-ms") {
            a.idleMs = std::atoi(value().c_str());
        } else if (arg == "--timeout-s") {
            a.timeoutS = std::atoi(value().c_str());
        } else if (arg == "--window") {
            a.window = std::max(1, std::atoi(value().c_str()));
        } else if (arg == "--with-data") {
            a.withData = true;
        } else if (arg == "--wait-driver") {
            a.waitDriver = true;
        } else if (a.mode.empty() && arg[0] != '-') {
            a.mode = arg;
        } else {
            Usage();
        }
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    mosquitto_lib_init();
    int rc = 2;
    try {
        if (a.mode == "flood") {
            rc = RunFlood(a);
        } else if (a.mode == "device") {
            rc = RunDevice(a);
        } else if (a.mode == "rtt") {
            rc = a.hub.empty() ? (Usage(), 2) : RunRtt(a);
        } else if (a.mode == "sub") {
            rc = RunSub(a);
        } else if (a.mode == "storm") {
            rc = RunStorm(a);
        } else if (a.mode == "registrar") {
            rc = RunRegistrar(a);
        } else {
            Usage();
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "e2e_peer: %s\n", e.what());
        rc = 1;
    }
    mosquitto_lib_cleanup();
    return rc;
}
