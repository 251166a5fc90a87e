// Memory exhaustion while loading the configuration and making the client
// identifier: every allocation is made to fail in turn. This executable
// replaces the C allocator with a counting one that can refuse the n-th call,
// and checks that every block is returned after mqtt_client_config_cleanup.
// Sanitizer builds bring their own allocator, so there the test is skipped
// (their leak checker covers the other tests).
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "config_test_util.hpp"
#include "mqtt_client_shared.h"
#include "test_env.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SN_OWN_ALLOCATOR 0
#else
#define SN_OWN_ALLOCATOR 1
#endif

namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_calls{0};  // allocation calls since arming
std::atomic<long> g_failAt{0}; // the call to refuse (0: none)
std::atomic<long> g_live{0};   // blocks handed out and not yet freed

[[maybe_unused]] bool RefuseThisCall() {
    if (!g_armed.load(std::memory_order_relaxed)) {
        return false;
    }
    const long n = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    return n == g_failAt.load(std::memory_order_relaxed);
}

void Arm(long failAt) {
    g_calls = 0;
    g_failAt = failAt;
    g_armed = true;
}

long Disarm() {
    g_armed = false;
    return g_calls.load();
}

} // namespace

#if SN_OWN_ALLOCATOR
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);

void *malloc(std::size_t size) {
    if (RefuseThisCall()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_malloc(size);
    if (p != nullptr) {
        g_live.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

void *calloc(std::size_t n, std::size_t size) {
    if (RefuseThisCall()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_calloc(n, size);
    if (p != nullptr) {
        g_live.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

void *realloc(void *old, std::size_t size) {
    if (RefuseThisCall()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_realloc(old, size);
    if (old == nullptr && p != nullptr) {
        g_live.fetch_add(1, std::memory_order_relaxed);
    } else if (old != nullptr && size == 0) {
        g_live.fetch_sub(1, std::memory_order_relaxed);
    }
    return p;
}

void free(void *p) {
    if (p != nullptr) {
        g_live.fetch_sub(1, std::memory_order_relaxed);
    }
    __libc_free(p);
}
}
#endif

namespace {

using cfgtest::Argv;
using cfgtest::Record;

const std::string kOutOfMemory = "Error: Out of memory.\n";

class OutOfMemory : public testing::Test {
protected:
    void SetUp() override {
        if (!SN_OWN_ALLOCATOR) {
            GTEST_SKIP() << "sanitizer build: allocator not replaceable";
        }
    }
};

struct Attempt {
    int rc;
    std::string err;
    long calls;
    long leaked;
};

// One load with the failAt-th allocation refused, released as the session
// thread releases a failed load.
Attempt LoadRefusing(long failAt, const std::vector<std::string> &words) {
    Argv args(words);
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    mosq_config cfg;
    init_config(&cfg);
    const long before = g_live.load();
    Arm(failAt);
    const int rc = mqtt_client_config_load(&cfg, CLIENT_SUB, args.argc(), args.argv());
    const long calls = Disarm();
    // Whatever the load kept is consistent enough to be released.
    for (int i = 0; i < cfg.topic_count; ++i) {
        EXPECT_NE(cfg.topics[i], nullptr);
    }
    for (int i = 0; i < cfg.filter_out_count; ++i) {
        EXPECT_NE(cfg.filter_outs[i], nullptr);
    }
    mqtt_client_config_cleanup(&cfg);
    const long leaked = g_live.load() - before;
    std::fflush(stdout);
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return {rc, std::move(err), calls, leaked};
}

TEST_F(OutOfMemory, EveryAllocationOfALoadMayFail) {
    sntest::WriteSubscriberConfig(
        "-h broker\n-t a/b\n-T x/#\n-t c/+\n-T y\n--cafile ca\n--cafile ca2\n-u user\n");
    const std::vector<std::string> args = {"-i", "gw", "-t", "d", "-P", "pw"};
    LoadRefusing(0, args); // warm up the C library's one-time allocations
    const Attempt full = LoadRefusing(0, args);
    ASSERT_EQ(full.rc, 0) << full.err;
    ASSERT_EQ(full.leaked, 0);
    // Ours: path, FILE, 5 list entries with 5 list growths, 6 copies.
    ASSERT_GE(full.calls, 18);

    int refused = 0;
    for (long k = 1; k <= full.calls; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(full.calls));
        const Attempt a = LoadRefusing(k, args);
        EXPECT_EQ(a.leaked, 0);
        if (a.rc == 0) {
            // Only the C library's own buffers may be done without.
            EXPECT_EQ(a.err, "");
            continue;
        }
        ++refused;
        EXPECT_EQ(a.rc, 1);
        EXPECT_EQ(a.err, kOutOfMemory);
    }
    EXPECT_GE(refused, 18);
}

TEST_F(OutOfMemory, QuietSilencesTheMessageOnceRead) {
    sntest::WriteSubscriberConfig("--quiet\n-t a/b\n");
    const std::vector<std::string> args = {"-h", "broker"};
    const Attempt full = LoadRefusing(0, args);
    ASSERT_EQ(full.rc, 0);
    // The last allocations (the argument's copy, none for the host) come after --quiet was read.
    const Attempt a = LoadRefusing(full.calls, args);
    EXPECT_EQ(a.rc, 1);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.leaked, 0);
}

TEST_F(OutOfMemory, ClientIdentifier) {
    struct Case {
        std::vector<std::string> words;
        bool quiet;
        std::string err;
    };
    const Case cases[] = {
        {{}, false, kOutOfMemory},
        {{"--quiet"}, true, ""},
        {{"-I", "pre"}, false, kOutOfMemory},
        {{"-I", "pre", "--quiet"}, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.empty() ? "generated" : c.words[0]);
        Record rec;
        ASSERT_EQ(cfgtest::LineProc(rec.cfg, CLIENT_SUB, c.words).rc, 0);
        testing::internal::CaptureStderr();
        Arm(1);
        const int rc = mqtt_client_id_generate(&rec.cfg, "vavedivire");
        Disarm();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(rec.cfg.id, nullptr);
    }
}

} // namespace
