// Stub: replaced by the client configuration implementation.
#include "mqtt_client_shared.h"

extern "C" {
void init_config(struct mosq_config *) {}
int mqtt_client_config_load(struct mosq_config *, int, int, char *[]) { return 1; }
void mqtt_client_config_cleanup(struct mosq_config *) {}
int mqtt_client_config_line_proc(struct mosq_config *, int, int, char *[]) { return 1; }
int mqtt_client_id_generate(struct mosq_config *, const char *) { return 1; }
int mqtt_client_opts_set(struct mosquitto *, struct mosq_config *) { return 1; }
int mqtt_client_connect(struct mosquitto *, struct mosq_config *) { return 1; }
int mqtt_client_pub_topic_check(const char *) { return 0; }
int mqtt_client_sub_topic_check(const char *) { return 0; }
}
