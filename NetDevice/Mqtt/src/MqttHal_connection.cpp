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

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "MqttHal_session.h"
#include "driver_status.h"
#include "log_control.h"
#include "name_lookup.h"
#include "text_util.h"

namespace mqtthal::session {

namespace {

// A session that stayed up this long was a working one: the next attempt
// after its loss starts again from the shortest delay.
constexpr std::chrono::seconds kHealthySession{60};
// An attempt whose TCP connect, TLS handshake or CONNACK has not completed by
// then is given up: a black-hole address would otherwise hold it for minutes.
constexpr std::chrono::seconds kConnectTimeout{10};
// The network loop's wait; it bounds how long a stop takes to be seen.
constexpr int kLoopPollMs = 100;
// After the message limit's disconnect, the loop is given this long to send it.
constexpr std::chrono::seconds kDisconnectGrace{2};
// How often a session's socket is asked how long the broker has been silent.
constexpr std::chrono::milliseconds kSilenceCheckEvery{250};

// How one connection ended.
struct Outcome {
    enum Kind { Stopped, Limit, Failed, Lost } kind;
    int rc = 0;
    int err = 0;
    std::chrono::steady_clock::duration up{};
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
// one: its socket is shut, the next loop pass reads the end and closes it.
void DropSilentConnection() {
    const int fd = mosquitto_socket(g_client);
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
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
// until a stop, the message limit, a failed attempt or the loss of the
// session. Driving the loop here, instead of inside the client library,
// keeps every wait short enough for a stop to be seen within 100 ms.
Outcome RunConnection(std::uint64_t run, bool &wasLost) {
    using Clock = std::chrono::steady_clock;
    const auto begun = Clock::now();
    std::optional<Clock::time_point> connectedAt;
    std::optional<Clock::time_point> limitAt;
    auto silenceCheckedAt = begun;
    for (;;) {
        if (Stopping(run) || ReloadPending()) {
            if (connectedAt) {
                // Say goodbye, so the broker logs a clean end; a few short
                // passes at most, the stop must not wait on a slow peer.
                mosquitto_disconnect(g_client);
                for (int i = 0; i < 3 && mosquitto_loop(g_client, 20, 1) == MOSQ_ERR_SUCCESS; ++i) {
                }
            }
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
            sn::status::SetConnected();
            if (wasLost) {
                sn::Log(sn::Level::Quiet, "[%s][%s] connection to %s restored\n", kModule, kThreadFunc,
                        BrokerText().c_str());
                wasLost = false;
            }
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            if (connectedAt) {
                return {Outcome::Lost, rc, err, now - *connectedAt};
            }
            return {Outcome::Failed, rc, err};
        }
        if (!connectedAt && now - begun > kConnectTimeout) {
            return {Outcome::Failed, MOSQ_ERR_ERRNO, ETIMEDOUT};
        }
        if (connectedAt && now - silenceCheckedAt >= kSilenceCheckEvery) {
            silenceCheckedAt = now;
            if (BrokerSilentTooLong(g_mosq_cfg.keepalive)) {
                DropSilentConnection();
                return {Outcome::Lost, MOSQ_ERR_KEEPALIVE, 0, now - *connectedAt};
            }
        }
    }
}

enum class AttemptStart { Started, Failed, Stopped };

// Starts one attempt without waiting on the network: the host's name is
// looked up where a stop can leave the look-up behind (a name server that
// never answers would otherwise hold the thread inside the client library's
// own look-up for as long as the resolver cares to wait), then the client
// connects by the answer. A look-up gets the time a connection gets. A failed
// start prints its lines and gives the reason for the attempt's line.
AttemptStart StartAttempt(std::uint64_t run, std::string &reason) {
    using State = sn::lookup::NameLookup::State;
    std::vector<std::string> addresses;
    if (mqttcfg::LooksUpHost(g_mosq_cfg)) {
        sn::lookup::NameLookup lookup(g_mosq_cfg.host);
        const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        while (lookup.Wait(std::chrono::milliseconds(kLoopPollMs)) == State::Pending) {
            if (Stopping(run)) {
                return AttemptStart::Stopped;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                mqttcfg::ReportLookupTimeout(g_mosq_cfg, kConnectTimeout);
                sn::Log(sn::Level::Quiet, "MQTT Connect Fail(%d).\n", MOSQ_ERR_EAI);
                reason = mqttcfg::LookupTimeoutText(kConnectTimeout);
                return AttemptStart::Failed;
            }
        }
        if (lookup.Current() == State::Failed) {
            mqttcfg::ReportConnectFailure(g_mosq_cfg, MOSQ_ERR_EAI, lookup.Error());
            sn::Log(sn::Level::Quiet, "MQTT Connect Fail(%d).\n", MOSQ_ERR_EAI);
            reason = mqttcfg::FailureText(MOSQ_ERR_EAI, lookup.Error());
            return AttemptStart::Failed;
        }
        addresses = lookup.Addresses();
        if (sn::LogOn(sn::Level::Debug)) {
            std::string list;
            for (const std::string &address : addresses) {
                list += (list.empty() ? "" : ", ") + address;
            }
            sn::Log(sn::Level::Debug, "[%s][%s] %s is at %s\n", kModule, kThreadFunc, g_mosq_cfg.host,
                    list.c_str());
        }
    }
    errno = 0;
    const int rc = mqttcfg::ConnectAsync(g_client, g_mosq_cfg, addresses);
    const int err = errno;
    if (rc != 0) {
        mqttcfg::ReportConnectFailure(g_mosq_cfg, rc, err);
        sn::Log(sn::Level::Quiet, "MQTT Connect Fail(%d).\n", rc);
        reason = mqttcfg::FailureText(rc, err);
        return AttemptStart::Failed;
    }
    return AttemptStart::Started;
}

} // namespace

void RunSession(std::uint64_t run) {
    Backoff backoff;
    bool started = false;
    bool wasLost = false;
    const std::string broker = BrokerText();
    while (!Stopping(run) && !ReloadPending()) {
        // Connecting replaces the client's sockets: publishers must not use it meanwhile.
        ExposeClient(nullptr);
        g_attempt = {};
        sn::status::SetState(wasLost ? sn::status::State::Reconnecting : sn::status::State::Connecting);
        sn::status::ClearNextAttempt();
        std::string reason;
        const AttemptStart start = StartAttempt(run, reason);
        if (start == AttemptStart::Stopped) {
            break;
        }
        if (start == AttemptStart::Started) {
            ExposeClient(g_client);
            if (!started) {
                sn::Log(sn::Level::Normal, "MQTT Client start.\n");
                started = true;
            }
            const Outcome outcome = RunConnection(run, wasLost);
            if (outcome.kind == Outcome::Stopped || outcome.kind == Outcome::Limit) {
                break;
            }
            if (outcome.kind == Outcome::Lost) {
                if (outcome.up >= kHealthySession) {
                    backoff.Reset();
                }
                ExposeClient(nullptr);
                const unsigned delay = backoff.Next();
                const std::string lost = mqttcfg::FailureText(outcome.rc, outcome.err);
                sn::status::CountReconnect();
                sn::status::SetLastError(lost);
                sn::status::SetState(sn::status::State::Reconnecting);
                sn::status::SetNextAttempt(std::chrono::seconds(delay));
                sn::Log(sn::Level::Quiet, "[%s][%s] connection to %s lost (%s); next attempt in %u s\n",
                        kModule, kThreadFunc, broker.c_str(), lost.c_str(), delay);
                wasLost = true;
                if (SleepUnlessStopped(run, delay)) {
                    break;
                }
                continue;
            }
            if (g_attempt.answered) {
                // Refused in the CONNACK: the connect callback printed why.
                reason = mosquitto_connack_string(g_attempt.result);
            } else {
                mqttcfg::ReportConnectFailure(g_mosq_cfg, outcome.rc, outcome.err);
                sn::Log(sn::Level::Quiet, "MQTT Connect Fail(%d).\n", outcome.rc);
                reason = mqttcfg::FailureText(outcome.rc, outcome.err);
            }
        }
        ExposeClient(nullptr);
        const unsigned delay = backoff.Next();
        sn::status::SetLastError(reason);
        sn::status::SetNextAttempt(std::chrono::seconds(delay));
        sn::Log(sn::Level::Quiet, "[%s][%s] connection to %s failed (%s); next attempt in %u s\n", kModule,
                kThreadFunc, broker.c_str(), reason.c_str(), delay);
        if (SleepUnlessStopped(run, delay)) {
            break;
        }
    }
    ExposeClient(nullptr);
    if (started) {
        sn::Log(sn::Level::Normal, "MQTT Client leave.\n");
    }
}

} // namespace mqtthal::session
