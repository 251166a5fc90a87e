// Malformed and hostile device messages on the real broker: each is dropped or
// handled without harm, and a normal hub still registers and reports after it.
#include <random>

#include "road_fixture.hpp"

namespace {

using namespace road;
using namespace std::chrono_literals;

using MessageInputTest = DriverTest;

// Builds n pseudo-random bytes for a payload that is not text. The seed is fixed, so a failing run
// can be repeated with the same bytes, and an n of 0 gives an empty string.
std::string Binary(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (char &c : s) {
        // Keeps the low eight bits of each draw, so zero bytes and bytes above 0x7f can occur as
        // well.
        c = static_cast<char>(gen() & 0xff);
    }
    return s;
}

// One hub is registered first, then each case is published and followed by a fresh hub that has to
// work, so a failure points at the message just sent. Checks that need the whole run, such as IDs
// that must not appear and long values that must arrive whole, read the recorded events after the
// loop.
TEST_F(MessageInputTest, HostileMessagesLeaveTheDriverWorking) {
    // 262144 characters. The same string is the search text after the loop, so a value cut by even
    // one character would not match.
    const std::string big(256 * 1024, 'x');
    const std::string long5k(5000, 'a');
    struct Case {
        const char *name;
        // Strings rather than C strings, because some payloads hold zero bytes and their length
        // has to be kept.
        std::string topic, payload;
    };
    // Sender ID in every topic. It differs from the registered hub's ID, so the cases meant for
    // that hub name it in the payload's agentID.
    const std::string gw = "00000a1b2c3d4e7f";
    const Case cases[] = {
        {"binary bytes", Topic(gw, "notify"), Binary(4096)},
        {"zero bytes only", Topic(gw, "agentinfoack"), std::string(64, '\0')},
        {"deep nesting", Topic(gw, "agentinfoack"), std::string(10000, '[')},
        {"deep closed nesting", Topic(gw, "deviceinfo"), std::string(10000, '[') + std::string(10000, ']')},
        {"256 KB non-JSON", Topic(gw, "agentactionreq"), big},
        {"256 KB heartbeat devID", Topic(gw, "notify"), R"({"hb":{"devID":")" + big + R"("}})"},
        {"256 KB announcement mac", Topic(gw, "agentinfoack"),
         R"({"vexaCommData":{"type":"IoTGW","mac":")" + big + R"(","hostname":"h"}})"},
        {"256 KB host name", Topic(gw, "agentinfoack"),
         R"({"vexaCommData":{"type":"IoTGW","mac":"0a1b2c3d4e73","hostname":")" + big + R"("}})"},
        {"5000-character product", Topic(gw, "agentinfoack"),
         R"({"vexaCommData":{"type":"SenHub","mac":"00170a1b2c3d4e70","product":")" + long5k + R"("}})"},
        {"256 KB info spec of a registered hub", Topic(gw, "agentactionreq"),
         R"({"vexaCommData":{"agentID":"00170a1b2c3d4e70","infoSpec":{"SenHub":{"Info":{"e":[{"n":"Name","sv":"x","asm":"rw"},{"n":"pad","sv":")" +
             big + R"(","asm":"r"}],"bn":"Info"},"ver":1}}}})"},
        {"256 KB data of a registered hub", Topic(gw, "deviceinfo"),
         R"({"vexaCommData":{"agentID":"00170a1b2c3d4e70","data":{"SenHub":{"SenData":{"e":[{"n":"pad","sv":")" +
             big + R"("}],"bn":"SenData"},"ver":1}}}})"},
        {"mac a number", Topic(gw, "agentinfoack"),
         R"({"vexaCommData":{"type":"IoTGW","mac":5,"hostname":"h"}})"},
        {"mac an object", Topic(gw, "willmessage"), R"({"vexaCommData":{"mac":{"m":"0a1b2c3d4e70"}}})"},
        {"mac with a quote", Topic(gw, "agentinfoack"),
         R"({"vexaCommData":{"type":"IoTGW","mac":"a\"b","hostname":"h"}})"},
        {"mac with a comma", Topic(gw, "agentinfoack"),
         R"({"vexaCommData":{"type":"IoTGW","mac":"a,b","hostname":"h"}})"},
        {"announcement without mac", Topic(gw, "agentinfoack"),
         R"({"vexaCommData":{"type":"IoTGW","hostname":"h"}})"},
        {"type an object", Topic(gw, "agentinfoack"),
         R"({"vexaCommData":{"type":{"IoTGW":1},"mac":"0a1b2c3d4e71"}})"},
        {"infoSpec a string", Topic(gw, "agentactionreq"),
         R"({"vexaCommData":{"agentID":"00170a1b2c3d4e70","infoSpec":"x"}})"},
        {"infoSpec SenHub a string", Topic(gw, "agentactionreq"),
         R"({"vexaCommData":{"agentID":"00170a1b2c3d4e70","infoSpec":{"SenHub":"x"}}})"},
        {"data an array", Topic(gw, "deviceinfo"),
         R"({"vexaCommData":{"agentID":"00170a1b2c3d4e70","data":[1,2]}})"},
        {"agentID a number", Topic(gw, "deviceinfo"),
         R"({"vexaCommData":{"agentID":17,"data":{"SenHub":{}}}})"},
        {"hb a string", Topic(gw, "notify"), R"({"hb":"x"})"},
        {"devID an array", Topic(gw, "notify"), R"({"hb":{"devID":["0000"]}})"},
        {"vexaCommData an array", Topic(gw, "agentinfoack"), R"({"vexaCommData":[1,2,3]})"},
        {"StatusCode an object", Topic(gw, "agentactionreq"),
         R"({"vexaCommData":{"sessionID":"x","sensorInfoList":{"e":[{"StatusCode":{"a":1}}]}}})"},
        {"e not an array", Topic(gw, "agentactionreq"), R"({"vexaCommData":{"sensorInfoList":{"e":"x"}}})"},
        {"top-level scalar", Topic(gw, "notify"), "42"},
        {"top-level null", Topic(gw, "notify"), "null"},
        {"escaped zero in mac", Topic(gw, "agentinfoack"),
         R"({"vexaCommData":{"type":"IoTGW","mac":"0a1b2c3d4e70\u0000x","hostname":"h"}})"},
        {"control characters in host name", Topic(gw, "agentinfoack"),
         R"({"vexaCommData":{"type":"IoTGW","mac":"0a1b2c3d4e72","hostname":"a\u0001\n\"}"}})"},
    };
    // One registered hub for the cases that address it.
    const auto joined = JoinHub("0a1b2c3d4e70");
    // A fatal check inside a helper ends only that helper, so a failed join has to be caught here,
    // before the pointer is followed.
    ASSERT_FALSE(HasFailure());
    senhub::DevicePeer &target = *joined;

    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tap.Publish(c.topic, c.payload);
        char mac[13];
        // Gives each case a hub of its own: the first gets 0a1b2c3d5000, the second 0a1b2c3d5001.
        // The remainder keeps the number to three digits, so the 12 characters and the terminator
        // fit the buffer, and the 5 in ninth place keeps these apart from the addresses used in
        // the payloads.
        std::snprintf(mac, sizeof(mac), "0a1b2c3d5%03u", static_cast<unsigned>(n++) % 1000u);
        ExpectHubWorks(mac);
        // Leaves the loop instead of the test, so the checks on the recorded events still run
        // after a failure.
        if (HasFatalFailure() || HasFailure()) {
            break;
        }
    }
    // The 256 KB info spec and data arrived whole, and nothing was registered under a bad or cut ID (a cut
    // "mac" would have named the registered hub and reported it disconnected).
    bool bigSpec = false;
    for (const auto &e : host.Events()) {
        EXPECT_FALSE(e.id == 2003 && e.uid == target.HubKey());
        EXPECT_EQ(e.uid.find("NULL"), std::string::npos);
        if (e.id == 1000) {
            // The first two are what the quote and comma cases would yield with 0017 in front: the
            // JSON text a\"b decodes to a"b, giving 0017a"b.
            for (const std::string bad : {"0017a\"b", "0017a,b", "0017NULL"}) {
                EXPECT_FALSE(Lists(e, bad)) << bad;
            }
        }
        if (e.id == 2001 && e.uid == target.HubKey()) {
            for (const auto &item : e.items) {
                // One item holding the whole string is enough, hence the OR over all items of this
                // hub's 2001 events.
                bigSpec |= item.data.find(big) != std::string::npos;
            }
        }
    }
    EXPECT_TRUE(bigSpec);
    // The same search for the data report, event 2002, but with up to a second for it to arrive.
    EXPECT_TRUE(host.WaitFor(
        [&](const auto &all) {
            for (const auto &e : all) {
                if (e.id == 2002 && e.uid == target.HubKey()) {
                    for (const auto &item : e.items) {
                        if (item.data.find(big) != std::string::npos) {
                            return true;
                        }
                    }
                }
            }
            return false;
        },
        1s));
}

} // namespace
