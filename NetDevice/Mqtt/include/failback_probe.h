/*
 * The fail-back probe of a broker list (--failback-after): while the session
 * runs on a later entry, it asks every so often whether the first entry
 * would take the driver's session again.
 *
 * A probe is a whole MQTT handshake on a client of its own, made as the
 * session's are (TCP, TLS with the entry's host-name check, the credentials)
 * but with its own client ID, a clean session and no will, so that it
 * disturbs neither the running session nor the broker's state for the
 * driver; it counts only a CONNACK that accepts. A listener that takes the
 * TCP connection and never answers, a certificate made out to another host
 * or a refused login are no reason to leave a working session.
 *
 * A fail-back whose session then ends before it has worked for a while
 * doubles the probe period, up to an hour (or the configured period when
 * that is longer), so that an entry that accepts a handshake but cannot
 * hold a session (a clustered broker whose queue for the session lives on a
 * node that is away) never makes the driver flap. A fail-back that holds
 * brings the period back to the configured one.
 *
 * Everything runs without blocking on the session thread: the name is looked
 * up where a stop can leave the look-up behind, and the probe's client is
 * driven one short pass per pass of the session's loop. Not exported from
 * the library.
 */
#ifndef FAILBACK_PROBE_H
#define FAILBACK_PROBE_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker_list.h"

struct mosquitto;

namespace sn::lookup {
class NameLookup;
}

namespace mqtthal::session {

class FailBackProbe {
public:
    using Clock = std::chrono::steady_clock;

    FailBackProbe(mqttcfg::BrokerEntry first, std::chrono::seconds period);
    ~FailBackProbe();
    FailBackProbe(const FailBackProbe &) = delete;
    FailBackProbe &operator=(const FailBackProbe &) = delete;

    /*
     * Whether the first entry accepted a probe's session. Probes start one
     * period after `sessionStart` (the running session's) and follow each
     * other a period apart.
     */
    bool Accepted(Clock::time_point sessionStart, Clock::time_point now);

    /*
     * The session that followed a fail-back has ended: `held` when it had
     * worked for a while. A fail-back that did not hold doubles the period
     * (true: it did, a line says so); one that held restores it.
     */
    bool FailBackEnded(bool held);

    std::chrono::seconds Period() const { return period_; }

private:
    struct ClientDeleter {
        void operator()(struct mosquitto *client) const;
    };

    void Begin(Clock::time_point now);
    // One non-blocking step of a probe under way; true once a session was accepted.
    bool Step();
    // Starts the probe's client on the next address; false when none is left.
    bool ConnectNext();
    void Finish(std::string result);
    void Reset();
    static void OnConnect(struct mosquitto *client, void *probe, int result);

    const mqttcfg::BrokerEntry first_;
    const std::chrono::seconds configured_;
    std::chrono::seconds period_;
    std::optional<Clock::time_point> session_;
    Clock::time_point due_{};
    Clock::time_point deadline_{};
    bool probing_ = false;
    std::unique_ptr<sn::lookup::NameLookup> lookup_;
    std::vector<std::string> addresses_;
    std::size_t next_ = 0;
    std::unique_ptr<struct mosquitto, ClientDeleter> client_;
    bool answered_ = false;
    int result_ = -1;
    std::string lastFailure_;
};

} // namespace mqtthal::session

#endif /* FAILBACK_PROBE_H */
