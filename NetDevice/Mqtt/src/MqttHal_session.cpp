/*
 * Driver start and stop, and the MQTT session.
 *
 * One session thread owns the MQTT client: it waits for the host's callback,
 * sets the client up (reading a refused configuration again until it loads),
 * connects without blocking and runs the network loop itself, reconnecting
 * with growing delays, so every client callback runs on it and every wait
 * ends within 100 ms of a stop. Host threads start and stop the driver
 * through the driver context; publishers on any thread reach the client only
 * through WithClient, which keeps the client alive while they use it.
 */
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "MqttHal_driver.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"
#include "device_policy.h"
#include "driver_status.h"
#include "log_control.h"
#include "name_lookup.h"
#include "text_util.h"

extern "C" {
struct mosq_config g_mosq_cfg = {};
char g_GWInfMAC[18] = {};
bool g_doUpdateInterface = false;
bool process_messages = true;
int msg_count = 0;
}

namespace {

using mqtthal::kModule;
constexpr const char *kThreadFunc = "MqttHal_Thread";
constexpr unsigned kFirstBackoffSeconds = 1;
constexpr unsigned kMaxBackoffSeconds = 30;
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

// The run of the session thread that executes MqttHal_Thread.
thread_local std::uint64_t t_sessionRun = 0;

// The client library's set-up, once per load. Its set-up seeds the C
// library's rand() from the clock; the generator belongs to the host, so it
// runs on a private state and the host's state is put back unchanged.
class ClientLibrary {
public:
    ClientLibrary() {
        char scratch[128] = {};
        char *hostState = initstate(1, scratch, sizeof scratch);
        initialised_ = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
        if (hostState != nullptr) {
            setstate(hostState);
        }
        initialisedBy_ = getpid();
    }
    ClientLibrary(const ClientLibrary &) = delete;
    ClientLibrary &operator=(const ClientLibrary &) = delete;
    // Not a destructor: the unload releases it after the driver's threads have ended.
    void Release() {
        if (initialised_ && initialisedBy_ == getpid()) {
            mosquitto_lib_cleanup();
        }
        initialised_ = false;
    }

private:
    bool initialised_ = false;
    pid_t initialisedBy_ = 0;
};
ClientLibrary g_clientLibrary;
// The client while it exists, on the session thread; g_mosq shows it to other
// threads only while a connection is under way or up.
struct mosquitto *g_client = nullptr;

// What the connect callback saw of the current attempt; session thread only
// (the callbacks run inside its network loop).
struct Attempt {
    bool answered = false; // a CONNACK arrived
    int result = -1;       // its result code
};
Attempt g_attempt;

// 1 s, doubling up to 30 s.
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

mqtthal::DriverContext &Ctx() {
    return mqtthal::DriverContext::Get();
}

// Shows the client to publishers on other threads, or hides it (nullptr).
void ExposeClient(struct mosquitto *mosq) {
    Ctx().ShowClient(mosq);
}

// The session thread's stop signal.
bool Stopping(std::uint64_t run) {
    return Ctx().Session().Stopping(run);
}

bool SleepUnlessStopped(std::uint64_t run, unsigned seconds) {
    return Ctx().Session().WaitForStop(run, std::chrono::seconds(seconds));
}

// Polls once a second for the host's callback; false when a stop came first.
bool WaitForCallback(std::uint64_t run) {
    sn::status::SetState(sn::status::State::WaitingForCallback);
    while (UpdateCbf_IsSet() != 0) {
        if (SleepUnlessStopped(run, 1)) {
            return false;
        }
    }
    return !Stopping(run);
}

std::string BrokerText() {
    return sn::Format("%s:%d", g_mosq_cfg.host != nullptr ? g_mosq_cfg.host : "localhost", g_mosq_cfg.port);
}

// Sets the client up from the configuration file. A file that is missing or
// refused is read again with growing delays, so that a deployer who fixes it
// gets a running driver without restarting the host; its messages are
// printed again only when they change. False when a stop came first.
bool SetUp(std::uint64_t run) {
    Backoff backoff;
    std::optional<std::string> lastError;
    for (;;) {
        int rc = 0;
        std::string error;
        {
            mqttcfg::MessageCapture capture;
            rc = MqttHal_Init();
            error = capture.Text(stderr);
            if (rc == 0 || lastError != error) {
                capture.Print();
            }
        }
        if (rc == 0) {
            if (lastError) {
                sn::Log(sn::Level::Quiet, "[%s][%s] configuration loaded\n", kModule, kThreadFunc);
            }
            sn::status::SetBroker(BrokerText());
            sn::status::SetState(sn::status::State::Connecting);
            return true;
        }
        MqttHal_Uninit();
        const unsigned delay = backoff.Next();
        sn::status::SetConfigError(error.empty() ? "configuration not usable" : error);
        sn::status::SetNextAttempt(std::chrono::seconds(delay));
        if (lastError != error) {
            sn::Log(sn::Level::Quiet,
                    "[%s][%s] configuration not usable; reading it again in %u s, then every %u s at most "
                    "until it loads\n",
                    kModule, kThreadFunc, delay, kMaxBackoffSeconds);
            lastError = error;
        }
        if (SleepUnlessStopped(run, delay)) {
            return false;
        }
    }
}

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
        if (Stopping(run)) {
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

// Connects and keeps connecting until a stop or the message limit ends the
// session. Every attempt, the first one included, follows the same delays.
void RunSession(std::uint64_t run) {
    Backoff backoff;
    bool started = false;
    bool wasLost = false;
    const std::string broker = BrokerText();
    while (!Stopping(run)) {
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
                sn::status::CountReconnect();
                sn::status::SetState(sn::status::State::Reconnecting);
                sn::status::SetNextAttempt(std::chrono::seconds(delay));
                sn::Log(sn::Level::Quiet, "[%s][%s] connection to %s lost (%s); next attempt in %u s\n",
                        kModule, kThreadFunc, broker.c_str(),
                        mqttcfg::FailureText(outcome.rc, outcome.err).c_str(), delay);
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

mosq_config *ConfigOf(void *obj) {
    return obj != nullptr ? static_cast<mosq_config *>(obj) : &g_mosq_cfg;
}

} // namespace

namespace mqtthal {

int WithClient(const std::function<int(struct mosquitto *)> &fn) {
    return Ctx().WithClient(MOSQ_ERR_NO_CONN, fn);
}

void ReleaseSessionConfig() {
    mqtt_client_config_cleanup(&g_mosq_cfg);
    g_mosq_cfg = {};
}

void ReleaseClientLibrary() {
    g_clientLibrary.Release();
}

bool SessionRunning() {
    return Ctx().SessionRunning();
}

void SessionThreadBody(std::uint64_t run) {
    t_sessionRun = run;
    MqttHal_Thread(nullptr);
}

} // namespace mqtthal

extern "C" {

int vozUzozOra_Init(void) {
    try {
        if (Ctx().OnDriverThread()) {
            sn::Log(sn::Level::Normal,
                    "[%s][%s] called on a driver thread (inside the host callback): refused\n", kModule,
                    "vozUzozOra_Init");
            return -1;
        }
        MqttHal_Proc();
        if (!Ctx().StartMonitor()) {
            sn::Log(sn::Level::Normal, "[%s][%s] start ThreadCheckNodeList failed!\r\n", kModule,
                    "vozUzozOra_Init");
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

int vozUzozOra_Uninit(void) {
    try {
        if (Ctx().OnDriverThread()) {
            sn::Log(
                sn::Level::Normal,
                "[%s][%s] called on a driver thread (inside the host callback): the driver keeps running\n",
                kModule, "vozUzozOra_Uninit");
            return 0;
        }
        Ctx().Stop();
    } catch (...) {
    }
    return 0;
}

void MqttHal_Proc(void) {
    try {
        char mac[sizeof g_GWInfMAC] = {};
        MqttHal_GetNetworkIntfaceMAC("eth0", mac);
        // The session stores it into g_GWInfMAC when it enters the gateway's
        // node: that takes the registry lock, which a host callback still
        // running on a thread of the last session may hold for long.
        Ctx().SetGatewayMac(mac);
        sn::Log(sn::Level::Normal, "GW Intf Mac : %s\n", mac);
        Ctx().StartSession();
    } catch (...) {
    }
}

void *MqttHal_Thread(void * /*arg*/) {
    const std::uint64_t run = t_sessionRun;
    try {
        if (WaitForCallback(run)) {
            sn::Log(sn::Level::Normal, "Callback function registered.\n");
            if (SetUp(run)) {
                RunSession(run);
            }
        }
    } catch (...) {
    }
    MqttHal_Uninit();
    sn::status::SetState(sn::status::State::Stopped);
    return nullptr;
}

int MqttHal_Init(void) {
    process_messages = true;
    msg_count = 0;
    {
        sn::RegistryLock lock;
        mqtthal::RegistryClear();
    }
    // Left over from an earlier attempt or session; a no-op after a stop.
    mqtthal::ReleaseSessionConfig();
    if (mqtt_client_config_load(&g_mosq_cfg, CLIENT_SUB, 1, nullptr) != 0) {
        mqtthal::ReleaseSessionConfig();
        return 1;
    }
    // The loaded file's choice wins over the environment's.
    mqttcfg::ApplyLogSettings(g_mosq_cfg);
    mqttcfg::ApplyDevicePolicy(g_mosq_cfg);
    mqtthal::DriverContext::Get().queue.SetLimits(sn::policy::Current());
    if (mqtt_client_id_generate(&g_mosq_cfg, "vavedivire") != 0) {
        return 1;
    }
    struct mosquitto *mosq = mosquitto_new(g_mosq_cfg.id, g_mosq_cfg.clean_session, &g_mosq_cfg);
    if (mosq == nullptr) {
        const int err = errno;
        if (!g_mosq_cfg.quiet) {
            if (err == ENOMEM) {
                sn::LogError(sn::Level::Quiet, "Error: Out of memory.\n");
            } else if (err == EINVAL) {
                sn::LogError(sn::Level::Quiet, "Error: Invalid id and/or clean_session.\n");
            }
        }
        return 1;
    }
    if (mqtt_client_opts_set(mosq, &g_mosq_cfg) != 0) {
        mosquitto_destroy(mosq);
        return 1;
    }
    // The network loop runs on this thread while other threads publish: they
    // only queue their packets and the loop writes them.
    mosquitto_threaded_set(mosq, true);
    mosquitto_connect_callback_set(mosq, MqttHal_Connect_Callback);
    // Commands and acknowledgements are small: Nagle's algorithm would hold
    // them back until the broker acknowledges what went before.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(mosq, MqttHal_Message_Callback);
    mosquitto_disconnect_callback_set(mosq, MqttHal_Disconnect_Callback);
    mosquitto_publish_callback_set(mosq, MqttHal_Publish_Callback);
    g_client = mosq;
    {
        sn::RegistryLock lock;
        std::memset(g_GWInfMAC, 0, sizeof g_GWInfMAC);
        sn::CopyText(g_GWInfMAC, Ctx().GatewayMac());
        senhub_info_t *node = mqtthal::NewRecord();
        if (node == nullptr) {
            sn::Log(sn::Level::Normal, "[%s][%s] no memory for the gateway's node\n", kModule,
                    "MqttHal_Init");
        } else {
            sn::CopyText(node->macAddress, sn::Format("0000%s", g_GWInfMAC));
            node->jsonNode = nullptr;
            node->last_hb_time = 0;
            mqtthal::RegistryAdd(node);
        }
    }
    return 0;
}

int MqttHal_Uninit(void) {
    // Once hidden, no publisher uses the client any more and none can reach it.
    ExposeClient(nullptr);
    if (g_client != nullptr) {
        mosquitto_destroy(g_client);
        g_client = nullptr;
    }
    return 0;
}

void MqttHal_Connect_Callback(struct mosquitto *mosq, void *obj, int result) {
    try {
        const mosq_config *cfg = ConfigOf(obj);
        g_attempt = {true, result};
        if (result == 0) {
            // Called after every CONNACK, so a reconnection renews the subscriptions.
            for (int i = 0; i < cfg->topic_count; ++i) {
                mosquitto_subscribe(mosq, nullptr, cfg->topics[i], cfg->qos);
            }
        } else if (!cfg->quiet) {
            sn::LogError(sn::Level::Normal, "%s\n", mosquitto_connack_string(result));
        }
    } catch (...) {
    }
}

void MqttHal_Message_Callback(struct mosquitto *mosq, void *obj, const struct mosquitto_message *message) {
    try {
        const mosq_config *cfg = ConfigOf(obj);
        if (message == nullptr || !process_messages) {
            return;
        }
        // Messages the configuration ignores leave no other trace: say so when debugging.
        if (message->retain && cfg->no_retain) {
            sn::Log(sn::Level::Debug, "[%s][%s] retained message on %s ignored (-R)\n", kModule,
                    "MqttHal_Message_Callback", message->topic);
            return;
        }
        if (cfg->filter_outs != nullptr && cfg->filter_out_count > 0) {
            for (int i = 0; i < cfg->filter_out_count; ++i) {
                bool match = false;
                mosquitto_topic_matches_sub(cfg->filter_outs[i], message->topic, &match);
                if (match) {
                    sn::Log(sn::Level::Debug, "[%s][%s] message on %s ignored (-T %s)\n", kModule,
                            "MqttHal_Message_Callback", message->topic, cfg->filter_outs[i]);
                    return;
                }
            }
        }
        if (message->payloadlen != 0) {
            // A reply wakes its waiting command at once; everything else waits
            // its turn on the processing thread. With a message limit (-C, for
            // tests) every message is processed before the limit's disconnect.
            // A stopped queue whose processing thread is still ending drops the
            // message with the session: that thread may be inside the host's
            // callback with the registry lock, and the stop must not wait on it.
            // Without any processing thread (the callback called directly) the
            // message is processed here.
            mqtthal::DriverContext &ctx = mqtthal::DriverContext::Get();
            if (cfg->msg_count > 0 || mqtthal::IsCommandReply(*message) ||
                (!ctx.queue.Push(*message) && !ctx.ProcessorAlive())) {
                MqttHal_Message_Process(message);
            }
        }
        if (cfg->msg_count > 0) {
            ++msg_count;
            if (msg_count == cfg->msg_count) {
                process_messages = false;
                mosquitto_disconnect(mosq);
            }
        }
    } catch (...) {
    }
}

void MqttHal_Disconnect_Callback(struct mosquitto * /*mosq*/, void * /*obj*/, int /*rc*/) {}

void MqttHal_Publish_Callback(struct mosquitto * /*mosq*/, void * /*obj*/, int /*mid*/) {}

void MqttHal_UpdateIntf(int bUpdate) {
    sn::RegistryLock lock;
    g_doUpdateInterface = bUpdate != 0;
}

} // extern "C"
