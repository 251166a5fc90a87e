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

#include "dataproc_fixture.hpp"

namespace {

using sntest::HandRegistry;
using sntest::kInterfaceId;
using sntest::Request;

const char kHub[] = "00170a1b2c3d4e5f";
const char kKeep[] = "keep";
const std::string kLong32(32, 'n');
const std::string kLong31(31, 'n');

SN_CODE Ignore(const int, const void *, const int, void *, void *, void *, void *) {
    return SN_OK;
}

// Reads the capability so that g_InfInfo holds "LAN0" and the interface ID.
void ReadCapability() {
    SN_SetUpdateDataCbf(&Ignore);
    SNMultiInfInfo info{};
    int size = 0;
    OutBaseData item{};
    item.iSizeData = &size;
    info.SNInfs[0].outDataClass.pOutBaseDataArray = &item;
    testing::internal::CaptureStdout();
    ASSERT_EQ(SN_GetCapability(&info), SN_OK);
    testing::internal::GetCapturedStdout();
    std::free(item.psType);
    std::free(item.psData);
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
            // The new name is answered as a JSON string.
            {"Info", R"({"n":"Name","sv":"a\"b"})", R"({"n":"Name", "sv":"a\\\"b"})"},
            {"Info", R"({"n":"other","v":5})", ""},
            {"Net", R"({"n":"reset","bv":1})", kKeep},
            {"Info", R"({"n":"reset","bv":")" + kLong32 + R"("})", kKeep},
        },
        SN_OK);
    EXPECT_STREQ(g_InfInfo.sInfName, "a\\\"b");
    RunItems(SN_Inf_Get, "", {{"Info", R"({"n":"Name"})", R"({"n":"Name", "sv":"a\\\"b"})"}}, SN_OK);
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

TEST(RequestText, NameAndValue) {
    struct Case {
        const char *text;
        const char *name;
        const char *value;
    };
    const Case cases[] = {
        {R"({"n":"reset","bv":1})", "reset", "1"},
        {R"({"n":"Name", "sv":"LAN0"})", "Name", "LAN0"},
        {R"({"n":"Name"})", "Name", ""},
        {R"({"n":"x","v": 25})", "x", " 25"}, // a leading space stays
        {R"({"n":"x","sv":"a}b"})", "x", "a"},
        {R"({"n":"x","sv":""})", "x", ""},
        {R"({"n":"x")", "x", ""},
        {R"({"n":"")", "", ""},
        {R"({"n":Health})", "", ""},
        {R"(:"x","v":1)", "", ""}, // nothing before the first colon
        {"no colon at all", "", ""},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        char name[32];
        char value[32];
        std::memset(name, 'z', sizeof(name));
        std::memset(value, 'z', sizeof(value));
        GetJsonNV(name, value, c.text);
        EXPECT_STREQ(name, c.name) << c.text;
        EXPECT_STREQ(value, c.value) << c.text;
        std::memset(name, 'z', sizeof(name));
        GetJsonN(name, c.text);
        EXPECT_STREQ(name, c.name) << c.text;
    }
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
