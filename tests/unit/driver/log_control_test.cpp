// Log level and colour against the driver's own print sites: what a quiet
// driver still shows, that debug keeps the default lines, that "never" only
// drops the escape sequences, and where the settings come from (the
// environment at a start, the configuration file once it is loaded).
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"
#include "host_recorder.hpp"
#include "log_control.h"
#include "mqtt_client_shared.h"
#include "test_env.hpp"

namespace {

// The same device appears under two IDs: registered hubs start with 0017, while heartbeats, and
// the monitor's re-connect line, name the device with 0000 there. So 00000a1b2c3d4e01 in a
// heartbeat below means kHub.
constexpr const char *kGateway = "00000a1b2c3d4e5f";
constexpr const char *kHub = "00170a1b2c3d4e01";
constexpr const char *kLostHub = "00170a1b2c3d4e02";
// A fixed clock handed to the monitor cycle, so that heartbeat ages, and the difftime it prints,
// come out exact.
constexpr std::time_t kNow = 1'700'000'000;

// Reports success and prints nothing itself, so the captures hold the driver's output alone.
SN_CODE NoOp(const int, const void *, const int, void *, void *, void *, void *) {
    return SN_OK;
}

// Registers a hub directly, without an announcement message. The lock is held until the return,
// since both the new record and the global list head change here.
void AddHub(int id, const std::string &key, std::time_t lastHeartbeat = 0) {
    sn::RegistryLock lock;
    senhub_info_t *rec = mqtthal::NewRecord();
    std::strcpy(rec->macAddress, key.c_str());
    std::strcpy(rec->hostName, "node1");
    rec->id = id;
    // Both heartbeat fields get the same number, so a cycle run at kNow finds the same age
    // whichever of them it reads.
    rec->last_hb_time = lastHeartbeat;
    rec->last_hb_steady = lastHeartbeat;
    g_SensorHubList = senhub_list_add(g_SensorHubList, reinterpret_cast<senhub_list_t *>(rec));
}

// The hub must already be registered under this key: the result of the lookup is used as it comes.
void SetHeartbeat(const std::string &key, std::time_t when) {
    sn::RegistryLock lock;
    auto *hub = reinterpret_cast<senhub_info_t *>(senhub_list_find_by_mac(g_SensorHubList, key.c_str()));
    hub->last_hb_time = when;
    hub->last_hb_steady = when;
}

// Runs one message through processing on the calling thread, as if it had arrived on
// /vormex/admin/<dev>/<kind>. The message only points into the two local strings, which live until
// the call returns.
int Process(const std::string &kind, const std::string &payload, const std::string &dev = kGateway) {
    std::string topic = "/vormex/admin/" + dev + "/" + kind;
    std::string body = payload;
    mosquitto_message m{};
    m.topic = topic.data();
    m.payload = body.data();
    m.payloadlen = static_cast<int>(body.size());
    return MqttHal_Message_Process(&m);
}

// Searches from the start again after each removal, so pieces that join into a new match go too.
// The part must not be empty: an empty one is found at 0 forever.
std::string Without(std::string text, const std::string &part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part)) {
        text.erase(at, part.size());
    }
    return text;
}

// Every line of a text.
std::vector<std::string> Lines(const std::string &text) {
    return sntest::LinesWith(text, "");
}

// Sets or clears one environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char *name, const char *value) : name_(name) {
        // The old value is copied because a later setenv or unsetenv may invalidate the pointer
        // getenv returned. An empty old_ means the variable was not set, and the destructor then
        // unsets it again.
        if (const char *old = std::getenv(name); old != nullptr) {
            old_ = old;
        }
        Set(value);
    }
    ~EnvVar() { Set(old_ ? old_->c_str() : nullptr); }
    // A copy would restore the variable a second time, possibly over a value set in between.
    EnvVar(const EnvVar &) = delete;
    EnvVar &operator=(const EnvVar &) = delete;

private:
    void Set(const char *value) {
        if (value == nullptr) {
            unsetenv(name_);
        } else {
            setenv(name_, value, 1);
        }
    }
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char *name_;
    std::optional<std::string> old_;
};

// Gives each test a registry of one gateway and one hub, both with a heartbeat time of 0. Level
// and colour are process-wide, so the teardown puts back Normal and Always, the same values an
// unset environment gives.
class LogControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        mqtthal::RegistryClear();
        // A hub an earlier test's monitor cycle lost leaves an interface report
        // pending for the next message; each test starts without one.
        g_doUpdateInterface = false;
        AddHub(0, kGateway);
        AddHub(1, kHub);
        SN_SetUpdateDataCbf(&NoOp);
    }
    void TearDown() override {
        SN_SetUpdateDataCbf(nullptr);
        mqtthal::RegistryClear();
        sn::SetLevel(sn::Level::Normal);
        sn::SetColor(sn::Color::Always);
    }

    // What one message prints at a level (the registry is the same each time).
    std::string Printed(sn::Level level, const std::string &kind, const std::string &payload) {
        // The level stays set after the return; a caller that prints something afterwards runs at
        // the last level asked for.
        sn::SetLevel(level);
        sntest::StdoutCapture out;
        Process(kind, payload);
        return out.Text();
    }
};

// ---- level ----

TEST_F(LogControlTest, QuietPrintsNothingPerMessageAndDebugKeepsTheDefaultLines) {
    struct Case {
        const char *name;
        std::string kind, payload;
    };
    const Case cases[] = {
        {"data of a registered hub", "deviceinfo",
         R"({"vexaCommData":{"agentID":"00170a1b2c3d4e01","data":{"SenHub":{"SenData":{"e":[{"n":"Temperature","v":21}],"bn":"SenData"},"ver":1}}}})"},
        {"heartbeat of a registered hub", "notify", R"({"hb":{"devID":"00000a1b2c3d4e01"}})"},
        {"heartbeat of an unknown device", "notify", R"({"hb":{"devID":"00000a1b2c3d4e77"}})"},
        {"hub announcement", "agentinfoack",
         R"({"vexaCommData":{"type":"SenHub","mac":"00170a1b2c3d4e01","product":"p"}})"},
        {"not JSON", "notify", "{"},
        {"bad device ID", "notify", R"({"hb":{"devID":"a,b"}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string normal = Printed(sn::Level::Normal, c.kind, c.payload);
        // Without this check a message that prints nothing at any level would pass both
        // comparisons below.
        EXPECT_FALSE(normal.empty());
        EXPECT_EQ(Printed(sn::Level::Quiet, c.kind, c.payload), "");
        EXPECT_EQ(Printed(sn::Level::Debug, c.kind, c.payload), normal);
    }
}

TEST_F(LogControlTest, QuietMonitorShowsOnlyTheLostHub) {
    // The fixture's hub is made ten seconds old and so stays alive; only the hub added next, 181
    // seconds old, is lost.
    SetHeartbeat(kHub, kNow - 10);
    AddHub(2, kLostHub, kNow - 181);
    sn::SetLevel(sn::Level::Quiet);
    sntest::StdoutCapture out;
    mqtthal::CheckNodeListCycle(kNow);
    const auto lines = Lines(out.Text());
    // An assertion rather than an expectation, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 3u) << out.Text();
    EXPECT_TRUE(lines[0].starts_with("target = ")) << lines[0];
    // The age is kNow - (kNow - 181) = 181. Only the start and end of this line are compared, and
    // only the start of the next, which goes on with an address that differs between runs.
    EXPECT_TRUE(lines[0].ends_with(", id=2, macAddress=00170a1b2c3d4e02, difftime=181.000000")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("remove disconnect node: pshinfo->id=2, pshinfo=0x")) << lines[1];
    // The lost hub 00170a1b2c3d4e02 is named here with 0000 in front.
    EXPECT_EQ(lines[2], "[MqttHal][ThreadCheckNodeList] Re-connect devID=00000a1b2c3d4e02");
}

TEST_F(LogControlTest, QuietMonitorCycleThatLosesNoHubPrintsNothing) {
    SetHeartbeat(kHub, kNow - 10);
    struct Case {
        sn::Level level;
        std::size_t lines; // dashes, wake-up, the live hub's walk line, dashes
    };
    // A cycle that loses no hub leaves the registry as it was, so all three levels see the same
    // hub at the same age.
    for (const Case c : {Case{sn::Level::Quiet, 0}, Case{sn::Level::Normal, 4}, Case{sn::Level::Debug, 4}}) {
        SCOPED_TRACE(static_cast<int>(c.level));
        sn::SetLevel(c.level);
        sntest::StdoutCapture out;
        mqtthal::CheckNodeListCycle(kNow);
        EXPECT_EQ(Lines(out.Text()).size(), c.lines) << out.Text();
    }
}

TEST_F(LogControlTest, DebugNamesTheMessagesTheConfigurationIgnores) {
    mosq_config cfg;
    init_config(&cfg);
    cfg.no_retain = true;
    // The configuration only points at these local arrays, so they must outlive every callback
    // call below. The filter is a writable array because the list holds non-const pointers.
    char filter[] = "/vormex/admin/+/deviceinfo";
    char *filters[] = {filter};
    cfg.filter_outs = filters;
    cfg.filter_out_count = 1;
    struct Case {
        const char *kind;
        bool retain;
        const char *line; // at debug
    };
    // Each row meets one rule alone: the retained notify does not match the filter, and the
    // deviceinfo message is not retained.
    const Case cases[] = {
        {"notify", true,
         "[MqttHal][MqttHal_Message_Callback] retained message on /vormex/admin/00000a1b2c3d4e01/notify "
         "ignored (-R)\n"},
        {"deviceinfo", false,
         "[MqttHal][MqttHal_Message_Callback] message on /vormex/admin/00000a1b2c3d4e01/deviceinfo ignored "
         "(-T /vormex/admin/+/deviceinfo)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        std::string topic = std::string("/vormex/admin/00000a1b2c3d4e01/") + c.kind;
        std::string body = R"({"hb":{"devID":"00000a1b2c3d4e01"}})";
        mosquitto_message m{};
        m.topic = topic.data();
        m.payload = body.data();
        m.payloadlen = static_cast<int>(body.size());
        m.retain = c.retain;
        for (const sn::Level level : {sn::Level::Quiet, sn::Level::Normal, sn::Level::Debug}) {
            sn::SetLevel(level);
            sntest::StdoutCapture out;
            // The configuration reaches the callback as its user data pointer; no client is needed
            // for a message that is ignored.
            MqttHal_Message_Callback(nullptr, &cfg, &m);
            // Silence at normal level also shows that the notify row was not processed, since a
            // processed heartbeat prints there.
            EXPECT_EQ(out.Text(), level == sn::Level::Debug ? c.line : "");
        }
    }
}

// ---- colour ----

TEST_F(LogControlTest, ColourChoiceKeepsTheTextBetweenTheSequences) {
    const std::string heartbeat = R"({"hb":{"devID":"00000a1b2c3d4e01"}})";
    const std::string unknown = R"({"hb":{"devID":"00000a1b2c3d4e77"}})";
    const std::string announcement =
        R"({"vexaCommData":{"type":"SenHub","mac":"00170a1b2c3d4e01","product":"p"}})";
    struct Case {
        sn::Color color;
        bool escapes;
    };
    // Standard output is a file while captured: auto means no colour.
    const Case cases[] = {{sn::Color::Always, true}, {sn::Color::Never, false}, {sn::Color::Auto, false}};
    for (const std::string *payload : {&heartbeat, &unknown}) {
        sn::SetColor(sn::Color::Always);
        const std::string coloured = Printed(sn::Level::Normal, "notify", *payload);
        // Makes sure there is a sequence to remove; otherwise coloured and plain would be equal
        // and the table would prove nothing.
        ASSERT_NE(coloured.find("\033[33m #"), std::string::npos);
        // Only the yellow and reset sequences are taken out. Any other sequence in the output
        // would stay in plain and fail the comparison with Never.
        const std::string plain = Without(Without(coloured, "\033[33m"), "\033[0m");
        for (const Case &c : cases) {
            SCOPED_TRACE(static_cast<int>(c.color));
            sn::SetColor(c.color);
            // Reads back the choice itself: Auto stays Auto, even though it resolves to no colour
            // here.
            EXPECT_EQ(sn::CurrentColor(), c.color);
            EXPECT_EQ(Printed(sn::Level::Normal, "notify", *payload), c.escapes ? coloured : plain);
        }
    }
    sn::SetColor(sn::Color::Never);
    EXPECT_EQ(Printed(sn::Level::Normal, "agentinfoack", announcement).find('\033'), std::string::npos);
    sn::SetColor(sn::Color::Never);
    // A heartbeat at second 1 is 1,699,999,999 seconds old at kNow, far beyond the 181 that lose a
    // hub above, so the search for escapes covers the lost hub's lines as well.
    AddHub(3, "00170a1b2c3d4e03", 1);
    sntest::StdoutCapture out;
    mqtthal::CheckNodeListCycle(kNow);
    EXPECT_NE(out.Text().find("[MqttHal][ThreadCheckNodeList] #wake up to check HeartBeat...# \n"),
              std::string::npos)
        << out.Text();
    EXPECT_EQ(out.Text().find('\033'), std::string::npos);
}

// ---- where the settings come from ----

TEST(LogSettings, EnvironmentAtAStart) {
    struct Case {
        const char *log;   // nullptr: unset
        const char *color; // nullptr: unset
        sn::Level level;
        sn::Color colorChoice;
        std::string err;
    };
    // A refused value gives the default for its own setting only: the other variable is still
    // read, and two bad values give two error lines, level first. Matching is case-sensitive, so
    // 'Quiet' is refused.
    const Case cases[] = {
        {nullptr, nullptr, sn::Level::Normal, sn::Color::Always, ""},
        {"quiet", "never", sn::Level::Quiet, sn::Color::Never, ""},
        {"debug", "auto", sn::Level::Debug, sn::Color::Auto, ""},
        {"normal", "always", sn::Level::Normal, sn::Color::Always, ""},
        {"loud", nullptr, sn::Level::Normal, sn::Color::Always,
         "Error: Invalid VOZUZOZORA_LOG value 'loud' (quiet, normal or debug).\n"},
        {"Quiet", "sometimes", sn::Level::Normal, sn::Color::Always,
         "Error: Invalid VOZUZOZORA_LOG value 'Quiet' (quiet, normal or debug).\n"
         "Error: Invalid VOZUZOZORA_COLOR value 'sometimes' (always, never or auto).\n"},
        {"", "never", sn::Level::Normal, sn::Color::Never,
         "Error: Invalid VOZUZOZORA_LOG value '' (quiet, normal or debug).\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.log ? c.log : "(unset)") + " / " + (c.color ? c.color : "(unset)"));
        // What an earlier start or file chose must not survive a new start.
        sn::SetLevel(sn::Level::Debug);
        // Neither this nor Debug is a default, so the rows with unset or refused variables pass
        // only if the load writes both settings.
        sn::SetColor(sn::Color::Never);
        EnvVar log("VOZUZOZORA_LOG", c.log);
        EnvVar color("VOZUZOZORA_COLOR", c.color);
        testing::internal::CaptureStderr();
        sn::LoadLogEnvironment();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(sn::CurrentLevel(), c.level);
        EXPECT_EQ(sn::CurrentColor(), c.colorChoice);
    }
    // These tests have no fixture to restore the settings, so they do it themselves.
    sn::SetLevel(sn::Level::Normal);
    sn::SetColor(sn::Color::Always);
}

TEST(LogSettings, TheLoadedFileWinsOverTheEnvironment) {
    const std::string path = sntest::ConfigDir() + "/mqtt_sub.conf";
    // The file's choices take effect together and only if the whole file is accepted. With
    // "--log-level quiet" followed by the refused "-k 3", the level stays at the environment's
    // Debug; with a refused level, a valid "--color never" is dropped too.
    struct Case {
        const char *name;
        std::string lines; // added to a usable file
        int rc;
        sn::Level level;
        sn::Color color;
        std::string err;
    };
    // The environment says debug and always.
    const Case cases[] = {
        {"file sets both", "--log-level quiet\n--color never\n", 0, sn::Level::Quiet, sn::Color::Never, ""},
        {"file sets the level only", "--log-level normal\n", 0, sn::Level::Normal, sn::Color::Always, ""},
        {"file sets nothing", "", 0, sn::Level::Debug, sn::Color::Always, ""},
        {"refused level: the environment stays", "--log-level loud\n--color never\n", 1, sn::Level::Debug,
         sn::Color::Always, "Error: Invalid log level 'loud' (quiet, normal or debug).\n"},
        {"refused colour", "--color yes\n", 1, sn::Level::Debug, sn::Color::Always,
         "Error: Invalid color 'yes' (always, never or auto).\n"},
        {"a refusal elsewhere leaves the environment's choice", "--log-level quiet\n-k 3\n", 1,
         sn::Level::Debug, sn::Color::Always, "Error: Invalid keepalive given: 3\n"},
    };
    EnvVar log("VOZUZOZORA_LOG", "debug");
    EnvVar color("VOZUZOZORA_COLOR", "always");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block closes the file, and so flushes it, before the driver reads it;
            // truncation removes the previous row's lines.
            std::ofstream file(path, std::ios::trunc);
            file << "-h 127.0.0.1\n-t /vormex/admin/+/notify\n" << c.lines;
        }
        // Puts Debug and Always back for each row; otherwise the row that sets nothing would see
        // what the file before it chose.
        sn::LoadLogEnvironment();
        testing::internal::CaptureStderr();
        const int rc = MqttHal_Init();
        // Taken before the shutdown, so that err holds only what the start printed.
        const std::string err = testing::internal::GetCapturedStderr();
        MqttHal_Uninit();
        mqtthal::ReleaseSessionConfig();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(err, c.err);
        // Checked after the shutdown and the release of the configuration, so the choice has to
        // outlast both.
        EXPECT_EQ(sn::CurrentLevel(), c.level);
        EXPECT_EQ(sn::CurrentColor(), c.color);
    }
    // Removed so that a later test that starts the driver does not pick up the last row's
    // settings.
    std::remove(path.c_str());
    mqtthal::RegistryClear();
    sn::SetLevel(sn::Level::Normal);
    sn::SetColor(sn::Color::Always);
}

} // namespace
