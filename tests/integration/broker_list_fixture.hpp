// A driver with a list of brokers, its printed lines and its status, beside
// brokers and listeners that the tests start: shared by the broker-list tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "broker.hpp"
#include "host_recorder.hpp"
#include "mqtt_tap.hpp"
#include "road_fixture.hpp"
#include "scripted_listener.hpp"
#include "test_env.hpp"
#include "test_wait.hpp"

namespace brokerlist {

using namespace std::chrono_literals;

inline constexpr const char *kTopics = SN_TEST_DRIVER_TOPICS;
inline constexpr const char *kModule = "[MqttHal][MqttHal_Thread] ";

// An address where something listens but no broker answers.
struct Slammer : sntest::ScriptedListener {
    Slammer(const char *address, int port)
        : sntest::ScriptedListener(sntest::ScriptedListener::Behaviour::CloseAtOnce, address, port) {}
};

inline sntest::BrokerOptions OnPort(int port) {
    sntest::BrokerOptions o;
    o.port = port;
    return o;
}

class BrokerList : public ::testing::Test {
protected:
    void TearDown() override {
        lib.Uninitialize(nullptr);
        if (HasFailure()) {
            std::cerr << out_->Text();
        }
    }

    void Start(const std::string &config) {
        sntest::WriteSubscriberConfig(config + kTopics);
        host.Start();
        ASSERT_EQ(host.Capability(&infId_), SN_OK);
    }
    std::string Printed() { return out_->Text(); }
    bool PrintedEventually(const std::string &what, std::chrono::milliseconds timeout) {
        return sntest::Eventually([&] { return Printed().find(what) != std::string::npos; }, timeout);
    }
    int Count(const std::string &what) {
        const std::string text = Printed();
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }
    std::string Status() const { return lib.Status(); }
    // The driver answers a heartbeat of an unknown device on the broker at `port`.
    static bool ListeningOn(int port, const std::string &probe) {
        sntest::MqttTap tap("/vormex/#", port);
        return tap.Connect() && road::DriverListening(tap, probe);
    }

    std::optional<sntest::StdoutCapture> out_{std::in_place};
    sntest::HostLibrary lib;
    sntest::HostRecorder host{lib};
    std::string infId_;
};

} // namespace brokerlist
