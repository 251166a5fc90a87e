// Helpers shared by the session and publishing tests against the built driver.
#pragma once

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "broker.hpp"
#include "host_recorder.hpp"
#include "senhub_peer.hpp"
#include "test_env.hpp"
#include "test_wait.hpp"

namespace sessiontest {

using namespace std::chrono_literals;
using sntest::Clock;
using sntest::Eventually;
using sntest::SecondsSince;
using sntest::StableThreadCount;

inline constexpr const char *kConfig = sntest::kDriverConfig;

inline const char *const kKinds[] = {"notify", "agentinfoack", "agentactionreq", "deviceinfo", "willmessage"};

inline int Occurrences(const std::string &text, const std::string &what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// True once the thread count is n (joined threads leave /proc shortly after).
inline bool ThreadsSettleAt(int n) {
    return Eventually([n] { return sntest::ThreadCount() == n; }, 3s);
}

// Threads of the process now, counted after a first thread has come and gone
// (a sanitizer starts a helper thread of its own with the first one).
inline int BaselineThreadCount() {
    std::thread([] {}).join();
    return StableThreadCount();
}

// The broker log from a given offset on.
inline std::string LogSince(const sntest::Broker &broker, std::size_t from) {
    const std::string log = sntest::ReadFile(broker.LogPath());
    return from < log.size() ? log.substr(from) : std::string();
}

// True once the log (from the offset) shows the driver subscribing to every device filter.
inline bool SubscribedToEveryKind(const sntest::Broker &broker, std::size_t from = 0) {
    const std::string log = LogSince(broker, from);
    if (log.find("Received SUBSCRIBE from vavedivire/") == std::string::npos) {
        return false;
    }
    for (const char *kind : kKinds) {
        if (log.find(std::string("/vormex/admin/+/") + kind) == std::string::npos) {
            return false;
        }
    }
    return true;
}

inline senhub::HubOptions Hub(const std::string &mac) {
    senhub::HubOptions o;
    o.mac = mac;
    o.hostName = "hub-" + mac.substr(8);
    return o;
}

// Announces the peer until the driver asks for its capability (the driver may
// still be connecting), then describes the hub.
inline bool Join(senhub::DevicePeer &peer, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (peer.JoinAndDescribe(2s)) {
            return true;
        }
    }
    return false;
}

// A fresh device announces itself; true once the host received its registration.
inline bool HubReachesHost(sntest::HostRecorder &host, const std::string &mac,
                           std::chrono::milliseconds timeout = 20s) {
    senhub::DevicePeer peer(Hub(mac));
    if (!peer.Connect()) {
        return false;
    }
    return Join(peer, timeout) && host.WaitForEvent(SN_SenHub_Register, peer.HubKey(), 10s).has_value();
}

// Captures standard output for a whole test; on failure the capture, which
// also swallowed gtest's messages, is shown on standard error.
class CapturedTest : public ::testing::Test {
protected:
    void SetUp() override { out_.emplace(); }
    void TearDown() override {
        const std::string text = out_->Text();
        out_.reset();
        if (HasFailure()) {
            std::cerr << text;
        }
    }
    std::string Printed() { return out_->Text(); }
    int Count(const std::string &what) { return Occurrences(Printed(), what); }

    std::optional<sntest::StdoutCapture> out_;
};

} // namespace sessiontest
