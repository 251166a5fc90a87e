// Many runs of the driver in one process, as a host that reloads its drivers
// does: rounds of dlopen, start, traffic, stop and dlclose, and rounds of
// start and stop of a library that stays loaded. Each round's traffic (a hub
// joins, sends data and takes a set) must arrive, and after each round the
// process must be back to the threads and descriptors it had before the
// first: a thread or socket left behind by one start would pile up over a
// gateway's uptime. Leaks show in the ASan build (LeakSanitizer at exit, and
// memory the unloaded library still pointed to is unreachable then); RSS is
// compared between an early round and the last in the normal build.
//
// The device lives through every round and keeps no history of what it
// received (that would grow with the rounds and hide the driver's figure);
// the test keeps the one command it checks.
//
// 100 rounds of each kind (SN_RELOAD_ROUNDS to change it; with SN_LONG_RUN=1,
// 1000). Figures go to stdout on lines starting "FIGURE ".
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "session_helpers.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RELOAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RELOAD_SANITIZER 1
#endif
#endif

namespace {

using namespace sessiontest;

#ifdef RELOAD_SANITIZER
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

int Rounds() {
    if (const char *rounds = std::getenv("SN_RELOAD_ROUNDS")) {
        return std::max(1, std::atoi(rounds));
    }
    const char *longRun = std::getenv("SN_LONG_RUN");
    return longRun != nullptr && std::string(longRun) == "1" ? 1000 : 100;
}

senhub::HubOptions QuietHub(const std::string &mac) {
    senhub::HubOptions options = Hub(mac);
    options.keepHistory = false;
    return options;
}

// Whether the library is still mapped after its last dlclose.
bool StillLoaded() {
    void *handle = dlopen(SN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

class ReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        sntest::WriteSubscriberConfig(kConfig);
        broker.Start();
        peer.onCommand = [this](const std::string &payload, const std::string &) {
            std::lock_guard lock(commandMutex);
            ++commands;
            lastCommand = payload;
        };
        // One device for every round: it stays connected while drivers come
        // and go, and joins each new one, as a real hub does.
        ASSERT_TRUE(peer.Connect());
        baselineThreads = BaselineThreadCount();
        baselineFds = sntest::DescriptorCount();
    }

    // One run of the driver: start, a hub joins, sends data and takes a set,
    // stop. The driver is stopped however the round ends.
    void Round(sntest::HostLibrary &lib, int round) {
        sntest::HostRecorder host(lib);
        struct Stop {
            sntest::HostLibrary &lib;
            ~Stop() { lib.Uninitialize(nullptr); }
        } stop{lib};
        host.Start();
        ASSERT_EQ(host.Capability(), SN_OK);
        // The new driver knows no hub: the device's heartbeat draws the reconnect request, and it joins.
        ASSERT_TRUE(peer.WaitForDriver(20s)) << "the driver never answered a heartbeat";
        ASSERT_TRUE(peer.JoinAndDescribe(10s));
        peer.SendHeartbeat();
        const std::string key = peer.HubKey();
        ASSERT_TRUE(host.WaitForEvent(SN_SenHub_Register, key, 10s).has_value());
        ASSERT_TRUE(host.WaitForEvent(SN_SenHub_SendInfoSpec, key, 10s).has_value());
        ASSERT_TRUE(host.WaitFor(
            [&](const auto &events) {
                for (const auto &e : events) {
                    for (const auto &item : e.items) {
                        if (e.id == SN_Inf_UpdateInterface_Data && item.data.find(key) != std::string::npos) {
                            return true;
                        }
                    }
                }
                return false;
            },
            10s))
            << "no interface report lists the hub";

        const std::string temperature = senhub::FormatNumber(100 + round);
        peer.SendData(100 + round, 40);
        ASSERT_TRUE(host.WaitFor(
            [&](const auto &events) {
                for (const auto &e : events) {
                    for (const auto &item : e.items) {
                        if (e.id == SN_SenHub_AutoReportData && e.uid == key &&
                            item.data.find("\"v\":" + temperature + "}") != std::string::npos) {
                            return true;
                        }
                    }
                }
                return false;
            },
            10s))
            << "the data of this round never arrived";

        const std::size_t before = Commands().first;
        const std::string value = std::to_string(5000 + round);
        std::string reply;
        ASSERT_EQ(host.Set(SN_SenHub_Set, key, "SenData", "Temperature", value, &reply), SN_OK);
        EXPECT_EQ(reply, R"({"n":"Temperature","bv":)" + value + "}");
        const auto [count, sent] = Commands();
        ASSERT_EQ(count, before + 1);
        EXPECT_NE(sent.find("\"v\":" + value + ","), std::string::npos) << sent;
    }

    // After a round: the driver's threads are gone and its descriptors closed.
    void ExpectBackToStart(int round) {
        EXPECT_TRUE(ThreadsSettleAt(baselineThreads)) << "round " << round << ": " << sntest::ThreadCount()
                                                      << " threads, " << baselineThreads << " before";
        const int fds = sntest::DescriptorCount();
        EXPECT_EQ(fds, baselineFds) << "round " << round;
        maxFds = std::max(maxFds, fds);
    }

    // The device's set commands so far, and the last one.
    std::pair<std::size_t, std::string> Commands() {
        std::lock_guard lock(commandMutex);
        return {commands, lastCommand};
    }

    void Figures(const char *kind, int done, int rounds, double seconds, long rssEarly, long rssEnd) {
        const sntest::HeapKb heap = sntest::HeapFigures();
        std::printf("FIGURE %s: rounds=%d/%d seconds=%.1f threads_start=%d threads_end=%d fds_start=%d "
                    "fds_max=%d fds_end=%d rss_kb_round10=%ld rss_kb_end=%ld heap_in_use_kb_end=%ld "
                    "heap_held_kb_end=%ld\n",
                    kind, done, rounds, seconds, baselineThreads, sntest::ThreadCount(), baselineFds, maxFds,
                    sntest::DescriptorCount(), rssEarly, rssEnd, heap.inUse, heap.held);
        std::fflush(stdout);
    }

    static void ExpectRssFlat(long early, long end) {
        // A sanitizer's allocator keeps freed memory in quarantine or its own
        // caches: the figure is printed, the comparison made in the normal build.
        if (!kSanitizer && early > 0) {
            EXPECT_LE(end, early + early / 10 + 4 * 1024) << "RSS grew from " << early << " kB";
        }
    }

    sntest::Broker broker;
    // Declared before the device, whose network thread records into them until it is destroyed.
    std::mutex commandMutex;
    std::size_t commands = 0;
    std::string lastCommand;
    senhub::DevicePeer peer{QuietHub("0a1b2c3d4ee1")};
    int baselineThreads = 0;
    int baselineFds = 0;
    int maxFds = 0;
};

TEST_F(ReloadTest, LoadStartUseStopUnloadRounds) {
    const int rounds = Rounds();
    const auto start = Clock::now();
    long rssEarly = -1;
    int done = 0;
    int unloaded = 0;
    for (int round = 1; round <= rounds && !HasFailure(); ++round) {
        {
            sntest::HostLibrary lib;
            Round(lib, round);
        } // dlclose
        unloaded += StillLoaded() ? 0 : 1;
        ExpectBackToStart(round);
        done = round;
        if (round == 10) {
            rssEarly = sntest::ResidentKb();
        }
    }
    const long rssEnd = sntest::ResidentKb();
    Figures("load/start/stop/unload", done, rounds, SecondsSince(start), rssEarly, rssEnd);
    std::printf("FIGURE load/start/stop/unload: library unmapped after %d of %d dlclose calls\n", unloaded,
                done);
    EXPECT_EQ(done, rounds);
    // Each dlclose unmaps the library: the next dlopen starts from fresh globals, as a reloading host
    // expects.
    EXPECT_EQ(unloaded, done);
    ExpectRssFlat(rssEarly, rssEnd);
}

TEST_F(ReloadTest, StartUseStopRoundsWithoutUnloading) {
    const int rounds = Rounds();
    const auto start = Clock::now();
    long rssEarly = -1;
    int done = 0;
    {
        sntest::HostLibrary lib;
        // The loaded library may hold what it keeps for the process's life (the
        // client library's init): compare with the counts once it is loaded.
        baselineThreads = BaselineThreadCount();
        baselineFds = sntest::DescriptorCount();
        for (int round = 1; round <= rounds && !HasFailure(); ++round) {
            Round(lib, round);
            ExpectBackToStart(round);
            done = round;
            if (round == 10) {
                rssEarly = sntest::ResidentKb();
            }
        }
    }
    const long rssEnd = sntest::ResidentKb();
    Figures("start/stop", done, rounds, SecondsSince(start), rssEarly, rssEnd);
    EXPECT_EQ(done, rounds);
    ExpectRssFlat(rssEarly, rssEnd);
}

} // namespace
