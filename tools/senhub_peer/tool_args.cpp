/*
 * Walks a tool's command line one word at a time: Next steps to an option, then Text or Number
 * consumes the word after it as its value. They share the position at_, which starts on the
 * program name, so a value may only be read after the Next that reached its option. Connection
 * uses the same readers for the shared broker options and leaves the other words to its caller.
 */
#include "tool_args.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace senhub {

bool ToolArgs::Next() {
    if (++at_ >= argc_) {
        return false;
    }
    word_ = argv_[at_];
    return true;
}

bool ToolArgs::Text(std::string &out) {
    if (at_ + 1 >= argc_) {
        std::fprintf(stderr, "%s: %s needs a value\n", tool_, word_.c_str());
        return false;
    }
    out = argv_[++at_];
    return true;
}

bool ToolArgs::Number(long lo, long hi, long &out) {
    bool read = false;
    if (at_ + 1 < argc_) {
        const char *text = argv_[++at_];
        char *end = nullptr;
        errno = 0;
        // "12x" leaves end at the x, an empty word leaves it at the start, and overflow sets
        // errno, so each is refused and `out` keeps its old value.
        const long v = std::strtol(text, &end, 10);
        read = errno == 0 && end != text && *end == '\0' && v >= lo && v <= hi;
        if (read) {
            out = v;
        }
    }
    if (!read) {
        std::fprintf(stderr, "%s: %s needs a number from %ld to %ld\n", tool_, word_.c_str(), lo, hi);
    }
    return read;
}

bool ToolArgs::Number(long lo, long hi, int &out) {
    long v = 0;
    if (!Number(lo, hi, v)) {
        return false;
    }
    // The cast keeps the value only while lo and hi fit an int, as 1 to 65535 do.
    out = static_cast<int>(v);
    return true;
}

bool ToolArgs::Connection(std::string &host, int &port, ClientSecurity &security, bool &ok) {
    const std::string &a = word_;
    if (a == "--host") {
        ok = Text(host);
    } else if (a == "--port" || a == "-p") {
        ok = Number(1, 65535, port);
    } else if (a == "--cafile") {
        ok = Text(security.cafile);
    } else if (a == "--capath") {
        ok = Text(security.capath);
    } else if (a == "--cert") {
        ok = Text(security.certfile);
    } else if (a == "--key") {
        ok = Text(security.keyfile);
    } else if (a == "-u" || a == "--username") {
        ok = Text(security.username);
    } else if (a == "-P" || a == "--pw") {
        ok = Text(security.password);
    } else {
        return false;
    }
    return true;
}

} // namespace senhub
