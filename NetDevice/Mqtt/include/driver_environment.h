/*
 * The host agent's environment settings that choose what the driver reads:
 * VOZUZOZORA_CONFIG (the configuration file instead of the fixed
 * MQTT_CLIENT_CONFIG_DIR/mqtt_sub.conf) and VOZUZOZORA_INTERFACE (the network
 * interface whose MAC names the gateway, instead of "eth0"). Both are read at
 * SN_Initialize, with secure_getenv: a set-user-ID host never takes them from
 * its caller. Unset or empty keeps the default; until the first read the
 * defaults hold.
 */
#ifndef DRIVER_ENVIRONMENT_H
#define DRIVER_ENVIRONMENT_H

#include <string>

namespace sn::env {

/* The default interface whose MAC names the gateway. */
inline constexpr const char *kDefaultInterface = "eth0";

/*
 * Reads both settings again. A value that cannot be right (a relative
 * configuration path; an interface name that is too long or holds a '/' or
 * a space) prints one "Error: " line on standard error and keeps the default.
 */
void Load();

/* Back to the defaults (as before any Load). */
void Reset();
/* In a forked child: the settings' lock made new; the settings stay until the next Load. */
void ForgetParent();

/* The configuration file VOZUZOZORA_CONFIG named, or "" when the fixed path applies. */
std::string ConfigFile();

/* The interface whose MAC names the gateway: VOZUZOZORA_INTERFACE's, or "eth0". */
std::string GatewayInterface();

} // namespace sn::env

#endif /* DRIVER_ENVIRONMENT_H */
