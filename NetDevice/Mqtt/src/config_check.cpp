// The check of a configuration file: the loader, the cross-checks and the
// client's set-up as the session runs them before it connects, over a
// record and a client of its own. Every message goes to a capture of this
// thread instead of the driver's output, and becomes a line of the result,
// led by the number of the file's line that caused it.
#include "config_check.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mosquitto.h>
#include <string_view>
#include <utility>
#include <vector>

#include "SensorNetwork_BaseDef.h"
#include "broker_list.h"
#include "mqtt_client_messages.h"
#include "mqtt_client_shared.h"
#include "text_util.h"
#include "vozUzozOra_Check.h"

namespace mqttcfg {

namespace {

// The identifier base the session gives mqtt_client_id_generate.
constexpr const char *kIdBase = "vavedivire";

struct ClientDeleter {
    void operator()(struct mosquitto *mosq) const { mosquitto_destroy(mosq); }
};

// Where a file line's messages begin in the capture: messages from `index`
// on belong to `line` (0: not to a line of the file).
struct LineStart {
    std::size_t index;
    int line;
};

// What the session does between a loaded file and its connection, on a
// client of its own; false when it refused (its messages captured).
bool SetUpClient(mosq_config &cfg) {
    if (mqtt_client_id_generate(&cfg, kIdBase) != 0) {
        return false;
    }
    errno = 0;
    std::unique_ptr<struct mosquitto, ClientDeleter> client(
        mosquitto_new(cfg.id, cfg.clean_session, nullptr));
    if (!client) {
        if (errno == ENOMEM) {
            OutOfMemory(cfg);
        } else if (!cfg.quiet) {
            Emit(sn::Level::Quiet, stderr, "%s", "Error: Invalid id and/or clean_session.\n");
        }
        return false;
    }
    OptionStep refused = OptionStep::None;
    if (SetOptions(client.get(), cfg, refused) != 0) {
        ExplainRefusedOptions(cfg, refused);
        return false;
    }
    return true;
}

void AddLine(std::string &text, std::string_view line) {
    if (!text.empty()) {
        text += '\n';
    }
    text += line;
}

// One line of the result: the file's line it comes from (0: none) and its text.
struct Finding {
    int line;
    std::string text;
};

// The capture's error and warning lines, with the file's line each came from.
std::vector<Finding> Findings(const MessageCapture &capture, const std::vector<LineStart> &starts) {
    std::vector<Finding> findings;
    std::size_t next = 0;
    int line = 0;
    const auto &messages = capture.Messages();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        while (next < starts.size() && starts[next].index <= i) {
            line = starts[next++].line;
        }
        if (messages[i].first != stderr) {
            continue;
        }
        std::string_view rest = messages[i].second;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view piece = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (!piece.empty()) {
                findings.push_back({line, std::string(piece)});
            }
        }
    }
    return findings;
}

std::string Join(const std::vector<Finding> &findings) {
    std::string text;
    for (const Finding &f : findings) {
        AddLine(text, f.line > 0 ? sn::Format("line %d: %s", f.line, f.text.c_str()) : f.text);
    }
    return text;
}

// The one-line summary of a good file. Passwords and keys are left out.
std::string Summary(const mosq_config &cfg) {
    std::string text;
    if (cfg.broker_count > 0) {
        for (const mqttcfg::BrokerEntry &entry : mqttcfg::BrokerList(cfg)) {
            text += (text.empty() ? "OK: brokers " : ", ") + entry.text;
        }
        if (cfg.failback_after > 0) {
            text += sn::Format(" (fail-back after %ld s)", cfg.failback_after);
        }
    } else {
        text = sn::Format("OK: broker %s:%d", cfg.host != nullptr ? cfg.host : "localhost", cfg.port);
    }
    if (cfg.use_srv) {
        text += " (DNS SRV)";
    }
    if (cfg.psk != nullptr) {
        text += sn::Format(", TLS-PSK (identity %s)", cfg.psk_identity != nullptr ? cfg.psk_identity : "");
    } else if (cfg.cafile != nullptr || cfg.capath != nullptr) {
        std::string parts;
        auto part = [&parts](const char *label, const char *value) {
            if (value != nullptr) {
                parts += sn::Format("%s%s %s", parts.empty() ? "" : ", ", label, value);
            }
        };
        part("CA", cfg.cafile);
        part("CA path", cfg.capath);
        part("certificate", cfg.certfile);
        part("key", cfg.keyfile);
        if (cfg.tls_version != nullptr) {
            part("version", cfg.tls_version);
        }
        if (cfg.insecure) {
            parts += ", no host name check";
        }
        text += ", TLS (" + parts + ")";
    } else {
        text += ", no TLS";
    }
    text += cfg.username != nullptr ? sn::Format(", user %s", cfg.username) : std::string(", no user");
    text += sn::Format(", %d topic filter%s", cfg.topic_count, cfg.topic_count == 1 ? "" : "s");
    text +=
        cfg.keepalive == 0 ? std::string(", keep-alive off") : sn::Format(", keep-alive %d s", cfg.keepalive);
    text += sn::Format(", QoS %d", cfg.qos);
    return text;
}

} // namespace

CheckResult CheckConfigFile(const std::string &path) {
    CheckResult result;
    MessageCapture capture;
    std::vector<LineStart> starts;
    LoadReport report;
    report.keepGoing = true;
    report.onLine = [&](int line) { starts.push_back({capture.Messages().size(), line}); };
    mqttcfg::OwnedConfig record;
    mosq_config &cfg = record.cfg;
    const int rc = LoadConfig(cfg, CLIENT_SUB, path, 1, nullptr, report);
    report.onLine = nullptr;
    if (rc == kResultOk) {
        result.ok = SetUpClient(cfg);
    } else {
        ExplainRefusedLoad(cfg, report);
    }
    std::vector<Finding> findings = Findings(capture, starts);
    if (result.ok) {
        // The client library takes these, but a TLS connection cannot work with them.
        if (const std::string problem = TlsFileProblem(cfg); !problem.empty()) {
            findings.push_back({0, "Warning: " + problem + "."});
        }
        // Warnings of a good file, such as a password without a user name, follow the summary.
        result.text = Summary(cfg);
        if (!findings.empty()) {
            AddLine(result.text, Join(findings));
        }
        return result;
    }
    // The loader stops at --help without a word; the check says why, in the line's place.
    for (const int line : report.helpLines) {
        auto at = findings.begin();
        while (at != findings.end() && at->line != 0 && at->line < line) {
            ++at;
        }
        findings.insert(
            at, {line, "Error: --help is no setting; the driver does not load a file that holds it."});
    }
    if (findings.empty()) {
        // --quiet in the file keeps the loader's reasons from being shown.
        findings.push_back({0, cfg.quiet
                                   ? "Error: The configuration is refused; its --quiet keeps the reason "
                                     "from being shown."
                                   : "Error: The configuration is refused."});
    }
    result.text = Join(findings);
    return result;
}

} // namespace mqttcfg

extern "C" int vozUzozOra_CheckConfig(const char *path, char *buf, int bufLen) {
    if (path == nullptr || *path == '\0' || bufLen < 0 || (buf == nullptr && bufLen > 0)) {
        return -1;
    }
    try {
        const mqttcfg::CheckResult result = mqttcfg::CheckConfigFile(path);
        // Every text is longer than 1, so a length never reads as a verdict.
        const int length = sn::CopyOut(result.text, buf, bufLen);
        if (length < 0 || length >= bufLen) {
            return length;
        }
        return result.ok ? 0 : 1;
    } catch (...) {
        return -1;
    }
}
