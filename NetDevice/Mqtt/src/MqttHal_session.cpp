// Stub: replaced by the session implementation.
#include "MqttHal.h"
#include "MqttHal_detail.h"

#include <mosquitto.h>

extern "C" {
struct mosquitto *g_mosq = nullptr;
struct mosq_config g_mosq_cfg = {};
char g_GWInfMAC[18] = {};
handler_context_t g_CheckNodeListContex = {};
bool g_doUpdateInterface = false;
bool process_messages = true;
int msg_count = 0;
int vozUzozOra_Init(void) { return 0; }
int vozUzozOra_Uninit(void) { return 0; }
void MqttHal_Proc(void) {}
void *MqttHal_Thread(void *) { return nullptr; }
int MqttHal_Init(void) { return 0; }
int MqttHal_Uninit(void) { return 0; }
void MqttHal_Connect_Callback(struct mosquitto *, void *, int) {}
void MqttHal_Message_Callback(struct mosquitto *, void *, const struct mosquitto_message *) {}
void MqttHal_Disconnect_Callback(struct mosquitto *, void *, int) {}
void MqttHal_Publish_Callback(struct mosquitto *, void *, int) {}
void MqttHal_UpdateIntf(int) {}
}
namespace mqtthal {
int WithClient(const std::function<int(struct mosquitto *)> &) { return MOSQ_ERR_NO_CONN; }
} // namespace mqtthal
