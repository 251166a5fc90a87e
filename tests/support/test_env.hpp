// Paths and small helpers shared by the tests.
#pragma once

#include <string>
#include <vector>

namespace sntest {

// The driver's configuration directory; inside netns_run.sh a private,
// writable directory is mounted over it.
std::string ConfigDir();

// Writes the driver's subscriber configuration file (mqtt_sub.conf).
void WriteSubscriberConfig(const std::string &text);

// The topic lines of a configuration that subscribes to every kind of device message.
#define SN_TEST_DRIVER_TOPICS                                                                                \
    "-t /vormex/admin/+/notify\n"                                                                            \
    "-t /vormex/admin/+/agentinfoack\n"                                                                      \
    "-t /vormex/admin/+/agentactionreq\n"                                                                    \
    "-t /vormex/admin/+/deviceinfo\n"                                                                        \
    "-t /vormex/admin/+/willmessage\n"
inline constexpr char kDriverTopics[] = SN_TEST_DRIVER_TOPICS;
// A configuration for the test's own broker with those topics.
inline constexpr char kDriverConfig[] = "-h 127.0.0.1\n" SN_TEST_DRIVER_TOPICS;

// Writes a file, creating or replacing it.
void WriteFile(const std::string &path, const std::string &text);

// Reads a whole file ("" when it cannot be read).
std::string ReadFile(const std::string &path);

// A fresh scratch directory for this test process.
std::string ScratchDir();

// The lines of a text that contain `part` (every line for ""), without their line feeds.
std::vector<std::string> LinesWith(const std::string &text, const std::string &part);

} // namespace sntest
