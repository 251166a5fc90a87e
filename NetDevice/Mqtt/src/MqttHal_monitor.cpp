// Stub: replaced by the heartbeat monitor implementation.
#include "MqttHal.h"
#include "MqttHal_detail.h"

extern "C" {
void *ThreadCheckNodeList(void *) { return nullptr; }
}
namespace mqtthal {
void CheckNodeListCycle(std::time_t) {}
bool StartMonitor() { return true; }
void StopMonitor() {}
} // namespace mqtthal
