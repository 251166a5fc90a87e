/*
 * The option processor of the MQTT client configuration: the options a file
 * line or an argument list may give, what each accepts and where it goes in
 * the record. Internal to the configuration functions; not exported.
 */
#ifndef MQTT_CLIENT_OPTIONS_H
#define MQTT_CLIENT_OPTIONS_H

#include "mqtt_client_shared.h"

namespace mqttcfg {

/*
 * Applies argv[1] to argv[argc - 1], option words each followed by its value
 * when it takes one, in order; stops at the first refused one. 0, 1 when
 * refused (the reason printed), 2 for --help.
 */
int ProcessOptions(mosq_config &cfg, int pubOrSub, int argc, char *argv[]);

/* Replaces an owned string of the record with a copy of `value`; 1 when memory ran out. */
int StoreText(mosq_config &cfg, char *&field, const char *value);

} // namespace mqttcfg

#endif /* MQTT_CLIENT_OPTIONS_H */
