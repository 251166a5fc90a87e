/*
 * The MQTT session's connection loop: it connects without blocking, runs the
 * client's network loop itself (so every client callback runs on the session
 * thread and every wait ends within 100 ms of a stop), notices a broker that
 * went silent, and reconnects with growing delays.
 */
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "MqttHal_session.h"
#include "broker_list.h"
#include "driver_status.h"
#include "failback_probe.h"
#include "log_control.h"
#include "name_lookup.h"
#include "set_command.h"
#include "text_util.h"

namespace mqtthal::session {

namespace {

// A session that stayed up this long was a working one: the next attempt
// after its loss starts again from the shortest delay.
constexpr std::chrono::seconds kHealthySession{60};
// A connection counts as a session once the broker has answered all its
// subscriptions and kept it this long. One that ends sooner (a broker that
// takes the connection and closes it at the first SUBSCRIBE, a clustered
// broker whose queue for the session lives on a node that is away) counts
// as a failed attempt: the list moves on and the round's back-off applies,
// instead of a new connection at once, thousands a second.
constexpr std::chrono::seconds kSettledSession{2};
// An attempt whose TCP connect, TLS handshake or CONNACK has not completed by
// then is given up: a black-hole address would otherwise hold it for minutes.
constexpr std::chrono::seconds kConnectTimeout{10};
// The network loop's wait; it bounds how long a stop takes to be seen.
constexpr int kLoopPollMs = 100;
// After the message limit's disconnect, the loop is given this long to send it.
constexpr std::chrono::seconds kDisconnectGrace{2};
// How often a session's socket is asked how long the broker has been silent.
constexpr std::chrono::milliseconds kSilenceCheckEvery{250};

// How one connection ended. FailBack: the first broker of the list accepts
// connections again; this one was closed cleanly to move back to it.
struct Outcome {
    enum Kind { Stopped, Limit, Failed, Lost, FailBack } kind;
    int rc = 0;
    int err = 0;
    std::chrono::steady_clock::duration up{};
    bool settled = false; // the connection had become a session (kSettledSession)
};

// What the connection loop tells its caller on the way: the broker accepted
// the connection; the connection became a session.
struct ConnectionEvents {
    std::function<void()> connected;
    std::function<void()> settled;
};

// Whether the broker has sent nothing for one and a half keep-alive periods.
// The client library pings after one period of silence but gives up only when
// the answer has not come a whole period later, so a frozen broker or a path
// that went dark would be noticed two periods late. A live broker answers the
// ping at once; the kernel keeps the time the socket last received data.
bool BrokerSilentTooLong(int keepaliveSeconds) {
    const int fd = mosquitto_socket(g_client);
    if (keepaliveSeconds <= 0 || fd < 0) {
        return false;
    }
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return false; // not TCP (a local socket): the library's own check stays
    }
    // Checked every kSilenceCheckEvery: give up that much earlier, so that the
    // loss is seen within the period and a half, not a check later.
    return static_cast<long long>(info.tcpi_last_data_recv) >=
           keepaliveSeconds * 1500LL - std::chrono::milliseconds(kSilenceCheckEvery).count();
}

// Ends a connection whose broker went silent as the library ends a broken
// one: the next loop pass reads the end and closes the socket. The close
// resets the connection instead of ending it in order: what the driver
// wrote and the broker never took (a set command whose host has been told
// that the set timed out) is thrown away with it, where an orderly end would
// have the kernel send it on once the path works again.
void DropSilentConnection() {
    const int fd = mosquitto_socket(g_client);
    if (fd >= 0) {
        const linger reset{1, 0};
        (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        shutdown(fd, SHUT_RD);
    }
    (void)mosquitto_loop(g_client, 0, 1);
}

// Acknowledges what the broker sent at once instead of at the kernel's
// delayed-ACK timer. A broker with Nagle's algorithm on its socket (mosquitto's
// default, "set_tcp_nodelay false") holds a small write, such as a device's
// reply to a set command, until its earlier data on this connection is
// acknowledged: under a stream of device data every reply would wait for that
// timer, tens of milliseconds, and the command path must not depend on a
// broker setting. Linux returns to delayed ACKs by itself (the option is not
// sticky), hence again after every read pass; a socket that is not TCP
// refuses it, which changes nothing.
void AckPromptly() {
    const int fd = mosquitto_socket(g_client);
    if (fd >= 0) {
        const int on = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
}

// Runs the network loop of one connection, from the connect call's return
// until a stop, the message limit, a failed attempt, the loss of the session
// or, with a fail-back probe, the first broker's return. Driving the loop
// here, instead of inside the client library, keeps every wait short enough
// for a stop to be seen within 100 ms.
Outcome RunConnection(std::uint64_t run, const ConnectionEvents &events, FailBackProbe *probe) {
    using Clock = std::chrono::steady_clock;
    const auto begun = Clock::now();
    std::optional<Clock::time_point> connectedAt;
    std::optional<Clock::time_point> subscribedAt;
    bool settled = false;
    std::optional<Clock::time_point> limitAt;
    auto silenceCheckedAt = begun;
    auto leave = [&connectedAt]() {
        if (connectedAt) {
            // Say goodbye, so the broker logs a clean end; a few short
            // passes at most, the stop must not wait on a slow peer.
            mosquitto_disconnect(g_client);
            for (int i = 0; i < 3 && mosquitto_loop(g_client, 20, 1) == MOSQ_ERR_SUCCESS; ++i) {
            }
        }
    };
    for (;;) {
        if (Stopping(run) || ReloadPending()) {
            leave();
            return {Outcome::Stopped};
        }
        errno = 0;
        const int rc = mosquitto_loop(g_client, kLoopPollMs, 1);
        const int err = errno;
        if (rc == MOSQ_ERR_SUCCESS) {
            AckPromptly();
        }
        const auto now = Clock::now();
        if (!process_messages) {
            // The message limit asked for a disconnect: let it be sent.
            limitAt = limitAt.value_or(now);
            if (rc != MOSQ_ERR_SUCCESS || now - *limitAt > kDisconnectGrace) {
                return {Outcome::Limit};
            }
            continue;
        }
        if (!connectedAt && g_attempt.answered && g_attempt.result == 0) {
            connectedAt = now;
        }
        if (connectedAt && !subscribedAt && g_attempt.subscribed) {
            // Ready once the broker has answered the subscriptions: only now
            // do set commands go out (one sent before the broker took the
            // subscription to the replies would have its reply dropped and
            // wait out its time; until then a set is not sent, at once), and
            // the status and the lines say connected. The fixed requests go
            // out from the start: the retained and queued messages that the
            // subscriptions bring at once draw them.
            subscribedAt = now;
            SetSubscriptionsAnswered(true);
            sn::status::SetConnected();
            events.connected();
        }
        if (subscribedAt && !settled && now - *subscribedAt >= kSettledSession) {
            settled = true;
            events.settled();
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            if (connectedAt) {
                return {Outcome::Lost, rc, err, now - *connectedAt, settled};
            }
            return {Outcome::Failed, rc, err};
        }
        if (!connectedAt && now - begun > kConnectTimeout) {
            return {Outcome::Failed, MOSQ_ERR_ERRNO, ETIMEDOUT};
        }
        if (connectedAt && !subscribedAt && now - *connectedAt > kConnectTimeout) {
            // Accepted, but the subscriptions were never answered: no session to work with.
            leave();
            return {Outcome::Lost, MOSQ_ERR_ERRNO, ETIMEDOUT, now - *connectedAt, false};
        }
        if (connectedAt && now - silenceCheckedAt >= kSilenceCheckEvery) {
            silenceCheckedAt = now;
            if (BrokerSilentTooLong(g_mosq_cfg.keepalive)) {
                DropSilentConnection();
                return {Outcome::Lost, MOSQ_ERR_KEEPALIVE, 0, now - *connectedAt, settled};
            }
        }
        if (settled && probe != nullptr && probe->Accepted(*connectedAt, now)) {
            leave();
            return {Outcome::FailBack, 0, 0, now - *connectedAt, settled};
        }
    }
}

// Connects to one entry of the list: its name is looked up where a stop can
// leave the look-up behind (a name server that never answers would otherwise
// hold the thread inside the client library's own look-up for as long as the
// resolver cares to wait), then its addresses are tried in turn until one
// accepts, or a session on it ends. A look-up gets the time a connection
// gets. A failed entry has printed its lines and gives the reason for the
// attempt's line.
Outcome ConnectToEntry(std::uint64_t run, const mqttcfg::BrokerEntry &entry, const ConnectionEvents &events,
                       FailBackProbe *probe, bool &started, bool &clientUsed, std::string &reason) {
    using State = sn::lookup::NameLookup::State;
    std::vector<std::string> addresses;
    if (mqttcfg::LooksUpHost(g_mosq_cfg, entry.host.c_str())) {
        sn::lookup::NameLookup lookup(entry.host);
        const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        while (lookup.Wait(std::chrono::milliseconds(kLoopPollMs)) == State::Pending) {
            if (Stopping(run)) {
                return {Outcome::Stopped};
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                mqttcfg::ReportLookupTimeout(g_mosq_cfg, kConnectTimeout);
                sn::Log(sn::Level::Quiet, "MQTT Connect Fail(%d).\n", MOSQ_ERR_EAI);
                reason = mqttcfg::LookupTimeoutText(kConnectTimeout);
                return {Outcome::Failed, MOSQ_ERR_EAI};
            }
        }
        if (lookup.Current() == State::Failed) {
            mqttcfg::ReportConnectFailure(g_mosq_cfg, MOSQ_ERR_EAI, lookup.Error());
            sn::Log(sn::Level::Quiet, "MQTT Connect Fail(%d).\n", MOSQ_ERR_EAI);
            reason = mqttcfg::LookupFailureText(lookup.Error());
            return {Outcome::Failed, MOSQ_ERR_EAI, lookup.Error()};
        }
        if (sn::LogOn(sn::Level::Debug)) {
            std::string list;
            for (const std::string &address : lookup.Addresses()) {
                list += (list.empty() ? "" : ", ") + address;
            }
            sn::Log(sn::Level::Debug, "[%s][%s] %s is at %s\n", kModule, kThreadFunc, entry.host.c_str(),
                    list.c_str());
        }
        addresses = lookup.Addresses();
    }
    if (addresses.empty()) {
        addresses.emplace_back(); // the name itself
    }
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const bool last = i + 1 == addresses.size();
        // Connecting replaces the client's sockets: publishers must not use it meanwhile.
        ExposeClient(nullptr);
        SetSubscriptionsAnswered(false);
        if (clientUsed && !RenewClient()) {
            reason = "the client could not be set up again";
            return {Outcome::Failed, MOSQ_ERR_INVAL};
        }
        clientUsed = true;
        g_attempt = {};
        errno = 0;
        const int rc =
            mqttcfg::ConnectAsync(g_client, g_mosq_cfg, entry.host.c_str(), entry.port, addresses[i]);
        Outcome outcome{Outcome::Failed, rc, errno};
        if (rc == 0) {
            ExposeClient(g_client);
            if (!started) {
                sn::Log(sn::Level::Normal, "MQTT Client start.\n");
                started = true;
            }
            outcome = RunConnection(run, events, probe);
            ExposeClient(nullptr);
            // A command still waiting for its reply can no longer get one
            // over this connection, and its client is never connected again.
            if (!Stopping(run)) {
                EndSetsOfLostConnection();
            }
            if (outcome.kind != Outcome::Failed) {
                return outcome;
            }
            if (g_attempt.answered) {
                // Refused in the CONNACK: the connect callback printed why. The
                // broker itself answered, and would at its other addresses too.
                reason = mosquitto_connack_string(g_attempt.result);
                return outcome;
            }
        } else if (!last) {
            continue; // failed at once: the next address, as the client library itself would
        }
        if (!last) {
            sn::Log(sn::Level::Normal, "[%s][%s] %s at %s failed (%s); trying %s\n", kModule, kThreadFunc,
                    entry.text.c_str(), addresses[i].c_str(),
                    mqttcfg::FailureText(outcome.rc, outcome.err).c_str(), addresses[i + 1].c_str());
            continue;
        }
        mqttcfg::ReportConnectFailure(g_mosq_cfg, outcome.rc, outcome.err);
        sn::Log(sn::Level::Quiet, "MQTT Connect Fail(%d).\n", outcome.rc);
        reason = mqttcfg::FailureText(outcome.rc, outcome.err);
        return outcome;
    }
    return {Outcome::Failed}; // not reached: the last address returns
}

} // namespace

void RunSession(std::uint64_t run) {
    const std::vector<mqttcfg::BrokerEntry> entries = mqttcfg::BrokerList(g_mosq_cfg);
    const std::size_t count = entries.size();
    const bool listed = g_mosq_cfg.broker_count > 0;
    std::unique_ptr<FailBackProbe> probe;
    if (g_mosq_cfg.failback_after > 0 && count > 1) {
        probe =
            std::make_unique<FailBackProbe>(entries.front(), std::chrono::seconds(g_mosq_cfg.failback_after));
        sn::status::SetFailBackPeriod(probe->Period());
    }
    // The session on the first entry that a fail-back began, until it ends.
    bool afterFailBack = false;
    Backoff backoff;
    bool started = false;
    bool wasLost = false;
    bool clientUsed = false; // the client has served a connection: the next one gets a new client
    // The entry to try next, and how many entries are left to try before a
    // delay: the back-off applies to whole rounds of the list, a failed or lost
    // entry hands over to the next one at once.
    std::size_t entry = 0;
    std::size_t untried = count;
    std::optional<std::size_t> lastConnected;
    while (!Stopping(run) && !ReloadPending()) {
        const mqttcfg::BrokerEntry &target = entries[entry];
        sn::status::SetState(wasLost ? sn::status::State::Reconnecting : sn::status::State::Connecting);
        sn::status::ClearNextAttempt();
        if (listed) {
            sn::status::SetBrokerInUse(target.text, static_cast<int>(entry + 1));
        }
        auto connected = [&] {
            if (lastConnected ? *lastConnected != entry : entry != 0) {
                std::string was;
                if (lastConnected) {
                    was = ", was " + entries[*lastConnected].text;
                }
                sn::Log(sn::Level::Quiet, "[%s][%s] broker list: now on %s (entry %zu of %zu)%s\n", kModule,
                        kThreadFunc, target.text.c_str(), entry + 1, count, was.c_str());
            } else if (wasLost) {
                sn::Log(sn::Level::Quiet, "[%s][%s] connection to %s restored\n", kModule, kThreadFunc,
                        target.text.c_str());
            }
            wasLost = false;
            lastConnected = entry;
        };
        // A whole new round of the list only once this connection proved a session.
        auto settled = [&] { untried = count; };
        std::string reason;
        const Outcome outcome =
            ConnectToEntry(run, target, {connected, settled}, entry != 0 ? probe.get() : nullptr, started,
                           clientUsed, reason);
        if (outcome.kind == Outcome::Stopped || outcome.kind == Outcome::Limit) {
            break;
        }
        if (afterFailBack) {
            afterFailBack = false;
            // A fail-back that did not hold: the first entry takes a handshake
            // but keeps no session. Probing it as often again would flap.
            const bool held =
                outcome.kind == Outcome::Lost && outcome.settled && outcome.up >= kHealthySession;
            if (probe->FailBackEnded(held)) {
                sn::Log(sn::Level::Normal,
                        "[%s][%s] broker list: %s did not keep the session after the fail-back; next probe "
                        "after %lld s on another entry\n",
                        kModule, kThreadFunc, entries.front().text.c_str(),
                        static_cast<long long>(probe->Period().count()));
            }
        }
        if (outcome.kind == Outcome::FailBack) {
            sn::Log(sn::Level::Normal, "[%s][%s] broker list: %s accepts connections again; leaving %s\n",
                    kModule, kThreadFunc, entries.front().text.c_str(), target.text.c_str());
            wasLost = true;
            afterFailBack = true;
            entry = 0;
            untried = count;
            continue;
        }
        const std::size_t next = (entry + 1) % count;
        if (outcome.kind == Outcome::Lost) {
            if (outcome.up >= kHealthySession) {
                backoff.Reset();
            }
            reason = mqttcfg::FailureText(outcome.rc, outcome.err);
            sn::status::CountReconnect();
            sn::status::SetState(sn::status::State::Reconnecting);
            wasLost = true;
            if (outcome.settled) {
                untried = count - 1; // the lost entry is the new round's first
            } else {
                --untried; // ended before it became a session: a failed attempt of this round
            }
        } else {
            --untried;
        }
        sn::status::SetLastError(reason);
        const char *verb = outcome.kind == Outcome::Lost ? "lost" : "failed";
        entry = next;
        if (untried > 0) {
            sn::Log(sn::Level::Quiet, "[%s][%s] connection to %s %s (%s); trying %s (entry %zu of %zu)\n",
                    kModule, kThreadFunc, target.text.c_str(), verb, reason.c_str(),
                    entries[next].text.c_str(), next + 1, count);
            continue;
        }
        untried = count;
        const unsigned delay = backoff.Next();
        if (listed) {
            // The wait belongs to the next attempt: the status names its entry,
            // as the line below does, before it shows the wait itself.
            sn::status::SetBrokerInUse(entries[next].text, static_cast<int>(next + 1));
        }
        sn::status::SetNextAttempt(std::chrono::seconds(delay));
        std::string then;
        if (count > 1) {
            then = sn::Format(", with %s (entry %zu of %zu)", entries[next].text.c_str(), next + 1, count);
        }
        sn::Log(sn::Level::Quiet, "[%s][%s] connection to %s %s (%s); next attempt in %u s%s\n", kModule,
                kThreadFunc, target.text.c_str(), verb, reason.c_str(), delay, then.c_str());
        if (SleepUnlessStopped(run, delay)) {
            break;
        }
    }
    ExposeClient(nullptr);
    SetSubscriptionsAnswered(false);
    if (started) {
        sn::Log(sn::Level::Normal, "MQTT Client leave.\n");
    }
}

} // namespace mqtthal::session
