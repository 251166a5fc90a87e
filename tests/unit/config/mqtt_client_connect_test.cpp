// Client identifier, client options and connection against a real mosquitto
// broker on the test's private loopback.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mosquitto.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "broker.hpp"
#include "config_test_util.hpp"
#include "mqtt_client_shared.h"
#include "test_env.hpp"

namespace {

using cfgtest::Record;
using cfgtest::Text;
using Strings = std::vector<std::string>;

// The session thread's pairing of the library's global set-up and clean-up.
struct LibraryScope {
    LibraryScope() { mosquitto_lib_init(); }
    ~LibraryScope() { mosquitto_lib_cleanup(); }
};

// The pointer calls this only when it holds a client, so a mosquitto_new that returned null is
// never passed to mosquitto_destroy.
struct ClientDeleter {
    void operator()(mosquitto *m) const { mosquitto_destroy(m); }
};
using Client = std::unique_ptr<mosquitto, ClientDeleter>;

// Pass false for defaultListener when the lines open their own listeners, as the password and TLS
// tests do on port 1883.
sntest::BrokerOptions Options(Strings lines, bool defaultListener = true) {
    sntest::BrokerOptions o;
    o.defaultListener = defaultListener;
    o.lines = std::move(lines);
    return o;
}

// ASSERT_EQ leaves only this function on failure. The caller goes on with the test already marked
// failed, so later steps may report follow-up errors. The command runs through the system shell,
// which is why callers put paths in single quotes.
void Shell(const std::string &command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The optional keeps "no CONNACK yet" apart from code 0, which means the broker accepted the
// client.
struct ConnackState {
    std::optional<int> code;
};

// Runs the client's loop until the broker's CONNACK arrives (its code) or the
// connection fails or 10 s pass (no value).
std::optional<int> WaitConnack(mosquitto *m) {
    ConnackState state;
    // This replaces the configuration pointer that Session handed to mosquitto_new. The new
    // pointer refers to a local variable, so once this function has returned the client's loop
    // must not run again except through another call, which sets the pointer anew.
    mosquitto_user_data_set(m, &state);
    mosquitto_connect_callback_set(
        m, [](mosquitto *, void *obj, int rc) { static_cast<ConnackState *>(obj)->code = rc; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // One pass waits at most about 100 ms for network traffic, so the deadline is checked several
    // times a second even when the broker stays silent.
    while (!state.code && std::chrono::steady_clock::now() < deadline) {
        if (mosquitto_loop(m, 100, 1) != MOSQ_ERR_SUCCESS) {
            break;
        }
    }
    // A code that arrived wins over a loop error. If the broker refuses with 5 and the same pass
    // then reports the closed connection, the result is 5, not an empty value.
    return state.code;
}

// The session thread's sequence: load, identifier, client, options, connect.
class Session {
public:
    // A constructor cannot use the ASSERT macros, so failures are recorded with EXPECT and
    // remembered in loaded_, client_ and optsRc_, which Ready() checks before any connection is
    // tried.
    explicit Session(Strings args) {
        // The file supplies the topic, so the argument lists of the tests hold none.
        sntest::WriteSubscriberConfig("-t a/b\n");
        const auto load = cfgtest::Load(rec_.cfg, CLIENT_SUB, std::move(args));
        loaded_ = load.rc == 0;
        EXPECT_EQ(load.rc, 0) << load.err;
        // Leaving here keeps client_ null and optsRc_ at -1, so no client is made from a
        // configuration that failed to load.
        if (!loaded_) {
            return;
        }
        // The identifier has to exist before mosquitto_new, which takes it as its first argument.
        EXPECT_EQ(mqtt_client_id_generate(&rec_.cfg, "vavedivire"), 0);
        client_.reset(mosquitto_new(rec_.cfg.id, rec_.cfg.clean_session, &rec_.cfg));
        EXPECT_NE(client_, nullptr);
        // Captured so that a refusal shows its message in the failure text. GoogleTest allows one
        // stderr capture at a time, so this one must end before Connect() starts its own.
        testing::internal::CaptureStderr();
        optsRc_ = mqtt_client_opts_set(client_.get(), &rec_.cfg);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(optsRc_, 0) << err;
    }
    bool Ready() const { return loaded_ && client_ != nullptr && optsRc_ == 0; }

    // connack is empty when the connect call failed, and also when it succeeded but the loop ended
    // or timed out without an answer. Tests therefore look at rc and connack together.
    struct Result {
        int rc;
        std::string err;
        std::optional<int> connack;
    };
    // May be called again on the same object after a failure: the client and its options are kept,
    // and only the connect call and the wait are repeated.
    Result Connect() {
        if (!Ready()) {
            // No test expects -100. The cause has already been reported by the EXPECT checks in
            // the constructor, so a test that merely wants "not connected" still fails.
            return {-100, "not set up", std::nullopt};
        }
        // The capture spans the connect call alone. Whatever goes wrong later in WaitConnack
        // leaves err as it was.
        testing::internal::CaptureStderr();
        const int rc = mqtt_client_connect(client_.get(), &rec_.cfg);
        std::string err = testing::internal::GetCapturedStderr();
        std::optional<int> connack;
        if (rc == 0) {
            connack = WaitConnack(client_.get());
        }
        return {rc, std::move(err), connack};
    }
    mosq_config &Config() { return rec_.cfg; }

private:
    // The order of these members matters, because they are destroyed in reverse. The client goes
    // first, while the configuration it was given is still alive, and the library clean-up runs
    // last, after the client is destroyed.
    LibraryScope library_;
    Record rec_;
    Client client_;
    bool loaded_ = false;
    // Starts at a value other than 0 so that Ready() is false until mqtt_client_opts_set has
    // succeeded.
    int optsRc_ = -1;
};

/* ---- client identifier ---- */

std::string HostName() {
    // The buffer is zeroed and its last byte is withheld from gethostname, so the result is
    // terminated even if the name is cut, and empty if the call fails.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return host;
}

TEST(ClientId, MadeFromBaseProcessIdAndHostNameCutTo23) {
    const std::string pid = std::to_string(getpid());
    const std::string host = HostName();
    for (const std::string base : {"vavedivire", "", "b", "a-base-longer-than-the-limit"}) {
        SCOPED_TRACE("base '" + base + "'");
        // The buffer holds base + host + 7 characters; then the identifier is cut to 23.
        std::string expected = base + "/" + pid + "-" + host;
        // The 7 has room for the slash, the dash and a five-digit process id. With base
        // "vavedivire", id 1234567 and host "box", the full text has 22 characters and the first
        // cut leaves 10 + 3 + 7 = 20, "vavedivire/1234567-b". The 28-character base loses
        // everything after its 23rd character, so neither process id nor host remains.
        expected = expected.substr(0, base.size() + host.size() + 7).substr(0, 23);
        Record rec;
        EXPECT_EQ(mqtt_client_id_generate(&rec.cfg, base.c_str()), 0);
        EXPECT_EQ(Text(rec.cfg.id), expected);
    }
    Record rec;
    ASSERT_EQ(mqtt_client_id_generate(&rec.cfg, "vavedivire"), 0);
    EXPECT_LE(std::string(rec.cfg.id).size(), 23u);
    // Checks the start of the identifier without the formula above; rfind with position 0 matches
    // only at the beginning. For a five-digit process id this start is 10 + 1 + 5 + 1 = 17
    // characters, which both cuts leave intact.
    EXPECT_EQ(std::string(rec.cfg.id).rfind("vavedivire/" + pid + "-", 0), 0u);
}

// The second prefix is by itself longer than 23 characters, so a cut would show. The base name
// passed to the generator must not appear in the result.
TEST(ClientId, APrefixIsFollowedByTheProcessIdWithoutCut) {
    const std::string pid = std::to_string(getpid());
    for (const std::string prefix : {"gw-", "a-prefix-well-beyond-twenty-three-characters/"}) {
        Record rec;
        ASSERT_EQ(cfgtest::LineProc(rec.cfg, CLIENT_SUB, {"-I", prefix}).rc, 0);
        EXPECT_EQ(mqtt_client_id_generate(&rec.cfg, "vavedivire"), 0);
        EXPECT_EQ(Text(rec.cfg.id), prefix + pid);
    }
}

TEST(ClientId, AGivenIdIsKeptEvenWhenLong) {
    const std::string id(40, 'i');
    Record rec;
    ASSERT_EQ(cfgtest::LineProc(rec.cfg, CLIENT_SUB, {"-i", id}).rc, 0);
    // Comparing the pointer as well as the text shows that the given string is left in place, not
    // freed and copied again.
    const char *before = rec.cfg.id;
    EXPECT_EQ(mqtt_client_id_generate(&rec.cfg, "vavedivire"), 0);
    EXPECT_EQ(rec.cfg.id, before);
    EXPECT_EQ(Text(rec.cfg.id), id);
}

/* ---- client options ---- */

struct OptsCase {
    // err is the message expected without quiet; the quiet run of the same case expects the same
    // rc and no output.
    const char *name;
    std::function<void(mosq_config &)> setup;
    int rc;
    std::string err;
};

// The field must be null or hold a malloc'ed string, because the old value is freed. strdup keeps
// that true for the next call and for whoever releases the configuration.
void Set(char *&field, const char *value) {
    std::free(field);
    field = strdup(value);
}

// The settings are written straight into the configuration instead of being parsed from arguments,
// so what is tested is mqtt_client_opts_set alone. Cases with several bad values show the order of
// the steps: only the message of the first refused one may appear.
TEST(ClientOptions, TheFirstRefusalEndsTheSetUp) {
    const OptsCase cases[] = {
        {"nothing to set", [](mosq_config &) {}, 0, ""},
        {"valid settings",
         [](mosq_config &c) {
             Set(c.will_topic, "w/t");
             Set(c.will_payload, "bye");
             // The length counts the bytes of "bye" without the terminator.
             c.will_payloadlen = 3;
             Set(c.username, "u");
             Set(c.password, "p");
             c.insecure = true;          // applied without any CA
             Set(c.ciphers, "nonsense"); // not applied without a TLS version
         },
         0, ""},
        {"will topic refused by the library", [](mosq_config &c) { Set(c.will_topic, "w/#"); }, 1,
         "Error: Problem setting will.\n"},
        {"user name that is no UTF-8", [](mosq_config &c) { Set(c.username, "\xff"); }, 1,
         "Error: Problem setting username and password.\n"},
        {"password without user name is not handed on", [](mosq_config &c) { Set(c.password, "\xff"); }, 0,
         ""},
        {"CA file missing", [](mosq_config &c) { Set(c.cafile, "/nonexistent/ca.crt"); }, 1,
         "Error: Problem setting TLS options.\n"},
        {"key that is no hex",
         [](mosq_config &c) {
             Set(c.psk, "xyz");
             Set(c.psk_identity, "id");
         },
         1, "Error: Problem setting TLS-PSK options.\n"},
        {"unknown TLS version", [](mosq_config &c) { Set(c.tls_version, "tlsv9"); }, 1,
         "Error: Problem setting TLS options.\n"},
        {"the will is tried first",
         [](mosq_config &c) {
             // Three settings are bad here, yet the will's message must be the only one.
             Set(c.will_topic, "w/+");
             Set(c.psk, "xyz");
             Set(c.tls_version, "tlsv9");
         },
         1, "Error: Problem setting will.\n"},
        {"credentials before TLS",
         [](mosq_config &c) {
             Set(c.username, "\xff");
             Set(c.cafile, "/nonexistent/ca.crt");
         },
         1, "Error: Problem setting username and password.\n"},
    };
    // Lives outside the loops, so the library is initialised before the first mosquitto_new and
    // cleaned up after the last client is destroyed.
    LibraryScope library;
    for (const auto &c : cases) {
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (quiet ? " (quiet)" : ""));
            // A fresh record and client for each run keep options of one case from reaching the
            // next.
            Record rec;
            c.setup(rec.cfg);
            rec.cfg.quiet = quiet;
            Client client(mosquitto_new("opts", true, nullptr));
            ASSERT_NE(client, nullptr);
            testing::internal::CaptureStderr();
            const int rc = mqtt_client_opts_set(client.get(), &rec.cfg);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(err, quiet ? "" : c.err);
        }
    }
}

/* ---- connection ---- */

std::string Unable(int rc) {
    return std::string("Unable to connect (") + mosquitto_strerror(rc) + ").\n";
}

// A failure found by the connect call itself is reported in its format (a
// system error, whose number the test cannot know, as one "Error: " line);
// one found later, during the TLS handshake in the loop, is the loop's affair.
void ExpectConnectMessage(const Session::Result &r) {
    // The text must be a single line: the first newline has to be the last character. For an empty
    // text both sides of that comparison would be equal, so it is the "Error: " check before it
    // that catches a missing message.
    if (r.rc == MOSQ_ERR_ERRNO) {
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else if (r.rc != 0) {
        EXPECT_EQ(r.err, Unable(r.rc));
    } else {
        // An rc of 0 does not mean that the session was accepted, only that the connect call
        // itself had nothing to report.
        EXPECT_EQ(r.err, "");
    }
}

TEST(Connection, PlainConnectToTheDefaultHost) {
    sntest::Broker broker(Options({}));
    broker.Start();
    Session session({});
    const auto r = session.Connect();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    // An empty optional is unequal to 0, so a missing CONNACK fails here too.
    EXPECT_EQ(r.connack, 0);
    // No host was given in the file or the arguments, so this is the default.
    EXPECT_EQ(Text(session.Config().host), "localhost");
    // The broker knows the client by its generated identifier.
    EXPECT_NE(sntest::ReadFile(broker.LogPath()).find(" as " + std::string(session.Config().id)),
              std::string::npos);
}

TEST(Connection, BindAddressIsUsed) {
    sntest::Broker broker(Options({}));
    broker.Start();
    {
        Session session({"-h", "127.0.0.1", "-A", "127.0.0.1"});
        const auto r = session.Connect();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.connack, 0);
    }
    {
        // An address that is not local cannot be bound.
        Session session({"-h", "127.0.0.1", "-A", "192.0.2.1"});
        const auto r = session.Connect();
        EXPECT_EQ(r.rc, MOSQ_ERR_ERRNO);
        EXPECT_EQ(r.err, "Error: Cannot assign requested address\n");
    }
}

TEST(Connection, RefusedConnectionShowsTheSystemError) {
    // Nothing listens on 1884.
    for (const bool quiet : {false, true}) {
        // This test starts no broker at all, and the refusal comes from the system at once.
        Strings args = {"-p", "1884"};
        if (quiet) {
            args.push_back("--quiet");
        }
        Session session(args);
        const auto r = session.Connect();
        EXPECT_EQ(r.rc, MOSQ_ERR_ERRNO);
        EXPECT_EQ(r.err, quiet ? "" : "Error: Connection refused\n");
    }
}

TEST(Connection, AFailedConnectCanBeRetriedOnTheSameClient) {
    sntest::Broker broker(Options({}));
    // The broker object exists but has not been started, so the first attempt finds nobody
    // listening. Starting it between the attempts is the only change the second one sees.
    Session session({});
    const auto first = session.Connect();
    EXPECT_EQ(first.rc, MOSQ_ERR_ERRNO);
    // The library is still initialised: the caller owns its clean-up.
    broker.Start();
    const auto second = session.Connect();
    EXPECT_EQ(second.rc, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.connack, 0);
}

TEST(Connection, UnknownHostShowsTheLibraryText) {
    for (const bool quiet : {false, true}) {
        // The .invalid top-level domain is reserved and never resolves, so the result does not
        // depend on the network. A resolver failure has its own code and is reported with the
        // library's text, not as a system error.
        Strings args = {"-h", "no-such-host.invalid"};
        if (quiet) {
            args.push_back("--quiet");
        }
        Session session(args);
        const auto r = session.Connect();
        EXPECT_EQ(r.rc, MOSQ_ERR_EAI);
        EXPECT_EQ(r.err, quiet ? "" : Unable(MOSQ_ERR_EAI));
    }
}

TEST(Connection, SrvLookUpIsTheLibrarysAffair) {
    // A broker on the host and port would accept a direct connection; with -S
    // the library looks the broker up instead, which this build of it does not offer.
    sntest::Broker broker(Options({}));
    broker.Start();
    Session session({"-S"});
    const auto r = session.Connect();
    EXPECT_EQ(r.rc, MOSQ_ERR_NOT_SUPPORTED);
    EXPECT_EQ(r.err, Unable(MOSQ_ERR_NOT_SUPPORTED));
}

TEST(Connection, UserNameAndPassword) {
    const std::string passwords = sntest::ScratchDir() + "/passwd";
    // -c creates the file and -b takes the password from the command line, so the tool does not
    // stop to ask for it.
    Shell("mosquitto_passwd -b -c '" + passwords + "' gateway s3cret");
    sntest::Broker broker(
        Options({"listener 1883 127.0.0.1", "allow_anonymous false", "password_file " + passwords}, false));
    broker.Start();

    // connack is the code of the broker's answer: 0 for accepted, 5 for not authorised.
    struct Case {
        Strings args;
        int connack;
    };
    const Case cases[] = {
        {{"-u", "gateway", "-P", "s3cret"}, 0},
        {{"-u", "gateway", "-P", "wrong"}, 5},
        {{"-u", "gateway"}, 5},
        {{"--quiet", "-P", "s3cret"}, 5}, // a password alone is not used
        {{}, 5},
    };
    for (const auto &c : cases) {
        std::string trace;
        for (const auto &a : c.args) {
            trace += a + " ";
        }
        SCOPED_TRACE(trace);
        Session session(c.args);
        const auto r = session.Connect();
        // Wrong credentials do not make the connect call fail. The broker judges them after the
        // connection is up, and its refusal arrives in the CONNACK.
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.connack, c.connack);
    }
}

// CA, server and client certificates made for the test.
class Certificates {
public:
    // The directory must already exist, since each command changes into it first. The CA has to be
    // made before Issue() signs with its key.
    explicit Certificates(const std::string &dir) : dir_(dir) {
        // -nodes leaves the private keys unencrypted, so no passphrase is asked for when they are
        // used.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        Shell("cd '" + dir_ + "' && openssl req -x509 " + ec +
              " -keyout ca.key -out ca.crt -days 2 -subj /CN=TestCA 2>/dev/null");
        // This second CA signs none of the certificates issued below. It serves as a CA file that
        // does not match the broker's certificate.
        Shell("cd '" + dir_ + "' && openssl req -x509 " + ec +
              " -keyout otherca.key -out otherca.crt -days 2 -subj /CN=OtherCA 2>/dev/null");
        for (const char *name : {"localhost", "otherhost", "client"}) {
            Issue(name);
        }
        // A CA directory is looked up by subject hash.
        Shell("cd '" + dir_ + "' && mkdir -p cadir && cp ca.crt cadir/ && openssl rehash cadir");
    }
    std::string Path(const std::string &file) const { return dir_ + "/" + file; }

private:
    // Makes a key and a signing request, then has the test CA sign it: "localhost" gives
    // localhost.key, localhost.csr and localhost.crt. The name goes into the subject's CN, which
    // is what the host name check has to compare.
    void Issue(const std::string &cn) {
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The commands are joined with &&, so a failure in either gives Shell a non-zero status,
        // although openssl's own messages are discarded.
        Shell("cd '" + dir_ + "' && openssl req " + ec + " -keyout " + cn + ".key -out " + cn +
              ".csr -subj /CN=" + cn + " 2>/dev/null && openssl x509 -req -in " + cn +
              ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -out " + cn + ".crt -days 2 2>/dev/null");
    }
    std::string dir_;
};

TEST(Connection, TlsWithCertificates) {
    const std::string dir = sntest::ScratchDir() + "/tls";
    Shell("mkdir -p '" + dir + "'");
    Certificates certs(dir);
    // 1883 presents a certificate for localhost, 8883 one for another host; both want a client certificate.
    sntest::Broker broker(
        Options({"listener 1883 127.0.0.1", "cafile " + certs.Path("ca.crt"),
                 "certfile " + certs.Path("localhost.crt"), "keyfile " + certs.Path("localhost.key"),
                 "require_certificate true", "listener 8883 127.0.0.1", "cafile " + certs.Path("ca.crt"),
                 "certfile " + certs.Path("otherhost.crt"), "keyfile " + certs.Path("otherhost.key"),
                 "require_certificate true", "allow_anonymous true"},
                false));
    broker.Start();
    // Added to the arguments of each case in the table, so that a failed connection there is due
    // to the server check or the TLS settings and not to a missing client certificate.
    const Strings client = {"--cert", certs.Path("client.crt"), "--key", certs.Path("client.key")};
    struct Case {
        const char *name;
        Strings args;
        bool connects;
    };
    const Case cases[] = {
        {"verified server, client certificate", {"--cafile", certs.Path("ca.crt")}, true},
        {"CA directory", {"--capath", certs.Path("cadir")}, true},
        {"server of another CA", {"--cafile", certs.Path("otherca.crt")}, false},
        {"certificate of another host", {"--cafile", certs.Path("ca.crt"), "-p", "8883"}, false},
        {"another host with --insecure",
         {"--cafile", certs.Path("ca.crt"), "-p", "8883", "--insecure"},
         true},
        {"--insecure does not lift the CA check",
         {"--cafile", certs.Path("otherca.crt"), "--insecure"},
         false},
        {"with a TLS version", {"--cafile", certs.Path("ca.crt"), "--tls-version", "tlsv1.2"}, true},
        // A cipher list travels only with a TLS version.
        {"ciphers alone are not applied",
         {"--cafile", certs.Path("ca.crt"), "--ciphers", "NO-SUCH-CIPHER"},
         true},
        {"ciphers with a TLS version",
         {"--cafile", certs.Path("ca.crt"), "--tls-version", "tlsv1.2", "--ciphers", "NO-SUCH-CIPHER"},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Strings args = c.args;
        args.insert(args.end(), client.begin(), client.end());
        Session session(args);
        const auto r = session.Connect();
        // A TLS failure may show in either place: as an error of the connect call, or as rc 0 with
        // no CONNACK when the handshake breaks off in the loop. Both count as not connected.
        const bool connected = r.rc == 0 && r.connack == 0;
        EXPECT_EQ(connected, c.connects) << "rc " << r.rc << " " << r.err;
        ExpectConnectMessage(r);
    }
    {
        SCOPED_TRACE("no client certificate");
        Session session({"--cafile", certs.Path("ca.crt")});
        const auto r = session.Connect();
        // With TLS 1.3 a client can finish its side of the handshake before it learns that the
        // server rejects it, so the test does not fix where the failure appears.
        EXPECT_FALSE(r.rc == 0 && r.connack == 0);
        ExpectConnectMessage(r);
    }
}

TEST(Connection, TlsWithAPreSharedKey) {
    const std::string keys = sntest::ScratchDir() + "/psk_file";
    // Each line of the file is an identity, a colon and the key in hexadecimal.
    sntest::WriteFile(keys, "gateway:0123456789abcdef\n");
    sntest::Broker broker(Options(
        {"listener 1883 127.0.0.1", "psk_hint hint", "psk_file " + keys, "allow_anonymous true"}, false));
    broker.Start();
    struct Case {
        Strings args;
        bool connects;
    };
    // The second key differs from the right one in its last digit only, and the third case pairs
    // the right key with an identity that the file does not list.
    const Case cases[] = {
        {{"--psk", "0123456789abcdef", "--psk-identity", "gateway"}, true},
        {{"--psk", "0123456789abcdee", "--psk-identity", "gateway"}, false},
        {{"--psk", "0123456789abcdef", "--psk-identity", "stranger"}, false},
    };
    for (const auto &c : cases) {
        // Shows the key and the identity, so a case must keep the order of its four arguments.
        SCOPED_TRACE(c.args[1] + " " + c.args[3]);
        Session session(c.args);
        const auto r = session.Connect();
        const bool connected = r.rc == 0 && r.connack == 0;
        EXPECT_EQ(connected, c.connects) << "rc " << r.rc << " " << r.err;
        ExpectConnectMessage(r);
    }
    // Without the key the listener does not talk to a plain client.
    Session plain({});
    const auto r = plain.Connect();
    EXPECT_FALSE(r.rc == 0 && r.connack == 0);
    ExpectConnectMessage(r);
}

} // namespace
