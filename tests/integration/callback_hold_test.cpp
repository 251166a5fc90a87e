// A host whose callback is slow: while a driver thread is inside it, other
// host threads still get a hub's items and have their sets looked up and
// sent, through the loaded driver and a real broker, and what they read is
// what the report in progress announces, or newer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <tuple>

#include "road_fixture.hpp"

namespace {

using namespace road;

class CallbackHoldTest : public DriverTest {
protected:
    // The handler is set before the driver starts and stays; the hold is
    // armed for one report of one hub.
    void SetUp() override {
        host.onEvent = [this](const sntest::RecordedEvent &e) {
            // The report and hub are read only once armed: Arm writes them before.
            if (!armed_.load() || e.id != holdEvent_ || e.uid != holdHub_ || !armed_.exchange(false)) {
                return;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            started_ = true;
            changed_.notify_all();
            // A slow host: 5 s, unless the test has what it needs before.
            changed_.wait_for(lock, 5s, [this] { return released_; });
            ended_ = true;
        };
        DriverTest::SetUp();
    }
    void TearDown() override {
        Release();
        DriverTest::TearDown();
    }

    void Arm(int event, const std::string &hub) {
        holdEvent_ = event;
        holdHub_ = hub;
        armed_ = true;
    }
    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 15s, [this] { return started_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    std::string LastSetOutcome() {
        const auto call = reinterpret_cast<int (*)(char *, int)>(lib.Symbol("vozUzozOra_LastSetResult"));
        char text[256] = {};
        return call != nullptr && call(text, sizeof text) < static_cast<int>(sizeof text) ? text : "<none>";
    }

    std::atomic<bool> armed_{false};
    int holdEvent_ = 0;
    std::string holdHub_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool released_ = false;
    // Set by the callback after its sleep, read by host threads without the lock.
    std::atomic<bool> ended_{false};
};

// The processing thread holds the hub's registration (2000) in the host's
// callback. Meanwhile another host thread gets the hub's name, which is the
// one that very report carries, and sets: an item no hub takes and a hub that
// is not registered are refused, and a sensor value goes to the device and is
// confirmed. Every call returns while the callback still sleeps; the hub's
// reports then follow in order.
TEST_F(CallbackHoldTest, GetsAndSetsDoNotWaitForTheCallback) {
    senhub::DevicePeer peer(Hub("0a1b2c3d4e11", "kitchen-hub"));
    ASSERT_TRUE(peer.Connect());
    const std::string key = peer.HubKey();
    Arm(SN_SenHub_Register, key);
    ASSERT_TRUE(peer.JoinAndDescribe(10s));
    ASSERT_TRUE(WaitUntilHeld());
    const auto registration = host.WaitForEvent(SN_SenHub_Register, key, 1s);
    ASSERT_TRUE(registration.has_value());
    ASSERT_EQ(registration->hostName, "kitchen-hub");

    // A host thread other than the test's own: the calls, and whether the
    // callback had ended when each of them returned.
    struct Call {
        const char *what;
        std::function<SN_CODE(std::string *)> run;
        SN_CODE code;
        std::string expected; // the get's reply, or the set's outcome (without its time)
    };
    const std::string hub = R"({"hub":")" + key + R"(",)";
    const Call calls[] = {
        {"get of the name the report in progress carries",
         [&](std::string *out) { return host.Get(SN_SenHub_Get, key, "Info", "Name", out); }, SN_OK,
         R"({"n":"Name", "sv":"kitchen-hub"})"},
        {"set of an item no hub takes",
         [&](std::string *out) {
             const SN_CODE rc = host.Set(SN_SenHub_Set, key, "Info", "sw", "2");
             *out = LastSetOutcome();
             return rc;
         },
         SN_ER_FAILED, hub + R"("item":"Info/sw","outcome":"invalid")"},
        {"set of a hub that is not registered",
         [&](std::string *out) {
             const SN_CODE rc = host.Set(SN_SenHub_Set, "00170a1b2c3d4eff", "SenData", "Temperature", "1");
             *out = LastSetOutcome();
             return rc;
         },
         SN_ER_FAILED, R"({"hub":"00170a1b2c3d4eff","item":"SenData","outcome":"not_registered")"},
        {"set of a sensor value, confirmed by the device",
         [&](std::string *out) {
             const SN_CODE rc = host.Set(SN_SenHub_Set, key, "SenData", "Temperature", "25");
             *out = LastSetOutcome();
             return rc;
         },
         SN_OK, hub + R"("item":"SenData/Temperature","outcome":"confirmed","status_code":200)"},
    };
    for (const Call &call : calls) {
        SCOPED_TRACE(call.what);
        auto done = std::async(std::launch::async, [&] {
            std::string out;
            const SN_CODE rc = call.run(&out);
            const bool callbackEnded = ended_.load();
            return std::make_tuple(rc, out, callbackEnded);
        });
        const auto [rc, out, callbackEnded] = done.get();
        EXPECT_FALSE(callbackEnded) << "the call waited for the host's callback";
        EXPECT_EQ(rc, call.code);
        EXPECT_EQ(out.substr(0, call.expected.size()), call.expected) << out;
    }

    Release();
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_SendInfoSpec, key, 10s).has_value());
    const auto events = host.Events();
    const int registered =
        IndexOf(events, 0, [&](const auto &e) { return e.id == SN_SenHub_Register && e.uid == key; });
    const int described =
        IndexOf(events, 0, [&](const auto &e) { return e.id == SN_SenHub_SendInfoSpec && e.uid == key; });
    EXPECT_LT(registered, described);
}

// A hub renamed by the host, then a data report (2002) held in the
// callback: the hub's get answers at once, with the new name.
TEST_F(CallbackHoldTest, GetDuringADataReport) {
    auto peer = JoinHub(Hub("0a1b2c3d4e12", "cellar-hub"));
    ASSERT_EQ(host.Set(SN_SenHub_Set, peer->HubKey(), "Info", "Name", "pantry"), SN_OK);
    Arm(SN_SenHub_AutoReportData, peer->HubKey());
    peer->SendData(20.5, 40);
    ASSERT_TRUE(WaitUntilHeld());
    auto done = std::async(std::launch::async, [&] {
        std::string reply;
        const SN_CODE rc = host.Get(SN_SenHub_Get, peer->HubKey(), "Info", "Name", &reply);
        const bool callbackEnded = ended_.load();
        return std::make_tuple(rc, reply, callbackEnded);
    });
    const auto [rc, reply, callbackEnded] = done.get();
    EXPECT_FALSE(callbackEnded) << "the get waited for the host's callback";
    EXPECT_EQ(rc, SN_OK);
    EXPECT_EQ(reply, R"({"n":"Name", "sv":"pantry"})");
}

} // namespace
