// Hub sets that reach a device: a real broker, an MQTT client of the test's
// own shown to the driver, and a device-side tap that answers each command the way
// message processing records a hub's reply. The registry is built by hand.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "MqttHal_driver.h"
#include "broker.hpp"
#include "command_text.hpp"
#include "dataproc_fixture.hpp"
#include "mqtt_tap.hpp"
#include "shown_client.hpp"
#include "vozUzozOra_Status.h"

namespace {

using namespace std::chrono_literals;
using sntest::HandRegistry;
using sntest::kInterfaceId;
using sntest::Recorder;
using sntest::Request;
using sntest::SessionIdOf;

const char kHub[] = "00170a1b2c3d4e5f";
const char kHubTopic[] = "/vormex/admin/00170a1b2c3d4e5f/agentcallbackreq";

class HubSet : public ::testing::Test {
protected:
    void SetUp() override {
        broker_.Start();
        ASSERT_NO_FATAL_FAILURE(client_.Start());
        tap_.onMessage = [this](const sntest::TapMessage &m) {
            int status = 200;
            std::function<void()> before;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!statuses_.empty()) {
                    status = statuses_.front();
                    statuses_.pop_front();
                }
                before = beforeReply_;
            }
            if (before) {
                before();
            }
            mqtthal::RecordReply(SessionIdOf(m.payload), status);
        };
        ASSERT_TRUE(tap_.Connect());
        reg_.Add(kInterfaceId);
        reg_.Add(kHub, "hub1");
    }
    // The device's answers to the next commands, in order (200 once they run out).
    void Answer(std::initializer_list<int> statuses) {
        std::lock_guard<std::mutex> lock(mutex_);
        statuses_.assign(statuses);
    }
    // Runs on the device side before each reply is recorded.
    void BeforeReply(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        beforeReply_ = std::move(fn);
    }
    static std::string HostName() {
        sn::RegistryLock lock;
        const senhub_info_t *hub = MqttHal_GetMoteInfoByMac(kHub);
        return hub != nullptr ? hub->hostName : "<gone>";
    }
    static SN_CODE Set(Request &req) {
        testing::internal::CaptureStdout();
        const SN_CODE rc = SN_SetData(SN_SenHub_Set, &req.inRec, &req.outRec);
        testing::internal::GetCapturedStdout();
        return rc;
    }

    sntest::Broker broker_;
    sntest::ShownClient client_;
    sntest::MqttTap tap_{"/vormex/admin/+/agentcallbackreq"};
    HandRegistry reg_;
    std::mutex mutex_;
    std::deque<int> statuses_;
    std::function<void()> beforeReply_;
};

TEST_F(HubSet, ConfirmedRenameUpdatesTheRegistry) {
    Request req(kHub, {{"Info", R"({"n":"Name","sv":"Lab-2"})"}});
    testing::internal::CaptureStdout();
    ASSERT_EQ(SN_SetData(SN_SenHub_Set, &req.inRec, &req.outRec), SN_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "1. input->psData = {\"n\":\"Name\",\"sv\":\"Lab-2\"}\n"
              "2. output->psData = {\"n\":\"Name\",\"sv\":\"Lab-2\"}\n");
    EXPECT_EQ(req.Reply(0), R"({"n":"Name","sv":"Lab-2"})");
    EXPECT_EQ(HostName(), "Lab-2");
    const auto sent = tap_.WaitOnTopic(kHubTopic, 1, 5s);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].payload.find(R"("devName":"Lab-2")"), std::string::npos) << sent[0].payload;

    Request get(kHub, {{"Info", R"({"n":"Name"})"}});
    testing::internal::CaptureStdout();
    ASSERT_EQ(SN_GetData(SN_SenHub_Get, &get.inRec, &get.outRec), SN_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(get.Reply(0), R"({"n":"Name", "sv":"Lab-2"})");
}

// Each item's value goes out as read; the host's answer carries the number read from it.
TEST_F(HubSet, ValuesAsSentAndAnswered) {
    struct Case {
        const char *type, *text, *command, *reply;
        const char *hostName; // after a rename, else nullptr
    };
    const Case cases[] = {
        {"SenData", R"({"n":"Temp","v":25})", R"("v":25,"n":"SenHub/SenData/Temp")",
         R"({"n":"Temp","bv":25})", nullptr},
        // A number goes out as written, whatever the blanks around it.
        {"SenData", R"({"n":"Temperature", "v": 27})", R"("v":27,"n":"SenHub/SenData/Temperature")",
         R"({"n":"Temperature","bv":27})", nullptr},
        {"SenData", R"({"n":"Temp","v":-0.50})", R"("v":-0.50,"n":"SenHub/SenData/Temp")",
         R"({"n":"Temp","bv":0})", nullptr},
        // A string value is decoded; one that is no number goes out as a JSON string and is answered as 0.
        {"SenData", R"({"n":"Mode","sv":"auto"})", R"("v":"auto","n":"SenHub/SenData/Mode")",
         R"({"n":"Mode","bv":0})", nullptr},
        {"SenData", R"({"n":"Mode","sv":"12"})", R"("v":12,"n":"SenHub/SenData/Mode")",
         R"({"n":"Mode","bv":12})", nullptr},
        {"Action", R"({"n":"AutoReport","bv":true})", R"("bv":true,"n":"SenHub/Action/AutoReport")",
         R"({"n":"AutoReport","bv":0})", nullptr},
        {"Info", R"({"n":"reset","bv":1})", R"("bv":1,"n":"SenHub/Info/reset")", R"({"n":"reset","bv":1})",
         nullptr},
        {"Action", R"({"n":"AutoReport","bv":"0"})", R"("bv":0,"n":"SenHub/Action/AutoReport")",
         R"({"n":"AutoReport","bv":0})", nullptr},
        // A new name is decoded once and escaped once, in the command and in the answer.
        {"Info", R"({"n":"Name","sv":"a\\b"})", R"("devName":"a\\b")", R"({"n":"Name","sv":"a\\b"})", "a\\b"},
        {"Info", R"({"n":"Name","sv":"say \"hi\""})", R"("devName":"say \"hi\"")",
         R"({"n":"Name","sv":"say \"hi\""})", "say \"hi\""},
        {"Info", R"({"n":"Name","sv":"caf\u00e9"})", "\"devName\":\"caf\xc3\xa9\"",
         "{\"n\":\"Name\",\"sv\":\"caf\xc3\xa9\"}", "caf\xc3\xa9"},
    };
    for (const Case &c : cases) {
        tap_.Clear();
        Request req(kHub, {{c.type, c.text}});
        ASSERT_EQ(Set(req), SN_OK) << c.text;
        EXPECT_EQ(req.Reply(0), c.reply) << c.text;
        const auto sent = tap_.WaitOnTopic(kHubTopic, 1, 5s);
        ASSERT_EQ(sent.size(), 1u) << c.text;
        EXPECT_NE(sent[0].payload.find(c.command), std::string::npos) << sent[0].payload;
        if (c.hostName != nullptr) {
            EXPECT_EQ(HostName(), c.hostName) << c.text;
        }
    }
}

// A decoded value holding quotes, backslashes, control characters or JSON
// punctuation is escaped again, exactly once, as the command's string: it can
// neither break the command nor add members to it.
TEST_F(HubSet, DecodedValuesGoOutEscapedOnce) {
    struct Case {
        const char *text, *command, *reply; // the host's answer carries the number the value starts with
    };
    const Case cases[] = {
        {R"({"n":"Mode","sv":"a\"b"})", R"({"v":"a\"b","n":"SenHub/SenData/Mode"})",
         R"({"n":"Mode","bv":0})"},
        {R"({"n":"Mode","sv":"a\\b"})", R"({"v":"a\\b","n":"SenHub/SenData/Mode"})",
         R"({"n":"Mode","bv":0})"},
        {R"({"n":"Mode","sv":"1\n"})", R"({"v":"1\n","n":"SenHub/SenData/Mode"})", R"({"n":"Mode","bv":1})"},
        {R"({"n":"Mode","sv":"\u0007"})", R"({"v":"\u0007","n":"SenHub/SenData/Mode"})",
         R"({"n":"Mode","bv":0})"},
        {R"({"n":"Mode","sv":"1\u002c\u0022x\u0022:2"})", R"({"v":"1,\"x\":2","n":"SenHub/SenData/Mode"})",
         R"({"n":"Mode","bv":1})"},
    };
    for (const Case &c : cases) {
        tap_.Clear();
        Request req(kHub, {{"SenData", c.text}});
        ASSERT_EQ(Set(req), SN_OK) << c.text;
        EXPECT_EQ(req.Reply(0), c.reply) << c.text;
        const auto sent = tap_.WaitOnTopic(kHubTopic, 1, 5s);
        ASSERT_EQ(sent.size(), 1u) << c.text;
        EXPECT_NE(sent[0].payload.find(c.command), std::string::npos) << sent[0].payload;
    }
}

// A refusal by the device fails the set at that item: earlier items stay
// done and answered, later ones are never sent.
TEST_F(HubSet, StopsAtTheItemTheDeviceRefuses) {
    Answer({200, 500});
    Request req(kHub, {{"SenData", R"({"n":"Temp","v":1})"},
                       {"Info", R"({"n":"Name","sv":"refused"})"},
                       {"SenData", R"({"n":"Temp","v":3})"}});
    req.SetBuffer(1, 64, "keep");
    req.SetBuffer(2, 64, "keep");
    EXPECT_EQ(Set(req), SN_ER_FAILED);
    EXPECT_EQ(req.Reply(0), R"({"n":"Temp","bv":1})");
    EXPECT_EQ(req.Reply(1), "keep");
    EXPECT_EQ(req.Reply(2), "keep");
    EXPECT_EQ(HostName(), "hub1");
    // A marker shows that nothing further was sent after the refused command.
    ASSERT_EQ(SendRequestToTarnwick("marker", "end"), 0);
    ASSERT_TRUE(tap_.WaitFor([](const auto &ms) { return !ms.empty() && ms.back().payload == "end"; }, 5s));
    EXPECT_EQ(tap_.Messages().size(), 3u);
}

// The hub vanishes while its rename is pending: the set is still confirmed and
// nothing is written into the freed record.
TEST_F(HubSet, HubGoneBeforeTheReply) {
    BeforeReply([] {
        sn::RegistryLock lock;
        senhub_info_t *hub = MqttHal_GetMoteInfoByMac(kHub);
        ASSERT_NE(hub, nullptr);
        senhub_list_t *removed = nullptr;
        g_SensorHubList = senhub_list_remove(g_SensorHubList, hub->id, &removed);
        mqtthal::FreeRecord(reinterpret_cast<senhub_info_t *>(removed));
    });
    Request req(kHub, {{"Info", R"({"n":"Name","sv":"late"})"}});
    EXPECT_EQ(Set(req), SN_OK);
    EXPECT_EQ(req.Reply(0), R"({"n":"Name","sv":"late"})");
    EXPECT_EQ(HostName(), "<gone>");
}

// From inside the callback a hub set fails at once and sends nothing; the
// same set from a host thread is confirmed.
TEST_F(HubSet, FromInsideTheCallbackFailsAtOnce) {
    Recorder recorder;
    SN_CODE inside = SN_OK;
    double seconds = -1;
    recorder.onReport = [&](const sntest::Report &) {
        Request req(kHub, {{"SenData", R"({"n":"Temp","v":1})"}});
        const auto start = std::chrono::steady_clock::now();
        inside = SN_SetData(SN_SenHub_Set, &req.inRec, &req.outRec);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    SN_SetUpdateDataCbf(&Recorder::Callback);
    {
        sn::RegistryLock lock;
        SensorHub_DisConn(MqttHal_GetMoteInfoByMac(kHub));
    }
    SN_SetUpdateDataCbf(nullptr);
    EXPECT_EQ(inside, SN_ER_FAILED);
    EXPECT_LT(seconds, 2.0);

    Request req(kHub, {{"SenData", R"({"n":"Temp","v":2})"}});
    EXPECT_EQ(Set(req), SN_OK);
    const auto sent = tap_.WaitOnTopic(kHubTopic, 1, 5s);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].payload.find(R"("v":2,)"), std::string::npos) << "the set from the callback was sent";
}

// A set while the driver has no client (its connection just lost, or no
// session): nothing is published, and the set's outcome says so.
TEST_F(HubSet, WithoutAClientNothingIsSent) {
    mqtthal::DriverContext::Get().ShowClient(nullptr);
    Request req(kHub, {{"SenData", R"({"n":"Temp","v":1})"}});
    EXPECT_EQ(Set(req), SN_ER_FAILED);
    char text[256];
    ASSERT_GT(vozUzozOra_LastSetResult(text, sizeof text), 0);
    EXPECT_NE(std::string(text).find(
                  R"({"hub":"00170a1b2c3d4e5f","item":"SenData/Temp","outcome":"not_sent","ms":)"),
              std::string::npos)
        << text;
}

} // namespace
