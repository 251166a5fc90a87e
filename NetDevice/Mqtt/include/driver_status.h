/*
 * What the status call reports: the session's state and counters of the
 * driver's traffic. The counters are atomics, so counting costs no lock on
 * the paths that count; the two texts (broker, error) sit under a small lock
 * of their own.
 */
#ifndef DRIVER_STATUS_H
#define DRIVER_STATUS_H

#include <chrono>
#include <string>
#include <string_view>

namespace sn::status {

enum class State { Stopped, WaitingForCallback, ConfigError, Connecting, Connected, Reconnecting };
enum class Message { Notify, AgentInfoAck, AgentActionReq, DeviceInfo, WillMessage, Other };
enum class Command { Sent, Confirmed, Refused, TimedOut };
/* Device messages refused by a hardening setting. */
enum class Refusal { StrictIds, HubLimit, DocumentLimit };

/* A new run of the driver: every counter back to 0, no broker, no error. */
void Reset();

void SetState(State state);
/* State config_error with the error text (its lines as printed). */
void SetConfigError(std::string error);
/* "host:port" of the loaded configuration. */
void SetBroker(std::string broker);
/* Connected from now on (state connected). */
void SetConnected();
/* The next attempt to connect is due after `delay`; none is pending after ClearNextAttempt. */
void SetNextAttempt(std::chrono::steady_clock::duration delay);
void ClearNextAttempt();

/*
 * The kinds of device messages, in one place: the kind level of a topic as
 * message processing reads it (like sscanf's "/%*[^/]/%*[^/]/%*[^/]/%s":
 * after three non-empty levels each ended by '/', the next word up to white
 * space, without a size limit; empty when the topic has no such word), and
 * the kind of that word ("notify", ...; anything else is Other). A null
 * topic has none.
 */
std::string_view TopicKind(const char *topic);
Message KindOf(std::string_view kind);
void CountMessage(Message kind);
void CountDropped();
void CountReport(int event);
void CountCommand(Command outcome);
void CountReconnect();
/* A message the driver's full queue dropped; a data message also counts in the queue's "dropped". */
void CountQueueDropped(Message kind);
/* Also counts the message as dropped. */
void CountRefused(Refusal reason);

/* The status text, one JSON object. */
std::string Text();

} // namespace sn::status

#endif /* DRIVER_STATUS_H */
