/*
 * Internal C++ interfaces shared by the MqttHal source files (session,
 * publishing, message processing, monitor, registry) and their tests. Not
 * exported from the library.
 */
#ifndef MQTTHAL_DETAIL_H
#define MQTTHAL_DETAIL_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "MqttHal.h"
#include "set_command.h"
#include "thread_annotations.h"

namespace mqtthal {

/* The module name at the head of the device link's log lines. */
inline constexpr const char *kModule = "MqttHal";

/* ---- registry (MqttHal_registry.cpp) ---- */

/*
 * The registry's view lock. It guards the index below, which keeps a copy of
 * each hub's host name: each change of the index holds it exclusively, with
 * the registry lock held too, for no longer than the change itself. A host
 * callback runs under the registry lock but never under this one, so a host
 * thread that looks a hub up with it alone (LookUpHub) never waits for a
 * callback in progress; and since every change to the registry is made before
 * the report of it, what it finds is never older than the last report.
 */
extern sn::SharedMutex &g_registryView;

/* What a host get or a set's look-up needs of a hub, copied out. */
struct HubView {
    std::string deviceId;
    std::string hostName;
};

/*
 * The hub of this device ID as it is now, or none; does not wait for the
 * registry lock (see g_registryView).
 */
std::optional<HubView> LookUpHub(std::string_view key);

/*
 * Gives the hub of this device ID (when registered) a new host name. Takes
 * the registry lock: it waits for a host callback in progress.
 */
void RenameHub(std::string_view key, std::string_view hostName);

/* Removes and frees every record with its document; the caller holds the registry lock. */
void RegistryClear();

/*
 * In a forked child: the registry lock made new (a thread of the parent may
 * have held it), the parent's records and lost-node list left as they are,
 * unreachable, and the registry empty.
 */
void RegistryForgetParent();

/* Frees one record that is already out of the registry, with its document. */
void FreeRecord(senhub_info_t *record);

/* A zero-filled heap record (nullptr when memory ran out). */
senhub_info_t *NewRecord();

/*
 * The registry's index beside its list, all under the registry lock: lookups
 * by device ID, insertion with the next free id and removal by id cost no
 * walk of the list. A change of the list that did not go through these (a
 * caller of the list functions) is noticed and the index rebuilt from the list.
 */
/* The record of this device ID, the first in list order (as senhub_list_find_by_mac finds it). */
senhub_info_t *RegistryFind(std::string_view key);
/* Gives the record the id senhub_list_newId would and links it in, in id order. */
void RegistryAdd(senhub_info_t *record);
/* Unlinks the record with this id and returns it (nullptr when there is none). */
senhub_info_t *RegistryRemove(int id);
/* Registered hubs, the gateway's own node not counted. */
std::size_t RegisteredHubCount();
/* The count as the registry last saw it, read without the registry lock. */
std::size_t LastHubCount();

/* Changes whenever a list function may have relinked a list. */
std::uint64_t ListGeneration();

/*
 * Whether a device ID taken from a message may be used: present, not empty,
 * at most maxLen characters, only letters, digits, '-', '_', '.' and ':'.
 */
bool IsValidDeviceId(std::string_view id, std::size_t maxLen);

/* ---- publishing (MqttHal_publish.cpp; set commands in set_command.h) ---- */

/* Whether a device ID may stand as a topic level: not empty, no '/', '+' or '#'. */
bool IsTopicSafeDeviceId(std::string_view id);

/*
 * Whether a device ID may be the device level of a command topic: present,
 * topic-safe, at most 96 characters. Prints why not, naming `function`.
 */
bool CheckDeviceId(const char *function, const char *id);

/* Publishes on the device's "agentcallbackreq" topic; the caller has checked the ID. */
int PublishToDevice(const char *deviceId, const std::string &message);

/*
 * The QoS the driver publishes at: the configured one, lowered to the lowest
 * QoS the broker granted the current client's subscriptions. A broker that
 * supports less than asked (its maximum QoS) drops a client that publishes
 * above it. GrantQos records a grant (the subscribe callback); ResetGrantedQos
 * starts a new client with none.
 */
int PublishQos();
void GrantQos(int granted);
void ResetGrantedQos();

/* ---- session (MqttHal_session.cpp) ---- */

/*
 * Calls fn with the MQTT client while it exists (a shared hold: the client is
 * not destroyed meanwhile). Returns fn's result, or MOSQ_ERR_NO_CONN when
 * there is no client.
 */
int WithClient(const std::function<int(struct mosquitto *)> &fn);

/*
 * Whether the session's current connection has all its subscriptions
 * answered: set commands go out only then, so that their replies can come.
 */
bool SubscriptionsAnswered();

/* Releases the client configuration of the last session (no session thread runs). */
void ReleaseSessionConfig();
/*
 * In a forked child: the parent's client and configuration are forgotten,
 * never destroyed or freed (destroying the client could write on the
 * parent's connection).
 */
void SessionForgetParent();
/*
 * The client library is set up once per load of the driver (its set-up
 * reseeds the process's rand(), which is the host's: the host's generator is
 * kept as it was) and released once when the library is unloaded.
 */
void ReleaseClientLibrary();
/* A session runs, or starts as soon as its predecessor has ended. */
bool SessionRunning();

/* ---- message processing (MqttHal_message.cpp) ---- */

/* Device messages waiting for the processing thread. */
std::size_t QueuedMessages();

/* Whether the message is a device's reply to a set command (it wakes a waiting host thread). */
bool IsCommandReply(const struct mosquitto_message &message);

/*
 * The info-spec text with the hub's host name, JSON-escaped, spliced in as the
 * "sv" value of its Name item. Unchanged when a marker is missing. Never cut.
 */
std::string SpliceHostName(std::string_view infoSpec, std::string_view hostName);

/* ---- heartbeat monitor (MqttHal_monitor.cpp) ---- */

/*
 * One cycle of the monitor after its sleep; `now` is the monotonic time in
 * seconds (SteadySeconds) that heartbeat ages are measured on.
 */
void CheckNodeListCycle(std::time_t now);

/* The monotonic clock of heartbeat ages, in whole seconds. */
std::time_t SteadySeconds();

/* Starts the monitor thread (no-op when it runs); false when it cannot be created. */
bool StartMonitor();

/* Stops the monitor, waking it from its sleep, and joins it. */
void StopMonitor();

} // namespace mqtthal

#endif /* MQTTHAL_DETAIL_H */
