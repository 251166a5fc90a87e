/*
 * Driver start and stop, and the MQTT session.
 *
 * One session thread owns the MQTT client: it waits for the host's callback,
 * sets the client up, connects (retrying while the broker is away) and runs
 * the network loop, so every client callback runs on it. Host threads start
 * and stop the driver; publishers on any thread reach the client only through
 * WithClient, which keeps the client alive while they use it.
 */
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"
#include "text_util.h"

extern "C" {
struct mosquitto *g_mosq = nullptr;
struct mosq_config g_mosq_cfg = {};
char g_GWInfMAC[18] = {};
handler_context_t g_CheckNodeListContex = {};
bool g_doUpdateInterface = false;
bool process_messages = true;
int msg_count = 0;
pthread_t g_tid = 0;
}

namespace {

constexpr const char *kModule = "MqttHal";
constexpr unsigned kFirstBackoffSeconds = 1;
constexpr unsigned kMaxBackoffSeconds = 30;
// A loop that ran this long was a working session: the next reconnection
// starts again from the shortest delay.
constexpr std::chrono::seconds kHealthySession{60};
constexpr std::chrono::milliseconds kDisconnectRepeat{100};

// Serialises vozUzozOra_Init and vozUzozOra_Uninit. Recursive because
// MqttHal_Proc, which Init calls, takes it as well.
std::recursive_mutex g_lifecycleMutex;

// Guards g_mosq: shared while a publisher or a disconnect uses the client,
// exclusive while the session thread shows or hides it.
std::shared_mutex g_clientMutex;

// Stop request and end of the session thread.
std::mutex g_stopMutex;
std::condition_variable g_stopCv;
bool g_stopRequested = false; // under g_stopMutex
bool g_sessionEnded = false;  // under g_stopMutex

std::thread g_sessionThread;                      // under g_lifecycleMutex
std::atomic<std::thread::id> g_sessionThreadId{}; // read without the lifecycle lock
bool g_libInitialised = false;                    // session thread only
// The client while it exists, on the session thread; g_mosq shows it to other
// threads only while it is connected or running its network loop.
struct mosquitto *g_client = nullptr;

// Shows the client to publishers on other threads, or hides it (nullptr).
// Nothing calls into the client library under the exclusive hold: inside its
// callbacks the library's own locks are taken before this one.
void ExposeClient(struct mosquitto *mosq) {
    std::unique_lock lock(g_clientMutex);
    g_mosq = mosq;
}

bool StopRequested() {
    std::lock_guard lock(g_stopMutex);
    return g_stopRequested;
}

// Sleeps for the given time unless a stop comes first; true when stopping.
bool WaitForStop(std::chrono::seconds delay) {
    std::unique_lock lock(g_stopMutex);
    return g_stopCv.wait_for(lock, delay, [] { return g_stopRequested; });
}

// Polls once a second for the host's callback; false when a stop came first.
bool WaitForCallback() {
    std::unique_lock lock(g_stopMutex);
    while (UpdateCbf_IsSet() != 0) {
        if (g_stopCv.wait_for(lock, std::chrono::seconds(1), [] { return g_stopRequested; })) {
            return false;
        }
    }
    return !g_stopRequested;
}

// A host that starts or stops the driver from inside its own callback runs on
// a driver thread; stopping there would join the thread from itself.
bool OnDriverThread() {
    return std::this_thread::get_id() == g_sessionThreadId.load() || sn::InHostCallback();
}

void ReleaseConfig() {
    mqtt_client_config_cleanup(&g_mosq_cfg);
    g_mosq_cfg = {};
}

// Connects and runs the network loop until a stop or the message limit ends
// the session. A first connection that fails is retried with a growing delay:
// a gateway whose broker starts late must not stay deaf. If the library's loop
// gives up on its own (a fatal error it does not recover from), the session
// connects anew through the same delays instead of going deaf.
void RunSession() {
    unsigned backoff = kFirstBackoffSeconds;
    const auto nextBackoff = [&backoff] { backoff = std::min(backoff * 2, kMaxBackoffSeconds); };
    for (;;) {
        if (StopRequested()) {
            return;
        }
        // Connecting replaces the client's sockets: publishers must not use it meanwhile.
        ExposeClient(nullptr);
        const int rc = mqtt_client_connect(g_client, &g_mosq_cfg);
        if (rc != 0) {
            printf("MQTT Connect Fail(%d).\n", rc);
            if (WaitForStop(std::chrono::seconds(backoff))) {
                return;
            }
            nextBackoff();
            continue;
        }
        ExposeClient(g_client);
        printf("MQTT Client start.\n");
        const auto started = std::chrono::steady_clock::now();
        const int loopRc = mosquitto_loop_forever(g_client, -1, 1);
        printf("MQTT Client leave.\n");
        if (StopRequested() || !process_messages) {
            return;
        }
        if (std::chrono::steady_clock::now() - started >= kHealthySession) {
            backoff = kFirstBackoffSeconds;
        }
        printf("[%s][%s] network loop ended (%s), connecting again in %u s\n", kModule, "MqttHal_Thread",
               mosquitto_strerror(loopRc), backoff);
        if (WaitForStop(std::chrono::seconds(backoff))) {
            return;
        }
        nextBackoff();
    }
}

void StartSessionThread() {
    if (g_sessionThread.joinable()) {
        {
            std::lock_guard lock(g_stopMutex);
            if (!g_sessionEnded) {
                return; // one runs: never a second session
            }
        }
        // The last session ended by itself (failed set-up, message limit): start afresh.
        g_sessionThread.join();
        ReleaseConfig();
    }
    {
        std::lock_guard lock(g_stopMutex);
        g_stopRequested = false;
        g_sessionEnded = false;
    }
    g_sessionThread = std::thread([] {
        g_sessionThreadId.store(std::this_thread::get_id());
        MqttHal_Thread(nullptr);
        // A later thread of the host may get the same id.
        g_sessionThreadId.store(std::thread::id{});
        std::lock_guard lock(g_stopMutex);
        g_sessionEnded = true;
        g_stopCv.notify_all();
    });
    g_tid = g_sessionThread.native_handle();
    printf("%s: thread id(%d)\n", "MqttHal_Proc", static_cast<int>(static_cast<std::uint32_t>(g_tid)));
}

// Stops the monitor and the session and releases what they held. The caller
// holds g_lifecycleMutex and is not a driver thread.
void StopDriver() {
    mqtthal::StopMonitor();
    {
        std::lock_guard lock(g_stopMutex);
        g_stopRequested = true;
    }
    g_stopCv.notify_all();
    if (g_sessionThread.joinable()) {
        // The session may enter its network loop just after a disconnect, or
        // the library may reset the state while it reconnects: repeat until
        // the thread is through.
        std::unique_lock lock(g_stopMutex);
        while (!g_sessionEnded) {
            lock.unlock();
            mqtthal::WithClient([](struct mosquitto *mosq) { return mosquitto_disconnect(mosq); });
            lock.lock();
            g_stopCv.wait_for(lock, kDisconnectRepeat, [] { return g_sessionEnded; });
        }
        lock.unlock();
        g_sessionThread.join();
    }
    g_sessionThreadId.store(std::thread::id{});
    {
        sn::RegistryLock lock;
        mqtthal::RegistryClear();
        g_doUpdateInterface = false;
    }
    mqtthal::ResetPublishState();
    ReleaseConfig();
    g_tid = 0;
}

// Stops the driver when the library is unloaded (or the process exits)
// without SN_Uninitialize: no driver thread may outlive the code it runs.
struct UnloadGuard {
    UnloadGuard() = default;
    UnloadGuard(const UnloadGuard &) = delete;
    UnloadGuard &operator=(const UnloadGuard &) = delete;
    ~UnloadGuard() {
        if (OnDriverThread()) {
            return; // the process ends from inside the host's callback: nothing can be joined
        }
        try {
            std::lock_guard lock(g_lifecycleMutex);
            StopDriver();
        } catch (...) {
        }
    }
};

// Built at the end of the first start, after the monitor's own state exists:
// static objects are destroyed in reverse order of construction, so the stop
// runs while everything it touches is still alive.
void EnsureUnloadGuard() {
    static UnloadGuard guard;
}

mosq_config *ConfigOf(void *obj) {
    return obj != nullptr ? static_cast<mosq_config *>(obj) : &g_mosq_cfg;
}

} // namespace

namespace mqtthal {

int WithClient(const std::function<int(struct mosquitto *)> &fn) {
    std::shared_lock lock(g_clientMutex);
    if (g_mosq == nullptr) {
        return MOSQ_ERR_NO_CONN;
    }
    return fn(g_mosq);
}

} // namespace mqtthal

extern "C" {

int vozUzozOra_Init(void) {
    try {
        if (OnDriverThread()) {
            printf("[%s][%s] called on a driver thread (inside the host callback): refused\n", kModule,
                   "vozUzozOra_Init");
            return -1;
        }
        std::lock_guard lock(g_lifecycleMutex);
        MqttHal_Proc();
        const bool monitorStarted = mqtthal::StartMonitor();
        EnsureUnloadGuard();
        if (!monitorStarted) {
            printf("[%s][%s] start ThreadCheckNodeList failed!\r\n", kModule, "vozUzozOra_Init");
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

int vozUzozOra_Uninit(void) {
    try {
        if (OnDriverThread()) {
            printf(
                "[%s][%s] called on a driver thread (inside the host callback): the driver keeps running\n",
                kModule, "vozUzozOra_Uninit");
            return 0;
        }
        std::lock_guard lock(g_lifecycleMutex);
        StopDriver();
    } catch (...) {
    }
    return 0;
}

void MqttHal_Proc(void) {
    try {
        std::lock_guard lifecycle(g_lifecycleMutex);
        char mac[sizeof g_GWInfMAC] = {};
        MqttHal_GetNetworkIntfaceMAC("eth0", mac);
        {
            // The session thread reads the MAC under this lock when it enters the gateway's node.
            sn::RegistryLock lock;
            std::memset(g_GWInfMAC, 0, sizeof g_GWInfMAC);
            sn::CopyText(g_GWInfMAC, mac);
        }
        printf("GW Intf Mac : %s\n", mac);
        StartSessionThread();
    } catch (...) {
    }
}

void *MqttHal_Thread(void * /*arg*/) {
    try {
        if (!WaitForCallback()) {
            MqttHal_Uninit();
            return nullptr;
        }
        printf("Callback function registered.\n");
        if (MqttHal_Init() == 0) {
            RunSession();
        }
        MqttHal_Uninit();
    } catch (...) {
    }
    return nullptr;
}

int MqttHal_Init(void) {
    process_messages = true;
    msg_count = 0;
    {
        sn::RegistryLock lock;
        mqtthal::RegistryClear();
    }
    // Left over from a session that ended by itself; a no-op after a stop.
    ReleaseConfig();
    if (mqtt_client_config_load(&g_mosq_cfg, CLIENT_SUB, 1, nullptr) != 0) {
        ReleaseConfig();
        return 1;
    }
    mosquitto_lib_init();
    g_libInitialised = true;
    if (mqtt_client_id_generate(&g_mosq_cfg, "vavedivire") != 0) {
        return 1;
    }
    struct mosquitto *mosq = mosquitto_new(g_mosq_cfg.id, g_mosq_cfg.clean_session, &g_mosq_cfg);
    if (mosq == nullptr) {
        const int err = errno;
        if (!g_mosq_cfg.quiet) {
            if (err == ENOMEM) {
                fprintf(stderr, "Error: Out of memory.\n");
            } else if (err == EINVAL) {
                fprintf(stderr, "Error: Invalid id and/or clean_session.\n");
            }
        }
        mosquitto_lib_cleanup();
        g_libInitialised = false;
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
    mosquitto_message_callback_set(mosq, MqttHal_Message_Callback);
    mosquitto_disconnect_callback_set(mosq, MqttHal_Disconnect_Callback);
    mosquitto_publish_callback_set(mosq, MqttHal_Publish_Callback);
    g_client = mosq;
    {
        sn::RegistryLock lock;
        senhub_info_t *node = mqtthal::NewRecord();
        if (node == nullptr) {
            printf("[%s][%s] no memory for the gateway's node\n", kModule, "MqttHal_Init");
        } else {
            sn::CopyText(node->macAddress, sn::Format("0000%s", g_GWInfMAC));
            node->jsonNode = nullptr;
            node->last_hb_time = 0;
            node->id = senhub_list_newId(g_SensorHubList);
            g_SensorHubList = senhub_list_add(g_SensorHubList, reinterpret_cast<senhub_list_t *>(node));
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
    // Paired with the one mosquitto_lib_init of this session.
    if (g_libInitialised) {
        mosquitto_lib_cleanup();
        g_libInitialised = false;
    }
    return 0;
}

void MqttHal_Connect_Callback(struct mosquitto *mosq, void *obj, int result) {
    try {
        const mosq_config *cfg = ConfigOf(obj);
        if (result == 0) {
            // Called after every CONNACK, so a reconnection renews the subscriptions.
            for (int i = 0; i < cfg->topic_count; ++i) {
                mosquitto_subscribe(mosq, nullptr, cfg->topics[i], cfg->qos);
            }
        } else if (!cfg->quiet) {
            fprintf(stderr, "%s\n", mosquitto_connack_string(result));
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
        if (message->retain && cfg->no_retain) {
            return;
        }
        if (cfg->filter_outs != nullptr && cfg->filter_out_count > 0) {
            for (int i = 0; i < cfg->filter_out_count; ++i) {
                bool match = false;
                mosquitto_topic_matches_sub(cfg->filter_outs[i], message->topic, &match);
                if (match) {
                    return;
                }
            }
        }
        if (message->payloadlen != 0) {
            MqttHal_Message_Process(message);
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
