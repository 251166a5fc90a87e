// The queue's bound in bytes through the loaded driver and a real broker: the
// host's callback blocks, so nothing is processed, while one device floods
// heartbeats and another a kind the driver does not handle. The driver's
// memory stays near the bound, the status call counts what the full queue
// dropped by kind, an announcement made during the floods survives them, and
// processing resumes once the callback returns. The status call answers while
// the blocked callback holds the registry lock (driver_status.cpp, HubCount).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "broker.hpp"
#include "command_text.hpp"
#include "host_recorder.hpp"
#include "mqtt_tap.hpp"
#include "senhub_peer.hpp"
#include "test_env.hpp"
#include "test_wait.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUEUE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUEUE_TEST_SANITIZED 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using sntest::Eventually;

constexpr long kBound = 256 * 1024;  // --max-queued-bytes
constexpr std::size_t kPad = 4096;   // bytes of every flood message's payload
constexpr int kFloodMessages = 5000; // per flooding device: 20 MB each
constexpr int kFloodBatch = 100;     // published, then waited for
#ifdef QUEUE_TEST_SANITIZED
// The sanitizers hold freed memory back for a while (ASan's quarantine):
// resident memory says nothing about what the driver keeps.
constexpr bool kResidentMemoryMeaningful = false;
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif

const std::string kConfig = std::string(sntest::kDriverConfig) +
                            "-t /vormex/admin/+/debugdump\n" // a kind the driver does not handle
                            "--log-level quiet\n"
                            "--max-queued-bytes " +
                            std::to_string(kBound) + "\n";

std::string Topic(const std::string &dev, const std::string &kind) {
    return "/vormex/admin/" + dev + "/" + kind;
}

senhub::HubOptions Hub(const std::string &mac) {
    senhub::HubOptions o;
    o.mac = mac;
    o.hostName = "hub-" + mac.substr(8);
    o.keepHistory = false;
    return o;
}

class QueueBoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Data reports of the first hub block while asked to: the processing thread then waits in the
        // callback.
        host.onEvent = [this](const sntest::RecordedEvent &e) {
            if (e.id != SN_SenHub_AutoReportData || !blockData_.load()) {
                return;
            }
            std::unique_lock lock(mutex_);
            blocked_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, 120s, [this] { return released_; });
        };
        sntest::WriteSubscriberConfig(kConfig);
        broker.Start();
        host.Start();
        ASSERT_EQ(host.Capability(), SN_OK);
        ASSERT_TRUE(tap.Connect());
        ASSERT_TRUE(DriverListening());
    }
    void TearDown() override {
        Release();
        lib.Uninitialize(nullptr);
    }

    // Heartbeats of a device the driver does not know, until its reconnect request comes back.
    bool DriverListening() {
        const std::string probe = "0000feedfeedfeed";
        return Eventually(
            [&] {
                tap.Publish(Topic(probe, "notify"), "{\"hb\":{\"devID\":\"" + probe + "\"}}");
                return !tap.WaitOnTopic(Topic(probe, "agentcallbackreq"), 1, 300ms).empty();
            },
            15s);
    }

    void BlockData() { blockData_ = true; }
    bool WaitUntilBlocked() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return blocked_; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        blockData_ = false;
        changed_.notify_all();
    }

    std::string Status() { return lib.Status(); }
    // The number after "key": within the object "in" of the status text (the whole text for ""); -1 when
    // absent.
    long long Number(const std::string &in, const std::string &key) {
        const std::string text = Status();
        std::size_t from = 0;
        if (!in.empty()) {
            from = text.find("\"" + in + "\":{");
            if (from == std::string::npos) {
                return -1;
            }
        }
        const auto at = text.find("\"" + key + "\":", from);
        return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size() + 3);
    }
    long long QueueDropped(const std::string &kind) { return Number("queue_dropped_by_kind", kind); }
    long long Waiting() { return Number("queue", "waiting"); }

    sntest::Broker broker;
    sntest::HostLibrary lib;
    sntest::HostRecorder host{lib};
    // Only the driver's requests: a tap on the floods would hold them all in this process.
    sntest::MqttTap tap{"/vormex/admin/+/agentcallbackreq"};

private:
    std::atomic<bool> blockData_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool blocked_ = false;
    bool released_ = false;
};

TEST_F(QueueBoundTest, FloodsOfHeartbeatsAndUnknownKindsStayWithinTheBound) {
    senhub::DevicePeer hub(Hub("0a1b2c3d4e01"));
    ASSERT_TRUE(hub.Connect());
    ASSERT_TRUE(hub.JoinAndDescribe(10s));
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_Register, hub.HubKey(), 10s).has_value());

    BlockData();
    hub.SendData(21.0, 40);
    ASSERT_TRUE(WaitUntilBlocked());
    const long residentBefore = sntest::ResidentKb();

    senhub::DevicePeer beats(Hub("0a1b2c3d4e02"));    // floods heartbeats
    senhub::DevicePeer dumps(Hub("0a1b2c3d4e03"));    // floods a kind the driver does not handle
    senhub::DevicePeer newcomer(Hub("0a1b2c3d4e04")); // announces itself during the floods
    ASSERT_TRUE(beats.Connect());
    ASSERT_TRUE(dumps.Connect());
    ASSERT_TRUE(newcomer.Connect());
    const std::string pad(kPad, 'x');
    const std::string heartbeat = R"({"hb":{"devID":")" + beats.HubKey() + R"("},"pad":")" + pad + "\"}";
    const std::string dump = R"({"dump":")" + pad + "\"}";
    const std::size_t beatsBefore = beats.Published();
    const std::size_t dumpsBefore = dumps.Published();
    for (int sent = 0; sent < kFloodMessages; sent += kFloodBatch) {
        for (int i = 0; i < kFloodBatch; ++i) {
            beats.Publish(Topic(beats.GatewayId(), "notify"), heartbeat);
            dumps.Publish(Topic(dumps.GatewayId(), "debugdump"), dump);
        }
        if (sent == kFloodMessages / 2) {
            newcomer.AnnounceGateway();
        }
        // Written to the socket before the next batch: the devices' own queues stay short.
        ASSERT_TRUE(beats.WaitPublished(beatsBefore + sent + kFloodBatch, 10s));
        ASSERT_TRUE(dumps.WaitPublished(dumpsBefore + sent + kFloodBatch, 10s));
    }
    // Every flood message the driver received is queued or dropped: nothing is processed.
    ASSERT_TRUE(Eventually(
        [&] { return QueueDropped("notify") + QueueDropped("other") + Waiting() >= 2 * kFloodMessages; },
        20s))
        << Status();
    const long residentAfter = sntest::ResidentKb();
    std::printf("FIGURE queue_flood: rss_kb_before=%ld rss_kb_after=%ld flooded_kb=%ld bound_kb=%ld\n",
                residentBefore, residentAfter, 2L * kFloodMessages * static_cast<long>(kPad) / 1024,
                kBound / 1024);

    const std::string status = Status();
    EXPECT_GT(QueueDropped("notify"), 0) << status;
    EXPECT_GT(QueueDropped("other"), 0) << status;
    EXPECT_EQ(QueueDropped("agentinfoack"), 0) << status; // the newcomer's announcement is queued
    EXPECT_EQ(QueueDropped("deviceinfo"), 0) << status;
    EXPECT_EQ(Number("queue", "dropped"), 0) << status; // data messages dropped: none
    EXPECT_LE(Waiting(), kBound / static_cast<long>(kPad)) << status;
    EXPECT_GE(Waiting(), kBound / static_cast<long>(kPad) / 2) << status;
    if (kResidentMemoryMeaningful) {
        // Without the bound the queue would hold all 40 MB of the floods.
        EXPECT_LT(residentAfter - residentBefore, 12 * 1024) << "resident memory grew with the floods";
    }

    Release();
    // Processing resumes: the queue drains, the newcomer gets its capability request, and the first hub's
    // data reach the host again.
    EXPECT_TRUE(Eventually([&] { return Waiting() == 0; }, 20s)) << Status();
    EXPECT_FALSE(tap.WaitOnTopic(Topic(newcomer.GatewayId(), "agentcallbackreq"), 1, 10s).empty());
    EXPECT_GT(Number("messages", "other"), 0) << Status();
    host.Clear();
    hub.SendData(22.0, 41);
    EXPECT_TRUE(host.WaitForEvent(SN_SenHub_AutoReportData, hub.HubKey(), 10s).has_value());
}

} // namespace
