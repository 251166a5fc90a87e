// The C library's name resolution as a test sets it up inside the private
// mount namespace of netns_run.sh: its own resolv.conf, hosts file and
// nsswitch.conf mounted over the system's, and a name server on loopback that
// reads every query and never answers one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_env.hpp"

namespace sntest {

// A UDP name server on 127.0.0.1:53 that counts the queries it reads and
// answers none: the resolver waits for as long as its resolv.conf says.
class SilentNameServer {
public:
    SilentNameServer() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("cannot bind 127.0.0.1:53");
        }
        reader_ = std::thread([this] { Read(); });
    }
    ~SilentNameServer() {
        stop_ = true;
        reader_.join();
        close(fd_);
    }
    SilentNameServer(const SilentNameServer &) = delete;
    SilentNameServer &operator=(const SilentNameServer &) = delete;

    int Queries() const { return queries_.load(); }

    // resolv.conf naming this server; the resolver gives up after `timeoutSeconds`.
    static std::string ResolvConf(int timeoutSeconds) {
        return "nameserver 127.0.0.1\noptions timeout:" + std::to_string(timeoutSeconds) + " attempts:1\n";
    }

private:
    void Read() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                char query[1500];
                if (recv(fd_, query, sizeof query, 0) > 0) {
                    ++queries_;
                }
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread reader_;
};

// Files of the test mounted over the system's (/etc/resolv.conf, /etc/hosts,
// /etc/nsswitch.conf) while alive. The C library notices a changed file at
// its next look-up.
class ResolverFiles {
public:
    struct File {
        std::string path; // the system's file
        std::string text; // what the test puts there
    };
    explicit ResolverFiles(const std::vector<File> &files) {
        int n = 0;
        for (const File &f : files) {
            const std::string own =
                ScratchDir() + "/resolver-" + std::to_string(counter_++) + "-" + std::to_string(n++);
            WriteFile(own, f.text);
            if (std::system(("mount --bind " + own + " " + f.path).c_str()) != 0) {
                throw std::runtime_error("cannot mount over " + f.path);
            }
            mounted_.push_back(f.path);
        }
    }
    ~ResolverFiles() {
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
            (void)std::system(("umount " + *it).c_str());
        }
    }
    ResolverFiles(const ResolverFiles &) = delete;
    ResolverFiles &operator=(const ResolverFiles &) = delete;

private:
    static inline int counter_ = 0;
    std::vector<std::string> mounted_;
};

// Only what a test lists is known by name: localhost and `extra` lines.
inline std::string HostsFile(const std::string &extra = "") {
    return "127.0.0.1 localhost\n" + extra;
}

} // namespace sntest
