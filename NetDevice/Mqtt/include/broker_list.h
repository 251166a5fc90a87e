/*
 * The brokers the driver may connect to, in the order it tries them: the
 * --broker entries of the configuration, or its -h/-p when it has none.
 */
#ifndef BROKER_LIST_H
#define BROKER_LIST_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt_client_shared.h"

namespace mqttcfg {

struct BrokerEntry {
    std::string host; // a name or an address; an IPv6 address without its brackets
    int port = 0;
    // How lines and the status name it: "host:port" (an IPv6 address of a --broker entry in brackets).
    std::string text;
};

/*
 * "host", "host:port", "[address]" or "[address]:port"; a port from 1 to
 * 65535, `defaultPort` when none is given. An IPv6 address needs its
 * brackets only with a port: a text with more than one colon and none is an
 * address. Nothing when the text is none of these.
 */
std::optional<BrokerEntry> ParseBrokerEntry(std::string_view text, int defaultPort);

/* The entries of a loaded configuration (never empty); -p is the port of entries without one. */
std::vector<BrokerEntry> BrokerList(const mosq_config &cfg);

} // namespace mqttcfg

#endif /* BROKER_LIST_H */
