// A bare MQTT client for tests: records what arrives on a topic filter and
// publishes raw messages, to play either side of the device protocol.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace sntest {

struct TapMessage {
    std::string topic;
    std::string payload;
    bool retained;
    int qos = 0; // as delivered: the lower of the publisher's and the tap's subscription
};

class MqttTap {
public:
    // Subscribes to `filter` at `qos` on the broker at 127.0.0.1:port.
    explicit MqttTap(std::string filter = "#", int port = 1883, int qos = 0);
    ~MqttTap();
    MqttTap(const MqttTap &) = delete;
    MqttTap &operator=(const MqttTap &) = delete;

    // Connects on its own network thread and subscribes; true once the SUBACK arrived.
    bool Connect(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // QoS 0 unless told otherwise.
    void Publish(const std::string &topic, const std::string &payload, int qos = 0, bool retain = false);
    std::vector<TapMessage> Messages() const;
    void Clear();
    bool WaitFor(const std::function<bool(const std::vector<TapMessage> &)> &pred,
                 std::chrono::milliseconds timeout);
    // Messages on exactly this topic, waiting until at least `count` arrived (or the timeout passed).
    std::vector<TapMessage> WaitOnTopic(const std::string &topic, std::size_t count,
                                        std::chrono::milliseconds timeout);

    // Called on the network thread after a message was recorded.
    std::function<void(const TapMessage &)> onMessage;

private:
    static void OnConnect(mosquitto *, void *, int);
    static void OnSubscribe(mosquitto *, void *, int, int, const int *);
    static void OnMessage(mosquitto *, void *, const mosquitto_message *);

    std::string filter_;
    int port_;
    int qos_;
    mosquitto *mosq_ = nullptr;
    bool loopRunning_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool subscribed_ = false;
    std::vector<TapMessage> messages_;
};

} // namespace sntest
