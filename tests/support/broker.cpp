#include "broker.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "test_env.hpp"

namespace sntest {

namespace {
int g_brokerCount = 0;

bool WaitExited(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// True when one of the lines sets the option `name` (its first word).
bool Configures(const std::vector<std::string> &lines, const std::string &name) {
    for (const auto &line : lines) {
        const auto start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line.compare(start, name.size(), name) == 0 &&
            (line.size() == start + name.size() || line[start + name.size()] == ' ' ||
             line[start + name.size()] == '\t')) {
            return true;
        }
    }
    return false;
}
} // namespace

bool PortOpen(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

Broker::Broker(BrokerOptions options) : options_(std::move(options)) {
    dir_ = ScratchDir() + "/broker-" + std::to_string(getpid()) + "-" + std::to_string(++g_brokerCount);
    const std::string mk = "mkdir -p '" + dir_ + "'";
    if (std::system(mk.c_str()) != 0) {
        throw std::runtime_error("cannot create " + dir_);
    }
}

Broker::~Broker() {
    Stop();
}

void Broker::Start() {
    if (Running()) {
        return;
    }
    // Run as the user who started the test: as root, mosquitto would otherwise
    // switch to its own user, which cannot write into the test's scratch files.
    std::string conf = "user root\nlog_dest file " + LogPath() + "\nlog_type all\n";
    if (options_.persistence) {
        // Saved after every change instead of every 30 minutes: a kill loses only the last moment.
        conf += "persistence true\npersistence_location " + dir_ + "/\n";
        conf += "autosave_on_changes true\nautosave_interval 1\n";
    } else {
        conf += "persistence false\n";
    }
    // The two settings docs/deployment.md ("Broker settings") recommends, so that the tests see the broker
    // a gateway should run: replies are written at once instead of waiting behind data for the peer's
    // delayed ACK (Nagle), and a client that falls behind or reconnects with a persistent session has up to
    // 100,000 messages kept for it instead of the default 1000. A test that gives either setting in `lines`
    // keeps its own (and the broker sees it once).
    if (!Configures(options_.lines, "set_tcp_nodelay")) {
        conf += "set_tcp_nodelay true\n";
    }
    if (!Configures(options_.lines, "max_queued_messages")) {
        conf += "max_queued_messages 100000\n";
    }
    if (options_.defaultListener) {
        conf += "listener " + std::to_string(options_.port) + " 127.0.0.1\nallow_anonymous true\n";
    }
    for (const auto &line : options_.lines) {
        conf += line + "\n";
    }
    const std::string confPath = dir_ + "/mosquitto.conf";
    WriteFile(confPath, conf);

    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        execlp("mosquitto", "mosquitto", "-c", confPath.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!PortOpen(options_.port)) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("mosquitto exited at start; see " + LogPath());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            Stop();
            throw std::runtime_error("mosquitto did not open its port; see " + LogPath());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Broker::Stop() {
    if (!Running()) {
        return;
    }
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT); // a frozen broker would not see the SIGTERM
    if (!WaitExited(pid_, std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        WaitExited(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
}

void Broker::Kill() {
    if (!Running()) {
        return;
    }
    kill(pid_, SIGKILL);
    WaitExited(pid_, std::chrono::seconds(5));
    pid_ = -1;
}

void Broker::Freeze() {
    if (Running()) {
        kill(pid_, SIGSTOP);
    }
}

void Broker::Thaw() {
    if (Running()) {
        kill(pid_, SIGCONT);
    }
}

} // namespace sntest
