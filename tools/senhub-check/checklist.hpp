// The device protocol's checklist, run by senhub-check against one real device: the checker stands in for
// the driver on a broker connection of its own, watches what the device publishes and sends it what the
// driver would.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "senhub_peer.hpp"

namespace senhub::check {

// TLS and credentials as senhub-sim takes them.
struct Options : ClientSecurity {
    std::string host = "127.0.0.1";
    int port = 1883;
    // The checker's own client ID (empty: senhub-check-<pid>).
    std::string clientId;
    // The device's MAC (12 hexadecimal digits); empty: the first device that announces itself or sends a
    // heartbeat.
    std::string device;
    // The device's MQTT client ID: with it the checker takes the device's connection over, so that the
    // broker drops it (will, reconnect).
    std::string deviceClientId;
    int waitSeconds = 75;       // for a device to show up
    int heartbeatSeconds = 60;  // the device's heartbeat period, at most 60 s
    int toleranceSeconds = -1;  // -1: a twelfth of the period, at least 1 s
    int dataSeconds = 30;       // for the first data message after joining
    int reconnectSeconds = 30;  // for the device to connect again after the checker took its connection
    std::set<std::string> only; // items to run; empty: all
};

enum class Outcome { Pass, Fail, Skip };

struct Result {
    std::string item;
    Outcome outcome = Outcome::Skip;
    double seconds = 0; // what the item took: from the checker's action to the device's answer
    std::string saw;
};

// The items in the order of a run.
const std::vector<std::string> &Items();

// What ends a run before its checklist: a usage or connection error (exit status 2).
struct RunError {
    std::string message;
};

// Runs the checklist and hands each result to report as soon as it is decided. Returns the device's MAC.
// Throws RunError.
std::string Run(const Options &options, const std::function<void(const Result &)> &report);

} // namespace senhub::check
