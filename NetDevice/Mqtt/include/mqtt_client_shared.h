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
    /* --log-level and --color of the driver (sub client): 0 when not given. */
    int log_level;
    int color;
    /* Hardening of the driver (sub client): off / 0 when not given, the defaults then apply. */
    bool strict_topic_ids;
    long max_hubs;
    long max_document_bytes;
    long max_queued_messages;
    long max_queued_bytes;
    /* --rejoin-on-data (sub client): data from an unknown hub draws the reconnect request. */
    bool rejoin_on_data;
    /* --broker entries (sub client), tried in turn; -h/-p are the only broker without them. */
    char **brokers;
    int broker_count;
    /* --failback-after seconds (sub client): 0 when not given, no fail-back. */
    long failback_after;
};
typedef struct mosq_config mosq_config;

/* Values of log_level and color when given. */
enum { MQTT_LOG_QUIET = 1, MQTT_LOG_NORMAL = 2, MQTT_LOG_DEBUG = 3 };
enum { MQTT_COLOR_ALWAYS = 1, MQTT_COLOR_NEVER = 2, MQTT_COLOR_AUTO = 3 };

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

#ifdef __cplusplus
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mqttcfg {

/* A configuration record that releases what it holds when it goes. */
struct OwnedConfig {
    mosq_config cfg{};
    OwnedConfig() { init_config(&cfg); }
    ~OwnedConfig() { mqtt_client_config_cleanup(&cfg); }
    OwnedConfig(const OwnedConfig &) = delete;
    OwnedConfig &operator=(const OwnedConfig &) = delete;
    mosq_config *operator->() { return &cfg; }
};

/*
 * While one lives on a thread, the messages that the configuration and
 * client set-up functions print on that thread are kept in it instead, so
 * that a caller retrying a refused configuration can print them only when
 * they change.
 */
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    void Add(FILE *stream, std::string text);
    /* What was kept for one stream. */
    std::string Text(FILE *stream) const;
    /* Every message kept so far, in order, with the stream it was meant for. */
    const std::vector<std::pair<FILE *, std::string>> &Messages() const { return messages_; }
    /* Prints what was kept, in order, on the streams it was meant for. */
    void Print() const;

private:
    MessageCapture *previous_;
    std::vector<std::pair<FILE *, std::string>> messages_;
};

/*
 * What a load found in its file: the lines that say why a refused
 * configuration was refused, and the check of a file before it is deployed,
 * start from it.
 */
struct LoadReport {
    /* The file read. */
    std::string path;
    /* Why the file could not be read (an errno value; EISDIR for a directory), 0 when it was read. */
    int fileError = 0;
    /* The number of the first line of the file that was refused (from 1); 0 when none was. */
    int refusedLine = 0;
    /* With keepGoing: the lines that asked for --help, which stops a load without a message. */
    std::vector<int> helpLines;
    /*
     * Set by the caller. keepGoing: the file's later lines are still applied
     * after a refused one, so that each refused line prints its message (the
     * load is refused all the same, before the arguments and cross-checks).
     * onLine: called with each line's number (from 1) before the line is
     * applied, and with 0 once the file is done.
     */
    bool keepGoing = false;
    std::function<void(int line)> onLine;
};

/*
 * The configuration file of a kind of client: for the driver's (CLIENT_SUB)
 * the one VOZUZOZORA_CONFIG named at the last SN_Initialize, else
 * MQTT_CLIENT_CONFIG_DIR/mqtt_sub.conf or mqtt_pub.conf.
 */
std::string ConfigFilePath(int pubOrSub);

/* mqtt_client_config_load over the file at `path`, telling what it found in `report`. */
int LoadConfig(mosq_config &cfg, int pubOrSub, const std::string &path, int argc, char *argv[],
               LoadReport &report);

/* A file's problem in a few words: "no such file", "permission denied", "not a regular file", ... */
std::string FileProblem(int err);

/*
 * After a refused load, the line that names the file and what is wrong with
 * it ("configuration file <path>: no such file"), when it could not be read
 * (nothing when quiet).
 */
void ExplainRefusedLoad(const mosq_config &cfg, const LoadReport &report);

/* The steps of mqtt_client_opts_set, in order; the one that refused. */
enum class OptionStep { None, Will, Credentials, Tls, TlsInsecure, Psk, TlsVersion };

/* mqtt_client_opts_set, telling which step refused. */
int SetOptions(struct mosquitto *mosq, mosq_config &cfg, OptionStep &refused);

/*
 * The first of the TLS files (--cafile, --capath, --cert, --key, in the
 * client library's order) that cannot be used, as "CA file <path>: no such
 * file"; "" when every one given can be read.
 */
std::string TlsFileProblem(const mosq_config &cfg);

/* After SetOptions refused `step`: for TLS, the line of TlsFileProblem (nothing when quiet). */
void ExplainRefusedOptions(const mosq_config &cfg, OptionStep step);

/*
 * Whether a connection to `host` first needs a look-up of its name that the
 * caller bounds (sn::lookup::NameLookup): not for an IPv4 or IPv6 address,
 * and not with -S, whose SRV look-up is the client library's.
 */
bool LooksUpHost(const mosq_config &cfg, const char *host);

/*
 * Starts a connection to `host`:`port` without waiting for it (the network
 * loop completes it); 0, or the client library's error when it failed at
 * once (the reason in errno). A non-empty `address` (one of the host's, from
 * the caller's look-up) is connected to instead of the name; with TLS the
 * broker's certificate is still checked against `host`, and `host` is the
 * server name sent, so each client may make one such connection. A DNS
 * service lookup (-S) still blocks.
 */
int ConnectAsync(struct mosquitto *mosq, const mosq_config &cfg, const char *host, int port,
                 const std::string &address);

/*
 * Prints why a connection failed, as mqtt_client_connect does (nothing when
 * quiet). A failed look-up is MOSQ_ERR_EAI with getaddrinfo's code as `err`,
 * as the client library reports its own.
 */
void ReportConnectFailure(const mosq_config &cfg, int rc, int err);

/* The reason of a failed connection as a short text. */
std::string FailureText(int rc, int err);

/*
 * The reason of a failed look-up of the broker's name by its cause, from
 * getaddrinfo's code (EAI_...). The client library's own text, "Lookup
 * error.", is the same for a name that does not exist and a name server that
 * never answered, which send the reader to different places.
 */
std::string LookupFailureText(int gaiError);

/* A look-up of the host with no answer within `limit`: its reason, and its "Error: " line (unless quiet). */
std::string LookupTimeoutText(std::chrono::seconds limit);
void ReportLookupTimeout(const mosq_config &cfg, std::chrono::seconds limit);

/* Makes the loaded file's --log-level and --color current (those given only). */
void ApplyLogSettings(const mosq_config &cfg);

/* Makes the loaded file's hardening settings current, the defaults for those not given. */
void ApplyDevicePolicy(const mosq_config &cfg);

} // namespace mqttcfg
#endif

#endif /* MQTT_CLIENT_SHARED_H */
