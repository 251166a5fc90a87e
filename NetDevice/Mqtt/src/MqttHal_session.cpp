/*
 * Driver start and stop, and the MQTT session's set-up.
 *
 * One session thread owns the MQTT client: it waits for the host's callback,
 * sets the client up (reading a refused configuration again until it loads,
 * and entering the gateway's own node in the registry), then runs the
 * connection loop (MqttHal_connection.cpp), in which every client callback
 * (MqttHal_callbacks.cpp) runs. Host threads start and stop the driver
 * through the driver context; publishers on any thread reach the client only
 * through WithClient, which keeps the client alive while they use it.
 */
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "MqttHal_driver.h"
#include "MqttHal_session.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"
#include "broker_list.h"
#include "config_reload.h"
#include "device_policy.h"
#include "driver_environment.h"
#include "driver_status.h"
#include "log_control.h"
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
using namespace mqtthal::session;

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
mqtthal::DriverContext &Ctx() {
    return mqtthal::DriverContext::Get();
}

// Polls once a second for the host's callback; false when a stop came first.
bool WaitForCallback(std::uint64_t run) {
    sn::status::SetState(sn::status::State::WaitingForCallback);
    while (UpdateCbf_IsSet() != 0) {
        if (Ctx().Session().WaitForStop(run, std::chrono::seconds(1))) {
            return false;
        }
    }
    return !Stopping(run);
}

// Waits up to `seconds` for a fix of a refused configuration: true when a
// stop came, false when the time is over, the watched file changed or a host
// asked for a reload.
bool WaitForFix(std::uint64_t run, unsigned seconds, mqtthal::reload::ConfigWatch &watch) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return Stopping(run);
        }
        if (Ctx().Session().WaitForStop(run, std::min<std::chrono::steady_clock::duration>(
                                                 deadline - now, std::chrono::milliseconds(100)))) {
            return true;
        }
        if (watch.Changed() || Ctx().reload.Take()) {
            return false;
        }
    }
}

// Sets the client up from the configuration file. A file that is missing or
// refused is read again with growing delays, and at once when its folder's
// watch sees it written or replaced, so that a deployer who fixes it gets a
// running driver without restarting the host; its messages are printed again
// only when they change. A reload keeps the registry of hubs. False when a
// stop came first.
bool SetUp(std::uint64_t run, bool keepRegistry) {
    Backoff backoff;
    std::optional<std::string> lastError;
    // Made at the first refusal, closed when the file loads or the session stops.
    std::optional<mqtthal::reload::ConfigWatch> watch;
    for (;;) {
        // This load takes up every reload asked for so far.
        (void)Ctx().reload.Take();
        int rc = 0;
        std::string error;
        {
            mqttcfg::MessageCapture capture;
            try {
                rc = mqtthal::session::CreateClient(keepRegistry);
            } catch (...) {
                rc = 1;
            }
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
            if (g_mosq_cfg.broker_count > 0) {
                std::vector<std::string> list;
                for (const mqttcfg::BrokerEntry &entry : mqttcfg::BrokerList(g_mosq_cfg)) {
                    list.push_back(entry.text);
                }
                sn::status::SetBrokerList(list);
            }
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
        if (!watch) {
            watch.emplace(mqttcfg::ConfigFilePath(CLIENT_SUB));
        }
        if (WaitForFix(run, delay, *watch)) {
            return false;
        }
    }
}

// A host asked for a reload (vozUzozOra_Reload): the session ended its
// connection; the client goes and one of the new file is made.
bool Reconfigure(std::uint64_t run) {
    MqttHal_Uninit();
    sn::Log(sn::Level::Normal, "[%s][%s] configuration file changed; connecting again with it\n", kModule,
            kThreadFunc);
    return SetUp(run, true);
}

} // namespace

namespace mqtthal::session {

struct mosquitto *g_client = nullptr;
Attempt g_attempt;

void ExposeClient(struct mosquitto *mosq) {
    Ctx().ShowClient(mosq);
}

bool Stopping(std::uint64_t run) {
    return Ctx().Session().Stopping(run);
}

bool SleepUnlessStopped(std::uint64_t run, unsigned seconds) {
    // In short steps: a host's reload ends the wait too (the caller's loop sees it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || ReloadPending()) {
            return Stopping(run);
        }
        if (Ctx().Session().WaitForStop(run, std::min<std::chrono::steady_clock::duration>(
                                                 deadline - now, std::chrono::milliseconds(100)))) {
            return true;
        }
    }
}

bool ReloadPending() {
    return Ctx().reload.Pending();
}

std::string BrokerText() {
    return mqttcfg::BrokerList(g_mosq_cfg).front().text;
}

namespace {

// The configuration file, applied to the modules that take their settings
// from it; false when it is refused (its messages are printed).
bool LoadConfiguration() {
    // Left over from an earlier attempt or session; a no-op after a stop.
    mqtthal::ReleaseSessionConfig();
    mqttcfg::LoadReport report;
    const std::string path = mqttcfg::ConfigFilePath(CLIENT_SUB);
    // What a reload compares with; read first, so that a file replaced
    // meanwhile reads as changed and is loaded again.
    std::optional<std::string> lines = mqtthal::reload::SettingLines(path);
    Ctx().reload.SetRunning(std::nullopt);
    if (mqttcfg::LoadConfig(g_mosq_cfg, CLIENT_SUB, path, 1, nullptr, report) != 0) {
        // After the loader's own lines: which file, and what is wrong with it.
        mqttcfg::ExplainRefusedLoad(g_mosq_cfg, report);
        mqtthal::ReleaseSessionConfig();
        return false;
    }
    // The loaded file's choice wins over the environment's.
    mqttcfg::ApplyLogSettings(g_mosq_cfg);
    mqttcfg::ApplyDevicePolicy(g_mosq_cfg);
    Ctx().queue.SetLimits(sn::policy::Current());
    if (mqtt_client_id_generate(&g_mosq_cfg, "vavedivire") != 0) {
        return false;
    }
    Ctx().reload.SetRunning(std::move(lines));
    return true;
}

// A client of the loaded configuration with the session's callbacks, or nullptr.
struct mosquitto *NewClient() {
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
        return nullptr;
    }
    mqttcfg::OptionStep refused = mqttcfg::OptionStep::None;
    if (mqttcfg::SetOptions(mosq, g_mosq_cfg, refused) != 0) {
        mqttcfg::ExplainRefusedOptions(g_mosq_cfg, refused);
        mosquitto_destroy(mosq);
        return nullptr;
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
    mosquitto_subscribe_callback_set(mosq, mqtthal::session::OnSubscribe);
    mqtthal::ResetGrantedQos();
    return mosq;
}

// The gateway's own node, first in the registry, named by the MAC the start read.
void EnterGatewayNode() {
    sn::RegistryLock lock;
    std::memset(g_GWInfMAC, 0, sizeof g_GWInfMAC);
    sn::CopyText(g_GWInfMAC, Ctx().GatewayMac());
    senhub_info_t *node = mqtthal::NewRecord();
    if (node == nullptr) {
        sn::Log(sn::Level::Normal, "[%s][%s] no memory for the gateway's node\n", kModule, "MqttHal_Init");
        return;
    }
    sn::CopyText(node->macAddress, sn::Format("0000%s", g_GWInfMAC));
    node->jsonNode = nullptr;
    node->last_hb_time = 0;
    mqtthal::RegistryAdd(node);
}

} // namespace

// The client library keeps every QoS 1 or 2 publish of a connection that
// the broker has not acknowledged, and sends it again after the next CONNACK
// of the same client, whichever broker that is. Among them are set commands
// whose wait has ended and whose host was told that they failed: sent again,
// a device would carry out a command the host may have given once more since.
// A new client for each connection forgets them. What the broker keeps of a
// persistent session (-c) is the broker's, under the client ID, and stays;
// the one thing such a session loses with the old client is a QoS 2 message
// from a device whose release (PUBREL) the broker sends again after the
// reconnection: the client library hands a QoS 2 message over only at its
// release, and the new client never received the message itself.
namespace {
std::atomic<bool> g_subscriptionsAnswered{false};
} // namespace

void SetSubscriptionsAnswered(bool answered) {
    g_subscriptionsAnswered.store(answered, std::memory_order_release);
}

bool RenewClient() {
    ExposeClient(nullptr);
    struct mosquitto *fresh = NewClient();
    if (fresh == nullptr) {
        return false;
    }
    if (g_client != nullptr) {
        mosquitto_destroy(g_client);
    }
    g_client = fresh;
    return true;
}

// Loads the configuration and creates the client from it, and enters the
// gateway's own node in the emptied registry (a reload keeps the registry as
// it is). 0, or 1 when the configuration is refused or no client can be had.
int CreateClient(bool keepRegistry) {
    process_messages = true;
    msg_count = 0;
    if (!keepRegistry) {
        sn::RegistryLock lock;
        mqtthal::RegistryClear();
        Ctx().rejoinRequests.Clear();
    }
    if (!LoadConfiguration()) {
        return 1;
    }
    g_client = NewClient();
    if (g_client == nullptr) {
        return 1;
    }
    if (!keepRegistry) {
        EnterGatewayNode();
    }
    return 0;
}

} // namespace mqtthal::session

namespace mqtthal {

int WithClient(const std::function<int(struct mosquitto *)> &fn) {
    return Ctx().WithClient(MOSQ_ERR_NO_CONN, fn);
}

bool SubscriptionsAnswered() {
    return mqtthal::session::g_subscriptionsAnswered.load(std::memory_order_acquire);
}

void ReleaseSessionConfig() {
    mqtt_client_config_cleanup(&g_mosq_cfg);
    g_mosq_cfg = {};
}

void SessionForgetParent() {
    // The parent's client still holds the parent's connection (the driver
    // context closed the child's copy of its socket): leaked, never
    // destroyed, since a destroy might write on that connection.
    mqtthal::session::g_client = nullptr;
    mqtthal::session::g_attempt = {};
    // Leaked too: the parent's session thread may have been loading it.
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
        MqttHal_GetNetworkIntfaceMAC(sn::env::GatewayInterface().c_str(), mac);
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
            if (SetUp(run, false)) {
                // The session ends for a host's reload too: then it goes on with the new file.
                RunSession(run);
                while (!Stopping(run) && Ctx().reload.Take() && Reconfigure(run)) {
                    RunSession(run);
                }
            }
        }
    } catch (...) {
    }
    MqttHal_Uninit();
    sn::status::SetState(sn::status::State::Stopped);
    return nullptr;
}

int MqttHal_Init(void) {
    try {
        return mqtthal::session::CreateClient();
    } catch (...) {
        return 1;
    }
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

void MqttHal_UpdateIntf(int bUpdate) {
    sn::RegistryLock lock;
    g_doUpdateInterface = bUpdate != 0;
}

} // extern "C"
