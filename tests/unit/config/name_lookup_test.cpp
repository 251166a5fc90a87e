// The bounded look-up of the broker's host name against the C library's real
// resolver, set up by the test: answers from the hosts file, a name nobody
// knows, and a name server that never answers, whose given-up look-ups end
// by themselves once the resolver gives up.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host_recorder.hpp"
#include "name_lookup.h"
#include "name_resolution.hpp"
#include "test_wait.hpp"

namespace {

using namespace std::chrono_literals;
using sn::lookup::NameLookup;
using sntest::Clock;
using sntest::Eventually;
using sntest::ResolverFiles;
using sntest::SilentNameServer;
using State = NameLookup::State;

// Waits in the steps the session uses until the look-up is no longer pending, or the timeout passes.
State Settle(NameLookup &lookup, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    State state = lookup.Wait(100ms);
    while (state == State::Pending && Clock::now() < deadline) {
        state = lookup.Wait(100ms);
    }
    return state;
}

// What a blocking getaddrinfo answers for a connect, in its order.
std::vector<std::string> BlockingAnswer(const char *host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    std::vector<std::string> addresses;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0) {
        return addresses;
    }
    for (const addrinfo *a = result; a != nullptr; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
            addresses.emplace_back(text);
        }
    }
    freeaddrinfo(result);
    return addresses;
}

TEST(IsNumericHost, AddressesAreNumericNamesAreNot) {
    struct Case {
        const char *host;
        bool numeric;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"10.9.0.2", true},
        {"::1", true},
        {"fe80::1%lo", true},
        {"2001:db8::17", true},
        {"localhost", false},
        {"brokerhost", false},
        {"broker.site.example", false},
        {"127.0.0.1.example", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sn::lookup::IsNumericHost(c.host), c.numeric) << (c.host != nullptr ? c.host : "(null)");
    }
}

// True once the process has `n` threads (a joined thread may stay listed a moment).
bool ThreadsSettleAt(int n, std::chrono::milliseconds timeout = 3s) {
    return Eventually([n] { return sntest::ThreadCount() == n; }, timeout);
}

// The hosts file answers; the name server, which never would, is not asked.
TEST(NameLookup, AnswersFromTheHostsFileInTheResolversOrder) {
    SilentNameServer dns;
    ResolverFiles files({{"/etc/resolv.conf", SilentNameServer::ResolvConf(30)},
                         {"/etc/hosts", sntest::HostsFile("127.0.0.2 brokerhost\n127.0.0.1 brokerhost\n")},
                         {"/etc/nsswitch.conf", "hosts: files dns\n"}});
    const int threads = sntest::ThreadCount();
    {
        NameLookup lookup("brokerhost");
        ASSERT_EQ(Settle(lookup, 5s), State::Answered);
        const std::vector<std::string> expected = BlockingAnswer("brokerhost");
        ASSERT_EQ(expected.size(), 2u);
        EXPECT_EQ(lookup.Addresses(), expected);
        EXPECT_EQ(lookup.Wait(100ms), State::Answered) << "an answer stays";
    }
    {
        // Answered, but never waited on.
        NameLookup unread("brokerhost");
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(ThreadsSettleAt(threads)) << "a resolver was left running";
    EXPECT_EQ(dns.Queries(), 0);
}

TEST(NameLookup, ANameNobodyKnowsFails) {
    ResolverFiles files({{"/etc/hosts", sntest::HostsFile()}, {"/etc/nsswitch.conf", "hosts: files\n"}});
    NameLookup lookup("nobroker.site.example");
    ASSERT_EQ(Settle(lookup, 5s), State::Failed);
    EXPECT_EQ(lookup.Error(), EAI_NONAME) << gai_strerror(lookup.Error());
    EXPECT_TRUE(lookup.Addresses().empty());
}

// A name server that never answers: every wait returns after its step, and
// the look-ups, given up, leave their resolvers waiting until the resolver
// configuration gives up; then they end by themselves.
TEST(NameLookup, ASilentNameServerLeavesItPendingAndGivenUpResolversEndByThemselves) {
    SilentNameServer dns;
    ResolverFiles files({{"/etc/resolv.conf", SilentNameServer::ResolvConf(3)},
                         {"/etc/hosts", sntest::HostsFile()},
                         {"/etc/nsswitch.conf", "hosts: files dns\n"}});
    const int threads = sntest::ThreadCount();
    {
        NameLookup first("broker.site.example");
        NameLookup second("other.site.example");
        for (int i = 0; i < 10; ++i) {
            const auto start = Clock::now();
            EXPECT_EQ(first.Wait(100ms), State::Pending);
            EXPECT_LT(sntest::SecondsSince(start), 1.0) << "a wait outlasted its step";
        }
        EXPECT_EQ(second.Wait(0ms), State::Pending);
        EXPECT_GT(dns.Queries(), 0) << "the name server was not asked";
    }
    const auto givenUp = Clock::now();
    EXPECT_EQ(sntest::ThreadCount(), threads + 2) << "given up before the resolver gave up";
    EXPECT_TRUE(ThreadsSettleAt(threads, 15s)) << sntest::ThreadCount();
    std::fprintf(stderr, "given-up resolvers ended %.1f s after the stop\n", sntest::SecondsSince(givenUp));
}

} // namespace
