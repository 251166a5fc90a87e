/*
 * The texts the driver sends to devices: the fixed requests and the set-command
 * templates. Devices compare the fixed requests byte for byte, odd spacing
 * included. Shared with the device conformance checker (tools/senhub-check),
 * which stands in for the driver and must send exactly the same. Header only:
 * nothing here is exported from the library.
 */
#ifndef PROTOCOL_TEXT_H
#define PROTOCOL_TEXT_H

#include <string_view>

namespace sn::protocol {

constexpr std::string_view kReconnect =
    R"({"vexaCommData":{"commCmd":125,"handlerName":"general","response":{"statuscode":4,"msg": "Reconnect"}}})";
constexpr std::string_view kQueryHeartBeat =
    R"({"vexaCommData":{"commCmd":127,"handlerName":"general","sessionID":"123465"}})";
constexpr std::string_view kChangeHeartBeat =
    R"({"vexaCommData": {"commCmd":129,"handlerName":"general","heartbeatrate":5,"sessionID":"123465"}})";
constexpr std::string_view kGetCapability =
    R"({"vexaCommData":{"requestID":1001,"catalogID": 4,"commCmd":2051,"handlerName":"general"}})";
static_assert(kReconnect.size() == 103 && kQueryHeartBeat.size() == 77 && kChangeHeartBeat.size() == 96 &&
              kGetCapability.size() == 89);

// Set-command templates (printf formats). A value goes in as sn::CommandValue writes it.
// Value, "SenData", item name, session ID:
constexpr const char *kSetValueTemplate =
    R"({"vexaCommData":{"sensorIDList":{"e":[{"v":%s,"n":"SenHub/%s/%s"}]},)"
    R"("handlerName":"SenHub","commCmd":525,"sessionID":"%s"}})";
// Session ID, new name (JSON-escaped):
constexpr const char *kRenameTemplate =
    R"({"vexaCommData":{"commCmd":113,"catalogID":4,"handlerName":"general","sessionID":"%s","devName":"%s"}})";
// Value, "Info" or "Action", item name, session ID:
constexpr const char *kSetBoolTemplate =
    R"({"vexaCommData":{"sensorIDList":{"e":[{"bv":%s,"n":"SenHub/%s/%s"}]},)"
    R"("handlerName":"SenHub","commCmd":525,"sessionID":"%s"}})";

// Every session ID starts with these 24 digits; 8 random uppercase hexadecimal digits follow.
constexpr const char *kSessionPrefix = "4B1E5D0C9A7F3E2D1C6B8A90";

} // namespace sn::protocol

#endif /* PROTOCOL_TEXT_H */
