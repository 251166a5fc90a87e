// The option processor: every option in both forms, its checks, their order
// and messages, and the two topic checks.
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "broker_list.h"
#include "config_test_util.hpp"
#include "device_policy.h"
#include "mqtt_client_shared.h"

namespace {

using cfgtest::LineProc;
using cfgtest::Record;
using cfgtest::Text;

// The processor is told which kind of client it reads words for, and the kind decides which
// options exist. The tables below carry it per row as a plain int.
constexpr int kPub = CLIENT_PUB;
constexpr int kSub = CLIENT_SUB;

// Builds the full expected message, so a test compares the whole of the error output and not a
// part of it. Unknown("-f") gives "Error: Unknown option '-f'." with a single line end, while the
// missing-value messages further down end with two.
std::string Unknown(const std::string &word) {
    return "Error: Unknown option '" + word + "'.\n";
}

// One row per option and not per spelling. A null form means that the option has no such spelling,
// and the loop that walks the table skips it.
struct TextOption {
    const char *shortForm;
    const char *longForm;
    // A pointer to member lets one loop check a different field for each row. It fits char* fields
    // only, so numbers and flags have tables of their own with reader functions.
    char *mosq_config::*field;
};

// Options accepted by both kinds of client that store a copy of their value.
const TextOption kTextOptions[] = {
    {"-A", nullptr, &mosq_config::bind_address},
    {nullptr, "--cafile", &mosq_config::cafile},
    {nullptr, "--capath", &mosq_config::capath},
    {nullptr, "--cert", &mosq_config::certfile},
    {nullptr, "--ciphers", &mosq_config::ciphers},
    {"-h", "--host", &mosq_config::host},
    {"-i", "--id", &mosq_config::id},
    {"-I", "--id-prefix", &mosq_config::id_prefix},
    {nullptr, "--key", &mosq_config::keyfile},
    {nullptr, "--psk", &mosq_config::psk},
    {nullptr, "--psk-identity", &mosq_config::psk_identity},
    {nullptr, "--tls-version", &mosq_config::tls_version},
    {"-u", "--username", &mosq_config::username},
    {"-P", "--pw", &mosq_config::password},
    {nullptr, "--will-payload", &mosq_config::will_payload},
    {nullptr, "--will-topic", &mosq_config::will_topic},
};

// Runs each spelling under each kind of client, which also shows that none of these options
// belongs to one kind alone. Values such as those of --psk and --tls-version are stored here as
// given: "-v/alue" is accepted for them too.
TEST(OptionProcessor, TextOptionsStoreTheirValueInBothFormsAndBothKinds) {
    for (const auto &opt : kTextOptions) {
        for (const char *form : {opt.shortForm, opt.longForm}) {
            // The null test has to come before the trace below, because building a std::string
            // from a null pointer is undefined behaviour.
            if (form == nullptr) {
                continue;
            }
            for (const int kind : {kPub, kSub}) {
                SCOPED_TRACE(std::string(form) + " kind " + std::to_string(kind));
                // A fresh record for each combination keeps rows independent. With a shared one,
                // "-I" after "-i" would be refused, and a value left by the short form could hide
                // a long form that stores nothing.
                Record rec;
                // A value that begins with "-" is still a value.
                const auto r = LineProc(rec.cfg, kind, {form, "-v/alue"});
                // The result code is 0 when all words were applied, 1 when a word was refused and
                // a message printed, and 2 when --help was met.
                EXPECT_EQ(r.rc, 0);
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(Text(rec.cfg.*opt.field), "-v/alue");
                // The value starts with "-v", the subscriber's verbose flag. If the processor read
                // the value as an option, this field could show it. The value also has no
                // wildcard, so it passes the topic check behind --will-topic.
                EXPECT_FALSE(rec.cfg.verbose);
            }
        }
    }
}

// Mixes short and long spellings of the same option to show that both write the same field and
// that the last word wins, whichever spelling came first.
TEST(OptionProcessor, ALaterValueReplacesAnEarlierOne) {
    Record rec;
    const auto r = LineProc(rec.cfg, kSub,
                            {"-h", "first", "--host", "second", "--will-payload", "abcdef", "--will-payload",
                             "xyz", "-P", "a", "--pw", "b"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(Text(rec.cfg.host), "second");
    EXPECT_EQ(Text(rec.cfg.will_payload), "xyz");
    // The length has to follow the replacement: "abcdef" would have left 6, and "xyz" must bring
    // it down to 3.
    EXPECT_EQ(rec.cfg.will_payloadlen, 3);
    EXPECT_EQ(Text(rec.cfg.password), "b");
}

struct NumberCase {
    std::vector<std::string> words;
    int kind;
    // Reads one field, widened to long long, so that signed and unsigned fields can share one
    // column of expected values.
    std::function<long long(const mosq_config &)> read;
    long long expected;
};

long long Port(const mosq_config &c) {
    return c.port;
}
long long Keepalive(const mosq_config &c) {
    return c.keepalive;
}
long long Qos(const mosq_config &c) {
    return c.qos;
}
long long WillQos(const mosq_config &c) {
    return c.will_qos;
}
// max_inflight is unsigned. Widening it keeps 4294967295 as that number, where a reader returning
// int would turn it back into -1 and no longer match the table.
long long MaxInflight(const mosq_config &c) {
    return c.max_inflight;
}
long long MsgCount(const mosq_config &c) {
    return c.msg_count;
}
long long Protocol(const mosq_config &c) {
    return c.protocol_version;
}

// The rows sit on the edges of what is accepted: port 1 to 65535, keepalive 0 or 5 to 65535, QoS 0
// to 2. Parsing is lenient: in " +1884xyz" the blank and the plus sign are passed over, the digits
// give 1884 and the tail is ignored. "-M -1" has no range check and becomes 4294967295 in the
// unsigned field. The two protocol words are stored as 3 and 4.
TEST(OptionProcessor, NumbersAreReadAsSignedDecimalsAndAcceptedInRange) {
    const NumberCase cases[] = {
        {{"-p", "65535"}, kSub, Port, 65535},
        {{"--port", "1"}, kPub, Port, 1},
        {{"-p", " +1884xyz"}, kSub, Port, 1884},
        {{"-k", "0"}, kSub, Keepalive, 0},
        {{"--keepalive", "5"}, kPub, Keepalive, 5},
        {{"-k", "65535"}, kSub, Keepalive, 65535},
        {{"-q", "0"}, kSub, Qos, 0},
        {{"--qos", "2"}, kPub, Qos, 2},
        {{"--will-qos", "1"}, kSub, WillQos, 1},
        {{"--will-qos", "2"}, kPub, WillQos, 2},
        {{"-M", "7"}, kSub, MaxInflight, 7},
        // Stored unsigned, unchecked.
        {{"-M", "-1"}, kPub, MaxInflight, 4294967295LL},
        {{"-C", "1"}, kSub, MsgCount, 1},
        {{"-C", "300"}, kSub, MsgCount, 300},
        {{"-V", "mqttv31"}, kSub, Protocol, 3},
        {{"--protocol-version", "mqttv311"}, kPub, Protocol, 4},
    };
    for (const auto &c : cases) {
        // The trace reads words[1], so each row in this table must hold an option and its value. A
        // row with one word would index past the end of the vector.
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        Record rec;
        const auto r = LineProc(rec.cfg, c.kind, c.words);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(c.read(rec.cfg), c.expected);
    }
}

struct FlagCase {
    const char *word;
    int kind;
    // Says whether the flag has taken effect. It is a predicate and not a field pointer because
    // some flags clear a bool and others set a number in pub_mode.
    std::function<bool(const mosq_config &)> holds;
};

// Each flag is given alone, in a kind of client that accepts it. The publisher rows also fix the
// numbers of pub_mode: 2 for lines from stdin, 3 for stdin as a file, 5 for a null message. The
// next test adds 1 for -m and 4 for -f, and 0 means that no source was chosen.
TEST(OptionProcessor, FlagsSetTheirField) {
    const FlagCase cases[] = {
        {"-d", kSub, [](const mosq_config &c) { return c.debug; }},
        {"--debug", kPub, [](const mosq_config &c) { return c.debug; }},
        {"--insecure", kSub, [](const mosq_config &c) { return c.insecure; }},
        {"--quiet", kPub, [](const mosq_config &c) { return c.quiet; }},
        {"-S", kSub, [](const mosq_config &c) { return c.use_srv; }},
        {"--will-retain", kPub, [](const mosq_config &c) { return c.will_retain; }},
        {"-r", kPub, [](const mosq_config &c) { return c.retain; }},
        {"--retain", kPub, [](const mosq_config &c) { return c.retain; }},
        {"-l", kPub, [](const mosq_config &c) { return c.pub_mode == 2; }},
        {"--stdin-line", kPub, [](const mosq_config &c) { return c.pub_mode == 2; }},
        {"-s", kPub, [](const mosq_config &c) { return c.pub_mode == 3; }},
        {"--stdin-file", kPub, [](const mosq_config &c) { return c.pub_mode == 3; }},
        {"-n", kPub, [](const mosq_config &c) { return c.pub_mode == 5; }},
        {"--null-message", kPub, [](const mosq_config &c) { return c.pub_mode == 5; }},
        {"-c", kSub, [](const mosq_config &c) { return !c.clean_session; }},
        {"--disable-clean-session", kSub, [](const mosq_config &c) { return !c.clean_session; }},
        {"-N", kSub, [](const mosq_config &c) { return !c.eol; }},
        {"-R", kSub, [](const mosq_config &c) { return c.no_retain; }},
        {"-v", kSub, [](const mosq_config &c) { return c.verbose; }},
        {"--verbose", kSub, [](const mosq_config &c) { return c.verbose; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        Record rec;
        // Checked before the call so that a field which already has the wanted state cannot pass
        // for a working flag. For -c and -N the predicate is negated, so this line also pins
        // clean_session and eol to true in a fresh record.
        EXPECT_FALSE(c.holds(rec.cfg));
        const auto r = LineProc(rec.cfg, c.kind, {c.word});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(c.holds(rec.cfg));
    }
}

TEST(OptionProcessor, MessageSourcesOfAPublisherStoreTheirValue) {
    for (const char *form : {"-m", "--message"}) {
        Record rec;
        // The accented letter is the two bytes c3 a9, which makes five characters six bytes long.
        // A hex escape runs on over all hex digits that follow it, so the letter after \xa9 must
        // not be one of a to f; the "l" here ends it.
        EXPECT_EQ(LineProc(rec.cfg, kPub, {form, "h\xc3\xa9llo"}).rc, 0);
        EXPECT_EQ(Text(rec.cfg.message), "h\xc3\xa9llo");
        EXPECT_EQ(rec.cfg.msglen, 6); // bytes, not characters
        EXPECT_EQ(rec.cfg.pub_mode, 1);
    }
    for (const char *form : {"-f", "--file"}) {
        Record rec;
        EXPECT_EQ(LineProc(rec.cfg, kPub, {form, "/tmp/x"}).rc, 0);
        EXPECT_EQ(Text(rec.cfg.file_input), "/tmp/x");
        EXPECT_EQ(rec.cfg.pub_mode, 4);
    }
}

// Topics and filters are mixed in one call to show that they go to two separate lists, each in the
// order given: three topics and two filters come out of five options.
TEST(OptionProcessor, TopicsAndFiltersAccumulateInOrder) {
    Record rec;
    const auto r = LineProc(rec.cfg, kSub,
                            {"-t", "a/b", "--topic", "c/+/d", "-T", "x/#", "--filter-out", "y", "-t", "#"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(cfgtest::Topics(rec.cfg), (std::vector<std::string>{"a/b", "c/+/d", "#"}));
    EXPECT_EQ(cfgtest::FilterOuts(rec.cfg), (std::vector<std::string>{"x/#", "y"}));
    // A subscriber uses the list only; the single topic field belongs to the publisher and stays
    // null here. The publisher part below checks the reverse, with topic set and topic_count left
    // at 0.
    EXPECT_EQ(rec.cfg.topic, nullptr);

    // A publisher keeps one topic; a later one replaces it.
    Record pub;
    EXPECT_EQ(LineProc(pub.cfg, kPub, {"-t", "a/b", "--topic", "c/d"}).rc, 0);
    EXPECT_EQ(Text(pub.cfg.topic), "c/d");
    EXPECT_EQ(pub.cfg.topic_count, 0);
}

struct MissingCase {
    const char *word;
    int kind;
    const char *message;
};

// Both spellings report the short name where there is one: "--port" complains about "-p". The
// protocol option is the exception, since "-V" reports "--protocol-version". Rows for -f and -m
// use the publisher kind, because a subscriber would answer that the option is unknown before it
// missed the value.
TEST(OptionProcessor, AnOptionAsTheLastWordMissesItsValue) {
    const MissingCase cases[] = {
        {"-p", kSub, "Error: -p argument given but no port specified.\n\n"},
        {"--port", kPub, "Error: -p argument given but no port specified.\n\n"},
        {"-A", kSub, "Error: -A argument given but no address specified.\n\n"},
        {"--cafile", kSub, "Error: --cafile argument given but no file specified.\n\n"},
        {"--capath", kSub, "Error: --capath argument given but no directory specified.\n\n"},
        {"--cert", kSub, "Error: --cert argument given but no file specified.\n\n"},
        {"--ciphers", kSub, "Error: --ciphers argument given but no ciphers specified.\n\n"},
        {"-C", kSub, "Error: -C argument given but no count specified.\n\n"},
        {"-f", kPub, "Error: -f argument given but no file specified.\n\n"},
        {"--file", kPub, "Error: -f argument given but no file specified.\n\n"},
        {"-h", kSub, "Error: -h argument given but no host specified.\n\n"},
        {"--host", kSub, "Error: -h argument given but no host specified.\n\n"},
        {"-i", kSub, "Error: -i argument given but no id specified.\n\n"},
        {"--id", kPub, "Error: -i argument given but no id specified.\n\n"},
        {"-I", kSub, "Error: -I argument given but no id prefix specified.\n\n"},
        {"--id-prefix", kPub, "Error: -I argument given but no id prefix specified.\n\n"},
        {"-k", kSub, "Error: -k argument given but no keepalive specified.\n\n"},
        {"--keepalive", kSub, "Error: -k argument given but no keepalive specified.\n\n"},
        {"--key", kSub, "Error: --key argument given but no file specified.\n\n"},
        {"-m", kPub, "Error: -m argument given but no message specified.\n\n"},
        {"--message", kPub, "Error: -m argument given but no message specified.\n\n"},
        {"-M", kSub, "Error: -M argument given but max_inflight not specified.\n\n"},
        {"-V", kSub, "Error: --protocol-version argument given but no version specified.\n\n"},
        {"--protocol-version", kSub,
         "Error: --protocol-version argument given but no version specified.\n\n"},
        {"--psk", kSub, "Error: --psk argument given but no key specified.\n\n"},
        {"--psk-identity", kSub, "Error: --psk-identity argument given but no identity specified.\n\n"},
        {"-q", kSub, "Error: -q argument given but no QoS specified.\n\n"},
        {"--qos", kPub, "Error: -q argument given but no QoS specified.\n\n"},
        {"-t", kSub, "Error: -t argument given but no topic specified.\n\n"},
        {"--topic", kPub, "Error: -t argument given but no topic specified.\n\n"},
        {"-T", kSub, "Error: -T argument given but no topic filter specified.\n\n"},
        {"--filter-out", kSub, "Error: -T argument given but no topic filter specified.\n\n"},
        {"--tls-version", kSub, "Error: --tls-version argument given but no version specified.\n\n"},
        {"-u", kSub, "Error: -u argument given but no username specified.\n\n"},
        {"--username", kSub, "Error: -u argument given but no username specified.\n\n"},
        {"-P", kSub, "Error: -P argument given but no password specified.\n\n"},
        {"--pw", kPub, "Error: -P argument given but no password specified.\n\n"},
        {"--will-payload", kSub, "Error: --will-payload argument given but no will payload specified.\n\n"},
        {"--will-qos", kSub, "Error: --will-qos argument given but no will QoS specified.\n\n"},
        {"--will-topic", kSub, "Error: --will-topic argument given but no will topic specified.\n\n"},
        {"--log-level", kSub, "Error: --log-level argument given but no level specified.\n\n"},
        {"--color", kSub, "Error: --color argument given but no choice specified.\n\n"},
        {"--max-hubs", kSub, "Error: --max-hubs argument given but no limit specified.\n\n"},
        {"--max-document-bytes", kSub,
         "Error: --max-document-bytes argument given but no limit specified.\n\n"},
        {"--max-queued-messages", kSub,
         "Error: --max-queued-messages argument given but no limit specified.\n\n"},
        {"--max-queued-bytes", kSub, "Error: --max-queued-bytes argument given but no limit specified.\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        Record rec;
        // The word before is applied; the processor stops at the missing value.
        const auto r = LineProc(rec.cfg, c.kind, {"-d", c.word});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, c.message);
        // Words are applied one at a time and not undone on an error, so a caller that gets 1
        // holds a partly filled record.
        EXPECT_TRUE(rec.cfg.debug);
    }
}

struct RefusedCase {
    std::vector<std::string> words;
    int kind;
    const char *message;
    std::function<long long(const mosq_config &)> read;
    // For the protocol rows this is the value the record began with, 3, because a refused protocol
    // word changes nothing. The numeric rows differ: the number is stored first and checked
    // afterwards, so "-p 65536" leaves 65536 in port.
    long long stored; // a refused number stays in the record
};

// The message shows the number after parsing and not the word typed: "abc" is reported as 0.
// Keepalive has a gap in its range, so 1 and 4 are refused while 0 and 5 are accepted in the test
// above.
TEST(OptionProcessor, RefusedValuesNameTheNumberAsRead) {
    const RefusedCase cases[] = {
        {{"-p", "0"}, kSub, "Error: Invalid port given: 0\n", Port, 0},
        {{"--port", "65536"}, kPub, "Error: Invalid port given: 65536\n", Port, 65536},
        {{"-p", "abc"}, kSub, "Error: Invalid port given: 0\n", Port, 0},
        {{"-p", "-80"}, kSub, "Error: Invalid port given: -80\n", Port, -80},
        // Beyond the int range the number saturates instead of wrapping.
        {{"-p", "99999999999"}, kSub, "Error: Invalid port given: 2147483647\n", Port, 2147483647},
        {{"-k", "65536"}, kSub, "Error: Invalid keepalive given: 65536\n", Keepalive, 65536},
        {{"--keepalive", "100000"}, kPub, "Error: Invalid keepalive given: 100000\n", Keepalive, 100000},
        // The client library would refuse these at every connect.
        {{"-k", "1"}, kSub, "Error: Invalid keepalive given: 1\n", Keepalive, 1},
        {{"-k", "4"}, kSub, "Error: Invalid keepalive given: 4\n", Keepalive, 4},
        {{"--keepalive", "-1"}, kPub, "Error: Invalid keepalive given: -1\n", Keepalive, -1},
        {{"-q", "3"}, kSub, "Error: Invalid QoS given: 3\n", Qos, 3},
        {{"--qos", "-1"}, kPub, "Error: Invalid QoS given: -1\n", Qos, -1},
        {{"--will-qos", "3"}, kSub, "Error: Invalid will QoS 3.\n\n", WillQos, 3},
        {{"--will-qos", "-1"}, kPub, "Error: Invalid will QoS -1.\n\n", WillQos, -1},
        {{"-C", "0"}, kSub, "Error: Invalid message count \"0\".\n\n", MsgCount, 0},
        {{"-C", "-5"}, kSub, "Error: Invalid message count \"-5\".\n\n", MsgCount, -5},
        {{"-C", "x"}, kSub, "Error: Invalid message count \"0\".\n\n", MsgCount, 0},
        {{"-V", "mqttv5"}, kSub, "Error: Invalid protocol version argument given.\n\n", Protocol, 3},
        {{"--protocol-version", "MQTTV311"},
         kPub,
         "Error: Invalid protocol version argument given.\n\n",
         Protocol,
         3},
        {{"-V", "4"}, kSub, "Error: Invalid protocol version argument given.\n\n", Protocol, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        Record rec;
        // Words after the refusal are not applied.
        auto words = c.words;
        // A valid option placed after the refused one acts as a probe. If the processor went on
        // after the error, max_inflight would become 99.
        words.insert(words.end(), {"-M", "99"});
        const auto r = LineProc(rec.cfg, c.kind, words);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(c.read(rec.cfg), c.stored);
        // 20 is the value a record starts with, so it shows that the probe was not reached.
        EXPECT_EQ(rec.cfg.max_inflight, 20u);
    }
}

struct WordCase {
    std::vector<std::string> words;
    int kind;
    // Owns its text because many rows are filled from Unknown(), which returns a temporary string.
    // A const char* taken from that would dangle once the table was built.
    std::string message;
};

// An option of the other kind gets the same message as a word that does not exist. Rows with and
// without a value show that the kind is tested first: "-C 0" in a publisher reports an unknown
// option and not an invalid message count.
TEST(OptionProcessor, OptionsOfTheOtherKindOfClientAreUnknown) {
    const WordCase cases[] = {
        // Publisher-only options in a subscriber, with and without a value after them.
        {{"-f", "x"}, kSub, Unknown("-f")},
        {{"--file"}, kSub, Unknown("--file")},
        {{"-l"}, kSub, Unknown("-l")},
        {{"--stdin-line"}, kSub, Unknown("--stdin-line")},
        {{"-m", "x"}, kSub, Unknown("-m")},
        {{"--message"}, kSub, Unknown("--message")},
        {{"-n"}, kSub, Unknown("-n")},
        {{"--null-message"}, kSub, Unknown("--null-message")},
        {{"-r"}, kSub, Unknown("-r")},
        {{"--retain"}, kSub, Unknown("--retain")},
        {{"-s"}, kSub, Unknown("-s")},
        {{"--stdin-file"}, kSub, Unknown("--stdin-file")},
        // Subscriber-only options in a publisher: "-C" is refused before its value is looked at.
        {{"-C"}, kPub, Unknown("-C")},
        {{"-C", "0"}, kPub, Unknown("-C")},
        {{"-T", "a/#"}, kPub, Unknown("-T")},
        {{"--filter-out"}, kPub, Unknown("--filter-out")},
        {{"-c"}, kPub, Unknown("-c")},
        {{"--disable-clean-session"}, kPub, Unknown("--disable-clean-session")},
        {{"-N"}, kPub, Unknown("-N")},
        {{"-R"}, kPub, Unknown("-R")},
        {{"-v"}, kPub, Unknown("-v")},
        {{"--verbose"}, kPub, Unknown("--verbose")},
        // The driver's output settings belong to the driver, a subscriber.
        {{"--log-level", "quiet"}, kPub, Unknown("--log-level")},
        {{"--color", "never"}, kPub, Unknown("--color")},
        {{"--strict-topic-ids"}, kPub, Unknown("--strict-topic-ids")},
        {{"--max-hubs", "10"}, kPub, Unknown("--max-hubs")},
        {{"--max-document-bytes", "10"}, kPub, Unknown("--max-document-bytes")},
        {{"--max-queued-messages", "10"}, kPub, Unknown("--max-queued-messages")},
        {{"--max-queued-bytes", "10"}, kPub, Unknown("--max-queued-bytes")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[0] + " kind " + std::to_string(c.kind));
        Record rec;
        const auto r = LineProc(rec.cfg, c.kind, c.words);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, c.message);
        // These three fields still hold their starting values, which shows that a refused option
        // such as -l, -c or -C left no trace in the record.
        EXPECT_EQ(rec.cfg.pub_mode, 0);
        EXPECT_TRUE(rec.cfg.clean_session);
        EXPECT_EQ(rec.cfg.msg_count, 0);
    }
}

// The words are matched whole and in lower case: "QUIET" and "quiet2" are both refused. The
// message quotes the word as typed, even when it is empty, and lists the accepted ones.
TEST(OptionProcessor, LogLevelAndColorTakeTheirWordsOnly) {
    struct Case {
        std::vector<std::string> words;
        int rc;
        std::string err;
        int level; // the record's fields afterwards
        int color;
    };
    const Case cases[] = {
        {{"--log-level", "quiet"}, 0, "", MQTT_LOG_QUIET, 0},
        {{"--log-level", "normal"}, 0, "", MQTT_LOG_NORMAL, 0},
        {{"--log-level", "debug"}, 0, "", MQTT_LOG_DEBUG, 0},
        {{"--color", "always"}, 0, "", 0, MQTT_COLOR_ALWAYS},
        {{"--color", "never"}, 0, "", 0, MQTT_COLOR_NEVER},
        {{"--color", "auto"}, 0, "", 0, MQTT_COLOR_AUTO},
        // A later line replaces an earlier one.
        {{"--log-level", "debug", "--log-level", "quiet"}, 0, "", MQTT_LOG_QUIET, 0},
        {{"--log-level", "loud"}, 1, "Error: Invalid log level 'loud' (quiet, normal or debug).\n", 0, 0},
        {{"--log-level", "QUIET"}, 1, "Error: Invalid log level 'QUIET' (quiet, normal or debug).\n", 0, 0},
        {{"--log-level", "quiet2"}, 1, "Error: Invalid log level 'quiet2' (quiet, normal or debug).\n", 0, 0},
        {{"--color", "yes"}, 1, "Error: Invalid color 'yes' (always, never or auto).\n", 0, 0},
        {{"--color", ""}, 1, "Error: Invalid color '' (always, never or auto).\n", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[0] + " '" + c.words[1] + "'");
        Record rec;
        // 0 is what a fresh record holds in both fields. The refused rows expect 0 again
        // afterwards, so a bad word must leave the field untouched.
        EXPECT_EQ(rec.cfg.log_level, 0);
        EXPECT_EQ(rec.cfg.color, 0);
        const auto r = LineProc(rec.cfg, kSub, c.words);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(rec.cfg.log_level, c.level);
        EXPECT_EQ(rec.cfg.color, c.color);
    }
}

// The hardening limits take a whole number in range and nothing else: a limit
// read as 0 from "1e6" or "64k" would refuse every hub.
TEST(OptionProcessor, HardeningLimitsTakeWholeNumbersInRange) {
    struct Case {
        std::vector<std::string> words;
        int rc;
        std::string err;
        // The defaults let a row stop early: refusals in the queue rows leave all four at 0. The
        // order matters when a row goes on, so a queued byte limit has to be the fourth number,
        // after hubs, document bytes and queued messages.
        long hubs = 0, documentBytes = 0, queuedMessages = 0, queuedBytes = 0;
    };
    // These endings hold the accepted range of each limit and are joined to the quoted word.
    // Unlike the port message, which shows the parsed number, these show the text given, so "64k"
    // and "99999999999999999999" appear unchanged.
    const std::string hubRange = " (1 to 10000000).\n";
    const std::string docRange = " (1 to 268435455 bytes).\n";
    const std::string queueRange = " (1 to 100000000).\n";
    const std::string queueByteRange = " (1 to 2147483647 bytes).\n";
    const Case cases[] = {
        {{"--max-hubs", "1"}, 0, "", 1, 0},
        {{"--max-hubs", "65536"}, 0, "", 65536, 0},
        {{"--max-hubs", "10000000"}, 0, "", 10000000, 0},
        {{"--max-document-bytes", "268435455"}, 0, "", 0, 268435455},
        {{"--max-hubs", "0"}, 1, "Error: Invalid hub limit '0'" + hubRange, 0, 0},
        {{"--max-hubs", "-5"}, 1, "Error: Invalid hub limit '-5'" + hubRange, 0, 0},
        {{"--max-hubs", "64k"}, 1, "Error: Invalid hub limit '64k'" + hubRange, 0, 0},
        {{"--max-hubs", "10000001"}, 1, "Error: Invalid hub limit '10000001'" + hubRange, 0, 0},
        {{"--max-hubs", "99999999999999999999"},
         1,
         "Error: Invalid hub limit '99999999999999999999'" + hubRange,
         0,
         0},
        {{"--max-document-bytes", "1e6"}, 1, "Error: Invalid document limit '1e6'" + docRange, 0, 0},
        {{"--max-document-bytes", "268435456"},
         1,
         "Error: Invalid document limit '268435456'" + docRange,
         0,
         0},
        {{"--max-queued-messages", "1"}, 0, "", 0, 0, 1, 0},
        {{"--max-queued-messages", "100000000"}, 0, "", 0, 0, 100000000, 0},
        {{"--max-queued-messages", "0"}, 1, "Error: Invalid queue limit '0'" + queueRange},
        {{"--max-queued-messages", "100000001"}, 1, "Error: Invalid queue limit '100000001'" + queueRange},
        {{"--max-queued-bytes", "1"}, 0, "", 0, 0, 0, 1},
        {{"--max-queued-bytes", "67108864"}, 0, "", 0, 0, 0, 67108864},
        {{"--max-queued-bytes", "2147483647"}, 0, "", 0, 0, 0, 2147483647},
        {{"--max-queued-bytes", "0"}, 1, "Error: Invalid queue byte limit '0'" + queueByteRange},
        {{"--max-queued-bytes", "-1"}, 1, "Error: Invalid queue byte limit '-1'" + queueByteRange},
        {{"--max-queued-bytes", "64M"}, 1, "Error: Invalid queue byte limit '64M'" + queueByteRange},
        {{"--max-queued-bytes", "2147483648"},
         1,
         "Error: Invalid queue byte limit '2147483648'" + queueByteRange},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[0] + " '" + c.words[1] + "'");
        Record rec;
        const auto r = LineProc(rec.cfg, kSub, c.words);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err, c.err);
        // A refused limit is not stored, in contrast to a refused port or QoS. The field keeps 0,
        // which stands for "not given": the next test shows that a record in that state yields the
        // default limits.
        EXPECT_EQ(rec.cfg.max_hubs, c.hubs);
        EXPECT_EQ(rec.cfg.max_document_bytes, c.documentBytes);
        EXPECT_EQ(rec.cfg.max_queued_messages, c.queuedMessages);
        EXPECT_EQ(rec.cfg.max_queued_bytes, c.queuedBytes);
    }
    // The strict flag takes no value, so it has no place in the table above, whose trace needs two
    // words in a row.
    Record rec;
    EXPECT_FALSE(rec.cfg.strict_topic_ids);
    EXPECT_EQ(LineProc(rec.cfg, kSub, {"--strict-topic-ids"}).rc, 0);
    EXPECT_TRUE(rec.cfg.strict_topic_ids);
}

// Every load makes all the settings current: a file that drops a line
// brings that setting's default back.
TEST(OptionProcessor, HardeningSettingsOfEachLoadReplaceTheLastOnes) {
    // Three separate calls fill one record, in the way that several lines of a file do. Each call
    // must add to the record and keep what the earlier ones set, or the checks below would find
    // defaults.
    Record hardened;
    ASSERT_EQ(LineProc(hardened.cfg, kSub, {"--strict-topic-ids", "--max-hubs", "3"}).rc, 0);
    ASSERT_EQ(LineProc(hardened.cfg, kSub, {"--max-document-bytes", "4096"}).rc, 0);
    ASSERT_EQ(LineProc(hardened.cfg, kSub, {"--max-queued-messages", "50", "--max-queued-bytes", "65536"}).rc,
              0);
    // Makes the record's settings the current ones, which are shared state and not part of the
    // record: Current() takes no argument. Nothing changes there until this call, whatever the
    // record holds.
    mqttcfg::ApplyDevicePolicy(hardened.cfg);
    sn::policy::Settings now = sn::policy::Current();
    EXPECT_TRUE(now.strictTopicIds);
    EXPECT_EQ(now.maxHubs, 3u);
    EXPECT_EQ(now.maxDocumentBytes, 4096u);
    EXPECT_EQ(now.maxQueuedMessages, 50u);
    EXPECT_EQ(now.maxQueuedBytes, 65536u);

    // The plain record must be applied second, since only then does it have other values to
    // replace. It also leaves the default settings in place for tests that run later in the same
    // process.
    Record plain;
    mqttcfg::ApplyDevicePolicy(plain.cfg);
    // The variable is a copy taken at the earlier call, so the settings have to be fetched again
    // to see the second load.
    now = sn::policy::Current();
    EXPECT_FALSE(now.strictTopicIds);
    EXPECT_EQ(now.maxHubs, sn::policy::kDefaultMaxHubs);
    EXPECT_EQ(now.maxDocumentBytes, sn::policy::kDefaultMaxDocumentBytes);
    EXPECT_EQ(now.maxQueuedMessages, sn::policy::kDefaultMaxQueuedMessages);
    EXPECT_EQ(now.maxQueuedBytes, sn::policy::kDefaultMaxQueuedBytes);
}

// There is no bundling of flags ("-dq"), no value joined to its option ("-p1884", "--port=1884"),
// and no tolerance for case, missing dashes or a trailing blank. Even "-", "--" and the empty word
// count as unknown options.
TEST(OptionProcessor, OnlyExactWordsMatch) {
    const std::string words[] = {"-dq", "-p1884", "--port=1884", "port",     "--PORT", "-H", "-",
                                 "--",  "",       "-q ",         "--quiet2", "-quiet"};
    for (const auto &w : words) {
        SCOPED_TRACE("'" + w + "'");
        Record rec;
        // The number behind the word is bait. If "port" or "--PORT" were taken for the port
        // option, 1884 would end up in the field, which must stay at 1883.
        const auto r = LineProc(rec.cfg, kSub, {w, "1884"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, Unknown(w));
        EXPECT_EQ(rec.cfg.port, 1883);
    }
}

// The two options are tested against what the record already holds, not only against words of the
// same call. That test comes before the one for a missing value, so "--id" as the last word
// reports the conflict.
TEST(OptionProcessor, IdAndIdPrefixExcludeEachOtherBeforeTheValueIsLookedAt) {
    const std::string together = "Error: -i and -I argument cannot be used together.\n\n";
    {
        Record rec;
        const auto r = LineProc(rec.cfg, kSub, {"-i", "a", "-I", "b"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, together);
        // The option that came first keeps its value; the refused one stores nothing.
        EXPECT_EQ(Text(rec.cfg.id), "a");
        EXPECT_EQ(rec.cfg.id_prefix, nullptr);
    }
    {
        // Across calls (file line, then arguments), and with the option as last word.
        Record rec;
        ASSERT_EQ(LineProc(rec.cfg, kPub, {"--id-prefix", "p"}).rc, 0);
        const auto r = LineProc(rec.cfg, kPub, {"--id"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, together);
        EXPECT_EQ(rec.cfg.id, nullptr);
    }
    {
        // The same conflict in the opposite order, to show that the test is made from both sides.
        Record rec;
        ASSERT_EQ(LineProc(rec.cfg, kSub, {"-i", "a"}).rc, 0);
        const auto r = LineProc(rec.cfg, kSub, {"-I"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, together);
    }
}

// The choice is kept in pub_mode, which lives in the record, so a source set by one call blocks a
// source in a later one. Giving the same source twice is refused as well: "-l" follows "-l" in one
// of the rows.
TEST(OptionProcessor, APublisherTakesOneMessageSourceAcrossCalls) {
    const std::string onlyOne = "Error: Only one type of message can be sent at once.\n\n";
    const WordCase second[] = {
        {{"-m", "x"}, kPub, onlyOne}, {{"--message"}, kPub, onlyOne}, // before the missing-value test
        {{"-f", "x"}, kPub, onlyOne}, {{"--file"}, kPub, onlyOne},    {{"-l"}, kPub, onlyOne},
        {{"-n"}, kPub, onlyOne},      {{"-s"}, kPub, onlyOne},        {{"--stdin-line"}, kPub, onlyOne},
    };
    for (const auto &c : second) {
        SCOPED_TRACE(c.words[0]);
        Record rec;
        ASSERT_EQ(LineProc(rec.cfg, kPub, {"-l"}).rc, 0);
        const auto r = LineProc(rec.cfg, kPub, c.words);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, c.message);
        // The mode chosen first stays at 2, and neither message nor file_input is filled by the
        // refused option.
        EXPECT_EQ(rec.cfg.pub_mode, 2);
        EXPECT_EQ(rec.cfg.message, nullptr);
        EXPECT_EQ(rec.cfg.file_input, nullptr);
    }
    // Within one call too; and "-r" is no message source.
    Record rec;
    // Traced: "-m x" sets pub_mode to 1, "-r" only sets retain and is accepted, and "-n" finds the
    // mode already taken. The record therefore ends with retain true and the mode still 1.
    const auto r = LineProc(rec.cfg, kPub, {"-m", "x", "-r", "-n"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, onlyOne);
    EXPECT_TRUE(rec.cfg.retain);
    EXPECT_EQ(rec.cfg.pub_mode, 1);
}

// The words after --help are an unknown option, a QoS out of range and a malformed topic. Each
// would give an error if it were read, so the empty error text and the code 2 show that reading
// ended at --help.
TEST(OptionProcessor, HelpStopsSilentlyAfterApplyingEarlierWords) {
    Record rec;
    const auto r = LineProc(rec.cfg, kSub, {"-p", "1884", "--help", "-bogus", "-q", "9", "-t", "a+"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(rec.cfg.port, 1884);
    EXPECT_EQ(rec.cfg.qos, 0);
    EXPECT_EQ(rec.cfg.topic_count, 0);
}

// An option that needs a value takes the next word without looking at it. "-p" becomes a topic and
// leaves the port at 1883, and "--help" becomes the will payload, so the result is 0 and not 2.
TEST(OptionProcessor, ValueWordIsTakenWhateverItLooksLike) {
    Record rec;
    const auto r = LineProc(rec.cfg, kSub, {"-t", "-p", "--will-payload", "--help"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(cfgtest::Topics(rec.cfg), std::vector<std::string>{"-p"});
    EXPECT_EQ(rec.cfg.port, 1883);
    EXPECT_EQ(Text(rec.cfg.will_payload), "--help");
}

// The word after a flag is read as an option in its own right, which is why the message names
// "value". The flag before it stays set.
TEST(OptionProcessor, AFlagDoesNotTakeTheNextWord) {
    Record rec;
    const auto r = LineProc(rec.cfg, kSub, {"--insecure", "value"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, Unknown("value"));
    EXPECT_TRUE(rec.cfg.insecure);
}

// --quiet is only recorded in the field for later use. Errors found in the options themselves are
// still printed, even when --quiet came first.
TEST(OptionProcessor, QuietDoesNotSilenceTheProcessor) {
    Record rec;
    const auto r = LineProc(rec.cfg, kSub, {"--quiet", "-p", "0"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "Error: Invalid port given: 0\n");
}

// The count includes the program name, so words start at index 1, and a count of 1 or 0 leaves
// nothing to read. The null pointers make sure that neither the array nor the name at index 0 is
// touched in that case.
TEST(OptionProcessor, NoWordsMeansNothingToDo) {
    Record rec;
    // One capture spans all three calls and must be closed by the matching GetCapturedStderr
    // below, which also returns what was printed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(mqtt_client_config_line_proc(&rec.cfg, kSub, 1, nullptr), 0);
    EXPECT_EQ(mqtt_client_config_line_proc(&rec.cfg, kSub, 0, nullptr), 0);
    char *onlyProgram[] = {nullptr, nullptr};
    EXPECT_EQ(mqtt_client_config_line_proc(&rec.cfg, kSub, 1, onlyProgram), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

/* ---- broker entries ---- */

struct BrokerEntryCase {
    const char *text;
    const char *host; // nullptr: refused
    // Port and shown are not looked at when host is null, so refused rows fill them with 0 and
    // null.
    int port;
    const char *shown;
};

// The default port passed in is 1999, unlike the 1883 of a fresh record, so a result with 1999
// must come from the argument. The shown text has the port even when the entry had none, and puts
// brackets around an IPv6 address.
TEST(BrokerEntries, FormsOfAnEntry) {
    // One colon separates host and port; brackets are needed to give an IPv6 address a port. The
    // port must be digits only, from 1 to 65535, so "+1884" is refused here although -p accepts a
    // sign. An empty port after the colon is an error and does not fall back to the default.
    const BrokerEntryCase cases[] = {
        {"gw-a", "gw-a", 1999, "gw-a:1999"},
        {"gw-a:1884", "gw-a", 1884, "gw-a:1884"},
        {"10.0.0.1:65535", "10.0.0.1", 65535, "10.0.0.1:65535"},
        {"[fd00::1]:1884", "fd00::1", 1884, "[fd00::1]:1884"},
        {"[fd00::1]", "fd00::1", 1999, "[fd00::1]:1999"},
        {"fd00::1", "fd00::1", 1999, "[fd00::1]:1999"}, // more than one colon: an address, no port
        {"gw-a:0", nullptr, 0, nullptr},
        {"gw-a:65536", nullptr, 0, nullptr},
        {"gw-a:", nullptr, 0, nullptr},
        {"gw-a:18x3", nullptr, 0, nullptr},
        {"gw-a:+1884", nullptr, 0, nullptr},
        {":1884", nullptr, 0, nullptr},
        {"", nullptr, 0, nullptr},
        {"[fd00::1", nullptr, 0, nullptr},
        {"[fd00::1]x", nullptr, 0, nullptr},
        {"[gw-a]:1884", nullptr, 0, nullptr}, // brackets hold IPv6 addresses only
        {"gw a", nullptr, 0, nullptr},
        {"gw-a/x", nullptr, 0, nullptr},
    };
    for (const BrokerEntryCase &c : cases) {
        SCOPED_TRACE(c.text);
        const auto entry = mqttcfg::ParseBrokerEntry(c.text, 1999);
        if (c.host == nullptr) {
            EXPECT_FALSE(entry.has_value());
            continue;
        }
        // The ASSERT leaves the test when the optional is empty; the lines below dereference it,
        // and with EXPECT they would run on an empty one.
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->host, c.host);
        EXPECT_EQ(entry->port, c.port);
        EXPECT_EQ(entry->text, c.shown);
    }
}

// With no broker entries in the record, the list has one element made from host and port, and a
// host that was not set is shown as "localhost".
TEST(BrokerEntries, WithoutEntriesTheListIsTheHostAndPortAsAlwaysShown) {
    Record rec;
    rec.cfg.port = 1884;
    EXPECT_EQ(mqttcfg::BrokerList(rec.cfg).front().text, "localhost:1884");
    ASSERT_EQ(LineProc(rec.cfg, kSub, {"-h", "fd00::1"}).rc, 0);
    const auto list = mqttcfg::BrokerList(rec.cfg);
    ASSERT_EQ(list.size(), 1u);
    // No brackets are added on this path, in contrast to the parsed entries above, where the same
    // address would read "[fd00::1]:1884". Code that splits this text at a colon would have to use
    // the last one.
    EXPECT_EQ(list.front().text, "fd00::1:1884"); // a host's text as the driver's lines have always shown it
}

/* ---- topic checks ---- */

struct TopicCase {
    std::string topic;
    // Both checks return 0 for an accepted topic and 3 for a refused one.
    int sub; // result of the subscription check
    int pub; // result of the publish check
};

// For subscriptions "+" must fill a whole level and "#" must fill the last one: "a/+/b" passes,
// while "a+" and "a/#/" do not, the latter because a level follows the "#". The publish check
// refuses both characters anywhere. Length is limited to 65535 for both, so 65534 characters plus
// "/#" make 65536 and fail despite the valid wildcard.
TEST(TopicChecks, WildcardsAndLength) {
    const TopicCase cases[] = {
        {"", 0, 0},
        {"a/b/c", 0, 0},
        {"/", 0, 0},
        {"a//b", 0, 0},
        {"a/+/b", 0, 3},
        {"+", 0, 3},
        {"+/a", 0, 3},
        {"a/+", 0, 3},
        {"/+/", 0, 3},
        {"a/#", 0, 3},
        {"#", 0, 3},
        {"+/#", 0, 3},
        {"/#", 0, 3},
        {"a+", 3, 3},
        {"a/+b", 3, 3},
        {"+a", 3, 3},
        {"++", 3, 3},
        {"a#", 3, 3},
        {"a/b#", 3, 3},
        {"a/#/b", 3, 3},
        {"#/a", 3, 3},
        {"##", 3, 3},
        {"a/#/", 3, 3},
        {std::string(65535, 'x'), 0, 0},
        {std::string(65536, 'x'), 3, 3},
        {std::string(65534, 'x') + "/#", 3, 3}, // valid wildcard, but too long
    };
    for (const auto &c : cases) {
        // Keeps a failing row from printing some 65000 characters; the length is enough to tell
        // the long rows apart.
        SCOPED_TRACE(c.topic.size() > 40 ? "long topic of " + std::to_string(c.topic.size()) : c.topic);
        EXPECT_EQ(mqtt_client_sub_topic_check(c.topic.c_str()), c.sub);
        EXPECT_EQ(mqtt_client_pub_topic_check(c.topic.c_str()), c.pub);
    }
    // A null topic is accepted like an empty one, so a caller that needs a topic to be present has
    // to test for that itself.
    EXPECT_EQ(mqtt_client_sub_topic_check(nullptr), 0);
    EXPECT_EQ(mqtt_client_pub_topic_check(nullptr), 0);
}

// The same option follows a different rule by kind: "a/+" is a fine subscription but a refused
// publish topic. Filters use the subscription rule with their own wording, and a will topic
// follows the publish rule in both kinds, because a will is itself a published message.
TEST(TopicChecks, TheProcessorAppliesTheRuleOfItsKindOfClient) {
    const WordCase cases[] = {
        {{"-t", "a/b#"},
         kSub,
         "Error: Invalid subscription topic 'a/b#', are all '+' and '#' wildcards correct?\n"},
        {{"--topic", "a+"},
         kSub,
         "Error: Invalid subscription topic 'a+', are all '+' and '#' wildcards correct?\n"},
        {{"-t", "a/+"}, kPub, "Error: Invalid publish topic 'a/+', does it contain '+' or '#'?\n"},
        {{"--topic", "#"}, kPub, "Error: Invalid publish topic '#', does it contain '+' or '#'?\n"},
        {{"-T", "a#"}, kSub, "Error: Invalid filter topic 'a#', are all '+' and '#' wildcards correct?\n"},
        {{"--filter-out", "#/a"},
         kSub,
         "Error: Invalid filter topic '#/a', are all '+' and '#' wildcards correct?\n"},
        {{"--will-topic", "a/#"}, kSub, "Error: Invalid will topic 'a/#', does it contain '+' or '#'?\n"},
        {{"--will-topic", "+"}, kPub, "Error: Invalid will topic '+', does it contain '+' or '#'?\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        Record rec;
        const auto r = LineProc(rec.cfg, c.kind, c.words);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, c.message);
        // Topics are checked before they are stored, unlike numbers, so after a refusal the lists
        // are empty and both pointers are still null.
        EXPECT_EQ(rec.cfg.topic_count, 0);
        EXPECT_EQ(rec.cfg.filter_out_count, 0);
        EXPECT_EQ(rec.cfg.topic, nullptr);
        EXPECT_EQ(rec.cfg.will_topic, nullptr);
    }
    // Accepted forms; an empty value (possible only among the caller's arguments) passes both checks.
    Record sub;
    EXPECT_EQ(LineProc(sub.cfg, kSub, {"-t", "a/b/#", "-t", "", "-T", "+", "--will-topic", "w/x"}).rc, 0);
    // The empty topic is kept as an entry of its own, so the list has two elements and its count
    // does not promise that each one has text.
    EXPECT_EQ(cfgtest::Topics(sub.cfg), (std::vector<std::string>{"a/b/#", ""}));
    EXPECT_EQ(cfgtest::FilterOuts(sub.cfg), std::vector<std::string>{"+"});
    Record pub;
    EXPECT_EQ(LineProc(pub.cfg, kPub, {"-t", ""}).rc, 0);
    EXPECT_EQ(Text(pub.cfg.topic), "");
}

} // namespace
