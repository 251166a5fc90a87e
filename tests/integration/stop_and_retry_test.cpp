// The driver's stop and retries where the field makes them hard: a broker
// address that never answers, a TLS peer that stalls, a broker that refuses
// the session, a configuration file that is wrong until a deployer fixes it,
// and a host that ends its process while the driver runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "session_helpers.hpp"

namespace {

using namespace sessiontest;

const std::string kExitHost = SN_BINARY_DIR "/tests/exit_host";
const std::string kSnHost = SN_BINARY_DIR "/tools/snhost";

// The topic lines every configuration below shares.
const std::string kTopics = sntest::kDriverTopics;

// An address on eth0's subnet whose neighbour entry is permanent: SYNs to it
// leave and nothing ever answers, as with a broker behind a dead route.
std::string BlackHoleAddress() {
    static const bool ready =
        std::system("ip addr replace 10.9.0.1/24 dev eth0 && "
                    "ip neigh replace 10.9.0.2 lladdr 02:00:00:00:00:99 dev eth0 nud permanent") == 0;
    EXPECT_TRUE(ready);
    return "10.9.0.2";
}

// A TCP listener that accepts connections (the kernel does, into its
// backlog) and never says a word: a TLS handshake with it never ends.
class SilentListener {
public:
    explicit SilentListener(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0;
    }
    ~SilentListener() { close(fd_); }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;
    bool Ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

// A self-signed CA certificate for the driver to trust (the peer never gets to use it).
std::string MakeCaFile() {
    const std::string dir = sntest::ScratchDir();
    const std::string cert = dir + "/ca.crt";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test-ca -keyout " +
                            dir + "/ca.key -out " + cert + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return cert;
}

// ---- bounded stop ----

struct StopCase {
    const char *state;
    // Prepares the state; returns the configuration file's text.
    std::function<std::string()> prepare;
    // True once the driver is in the state (it may take a moment).
    std::function<bool(CapturedTest &)> reached;
};

class StopTest : public CapturedTest {
public:
    using CapturedTest::Count;
};

// Stops the driver in each state a gateway meets and checks that
// SN_Uninitialize returns within 2 s, leaves no thread behind, and ends a
// set command that another host thread is waiting on.
TEST_F(StopTest, UninitializeReturnsWithinTwoSecondsInEveryState) {
    const int baseline = BaselineThreadCount();
    std::unique_ptr<SilentListener> silent;
    std::unique_ptr<sntest::Broker> broker;
    const std::string plain = "-h 127.0.0.1\n" + kTopics;
    const StopCase cases[] = {
        {"waiting for the callback", [&] { return plain; }, [](CapturedTest &) { return true; }},
        {"connecting to a black hole", [&] { return "-h " + BlackHoleAddress() + "\n" + kTopics; },
         [](CapturedTest &t) { return static_cast<StopTest &>(t).Count("MQTT Client start.") > 0; }},
        {"in a TLS handshake that stalls",
         [&] {
             silent = std::make_unique<SilentListener>(18883);
             EXPECT_TRUE(silent->Ok());
             return "-h 127.0.0.1\n-p 18883\n--cafile " + MakeCaFile() + "\n" + kTopics;
         },
         [](CapturedTest &t) { return static_cast<StopTest &>(t).Count("MQTT Client start.") > 0; }},
        {"connected",
         [&] {
             broker = std::make_unique<sntest::Broker>();
             broker->Start();
             return plain;
         },
         [&](CapturedTest &) { return SubscribedToEveryKind(*broker); }},
        {"reconnecting",
         [&] {
             broker = std::make_unique<sntest::Broker>();
             broker->Start();
             return plain;
         },
         [&](CapturedTest &t) {
             if (SubscribedToEveryKind(*broker)) {
                 broker->Stop();
             }
             return static_cast<StopTest &>(t).Count("127.0.0.1:1883 lost") > 0;
         }},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.state);
        sntest::WriteSubscriberConfig(c.prepare());
        sntest::HostLibrary lib;
        sntest::HostRecorder host(lib);
        const bool waitForCallback = std::string(c.state) == "waiting for the callback";
        if (waitForCallback) {
            host.Initialize();
        } else {
            host.Start();
        }
        ASSERT_TRUE(Eventually([&] { return c.reached(*this); }, 20s));
        std::this_thread::sleep_for(300ms); // well inside the state

        // A set command on another host thread, to a hub that never answers.
        std::unique_ptr<senhub::DevicePeer> mute;
        std::atomic<bool> setDone{false};
        std::atomic<int> setResult{-1};
        std::thread setter;
        if (std::string(c.state) == "connected") {
            senhub::HubOptions o = Hub("0a1b2c3d4eb0");
            o.reply = false;
            mute = std::make_unique<senhub::DevicePeer>(o);
            ASSERT_TRUE(mute->Connect());
            ASSERT_TRUE(Join(*mute, 10s));
            ASSERT_TRUE(host.WaitForEvent(SN_SenHub_Register, mute->HubKey(), 10s).has_value());
            setter = std::thread([&] {
                setResult = host.Set(SN_SenHub_Set, mute->HubKey(), "Info", "Name", "quiet");
                setDone = true;
            });
            ASSERT_TRUE(Eventually([&] { return !mute->Commands().empty(); }, 2s)) << "no command published";
        }

        const auto start = Clock::now();
        EXPECT_EQ(lib.Uninitialize(nullptr), SN_OK);
        const double took = SecondsSince(start);
        EXPECT_LT(took, 2.0);
        std::fprintf(stderr, "SN_Uninitialize %s: %.3f s\n", c.state, took); // the figure, for the record
        if (setter.joinable()) {
            EXPECT_TRUE(Eventually([&] { return setDone.load(); }, 200ms)) << "the set still waits";
            setter.join();
            EXPECT_EQ(setResult.load(), SN_ER_FAILED);
        }
        mute.reset(); // its network thread
        EXPECT_TRUE(ThreadsSettleAt(baseline)) << sntest::ThreadCount();
        broker.reset();
        silent.reset();
    }
}

// Unloading the library without SN_Uninitialize while it connects to an
// address that never answers: the unload stops the driver just as quickly.
TEST_F(StopTest, UnloadWhileConnectingToABlackHoleIsBounded) {
    sntest::WriteSubscriberConfig("-h " + BlackHoleAddress() + "\n" + kTopics);
    const int baseline = BaselineThreadCount();
    auto lib = std::make_unique<sntest::HostLibrary>();
    sntest::HostRecorder host(*lib);
    host.Start();
    ASSERT_TRUE(Eventually([&] { return Count("MQTT Client start.") > 0; }, 10s));
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    lib.reset();
    const double took = SecondsSince(start);
    EXPECT_LT(took, 2.0);
    std::fprintf(stderr, "dlclose connecting to a black hole: %.3f s\n", took);
    EXPECT_TRUE(ThreadsSettleAt(baseline)) << sntest::ThreadCount();
}

// ---- a host that ends its process ----

// Every way a host ends its process while the driver runs ends it with the
// host's own status, promptly, and without the runtime's abort.
TEST(ExitTest, HostEndsItsProcessWhileTheDriverRuns) {
    struct Case {
        const char *mode;
        bool blackHole; // connecting to a black hole instead of a live broker
    };
    const Case cases[] = {
        {"callback", false}, {"thread", false}, {"main", false},
        {"unload", false},   {"main", true},    {"unload", true},
    };
    sntest::Broker broker;
    broker.Start();
    int mac = 0xc0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.blackHole ? ", black hole" : ", connected"));
        sntest::WriteSubscriberConfig("-h " + (c.blackHole ? BlackHoleAddress() : std::string("127.0.0.1")) +
                                      "\n" + kTopics);
        sntest::ChildProcess host({kExitHost, SN_LIBRARY_PATH, c.mode, "3000"});
        ASSERT_TRUE(host.WaitForOutput("started", 10s));
        if (!c.blackHole) {
            // The callback's first report comes with the first hub.
            senhub::DevicePeer peer(Hub("0a1b2c3d4e" + std::to_string(mac++)));
            ASSERT_TRUE(peer.Connect());
            ASSERT_TRUE(Join(peer, 10s));
        }
        ASSERT_TRUE(host.WaitForOutput("ending", 10s)) << host.Stdout();
        const auto start = Clock::now();
        const auto status = host.Wait(5s);
        ASSERT_TRUE(status.has_value()) << "the process did not end";
        EXPECT_EQ(*status, 0) << host.Stderr();
        const double took = SecondsSince(start);
        EXPECT_LT(took, 2.5);
        std::fprintf(stderr, "exit (%s%s): %.3f s\n", c.mode, c.blackHole ? ", black hole" : "", took);
        EXPECT_EQ(host.Stderr().find("terminate called"), std::string::npos) << host.Stderr();
    }
}

// ---- retries ----

// The broker accepts TCP but refuses the session in its CONNACK. The driver
// tries again after 1, 2, 4 s ... instead of every second, and says so.
TEST(RetryTest, RefusedSessionBacksOff) {
    const std::string passwd = sntest::ScratchDir() + "/passwd";
    sntest::WriteFile(passwd, "");
    ASSERT_EQ(std::system(("mosquitto_passwd -b " + passwd + " gw right-secret").c_str()), 0);
    sntest::Broker refusing(
        {1883, false, {"listener 1883 127.0.0.1", "allow_anonymous false", "password_file " + passwd}});
    refusing.Start();
    sntest::WriteSubscriberConfig("-h 127.0.0.1\n-u gw\n-P wrong-secret\n" + kTopics);
    sntest::ChildProcess host({kSnHost, "--seconds", "30"});
    ASSERT_TRUE(host.WaitForOutput("next attempt in 4 s", 15s)) << host.Stdout();
    std::this_thread::sleep_for(500ms);
    const std::string out = host.Stdout();
    // One line per refused attempt, naming the broker, the reason and the delay.
    const std::string line = "[MqttHal][MqttHal_Thread] connection to 127.0.0.1:1883 failed "
                             "(Connection Refused: not authorised.); next attempt in ";
    std::vector<int> delays;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
        delays.push_back(std::atoi(out.c_str() + at + line.size()));
    }
    EXPECT_EQ(delays, (std::vector<int>{1, 2, 4})) << out;
    // The broker saw exactly those attempts: 4 in about 7 s, not one a second.
    const std::string log = sntest::ReadFile(refusing.LogPath());
    EXPECT_EQ(Occurrences(log, "not authorised"), 3) << log;
    EXPECT_EQ(Occurrences(host.Stderr(), "Connection Refused: not authorised."), 3) << host.Stderr();
    EXPECT_EQ(Occurrences(out, "wrong-secret"), 0);
}

// The broker goes away and comes back: one line when the connection is lost,
// one when it is restored.
TEST(RetryTest, LostAndRestoredConnectionEachPrintOneLine) {
    sntest::WriteSubscriberConfig("-h 127.0.0.1\n" + kTopics);
    sntest::Broker broker;
    broker.Start();
    sntest::ChildProcess host({kSnHost, "--seconds", "40"});
    ASSERT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker); }, 10s));
    const std::size_t logBefore = sntest::ReadFile(broker.LogPath()).size();
    broker.Stop();
    ASSERT_TRUE(host.WaitForOutput("connection to 127.0.0.1:1883 lost (", 5s)) << host.Stdout();
    broker.Start();
    ASSERT_TRUE(host.WaitForOutput("connection to 127.0.0.1:1883 restored", 15s)) << host.Stdout();
    EXPECT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker, logBefore); }, 5s));
    const std::string out = host.Stdout();
    EXPECT_EQ(Occurrences(out, " lost ("), 1) << out;
    EXPECT_EQ(Occurrences(out, " restored"), 1) << out;
}

// A configuration that is refused at first (a keep-alive the client library
// would refuse at every connect), then fixed by the deployer: the driver
// reads it again with growing delays, prints the error once, and connects
// once the file is right, without a restart of the host.
TEST(RetryTest, FixedConfigurationIsPickedUpWithoutARestart) {
    sntest::Broker broker;
    broker.Start();
    sntest::WriteSubscriberConfig("-h 127.0.0.1\n-k 3\n" + kTopics);
    sntest::ChildProcess host({kSnHost, "--seconds", "60"});
    ASSERT_TRUE(host.WaitForOutput("configuration not usable; reading it again in 1 s", 10s))
        << host.Stdout();
    std::this_thread::sleep_for(3500ms); // two more reads: at 1 s and 3 s
    EXPECT_EQ(Occurrences(host.Stderr(), "Error: Invalid keepalive given: 3\n"), 1) << host.Stderr();
    EXPECT_EQ(Occurrences(host.Stdout(), "configuration not usable"), 1) << host.Stdout();
    EXPECT_EQ(sntest::ReadFile(broker.LogPath()).find("vavedivire/"), std::string::npos);

    // A different mistake is printed again.
    sntest::WriteSubscriberConfig("-h 127.0.0.1\n-k -1\n" + kTopics);
    ASSERT_TRUE(Eventually(
        [&] { return Occurrences(host.Stderr(), "Error: Invalid keepalive given: -1\n") == 1; }, 10s))
        << host.Stderr();

    sntest::WriteSubscriberConfig("-h 127.0.0.1\n-k 0\n" + kTopics); // 0: keep-alive off, accepted
    ASSERT_TRUE(host.WaitForOutput("configuration loaded", 20s)) << host.Stdout();
    EXPECT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker); }, 10s));
    senhub::DevicePeer peer(Hub("0a1b2c3d4ed0"));
    ASSERT_TRUE(peer.Connect());
    ASSERT_TRUE(Join(peer, 10s));
    EXPECT_TRUE(host.WaitForOutput("SN_SenHub_Register (2000) hub 00170a1b2c3d4ed0", 10s)) << host.Stdout();
}

} // namespace
