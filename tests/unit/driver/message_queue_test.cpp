// The queue between the network thread and the processing thread: what a
// full queue gives up, and how a stop ends the processing thread's wait.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "driver_status.h"
#include "message_queue.h"

namespace {

using namespace std::chrono_literals;

bool Push(mqtthal::MessageQueue &queue, const std::string &kind, const std::string &payload) {
    std::string topic = "/vormex/admin/00170a1b2c3d4e01/" + kind;
    std::string body = payload;
    mosquitto_message m{};
    m.topic = topic.data();
    m.payload = body.data();
    m.payloadlen = static_cast<int>(body.size());
    return queue.Push(m);
}

// What the processing thread would take, in order, until the queue runs empty.
std::vector<std::string> Drain(mqtthal::MessageQueue &queue, std::uint64_t generation) {
    std::vector<std::string> taken;
    while (queue.MoreWaiting()) {
        mqtthal::QueuedMessage item;
        EXPECT_TRUE(queue.Pop(generation, item, [] {}));
        taken.push_back(item.payload);
    }
    return taken;
}

TEST(MessageQueue, AFullQueueDropsTheOldestDataOnly) {
    sn::status::Reset();
    mqtthal::MessageQueue queue;
    const std::uint64_t generation = queue.Open(3);
    ASSERT_TRUE(Push(queue, "deviceinfo", "d1"));
    ASSERT_TRUE(Push(queue, "agentinfoack", "a1"));
    ASSERT_TRUE(Push(queue, "deviceinfo", "d2"));
    ASSERT_TRUE(Push(queue, "willmessage", "w1")); // full: d1 makes room
    ASSERT_TRUE(Push(queue, "deviceinfo", "d3"));  // full: d2 makes room
    ASSERT_TRUE(Push(queue, "notify", "h1"));      // full: d3 makes room
    // No data left: registry changes are kept beyond the limit, new data is not.
    ASSERT_TRUE(Push(queue, "agentactionreq", "i1"));
    ASSERT_TRUE(Push(queue, "deviceinfo", "d4"));
    EXPECT_EQ(Drain(queue, generation), (std::vector<std::string>{"a1", "w1", "h1", "i1"}));
    EXPECT_NE(sn::status::Text().find("\"queue\":{\"waiting\":"), std::string::npos);
    EXPECT_NE(sn::status::Text().find(",\"dropped\":4}"), std::string::npos) << sn::status::Text();
}

// The ring wraps and grows under a queue that never quite drains; the
// messages come out in arrival order, each with its own payload, and a drop
// in the middle of a wrapped ring keeps the order of the rest.
TEST(MessageQueue, OrderSurvivesWrapGrowthAndDrops) {
    mqtthal::MessageQueue queue;
    const std::uint64_t generation = queue.Open(1000);
    std::vector<std::string> expected;
    std::vector<std::string> taken;
    int next = 0;
    mqtthal::QueuedMessage item;
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 7; ++i, ++next) {
            const std::string payload =
                std::string(static_cast<std::size_t>(next % 50), 'x') + std::to_string(next);
            ASSERT_TRUE(Push(queue, next % 3 == 0 ? "deviceinfo" : "notify", payload));
            expected.push_back(payload);
        }
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(queue.Pop(generation, item, [] {}));
            taken.push_back(item.payload);
        }
    }
    for (const std::string &payload : Drain(queue, generation)) {
        taken.push_back(payload);
    }
    EXPECT_EQ(taken, expected);

    // A fresh ring of 16 slots whose head is moved to slot 14 first: the
    // four messages below straddle its end.
    sn::status::Reset();
    mqtthal::MessageQueue ring;
    const std::uint64_t small = ring.Open(4);
    for (int i = 0; i < 14; ++i) {
        ASSERT_TRUE(Push(ring, "notify", "early"));
    }
    EXPECT_EQ(Drain(ring, small).size(), 14U);
    ASSERT_TRUE(Push(ring, "notify", "h1"));
    ASSERT_TRUE(Push(ring, "notify", "h2"));
    ASSERT_TRUE(Push(ring, "deviceinfo", "d1"));
    ASSERT_TRUE(Push(ring, "notify", "h3"));
    ASSERT_TRUE(Push(ring, "deviceinfo", std::string(100000, 'b'))); // full: d1 makes room
    ASSERT_TRUE(Push(ring, "notify", "h4"));                         // full: the large one makes room
    EXPECT_EQ(Drain(ring, small), (std::vector<std::string>{"h1", "h2", "h3", "h4"}));
    EXPECT_NE(sn::status::Text().find(",\"dropped\":2}"), std::string::npos) << sn::status::Text();
}

TEST(MessageQueue, CloseEndsTheWaitAndRefusesMore) {
    mqtthal::MessageQueue queue;
    const std::uint64_t generation = queue.Open(10);
    auto waiting = std::async(std::launch::async, [&] {
        mqtthal::QueuedMessage item;
        return queue.Pop(generation, item, [] {});
    });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    queue.Close();
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(Push(queue, "deviceinfo", "late"));
    // A new run does not serve a thread of the old one.
    const std::uint64_t next = queue.Open(10);
    ASSERT_TRUE(Push(queue, "deviceinfo", "new"));
    mqtthal::QueuedMessage item;
    EXPECT_FALSE(queue.Pop(generation, item, [] {}));
    EXPECT_TRUE(queue.Pop(next, item, [] {}));
    EXPECT_EQ(item.payload, "new");
}

// The idle call comes once each time the queue runs empty after a message,
// which is when a report that waited for a burst is sent.
TEST(MessageQueue, IdleComesOnceAfterEachBurst) {
    mqtthal::MessageQueue queue;
    const std::uint64_t generation = queue.Open(10);
    int idle = 0;
    ASSERT_TRUE(Push(queue, "deviceinfo", "1"));
    ASSERT_TRUE(Push(queue, "deviceinfo", "2"));
    mqtthal::QueuedMessage item;
    ASSERT_TRUE(queue.Pop(generation, item, [&] { ++idle; }));
    ASSERT_TRUE(queue.Pop(generation, item, [&] { ++idle; }));
    EXPECT_EQ(idle, 0);
    auto next = std::async(std::launch::async, [&] {
        mqtthal::QueuedMessage later;
        return queue.Pop(generation, later, [&] { ++idle; });
    });
    std::this_thread::sleep_for(100ms);
    queue.Close();
    EXPECT_FALSE(next.get());
    EXPECT_EQ(idle, 1);
}

} // namespace
