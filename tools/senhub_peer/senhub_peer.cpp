#include "senhub_peer.hpp"

#include "text_util.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <json-c/json.h>
#include <memory>
#include <mosquitto.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace senhub {

namespace {

const char kTopicPrefix[] = "/vormex/admin/";

// When the heartbeat sent on a reconnection is repeated, counted from that reconnection. The driver
// reconnects with delays of 1, 2, 4 ... 30 s: when the broker itself was away, the device is often back
// first and its heartbeat reaches no driver. A repeat soon after each of the driver's attempts lets a
// driver that lost the hub meanwhile ask for it again within seconds of its own return.
constexpr std::chrono::seconds kHeartbeatRepeats[] = {std::chrono::seconds(2), std::chrono::seconds(4),
                                                      std::chrono::seconds(8), std::chrono::seconds(16),
                                                      std::chrono::seconds(32)};

std::string Topic(const std::string &deviceId, const char *kind) {
    return kTopicPrefix + deviceId + "/" + kind;
}

// The library keeps process-wide state: one init for the process. No clean-up from here, because a driver
// loaded into the same process balances its own init and clean-up and must not lose the library under it.
void LibInit() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonDoc = std::unique_ptr<json_object, JsonPut>;

json_object *Member(json_object *o, const char *key) {
    json_object *v = nullptr;
    if (o == nullptr || !json_object_object_get_ex(o, key, &v)) {
        return nullptr;
    }
    return v;
}

std::string String(json_object *o) {
    if (o == nullptr) {
        return {};
    }
    const char *s = json_object_get_string(o);
    return s != nullptr ? s : "";
}

} // namespace

std::string ApplySecurity(mosquitto *mosq, const ClientSecurity &security) {
    const auto c = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
    if (!security.username.empty() && mosquitto_username_pw_set(mosq, security.username.c_str(),
                                                                c(security.password)) != MOSQ_ERR_SUCCESS) {
        return "the user name and password cannot be set";
    }
    if (security.cafile.empty() && security.capath.empty() &&
        !(security.certfile.empty() && security.keyfile.empty())) {
        return "a client certificate needs a CA (--cafile or --capath) to verify the broker";
    }
    if ((!security.cafile.empty() || !security.capath.empty()) &&
        mosquitto_tls_set(mosq, c(security.cafile), c(security.capath), c(security.certfile),
                          c(security.keyfile), nullptr) != MOSQ_ERR_SUCCESS) {
        // The library opens the CA file here, and needs the certificate and key together.
        return "the TLS options cannot be set (a CA, certificate or key file that cannot be read, or a "
               "certificate without its key)";
    }
    return {};
}

std::string JsonEscape(const std::string &s) {
    return sn::JsonEscape(s);
}

std::string FormatNumber(double value) {
    if (!std::isfinite(value)) {
        return "0";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", value);
    std::string text = buf;
    // Trailing zeros say nothing and would make the texts longer than a device sends them.
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    if (text == "-0") {
        text = "0";
    }
    return text;
}

std::string InfoSpecPayload(const HubOptions &o, const std::string &hostName) {
    const std::string sw = JsonEscape(o.sw);
    return "{\"SenHub\":{\"Info\":{\"e\":[{\"n\":\"Name\",\"sv\":\"" +
           JsonEscape(hostName.empty() ? o.hostName : hostName) +
           "\",\"asm\":\"rw\"},{\"n\":\"sw\",\"sv\":\"" + sw +
           "\",\"asm\":\"r\"}],\"bn\":\"Info\"},"
           "\"SenData\":{\"e\":[{\"n\":\"Temperature\",\"v\":" +
           FormatNumber(kInitialTemperature) +
           ",\"asm\":\"r\"},{\"n\":\"Humidity\",\"v\":" + std::to_string(kInitialHumidity) +
           ",\"asm\":\"r\"}],\"bn\":\"SenData\"},"
           "\"Net\":{\"e\":[{\"n\":\"Health\",\"v\":100,\"asm\":\"r\"},{\"n\":\"Neighbor\",\"sv\":\"\","
           "\"asm\":\"r\"},"
           "{\"n\":\"sw\",\"sv\":\"" +
           sw +
           "\",\"asm\":\"r\"}],\"bn\":\"Net\"},"
           "\"Action\":{\"e\":[{\"n\":\"AutoReport\",\"bv\":1,\"asm\":\"rw\"}],\"bn\":\"Action\"},\"ver\":1}"
           "}";
}

std::string DataPayload(const HubOptions &, double temperature, int humidity) {
    return "{\"SenHub\":{\"SenData\":{\"e\":[{\"n\":\"Temperature\",\"v\":" + FormatNumber(temperature) +
           "},{\"n\":\"Humidity\",\"v\":" + std::to_string(humidity) +
           "}],\"bn\":\"SenData\"},\"Net\":{\"e\":[{\"n\":\"Health\",\"v\":100}],\"bn\":\"Net\"},\"ver\":1}}";
}

DevicePeer::DevicePeer(HubOptions options) : options_(std::move(options)), hostName_(options_.hostName) {
    LibInit();
    static std::atomic<unsigned> serial{0};
    const std::string clientId =
        !options_.clientId.empty()
            ? options_.clientId
            : "senhub-" + options_.mac + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    mosq_ = mosquitto_new(clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        throw std::runtime_error("mosquitto_new failed");
    }
    mosquitto_connect_callback_set(mosq_, &DevicePeer::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &DevicePeer::OnDisconnect);
    mosquitto_log_callback_set(mosq_, &DevicePeer::OnLog);
    mosquitto_subscribe_callback_set(mosq_, &DevicePeer::OnSubscribe);
    mosquitto_message_callback_set(mosq_, &DevicePeer::OnMessage);
    mosquitto_publish_callback_set(mosq_, &DevicePeer::OnPublish);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    const std::string will = "{\"vexaCommData\":{\"mac\":\"" + JsonEscape(options_.mac) + "\"}}";
    mosquitto_will_set(mosq_, Topic(GatewayId(), "willmessage").c_str(), static_cast<int>(will.size()),
                       will.data(), options_.willQos, options_.willRetain);
    if (const std::string error = ApplySecurity(mosq_, options_); !error.empty()) {
        mosquitto_destroy(mosq_);
        throw std::runtime_error(error);
    }
}

DevicePeer::~DevicePeer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto &t : timers_) {
        t.join();
    }
    if (repeater_.joinable()) {
        repeater_.join();
    }
    if (loopRunning_) {
        StopNetworkThread();
    }
    mosquitto_destroy(mosq_);
}

// Ends the network thread: mosquitto_disconnect marks the client as leaving, which the thread reads
// before each reconnect. A reconnect already under way marks it as connecting again, and the thread
// would go on reconnecting for ever (a broker that drops every connection: the plain client on a TLS
// port), with mosquitto_loop_stop waiting on it. So the mark is set again until the thread has ended.
void DevicePeer::StopNetworkThread() {
    std::atomic<bool> ended{false};
    std::thread stopper([this, &ended] {
        mosquitto_loop_stop(mosq_, false);
        ended.store(true);
    });
    while (!ended.load()) {
        mosquitto_disconnect(mosq_);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopper.join();
}

std::string DevicePeer::Refusal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusal_;
}

std::size_t DevicePeer::FailedAttempts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failedAttempts_;
}

std::string DevicePeer::LastFailure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastFailure_;
}

std::string DevicePeer::HubKey() const {
    return "0017" + options_.mac;
}

std::string DevicePeer::GatewayId() const {
    return "0000" + options_.mac;
}

bool DevicePeer::Connect(std::chrono::milliseconds timeout) {
    if (!loopRunning_) {
        // A connection refused at once (no broker yet) is retried by the network thread; the first
        // attempt's failure is known here, before any retry.
        if (mosquitto_connect_async(mosq_, options_.brokerHost.c_str(), options_.brokerPort, 60) ==
            MOSQ_ERR_ERRNO) {
            const std::string why = std::string("not reachable: ") + std::strerror(errno);
            std::lock_guard<std::mutex> lock(mutex_);
            lastFailure_ = why;
            ++failedAttempts_;
        }
        // The network thread inherits a blocked SIGPIPE: a write to a dropped connection (after Crash, or
        // when the broker dies) then fails with EPIPE instead of ending the whole process.
        sigset_t pipe, old;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old);
        const int rc = mosquitto_loop_start(mosq_);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            return false;
        }
        loopRunning_ = true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return connected_ && subacks_ >= 2; });
}

void DevicePeer::OnConnect(mosquitto *, void *user, int rc) {
    auto *self = static_cast<DevicePeer *>(user);
    if (rc != 0) {
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->refusal_ = mosquitto_connack_string(rc);
            self->lastFailure_ = self->refusal_;
            ++self->failedAttempts_;
        }
        self->changed_.notify_all();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->connected_ = true;
        self->subacks_ = 0;
        ++self->connections_;
    }
    self->changed_.notify_all();
    if (self->options_.subscribeDelayMs <= 0) {
        self->Subscribe();
        return;
    }
    // The rule broken on purpose: the first message of the connection goes out while nothing is
    // subscribed, so an answer to it is lost.
    if (self->Connections() == 1) {
        self->AnnounceGateway();
    } else {
        self->SendHeartbeat();
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (!self->stopping_) {
        self->timers_.emplace_back([self] {
            {
                std::unique_lock<std::mutex> wait(self->mutex_);
                if (self->changed_.wait_for(wait, std::chrono::milliseconds(self->options_.subscribeDelayMs),
                                            [self] { return self->stopping_; })) {
                    return;
                }
            }
            self->Subscribe();
        });
    }
}

// Subscribing on every connection renews the subscriptions after a reconnect.
void DevicePeer::Subscribe() {
    mosquitto_subscribe(mosq_, nullptr, Topic(GatewayId(), "agentcallbackreq").c_str(), 0);
    mosquitto_subscribe(mosq_, nullptr, Topic(HubKey(), "agentcallbackreq").c_str(), 0);
}

// The client library names a failed TLS handshake only in its error log lines (one per OpenSSL error,
// the verification's reason among them); a line while not connected is an attempt that failed.
void DevicePeer::OnLog(mosquitto *, void *user, int level, const char *text) {
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) {
        return;
    }
    auto *self = static_cast<DevicePeer *>(user);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->connected_) {
            return;
        }
        self->lastFailure_ = text;
        ++self->failedAttempts_;
    }
    self->changed_.notify_all();
}

void DevicePeer::OnDisconnect(mosquitto *, void *user, int rc) {
    auto *self = static_cast<DevicePeer *>(user);
    {
        const int error = errno;
        std::lock_guard<std::mutex> lock(self->mutex_);
        // A connection that ends before the broker accepted it is a failed attempt (nothing listens,
        // or the broker closed it); a refusal or a failed TLS handshake was told already.
        if (!self->connected_ && rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_REFUSED &&
            rc != MOSQ_ERR_TLS) {
            self->lastFailure_ = std::string("not reachable: ") +
                                 (rc == MOSQ_ERR_ERRNO ? std::strerror(error) : mosquitto_strerror(rc));
            ++self->failedAttempts_;
        }
        self->connected_ = false;
    }
    self->changed_.notify_all();
}

void DevicePeer::OnSubscribe(mosquitto *, void *user, int, int, const int *) {
    auto *self = static_cast<DevicePeer *>(user);
    bool reconnected = false;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->subacks_;
        reconnected = self->subacks_ == 2 && self->connections_ > 1 && self->options_.heartbeatOnReconnect;
    }
    self->changed_.notify_all();
    if (reconnected) {
        // Whatever happened while the device was away (a driver restart, its will delivered, a lost
        // heartbeat), the heartbeat renews the hub's clock or draws the reconnect request at once,
        // instead of a heartbeat interval later. Sent only now: a command in answer is not kept for a
        // device that is not subscribed yet.
        self->SendHeartbeat();
        self->StartReconnectHeartbeats();
        if (self->onReconnect) {
            self->onReconnect();
        }
    }
}

void DevicePeer::OnMessage(mosquitto *, void *user, const mosquitto_message *msg) {
    auto *self = static_cast<DevicePeer *>(user);
    std::string payload;
    if (msg->payload != nullptr && msg->payloadlen > 0) {
        payload.assign(static_cast<const char *>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    }
    self->HandleMessage(msg->topic != nullptr ? msg->topic : "", payload);
}

void DevicePeer::StartReconnectHeartbeats() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        reconnectedAt_ = std::chrono::steady_clock::now();
        repeatsSent_ = 0;
        repeating_ = true;
        if (!repeater_.joinable()) {
            repeater_ = std::thread([this] { RepeatReconnectHeartbeats(); });
        }
    }
    changed_.notify_all();
}

void DevicePeer::RepeatReconnectHeartbeats() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (!repeating_ || repeatsSent_ >= std::size(kHeartbeatRepeats)) {
            repeating_ = false;
            changed_.wait(lock, [this] { return stopping_ || repeating_; });
            continue;
        }
        const auto series = reconnectedAt_;
        const auto due = series + kHeartbeatRepeats[repeatsSent_];
        // A newer reconnection starts its own series; the reconnect request ends it.
        if (changed_.wait_until(lock, due,
                                [&] { return stopping_ || !repeating_ || reconnectedAt_ != series; })) {
            continue;
        }
        ++repeatsSent_;
        lock.unlock();
        SendHeartbeat();
        lock.lock();
    }
}

void DevicePeer::OnPublish(mosquitto *, void *user, int mid) {
    auto *self = static_cast<DevicePeer *>(user);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->published_;
    }
    self->changed_.notify_all();
    if (self->onPublished) {
        self->onPublished(mid);
    }
}

std::size_t DevicePeer::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool DevicePeer::Online() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_ && subacks_ >= 2;
}

std::size_t DevicePeer::Published() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
}

bool DevicePeer::WaitPublished(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return published_ >= count; });
}

void DevicePeer::HandleMessage(const std::string &topic, const std::string &payload) {
    const bool toGateway = topic == Topic(GatewayId(), "agentcallbackreq");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (options_.keepHistory) {
            received_.push_back({topic, payload});
        }
        if (toGateway && payload.find("\"commCmd\":2051") != std::string::npos) {
            ++capabilityRequests_;
        }
        if (toGateway && payload.find("\"commCmd\":125") != std::string::npos) {
            // The driver got a heartbeat and asks the device to rejoin: no more need to repeat it.
            ++rejoinRequests_;
            repeating_ = false;
        }
    }
    changed_.notify_all();
    if (topic == Topic(HubKey(), "agentcallbackreq")) {
        HandleCommand(payload);
    }
}

void DevicePeer::HandleCommand(const std::string &payload) {
    // Read as strictly as the parser allows: a command that a strict device
    // could not read goes unanswered here too.
    const std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tokener(json_tokener_new(),
                                                                              &json_tokener_free);
    if (tokener == nullptr) {
        return;
    }
    json_tokener_set_flags(tokener.get(), JSON_TOKENER_STRICT);
    JsonDoc doc(json_tokener_parse_ex(tokener.get(), payload.data(), static_cast<int>(payload.size())));
    json_object *comm = Member(doc.get(), "vexaCommData");
    const std::string session = String(Member(comm, "sessionID"));
    json_object *cmd = Member(comm, "commCmd");
    const int commCmd = cmd != nullptr ? json_object_get_int(cmd) : 0;
    if (doc == nullptr && options_.dropOnUnparsable) {
        // On the network thread: the library sees the connection fail and connects again a second later.
        const int sock = mosquitto_socket(mosq_);
        if (sock >= 0) {
            shutdown(sock, SHUT_RDWR);
        }
        return;
    }
    if (comm == nullptr || (commCmd != 525 && commCmd != 113)) {
        return;
    }
    // The rename carries no item; every other set names its item as SenHub/<type>/<name>.
    std::string name = "Name";
    CommandValue value;
    if (commCmd == 525) {
        json_object *list = Member(Member(comm, "sensorIDList"), "e");
        json_object *first = list != nullptr && json_object_is_type(list, json_type_array)
                                 ? json_object_array_get_idx(list, 0)
                                 : nullptr;
        name = String(Member(first, "n"));
        value.item = name;
        for (const char *key : {"v", "bv"}) {
            json_object *v = Member(first, key);
            if (v != nullptr && value.key.empty()) {
                value.key = key;
                value.isString = json_object_is_type(v, json_type_string);
                value.text =
                    value.isString ? String(v) : json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
            }
        }
    }
    if (options_.keepHistory) {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(payload);
        if (commCmd == 525) {
            commandValues_.push_back(value);
        }
    }
    changed_.notify_all();

    std::string reply;
    if (options_.reply) {
        const std::string sessionMember =
            options_.echoSessionId ? "\"sessionID\":\"" + JsonEscape(session) + "\"," : std::string();
        reply = "{\"vexaCommData\":{\"agentID\":\"" + JsonEscape(HubKey()) + "\"," + sessionMember +
                "\"sensorInfoList\":{\"e\":[{\"n\":\"" + JsonEscape(name) +
                "\",\"StatusCode\":" + std::to_string(options_.replyStatus) + "}]},\"commCmd\":526}}";
        if (commCmd == 113 && options_.keepName && options_.replyStatus == 200) {
            std::lock_guard<std::mutex> lock(mutex_);
            hostName_ = String(Member(comm, "devName"));
        }
    }
    if (onCommand) {
        onCommand(payload, reply);
    }
    if (reply.empty()) {
        return;
    }
    if (options_.replyDelayMs <= 0) {
        Publish(Topic(HubKey(), "agentactionreq"), reply);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
        timers_.emplace_back([this, reply] { DelayedReply(reply); });
    }
}

void DevicePeer::DelayedReply(std::string reply) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The destructor cuts the delay short; a reply then is not sent at all.
        if (changed_.wait_for(lock, std::chrono::milliseconds(options_.replyDelayMs),
                              [this] { return stopping_; })) {
            return;
        }
    }
    Publish(Topic(HubKey(), "agentactionreq"), reply);
}

int DevicePeer::Publish(const std::string &topic, const std::string &payload) {
    int mid = -1;
    if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                          options_.qos, false) != MOSQ_ERR_SUCCESS) {
        return -1;
    }
    return mid;
}

std::string DevicePeer::HostName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hostName_;
}

void DevicePeer::AnnounceGateway() {
    Publish(Topic(GatewayId(), "agentinfoack"), "{\"vexaCommData\":{\"type\":\"IoTGW\",\"mac\":\"" +
                                                    JsonEscape(options_.mac) + "\",\"hostname\":\"" +
                                                    JsonEscape(HostName()) + "\"}}");
}

void DevicePeer::AnnounceHub() {
    Publish(Topic(HubKey(), "agentinfoack"), "{\"vexaCommData\":{\"type\":\"SenHub\",\"mac\":\"" +
                                                 JsonEscape(HubKey()) + "\",\"product\":\"" +
                                                 JsonEscape(options_.product) + "\"}}");
}

void DevicePeer::SendInfoSpec() {
    Publish(Topic(HubKey(), "agentactionreq"),
            "{\"vexaCommData\":{\"agentID\":\"" + JsonEscape(HubKey()) +
                "\",\"infoSpec\":" + InfoSpecPayload(options_, HostName()) + "}}");
}

int DevicePeer::SendData(double temperature, int humidity) {
    return Publish(Topic(HubKey(), "deviceinfo"),
                   "{\"vexaCommData\":{\"agentID\":\"" + JsonEscape(HubKey()) +
                       "\",\"data\":" + DataPayload(options_, temperature, humidity) + "}}");
}

void DevicePeer::SendHeartbeat() {
    Publish(Topic(GatewayId(), "notify"), "{\"hb\":{\"devID\":\"" + JsonEscape(GatewayId()) + "\"}}");
}

bool DevicePeer::JoinAndDescribe(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t seen = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen = capabilityRequests_;
    }
    AnnounceGateway();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return capabilityRequests_ > seen; })) {
            return false;
        }
    }
    AnnounceHub();
    SendInfoSpec();
    return true;
}

bool DevicePeer::WaitForDriver(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t seen = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen = rejoinRequests_;
    }
    while (std::chrono::steady_clock::now() < deadline) {
        SendHeartbeat();
        std::unique_lock<std::mutex> lock(mutex_);
        const auto next =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        if (changed_.wait_until(lock, next, [&] { return rejoinRequests_ > seen; })) {
            return true;
        }
    }
    return false;
}

void DevicePeer::Crash() {
    if (!loopRunning_ || crashed_) {
        return;
    }
    crashed_ = true;
    const int sock = mosquitto_socket(mosq_);
    if (sock >= 0) {
        shutdown(sock, SHUT_RDWR);
    }
    // The network thread ends instead of reconnecting; the DISCONNECT it would send cannot pass the
    // shut-down socket, so the broker still sees a lost client.
    StopNetworkThread();
    loopRunning_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    repeating_ = false; // an offline device sends nothing
}

std::size_t DevicePeer::RejoinRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rejoinRequests_;
}

std::vector<PeerMessage> DevicePeer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool DevicePeer::WaitForMessage(const std::function<bool(const PeerMessage &)> &pred,
                                std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto &m : received_) {
            if (pred(m)) {
                return true;
            }
        }
        return false;
    });
}

std::vector<std::string> DevicePeer::Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<CommandValue> DevicePeer::CommandValues() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commandValues_;
}

} // namespace senhub
