/*
 * Device protocol requests: the fixed requests and their publishing on a
 * device's command topic. The set commands, which wait for the device's
 * reply, are in set_command.cpp; MqttHal_Publish hands them over.
 */
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "log_control.h"
#include "protocol_text.h"
#include "set_command.h"
#include "text_util.h"

extern "C" {
int g_mid_sent = 0;
}

namespace {

using mqtthal::kModule;

// The fixed requests of the device protocol (protocol_text.h).
using sn::protocol::kChangeHeartBeat;
using sn::protocol::kGetCapability;
using sn::protocol::kQueryHeartBeat;
using sn::protocol::kReconnect;

constexpr std::size_t kMaxDeviceIdLength = 96; // the topic's fixed parts take the other 31 of 127
constexpr std::size_t kMaxMessageLength = 1023;

// Why a device ID cannot be the third level of a topic, or nullptr when it can.
const char *TopicDeviceIdProblem(const char *id) {
    if (id == nullptr) {
        return "it is missing";
    }
    const std::string_view view(id);
    if (view.empty()) {
        return "it is empty";
    }
    if (!mqtthal::IsTopicSafeDeviceId(view)) {
        return "it contains '/', '+' or '#'";
    }
    if (view.size() > kMaxDeviceIdLength) {
        return "it is longer than 96 characters";
    }
    return nullptr;
}

} // namespace

namespace mqtthal {

bool CheckDeviceId(const char *function, const char *id) {
    const char *problem = TopicDeviceIdProblem(id);
    if (problem == nullptr) {
        return true;
    }
    sn::Log(sn::Level::Normal, "[%s][%s] device ID \"%s\" not used in a topic: %s; nothing published\n",
            kModule, function, sn::OrNull(id), problem);
    return false;
}

namespace {
// No grant yet: the configured QoS applies.
constexpr int kNoGrant = 2;
std::atomic<int> g_grantedQos{kNoGrant};
} // namespace

int PublishQos() {
    return std::min(g_mosq_cfg.qos, g_grantedQos.load(std::memory_order_relaxed));
}

void GrantQos(int granted) {
    int current = g_grantedQos.load(std::memory_order_relaxed);
    while (granted < current && !g_grantedQos.compare_exchange_weak(current, granted)) {
    }
}

void ResetGrantedQos() {
    g_grantedQos.store(kNoGrant, std::memory_order_relaxed);
}

int PublishToDevice(const char *deviceId, const std::string &message) {
    const std::string topic = sn::Format("/vormex/admin/%s/agentcallbackreq", deviceId);
    int mid = 0;
    const int rc = mqtthal::WithClient([&](struct mosquitto *mosq) {
        return mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(message.size()), message.c_str(),
                                 PublishQos(), g_mosq_cfg.retain);
    });
    // Publishers on several threads store it; nobody reads it.
    std::atomic_ref<int>(g_mid_sent).store(mid, std::memory_order_relaxed);
    return rc;
}

bool IsTopicSafeDeviceId(std::string_view id) {
    return !id.empty() && id.find_first_of("/+#") == std::string_view::npos;
}

} // namespace mqtthal

extern "C" {

int GetRequestCmd(int cmdID, char *out_CmdData) {
    std::string_view text;
    switch (cmdID) {
    case IOTGW_RECONNECT:
        text = kReconnect;
        break;
    case IOTGW_QUERY_HEART_BEAT_VALUE_REQUEST:
        text = kQueryHeartBeat;
        break;
    case IOTGW_CHANGE_HEART_BEAT_VALUE_REQUEST:
        text = kChangeHeartBeat;
        break;
    case IOTGW_HANDLER_GET_CAPABILITY_REQUEST:
        text = kGetCapability;
        break;
    default:
        return -1;
    }
    if (out_CmdData == nullptr) {
        return -1;
    }
    // The caller's buffer holds at least 104 bytes, enough for every text.
    std::memcpy(out_CmdData, text.data(), text.size());
    out_CmdData[text.size()] = '\0';
    return 0;
}

int SendRequestToTarnwick(const char *macAddr, const char *pData) {
    try {
        if (!mqtthal::CheckDeviceId("SendRequestToTarnwick", macAddr)) {
            return MOSQ_ERR_INVAL;
        }
        if (pData == nullptr || std::strlen(pData) > kMaxMessageLength) {
            sn::Log(sn::Level::Normal, "[%s][%s] message %s; nothing published\n", kModule,
                    "SendRequestToTarnwick", pData == nullptr ? "missing" : "longer than 1023 characters");
            return MOSQ_ERR_INVAL;
        }
        const int rc = mqtthal::PublishToDevice(macAddr, pData);
        if (rc != 0) {
            sn::Log(sn::Level::Normal, "[%s][%s] mosquitto_publish error code=%d\n", kModule,
                    "SendRequestToTarnwick", rc);
        }
        return rc;
    } catch (...) {
        return MOSQ_ERR_UNKNOWN;
    }
}

int MqttHal_Publish(const char *macAddr, int cmdType, const char *strName, const char *strValue) {
    try {
        return mqtthal::SendSetCommand(macAddr, cmdType, strName, strValue);
    } catch (...) {
        return -2;
    }
}

bool isResponseTimeout(time_t _inTime) {
    return difftime(time(nullptr), _inTime) > 3.0;
}

} // extern "C"
