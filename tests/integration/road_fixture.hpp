// The driver as a host loads it, a broker, a raw MQTT tap, and hubs that join
// and answer set commands: shared by the road, command, hostile-input and
// expiry tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker.hpp"
#include "command_text.hpp"
#include "host_recorder.hpp"
#include "mqtt_tap.hpp"
#include "senhub_peer.hpp"
#include "test_env.hpp"

namespace road {

using namespace std::chrono_literals;

inline constexpr const char *kConfig = sntest::kDriverConfig;

using sntest::kCapabilityRequest;
using sntest::kReconnectRequest;

inline std::string Topic(const std::string &dev, const std::string &kind) {
    return "/vormex/admin/" + dev + "/" + kind;
}

// The session subscribes after the callback is registered: probe with a
// heartbeat of an unknown device until its reconnect request comes back. The
// tap keeps the answers to earlier probes: a test that asks again (after a
// restart of the driver) names a device it has not probed yet.
inline bool DriverListening(sntest::MqttTap &tap, const std::string &probe = "0000feedfeedfeed") {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        tap.Publish(Topic(probe, "notify"), "{\"hb\":{\"devID\":\"" + probe + "\"}}");
        if (!tap.WaitOnTopic(Topic(probe, "agentcallbackreq"), 1, 300ms).empty()) {
            return true;
        }
    }
    return false;
}

inline senhub::HubOptions Hub(const std::string &mac, const std::string &hostName = "") {
    senhub::HubOptions o;
    o.mac = mac;
    o.hostName = hostName.empty() ? "hub-" + mac.substr(10) : hostName;
    return o;
}

// Whether an interface report lists the device ID in its hub list.
inline bool Lists(const sntest::RecordedEvent &e, const std::string &key) {
    for (const auto &item : e.items) {
        const auto at = item.data.find("\"SenHubList\"");
        if (at == std::string::npos) {
            continue;
        }
        const auto sv = item.data.find("\"sv\":\"", at);
        const auto end = item.data.find('"', sv + 6);
        const std::string list = "," + item.data.substr(sv + 6, end - sv - 6) + ",";
        return list.find("," + key + ",") != std::string::npos;
    }
    return false;
}

// Index of the first event at or after `from` that satisfies pred, or -1.
template <typename Pred>
int IndexOf(const std::vector<sntest::RecordedEvent> &events, std::size_t from, Pred pred) {
    for (std::size_t i = from; i < events.size(); ++i) {
        if (pred(events[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { StartWith(kConfig); }
    void TearDown() override { lib.Uninitialize(nullptr); }

    // The broker, then the driver with this configuration file, listening.
    void StartWith(const std::string &config) {
        sntest::WriteSubscriberConfig(config);
        broker.Start();
        host.Start();
        ASSERT_EQ(host.Capability(&infId), SN_OK);
        ASSERT_TRUE(tap.Connect());
        ASSERT_TRUE(DriverListening(tap));
    }

    // A hub that joins, describes itself and reports data reaches the host with all its events.
    void ExpectHubWorks(const std::string &mac) {
        SCOPED_TRACE("normal hub " + mac);
        senhub::DevicePeer peer(Hub(mac));
        ASSERT_TRUE(peer.Connect());
        ASSERT_TRUE(peer.JoinAndDescribe(10s));
        EXPECT_TRUE(host.WaitForEvent(SN_SenHub_Register, peer.HubKey(), 10s).has_value());
        EXPECT_TRUE(host.WaitForEvent(SN_SenHub_SendInfoSpec, peer.HubKey(), 10s).has_value());
        peer.SendData(20.5, 40);
        EXPECT_TRUE(host.WaitForEvent(SN_SenHub_AutoReportData, peer.HubKey(), 10s).has_value());
    }

    // A device that has joined and described itself (the host has its 2001)
    // and answers set commands as its options say.
    std::unique_ptr<senhub::DevicePeer> JoinHub(const senhub::HubOptions &options) {
        auto peer = std::make_unique<senhub::DevicePeer>(options);
        EXPECT_TRUE(peer->Connect());
        EXPECT_TRUE(peer->JoinAndDescribe(10s));
        EXPECT_TRUE(host.WaitForEvent(SN_SenHub_SendInfoSpec, peer->HubKey(), 10s).has_value());
        return peer;
    }
    std::unique_ptr<senhub::DevicePeer> JoinHub(const std::string &mac, bool reply = true) {
        senhub::HubOptions options = Hub(mac);
        options.reply = reply;
        return JoinHub(options);
    }

    sntest::Broker broker;
    sntest::HostLibrary lib;
    sntest::HostRecorder host{lib};
    sntest::MqttTap tap{"/vormex/#"};
    std::string infId;
};

// DriverTest with the process's standard output captured for the whole test,
// for tests that count the driver's printed lines; shown on failure.
class CapturedDriverTest : public DriverTest {
protected:
    void SetUp() override {
        out_.emplace();
        DriverTest::SetUp();
    }
    void TearDown() override {
        DriverTest::TearDown();
        const std::string text = out_->Text();
        out_.reset();
        if (HasFailure()) {
            std::cerr << text;
        }
    }
    int Count(const std::string &what) {
        const std::string text = out_->Text();
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    std::optional<sntest::StdoutCapture> out_;
};

} // namespace road
