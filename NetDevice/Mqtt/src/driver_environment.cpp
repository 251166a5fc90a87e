// The environment settings VOZUZOZORA_CONFIG and VOZUZOZORA_INTERFACE, read
// at SN_Initialize and kept for the session thread, which reads them when it
// starts and whenever it loads the configuration again.
#include "driver_environment.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string_view>
#include <type_traits>

#include "after_fork.h"
#include "text_util.h"
#include "thread_annotations.h"

namespace sn::env {

namespace {

struct Settings {
    sn::Mutex mutex;
    char configFile[PATH_MAX] GUARDED_BY(mutex); // "" for the fixed path
    char interface[IFNAMSIZ] GUARDED_BY(mutex);  // "" for the default
};
// Nothing to destroy: a driver thread may still read them while the process exits.
static_assert(std::is_trivially_destructible_v<Settings>);
Settings g_settings;

// A name the kernel could give an interface: shorter than IFNAMSIZ, no '/',
// ':' or white space.
bool ValidInterfaceName(std::string_view name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") {
        return false;
    }
    return name.find_first_of("/: \t\n\r\v\f") == std::string_view::npos;
}

} // namespace

void Load() {
    std::string_view configFile = "";
    std::string_view interface = "";
    if (const char *text = secure_getenv("VOZUZOZORA_CONFIG"); text != nullptr && *text != '\0') {
        // Only an absolute path: a relative one would depend on the host's
        // working directory at the time of each read.
        if (text[0] == '/' && std::strlen(text) < PATH_MAX) {
            configFile = text;
        } else {
            std::fprintf(stderr, "Error: Invalid VOZUZOZORA_CONFIG value '%s' (an absolute path).\n", text);
        }
    }
    if (const char *text = secure_getenv("VOZUZOZORA_INTERFACE"); text != nullptr && *text != '\0') {
        if (ValidInterfaceName(text)) {
            interface = text;
        } else {
            std::fprintf(
                stderr, "Error: Invalid VOZUZOZORA_INTERFACE value '%s' (a network interface name).\n", text);
        }
    }
    sn::MutexLock lock(g_settings.mutex);
    CopyText(g_settings.configFile, configFile);
    CopyText(g_settings.interface, interface);
}

void Reset() {
    sn::MutexLock lock(g_settings.mutex);
    g_settings.configFile[0] = '\0';
    g_settings.interface[0] = '\0';
}

void ForgetParent() {
    sn::after_fork::MakeNew(g_settings.mutex);
}

std::string ConfigFile() {
    sn::MutexLock lock(g_settings.mutex);
    return g_settings.configFile;
}

std::string GatewayInterface() {
    sn::MutexLock lock(g_settings.mutex);
    return g_settings.interface[0] != '\0' ? g_settings.interface : kDefaultInterface;
}

} // namespace sn::env
