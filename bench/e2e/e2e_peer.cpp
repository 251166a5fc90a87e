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
//   hubs       many hubs over one connection: with --join each joins (IoTGW,
//              on the capability request SenHub and its info spec), then each
//              sends one data message, then, on the go file, --messages data
//              messages round-robin over all hubs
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
        ++sent_;
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                          qos, false);
    }
    // Until every message published so far has left (QoS 0) or was acknowledged (QoS 1).
    bool WaitPublished(long count, std::chrono::seconds timeout) {
        return Wait([&] { return published_ >= count; }, timeout);
    }
    bool WaitAllPublished(std::chrono::seconds timeout) { return WaitPublished(sent_, timeout); }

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
    std::atomic<long> sent_{0};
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
    std::string primeFile;
    std::string topic = "/vormex/admin/+/deviceinfo";
    int idleMs = 2000;
    int timeoutS = 120;
    int window = 1000;
    bool waitDriver = false;
    bool withData = false;
    long mark = -1;
    long expect = 0;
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

// sub: ends when no message came for idleMs after the first, at the
// timeout, or once --expect messages came. With --mark it says PRIMED after
// that many and measures its CPU time (all threads but this one: the client
// library's network thread, which runs the counting callback) from then to
// the end, and the rate of the messages after the mark.
int RunSub(const Args &a) {
    Client client("e2e-sub");
    std::atomic<long> events{0};
    std::atomic<long long> first{0};
    std::atomic<long long> last{0};
    std::atomic<long long> phaseFirst{0};
    client.onMessage = [&](const std::string &, const std::string &) {
        const long long now = NowNs();
        const long n = events.fetch_add(1) + 1;
        if (n == 1) {
            first = now;
        }
        if (n == a.mark + 1) {
            phaseFirst = now;
        }
        last = now;
    };
    client.Connect();
    client.Subscribe(a.topic, a.qos);
    Say("READY");
    const auto deadline = Clock::now() + std::chrono::seconds(a.timeoutS);
    long seen = -1;
    auto lastChange = Clock::now();
    long long cpuMark = -1;
    long long cpuEnd = -1;
    // Polled often: the end's CPU figure is taken within this much of the last message.
    const auto poll = a.mark >= 0 ? 10ms : 50ms;
    while (Clock::now() < deadline && !g_stop) {
        std::this_thread::sleep_for(poll);
        if (a.mark >= 0 && cpuMark < 0 && events >= a.mark) {
            cpuMark = e2e::OtherThreadsCpuNs();
            Say("PRIMED");
        }
        if (a.expect > 0 && events >= a.expect) {
            break;
        }
        if (events != seen) {
            seen = events;
            lastChange = Clock::now();
        } else if (seen > 0 && Clock::now() - lastChange > std::chrono::milliseconds(a.idleMs)) {
            break;
        }
    }
    cpuEnd = e2e::OtherThreadsCpuNs();
    Say("events=" + std::to_string(events.load()) + " first_ns=" + std::to_string(first.load()) +
        " last_ns=" + std::to_string(last.load()));
    if (a.mark >= 0) {
        Say("phase_events=" + std::to_string(std::max(0L, events.load() - a.mark)) +
            " phase_first_ns=" + std::to_string(phaseFirst.load()) +
            " phase_cpu_ns=" + std::to_string(cpuMark < 0 ? -1 : cpuEnd - cpuMark));
    }
    return 0;
}

// One connection that speaks for many hubs (a concentrator's view; the driver
// takes the device from the payload), hub i having the MAC Mac("0d1e", i + 1).
// It announces the hubs' gateway sides and answers each capability request
// with onAsked(hub ID); the window keeps the announcements waiting at the
// broker bounded, as a field of devices retrying once a second would.
class Concentrator {
public:
    Concentrator(const char *clientId, std::function<void(Client &, const std::string &hub)> onAsked)
        : onAsked_(std::move(onAsked)), client_(clientId) {
        client_.onMessage = [this](const std::string &topic, const std::string &payload) {
            const std::string id = TopicId(topic);
            if (payload.find("\"commCmd\":2051") != std::string::npos && id.size() == 16 &&
                id.rfind("0000", 0) == 0) {
                onAsked_(client_, "0017" + id.substr(4));
                std::lock_guard<std::mutex> lock(mutex_);
                ++asked_;
                changed_.notify_all();
            } else if (id == probe_ && payload.find("\"commCmd\":125") != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                driverUp_ = true;
                changed_.notify_all();
            }
        };
        client_.Connect();
        client_.Subscribe("/vormex/admin/+/agentcallbackreq", 0);
    }

    Client &client() { return client_; }

    // A heartbeat of an unknown device draws the reconnect request: the
    // driver is connected and subscribed.
    bool WaitDriver(std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!driverUp_) {
            lock.unlock();
            client_.Publish(Topic(probe_, "notify"), "{\"hb\":{\"devID\":\"" + probe_ + "\"}}");
            lock.lock();
            changed_.wait_for(lock, 200ms, [&] { return driverUp_; });
            if (Clock::now() > deadline) {
                return false;
            }
        }
        return true;
    }

    // Announces the gateway sides of hubs 0 .. hubs-1, at most window of them
    // unanswered, and waits for the last answer; the hubs asked by then.
    int Announce(int hubs, int window, Clock::time_point deadline) {
        for (int i = 0; i < hubs; ++i) {
            if (!WaitAsked(i - window + 1, deadline)) {
                break;
            }
            const std::string mac = Mac("0d1e", i + 1);
            client_.Publish(Topic("0000" + mac, "agentinfoack"),
                            "{\"vexaCommData\":{\"type\":\"IoTGW\",\"mac\":\"" + mac +
                                "\",\"hostname\":\"storm\"}}");
        }
        WaitAsked(hubs, deadline);
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

private:
    // Until count hubs were asked for their capability, the deadline, or a
    // signal; true in the first case.
    bool WaitAsked(int count, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (asked_ < count) {
            if (g_stop || Clock::now() >= deadline) {
                return false;
            }
            changed_.wait_for(lock, 100ms);
        }
        return true;
    }

    std::function<void(Client &, const std::string &)> onAsked_;
    const std::string probe_ = "0000" + Mac("0fff", 0);
    std::mutex mutex_;
    std::condition_variable changed_;
    int asked_ = 0;
    bool driverUp_ = false;
    // Last: its network thread, which uses the members above, ends first.
    Client client_;
};

std::string SenHubAnnouncement(const std::string &hub, const char *product) {
    return "{\"vexaCommData\":{\"type\":\"SenHub\",\"mac\":\"" + hub + "\",\"product\":\"" + product + "\"}}";
}

// storm: hubs join, and that is all: the announcement of the sensor hub on
// each capability request.
int RunStorm(const Args &a) {
    Concentrator storm("e2e-storm", [](Client &client, const std::string &hub) {
        client.Publish(Topic(hub, "agentinfoack"), SenHubAnnouncement(hub, "StormHub"));
    });
    if (a.waitDriver && !storm.WaitDriver(30s)) {
        Say("error=no_driver");
        return 1;
    }
    Say("STORM start_ns=" + std::to_string(NowNs()));
    const int done = storm.Announce(a.hubs, a.window, Clock::now() + std::chrono::seconds(a.timeoutS));
    // The last SenHub announcements must leave before the disconnect.
    std::this_thread::sleep_for(500ms);
    Say("asked=" + std::to_string(done) + " end_ns=" + std::to_string(NowNs()));
    return 0;
}

// The documents of the hubs mode, in the shapes of docs/protocol.md with
// several sensor items, about the sizes of a real hub's: an info spec of 644
// bytes and data of 350.
std::string HubInfoSpec(const std::string &hub) {
    return R"({"vexaCommData":{"agentID":")" + hub +
           R"(","infoSpec":{"SenHub":{)"
           R"("Info":{"e":[{"n":"Name","sv":"storm","asm":"rw"},)"
           R"({"n":"sw","sv":"1.0.2","asm":"r"}],"bn":"Info"},)"
           R"("SenData":{"e":[{"n":"Temperature","v":21.5,"asm":"r"},{"n":"Humidity","v":40,"asm":"r"},)"
           R"({"n":"CO2","v":412,"asm":"r"},{"n":"Pressure","v":1013.2,"asm":"r"},)"
           R"({"n":"Light","v":320,"asm":"r"},)"
           R"({"n":"Noise","v":38.5,"asm":"r"},{"n":"Battery","v":87,"asm":"r"}],"bn":"SenData"},)"
           R"("Net":{"e":[{"n":"Health","v":100,"asm":"r"},{"n":"Neighbor","sv":"","asm":"r"},)"
           R"({"n":"sw","sv":"1.0.2","asm":"r"}],"bn":"Net"},)"
           R"("Action":{"e":[{"n":"AutoReport","bv":1,"asm":"rw"}],"bn":"Action"},"ver":1}}}})";
}
// The k-th data message of a hub: the values change, the length does not.
std::string HubData(const std::string &hub, long k) {
    char values[160];
    std::snprintf(values, sizeof values,
                  R"({"n":"Temperature","v":%.1f},{"n":"Humidity","v":%ld},{"n":"CO2","v":%ld},)",
                  20.0 + static_cast<double>(k % 100) / 10.0, 40 + k % 20, 400 + k % 100);
    return R"({"vexaCommData":{"agentID":")" + hub + R"(","data":{"SenHub":{"SenData":{"e":[)" + values +
           R"({"n":"Pressure","v":1013.2},{"n":"Light","v":320},{"n":"Noise","v":38.5},)"
           R"({"n":"Battery","v":87},{"n":"Voltage","v":3.31}],"bn":"SenData"},)"
           R"("Net":{"e":[{"n":"Health","v":100}],"bn":"Net"},"ver":1}}}})";
}

// hubs: --hubs hubs on one connection. With --join each joins as a device
// does (IoTGW; on the capability request SenHub, then its info spec), without
// it (for the bare subscriber) none does. Then, on the prime file, one data
// message per hub, and on the go file --messages more, round-robin over the hubs from the first,
// paced at --rate a second (0: as fast as the connection takes them).
int RunHubs(const Args &a) {
    Concentrator hubs("e2e-hubs", [](Client &client, const std::string &hub) {
        client.Publish(Topic(hub, "agentinfoack"), SenHubAnnouncement(hub, "FieldHub"));
        client.Publish(Topic(hub, "agentactionreq"), HubInfoSpec(hub));
    });
    if (a.join) {
        if (a.waitDriver && !hubs.WaitDriver(30s)) {
            Say("error=no_driver");
            return 1;
        }
        Say("JOINING start_ns=" + std::to_string(NowNs()));
        const int asked = hubs.Announce(a.hubs, a.window, Clock::now() + std::chrono::seconds(a.timeoutS));
        Say("JOINED asked=" + std::to_string(asked) + " end_ns=" + std::to_string(NowNs()));
    }
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(std::max(a.hubs, 0)));
    for (int i = 0; i < a.hubs; ++i) {
        ids.push_back("0017" + Mac("0d1e", i + 1));
    }
    // Sends count data messages round-robin from hub 0, paced at rate.
    auto send = [&](long count, long rate) {
        const auto start = Clock::now();
        long k = 0;
        while (!g_stop && k < count) {
            if (rate > 0) {
                const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                if (static_cast<double>(k) >= elapsed * static_cast<double>(rate)) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
            }
            const std::string &hub = ids[static_cast<std::size_t>(k) % ids.size()];
            hubs.client().Publish(Topic(hub, "deviceinfo"), HubData(hub, k));
            ++k;
        }
        return k;
    };
    if (ids.empty()) {
        Say("error=no_hubs");
        return 1;
    }
    // The first data messages: once the joins have been processed (the
    // prime file), and gently, whatever the data phase's pace, so that none
    // is dropped and every hub holds one.
    WaitForFile(a.primeFile);
    constexpr long kPrimingRate = 5000;
    send(a.hubs, a.rate > 0 ? std::min(a.rate, kPrimingRate) : kPrimingRate);
    Say("PRIMING_SENT");
    WaitForFile(a.goFile);
    Say("DATA start_ns=" + std::to_string(NowNs()));
    const long sent = send(a.messages, a.rate);
    const bool flushed = hubs.client().WaitAllPublished(60s);
    Say("sent=" + std::to_string(sent) + " flushed=" + (flushed ? "1" : "0") +
        " end_ns=" + std::to_string(NowNs()));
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
                 "                    [--mark N] [--expect N]\n"
                 "       e2e_peer storm [--hubs N] [--window W] [--wait-driver] [--timeout-s S]\n"
                 "       e2e_peer registrar [--hubs N] [--idle-ms MS] [--timeout-s S]\n"
                 "       e2e_peer hubs [--hubs N] [--messages N] [--rate R] [--join [--wait-driver]]\n"
                 "                     [--window W] [--prime-file PATH] [--go-file PATH] [--timeout-s S]\n");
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
        } else if (arg == "--prime-file") {
            a.primeFile = value();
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
        } else if (arg == "--mark") {
            a.mark = std::atol(value().c_str());
        } else if (arg == "--expect") {
            a.expect = std::atol(value().c_str());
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
        } else if (a.mode == "hubs") {
            rc = RunHubs(a);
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
