// Loading the client configuration from the real configuration file (the
// test runs with a private directory mounted over the real one): how lines
// are read, the cross-checks, and the defaults after a load.
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "config_file_cases.hpp"
#include "config_test_util.hpp"
#include "mqtt_client_shared.h"
#include "test_env.hpp"

namespace {

using cfgtest::Load;
using cfgtest::Record;
using cfgtest::Text;
using cfgtest::Topics;
using Strings = std::vector<std::string>;

const std::string kSubPath = "/usr/lib/Kestrovia/iotgw/mqtt_sub.conf";
const std::string kPubPath = "/usr/lib/Kestrovia/iotgw/mqtt_pub.conf";

class ConfigLoad : public testing::Test {
protected:
    void SetUp() override {
        // The loader reads the fixed path; the harness must have mounted a private directory there.
        ASSERT_EQ(sntest::ConfigDir(), "/usr/lib/Kestrovia/iotgw");
        std::remove(kSubPath.c_str());
        std::remove(kPubPath.c_str());
    }
};

TEST_F(ConfigLoad, LinesOfTheFile) {
    for (const auto &c : cfgtest::FileCases()) {
        SCOPED_TRACE(c.name);
        // A file the load refuses is refused by the check of a file before it is deployed too.
        if (c.rc != 0) {
            EXPECT_FALSE(c.checked.ok);
        }
        sntest::WriteSubscriberConfig(c.file);
        Record rec;
        const auto r = Load(rec.cfg, CLIENT_SUB);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "Load MQTT Sub config: " + kSubPath + "\n");
        c.check(rec.cfg);
    }
}

TEST_F(ConfigLoad, ALongLineArrivesInPiecesOf1023Characters) {
    // 2000 characters: the first 1023 form one line, the rest another.
    const std::string first = "-t " + std::string(1020, 'a');
    const std::string second = "-t " + std::string(974, 'b');
    ASSERT_EQ(first.size() + second.size(), 2000u);
    // A piece that begins with "#" is a comment, as if it were a line of its own.
    const std::string third = "-t " + std::string(1020, 'c');
    const std::string fourth = "#-t never";
    sntest::WriteSubscriberConfig(first + second + "\n" + third + fourth + "\n");
    Record rec;
    const auto r = Load(rec.cfg, CLIENT_SUB);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Topics(rec.cfg),
              (Strings{std::string(1020, 'a'), std::string(974, 'b'), std::string(1020, 'c')}));
}

TEST_F(ConfigLoad, ArgumentsComeAfterTheFile) {
    sntest::WriteSubscriberConfig("-p 1884\n-t a\n-i fromfile\n");
    {
        Record rec;
        const auto r = Load(rec.cfg, CLIENT_SUB, {"-p", "1885", "-t", "b"});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(rec.cfg.port, 1885);
        EXPECT_EQ(Topics(rec.cfg), (Strings{"a", "b"}));
    }
    {
        Record rec;
        const auto r = Load(rec.cfg, CLIENT_SUB, {"-I", "pre"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, "Error: -i and -I argument cannot be used together.\n\n");
    }
    {
        // A failing argument stops the load before the cross-checks and the default host.
        Record rec;
        const auto r = Load(rec.cfg, CLIENT_SUB, {"-c", "-q", "7"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, "Error: Invalid QoS given: 7\n");
        EXPECT_EQ(rec.cfg.host, nullptr);
    }
}

TEST_F(ConfigLoad, DefaultsAfterALoad) {
    sntest::WriteSubscriberConfig("-t /vormex/admin/+/notify\n");
    Record rec;
    // Whatever the record held before is replaced by the defaults.
    rec.cfg.port = 1;
    rec.cfg.quiet = true;
    const auto r = Load(rec.cfg, CLIENT_SUB);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(Text(rec.cfg.host), "localhost");
    EXPECT_EQ(rec.cfg.port, 1883);
    EXPECT_EQ(rec.cfg.keepalive, 60);
    EXPECT_EQ(rec.cfg.max_inflight, 20u);
    EXPECT_EQ(rec.cfg.protocol_version, 3);
    EXPECT_TRUE(rec.cfg.clean_session);
    EXPECT_TRUE(rec.cfg.eol);
    EXPECT_FALSE(rec.cfg.quiet);
    EXPECT_FALSE(rec.cfg.retain);
    EXPECT_EQ(rec.cfg.qos, 0);
    EXPECT_EQ(rec.cfg.id, nullptr);
    EXPECT_EQ(Topics(rec.cfg), Strings{"/vormex/admin/+/notify"});
}

TEST_F(ConfigLoad, AMissingFileLeavesTheSubscriberWithoutTopics) {
    Record rec;
    const auto r = Load(rec.cfg, CLIENT_SUB);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "Error: You must specify a topic to subscribe to.\n");
    EXPECT_EQ(r.out, "Load MQTT Sub config: " + kSubPath + "\n");
    EXPECT_EQ(rec.cfg.host, nullptr);

    // The arguments alone may be enough.
    Record withTopic;
    EXPECT_EQ(Load(withTopic.cfg, CLIENT_SUB, {"-t", "x"}).rc, 0);
}

TEST_F(ConfigLoad, APublisherReadsItsOwnFile) {
    sntest::WriteSubscriberConfig("-t from/sub\n");
    sntest::WriteFile(kPubPath, "-t from/pub\n-r\n-c\n");
    Record rec;
    const auto r = Load(rec.cfg, CLIENT_PUB);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "Error: Unknown option '-c'.\n");
    EXPECT_EQ(r.out, "Load MQTT Sub config: " + kPubPath + "\n"); // the same text for both kinds
    EXPECT_EQ(Text(rec.cfg.topic), "from/pub");
    EXPECT_TRUE(rec.cfg.retain);

    // Without a file a publisher needs nothing: no topic, no message.
    std::remove(kPubPath.c_str());
    Record empty;
    const auto e = Load(empty.cfg, CLIENT_PUB);
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(Text(empty.cfg.host), "localhost");
    EXPECT_EQ(empty.cfg.topic, nullptr);
}

struct CrossCase {
    Strings args;
    int kind;
    int rc;
    std::string err;      // without --quiet
    std::string errQuiet; // with --quiet
};

TEST_F(ConfigLoad, CrossChecksInOrder) {
    const std::string payload = "Error: Will payload given, but no will topic given.\n";
    const std::string retain = "Error: Will retain given, but no will topic given.\n";
    const std::string password = "Warning: Not using password since username not set.\n";
    const std::string certKey = "Error: Both certfile and keyfile must be provided if one of them is.\n";
    const std::string pskCa = "Error: Only one of --psk or --cafile/--capath may be used at once.\n";
    const std::string pskId = "Error: --psk-identity required if --psk used.\n";
    const std::string clientId = "Error: You must provide a client id if you are using the -c option.\n";
    const std::string topic = "Error: You must specify a topic to subscribe to.\n";
    const int kSub = CLIENT_SUB;
    const int kPub = CLIENT_PUB;
    const CrossCase cases[] = {
        {{"-t", "a", "--will-payload", "p"}, kSub, 1, payload, payload},
        // Only the first of the two will messages.
        {{"-t", "a", "--will-payload", "p", "--will-retain"}, kSub, 1, payload, payload},
        {{"-t", "a", "--will-retain"}, kSub, 1, retain, retain},
        {{"-t", "a", "--will-retain", "-P", "pw"}, kSub, 1, retain, retain},
        {{"-t", "a", "--will-retain", "--will-payload", "p", "--will-topic", "w"}, kSub, 0, "", ""},
        // The password warning lets the load go on.
        {{"-t", "a", "-P", "pw"}, kSub, 0, password, ""},
        {{"-t", "a", "-P", "pw", "-u", "user"}, kSub, 0, "", ""},
        {{"-t", "a", "-P", "pw", "--cert", "c"}, kSub, 1, password + certKey, certKey},
        {{"-t", "a", "--key", "k"}, kSub, 1, certKey, certKey},
        {{"-t", "a", "--key", "k", "--cert", "c"}, kSub, 0, "", ""},
        {{"-t", "a", "--psk", "00", "--cafile", "f", "--cert", "c"}, kSub, 1, certKey, certKey},
        {{"-t", "a", "--psk", "00", "--cafile", "f", "--psk-identity", "i"}, kSub, 1, pskCa, ""},
        {{"-t", "a", "--psk", "00", "--capath", "d"}, kSub, 1, pskCa, ""},
        {{"--psk", "00"}, kSub, 1, pskId, ""},
        {{"-t", "a", "--psk", "00", "--psk-identity", "i"}, kSub, 0, "", ""},
        // -c needs -i; a prefix is not enough.
        {{"-c"}, kSub, 1, clientId, ""},
        {{"-t", "a", "-c", "-I", "pre"}, kSub, 1, clientId, ""},
        {{"-t", "a", "-c", "-i", "id"}, kSub, 0, "", ""},
        {{}, kSub, 1, topic, ""},
        {{"-i", "id"}, kSub, 1, topic, ""},
        // Checks 7 and 8 are the subscriber's; the others hold for a publisher too.
        {{}, kPub, 0, "", ""},
        {{"-P", "pw"}, kPub, 0, password, ""},
        {{"--will-retain"}, kPub, 1, retain, retain},
        {{"--psk", "00"}, kPub, 1, pskId, ""},
    };
    for (const auto &c : cases) {
        for (const bool quiet : {false, true}) {
            std::string trace = "kind " + std::to_string(c.kind) + (quiet ? " quiet:" : ":");
            for (const auto &a : c.args) {
                trace += " " + a;
            }
            SCOPED_TRACE(trace);
            Strings args = c.args;
            if (quiet) {
                args.insert(args.begin(), "--quiet");
            }
            Record rec;
            const auto r = Load(rec.cfg, c.kind, args);
            EXPECT_EQ(r.rc, c.rc);
            EXPECT_EQ(r.err, quiet ? c.errQuiet : c.err);
            EXPECT_EQ(rec.cfg.host == nullptr, c.rc != 0);
        }
    }
}

TEST_F(ConfigLoad, TheSampleConfigurationSubscribesToTheDeviceTopics) {
    const std::string sample = sntest::ReadFile(std::string(SN_SOURCE_DIR) + "/config/mqtt_sub.conf");
    ASSERT_FALSE(sample.empty());
    sntest::WriteSubscriberConfig(sample);
    Record rec;
    const auto r = Load(rec.cfg, CLIENT_SUB);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Text(rec.cfg.host), "localhost");
    EXPECT_EQ(rec.cfg.port, 1883);
    for (const char *kind : {"notify", "agentinfoack", "agentactionreq", "deviceinfo", "willmessage"}) {
        SCOPED_TRACE(kind);
        const std::string topic = std::string("/vormex/admin/0017000c29a1b2c3/") + kind;
        bool covered = false;
        for (const auto &filter : Topics(rec.cfg)) {
            bool matches = false;
            ASSERT_EQ(mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &matches), MOSQ_ERR_SUCCESS);
            covered = covered || matches;
        }
        EXPECT_TRUE(covered);
    }
}

} // namespace
