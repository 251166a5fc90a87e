// The configuration file loader: the input is the content of the file, which
// the loader reads from its fixed path. The target is run inside
// tests/support/netns_run.sh, which mounts a scratch directory over the
// configuration directory in a mount namespace of its own; without that
// mount the target refuses to start rather than overwrite a real
// configuration.
//
// Each input is loaded as the subscriber file (as the session does) and as the
// publisher file, and a loaded record goes on the session's way: a client
// identifier, a client, and the client's options set from the record.
#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "mqtt_client_shared.h"

namespace {

using snfuzz::PointerText;
using snfuzz::Require;

// Rewrites the file in place and then cuts it to its new length: a file
// truncated to zero and written again is flushed to disk on close by ext4,
// which would make the disk the bottleneck of the run.
void WriteFile(const std::string &path, std::string_view content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    Require(fd >= 0, "cannot open the configuration file", path);
    bool ok = pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size());
    ok = ftruncate(fd, static_cast<off_t>(content.size())) == 0 && ok;
    Require(close(fd) == 0 && ok, "cannot write the configuration file", path);
}

void ReadText(const char *text) {
    if (text != nullptr) {
        PointerText(text);
    }
}

void ReadList(char **list, int count) {
    Require(count >= 0, "negative list count");
    Require((count == 0) == (list == nullptr), "list and its count disagree");
    for (int i = 0; i < count; ++i) {
        Require(list[i] != nullptr, "null entry in a list");
        PointerText(list[i]);
    }
}

// Every owned text and list of the record, whatever the load's result.
void ReadRecord(const mosq_config &c) {
    for (const char *text : {c.id, c.id_prefix, c.host, c.file_input, c.message, c.topic, c.bind_address,
                             c.username, c.password, c.will_topic, c.will_payload, c.cafile, c.capath,
                             c.certfile, c.keyfile, c.ciphers, c.tls_version, c.psk, c.psk_identity}) {
        ReadText(text);
    }
    ReadList(c.topics, c.topic_count);
    ReadList(c.filter_outs, c.filter_out_count);
    if (c.will_payload != nullptr) {
        Require(c.will_payloadlen == static_cast<long>(std::strlen(c.will_payload)), "will payload length");
    }
    if (c.message != nullptr) {
        Require(c.msglen == static_cast<long>(std::strlen(c.message)), "message length");
    }
}

// What a successful load promises the session.
void CheckAccepted(const mosq_config &c, int kind) {
    Require(c.host != nullptr, "accepted without a host");
    Require(c.port >= 1 && c.port <= 65535, "accepted port out of range");
    Require(c.qos >= 0 && c.qos <= 2, "accepted QoS out of range");
    Require(c.will_qos >= 0 && c.will_qos <= 2, "accepted will QoS out of range");
    Require(c.keepalive <= 65535, "accepted keepalive out of range");
    Require(c.will_payload == nullptr || c.will_topic != nullptr, "will payload without will topic");
    Require((c.certfile == nullptr) == (c.keyfile == nullptr), "certificate without key or key without one");
    Require(c.psk == nullptr || c.psk_identity != nullptr, "psk without identity");
    if (kind == CLIENT_SUB) {
        Require(c.topic_count > 0, "subscriber accepted without a topic");
        for (int i = 0; i < c.topic_count; ++i) {
            Require(mqtt_client_sub_topic_check(c.topics[i]) == MOSQ_ERR_SUCCESS, "accepted a bad filter",
                    c.topics[i]);
        }
    }
}

// The session's steps after a successful load.
void SetUpClient(mosq_config &c) {
    if (mqtt_client_id_generate(&c, "vavedivire") != 0) {
        return;
    }
    Require(c.id != nullptr, "no client identifier after generating one");
    PointerText(c.id);
    struct mosquitto *mosq = mosquitto_new(c.id, c.clean_session, &c);
    if (mosq == nullptr) {
        return; // an identifier the client library refuses
    }
    mqtt_client_opts_set(mosq, &c);
    mosquitto_destroy(mosq);
}

void Load(int kind, const char *file, std::string_view content) {
    WriteFile(std::string(MQTT_CLIENT_CONFIG_DIR) + "/" + file, content);
    mosq_config c;
    std::memset(&c, 0xA5, sizeof(c)); // the loader starts from its own defaults, not from what it is given
    const int rc = mqtt_client_config_load(&c, kind, 1, nullptr);
    Require(rc == 0 || rc == 1 || rc == 2, "unexpected result", std::to_string(rc));
    ReadRecord(c);
    if (rc == 0) {
        CheckAccepted(c, kind);
        SetUpClient(c);
        ReadRecord(c);
    }
    mqtt_client_config_cleanup(&c);
    for (const char *text : {c.id, c.host, c.topic, c.will_payload, c.cafile, c.psk}) {
        Require(text == nullptr, "a text survived the clean-up");
    }
    Require(c.topics == nullptr && c.topic_count == 0, "topics survived the clean-up");
    Require(c.filter_outs == nullptr && c.filter_out_count == 0, "filters survived the clean-up");
}

// Only inside netns_run.sh: its marker, and its scratch directory mounted over
// the configuration directory (the topmost mount there, per mountinfo).
bool InScratchConfigDir() {
    const char *inNetns = std::getenv("SN_IN_NETNS");
    const char *dir = std::getenv("SN_CONFIG_DIR");
    const char *work = std::getenv("SN_WORK_DIR");
    if (inNetns == nullptr || std::strcmp(inNetns, "1") != 0 || dir == nullptr ||
        std::strcmp(dir, MQTT_CLIENT_CONFIG_DIR) != 0 || work == nullptr) {
        return false;
    }
    // The mount's root is the scratch directory as seen from its file system's
    // root: compare the end, from the directory's own name on.
    const std::string_view workDir(work);
    const std::size_t slash = workDir.rfind('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    const std::string scratch = std::string(workDir.substr(slash)) + "/config";
    FILE *info = std::fopen("/proc/self/mountinfo", "r");
    if (info == nullptr) {
        return false;
    }
    bool scratchOnTop = false;
    char line[4096];
    while (std::fgets(line, sizeof line, info) != nullptr) {
        char root[1024] = {};
        char point[1024] = {};
        if (std::sscanf(line, "%*s %*s %*s %1023s %1023s", root, point) != 2 ||
            std::strcmp(point, MQTT_CLIENT_CONFIG_DIR) != 0) {
            continue;
        }
        const std::string_view r(root);
        scratchOnTop = r.size() >= scratch.size() && r.substr(r.size() - scratch.size()) == scratch;
    }
    std::fclose(info);
    return scratchOnTop;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!InScratchConfigDir()) {
        std::fprintf(stderr,
                     "config_fuzzer writes %s/mqtt_sub.conf: run it through tests/support/netns_run.sh, "
                     "which mounts a scratch directory there\n",
                     MQTT_CLIENT_CONFIG_DIR);
        std::exit(2);
    }
    mosquitto_lib_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char *>(data), size);
    Load(CLIENT_SUB, "mqtt_sub.conf", content);
    Load(CLIENT_PUB, "mqtt_pub.conf", content);
    return 0;
}
