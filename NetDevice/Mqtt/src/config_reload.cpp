// vozUzozOra_Reload and the watch of a refused configuration file (config_reload.h).
#include "config_reload.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>

#include "MqttHal_driver.h"
#include "SensorNetwork_BaseDef.h"
#include "config_check.h"
#include "driver_status.h"
#include "mqtt_client_shared.h"
#include "text_util.h"
#include "vozUzozOra_Reload.h"

namespace mqtthal::reload {

std::optional<std::string> SettingLines(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // As the loader reads it: a comment has "#" as its very first character.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        lines += line;
        lines += '\n';
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return lines;
}

void ReloadState::SetRunning(std::optional<std::string> lines) {
    sn::MutexLock lock(mutex_);
    running_ = std::move(lines);
}

std::optional<std::string> ReloadState::Running() const {
    sn::MutexLock lock(mutex_);
    return running_;
}

ConfigWatch::ConfigWatch(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        return;
    }
    // Written (an editor saving in place, cp), renamed into place (an
    // editor's or a deployment's atomic replace), mode or owner changed (an
    // unreadable file made readable).
    if (inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

ConfigWatch::~ConfigWatch() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool ConfigWatch::Changed() {
    if (fd_ < 0) {
        return false;
    }
    bool changed = false;
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got <= 0) {
            break; // EAGAIN: nothing more queued
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char *name = buffer + at + sizeof(inotify_event);
            // Overflow: events were lost, the file may be among them.
            if ((event.mask & IN_Q_OVERFLOW) != 0 || (event.len > 0 && name_ == name)) {
                changed = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
    return changed;
}

int Reload() {
    DriverContext &ctx = DriverContext::Get();
    if (!ctx.SessionRunning()) {
        return VOZUZOZORA_RELOAD_NOT_RUNNING;
    }
    const std::string path = mqttcfg::ConfigFilePath(CLIENT_SUB);
    // Read before the check: a file replaced in between then reads as
    // changed the next time, and costs one reconnect at most.
    const std::optional<std::string> lines = SettingLines(path);
    const mqttcfg::CheckResult check = mqttcfg::CheckConfigFile(path);
    if (!check.ok || !lines) {
        sn::status::SetReloadError(
            check.ok ? sn::Format("configuration file %s: cannot be read", path.c_str()) : check.text);
        return VOZUZOZORA_RELOAD_REFUSED;
    }
    sn::status::SetReloadError({});
    if (ctx.reload.Running() == lines) {
        return VOZUZOZORA_RELOAD_UNCHANGED;
    }
    ctx.reload.Request();
    return VOZUZOZORA_RELOAD_DONE;
}

} // namespace mqtthal::reload

extern "C" int vozUzozOra_Reload(void) {
    try {
        if (mqtthal::DriverContext::Get().OnDriverThread()) {
            return VOZUZOZORA_RELOAD_NOT_RUNNING;
        }
        return mqtthal::reload::Reload();
    } catch (...) {
        return VOZUZOZORA_RELOAD_REFUSED;
    }
}
