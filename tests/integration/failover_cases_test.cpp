// What a driver with a list of brokers tells its host stays true when the
// entries misbehave: a fail-back only to an entry that takes the session and
// keeps it, no reconnect storm against an entry that takes connections and
// drops them, each connection at the QoS its own broker granted, and a set
// that the host was told had failed never reaches a device afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "broker_list_fixture.hpp"
#include "name_resolution.hpp"
#include "senhub_peer.hpp"
#include "test_pki.hpp"
#include "vozUzozOra_Status.h"

namespace {

using namespace brokerlist;
using Behaviour = sntest::ScriptedListener::Behaviour;

const std::string kFirst = "127.0.0.1:1884";
const std::string kSecond = "127.0.0.1:1885";

// The calling thread's last set outcome, without its time.
std::string LastSetOutcome(const sntest::HostLibrary &lib) {
    const auto call = reinterpret_cast<int (*)(char *, int)>(lib.Symbol("vozUzozOra_LastSetResult"));
    char text[512] = "";
    if (call == nullptr || call(text, sizeof text) <= 0) {
        return "";
    }
    const std::string all = text;
    const auto at = all.find(R"("outcome":")");
    return at == std::string::npos ? all : all.substr(at + 11, all.find('"', at + 11) - at - 11);
}

// ---- the first entry misbehaves, the second is a working broker; fail-back is on ----

struct FirstEntry {
    const char *what;
    // Starts what answers on the first entry's port, given the CA of TLS
    // cases; the returned object keeps it running.
    std::function<std::shared_ptr<void>(sntest::TestPki &pki, const sntest::KeyPair &ca)> start;
    bool tls;          // both entries speak TLS, the driver has the CA
    std::string probe; // the start of the status's last probe result, once the probe ran
};
void PrintTo(const FirstEntry &entry, std::ostream *os) {
    *os << entry.what;
}

class FailBackTest : public BrokerList, public ::testing::WithParamInterface<FirstEntry> {
protected:
    sntest::TestPki pki{sntest::ScratchDir() + "/pki"};
};

// A TLS listener of a broker on 127.0.0.1 with a certificate for these names.
std::vector<std::string> TlsListener(sntest::TestPki &pki, const sntest::KeyPair &ca, int port,
                                     const std::vector<std::string> &names) {
    const sntest::KeyPair server = pki.MakeCert("server-" + std::to_string(port), ca, "broker", names);
    return {"listener " + std::to_string(port) + " 127.0.0.1", "cafile " + ca.cert, "certfile " + server.cert,
            "keyfile " + server.key, "allow_anonymous true"};
}

std::string EntryName(const ::testing::TestParamInfo<FirstEntry> &info) {
    static const char *const names[] = {"Silent", "RefusesLogin", "CertificateForAnotherHost"};
    return names[info.index];
}

// A broker of these options, started, kept alive by the returned pointer.
std::shared_ptr<void> StartedBroker(const sntest::BrokerOptions &options) {
    auto broker = std::make_shared<sntest::Broker>(options);
    broker->Start();
    return broker;
}

// The fail-back probe counts an entry as back only once it accepted a whole
// MQTT session: the driver stays where it works.
TEST_P(FailBackTest, TheDriverStaysUntilTheFirstEntryTakesASession) {
    const FirstEntry &c = GetParam();
    SCOPED_TRACE(c.what);
    const sntest::KeyPair ca = c.tls ? pki.MakeCa("ca") : sntest::KeyPair{};
    const std::shared_ptr<void> first = c.start(pki, ca);
    sntest::BrokerOptions secondOptions = OnPort(1885);
    if (c.tls) {
        secondOptions.defaultListener = false;
        secondOptions.lines = TlsListener(pki, ca, 1885, {"IP:127.0.0.1"});
    }
    sntest::Broker second(secondOptions);
    second.Start();
    Start("--broker " + kFirst + "\n--broker " + kSecond + "\n--failback-after 2\n" +
          (c.tls ? "--cafile " + ca.cert + "\n" : ""));
    ASSERT_TRUE(
        PrintedEventually(std::string(kModule) + "broker list: now on " + kSecond + " (entry 2 of 2)", 20s));
    // Until the first probe's result, or a move back to the first entry,
    // which a probe of TCP alone made two seconds into the session.
    sntest::Eventually(
        [&] {
            return Status().find(R"("last_probe":")") != std::string::npos ||
                   Count("accepts connections again") > 0;
        },
        20s);
    EXPECT_EQ(Count("accepts connections again"), 0);
    EXPECT_NE(Status().find(R"("last_probe":")" + c.probe), std::string::npos) << Status();
    EXPECT_EQ(Count("broker list: now on"), 1);
    EXPECT_NE(Status().find(R"("state":"connected")"), std::string::npos) << Status();
    EXPECT_NE(Status().find(R"("failback":{"period_s":2,)"), std::string::npos) << Status();
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FailBackTest,
    ::testing::Values(FirstEntry{"takes TCP connections and never answers",
                                 [](sntest::TestPki &, const sntest::KeyPair &) {
                                     return std::make_shared<sntest::ScriptedListener>(Behaviour::Silent,
                                                                                       "127.0.0.1", 1884);
                                 },
                                 false, "no answer within 10 s"},
                      FirstEntry{"refuses the driver's login",
                                 [](sntest::TestPki &, const sntest::KeyPair &) {
                                     sntest::BrokerOptions o = OnPort(1884);
                                     o.defaultListener = false;
                                     o.lines = {"listener 1884 127.0.0.1", "allow_anonymous false"};
                                     return StartedBroker(o);
                                 },
                                 false, "refused (Connection Refused: not authorised.)"},
                      FirstEntry{"shows a certificate made out to another host",
                                 [](sntest::TestPki &pki, const sntest::KeyPair &ca) {
                                     sntest::BrokerOptions o = OnPort(1884);
                                     o.defaultListener = false;
                                     o.lines = TlsListener(pki, ca, 1884, {"DNS:otherhost.example"});
                                     return StartedBroker(o);
                                 },
                                 true, "failed ("}),
    EntryName);

// An entry that takes a whole MQTT session and closes it at the first
// SUBSCRIBE: each fail-back to it ends at once, and each one doubles the
// probe period, so the driver does not flap.
TEST_F(BrokerList, AFailBackThatDoesNotHoldDoublesTheProbePeriod) {
    sntest::ScriptedListener first(Behaviour::CloseAtSubscribe, "127.0.0.1", 1884);
    sntest::Broker second(OnPort(1885));
    second.Start();
    Start("--broker " + kFirst + "\n--broker " + kSecond + "\n--failback-after 2\n");
    const std::string line = std::string(kModule) + "broker list: " + kFirst +
                             " did not keep the session after the fail-back; next probe after ";
    ASSERT_TRUE(PrintedEventually(line + "4 s on another entry\n", 20s));
    ASSERT_TRUE(PrintedEventually(line + "8 s on another entry\n", 20s));
    EXPECT_EQ(Count("accepts connections again"), 2);
    EXPECT_NE(Status().find(R"("failback":{"period_s":8,)"), std::string::npos) << Status();
}

// Two entries that take the connection and drop it at the SUBSCRIBE: such a
// session never counts as established, so the rounds of the list keep their
// back-off instead of thousands of connections a second.
TEST_F(BrokerList, SessionsDroppedAtOnceKeepTheBackOff) {
    sntest::ScriptedListener first(Behaviour::CloseAtSubscribe, "127.0.0.1", 1884);
    sntest::ScriptedListener second(Behaviour::CloseAtSubscribe, "127.0.0.1", 1885);
    Start("--broker " + kFirst + "\n--broker " + kSecond + "\n");
    ASSERT_TRUE(PrintedEventually("; next attempt in 4 s, with " + kFirst + " (entry 1 of 2)\n", 20s));
    // Three rounds of two: one connection per entry and round.
    EXPECT_EQ(first.Accepted(), 3);
    EXPECT_EQ(second.Accepted(), 3);
    EXPECT_EQ(Count("connection to " + kSecond + " lost ("), 3);
}

// A broker whose maximum QoS is 0 grants 0; the next one grants the QoS asked,
// and the driver's requests there go out at it.
TEST_F(BrokerList, EachConnectionPublishesAtTheQosItsBrokerGranted) {
    sntest::Broker first(OnPort(1884));
    first.AddLines({"max_qos 0"});
    first.Start();
    sntest::Broker second(OnPort(1885));
    second.Start();
    Start("--broker " + kFirst + "\n--broker " + kSecond + "\n-q 1\n");
    ASSERT_TRUE(ListeningOn(1884, "0000feedfeed0001"));
    EXPECT_EQ(Count("the broker granted QoS 0 where QoS 1 was asked: the driver publishes at QoS 0"), 1);
    first.Kill();
    ASSERT_TRUE(PrintedEventually("broker list: now on " + kSecond, 10s));
    sntest::MqttTap tap("/vormex/#", 1885, 1);
    ASSERT_TRUE(tap.Connect());
    ASSERT_TRUE(road::DriverListening(tap, "0000feedfeed0002"));
    const auto requests = tap.WaitOnTopic("/vormex/admin/0000feedfeed0002/agentcallbackreq", 1, 5s);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().qos, 1);
}

// ---- a set that the host was told had failed ----

// Where the driver goes once the frozen broker of a timed-out set is gone:
// on along its list, or back to the same address.
struct Move {
    const char *what;
    bool list;
};
void PrintTo(const Move &move, std::ostream *os) {
    *os << move.what;
}

class StaleCommandTest : public BrokerList, public ::testing::WithParamInterface<Move> {};

// The broker is frozen: the set's command sits unacknowledged and the host is
// told the set timed out. Once the driver is connected again, to the next
// entry or to the same address, that command never reaches the device: a
// later set reaches it, and is the only command it got.
TEST_P(StaleCommandTest, AFailedSetIsNeverCarriedOutLater) {
    const Move &c = GetParam();
    SCOPED_TRACE(c.what);
    auto before = std::make_unique<sntest::Broker>(OnPort(1884));
    before->Start();
    sntest::Broker next(OnPort(1885));
    if (c.list) {
        next.Start();
        Start("--broker " + kFirst + "\n--broker " + kSecond + "\n-q 1\n");
    } else {
        Start("-h 127.0.0.1\n-p 1884\n-q 1\n");
    }
    ASSERT_TRUE(ListeningOn(1884, "0000feedfeed0001"));
    senhub::HubOptions first = road::Hub("0a1b2c3d4e01");
    first.brokerPort = 1884;
    auto device = std::make_unique<senhub::DevicePeer>(first);
    ASSERT_TRUE(device->Connect());
    ASSERT_TRUE(device->JoinAndDescribe(10s));
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_SendInfoSpec, device->HubKey(), 10s).has_value());

    before->Freeze();
    EXPECT_EQ(host.Set(SN_SenHub_Set, device->HubKey(), "SenData", "Temperature", "21"), SN_ER_FAILED);
    EXPECT_EQ(LastSetOutcome(lib), "timed_out");

    // The same device, reachable where the driver goes next, before the
    // driver gets there: a command sent again on arrival would reach it.
    senhub::HubOptions again = first;
    std::unique_ptr<senhub::DevicePeer> moved;
    if (c.list) {
        again.brokerPort = 1885;
        moved = std::make_unique<senhub::DevicePeer>(again);
        ASSERT_TRUE(moved->Connect());
        before->Kill();
    } else {
        // The driver's next attempt comes a second after the loss.
        before->Kill();
        before = std::make_unique<sntest::Broker>(OnPort(1884));
        before->Start();
        moved = std::make_unique<senhub::DevicePeer>(again);
        ASSERT_TRUE(moved->Connect());
    }
    device.reset();
    ASSERT_TRUE(PrintedEventually(
        c.list ? "broker list: now on " + kSecond : "connection to " + kFirst + " restored", 20s));
    // Hubs stay registered across the move: a set reaches the device and is confirmed.
    EXPECT_EQ(host.Set(SN_SenHub_Set, moved->HubKey(), "SenData", "Temperature", "22"), SN_OK);
    EXPECT_EQ(LastSetOutcome(lib), "confirmed");
    std::string commands;
    for (const std::string &command : moved->Commands()) {
        commands += command + "\n";
    }
    const std::vector<senhub::CommandValue> got = moved->CommandValues();
    ASSERT_EQ(got.size(), 1u) << commands;
    EXPECT_EQ(got.front().text, "22");
}

INSTANTIATE_TEST_SUITE_P(Moves, StaleCommandTest,
                         ::testing::Values(Move{"on to the next entry of the list", true},
                                           Move{"back to the same broker, without a list", false}),
                         [](const ::testing::TestParamInfo<Move> &info) {
                             return info.param.list ? "NextEntry" : "SameBroker";
                         });

// A set whose connection ends while it waits ends with it, instead of
// waiting out its reply window for a reply that cannot come.
TEST_F(BrokerList, ASetWhoseConnectionIsLostEndsAtOnce) {
    sntest::Broker broker(OnPort(1884));
    broker.Start();
    Start("-h 127.0.0.1\n-p 1884\n");
    ASSERT_TRUE(ListeningOn(1884, "0000feedfeed0001"));
    senhub::HubOptions silent = road::Hub("0a1b2c3d4e03");
    silent.brokerPort = 1884;
    silent.reply = false;
    senhub::DevicePeer device(silent);
    ASSERT_TRUE(device.Connect());
    ASSERT_TRUE(device.JoinAndDescribe(10s));
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_SendInfoSpec, device.HubKey(), 10s).has_value());
    auto waiting = std::async(std::launch::async, [&] {
        const SN_CODE code = host.Set(SN_SenHub_Set, device.HubKey(), "SenData", "Temperature", "1");
        return std::make_pair(code, LastSetOutcome(lib));
    });
    ASSERT_TRUE(sntest::Eventually([&] { return !device.Commands().empty(); }, 5s));
    broker.Kill();
    // Well before the reply window (3 to 4 s) would have ended it.
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    const auto [code, outcome] = waiting.get();
    EXPECT_EQ(code, SN_ER_FAILED);
    EXPECT_EQ(outcome, "connection_lost");
    EXPECT_EQ(Count("MqttHal_Publish: connection lost while waiting for the reply\n"), 1);
    EXPECT_EQ(Count("pub timeout"), 0);
}

// ---- TLS entries connect by address ----

// A TLS entry whose name has two addresses: the first takes connections and
// drops them, the second is the broker. The driver tries both, and the
// certificate is checked against the entry's name.
TEST_F(BrokerList, ATlsEntryTriesEveryAddressOfItsName) {
    sntest::TestPki pki{sntest::ScratchDir() + "/pki"};
    const sntest::KeyPair ca = pki.MakeCa("ca");
    const sntest::KeyPair server = pki.MakeCert("server", ca, "brokers", {"DNS:brokers"});
    // Beside the plain listener on 127.0.0.1 that tells the test the broker is up.
    sntest::Broker broker;
    broker.AddLines(
        {"listener 8883 127.0.0.2", "cafile " + ca.cert, "certfile " + server.cert, "keyfile " + server.key});
    broker.Start();
    Slammer slammer("127.0.0.3", 8883);
    sntest::ResolverFiles files({{"/etc/hosts", sntest::HostsFile("127.0.0.3 brokers\n127.0.0.2 brokers\n")},
                                 {"/etc/nsswitch.conf", "hosts: files\n"}});
    Start("-h brokers\n-p 8883\n--cafile " + ca.cert + "\n");
    ASSERT_TRUE(
        sntest::Eventually([&] { return Status().find(R"("state":"connected")") != std::string::npos; }, 10s))
        << Status();
    EXPECT_EQ(slammer.Accepted(), 1);
}

} // namespace
