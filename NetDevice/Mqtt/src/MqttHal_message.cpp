// Stub: replaced by the message processing implementation.
#include "MqttHal.h"
#include "MqttHal_detail.h"

extern "C" {
int MqttHal_Message_Process(const struct mosquitto_message *) { return 0; }
int GetJSONValue(JSONode, const char *, char *) { return -1; }
int replaceName(char *, const char *) { return 0; }
}
namespace mqtthal {
std::string SpliceHostName(std::string_view infoSpec, std::string_view) { return std::string(infoSpec); }
} // namespace mqtthal
