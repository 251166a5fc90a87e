// The registry list operations, applied to real registry records through the
// list-head view as the driver does.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "MqttHal.h"
#include "list.h"
#include "text_util.h"

namespace {

// Owns the records of one test; lists are linked by hand so that a test can
// also build orders the operations would never produce.
class Records {
public:
    // Unless a name is given, the MAC is made from the id, so id 3 becomes "id3". The tests can
    // then name a record by its text and tell the inserted "new" apart from one with the same id.
    senhub_list_t *Make(int id, const std::string &mac = "") {
        senhub_info_t &r = store_.emplace_back();
        r.id = id;
        sn::CopyText(r.macAddress, mac.empty() ? "id" + std::to_string(id) : mac);
        return View(&r);
    }
    // Links fresh records with these ids in the given order.
    senhub_list_t *Chain(const std::vector<int> &ids) {
        // The first record becomes the head and each later one is hung behind the tail. The last
        // next pointer is never written; it ends the list because records start zero-filled. No
        // ids give a null head, which is the empty list.
        senhub_list_t *head = nullptr;
        senhub_list_t *tail = nullptr;
        for (const int id : ids) {
            senhub_list_t *n = Make(id);
            (tail == nullptr ? head : tail->next) = n;
            tail = n;
        }
        return head;
    }
    // This works because a record begins with the same fields as a list node: an id stored through
    // the record is read back through the node. A change to the leading fields of either struct
    // must be made in both.
    static senhub_list_t *View(senhub_info_t *r) { return reinterpret_cast<senhub_list_t *>(r); }
    static const char *Mac(const senhub_list_t *n) {
        return reinterpret_cast<const senhub_info_t *>(n)->macAddress;
    }

private:
    std::deque<senhub_info_t> store_; // stable addresses, zero-filled records
};

// The limit of 100 ends the walk when a bad link has made a cycle. The result is then far longer
// than any expected list, so the test fails instead of hanging.
std::vector<int> Ids(const senhub_list_t *head) {
    std::vector<int> ids;
    for (; head != nullptr && ids.size() < 100; head = head->next) {
        ids.push_back(head->id);
    }
    return ids;
}

// Compares records by name where ids cannot tell them apart, as when an inserted id equals one
// already in the list.
std::vector<std::string> Macs(const senhub_list_t *head) {
    std::vector<std::string> macs;
    for (; head != nullptr && macs.size() < 100; head = head->next) {
        macs.push_back(Records::Mac(head));
    }
    return macs;
}

TEST(SenhubList, NewIdFillsTheFirstGapFromZero) {
    struct Case {
        std::vector<int> ids;
        int expected;
    };
    // The expected id is the smallest one not in use. {0, 2, 3} gives 1, {1, 2} and {5} give 0
    // because the head leaves 0 free, and a list without a gap gives the id after its last.
    const Case cases[] = {
        {{}, 0},        {{0}, 1},    {{0, 1, 2}, 3}, {{0, 2, 3}, 1},
        {{0, 1, 3}, 2}, {{1, 2}, 0}, {{5}, 0},       {{0, 1, 2, 3, 4, 6}, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        Records recs;
        EXPECT_EQ(senhub_list_newId(recs.Chain(c.ids)), c.expected);
    }
}

TEST(SenhubList, AddKeepsAscendingOrderAndBreaksTiesInFrontOfLaterRecords) {
    struct Case {
        const char *name;
        std::vector<int> ids;
        int newId;
        std::vector<std::string> order; // "new" is the inserted record
        bool newIsHead;
    };
    // The head is replaced only by a strictly smaller id, so a tie with the head puts the new
    // record second: {3, 5} plus 3 gives id3, new, id5. Behind the head a tie goes in front: {0,
    // 3, 5} plus 3 gives id0, new, id3, id5.
    const Case cases[] = {
        {"empty list", {}, 5, {"new"}, true},
        {"smaller than head", {3, 5}, 1, {"new", "id3", "id5"}, true},
        {"equal to head goes second", {3, 5}, 3, {"id3", "new", "id5"}, false},
        {"equal to a later record goes in front", {0, 3, 5}, 5, {"id0", "id3", "new", "id5"}, false},
        {"equal to the second record", {0, 3, 5}, 3, {"id0", "new", "id3", "id5"}, false},
        {"between", {0, 3, 5}, 4, {"id0", "id3", "new", "id5"}, false},
        {"at the end", {0, 3, 5}, 9, {"id0", "id3", "id5", "new"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Records recs;
        senhub_list_t *head = recs.Chain(c.ids);
        senhub_list_t *node = recs.Make(c.newId, "new");
        senhub_list_t *result = senhub_list_add(head, node);
        EXPECT_EQ(Macs(result), c.order);
        // The head changes for an empty list and for a new smallest id, so callers must always
        // store the returned pointer.
        EXPECT_EQ(result, c.newIsHead ? node : head);
    }
}

TEST(SenhubList, AddBuildsTheRegistryFromNewIds) {
    Records recs;
    senhub_list_t *head = nullptr;
    for (int i = 0; i < 4; ++i) {
        head = senhub_list_add(head, recs.Make(senhub_list_newId(head)));
    }
    EXPECT_EQ(Ids(head), (std::vector<int>{0, 1, 2, 3}));
}

TEST(SenhubList, FindStopsAtTheFirstRecordNotSmaller) {
    Records recs;
    // The trailing 3 is out of order on purpose: find must not reach it.
    senhub_list_t *head = recs.Chain({0, 2, 5, 3});
    struct Case {
        int id;
        int position; // -1: not found
    };
    // The search relies on ascending ids. Looking for 3 passes 0 and 2 and gives up at 5; -1 ends
    // at the very first record, and 9 runs past all four to the end.
    const Case cases[] = {{0, 0}, {2, 1}, {5, 2}, {3, -1}, {1, -1}, {-1, -1}, {9, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        senhub_list_t *expected = head;
        for (int i = 0; i < c.position; ++i) {
            expected = expected->next;
        }
        EXPECT_EQ(senhub_list_find(head, c.id), c.position < 0 ? nullptr : expected);
    }
    EXPECT_EQ(senhub_list_find(nullptr, 0), nullptr);
}

TEST(SenhubList, RemoveUnlinksAndHandsOutTheRecord) {
    struct Case {
        const char *name;
        std::vector<int> ids;
        int id;
        int removedPos; // -1: nothing removed
        bool headChanges;
        std::vector<int> after;
    };
    const Case cases[] = {
        {"head", {0, 2, 5}, 0, 0, true, {2, 5}},
        {"middle", {0, 2, 5}, 2, 1, false, {0, 5}},
        {"last", {0, 2, 5}, 5, 2, false, {0, 2}},
        {"only record", {4}, 4, 0, true, {}},
        {"absent between", {0, 2, 5}, 3, -1, false, {0, 2, 5}},
        {"absent past the end", {0, 2, 5}, 7, -1, false, {0, 2, 5}},
        {"absent before the head", {2, 5}, 0, -1, false, {2, 5}},
        {"stops at the first record not smaller", {0, 5, 3}, 3, -1, false, {0, 5, 3}},
        {"empty list", {}, 0, -1, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Records recs;
        senhub_list_t *head = recs.Chain(c.ids);
        // The nodes are noted before the removal, since afterwards the removed one can no longer
        // be reached by walking the list.
        std::vector<senhub_list_t *> nodes;
        for (senhub_list_t *n = head; n != nullptr; n = n->next) {
            nodes.push_back(n);
        }
        // Starts non-null so that the null expected for an absent id has to be written by the
        // call.
        senhub_list_t *removed = reinterpret_cast<senhub_list_t *>(&recs); // any non-null value
        senhub_list_t *result = senhub_list_remove(head, c.id, &removed);
        EXPECT_EQ(Ids(result), c.after);
        EXPECT_EQ(removed, c.removedPos < 0 ? nullptr : nodes[static_cast<std::size_t>(c.removedPos)]);
        if (c.headChanges) {
            // Reads next from the record that was just unlinked, so remove must leave that pointer
            // as it was. For the single record 4 both sides are null.
            EXPECT_EQ(result, head->next);
        } else {
            EXPECT_EQ(result, head);
        }
    }
}

TEST(SenhubList, FindByMacComparesTheWholeDeviceId) {
    Records recs;
    senhub_list_t *gw = recs.Make(0, "00000a1b2c3d4e5f");
    senhub_list_t *hub = recs.Make(1, "00170a1b2c3d4e5f");
    senhub_list_t *hub17 = recs.Make(2, "00170a1b2c3d4e5f9"); // 17 characters, the most a record holds
    senhub_list_t *full = recs.Make(3);
    // A corrupt record without a terminator in its 18 bytes must not match
    // anything nor lead the comparison into the next field.
    auto *fullRec = reinterpret_cast<senhub_info_t *>(full);
    // Fills all 18 bytes and leaves no terminator. The keys of z below try the lengths around
    // that: 17 is a prefix of the field, 18 equals it exactly, and 20 equals it followed by the
    // "zz" in hostName. None of them may match.
    std::memset(fullRec->macAddress, 'z', sizeof(fullRec->macAddress));
    sn::CopyText(fullRec->hostName, "zz");
    gw->next = hub;
    hub->next = hub17;
    hub17->next = full;

    struct Case {
        const char *mac;
        senhub_list_t *expected;
    };
    const Case cases[] = {
        {"00000a1b2c3d4e5f", gw},          {"00170a1b2c3d4e5f", hub},
        {"00170a1b2c3d4e5f9", hub17},      {"00170A1B2C3D4E5F", nullptr}, // case matters
        {"00170a1b2c3d4e5", nullptr},                                     // a prefix is not the ID
        {"00170a1b2c3d4e5f9X", nullptr},                                  // longer than any record can hold
        {"zzzzzzzzzzzzzzzzz", nullptr},    {"zzzzzzzzzzzzzzzzzz", nullptr},
        {"zzzzzzzzzzzzzzzzzzzz", nullptr}, {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mac);
        EXPECT_EQ(senhub_list_find_by_mac(gw, c.mac), c.expected);
    }
    // A null key and a null list both mean not found, so callers need no check before the lookup.
    EXPECT_EQ(senhub_list_find_by_mac(gw, nullptr), nullptr);
    EXPECT_EQ(senhub_list_find_by_mac(nullptr, "00170a1b2c3d4e5f"), nullptr);
}

// Records 1 and 2 carry the same MAC; the answer is the one nearer the head, which in an ordered
// list is the one with the lower id.
TEST(SenhubList, FindByMacReturnsTheFirstOfEqualIds) {
    Records recs;
    senhub_list_t *head = recs.Chain({0, 1, 2});
    sn::CopyText(reinterpret_cast<senhub_info_t *>(head->next)->macAddress, "dup");
    sn::CopyText(reinterpret_cast<senhub_info_t *>(head->next->next)->macAddress, "dup");
    EXPECT_EQ(senhub_list_find_by_mac(head, "dup"), head->next);
}

} // namespace
