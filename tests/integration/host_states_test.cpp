// The states a real host creates around the driver: a callback that is still
// running when the host stops and unloads, a start that comes while the last
// session's thread is inside the callback, the status call beside a slow
// callback, fork, exit while host threads are inside calls, the host's own
// random numbers, and the configuration file's settings across a second
// start. Each host is the plain C program state_host.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "session_helpers.hpp"

namespace {

using namespace sessiontest;

const std::string kStateHost = SN_BINARY_DIR "/tests/state_host";

const std::string kTopics = sntest::kDriverTopics;

// The figure "NAME SECONDS" the host printed, the last one of that name.
std::optional<double> FigureOf(const std::string &out, const std::string &name) {
    std::optional<double> value;
    const std::string prefix = name + " ";
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size() &&
            line.find_first_not_of("0123456789.", prefix.size()) == std::string::npos) {
            value = std::stod(line.substr(prefix.size()));
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return value;
}

// Adds options for the sanitizer runtimes of the processes started meanwhile.
class ScopedSanitizerOptions {
public:
    ScopedSanitizerOptions(std::initializer_list<std::pair<const char *, const char *>> options) {
        for (const auto &[name, option] : options) {
            const char *given = std::getenv(name);
            saved_.emplace_back(name, given != nullptr ? std::optional<std::string>(given) : std::nullopt);
            const std::string value =
                given != nullptr && *given != '\0' ? std::string(given) + ":" + option : option;
            setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedSanitizerOptions() {
        for (const auto &[name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    ScopedSanitizerOptions(const ScopedSanitizerOptions &) = delete;
    ScopedSanitizerOptions &operator=(const ScopedSanitizerOptions &) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class HostStatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker_.Start();
        sntest::WriteSubscriberConfig("-h 127.0.0.1\n" + kTopics);
    }

    // Starts the host and brings a hub, whose registration enters the slow callback.
    std::unique_ptr<sntest::ChildProcess> StartWithSlowCallback(const std::string &mode,
                                                                const std::string &mac) {
        auto host = std::make_unique<sntest::ChildProcess>(
            std::vector<std::string>{kStateHost, SN_LIBRARY_PATH, mode});
        EXPECT_TRUE(host->WaitForOutput("started", 10s));
        peer_.emplace(Hub(mac));
        EXPECT_TRUE(peer_->Connect());
        EXPECT_TRUE(Join(*peer_, 15s));
        EXPECT_TRUE(host->WaitForOutput("callback entered", 10s)) << host->Stdout();
        return host;
    }

    static void ExpectEndsWell(sntest::ChildProcess &host, std::chrono::milliseconds within) {
        const auto status = host.Wait(within);
        ASSERT_TRUE(status.has_value()) << "the host did not end\n" << host.Stdout();
        EXPECT_EQ(*status, 0) << host.Stdout() << host.Stderr();
    }

    sntest::Broker broker_;
    std::optional<senhub::DevicePeer> peer_;
};

// The order the integration guide shows: stop and unload while the callback
// still runs. The library stays mapped until the callback has returned into
// it, so the host goes on and ends normally.
TEST_F(HostStatesTest, UnloadWhileTheCallbackRunsDoesNotCrash) {
    auto host = StartWithSlowCallback("unload", "0a1b2c3d4e71");
    ExpectEndsWell(*host, 15s);
    EXPECT_NE(host->Stdout().find("done"), std::string::npos) << host->Stdout();
    const auto uninit = FigureOf(host->Stdout(), "uninit");
    const auto unload = FigureOf(host->Stdout(), "dlclose");
    ASSERT_TRUE(uninit && unload) << host->Stdout();
    EXPECT_LE(*uninit, 2.0);
    EXPECT_LE(*unload, 0.5);
    std::fprintf(stderr, "slow callback: SN_Uninitialize %.3f s, dlclose %.3f s\n", *uninit, *unload);
}

// A start while the last session's thread is inside the callback returns at
// once; the new session starts, with a line, as soon as that thread has left.
TEST_F(HostStatesTest, StartDuringASlowCallbackIsDeferredNotDropped) {
    auto host = StartWithSlowCallback("reinit", "0a1b2c3d4e72");
    ExpectEndsWell(*host, 30s);
    const std::string out = host->Stdout();
    const auto init = FigureOf(out, "init");
    ASSERT_TRUE(init) << out;
    EXPECT_LE(*init, 0.1);
    EXPECT_NE(out.find("the new session starts when it has"), std::string::npos) << out;
    EXPECT_NE(out.find("the previous session has ended; the new session starts"), std::string::npos) << out;
    EXPECT_NE(out.find("connected again"), std::string::npos) << out;
    const auto lastStop = FigureOf(out, "uninit");
    ASSERT_TRUE(lastStop);
    EXPECT_LE(*lastStop, 2.0);
    std::fprintf(stderr, "start beside a slow callback: SN_Initialize %.3f s\n", *init);
}

// The status call never waits for the callback or the registry lock.
TEST_F(HostStatesTest, StatusAnswersBesideASlowCallback) {
    auto host = StartWithSlowCallback("status", "0a1b2c3d4e73");
    ExpectEndsWell(*host, 20s);
    const auto worst = FigureOf(host->Stdout(), "status worst");
    ASSERT_TRUE(worst) << host->Stdout();
    EXPECT_LE(*worst, 0.1);
    std::fprintf(stderr, "status call beside a slow callback: worst %.3f s\n", *worst);
}

// Nothing of the driver runs in a forked child: its exit is immediate, also
// when the parent was inside SN_Uninitialize when it forked.
TEST_F(HostStatesTest, ForkedChildExitsAtOnce) {
    struct Case {
        const char *mode;
        bool slowCallback;
    };
    // The child has none of the parent's threads, so memory only their stacks
    // point to looks leaked to a leak checker at the child's exit; and the
    // thread checker sleeps a second at every exit unless told not to.
    const ScopedSanitizerOptions options{{"ASAN_OPTIONS", "detect_leaks=0"},
                                         {"TSAN_OPTIONS", "atexit_sleep_ms=0"}};
    for (const Case c : {Case{"fork", false}, Case{"forkstop", true}}) {
        SCOPED_TRACE(c.mode);
        std::unique_ptr<sntest::ChildProcess> host;
        if (c.slowCallback) {
            host = StartWithSlowCallback(c.mode, "0a1b2c3d4e74");
        } else {
            host = std::make_unique<sntest::ChildProcess>(
                std::vector<std::string>{kStateHost, SN_LIBRARY_PATH, c.mode});
        }
        ExpectEndsWell(*host, 20s);
        const std::string out = host->Stdout();
        const auto took = FigureOf(out, "child exit");
        ASSERT_TRUE(took) << out;
        EXPECT_NE(out.find("child status 0"), std::string::npos) << out;
        EXPECT_LE(*took, 0.5);
        std::fprintf(stderr, "fork (%s): the child's exit took %.3f s\n", c.mode, *took);
        peer_.reset();
    }
}

// exit() while host threads wait in SN_SetData and call the status: the
// process ends with the host's status; nothing they use is freed under them.
TEST_F(HostStatesTest, ExitWhileHostThreadsAreInsideCalls) {
    senhub::HubOptions silent = Hub("0a1b2c3d4e75");
    silent.reply = false;
    senhub::DevicePeer peer(silent);
    ASSERT_TRUE(peer.Connect());
    sntest::ChildProcess host({kStateHost, SN_LIBRARY_PATH, "exitset", peer.HubKey()});
    ASSERT_TRUE(host.WaitForOutput("started", 10s));
    ASSERT_TRUE(Join(peer, 15s));
    ASSERT_TRUE(host.WaitForOutput("ending", 10s)) << host.Stdout();
    const auto start = Clock::now();
    ExpectEndsWell(host, 5s);
    EXPECT_LT(SecondsSince(start), 2.5);
    EXPECT_EQ(host.Stderr().find("ERROR: AddressSanitizer"), std::string::npos) << host.Stderr();
}

// The host's rand() sequence is its own: loading, starting, connecting,
// stopping and unloading the driver leave it where it was.
TEST_F(HostStatesTest, HostRandomSequenceIsUntouched) {
    sntest::ChildProcess host({kStateHost, SN_LIBRARY_PATH, "rand"});
    ExpectEndsWell(host, 40s);
    EXPECT_EQ(host.Stdout().find("not connected"), std::string::npos) << host.Stdout();
    EXPECT_NE(host.Stdout().find("rand kept"), std::string::npos) << host.Stdout();
}

} // namespace
