/*
 * The MQTT client's callbacks. They run on the session thread, inside its
 * network loop: the connect callback renews the subscriptions, the message
 * callback routes each device message (a command reply wakes its waiting
 * command at once; everything else waits its turn on the processing thread).
 */
#include <mosquitto.h>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "MqttHal_driver.h"
#include "MqttHal_session.h"
#include "log_control.h"

namespace {

using mqtthal::kModule;
using mqtthal::session::g_attempt;
constexpr const char *kSubscribeFunc = "MqttHal_Subscribe";

mosq_config *ConfigOf(void *obj) {
    return obj != nullptr ? static_cast<mosq_config *>(obj) : &g_mosq_cfg;
}

} // namespace

namespace mqtthal::session {

// A broker may grant less than the QoS asked (a broker whose maximum is
// lower). The driver then publishes at what was granted: above it, such a
// broker drops the connection, and the next one the same way, for ever.
void OnSubscribe(struct mosquitto * /*mosq*/, void *obj, int /*mid*/, int count, const int *granted) {
    try {
        const mosq_config *cfg = ConfigOf(obj);
        // One SUBACK answers one subscription (the connect callback asks for each filter alone).
        if (g_attempt.unanswered > 0 && --g_attempt.unanswered == 0) {
            g_attempt.subscribed = true;
        }
        for (int i = 0; i < count && granted != nullptr; ++i) {
            if (granted[i] > 2) {
                sn::Log(sn::Level::Normal, "[%s][%s] the broker refused a subscription\n", kModule,
                        kSubscribeFunc);
            } else if (granted[i] < cfg->qos) {
                const int before = mqtthal::PublishQos();
                mqtthal::GrantQos(granted[i]);
                if (mqtthal::PublishQos() < before) {
                    sn::Log(sn::Level::Normal,
                            "[%s][%s] the broker granted QoS %d where QoS %d was asked: the driver publishes "
                            "at QoS %d\n",
                            kModule, kSubscribeFunc, granted[i], cfg->qos, mqtthal::PublishQos());
                }
            }
        }
    } catch (...) {
    }
}

} // namespace mqtthal::session

extern "C" {

void MqttHal_Connect_Callback(struct mosquitto *mosq, void *obj, int result) {
    try {
        const mosq_config *cfg = ConfigOf(obj);
        g_attempt = {true, result};
        if (result == 0) {
            // Called after every CONNACK, so a reconnection renews the subscriptions.
            int asked = 0;
            for (int i = 0; i < cfg->topic_count; ++i) {
                if (mosquitto_subscribe(mosq, nullptr, cfg->topics[i], cfg->qos) == MOSQ_ERR_SUCCESS) {
                    ++asked;
                }
            }
            g_attempt.unanswered = asked;
            g_attempt.subscribed = asked == 0;
        } else if (!cfg->quiet) {
            sn::LogError(sn::Level::Normal, "%s\n", mosquitto_connack_string(result));
        }
    } catch (...) {
    }
}

void MqttHal_Message_Callback(struct mosquitto *mosq, void *obj, const struct mosquitto_message *message) {
    try {
        const mosq_config *cfg = ConfigOf(obj);
        if (message == nullptr || !process_messages) {
            return;
        }
        // Messages the configuration ignores leave no other trace: say so when debugging.
        if (message->retain && cfg->no_retain) {
            sn::Log(sn::Level::Debug, "[%s][%s] retained message on %s ignored (-R)\n", kModule,
                    "MqttHal_Message_Callback", message->topic);
            return;
        }
        if (cfg->filter_outs != nullptr && cfg->filter_out_count > 0) {
            for (int i = 0; i < cfg->filter_out_count; ++i) {
                bool match = false;
                mosquitto_topic_matches_sub(cfg->filter_outs[i], message->topic, &match);
                if (match) {
                    sn::Log(sn::Level::Debug, "[%s][%s] message on %s ignored (-T %s)\n", kModule,
                            "MqttHal_Message_Callback", message->topic, cfg->filter_outs[i]);
                    return;
                }
            }
        }
        if (message->payloadlen != 0) {
            // A reply wakes its waiting command at once; everything else waits
            // its turn on the processing thread. With a message limit (-C, for
            // tests) every message is processed before the limit's disconnect.
            // A stopped queue whose processing thread is still ending drops the
            // message with the session: that thread may be inside the host's
            // callback with the registry lock, and the stop must not wait on it.
            // Without any processing thread (the callback called directly) the
            // message is processed here.
            mqtthal::DriverContext &ctx = mqtthal::DriverContext::Get();
            if (cfg->msg_count > 0 || mqtthal::IsCommandReply(*message) ||
                (!ctx.queue.Push(*message) && !ctx.ProcessorAlive())) {
                MqttHal_Message_Process(message);
            }
        }
        if (cfg->msg_count > 0) {
            ++msg_count;
            if (msg_count == cfg->msg_count) {
                process_messages = false;
                mosquitto_disconnect(mosq);
            }
        }
    } catch (...) {
    }
}

void MqttHal_Disconnect_Callback(struct mosquitto * /*mosq*/, void * /*obj*/, int /*rc*/) {}

void MqttHal_Publish_Callback(struct mosquitto * /*mosq*/, void * /*obj*/, int /*mid*/) {}

} // extern "C"
