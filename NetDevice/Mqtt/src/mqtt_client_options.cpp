/*
 * The option processor: the table of the options a configuration line or an
 * argument list may give (their forms, the kind of client that accepts each,
 * its missing-value message) and the functions that check a value and put it
 * in the record, and the topic checks those use.
 */
#include "mqtt_client_options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <string_view>

#include "broker_list.h"
#include "log_control.h"
#include "mqtt_client_messages.h"
#include "text_util.h"

namespace {

constexpr int kTopicValid = MOSQ_ERR_SUCCESS;
constexpr int kTopicInvalid = MOSQ_ERR_INVAL;
constexpr std::size_t kMaxTopicLength = 65535;

} // namespace

namespace mqttcfg {
namespace {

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

int ApplyFile(Context &c) {
    const int rc = StoreText(c.cfg, c.cfg.file_input, c.value);
    if (rc == kResultOk) {
        c.cfg.pub_mode = 4;
    }
    return rc;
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

using C = mosq_config;

// Whether a printf format's conversions are exactly `expected`, in order and
// comma-separated ("s,ld"): the refusals below keep their formats in tables,
// where the compiler does not check them against the arguments.
consteval bool ConversionsAre(std::string_view format, std::string_view expected) {
    std::size_t at = 0;
    bool first = true;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        if (++i < format.size() && format[i] == '%') {
            continue;
        }
        if (!first && (at >= expected.size() || expected[at++] != ',')) {
            return false;
        }
        first = false;
        // Length modifiers, then the conversion letter itself.
        for (; i < format.size(); ++i) {
            if (at >= expected.size() || expected[at++] != format[i]) {
                return false;
            }
            if (format[i] != 'l' && format[i] != 'h') {
                break;
            }
        }
    }
    return at == expected.size();
}

// A whole-number option of the client. The number is kept as read, also out
// of range (the record is refused then); `error` shows it (%d).
struct NumberOption {
    consteval NumberOption(int mosq_config::*field, bool (*inRange)(int), const char *error)
        : field(field), inRange(inRange), error(error) {
        if (!ConversionsAre(error, "d")) {
            throw "the error format takes the number as its one %d";
        }
    }
    int mosq_config::*field;
    bool (*inRange)(int);
    const char *error;
};

// A limit of the driver: a whole decimal number from 1 to max, nothing else,
// kept only when valid; `error` shows the text (%s) and the maximum (%ld).
struct LimitOption {
    consteval LimitOption(long mosq_config::*field, long max, const char *error)
        : field(field), max(max), error(error) {
        if (!ConversionsAre(error, "s,ld")) {
            throw "the error format takes the text (%s) and the maximum (%ld)";
        }
    }
    long mosq_config::*field;
    long max;
    const char *error;
};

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

int ApplyNumber(Context &c, const NumberOption &option) {
    const int n = ReadNumber(c.value);
    c.cfg.*option.field = n;
    if (option.inRange(n)) {
        return kResultOk;
    }
    Emit(sn::Level::Quiet, stderr, option.error, n);
    return kResultRefused;
}

int ApplyNumber(Context &c, const LimitOption &option) {
    if (ReadLimit(c.value, option.max, c.cfg.*option.field)) {
        return kResultOk;
    }
    Emit(sn::Level::Quiet, stderr, option.error, c.value, option.max);
    return kResultRefused;
}

// The table's entry for a number option.
template <const auto &Option> int ApplyNumeric(Context &c) {
    return ApplyNumber(c, Option);
}

bool IsQos(int n) {
    return n >= 0 && n <= 2;
}

constexpr NumberOption kPort{&C::port, [](int n) { return n >= 1 && n <= 65535; },
                             "Error: Invalid port given: %d\n"};
constexpr NumberOption kMsgCount{&C::msg_count, [](int n) { return n >= 1; },
                                 "Error: Invalid message count \"%d\".\n\n"};
// The client library refuses 1 to 4 and negative values at every connect:
// refuse them here, where the deployer sees which option is wrong.
constexpr NumberOption kKeepalive{&C::keepalive, [](int n) { return n == 0 || (n >= 5 && n <= 65535); },
                                  "Error: Invalid keepalive given: %d\n"};
constexpr NumberOption kQos{&C::qos, IsQos, "Error: Invalid QoS given: %d\n"};
constexpr NumberOption kWillQos{&C::will_qos, IsQos, "Error: Invalid will QoS %d.\n\n"};

// A day: a longer wait is no fail-back.
constexpr LimitOption kFailbackAfter{&C::failback_after, 86'400,
                                     "Error: Invalid fail-back delay '%s' (1 to %ld seconds).\n"};
constexpr LimitOption kMaxHubs{&C::max_hubs, 10'000'000, "Error: Invalid hub limit '%s' (1 to %ld).\n"};
// The largest MQTT payload.
constexpr LimitOption kMaxDocumentBytes{&C::max_document_bytes, 268'435'455,
                                        "Error: Invalid document limit '%s' (1 to %ld bytes).\n"};
constexpr LimitOption kMaxQueuedMessages{&C::max_queued_messages, 100'000'000,
                                         "Error: Invalid queue limit '%s' (1 to %ld).\n"};
// What a long holds everywhere.
constexpr LimitOption kMaxQueuedBytes{&C::max_queued_bytes, 2'147'483'647,
                                      "Error: Invalid queue byte limit '%s' (1 to %ld bytes).\n"};

// An entry's port is known only once the whole file is read (-p may follow):
// the form is checked here, the port given to entries without one later.
int ApplyBroker(Context &c) {
    if (!ParseBrokerEntry(c.value, 1883)) {
        Emit(sn::Level::Quiet, stderr,
             "Error: Invalid broker '%s' (host, host:port or [IPv6 address]:port).\n", c.value);
        return kResultRefused;
    }
    return AppendText(c.cfg, c.cfg.brokers, c.cfg.broker_count, c.value);
}

int ApplyHelp(Context &) {
    return kResultHelp;
}

// "-q" is the QoS; quiet has only its long form.
const OptionSpec kOptions[] = {
    // Options that take a value.
    {"-p", "--port", Kind::Both, "Error: -p argument given but no port specified.\n\n", nullptr,
     ApplyNumeric<kPort>},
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
     ApplyNumeric<kMsgCount>},
    {"-f", "--file", Kind::Pub, "Error: -f argument given but no file specified.\n\n", OneMessageSource,
     ApplyFile},
    {"-h", "--host", Kind::Both, "Error: -h argument given but no host specified.\n\n", nullptr,
     ApplyText<&C::host>},
    {"-i", "--id", Kind::Both, "Error: -i argument given but no id specified.\n\n", IdNotWithPrefix,
     ApplyText<&C::id>},
    {"-I", "--id-prefix", Kind::Both, "Error: -I argument given but no id prefix specified.\n\n",
     PrefixNotWithId, ApplyText<&C::id_prefix>},
    {"-k", "--keepalive", Kind::Both, "Error: -k argument given but no keepalive specified.\n\n", nullptr,
     ApplyNumeric<kKeepalive>},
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
    {"-q", "--qos", Kind::Both, "Error: -q argument given but no QoS specified.\n\n", nullptr,
     ApplyNumeric<kQos>},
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
     nullptr, ApplyNumeric<kWillQos>},
    {nullptr, "--will-topic", Kind::Both,
     "Error: --will-topic argument given but no will topic specified.\n\n", nullptr, ApplyWillTopic},
    // The driver's own output: only the driver (a subscriber) has these.
    {nullptr, "--log-level", Kind::Sub, "Error: --log-level argument given but no level specified.\n\n",
     nullptr, ApplyLogLevel},
    {nullptr, "--color", Kind::Sub, "Error: --color argument given but no choice specified.\n\n", nullptr,
     ApplyColor},
    // Hardening of what the driver accepts from devices.
    {nullptr, "--max-hubs", Kind::Sub, "Error: --max-hubs argument given but no limit specified.\n\n",
     nullptr, ApplyNumeric<kMaxHubs>},
    {nullptr, "--max-document-bytes", Kind::Sub,
     "Error: --max-document-bytes argument given but no limit specified.\n\n", nullptr,
     ApplyNumeric<kMaxDocumentBytes>},
    {nullptr, "--max-queued-messages", Kind::Sub,
     "Error: --max-queued-messages argument given but no limit specified.\n\n", nullptr,
     ApplyNumeric<kMaxQueuedMessages>},
    {nullptr, "--max-queued-bytes", Kind::Sub,
     "Error: --max-queued-bytes argument given but no limit specified.\n\n", nullptr,
     ApplyNumeric<kMaxQueuedBytes>},
    {nullptr, "--strict-topic-ids", Kind::Sub, nullptr, nullptr, ApplyFlag<&C::strict_topic_ids, true>},
    // Hubs that come back after a restart of the driver.
    {nullptr, "--rejoin-on-data", Kind::Sub, nullptr, nullptr, ApplyFlag<&C::rejoin_on_data, true>},
    // Brokers tried in turn, and the return to the first one.
    {nullptr, "--broker", Kind::Sub, "Error: --broker argument given but no broker specified.\n\n", nullptr,
     ApplyBroker},
    {nullptr, "--failback-after", Kind::Sub,
     "Error: --failback-after argument given but no delay specified.\n\n", nullptr,
     ApplyNumeric<kFailbackAfter>},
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

} // namespace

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

int ProcessOptions(mosq_config &cfg, int pubOrSub, int argc, char *argv[]) {
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i] != nullptr ? argv[i] : "";
        const OptionSpec *spec = FindOption(word);
        if (spec == nullptr || RefusedForKind(*spec, pubOrSub)) {
            return UnknownOption(word);
        }
        Context ctx{cfg, pubOrSub, word, nullptr};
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

} // namespace mqttcfg

extern "C" {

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

} // extern "C"
