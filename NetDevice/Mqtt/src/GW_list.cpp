// Stub: replaced by the lost-node list implementation.
#include "MqttHal.h"

extern "C" {
gw_node *g_pGWNodeListHead = nullptr;
int GW_list_AddNode(const char *, int) { return -1; }
gw_node *GW_list_GetHeadNode(gw_node **pNode) {
    *pNode = g_pGWNodeListHead;
    return g_pGWNodeListHead;
}
gw_node *GW_list_GetNode(const char *) { return nullptr; }
int GW_list_DeleteNode(const char *) { return -1; }
int GW_list_ClearAll(void) { return 0; }
}
