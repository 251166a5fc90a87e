/*
 * Reloading the configuration file without a restart of the host (an
 * extension): vozUzozOra_Reload (inc/vozUzozOra_Reload.h) checks the file with
 * the configuration check's own loader run and, when it loads and its setting
 * lines differ from those of the running configuration, asks the session
 * thread to reconnect with it. The session takes the request up within
 * 100 ms (between two passes of its network loop, or in any of its waits).
 * While the configuration is refused, the session watches the file's folder
 * (ConfigWatch) and reads the file again as soon as it changes.
 */
#ifndef CONFIG_RELOAD_H
#define CONFIG_RELOAD_H

#include <atomic>
#include <optional>
#include <string>

#include "thread_annotations.h"

namespace mqtthal::reload {

/* The lines of a configuration file that count: all but comments and empty lines; none when unreadable. */
std::optional<std::string> SettingLines(const std::string &path);

class ReloadState {
public:
    /* A host asks for a reload. */
    void Request() { requested_.store(true, std::memory_order_release); }
    /* The session: whether a reload was asked for since the last Take (and forgets it). */
    bool Take() { return requested_.exchange(false, std::memory_order_acq_rel); }
    bool Pending() const { return requested_.load(std::memory_order_acquire); }
    /* The session, after a load: the setting lines of the file it runs (none: unknown). */
    void SetRunning(std::optional<std::string> lines) EXCLUDES(mutex_);
    std::optional<std::string> Running() const EXCLUDES(mutex_);

private:
    std::atomic<bool> requested_{false};
    mutable sn::Mutex mutex_;
    std::optional<std::string> running_ GUARDED_BY(mutex_);
};

/*
 * Watches the folder of a configuration file for the file being written,
 * created, renamed into place or having its mode changed. The descriptor is
 * closed with the object and never inherited (close-on-exec). A folder that
 * cannot be watched leaves Changed() always false: the caller's timed reads
 * still find the fix.
 */
class ConfigWatch {
public:
    explicit ConfigWatch(const std::string &path);
    ~ConfigWatch();
    ConfigWatch(const ConfigWatch &) = delete;
    ConfigWatch &operator=(const ConfigWatch &) = delete;

    bool Watching() const { return fd_ >= 0; }
    /* Whether the file changed since the last call (reads what the kernel queued, without waiting). */
    bool Changed();

private:
    int fd_ = -1;
    std::string name_; // the file's name within its folder
};

/* vozUzozOra_Reload's work: 0 reloaded, 1 unchanged, -1 refused, -2 not running. */
int Reload();

} // namespace mqtthal::reload

#endif /* CONFIG_RELOAD_H */
