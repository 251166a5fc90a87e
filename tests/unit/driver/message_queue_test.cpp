// The queue between the network thread and the processing thread: what a
// full queue gives up at each bound, the order it keeps, what it counts, the
// cost and memory of a full queue, and how a stop ends the processing
// thread's wait.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "driver_status.h"
#include "host_recorder.hpp"
#include "message_queue.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kNoBound = 1u << 30;
// Every message of the tables is this many bytes, topic and payload.
constexpr std::size_t kUnit = 100;

std::string TopicOf(const std::string &kind) {
    return "/vormex/admin/00170a1b2c3d4e01/" + kind;
}

bool Push(mqtthal::MessageQueue &queue, const std::string &kind, const std::string &payload) {
    std::string topic = TopicOf(kind);
    std::string body = payload;
    mosquitto_message m{};
    m.topic = topic.data();
    m.payload = body.data();
    m.payloadlen = static_cast<int>(body.size());
    return queue.Push(m);
}

// A message of `units` × kUnit bytes whose payload starts with its label and a space.
bool PushSized(mqtthal::MessageQueue &queue, const std::string &kind, const std::string &label,
               std::size_t units = 1) {
    const std::size_t topic = TopicOf(kind).size();
    return Push(queue, kind, label + " " + std::string(units * kUnit - topic - label.size() - 1, '.'));
}

std::string Label(const std::string &payload) {
    return payload.substr(0, payload.find(' '));
}

// What the processing thread would take, in order, until the queue runs empty.
std::vector<std::string> Drain(mqtthal::MessageQueue &queue, std::uint64_t generation) {
    std::vector<std::string> taken;
    while (queue.MoreWaiting()) {
        mqtthal::QueuedMessage item;
        EXPECT_TRUE(queue.Pop(generation, item, [] {}));
        taken.push_back(Label(item.payload));
    }
    return taken;
}

// The status text's drop counts: the data count of "queue", and the counts by kind.
std::string DropCounts(unsigned data, unsigned notify, unsigned announcements, unsigned infoSpecs,
                       unsigned wills, unsigned other) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "\"dropped\":%u},\"queue_dropped_by_kind\":{\"notify\":%u,\"agentinfoack\":%u,"
                  "\"agentactionreq\":%u,\"deviceinfo\":%u,\"willmessage\":%u,\"other\":%u}}",
                  data, notify, announcements, infoSpecs, data, wills, other);
    return text;
}

struct Arrival {
    std::string kind; // "deviceinfo", "notify", "agentinfoack", "agentactionreq", "willmessage", or any other
    std::string label;
    std::size_t units = 1;
};

struct Case {
    const char *name;
    std::size_t limit;     // messages
    std::size_t byteLimit; // bytes
    std::vector<Arrival> arrivals;
    std::vector<std::string> left; // what the processing thread takes afterwards, in order
    std::string dropped;           // DropCounts(...)
};

// The same arrivals meet the bound in messages and the bound in bytes alike
// (every message is one unit); the larger ones only the bound in bytes.
std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const bool bytes : {false, true}) {
        const std::size_t limit = bytes ? kNoBound : 3;
        const std::size_t byteLimit = bytes ? 3 * kUnit : kNoBound;
        cases.push_back({bytes ? "bytes: data first, then heartbeats; data below everything drops itself"
                               : "messages: data first, then heartbeats; data below everything drops itself",
                         limit,
                         byteLimit,
                         {{"deviceinfo", "d1"},
                          {"agentinfoack", "a1"},
                          {"deviceinfo", "d2"},
                          {"willmessage", "w1"},    // full: d1 goes
                          {"deviceinfo", "d3"},     // full: d2 goes
                          {"notify", "h1"},         // full: d3 goes
                          {"agentactionreq", "i1"}, // full: h1 goes
                          {"deviceinfo", "d4"}},    // full of the rest: d4 goes itself
                         {"a1", "w1", "i1"},
                         DropCounts(4, 1, 0, 0, 0, 0)});
        cases.push_back({bytes
                             ? "bytes: heartbeats and unknown kinds go before the rest, the oldest first"
                             : "messages: heartbeats and unknown kinds go before the rest, the oldest first",
                         limit,
                         byteLimit,
                         {{"agentinfoack", "a1"},
                          {"notify", "h1"},
                          {"debugdump", "x1"},
                          {"notify", "h2"},          // full: h1 goes
                          {"willmessage", "w1"},     // full: x1 goes
                          {"debugdump", "x2"},       // full: h2 goes
                          {"agentactionreq", "i1"}}, // full: x2 goes
                         {"a1", "w1", "i1"},
                         DropCounts(0, 2, 0, 0, 0, 2)});
        cases.push_back({bytes ? "bytes: a queue of the rest alone gives up its oldest"
                               : "messages: a queue of the rest alone gives up its oldest",
                         limit,
                         byteLimit,
                         {{"agentinfoack", "a1"},
                          {"agentactionreq", "i1"},
                          {"willmessage", "w1"},
                          {"notify", "h1"},        // lower than all queued: goes itself
                          {"debugdump", "x1"},     // the same
                          {"agentinfoack", "a2"}}, // a1 goes
                         {"i1", "w1", "a2"},
                         DropCounts(0, 1, 1, 0, 0, 1)});
    }
    cases.push_back({"bytes: a large message drops the lowest until it fits",
                     kNoBound,
                     3 * kUnit,
                     {{"notify", "h1"},
                      {"deviceinfo", "d1"},
                      {"agentinfoack", "a1"},
                      {"agentactionreq", "i1", 2}}, // d1, then h1 go
                     {"a1", "i1"},
                     DropCounts(1, 1, 0, 0, 0, 0)});
    cases.push_back({"bytes: nothing goes for a message that would not fit even so",
                     kNoBound,
                     3 * kUnit,
                     {{"agentinfoack", "a1"},
                      {"willmessage", "w1"},
                      {"deviceinfo", "d1"},
                      {"debugdump", "x1", 2}}, // d1 alone is not room enough: x1 goes, d1 stays
                     {"a1", "w1", "d1"},
                     DropCounts(0, 0, 0, 0, 0, 1)});
    cases.push_back({"bytes: a message larger than the bound goes at once",
                     kNoBound,
                     3 * kUnit,
                     {{"deviceinfo", "d1"}, {"agentactionreq", "i1", 4}, {"deviceinfo", "d2"}},
                     {"d1", "d2"},
                     DropCounts(0, 0, 0, 1, 0, 0)});
    cases.push_back({"both: whichever bound is reached first",
                     3,
                     5 * kUnit,
                     {{"deviceinfo", "d1"},
                      {"notify", "h1", 2},
                      {"agentinfoack", "a1", 2}, // 5 units
                      {"deviceinfo", "d2"},      // full both ways: d1 goes
                      {"willmessage", "w1"},     // messages: d2 goes
                      {"willmessage", "w2"}},    // messages: h1 goes
                     {"a1", "w1", "w2"},
                     DropCounts(2, 1, 0, 0, 0, 0)});
    return cases;
}

TEST(MessageQueue, AFullQueueDropsTheOldestOfTheLowestClass) {
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.name);
        sn::status::Reset();
        mqtthal::MessageQueue queue;
        const std::uint64_t generation = queue.Open(c.limit, c.byteLimit);
        for (const Arrival &a : c.arrivals) {
            ASSERT_TRUE(PushSized(queue, a.kind, a.label, a.units));
        }
        EXPECT_EQ(Drain(queue, generation), c.left);
        const std::string status = sn::status::Text();
        EXPECT_NE(status.find(c.dropped), std::string::npos) << status;
    }
}

TEST(MessageQueue, KindsAndClassesAsMessageProcessingReadsThem) {
    using sn::kind::DropClass;
    using Message = sn::kind::Kind;
    struct KindCase {
        const char *topic;
        Message kind;
        DropClass dropClass;
    };
    const KindCase cases[] = {
        {"/vormex/admin/0017a/deviceinfo", Message::DeviceInfo, DropClass::Data},
        {"/vormex/admin/0017a/notify", Message::Notify, DropClass::Routine},
        {"/vormex/admin/0017a/debugdump", Message::Other, DropClass::Routine},
        {"/vormex/admin/0017a/agentinfoack", Message::AgentInfoAck, DropClass::Registry},
        {"/vormex/admin/0017a/agentactionreq", Message::AgentActionReq, DropClass::Registry},
        {"/vormex/admin/0017a/willmessage", Message::WillMessage, DropClass::Registry},
        // Processing reads a fifth level as part of the kind: none of ours.
        {"/vormex/admin/0017a/x/deviceinfo", Message::Other, DropClass::Routine},
        // ... and the kind up to white space.
        {"/vormex/admin/0017a/deviceinfo more", Message::DeviceInfo, DropClass::Data},
        {"/vormex/admin//deviceinfo", Message::Other, DropClass::Routine},
        {"", Message::Other, DropClass::Routine},
    };
    for (const KindCase &c : cases) {
        SCOPED_TRACE(c.topic);
        const Message kind = sn::kind::KindOf(sn::kind::TopicKind(c.topic));
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(sn::kind::InfoOf(kind).dropClass, c.dropClass);
    }
    EXPECT_EQ(sn::kind::TopicKind(nullptr), "");
}

// The ring wraps and grows under a queue that never quite drains; the
// messages come out in arrival order across the classes, each with its own
// payload, and drops in the middle of wrapped rings keep the order of the rest.
TEST(MessageQueue, ArrivalOrderSurvivesClassesWrapGrowthAndDrops) {
    const char *const kinds[] = {"deviceinfo", "notify", "agentinfoack", "debugdump", "willmessage"};
    mqtthal::MessageQueue queue;
    const std::uint64_t generation = queue.Open(1000, kNoBound);
    std::vector<std::string> expected;
    std::vector<std::string> taken;
    int next = 0;
    mqtthal::QueuedMessage item;
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 7; ++i, ++next) {
            const std::string payload =
                std::string(static_cast<std::size_t>(next % 50), 'x') + std::to_string(next);
            ASSERT_TRUE(Push(queue, kinds[(next * 7 + round) % 5], payload));
            expected.push_back(payload);
        }
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(queue.Pop(generation, item, [] {}));
            taken.push_back(item.payload);
        }
    }
    while (queue.MoreWaiting()) {
        ASSERT_TRUE(queue.Pop(generation, item, [] {}));
        taken.push_back(item.payload);
    }
    EXPECT_EQ(taken, expected);

    // Rings of 16 slots whose heads are moved to slot 14 first: the
    // messages below straddle their ends, and drops take the front of each.
    sn::status::Reset();
    mqtthal::MessageQueue ring;
    const std::uint64_t small = ring.Open(6, kNoBound);
    for (int i = 0; i < 14; ++i) {
        for (const char *kind : {"notify", "deviceinfo", "agentinfoack"}) {
            ASSERT_TRUE(Push(ring, kind, "early"));
            mqtthal::QueuedMessage early;
            ASSERT_TRUE(ring.Pop(small, early, [] {}));
        }
    }
    for (const char *label : {"h1", "d1", "a1", "h2", "d2", "a2"}) {
        const std::string kind = label[0] == 'h' ? "notify" : label[0] == 'd' ? "deviceinfo" : "agentinfoack";
        ASSERT_TRUE(Push(ring, kind, label));
    }
    ASSERT_TRUE(Push(ring, "willmessage", "w1"));                // d1 goes
    ASSERT_TRUE(Push(ring, "notify", std::string(100000, 'h'))); // d2 goes
    ASSERT_TRUE(Push(ring, "agentinfoack", "a3"));               // h1 goes
    ASSERT_TRUE(Push(ring, "agentinfoack", "a4"));               // h2 goes
    ASSERT_TRUE(Push(ring, "agentinfoack", "a5"));               // the large one goes
    ASSERT_TRUE(Push(ring, "deviceinfo", "d3"));                 // goes itself
    EXPECT_EQ(Drain(ring, small), (std::vector<std::string>{"a1", "a2", "w1", "a3", "a4", "a5"}));
    const std::string status = sn::status::Text();
    EXPECT_NE(status.find(DropCounts(3, 3, 0, 0, 0, 0)), std::string::npos) << status;
}

// The bytes of the waiting messages follow every push, pop and drop.
TEST(MessageQueue, BytesFollowPushesPopsAndDrops) {
    mqtthal::MessageQueue queue;
    const std::uint64_t generation = queue.Open(4, 6 * kUnit);
    mqtthal::QueuedMessage item;
    struct Step {
        char action; // 'p'ush, 't'ake
        const char *kind;
        std::size_t units;
        std::size_t waiting; // messages afterwards
        std::size_t bytes;   // in units, afterwards
    };
    const Step steps[] = {
        {'p', "deviceinfo", 1, 1, 1},
        {'p', "notify", 2, 2, 3},
        {'p', "agentinfoack", 1, 3, 4},
        {'t', "", 0, 2, 3},
        {'p', "debugdump", 2, 3, 5},
        {'p', "willmessage", 1, 4, 6},
        {'p', "deviceinfo", 1, 4, 6},     // full either way, nothing lower: it goes itself
        {'p', "agentactionreq", 1, 4, 5}, // the oldest heartbeat (2) goes
        {'t', "", 0, 3, 4},
        {'t', "", 0, 2, 2},
        {'p', "notify", 5, 2, 2}, // would not fit
        {'t', "", 0, 1, 1},
        {'t', "", 0, 0, 0},
        {'p', "notify", 6, 1, 6},
        {'p', "willmessage", 1, 1, 1}, // the heartbeat of 6 goes
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.action == 'p') {
            ASSERT_TRUE(PushSized(queue, s.kind, "m", s.units));
        } else {
            ASSERT_TRUE(queue.Pop(generation, item, [] {}));
        }
        EXPECT_EQ(queue.Waiting(), s.waiting);
        EXPECT_EQ(queue.WaitingBytes(), s.bytes * kUnit);
    }
    queue.Close();
    EXPECT_EQ(queue.Waiting(), 0u);
    EXPECT_EQ(queue.WaitingBytes(), 0u);
}

// New bounds apply to the next push: what is queued beyond them makes room then.
TEST(MessageQueue, LowerBoundsApplyAtTheNextPush) {
    mqtthal::MessageQueue queue;
    const std::uint64_t generation = queue.Open(10, kNoBound);
    for (const char *label : {"d1", "d2", "d3", "d4"}) {
        ASSERT_TRUE(PushSized(queue, "deviceinfo", label));
    }
    sn::policy::Settings settings;
    settings.maxQueuedMessages = 10;
    settings.maxQueuedBytes = 2 * kUnit;
    queue.SetLimits(settings);
    EXPECT_EQ(queue.Waiting(), 4u);
    ASSERT_TRUE(PushSized(queue, "notify", "h1")); // d1, d2 and d3 go
    EXPECT_EQ(Drain(queue, generation), (std::vector<std::string>{"d4", "h1"}));
}

// A push at the bound costs the same whatever the depth of the queue: the
// earlier queue looked for its oldest data message from the front, so a
// queue of announcements with one data message at its end cost a walk of all
// of them per push.
TEST(MessageQueue, APushAtTheBoundDoesNotWalkTheQueue) {
    const auto timePushes = [](std::size_t depth) {
        mqtthal::MessageQueue queue;
        queue.Open(depth, kNoBound);
        for (std::size_t i = 0; i + 1 < depth; ++i) {
            Push(queue, "agentinfoack", "a");
        }
        Push(queue, "deviceinfo", "d");
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 20000; ++i) {
            // Each finds at once what may go for it (or goes itself).
            Push(queue, "deviceinfo", "d");
            Push(queue, "notify", "h");
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    timePushes(1000); // warm-up
    const double shallow = timePushes(1000);
    const double deep = timePushes(100000);
    std::printf("FIGURE push_at_bound: depth_1000=%.1f ns depth_100000=%.1f ns\n", shallow / 40000 * 1e9,
                deep / 40000 * 1e9);
    // A walk would make the deep queue about 100 times slower.
    EXPECT_LT(deep, shallow * 10 + 0.05);
}

// What a full queue holds in memory stays near its bound in bytes, also when
// a flood of large messages goes around a ring grown by small ones, and
// when small messages then take the slots those large ones left.
TEST(MessageQueue, MemoryStaysNearTheByteBound) {
    if (sntest::HeapFigures().inUse < 0) {
        GTEST_SKIP() << "the allocator's figures are not the C library's";
    }
    constexpr std::size_t kByteLimit = 1024 * 1024;
    mqtthal::MessageQueue queue;
    queue.Open(20000, kByteLimit);
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(Push(queue, "notify", "h"));
    }
    const long before = sntest::HeapFigures().inUse;
    const std::string large(8 * 1024, 'x');
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(Push(queue, "debugdump", large)); // goes around the ring of 32768 slots
    }
    const long afterLarge = sntest::HeapFigures().inUse;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(Push(queue, "notify", "h"));
    }
    const long afterSmall = sntest::HeapFigures().inUse;
    std::printf("FIGURE full_queue_heap_kb: small=%ld after_large=%ld after_small_again=%ld bound_kb=%zu\n",
                before, afterLarge, afterSmall, kByteLimit / 1024);
    EXPECT_LE(queue.WaitingBytes(), kByteLimit);
    // The queued bytes, the buffers kept for reuse (at most the bound), and slack.
    EXPECT_LT(afterLarge - before, static_cast<long>(3 * kByteLimit / 1024)) << "160 MB went through";
    EXPECT_LT(afterSmall - before, static_cast<long>(3 * kByteLimit / 1024));
    queue.Close();

    // One large message among every 17: the large ones' buffers come round to
    // every slot of the ring, and each small message queued in one of them
    // would hold 8 KiB that its bytes do not count.
    mqtthal::MessageQueue mixed;
    mixed.Open(2000, kByteLimit);
    const long start = sntest::HeapFigures().inUse;
    for (int i = 0; i < 60000; ++i) {
        ASSERT_TRUE(Push(mixed, "debugdump", i % 17 == 0 ? large : "x"));
    }
    const long end = sntest::HeapFigures().inUse;
    std::printf("FIGURE mixed_queue_heap_kb: start=%ld end=%ld waiting=%zu waiting_bytes=%zu\n", start, end,
                mixed.Waiting(), mixed.WaitingBytes());
    EXPECT_LT(end - start, static_cast<long>(3 * kByteLimit / 1024));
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
    ASSERT_TRUE(Push(queue, "notify", "2"));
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
