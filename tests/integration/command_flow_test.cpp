// Commands and data side by side through the loaded driver and a real broker:
// a reply never waits behind queued data, a silent hub holds up no other
// hub's command, a burst of registrations ends with a report of every hub,
// and each hub's events reach the host in the order it sent them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "road_fixture.hpp"

namespace {

using namespace road;

class CommandFlowTest : public DriverTest {
protected:
    // The host's handler is set before the driver starts: a slow host is
    // switched on and off with a flag, never by replacing the handler.
    void SetUp() override {
        host.onEvent = [this](const sntest::RecordedEvent &e) {
            if (slowHost && e.id == SN_SenHub_AutoReportData) {
                std::this_thread::sleep_for(5ms);
            }
        };
        DriverTest::SetUp();
    }

    SN_CODE SetTemperature(const std::string &hub) {
        return host.Set(SN_SenHub_Set, hub, "SenData", "Temperature", "25");
    }

    static std::size_t DataEvents(const std::vector<sntest::RecordedEvent> &events, const std::string &hub) {
        std::size_t n = 0;
        for (const auto &e : events) {
            n += e.id == SN_SenHub_AutoReportData && e.uid == hub ? 1 : 0;
        }
        return n;
    }
    std::size_t DataEvents(const std::string &hub) { return DataEvents(host.Events(), hub); }

    std::atomic<bool> slowHost{false};
    // Waits until the host has had `count` data reports of the hub.
    bool WaitForData(const std::string &hub, std::size_t count, std::chrono::seconds timeout) {
        return host.WaitFor([&](const auto &events) { return DataEvents(events, hub) >= count; }, timeout);
    }
};

// A slow host (each data report takes 5 ms) with 2,000 data messages queued
// in front of a set command's reply: the reply is taken off the network at
// once, so the set is confirmed while most of the data still waits. Behind
// the data it would have waited 10 s and failed.
TEST_F(CommandFlowTest, ReplyOvertakesQueuedData) {
    auto flooding = JoinHub("0a1b2c3d4e01");
    auto commanded = JoinHub("0a1b2c3d4e02");
    slowHost = true;
    constexpr int kFlood = 2000;
    for (int i = 0; i < kFlood; ++i) {
        flooding->SendData(20.0 + i % 10, i % 100);
    }
    ASSERT_TRUE(WaitForData(flooding->HubKey(), 1, 10s));
    EXPECT_EQ(SetTemperature(commanded->HubKey()), SN_OK);
    EXPECT_LT(DataEvents(flooding->HubKey()), static_cast<std::size_t>(kFlood) / 2)
        << "the set waited for the data in front of its reply";
    // Nothing was lost meanwhile: all the data arrives, in order, after the set.
    slowHost = false;
    EXPECT_TRUE(WaitForData(flooding->HubKey(), kFlood, 60s)) << DataEvents(flooding->HubKey());
}

// Host threads set two hubs at once; one never answers. The other's set is
// confirmed while the silent one still waits out its 3 to 4 s.
TEST_F(CommandFlowTest, SilentHubHoldsUpNoOtherHub) {
    auto silent = JoinHub("0a1b2c3d4e03", false);
    auto answering = JoinHub("0a1b2c3d4e04");
    std::atomic<bool> silentDone{false};
    auto waiting = std::async(std::launch::async, [&] {
        const SN_CODE rc = SetTemperature(silent->HubKey());
        silentDone = true;
        return rc;
    });
    std::this_thread::sleep_for(200ms); // the silent hub's command is out and waiting
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(SetTemperature(answering->HubKey()), SN_OK);
        EXPECT_FALSE(silentDone.load()) << "the answering hub's set " << i << " waited for the silent one";
    }
    EXPECT_EQ(waiting.get(), SN_ER_FAILED);
}

// 40 hubs join at once: every registration is reported as always, and the
// last interface report lists all 40 (reports may be fewer than
// registrations: a report that would be replaced at once waits for the burst).
TEST_F(CommandFlowTest, RegistrationBurstEndsWithAReportOfEveryHub) {
    std::vector<std::unique_ptr<senhub::DevicePeer>> peers;
    for (int i = 0; i < 40; ++i) {
        char mac[13];
        std::snprintf(mac, sizeof mac, "0a1b2c3d%04x", i);
        peers.push_back(std::make_unique<senhub::DevicePeer>(Hub(mac)));
        ASSERT_TRUE(peers.back()->Connect());
    }
    std::vector<std::thread> joins;
    for (auto &peer : peers) {
        joins.emplace_back([&peer] { EXPECT_TRUE(peer->JoinAndDescribe(20s)); });
    }
    for (auto &t : joins) {
        t.join();
    }
    for (auto &peer : peers) {
        EXPECT_TRUE(host.WaitForEvent(SN_SenHub_Register, peer->HubKey(), 10s).has_value()) << peer->HubKey();
    }
    ASSERT_TRUE(host.WaitFor(
        [&](const std::vector<sntest::RecordedEvent> &events) {
            for (auto it = events.rbegin(); it != events.rend(); ++it) {
                if (it->id == SN_Inf_UpdateInterface_Data) {
                    for (auto &peer : peers) {
                        if (!Lists(*it, peer->HubKey())) {
                            return false;
                        }
                    }
                    return true;
                }
            }
            return false;
        },
        10s));
}

// Four hubs stream numbered data at once while a host thread sets them: each
// hub's data reaches the host complete and in the order it was sent.
TEST_F(CommandFlowTest, EachHubsEventsKeepTheirOrder) {
    std::vector<std::unique_ptr<senhub::DevicePeer>> peers;
    for (const char *mac : {"0a1b2c3d4e11", "0a1b2c3d4e12", "0a1b2c3d4e13", "0a1b2c3d4e14"}) {
        peers.push_back(JoinHub(mac));
    }
    constexpr int kPerHub = 300;
    std::vector<std::thread> senders;
    for (auto &peer : peers) {
        senders.emplace_back([&peer] {
            for (int i = 0; i < kPerHub; ++i) {
                peer->SendData(0, i); // the humidity carries the sequence number
            }
        });
    }
    for (auto &peer : peers) {
        EXPECT_EQ(SetTemperature(peer->HubKey()), SN_OK);
    }
    for (auto &t : senders) {
        t.join();
    }
    for (auto &peer : peers) {
        ASSERT_TRUE(WaitForData(peer->HubKey(), kPerHub, 30s))
            << peer->HubKey() << " " << DataEvents(peer->HubKey());
        int expected = 0;
        for (const auto &e : host.Events()) {
            if (e.id != SN_SenHub_AutoReportData || e.uid != peer->HubKey()) {
                continue;
            }
            const std::string want = "{\"n\":\"Humidity\",\"v\":" + std::to_string(expected) + "}";
            bool found = false;
            for (const auto &item : e.items) {
                found = found || item.data.find(want) != std::string::npos;
            }
            EXPECT_TRUE(found) << peer->HubKey() << " expected " << want;
            ++expected;
        }
    }
}

} // namespace
