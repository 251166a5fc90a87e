// The test rig itself and the road of a hub through it: the device peer against
// a bare MQTT client, then a peer and the recording host around the real driver.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <json-c/json.h>
#include <memory>
#include <vector>

#include "broker.hpp"
#include "child_process.hpp"
#include "command_text.hpp"
#include "host_recorder.hpp"
#include "mqtt_tap.hpp"
#include "senhub_peer.hpp"
#include "test_env.hpp"
#include "test_pki.hpp"

using namespace std::chrono_literals;

namespace {

constexpr const char *kConfig = sntest::kDriverConfig;

const std::string kSim = SN_BINARY_DIR "/tools/senhub-sim";
const std::string kHost = SN_BINARY_DIR "/tools/snhost";

using sntest::kCapabilityRequest;

// A stand-in for the driver's side of the join: asks each announced gateway side for its capability.
class CapabilityAsker {
public:
    CapabilityAsker() {
        tap_.onMessage = [this](const sntest::TapMessage &m) {
            const std::string mark = "\"type\":\"IoTGW\",\"mac\":\"";
            const auto at = m.payload.find(mark);
            if (at != std::string::npos) {
                const auto mac = m.payload.substr(at + mark.size(), 12);
                tap_.Publish("/vormex/admin/0000" + mac + "/agentcallbackreq", kCapabilityRequest);
            }
        };
    }
    bool Connect() { return tap_.Connect(); }

private:
    sntest::MqttTap tap_{"/vormex/admin/+/agentinfoack"};
};

senhub::HubOptions Hub(const std::string &mac) {
    senhub::HubOptions o;
    o.mac = mac;
    o.hostName = "hub-" + mac.substr(10);
    return o;
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker.Start();
        ASSERT_TRUE(tap.Connect());
    }
    sntest::Broker broker;
    sntest::MqttTap tap{"/vormex/#"};
};

// What the peer publishes is what the device protocol and the agreed payload builders say, byte for byte.
TEST_F(PeerTest, JoinsWithExactMessages) {
    senhub::DevicePeer peer(Hub("0a1b2c3d4e01"));
    ASSERT_TRUE(peer.Connect());
    // Nobody asks for the capability: the join stops after the gateway announcement.
    EXPECT_FALSE(peer.JoinAndDescribe(300ms));
    CapabilityAsker driver;
    ASSERT_TRUE(driver.Connect());
    ASSERT_TRUE(peer.JoinAndDescribe());
    peer.SendData(24.25, 50);
    peer.SendHeartbeat();
    const auto spec = tap.WaitOnTopic("/vormex/admin/00170a1b2c3d4e01/agentactionreq", 1, 5s);
    const auto data = tap.WaitOnTopic("/vormex/admin/00170a1b2c3d4e01/deviceinfo", 1, 5s);
    const auto hb = tap.WaitOnTopic("/vormex/admin/00000a1b2c3d4e01/notify", 1, 5s);
    const auto gw = tap.WaitOnTopic("/vormex/admin/00000a1b2c3d4e01/agentinfoack", 2, 5s);
    const auto hub = tap.WaitOnTopic("/vormex/admin/00170a1b2c3d4e01/agentinfoack", 1, 5s);
    ASSERT_EQ(gw.size(), 2u);
    EXPECT_EQ(gw[1].payload,
              "{\"vexaCommData\":{\"type\":\"IoTGW\",\"mac\":\"0a1b2c3d4e01\",\"hostname\":\"hub-01\"}}");
    ASSERT_EQ(hub.size(), 1u);
    EXPECT_EQ(hub[0].payload,
              "{\"vexaCommData\":{\"type\":\"SenHub\",\"mac\":\"00170a1b2c3d4e01\",\"product\":\"SimHub\"}}");
    ASSERT_EQ(spec.size(), 1u);
    EXPECT_EQ(spec[0].payload,
              "{\"vexaCommData\":{\"agentID\":\"00170a1b2c3d4e01\",\"infoSpec\":"
              "{\"SenHub\":{\"Info\":{\"e\":[{\"n\":\"Name\",\"sv\":\"hub-01\",\"asm\":\"rw\"},"
              "{\"n\":\"sw\",\"sv\":\"1.0.2\",\"asm\":\"r\"}],\"bn\":\"Info\"},"
              "\"SenData\":{\"e\":[{\"n\":\"Temperature\",\"v\":23.5,\"asm\":\"r\"},"
              "{\"n\":\"Humidity\",\"v\":45,\"asm\":\"r\"}],\"bn\":\"SenData\"},"
              "\"Net\":{\"e\":[{\"n\":\"Health\",\"v\":100,\"asm\":\"r\"},{\"n\":\"Neighbor\",\"sv\":\"\","
              "\"asm\":\"r\"},"
              "{\"n\":\"sw\",\"sv\":\"1.0.2\",\"asm\":\"r\"}],\"bn\":\"Net\"},"
              "\"Action\":{\"e\":[{\"n\":\"AutoReport\",\"bv\":1,\"asm\":\"rw\"}],\"bn\":\"Action\"},\"ver\":"
              "1}}}}");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].payload, "{\"vexaCommData\":{\"agentID\":\"00170a1b2c3d4e01\",\"data\":"
                               "{\"SenHub\":{\"SenData\":{\"e\":[{\"n\":\"Temperature\",\"v\":24.25},"
                               "{\"n\":\"Humidity\",\"v\":50}],\"bn\":\"SenData\"},"
                               "\"Net\":{\"e\":[{\"n\":\"Health\",\"v\":100}],\"bn\":\"Net\"},\"ver\":1}}}}");
    ASSERT_EQ(hb.size(), 1u);
    EXPECT_EQ(hb[0].payload, "{\"hb\":{\"devID\":\"00000a1b2c3d4e01\"}}");
}

// Set commands are answered according to the options: status, no reply, delay; the reply echoes the session.
TEST_F(PeerTest, AnswersSetCommandsPerOptions) {
    struct Case {
        const char *label;
        int status;
        bool reply;
        int delayMs;
        std::string command;
        std::string expectedReply; // empty: no reply at all
    };
    const std::string sensorCmd =
        "{\"vexaCommData\":{\"sensorIDList\":{\"e\":[{\"v\":25,\"n\":\"SenHub/SenData/Temperature\"}]},"
        "\"handlerName\":\"SenHub\",\"commCmd\":525,\"sessionID\":\"0123456789ABCDEF01234567DEADBEEF\"}}";
    const std::string renameCmd =
        "{\"vexaCommData\":{\"commCmd\":113,\"catalogID\":4,\"handlerName\":\"general\","
        "\"sessionID\":\"0123456789ABCDEF0123456700000001\",\"devName\":\"kitchen\"}}";
    const auto reply = [](const std::string &session, const std::string &n, int status) {
        return "{\"vexaCommData\":{\"agentID\":\"00170a1b2c3d4e02\",\"sessionID\":\"" + session +
               "\",\"sensorInfoList\":{\"e\":[{\"n\":\"" + n + "\",\"StatusCode\":" + std::to_string(status) +
               "}]},\"commCmd\":526}}";
    };
    const Case cases[] = {
        {"sensor value, 200", 200, true, 0, sensorCmd,
         reply("0123456789ABCDEF01234567DEADBEEF", "SenHub/SenData/Temperature", 200)},
        {"rename, 500", 500, true, 0, renameCmd, reply("0123456789ABCDEF0123456700000001", "Name", 500)},
        {"no reply", 200, false, 0, sensorCmd, ""},
        {"delayed", 200, true, 700, renameCmd, reply("0123456789ABCDEF0123456700000001", "Name", 200)},
    };
    const std::string cmdTopic = "/vormex/admin/00170a1b2c3d4e02/agentcallbackreq";
    const std::string replyTopic = "/vormex/admin/00170a1b2c3d4e02/agentactionreq";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        auto options = Hub("0a1b2c3d4e02");
        options.replyStatus = c.status;
        options.reply = c.reply;
        options.replyDelayMs = c.delayMs;
        senhub::DevicePeer peer(options);
        ASSERT_TRUE(peer.Connect());
        tap.Clear();
        const auto sent = std::chrono::steady_clock::now();
        tap.Publish(cmdTopic, c.command);
        const auto replies = tap.WaitOnTopic(replyTopic, 1, c.expectedReply.empty() ? 1500ms : 5000ms);
        if (c.expectedReply.empty()) {
            EXPECT_TRUE(replies.empty());
        } else {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].payload, c.expectedReply);
            EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(c.delayMs));
        }
        ASSERT_EQ(peer.Commands().size(), 1u);
        EXPECT_EQ(peer.Commands()[0], c.command);
    }
}

// Crash leaves the will to the broker; a clean end does not.
TEST_F(PeerTest, CrashPublishesWillCleanEndDoesNot) {
    const std::string willTopic = "/vormex/admin/00000a1b2c3d4e03/willmessage";
    {
        senhub::DevicePeer peer(Hub("0a1b2c3d4e03"));
        ASSERT_TRUE(peer.Connect());
    }
    EXPECT_TRUE(tap.WaitOnTopic(willTopic, 1, 1000ms).empty());
    senhub::DevicePeer peer(Hub("0a1b2c3d4e03"));
    ASSERT_TRUE(peer.Connect());
    peer.Crash();
    const auto wills = tap.WaitOnTopic(willTopic, 1, 5s);
    ASSERT_EQ(wills.size(), 1u);
    EXPECT_EQ(wills[0].payload, "{\"vexaCommData\":{\"mac\":\"0a1b2c3d4e03\"}}");
    // The peer stays offline: no second will after the network thread's reconnect delay.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(tap.WaitOnTopic(willTopic, 2, 10ms).size(), 1u);
}

// The rig's own helpers: a peer's network thread ends with the peer (tests count threads around the
// driver), and a stdout capture sees what is printed and gives standard output back.
TEST_F(PeerTest, PeerThreadEndsAndStdoutCaptureRestores) {
    const int base = sntest::ThreadCount();
    {
        senhub::DevicePeer peer(Hub("0a1b2c3d4e04"));
        ASSERT_TRUE(peer.Connect());
        EXPECT_EQ(sntest::ThreadCount(), base + 1);
    }
    EXPECT_EQ(sntest::ThreadCount(), base);
    {
        sntest::StdoutCapture first;
        std::printf("first line\n");
        EXPECT_EQ(first.Text(), "first line\n");
    }
    sntest::StdoutCapture second;
    std::printf("second line\n");
    EXPECT_EQ(second.Text(), "second line\n");
}

// The simulator's hubs join, report changing data and heartbeats, answer with the configured status and
// leave their wills when terminated.
TEST_F(PeerTest, SimulatorRunsHubs) {
    CapabilityAsker driver;
    ASSERT_TRUE(driver.Connect());
    sntest::ChildProcess sim({kSim, "--hubs", "2", "--mac-base", "0a1b2c3d4e30", "--interval", "300",
                              "--hb-interval", "1", "--status", "500"});
    for (const std::string mac : {"0a1b2c3d4e30", "0a1b2c3d4e31"}) {
        SCOPED_TRACE(mac);
        const auto specs = tap.WaitOnTopic("/vormex/admin/0017" + mac + "/agentactionreq", 1, 10s);
        ASSERT_EQ(specs.size(), 1u) << sim.Stdout();
        EXPECT_NE(specs[0].payload.find("\"sv\":\"hub-" + mac.substr(8) + "\""), std::string::npos);
        const auto data = tap.WaitOnTopic("/vormex/admin/0017" + mac + "/deviceinfo", 3, 10s);
        ASSERT_EQ(data.size(), 3u);
        EXPECT_NE(data[0].payload, data[1].payload);
        EXPECT_GE(tap.WaitOnTopic("/vormex/admin/0000" + mac + "/notify", 2, 10s).size(), 2u);
    }
    tap.Publish("/vormex/admin/00170a1b2c3d4e31/agentcallbackreq",
                "{\"vexaCommData\":{\"commCmd\":113,\"catalogID\":4,\"handlerName\":\"general\","
                "\"sessionID\":\"ABCD\",\"devName\":\"shed\"}}");
    const auto replies = tap.WaitFor(
        [](const std::vector<sntest::TapMessage> &all) {
            for (const auto &m : all) {
                if (m.payload.find("\"sessionID\":\"ABCD\"") != std::string::npos &&
                    m.topic == "/vormex/admin/00170a1b2c3d4e31/agentactionreq") {
                    return m.payload.find("\"StatusCode\":500") != std::string::npos;
                }
            }
            return false;
        },
        5s);
    EXPECT_TRUE(replies);
    EXPECT_TRUE(sim.WaitForOutput("rename to \"shed\"", 5s));

    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(10s), 0);
    EXPECT_EQ(tap.WaitOnTopic("/vormex/admin/00000a1b2c3d4e30/willmessage", 1, 5s).size(), 1u);
    EXPECT_EQ(tap.WaitOnTopic("/vormex/admin/00000a1b2c3d4e31/willmessage", 1, 5s).size(), 1u);
}

// A flood publishes every message and reports the rate; the run then ends by itself.
TEST_F(PeerTest, SimulatorFloodReportsRate) {
    CapabilityAsker driver;
    ASSERT_TRUE(driver.Connect());
    sntest::ChildProcess sim({kSim, "--hubs", "2", "--mac-base", "0a1b2c3d4e40", "--flood", "2000"});
    ASSERT_EQ(sim.Wait(60s), 0) << sim.Stdout() << sim.Stderr();
    const std::string out = sim.Stdout();
    EXPECT_NE(out.find("flood: total 4000 messages in "), std::string::npos) << out;
    EXPECT_EQ(sntest::CountOf(out, " msg/s)"), 3);
    EXPECT_FALSE(tap.WaitOnTopic("/vormex/admin/00170a1b2c3d4e41/deviceinfo", 1, 5s).empty());
}

// The road of a hub from the device peer through the broker and the built driver to the host.
TEST(ToolsRoad, HubReachesHost) {
    sntest::WriteSubscriberConfig(kConfig);
    sntest::Broker broker;
    broker.Start();
    sntest::HostLibrary lib;
    sntest::HostRecorder host(lib);
    host.Start();
    std::string infId;
    ASSERT_EQ(host.Capability(&infId), SN_OK);
    EXPECT_EQ(infId, "00000a1b2c3d4e5f");

    auto options = Hub("0a1b2c3d4e10");
    senhub::DevicePeer peer(options);
    ASSERT_TRUE(peer.Connect());
    ASSERT_TRUE(peer.WaitForDriver());
    ASSERT_TRUE(peer.JoinAndDescribe(10s));
    const auto reg = host.WaitForEvent(SN_SenHub_Register, peer.HubKey(), 10s);
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(reg->size, 168);
    EXPECT_EQ(reg->userData, &host);
    EXPECT_TRUE(reg->trailingArgsNull);
    EXPECT_EQ(reg->hostName, "hub-10");
    EXPECT_EQ(reg->product, "SimHub");
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_SendInfoSpec, peer.HubKey(), 10s).has_value());
    ASSERT_TRUE(host.WaitForEvent(SN_Inf_UpdateInterface_Data, infId, 10s).has_value());

    peer.SendData(30.5, 61);
    const auto data = host.WaitForEvent(SN_SenHub_AutoReportData, peer.HubKey(), 10s);
    ASSERT_TRUE(data.has_value());
    bool sawTemperature = false;
    for (const auto &item : data->items) {
        sawTemperature |= item.type == "SenData" && item.data.find("30.5") != std::string::npos;
    }
    EXPECT_TRUE(sawTemperature);

    std::string reply;
    EXPECT_EQ(host.Set(SN_SenHub_Set, peer.HubKey(), "Info", "Name", "porch", &reply), SN_OK);
    EXPECT_EQ(reply, "{\"n\":\"Name\",\"sv\":\"porch\"}");
    ASSERT_EQ(peer.Commands().size(), 1u);
    EXPECT_NE(peer.Commands()[0].find("\"devName\":\"porch\""), std::string::npos);

    peer.Crash();
    const auto gone = host.WaitForEvent(SN_SenHub_Disconnect, peer.HubKey(), 10s);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->typeCount, 0);
    EXPECT_TRUE(gone->itemArrayNull);
    lib.Uninitialize(nullptr);
}

// A simulator that can never connect tells why with its first failed attempt, before its --seconds are up,
// and ends when they are: while trying, too. Each case runs for one second against TLS listeners whose
// certificates it refuses, or that it talks to wrongly.
TEST(ToolsSecure, SimulatorNamesTheFailureAtOnceAndEndsOnTime) {
    sntest::TestPki pki(sntest::ScratchDir() + "/pki");
    const sntest::KeyPair ca = pki.MakeCa("ca");
    const sntest::KeyPair otherCa = pki.MakeCa("otherca");
    const sntest::KeyPair server = pki.MakeCert("server", ca, "localhost", {"DNS:localhost", "IP:127.0.0.1"});
    const sntest::KeyPair elsewhere = pki.MakeCert("elsewhere", ca, "elsewhere.test", {"DNS:elsewhere.test"});
    sntest::BrokerOptions options;
    options.port = 8883;
    options.defaultListener = false;
    options.lines = {"allow_anonymous true",    "listener 8883 127.0.0.1",    "cafile " + ca.cert,
                     "certfile " + server.cert, "keyfile " + server.key,      "listener 8884 127.0.0.1",
                     "cafile " + ca.cert,       "certfile " + elsewhere.cert, "keyfile " + elsewhere.key};
    sntest::Broker broker(options);
    broker.Start();

    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string says;
    };
    const std::string unverified = "broker 127.0.0.1:8883: connection failed (OpenSSL Error[0]: "
                                   "error:0A000086:SSL routines::certificate "
                                   "verify failed), still trying";
    const std::vector<Case> cases = {
        {"broker of another CA", {"--port", "8883", "--cafile", otherCa.cert}, unverified},
        {"certificate for another host",
         {"--port", "8884", "--cafile", ca.cert},
         "broker 127.0.0.1:8884: connection failed (OpenSSL Error[0]: error:0A000086:SSL "
         "routines::certificate "
         "verify failed), still trying"},
        {"plain MQTT to the TLS port",
         {"--port", "8883"},
         "broker 127.0.0.1:8883 not reachable yet (The connection was lost.), still trying"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {kSim, "--seconds", "1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        sntest::ChildProcess sim(argv);
        // Timed from the simulator's first line, so that a sanitizer build's slow start on a busy
        // machine does not count. A wait of a whole connect step (5 s) would end the run that much late
        // and say nothing first.
        ASSERT_TRUE(sim.WaitForOutput("senhub-sim: 1 hub(s) from", 20s)) << sim.Stdout();
        const auto started = std::chrono::steady_clock::now();
        const auto status = sim.Wait(20s);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(status.has_value()) << sim.Stdout();
        EXPECT_EQ(*status, 0) << sim.Stdout() << sim.Stderr();
        EXPECT_LT(took, 4s) << "--seconds 1 overran\n" << sim.Stdout();
        const std::string out = sim.Stdout();
        const auto said = out.find("hub 00170a1b2c3d4e01: " + c.says + "\n");
        const auto leaving = out.find("senhub-sim: 1 s passed, leaving\n");
        ASSERT_NE(said, std::string::npos) << out;
        ASSERT_NE(leaving, std::string::npos) << out;
        EXPECT_LT(said, leaving) << out;
        EXPECT_EQ(sntest::CountOf(out, "still trying"), 1) << out; // told once, not once per short wait
        EXPECT_EQ(out.find("connected to"), std::string::npos) << out;
        EXPECT_NE(out.find("senhub-sim: leaving cleanly\n"), std::string::npos) << out;
    }
}

} // namespace

namespace {

// The JSON objects snhost printed, one per line; a line that is not a JSON object fails the test.
std::vector<std::string> JsonLines(const std::string &out, const std::string &must) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start)) {
        const std::string line = out.substr(start, nl - start);
        if (line.empty() || line[0] != '{') {
            continue; // the driver's own diagnostics share standard output
        }
        json_object *doc = json_tokener_parse(line.c_str());
        EXPECT_TRUE(doc != nullptr && json_object_is_type(doc, json_type_object)) << line;
        json_object_put(doc);
        if (line.find(must) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

class HostToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        sntest::WriteSubscriberConfig(kConfig);
        broker.Start();
    }
    sntest::Broker broker;
};

// snhost with --json against the built driver and senhub-sim: every event kind, a confirmed rename, reads
// of a hub and of LAN0, the disconnect of terminated hubs, and a clean quit (under ASan: no leak, no
// invalid access in the whole session).
TEST_F(HostToolTest, JsonSessionWithSimulatedHubs) {
    sntest::ChildProcess host({kHost, "--json", "--seconds", "60"});
    ASSERT_TRUE(host.WaitForOutput("\"command\":\"cap\",\"result\":\"SN_OK\"", 10s)) << host.Stdout();
    sntest::ChildProcess sim({kSim, "--hubs", "2", "--mac-base", "0a1b2c3d4e50", "--interval", "300"});
    ASSERT_TRUE(host.WaitForOutput("\"event\":\"SN_SenHub_SendInfoSpec\"", 15s, 2)) << host.Stdout();
    ASSERT_TRUE(host.WaitForOutput("\"event\":\"SN_SenHub_AutoReportData\"", 10s, 2));

    host.Write("set 00170a1b2c3d4e51 Info Name porch\nget 00170a1b2c3d4e51 Info Name\nget LAN0 Info Health\n"
               "set LAN0 Info reset 0\nget 00170a1b2c3d4e99 Info Name\nfrobnicate\n");
    ASSERT_TRUE(host.WaitForOutput("\"command\":\"frobnicate\"", 15s)) << host.Stdout();
    EXPECT_TRUE(sim.WaitForOutput("rename to \"porch\"", 5s));
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(10s), 0);
    ASSERT_TRUE(host.WaitForOutput("\"event\":\"SN_SenHub_Disconnect\"", 10s, 2)) << host.Stdout();
    host.Write("hubs\nquit\n");
    ASSERT_EQ(host.Wait(15s), 0) << host.Stderr();
    EXPECT_EQ(host.Stderr(), "");

    const std::string out = host.Stdout();
    const auto registers = JsonLines(out, "\"event\":\"SN_SenHub_Register\"");
    ASSERT_EQ(registers.size(), 2u);
    EXPECT_NE(registers[0].find("\"size\":168"), std::string::npos);
    EXPECT_NE(registers[0].find("\"product\":\"SimHub\""), std::string::npos);
    EXPECT_FALSE(JsonLines(out, "\"event\":\"SN_Inf_UpdateInterface_Data\"").empty());
    const auto sets = JsonLines(out, "\"command\":\"set\"");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_NE(sets[0].find("\"result\":\"SN_OK\",\"code\":0,\"reply\":\"{\\\"n\\\":\\\"Name\\\",\\\"sv\\\":"
                           "\\\"porch\\\"}\""),
              std::string::npos)
        << sets[0];
    EXPECT_NE(sets[1].find("\"result\":\"SN_OK\""), std::string::npos) << sets[1];
    const auto gets = JsonLines(out, "\"command\":\"get\"");
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_NE(gets[0].find("porch"), std::string::npos) << gets[0];
    EXPECT_NE(gets[1].find("\\\"v\\\":100"), std::string::npos) << gets[1];
    // A hub nobody knows: the driver answers SN_OK and leaves the reply empty.
    EXPECT_NE(gets[2].find("\"reply\":\"\""), std::string::npos) << gets[2];
    const auto hubs = JsonLines(out, "\"command\":\"hubs\"");
    ASSERT_EQ(hubs.size(), 1u);
    EXPECT_EQ(sntest::CountOf(hubs[0], "\"connected\":false"), 2) << hubs[0];
    EXPECT_NE(hubs[0].find("\"hostName\":\"porch\""), std::string::npos) << hubs[0];
    EXPECT_EQ(JsonLines(out, "\"stopped\":true").size(), 1u);
}

// --watch draws the table in place and follows a hub from connected to disconnected; --seconds ends it.
TEST_F(HostToolTest, WatchTableFollowsHub) {
    sntest::ChildProcess host({kHost, "--watch", "--seconds", "30"});
    senhub::DevicePeer peer(Hub("0a1b2c3d4e60"));
    ASSERT_TRUE(peer.Connect());
    ASSERT_TRUE(peer.WaitForDriver());
    ASSERT_TRUE(peer.JoinAndDescribe(10s));
    peer.SendData(19.5, 33);
    ASSERT_TRUE(host.WaitForOutput("Temperature=19.5 Humidity=33", 10s)) << host.Stdout();
    const std::string before = host.Stdout();
    EXPECT_NE(before.find("\033[H\033[2J"), std::string::npos);
    EXPECT_NE(before.find("00170a1b2c3d4e60   hub-60"), std::string::npos) << before;
    peer.Crash();
    ASSERT_TRUE(host.WaitForOutput("disconnected", 10s)) << host.Stdout();
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(15s), 0);
}

} // namespace

namespace {

void Shell(const std::string &command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The secure set-up of the deployment guide, tried with the project's own tools: a TLS listener whose
// certificate (for 127.0.0.1 and localhost) a test CA signed, a password file, the guide's per-device ACL,
// the driver with the CA and its own credentials, and senhub-sim with the CA and its hub's credentials. A hub
// whose credentials are wrong or missing, that does not trust the broker, or that speaks plain MQTT to the
// TLS port never reaches the host, and the simulator says why (the broker's refusal, the TLS library's
// reason, the closed connection).
TEST(ToolsSecure, SimulatorJoinsOnlyWithCaAndCredentials) {
    const std::string dir = sntest::ScratchDir() + "/secure";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    Shell(
        "mkdir -p '" + dir + "' && cd '" + dir + "' && openssl req -x509 " + ec +
        " -keyout ca.key -out ca.crt -subj /CN=TestCA 2>/dev/null && openssl req -x509 " + ec +
        " -keyout otherca.key -out otherca.crt -subj /CN=OtherCA 2>/dev/null && openssl req " + ec +
        " -keyout server.key -out server.csr -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null && openssl x509 -req -in server.csr"
        " -CA ca.crt -CAkey ca.key -CAcreateserial -copy_extensions copy -out server.crt -days 2 2>/dev/null"
        " && mosquitto_passwd -b -c passwd gateway-driver driver-secret"
        " && mosquitto_passwd -b passwd 0a1b2c3d4e60 hub-secret");
    sntest::WriteFile(dir + "/acl", "user gateway-driver\n"
                                    "topic read /vormex/admin/+/+\n"
                                    "topic write /vormex/admin/+/agentcallbackreq\n"
                                    "pattern write /vormex/admin/0000%u/+\n"
                                    "pattern write /vormex/admin/0017%u/+\n"
                                    "pattern read /vormex/admin/0000%u/agentcallbackreq\n"
                                    "pattern read /vormex/admin/0017%u/agentcallbackreq\n");
    sntest::BrokerOptions options;
    options.port = 8883;
    options.defaultListener = false;
    options.lines = {"listener 8883 127.0.0.1",         "cafile " + dir + "/ca.crt",
                     "certfile " + dir + "/server.crt", "keyfile " + dir + "/server.key",
                     "allow_anonymous false",           "password_file " + dir + "/passwd",
                     "acl_file " + dir + "/acl"};
    sntest::Broker broker(options);
    broker.Start();
    sntest::WriteSubscriberConfig("-h 127.0.0.1\n-p 8883\n--cafile " + dir +
                                  "/ca.crt\n-u gateway-driver\n-P driver-secret\n" +
                                  std::string(std::strchr(kConfig, '\n') + 1)); // kConfig's topics
    sntest::HostLibrary lib;
    sntest::HostRecorder host(lib);
    host.Start();
    ASSERT_EQ(host.Capability(), SN_OK);

    const std::string ca = dir + "/ca.crt";
    struct Case {
        const char *what;
        std::string mac;
        std::vector<std::string> args;
        std::string says;
    };
    const std::string refused = "refused the connection (Connection Refused: not authorised.)";
    const std::vector<Case> turnedAway = {
        {"wrong password", "0a1b2c3d4e61", {"--cafile", ca, "-u", "0a1b2c3d4e60", "-P", "wrong"}, refused},
        {"no credentials", "0a1b2c3d4e62", {"--cafile", ca}, refused},
        {"broker of another CA",
         "0a1b2c3d4e63",
         {"--cafile", dir + "/otherca.crt", "-u", "0a1b2c3d4e60", "-P", "hub-secret"},
         "connection failed (OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed)"},
        {"plain MQTT to the TLS port",
         "0a1b2c3d4e64",
         {"-u", "0a1b2c3d4e60", "-P", "hub-secret"},
         "not reachable yet (The connection was lost.)"},
    };
    const auto sim = [](const std::string &mac, std::vector<std::string> args) {
        std::vector<std::string> argv = {kSim, "--mac-base", mac, "--port", "8883", "--interval", "300"};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<sntest::ChildProcess>(argv);
    };
    std::vector<std::unique_ptr<sntest::ChildProcess>> strangers;
    for (const auto &c : turnedAway) {
        strangers.push_back(sim(c.mac, c.args));
    }
    auto good = sim("0a1b2c3d4e60", {"--cafile", ca, "-u", "0a1b2c3d4e60", "-P", "hub-secret"});
    EXPECT_TRUE(host.WaitForEvent(SN_SenHub_Register, "00170a1b2c3d4e60", 20s).has_value()) << good->Stdout();
    EXPECT_TRUE(host.WaitForEvent(SN_SenHub_AutoReportData, "00170a1b2c3d4e60", 10s).has_value());

    for (std::size_t i = 0; i < turnedAway.size(); ++i) {
        SCOPED_TRACE(turnedAway[i].what);
        EXPECT_TRUE(strangers[i]->WaitForOutput(turnedAway[i].says, 15s)) << strangers[i]->Stdout();
        EXPECT_EQ(strangers[i]->Stdout().find("connected to"), std::string::npos);
        for (const auto &event : host.Events()) {
            EXPECT_NE(event.uid, "0017" + turnedAway[i].mac);
        }
    }
    lib.Uninitialize(nullptr);
}

} // namespace
