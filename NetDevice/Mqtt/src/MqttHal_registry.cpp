// Stub: replaced by the registry implementation.
#include "MqttHal.h"
#include "MqttHal_detail.h"

extern "C" {
senhub_list_t *g_SensorHubList = nullptr;
pthread_mutex_t g_NodeListMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int MqttHal_GetMacAddrList(char *, int, int) { return -1; }
senhub_info_t *MqttHal_GetMoteInfoByMac(const char *) { return nullptr; }
int MqttHal_GetNetworkIntfaceMAC(const char *, char *) { return 0; }
}
namespace mqtthal {
void RegistryClear() {}
void FreeRecord(senhub_info_t *) {}
senhub_info_t *NewRecord() { return nullptr; }
bool IsValidDeviceId(std::string_view, std::size_t) { return false; }
} // namespace mqtthal
