// A refused configuration names the file behind it: after the loader's own
// line ("Error: You must specify a topic to subscribe to.", "Error: Problem
// setting TLS options."), one line gives the path and what is wrong with it,
// on standard error and in the status's "error". The driver is the built
// library in the reference host, reading the fixed path of its namespace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.hpp"
#include "session_helpers.hpp"
#include "test_env.hpp"

namespace {

using namespace sessiontest;

const std::string kSnHost = SN_BINARY_DIR "/tools/snhost";

// The status's "error" as the host prints it (a line end escaped as \n).
std::string StatusError(const std::string &lines) {
    std::string escaped;
    for (const char c : lines) {
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return "\"error\":\"" + escaped + "\"";
}

TEST(ConfigReasons, TheLineAfterTheErrorNamesTheFile) {
    const std::string dir = sntest::ScratchDir();
    sntest::WriteFile(dir + "/ca.crt", "x\n");
    sntest::WriteFile(dir + "/client.crt", "x\n");
    struct Case {
        const char *what;
        std::string file; // "" for none
        std::string says; // the loader's line and the new one
    };
    const std::string tls = "-h 127.0.0.1\n--cafile " + dir + "/ca.crt\n--cert " + dir + "/client.crt\n";
    const std::string below =
        "-h 127.0.0.1\n--cafile " + dir + "/ca.crt\n--cert " + dir + "/ca.crt/client.crt\n";
    const std::vector<Case> cases = {
        {"no configuration file", "",
         "Error: You must specify a topic to subscribe to.\n"
         "configuration file /usr/lib/Kestrovia/iotgw/mqtt_sub.conf: no such file"},
        {"missing CA file", "-h 127.0.0.1\n--cafile " + dir + "/none/ca.crt\n" + kConfig,
         "Error: Problem setting TLS options.\nCA file " + dir + "/none/ca.crt: no such file"},
        {"missing key file", tls + "--key " + dir + "/client.key\n" + kConfig,
         "Error: Problem setting TLS options.\nkey file " + dir + "/client.key: no such file"},
        {"certificate file below a file", below + "--key " + dir + "/client.crt\n" + kConfig,
         "Error: Problem setting TLS options.\ncertificate file " + dir +
             "/ca.crt/client.crt: a part of its path is not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((sntest::ConfigDir() + "/mqtt_sub.conf").c_str());
        if (!c.file.empty()) {
            sntest::WriteSubscriberConfig(c.file);
        }
        sntest::ChildProcess host({kSnHost, "--seconds", "30"});
        ASSERT_TRUE(host.WaitForOutput("configuration not usable", 15s)) << host.Stdout() << host.Stderr();
        EXPECT_NE(host.Stderr().find(c.says + "\n"), std::string::npos) << host.Stderr();
        host.Write("status\n");
        EXPECT_TRUE(host.WaitForOutput(StatusError(c.says), 5s)) << host.Stdout();
        host.Write("quit\n");
        EXPECT_EQ(host.Wait(15s), 0);
    }
}

} // namespace
