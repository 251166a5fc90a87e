// Helpers of the fault-injection tests: a fleet of streaming hubs, a ledger
// of what the host received, the driver's printed delays and the figures the
// tests print for the record.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session_helpers.hpp"

namespace faulttest {

using namespace sessiontest;

// SN_LONG_RUN=1 runs the long versions: more faults, longer windows.
inline bool LongRun() {
    const char *v = std::getenv("SN_LONG_RUN");
    return v != nullptr && std::string(v) == "1";
}

// One line starting "FIGURE " on standard error (standard output is captured for the driver's lines),
// for collecting the measurements from the test log.
inline void Figure(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void Figure(const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "FIGURE %s\n", text);
}

inline const std::string kTopics = sntest::kDriverTopics;

inline double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The number of the "Humidity" item of a data report's SenData, which the fleet sends as the message's
// sequence number; -1 when there is none.
inline long SequenceOf(const sntest::RecordedEvent &e) {
    for (const auto &item : e.items) {
        if (item.type != "SenData") {
            continue;
        }
        const auto name = item.data.find("\"Humidity\"");
        const auto v = name == std::string::npos ? name : item.data.find("\"v\"", name);
        const auto colon = v == std::string::npos ? v : item.data.find(':', v);
        if (colon != std::string::npos) {
            return std::strtol(item.data.c_str() + colon + 1, nullptr, 10);
        }
    }
    return -1;
}

// What the host received, as the recorder's callback sees it: data sequence numbers per hub (with
// duplicates counted), and the times of registrations and disconnections.
class Ledger {
public:
    void Attach(sntest::HostRecorder &host) {
        host.onEvent = [this](const sntest::RecordedEvent &e) { Record(e); };
    }

    void Record(const sntest::RecordedEvent &e) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (e.id == SN_SenHub_AutoReportData) {
            const long seq = SequenceOf(e);
            if (seq >= 0 && !data_[e.uid].insert(seq).second) {
                ++duplicates_;
            }
        } else if (e.id == SN_SenHub_Register || e.id == SN_SenHub_Disconnect) {
            events_.push_back({e.id, e.uid, Clock::now()});
        }
    }

    // Sequence numbers in [from, to) of the hub that the host did not receive.
    std::vector<long> Missing(const std::string &hub, long from, long to) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<long> missing;
        const auto it = data_.find(hub);
        for (long s = from; s < to; ++s) {
            if (it == data_.end() || it->second.count(s) == 0) {
                missing.push_back(s);
            }
        }
        return missing;
    }
    bool Received(const std::string &hub, long seq) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = data_.find(hub);
        return it != data_.end() && it->second.count(seq) != 0;
    }
    std::size_t Duplicates() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return duplicates_;
    }

    struct HubEvent {
        int id;
        std::string hub;
        Clock::time_point at;
    };
    std::vector<HubEvent> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::set<long>> data_;
    std::size_t duplicates_ = 0;
    std::vector<HubEvent> events_;
};

// Hubs that joined and then stream data, each message numbered per hub (its "Humidity"), with a heartbeat
// every minute, as a device sends one, and a new join whenever the driver asks for one.
class Fleet {
public:
    Fleet(int count, int firstMac, int qos = 0) {
        for (int i = 0; i < count; ++i) {
            char mac[16];
            std::snprintf(mac, sizeof mac, "0a1b2c%06x", firstMac + i);
            senhub::HubOptions o = Hub(mac);
            o.qos = qos;
            auto hub = std::make_unique<Member>();
            hub->peer = std::make_unique<senhub::DevicePeer>(o);
            if (qos > 0) {
                Member *m = hub.get();
                hub->peer->onPublished = [m](int mid) { m->Acknowledged(mid); };
            }
            hubs_.push_back(std::move(hub));
        }
    }
    ~Fleet() {
        StopStreaming();
        // Their network threads call back into the members: gone first.
        for (auto &hub : hubs_) {
            hub->peer.reset();
        }
    }
    Fleet(const Fleet &) = delete;
    Fleet &operator=(const Fleet &) = delete;

    std::size_t Size() const { return hubs_.size(); }
    senhub::DevicePeer &Peer(std::size_t i) { return *hubs_[i]->peer; }
    std::string Key(std::size_t i) const { return hubs_[i]->peer->HubKey(); }

    // Connects every hub and joins it; true once the host has every registration.
    bool JoinAll(sntest::HostRecorder &host) {
        for (auto &hub : hubs_) {
            if (!hub->peer->Connect() || !Join(*hub->peer, 20s)) {
                return false;
            }
        }
        for (auto &hub : hubs_) {
            if (!host.WaitForEvent(SN_SenHub_Register, hub->peer->HubKey(), 10s)) {
                return false;
            }
        }
        return true;
    }

    // Every hub sends one data message per period from now on (a period of 0: none, only heartbeats and
    // joins).
    void StartStreaming(std::chrono::milliseconds period) {
        stop_ = false;
        thread_ = std::thread([this, period] { Run(period); });
    }
    void StopStreaming() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // The next sequence number of each hub: every message numbered from it on is sent after this call.
    std::vector<long> NextSequences() const {
        std::vector<long> next;
        for (const auto &hub : hubs_) {
            next.push_back(hub->next.load());
        }
        return next;
    }

    // True once every hub is connected and subscribed on a connection newer than the given counts.
    bool AllOnlineAfter(const std::vector<std::size_t> &connections, std::chrono::milliseconds timeout) {
        return Eventually(
            [&] {
                for (std::size_t i = 0; i < hubs_.size(); ++i) {
                    if (!hubs_[i]->peer->Online() ||
                        (i < connections.size() && hubs_[i]->peer->Connections() <= connections[i])) {
                        return false;
                    }
                }
                return true;
            },
            timeout);
    }
    std::vector<std::size_t> Connections() const {
        std::vector<std::size_t> c;
        for (const auto &hub : hubs_) {
            c.push_back(hub->peer->Connections());
        }
        return c;
    }

    // QoS 1: the sequence numbers the broker acknowledged (PUBACK), each with the time of its
    // acknowledgement.
    std::map<long, Clock::time_point> Acknowledged(std::size_t i) const {
        std::lock_guard<std::mutex> lock(hubs_[i]->mutex);
        return hubs_[i]->acked;
    }
    // Messages handed to the client library that the broker has not acknowledged yet.
    std::size_t Unacknowledged() const {
        std::size_t n = 0;
        for (const auto &hub : hubs_) {
            std::lock_guard<std::mutex> lock(hub->mutex);
            n += hub->pending.size();
        }
        return n;
    }

private:
    struct Member {
        std::unique_ptr<senhub::DevicePeer> peer;
        std::atomic<long> next{0};
        std::size_t seenMessages = 0;
        // A PUBACK can arrive before Publish has returned its message ID: kept aside until it does.
        std::mutex mutex;
        std::map<int, long> pending; // message ID -> sequence number
        std::set<int> early;
        std::map<long, Clock::time_point> acked;

        void Sent(int mid, long seq) {
            std::lock_guard<std::mutex> lock(mutex);
            if (early.erase(mid) != 0) {
                acked[seq] = Clock::now();
            } else {
                pending[mid] = seq;
            }
        }
        void Acknowledged(int mid) {
            std::lock_guard<std::mutex> lock(mutex);
            const auto it = pending.find(mid);
            if (it == pending.end()) {
                early.insert(mid);
                return;
            }
            acked[it->second] = Clock::now();
            pending.erase(it);
        }
    };

    void Run(std::chrono::milliseconds period) {
        const std::string prefix = "/vormex/admin/";
        auto nextBeat = Clock::now() + 60s;
        while (!stop_) {
            for (auto &hub : hubs_) {
                senhub::DevicePeer &peer = *hub->peer;
                if (period.count() > 0) {
                    // Numbered before it is sent: a message sent before NextSequences() was read has a
                    // number below the one read.
                    const long seq = hub->next++;
                    const int mid = peer.SendData(21.5, static_cast<int>(seq));
                    if (mid >= 0 && peer.Options().qos > 0) {
                        hub->Sent(mid, seq);
                    }
                }
                // The driver lost the hub (its will, or a heartbeat it did not know): join again.
                const auto received = peer.Received();
                bool asked = false;
                for (std::size_t m = hub->seenMessages; m < received.size(); ++m) {
                    asked |= received[m].topic == prefix + peer.GatewayId() + "/agentcallbackreq" &&
                             received[m].payload.find("\"commCmd\":125") != std::string::npos;
                }
                hub->seenMessages = received.size();
                if (asked && peer.JoinAndDescribe(5s)) {
                    peer.SendHeartbeat();
                }
            }
            if (Clock::now() >= nextBeat) {
                for (auto &hub : hubs_) {
                    hub->peer->SendHeartbeat();
                }
                nextBeat += 60s;
            }
            std::this_thread::sleep_for(period.count() > 0 ? period : 50ms);
        }
    }

    std::vector<std::unique_ptr<Member>> hubs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The delay the driver announced in its last "lost" or "failed" line of `printed`: "next attempt in N s".
inline int AnnouncedDelay(const std::string &printed) {
    const std::string marker = "next attempt in ";
    const auto at = printed.rfind(marker);
    return at == std::string::npos ? -1 : std::atoi(printed.c_str() + at + marker.size());
}

} // namespace faulttest
