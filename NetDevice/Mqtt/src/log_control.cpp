// Log control: the level and colour choice shared by every print site. The
// settings are atomics because the driver's threads and the host's threads
// print while a start or a configuration load changes them.
#include "log_control.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace sn {

namespace logdetail {
std::atomic<int> g_level{static_cast<int>(Level::Normal)};
} // namespace logdetail

namespace {

std::atomic<int> g_color{static_cast<int>(Color::Always)};
// The resolved choice: Auto is decided when it is set, not at every line.
std::atomic<bool> g_colored{true};

constexpr const char *kYellow = "\033[33m";
constexpr const char *kReset = "\033[0m";

} // namespace

void Log(Level line, const char *fmt, ...) {
    if (!LogOn(line)) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
}

void LogError(Level line, const char *fmt, ...) {
    if (!LogOn(line)) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
}

Highlight Marker() {
    if (g_colored.load(std::memory_order_relaxed)) {
        return {kYellow, kReset};
    }
    return {"", ""};
}

Level CurrentLevel() {
    return static_cast<Level>(logdetail::g_level.load(std::memory_order_relaxed));
}

void SetLevel(Level level) {
    logdetail::g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Color CurrentColor() {
    return static_cast<Color>(g_color.load(std::memory_order_relaxed));
}

void SetColor(Color color) {
    g_color.store(static_cast<int>(color), std::memory_order_relaxed);
    g_colored.store(color == Color::Always || (color == Color::Auto && isatty(STDOUT_FILENO) == 1),
                    std::memory_order_relaxed);
}

bool ParseLevel(const char *text, Level &level) {
    if (text == nullptr) {
        return false;
    }
    if (std::strcmp(text, "quiet") == 0) {
        level = Level::Quiet;
    } else if (std::strcmp(text, "normal") == 0) {
        level = Level::Normal;
    } else if (std::strcmp(text, "debug") == 0) {
        level = Level::Debug;
    } else {
        return false;
    }
    return true;
}

bool ParseColor(const char *text, Color &color) {
    if (text == nullptr) {
        return false;
    }
    if (std::strcmp(text, "always") == 0) {
        color = Color::Always;
    } else if (std::strcmp(text, "never") == 0) {
        color = Color::Never;
    } else if (std::strcmp(text, "auto") == 0) {
        color = Color::Auto;
    } else {
        return false;
    }
    return true;
}

void LoadLogEnvironment() {
    // A file setting of the previous start must not outlive it: every start
    // begins from the defaults and the environment.
    Level level = Level::Normal;
    Color color = Color::Always;
    if (const char *text = std::getenv("VOZUZOZORA_LOG"); text != nullptr && !ParseLevel(text, level)) {
        level = Level::Normal;
        std::fprintf(stderr, "Error: Invalid VOZUZOZORA_LOG value '%s' (quiet, normal or debug).\n", text);
    }
    if (const char *text = std::getenv("VOZUZOZORA_COLOR"); text != nullptr && !ParseColor(text, color)) {
        color = Color::Always;
        std::fprintf(stderr, "Error: Invalid VOZUZOZORA_COLOR value '%s' (always, never or auto).\n", text);
    }
    SetLevel(level);
    SetColor(color);
}

} // namespace sn
