// The heartbeat monitor's lost-node list.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "MqttHal.h"

namespace {

// The list hangs off a global head pointer and outlives a test, so it is emptied on both sides of
// each one. Add fills it through the tested function and Contents walks the links directly, so a
// broken chain shows up in the comparison.
class GwListTest : public ::testing::Test {
protected:
    void SetUp() override { GW_list_ClearAll(); }
    void TearDown() override { GW_list_ClearAll(); }

    static void Add(const std::vector<std::pair<std::string, int>> &nodes) {
        for (const auto &[devId, id] : nodes) {
            // A failed assertion here leaves Add, not the calling test, which goes on with a
            // shorter list.
            ASSERT_EQ(GW_list_AddNode(devId.c_str(), id), 0) << devId;
        }
    }
    // The list from the head, as (device ID, id) pairs.
    static std::vector<std::pair<std::string, int>> Contents() {
        std::vector<std::pair<std::string, int>> out;
        // The bound of 100 ends the walk should the links ever form a ring.
        for (const gw_node *n = g_pGWNodeListHead; n != nullptr && out.size() < 100; n = n->next) {
            out.emplace_back(n->virtualGatewayDevID, n->id);
        }
        return out;
    }
    using Nodes = std::vector<std::pair<std::string, int>>;
};

TEST_F(GwListTest, NewestFirst) {
    Add({{"X", 1}, {"Y", 2}, {"Z", 3}});
    EXPECT_EQ(Contents(), (Nodes{{"Z", 3}, {"Y", 2}, {"X", 1}}));
    gw_node *out = nullptr;
    gw_node *head = GW_list_GetHeadNode(&out);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(out, head);
    EXPECT_STREQ(head->virtualGatewayDevID, "Z");
    // The out parameter is optional; the head is returned either way.
    EXPECT_EQ(GW_list_GetHeadNode(nullptr), head);
}

TEST_F(GwListTest, EmptyList) {
    // Starts as some non-null address, never dereferenced, so the check below proves that the call
    // itself writes null.
    gw_node *out = reinterpret_cast<gw_node *>(this);
    EXPECT_EQ(GW_list_GetHeadNode(&out), nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(GW_list_GetNode("X"), nullptr);
    EXPECT_EQ(GW_list_DeleteNode("X"), -1);
    // Clearing an empty list counts as success, unlike deleting a node that is not there.
    EXPECT_EQ(GW_list_ClearAll(), 0);
    EXPECT_EQ(g_pGWNodeListHead, nullptr);
}

TEST_F(GwListTest, DuplicatesAreKeptAndTheNewerIsFoundAndDeletedFirst) {
    // Equal device IDs with different ids, so the test can tell which node was found: 7 was added
    // last and stands nearer the head.
    Add({{"00170a1b2c3d4e5f", 1}, {"00170a1b2c3d4e5f", 7}});
    const gw_node *found = GW_list_GetNode("00170a1b2c3d4e5f");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, 7);
    EXPECT_EQ(GW_list_DeleteNode("00170a1b2c3d4e5f"), 0);
    EXPECT_EQ(Contents(), (Nodes{{"00170a1b2c3d4e5f", 1}}));
}

TEST_F(GwListTest, LookupIsExact) {
    Add({{"00170a1b2c3d4e5f", 1}});
    // Differing case, one character less and one character more must all miss, and a null ID is
    // turned down without touching the list.
    EXPECT_EQ(GW_list_GetNode("00170A1B2C3D4E5F"), nullptr);
    EXPECT_EQ(GW_list_GetNode("00170a1b2c3d4e5"), nullptr);
    EXPECT_EQ(GW_list_GetNode("00170a1b2c3d4e5f0"), nullptr);
    EXPECT_EQ(GW_list_GetNode(nullptr), nullptr);
    EXPECT_EQ(GW_list_DeleteNode("00170a1b2c3d4e5"), -1);
    EXPECT_EQ(GW_list_DeleteNode(nullptr), -1);
    EXPECT_EQ(Contents().size(), 1u);
}

TEST_F(GwListTest, DeleteLeavesTheRestLinkedInOrder) {
    struct Case {
        const char *devId;
        int rc;
        Nodes after;
    };
    // Added as A, B, C, the list reads C, B, A. The cases thus remove the head, the middle and the
    // tail, and then ask for an ID that is absent.
    const Case cases[] = {
        {"C", 0, {{"B", 2}, {"A", 1}}},
        {"B", 0, {{"C", 3}, {"A", 1}}},
        {"A", 0, {{"C", 3}, {"B", 2}}},
        {"D", -1, {{"C", 3}, {"B", 2}, {"A", 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.devId);
        GW_list_ClearAll();
        Add({{"A", 1}, {"B", 2}, {"C", 3}});
        EXPECT_EQ(GW_list_DeleteNode(c.devId), c.rc);
        EXPECT_EQ(Contents(), c.after);
    }
}

// The monitor's reconnect pass: read the head, delete it by its own device ID
// (the text lives in the node being freed), read the head again.
TEST_F(GwListTest, ReadHeadDeleteHeadLoopEmptiesTheList) {
    Add({{"A", 1}, {"B", 2}, {"B", 3}, {"C", 4}});
    std::vector<int> seen;
    gw_node *node = nullptr;
    // On an empty list the call sets node to null, which ends the loop; the bound of 10 stops it
    // if deleting never shrinks the list.
    for (GW_list_GetHeadNode(&node); node != nullptr && seen.size() < 10; GW_list_GetHeadNode(&node)) {
        seen.push_back(node->id);
        // The id is saved before this call because the node is gone afterwards. For the two B
        // nodes, deleting by ID takes the newer one, which is the head just read, so 3 goes before
        // 2.
        ASSERT_EQ(GW_list_DeleteNode(node->virtualGatewayDevID), 0);
    }
    EXPECT_EQ(seen, (std::vector<int>{4, 3, 2, 1}));
    EXPECT_EQ(g_pGWNodeListHead, nullptr);
}

TEST_F(GwListTest, DeviceIdsLongerThanTheFieldAreRefusedNotCut) {
    // 31 characters is the longest ID accepted; one more is refused and leaves no node behind.
    const std::string longest(31, 'a');
    EXPECT_EQ(GW_list_AddNode(longest.c_str(), 1), 0);
    EXPECT_EQ(GW_list_AddNode((longest + "b").c_str(), 2), -1);
    EXPECT_EQ(GW_list_AddNode(std::string(200, 'c').c_str(), 3), -1);
    EXPECT_EQ(GW_list_AddNode(nullptr, 4), -1);
    EXPECT_EQ(Contents(), (Nodes{{longest, 1}}));
    // An ID that is too long must not be cut to 31 characters in a search either, or it would
    // match the stored node.
    EXPECT_EQ(GW_list_GetNode((longest + "b").c_str()), nullptr);
    EXPECT_EQ(GW_list_DeleteNode((longest + "b").c_str()), -1);
    EXPECT_EQ(GW_list_DeleteNode(longest.c_str()), 0);
}

TEST_F(GwListTest, ClearAllEmptiesAFullList) {
    Add({{"A", 1}, {"B", 2}, {"C", 3}});
    EXPECT_EQ(GW_list_ClearAll(), 0);
    EXPECT_EQ(g_pGWNodeListHead, nullptr);
    // Adding after the clear shows that the list can be used again and that no old node hangs
    // behind the new one.
    Add({{"D", 4}});
    EXPECT_EQ(Contents(), (Nodes{{"D", 4}}));
}

} // namespace
