// Get and set requests without a broker: request checks, the interface
// answered from the driver's own state, hub reads from a registry built by
// hand, hub writes refused before anything is sent, the reply-buffer rule and
// the request text routines.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capability_record.hpp"
#include "dataproc_fixture.hpp"

namespace {

using sntest::HandRegistry;
using sntest::kInterfaceId;
using sntest::Request;

const char kHub[] = "00170a1b2c3d4e5f";
const char kKeep[] = "keep";
const std::string kLong32(32, 'n');
const std::string kLong31(31, 'n');

// Reads the capability so that g_InfInfo holds "LAN0" and the interface ID.
void ReadCapability() {
    testing::internal::CaptureStdout();
    ASSERT_EQ(sntest::ReadCapability(&SN_SetUpdateDataCbf, &SN_GetCapability), SN_OK);
    testing::internal::GetCapturedStdout();
}

// One request item and what the host should find afterwards.
struct ItemCase {
    const char *type;
    std::string text;
    std::string reply; // kKeep: the output item is left as it was
    std::string extraLine = "";
};

std::string Lines(const std::string &in, const std::string &out) {
    return "1. input->psData = " + in + "\n2. output->psData = " + out + "\n";
}

// Runs each case as a one-item request whose output item starts as "keep".
void RunItems(SN_CTL_ID cmd, const std::string &uid, const std::vector<ItemCase> &cases, SN_CODE expected) {
    for (const ItemCase &c : cases) {
        Request req(uid, {{c.type, c.text}});
        req.SetBuffer(0, 64, kKeep);
        testing::internal::CaptureStdout();
        const SN_CODE rc = cmd == SN_Inf_Get || cmd == SN_SenHub_Get
                               ? SN_GetData(cmd, &req.inRec, &req.outRec)
                               : SN_SetData(cmd, &req.inRec, &req.outRec);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, expected) << c.type << " " << c.text;
        EXPECT_EQ(req.Reply(0), c.reply) << c.type << " " << c.text;
        const std::string lines = c.reply == kKeep ? "" : Lines(c.text, c.reply);
        EXPECT_EQ(out, c.extraLine + lines) << c.type << " " << c.text;
    }
}

// Must run before anything reads the capability: until then the interface ID
// is empty, and only an empty sUID names the interface.
TEST(InterfaceBeforeCapability, OnlyAnEmptyUidMatches) {
    ASSERT_STREQ(g_InfInfo.sInfID, "") << "the capability was read earlier in this process";
    RunItems(SN_Inf_Get, kInterfaceId, {{"Info", R"({"n":"Name"})", R"({"n":"Name", "sv":""})"}}, SN_OK);
    RunItems(SN_Inf_Set, "0000", {{"Info", R"({"n":"reset","bv":0})", kKeep}}, SN_ER_FAILED);
    RunItems(SN_Inf_Set, "", {{"Info", R"({"n":"reset","bv":0})", R"({"n":"reset","bv":0})"}}, SN_OK);
}

TEST(RequestChecks, RecordsCountsAndCommand) {
    struct Case {
        const char *name;
        int inCount, outCount;
        bool nullIn, nullOut, nullInItems, nullOutItems;
        int cmd;
        SN_CODE get, set;
    };
    const Case cases[] = {
        {"counts differ", 1, 2, false, false, false, false, SN_Inf_Get, SN_ER_VALUE_OUT_OF_RNAGE,
         SN_ER_VALUE_OUT_OF_RNAGE},
        {"counts differ, zero", 0, 1, false, false, false, false, SN_SenHub_Set, SN_ER_VALUE_OUT_OF_RNAGE,
         SN_ER_VALUE_OUT_OF_RNAGE},
        {"counts differ before the command", 1, 0, false, false, false, false, 3000, SN_ER_VALUE_OUT_OF_RNAGE,
         SN_ER_VALUE_OUT_OF_RNAGE},
        {"unknown command 3000", 1, 1, false, false, false, false, 3000, SN_ER_NOT_IMPLEMENT,
         SN_ER_NOT_IMPLEMENT},
        {"set command to get, get to set", 1, 1, false, false, false, false, SN_Inf_Set, SN_ER_NOT_IMPLEMENT,
         SN_OK},
        {"null request", 1, 1, true, false, false, false, SN_Inf_Get, SN_ER_FAILED, SN_ER_FAILED},
        {"null answer", 1, 1, false, true, false, false, SN_Inf_Get, SN_ER_FAILED, SN_ER_FAILED},
        {"null request items", 1, 1, false, false, true, false, SN_Inf_Get, SN_ER_FAILED, SN_ER_FAILED},
        {"null answer items", 1, 1, false, false, false, true, SN_Inf_Get, SN_ER_FAILED, SN_ER_FAILED},
        {"negative counts", -1, -1, false, false, false, false, SN_Inf_Get, SN_ER_FAILED, SN_ER_FAILED},
        {"no items", 0, 0, false, false, true, true, SN_SenHub_Get, SN_OK, SN_OK},
    };
    ReadCapability();
    for (const Case &c : cases) {
        for (const bool set : {false, true}) {
            Request req(kInterfaceId, {{"Info", R"({"n":"reset","bv":0})"}});
            req.SetBuffer(0, 64, kKeep);
            req.inRec.inDataClass.iTypeCount = c.inCount;
            req.outRec.outDataClass.iTypeCount = c.outCount;
            if (c.nullInItems) {
                req.inRec.inDataClass.pInBaseDataArray = nullptr;
            }
            if (c.nullOutItems) {
                req.outRec.outDataClass.pOutBaseDataArray = nullptr;
            }
            InSenData *in = c.nullIn ? nullptr : &req.inRec;
            OutSenData *out = c.nullOut ? nullptr : &req.outRec;
            // The table names the get command; a set uses its counterpart.
            int cmd = c.cmd;
            if (set && (cmd == SN_Inf_Get || cmd == SN_SenHub_Get)) {
                cmd += 1;
            }
            testing::internal::CaptureStdout();
            const SN_CODE rc = set ? SN_SetData(static_cast<SN_CTL_ID>(cmd), in, out)
                                   : SN_GetData(static_cast<SN_CTL_ID>(cmd), in, out);
            const std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_EQ(rc, set ? c.set : c.get) << c.name << (set ? " (set)" : " (get)");
            if (rc == SN_ER_NOT_IMPLEMENT) {
                EXPECT_EQ(printed, "@@@@@@@@@@@@@@ Unknow command - " + std::to_string(cmd) + "\n") << c.name;
            }
            if (rc != SN_OK) {
                EXPECT_EQ(req.Reply(0), kKeep) << c.name;
            }
        }
    }
}

TEST(InterfaceGet, Table) {
    ReadCapability();
    RunItems(SN_Inf_Get, "any uid is fine",
             {
                 {"Info", R"({"n":"Health"})", R"({"n":"Health", "v":100})"},
                 {"Info", R"({"n":"Name"})", R"({"n":"Name", "sv":"LAN0"})"},
                 // Read as JSON: blanks between tokens, escapes, other members.
                 {"Info", R"({ "n" : "Health" })", R"({"n":"Health", "v":100})"},
                 {"Info", R"({"asm":"r","n":"Na\u006de"})", R"({"n":"Name", "sv":"LAN0"})"},
                 {"Info", R"({"n":"sw"})", ""},
                 {"Info", R"({"n":""})", ""},
                 {"Info", "not an object", ""},
                 {"Net", R"({"n":"Health"})", kKeep},
                 {"Info", R"({"n":")" + kLong32 + R"("})", kKeep},
                 {"Info", R"({"n":")" + kLong31 + R"("})", ""},
             },
             SN_OK);
}

TEST(InterfaceSet, Table) {
    ReadCapability();
    const std::string reset1 = "SetInfData: reset interface isn't implement for this module.\n";
    RunItems(
        SN_Inf_Set, kInterfaceId,
        {
            {"Info", R"({"n":"reset","bv":1})", R"({"n":"reset","bv":1})", reset1},
            {"Info", R"({"n":"reset","bv":0})", R"({"n":"reset","bv":0})"},
            {"Info", R"({"n":"reset","bv":"abc"})", R"({"n":"reset","bv":0})"},
            {"Info", R"({"n":"reset", "bv": 1 })", R"({"n":"reset","bv":1})", reset1},
            {"Info", R"({"n":"Name","sv":"LAN7"})", R"({"n":"Name", "sv":"LAN7"})"},
            {"Info", R"({"n":"Name", "sv":"LAN5" })", R"({"n":"Name", "sv":"LAN5"})"},
            {"Info", R"({"n":"Name","sv":"fifteen-chars-x"})", R"({"n":"Name", "sv":"fifteen-chars-x"})"},
            // sInfName holds 15 characters: a longer name is refused, not cut.
            {"Info", R"({"n":"Name","sv":"sixteen-chars-xx"})", kKeep},
            // The limits count the decoded characters, not the escapes.
            {"Info", R"({"n":"Name","sv":"\u004c\u0041\u004e\u0038"})", R"({"n":"Name", "sv":"LAN8"})"},
            {"Info", R"({"n":"Name","sv":"fifteen-chars-\u0078x"})", kKeep},
            // A NUL would cut the name short: refused.
            {"Info", R"({"n":"Name","sv":"a\u0000b"})", kKeep},
            {"Info", R"({"bv":1,"asm":"rw","n":"reset"})", R"({"n":"reset","bv":1})", reset1},
            // The new name is read decoded and answered as a JSON string.
            {"Info", R"({"n":"Name","sv":"a\"b"})", R"({"n":"Name", "sv":"a\"b"})"},
            {"Info", R"({"n":"other","v":5})", ""},
            {"Net", R"({"n":"reset","bv":1})", kKeep},
            {"Info", R"({"n":"reset","bv":")" + kLong32 + R"("})", kKeep},
        },
        SN_OK);
    EXPECT_STREQ(g_InfInfo.sInfName, "a\"b");
    RunItems(SN_Inf_Get, "", {{"Info", R"({"n":"Name"})", R"({"n":"Name", "sv":"a\"b"})"}}, SN_OK);
    RunItems(SN_Inf_Set, "0000", {{"Info", R"({"n":"Name","sv":"x"})", kKeep}}, SN_ER_FAILED);
    // The capability sets the name back.
    ReadCapability();
    RunItems(SN_Inf_Get, "", {{"Info", R"({"n":"Name"})", R"({"n":"Name", "sv":"LAN0"})"}}, SN_OK);
}

// Interface sets run every item: a failing one is skipped and the rest are answered.
TEST(InterfaceSet, SkipsFailingItems) {
    ReadCapability();
    Request req(kInterfaceId, {{"Info", R"({"n":"reset","bv":0})"},
                               {"Action", R"({"n":"reset","bv":0})"},
                               {"Info", R"({"n":"Name","sv":"LAN0"})"}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(SN_SetData(SN_Inf_Set, &req.inRec, &req.outRec), SN_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(req.Reply(0), R"({"n":"reset","bv":0})");
    EXPECT_EQ(req.Reply(1), "<null>");
    EXPECT_EQ(req.Reply(2), R"({"n":"Name", "sv":"LAN0"})");
}

class HubRequests : public ::testing::Test {
protected:
    void SetUp() override {
        reg_.Add(kInterfaceId);
        reg_.Add(kHub, "hub1");
        reg_.Add("0017000000000002", "say \"hi\"");
    }
    HandRegistry reg_;
};

TEST_F(HubRequests, GetTable) {
    RunItems(SN_SenHub_Get, kHub,
             {
                 {"Info", R"({"n":"Health"})", R"({"n":"Health", "v":100})"},
                 {"Net", R"({"n":"Health"})", R"({"n":"Health", "v":100})"},
                 {"SenData", R"({"n":"Health"})", R"({"n":"Health", "v":100})"},
                 {"Info", R"({"n":"Name"})", R"({"n":"Name", "sv":"hub1"})"},
                 {"Info", R"({"n": "Name"})", R"({"n":"Name", "sv":"hub1"})"},
                 {"Net", R"({"n":"He\u0061lth", "asm":"r"})", R"({"n":"Health", "v":100})"},
                 {"Info", R"({"n":"Na\u0000me"})", kKeep},
                 {"SenData", R"({"n":"Temp"})", ""},
                 {"Action", R"({"n":"Health"})", kKeep},
                 {"Info", R"({"n":")" + kLong32 + R"("})", kKeep},
             },
             SN_OK);
    RunItems(SN_SenHub_Get, "0017000000000002",
             {{"Info", R"({"n":"Name"})", R"({"n":"Name", "sv":"say \"hi\""})"}}, SN_OK);
    RunItems(SN_SenHub_Get, "0017ffffffffffff",
             {{"Info", R"({"n":"Health"})", kKeep, "GetSenData: Mote info not found!\n"}}, SN_OK);
}

// Refusals decided before anything is sent, and a command that no device confirms.
TEST_F(HubRequests, SetRefusals) {
    RunItems(SN_SenHub_Set, kHub,
             {
                 {"Net", R"({"n":"Health","v":1})", kKeep},
                 {"Info", R"({"n":"Health","v":1})", kKeep},
                 {"Action", R"({"n":"Other","bv":1})", kKeep, "SetSenData: not define this cmd\n"},
                 {"SenData", R"({"n":")" + kLong32 + R"(","v":1})", kKeep},
                 {"SenData", R"({"n":"Temp","sv":")" + kLong32 + R"("})", kKeep},
             },
             SN_ER_FAILED);
    RunItems(SN_SenHub_Set, "0017ffffffffffff",
             {{"SenData", R"({"n":"Temp","v":1})", kKeep, "SetSenData: Mote info not found!\n"}},
             SN_ER_FAILED);

    // No MQTT client: the command cannot be sent, the output and the registry stay as they were.
    Request req(kHub, {{"Info", R"({"n":"Name","sv":"renamed"})"}});
    req.SetBuffer(0, 64, kKeep);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SN_SetData(SN_SenHub_Set, &req.inRec, &req.outRec), SN_ER_FAILED);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(req.Reply(0), kKeep);
    sn::RegistryLock lock;
    EXPECT_STREQ(MqttHal_GetMoteInfoByMac(kHub)->hostName, "hub1");
}

// A set stops at its first failing item; the later ones are not handled.
TEST_F(HubRequests, SetStopsAtTheFirstFailure) {
    Request req(kHub, {{"Net", R"({"n":"Health","v":1})"}, {"Info", R"({"n":"Name","sv":"x"})"}});
    req.SetBuffer(0, 64, kKeep);
    req.SetBuffer(1, 64, kKeep);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SN_SetData(SN_SenHub_Set, &req.inRec, &req.outRec), SN_ER_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(req.Reply(0), kKeep);
    EXPECT_EQ(req.Reply(1), kKeep);
}

// Storing a reply: the buffer grows to exactly len + 1 only when it is short.
TEST(ReplyBuffer, GrowsOnlyWhenShort) {
    ReadCapability();
    const std::string reply = R"({"n":"Health", "v":100})";
    const int need = static_cast<int>(reply.size()) + 1;
    struct Case {
        const char *name;
        int bufferSize; // 0: no buffer
        int capacity;
        bool reused;
        int capacityAfter;
    };
    const Case cases[] = {
        {"null buffer, capacity 0", 0, 0, false, need},
        {"null buffer, capacity claimed", 0, 100, false, need},
        {"large enough", 100, 100, true, 100},
        {"exactly len + 1", need, need, true, need},
        {"one byte short", need - 1, need - 1, false, need},
        {"negative capacity", 100, -5, false, need},
    };
    for (const Case &c : cases) {
        Request req("", {{"Info", R"({"n":"Health"})"}});
        if (c.bufferSize > 0) {
            req.SetBuffer(0, static_cast<std::size_t>(c.bufferSize), "");
        }
        *req.Out(0).iSizeData = c.capacity;
        const char *before = req.Out(0).psData;
        testing::internal::CaptureStdout();
        ASSERT_EQ(SN_GetData(SN_Inf_Get, &req.inRec, &req.outRec), SN_OK) << c.name;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(req.Reply(0), reply) << c.name;
        EXPECT_EQ(req.Capacity(0), c.capacityAfter) << c.name;
        if (c.reused) {
            EXPECT_EQ(req.Out(0).psData, before) << c.name;
        } else {
            EXPECT_GE(malloc_usable_size(req.Out(0).psData), static_cast<std::size_t>(need)) << c.name;
        }
    }

    // An empty reply needs one byte.
    Request empty("", {{"Info", R"({"n":"sw"})"}});
    testing::internal::CaptureStdout();
    ASSERT_EQ(SN_GetData(SN_Inf_Get, &empty.inRec, &empty.outRec), SN_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(empty.Reply(0), "");
    EXPECT_EQ(empty.Capacity(0), 1);

    // Without a capacity int the item cannot be answered.
    Request noSize("", {{"Info", R"({"n":"Health"})"}});
    noSize.Out(0).iSizeData = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(SN_GetData(SN_Inf_Get, &noSize.inRec, &noSize.outRec), SN_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(noSize.Reply(0), "<null>");
}

// Host threads read and write the interface and read hubs while another
// thread adds and removes hubs as message processing does: every answer is
// whole (no half-written name), and the sanitizer builds see no race.
TEST(Concurrency, RequestsWhileTheRegistryChanges) {
    ReadCapability();
    HandRegistry reg;
    reg.Add(kInterfaceId);
    reg.Add(kHub, "hub1");
    constexpr int kRounds = 300;
    const std::set<std::string> names = {R"({"n":"Name", "sv":"LAN0"})", R"({"n":"Name", "sv":"LAN-one"})",
                                         R"({"n":"Name", "sv":"LAN-twotwo"})"};
    std::vector<std::string> bad;
    std::mutex badMutex;
    const auto note = [&](const std::string &what) {
        std::lock_guard<std::mutex> lock(badMutex);
        bad.push_back(what);
    };
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            Request req(kInterfaceId, {{"Info", i % 2 == 0 ? R"({"n":"Name","sv":"LAN-one"})"
                                                           : R"({"n":"Name","sv":"LAN-twotwo"})"}});
            if (SN_SetData(SN_Inf_Set, &req.inRec, &req.outRec) != SN_OK) {
                note("interface set failed");
            }
            if (i % 50 == 0) {
                SNMultiInfInfo info{};
                int size = 0;
                OutBaseData item{};
                item.iSizeData = &size;
                info.SNInfs[0].outDataClass.pOutBaseDataArray = &item;
                if (SN_GetCapability(&info) != SN_OK) {
                    note("capability failed");
                }
                std::free(item.psType);
                std::free(item.psData);
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            Request req("", {{"Info", R"({"n":"Name"})"}});
            SN_GetData(SN_Inf_Get, &req.inRec, &req.outRec);
            if (names.count(req.Reply(0)) == 0) {
                note("interface name " + req.Reply(0));
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            Request req("0017000000000077", {{"Info", R"({"n":"Name"})"}});
            req.SetBuffer(0, 64, kKeep);
            SN_GetData(SN_SenHub_Get, &req.inRec, &req.outRec);
            const std::string reply = req.Reply(0);
            if (reply != kKeep && reply != R"({"n":"Name", "sv":"hub-77"})") {
                note("hub name " + reply);
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            senhub_info_t *hub = reg.Add("0017000000000077", "hub-77");
            std::this_thread::yield();
            sn::RegistryLock lock;
            senhub_list_t *removed = nullptr;
            g_SensorHubList = senhub_list_remove(g_SensorHubList, hub->id, &removed);
            mqtthal::FreeRecord(reinterpret_cast<senhub_info_t *>(removed));
        }
    });
    for (std::thread &t : threads) {
        t.join();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(bad.empty()) << bad.front();
}

// One request text and the name and value read from it.
struct TextCase {
    std::string text;
    const char *name;
    const char *value;
};

// Through the C routines, which the handlers' reading also serves.
void ExpectRead(const std::vector<TextCase> &cases) {
    for (const TextCase &c : cases) {
        char name[32];
        char value[32];
        std::memset(name, 'z', sizeof(name));
        std::memset(value, 'z', sizeof(value));
        GetJsonNV(name, value, c.text.c_str());
        EXPECT_STREQ(name, c.name) << c.text;
        EXPECT_STREQ(value, c.value) << c.text;
        std::memset(name, 'z', sizeof(name));
        GetJsonN(name, c.text.c_str());
        EXPECT_STREQ(name, c.name) << c.text;
    }
}

// A text that is a JSON object is read as JSON.
TEST(RequestText, JsonObjects) {
    ExpectRead({
        {R"({"n":"reset","bv":1})", "reset", "1"},
        {R"({"n":"Name", "sv":"LAN0"})", "Name", "LAN0"},
        {R"({"n":"Name"})", "Name", ""},
        {R"({"n":"x","sv":""})", "x", ""},
        {R"({})", "", ""},
        // Strings decoded.
        {R"({"n":"Name","sv":"say \"hi\""})", "Name", "say \"hi\""},
        {R"({"n":"x","sv":"a\\b\/c"})", "x", "a\\b/c"},
        {R"({"n":"x","sv":"\b\f\n\r\t"})", "x", "\b\f\n\r\t"},
        {R"({"\u006e":"\u00e9","sv":"\ud83d\ude00"})", "\xc3\xa9", "\xf0\x9f\x98\x80"},
        {R"({"n":"x","sv":"a}b"})", "x", "a}b"},
        // Numbers and booleans as written.
        {R"({"n":"Temperature", "v": 27})", "Temperature", "27"},
        {R"({"n":"x","v": 25})", "x", "25"},
        {R"({"n":"x","v":-0})", "x", "-0"},
        {R"({"n":"x","v":1.50E+3})", "x", "1.50E+3"},
        {R"({"n":"x","v":99999999999999999999})", "x", "99999999999999999999"},
        {R"({"n":"x","bv":true})", "x", "true"},
        {R"({"n":"x","bv":false})", "x", "false"},
        // Blanks between tokens and around the object.
        {" \t\r\n{ \"n\" :\n\"Health\" , \"v\" : 5 }\n ", "Health", "5"},
        // Any order; other members, nested ones included, ignored.
        {R"({"v":5,"n":"x"})", "x", "5"},
        {R"({"n":"x","asm":"rw","sv":"y"})", "x", "y"},
        {R"({"n":"x","meta":{"a":[1,{"b":null}],"n":"inner"},"v":3})", "x", "3"},
        // Several value members: the first in the text; a repeated member: its last occurrence.
        {R"({"n":"x","v":1,"sv":"y"})", "x", "1"},
        {R"({"n":"a","v":1,"n":"b","v":2})", "b", "2"},
        // A name that is no string, a value that is no data point.
        {R"({"n":5,"v":1})", "", "1"},
        {R"({"n":"x","v":null})", "x", ""},
        {R"({"n":"x","sv":[1]})", "x", ""},
        {R"({"n":"x","sv":{"a":1}})", "x", ""},
    });
}

// Any other text keeps the older reading: "%*[^:]:\"%[^\"]%*2c%*[^:]:%[^}]"
// with the value's quotes trimmed.
TEST(RequestText, OtherTexts) {
    const std::string deep = R"({"n":"x","v":)" + std::string(40, '[') + std::string(40, ']') + "}";
    const std::string deepValue(31, '['); // cut to the routine's 32-byte field
    ExpectRead({
        {R"({"n":"x","v":1,})", "x", "1,"},
        {R"({"n":"x","v":1}})", "x", "1"},
        {R"({"n":"x"} tail)", "x", ""},
        {R"({"n":"x","sv":"a"b"})", "x", "a\"b"},
        {R"({"n":"x","sv":"a\qb"})", "x", "a\\qb"},
        {R"({"n":"x","sv":"a\"b"} )" + std::string("\x01"), "x", "a\\\"b"},
        {"{\"n\":\"x\",\"sv\":\"tab\there\"}", "x", "tab\there"},
        {R"({"n":"x","v":NaN})", "x", "NaN"},
        {R"({"n":"x","v":01})", "x", "01"},
        {R"({"n":"x","v":1.})", "x", "1."},
        {R"({"n":"x","v": 25)", "x", " 25"}, // a leading space stays
        {R"({'n':'x','v':1})", "", ""},
        {R"({"n":"x")", "x", ""},
        {R"({"n":"")", "", ""},
        {R"({"n":Health})", "", ""},
        {R"(:"x","v":1)", "", ""}, // nothing before the first colon
        {"no colon at all", "", ""},
        {"", "", ""},
        // Nesting deeper than a data point could need is not read as JSON.
        {deep, "x", deepValue.c_str()},
    });
    // The C routines keep their 32-byte fields.
    char name[32];
    char value[32];
    GetJsonNV(name, value, (R"({"n":")" + kLong32 + R"(","sv":")" + kLong32 + R"("})").c_str());
    EXPECT_EQ(std::string(name), kLong31);
    EXPECT_EQ(std::string(value), kLong31);
    GetJsonN(name, nullptr);
    EXPECT_STREQ(name, "");
}

TEST(RequestText, TrimDQ) {
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {R"("abc")", "abc"}, {R"("")", ""},      {R"("a)", "a"}, {R"(a")", "a"},      {R"(")", ""},
        {"ab  ", "ab"},      {" a", " a"},       {"x", "x"},     {R"("""x""")", "x"}, {R"("x" ")", "x"},
        {"\" \"", " "},      {"a \"b", "a \"b"}, {"", ""},
    };
    for (const Case &c : cases) {
        std::vector<char> buf(c.in, c.in + std::strlen(c.in) + 1);
        trimDQ(buf.data());
        EXPECT_STREQ(buf.data(), c.out) << c.in;
    }
    trimDQ(nullptr);
}

} // namespace
