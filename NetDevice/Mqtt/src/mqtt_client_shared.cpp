/*
 * The MQTT client configuration record: its defaults, the configuration file
 * and the argument list read into it through the option processor, the
 * checks of the options against each other, and its release.
 *
 * Everything here runs on the session thread before the client exists, but
 * the host's threads run at the same time, so nothing keeps process-wide
 * parsing state (no strtok, no static buffers).
 */
#include "mqtt_client_shared.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mosquitto.h>
#include <new>
#include <string>
#include <sys/stat.h>

#include "driver_environment.h"
#include "log_control.h"
#include "mqtt_client_messages.h"
#include "mqtt_client_options.h"
#include "text_util.h"

using mqttcfg::Emit;
using mqttcfg::kResultOk;
using mqttcfg::kResultRefused;
using mqttcfg::OutOfMemory;
using mqttcfg::StoreText;

namespace {

// fgets buffer: a longer physical line arrives in pieces of 1023 characters.
constexpr int kLineBufferSize = 1024;

void FreeText(char *&field) {
    std::free(field);
    field = nullptr;
}

void FreeList(char **&list, int &count) {
    if (list != nullptr) {
        for (int i = 0; i < count; ++i) {
            std::free(list[i]);
        }
        std::free(list);
    }
    list = nullptr;
    count = 0;
}

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Splits one line in place at spaces (only the space separates; runs count as
// one) and hands the first two words to the option processor.
int ProcessLine(mosq_config &cfg, int pubOrSub, char *line) {
    std::size_t len = std::strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) {
        line[--len] = '\0';
    }
    char *words[2] = {nullptr, nullptr};
    int found = 0;
    char *p = line;
    while (found < 2) {
        while (*p == ' ') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        words[found++] = p;
        while (*p != ' ' && *p != '\0') {
            ++p;
        }
        if (*p == ' ') {
            *p++ = '\0';
        }
    }
    if (found == 0) {
        return kResultOk;
    }
    char *argv[3] = {nullptr, words[0], words[1]};
    return mqtt_client_config_line_proc(&cfg, pubOrSub, found + 1, argv);
}

// Result of reading the file: 0, or the option processor's result (the
// first refused line's with report.keepGoing), or 1 when memory ran out.
int LoadFile(mosq_config &cfg, int pubOrSub, mqttcfg::LoadReport &report) {
    const std::string &path = report.path;
    // Deliberately the same text for both kinds of client.
    Emit(sn::Level::Normal, stdout, "Load MQTT Sub config: %s\n", path.c_str());

    errno = 0;
    FilePtr file(std::fopen(path.c_str(), "r"));
    if (!file) {
        // A missing or unreadable file is not an error here: the cross-checks
        // decide whether what the arguments gave is enough.
        if (errno == ENOMEM) {
            OutOfMemory(cfg);
            return kResultRefused;
        }
        report.fileError = errno != 0 ? errno : ENOENT;
        return kResultOk;
    }
    // A directory opens, but gives no line: as good as a missing file.
    struct stat st {};
    if (fstat(fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
        report.fileError = EISDIR;
        return kResultOk;
    }
    int result = kResultOk;
    int lineNumber = 0;
    bool lineStart = true;
    char line[kLineBufferSize];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        // A longer line arrives in pieces: the next piece is still the same line.
        if (lineStart) {
            ++lineNumber;
        }
        lineStart = std::strchr(line, '\n') != nullptr;
        if (report.onLine) {
            report.onLine(lineNumber);
        }
        // Comments only in column one, before anything else is done to the line.
        if (line[0] == '#') {
            continue;
        }
        const int rc = ProcessLine(cfg, pubOrSub, line);
        if (rc != kResultOk) {
            if (rc == mqttcfg::kResultHelp && report.keepGoing) {
                report.helpLines.push_back(lineNumber);
            }
            if (result == kResultOk) {
                result = rc;
                report.refusedLine = lineNumber;
            }
            if (!report.keepGoing) {
                return rc;
            }
        }
    }
    if (report.onLine) {
        report.onLine(0);
    }
    return result;
}

int CrossCheck(mosq_config &cfg, int pubOrSub) {
    auto fail = [](const char *msg, bool silent) {
        if (!silent) {
            Emit(sn::Level::Quiet, stderr, "%s", msg);
        }
        return kResultRefused;
    };
    if (cfg.will_payload != nullptr && cfg.will_topic == nullptr) {
        return fail("Error: Will payload given, but no will topic given.\n", false);
    }
    if (cfg.will_retain && cfg.will_topic == nullptr) {
        return fail("Error: Will retain given, but no will topic given.\n", false);
    }
    if (cfg.password != nullptr && cfg.username == nullptr && !cfg.quiet) {
        Emit(sn::Level::Normal, stderr, "%s", "Warning: Not using password since username not set.\n");
    }
    if ((cfg.certfile != nullptr) != (cfg.keyfile != nullptr)) {
        return fail("Error: Both certfile and keyfile must be provided if one of them is.\n", false);
    }
    const bool caGiven = cfg.cafile != nullptr || cfg.capath != nullptr;
    if (cfg.psk != nullptr && caGiven) {
        return fail("Error: Only one of --psk or --cafile/--capath may be used at once.\n", cfg.quiet);
    }
    if (cfg.psk != nullptr && cfg.psk_identity == nullptr) {
        return fail("Error: --psk-identity required if --psk used.\n", cfg.quiet);
    }
    if (pubOrSub == CLIENT_SUB) {
        if (!cfg.clean_session && (cfg.id_prefix != nullptr || cfg.id == nullptr)) {
            return fail("Error: You must provide a client id if you are using the -c option.\n", cfg.quiet);
        }
        if (cfg.topic_count == 0) {
            return fail("Error: You must specify a topic to subscribe to.\n", cfg.quiet);
        }
        if (cfg.broker_count > 0 && (cfg.host != nullptr || cfg.use_srv)) {
            return fail("Error: --broker entries replace -h and -S: give one or the other.\n", false);
        }
        if (cfg.failback_after > 0 && cfg.broker_count < 2) {
            return fail("Error: --failback-after needs at least two --broker entries.\n", false);
        }
    }
    return kResultOk;
}

} // namespace

extern "C" {

void init_config(struct mosq_config *cfg) {
    if (cfg == nullptr) {
        return;
    }
    std::memset(cfg, 0, sizeof *cfg);
    cfg->port = 1883;
    cfg->max_inflight = 20;
    cfg->keepalive = 60;
    cfg->clean_session = true;
    cfg->eol = true;
    cfg->protocol_version = MQTT_PROTOCOL_V31;
}

int mqtt_client_config_line_proc(struct mosq_config *cfg, int pub_or_sub, int argc, char *argv[]) {
    if (cfg == nullptr || argc <= 1 || argv == nullptr) {
        return kResultOk;
    }
    return mqttcfg::ProcessOptions(*cfg, pub_or_sub, argc, argv);
}

int mqtt_client_config_load(struct mosq_config *cfg, int pub_or_sub, int argc, char *argv[]) {
    if (cfg == nullptr) {
        return kResultRefused;
    }
    // A record the caller can release whatever happens below.
    init_config(cfg);
    try {
        mqttcfg::LoadReport report;
        return mqttcfg::LoadConfig(*cfg, pub_or_sub, mqttcfg::ConfigFilePath(pub_or_sub), argc, argv, report);
    } catch (const std::bad_alloc &) {
        OutOfMemory(*cfg);
        return kResultRefused;
    }
}

void mqtt_client_config_cleanup(struct mosq_config *cfg) {
    if (cfg == nullptr) {
        return;
    }
    using C = mosq_config;
    for (char *mosq_config::*field :
         {&C::id, &C::id_prefix, &C::host, &C::file_input, &C::message, &C::topic, &C::bind_address,
          &C::username, &C::password, &C::will_topic, &C::will_payload, &C::cafile, &C::capath, &C::certfile,
          &C::keyfile, &C::ciphers, &C::tls_version, &C::psk, &C::psk_identity}) {
        FreeText(cfg->*field);
    }
    FreeList(cfg->topics, cfg->topic_count);
    FreeList(cfg->filter_outs, cfg->filter_out_count);
    FreeList(cfg->brokers, cfg->broker_count);
}

} // extern "C"

namespace mqttcfg {

std::string ConfigFilePath(int pubOrSub) {
    if (pubOrSub != CLIENT_PUB) {
        if (std::string file = sn::env::ConfigFile(); !file.empty()) {
            return file;
        }
    }
    return sn::Format("%s/%s", MQTT_CLIENT_CONFIG_DIR,
                      pubOrSub == CLIENT_PUB ? "mqtt_pub.conf" : "mqtt_sub.conf");
}

int LoadConfig(mosq_config &cfg, int pubOrSub, const std::string &path, int argc, char *argv[],
               LoadReport &report) {
    init_config(&cfg);
    report.path = path;
    report.fileError = 0;
    report.refusedLine = 0;
    report.helpLines.clear();
    int rc = LoadFile(cfg, pubOrSub, report);
    if (rc != kResultOk) {
        return rc;
    }
    rc = mqtt_client_config_line_proc(&cfg, pubOrSub, argc, argv);
    if (rc != kResultOk) {
        return rc;
    }
    rc = CrossCheck(cfg, pubOrSub);
    if (rc != kResultOk) {
        return rc;
    }
    if (cfg.host == nullptr) {
        return StoreText(cfg, cfg.host, "localhost");
    }
    return kResultOk;
}

void ExplainRefusedLoad(const mosq_config &cfg, const LoadReport &report) {
    if (report.fileError == 0 || cfg.quiet) {
        return;
    }
    Emit(sn::Level::Quiet, stderr, "configuration file %s: %s\n", report.path.c_str(),
         FileProblem(report.fileError).c_str());
}

} // namespace mqttcfg
