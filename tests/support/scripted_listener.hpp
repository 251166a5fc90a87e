// A TCP listener on loopback that plays a broker gone wrong, for the broker
// list's tests: something listens, but no working MQTT session can be had.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace sntest {

class ScriptedListener {
public:
    enum class Behaviour {
        CloseAtOnce,      // accepts each connection and closes it at once
        Silent,           // accepts each connection, reads it, never answers
        CloseAtSubscribe, // accepts the MQTT session (CONNACK 0), closes the connection at its SUBSCRIBE
    };

    // Listens on address:port (throws when it cannot) and serves connections on a thread of its own.
    ScriptedListener(Behaviour behaviour, const std::string &address, int port);
    ~ScriptedListener();
    ScriptedListener(const ScriptedListener &) = delete;
    ScriptedListener &operator=(const ScriptedListener &) = delete;

    // TCP connections accepted so far.
    int Accepted() const { return accepted_; }

private:
    void Serve();

    Behaviour behaviour_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

} // namespace sntest
