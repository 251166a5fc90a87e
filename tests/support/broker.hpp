// A real mosquitto broker on loopback, started and stopped by the test.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace sntest {

struct BrokerOptions {
    int port = 1883;
    // Adds "listener <port> 127.0.0.1" with anonymous access. Turn off to give
    // every listener line yourself (TLS, PSK, password files) in `lines`.
    bool defaultListener = true;
    // Further lines of mosquitto.conf, written after the default listener.
    std::vector<std::string> lines;
    // Keeps sessions and queued messages in a database in Dir(), saved after every change (as far as the
    // broker's autosave goes), so a broker started again on the same Dir() takes them up.
    bool persistence = false;
};

class Broker {
public:
    explicit Broker(BrokerOptions options = {});
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Further lines of mosquitto.conf for the next Start (a fixture's broker built before the test).
    void AddLines(const std::vector<std::string> &lines) {
        options_.lines.insert(options_.lines.end(), lines.begin(), lines.end());
    }
    // Starts the broker and waits until its port accepts connections (10 s at most; throws otherwise).
    void Start();
    // Stops it (SIGTERM, then SIGKILL after 5 s) and reaps the process. No-op when not running.
    void Stop();
    void Restart() {
        Stop();
        Start();
    }
    // Ends it with SIGKILL, as a crash or power loss would: no wills, nothing saved. Reaps the process.
    void Kill();
    // SIGSTOP and SIGCONT: the broker keeps its sockets open and answers nothing meanwhile, as behind a
    // network that was cut without a close.
    void Freeze();
    void Thaw();
    bool Running() const { return pid_ > 0; }
    int Port() const { return options_.port; }
    // The broker's log file.
    std::string LogPath() const { return dir_ + "/mosquitto.log"; }
    // Directory holding the broker's configuration and log; tests may put files (keys, passwords) here.
    const std::string &Dir() const { return dir_; }

private:
    BrokerOptions options_;
    std::string dir_;
    pid_t pid_ = -1;
};

// True when a TCP connection to 127.0.0.1:port succeeds.
bool PortOpen(int port);

} // namespace sntest
