// Message processing called directly, as the session thread calls it, with a
// prepared registry and a recording host callback.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "KesJSON.h"
#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"
#include "device_policy.h"
#include "driver_status.h"
#include "host_recorder.hpp"

namespace {

// Device IDs here are a four-character prefix plus a MAC. A gateway side starts with "0000" and a
// hub key with "0017", so MAC 0a1b2c3d4e01 belongs to gateway ID 00000a1b2c3d4e01 and hub key
// 00170a1b2c3d4e01. Many tests send one form and look for the other.
constexpr const char *kGateway = "00000a1b2c3d4e5f";
constexpr const char *kHub1 = "00170a1b2c3d4e01";
constexpr const char *kHub2 = "00170a1b2c3d4e02";

struct Item {
    std::string type, data;
};
// One host callback call, flattened to owned strings so that a test can compare it after the
// callback has returned. Members that the record's type does not carry stay empty: hostName and
// product are filled for a hub registration, items for the other records.
struct Event {
    int id = 0;
    std::string uid, hostName, product;
    std::vector<Item> items;
};

// Guards g_events and nothing else. g_onEvent is read without it, so a test sets the hook before
// it sends the message that triggers it.
std::mutex g_eventsMutex;
std::vector<Event> g_events;
std::function<void(int)> g_onEvent;

// A null array yields no items even when the count is above zero. A null type or data pointer
// becomes an empty string, because building a std::string from a null pointer is undefined.
void CopyItems(const InDataClass &cls, Event &e) {
    for (int i = 0; cls.pInBaseDataArray != nullptr && i < cls.iTypeCount; ++i) {
        const InBaseData &item = cls.pInBaseDataArray[i];
        e.items.push_back({item.psType ? item.psType : "", item.psData ? item.psData : ""});
    }
}

// The record's type follows from cmdId alone, so the casts must match what the library passes for
// that ID. An ID other than the two named ones is read as InSenData, which covers the info spec,
// data and disconnection reports (2001, 2002 and 2003 in the tests).
SN_CODE Record(const int cmdId, const void *data, const int, void *, void *, void *, void *) {
    Event e;
    e.id = cmdId;
    if (cmdId == SN_Inf_UpdateInterface_Data) {
        const auto *rec = static_cast<const SNInterfaceData *>(data);
        e.uid = rec->sInfID;
        CopyItems(rec->inDataClass, e);
    } else if (cmdId == SN_SenHub_Register) {
        const auto *rec = static_cast<const SenHubInfo *>(data);
        e.uid = rec->sUID;
        e.hostName = rec->sHostName;
        e.product = rec->sProduct;
    } else {
        const auto *rec = static_cast<const InSenData *>(data);
        e.uid = rec->sUID;
        CopyItems(rec->inDataClass, e);
    }
    {
        // The lock ends with this block, before the hook runs. The mutex is not recursive, so a
        // hook that reads Events(), or that causes another report on this thread, would otherwise
        // deadlock.
        std::lock_guard<std::mutex> lock(g_eventsMutex);
        g_events.push_back(e);
    }
    if (g_onEvent) {
        g_onEvent(cmdId);
    }
    return SN_OK;
}

// Returns a copy taken under the lock, so a test can loop over it while further messages add
// events.
std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    return g_events;
}

// Just the IDs in arrival order, for tests that care about which reports came and in what
// sequence.
std::vector<int> EventIds() {
    std::vector<int> ids;
    for (const Event &e : Events()) {
        ids.push_back(e.id);
    }
    return ids;
}

// Whether an interface report lists the hub (its items carry the device IDs).
bool ReportLists(const Event &e, const std::string &key) {
    // A substring search over each item's data, so a key inside a longer list of IDs is found. A
    // key that is the beginning of another listed key would match too.
    for (const Item &item : e.items) {
        if (item.data.find(key) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Puts a hub straight into the registry without any message, so no report is recorded for it. The
// registry owns the record, and the returned pointer is good until the hub is removed or the
// registry cleared. Key and host name are copied without a length check and must fit their fields.
senhub_info_t *AddHub(int id, const std::string &key, const std::string &hostName = "node1") {
    sn::RegistryLock lock;
    senhub_info_t *rec = mqtthal::NewRecord();
    std::strcpy(rec->macAddress, key.c_str());
    std::strcpy(rec->hostName, hostName.c_str());
    rec->id = id;
    // The list functions work on nodes, and the cast treats the start of the record as its node.
    // The head has to be assigned back, since adding to an empty list creates it.
    g_SensorHubList = senhub_list_add(g_SensorHubList, reinterpret_cast<senhub_list_t *>(rec));
    return rec;
}

// Gives null for an unknown key, which the tests use to prove that a hub was not registered or has
// been removed.
senhub_info_t *Hub(const std::string &key) {
    sn::RegistryLock lock;
    return reinterpret_cast<senhub_info_t *>(senhub_list_find_by_mac(g_SensorHubList, key.c_str()));
}

// Keys in list order, which is not arrival order: a hub registered after kHub2 can stand before
// it, as the first gateway announcement case of ReportsOfEachMessage expects.
std::vector<std::string> Keys() {
    sn::RegistryLock lock;
    std::vector<std::string> keys;
    for (senhub_list_t *n = g_SensorHubList; n != nullptr; n = n->next) {
        keys.push_back(reinterpret_cast<senhub_info_t *>(n)->macAddress);
    }
    return keys;
}

// The flag that says an interface report (1000) is owed to the host. Message processing sends that
// report and clears the flag in its common end, so the tests use the flag to see whether a message
// got that far.
bool Pending() {
    sn::RegistryLock lock;
    return g_doUpdateInterface;
}

void SetPending(bool on) {
    sn::RegistryLock lock;
    g_doUpdateInterface = on;
}

// The payload is handed over without a terminator, as the MQTT library may.
template <class Use> auto WithMessage(const std::string &topic, const std::string &payload, Use use) {
    // The message struct wants a writable char pointer for the topic, hence the copy of the const
    // argument.
    std::string t = topic;
    // The vector is exactly as long as the payload, so there is no zero byte behind it that could
    // hide a read past payloadlen.
    std::vector<char> bytes(payload.begin(), payload.end());
    mosquitto_message m{};
    m.topic = t.data();
    // An empty payload is passed as a null pointer with length 0.
    m.payload = bytes.empty() ? nullptr : bytes.data();
    m.payloadlen = static_cast<int>(bytes.size());
    // The message points into this function's locals, so the callable must be finished with it
    // when it returns. Its result is handed through, an int for Process and a bool for
    // RoutedPastQueue.
    return use(m);
}

int Process(const std::string &topic, const std::string &payload) {
    return WithMessage(topic, payload,
                       [](const mosquitto_message &m) { return MqttHal_Message_Process(&m); });
}

// Whether the session's router hands the message to processing at once, past the queue.
bool RoutedPastQueue(const std::string &topic, const std::string &payload) {
    return WithMessage(topic, payload, [](const mosquitto_message &m) { return mqtthal::IsCommandReply(m); });
}

// The default device level is the gateway side of the device whose hub is kHub1. Without strict
// IDs the level has no influence on the outcome, so most tests leave it alone.
std::string Topic(const std::string &kind, const std::string &dev = "00000a1b2c3d4e01") {
    return "/vormex/admin/" + dev + "/" + kind;
}

std::string Quote(const std::string &s) {
    return "\"" + s + "\"";
}

// The MAC comes in as a whole member with its trailing comma, for example "mac":"0a1b2c3d4e01", as
// Mac() builds it. That lets a test leave it out with "" or pass a malformed or non-string value
// and still have valid JSON around it.
std::string IoTGW(const std::string &macMember, const std::string &host = "node1") {
    return R"({"vexaCommData":{"type":"IoTGW",)" + macMember + R"("hostname":")" + host + R"("}})";
}
std::string SenHub(const std::string &macMember, const std::string &product = "SimHub") {
    return R"({"vexaCommData":{"type":"SenHub",)" + macMember + R"("product":")" + product + R"("}})";
}
std::string Mac(const std::string &mac) {
    return R"("mac":)" + Quote(mac) + ",";
}

// The name entry is placed first, so it is read back at [SenHub][Info][e][0]. The side argument
// renames the outer object, and "IoTGW" turns the document into a gateway-side one that is not
// stored for the hub.
std::string InfoSpec(const std::string &agentIdMember,
                     const std::string &nameItem = R"({"n":"Name","sv":"dev","asm":"rw"})",
                     const std::string &side = "SenHub") {
    return R"({"vexaCommData":{)" + agentIdMember + R"("infoSpec":{")" + side + R"(":{"Info":{"e":[)" +
           nameItem +
           R"(,{"n":"sw","sv":"1.0","asm":"r"}],"bn":"Info"},"SenData":{"e":[{"n":"Temperature","v":21,"asm":"r"}],"bn":"SenData"},"Net":{"e":[{"n":"Health","v":100,"asm":"r"},{"n":"Neighbor","sv":"","asm":"r"},{"n":"sw","sv":"1.0","asm":"r"}],"bn":"Net"},"ver":1}}}})";
}
// The temperature t ends up at [SenHub][SenData][e][0][v], the value the tests read to tell one
// data document from the next.
std::string Data(const std::string &agentIdMember, int t = 22, const std::string &side = "SenHub") {
    return R"({"vexaCommData":{)" + agentIdMember + R"("data":{")" + side +
           R"(":{"SenData":{"e":[{"n":"Temperature","v":)" + std::to_string(t) +
           R"(}],"bn":"SenData"},"Net":{"e":[{"n":"Health","v":100}],"bn":"Net"},"ver":1}}}})";
}
std::string AgentId(const std::string &id) {
    return R"("agentID":)" + Quote(id) + ",";
}
// The filler member x keeps the object valid JSON after the comma of macMember, and also when
// macMember is empty.
std::string Will(const std::string &macMember) {
    return R"({"vexaCommData":{)" + macMember + R"("x":0}})";
}
std::string Heartbeat(const std::string &devID) {
    return R"({"hb":{"devID":)" + Quote(devID) + "}}";
}

// Reads one value of a hub's stored document as text. An absent path reads as "NULL", as
// StoredDocumentHoldsTheLastValuesSent relies on, and an unknown hub gives "<no hub>" so that a
// failed comparison explains itself.
std::string StoredValue(const std::string &key, const char *path) {
    // Held over both the lookup and the read, so that the hub cannot be removed between them.
    // Hub() takes the same lock again, so RegistryLock has to allow nesting on one thread.
    sn::RegistryLock lock;
    senhub_info_t *hub = Hub(key);
    if (hub == nullptr) {
        return "<no hub>";
    }
    char buf[1024] = {};
    JSON_Get(hub->jsonNode, path, buf, sizeof(buf));
    return buf;
}

// The registry, the pending flag, the callback and the recorded events are process-wide, so the
// fixture puts them in a known state before each test and empties the registry after it.
class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        g_onEvent = nullptr;
        SN_SetUpdateDataCbf(&Record);
    }
    // A registry of the gateway's own node, no report pending, none recorded.
    static void Reset() {
        // The clear has to come first, because AddHub adds to whatever is there. The gateway's
        // node takes id 0, which is why the first hub to register gets id 1.
        mqtthal::RegistryClear();
        AddHub(0, kGateway, "");
        SetPending(false);
        std::lock_guard<std::mutex> lock(g_eventsMutex);
        g_events.clear();
    }
    void TearDown() override {
        // A hook may capture a test's locals by reference, and those are gone once the test body
        // ends. Dropping it here also covers a test that stopped at a failed assertion.
        g_onEvent = nullptr;
        SN_SetUpdateDataCbf(nullptr);
        mqtthal::RegistryClear();
        SetPending(false);
    }
};

// ---- payload and topic ----

TEST_F(MessageTest, PayloadThatIsNotOneJsonTextPrintsOnlyTheParseError) {
    const std::string deep(10000, '[');
    // The two payloads with an inner zero need the length constructor, since a plain literal would
    // end at the zero. The lengths count it: 9 + 1 + 7 = 17 for the first, 6 + 1 + 3 = 10 for the
    // second. A parser that stopped at the zero would accept the first as a complete text.
    const std::string cases[] = {
        "not json",
        "{\"hb\":{\"devID\":\"00000a1b2c3d4e01\"}", // truncated
        "{\"hb\":{}} trailing",                     // more than one text
        std::string("{\"hb\":{}}\0{\"x\":1}", 17),  // bytes after a zero byte
        std::string("{\"hb\":\0{}}", 10),           // zero inside the text
        "",                                         // empty
        deep,                                       // hostile nesting
        "\xff\xfe\x01\x02",                         // binary
    };
    SetPending(true);
    for (const std::string &payload : cases) {
        // Made anew in each round, so the exact comparison below sees the output of one payload.
        // It also shows that the topic line is not printed when parsing fails.
        sntest::StdoutCapture out;
        EXPECT_EQ(Process(Topic("notify"), payload), -1) << payload.substr(0, 40);
        EXPECT_EQ(out.Text(), "json parse err!\n") << payload.substr(0, 40);
    }
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(Pending()); // nothing ran, not even the common end
}

TEST_F(MessageTest, ZeroBytesThatOnlyPadTheEndAreAccepted) {
    sntest::StdoutCapture out;
    // The text has 25 characters and two zero bytes follow, hence 27. Zeros with nothing after
    // them are padding, unlike the zero followed by more text in the test above.
    EXPECT_EQ(Process(Topic("notify"), std::string("{\"hb\":{\"devID\":\"0000aa\"}}\0\0", 27)), 0);
    EXPECT_NE(out.Text().find("Topic type: notify \n"), std::string::npos);
}

// The kind starts after three non-empty levels, with leading blanks skipped, and runs to the next
// blank. A slash does not end it, so "notify/x" is a kind of its own. An empty or missing level
// gives an empty kind, and the comparison is case-sensitive.
TEST_F(MessageTest, KindIsTheWordAfterThreeLevels) {
    struct Case {
        std::string topic;
        std::string printedKind;
        bool heartbeat;
    };
    // Long kinds must be printed whole, and "notify" followed by 30 more characters must not be
    // taken for "notify", as it would be if the kind were cut to fit.
    const std::string longKind(40, 'n');
    const Case cases[] = {
        {"/vormex/admin/00000a1b2c3d4e01/notify", "notify", true},
        {"/a/b/c/notify", "notify", true},
        {"/a/b/c/ \tnotify more", "notify", true},
        {"/a/b/c/notify/x", "notify/x", false},
        {"/a/b/c/Notify", "Notify", false},
        {"/a/b/c", "", false},
        {"/a/b/c/", "", false},
        {"notify", "", false},
        {"//b/c/notify", "", false},
        {"/a//c/notify", "", false},
        {"/a/b/c/" + longKind, longKind, false},
        {"/a/b/c/notify" + std::string(30, 'x'), "notify" + std::string(30, 'x'), false},
    };
    for (const Case &c : cases) {
        sntest::StdoutCapture out;
        // An unrecognised kind is not an error, so each of these returns 0. The device is unknown
        // as well, which shows that the heartbeat banner does not depend on finding a hub.
        EXPECT_EQ(Process(c.topic, Heartbeat("0000aaaa")), 0) << c.topic;
        const std::string text = out.Text();
        // rfind with position 0 can match at the very start and nowhere else, so this checks that
        // the topic line is the first thing printed.
        EXPECT_EQ(text.rfind("Topic type: " + c.printedKind + " \n", 0), 0u) << c.topic << "\n" << text;
        EXPECT_EQ(text.find("#HeartBeat#") != std::string::npos, c.heartbeat) << c.topic;
    }
}

// Every kind is counted under its own name, in the status's order, and only
// on "agentactionreq" does a reply skip the queue.
TEST_F(MessageTest, EachKindHasItsCounterAndOnlyActionRequestsCarryReplies) {
    // Carries both a session ID and a status code, so the topic's kind is what decides between
    // queue and direct processing.
    const std::string reply =
        R"({"vexaCommData":{"sessionID":"S","sensorInfoList":{"e":[{"n":"x","StatusCode":200}]}}})";
    // Must be in the order in which the status text prints them, because the whole object is
    // compared as one string.
    const char *const counters[] = {"notify",     "agentinfoack", "agentactionreq",
                                    "deviceinfo", "willmessage",  "other"};
    struct Case {
        const char *kind;
        const char *counter;
        bool routedPastQueue;
    };
    const Case cases[] = {
        {"notify", "notify", false},
        {"agentinfoack", "agentinfoack", false},
        {"agentactionreq", "agentactionreq", true},
        {"deviceinfo", "deviceinfo", false},
        {"willmessage", "willmessage", false},
        {"agentcallbackreq", "other", false},
        {"AgentActionReq", "other", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(RoutedPastQueue(Topic(c.kind, kHub1), reply), c.routedPastQueue);
        // Placed after the router call and before processing, so the counts below come from one
        // processed message alone.
        sn::status::Reset();
        {
            sntest::StdoutCapture out;
            Process(Topic(c.kind, kHub1), reply);
        }
        std::string expected = "\"messages\":{";
        for (const char *counter : counters) {
            // The comma is left out right after the opening brace. For "agentinfoack" the text
            // becomes "messages":{"notify":0,"agentinfoack":1,"agentactionreq":0 and so on. The
            // zeros matter as much as the one: they show that no second counter moved.
            expected += std::string(expected.back() == '{' ? "" : ",") + Quote(counter) + ":" +
                        (std::strcmp(counter, c.counter) == 0 ? "1" : "0");
        }
        expected += "}";
        const std::string status = sn::status::Text();
        EXPECT_NE(status.find(expected), std::string::npos) << expected << "\n" << status;
    }
}

// The router lets past the queue what processing reads as a reply; one
// without a session ID names no command and waits its turn.
TEST_F(MessageTest, RouterAndProcessingTellRepliesAlike) {
    struct Case {
        const char *name;
        std::string payload;
        bool routedPastQueue;
        bool processedAsReply;
    };
    // A status code counts by being present in the first entry, whatever its value: 0, 404 and the
    // text "500 busy" all make a reply. A code in the second entry does not. Without a code, the
    // result must be SUCCESS. The two expectations differ in the last case alone, where the
    // session ID is missing.
    const Case cases[] = {
        {"status code",
         R"({"vexaCommData":{"sessionID":"S","sensorInfoList":{"e":[{"n":"x","StatusCode":200}]}}})", true,
         true},
        {"status code as text",
         R"({"vexaCommData":{"sessionID":"S","sensorInfoList":{"e":[{"n":"x","StatusCode":"500 busy"}]}}})",
         true, true},
        {"status code 0",
         R"({"vexaCommData":{"sessionID":"S","sensorInfoList":{"e":[{"n":"x","StatusCode":0}]}}})", true,
         true},
        {"result SUCCESS", R"({"vexaCommData":{"sessionID":"S","result":"SUCCESS"}})", true, true},
        {"status code before result",
         R"({"vexaCommData":{"sessionID":"S","result":"FAILED","sensorInfoList":{"e":[{"StatusCode":404}]}}})",
         true, true},
        {"other result", R"({"vexaCommData":{"sessionID":"S","result":"FAILED"}})", false, false},
        {"status code of a later entry",
         R"({"vexaCommData":{"sessionID":"S","sensorInfoList":{"e":[{"n":"x"},{"n":"y","StatusCode":200}]}}})",
         false, false},
        {"no session ID", R"({"vexaCommData":{"sensorInfoList":{"e":[{"n":"x","StatusCode":200}]}}})", false,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RoutedPastQueue(Topic("agentactionreq", kHub1), c.payload), c.routedPastQueue);
        // Set again in each round, since a message that is no reply sends the report and clears
        // the flag.
        SetPending(true);
        sntest::StdoutCapture out;
        EXPECT_EQ(Process(Topic("agentactionreq", kHub1), c.payload), 0);
        // A reply ends without the common end, so the pending report stays.
        EXPECT_EQ(Pending(), c.processedAsReply);
    }
}

// ---- heartbeats ----

TEST_F(MessageTest, HeartbeatOfKnownHubRenewsItsTime) {
    // The heartbeat names the gateway side 0000..., while the registry holds the hub side 0017....
    // The test therefore also covers the exchange of the prefix before the lookup.
    AddHub(1, kHub1);
    // Both clocks count whole seconds, so the stored times are checked against readings taken
    // before and after the call rather than against one exact value.
    const std::time_t before = std::time(nullptr);
    const std::time_t steadyBefore = mqtthal::SteadySeconds();
    sntest::StdoutCapture out;
    EXPECT_EQ(Process(Topic("notify"), Heartbeat("00000a1b2c3d4e01")), 0);
    const std::string text = out.Text();
    const std::time_t after = std::time(nullptr);
    const std::time_t hb = Hub(kHub1)->last_hb_time;
    EXPECT_GE(hb, before);
    EXPECT_LE(hb, after);
    // Both clocks are noted: the monitor judges expiry on the monotonic one.
    EXPECT_GE(Hub(kHub1)->last_hb_steady, steadyBefore);
    EXPECT_LE(Hub(kHub1)->last_hb_steady, mqtthal::SteadySeconds());
    const std::string dashes(48, '-');
    // The complete output is pinned, including the escape codes and the dash lines that open and
    // close the block. The last line before the closing dashes names the hub key, not the devID
    // that was sent.
    const std::string expected =
        "Topic type: notify \n" + dashes + "\n" +
        "[MqttHal][MqttHal_Message_Process]\033[33m #HeartBeat# \033[0m\n"
        "[MqttHal][MqttHal_Message_Process] topic = /vormex/admin/00000a1b2c3d4e01/notify\n"
        "[MqttHal][MqttHal_Message_Process] message={\"hb\":{\"devID\":\"00000a1b2c3d4e01\"}}\n"
        "[MqttHal][MqttHal_Message_Process] Update 00170a1b2c3d4e01 HeartBeat time\n" +
        dashes + "\n";
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(Events().empty());
}

TEST_F(MessageTest, HeartbeatOfUnknownDeviceAsksItToReconnect) {
    AddHub(1, kHub1);
    // "0000" and shorter look for the hub "0017"; a long devID names no hub.
    for (const std::string devID : {"0000ffffffffffff", "0000", "00", "00000a1b2c3d4e01abc"}) {
        sntest::StdoutCapture out;
        EXPECT_EQ(Process(Topic("notify"), Heartbeat(devID)), 0);
        const std::string text = out.Text();
        EXPECT_NE(text.find("[MqttHal][MqttHal_Message_Process]\033[33m #Re-Connect# \033[0m\n"),
                  std::string::npos)
            << devID;
        EXPECT_EQ(text.find("HeartBeat time"), std::string::npos) << devID;
    }
    // The 19-character devID begins with the ID of kHub1's device. A lookup cut to 16 characters
    // would have hit kHub1 and renewed its time, so the 0 shows that the whole ID was compared. A
    // heartbeat does not register its sender either.
    EXPECT_EQ(Hub(kHub1)->last_hb_time, 0);
    EXPECT_EQ(Keys(), (std::vector<std::string>{kGateway, kHub1}));
}

TEST_F(MessageTest, HeartbeatWithoutDevIdEndsEarly) {
    SetPending(true);
    sntest::StdoutCapture out;
    // A missing devID still returns 0, but it leaves before the common end, so the report set up
    // above stays pending.
    EXPECT_EQ(Process(Topic("notify"), R"({"hb":{"id":"00000a1b2c3d4e01"}})"), 0);
    const std::string text = out.Text();
    EXPECT_NE(text.find("[MqttHal][MqttHal_Message_Process] get heart beat devID FAIL!\n"),
              std::string::npos);
    // no closing dashes: the line ends the output
    EXPECT_TRUE(text.ends_with("get heart beat devID FAIL!\n"));
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(Pending());
}

// ---- names and pending reports ----

TEST_F(MessageTest, LongNamesAreCutTo31Characters) {
    // 26 letters, 10 digits and 4 capitals make 40 characters without a repeat, so the kept part
    // can be told from any other piece of the name.
    const std::string name40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    ASSERT_EQ(name40.size(), 40u);
    // The order matters: the gateway announcement creates the record and sets hostName, then the
    // hub announcement finds that record by its full key and sets productName.
    EXPECT_EQ(Process(Topic("agentinfoack"), IoTGW(Mac("0a1b2c3d4e01"), name40)), 0);
    EXPECT_EQ(Process(Topic("agentinfoack"), SenHub(Mac(kHub1), name40)), 0);
    ASSERT_NE(Hub(kHub1), nullptr);
    EXPECT_EQ(std::string(Hub(kHub1)->hostName), name40.substr(0, 31));
    EXPECT_EQ(std::string(Hub(kHub1)->productName), name40.substr(0, 31));
}

// Early returns leave a pending interface report pending; the common end sends it.
TEST_F(MessageTest, PendingReportAcrossEarlyReturns) {
    AddHub(1, kHub1);
    struct Case {
        const char *name;
        std::string kind, payload;
        int result;
        bool reportSent;
    };
    // Early returns also differ in their result: -2 for an info spec and -3 for data of a hub that
    // is not registered, 0 for replies and gateway-side documents. In the last three cases the
    // part that would be handled is absent, so processing runs through to the common end.
    const Case cases[] = {
        {"gateway-side info spec", "agentactionreq",
         InfoSpec(AgentId(kHub1), R"({"n":"Name","asm":"r"})", "IoTGW"), 0, false},
        {"gateway-side data", "deviceinfo", Data(AgentId(kHub1), 1, "IoTGW"), 0, false},
        {"info spec of unknown hub", "agentactionreq", InfoSpec(AgentId(kHub2)), -2, false},
        {"data of unknown hub", "deviceinfo", Data(AgentId(kHub2)), -3, false},
        {"status reply", "agentactionreq",
         R"({"vexaCommData":{"sessionID":"X","sensorInfoList":{"e":[{"n":"a","StatusCode":200}]}}})", 0,
         false},
        {"result reply", "agentactionreq", R"({"vexaCommData":{"sessionID":"X","result":"SUCCESS"}})", 0,
         false},
        {"info spec without SenHub", "agentactionreq",
         R"({"vexaCommData":{"agentID":"00170a1b2c3d4e01","infoSpec":{}}})", 0, true},
        {"data without SenHub", "deviceinfo", R"({"vexaCommData":{"agentID":"00170a1b2c3d4e01","data":{}}})",
         0, true},
        {"other result", "agentactionreq", R"({"vexaCommData":{"result":"FAIL"}})", 0, true},
    };
    for (const Case &c : cases) {
        {
            // Events are cleared for each case so that EventIds() below shows one message's
            // reports, while the registry is shared by all cases.
            std::lock_guard<std::mutex> lock(g_eventsMutex);
            g_events.clear();
        }
        SetPending(true);
        EXPECT_EQ(Process(Topic(c.kind), c.payload), c.result) << c.name;
        EXPECT_EQ(Pending(), !c.reportSent) << c.name;
        EXPECT_EQ(EventIds(), c.reportSent ? std::vector<int>{1000} : std::vector<int>{}) << c.name;
    }
    // Checked once after the loop: none of the nine messages stored a document, not even those
    // with an empty infoSpec or data object, and none changed the registry.
    EXPECT_EQ(Hub(kHub1)->jsonNode, nullptr);
    EXPECT_EQ(Keys(), (std::vector<std::string>{kGateway, kHub1}));
}

// A report the host asks for from inside the interface report is kept for the
// next message rather than cleared with the one being sent.
TEST_F(MessageTest, ReportRequestedInsideTheInterfaceReportIsKept) {
    // Limits the hook to one request. Without the flag the second interface report would ask for a
    // third, and the pending flag would still be set at the end.
    bool asked = false;
    g_onEvent = [&](int id) {
        if (id == 1000 && !asked) {
            asked = true;
            MqttHal_UpdateIntf(1);
        }
    };
    SetPending(true);
    // The kind "other" has no handling of its own, so just the common end runs. The first message
    // sends a report, during which the hook asks for another; the second sends that one and leaves
    // nothing pending.
    EXPECT_EQ(Process(Topic("other"), "{}"), 0);
    EXPECT_TRUE(Pending());
    EXPECT_EQ(Process(Topic("other"), "{}"), 0);
    EXPECT_FALSE(Pending());
    EXPECT_EQ(EventIds(), (std::vector<int>{1000, 1000}));
}

// ---- the reports of each message ----

// What the host is told for each kind of message, in order, with the
// registry afterwards. Each case starts from the gateway's own node; its
// messages are processed one after the other and each returns 0.
TEST_F(MessageTest, ReportsOfEachMessage) {
    // A field left at its default is not checked, so a case states no more than it is about. The
    // number and order of the reports are checked in each case.
    struct Expected {
        int id;
        std::string uid = "";                   // "": not checked (the interface ID of a 1000)
        std::vector<std::string> lists = {};    // hubs a 1000 lists
        std::vector<std::string> notLists = {}; // hubs a 1000 does not list
        std::string product = "";
    };
    struct Step {
        std::string kind, payload;
    };
    // The functions run at fixed points: prepare after the reset and before the first step, check
    // last, after the reports and the keys have been compared. A case with nothing more to verify
    // leaves check null.
    struct Case {
        const char *name;
        std::function<void()> prepare;
        std::vector<Step> steps;
        std::vector<Expected> events;
        std::vector<std::string> keys; // the registry afterwards
        std::function<void(const std::string &printed)> check = nullptr;
    };
    const Case cases[] = {
        {"unhandled kind: the common end sends the pending report",
         [] { SetPending(true); },
         {{"status", R"({"a":1})"}},
         {{1000}},
         {kGateway},
         [](const std::string &printed) {
             EXPECT_EQ(printed.rfind("Topic type: status \n", 0), 0u) << printed;
             EXPECT_FALSE(Pending());
         }},
        {"gateway announcement of a new MAC: registered, nothing reported",
         [] { AddHub(2, kHub2); },
         {{"agentinfoack", IoTGW(Mac("0a1b2c3d4e01"), "node1")}},
         {},
         {kGateway, kHub1, kHub2},
         [](const std::string &printed) {
             EXPECT_NE(printed.find("\033[33m #Connect Topic# \033[0m\n"), std::string::npos);
             // The announced MAC 0a1b2c3d4e01 is stored under the key 00170a1b2c3d4e01. Ids 0 and
             // 2 are taken by the gateway and kHub2, so the new hub fills the gap at 1 instead of
             // getting 3.
             senhub_info_t *hub = Hub(kHub1);
             ASSERT_NE(hub, nullptr);
             EXPECT_EQ(hub->id, 1); // the lowest free id
             EXPECT_STREQ(hub->hostName, "node1");
             EXPECT_EQ(hub->jsonNode, nullptr);
             EXPECT_EQ(hub->last_hb_time, 0);
             EXPECT_FALSE(Pending());
         }},
        {"gateway announcement of a known MAC: a disconnection, the hub kept as it was",
         [] {
             // The name, state and time differ both from those of a fresh record and from what the
             // message carries, so an overwrite or a new record in its place would show.
             senhub_info_t *hub = AddHub(1, kHub1, "old");
             hub->state = 2;
             hub->last_hb_time = 1234;
         },
         {{"agentinfoack", IoTGW(Mac("0a1b2c3d4e01"), "new")}},
         {{2003, kHub1}, {1000, "", {kHub1}}},
         {kGateway, kHub1},
         [](const std::string &) {
             senhub_info_t *hub = Hub(kHub1);
             ASSERT_NE(hub, nullptr);
             EXPECT_STREQ(hub->hostName, "old");
             EXPECT_EQ(hub->state, 2);
             EXPECT_EQ(hub->last_hb_time, 1234);
         }},
        // The bare MAC is no hub key: nothing registers, the interface report still goes.
        {"hub announcement of a known key, then of a bare MAC",
         [] { AddHub(1, kHub1); },
         {{"agentinfoack", SenHub(Mac(kHub1), "SimHub")},
          {"agentinfoack", SenHub(Mac("0a1b2c3d4e01"), "Other")}},
         {{2000, kHub1, {}, {}, "SimHub"}, {1000, "", {kHub1}}, {1000}},
         {kGateway, kHub1},
         [](const std::string &) {
             EXPECT_STREQ(Hub(kHub1)->productName, "SimHub");
             // An announcement leaves the state at 0. The later cases expect 1 after an info spec
             // and 2 after data.
             EXPECT_EQ(Hub(kHub1)->state, 0);
         }},
        // A hub is registered by its device's gateway announcement and
        // reported (2000) by its hub announcement: a 1000 made in between,
        // here for the other hub, already lists it.
        {"two devices announce before either's hub: a 1000 lists a hub before its 2000",
         [] {},
         {{"agentinfoack", IoTGW(Mac("0a1b2c3d4e01"))},
          {"agentinfoack", IoTGW(Mac("0a1b2c3d4e02"))},
          {"agentinfoack", SenHub(Mac(kHub1))},
          {"agentinfoack", SenHub(Mac(kHub2))}},
         {{2000, kHub1}, {1000, "", {kHub1, kHub2}}, {2000, kHub2}, {1000, "", {kHub1, kHub2}}},
         {kGateway, kHub1, kHub2}},
        {"announcement of another type",
         [] {},
         {{"agentinfoack", R"({"vexaCommData":{"type":"Other","mac":"0a1b2c3d4e01"}})"}},
         {},
         {kGateway}},
        // The second info spec replaces the first (the sanitizer build catches a leaked document).
        {"two info specs: stored with the host name",
         [] { AddHub(1, kHub1, "node1"); },
         {{"agentactionreq", InfoSpec(AgentId(kHub1))},
          {"agentactionreq", InfoSpec(AgentId(kHub1), R"({"n":"Name","asm":"r"})")}},
         {{2001, kHub1}, {2001, kHub1}},
         {kGateway, kHub1},
         [](const std::string &) {
             // The device's own "dev" from the first spec is not kept, and the second spec has no
             // sv at all, yet the stored document has the hub's host name in that place. The asm
             // value "r" proves that the second spec is the stored one, since the first had "rw".
             EXPECT_EQ(StoredValue(kHub1, "[SenHub][Info][e][0][sv]"), "node1");
             EXPECT_EQ(StoredValue(kHub1, "[SenHub][Info][e][0][asm]"), "r");
             EXPECT_EQ(Hub(kHub1)->state, 1);
         }},
        {"data: stored, then the pending report",
         [] {
             AddHub(1, kHub1);
             SetPending(true);
         },
         {{"deviceinfo", Data(AgentId(kHub1), 25)}},
         {{2002, kHub1}, {1000}},
         {kGateway, kHub1},
         [](const std::string &) {
             EXPECT_EQ(StoredValue(kHub1, "[SenHub][SenData][e][0][v]"), "25");
             EXPECT_EQ(Hub(kHub1)->state, 2);
             // Sent from within the check, after the reports were compared, so its own 2002 is not
             // among the expected events.
             EXPECT_EQ(Process(Topic("deviceinfo"), Data(AgentId(kHub1), 26)), 0);
             EXPECT_EQ(StoredValue(kHub1, "[SenHub][SenData][e][0][v]"), "26");
         }},
        {"will of a known hub: removed with its document",
         [] {
             senhub_info_t *hub = AddHub(1, kHub1);
             // The parsed document passes to the record, so the test must not destroy it itself.
             hub->jsonNode = JSON_Parser("{\"SenHub\":{}}"); // released with the record
             AddHub(2, kHub2);
         },
         {{"willmessage", Will(Mac("0a1b2c3d4e01"))}},
         {{2003, kHub1}, {1000, "", {kHub2}, {kHub1}}},
         {kGateway, kHub2}},
        {"will of an unknown MAC",
         [] { AddHub(1, kHub1); },
         {{"willmessage", Will(Mac("0a1b2c3d4eff"))}},
         {},
         {kGateway, kHub1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so the table has to restore the starting state for
        // each of its cases.
        Reset();
        c.prepare();
        std::string printed;
        {
            sntest::StdoutCapture out;
            for (const Step &step : c.steps) {
                EXPECT_EQ(Process(Topic(step.kind), step.payload), 0) << step.kind;
            }
            // Copied out so that the capture can end first. The checks below then print their
            // failures to the real output.
            printed = out.Text();
        }
        const auto events = Events();
        // An assertion rather than an expectation, because the loop below indexes both lists with
        // the same i. A mismatch ends the whole test, so later cases do not run.
        ASSERT_EQ(events.size(), c.events.size()) << ::testing::PrintToString(EventIds());
        for (std::size_t i = 0; i < events.size(); ++i) {
            const Expected &want = c.events[i];
            EXPECT_EQ(events[i].id, want.id) << i;
            if (!want.uid.empty()) {
                EXPECT_EQ(events[i].uid, want.uid) << i;
            }
            for (const std::string &key : want.lists) {
                EXPECT_TRUE(ReportLists(events[i], key)) << i << " " << key;
            }
            for (const std::string &key : want.notLists) {
                EXPECT_FALSE(ReportLists(events[i], key)) << i << " " << key;
            }
            if (!want.product.empty()) {
                EXPECT_EQ(events[i].product, want.product) << i;
            }
        }
        EXPECT_EQ(Keys(), c.keys);
        // The check runs on finished results: it may process more messages, because events is a
        // copy.
        if (c.check) {
            c.check(printed);
        }
    }
}

// ---- device IDs taken from messages ----

TEST_F(MessageTest, BadDeviceIdsDropTheMessage) {
    // Hubs whose keys a cut ID would hit.
    AddHub(1, "00170a1b2c3d4e5f0"); // "0017" + the first 13 characters of a 14-character MAC
    const std::vector<std::string> before = Keys();
    const std::string mac14 = "0a1b2c3d4e5f0a";
    struct Case {
        const char *name;
        std::string kind, payload;
    };
    // The table covers each kind that carries an ID, with missing, empty, overlong and non-string
    // values and with characters that are not allowed. The 128-character devID is refused
    // outright, while the 19-character one in HeartbeatOfUnknownDeviceAsksItToReconnect is
    // accepted and merely unknown.
    const Case cases[] = {
        {"IoTGW without mac", "agentinfoack", IoTGW("")},
        {"IoTGW empty mac", "agentinfoack", IoTGW(Mac(""))},
        {"IoTGW mac with quote", "agentinfoack", IoTGW(R"("mac":"0a1b\"2c",)")},
        {"IoTGW mac with comma", "agentinfoack", IoTGW(Mac("0a1b,2c"))},
        {"IoTGW mac with slash", "agentinfoack", IoTGW(Mac("0a1b/2c"))},
        {"IoTGW mac with space", "agentinfoack", IoTGW(Mac("0a1b 2c"))},
        {"IoTGW mac of 14", "agentinfoack", IoTGW(Mac(mac14))},
        {"IoTGW mac cut by a zero", "agentinfoack", IoTGW(R"("mac":"0a1b2c3d4e5f0\u0000a",)")},
        {"IoTGW mac an object", "agentinfoack", IoTGW(R"("mac":{"a":1},)")},
        {"SenHub key of 18", "agentinfoack", SenHub(Mac("00170a1b2c3d4e5f0a"))},
        {"SenHub key with comma", "agentinfoack", SenHub(Mac("0017,a"))},
        {"info spec agentID of 18", "agentactionreq", InfoSpec(AgentId("00170a1b2c3d4e5f0a"))},
        {"info spec without agentID", "agentactionreq", InfoSpec("")},
        {"data agentID with quote", "deviceinfo", Data(R"("agentID":"0017\"x",)")},
        {"data agentID empty", "deviceinfo", Data(AgentId(""))},
        {"will without mac", "willmessage", Will("")},
        {"will mac of 14", "willmessage", Will(Mac(mac14))},
        {"heartbeat devID with quote", "notify", R"({"hb":{"devID":"0000\"x"}})"},
        {"heartbeat devID of 128", "notify", Heartbeat("0000" + std::string(124, 'a'))},
        {"heartbeat devID empty", "notify", Heartbeat("")},
    };
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> lock(g_eventsMutex);
            g_events.clear();
        }
        SetPending(true);
        sntest::StdoutCapture out;
        // A dropped message returns 0 just like a handled one, so the printed line, the kept flag
        // and the unchanged registry are what tell them apart.
        EXPECT_EQ(Process(Topic(c.kind), c.payload), 0) << c.name;
        const std::string text = out.Text();
        EXPECT_NE(text.find("[MqttHal][MqttHal_Message_Process] invalid device ID in " + c.kind +
                            " message, dropped\n"),
                  std::string::npos)
            << c.name << "\n"
            << text;
        // A refused ID must not be used for anything, and that includes asking the device it names
        // to reconnect.
        EXPECT_EQ(text.find("Re-Connect"), std::string::npos) << c.name;
        EXPECT_TRUE(Events().empty()) << c.name;
        EXPECT_TRUE(Pending()) << c.name; // no common end
        EXPECT_EQ(Keys(), before) << c.name;
    }
}

TEST_F(MessageTest, DeviceIdsAtTheirLimitsAreUsed) {
    // 13 characters is the longest MAC accepted, and with the prefix it gives a 17-character key.
    // One more character is refused in the test above.
    const std::string mac13 = "0a1b2c3d4e5f0";
    const std::string key17 = "0017" + mac13;
    EXPECT_EQ(Process(Topic("agentinfoack"), IoTGW(Mac(mac13), "n")), 0);
    ASSERT_NE(Hub(key17), nullptr);
    EXPECT_EQ(Process(Topic("agentinfoack"), SenHub(Mac(key17), "P")), 0);
    EXPECT_EQ(Process(Topic("agentactionreq"), InfoSpec(AgentId(key17))), 0);
    EXPECT_EQ(Process(Topic("notify"), Heartbeat("0000" + mac13)), 0);
    EXPECT_NE(Hub(key17)->last_hb_time, 0);
    // Of the four messages so far, the gateway announcement and the heartbeat report nothing. The
    // hub announcement gives 2000 and 1000, the info spec 2001.
    EXPECT_EQ(EventIds(), (std::vector<int>{2000, 1000, 2001}));
    // Hyphen, underscore, dot, colon and capital letters are accepted in a MAC, and the key keeps
    // them as they were sent.
    const std::string odd = "0a-b_c.d:E";
    EXPECT_EQ(Process(Topic("agentinfoack"), IoTGW(Mac(odd), "n")), 0);
    EXPECT_NE(Hub("0017" + odd), nullptr);
    EXPECT_EQ(Process(Topic("willmessage"), Will(Mac(mac13))), 0);
    EXPECT_EQ(Hub(key17), nullptr);
}

// ---- hardening settings ----

class HardeningTest : public MessageTest {
protected:
    void SetUp() override {
        MessageTest::SetUp();
        sn::status::Reset();
    }
    void TearDown() override {
        // The policy is process-wide, so the default settings are put back for the tests that
        // follow, ahead of the base class clean-up.
        sn::policy::Apply({});
        MessageTest::TearDown();
    }
    static void Strict(bool on) {
        // Starts from default settings each time, so a call also resets any other limit set before
        // it.
        sn::policy::Settings s;
        s.strictTopicIds = on;
        sn::policy::Apply(s);
    }
    static std::string Refusals(const char *name) {
        const std::string text = sn::status::Text();
        const std::size_t at = text.find(std::string("\"") + name + "\":");
        return at == std::string::npos ? "<none>" : text.substr(at, text.find_first_of(",}", at) - at);
    }
};

// With strict IDs a message counts only when its payload's ID has the MAC of
// its topic's device level; a device can then neither register, feed, rename
// nor remove another device's hub, nor draw requests to another device.
TEST_F(HardeningTest, StrictIdsAcceptOnlyTheTopicsOwnDevice) {
    const std::string mac1 = "0a1b2c3d4e01";
    const std::string mac2 = "0a1b2c3d4e02";
    struct Case {
        const char *name;
        std::string kind, device, payload;
        bool accepted;
    };
    // The device level is compared without its first four characters, so the prefixes 0000 and
    // 0017 are equally good. A level of just "0000" leaves no MAC to compare, and a bare MAC as
    // the level loses its own first four characters, so both are refused.
    const Case cases[] = {
        {"IoTGW from its gateway side", "agentinfoack", "0000" + mac1, IoTGW(Mac(mac1)), true},
        {"IoTGW from its hub side", "agentinfoack", "0017" + mac1, IoTGW(Mac(mac1)), true},
        {"IoTGW of another device", "agentinfoack", "0000" + mac2, IoTGW(Mac(mac1)), false},
        {"IoTGW on a level of only a prefix", "agentinfoack", "0000", IoTGW(Mac(mac1)), false},
        {"IoTGW with the MAC as the whole level", "agentinfoack", mac1, IoTGW(Mac(mac1)), false},
        {"SenHub of its own hub", "agentinfoack", "0017" + mac1, SenHub(Mac(kHub1)), true},
        {"SenHub of another hub", "agentinfoack", "0017" + mac2, SenHub(Mac(kHub1)), false},
        {"info spec of its own hub", "agentactionreq", "0017" + mac1, InfoSpec(AgentId(kHub1)), true},
        {"info spec of another hub", "agentactionreq", "0017" + mac2, InfoSpec(AgentId(kHub1)), false},
        {"data from its gateway side", "deviceinfo", "0000" + mac1, Data(AgentId(kHub1)), true},
        {"data of another hub", "deviceinfo", "0000" + mac2, Data(AgentId(kHub1)), false},
        {"heartbeat of its own", "notify", "0000" + mac1, Heartbeat("0000" + mac1), true},
        {"heartbeat naming another device", "notify", "0000" + mac1, Heartbeat("0000" + mac2), false},
        {"will of its own", "willmessage", "0000" + mac1, Will(Mac(mac1)), true},
        {"will naming another hub", "willmessage", "0000" + mac2, Will(Mac(mac1)), false},
    };
    for (const bool strict : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (strict ? " (strict)" : " (default)"));
            mqtthal::RegistryClear();
            AddHub(0, kGateway, "");
            // kHub1 is registered in each round so that an accepted message has something to act
            // on: a gateway announcement then reports a disconnection, and a will removes the hub.
            AddHub(1, kHub1);
            {
                std::lock_guard<std::mutex> lock(g_eventsMutex);
                g_events.clear();
            }
            Strict(strict);
            const std::vector<std::string> before = Keys();
            sntest::StdoutCapture out;
            EXPECT_EQ(Process("/vormex/admin/" + c.device + "/" + c.kind, c.payload), 0);
            const std::string text = out.Text();
            const bool refused = text.find("does not belong to topic /vormex/admin/" + c.device + "/" +
                                           c.kind + ", dropped\n") != std::string::npos;
            // Without strict IDs the topic does not matter, as it never did.
            EXPECT_EQ(refused, strict && !c.accepted) << text;
            // A refused message leaves no trace beyond its own line: no report, no registry
            // change, no renewed heartbeat and no reconnect request.
            if (refused) {
                EXPECT_TRUE(Events().empty());
                EXPECT_EQ(Keys(), before);
                EXPECT_EQ(text.find("Re-Connect"), std::string::npos);
                EXPECT_EQ(text.find("Update "), std::string::npos);
            } else if (c.kind != "notify") {
                EXPECT_TRUE(!Events().empty() || Keys() != before) << "the message changed nothing";
            }
        }
    }
    // Eight of the fifteen cases are marked as not accepted, and each is refused once in the
    // strict round. The default round must add nothing.
    EXPECT_EQ(Refusals("strict_ids"), "\"strict_ids\":8");
}

TEST_F(HardeningTest, HubLimitRefusesNewHubsOnly) {
    sn::policy::Settings s;
    // The limit counts hubs and not the gateway's own node, so the registry is full at three
    // entries.
    s.maxHubs = 2;
    sn::policy::Apply(s);
    for (const char *mac : {"0a1b2c3d4e01", "0a1b2c3d4e02"}) {
        EXPECT_EQ(Process(Topic("agentinfoack"), IoTGW(Mac(mac))), 0);
    }
    const std::vector<std::string> full = Keys();
    ASSERT_EQ(full.size(), 3u); // the gateway's node and two hubs

    sntest::StdoutCapture out;
    EXPECT_EQ(Process(Topic("agentinfoack"), IoTGW(Mac("0a1b2c3d4e03"))), 0);
    EXPECT_NE(out.Text().find("[MqttHal][MqttHal_Message_Process] hub limit of 2 reached, hub "
                              "00170a1b2c3d4e03 refused\n"),
              std::string::npos)
        << out.Text();
    EXPECT_EQ(Keys(), full);
    EXPECT_EQ(Refusals("hub_limit"), "\"hub_limit\":1");

    // A registered hub announcing again is no new hub.
    EXPECT_EQ(Process(Topic("agentinfoack"), IoTGW(Mac("0a1b2c3d4e02"))), 0);
    EXPECT_EQ(Keys(), full);
    EXPECT_EQ(Refusals("hub_limit"), "\"hub_limit\":1");
    // A hub that leaves makes room.
    EXPECT_EQ(Process(Topic("willmessage"), Will(Mac("0a1b2c3d4e01"))), 0);
    EXPECT_EQ(Process(Topic("agentinfoack"), IoTGW(Mac("0a1b2c3d4e03"))), 0);
    EXPECT_NE(Hub("00170a1b2c3d4e03"), nullptr);
}

// A document over the limit leaves the hub's stored one in place, unreported.
TEST_F(HardeningTest, DocumentLimitKeepsTheStoredDocument) {
    AddHub(1, kHub1);
    ASSERT_EQ(Process(Topic("deviceinfo"), Data(AgentId(kHub1), 22)), 0);
    ASSERT_EQ(StoredValue(kHub1, "[SenHub][SenData][e][0][v]"), "22");
    // The stored text of the next document: its subtree as the JSON library prints it.
    JSONode next = JSON_Parser(Data(AgentId(kHub1), 23).c_str());
    const std::size_t size = JSON_GetText(next, "[vexaCommData][data]").size();
    JSON_Destory(&next);
    // Guards the test itself: a wrong path would give a very short text, and with a size of 0 the
    // subtraction below would wrap round to a huge limit.
    ASSERT_GT(size, 100u);
    sn::policy::Settings s;
    s.maxDocumentBytes = size - 1;
    sn::policy::Apply(s);
    {
        std::lock_guard<std::mutex> lock(g_eventsMutex);
        g_events.clear();
    }
    sntest::StdoutCapture out;
    // The refusal is not reported through the return value, which stays 0. The old value 22 and
    // the empty event list show it instead.
    EXPECT_EQ(Process(Topic("deviceinfo"), Data(AgentId(kHub1), 23)), 0);
    EXPECT_NE(out.Text().find("document of 00170a1b2c3d4e01 has " + std::to_string(size) +
                              " bytes, over the limit of " + std::to_string(size - 1) + "; refused\n"),
              std::string::npos)
        << out.Text();
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(StoredValue(kHub1, "[SenHub][SenData][e][0][v]"), "22");
    EXPECT_EQ(Refusals("document_limit"), "\"document_limit\":1");

    s.maxDocumentBytes = size; // at the limit: stored
    sn::policy::Apply(s);
    // 24 has as many digits as 23, so this document is exactly as long as the limit.
    EXPECT_EQ(Process(Topic("deviceinfo"), Data(AgentId(kHub1), 24)), 0);
    EXPECT_EQ(StoredValue(kHub1, "[SenHub][SenData][e][0][v]"), "24");
    // The report of the first document was cleared above and the refused one made none, so the one
    // 2002 left belongs to the document that fitted.
    EXPECT_EQ(EventIds(), (std::vector<int>{2002}));
}

// A hub's stored document and its data report carry exactly the values last
// sent, whatever their kind, as each document replaces a larger or a smaller
// one.
TEST_F(MessageTest, StoredDocumentHoldsTheLastValuesSent) {
    AddHub(1, kHub1);
    const auto data = [](const std::string &items) {
        return R"({"vexaCommData":{"agentID":"00170a1b2c3d4e01","data":{"SenHub":{"SenData":{"e":[)" + items +
               R"(],"bn":"SenData"},"Net":{"e":[{"n":"Health","v":90}],"bn":"Net"},"ver":1}}}})";
    };
    // Each entry begins with a comma because the list is appended to three other items. Those take
    // indexes 0 to 2, so pad59 lands at index 62 with the value 59.
    std::string many;
    for (int i = 0; i < 60; ++i) {
        many += R"(,{"n":"pad)" + std::to_string(i) + R"(","v":)" + std::to_string(i) + "}";
    }
    struct Read {
        const char *path;
        const char *value;
    };
    struct Case {
        const char *what;
        std::string items;       // as the device sends them
        std::string reported;    // the SenData item of the data report
        std::vector<Read> reads; // the stored document's values
    };
    const Case cases[] = {
        {"numbers as written",
         R"({"n":"t","v":25.50}, {"n":"z","v":-0},{"n":"e","v":1e3},{"n":"i","v":-9007199254740993})",
         R"({"n":"t","v":25.50},{"n":"z","v":0},{"n":"e","v":1e3},{"n":"i","v":-9007199254740993})",
         {{"[SenHub][SenData][e][0][v]", "25.50"},
          {"[SenHub][SenData][e][1][v]", "0"},
          {"[SenHub][SenData][e][2][v]", "1e3"},
          {"[SenHub][SenData][e][3][v]", "-9007199254740993"}}},
        {"a larger one: strings with escapes, booleans, null",
         R"({"n":"s","sv":"a\"b\\c\/d\u00e9\n\u0001"},{"n":"b","bv":true},{"n":"x","v":null})" + many,
         R"({"n":"s","sv":"a\"b\\c/d)"
         "\xc3\xa9"
         R"(\n\u0001"},{"n":"b","bv":true},{"n":"x","v":null})" +
             many,
         {{"[SenHub][SenData][e][0][sv]", "a\"b\\c/d\xc3\xa9\n\x01"},
          {"[SenHub][SenData][e][1][bv]", "true"},
          {"[SenHub][SenData][e][2][v]", "NULL"},
          {"[SenHub][SenData][e][62][v]", "59"},
          {"[SenHub][Net][e][0][v]", "90"}}},
        {"a smaller one: items of the larger one are gone",
         R"({"n":"only","bv":false})",
         R"({"n":"only","bv":false})",
         {{"[SenHub][SenData][e][0][bv]", "false"},
          {"[SenHub][SenData][e][0][n]", "only"},
          {"[SenHub][SenData][e][1][bv]", "NULL"},
          {"[SenHub][SenData][e][62][v]", "NULL"}}},
    };
    // The cases build on each other: the hub keeps its document from one to the next, so the
    // second replaces a smaller one and the third a larger one. Their order must stay.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(g_eventsMutex);
            g_events.clear();
        }
        ASSERT_EQ(Process(Topic("deviceinfo"), data(c.items)), 0);
        for (const Read &r : c.reads) {
            EXPECT_EQ(StoredValue(kHub1, r.path), r.value) << r.path;
        }
        const std::vector<Event> events = Events();
        // The two assertions and the one on the items come before the indexing below, which would
        // otherwise read past the end of an empty list.
        ASSERT_EQ(events.size(), 1u);
        ASSERT_EQ(events[0].id, SN_SenHub_AutoReportData);
        ASSERT_FALSE(events[0].items.empty());
        EXPECT_EQ(events[0].items[0].type, "SenData");
        // The report carries the entries of the e array without the surrounding brackets, and
        // without the blank the device sent between two of them.
        EXPECT_EQ(events[0].items[0].data, c.reported);
    }
}

// ---- the name splice ----

TEST(NameSplice, SplicesEscapesOrLeavesUnchanged) {
    struct Case {
        std::string text, name, expected;
    };
    // The splice needs an entry named exactly Name with an asm after it. An existing sv is
    // replaced and a missing one is put in before asm. Without asm, or with an asm that stands
    // before the name, the text comes back unchanged.
    const Case cases[] = {
        {R"({"n":"Name","sv":"old","asm":"rw"})", "node1", R"({"n":"Name","sv":"node1","asm":"rw"})"},
        {R"({"n":"Name","asm":"r"})", "node1", R"({"n":"Name","sv":"node1","asm":"r"})"},
        {R"({"e":[{"n":"Name","sv":"x","asm":"rw"},{"n":"sw","asm":"r"}]})", "a\"b\\c",
         R"({"e":[{"n":"Name","sv":"a\"b\\c","asm":"rw"},{"n":"sw","asm":"r"}]})"},
        {R"({"n":"Name","sv":"old","asm":"rw"})", "", R"({"n":"Name","sv":"","asm":"rw"})"},
        {R"({"n":"Nam","sv":"old","asm":"rw"})", "node1", R"({"n":"Nam","sv":"old","asm":"rw"})"},
        {R"({"n":"Name","sv":"old"})", "node1", R"({"n":"Name","sv":"old"})"},
        {R"({"asm":"r"},{"n":"Name","sv":"old"})", "node1", R"({"asm":"r"},{"n":"Name","sv":"old"})"},
        {"", "node1", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mqtthal::SpliceHostName(c.text, c.name), c.expected) << c.text;
        // replaceName edits the text in place, so it needs a writable buffer with room for growth.
        // It returns 0 whether or not it changed anything.
        char buf[1024] = {};
        std::strcpy(buf, c.text.c_str());
        EXPECT_EQ(replaceName(buf, c.name.c_str()), 0);
        EXPECT_EQ(std::string(buf), c.expected) << c.text;
    }
}

TEST(NameSplice, EscapedNameKeepsTheTextOneJsonDocument) {
    const std::string spec = R"({"SenHub":{"Info":{"e":[{"n":"Name","sv":"x","asm":"rw"}]}}})";
    // The name tries to close its own string and the objects around it and to bring its own asm.
    // Unescaped, it would break the document or change the rights entry, so the test reads back
    // both the name and the original "rw".
    const std::string name = "evil\",\"asm\":\"w\"}]}} \\ \n";
    const std::string out = mqtthal::SpliceHostName(spec, name);
    JSONode doc = JSON_Parser(out.c_str());
    ASSERT_NE(doc, nullptr) << out;
    char buf[1024] = {};
    JSON_Get(doc, "[SenHub][Info][e][0][sv]", buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), name);
    JSON_Get(doc, "[SenHub][Info][e][0][asm]", buf, sizeof(buf));
    EXPECT_STREQ(buf, "rw");
    JSON_Destory(&doc);
}

TEST(NameSplice, ResultOverTheBufferIsNeverCut) {
    const std::string head = R"({"n":"Name","sv":"x","asm":"rw","pad":")";
    const std::string tail = "\"}";
    // Padding brings the text to 1023 characters, which together with the terminator fills the
    // 1024-byte buffer completely.
    const std::string spec = head + std::string(1023 - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(spec.size(), 1023u);
    const std::string name(40, 'n');
    const std::string whole = mqtthal::SpliceHostName(spec, name);
    // The one-character value x gives way to 40 characters: 1023 - 1 + 40 = 1062. SpliceHostName
    // returns a string of its own and has no such limit.
    EXPECT_EQ(whole.size(), spec.size() - 1 + name.size());
    EXPECT_TRUE(whole.ends_with(tail));
    char buf[1024] = {};
    std::memcpy(buf, spec.c_str(), spec.size() + 1);
    // The result would not fit, so replaceName leaves the old text whole and still returns 0. A
    // caller cannot learn from the result that the name was not put in.
    EXPECT_EQ(replaceName(buf, name.c_str()), 0);
    EXPECT_EQ(std::string(buf), spec);

    // Exactly 1023 after the splice still fits.
    char fits[1024] = {};
    std::memcpy(fits, spec.c_str(), spec.size() + 1);
    // One character replaces one, so the length stays at 1023 and the change is made. This fixes
    // the boundary between writing and leaving alone.
    EXPECT_EQ(replaceName(fits, "y"), 0);
    EXPECT_EQ(std::string(fits), mqtthal::SpliceHostName(spec, "y"));
    EXPECT_EQ(std::strlen(fits), 1023u);
}

TEST(GetJSONValueTest, PresentOrMissing) {
    JSONode doc = JSON_Parser(R"({"a":{"b":"text","n":5,"o":{"x":1}}})");
    ASSERT_NE(doc, nullptr);
    char out[1024];
    // A marker that shows whether a failed lookup writes to the buffer. It does not, so a caller
    // has to look at the result before using the text.
    std::strcpy(out, "untouched");
    EXPECT_EQ(GetJSONValue(doc, "[a][missing]", out), -1);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(GetJSONValue(doc, "[a][b]", out), 0);
    EXPECT_STREQ(out, "text");
    // A number comes back as its text and an object as compact JSON, not just strings. The
    // function is given no buffer size, so the caller must provide enough room for whatever the
    // path may hold.
    EXPECT_EQ(GetJSONValue(doc, "[a][n]", out), 0);
    EXPECT_STREQ(out, "5");
    EXPECT_EQ(GetJSONValue(doc, "[a][o]", out), 0);
    EXPECT_STREQ(out, R"({"x":1})");
    JSON_Destory(&doc);
}

} // namespace
