/*
 * Turns text into bounded C buffers, printf-style strings, JSON string contents and ints, keeping
 * no state between calls. Format only manages the argument list around FormatV, and JsonEscape
 * goes through Format for control characters without a short escape. Oversized input is cut or
 * clamped, except that CopyOut refuses a text longer than INT_MAX.
 */
#include "text_util.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace sn {

void CopyText(char *dst, std::size_t cap, std::string_view src) {
    if (dst == nullptr || cap == 0) {
        return;
    }
    // One byte is kept for the zero, so cap 40 takes at most 39 bytes; the cut may split a UTF-8
    // character.
    const std::size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

std::string Format(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out;
    try {
        out = FormatV(fmt, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return out;
}

std::string FormatV(const char *fmt, va_list args) {
    va_list again;
    va_copy(again, args);
    // Measuring uses up args, so the writing pass needs the copy; a format error gives a negative
    // length and an empty string.
    const int len = std::vsnprintf(nullptr, 0, fmt, args);
    std::string out;
    if (len > 0) {
        try {
            out.resize(static_cast<std::size_t>(len));
        } catch (...) {
            va_end(again);
            throw;
        }
        std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    }
    va_end(again);
    return out;
}

std::string JsonEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            // Where char is signed, UTF-8 bytes above 0x7f are negative and would pass for control
            // characters without the cast.
            if (static_cast<unsigned char>(c) < 0x20) {
                out += Format("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            } else {
                out += c;
            }
        }
    }
    return out;
}

int ParseDecimal(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) {
        ++i;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        value = value * 10 + (s[i] - '0');
        // Held one past INT_MAX, so "-2147483648" stays exact and further digits cannot overflow.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    return static_cast<int>(value < INT_MIN ? INT_MIN : value);
}

// Returns the full length even after a cut: "abcdef" with bufLen 4 stores "abc" and returns 6. A
// null buffer with bufLen 0 only asks for the length.
int CopyOut(std::string_view text, char *buf, int bufLen) {
    if (bufLen < 0 || (buf == nullptr && bufLen > 0) || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return -1;
    }
    if (bufLen > 0) {
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(bufLen) - 1);
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return static_cast<int>(text.size());
}

} // namespace sn
