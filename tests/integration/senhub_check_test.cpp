// senhub-check against the simulator, which keeps every rule of the device protocol, and against devices
// that break one rule each: each of them fails its item and no other.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <json-c/json.h>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "broker.hpp"
#include "child_process.hpp"
#include "senhub_peer.hpp"

using namespace std::chrono_literals;

namespace {

// Runs the built checker as a child process and judges it by its exit status and what it prints.
// The device side, either the simulator process or a TestHub with a thread of its own, starts once
// Listening has seen the checker's waiting message, and both meet on the fixture's broker. The
// output is then read as JSON lines or through Results. A MAC and a client ID tie a checker to its
// device, so both sides must be given the same values. The last test starts no device and looks at
// runs that end early.
const std::string kCheck = SN_BINARY_DIR "/tools/senhub-check";
const std::string kSim = SN_BINARY_DIR "/tools/senhub-sim";

// Short periods keep a run to seconds: heartbeats every 4 s, checked against 4 s + 1 s.
constexpr int kPeriod = 4;

std::vector<std::string> CheckerArgs(const std::string &mac, const std::string &clientId) {
    std::vector<std::string> argv = {kCheck,
                                     "--heartbeat-seconds",
                                     std::to_string(kPeriod),
                                     "--tolerance",
                                     "1",
                                     "--wait",
                                     "20",
                                     "--data-seconds",
                                     "5",
                                     "--reconnect-seconds",
                                     "10",
                                     "--device-client-id",
                                     clientId};
    if (!mac.empty()) {
        argv.insert(argv.end(), {"--device", mac});
    }
    return argv;
}

// Waits until the checker listens, so that the device's first announcement is one it sees.
bool Listening(const sntest::ChildProcess &checker) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // This piece of the checker's message is the ready signal, so rewording it there makes the
        // device tests fail here after 10 s. A checker that has already exited is waited for just
        // as long; the callers then print its standard error.
        if (checker.Stderr().find("waiting up to") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The result word of each item line ("PASS  announcement   0.1 s  ...").
std::map<std::string, std::string> Results(const std::string &out) {
    std::map<std::string, std::string> results;
    std::size_t start = 0;
    // Only lines that end in a newline are read. The step moves start first, because the next
    // search begins from it.
    for (auto nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start)) {
        const std::string line = out.substr(start, nl - start);
        const std::string word = line.substr(0, 4);
        if (word == "PASS" || word == "FAIL" || word == "SKIP") {
            // In "PASS  announcement   0.1 s" the name starts at 6 and the next space is at 18,
            // which gives 12 characters. A name that appears twice keeps its last word, so the
            // map's size counts distinct names.
            const auto from = line.find_first_not_of(' ', 4);
            results[line.substr(from, line.find(' ', from) - from)] = word;
        }
    }
    return results;
}

// What a test device does wrong; the defaults keep every rule.
struct Breaks {
    bool hubMacBare = false; // SenHub announcement with the bare MAC instead of the hub ID
    bool noInfoSpec = false;
    bool dataWithoutItems = false;
    // The broken case uses 4 + 3 = 7 s, beyond the 4 s + 1 s that the checker is told to accept.
    int heartbeatSeconds = kPeriod;
    // Reconnect requests are still counted, but no join follows; data and heartbeats go on as
    // before.
    bool ignoresReconnect = false;
};

// A device on the device peer that joins, reports and rejoins as senhub-sim does, with the peer's
// knobs and the breaks above.
class TestHub {
public:
    TestHub(senhub::HubOptions options, Breaks breaks) : breaks_(breaks), peer_(std::move(options)) {
        // Started in the body, when the members that Run uses are already built. The thread holds
        // this, so the object must stay at one address.
        thread_ = std::thread([this] { Run(); });
    }
    ~TestHub() {
        // The flag goes first, or the join would wait on a loop with no reason to end. Joining
        // here also keeps the peer alive until the thread has finished with it.
        stop_ = true;
        thread_.join();
    }

private:
    std::size_t Count(int commCmd) const {
        std::size_t n = 0;
        // A plain text match: the payload must have no space after the colon, and a shorter number
        // would also match longer ones, as 205 would match 2051.
        const std::string mark = "\"commCmd\":" + std::to_string(commCmd);
        for (const auto &m : peer_.Received()) {
            n += m.topic.find(peer_.GatewayId()) != std::string::npos &&
                 m.payload.find(mark) != std::string::npos;
        }
        return n;
    }
    // Returns false only when the hub is being stopped. Until then it blocks the caller, so Run
    // sends no data or periodic heartbeats during a rejoin.
    bool Join() {
        while (!stop_) {
            // Received messages pile up over the hub's life, so an answer counts only if it raises
            // this number. It is read before the announcement: read after it, a quick answer could
            // already be included and would be missed.
            const std::size_t seen = Count(2051);
            peer_.AnnounceGateway();
            // 50 polls of 20 ms give the answer about 1 s before the gateway is announced again.
            for (int i = 0; i < 50 && !stop_; ++i) {
                if (Count(2051) > seen) {
                    if (breaks_.hubMacBare) {
                        peer_.Publish("/vormex/admin/" + peer_.HubKey() + "/agentinfoack",
                                      "{\"vexaCommData\":{\"type\":\"SenHub\",\"mac\":\"" +
                                          peer_.Options().mac + "\",\"product\":\"SimHub\"}}");
                    } else {
                        peer_.AnnounceHub();
                    }
                    if (!breaks_.noInfoSpec) {
                        peer_.SendInfoSpec();
                    }
                    // Sent on each join, the first and later ones. It does not move the periodic
                    // schedule in Run, so after a rejoin the next periodic heartbeat can follow
                    // sooner than one period.
                    peer_.SendHeartbeat();
                    return true;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
        return false;
    }
    void Run() {
        while (!stop_ && !peer_.Connect(100ms)) {
        }
        if (!Join()) {
            return;
        }
        // Requests that came in up to here are taken as met by the join just done.
        std::size_t rejoins = peer_.RejoinRequests();
        auto nextData = std::chrono::steady_clock::now();
        auto nextBeat = std::chrono::steady_clock::now() + std::chrono::seconds(breaks_.heartbeatSeconds);
        while (!stop_) {
            std::this_thread::sleep_for(20ms);
            const auto now = std::chrono::steady_clock::now();
            // Comparing counts folds several requests between two polls into one rejoin.
            if (peer_.RejoinRequests() > rejoins) {
                // Updated before Join, so a request that arrives while joining still starts
                // another one, and an ignored request is not looked at again.
                rejoins = peer_.RejoinRequests();
                if (!breaks_.ignoresReconnect && !Join()) {
                    return;
                }
            }
            if (now >= nextData) {
                // The broken report has just a Net entry in place of the values passed to
                // SendData.
                if (breaks_.dataWithoutItems) {
                    peer_.Publish(
                        "/vormex/admin/" + peer_.HubKey() + "/deviceinfo",
                        "{\"vexaCommData\":{\"agentID\":\"" + peer_.HubKey() +
                            "\",\"data\":{\"SenHub\":{\"Net\":{\"e\":[{\"n\":\"Health\",\"v\":100}]}}}}}");
                } else {
                    peer_.SendData(21.5, 40);
                }
                nextData = now + 300ms;
            }
            if (now >= nextBeat) {
                peer_.SendHeartbeat();
                // Counted from the time this poll saw, so a period usually runs over by up to
                // about 20 ms, well inside the 1 s tolerance.
                nextBeat = now + std::chrono::seconds(breaks_.heartbeatSeconds);
            }
        }
    }

    Breaks breaks_;
    senhub::DevicePeer peer_;
    // Atomic because the destructor sets it on one thread while Run and Join read it on another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SenhubCheckTest : public ::testing::Test {
protected:
    void SetUp() override { broker.Start(); }
    // Each test gets its own broker. As a fixture member it outlives the checkers and devices,
    // which are locals of the test body.
    sntest::Broker broker;
};

// The simulator keeps every rule: every item passes, and --json gives one object per item and a summary.
// The checker finds the device by itself (no --device).
TEST_F(SenhubCheckTest, SimulatorPassesEveryItem) {
    auto argv = CheckerArgs("", "sim-hub-1");
    argv.push_back("--json");
    sntest::ChildProcess checker(argv);
    ASSERT_TRUE(Listening(checker)) << checker.Stderr();
    sntest::ChildProcess sim({kSim, "--mac-base", "0a1b2c3d4e61", "--client-id", "sim-hub-1", "--interval",
                              "300", "--hb-interval", std::to_string(kPeriod), "--quiet-data"});
    const auto status = checker.Wait(90s);
    ASSERT_TRUE(status.has_value()) << checker.Stdout() << checker.Stderr();
    EXPECT_EQ(*status, 0) << checker.Stdout() << checker.Stderr() << sim.Stdout();

    std::vector<std::string> passed;
    json_object *summary = nullptr;
    const std::string out = checker.Stdout();
    std::size_t start = 0;
    for (auto nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start)) {
        // Parsing gives null for text that is not JSON, so a stray plain line among the output
        // fails the test.
        json_object *line = json_tokener_parse(out.substr(start, nl - start).c_str());
        ASSERT_TRUE(line != nullptr && json_object_is_type(line, json_type_object)) << out;
        json_object *item = nullptr, *result = nullptr;
        // These lookups lend pointers into line, so the name is copied into passed before line is
        // released.
        if (json_object_object_get_ex(line, "item", &item) &&
            json_object_object_get_ex(line, "result", &result)) {
            EXPECT_STREQ(json_object_get_string(result), "PASS") << json_object_to_json_string(line);
            passed.push_back(json_object_get_string(item));
            json_object_put(line);
        } else {
            // Releasing null does nothing, which covers the first summary. If a second line
            // without an item came, it would replace the first.
            json_object_put(summary);
            summary = line;
        }
    }
    // Comparing whole vectors fixes the order of the items as well as their number.
    EXPECT_EQ(passed, (std::vector<std::string>{"announcement", "info-spec", "data", "set-commands",
                                                "reconnect", "rename-kept", "heartbeat-period", "will",
                                                "reconnect-heartbeat", "subscribed-first", "unparsable"}));
    ASSERT_NE(summary, nullptr) << out;
    json_object *device = nullptr, *exitCode = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(summary, "device", &device));
    ASSERT_TRUE(json_object_object_get_ex(summary, "exit", &exitCode));
    EXPECT_STREQ(json_object_get_string(device), "0a1b2c3d4e61");
    EXPECT_EQ(json_object_get_int(exitCode), 0);
    json_object_put(summary);
    // The simulator took the rename, answered to its new name and was renamed back.
    EXPECT_NE(sim.Stdout().find("rename to \"senhub-check-4e61\""), std::string::npos) << sim.Stdout();
    EXPECT_NE(sim.Stdout().find("rename to \"hub-4e61\""), std::string::npos) << sim.Stdout();
}

// Devices that break one rule each, checked side by side on one broker (each checker told its device):
// each fails the item of its rule and no other, and the run ends with exit status 1.
TEST_F(SenhubCheckTest, EachBrokenRuleFailsItsItemOnly) {
    struct Case {
        const char *item;
        // Takes both the peer's options and the breaks, as some rules are broken through one and
        // some through the other.
        std::function<void(senhub::HubOptions &, Breaks &)> breakIt;
    };
    const std::vector<Case> cases = {
        {"subscribed-first", [](senhub::HubOptions &o, Breaks &) { o.subscribeDelayMs = 500; }},
        {"announcement", [](senhub::HubOptions &, Breaks &b) { b.hubMacBare = true; }},
        {"info-spec", [](senhub::HubOptions &, Breaks &b) { b.noInfoSpec = true; }},
        {"data", [](senhub::HubOptions &, Breaks &b) { b.dataWithoutItems = true; }},
        {"set-commands", [](senhub::HubOptions &o, Breaks &) { o.echoSessionId = false; }},
        {"reconnect", [](senhub::HubOptions &, Breaks &b) { b.ignoresReconnect = true; }},
        {"rename-kept", [](senhub::HubOptions &o, Breaks &) { o.keepName = false; }},
        {"heartbeat-period", [](senhub::HubOptions &, Breaks &b) { b.heartbeatSeconds = kPeriod + 3; }},
        {"will", [](senhub::HubOptions &o, Breaks &) { o.willRetain = true; }},
        {"reconnect-heartbeat", [](senhub::HubOptions &o, Breaks &) { o.heartbeatOnReconnect = false; }},
        {"unparsable", [](senhub::HubOptions &o, Breaks &) { o.dropOnUnparsable = true; }},
    };
    std::vector<std::unique_ptr<sntest::ChildProcess>> checkers;
    // Held by pointer because a TestHub can be neither copied nor moved.
    std::vector<std::unique_ptr<TestHub>> hubs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Indexes 0 to 10 give endings 70 to 80. The MAC keeps its 12 digits up to index 29; the
        // next one would end in 100.
        const std::string mac = "0a1b2c3d4e" + std::to_string(70 + i);
        checkers.push_back(std::make_unique<sntest::ChildProcess>(CheckerArgs(mac, "dev-" + mac)));
    }
    // A loop of its own, so the checkers start up side by side and no device announces itself
    // before they all listen.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(Listening(*checkers[i])) << checkers[i]->Stderr();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        senhub::HubOptions o;
        o.mac = "0a1b2c3d4e" + std::to_string(70 + i);
        // The host name takes the MAC from its ninth digit on: 0a1b2c3d4e70 gives hub-4e70.
        o.hostName = "hub-" + o.mac.substr(8);
        o.clientId = "dev-" + o.mac;
        o.keepName = true;
        Breaks b;
        // Comes after the good values, so that a case can override them, as the rename case does
        // with keepName.
        cases[i].breakIt(o, b);
        hubs.push_back(std::make_unique<TestHub>(o, b));
    }
    // The runs overlap, so waiting for them in turn takes about as long as the slowest.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].item);
        const auto status = checkers[i]->Wait(90s);
        ASSERT_TRUE(status.has_value()) << checkers[i]->Stdout() << checkers[i]->Stderr();
        const std::string out = checkers[i]->Stdout();
        EXPECT_EQ(*status, 1) << out << checkers[i]->Stderr();
        const auto results = Results(out);
        // Without this count an item missing from the output would go unnoticed, since the loop
        // below sees only what was printed.
        EXPECT_EQ(results.size(), 11u) << out;
        for (const auto &[item, word] : results) {
            // Both sides are true or both false: the broken item must be FAIL, and another item
            // may be PASS or SKIP.
            EXPECT_EQ(word == "FAIL", item == cases[i].item) << item << " " << word << "\n" << out;
        }
    }
}

// Usage and connection errors end the run with exit status 2 and a reason, before any item.
TEST_F(SenhubCheckTest, UsageAndConnectionErrorsExitTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The first value has 10 digits instead of 12, and 90 lies above the limit of 60. The last
    // case gets as far as waiting, so it needs the fixture's broker running with no device on it.
    const std::vector<Case> cases = {
        {{"--device", "0a1b2c3d4e"}, "--device needs 12 hexadecimal digits"},
        {{"--heartbeat-seconds", "90"}, "--heartbeat-seconds needs a number from 1 to 60"},
        {{"--only", "will,colour"}, "--only: no item \"colour\""},
        {{"--port", "1999"}, "cannot connect to the broker 127.0.0.1:1999"},
        {{"--cafile", "/nonexistent/ca.crt"}, "the TLS options cannot be set"},
        {{"--wait", "1"}, "no device showed itself in 1 s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> argv = {kCheck};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        sntest::ChildProcess checker(argv);
        // A run still going after 30 s has no status, which also counts as different from 2.
        EXPECT_EQ(checker.Wait(30s), 2);
        EXPECT_NE(checker.Stderr().find(c.says), std::string::npos) << checker.Stderr();
        EXPECT_EQ(checker.Stdout(), "");
    }
}

} // namespace
