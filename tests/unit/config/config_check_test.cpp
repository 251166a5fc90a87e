// The check of a configuration file before it is deployed
// (vozUzozOra_CheckConfig): it must agree with the loader on every file of the
// loader's own table, name the line of each error and the file behind a
// refused TLS set-up, print nothing, change no setting of the driver and
// never show a secret.
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <string>
#include <vector>

#include "config_file_cases.hpp"
#include "device_policy.h"
#include "log_control.h"
#include "test_env.hpp"
#include "vozUzozOra_Check.h"

namespace {

struct Checked {
    int rc;
    std::string text;
    std::string printed; // standard output and error of the check itself
};

class ConfigCheck : public testing::Test {
protected:
    static void SetUpTestSuite() { mosquitto_lib_init(); }
    static void TearDownTestSuite() { mosquitto_lib_cleanup(); }

    std::string Path(const std::string &name) const { return sntest::ScratchDir() + "/" + name; }

    std::string Write(const std::string &name, const std::string &text) const {
        sntest::WriteFile(Path(name), text);
        return Path(name);
    }

    static Checked Check(const std::string &path) {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::vector<char> buf(8192, 'x');
        const int rc = vozUzozOra_CheckConfig(path.c_str(), buf.data(), static_cast<int>(buf.size()));
        std::fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        printed += testing::internal::GetCapturedStderr();
        return {rc, buf.data(), printed};
    }
};

std::string FirstLine(const std::string &text) {
    return text.substr(0, text.find('\n'));
}

// Every file of the loader's table: the check's verdict is the table's, a
// refusal names the line and gives the loader's own message, and nothing is
// printed.
TEST_F(ConfigCheck, AgreesWithTheLoaderOnEveryFileOfItsTable) {
    for (const auto &c : cfgtest::FileCases()) {
        SCOPED_TRACE(c.name);
        const Checked r = Check(Write("case.conf", c.file));
        EXPECT_EQ(r.printed, "");
        if (c.checked.ok) {
            EXPECT_EQ(r.rc, 0) << r.text;
            EXPECT_EQ(r.text.rfind("OK: broker", 0), 0u) << r.text;
            continue;
        }
        EXPECT_EQ(r.rc, 1) << r.text;
        std::string why = c.checked.says != nullptr ? c.checked.says : FirstLine(c.err);
        if (c.rc == 2) {
            why = "Error: --help is no setting; the driver does not load a file that holds it.";
        }
        EXPECT_EQ(FirstLine(r.text),
                  (c.checked.line > 0 ? "line " + std::to_string(c.checked.line) + ": " : "") + why);
    }
}

struct SummaryCase {
    const char *name;
    std::string file; // {dir} stands for the scratch directory
    int rc;
    std::string text;
};

std::string Expand(std::string text, const std::string &dir) {
    for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
        text.replace(at, 5, dir);
    }
    return text;
}

TEST_F(ConfigCheck, SaysWhatTheDriverWouldDo) {
    const std::string topics = "-t a/+\n-t b/#\n-t c\n-t d\n-t e\n";
    const std::string ca = Write("ca.crt", "not parsed before a connection\n");
    const std::string cert = Write("client.crt", "x\n");
    const std::string key = Write("client.key", "x\n");
    (void)ca;
    (void)cert;
    (void)key;
    const SummaryCase cases[] = {
        {"TLS with user and password",
         "-h localhost\n-p 8883\n--cafile {dir}/ca.crt\n-u gw-driver\n-P sEcReTpw\n" + topics, 0,
         "OK: broker localhost:8883, TLS (CA {dir}/ca.crt), user gw-driver, 5 topic filters, keep-alive 60 "
         "s, "
         "QoS 0"},
        {"a broker list with fail-back",
         "--broker gw-a\n--broker gw-b:1884\n--broker [fd00::3]\n-p 1885\n--failback-after 60\n-t a\n", 0,
         "OK: brokers gw-a:1885, gw-b:1884, [fd00::3]:1885 (fail-back after 60 s), no TLS, no user, 1 topic "
         "filter, keep-alive 60 s, QoS 0"},
        {"defaults", "-t a\n", 0,
         "OK: broker localhost:1883, no TLS, no user, 1 topic filter, keep-alive 60 s, QoS 0"},
        {"pre-shared key", "-h 10.0.0.1\n-p 8884\n--psk 0badc0ffee\n--psk-identity gw\n-k 0\n-q 1\n-t a\n", 0,
         "OK: broker 10.0.0.1:8884, TLS-PSK (identity gw), no user, 1 topic filter, keep-alive off, QoS 1"},
        {"client certificate",
         "--cafile {dir}/ca.crt\n--cert {dir}/client.crt\n--key {dir}/client.key\n--insecure\n-t a\n", 0,
         "OK: broker localhost:1883, TLS (CA {dir}/ca.crt, certificate {dir}/client.crt, key "
         "{dir}/client.key, "
         "no host name check), no user, 1 topic filter, keep-alive 60 s, QoS 0"},
        // The loader's warning, after the summary.
        {"password without user", "-t a\n-P sEcReTpw\n", 0,
         "OK: broker localhost:1883, no TLS, no user, 1 topic filter, keep-alive 60 s, QoS 0\n"
         "Warning: Not using password since username not set."},
        // The client library takes a directory; the handshake cannot work with it.
        {"CA file that is a directory", "--cafile {dir}\n-t a\n", 0,
         "OK: broker localhost:1883, TLS (CA {dir}), no user, 1 topic filter, keep-alive 60 s, QoS 0\n"
         "Warning: CA file {dir}: not a regular file."},
        {"missing CA file", "--cafile {dir}/none.crt\n" + topics, 1,
         "Error: Problem setting TLS options.\nCA file {dir}/none.crt: no such file"},
        {"missing certificate file",
         "--cafile {dir}/ca.crt\n--cert {dir}/none.crt\n--key {dir}/client.key\n-t a\n", 1,
         "Error: Problem setting TLS options.\ncertificate file {dir}/none.crt: no such file"},
        {"missing key file", "--cafile {dir}/ca.crt\n--cert {dir}/client.crt\n--key {dir}/none.key\n-t a\n",
         1, "Error: Problem setting TLS options.\nkey file {dir}/none.key: no such file"},
        {"key file path through a file",
         "--cafile {dir}/ca.crt\n--cert {dir}/client.crt\n--key {dir}/ca.crt/key\n-t a\n", 1,
         "Error: Problem setting TLS options.\nkey file {dir}/ca.crt/key: a part of its path is not a "
         "directory"},
        // Every refused line, each with its number; the cross-checks only judge a file without one.
        {"every refused line", "-t a\n-k 3\n\n--bogus x\n# -p 0\n-q 7\n--help\n-P\tsEcReTpw\n", 1,
         "line 2: Error: Invalid keepalive given: 3\n"
         "line 4: Error: Unknown option '--bogus'.\n"
         "line 6: Error: Invalid QoS given: 7\n"
         "line 7: Error: --help is no setting; the driver does not load a file that holds it.\n"
         "line 8: Error: Unknown option '-P...' (a value joined to it is not shown; separate them by a "
         "space)."},
        {"a cross-check names no line", "-t a\n--will-retain\n", 1,
         "Error: Will retain given, but no will topic given."},
        {"quiet keeps the reason", "--quiet\n-i gw\n", 1,
         "Error: The configuration is refused; its --quiet keeps the reason from being shown."},
    };
    const std::string dir = sntest::ScratchDir();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Checked r = Check(Write("check.conf", Expand(c.file, dir)));
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.text, Expand(c.text, dir));
        EXPECT_EQ(r.printed, "");
        for (const char *secret : {"sEcReTpw", "0badc0ffee"}) {
            EXPECT_EQ(r.text.find(secret), std::string::npos) << r.text;
        }
    }
}

TEST_F(ConfigCheck, NamesTheFileThatCannotBeRead) {
    const std::string dir = sntest::ScratchDir();
    EXPECT_EQ(Check(dir + "/missing.conf").text,
              "Error: You must specify a topic to subscribe to.\nconfiguration file " + dir +
                  "/missing.conf: no such file");
    EXPECT_EQ(Check(dir).text, "Error: You must specify a topic to subscribe to.\nconfiguration file " + dir +
                                   ": not a regular file");
    EXPECT_EQ(Check(dir + "/missing.conf").rc, 1);
}

// A long line arrives in pieces, and CR LF ends a line: neither shifts the numbers.
TEST_F(ConfigCheck, LineNumbersCountTheFilesLines) {
    // 2000 characters in two pieces of the loader, each an option; then a comment of 1500.
    const std::string file = "-t " + std::string(1020, 'a') + "-t " + std::string(974, 'b') + "\r\n#" +
                             std::string(1500, '#') + "\n-p 0\r\n";
    const Checked r = Check(Write("long.conf", file));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.text, "line 3: Error: Invalid port given: 0");
}

// The file's log, colour and hardening settings stay the file's: the running driver keeps its own.
TEST_F(ConfigCheck, ChangesNoSettingOfTheDriver) {
    sn::SetLevel(sn::Level::Normal);
    const sn::policy::Settings before = sn::policy::Current();
    const Checked r = Check(
        Write("settings.conf", "--log-level quiet\n--color never\n--max-hubs 3\n--strict-topic-ids\n-t a\n"));
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(sn::CurrentLevel(), sn::Level::Normal);
    EXPECT_EQ(sn::policy::Current().maxHubs, before.maxHubs);
    EXPECT_EQ(sn::policy::Current().strictTopicIds, before.strictTopicIds);
}

// The result as documented: 0 or 1 with the whole text, its length when the
// buffer is too small, negative for bad arguments with nothing written.
TEST_F(ConfigCheck, ResultConvention) {
    const std::string good = Write("good.conf", "-t a\n");
    const std::string bad = Write("bad.conf", "-k 3\n");
    const Checked whole = Check(good);
    ASSERT_EQ(whole.rc, 0);
    const int length = static_cast<int>(whole.text.size());
    EXPECT_EQ(vozUzozOra_CheckConfig(good.c_str(), nullptr, 0), length);
    std::vector<char> buf(static_cast<std::size_t>(length) + 2, 'x');
    EXPECT_EQ(vozUzozOra_CheckConfig(good.c_str(), buf.data(), length), length);
    EXPECT_EQ(std::string(buf.data()), whole.text.substr(0, static_cast<std::size_t>(length) - 1));
    EXPECT_EQ(buf[static_cast<std::size_t>(length)], 'x') << "wrote past the given length";
    EXPECT_EQ(vozUzozOra_CheckConfig(good.c_str(), buf.data(), length + 1), 0);
    EXPECT_EQ(std::string(buf.data()), whole.text);
    EXPECT_EQ(vozUzozOra_CheckConfig(bad.c_str(), buf.data(), 3), static_cast<int>(Check(bad).text.size()));
    EXPECT_EQ(Check(bad).rc, 1);

    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_LT(vozUzozOra_CheckConfig(nullptr, small, 4), 0);
    EXPECT_LT(vozUzozOra_CheckConfig("", small, 4), 0);
    EXPECT_LT(vozUzozOra_CheckConfig(good.c_str(), small, -1), 0);
    EXPECT_LT(vozUzozOra_CheckConfig(good.c_str(), nullptr, 4), 0);
    EXPECT_EQ(small[0], 'x');
}

} // namespace
