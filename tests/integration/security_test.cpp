// The driver's broker connection under attack and in a hardened set-up, each
// against a real mosquitto: a broker the driver must not trust, client
// certificates and pre-shared keys, secrets that must never be printed, the
// sample broker set-up of config/hardened/ with per-device credentials, and
// devices that try to steer the driver's publications with crafted IDs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mqtt_tap.hpp"
#include "session_helpers.hpp"
#include "test_pki.hpp"

namespace {

using namespace sessiontest;

const std::string kSnHost = SN_BINARY_DIR "/tools/snhost";
constexpr int kSecurePort = 8883;

const std::string kTopics = sntest::kDriverTopics;

// The certificates every test of this program uses, made once.
struct Certificates {
    sntest::TestPki pki{sntest::ScratchDir() + "/pki"};
    sntest::KeyPair ca = pki.MakeCa("ca");
    sntest::KeyPair otherCa = pki.MakeCa("other-ca");
    // The broker's certificate for the names the driver connects by.
    sntest::KeyPair server = pki.MakeCert("server", ca, "localhost", {"DNS:localhost", "IP:127.0.0.1"});
    // The same names, signed by a CA the driver does not trust.
    sntest::KeyPair serverOfOtherCa =
        pki.MakeCert("server-other-ca", otherCa, "localhost", {"DNS:localhost", "IP:127.0.0.1"});
    // Signed by the right CA, for another host.
    sntest::KeyPair serverOfOtherName =
        pki.MakeCert("server-other-name", ca, "broker.invalid", {"DNS:broker.invalid"});
    sntest::KeyPair client = pki.MakeCert("client", ca, "gateway-driver");
    sntest::KeyPair clientOfOtherCa = pki.MakeCert("client-other-ca", otherCa, "gateway-driver");
};

const Certificates &Certs() {
    static const Certificates certs;
    return certs;
}

// The broker's TLS listener on loopback with a server certificate; further lines follow it.
std::vector<std::string> TlsListener(const sntest::KeyPair &server, std::vector<std::string> more = {}) {
    std::vector<std::string> lines = {"listener " + std::to_string(kSecurePort) + " 127.0.0.1",
                                      "cafile " + Certs().ca.cert, "certfile " + server.cert,
                                      "keyfile " + server.key};
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// A connection case: the broker's secure listener, the driver's options for it, and whether the
// driver gets through.
struct ConnectCase {
    const char *what;
    std::vector<std::string> listener; // mosquitto.conf lines of the secure listener
    std::string driverHost;            // -h
    std::string driverOptions;         // TLS lines of mqtt_sub.conf
    // Empty: the driver connects and a hub joins. Otherwise the reason its failure line names (one of
    // several, separated by '|'); the driver never gets a session and a hub's announcement never
    // reaches the host.
    std::string refusedFor;
};

// Whether the failure line names one of the reasons, which are separated by '|'.
bool NamesOneOf(const std::string &line, const std::string &failed, const std::string &reasons) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t bar = reasons.find('|', from);
        const std::string reason =
            reasons.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
        if (line.find(failed + reason + "); next attempt in ") != std::string::npos) {
            return true;
        }
        if (bar == std::string::npos) {
            return false;
        }
        from = bar + 1;
    }
}

// Runs each case with its own broker (a plain anonymous listener on 1883 for the devices, the secure
// one on 8883 for the driver) and snhost, which runs the built driver in a child process and shows
// both its output streams.
void RunConnectCases(const std::vector<ConnectCase> &cases) {
    int mac = 0x10;
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.what);
        sntest::Broker broker({1883, true, c.listener});
        broker.Start();
        sntest::WriteSubscriberConfig("-h " + c.driverHost + "\n-p " + std::to_string(kSecurePort) + "\n" +
                                      c.driverOptions + kTopics);
        sntest::ChildProcess host({kSnHost, "--seconds", "60"});
        senhub::DevicePeer peer(Hub("0a1b2c3d4e" + std::to_string(mac++)));
        ASSERT_TRUE(peer.Connect());
        const std::string failed = "[MqttHal][MqttHal_Thread] connection to " + c.driverHost + ":" +
                                   std::to_string(kSecurePort) + " failed (";
        if (c.refusedFor.empty()) {
            EXPECT_TRUE(Join(peer, 15s)) << host.Stdout() << host.Stderr();
            EXPECT_TRUE(host.WaitForOutput("SN_SenHub_Register (2000) hub " + peer.HubKey(), 10s))
                << host.Stdout();
            EXPECT_EQ(Occurrences(host.Stdout(), failed), 0) << host.Stdout();
        } else {
            // The hub announces itself for 3 s, while the driver makes its first two attempts: nobody
            // asks for its capability.
            EXPECT_FALSE(peer.JoinAndDescribe(3s));
            ASSERT_TRUE(host.WaitForOutput(failed, 15s, 2)) << host.Stdout() << host.Stderr();
            const auto lines = sntest::LinesWith(host.Stdout(), failed);
            for (const auto &line : lines) {
                EXPECT_TRUE(NamesOneOf(line, failed, c.refusedFor)) << line;
            }
            std::fprintf(stderr, "%s: %s\n", c.what, lines[0].c_str()); // the line, for the record
            EXPECT_EQ(host.Stdout().find("(2000)"), std::string::npos) << host.Stdout();
            // The broker never saw the driver's CONNECT.
            EXPECT_EQ(sntest::ReadFile(broker.LogPath()).find(" as vavedivire/"), std::string::npos);
        }
        host.Write("quit\n");
        EXPECT_EQ(host.Wait(15s), 0) << host.Stderr();
    }
}

const char kTlsError[] = "A TLS error occurred.";
// A client certificate the broker refuses: with TLS 1.3 the refusal comes after the client's side of
// the handshake has finished, so the client meets it either as the closed connection or as the
// broker's alert in its first read, which the client library calls a protocol error.
const char kConnectionLost[] = "The connection was lost.|Protocol error";

// The broker's certificate decides: the driver connects only to a broker whose certificate its CA
// signed and that names the host it connects by; --insecure waives the name, never the signature.
TEST(BrokerCertificateTest, DriverTrustsOnlyItsCaAndTheBrokersName) {
    const auto &certs = Certs();
    const std::string ca = "--cafile " + certs.ca.cert + "\n";
    const std::vector<ConnectCase> cases = {
        {"signed by the driver's CA, by address", TlsListener(certs.server), "127.0.0.1", ca, ""},
        {"signed by the driver's CA, by name", TlsListener(certs.server), "localhost", ca, ""},
        {"signed by another CA", TlsListener(certs.serverOfOtherCa), "127.0.0.1", ca, kTlsError},
        {"signed by another CA, --insecure", TlsListener(certs.serverOfOtherCa), "127.0.0.1",
         ca + "--insecure\n", kTlsError},
        {"for another host, by address", TlsListener(certs.serverOfOtherName), "127.0.0.1", ca, kTlsError},
        {"for another host, by name", TlsListener(certs.serverOfOtherName), "localhost", ca, kTlsError},
        {"for another host, --insecure", TlsListener(certs.serverOfOtherName), "127.0.0.1",
         ca + "--insecure\n", ""},
    };
    RunConnectCases(cases);
}

// A broker that asks for a client certificate admits the driver only with one its CA signed; a
// listener with pre-shared keys only with the right key.
TEST(ClientAuthenticationTest, CertificateOrKeyDecides) {
    const auto &certs = Certs();
    const std::string pskFile = certs.pki.Dir() + "/psk";
    sntest::WriteFile(pskFile, "gateway-driver:7f3e9d2c8b1a6054f3e2d1c0b9a88765\n");
    const std::vector<std::string> pskListener = {"listener " + std::to_string(kSecurePort) + " 127.0.0.1",
                                                  "psk_hint gateway", "psk_file " + pskFile};
    const auto certListener = TlsListener(certs.server, {"require_certificate true"});
    const std::string ca = "--cafile " + certs.ca.cert + "\n";
    const std::vector<ConnectCase> cases = {
        {"client certificate of the broker's CA", certListener, "127.0.0.1",
         ca + "--cert " + certs.client.cert + "\n--key " + certs.client.key + "\n", ""},
        // The client library reports the broker's refusal of the certificate (its alert) as the end of
        // the connection, with TLS 1.3 and 1.2 alike.
        {"no client certificate", certListener, "127.0.0.1", ca, kConnectionLost},
        {"client certificate of another CA", certListener, "127.0.0.1",
         ca + "--cert " + certs.clientOfOtherCa.cert + "\n--key " + certs.clientOfOtherCa.key + "\n",
         kConnectionLost},
        {"right pre-shared key", pskListener, "127.0.0.1",
         "--psk 7f3e9d2c8b1a6054f3e2d1c0b9a88765\n--psk-identity gateway-driver\n", ""},
        {"wrong pre-shared key", pskListener, "127.0.0.1",
         "--psk 7f3e9d2c8b1a6054f3e2d1c0b9a88766\n--psk-identity gateway-driver\n", kTlsError},
        {"unknown identity", pskListener, "127.0.0.1",
         "--psk 7f3e9d2c8b1a6054f3e2d1c0b9a88765\n--psk-identity stranger\n", kTlsError},
    };
    RunConnectCases(cases);
}

// ---- secrets in the driver's output ----

// Every window of `size` characters of a secret (the whole of a shorter one): a printed fragment
// counts as a leak too.
std::vector<std::string> Fragments(const std::string &secret, std::size_t size = 10) {
    if (secret.size() <= size) {
        return {secret};
    }
    std::vector<std::string> windows;
    for (std::size_t at = 0; at + size <= secret.size(); ++at) {
        windows.push_back(secret.substr(at, size));
    }
    return windows;
}

// Runs the driver (in snhost) with configurations that carry a password, a pre-shared key or a client
// key, connecting or refused by the broker or refused by the driver itself, at the debug level unless
// said otherwise, and asks for the driver's status each time: no secret ever appears in what the
// driver prints on standard output or error.
TEST(SecretsTest, NeverPrinted) {
    const auto &certs = Certs();
    const std::string dir = certs.pki.Dir();
    const std::string password = "pw-Vq81zT-driver";
    const std::string wrongPassword = "pw-Kd20xR-wrong";
    const std::string psk = "7f3e9d2c8b1a6054f3e2d1c0b9a88765";
    const std::string wrongPsk = "e1d7c5b3a9f8e6d4c2b0a1f3e5d7c9b8";
    const std::string notHexPsk = "zz-Hq47-not-hex";
    const std::string notAKey = "NOT-A-KEY-Rw93pL-but-secret";
    const std::string notAKeyFile = dir + "/not-a-key.key";
    sntest::WriteFile(notAKeyFile, notAKey + "\n");
    sntest::WriteFile(dir + "/psk", "gateway-driver:" + psk + "\n");
    sntest::WriteFile(dir + "/passwd", "");
    ASSERT_EQ(std::system(("mosquitto_passwd -b " + dir + "/passwd gw " + password).c_str()), 0);

    // One broker, one listener per kind of secret.
    sntest::Broker broker(
        {1883,
         false,
         {"per_listener_settings true", "listener 1883 127.0.0.1", "allow_anonymous false",
          "password_file " + dir + "/passwd", "listener 8883 127.0.0.1", "cafile " + certs.ca.cert,
          "certfile " + certs.server.cert, "keyfile " + certs.server.key, "require_certificate true",
          "allow_anonymous true", "listener 8884 127.0.0.1", "psk_hint gateway", "psk_file " + dir + "/psk",
          "allow_anonymous true"}});
    broker.Start();

    enum class Outcome { Connects, Refused, FileRefused };
    struct Case {
        const char *what;
        std::string options; // mqtt_sub.conf lines before the topics
        Outcome outcome;
        std::string says = ""; // a line the driver prints for it
    };
    const std::string user = "-h 127.0.0.1\n-u gw\n";
    const std::string tls =
        "-h 127.0.0.1\n-p 8883\n--cafile " + certs.ca.cert + "\n--cert " + certs.client.cert + "\n";
    const std::string pskPort = "-h 127.0.0.1\n-p 8884\n--psk-identity gateway-driver\n";
    const std::string debug = "--log-level debug\n";
    const std::vector<Case> cases = {
        {"password, normal level", user + "-P " + password + "\n", Outcome::Connects},
        {"password", debug + user + "-P " + password + "\n", Outcome::Connects},
        {"wrong password", debug + user + "-P " + wrongPassword + "\n", Outcome::Refused,
         "Connection Refused: not authorised."},
        {"password without a user", debug + "-h 127.0.0.1\n-P " + password + "\n", Outcome::Refused,
         "Warning: Not using password since username not set."},
        {"pre-shared key", debug + pskPort + "--psk " + psk + "\n", Outcome::Connects},
        {"wrong pre-shared key", debug + pskPort + "--psk " + wrongPsk + "\n", Outcome::Refused,
         "failed (A TLS error occurred.)"},
        {"pre-shared key that is not hexadecimal", debug + pskPort + "--psk " + notHexPsk + "\n",
         Outcome::FileRefused, "Error: Problem setting TLS-PSK options."},
        {"client key", debug + tls + "--key " + certs.client.key + "\n", Outcome::Connects},
        {"client key file that holds no key", debug + tls + "--key " + notAKeyFile + "\n", Outcome::Refused,
         "failed (A TLS error occurred.)"},
        {"client key of another certificate", debug + tls + "--key " + certs.clientOfOtherCa.key + "\n",
         Outcome::Refused, "failed (A TLS error occurred.)"},
        {"client key file missing", debug + tls + "--key " + dir + "/missing.key\n", Outcome::FileRefused,
         "Error: Problem setting TLS options."},
        {"a bad line after the password", debug + user + "-P " + password + "\n-k 3\n", Outcome::FileRefused,
         "Error: Invalid keepalive given: 3"},
        {"a bad line after the key", debug + pskPort + "--psk " + psk + "\n--bogus value\n",
         Outcome::FileRefused, "Error: Unknown option '--bogus'."},
        {"a tab after -P", debug + user + "-P\t" + password + "\n", Outcome::FileRefused,
         "Error: Unknown option '-P...'"},
        {"a tab after --pw", debug + user + "--pw\t" + password + "\n", Outcome::FileRefused,
         "Error: Unknown option '--pw...'"},
        {"a tab after --psk", debug + pskPort + "--psk\t" + psk + "\n", Outcome::FileRefused,
         "Error: Unknown option '--psk...'"},
        {"no space after -P", debug + user + "-P" + password + "\n", Outcome::FileRefused,
         "Error: Unknown option '-P...'"},
        {"no space after --psk", debug + pskPort + "--psk" + psk + "\n", Outcome::FileRefused,
         "Error: Unknown option '--psk...'"},
    };
    std::vector<std::string> secrets = {password, wrongPassword, psk, wrongPsk, notHexPsk, notAKey};
    for (const auto &pem : {certs.client.key, certs.clientOfOtherCa.key}) {
        for (const auto &line : sntest::PemBody(pem)) {
            secrets.push_back(line);
        }
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t logFrom = sntest::ReadFile(broker.LogPath()).size();
        sntest::WriteSubscriberConfig(c.options + kTopics);
        sntest::ChildProcess host({kSnHost, "--seconds", "60"});
        switch (c.outcome) {
        case Outcome::Connects:
            EXPECT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker, logFrom); }, 15s))
                << host.Stdout() << host.Stderr();
            break;
        case Outcome::Refused:
            EXPECT_TRUE(host.WaitForOutput("] connection to 127.0.0.1:", 15s, 2)) << host.Stdout();
            break;
        case Outcome::FileRefused:
            EXPECT_TRUE(host.WaitForOutput("configuration not usable", 15s)) << host.Stdout();
            break;
        }
        host.Write("status\nquit\n");
        EXPECT_EQ(host.Wait(15s), 0) << host.Stderr();
        const std::string printed = host.Stdout() + host.Stderr();
        EXPECT_NE(printed.find(c.says), std::string::npos) << printed;
        EXPECT_NE(printed.find("> status: {"), std::string::npos) << printed;
        for (const auto &secret : secrets) {
            std::string leaked;
            for (const auto &fragment : Fragments(secret)) {
                if (leaked.empty() && printed.find(fragment) != std::string::npos) {
                    leaked = fragment;
                }
            }
            EXPECT_EQ(leaked, "") << printed;
        }
    }
}

// ---- the hardened set-up of config/hardened/ ----

// A text with every occurrence of each placeholder replaced.
std::string Substituted(std::string text, const std::vector<std::pair<std::string, std::string>> &values) {
    for (const auto &[placeholder, value] : values) {
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
            text.replace(at, placeholder.size(), value);
            at += value.size();
        }
    }
    return text;
}

// A device of the hardened broker: TLS with the broker's CA, its MAC as user name.
senhub::HubOptions HardenedHub(const std::string &mac, const std::string &ca) {
    senhub::HubOptions o = Hub(mac);
    o.brokerPort = kSecurePort;
    o.cafile = ca;
    o.username = mac;
    o.password = "hub-" + mac;
    return o;
}

// The sample broker configuration, ACL and driver configuration of config/hardened/, run as they
// are but for their placeholders: the road of a hub through them, and a device that publishes on
// another device's topics with its own credentials and is silenced by the broker.
class HardenedSetupTest : public CapturedTest {};

TEST_F(HardenedSetupTest, HubRoadAndDevicesKeptToTheirOwnTopics) {
    const auto &certs = Certs();
    // The broker drops root for its own user, which must reach the files.
    const std::string dir = sntest::ScratchDir() + "/hardened";
    ASSERT_EQ(chmod(sntest::ScratchDir().c_str(), 0711), 0);
    const std::string sample = SN_SOURCE_DIR "/config/hardened/";
    const std::string macA = "0a1b2c3d4ea1", macB = "0a1b2c3d4eb2", macC = "0a1b2c3d4ec3";
    ASSERT_EQ(
        std::system(("mkdir -p " + dir + " && cp " + certs.ca.cert + " " + dir + "/ca.crt && cp " +
                     certs.server.cert + " " + dir + "/server.crt && cp " + certs.server.key + " " + dir +
                     "/server.key && cp " + sample + "acl " + dir + "/acl" + " && mosquitto_passwd -b -c " +
                     dir + "/passwd gateway-driver driver-Secret-1" + " && mosquitto_passwd -b " + dir +
                     "/passwd " + macA + " hub-" + macA + " && mosquitto_passwd -b " + dir + "/passwd " +
                     macB + " hub-" + macB + " && chown -R mosquitto: " + dir + " && chmod 0700 " + dir)
                        .c_str()),
        0);
    const std::vector<std::pair<std::string, std::string>> paths = {{"@CERT_DIR@", dir}, {"@CONF_DIR@", dir}};
    sntest::WriteFile(dir + "/mosquitto.conf",
                      Substituted(sntest::ReadFile(sample + "mosquitto.conf"), paths));
    sntest::WriteSubscriberConfig(
        Substituted(sntest::ReadFile(sample + "mqtt_sub.conf"),
                    {{"@CERT_DIR@", dir}, {"@DRIVER_PASSWORD@", "driver-Secret-1"}}));
    sntest::ChildProcess broker({"mosquitto", "-c", dir + "/mosquitto.conf"});
    ASSERT_TRUE(Eventually([] { return sntest::PortOpen(kSecurePort); }, 10s)) << broker.Stderr();

    // The devices connect before the driver starts: the client library sets up its TLS state on the
    // first secure connection of the process without a lock, and two threads doing that at once (the
    // driver's session thread and this one) leave one of its objects unfreed.
    const std::string ca = dir + "/ca.crt";
    senhub::DevicePeer a(HardenedHub(macA, ca));
    senhub::DevicePeer b(HardenedHub(macB, ca));
    ASSERT_TRUE(a.Connect()) << a.Refusal() << broker.Stderr();
    ASSERT_TRUE(b.Connect()) << b.Refusal();
    sntest::HostLibrary lib;
    sntest::HostRecorder host(lib);
    host.Start();

    // The road of hub A: join, info spec, data, a confirmed set.
    ASSERT_TRUE(Join(a, 20s));
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_Register, a.HubKey(), 10s).has_value());
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_SendInfoSpec, a.HubKey(), 10s).has_value());
    a.SendData(21.75, 40);
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_AutoReportData, a.HubKey(), 10s).has_value());
    std::string reply;
    EXPECT_EQ(host.Set(SN_SenHub_Set, a.HubKey(), "Info", "Name", "porch", &reply), SN_OK);
    EXPECT_EQ(reply, "{\"n\":\"Name\",\"sv\":\"porch\"}");
    ASSERT_TRUE(Join(b, 10s));
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_Register, b.HubKey(), 10s).has_value());

    // B's credentials subscribing to A's command topics: the broker delivers A's next command to A alone.
    senhub::HubOptions eavesdropper = HardenedHub(macA, ca);
    eavesdropper.username = macB;
    eavesdropper.password = "hub-" + macB;
    eavesdropper.reply = false;
    senhub::DevicePeer spy(eavesdropper);
    ASSERT_TRUE(spy.Connect()) << spy.Refusal();
    EXPECT_EQ(host.Set(SN_SenHub_Set, a.HubKey(), "Info", "Name", "kitchen"), SN_OK);
    EXPECT_EQ(a.Commands().size(), 2u);
    EXPECT_FALSE(spy.WaitForMessage([](const senhub::PeerMessage &) { return true; }, 500ms));

    // B, with its own credentials, speaks for A and for a device C that has none: forged data and a
    // forged will of hub A, and both announcements of a hub C (which would reach the host as its 2000).
    host.Clear();
    b.Publish("/vormex/admin/0017" + macA + "/deviceinfo",
              "{\"vexaCommData\":{\"agentID\":\"0017" + macA +
                  "\",\"data\":" + senhub::DataPayload(b.Options(), 66.5, 99) + "}}");
    b.Publish("/vormex/admin/0000" + macA + "/willmessage", "{\"vexaCommData\":{\"mac\":\"" + macA + "\"}}");
    b.Publish("/vormex/admin/0000" + macC + "/agentinfoack",
              "{\"vexaCommData\":{\"type\":\"IoTGW\",\"mac\":\"" + macC + "\",\"hostname\":\"forged\"}}");
    b.Publish("/vormex/admin/0017" + macC + "/agentinfoack",
              "{\"vexaCommData\":{\"type\":\"SenHub\",\"mac\":\"0017" + macC + "\",\"product\":\"forged\"}}");
    // B's own data after them: once the host has it, the broker has dealt with all of the above.
    b.SendData(12.25, 7);
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_AutoReportData, b.HubKey(), 10s).has_value());
    for (const auto &event : host.Events()) {
        EXPECT_EQ(event.uid, b.HubKey()) << "event " << event.id;
    }

    // A's own will: the host learns that hub A left.
    a.Crash();
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_Disconnect, a.HubKey(), 10s).has_value());
    lib.Uninitialize(nullptr);
    broker.Signal(SIGTERM);
    EXPECT_TRUE(broker.Wait(10s).has_value());
}

// ---- IDs that try to steer the driver's publications ----

// The topics of the driver's publications in a broker log ("Received PUBLISH from vavedivire/…").
std::vector<std::string> DriverPublications(const std::string &log) {
    std::vector<std::string> topics;
    for (const auto &line : sntest::LinesWith(log, "Received PUBLISH from vavedivire/")) {
        const auto open = line.find(", '");
        const auto close = line.find("', ", open == std::string::npos ? 0 : open + 3);
        if (open != std::string::npos && close != std::string::npos) {
            topics.push_back(line.substr(open + 3, close - open - 3));
        }
    }
    return topics;
}

// Device A puts wildcards and "/" into every ID its messages carry, on its own topics (all an ACL
// lets it do). Whatever the driver publishes meanwhile goes to a command topic of one of the two
// real devices, never to a topic made of A's IDs, and the host hears of no such ID.
class CraftedIdTest : public CapturedTest {};

TEST_F(CraftedIdTest, DriverPublishesOnlyToTheDevicesOwnCommandTopics) {
    sntest::WriteSubscriberConfig(kConfig);
    sntest::Broker broker;
    broker.Start();
    sntest::MqttTap tap("#");
    ASSERT_TRUE(tap.Connect());
    sntest::HostLibrary lib;
    sntest::HostRecorder host(lib);
    host.Start();
    senhub::DevicePeer a(Hub("0a1b2c3d4ef1"));
    senhub::DevicePeer b(Hub("0a1b2c3d4ef2"));
    ASSERT_TRUE(a.Connect());
    ASSERT_TRUE(b.Connect());
    ASSERT_TRUE(Join(a, 20s));
    ASSERT_TRUE(Join(b, 10s));
    ASSERT_TRUE(host.WaitForEvent(SN_SenHub_Register, b.HubKey(), 10s).has_value());

    const std::set<std::string> commandTopics = {"/vormex/admin/" + a.GatewayId() + "/agentcallbackreq",
                                                 "/vormex/admin/" + a.HubKey() + "/agentcallbackreq",
                                                 "/vormex/admin/" + b.GatewayId() + "/agentcallbackreq",
                                                 "/vormex/admin/" + b.HubKey() + "/agentcallbackreq"};
    // IDs aimed at every topic, at B's topics, and at levels of their own.
    const std::vector<std::string> ids = {"+",
                                          "#",
                                          "+/+",
                                          "0a1b2c3d4ef1/#",
                                          "0a1b2c3d4ef2/+",
                                          "0a1b2c3d4ef2/agentcallbackreq/#",
                                          "a/b",
                                          "0a1b2c3d4e+",
                                          "0a1b2c3d4e#",
                                          "0000+",
                                          "0017#",
                                          "00000a1b2c3d4ef2/#",
                                          "00170a1b2c3d4ef2/+",
                                          "../x",
                                          "0000/+/agentcallbackreq",
                                          "/"};
    const std::string gw = "/vormex/admin/" + a.GatewayId() + "/";
    const std::string hub = "/vormex/admin/" + a.HubKey() + "/";
    const auto comm = [](const std::string &body) { return "{\"vexaCommData\":{" + body + "}}"; };
    for (const std::string &raw : ids) {
        const std::string id = senhub::JsonEscape(raw);
        a.Publish(gw + "agentinfoack", comm("\"type\":\"IoTGW\",\"mac\":\"" + id + "\",\"hostname\":\"x\""));
        a.Publish(hub + "agentinfoack", comm("\"type\":\"SenHub\",\"mac\":\"" + id + "\",\"product\":\"x\""));
        a.Publish(hub + "agentactionreq",
                  comm("\"agentID\":\"" + id + "\",\"infoSpec\":" + senhub::InfoSpecPayload(a.Options())));
        a.Publish(hub + "deviceinfo",
                  comm("\"agentID\":\"" + id + "\",\"data\":" + senhub::DataPayload(a.Options(), 1, 2)));
        a.Publish(gw + "notify", "{\"hb\":{\"devID\":\"" + id + "\"}}");
        a.Publish(gw + "willmessage", comm("\"mac\":\"" + id + "\""));
    }
    // A joins again: the driver answers messages in order, so once the tap has the driver's request for
    // A's capability, it has everything the driver published for the messages above.
    ASSERT_TRUE(Join(a, 10s));
    ASSERT_EQ(tap.WaitOnTopic("/vormex/admin/" + a.GatewayId() + "/agentcallbackreq", 2, 10s).size(), 2u);

    // Every message on the broker is a device's (on its own topics) or the driver's (a command).
    const std::set<std::string> deviceKinds = {"agentinfoack", "agentactionreq", "deviceinfo", "notify",
                                               "willmessage"};
    for (const auto &m : tap.Messages()) {
        const std::string kind = m.topic.substr(m.topic.rfind('/') + 1);
        const bool fromDevice = (m.topic.rfind(gw, 0) == 0 || m.topic.rfind(hub, 0) == 0 ||
                                 m.topic.rfind("/vormex/admin/" + b.GatewayId() + "/", 0) == 0 ||
                                 m.topic.rfind("/vormex/admin/" + b.HubKey() + "/", 0) == 0) &&
                                deviceKinds.count(kind) == 1;
        EXPECT_TRUE(fromDevice || commandTopics.count(m.topic) == 1) << m.topic << " " << m.payload;
    }
    // The driver's own publications, as the broker logged them: commands to the two devices only.
    // At least the three capability requests of the joins.
    std::vector<std::string> published;
    EXPECT_TRUE(Eventually(
        [&] { return (published = DriverPublications(sntest::ReadFile(broker.LogPath()))).size() >= 3; },
        5s));
    for (const auto &topic : published) {
        EXPECT_EQ(commandTopics.count(topic), 1u) << topic;
    }
    for (const auto &event : host.Events()) {
        EXPECT_TRUE(event.uid == a.HubKey() || event.uid == b.HubKey() ||
                    event.id == SN_Inf_UpdateInterface_Data)
            << event.id << " " << event.uid;
    }
    // Each crafted message was dropped, and said so.
    EXPECT_EQ(Count("invalid device ID in "), static_cast<int>(ids.size() * 6));
    lib.Uninitialize(nullptr);
}

} // namespace
