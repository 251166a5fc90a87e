// Helpers shared by the fuzz targets: cutting an input into its parts, exact
// heap copies (so that AddressSanitizer sees every byte read past an end),
// reads of whole records the way a careless host reads them, and the check
// that stops a run when a documented promise is broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
// Optional: a target that defines it is set up (or refuses to run) before any input.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

// Present when a sanitizer runtime is linked: it prints where the sanitizers
// report, which stays open when a fuzzing run closes standard error.
extern "C" void __sanitizer_report_error_summary(const char *error_summary) __attribute__((weak));

namespace snfuzz {

// A broken promise is a finding like a sanitizer report: print what and stop.
[[noreturn]] inline void Fail(const char *what, std::string_view detail = {}) {
    std::string text = "fuzz check failed: ";
    text += what;
    if (!detail.empty()) {
        text += " [";
        text.append(detail.substr(0, 512));
        text += "]";
    }
    if (__sanitizer_report_error_summary != nullptr) {
        __sanitizer_report_error_summary(text.c_str());
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
    std::abort();
}

inline void Require(bool ok, const char *what, std::string_view detail = {}) {
    if (!ok) {
        Fail(what, detail);
    }
}

// Where Touch leaves its sum, so that the reads cannot be left out.
inline volatile unsigned char g_touchSink = 0;

// Reads every byte, so a record that points past its memory is reported.
inline void Touch(const void *p, std::size_t n) {
    const auto *bytes = static_cast<const unsigned char *>(p);
    unsigned char sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum = static_cast<unsigned char>(sum + bytes[i]);
    }
    g_touchSink = sum;
}

// A fixed text field of a record: read whole, and it must end inside the field.
template <std::size_t N> std::size_t FixedText(const char (&field)[N], const char *what) {
    Touch(field, N);
    const void *end = std::memchr(field, '\0', N);
    Require(end != nullptr, what, std::string_view(field, N));
    return static_cast<std::size_t>(static_cast<const char *>(end) - field);
}

// A pointer text: read up to and with its terminator.
inline std::size_t PointerText(const char *text) {
    const std::size_t n = std::strlen(text);
    Touch(text, n + 1);
    return n;
}

// The input cut at every occurrence of sep (at most maxParts parts; the last
// part keeps the rest).
inline std::vector<std::string_view> Split(std::string_view s, std::string_view sep, std::size_t maxParts) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < maxParts) {
        const std::size_t at = s.find(sep);
        if (at == std::string_view::npos) {
            break;
        }
        parts.push_back(s.substr(0, at));
        s.remove_prefix(at + sep.size());
    }
    parts.push_back(s);
    return parts;
}

// The first line of s (without its '\n'); s keeps what follows it.
inline std::string_view TakeLine(std::string_view &s) {
    const std::size_t nl = s.find('\n');
    const std::string_view line = s.substr(0, nl);
    s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
    return line;
}

// The next word of s, ended by a single space; s keeps what follows the space.
inline std::string_view TakeWord(std::string_view &s) {
    const std::size_t sp = s.find(' ');
    const std::string_view word = s.substr(0, sp);
    s.remove_prefix(sp == std::string_view::npos ? s.size() : sp + 1);
    return word;
}

// A decimal number with an optional '-', clamped to [-limit, limit]; false
// when the word is not one.
inline bool ParseSize(std::string_view word, long limit, long &out) {
    bool negative = false;
    if (!word.empty() && word.front() == '-') {
        negative = true;
        word.remove_prefix(1);
    }
    if (word.empty() || word.size() > 9) {
        return false;
    }
    long value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value > limit) {
        value = limit;
    }
    out = negative ? -value : value;
    return true;
}

// Exactly n bytes on the heap: one byte read past the end is an ASan report.
struct ExactBytes {
    explicit ExactBytes(std::string_view bytes) : data(new char[bytes.size()]), size(bytes.size()) {
        std::memcpy(data.get(), bytes.data(), bytes.size());
    }
    std::unique_ptr<char[]> data;
    std::size_t size;
};

// A C text on the heap with nothing after its terminator.
struct ExactText {
    explicit ExactText(std::string_view text) : data(new char[text.size() + 1]) {
        std::memcpy(data.get(), text.data(), text.size());
        data[text.size()] = '\0';
    }
    char *get() const { return data.get(); }
    std::unique_ptr<char[]> data;
};

} // namespace snfuzz
