// Reading the set commands that the driver publishes, as a device sees them.
#pragma once

#include <algorithm>
#include <string>

namespace sntest {

// The driver's fixed requests to a device, byte for byte as devices compare them.
inline const char kCapabilityRequest[] =
    R"({"vexaCommData":{"requestID":1001,"catalogID": 4,"commCmd":2051,"handlerName":"general"}})";
inline const char kReconnectRequest[] =
    R"({"vexaCommData":{"commCmd":125,"handlerName":"general","response":{"statuscode":4,"msg": "Reconnect"}}})";

// The session ID a command carries, "" when it has none.
inline std::string SessionIdOf(const std::string &payload) {
    const std::string key = "\"sessionID\":\"";
    const auto at = payload.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const auto from = at + key.size();
    const auto end = payload.find('"', from);
    return end == std::string::npos ? std::string() : payload.substr(from, end - from);
}

// The driver's fixed prefix and 8 uppercase hexadecimal digits.
inline bool HasSessionIdForm(const std::string &id) {
    const std::string prefix = "4B1E5D0C9A7F3E2D1C6B8A90";
    return id.size() == 32 && id.compare(0, prefix.size(), prefix) == 0 &&
           std::all_of(id.begin() + 24, id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

} // namespace sntest
