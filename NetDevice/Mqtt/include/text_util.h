/*
 * Text helpers used across the driver. Every write into a fixed-size text
 * field goes through CopyText, so truncation and termination live in one place.
 */
#ifndef TEXT_UTIL_H
#define TEXT_UTIL_H

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace sn {

/* Copies at most cap - 1 bytes of src into dst and terminates it; cap 0 writes nothing. */
void CopyText(char *dst, std::size_t cap, std::string_view src);

template <std::size_t N> void CopyText(char (&dst)[N], std::string_view src) {
    CopyText(dst, N, src);
}

/* A fixed-size text field up to its terminator or its size, whichever comes first. */
inline std::string_view FieldText(const char *field, std::size_t cap) {
    std::size_t n = 0;
    while (n < cap && field[n] != '\0') {
        ++n;
    }
    return std::string_view(field, n);
}

/* A text for a log line: "(null)" for a missing one. */
inline const char *OrNull(const char *text) {
    return text != nullptr ? text : "(null)";
}

/* printf into a std::string (no size limit). */
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The same with a va_list, which it consumes. */
std::string FormatV(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));

/* The characters of s escaped for use inside a JSON string (no surrounding quotes). */
std::string JsonEscape(std::string_view s);

/*
 * Decimal integer as the driver reads device and host numbers: leading white
 * space and a sign allowed, reading stops at the first non-digit, no digits
 * give 0. The result saturates at the 32-bit int range instead of overflowing.
 */
int ParseDecimal(std::string_view s);

/*
 * Hands a text to a caller's buffer as snprintf does: at most bufLen - 1
 * bytes and a terminator; returns the whole text's length. buf NULL with
 * bufLen 0 asks for the length; a negative bufLen, or buf NULL with bufLen
 * above 0, gives -1 and writes nothing. For the exported text calls.
 */
int CopyOut(std::string_view text, char *buf, int bufLen);

} // namespace sn

#endif /* TEXT_UTIL_H */
