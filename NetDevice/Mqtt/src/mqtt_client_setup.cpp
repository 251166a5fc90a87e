/*
 * Setting up from a loaded configuration: the libmosquitto client's
 * identifier, options and connection with the reports of a failed one, and
 * the driver's own log and hardening settings.
 */
#include "mqtt_client_shared.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "device_policy.h"
#include "log_control.h"
#include "mqtt_client_messages.h"
#include "name_lookup.h"
#include "text_util.h"

using mqttcfg::Emit;
using mqttcfg::kResultOk;
using mqttcfg::kResultRefused;
using mqttcfg::OutOfMemory;

namespace {

// strerror_r comes in two forms; these pick the text whichever one the C library offers.
[[maybe_unused]] const char *ErrorText(int rc, const char *buf) {
    return rc == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char *ErrorText(const char *text, const char *) {
    return text;
}

} // namespace

extern "C" {

int mqtt_client_id_generate(struct mosq_config *cfg, const char *id_base) {
    if (cfg == nullptr) {
        return kResultRefused;
    }
    // No mosquitto_lib_cleanup on failure here or below: the session thread
    // owns the library's init/clean-up pair and may still retry.
    if (cfg->id_prefix != nullptr) {
        // Room for any process id; a prefixed identifier is deliberately not cut to 23.
        const std::size_t size = std::strlen(cfg->id_prefix) + 10;
        char *id = static_cast<char *>(std::malloc(size));
        if (id == nullptr) {
            OutOfMemory(*cfg);
            return kResultRefused;
        }
        std::snprintf(id, size, "%s%d", cfg->id_prefix, static_cast<int>(getpid()));
        std::free(cfg->id);
        cfg->id = id;
        return kResultOk;
    }
    if (cfg->id != nullptr) {
        return kResultOk;
    }
    const char *base = id_base != nullptr ? id_base : "";
    char hostname[256] = "";
    gethostname(hostname, sizeof hostname - 1);
    hostname[sizeof hostname - 1] = '\0';
    // Room for a process id of up to 5 digits; a longer one costs the end of the host name.
    const std::size_t size = std::strlen(base) + std::strlen(hostname) + 8;
    char *id = static_cast<char *>(std::malloc(size));
    if (id == nullptr) {
        OutOfMemory(*cfg);
        return kResultRefused;
    }
    std::snprintf(id, size, "%s/%d-%s", base, static_cast<int>(getpid()), hostname);
    // MQTT 3.1 brokers may refuse longer client identifiers.
    if (std::strlen(id) > 23) {
        id[23] = '\0';
    }
    cfg->id = id;
    return kResultOk;
}

int mqtt_client_opts_set(struct mosquitto *mosq, struct mosq_config *cfg) {
    if (cfg == nullptr) {
        return kResultRefused;
    }
    mqttcfg::OptionStep refused = mqttcfg::OptionStep::None;
    return mqttcfg::SetOptions(mosq, *cfg, refused);
}

int mqtt_client_connect(struct mosquitto *mosq, struct mosq_config *cfg) {
    if (cfg == nullptr) {
        return MOSQ_ERR_INVAL;
    }
    // Without lib clean-up on failure: the caller may retry on the same client.
    const int rc =
        cfg->use_srv ? mosquitto_connect_srv(mosq, cfg->host, cfg->keepalive, cfg->bind_address)
                     : mosquitto_connect_bind(mosq, cfg->host, cfg->port, cfg->keepalive, cfg->bind_address);
    const int savedErrno = errno;
    if (rc <= 0) {
        return kResultOk;
    }
    mqttcfg::ReportConnectFailure(*cfg, rc, savedErrno);
    return rc;
}

} // extern "C"

namespace mqttcfg {

int SetOptions(struct mosquitto *mosq, mosq_config &cfg, OptionStep &refused) {
    refused = OptionStep::None;
    auto refusedAt = [&cfg, &refused](OptionStep step, const char *msg) {
        refused = step;
        if (!cfg.quiet) {
            Emit(sn::Level::Quiet, stderr, "%s", msg);
        }
        return kResultRefused;
    };
    if (cfg.will_topic != nullptr &&
        mosquitto_will_set(mosq, cfg.will_topic, static_cast<int>(cfg.will_payloadlen), cfg.will_payload,
                           cfg.will_qos, cfg.will_retain) != MOSQ_ERR_SUCCESS) {
        return refusedAt(OptionStep::Will, "Error: Problem setting will.\n");
    }
    // A password without a username never reaches the client (the load warned about it).
    if (cfg.username != nullptr &&
        mosquitto_username_pw_set(mosq, cfg.username, cfg.password) != MOSQ_ERR_SUCCESS) {
        return refusedAt(OptionStep::Credentials, "Error: Problem setting username and password.\n");
    }
    if ((cfg.cafile != nullptr || cfg.capath != nullptr) &&
        mosquitto_tls_set(mosq, cfg.cafile, cfg.capath, cfg.certfile, cfg.keyfile, nullptr) !=
            MOSQ_ERR_SUCCESS) {
        return refusedAt(OptionStep::Tls, "Error: Problem setting TLS options.\n");
    }
    if (cfg.insecure && mosquitto_tls_insecure_set(mosq, true) != MOSQ_ERR_SUCCESS) {
        return refusedAt(OptionStep::TlsInsecure, "Error: Problem setting TLS insecure option.\n");
    }
    if (cfg.psk != nullptr &&
        mosquitto_tls_psk_set(mosq, cfg.psk, cfg.psk_identity, nullptr) != MOSQ_ERR_SUCCESS) {
        return refusedAt(OptionStep::Psk, "Error: Problem setting TLS-PSK options.\n");
    }
    // The cipher list travels only with a TLS version: "--ciphers" alone has no effect.
    if (cfg.tls_version != nullptr &&
        mosquitto_tls_opts_set(mosq, 1, cfg.tls_version, cfg.ciphers) != MOSQ_ERR_SUCCESS) {
        return refusedAt(OptionStep::TlsVersion, "Error: Problem setting TLS options.\n");
    }
    mosquitto_max_inflight_messages_set(mosq, cfg.max_inflight);
    return kResultOk;
}

namespace {

// What is wrong with a file the client library opens, or "".
std::string FileUseProblem(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return FileProblem(errno);
    }
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular ? "" : FileProblem(EISDIR);
}

// What is wrong with a directory of CA certificates, or "".
std::string DirectoryUseProblem(const char *path) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        return errno == ENOENT ? "no such directory" : FileProblem(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return "not a directory";
    }
    if (access(path, R_OK | X_OK) != 0) {
        return FileProblem(errno);
    }
    return "";
}

} // namespace

std::string TlsFileProblem(const mosq_config &cfg) {
    struct TlsFile {
        const char *what;
        const char *path;
        bool directory;
    };
    const TlsFile files[] = {{"CA file", cfg.cafile, false},
                             {"CA path", cfg.capath, true},
                             {"certificate file", cfg.certfile, false},
                             {"key file", cfg.keyfile, false}};
    for (const TlsFile &file : files) {
        if (file.path == nullptr) {
            continue;
        }
        const std::string problem =
            file.directory ? DirectoryUseProblem(file.path) : FileUseProblem(file.path);
        if (!problem.empty()) {
            return sn::Format("%s %s: %s", file.what, file.path, problem.c_str());
        }
    }
    return "";
}

void ExplainRefusedOptions(const mosq_config &cfg, OptionStep step) {
    if (step != OptionStep::Tls || cfg.quiet) {
        return;
    }
    const std::string problem = TlsFileProblem(cfg);
    if (!problem.empty()) {
        Emit(sn::Level::Quiet, stderr, "%s\n", problem.c_str());
    }
}

std::string FileProblem(int err) {
    switch (err) {
    case ENOENT:
        return "no such file";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EISDIR:
        return "not a regular file";
    case ENOTDIR:
        return "a part of its path is not a directory";
    case ELOOP:
        return "too many symbolic links";
    default: {
        char buf[256] = "";
        return ErrorText(strerror_r(err, buf, sizeof buf), buf);
    }
    }
}

bool LooksUpHost(const mosq_config &cfg, const char *host) {
    return !cfg.use_srv && host != nullptr && !sn::lookup::IsNumericHost(host);
}

namespace {

// Sends the name the certificate is checked against as the server name
// (SNI) too, instead of the address the client library hands the TLS
// library: a broker, or a proxy before it, may choose its certificate by it.
// Runs as the handshake starts, before the first message is built.
void SendCheckedNameAsServerName(const SSL *ssl, int where, int /*ret*/) {
    if ((where & SSL_CB_HANDSHAKE_START) == 0) {
        return;
    }
    auto *session = const_cast<SSL *>(ssl);
    const char *name = X509_VERIFY_PARAM_get0_host(SSL_get0_param(session), 0);
    if (name != nullptr) {
        (void)SSL_set_tlsext_host_name(session, name);
    }
}

// The TLS versions below `version` ("tlsv1.3", "tlsv1.2", "tlsv1.1"; none:
// TLS 1.2 and later) switched off, as the client library does for its own context.
bool LimitTlsVersions(SSL_CTX *ctx, const char *version) {
    long off = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
    if (version == nullptr) {
        // TLS 1.2 and 1.3
    } else if (std::strcmp(version, "tlsv1.3") == 0) {
        off |= SSL_OP_NO_TLSv1_2;
    } else if (std::strcmp(version, "tlsv1.2") == 0) {
        off |= SSL_OP_NO_TLSv1_3;
    } else if (std::strcmp(version, "tlsv1.1") == 0) {
        off = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
    } else {
        return false;
    }
    SSL_CTX_set_options(ctx, static_cast<std::uint64_t>(off) | SSL_OP_NO_COMPRESSION);
    return true;
}

// A TLS context of the configuration (CA, client certificate and key, TLS
// version, ciphers) that checks the broker's certificate against `host`, or
// nullptr when one of them is refused.
SSL_CTX *ContextCheckingName(const mosq_config &cfg, const char *host) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        return nullptr;
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    const bool ok =
        LimitTlsVersions(ctx, cfg.tls_version) &&
        (cfg.tls_version == nullptr || cfg.ciphers == nullptr ||
         SSL_CTX_set_cipher_list(ctx, cfg.ciphers) == 1) &&
        SSL_CTX_load_verify_locations(ctx, cfg.cafile, cfg.capath) == 1 &&
        (cfg.certfile == nullptr || (SSL_CTX_use_certificate_chain_file(ctx, cfg.certfile) == 1 &&
                                     SSL_CTX_use_PrivateKey_file(ctx, cfg.keyfile, SSL_FILETYPE_PEM) == 1 &&
                                     SSL_CTX_check_private_key(ctx) == 1)) &&
        X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx), host, 0) == 1;
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_info_callback(ctx, SendCheckedNameAsServerName);
    return ctx;
}

// With TLS the client library checks the broker's certificate against the
// host it connects to. Connecting to an address the driver looked up itself
// (a look-up a stop can leave behind, every address of the name tried), the
// check moves into the TLS library: the client gets a TLS context of the
// same settings that checks the certificate against the entry's name during
// the handshake, before the CONNECT with its credentials goes out. (A
// context that the client library completes itself cannot do it: the
// library's own certificate check of such a context fails until the library
// has made a context of its own once.) A certificate that does not name the
// entry fails the handshake as before ("certificate verify failed"). False
// when the context cannot be had; the client then connects by name.
bool CheckNameOverAddress(struct mosquitto *mosq, const mosq_config &cfg, const char *host) {
    SSL_CTX *ctx = ContextCheckingName(cfg, host);
    if (ctx == nullptr) {
        return false;
    }
    // The client takes a reference of its own and frees it with the client.
    const bool ok = mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) == MOSQ_ERR_SUCCESS &&
                    mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, ctx) == MOSQ_ERR_SUCCESS &&
                    mosquitto_tls_insecure_set(mosq, true) == MOSQ_ERR_SUCCESS;
    SSL_CTX_free(ctx);
    return ok;
}

} // namespace

int ConnectAsync(struct mosquitto *mosq, const mosq_config &cfg, const char *host, int port,
                 const std::string &address) {
    if (cfg.use_srv) {
        // A DNS service lookup has no asynchronous form in the client library.
        const int rc = mosquitto_connect_srv(mosq, host, cfg.keepalive, cfg.bind_address);
        return rc < 0 ? kResultOk : rc;
    }
    const bool checksName = (cfg.cafile != nullptr || cfg.capath != nullptr) && !cfg.insecure;
    const char *target = address.empty() ? host : address.c_str();
    if (!address.empty() && checksName && !CheckNameOverAddress(mosq, cfg, host)) {
        target = host;
    }
    const int rc = mosquitto_connect_bind_async(mosq, target, port, cfg.keepalive, cfg.bind_address);
    return rc < 0 ? kResultOk : rc;
}

void ReportConnectFailure(const mosq_config &cfg, int rc, int err) {
    if (cfg.quiet) {
        return;
    }
    if (rc == MOSQ_ERR_ERRNO) {
        char buf[1024] = "";
        Emit(sn::Level::Quiet, stderr, "Error: %s\n", ErrorText(strerror_r(err, buf, sizeof buf), buf));
    } else {
        Emit(sn::Level::Normal, stderr, "Unable to connect (%s).\n", mosquitto_strerror(rc));
    }
}

std::string FailureText(int rc, int err) {
    if (rc == MOSQ_ERR_ERRNO) {
        char buf[1024] = "";
        return ErrorText(strerror_r(err, buf, sizeof buf), buf);
    }
    if (rc == MOSQ_ERR_KEEPALIVE) {
        // The client library of Debian 12 has no text for it and says "Unknown error.".
        return "no answer from the broker within the keep-alive";
    }
    return mosquitto_strerror(rc);
}

std::string LookupFailureText(int gaiError) {
    switch (gaiError) {
    case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
        return "no such name";
    case EAI_AGAIN:
        // The resolver's own time-out and attempts (resolv.conf) ran out
        // before the driver's bound (LookupTimeoutText).
        return "no answer from the name server";
    default:
        return sn::Format("name look-up failed: %s", gai_strerror(gaiError));
    }
}

std::string LookupTimeoutText(std::chrono::seconds limit) {
    return sn::Format("no answer from the name server within %lld s", static_cast<long long>(limit.count()));
}

void ReportLookupTimeout(const mosq_config &cfg, std::chrono::seconds limit) {
    if (cfg.quiet) {
        return;
    }
    Emit(sn::Level::Quiet, stderr, "Error: %s\n", LookupTimeoutText(limit).c_str());
}

void ApplyLogSettings(const mosq_config &cfg) {
    if (cfg.log_level >= MQTT_LOG_QUIET && cfg.log_level <= MQTT_LOG_DEBUG) {
        sn::SetLevel(static_cast<sn::Level>(cfg.log_level - MQTT_LOG_QUIET));
    }
    if (cfg.color >= MQTT_COLOR_ALWAYS && cfg.color <= MQTT_COLOR_AUTO) {
        sn::SetColor(static_cast<sn::Color>(cfg.color - MQTT_COLOR_ALWAYS));
    }
}

void ApplyDevicePolicy(const mosq_config &cfg) {
    sn::policy::Settings settings;
    settings.strictTopicIds = cfg.strict_topic_ids;
    settings.rejoinOnData = cfg.rejoin_on_data;
    if (cfg.max_hubs > 0) {
        settings.maxHubs = static_cast<std::size_t>(cfg.max_hubs);
    }
    if (cfg.max_document_bytes > 0) {
        settings.maxDocumentBytes = static_cast<std::size_t>(cfg.max_document_bytes);
    }
    if (cfg.max_queued_messages > 0) {
        settings.maxQueuedMessages = static_cast<std::size_t>(cfg.max_queued_messages);
    }
    if (cfg.max_queued_bytes > 0) {
        settings.maxQueuedBytes = static_cast<std::size_t>(cfg.max_queued_bytes);
    }
    sn::policy::Apply(settings);
}

} // namespace mqttcfg
