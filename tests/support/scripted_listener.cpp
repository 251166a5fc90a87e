/*
 * Serves a listening socket and its accepted connections from one thread with a poll loop. A
 * connection is closed on acceptance, drained without reply, or handed to a small MQTT parser that
 * accepts a CONNECT and asks for closure at a SUBSCRIBE. The sessions are local to the serving
 * thread; other threads share just the atomic stop flag and the connection count. Destruction sets
 * the flag and joins the thread, which closes the remaining sessions on its way out.
 */
#include "scripted_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace sntest {

namespace {

constexpr unsigned char kConnect = 0x10;
constexpr unsigned char kSubscribe = 0x80;
// CONNACK: no session present, connection accepted.
constexpr unsigned char kConnackAccepted[] = {0x20, 0x02, 0x00, 0x00};

// A connection of CloseAtSubscribe: the bytes read so far, answered packet by packet.
struct Session {
    // Serve closes this; Answer only reports that it is time to.
    int fd;
    std::vector<unsigned char> in;
};

// Reads what arrived; false when the connection is to be closed (its end, or a SUBSCRIBE).
bool Answer(Session &session) {
    unsigned char buf[4096];
    const ssize_t n = read(session.fd, buf, sizeof buf);
    if (n <= 0) {
        return false;
    }
    // TCP keeps no packet borders: a read may end inside a packet or bring several, so the bytes
    // collect here and an incomplete tail waits for the next read.
    session.in.insert(session.in.end(), buf, buf + n);
    for (;;) {
        // Fixed header: the type byte, then the remaining length in up to four bytes of seven bits.
        std::size_t length = 0;
        std::size_t at = 1;
        int shift = 0;
        for (;; ++at, shift += 7) {
            if (at >= session.in.size()) {
                return true; // more to come
            }
            // The lowest seven bits come first, and a set top bit announces another byte: 0xC1
            // 0x02 gives 65 + (2 << 7) = 321.
            length |= static_cast<std::size_t>(session.in[at] & 0x7f) << shift;
            if ((session.in[at] & 0x80) == 0 || shift > 21) {
                break;
            }
        }
        // at is the index of the last length byte, so the header takes at + 1 bytes. With one
        // length byte of 10, the packet is 1 + 1 + 10 = 12 bytes.
        const std::size_t whole = at + 1 + length;
        if (session.in.size() < whole) {
            return true;
        }
        // The low four bits are flags; a SUBSCRIBE arrives as 0x82 and would not equal kSubscribe
        // unmasked.
        const unsigned char type = session.in[0] & 0xf0;
        session.in.erase(session.in.begin(), session.in.begin() + static_cast<std::ptrdiff_t>(whole));
        if (type == kSubscribe) {
            return false;
        }
        if (type == kConnect && write(session.fd, kConnackAccepted, sizeof kConnackAccepted) < 0) {
            return false;
        }
    }
}

} // namespace

ScriptedListener::ScriptedListener(Behaviour behaviour, const std::string &address, int port)
    : behaviour_(behaviour), fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0) {
        // The destructor does not run when the constructor throws, so the socket is closed here.
        close(fd_);
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    }
    thread_ = std::thread([this] { Serve(); });
}

ScriptedListener::~ScriptedListener() {
    stop_ = true;
    // Joined before the close, so that the loop never polls a descriptor already given back.
    thread_.join();
    close(fd_);
}

void ScriptedListener::Serve() {
    std::vector<Session> sessions;
    while (!stop_) {
        // Rebuilt each round: slot 0 is the listener and session i sits in slot i + 1.
        std::vector<pollfd> polled{{fd_, POLLIN, 0}};
        for (const Session &s : sessions) {
            polled.push_back({s.fd, POLLIN, 0});
        }
        // The 50 ms limit bounds how long an idle loop takes to notice stop_.
        if (poll(polled.data(), polled.size(), 50) <= 0) {
            continue;
        }
        // Going backwards, an erase shifts only sessions already handled, so the lower indices
        // still match their poll slots. New connections are accepted after this pass because they
        // have no slot yet.
        for (std::size_t i = sessions.size(); i-- > 0;) {
            if (polled[i + 1].revents == 0) {
                continue;
            }
            if (behaviour_ == Behaviour::Silent) {
                unsigned char buf[4096];
                if (read(sessions[i].fd, buf, sizeof buf) > 0) {
                    continue; // read and never answered
                }
            } else if (Answer(sessions[i])) {
                continue;
            }
            close(sessions[i].fd);
            sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if ((polled[0].revents & POLLIN) != 0) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                ++accepted_;
                if (behaviour_ == Behaviour::CloseAtOnce) {
                    close(c);
                } else {
                    sessions.push_back({c, {}});
                }
            }
        }
    }
    for (const Session &s : sessions) {
        close(s.fd);
    }
}

} // namespace sntest
