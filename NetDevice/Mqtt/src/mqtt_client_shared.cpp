/*
 * MQTT client configuration: defaults, the option file, the option processor
 * and the set-up and connection of a libmosquitto client from the record.
 *
 * Everything here runs on the session thread before the client exists, but
 * the host's threads run at the same time, so nothing keeps process-wide
 * parsing state (no strtok, no static buffers).
 */
#include "mqtt_client_shared.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mosquitto.h>
#include <netdb.h>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>

#include "device_policy.h"
#include "log_control.h"
#include "name_lookup.h"
#include "text_util.h"

namespace {

// The capture of the calling thread, when one is active.
thread_local mqttcfg::MessageCapture *t_capture = nullptr;

// Prints one message of the configuration functions on its stream, or keeps
// it in the thread's capture. A message below the log level is neither: a
// quiet driver compares and repeats only what it shows.
__attribute__((format(printf, 3, 4))) void Emit(sn::Level level, FILE *stream, const char *format, ...) {
    if (!sn::LogOn(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    if (t_capture == nullptr) {
        std::vfprintf(stream, format, args);
        va_end(args);
        return;
    }
    std::string text;
    try {
        text = sn::FormatV(format, args);
    } catch (...) {
    }
    va_end(args);
    t_capture->Add(stream, std::move(text));
}

constexpr int kResultOk = 0;
constexpr int kResultRefused = 1;
constexpr int kResultHelp = 2;

constexpr int kTopicValid = MOSQ_ERR_SUCCESS;
constexpr int kTopicInvalid = MOSQ_ERR_INVAL;
constexpr std::size_t kMaxTopicLength = 65535;

// fgets buffer: a longer physical line arrives in pieces of 1023 characters.
constexpr int kLineBufferSize = 1024;

void OutOfMemory(const mosq_config &cfg) {
    if (!cfg.quiet) {
        Emit(sn::Level::Quiet, stderr, "%s", "Error: Out of memory.\n");
    }
}

// Options whose value is a secret. A line that joins one of them to its value
// (a tab or nothing between them) reads as one unknown word, which must not be
// printed whole: the message reaches logs and the status call.
constexpr const char *kSecretOptions[] = {"-P", "--pw", "--psk"};

int UnknownOption(const char *word) {
    for (const char *option : kSecretOptions) {
        const std::size_t length = std::strlen(option);
        // A PSK is hexadecimal: "--psk-..." is a misspelt --psk-identity, not a key.
        const bool joined = std::strncmp(word, option, length) == 0 && word[length] != '\0' &&
                            !(std::strcmp(option, "--psk") == 0 && word[length] == '-');
        if (joined) {
            Emit(sn::Level::Quiet, stderr,
                 "Error: Unknown option '%s...' (a value joined to it is not shown; separate them by a "
                 "space).\n",
                 option);
            return kResultRefused;
        }
    }
    Emit(sn::Level::Quiet, stderr, "Error: Unknown option '%s'.\n", word);
    return kResultRefused;
}

// Replaces an owned string; the old value goes at once so a file that sets an
// option twice leaks nothing. On exhaustion the field keeps its old value.
int StoreText(mosq_config &cfg, char *&field, const char *value) {
    char *copy = strdup(value);
    if (copy == nullptr) {
        OutOfMemory(cfg);
        return kResultRefused;
    }
    std::free(field);
    field = copy;
    return kResultOk;
}

// Appends an owned copy; list and count stay consistent if either allocation fails.
int AppendText(mosq_config &cfg, char **&list, int &count, const char *value) {
    char *copy = strdup(value);
    if (copy == nullptr) {
        OutOfMemory(cfg);
        return kResultRefused;
    }
    void *grown = std::realloc(list, sizeof(char *) * (static_cast<std::size_t>(count) + 1));
    if (grown == nullptr) {
        std::free(copy);
        OutOfMemory(cfg);
        return kResultRefused;
    }
    list = static_cast<char **>(grown);
    list[count] = copy;
    ++count;
    return kResultOk;
}

int ReadNumber(const char *value) {
    return sn::ParseDecimal(value);
}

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

/* ---- option table ---- */

enum class Kind { Both, Pub, Sub };

struct Context {
    mosq_config &cfg;
    int pubOrSub;
    const char *word;  // the option word as written
    const char *value; // null for a flag
};

struct OptionSpec {
    const char *shortForm; // null when the option has no short form
    const char *longForm;  // null when the option has no long form
    Kind kind;
    // Missing-value message; null for a flag.
    const char *missing;
    // Test made before the value is looked at (message sources, -i/-I).
    int (*before)(Context &);
    int (*apply)(Context &);
};

int OneMessageSource(Context &c) {
    if (c.cfg.pub_mode != 0) {
        Emit(sn::Level::Quiet, stderr, "%s", "Error: Only one type of message can be sent at once.\n\n");
        return kResultRefused;
    }
    return kResultOk;
}

int IdNotWithPrefix(Context &c) {
    if (c.cfg.id_prefix != nullptr) {
        Emit(sn::Level::Quiet, stderr, "%s", "Error: -i and -I argument cannot be used together.\n\n");
        return kResultRefused;
    }
    return kResultOk;
}

int PrefixNotWithId(Context &c) {
    if (c.cfg.id != nullptr) {
        Emit(sn::Level::Quiet, stderr, "%s", "Error: -i and -I argument cannot be used together.\n\n");
        return kResultRefused;
    }
    return kResultOk;
}

template <char *mosq_config::*Field> int ApplyText(Context &c) {
    return StoreText(c.cfg, c.cfg.*Field, c.value);
}

template <bool mosq_config::*Field, bool Value> int ApplyFlag(Context &c) {
    c.cfg.*Field = Value;
    return kResultOk;
}

template <int Mode> int ApplyPubMode(Context &c) {
    c.cfg.pub_mode = Mode;
    return kResultOk;
}

int ApplyPort(Context &c) {
    c.cfg.port = ReadNumber(c.value);
    if (c.cfg.port < 1 || c.cfg.port > 65535) {
        Emit(sn::Level::Quiet, stderr, "Error: Invalid port given: %d\n", c.cfg.port);
        return kResultRefused;
    }
    return kResultOk;
}

int ApplyMsgCount(Context &c) {
    c.cfg.msg_count = ReadNumber(c.value);
    if (c.cfg.msg_count < 1) {
        Emit(sn::Level::Quiet, stderr, "Error: Invalid message count \"%d\".\n\n", c.cfg.msg_count);
        return kResultRefused;
    }
    return kResultOk;
}

int ApplyFile(Context &c) {
    const int rc = StoreText(c.cfg, c.cfg.file_input, c.value);
    if (rc == kResultOk) {
        c.cfg.pub_mode = 4;
    }
    return rc;
}

int ApplyKeepalive(Context &c) {
    c.cfg.keepalive = ReadNumber(c.value);
    // The client library refuses 1 to 4 and negative values at every connect:
    // refuse them here, where the deployer sees which option is wrong.
    if (c.cfg.keepalive > 65535 || c.cfg.keepalive < 0 || (c.cfg.keepalive > 0 && c.cfg.keepalive < 5)) {
        Emit(sn::Level::Quiet, stderr, "Error: Invalid keepalive given: %d\n", c.cfg.keepalive);
        return kResultRefused;
    }
    return kResultOk;
}

int ApplyMessage(Context &c) {
    const int rc = StoreText(c.cfg, c.cfg.message, c.value);
    if (rc == kResultOk) {
        c.cfg.msglen = static_cast<long>(std::strlen(c.cfg.message));
        c.cfg.pub_mode = 1;
    }
    return rc;
}

int ApplyMaxInflight(Context &c) {
    c.cfg.max_inflight = static_cast<unsigned int>(ReadNumber(c.value));
    return kResultOk;
}

int ApplyProtocolVersion(Context &c) {
    if (std::strcmp(c.value, "mqttv31") == 0) {
        c.cfg.protocol_version = MQTT_PROTOCOL_V31;
    } else if (std::strcmp(c.value, "mqttv311") == 0) {
        c.cfg.protocol_version = MQTT_PROTOCOL_V311;
    } else {
        Emit(sn::Level::Quiet, stderr, "%s", "Error: Invalid protocol version argument given.\n\n");
        return kResultRefused;
    }
    return kResultOk;
}

int ApplyQos(Context &c) {
    c.cfg.qos = ReadNumber(c.value);
    if (c.cfg.qos < 0 || c.cfg.qos > 2) {
        Emit(sn::Level::Quiet, stderr, "Error: Invalid QoS given: %d\n", c.cfg.qos);
        return kResultRefused;
    }
    return kResultOk;
}

int ApplyTopic(Context &c) {
    if (c.pubOrSub == CLIENT_PUB) {
        if (mqtt_client_pub_topic_check(c.value) != kTopicValid) {
            Emit(sn::Level::Quiet, stderr, "Error: Invalid publish topic '%s', does it contain '+' or '#'?\n",
                 c.value);
            return kResultRefused;
        }
        return StoreText(c.cfg, c.cfg.topic, c.value);
    }
    if (mqtt_client_sub_topic_check(c.value) != kTopicValid) {
        Emit(sn::Level::Quiet, stderr,
             "Error: Invalid subscription topic '%s', are all '+' and '#' wildcards correct?\n", c.value);
        return kResultRefused;
    }
    return AppendText(c.cfg, c.cfg.topics, c.cfg.topic_count, c.value);
}

int ApplyFilterOut(Context &c) {
    if (mqtt_client_sub_topic_check(c.value) != kTopicValid) {
        Emit(sn::Level::Quiet, stderr,
             "Error: Invalid filter topic '%s', are all '+' and '#' wildcards correct?\n", c.value);
        return kResultRefused;
    }
    return AppendText(c.cfg, c.cfg.filter_outs, c.cfg.filter_out_count, c.value);
}

int ApplyWillPayload(Context &c) {
    const int rc = StoreText(c.cfg, c.cfg.will_payload, c.value);
    if (rc == kResultOk) {
        c.cfg.will_payloadlen = static_cast<long>(std::strlen(c.cfg.will_payload));
    }
    return rc;
}

int ApplyWillQos(Context &c) {
    c.cfg.will_qos = ReadNumber(c.value);
    if (c.cfg.will_qos < 0 || c.cfg.will_qos > 2) {
        Emit(sn::Level::Quiet, stderr, "Error: Invalid will QoS %d.\n\n", c.cfg.will_qos);
        return kResultRefused;
    }
    return kResultOk;
}

int ApplyWillTopic(Context &c) {
    if (mqtt_client_pub_topic_check(c.value) != kTopicValid) {
        Emit(sn::Level::Quiet, stderr, "Error: Invalid will topic '%s', does it contain '+' or '#'?\n",
             c.value);
        return kResultRefused;
    }
    return StoreText(c.cfg, c.cfg.will_topic, c.value);
}

int ApplyLogLevel(Context &c) {
    sn::Level level;
    if (!sn::ParseLevel(c.value, level)) {
        Emit(sn::Level::Quiet, stderr, "Error: Invalid log level '%s' (quiet, normal or debug).\n", c.value);
        return kResultRefused;
    }
    c.cfg.log_level = MQTT_LOG_QUIET + static_cast<int>(level);
    return kResultOk;
}

int ApplyColor(Context &c) {
    sn::Color color;
    if (!sn::ParseColor(c.value, color)) {
        Emit(sn::Level::Quiet, stderr, "Error: Invalid color '%s' (always, never or auto).\n", c.value);
        return kResultRefused;
    }
    c.cfg.color = MQTT_COLOR_ALWAYS + static_cast<int>(color);
    return kResultOk;
}

// A limit of the driver: a whole decimal number from 1 to max, nothing else.
bool ReadLimit(const char *value, long max, long &out) {
    const std::string_view text(value);
    long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > max) {
        return false;
    }
    out = n;
    return true;
}

constexpr long kMaxHubsLimit = 10'000'000;
constexpr long kMaxDocumentLimit = 268'435'455; // the largest MQTT payload

int ApplyMaxHubs(Context &c) {
    if (!ReadLimit(c.value, kMaxHubsLimit, c.cfg.max_hubs)) {
        Emit(sn::Level::Quiet, stderr, "Error: Invalid hub limit '%s' (1 to %ld).\n", c.value, kMaxHubsLimit);
        return kResultRefused;
    }
    return kResultOk;
}

int ApplyMaxDocumentBytes(Context &c) {
    if (!ReadLimit(c.value, kMaxDocumentLimit, c.cfg.max_document_bytes)) {
        Emit(sn::Level::Quiet, stderr, "Error: Invalid document limit '%s' (1 to %ld bytes).\n", c.value,
             kMaxDocumentLimit);
        return kResultRefused;
    }
    return kResultOk;
}

constexpr long kMaxQueuedLimit = 100'000'000;

int ApplyMaxQueuedMessages(Context &c) {
    if (!ReadLimit(c.value, kMaxQueuedLimit, c.cfg.max_queued_messages)) {
        Emit(sn::Level::Quiet, stderr, "Error: Invalid queue limit '%s' (1 to %ld).\n", c.value,
             kMaxQueuedLimit);
        return kResultRefused;
    }
    return kResultOk;
}

constexpr long kMaxQueuedBytesLimit = 2'147'483'647; // what a long holds everywhere

int ApplyMaxQueuedBytes(Context &c) {
    if (!ReadLimit(c.value, kMaxQueuedBytesLimit, c.cfg.max_queued_bytes)) {
        Emit(sn::Level::Quiet, stderr, "Error: Invalid queue byte limit '%s' (1 to %ld bytes).\n", c.value,
             kMaxQueuedBytesLimit);
        return kResultRefused;
    }
    return kResultOk;
}

int ApplyHelp(Context &) {
    return kResultHelp;
}

using C = mosq_config;

// "-q" is the QoS; quiet has only its long form.
const OptionSpec kOptions[] = {
    // Options that take a value.
    {"-p", "--port", Kind::Both, "Error: -p argument given but no port specified.\n\n", nullptr, ApplyPort},
    {"-A", nullptr, Kind::Both, "Error: -A argument given but no address specified.\n\n", nullptr,
     ApplyText<&C::bind_address>},
    {nullptr, "--cafile", Kind::Both, "Error: --cafile argument given but no file specified.\n\n", nullptr,
     ApplyText<&C::cafile>},
    {nullptr, "--capath", Kind::Both, "Error: --capath argument given but no directory specified.\n\n",
     nullptr, ApplyText<&C::capath>},
    {nullptr, "--cert", Kind::Both, "Error: --cert argument given but no file specified.\n\n", nullptr,
     ApplyText<&C::certfile>},
    {nullptr, "--ciphers", Kind::Both, "Error: --ciphers argument given but no ciphers specified.\n\n",
     nullptr, ApplyText<&C::ciphers>},
    {"-C", nullptr, Kind::Sub, "Error: -C argument given but no count specified.\n\n", nullptr,
     ApplyMsgCount},
    {"-f", "--file", Kind::Pub, "Error: -f argument given but no file specified.\n\n", OneMessageSource,
     ApplyFile},
    {"-h", "--host", Kind::Both, "Error: -h argument given but no host specified.\n\n", nullptr,
     ApplyText<&C::host>},
    {"-i", "--id", Kind::Both, "Error: -i argument given but no id specified.\n\n", IdNotWithPrefix,
     ApplyText<&C::id>},
    {"-I", "--id-prefix", Kind::Both, "Error: -I argument given but no id prefix specified.\n\n",
     PrefixNotWithId, ApplyText<&C::id_prefix>},
    {"-k", "--keepalive", Kind::Both, "Error: -k argument given but no keepalive specified.\n\n", nullptr,
     ApplyKeepalive},
    {nullptr, "--key", Kind::Both, "Error: --key argument given but no file specified.\n\n", nullptr,
     ApplyText<&C::keyfile>},
    {"-m", "--message", Kind::Pub, "Error: -m argument given but no message specified.\n\n", OneMessageSource,
     ApplyMessage},
    {"-M", nullptr, Kind::Both, "Error: -M argument given but max_inflight not specified.\n\n", nullptr,
     ApplyMaxInflight},
    {"-V", "--protocol-version", Kind::Both,
     "Error: --protocol-version argument given but no version specified.\n\n", nullptr, ApplyProtocolVersion},
    {nullptr, "--psk", Kind::Both, "Error: --psk argument given but no key specified.\n\n", nullptr,
     ApplyText<&C::psk>},
    {nullptr, "--psk-identity", Kind::Both,
     "Error: --psk-identity argument given but no identity specified.\n\n", nullptr,
     ApplyText<&C::psk_identity>},
    {"-q", "--qos", Kind::Both, "Error: -q argument given but no QoS specified.\n\n", nullptr, ApplyQos},
    {"-t", "--topic", Kind::Both, "Error: -t argument given but no topic specified.\n\n", nullptr,
     ApplyTopic},
    {"-T", "--filter-out", Kind::Sub, "Error: -T argument given but no topic filter specified.\n\n", nullptr,
     ApplyFilterOut},
    {nullptr, "--tls-version", Kind::Both,
     "Error: --tls-version argument given but no version specified.\n\n", nullptr,
     ApplyText<&C::tls_version>},
    {"-u", "--username", Kind::Both, "Error: -u argument given but no username specified.\n\n", nullptr,
     ApplyText<&C::username>},
    {"-P", "--pw", Kind::Both, "Error: -P argument given but no password specified.\n\n", nullptr,
     ApplyText<&C::password>},
    {nullptr, "--will-payload", Kind::Both,
     "Error: --will-payload argument given but no will payload specified.\n\n", nullptr, ApplyWillPayload},
    {nullptr, "--will-qos", Kind::Both, "Error: --will-qos argument given but no will QoS specified.\n\n",
     nullptr, ApplyWillQos},
    {nullptr, "--will-topic", Kind::Both,
     "Error: --will-topic argument given but no will topic specified.\n\n", nullptr, ApplyWillTopic},
    // The driver's own output: only the driver (a subscriber) has these.
    {nullptr, "--log-level", Kind::Sub, "Error: --log-level argument given but no level specified.\n\n",
     nullptr, ApplyLogLevel},
    {nullptr, "--color", Kind::Sub, "Error: --color argument given but no choice specified.\n\n", nullptr,
     ApplyColor},
    // Hardening of what the driver accepts from devices.
    {nullptr, "--max-hubs", Kind::Sub, "Error: --max-hubs argument given but no limit specified.\n\n",
     nullptr, ApplyMaxHubs},
    {nullptr, "--max-document-bytes", Kind::Sub,
     "Error: --max-document-bytes argument given but no limit specified.\n\n", nullptr,
     ApplyMaxDocumentBytes},
    {nullptr, "--max-queued-messages", Kind::Sub,
     "Error: --max-queued-messages argument given but no limit specified.\n\n", nullptr,
     ApplyMaxQueuedMessages},
    {nullptr, "--max-queued-bytes", Kind::Sub,
     "Error: --max-queued-bytes argument given but no limit specified.\n\n", nullptr, ApplyMaxQueuedBytes},
    {nullptr, "--strict-topic-ids", Kind::Sub, nullptr, nullptr, ApplyFlag<&C::strict_topic_ids, true>},
    // Flags.
    {"-d", "--debug", Kind::Both, nullptr, nullptr, ApplyFlag<&C::debug, true>},
    {nullptr, "--help", Kind::Both, nullptr, nullptr, ApplyHelp},
    {nullptr, "--insecure", Kind::Both, nullptr, nullptr, ApplyFlag<&C::insecure, true>},
    {"-l", "--stdin-line", Kind::Pub, nullptr, OneMessageSource, ApplyPubMode<2>},
    {"-n", "--null-message", Kind::Pub, nullptr, OneMessageSource, ApplyPubMode<5>},
    {nullptr, "--quiet", Kind::Both, nullptr, nullptr, ApplyFlag<&C::quiet, true>},
    {"-r", "--retain", Kind::Pub, nullptr, nullptr, ApplyFlag<&C::retain, true>},
    {"-s", "--stdin-file", Kind::Pub, nullptr, OneMessageSource, ApplyPubMode<3>},
    {"-S", nullptr, Kind::Both, nullptr, nullptr, ApplyFlag<&C::use_srv, true>},
    {nullptr, "--will-retain", Kind::Both, nullptr, nullptr, ApplyFlag<&C::will_retain, true>},
    {"-c", "--disable-clean-session", Kind::Sub, nullptr, nullptr, ApplyFlag<&C::clean_session, false>},
    {"-N", nullptr, Kind::Sub, nullptr, nullptr, ApplyFlag<&C::eol, false>},
    {"-R", nullptr, Kind::Sub, nullptr, nullptr, ApplyFlag<&C::no_retain, true>},
    {"-v", "--verbose", Kind::Sub, nullptr, nullptr, ApplyFlag<&C::verbose, true>},
};

const OptionSpec *FindOption(const char *word) {
    for (const OptionSpec &spec : kOptions) {
        if ((spec.shortForm != nullptr && std::strcmp(word, spec.shortForm) == 0) ||
            (spec.longForm != nullptr && std::strcmp(word, spec.longForm) == 0)) {
            return &spec;
        }
    }
    return nullptr;
}

bool RefusedForKind(const OptionSpec &spec, int pubOrSub) {
    return (spec.kind == Kind::Pub && pubOrSub == CLIENT_SUB) ||
           (spec.kind == Kind::Sub && pubOrSub == CLIENT_PUB);
}

/* ---- file loading ---- */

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

// Result of reading the file: 0, or the option processor's result, or 1 when memory ran out.
int LoadFile(mosq_config &cfg, int pubOrSub) {
    std::string path;
    try {
        path = sn::Format("%s/%s", MQTT_CLIENT_CONFIG_DIR,
                          pubOrSub == CLIENT_PUB ? "mqtt_pub.conf" : "mqtt_sub.conf");
    } catch (const std::bad_alloc &) {
        OutOfMemory(cfg);
        return kResultRefused;
    }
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
        return kResultOk;
    }
    char line[kLineBufferSize];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        // Comments only in column one, before anything else is done to the line.
        if (line[0] == '#') {
            continue;
        }
        const int rc = ProcessLine(cfg, pubOrSub, line);
        if (rc != kResultOk) {
            return rc;
        }
    }
    return kResultOk;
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
    }
    return kResultOk;
}

/* ---- client set-up ---- */

// strerror_r comes in two forms; these pick the text whichever one the C library offers.
[[maybe_unused]] const char *ErrorText(int rc, const char *buf) {
    return rc == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char *ErrorText(const char *text, const char *) {
    return text;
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
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i] != nullptr ? argv[i] : "";
        const OptionSpec *spec = FindOption(word);
        if (spec == nullptr || RefusedForKind(*spec, pub_or_sub)) {
            return UnknownOption(word);
        }
        Context ctx{*cfg, pub_or_sub, word, nullptr};
        if (spec->before != nullptr) {
            const int rc = spec->before(ctx);
            if (rc != kResultOk) {
                return rc;
            }
        }
        if (spec->missing != nullptr) {
            if (i == argc - 1) {
                Emit(sn::Level::Quiet, stderr, "%s", spec->missing);
                return kResultRefused;
            }
            ++i;
            ctx.value = argv[i] != nullptr ? argv[i] : "";
        }
        const int rc = spec->apply(ctx);
        if (rc != kResultOk) {
            return rc;
        }
    }
    return kResultOk;
}

int mqtt_client_config_load(struct mosq_config *cfg, int pub_or_sub, int argc, char *argv[]) {
    if (cfg == nullptr) {
        return kResultRefused;
    }
    init_config(cfg);
    int rc = LoadFile(*cfg, pub_or_sub);
    if (rc != kResultOk) {
        return rc;
    }
    rc = mqtt_client_config_line_proc(cfg, pub_or_sub, argc, argv);
    if (rc != kResultOk) {
        return rc;
    }
    rc = CrossCheck(*cfg, pub_or_sub);
    if (rc != kResultOk) {
        return rc;
    }
    if (cfg->host == nullptr) {
        return StoreText(*cfg, cfg->host, "localhost");
    }
    return kResultOk;
}

void mqtt_client_config_cleanup(struct mosq_config *cfg) {
    if (cfg == nullptr) {
        return;
    }
    for (char *mosq_config::*field :
         {&C::id, &C::id_prefix, &C::host, &C::file_input, &C::message, &C::topic, &C::bind_address,
          &C::username, &C::password, &C::will_topic, &C::will_payload, &C::cafile, &C::capath, &C::certfile,
          &C::keyfile, &C::ciphers, &C::tls_version, &C::psk, &C::psk_identity}) {
        FreeText(cfg->*field);
    }
    FreeList(cfg->topics, cfg->topic_count);
    FreeList(cfg->filter_outs, cfg->filter_out_count);
}

int mqtt_client_pub_topic_check(const char *str) {
    if (str == nullptr) {
        return kTopicValid;
    }
    std::size_t len = 0;
    for (; str[len] != '\0'; ++len) {
        if (str[len] == '+' || str[len] == '#') {
            return kTopicInvalid;
        }
    }
    return len > kMaxTopicLength ? kTopicInvalid : kTopicValid;
}

int mqtt_client_sub_topic_check(const char *str) {
    if (str == nullptr) {
        return kTopicValid;
    }
    std::size_t len = 0;
    char before = '\0'; // none at the start
    for (; str[len] != '\0'; ++len) {
        const char c = str[len];
        const char after = str[len + 1];
        const bool levelStart = len == 0 || before == '/';
        if (c == '+' && (!levelStart || (after != '\0' && after != '/'))) {
            return kTopicInvalid;
        }
        if (c == '#' && (!levelStart || after != '\0')) {
            return kTopicInvalid;
        }
        before = c;
    }
    return len > kMaxTopicLength ? kTopicInvalid : kTopicValid;
}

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
    auto refused = [cfg](const char *msg) {
        if (!cfg->quiet) {
            Emit(sn::Level::Quiet, stderr, "%s", msg);
        }
        return kResultRefused;
    };
    if (cfg->will_topic != nullptr &&
        mosquitto_will_set(mosq, cfg->will_topic, static_cast<int>(cfg->will_payloadlen), cfg->will_payload,
                           cfg->will_qos, cfg->will_retain) != MOSQ_ERR_SUCCESS) {
        return refused("Error: Problem setting will.\n");
    }
    // A password without a username never reaches the client (the load warned about it).
    if (cfg->username != nullptr &&
        mosquitto_username_pw_set(mosq, cfg->username, cfg->password) != MOSQ_ERR_SUCCESS) {
        return refused("Error: Problem setting username and password.\n");
    }
    if ((cfg->cafile != nullptr || cfg->capath != nullptr) &&
        mosquitto_tls_set(mosq, cfg->cafile, cfg->capath, cfg->certfile, cfg->keyfile, nullptr) !=
            MOSQ_ERR_SUCCESS) {
        return refused("Error: Problem setting TLS options.\n");
    }
    if (cfg->insecure && mosquitto_tls_insecure_set(mosq, true) != MOSQ_ERR_SUCCESS) {
        return refused("Error: Problem setting TLS insecure option.\n");
    }
    if (cfg->psk != nullptr &&
        mosquitto_tls_psk_set(mosq, cfg->psk, cfg->psk_identity, nullptr) != MOSQ_ERR_SUCCESS) {
        return refused("Error: Problem setting TLS-PSK options.\n");
    }
    // The cipher list travels only with a TLS version: "--ciphers" alone has no effect.
    if (cfg->tls_version != nullptr &&
        mosquitto_tls_opts_set(mosq, 1, cfg->tls_version, cfg->ciphers) != MOSQ_ERR_SUCCESS) {
        return refused("Error: Problem setting TLS options.\n");
    }
    mosquitto_max_inflight_messages_set(mosq, cfg->max_inflight);
    return kResultOk;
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

MessageCapture::MessageCapture() : previous_(t_capture) {
    t_capture = this;
}

MessageCapture::~MessageCapture() {
    t_capture = previous_;
}

void MessageCapture::Add(FILE *stream, std::string text) {
    try {
        messages_.emplace_back(stream, std::move(text));
    } catch (...) {
    }
}

std::string MessageCapture::Text(FILE *stream) const {
    std::string all;
    for (const auto &[where, text] : messages_) {
        if (where == stream) {
            all += text;
        }
    }
    return all;
}

void MessageCapture::Print() const {
    for (const auto &[where, text] : messages_) {
        std::fputs(text.c_str(), where);
    }
}

bool LooksUpHost(const mosq_config &cfg) {
    return !cfg.use_srv && cfg.host != nullptr && !sn::lookup::IsNumericHost(cfg.host);
}

int ConnectAsync(struct mosquitto *mosq, const mosq_config &cfg, const std::vector<std::string> &addresses) {
    if (cfg.use_srv) {
        // A DNS service lookup has no asynchronous form in the client library.
        const int rc = mosquitto_connect_srv(mosq, cfg.host, cfg.keepalive, cfg.bind_address);
        return rc < 0 ? kResultOk : rc;
    }
    // With TLS the client library checks the broker's certificate against
    // the host it is given and sends that host as the server name (SNI): an
    // address there would fail the check of a certificate made out to the
    // name, and name the wrong server to a broker that tells its names apart.
    // Its own look-up of the name follows ours closely and is then normally
    // answered at once.
    const bool tls = cfg.cafile != nullptr || cfg.capath != nullptr || cfg.psk != nullptr;
    if (addresses.empty() || tls) {
        const int rc =
            mosquitto_connect_bind_async(mosq, cfg.host, cfg.port, cfg.keepalive, cfg.bind_address);
        return rc < 0 ? kResultOk : rc;
    }
    int rc = MOSQ_ERR_INVAL;
    for (const std::string &address : addresses) {
        rc = mosquitto_connect_bind_async(mosq, address.c_str(), cfg.port, cfg.keepalive, cfg.bind_address);
        if (rc <= 0) {
            return kResultOk;
        }
    }
    return rc;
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

} // namespace mqttcfg
