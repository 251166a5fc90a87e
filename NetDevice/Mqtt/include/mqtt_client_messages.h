/*
 * How the configuration and client set-up functions report: their results
 * and the messages they print, which a thread's mqttcfg::MessageCapture keeps
 * instead while it lives. Internal to those functions; not exported.
 */
#ifndef MQTT_CLIENT_MESSAGES_H
#define MQTT_CLIENT_MESSAGES_H

#include <cstdio>

#include "log_control.h"
#include "mqtt_client_shared.h"

namespace mqttcfg {

/* Results of the configuration functions: a refusal has printed its reason. */
constexpr int kResultOk = 0;
constexpr int kResultRefused = 1;
constexpr int kResultHelp = 2;

/*
 * Prints one message on its stream, or keeps it in the thread's capture. A
 * message below the log level is neither: a quiet driver compares and
 * repeats only what it shows.
 */
void Emit(sn::Level level, FILE *stream, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* The out-of-memory error (unless quiet). */
void OutOfMemory(const mosq_config &cfg);

} // namespace mqttcfg

#endif /* MQTT_CLIENT_MESSAGES_H */
