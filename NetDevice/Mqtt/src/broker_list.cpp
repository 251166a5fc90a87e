/*
 * The brokers the driver may connect to, read from the configuration.
 */
#include "broker_list.h"

#include "text_util.h"

namespace mqttcfg {

namespace {

// Turns broker texts from the configuration into host, port and printable text. BrokerList hands
// each entry to ParseBrokerEntry, which splits host from port, has ReadPort and HostUsable judge
// the parts and answers nullopt when either fails. Such entries are skipped, and when none remains
// the configuration's single host and port serve, so the list holds at least one broker. No state
// is kept between calls.
std::optional<int> ReadPort(std::string_view text) {
    // At most five digits keep the sum at 99999 or below, so the int cannot overflow before the
    // range test.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    int port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

bool HostUsable(std::string_view host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    for (const char c : host) {
        // Whatever the resolver takes, but never a space, a control character or a bracket.
        if (static_cast<unsigned char>(c) <= ' ' || c == '[' || c == ']' || c == '/' || c == 0x7f) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<BrokerEntry> ParseBrokerEntry(std::string_view text, int defaultPort) {
    std::string_view host = text;
    std::optional<int> port = defaultPort;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // "[::1]:8883" has its bracket at 4, so the host is "::1" and the rest ":8883"; "[::1]"
        // leaves no rest and keeps defaultPort.
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            port = ReadPort(rest.substr(1));
        }
        if (host.find(':') == std::string_view::npos) {
            return std::nullopt; // brackets are for IPv6 addresses only
        }
    } else if (const std::size_t colon = text.find(':');
               colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        // Exactly one colon splits the text: "pi:1884" gives pi and 1884, and "pi:" is refused for
        // its empty port. With two or more, as in "::1", the whole text stays an IPv6 host with
        // the default port.
        host = text.substr(0, colon);
        port = ReadPort(text.substr(colon + 1));
    }
    if (!port || !HostUsable(host)) {
        return std::nullopt;
    }
    const bool v6 = host.find(':') != std::string_view::npos;
    BrokerEntry entry{std::string(host), *port, {}};
    entry.text = sn::Format(v6 ? "[%s]:%d" : "%s:%d", entry.host.c_str(), entry.port);
    return entry;
}

std::vector<BrokerEntry> BrokerList(const mosq_config &cfg) {
    std::vector<BrokerEntry> list;
    for (int i = 0; i < cfg.broker_count; ++i) {
        if (std::optional<BrokerEntry> entry = ParseBrokerEntry(cfg.brokers[i], cfg.port)) {
            list.push_back(std::move(*entry));
        }
    }
    if (list.empty()) {
        const char *host = cfg.host != nullptr ? cfg.host : "localhost";
        list.push_back({host, cfg.port, sn::Format("%s:%d", host, cfg.port)});
    }
    return list;
}

} // namespace mqttcfg
