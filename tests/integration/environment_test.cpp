// The host agent's environment chooses the configuration file
// (VOZUZOZORA_CONFIG) and the interface whose MAC names the gateway
// (VOZUZOZORA_INTERFACE), so that a host runs without the fixed path: this
// test runs in a network namespace only (SN_NO_CONFIG_MOUNT=1), nothing is
// mounted over the driver's configuration directory and nothing is written
// there. It also runs the check of a file before it is deployed, as a
// deployer types it: snhost --check-config FILE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "child_process.hpp"
#include "session_helpers.hpp"
#include "test_env.hpp"

namespace {

using namespace sessiontest;

const std::string kSnHost = SN_BINARY_DIR "/tools/snhost";

// Sets one variable of the environment the host inherits, for one scope.
class EnvVar {
public:
    EnvVar(const char *name, const std::string &value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~EnvVar() { unsetenv(name_); }
    EnvVar(const EnvVar &) = delete;
    EnvVar &operator=(const EnvVar &) = delete;

private:
    const char *name_;
};

class Environment : public testing::Test {
protected:
    void SetUp() override {
        // No mount over the fixed directory: the driver can only find its file through the environment.
        ASSERT_EQ(std::getenv("SN_CONFIG_DIR"), nullptr) << "run with SN_NO_CONFIG_MOUNT=1";
        ASSERT_EQ(sntest::ReadFile("/proc/self/mountinfo").find(" /usr/lib/Kestrovia/iotgw "),
                  std::string::npos);
    }
    std::string File(const std::string &name) const { return sntest::ScratchDir() + "/" + name; }
};

TEST_F(Environment, TheDriverLoadsTheFileTheEnvironmentNames) {
    sntest::Broker broker;
    broker.Start();
    const std::string path = File("gateway.conf");
    sntest::WriteFile(path, kConfig);
    EnvVar config("VOZUZOZORA_CONFIG", path);
    sntest::ChildProcess host({kSnHost, "--seconds", "30"});
    EXPECT_TRUE(host.WaitForOutput("Load MQTT Sub config: " + path + "\n", 10s)) << host.Stdout();
    EXPECT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker); }, 10s))
        << host.Stdout() << host.Stderr();
    host.Write("quit\n");
    EXPECT_EQ(host.Wait(15s), 0);
}

TEST_F(Environment, ARefusedFileIsNamedByTheEnvironmentsPath) {
    const std::string path = File("missing.conf");
    EnvVar config("VOZUZOZORA_CONFIG", path);
    sntest::ChildProcess host({kSnHost, "--seconds", "30"});
    ASSERT_TRUE(host.WaitForOutput("configuration not usable", 10s)) << host.Stdout() << host.Stderr();
    EXPECT_NE(host.Stderr().find("Error: You must specify a topic to subscribe to.\nconfiguration file " +
                                 path + ": no such file\n"),
              std::string::npos)
        << host.Stderr();
    host.Write("quit\n");
    EXPECT_EQ(host.Wait(15s), 0);
}

TEST_F(Environment, UnusableValuesKeepTheDefaults) {
    EnvVar config("VOZUZOZORA_CONFIG", "relative/gateway.conf");
    EnvVar interface("VOZUZOZORA_INTERFACE", "eth0/../lo");
    sntest::ChildProcess host({kSnHost, "--seconds", "30"});
    // eth0 of the namespace (netns_run.sh) still names the gateway; the fixed path is read.
    EXPECT_TRUE(host.WaitForOutput("GW Intf Mac : 0a1b2c3d4e5f\n", 10s)) << host.Stdout();
    EXPECT_TRUE(host.WaitForOutput("Load MQTT Sub config: /usr/lib/Kestrovia/iotgw/mqtt_sub.conf\n", 10s))
        << host.Stdout();
    const std::string err = host.Stderr();
    EXPECT_NE(
        err.find("Error: Invalid VOZUZOZORA_CONFIG value 'relative/gateway.conf' (an absolute path).\n"),
        std::string::npos)
        << err;
    EXPECT_NE(
        err.find("Error: Invalid VOZUZOZORA_INTERFACE value 'eth0/../lo' (a network interface name).\n"),
        std::string::npos)
        << err;
    host.Write("quit\n");
    EXPECT_EQ(host.Wait(15s), 0);
}

// Another interface of the namespace, with a MAC of its own, names the
// gateway: the session's gateway node is "0000" + that MAC.
TEST_F(Environment, TheInterfaceTheEnvironmentNamesGivesTheGatewaysId) {
    ASSERT_EQ(std::system(
                  "ip link add gw0 type veth peer name gw0peer && ip link set gw0 address 02:11:22:33:44:55"),
              0);
    sntest::Broker broker;
    broker.Start();
    const std::string path = File("gateway.conf");
    sntest::WriteFile(path, kConfig);
    EnvVar config("VOZUZOZORA_CONFIG", path);
    EnvVar interface("VOZUZOZORA_INTERFACE", "gw0");
    sntest::ChildProcess host({kSnHost, "--seconds", "30"});
    EXPECT_TRUE(host.WaitForOutput("GW Intf Mac : 021122334455\n", 10s)) << host.Stdout();
    EXPECT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker); }, 10s))
        << host.Stdout() << host.Stderr();
    host.Write("quit\n");
    EXPECT_EQ(host.Wait(15s), 0);
    EXPECT_EQ(std::system("ip link del gw0"), 0);
}

// The capability's interface ID (and so the interface data's) from that
// interface too. Disabled until the capability's fill (DataProc.cpp,
// fillSNInfInfos) reads the interface from sn::env::GatewayInterface()
// instead of "eth0".
TEST_F(Environment, TheCapabilityNamesTheInterfaceTheEnvironmentNames) {
    ASSERT_EQ(std::system(
                  "ip link add gw1 type veth peer name gw1peer && ip link set gw1 address 02:11:22:33:44:66"),
              0);
    EnvVar interface("VOZUZOZORA_INTERFACE", "gw1");
    sntest::ChildProcess host({kSnHost, "--seconds", "30"});
    EXPECT_TRUE(host.WaitForOutput("interface LAN0 0000021122334466", 10s)) << host.Stdout();
    host.Write("quit\n");
    EXPECT_EQ(host.Wait(15s), 0);
    EXPECT_EQ(std::system("ip link del gw1"), 0);
}

// What a deployer types before putting a file in place: the summary and
// exit status 0 for a good file, every error with its line and exit status
// 1 for a bad one; the secrets of either never appear.
TEST_F(Environment, SnhostChecksAFileBeforeItIsDeployed) {
    const std::string good = File("good.conf");
    sntest::WriteFile(good, std::string("-u gw-driver\n-P sEcReTpw\n") + kConfig);
    sntest::ChildProcess ok({kSnHost, "--check-config", good});
    EXPECT_EQ(ok.Wait(15s), 0);
    EXPECT_EQ(ok.Stdout(),
              "OK: broker 127.0.0.1:1883, no TLS, user gw-driver, 5 topic filters, keep-alive 60 s, QoS 0\n");
    EXPECT_EQ(ok.Stderr(), "");

    const std::string bad = File("bad.conf");
    sntest::WriteFile(bad,
                      std::string(kConfig) + "-k 3\n--pw\tsEcReTpw\n--cafile " + File("none.crt") + "\n");
    sntest::ChildProcess refused({kSnHost, "--check-config", bad});
    EXPECT_EQ(refused.Wait(15s), 1);
    EXPECT_EQ(refused.Stdout(), "line 7: Error: Invalid keepalive given: 3\n"
                                "line 8: Error: Unknown option '--pw...' (a value joined to it is not shown; "
                                "separate them by a space).\n");
    EXPECT_EQ(refused.Stdout().find("sEcReTpw"), std::string::npos);

    // Once the lines are right, the client's set-up judges the TLS files.
    sntest::WriteFile(bad, std::string(kConfig) + "--cafile " + File("none.crt") + "\n");
    sntest::ChildProcess tls({kSnHost, "--check-config", bad});
    EXPECT_EQ(tls.Wait(15s), 1);
    EXPECT_EQ(tls.Stdout(),
              "Error: Problem setting TLS options.\nCA file " + File("none.crt") + ": no such file\n");

    sntest::ChildProcess usage({kSnHost, "--check-config"});
    EXPECT_EQ(usage.Wait(15s), 2);
}

} // namespace
