// The table of configuration files that both the loader's tests
// (mqtt_client_config_load_test) and the check of a file before it is
// deployed (config_check_test) run, so that the two never disagree: each
// case gives what the load does and what the check says.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "config_test_util.hpp"
#include "mqtt_client_shared.h"

namespace cfgtest {

// What vozUzozOra_CheckConfig says of the file: good or not, the line of the
// file its first error names (0 for none) and that error, when it is not the
// first line of the load's own standard error. A file the load refuses is
// never good to the check; the check also sets a client up, so it may refuse
// a file the load takes.
struct CheckOutcome {
    bool ok;
    int line;
    const char *says = nullptr;
};

constexpr CheckOutcome kGood{true, 0};
constexpr CheckOutcome RefusedAt(int line, const char *says = nullptr) {
    return {false, line, says};
}

struct FileCase {
    const char *name;
    std::string file;
    int rc;          // the load's result
    std::string err; // the load's standard error
    CheckOutcome checked;
    std::function<void(const mosq_config &)> check;
};

// Files of the subscriber (the driver), line by line.
inline const std::vector<FileCase> &FileCases() {
    using Strings = std::vector<std::string>;
    static const std::vector<FileCase> cases = {
        {"CRLF line end", "-p 1884\r\n-t a\r\n", 0, "", kGood,
         [](const mosq_config &c) {
             EXPECT_EQ(c.port, 1884);
             EXPECT_EQ(Topics(c), Strings{"a"});
         }},
        {"any mix of CR and LF at the end", "-t a\r\r\n-t b\n\r\n-h h\r", 0, "", kGood,
         [](const mosq_config &c) {
             EXPECT_EQ(Topics(c), (Strings{"a", "b"}));
             EXPECT_EQ(Text(c.host), "h");
         }},
        {"comment in column one", "#-p 1\n#\n-t a\n#-t b", 0, "", kGood,
         [](const mosq_config &c) {
             EXPECT_EQ(c.port, 1883);
             EXPECT_EQ(Topics(c), Strings{"a"});
         }},
        {"a comment after a space is an option", "-t a\n #x\n-p 1884\n", 1, "Error: Unknown option '#x'.\n",
         RefusedAt(2),
         [](const mosq_config &c) {
             EXPECT_EQ(c.port, 1883);
             EXPECT_EQ(c.host, nullptr);
         }},
        {"a tab is no separator", "-t a\n-p\t1884\n", 1, "Error: Unknown option '-p\t1884'.\n", RefusedAt(2),
         [](const mosq_config &c) { EXPECT_EQ(c.port, 1883); }},
        {"a tab stays in a value", "-t a\tb\n", 0, "", kGood,
         [](const mosq_config &c) { EXPECT_EQ(Topics(c), Strings{"a\tb"}); }},
        {"third word ignored", "-p 1884 1885 -q\n-t a b c\n", 0, "", kGood,
         [](const mosq_config &c) {
             EXPECT_EQ(c.port, 1884);
             EXPECT_EQ(c.qos, 0);
             EXPECT_EQ(Topics(c), Strings{"a"});
         }},
        {"runs and leading spaces", "   -t    a/b   \n  --insecure  \n", 0, "", kGood,
         [](const mosq_config &c) {
             EXPECT_EQ(Topics(c), Strings{"a/b"});
             EXPECT_TRUE(c.insecure);
         }},
        {"blank and space-only lines", "\n\n   \n\r\n \r\n-t a\n\n", 0, "", kGood,
         [](const mosq_config &c) { EXPECT_EQ(Topics(c), Strings{"a"}); }},
        {"last line without line end", "-t a\n-p 1884", 0, "", kGood,
         [](const mosq_config &c) { EXPECT_EQ(c.port, 1884); }},
        {"option as the last word of its line", "-t a\n-h\n-p 1884\n", 1,
         "Error: -h argument given but no host specified.\n\n", RefusedAt(2),
         [](const mosq_config &c) {
             EXPECT_EQ(c.host, nullptr);
             EXPECT_EQ(c.port, 1883);
         }},
        {"a flag followed by a value", "-t a\n--insecure value\n", 1, "Error: Unknown option 'value'.\n",
         RefusedAt(2), [](const mosq_config &c) { EXPECT_TRUE(c.insecure); }},
        {"a failing line stops the load", "-t a\n-k 10\n--bogus\n-p 1884\n-t b\n", 1,
         "Error: Unknown option '--bogus'.\n", RefusedAt(3),
         [](const mosq_config &c) {
             EXPECT_EQ(c.keepalive, 10);         // earlier lines stay applied
             EXPECT_EQ(Topics(c), Strings{"a"}); // later lines unread
             EXPECT_EQ(c.port, 1883);
             EXPECT_EQ(c.host, nullptr); // no default host either
         }},
        {"help stops the load silently", "-t a\n--help\n--bogus\n", 2, "", RefusedAt(2),
         [](const mosq_config &c) { EXPECT_EQ(c.host, nullptr); }},
        {"-i and -I on separate lines", "-t a\n-I pre\n-i id\n", 1,
         "Error: -i and -I argument cannot be used together.\n\n", RefusedAt(3),
         [](const mosq_config &c) { EXPECT_EQ(c.id, nullptr); }},
        {"an option set twice keeps the later value", "-h one\n-h two\n-t a\n--cafile x\n--cafile y\n", 0, "",
         // The client's set-up refuses the CA file "y", which does not exist.
         RefusedAt(0, "Error: Problem setting TLS options."),
         [](const mosq_config &c) {
             EXPECT_EQ(Text(c.host), "two");
             EXPECT_EQ(Text(c.cafile), "y");
         }},
        {"a value with spaces keeps its first word", "-t a\n--will-topic w\n--will-payload two words\n", 0,
         "", kGood,
         [](const mosq_config &c) {
             EXPECT_EQ(Text(c.will_payload), "two");
             EXPECT_EQ(c.will_payloadlen, 3);
         }},
        // A list of brokers: entries in the file's order, -p the port of those without one.
        {"a broker list", "-t a\n--broker b1\n--broker b2:1885\n--broker [fd00::2]:1886\n-p 1884\n", 0, "",
         kGood,
         [](const mosq_config &c) {
             ASSERT_EQ(c.broker_count, 3);
             EXPECT_EQ(Text(c.brokers[0]), "b1");
             EXPECT_EQ(Text(c.brokers[2]), "[fd00::2]:1886");
         }},
        {"a broker list with fail-back", "-t a\n--broker b1\n--broker b2\n--failback-after 30\n", 0, "",
         kGood, [](const mosq_config &c) { EXPECT_EQ(c.failback_after, 30); }},
        {"a broker entry of the wrong form", "-t a\n--broker b1:0\n", 1,
         "Error: Invalid broker 'b1:0' (host, host:port or [IPv6 address]:port).\n", RefusedAt(2),
         [](const mosq_config &c) { EXPECT_EQ(c.broker_count, 0); }},
        {"a broker list with -h", "-t a\n-h one\n--broker b1\n", 1,
         "Error: --broker entries replace -h and -S: give one or the other.\n", RefusedAt(0),
         [](const mosq_config &) {}},
        {"fail-back without a list to come back in", "-t a\n--broker b1\n--failback-after 5\n", 1,
         "Error: --failback-after needs at least two --broker entries.\n", RefusedAt(0),
         [](const mosq_config &) {}},
        {"a fail-back delay out of range", "-t a\n--failback-after 0\n", 1,
         "Error: Invalid fail-back delay '0' (1 to 86400 seconds).\n", RefusedAt(2),
         [](const mosq_config &) {}},
    };
    return cases;
}

} // namespace cfgtest
