// The report records filled from a registry built by hand: the interface data
// record, a hub's registration, info-spec and data records, their release,
// and trimBracket.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dataproc_fixture.hpp"
#include "log_control.h"

namespace {

using sntest::AllZero;

using sntest::HandRegistry;
using sntest::kEth0Mac;
using sntest::kInterfaceId;

// The line of 45 equals signs expected above and below the fill's summary on stdout.
const std::string kRule(45, '=');

// A null pointer becomes the text "<null>", because building a std::string from null is undefined,
// and so a missing text and an empty one compare as different.
std::string Data(const InBaseData &item) {
    return item.psData != nullptr ? item.psData : "<null>";
}
std::string Type(const InBaseData &item) {
    return item.psType != nullptr ? item.psType : "<null>";
}

// Expected text of the interface record's Info item. The parts are joined without an enclosing
// bracket, and the blanks after some commas belong to the compared text. The fixed parts take 122
// characters, so a lone gateway with its 16-character id and an empty `hubs` gives 138.
std::string InterfaceValues(const std::string &all, const std::string &hubs) {
    return "{\"n\":\"SenHubList\",\"sv\":\"" + all + "\"},{\"n\":\"Neighbor\", \"sv\":\"" + hubs +
           "\"},{\"n\":\"Health\",\"v\":100},{\"n\":\"sw\", \"sv\":\"1.4.5\"},{\"n\":\"reset\", \"bv\":0}";
}

// ---- trimBracket ----

TEST(TrimBracket, CutsOnlyTheEnclosingBrackets) {
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"[[1,2]]", "1,2"},
        {"[x]", "x"},
        {"]", "]"},   // a single character is never removed
        {"[]", "]"},  // after the "[" only "]" is left, the first character
        {"[[[", ""},  // leading brackets only
        {"]]]", "]"}, // trailing brackets keep the first one
        {"", ""},
        {"x", "x"},
        {"[{\"a\":[1]},{\"b\":[2]}]", "{\"a\":[1]},{\"b\":[2]}"}, // inner brackets untouched
        {"[1,[2,3]]", "1,[2,3"}, // every trailing "]" goes, also one that closed an inner array
        {"a]b", "a]b"},
    };
    for (const Case &c : cases) {
        // trimBracket edits its argument in place, so each literal is first copied into a writable
        // buffer; the + 1 takes the terminator along.
        std::vector<char> buf(c.in, c.in + std::strlen(c.in) + 1);
        trimBracket(buf.data());
        EXPECT_STREQ(buf.data(), c.out) << "input " << c.in;
    }
    trimBracket(nullptr); // no crash
}

// ---- interface data record (event 1000) ----

struct InterfaceCase {
    const char *name;
    // Given to SetGatewayMac before the fill; empty stands for a MAC that has not been read yet.
    const char *gatewayMac;
    // Expected sInfID: "0000" followed by the MAC. With no MAC the prefix stays alone; with the 12
    // digits of kEth0Mac it becomes the 16 characters of kInterfaceId.
    const char *infId;
};

class InterfaceRecord : public ::testing::TestWithParam<InterfaceCase> {};

// Follows one record through its whole life: fill, the items and their sizes, the printed summary,
// then the release. It runs once for each MAC case.
TEST_P(InterfaceRecord, GatewayNodeOnly) {
    HandRegistry reg;
    HandRegistry::SetGatewayMac(GetParam().gatewayMac);
    reg.Add(kInterfaceId);
    SNInterfaceData rec;
    // The record starts zeroed, so that the byte-wise AllZero check after the release also holds
    // for bytes the fill never writes.
    std::memset(&rec, 0, sizeof(rec));
    testing::internal::CaptureStdout();
    ASSERT_EQ(fillSNInfData(&rec), 0);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_STREQ(rec.sComType, "LAN");
    EXPECT_STREQ(rec.sInfID, GetParam().infId);
    ASSERT_EQ(rec.inDataClass.iTypeCount, 2);
    ASSERT_NE(rec.inDataClass.pInBaseDataArray, nullptr);
    const InBaseData *items = rec.inDataClass.pInBaseDataArray;
    // The same text is expected in both MAC cases. The node's own id is in SenHubList and missing
    // from Neighbor even while the gateway MAC is empty, so leaving it out must not depend on that
    // MAC.
    const std::string values = InterfaceValues(kInterfaceId, "");
    EXPECT_EQ(values.size(), 138u);
    EXPECT_EQ(Type(items[0]), "Info");
    // The type size is not the length of the text: 8 is expected for "Info" with 4 characters and
    // for "Action" with 6. The data size, in contrast, is the exact length without the terminator.
    EXPECT_EQ(items[0].iSizeType, 8);
    EXPECT_EQ(Data(items[0]), values);
    EXPECT_EQ(items[0].iSizeData, 138);
    EXPECT_EQ(Type(items[1]), "Action");
    EXPECT_EQ(items[1].iSizeType, 8);
    EXPECT_EQ(Data(items[1]), "{\"n\":\"AutoReport\",\"bv\":1,\"asm\":\"rw\"}");
    EXPECT_EQ(items[1].iSizeData, 36);
    EXPECT_EQ(items[0].pExtend, nullptr);
    EXPECT_EQ(items[1].pExtend, nullptr);
    EXPECT_EQ(rec.pExtened, nullptr);

    // The summary gives the count of both items but spells out just the first one, Info; the
    // Action item does not appear in it.
    const std::string summary = kRule + "\nfillSNInfData: sComType=LAN, InfID=" + GetParam().infId +
                                ", Type count=2, type=Info, type size=8, data=" + values +
                                ", data size=138\n" + kRule + "\n";
    EXPECT_EQ(out, summary);

    testing::internal::CaptureStdout();
    freeSNInfData(&rec);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "freeSNInfData: \n");
    // The release must clear the record as well as free its parts, so no stale pointer or count is
    // left behind for a second use.
    EXPECT_TRUE(AllZero(&rec, sizeof(rec)));
}

// The lambda takes the case's `name` as the test suffix, so the names must be unique and made of
// letters, digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Mac, InterfaceRecord,
                         ::testing::Values(InterfaceCase{"BeforeCapability", "", "0000"},
                                           InterfaceCase{"AfterCapability", kEth0Mac, kInterfaceId}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(InterfaceRecordLists, HubsInIdOrderWithoutTheGatewayInNeighbor) {
    HandRegistry reg;
    HandRegistry::SetGatewayMac(kEth0Mac);
    reg.Add(kInterfaceId, "", "", nullptr, 0);
    // The ids are given by hand, 2 before 1, so that insertion order and id order differ; with the
    // default ids they would be the same and the test would prove nothing about the order.
    reg.Add("00170000000000b2", "", "", nullptr, 2);
    reg.Add("00170000000000b1", "", "", nullptr, 1);
    SNInterfaceData rec;
    std::memset(&rec, 0, sizeof(rec));
    testing::internal::CaptureStdout();
    ASSERT_EQ(fillSNInfData(&rec), 0);
    testing::internal::GetCapturedStdout();
    const std::string expected =
        InterfaceValues(std::string(kInterfaceId) + ",00170000000000b1,00170000000000b2",
                        "00170000000000b1,00170000000000b2");
    // Two hubs: SenHubList starts with the gateway's id and holds three ids, while Neighbor holds
    // the two hubs, both in id order.
    EXPECT_EQ(Data(rec.inDataClass.pInBaseDataArray[0]), expected);
    EXPECT_EQ(rec.inDataClass.pInBaseDataArray[0].iSizeData, static_cast<int>(expected.size()));
    testing::internal::CaptureStdout();
    freeSNInfData(&rec);
    testing::internal::GetCapturedStdout();
}

// Beyond eleven hubs the text no longer fits 512 bytes; every hub must still be listed. The line of
// every registration then gives their count, and the whole list only at the debug level.
TEST(InterfaceRecordLists, TwentyHubsListedWhole) {
    HandRegistry reg;
    HandRegistry::SetGatewayMac(kEth0Mac);
    reg.Add(kInterfaceId);
    std::string all = kInterfaceId;
    std::string hubs;
    for (int i = 1; i <= 20; ++i) {
        // Twelve fixed characters and four digits give a 16-character id, the same length as a
        // real one, so the size of the whole text can be worked out.
        const std::string id = sn::Format("0017aabbccdd%04d", i);
        reg.Add(id);
        all += "," + id;
        hubs += (hubs.empty() ? "" : ",") + id;
    }
    const std::string expected = InterfaceValues(all, hubs);
    // Makes sure the case really passes the limit. With n hubs the text has 137 + 34 * n
    // characters: 511 for eleven, which just fits 512 bytes with its terminator, and 817 for the
    // twenty used here.
    ASSERT_GT(expected.size(), 511u);
    const std::string line = "fillSNInfData: sComType=LAN, InfID=" + std::string(kInterfaceId) +
                             ", Type count=2, type=Info, type size=8, data=";
    const std::string size = ", data size=" + std::to_string(expected.size()) + "\n";
    const struct {
        sn::Level level;
        std::string shown;
    } levels[] = {{sn::Level::Normal, line + "(21 device IDs, in full at the debug level)" + size},
                  {sn::Level::Debug, line + expected + size}};
    for (const auto &c : levels) {
        sn::SetLevel(c.level);
        SNInterfaceData rec;
        std::memset(&rec, 0, sizeof(rec));
        testing::internal::CaptureStdout();
        ASSERT_EQ(fillSNInfData(&rec), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, kRule + "\n" + c.shown + kRule + "\n");
        // The level changes what is printed, not what the host gets: the record holds the whole
        // list in both rounds.
        EXPECT_EQ(Data(rec.inDataClass.pInBaseDataArray[0]), expected);
        EXPECT_EQ(rec.inDataClass.pInBaseDataArray[0].iSizeData, static_cast<int>(expected.size()));
        testing::internal::CaptureStdout();
        freeSNInfData(&rec);
        testing::internal::GetCapturedStdout();
    }
    // The level is shared by the whole process, so it is put back for the tests that run after
    // this one.
    sn::SetLevel(sn::Level::Normal);
}

TEST(InterfaceRecordRelease, NullPrintsItsLine) {
    testing::internal::CaptureStdout();
    freeSNInfData(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "freeSNInfData: \n");
    EXPECT_EQ(fillSNInfData(nullptr), -1);
}

// A record whose fill stopped part-way (item 1 not yet built) is released cleanly.
TEST(InterfaceRecordRelease, PartlyFilledRecord) {
    SNInterfaceData rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.inDataClass.iTypeCount = 2;
    // The array and the type text come from the C heap and are handed over to freeSNInfData, so
    // the test frees nothing itself. calloc leaves all the other pointers null, as in a fill that
    // stopped after its first text.
    rec.inDataClass.pInBaseDataArray = static_cast<InBaseData *>(std::calloc(2, sizeof(InBaseData)));
    rec.inDataClass.pInBaseDataArray[0].psType = strdup("Info");
    testing::internal::CaptureStdout();
    freeSNInfData(&rec);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(AllZero(&rec, sizeof(rec)));

    InSenData sen;
    std::memset(&sen, 0, sizeof(sen));
    // The count is set while the array pointer is still null, so the release must look at the
    // pointer before it walks the four items. freeSenData prints nothing, hence no capture here.
    sen.inDataClass.iTypeCount = 4; // the item array itself could not be allocated
    freeSenData(&sen);
    EXPECT_TRUE(AllZero(&sen, sizeof(sen)));
}

// ---- registration record (event 2000) ----

TEST(HubRegistration, CopiesIdNameAndProduct) {
    HandRegistry reg;
    const std::string host31(31, 'h');
    senhub_info_t *hub = reg.Add("00170a1b2c3d4e5f", host31, "WISE-X1");
    SenHubInfo info;
    // Filled with 0x5a instead of zeros, so that a text copied without its terminator would show
    // up as trailing "Z" characters. The pointer pExtened is then set to null, since the pattern
    // is no valid address.
    std::memset(&info, 0x5a, sizeof(info));
    info.pExtened = nullptr;
    ASSERT_EQ(fillSenHubInfo(&info, hub), 0);
    EXPECT_STREQ(info.sUID, "00170a1b2c3d4e5f");
    // The device id serves twice, as the unique id and as the serial number.
    EXPECT_STREQ(info.sSN, "00170a1b2c3d4e5f");
    EXPECT_EQ(std::string(info.sHostName), host31);
    EXPECT_STREQ(info.sProduct, "WISE-X1");

    EXPECT_EQ(fillSenHubInfo(nullptr, hub), -1);
    EXPECT_EQ(fillSenHubInfo(&info, nullptr), -1);
}

// ---- info-spec and data records (events 2001, 2002) ----

const char kInfoSpec[] =
    R"({"SenHub":{"Info":{"e":[{"n":"Name","sv":"hub1","asm":"rw"},{"n":"reset","bv":0,"asm":"rw"}],"bn":"Info"},)"
    R"("SenData":{"e":[{"n":"Temp","v":25.5,"asm":"r"}],"bn":"SenData"},)"
    R"("Net":{"e":[{"n":"Health","v":100,"asm":"r"},{"n":"Neighbor","sv":"","asm":"r"},)"
    R"({"n":"sw","sv":"1.0.2","asm":"r"}],"bn":"Net"}}})";

// A data document, unlike the info-spec one, has no "asm" members and no "sw" entry; DataNet
// builds the matching shorter Net text.
const char kData[] = R"({"SenHub":{"SenData":{"e":[{"n":"Temp","v":26},{"n":"Hum","v":40}]},)"
                     R"("Net":{"e":[{"n":"Health","v":90},{"n":"Neighbor","sv":""}]}}})";

// The health value goes in without quotes, so a missing one reads as a bare NULL, while the
// neighbour and sw values stand inside quotes and read "NULL" there.
std::string InfoSpecNet(const std::string &health, const std::string &neighbor, const std::string &sw) {
    return "{\"n\":\"Health\",\"v\":" + health + ",\"asm\":\"r\"},{\"n\":\"Neighbor\",\"sv\":\"" + neighbor +
           "\",\"asm\":\"r\"},{\"n\":\"sw\",\"sv\":\"" + sw + "\",\"asm\":\"r\"}";
}

std::string DataNet(const std::string &health, const std::string &neighbor) {
    return "{\"n\":\"Health\",\"v\":" + health + "},{\"n\":\"Neighbor\",\"sv\":\"" + neighbor + "\"}";
}

// The texts that differ from case to case; the fourth item, Action, is the same for each hub and
// is kept in CheckInfoSpec.
struct SpecExpect {
    std::string info, senData, net;
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this helper but not the
// calling test, which goes on to release the record.
void CheckInfoSpec(const InSenData &rec, const char *uid, const SpecExpect &e) {
    EXPECT_STREQ(rec.sUID, uid);
    ASSERT_EQ(rec.inDataClass.iTypeCount, 4);
    const InBaseData *it = rec.inDataClass.pInBaseDataArray;
    ASSERT_NE(it, nullptr);
    const char *types[] = {"Info", "SenData", "Net", "Action"};
    // SenData is expected with 7 here but with 8 in the data record, so the two records need their
    // own expectations.
    const int sizeTypes[] = {8, 7, 8, 8};
    // AutoReport is "r" for a hub and "rw" for the interface, which makes this text 35 characters
    // long instead of 36.
    const std::string texts[] = {e.info, e.senData, e.net, "{\"n\":\"AutoReport\",\"bv\":1,\"asm\":\"r\"}"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Type(it[i]), types[i]) << i;
        EXPECT_EQ(it[i].iSizeType, sizeTypes[i]) << i;
        EXPECT_EQ(Data(it[i]), texts[i]) << i;
        EXPECT_EQ(it[i].iSizeData, static_cast<int>(texts[i].size())) << i;
        EXPECT_EQ(it[i].pExtend, nullptr);
    }
    EXPECT_EQ(texts[3].size(), 35u);
    EXPECT_EQ(rec.pExtened, nullptr);
}

TEST(HubInfoSpec, ItemsFromTheDocument) {
    HandRegistry reg;
    HandRegistry::SetGatewayMac(kEth0Mac);
    senhub_info_t *hub = reg.Add("00170a1b2c3d4e5f", "hub1", "P", kInfoSpec);
    InSenData rec;
    std::memset(&rec, 0, sizeof(rec));
    ASSERT_EQ(fillSenInfoSpec(&rec, hub), 0);
    // The item texts are the elements of each "e" array without the brackets and without "bn". The
    // document's Neighbor is empty; the expected id comes from the gateway MAC set above.
    CheckInfoSpec(rec, "00170a1b2c3d4e5f",
                  {R"({"n":"Name","sv":"hub1","asm":"rw"},{"n":"reset","bv":0,"asm":"rw"})",
                   R"({"n":"Temp","v":25.5,"asm":"r"})", InfoSpecNet("100", kInterfaceId, "1.0.2")});
    testing::internal::CaptureStdout();
    freeSenInfoSpec(&rec);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "freeSenInfoSpec: \n");
    EXPECT_TRUE(AllZero(&rec, sizeof(rec)));
}

TEST(HubInfoSpec, MissingValuesReadNull) {
    HandRegistry reg; // gateway MAC not read yet: the neighbour is "0000"
    senhub_info_t *empty = reg.Add("0017000000000001", "", "", R"({"SenHub":{}})");
    senhub_info_t *noDoc = reg.Add("0017000000000002");
    // An empty SenHub object and a record with no document at all must give the same result: a
    // successful fill with NULL in place of the values.
    for (senhub_info_t *hub : {empty, noDoc}) {
        InSenData rec;
        std::memset(&rec, 0, sizeof(rec));
        ASSERT_EQ(fillSenInfoSpec(&rec, hub), 0);
        CheckInfoSpec(rec, hub->macAddress, {"NULL", "NULL", InfoSpecNet("NULL", "0000", "NULL")});
        testing::internal::CaptureStdout();
        freeSenInfoSpec(&rec);
        testing::internal::GetCapturedStdout();
    }
}

// Arrays arrive whole whatever their length; Health and sw keep 7 and 11 characters.
TEST(HubInfoSpec, LargeArraysWholeAndNetValuesCut) {
    std::string info;
    std::string senData;
    for (int i = 0; i < 40; ++i) {
        // The number in each name and value makes the elements differ, so a lost, repeated or
        // reordered one would fail the comparison. Forty of them make 1639 characters here and
        // 1382 for the sensor data.
        info += (i != 0 ? "," : "") + sn::Format(R"({"n":"item%02d","sv":"value-%02d","asm":"r"})", i, i);
        senData += (i != 0 ? "," : "") + sn::Format(R"({"n":"sensor%02d","v":%d,"asm":"r"})", i, i * 7);
    }
    ASSERT_GT(info.size(), 1024u);
    ASSERT_GT(senData.size(), 1024u);
    const std::string doc = R"({"SenHub":{"Info":{"e":[)" + info + R"(]},"SenData":{"e":[)" + senData +
                            R"(]},"Net":{"e":[{"n":"Health","v":123456789},{"n":"Neighbor","sv":""},)" +
                            R"({"n":"sw","sv":"1.2.3.4.5.6.7.8"}]}}})";
    HandRegistry reg;
    HandRegistry::SetGatewayMac(kEth0Mac);
    senhub_info_t *hub = reg.Add("00170a1b2c3d4e5f", "", "", doc.c_str());
    InSenData rec;
    std::memset(&rec, 0, sizeof(rec));
    ASSERT_EQ(fillSenInfoSpec(&rec, hub), 0);
    // The nine digits of Health end after "1234567", and the 15 characters of sw end after
    // "1.2.3.4.5.6". Neighbor, with 16 characters, is not cut.
    CheckInfoSpec(rec, "00170a1b2c3d4e5f",
                  {info, senData, InfoSpecNet("1234567", kInterfaceId, "1.2.3.4.5.6")});
    testing::internal::CaptureStdout();
    freeSenInfoSpec(&rec);
    testing::internal::GetCapturedStdout();
}

// The sw value was a JSON string: a quote in it must not end the host's string.
TEST(HubInfoSpec, SwValueStaysAJsonString) {
    HandRegistry reg;
    // Two empty objects hold the places of Health and Neighbor, so sw stays third as in the other
    // documents. Health then reads NULL, and with no gateway MAC the neighbour is "0000".
    senhub_info_t *hub =
        reg.Add("0017000000000001", "", "", R"({"SenHub":{"Net":{"e":[{},{},{"n":"sw","sv":"1\"2\\"}]}}})");
    InSenData rec;
    std::memset(&rec, 0, sizeof(rec));
    ASSERT_EQ(fillSenInfoSpec(&rec, hub), 0);
    EXPECT_EQ(Data(rec.inDataClass.pInBaseDataArray[2]), InfoSpecNet("NULL", "0000", R"(1\"2\\)"));
    testing::internal::CaptureStdout();
    freeSenInfoSpec(&rec);
    testing::internal::GetCapturedStdout();
}

TEST(HubData, ItemsFromTheDocument) {
    HandRegistry reg;
    HandRegistry::SetGatewayMac(kEth0Mac);
    senhub_info_t *hub = reg.Add("00170a1b2c3d4e5f", "", "", kData);
    senhub_info_t *bare = reg.Add("0017000000000009");
    struct Case {
        senhub_info_t *hub;
        std::string senData, net;
    };
    const Case cases[] = {
        {hub, R"({"n":"Temp","v":26},{"n":"Hum","v":40})", DataNet("90", kInterfaceId)},
        {bare, "NULL", DataNet("NULL", kInterfaceId)},
    };
    for (const Case &c : cases) {
        InSenData rec;
        std::memset(&rec, 0, sizeof(rec));
        ASSERT_EQ(fillSenData(&rec, c.hub), 0);
        EXPECT_STREQ(rec.sUID, c.hub->macAddress);
        ASSERT_EQ(rec.inDataClass.iTypeCount, 2);
        const InBaseData *it = rec.inDataClass.pInBaseDataArray;
        EXPECT_EQ(Type(it[0]), "SenData");
        EXPECT_EQ(it[0].iSizeType, 8);
        EXPECT_EQ(Data(it[0]), c.senData);
        EXPECT_EQ(it[0].iSizeData, static_cast<int>(c.senData.size()));
        EXPECT_EQ(Type(it[1]), "Net");
        EXPECT_EQ(it[1].iSizeType, 8);
        EXPECT_EQ(Data(it[1]), c.net);
        EXPECT_EQ(it[1].iSizeData, static_cast<int>(c.net.size()));
        testing::internal::CaptureStdout();
        freeSenData(&rec);
        // Unlike freeSenInfoSpec, this release prints no line, so the captured text must be empty.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(AllZero(&rec, sizeof(rec)));
    }
}

TEST(HubRecords, NullArguments) {
    HandRegistry reg;
    senhub_info_t *hub = reg.Add("0017000000000001");
    InSenData rec;
    std::memset(&rec, 0, sizeof(rec));
    testing::internal::CaptureStdout();
    EXPECT_EQ(fillSenInfoSpec(nullptr, hub), -1);
    EXPECT_EQ(fillSenInfoSpec(&rec, nullptr), -1);
    EXPECT_EQ(fillSenData(nullptr, hub), -1);
    EXPECT_EQ(fillSenData(&rec, nullptr), -1);
    freeSenInfoSpec(nullptr);
    freeSenData(nullptr);
    // One message for each of the four refused fills, whichever argument was null. Of the two
    // releases, only freeSenInfoSpec prints its line for null.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Fill SenInfoSpec failed: NULL\nFill SenInfoSpec failed: NULL\n"
              "Fill SenData failed: NULL\nFill SenData failed: NULL\n"
              "freeSenInfoSpec: \n");
    // A fill refused for its null hub must leave the caller's record untouched.
    EXPECT_TRUE(AllZero(&rec, sizeof(rec)));
}

} // namespace
