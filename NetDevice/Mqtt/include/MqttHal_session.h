/*
 * The MQTT session's shared parts: its set-up and the entry points that start
 * and stop it (MqttHal_session.cpp), its connection loop
 * (MqttHal_connection.cpp) and the client callbacks that run inside that loop
 * (MqttHal_callbacks.cpp). Everything here is used on the session thread
 * only. Not exported from the library.
 */
#ifndef MQTTHAL_SESSION_H
#define MQTTHAL_SESSION_H

#include <algorithm>
#include <cstdint>
#include <string>

struct mosquitto;

namespace mqtthal::session {

inline constexpr const char *kThreadFunc = "MqttHal_Thread";
inline constexpr unsigned kFirstBackoffSeconds = 1;
inline constexpr unsigned kMaxBackoffSeconds = 30;

// The delays between attempts: 1 s, doubling up to 30 s.
class Backoff {
public:
    unsigned Next() {
        const unsigned delay = next_;
        next_ = std::min(next_ * 2, kMaxBackoffSeconds);
        return delay;
    }
    void Reset() { next_ = kFirstBackoffSeconds; }

private:
    unsigned next_ = kFirstBackoffSeconds;
};

// The client while it exists; publishers on other threads see it (through
// the driver context) only while a connection is under way or up.
extern struct mosquitto *g_client;

// What the client callbacks saw of the current attempt.
struct Attempt {
    bool answered = false;   // a CONNACK arrived
    int result = -1;         // its result code
    int unanswered = 0;      // subscriptions asked for whose SUBACK has not come
    bool subscribed = false; // every subscription of the connection was answered
};
extern Attempt g_attempt;

// Shows the client to publishers on other threads, or hides it (nullptr).
void ExposeClient(struct mosquitto *mosq);
// The session thread's stop signal; the sleep answers whether a stop came. A
// host's reload (vozUzozOra_Reload) ends the sleep early, without a stop.
bool Stopping(std::uint64_t run);
bool SleepUnlessStopped(std::uint64_t run, unsigned seconds);
// A host asked for a reload that the session has yet to take up: the
// connection loop ends as for a stop, and the session connects again with the
// new file.
bool ReloadPending();
// "host:port" of the configured broker, the first of a list.
std::string BrokerText();

// Whether the current connection's subscriptions were all answered; set
// commands go out only then (mqtthal::SubscriptionsAnswered).
void SetSubscriptionsAnswered(bool answered);

// Replaces a client that served a connection by a new one of the same
// configuration, before the next connection; false (the lines printed say
// why) when the new one cannot be set up. A used client is never connected
// again: see the definition.
bool RenewClient();

// Loads the configuration, creates the client (g_client) and enters the
// gateway's own node in the emptied registry (keepRegistry: a reload, the
// registry stays as it is): 0, or 1 when the configuration is refused or no
// client can be had (MqttHal_Init).
int CreateClient(bool keepRegistry = false);

// The subscribe callback: a QoS granted below the one asked lowers the QoS
// the driver publishes at, and says so.
void OnSubscribe(struct mosquitto *mosq, void *obj, int mid, int count, const int *granted);

// Connects and keeps connecting until a stop or the message limit ends the
// session. Every attempt, the first one included, follows the same delays.
void RunSession(std::uint64_t run);

} // namespace mqtthal::session

#endif /* MQTTHAL_SESSION_H */
