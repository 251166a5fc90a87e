// Stub: replaced by the publishing implementation.
#include "MqttHal.h"
#include "MqttHal_detail.h"

extern "C" {
char g_sessionID[34] = {};
int g_pubResp = 0;
int g_mid_sent = 0;
int GetRequestCmd(int, char *) { return -1; }
int SendRequestToTarnwick(const char *, const char *) { return -1; }
int MqttHal_Publish(const char *, int, const char *, const char *) { return -2; }
bool isResponseTimeout(time_t) { return true; }
}
namespace mqtthal {
void RecordReply(std::string_view, int) {}
bool IsTopicSafeDeviceId(std::string_view) { return false; }
void ResetPublishState() {}
} // namespace mqtthal
