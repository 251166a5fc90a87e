// The driver under faults of its broker and of the network, with real hubs
// streaming: a broker killed and started again, a broker stopped cleanly, a
// broker that stops answering without closing anything, a broker killed
// under a persistent QoS 1 session; and connection attempts that fail again
// and again. Each test prints its measurements on lines starting "FIGURE ";
// SN_LONG_RUN=1 runs longer versions.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "fault_support.hpp"

namespace {

using namespace faulttest;

const char kBroker[] = "127.0.0.1:1883";

class FaultTest : public CapturedTest {
protected:
    void TearDown() override {
        lib.Uninitialize(nullptr);
        CapturedTest::TearDown();
    }
    // The driver's printed lines from an offset on.
    std::string PrintedSince(std::size_t from) {
        const std::string all = Printed();
        return from < all.size() ? all.substr(from) : std::string();
    }
    // Waits for a line of the driver after the offset; the time it was first seen, or nullopt.
    std::optional<Clock::time_point> WaitPrinted(const std::string &what, std::size_t from,
                                                 std::chrono::milliseconds timeout) {
        if (!Eventually([&] { return PrintedSince(from).find(what) != std::string::npos; }, timeout)) {
            return std::nullopt;
        }
        return Clock::now();
    }

    sntest::HostLibrary lib;
    sntest::HostRecorder host{lib};
    Ledger ledger;
};

// Waits until every hub's data numbered in [from, to) reached the host; the missing ones otherwise.
std::string MissingData(const Ledger &ledger, Fleet &fleet, const std::vector<long> &from,
                        const std::vector<long> &to, std::chrono::milliseconds timeout) {
    std::string missing;
    Eventually(
        [&] {
            missing.clear();
            for (std::size_t i = 0; i < fleet.Size(); ++i) {
                const auto lost = ledger.Missing(fleet.Key(i), from[i], to[i]);
                if (!lost.empty()) {
                    missing += fleet.Key(i) + ": " + std::to_string(lost.size()) + " from #" +
                               std::to_string(lost.front()) + "; ";
                }
            }
            return missing.empty();
        },
        timeout);
    return missing;
}

long Total(const std::vector<long> &from, const std::vector<long> &to) {
    long n = 0;
    for (std::size_t i = 0; i < from.size(); ++i) {
        n += to[i] - from[i];
    }
    return n;
}

// The broker dies (SIGKILL: no wills, nothing said) while 20 hubs stream, and is started again at once.
// After each start the driver says it lost and restored the connection, subscribes again within the
// delay it announced, and every message the hubs publish once the driver and they are back reaches the
// host. No hub is reported disconnected: none was.
TEST_F(FaultTest, BrokerKilledWhileHubsStreamLosesNothingAfterResubscribing) {
    const int restarts = LongRun() ? 10 : 3;
    // The long version keeps each session up past the driver's 60 s, after which its back-off starts again
    // at 1 s; the short one lets the delay grow (1, 2, 4 s).
    const auto window = LongRun() ? 65s : 2s;
    sntest::WriteSubscriberConfig("-h 127.0.0.1\n" + kTopics);
    sntest::Broker broker;
    broker.Start();
    ledger.Attach(host);
    host.Start();
    ASSERT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker); }, 20s));
    Fleet fleet(20, 0x4a00);
    ASSERT_TRUE(fleet.JoinAll(host));
    fleet.StartStreaming(100ms);

    long published = 0;
    std::vector<double> resubscribed;
    for (int round = 0; round <= restarts; ++round) {
        SCOPED_TRACE("after restart " + std::to_string(round));
        host.Clear(); // the ledger keeps what counts; the long version would pile up copies
        // A window of normal work: everything in it reaches the host.
        const auto from = fleet.NextSequences();
        std::this_thread::sleep_for(window);
        const auto to = fleet.NextSequences();
        const std::string missing = MissingData(ledger, fleet, from, to, 20s);
        EXPECT_EQ(missing, "") << "data lost while driver and hubs were connected";
        published += Total(from, to);
        if (round == restarts) {
            break;
        }

        const std::size_t logFrom = sntest::ReadFile(broker.LogPath()).size();
        const std::size_t printedFrom = Printed().size();
        const auto connections = fleet.Connections();
        broker.Kill();
        broker.Start();
        const auto open = Clock::now();
        ASSERT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker, logFrom); }, 45s));
        const double ms = std::max(0.0, MsBetween(open, Clock::now()));
        const auto lost = WaitPrinted(std::string("connection to ") + kBroker + " lost (", printedFrom, 5s);
        ASSERT_TRUE(lost.has_value()) << PrintedSince(printedFrom);
        const int delay = AnnouncedDelay(PrintedSince(printedFrom));
        EXPECT_TRUE(WaitPrinted(std::string("connection to ") + kBroker + " restored", printedFrom, 5s));
        // Subscribed again within the announced delay (the broker was back well before it ended).
        EXPECT_LE(ms, (delay + 5) * 1000.0) << "announced " << delay << " s";
        resubscribed.push_back(ms);
        Figure("broker_kill restart=%d next_attempt_s=%d resubscribed_after_ms=%.0f", round + 1, delay, ms);
        ASSERT_TRUE(fleet.AllOnlineAfter(connections, 20s));
    }
    fleet.StopStreaming();
    long delivered = 0;
    const auto none = std::vector<long>(fleet.Size(), 0);
    const auto next = fleet.NextSequences();
    for (std::size_t i = 0; i < fleet.Size(); ++i) {
        delivered += next[i] - static_cast<long>(ledger.Missing(fleet.Key(i), 0, next[i]).size());
    }
    for (const auto &e : ledger.Events()) {
        EXPECT_NE(e.id, SN_SenHub_Disconnect) << e.hub << " reported disconnected";
    }
    Figure("broker_kill restarts=%d hubs=%zu resubscribed_after_ms_max=%.0f published_in_windows=%ld "
           "published_total=%ld delivered_total=%ld duplicates=%zu",
           restarts, fleet.Size(), *std::max_element(resubscribed.begin(), resubscribed.end()), published,
           Total(none, next), delivered, ledger.Duplicates());
}

// The broker is stopped cleanly (SIGTERM) and started again. On its way out it publishes the wills of the
// hubs still connected to subscribers still connected, so the driver reports some or all hubs
// disconnected (2003) depending on the order in which the broker drops its clients. Every hub so reported
// is reported registered again (2000) within seconds of the broker's return, well before its next
// heartbeat is due: it sends one as soon as it is back, and again soon after the driver's own return,
// which draws the driver's reconnect request.
TEST_F(FaultTest, CleanBrokerStopReportsHubsAgainWithinSeconds) {
    const int rounds = LongRun() ? 5 : 1;
    sntest::WriteSubscriberConfig("-h 127.0.0.1\n" + kTopics);
    sntest::Broker broker;
    broker.Start();
    ledger.Attach(host);
    host.Start();
    ASSERT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker); }, 20s));
    Fleet fleet(20, 0x4b00);
    ASSERT_TRUE(fleet.JoinAll(host));
    fleet.StartStreaming(500ms);

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t events = ledger.Events().size();
        const auto connections = fleet.Connections();
        const auto stopped = Clock::now();
        broker.Stop();
        broker.Start();
        const auto back = Clock::now();
        ASSERT_TRUE(fleet.AllOnlineAfter(connections, 20s));

        // Hubs reported disconnected after the stop, and when each was registered again.
        std::map<std::string, std::optional<Clock::time_point>> reported;
        const auto settled = [&] {
            reported.clear();
            const auto all = ledger.Events();
            for (std::size_t i = events; i < all.size(); ++i) {
                if (all[i].id == SN_SenHub_Disconnect) {
                    reported[all[i].hub] = std::nullopt;
                } else if (all[i].id == SN_SenHub_Register && reported.count(all[i].hub) != 0) {
                    reported[all[i].hub] = all[i].at;
                }
            }
            return std::all_of(reported.begin(), reported.end(), [](const auto &r) { return r.second; });
        };
        // A third of the hubs' heartbeat period: a hub that waited for its next heartbeat would take up to
        // 60 s. The driver is back 1 s after the stop, the hubs' repeated heartbeat 2 s after theirs.
        EXPECT_TRUE(Eventually(settled, 20s));
        std::vector<double> backMs;
        for (const auto &[hub, at] : reported) {
            EXPECT_TRUE(at.has_value()) << hub << " not reported again";
            if (at) {
                backMs.push_back(MsBetween(back, *at));
            }
        }
        // And they work: their data reaches the host again.
        const auto from = fleet.NextSequences();
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(MissingData(ledger, fleet, from, fleet.NextSequences(), 20s), "");
        std::sort(backMs.begin(), backMs.end());
        Figure("broker_clean_stop round=%d hubs=%zu wills_reported=%zu reported_again=%zu stop_ms=%.0f "
               "back_after_ms_min=%.0f back_after_ms_median=%.0f back_after_ms_max=%.0f",
               round + 1, fleet.Size(), reported.size(), backMs.size(), MsBetween(stopped, back),
               backMs.empty() ? 0.0 : backMs.front(), backMs.empty() ? 0.0 : backMs[backMs.size() / 2],
               backMs.empty() ? 0.0 : backMs.back());
        std::this_thread::sleep_for(LongRun() ? 65s : 0s);
    }
}

// The broker stops answering without closing anything (frozen with SIGSTOP), or the loopback goes down:
// with a 5 s keep-alive the driver notices the silence by itself, says it lost the connection, and says
// it restored it once the broker answers again.
TEST_F(FaultTest, SilentBrokerIsNoticedByTheKeepAliveAndReconnected) {
    constexpr int kKeepAlive = 5;
    struct Case {
        const char *name;
        void (*cut)(sntest::Broker &);
        void (*mend)(sntest::Broker &);
    };
    const Case cases[] = {
        {"broker frozen", [](sntest::Broker &b) { b.Freeze(); }, [](sntest::Broker &b) { b.Thaw(); }},
        {"loopback down", [](sntest::Broker &) { ASSERT_EQ(std::system("ip link set lo down"), 0); },
         [](sntest::Broker &) { ASSERT_EQ(std::system("ip link set lo up"), 0); }},
    };
    const int repeats = LongRun() ? 5 : 1;
    sntest::WriteSubscriberConfig("-h 127.0.0.1\n-k " + std::to_string(kKeepAlive) + "\n" + kTopics);
    sntest::Broker broker;
    broker.Start();
    host.Start();
    ASSERT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker); }, 20s));
    // A broker that answers the pings keeps an idle session up, however long nothing else is said.
    std::this_thread::sleep_for(std::chrono::seconds(3 * kKeepAlive + 1));
    EXPECT_EQ(Printed().find(" lost ("), std::string::npos) << Printed();
    for (int repeat = 0; repeat < repeats; ++repeat) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const std::size_t printedFrom = Printed().size();
            const std::size_t logFrom = sntest::ReadFile(broker.LogPath()).size();
            c.cut(broker);
            const auto cut = Clock::now(); // once the broker is frozen or the link is down
            const auto lost =
                WaitPrinted(std::string("connection to ") + kBroker + " lost (", printedFrom, 30s);
            const double lostMs = lost ? MsBetween(cut, *lost) : -1.0;
            // One and a half keep-alives after the broker's last word at most (its ping comes after
            // one), plus the driver's quarter-second check and room for a loaded machine; the client
            // library alone would take two.
            EXPECT_TRUE(lost.has_value()) << PrintedSince(printedFrom);
            EXPECT_LE(lostMs, (1.5 * kKeepAlive + 1.5) * 1000.0);
            const auto mended = Clock::now();
            c.mend(broker);
            const auto restored =
                WaitPrinted(std::string("connection to ") + kBroker + " restored", printedFrom, 45s);
            EXPECT_TRUE(restored.has_value()) << PrintedSince(printedFrom);
            EXPECT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker, logFrom); }, 10s));
            const auto lines = sntest::LinesWith(PrintedSince(printedFrom), std::string("connection to "));
            std::string reason = lines.empty() ? "" : lines.front();
            const auto open = reason.find(" lost (");
            reason =
                open == std::string::npos ? "?" : reason.substr(open + 7, reason.find(')', open) - open - 7);
            std::replace(reason.begin(), reason.end(), ' ', '_');
            Figure("silent_broker case=%s keepalive_s=%d lost_after_ms=%.0f lost_reason=%s "
                   "restored_after_mend_ms=%.0f",
                   c.name[0] == 'b' ? "sigstop" : "lo_down", kKeepAlive, lostMs, reason.c_str(),
                   restored ? MsBetween(mended, *restored) : -1.0);
            // Back to a normal session before the next cut.
            ASSERT_TRUE(HubReachesHost(
                host, "0a1b2c3d4c" + std::to_string(10 + repeat * 2 + static_cast<int>(&c - cases))));
        }
    }
}

// QoS 1 with a persistent session (-q 1, -c, a fixed -i): the broker is killed while hubs publish at QoS 1
// and started again. A broker that saves its state after every change takes the driver's session and the
// messages queued for it up again: every message it acknowledged reaches the host, except those
// acknowledged in the last moment before the kill, which it had not saved yet (its PUBACK goes out before
// the save). A broker that saves nothing comes back without the driver's session: until the driver has
// subscribed again it acknowledges the hubs' messages and drops them. The figure of that case shows what
// "acknowledged" is worth without persistence; that loss is the broker's, and nothing else may be lost.
TEST_F(FaultTest, PersistentSessionDeliversWhatTheBrokerAcknowledgedAndSaved) {
    struct Case {
        const char *name;
        bool persistence;
        int firstMac;
    };
    const Case cases[] = {{"saved_after_every_change", true, 0x4d00}, {"not_saved", false, 0x4e00}};
    const int kills = LongRun() ? 10 : 2;
    sntest::WriteSubscriberConfig("-h 127.0.0.1\n-q 1\n-c\n-i fault-gateway\n" + kTopics);
    ledger.Attach(host);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sntest::BrokerOptions options;
        options.persistence = c.persistence;
        // The broker's default of 1000 queued messages per client would drop, acknowledged, what the hubs
        // publish while the driver waits out its longer delays (up to 30 s at 100 messages a second).
        options.lines = {"max_queued_messages 100000"};
        sntest::Broker broker(options);
        broker.Start();
        host.Start();
        // The driver's fixed client ID instead of the generated one that SubscribedToEveryKind looks for.
        const auto subscribed = [&](std::size_t from) {
            return LogSince(broker, from).find("Received SUBSCRIBE from fault-gateway") != std::string::npos;
        };
        ASSERT_TRUE(Eventually([&] { return subscribed(0); }, 20s));
        Fleet fleet(5, c.firstMac, 1);
        ASSERT_TRUE(fleet.JoinAll(host));
        fleet.StartStreaming(50ms);

        std::vector<Clock::time_point> killedAt;
        std::vector<Clock::time_point> resubscribedAt;
        // The broker logs a SUBSCRIBE as it reads it, a moment before the
        // subscription takes effect; on a loaded machine that moment grows.
        constexpr auto kSubscribeSettle = std::chrono::milliseconds(500);
        for (int k = 0; k < kills; ++k) {
            host.Clear(); // the ledger keeps what counts
            std::this_thread::sleep_for(LongRun() ? 20s : 2s);
            const std::size_t logFrom = sntest::ReadFile(broker.LogPath()).size();
            const auto connections = fleet.Connections();
            killedAt.push_back(Clock::now());
            broker.Kill();
            broker.Start();
            ASSERT_TRUE(Eventually([&] { return subscribed(logFrom); }, 45s));
            resubscribedAt.push_back(Clock::now());
            ASSERT_TRUE(fleet.AllOnlineAfter(connections, 20s));
        }
        std::this_thread::sleep_for(2s);
        fleet.StopStreaming();
        // The hubs' client library sends again what the broker has not acknowledged yet.
        EXPECT_TRUE(Eventually([&] { return fleet.Unacknowledged() == 0; }, 20s)) << fleet.Unacknowledged();
        const auto allReceived = [&] {
            for (std::size_t i = 0; i < fleet.Size(); ++i) {
                for (const auto &[seq, at] : fleet.Acknowledged(i)) {
                    if (!ledger.Received(fleet.Key(i), seq)) {
                        return false;
                    }
                }
            }
            return true;
        };
        Eventually(allReceived, c.persistence ? 15s : 3s);

        // Acknowledged messages the host did not receive, by when the broker acknowledged them: in the
        // last second before a kill, or between a kill and the driver's new subscriptions (a broker that
        // saved nothing has no subscription of the driver then, and drops them), or at any other time,
        // which is never allowed.
        long acked = 0;
        long lostAtKill = 0;
        long lostWhileAway = 0;
        std::string lostOtherwise;
        for (std::size_t i = 0; i < fleet.Size(); ++i) {
            for (const auto &[seq, at] : fleet.Acknowledged(i)) {
                ++acked;
                if (ledger.Received(fleet.Key(i), seq)) {
                    continue;
                }
                const auto next =
                    std::find_if(killedAt.begin(), killedAt.end(), [at = at](auto t) { return t >= at; });
                const auto k = static_cast<std::size_t>(next - killedAt.begin());
                if (next != killedAt.end() && MsBetween(at, *next) <= 1000) {
                    ++lostAtKill;
                } else if (k > 0 && at < resubscribedAt[k - 1] + kSubscribeSettle) {
                    ++lostWhileAway;
                } else {
                    lostOtherwise += fleet.Key(i) + " #" + std::to_string(seq) + "; ";
                }
            }
        }
        EXPECT_EQ(lostOtherwise, "");
        if (c.persistence) {
            EXPECT_EQ(lostWhileAway, 0) << "the saved session kept no messages for the driver";
        }
        const auto next = fleet.NextSequences();
        Figure("qos1_persistent_session broker=%s kills=%d hubs=%zu published=%ld acknowledged=%ld "
               "acked_lost_within_1s_before_kill=%ld acked_lost_while_driver_away=%ld duplicates_so_far=%zu "
               "broker_queue_drops_logged=%d",
               c.name, kills, fleet.Size(), Total(std::vector<long>(fleet.Size(), 0), next), acked,
               lostAtKill, lostWhileAway, ledger.Duplicates(),
               Occurrences(sntest::ReadFile(broker.LogPath()), "Outgoing messages are being dropped"));
        fleet.StopStreaming();
        EXPECT_EQ(lib.Uninitialize(nullptr), SN_OK);
    }
}

// ---- failed connection attempts ----

// A broker that refuses the driver's credentials, a broker that appears only after the driver started, and
// an address that never answers, again and again: however many attempts, the driver keeps no thread,
// descriptor or memory from them. Its back-off (1 s doubling to 30 s) would make 100 attempts of one
// session take most of an hour, so each attempt here is the first of a fresh start of the driver, which
// goes through the same client set-up, connect and failure; the long version makes 100 of them, and a
// black-hole session that waits out more connect timeouts.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory in quarantine and shadow it: the resident size says nothing then
// (ASan's leak check at exit covers the memory instead).
constexpr bool kRssMeaningful = false;
#else
constexpr bool kRssMeaningful = true;
#endif

struct Usage {
    int threads;
    int descriptors;
    long rssKb;
};

Usage Now() {
    return {StableThreadCount(), sntest::DescriptorCount(), sntest::ResidentKb()};
}

const std::string kFailed = "connection to ";

// An address on eth0's subnet whose neighbour entry is permanent: SYNs to it leave and nothing ever
// answers, as with a broker behind a dead route.
std::string BlackHoleAddress() {
    static const bool ready =
        std::system("ip addr replace 10.9.0.1/24 dev eth0 && "
                    "ip neigh replace 10.9.0.2 lladdr 02:00:00:00:00:99 dev eth0 nud permanent") == 0;
    EXPECT_TRUE(ready);
    return "10.9.0.2";
}

class AttemptsTest : public CapturedTest {
public:
    // True once the driver printed `what` after the offset (within 10 s).
    bool PrintedAfter(std::size_t from, const std::string &what) {
        return Eventually(
            [&] {
                const std::string all = Printed();
                return from < all.size() && all.find(what, from) != std::string::npos;
            },
            10s);
    }
    // Lines "connection to <broker> failed (<reason>)" printed so far.
    int Failures(const std::string &broker, const std::string &reason) {
        return Count(kFailed + broker + " failed (" + reason);
    }
};

struct AttemptCase {
    const char *name;
    // The configuration file's text.
    std::function<std::string()> config;
    // One attempt of the driver started when the printed text had `from` characters; false when it did
    // not come.
    std::function<bool(AttemptsTest &, std::size_t from)> attempt;
};

// Each case: starts of the driver, each running to a failed connection attempt (and for a broker that
// appears late, to the subscriptions after it appeared), then a stop. After a few starts to warm up, the
// thread and descriptor counts are back where they were after every stop, and the resident memory grew by
// a margin at most.
TEST_F(AttemptsTest, FailedAttemptsLeaveNoThreadDescriptorOrMemoryBehind) {
    const int attempts = LongRun() ? 100 : 18;
    constexpr int kWarmUp = 3;
    constexpr long kRssMarginKb = 2048;

    const std::string passwd = sntest::ScratchDir() + "/passwd";
    sntest::WriteFile(passwd, "");
    ASSERT_EQ(std::system(("mosquitto_passwd -b " + passwd + " gw right-secret").c_str()), 0);
    sntest::Broker refusing(
        {1883, false, {"listener 1883 127.0.0.1", "allow_anonymous false", "password_file " + passwd}});
    sntest::Broker late;

    const AttemptCase cases[] = {
        {"refused",
         [&] {
             refusing.Start();
             return "-h 127.0.0.1\n-u gw\n-P wrong-secret\n" + kTopics;
         },
         [](AttemptsTest &t, std::size_t from) {
             return t.PrintedAfter(from,
                                   kFailed + "127.0.0.1:1883 failed (Connection Refused: not authorised.)");
         }},
        {"late broker",
         [&] {
             refusing.Stop();
             return "-h 127.0.0.1\n" + kTopics;
         },
         [&late](AttemptsTest &t, std::size_t from) {
             if (!t.PrintedAfter(from, kFailed + "127.0.0.1:1883 failed (")) {
                 return false;
             }
             const std::size_t logFrom = sntest::ReadFile(late.LogPath()).size();
             late.Start();
             const bool subscribed = Eventually([&] { return SubscribedToEveryKind(late, logFrom); }, 10s);
             late.Stop();
             return subscribed;
         }},
        {"black hole", [&] { return "-h " + BlackHoleAddress() + "\n" + kTopics; },
         [](AttemptsTest &t, std::size_t from) {
             // A black-hole attempt ends only at the driver's 10 s connect timeout: stopped while it
             // connects instead (the session below waits out full ones).
             const bool connecting = t.PrintedAfter(from, "MQTT Client start.");
             std::this_thread::sleep_for(200ms);
             return connecting;
         }},
    };

    sntest::HostLibrary lib;
    sntest::HostRecorder host(lib);
    for (const AttemptCase &c : cases) {
        SCOPED_TRACE(c.name);
        sntest::WriteSubscriberConfig(c.config());
        Usage base{};
        const auto start = Clock::now();
        for (int i = 0; i < kWarmUp + attempts; ++i) {
            if (i == kWarmUp) {
                base = Now();
            }
            const std::size_t from = Printed().size();
            host.Start();
            const bool attempted = c.attempt(*this, from);
            EXPECT_EQ(lib.Uninitialize(nullptr), SN_OK);
            ASSERT_TRUE(attempted) << "attempt " << i;
            // Nothing of this start is left running.
            ASSERT_TRUE(ThreadsSettleAt(base.threads == 0 ? StableThreadCount() : base.threads))
                << "after attempt " << i << ": " << sntest::ThreadCount();
        }
        const Usage after = Now();
        EXPECT_EQ(after.threads, base.threads);
        EXPECT_EQ(after.descriptors, base.descriptors);
        if (kRssMeaningful) {
            EXPECT_LE(after.rssKb, base.rssKb + kRssMarginKb);
        }
        std::string name = c.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        Figure("failed_attempts case=%s attempts=%d seconds=%.1f threads=%d->%d fds=%d->%d rss_kb=%ld->%ld",
               name.c_str(), attempts, SecondsSince(start), base.threads, after.threads, base.descriptors,
               after.descriptors, base.rssKb, after.rssKb);
    }

    // One session against the black hole that waits out whole connect timeouts: each attempt ends on its
    // own, the session goes on, and ends with nothing left when stopped.
    const int timeouts = LongRun() ? 5 : 2;
    const Usage base = Now();
    host.Start();
    const auto start = Clock::now();
    EXPECT_TRUE(Eventually([&] { return Failures(BlackHoleAddress() + ":1883", "") >= timeouts; },
                           std::chrono::seconds(12 * timeouts + 60)));
    Figure("black_hole_session timeouts=%d seconds=%.1f", Failures(BlackHoleAddress() + ":1883", ""),
           SecondsSince(start));
    EXPECT_EQ(lib.Uninitialize(nullptr), SN_OK);
    EXPECT_TRUE(ThreadsSettleAt(base.threads)) << sntest::ThreadCount();
    EXPECT_EQ(sntest::DescriptorCount(), base.descriptors);
}

} // namespace
