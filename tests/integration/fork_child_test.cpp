// A forked child of a host whose driver runs starts a session of its own:
// its own threads, its own connection to the broker and its own status,
// whatever the parent's driver was doing at the fork (connected,
// reconnecting without a broker, or inside a stop that waits for the host's
// callback). The parent's connection goes on undisturbed. The host is the
// plain C program state_host (mode forkstart); the child reads its own
// configuration file, which connects to a second listener of the same broker
// with its own client ID, so that its status and its CONNECT tell it apart
// from the parent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "session_helpers.hpp"

namespace {

using namespace sessiontest;

const std::string kStateHost = SN_BINARY_DIR "/tests/state_host";
constexpr int kChildPort = 1884;
constexpr char kChildId[] = "fork-child";

// The line the host printed that starts with `prefix`, without the prefix ("" when none).
std::string LineAfter(const std::string &out, const std::string &prefix) {
    for (const std::string &line : sntest::LinesWith(out, prefix)) {
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(prefix.size());
        }
    }
    return {};
}

// Sets an environment variable for the processes started meanwhile, appending to a value already given.
class ScopedOption {
public:
    ScopedOption(const char *name, const std::string &option) : name_(name) {
        const char *given = std::getenv(name);
        if (given != nullptr) {
            saved_ = given;
        }
        setenv(name, saved_.empty() ? option.c_str() : (saved_ + ":" + option).c_str(), 1);
    }
    ~ScopedOption() {
        if (saved_.empty()) {
            unsetenv(name_);
        } else {
            setenv(name_, saved_.c_str(), 1);
        }
    }
    ScopedOption(const ScopedOption &) = delete;
    ScopedOption &operator=(const ScopedOption &) = delete;

private:
    const char *name_;
    std::string saved_;
};

struct Case {
    const char *moment;     // state_host's MOMENT: what the parent's driver does at the fork
    bool brokerDownAtFork;  // the broker is stopped before, and started again after the child's start
    bool hubInCallback;     // a hub's registration holds the parent's processing thread in the callback
    bool parentStaysOnline; // the parent's session is connected before the fork and stays so throughout
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.moment;
}

class ForkChildTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        broker_.AddLines({"listener " + std::to_string(kChildPort) + " 127.0.0.1"});
        broker_.Start();
        sntest::WriteSubscriberConfig(kConfig);
        childConfig_ = sntest::ScratchDir() + "/fork-child.conf";
        sntest::WriteFile(childConfig_, "-h 127.0.0.1\n-p " + std::to_string(kChildPort) + "\n-i " +
                                            kChildId + "\n" + sntest::kDriverTopics);
    }

    sntest::Broker broker_;
    std::string childConfig_;
};

TEST_P(ForkChildTest, ChildStartsASessionOfItsOwn) {
    const Case c = GetParam();
    // The child has none of the parent's threads, so what only their stacks
    // point to looks leaked at the child's exit; the thread checker must let
    // a child of a threaded process start threads, and need not sleep at
    // every exit.
    const ScopedOption asan("ASAN_OPTIONS", "detect_leaks=0");
    const ScopedOption tsan("TSAN_OPTIONS", "die_after_fork=0:atexit_sleep_ms=0");

    sntest::ChildProcess host({kStateHost, SN_LIBRARY_PATH, "forkstart", childConfig_, c.moment});
    ASSERT_TRUE(host.WaitForOutput("started", 10s));
    std::optional<senhub::DevicePeer> hub;
    if (c.hubInCallback) {
        hub.emplace(Hub("0a1b2c3d4e81"));
        ASSERT_TRUE(hub->Connect());
        ASSERT_TRUE(Join(*hub, 15s));
        ASSERT_TRUE(host.WaitForOutput("callback entered", 10s)) << host.Stdout();
    } else {
        ASSERT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker_); }, 15s));
    }
    if (c.brokerDownAtFork) {
        broker_.Stop();
    }
    const std::size_t logAtFork = sntest::ReadFile(broker_.LogPath()).size();
    host.Write("fork\n");
    ASSERT_TRUE(host.WaitForOutput("child init", 30s)) << host.Stdout();
    // A start that waits on a lock the parent's threads held at the fork never returns.
    EXPECT_TRUE(host.WaitForOutput("child init returned", 5s))
        << "SN_Initialize did not return in the child\n"
        << host.Stdout();
    if (c.brokerDownAtFork) {
        broker_.Start();
    }
    ASSERT_TRUE(host.WaitForOutput("child exit", 90s)) << host.Stdout();
    const auto exitCode = host.Wait(30s);
    ASSERT_TRUE(exitCode.has_value()) << host.Stdout();
    EXPECT_EQ(*exitCode, 0);
    const std::string out = host.Stdout();
    const std::string log = LogSince(broker_, logAtFork);

    // The child's own session: its threads, its status (its broker, no
    // counts of the parent's), its own CONNECT with its client ID.
    EXPECT_EQ(LineAfter(out, "child not connected "), "") << "the child's session did not connect";
    const std::string status = LineAfter(out, "child status ");
    EXPECT_NE(status.find("\"state\":\"connected\""), std::string::npos);
    EXPECT_NE(status.find("\"broker\":\"127.0.0.1:" + std::to_string(kChildPort) + "\""), std::string::npos)
        << "the child reports the parent's status: " << status;
    EXPECT_NE(status.find("\"reconnects\":0"), std::string::npos) << status;
    const std::string threads = LineAfter(out, "child threads ");
    EXPECT_GE(threads.empty() ? 0 : std::stoi(threads), 4)
        << "the child runs no session, monitor and processing threads";
    EXPECT_NE(out.find("child exit 0"), std::string::npos);
    EXPECT_NE(log.find(std::string(" as ") + kChildId + " "), std::string::npos)
        << "the broker saw no connection of the child";

    // The parent is left as it was: the child closed only its own copy of
    // the parent's connection and wrote nothing on it, so the parent's
    // session lasts until its own stop, its one clean disconnect.
    EXPECT_NE(out.find("done"), std::string::npos);
    const std::string parent = LineAfter(out, "parent status ");
    if (c.parentStaysOnline) {
        EXPECT_NE(parent.find("\"state\":\"connected\""), std::string::npos) << parent;
        EXPECT_NE(parent.find("\"reconnects\":0"), std::string::npos) << parent;
        EXPECT_EQ(Occurrences(log, " as vavedivire/"), 0) << "the parent connected again";
        const auto parentLines = sntest::LinesWith(log, "Client vavedivire/");
        EXPECT_TRUE(parentLines.size() == 1 && parentLines[0].find(" disconnected.") != std::string::npos)
            << "the parent's connection was disturbed";
    } else if (c.brokerDownAtFork) {
        EXPECT_NE(parent.find("\"state\":\"connected\""), std::string::npos) << parent;
    }
    if (HasFailure()) {
        std::cerr << "host output:\n"
                  << out << "\nhost errors:\n"
                  << host.Stderr() << "\nbroker log since the fork:\n"
                  << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, ForkChildTest,
                         ::testing::Values(Case{"connected", false, false, true},
                                           Case{"reconnecting", true, false, false},
                                           Case{"stopping", false, true, false}),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.moment);
                         });

} // namespace
