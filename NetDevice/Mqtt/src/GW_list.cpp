// The lost-node list of the heartbeat monitor: newest first, duplicates kept,
// lookups and deletions act on the first match. No lock of its own: only the
// monitor's thread uses it.
#include <cstdlib>
#include <cstring>

#include "MqttHal.h"
#include "text_util.h"

namespace {

constexpr std::size_t kDevIdCap = sizeof(gw_node::virtualGatewayDevID);

} // namespace

extern "C" {

gw_node *g_pGWNodeListHead = nullptr;

int GW_list_AddNode(const char *pVirtualGatewayDevID, int id) {
    // A cut device ID would name another device (or none), so a too long one
    // is refused rather than stored.
    if (pVirtualGatewayDevID == nullptr || ::strnlen(pVirtualGatewayDevID, kDevIdCap) >= kDevIdCap) {
        return -1;
    }
    auto *node = static_cast<gw_node *>(std::calloc(1, sizeof(gw_node)));
    if (node == nullptr) {
        return -1;
    }
    sn::CopyText(node->virtualGatewayDevID, pVirtualGatewayDevID);
    node->id = id;
    node->next = g_pGWNodeListHead;
    g_pGWNodeListHead = node;
    return 0;
}

gw_node *GW_list_GetHeadNode(gw_node **pNode) {
    if (pNode != nullptr) {
        *pNode = g_pGWNodeListHead;
    }
    return g_pGWNodeListHead;
}

gw_node *GW_list_GetNode(const char *devID) {
    if (devID == nullptr) {
        return nullptr;
    }
    for (gw_node *cur = g_pGWNodeListHead; cur != nullptr; cur = cur->next) {
        if (std::strncmp(cur->virtualGatewayDevID, devID, kDevIdCap) == 0) {
            return cur;
        }
    }
    return nullptr;
}

int GW_list_DeleteNode(const char *devID) {
    if (devID == nullptr) {
        return -1;
    }
    gw_node *prev = nullptr;
    for (gw_node *cur = g_pGWNodeListHead; cur != nullptr; prev = cur, cur = cur->next) {
        if (std::strncmp(cur->virtualGatewayDevID, devID, kDevIdCap) == 0) {
            // devID may be this node's own field: it is not read after the free.
            if (prev == nullptr) {
                g_pGWNodeListHead = cur->next;
            } else {
                prev->next = cur->next;
            }
            std::free(cur);
            return 0;
        }
    }
    return -1;
}

int GW_list_ClearAll(void) {
    while (g_pGWNodeListHead != nullptr) {
        gw_node *node = g_pGWNodeListHead;
        g_pGWNodeListHead = node->next;
        std::free(node);
    }
    return 0;
}

} // extern "C"
