/*
 * MQTT client configuration: the record, its defaults, the configuration file
 * and its option lines, and the set-up and connection of a libmosquitto
 * client from it.
 *
 * Strings in the record are heap copies owned by it (NULL when unset);
 * mqtt_client_config_cleanup releases them.
 */
#ifndef MQTT_CLIENT_SHARED_H
#define MQTT_CLIENT_SHARED_H

#include <stdbool.h>

#include "SensorNetwork_BaseDef.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mosquitto;

/* Directory of the configuration files mqtt_sub.conf and mqtt_pub.conf. */
#define MQTT_CLIENT_CONFIG_DIR "/usr/lib/Kestrovia/iotgw"

/* Kind of client: selects the file, the accepted options and two cross-checks. */
enum { CLIENT_PUB = 1, CLIENT_SUB = 2 };

struct mosq_config {
    char *id;
    char *id_prefix;
    int protocol_version;
    int keepalive;
    char *host;
    int port;
    int qos;
    bool retain;
    int pub_mode;
    char *file_input;
    char *message;
    long msglen;
    char *topic;
    char *bind_address;
    bool use_srv;
    bool debug;
    bool quiet;
    unsigned int max_inflight;
    char *username;
    char *password;
    char *will_topic;
    char *will_payload;
    long will_payloadlen;
    int will_qos;
    bool will_retain;
    char *cafile;
    char *capath;
    char *certfile;
    char *keyfile;
    char *ciphers;
    bool insecure;
    char *tls_version;
    char *psk;
    char *psk_identity;
    bool clean_session;
    char **topics;
    int topic_count;
    bool no_retain;
    char **filter_outs;
    int filter_out_count;
    bool verbose;
    bool eol;
    int msg_count;
    char *socks5_host;
    int socks5_port;
    char *socks5_username;
    char *socks5_password;
};
typedef struct mosq_config mosq_config;

SN_EXPORT void init_config(struct mosq_config *cfg);
SN_EXPORT int mqtt_client_config_load(struct mosq_config *cfg, int pub_or_sub, int argc, char *argv[]);
SN_EXPORT void mqtt_client_config_cleanup(struct mosq_config *cfg);
SN_EXPORT int mqtt_client_config_line_proc(struct mosq_config *cfg, int pub_or_sub, int argc, char *argv[]);
SN_EXPORT int mqtt_client_id_generate(struct mosq_config *cfg, const char *id_base);
SN_EXPORT int mqtt_client_opts_set(struct mosquitto *mosq, struct mosq_config *cfg);
SN_EXPORT int mqtt_client_connect(struct mosquitto *mosq, struct mosq_config *cfg);

/*
 * Topic checks of the option processor (0 valid, 3 invalid). They carry their
 * own names: libmosquitto exports mosquitto_pub_topic_check and
 * mosquitto_sub_topic_check, and defining those here would interpose on them.
 */
SN_EXPORT int mqtt_client_pub_topic_check(const char *str);
SN_EXPORT int mqtt_client_sub_topic_check(const char *str);

#ifdef __cplusplus
}
#endif

#endif /* MQTT_CLIENT_SHARED_H */
