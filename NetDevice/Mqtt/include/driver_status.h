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
#include <vector>

#include "message_kind.h"

namespace sn::status {

enum class State { Stopped, WaitingForCallback, ConfigError, Connecting, Connected, Reconnecting };
enum class Command { Sent, Confirmed, Refused, TimedOut };
/* Device messages refused by a hardening setting. */
enum class Refusal { StrictIds, HubLimit, DocumentLimit };

/* A new run of the driver: every counter back to 0, no broker, no error. */
void Reset();
/* In a forked child: the status as before any start (stopped, no broker), its lock made new. */
void ForgetParent();

void SetState(State state);
/* State config_error with the error text (its lines as printed). */
void SetConfigError(std::string error);
/*
 * Why the last attempt to connect failed, or the session was lost (the reason
 * of the driver's "failed (...)" or "lost (...)" line); a refused
 * configuration sets it too. Shown, with its age, while not connected.
 */
void SetLastError(std::string reason);
/*
 * Why the last vozUzozOra_Reload refused the configuration file (its check's
 * lines); empty after a reload that loads, and at a new run.
 */
void SetReloadError(std::string error);
/* "host:port" of the loaded configuration. */
void SetBroker(std::string broker);
/*
 * With --broker entries: their texts ("host:port"), shown as the status's
 * "brokers"; none (the default) leaves "brokers" and "broker_entry" out.
 */
void SetBrokerList(const std::vector<std::string> &entries);
/* The entry the session connects to or is connected to: "broker" and "broker_entry" (from 1). */
void SetBrokerInUse(std::string broker, int entry);
/*
 * With --failback-after: the probe period in force, and the result of the
 * last probe of the first entry ("accepted", "refused (…)", "failed (…)",
 * "no answer within 10 s"), shown as the status's "failback".
 */
void SetFailBackPeriod(std::chrono::seconds period);
void SetFailBackProbe(std::chrono::seconds period, std::string result);
/* Connected from now on (state connected). */
void SetConnected();
/* The next attempt to connect is due after `delay`; none is pending after ClearNextAttempt. */
void SetNextAttempt(std::chrono::steady_clock::duration delay);
void ClearNextAttempt();

/* A device message, counted under its kind's counter name (message_kind.h). */
void CountMessage(sn::kind::Kind kind);
void CountDropped();
void CountReport(int event);
void CountCommand(Command outcome);
void CountReconnect();
/*
 * A message the driver's full queue dropped; one of the data class also counts
 * in the queue's "dropped".
 */
void CountQueueDropped(sn::kind::Kind kind);
/* Also counts the message as dropped. */
void CountRefused(Refusal reason);

/* The status text, one JSON object. */
std::string Text();

} // namespace sn::status

#endif /* DRIVER_STATUS_H */
