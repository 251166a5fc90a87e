// One sensor-hub device speaking the device protocol over its own MQTT
// connection: the device side of the integration tests and of senhub-sim.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace senhub {

// TLS and credentials of a client, as the tools take them on their command line.
struct ClientSecurity {
    // TLS: the CA that signed the broker's certificate (a file, or a directory looked up by hash),
    // and a client certificate with its key (both or neither). Empty: plain TCP.
    std::string cafile;
    std::string capath;
    std::string certfile;
    std::string keyfile;
    // Credentials (per-device user names let a broker's ACL keep each hub to its own topics).
    std::string username;
    std::string password;
};

// Sets them on a client: "" when it took them, else why it did not.
std::string ApplySecurity(mosquitto *mosq, const ClientSecurity &security);

struct HubOptions : ClientSecurity {
    std::string mac;                // 12 hex digits, e.g. "0a1b2c3d4e01"
    std::string hostName = "hub";   // "hostname" of the IoTGW announcement
    std::string product = "SimHub"; // "product" of the SenHub announcement
    std::string sw = "1.0.2";
    std::string brokerHost = "127.0.0.1";
    int brokerPort = 1883;
    // QoS of everything the peer publishes (0 or 1). At QoS 1 a message counts as published once the
    // broker acknowledged it.
    int qos = 0;
    int replyStatus = 200; // StatusCode of set-command replies
    bool reply = true;     // answer set commands at all
    int replyDelayMs = 0;
    // Keep every message and command received, for Received(), WaitForMessage() and Commands(). A device
    // that runs for hours (the simulator, the soak) turns this off: otherwise its memory grows with every
    // command it is sent.
    bool keepHistory = true;
    // The MQTT client ID; empty: "senhub-<mac>-<pid>-<n>", unique per peer. A fixed ID lets a tool (the
    // conformance checker) take the device's connection over, as the broker does for a second client
    // with the same ID.
    std::string clientId;
    // A confirmed rename (StatusCode 200) becomes the host name of later IoTGW announcements and info
    // specs, as the protocol asks of a device. Off by default: the driver's tests expect the name they
    // gave.
    bool keepName = false;

    // Devices that break one rule of the protocol each, for the conformance checker's tests. Every
    // default is the rule kept.
    // Subscribe this long after the connection was accepted, announcing IoTGW (first connection) or
    // sending the heartbeat (reconnections) before that.
    int subscribeDelayMs = 0;
    // Send a heartbeat as soon as a reconnection is subscribed again (and repeat it).
    bool heartbeatOnReconnect = true;
    int willQos = 0;
    bool willRetain = false;
    // Echo the command's sessionID in set-command replies.
    bool echoSessionId = true;
    // Drop the connection without a goodbye (the broker publishes the will) on a command that does not
    // parse; the network thread connects again a second later, as a device that restarts.
    bool dropOnUnparsable = false;
};

struct PeerMessage {
    std::string topic;
    std::string payload;
};

// The value of a set command's item (commCmd 525) as the device read it.
struct CommandValue {
    std::string item;      // "n" of the first entry, e.g. "SenHub/SenData/Temperature"
    std::string key;       // "v" or "bv"; empty when the entry has neither
    bool isString = false; // the value is a JSON string
    std::string text;      // a string's characters, decoded; else the value's JSON text
};

class DevicePeer {
public:
    explicit DevicePeer(HubOptions options);
    // Clean disconnect: the broker drops the will.
    ~DevicePeer();
    DevicePeer(const DevicePeer &) = delete;
    DevicePeer &operator=(const DevicePeer &) = delete;

    // Throws std::runtime_error when the TLS or credential options cannot be applied (e.g. an unreadable
    // CA file).
    // Registers the will (/vormex/admin/0000<mac>/willmessage), connects on the peer's own network
    // thread and subscribes to both agentcallbackreq topics of the device; true once the CONNACK and
    // both SUBACKs arrived within the timeout. The network thread reconnects by itself (every second)
    // and, as the protocol asks of a device, sends a heartbeat as soon as a reconnection is subscribed
    // again; it repeats that heartbeat 2, 4, 8, 16 and 32 s later unless the driver asked the device to
    // rejoin meanwhile, since the driver may come back to the broker after the device.
    bool Connect(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    std::string HubKey() const;    // "0017" + mac
    std::string GatewayId() const; // "0000" + mac

    // The host name of the announcements and info specs: the options' one, or the last confirmed
    // rename's with keepName.
    std::string HostName() const;

    void AnnounceGateway();
    void AnnounceHub();
    void SendInfoSpec();
    // Returns the message's ID (see Publish).
    int SendData(double temperature, int humidity);
    void SendHeartbeat();
    // Raw publish at the QoS of the options; returns the message ID the client library gave it, or -1
    // when the library refused it (e.g. no connection at QoS 0).
    int Publish(const std::string &topic, const std::string &payload);

    // AnnounceGateway, wait for the capability request, AnnounceHub, SendInfoSpec.
    bool JoinAndDescribe(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Heartbeats (every 200 ms) until the driver answers with the reconnect request that it sends to a hub
    // it does not know: proof that the driver is connected and subscribed. For a hub not yet joined;
    // the driver reports nothing to its host for it.
    bool WaitForDriver(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Drops the TCP connection without DISCONNECT, so the broker publishes the will. The peer stays
    // offline afterwards.
    void Crash();

    // The driver's reconnect requests (commCmd 125) to the device so far, counted whether or not the
    // history is kept.
    std::size_t RejoinRequests() const;

    std::vector<PeerMessage> Received() const;
    bool WaitForMessage(const std::function<bool(const PeerMessage &)> &pred,
                        std::chrono::milliseconds timeout);
    // Set commands received on the hub's agentcallbackreq topic (each: the payload as received), whether or
    // not the options let the peer answer them.
    std::vector<std::string> Commands() const;
    // The values of the set commands among them (commCmd 525), in the same order.
    std::vector<CommandValue> CommandValues() const;

    // Called on the network thread for each set command after it has been recorded (for logging).
    std::function<void(const std::string &payload, const std::string &reply)> onCommand;
    // Called on the network thread after a reconnection was subscribed again and its heartbeat sent.
    // Set before Connect.
    std::function<void()> onReconnect;
    // Called on the network thread when the broker took a message: at QoS 0 once it was written to the
    // socket, at QoS 1 on the broker's PUBACK. The argument is the ID Publish returned. Set before Connect.
    std::function<void(int mid)> onPublished;

    const HubOptions &Options() const { return options_; }
    // Why the broker refused the last connection attempt (its CONNACK reason, e.g. "Connection Refused:
    // not authorised."); empty when it never refused.
    std::string Refusal() const;
    // Connection attempts known to have failed so far, and why the last one did: the broker's CONNACK
    // reason (as Refusal()), the client library's error (a TLS handshake's, e.g. "OpenSSL Error[0]:
    // error:0A000086:SSL routines::certificate verify failed"), or "not reachable: " and the reason
    // for a connection that ended before the broker answered it (e.g. "The connection was lost.").
    // Empty while no attempt is known to have failed: the network thread's own retries against a
    // port where nothing listens go untold.
    std::size_t FailedAttempts() const;
    std::string LastFailure() const;
    // Messages handed to the socket so far (all kinds), and a wait for that count.
    std::size_t Published() const;
    bool WaitPublished(std::size_t count, std::chrono::milliseconds timeout);
    // Accepted connections so far (1 after Connect, one more for each reconnection), and whether the
    // current one is up and subscribed.
    std::size_t Connections() const;
    bool Online() const;

private:
    static void OnConnect(mosquitto *, void *, int);
    static void OnDisconnect(mosquitto *, void *, int);
    static void OnLog(mosquitto *, void *, int, const char *);
    static void OnSubscribe(mosquitto *, void *, int, int, const int *);
    static void OnMessage(mosquitto *, void *, const mosquitto_message *);
    static void OnPublish(mosquitto *, void *, int);
    void HandleMessage(const std::string &topic, const std::string &payload);
    void HandleCommand(const std::string &payload);
    void DelayedReply(std::string reply);
    void StartReconnectHeartbeats();
    void RepeatReconnectHeartbeats();
    void Subscribe();
    void StopNetworkThread();

    HubOptions options_;
    mosquitto *mosq_ = nullptr;
    bool loopRunning_ = false;
    bool crashed_ = false;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    int subacks_ = 0;
    std::size_t connections_ = 0;
    std::string refusal_;
    std::size_t failedAttempts_ = 0;
    std::string lastFailure_;
    std::size_t published_ = 0;
    bool stopping_ = false;
    std::vector<PeerMessage> received_;
    std::vector<std::string> commands_;
    std::vector<CommandValue> commandValues_;
    std::size_t rejoinRequests_ = 0;
    std::size_t capabilityRequests_ = 0;
    std::vector<std::thread> timers_;
    // The heartbeats repeated after a reconnection: when it was subscribed again, how many repeats were
    // sent, and whether the driver's reconnect request has ended the series.
    std::thread repeater_;
    std::chrono::steady_clock::time_point reconnectedAt_;
    std::size_t repeatsSent_ = 0;
    bool repeating_ = false;
    std::string hostName_; // HostName()
};

// The exact info spec / data payloads the peer sends (for expectations in tests). The info spec names
// hostName, the options' host name when empty.
std::string InfoSpecPayload(const HubOptions &, const std::string &hostName = {});
std::string DataPayload(const HubOptions &, double temperature, int humidity);

// The initial sensor values of the info spec.
constexpr double kInitialTemperature = 23.5;
constexpr int kInitialHumidity = 45;

// A number as the peer writes it into JSON ("23.5", "25", "-0.25").
std::string FormatNumber(double value);
// The characters of s escaped for a JSON string.
std::string JsonEscape(const std::string &s);

} // namespace senhub
