// The registry globals and queries, its records and the gateway MAC read.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "text_util.h"

namespace {

// The registry is global to the process, so it is emptied before each test, against whatever ran
// earlier, and after it, so that no record outlives its test. Insert and Remove change the list
// with the plain list functions under the registry lock, without going through the index
// functions, and the queries are then checked against that list.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { mqtthal::RegistryClear(); }
    void TearDown() override { mqtthal::RegistryClear(); }

    // Inserts a record the way the session and message processing do.
    static senhub_info_t *Insert(const char *mac, const char *doc = nullptr) {
        senhub_info_t *r = mqtthal::NewRecord();
        // An EXPECT with an early return, because ASSERT cannot be used in a function that returns
        // a value.
        EXPECT_NE(r, nullptr);
        if (r == nullptr) {
            return nullptr;
        }
        sn::CopyText(r->macAddress, mac);
        if (doc != nullptr) {
            r->jsonNode = JSON_Parser(doc);
        }
        // Choosing the id and linking the record happen under one hold of the lock. If it were
        // released in between, another thread could be given the same free id.
        sn::RegistryLock lock;
        r->id = senhub_list_newId(g_SensorHubList);
        g_SensorHubList = senhub_list_add(g_SensorHubList, reinterpret_cast<senhub_list_t *>(r));
        return r;
    }
    // The new head is stored before the check, because removing the first record changes it. An
    // unlinked record belongs to the caller, who has to free it.
    static void Remove(int id) {
        sn::RegistryLock lock;
        senhub_list_t *removed = nullptr;
        g_SensorHubList = senhub_list_remove(g_SensorHubList, id, &removed);
        ASSERT_NE(removed, nullptr);
        mqtthal::FreeRecord(reinterpret_cast<senhub_info_t *>(removed));
    }
    // Success is expected for an empty registry too, which must still write a terminator: the
    // buffer is filled with '#', so an untouched one would not read as an empty string.
    static std::string List(int withHead) {
        char buf[2048];
        std::memset(buf, '#', sizeof(buf));
        EXPECT_EQ(MqttHal_GetMacAddrList(buf, sizeof(buf), withHead), 0);
        return buf;
    }
};

constexpr const char *kGw = "00000a1b2c3d4e5f";
constexpr const char *kHubA = "0017aaaaaaaaaaaa";
constexpr const char *kHubB = "0017bbbbbbbbbbbb";

// Any nonzero withHead counts as yes, as the call with 7 shows. With only the gateway registered,
// the list without it is empty rather than an error.
TEST_F(RegistryTest, JoinedListsWithAndWithoutTheGatewayNode) {
    EXPECT_EQ(List(1), "");
    EXPECT_EQ(List(0), "");
    Insert(kGw);
    EXPECT_EQ(List(1), kGw);
    EXPECT_EQ(List(0), "");
    Insert(kHubA);
    Insert(kHubB);
    EXPECT_EQ(List(1), std::string(kGw) + "," + kHubA + "," + kHubB);
    EXPECT_EQ(List(7), std::string(kGw) + "," + kHubA + "," + kHubB);
    EXPECT_EQ(List(0), std::string(kHubA) + "," + kHubB);
    EXPECT_EQ(MqttHal_GetMacAddrList(nullptr, 2048, 1), -1);
}

TEST_F(RegistryTest, JoinedListEndsAfterTheLastWholeIdThatFits) {
    Insert(kGw);
    Insert(kHubA);
    Insert(kHubB);
    const std::string one = kGw;
    const std::string two = one + "," + kHubA;
    const std::string three = two + "," + kHubB; // 50 characters
    struct Case {
        int len;
        int rc;
        const char *text; // nullptr: nothing written
    };
    // The IDs have 16 characters, so one, two and three of them with their commas and the
    // terminator need 17, 34 and 51 bytes. At 50 the third is dropped together with its comma, and
    // at 16 not even the first fits, which leaves an empty string. The cut still returns 0; -1 is
    // for a length that leaves no room for a terminator.
    const Case cases[] = {
        {2048, 0, three.c_str()}, {51, 0, three.c_str()}, {50, 0, two.c_str()}, {34, 0, two.c_str()},
        {33, 0, one.c_str()},     {17, 0, one.c_str()},   {16, 0, ""},          {1, 0, ""},
        {0, -1, nullptr},         {-3, -1, nullptr},
    };
    constexpr std::size_t kGuard = 32;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::string area(kGuard + 2048 + kGuard, '#');
        char *buf = area.data() + kGuard;
        EXPECT_EQ(MqttHal_GetMacAddrList(buf, c.len, 1), c.rc);
        const std::size_t written = c.len > 0 ? static_cast<std::size_t>(c.len) : 0;
        EXPECT_EQ(area.find_first_not_of('#', kGuard + written), std::string::npos) << "byte past outBufLen";
        // The first changed byte must be the first byte of the buffer, or there must be none when
        // nothing may be written. This holds for the empty string as well, since its terminator
        // replaces a '#'.
        EXPECT_EQ(area.find_first_not_of('#'), c.text == nullptr ? std::string::npos : kGuard);
        EXPECT_EQ(area.substr(0, kGuard), std::string(kGuard, '#'));
        if (c.text != nullptr) {
            EXPECT_STREQ(buf, c.text);
        }
    }
}

// The lookup returns the registered record itself and not a copy, which the pointer comparison
// checks. Letter case matters.
TEST_F(RegistryTest, MoteLookupByDeviceId) {
    Insert(kGw);
    senhub_info_t *a = Insert(kHubA);
    EXPECT_EQ(MqttHal_GetMoteInfoByMac(kHubA), a);
    EXPECT_EQ(MqttHal_GetMoteInfoByMac("0017AAAAAAAAAAAA"), nullptr);
    EXPECT_EQ(MqttHal_GetMoteInfoByMac(kHubB), nullptr);
    EXPECT_EQ(MqttHal_GetMoteInfoByMac(nullptr), nullptr);
}

// Removing id 1 leaves 0 and 2, so the next hub gets 1 and is linked between them. The order of
// the joined list follows the ids and not the time of registration.
TEST_F(RegistryTest, IdsOfRemovedHubsAreHandedOutAgain) {
    EXPECT_EQ(Insert(kGw)->id, 0);
    EXPECT_EQ(Insert(kHubA)->id, 1);
    EXPECT_EQ(Insert(kHubB)->id, 2);
    Remove(1);
    EXPECT_EQ(List(0), kHubB);
    EXPECT_EQ(Insert("0017cccccccccccc")->id, 1);
    EXPECT_EQ(List(1), std::string(kGw) + ",0017cccccccccccc," + kHubB);
}

// The index must answer exactly as the list functions do, whatever mix of
// indexed and plain list changes made the list: a random walk of adds,
// removals and lookups, checked against the list after every step.
TEST_F(RegistryTest, IndexAgreesWithTheListFunctions) {
    // A fixed seed repeats the same walk on each run with the same C library, so a failing step
    // number can be reached again.
    std::srand(7);
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        // Every eighth key, 5 of the 40, starts with 0000 and must be left out of the hub count;
        // the other 35 count as hubs.
        keys.push_back((i % 8 == 0 ? "0000" : "0017") + std::to_string(100000 + i));
    }
    auto check = [&](int step) {
        SCOPED_TRACE("step " + std::to_string(step));
        sn::RegistryLock lock;
        std::size_t hubs = 0;
        int previous = -1;
        for (const senhub_list_t *n = g_SensorHubList; n != nullptr; n = n->next) {
            // Equal neighbours are allowed because the walk also adds repeated ids, and previous
            // starts at -1 because that id occurs too.
            EXPECT_GE(n->id, previous); // still in id order
            previous = n->id;
            hubs += std::strncmp(n->macAddress, "0000", 4) != 0 ? 1 : 0;
        }
        EXPECT_EQ(mqtthal::RegisteredHubCount(), hubs);
        for (const std::string &key : keys) {
            // Compares pointers, so for a key registered several times the index must give the
            // very record that comes first in the list.
            EXPECT_EQ(mqtthal::RegistryFind(key), reinterpret_cast<senhub_info_t *>(
                                                      senhub_list_find_by_mac(g_SensorHubList, key.c_str())))
                << key;
        }
    };
    for (int step = 0; step < 3000; ++step) {
        // Of ten draws, 0 to 3 add and 5 to 7 remove through the index, 4 and 8 do the same with
        // the plain list functions, and 9 adds an unusual id in steps divisible by 7 and otherwise
        // changes nothing.
        const int op = std::rand() % 10;
        const std::string &key = keys[static_cast<std::size_t>(std::rand()) % keys.size()];
        // Held until the step ends. check and RegistryClear are called under it, and check locks
        // again, which works because the mutex is recursive.
        sn::RegistryLock lock;
        if (op < 4) { // add through the index; a repeated key too
            senhub_info_t *r = mqtthal::NewRecord();
            sn::CopyText(r->macAddress, key);
            // Worked out before RegistryAdd, which changes the list the answer depends on.
            const int expectedId = senhub_list_newId(g_SensorHubList);
            mqtthal::RegistryAdd(r);
            EXPECT_EQ(r->id, expectedId);
        } else if (op < 5) { // add with the plain list functions, behind the index's back
            senhub_info_t *r = mqtthal::NewRecord();
            sn::CopyText(r->macAddress, key);
            r->id = senhub_list_newId(g_SensorHubList);
            g_SensorHubList = senhub_list_add(g_SensorHubList, reinterpret_cast<senhub_list_t *>(r));
        } else if (op < 8) { // remove through the index
            // Ids from 0 to 29 often do not exist. Both lookups then give null, and FreeRecord
            // accepts it.
            const int id = std::rand() % 30;
            senhub_list_t *node = senhub_list_find(g_SensorHubList, id);
            senhub_info_t *removed = mqtthal::RegistryRemove(id);
            EXPECT_EQ(removed, reinterpret_cast<senhub_info_t *>(node));
            mqtthal::FreeRecord(removed);
        } else if (op < 9) { // remove with the plain list functions
            senhub_list_t *removed = nullptr;
            g_SensorHubList = senhub_list_remove(g_SensorHubList, std::rand() % 30, &removed);
            mqtthal::FreeRecord(reinterpret_cast<senhub_info_t *>(removed));
        } else if (step % 7 == 0) { // ids no newId hands out: repeated and negative
            senhub_info_t *r = mqtthal::NewRecord();
            sn::CopyText(r->macAddress, key);
            r->id = (step % 2 == 0) ? -1 : 3;
            g_SensorHubList = senhub_list_add(g_SensorHubList, reinterpret_cast<senhub_list_t *>(r));
        }
        check(step);
        // Empties the registry after steps 499, 999 and so on, so the walk also covers an index
        // that starts again from nothing. It is also what gets rid of the records with id -1,
        // which the removals never draw.
        if (step % 500 == 499) {
            mqtthal::RegistryClear();
        }
    }
}

// Insert depends on this: without a document it leaves jsonNode as it is, and FreeRecord must then
// find null there.
TEST_F(RegistryTest, NewRecordIsZeroFilled) {
    senhub_info_t *r = mqtthal::NewRecord();
    ASSERT_NE(r, nullptr);
    const senhub_info_t zero{};
    EXPECT_EQ(std::memcmp(r, &zero, sizeof(zero)), 0);
    mqtthal::FreeRecord(r);
    mqtthal::FreeRecord(nullptr);
}

// Run under the address sanitizer, a leaked document or record fails here.
TEST_F(RegistryTest, ClearReleasesEveryRecordWithItsDocument) {
    Insert(kGw);
    Insert(kHubA, R"({"vexaCommData":{"data":[1,2,3]}})");
    Insert(kHubB, R"({"e":[{"n":"Name","sv":"hub"}]})");
    {
        // Callers hold the lock around a clear; the lock is recursive.
        sn::RegistryLock lock;
        mqtthal::RegistryClear();
    }
    EXPECT_EQ(g_SensorHubList, nullptr);
    EXPECT_EQ(List(1), "");
}

TEST_F(RegistryTest, LockIsRecursive) {
    sn::RegistryLock outer;
    // A trylock by the owning thread succeeds on a recursive mutex and would report busy on a
    // plain one. The unlock takes back just this one level, so outer still holds the lock for the
    // queries below.
    ASSERT_EQ(pthread_mutex_trylock(&g_NodeListMutex), 0);
    ASSERT_EQ(pthread_mutex_unlock(&g_NodeListMutex), 0);
    // The queries take the lock themselves and must not block under a caller's hold.
    Insert(kGw);
    EXPECT_EQ(List(1), kGw);
    EXPECT_NE(MqttHal_GetMoteInfoByMac(kGw), nullptr);
}

TEST(DeviceId, Validity) {
    struct Case {
        const char *id;
        std::size_t maxLen;
        bool valid;
    };
    // maxLen is inclusive: with 2, "ab" passes and "abc" does not. Letters, digits and the signs -
    // _ . : are accepted; slash, plus and hash, which have a meaning of their own in MQTT topics,
    // are refused.
    const Case cases[] = {
        {"00170a1b2c3d4e5f", 17, true},
        {"00170a1b2c3d4e5f9", 17, true},
        {"00170a1b2c3d4e5f9a", 17, false},
        {"", 17, false},
        {"A-Z_a.z:09", 17, true},
        {"NULL", 17, true}, // looks valid: callers check presence first
        {"a/b", 17, false},
        {"a+b", 17, false},
        {"a#b", 17, false},
        {"a b", 17, false},
        {"a\"b", 17, false},
        {"a,b", 17, false},
        {"\xc3\xa9", 17, false},
        {"abc", 2, false},
        {"ab", 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(mqtthal::IsValidDeviceId(c.id, c.maxLen), c.valid);
    }
    // The explicit length keeps the zero byte inside the text. Built from a plain C string, the
    // view would end at "ab" and be valid.
    EXPECT_FALSE(mqtthal::IsValidDeviceId(std::string_view("ab\0c", 4), 17));
}

// The tests run in a namespace whose "eth0" has the MAC 0a:1b:2c:3d:4e:5f.
class InterfaceMacTest : public ::testing::Test {
protected:
    static constexpr std::size_t kSize = 32;
    char mac[kSize];
    void SetUp() override { std::memset(mac, '#', kSize); }
    // Checks from the given offset to the end: 13 after a successful read, which is twelve digits
    // and the terminator, and 0 when nothing may have been written.
    bool Untouched(std::size_t from) const {
        for (std::size_t i = from; i < kSize; ++i) {
            if (mac[i] != '#') {
                return false;
            }
        }
        return true;
    }
};

TEST_F(InterfaceMacTest, ReadsEth0AsTwelveLowercaseHexDigits) {
    EXPECT_EQ(MqttHal_GetNetworkIntfaceMAC("eth0", mac), 0);
    EXPECT_STREQ(mac, "0a1b2c3d4e5f");
    EXPECT_TRUE(Untouched(13));
}

// A failed read returns 0 just like a good one, so the unchanged buffer is the one sign of it. A
// caller has to put a known value there beforehand.
TEST_F(InterfaceMacTest, FailedReadsLeaveTheBufferAlone) {
    const char *const names[] = {"nosuch0", "", "eth0_but_longer_than_ifnamsiz"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(MqttHal_GetNetworkIntfaceMAC(name, mac), 0);
        EXPECT_TRUE(Untouched(0));
    }
    EXPECT_EQ(MqttHal_GetNetworkIntfaceMAC(nullptr, mac), 0);
    EXPECT_TRUE(Untouched(0));
    EXPECT_EQ(MqttHal_GetNetworkIntfaceMAC("eth0", nullptr), 0);
}

// A name longer than an interface name can be is cut to its first 15
// characters for the request.
TEST_F(InterfaceMacTest, LongNamesAreCutToFifteenCharacters) {
    // Creating an interface needs the ip tool and the right to use it, so the test is skipped
    // where the command fails. The name has exactly 15 letters, the longest Linux takes, and the
    // longer one used below begins with it.
    if (std::system("ip link add abcdefghijklmno address 02:11:22:33:44:55 type veth peer name p15 "
                    ">/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "cannot create a test interface here";
    }
    EXPECT_EQ(MqttHal_GetNetworkIntfaceMAC("abcdefghijklmnoXYZ12", mac), 0);
    EXPECT_STREQ(mac, "021122334455");
    // Deleting one end of a veth pair removes its peer p15 as well. The checks before this are
    // EXPECTs, so the interface is removed even when they fail.
    EXPECT_EQ(std::system("ip link del abcdefghijklmno >/dev/null 2>&1"), 0);
}

} // namespace
