// A list of brokers: the driver goes on to the next entry at once when one
// refuses, fails or is lost, waits its back-off only after a whole round,
// tries every address of a name, and with a fail-back returns to the first
// entry only once that accepts again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "broker_list_fixture.hpp"
#include "name_resolution.hpp"

namespace {

using namespace brokerlist;

// Which entry the driver ends up on, and what it printed on the way, for
// entries that refuse, answer with a closed connection or accept.
TEST_F(BrokerList, EachFailedEntryHandsOverToTheNextAtOnce) {
    sntest::Broker accepting(OnPort(1885));
    accepting.Start();
    Slammer slammer("127.0.0.1", 1884);
    const auto begun = std::chrono::steady_clock::now();
    Start("--broker 127.0.0.1:1883\n--broker 127.0.0.1:1884\n--broker 127.0.0.1:1885\n");
    ASSERT_TRUE(
        PrintedEventually(std::string(kModule) + "broker list: now on 127.0.0.1:1885 (entry 3 of 3)\n", 10s));
    // No back-off delay within the round: the third entry was reached well before the first delay (1 s) ends.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    EXPECT_EQ(Count(std::string(kModule) + "connection to 127.0.0.1:1883 failed (Connection refused); trying "
                                           "127.0.0.1:1884 (entry 2 of 3)\n"),
              1);
    EXPECT_EQ(Count(std::string(kModule) + "connection to 127.0.0.1:1884 failed ("), 1);
    EXPECT_EQ(Count("next attempt in"), 0);
    EXPECT_EQ(slammer.Accepted(), 1);
    EXPECT_TRUE(ListeningOn(1885, "0000feedfeed0001"));
    const std::string status = Status();
    EXPECT_NE(status.find("\"broker\":\"127.0.0.1:1885\",\"brokers\":[\"127.0.0.1:1883\",\"127.0.0.1:1884\","
                          "\"127.0.0.1:1885\"],\"broker_entry\":3"),
              std::string::npos)
        << status;
}

// An entry whose address swallows every packet: given up at the connect
// timeout (10 s), then the next entry at once.
TEST_F(BrokerList, ABlackHoledEntryIsGivenUpAtTheConnectTimeout) {
    // An address on eth0's subnet whose hardware address nobody has: the SYN leaves and nothing answers.
    ASSERT_EQ(std::system("ip addr replace 10.9.0.1/24 dev eth0 && "
                          "ip neigh replace 10.9.0.2 lladdr 02:00:00:00:00:99 dev eth0 nud permanent"),
              0);
    sntest::Broker accepting;
    accepting.Start();
    const auto begun = std::chrono::steady_clock::now();
    Start("--broker 10.9.0.2:1883\n--broker 127.0.0.1:1883\n");
    ASSERT_TRUE(
        PrintedEventually(std::string(kModule) + "broker list: now on 127.0.0.1:1883 (entry 2 of 2)\n", 20s));
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(Count(std::string(kModule) + "connection to 10.9.0.2:1883 failed (Connection timed out); "
                                           "trying 127.0.0.1:1883 (entry 2 of 2)\n"),
              1)
        << Printed();
    EXPECT_TRUE(ListeningOn(1883, "0000feedfeed0001"));
}

// With no entry accepting, each round tries every entry once and the delays
// between rounds grow as a single broker's do.
TEST_F(BrokerList, TheBackOffFollowsWholeRounds) {
    Start("--broker 127.0.0.1:1883\n--broker 127.0.0.1:1884\n");
    ASSERT_TRUE(PrintedEventually("next attempt in 2 s", 10s));
    const std::string text = Printed();
    const std::string first =
        std::string(kModule) +
        "connection to 127.0.0.1:1883 failed (Connection refused); trying 127.0.0.1:1884 "
        "(entry 2 of 2)\n";
    const std::string round =
        std::string(kModule) +
        "connection to 127.0.0.1:1884 failed (Connection refused); next attempt in 1 s, with "
        "127.0.0.1:1883 (entry 1 of 2)\n";
    const auto at = text.find(first);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(round, at), std::string::npos) << text;
    EXPECT_NE(text.find(first, text.find(round)), std::string::npos) << text;
    EXPECT_NE(Status().find("\"state\":\"connecting\""), std::string::npos);
    // While the driver waits, the status names the entry the next attempt
    // goes to, as the round's line does, not the one that just failed.
    std::string waiting;
    ASSERT_TRUE(sntest::Eventually(
        [&] {
            waiting = Status();
            return waiting.find("\"next_attempt_s\"") != std::string::npos;
        },
        10s));
    EXPECT_NE(waiting.find("\"broker\":\"127.0.0.1:1883\""), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("\"broker_entry\":1"), std::string::npos) << waiting;
}

// A name with two addresses: the first answers with a closed connection,
// the second is the broker.
TEST_F(BrokerList, EveryAddressOfANameIsTried) {
    sntest::Broker broker;
    broker.AddLines({"listener 1886 127.0.0.2"});
    broker.Start();
    Slammer slammer("127.0.0.3", 1886);
    sntest::ResolverFiles files({{"/etc/hosts", sntest::HostsFile("127.0.0.3 brokers\n127.0.0.2 brokers\n")},
                                 {"/etc/nsswitch.conf", "hosts: files\n"}});
    Start("-h brokers\n-p 1886\n");
    ASSERT_TRUE(PrintedEventually("MQTT Client start.", 10s));
    ASSERT_TRUE(sntest::Eventually(
        [&] { return Status().find("\"state\":\"connected\"") != std::string::npos; }, 10s))
        << Status();
    EXPECT_EQ(slammer.Accepted(), 1);
    EXPECT_EQ(Count(std::string(kModule) + "brokers:1886 at 127.0.0.3 failed ("), 1);
    EXPECT_EQ(Count("failed ("), 1);
}

// Lost on the first entry: the next at once. The first entry back: the
// driver returns only once it accepts, after the fail-back delay.
TEST_F(BrokerList, MovesOnWhenLostAndFailsBackOnceTheFirstAccepts) {
    sntest::Broker first(OnPort(1884));
    sntest::Broker second(OnPort(1885));
    first.Start();
    second.Start();
    Start("--broker 127.0.0.1:1884\n--broker 127.0.0.1:1885\n--failback-after 2\n");
    ASSERT_TRUE(ListeningOn(1884, "0000feedfeed0001"));

    first.Kill();
    ASSERT_TRUE(PrintedEventually(
        std::string(kModule) + "broker list: now on 127.0.0.1:1885 (entry 2 of 2), was 127.0.0.1:1884\n",
        5s));
    EXPECT_EQ(Count(std::string(kModule) + "connection to 127.0.0.1:1884 lost ("), 1);
    EXPECT_EQ(Count("; trying 127.0.0.1:1885 (entry 2 of 2)\n"), 1);
    EXPECT_TRUE(ListeningOn(1885, "0000feedfeed0002"));

    // The first entry away for several fail-back periods: the driver stays.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(Count("broker list: now on"), 1);
    EXPECT_NE(Status().find("\"broker\":\"127.0.0.1:1885\""), std::string::npos);

    first.Start();
    ASSERT_TRUE(PrintedEventually(
        std::string(kModule) + "broker list: now on 127.0.0.1:1884 (entry 1 of 2), was 127.0.0.1:1885\n",
        10s));
    EXPECT_EQ(Count("broker list: 127.0.0.1:1884 accepts connections again; leaving 127.0.0.1:1885\n"), 1);
    EXPECT_TRUE(ListeningOn(1884, "0000feedfeed0003"));
    EXPECT_NE(Status().find("\"broker\":\"127.0.0.1:1884\""), std::string::npos);
    EXPECT_NE(Status().find("\"broker_entry\":1"), std::string::npos);
}

// Without a list, nothing of it shows: the status reads as it always has.
TEST_F(BrokerList, WithoutAListTheStatusHasNoneOfIt) {
    sntest::Broker broker;
    broker.Start();
    Start("-h 127.0.0.1\n");
    ASSERT_TRUE(ListeningOn(1883, "0000feedfeed0001"));
    EXPECT_EQ(Status().find("brokers"), std::string::npos);
    EXPECT_EQ(Count("broker list"), 0);
}

} // namespace
