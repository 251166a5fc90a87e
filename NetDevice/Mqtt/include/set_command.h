/*
 * Set commands to a device, each waiting for the device's reply. Not
 * exported from the library.
 */
#ifndef SET_COMMAND_H
#define SET_COMMAND_H

#include <string_view>

namespace mqtthal {

/*
 * Publishes one set command (MqttHal_Publish's types and values) and waits
 * for its reply: 0 when the device confirmed it (status 200), -1 for an
 * unknown type, -2 for any other end (refused, no reply in 3 to 4 s, nothing
 * published, a driver stop). One command per hub at a time; commands to
 * different hubs wait side by side.
 */
int SendSetCommand(const char *device, int cmdType, const char *name, const char *value);

/*
 * Records a device's reply status when sessionID is the session ID of a
 * waiting set command, and wakes the waiting thread. With strict topic IDs
 * the reply counts only when topicDevice (the device level of its topic)
 * names the commanded device. Called on the session's network thread.
 */
void RecordReply(std::string_view sessionID, int status, std::string_view topicDevice = {});

/*
 * Ends the wait of every command still waiting for its reply: the connection
 * it went out on has ended. The client that held it is never used again, so
 * the command cannot go out a second time; whether it reached the device
 * before the end is unknown.
 */
void EndSetsOfLostConnection();

/* Forgets every pending command and ends its wait (driver stop); the exported views follow at once. */
void ResetPublishState();

} // namespace mqtthal

#endif /* SET_COMMAND_H */
