/*
 * Runs one libmosquitto client whose network thread fills a list of received messages that the
 * test's thread waits on. Connect starts the network thread; from there the callbacks carry on:
 * the connection's acceptance triggers the subscription, its acknowledgement releases Connect, and
 * later messages are appended to the list. The list and the subscribed flag share one mutex and
 * one condition variable, so a waiting caller tests its condition again after either changes.
 * Messages are recorded only after Connect has started the loop.
 */
#include "mqtt_tap.hpp"

#include <atomic>
#include <csignal>
#include <mosquitto.h>
#include <pthread.h>
#include <stdexcept>
#include <unistd.h>

namespace sntest {

namespace {
// One init for the process and no clean-up: a driver loaded into the same process balances its own.
void LibInit() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}
} // namespace

MqttTap::MqttTap(std::string filter, int port, int qos) : filter_(std::move(filter)), port_(port), qos_(qos) {
    LibInit();
    static std::atomic<unsigned> serial{0};
    // A broker drops an existing client when another connects under the same ID, so process ID and
    // serial keep taps apart: the first two in process 4242 are sntap-4242-1 and sntap-4242-2.
    const std::string id = "sntap-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    mosq_ = mosquitto_new(id.c_str(), true, this);
    if (mosq_ == nullptr) {
        throw std::runtime_error("mosquitto_new failed");
    }
    mosquitto_connect_callback_set(mosq_, &MqttTap::OnConnect);
    mosquitto_subscribe_callback_set(mosq_, &MqttTap::OnSubscribe);
    mosquitto_message_callback_set(mosq_, &MqttTap::OnMessage);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
}

MqttTap::~MqttTap() {
    // Without force, the stop waits for the network thread to end, which needs the disconnect
    // first. After it no callback can reach this object, so the client can be destroyed.
    if (loopRunning_) {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
    }
    mosquitto_destroy(mosq_);
}

bool MqttTap::Connect(std::chrono::milliseconds timeout) {
    if (!loopRunning_) {
        (void)mosquitto_connect_async(mosq_, "127.0.0.1", port_, 60);
        // A write to a dropped connection must fail with EPIPE on the network thread, not end the test.
        sigset_t pipe, old;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // A new thread inherits its creator's signal mask, so the block needs to hold only while
        // the loop starts; the caller's own mask is restored right after.
        pthread_sigmask(SIG_BLOCK, &pipe, &old);
        const int rc = mosquitto_loop_start(mosq_);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            return false;
        }
        loopRunning_ = true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // After a timeout, a further call just waits again, as loopRunning_ keeps it from starting a
    // second thread.
    return changed_.wait_for(lock, timeout, [this] { return subscribed_; });
}

void MqttTap::OnConnect(mosquitto *mosq, void *user, int rc) {
    auto *self = static_cast<MqttTap *>(user);
    if (rc == 0) {
        // Subscribing here also renews the subscription after an automatic reconnect; with a clean
        // session the broker has forgotten it.
        mosquitto_subscribe(mosq, nullptr, self->filter_.c_str(), self->qos_);
    }
}

void MqttTap::OnSubscribe(mosquitto *, void *user, int, int, const int *) {
    auto *self = static_cast<MqttTap *>(user);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->subscribed_ = true;
    }
    self->changed_.notify_all();
}

void MqttTap::OnMessage(mosquitto *, void *user, const mosquitto_message *msg) {
    auto *self = static_cast<MqttTap *>(user);
    TapMessage m{msg->topic != nullptr ? msg->topic : "", "", msg->retain, msg->qos};
    if (msg->payload != nullptr && msg->payloadlen > 0) {
        m.payload.assign(static_cast<const char *>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    }
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->messages_.push_back(m);
    }
    self->changed_.notify_all();
    // Called with the mutex released, so the handler may use Messages() or Clear() without
    // deadlock.
    if (self->onMessage) {
        self->onMessage(m);
    }
}

void MqttTap::Publish(const std::string &topic, const std::string &payload, int qos, bool retain) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                      retain);
}

std::vector<TapMessage> MqttTap::Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

void MqttTap::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

bool MqttTap::WaitFor(const std::function<bool(const std::vector<TapMessage> &)> &pred,
                      std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // pred runs with mutex_ held and must not call Messages() or Clear(), which lock it again.
    return changed_.wait_for(lock, timeout, [&] { return pred(messages_); });
}

std::vector<TapMessage> MqttTap::WaitOnTopic(const std::string &topic, std::size_t count,
                                             std::chrono::milliseconds timeout) {
    std::vector<TapMessage> found;
    WaitFor(
        [&](const std::vector<TapMessage> &all) {
            // The predicate sees the whole list at each wake-up, so earlier finds are dropped
            // first or they would count twice. On a timeout the caller gets the matches so far,
            // fewer than count.
            found.clear();
            for (const auto &m : all) {
                if (m.topic == topic) {
                    found.push_back(m);
                }
            }
            return found.size() >= count;
        },
        timeout);
    return found;
}

} // namespace sntest
