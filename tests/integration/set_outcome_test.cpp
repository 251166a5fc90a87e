// Why a hub set failed, as a host learns it from vozUzozOra_LastSetResult:
// each outcome produced by what a real device, the broker or the host does,
// through the loaded driver and a real broker.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "road_fixture.hpp"
#include "test_wait.hpp"
#include "vozUzozOra_Status.h"

namespace {

using namespace road;

class SetOutcomeTest : public DriverTest {
protected:
    // The handler is set before the driver starts and stays: a set from
    // inside the callback is switched on with a flag.
    void SetUp() override {
        host.onEvent = [this](const sntest::RecordedEvent &e) {
            if (e.id == SN_SenHub_AutoReportData && setInCallback.exchange(false)) {
                host.Set(SN_SenHub_Set, e.uid, "SenData", "Temperature", "1");
                inCallback.set_value(WithoutTime(LastSetResult()));
            }
        };
        DriverTest::SetUp();
    }

    // The calling thread's last set outcome, as a host reads it.
    std::string LastSetResult() { return CallText("vozUzozOra_LastSetResult"); }

    std::string CallText(const char *name) {
        const auto call = reinterpret_cast<int (*)(char *, int)>(lib.Symbol(name));
        if (call == nullptr) {
            return "<no call>";
        }
        const int len = call(nullptr, 0);
        std::string text(static_cast<std::size_t>(len > 0 ? len : 0) + 1, '\0');
        EXPECT_EQ(call(text.data(), len + 1), len);
        text.resize(static_cast<std::size_t>(len > 0 ? len : 0));
        return text;
    }

    // The outcome's members, the time left out (it varies).
    static std::string WithoutTime(const std::string &text) {
        const std::size_t at = text.rfind(R"(,"ms":)");
        return at == std::string::npos ? text : text.substr(0, at) + "}";
    }

    std::atomic<bool> setInCallback{false};
    std::promise<std::string> inCallback;
};

TEST_F(SetOutcomeTest, EachOutcomeFromWhatTheDeviceOrTheHostDid) {
    EXPECT_EQ(LastSetResult(), R"({"outcome":"none"})");
    auto answering = JoinHub("0a1b2c3d4e01");
    senhub::HubOptions refusing = Hub("0a1b2c3d4e02");
    refusing.replyStatus = 500;
    auto refuser = JoinHub(refusing);
    auto silent = JoinHub("0a1b2c3d4e03", false);

    struct Case {
        const char *what;
        std::string hub, type, name, value;
        std::string itemText; // the item text whole, in place of name and value, when not empty
        SN_CODE code;
        std::string expected;
    };
    const std::string ok = answering->HubKey(), no = refuser->HubKey(), mute = silent->HubKey();
    const Case cases[] = {
        {"device answers 200", ok, "SenData", "Temperature", "25", "", SN_OK,
         R"({"hub":")" + ok + R"(","item":"SenData/Temperature","outcome":"confirmed","status_code":200})"},
        {"device answers 500", no, "Info", "Name", "kitchen", "", SN_ER_FAILED,
         R"({"hub":")" + no + R"(","item":"Info/Name","outcome":"refused","status_code":500})"},
        {"device never answers", mute, "Action", "AutoReport", "1", "", SN_ER_FAILED,
         R"({"hub":")" + mute + R"(","item":"Action/AutoReport","outcome":"timed_out"})"},
        {"no such hub", "00170a1b2c3d4eff", "SenData", "Temperature", "25", "", SN_ER_FAILED,
         R"({"hub":"00170a1b2c3d4eff","item":"SenData","outcome":"not_registered"})"},
        {"a type hubs do not take", ok, "Net", "Health", "1", "", SN_ER_FAILED,
         R"({"hub":")" + ok + R"(","item":"Net","outcome":"invalid"})"},
        {"an Info name hubs do not take", ok, "Info", "sw", "2", "", SN_ER_FAILED,
         R"({"hub":")" + ok + R"(","item":"Info/sw","outcome":"invalid"})"},
        // A null, an object or an array is refused as a missing value is:
        // nothing goes to the device (counted below).
        {"a value that is an array", ok, "SenData", "", "", R"({"n":"Temperature","v":[1]})", SN_ER_FAILED,
         R"({"hub":")" + ok + R"(","item":"SenData/Temperature","outcome":"invalid"})"},
        {"a value that is null", ok, "Action", "", "", R"({"n":"AutoReport","bv":null})", SN_ER_FAILED,
         R"({"hub":")" + ok + R"(","item":"Action/AutoReport","outcome":"invalid"})"},
        {"a value that is an object", ok, "Info", "", "", R"({"n":"Name","sv":{"a":1}})", SN_ER_FAILED,
         R"({"hub":")" + ok + R"(","item":"Info/Name","outcome":"invalid"})"},
        {"a reset value that is an empty array", ok, "Info", "", "", R"({"n":"reset","bv":[]})", SN_ER_FAILED,
         R"({"hub":")" + ok + R"(","item":"Info/reset","outcome":"invalid"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const SN_CODE code = c.itemText.empty()
                                 ? host.Set(SN_SenHub_Set, c.hub, c.type, c.name, c.value)
                                 : host.Request(true, SN_SenHub_Set, c.hub, c.type, c.itemText);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(WithoutTime(LastSetResult()), c.expected);
    }
    // Each thread has its own: another thread's set leaves this one's as it was.
    std::thread([&] { EXPECT_EQ(host.Set(SN_SenHub_Set, ok, "SenData", "Temperature", "1"), SN_OK); }).join();
    EXPECT_EQ(WithoutTime(LastSetResult()), cases[std::size(cases) - 1].expected);
    // Only the sets that reached a device sent a command: the confirmed one and
    // the other thread's to the answering hub (its reply came after every
    // earlier command to it), one to each of the others.
    EXPECT_EQ(answering->Commands().size(), 2u);
    EXPECT_EQ(refuser->Commands().size(), 1u);
    EXPECT_EQ(silent->Commands().size(), 1u);
}

TEST_F(SetOutcomeTest, SetInsideTheCallbackIsRefused) {
    auto hub = JoinHub("0a1b2c3d4e01");
    setInCallback = true;
    hub->SendData(20.5, 40);
    auto result = inCallback.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), R"({"hub":")" + hub->HubKey() + R"(","item":"SenData","outcome":"in_callback"})");
}

TEST_F(SetOutcomeTest, StopDuringTheWait) {
    auto silent = JoinHub("0a1b2c3d4e03", false);
    const std::string mute = silent->HubKey();
    auto waiting = std::async(std::launch::async, [&] {
        const SN_CODE code = host.Set(SN_SenHub_Set, mute, "SenData", "Temperature", "1");
        return std::make_pair(code, WithoutTime(LastSetResult()));
    });
    std::this_thread::sleep_for(500ms); // the command is out and waits
    lib.Uninitialize(nullptr);
    const auto [code, text] = waiting.get();
    EXPECT_EQ(code, SN_ER_FAILED);
    EXPECT_EQ(text, R"({"hub":")" + mute + R"(","item":"SenData/Temperature","outcome":"stopped"})");
}

// With the broker gone the registered hubs stay registered while the driver
// reconnects, and a set reaches no broker. The broker is killed: one stopped
// in order may publish the hub's will first, which takes the hub out.
TEST_F(SetOutcomeTest, WithoutTheBrokerNothingIsSent) {
    auto answering = JoinHub("0a1b2c3d4e01");
    broker.Kill();
    ASSERT_TRUE(sntest::Eventually(
        [&] { return lib.Status().find(R"("state":"reconnecting")") != std::string::npos; }, 10s));
    EXPECT_EQ(host.Set(SN_SenHub_Set, answering->HubKey(), "SenData", "Temperature", "1"), SN_ER_FAILED);
    EXPECT_EQ(WithoutTime(LastSetResult()), R"({"hub":")" + answering->HubKey() +
                                                R"(","item":"SenData/Temperature","outcome":"not_sent"})");
    EXPECT_NE(lib.Status().find(R"("hubs":1,)"), std::string::npos);
}

} // namespace
