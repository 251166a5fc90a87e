/*
 * Log control: how much the driver prints and whether its marker lines carry
 * colour. The settings come from the environment at every start
 * (VOZUZOZORA_LOG, VOZUZOZORA_COLOR) and from the configuration file once it
 * is loaded (--log-level, --color), which then wins.
 *
 * Every print site names the lowest level at which its line appears; a line
 * below the current level is dropped before anything is formatted, so a quiet
 * driver spends one relaxed atomic load per suppressed line.
 */
#ifndef LOG_CONTROL_H
#define LOG_CONTROL_H

#include <atomic>

namespace sn {

enum class Level : int {
    Quiet = 0,  // errors, the connection's state and lost hubs: shown at every level
    Normal = 1, // the default: everything the driver has always printed
    Debug = 2,  // extra detail for troubleshooting
};

enum class Color : int { Always = 0, Never = 1, Auto = 2 };

namespace logdetail {
extern std::atomic<int> g_level;
} // namespace logdetail

/* Whether a line of this level is printed now. */
inline bool LogOn(Level line) {
    return static_cast<int>(line) <= logdetail::g_level.load(std::memory_order_relaxed);
}

/* printf on standard output / standard error when the level is on. */
void Log(Level line, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void LogError(Level line, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* The sequences around a marker text ("#HeartBeat#"): yellow, or empty without colour. */
struct Highlight {
    const char *on;
    const char *off;
};
Highlight Marker();

Level CurrentLevel();
void SetLevel(Level level);
Color CurrentColor();
/* Auto is resolved here, once: colour when standard output is a terminal now. */
void SetColor(Color color);

/* The words of the settings; false for any other text. */
bool ParseLevel(const char *text, Level &level);
bool ParseColor(const char *text, Color &color);

/*
 * Back to the defaults (normal, always), then the environment's choice. An
 * unknown value prints one "Error: " line on standard error and keeps the
 * default.
 */
void LoadLogEnvironment();

} // namespace sn

#endif /* LOG_CONTROL_H */
