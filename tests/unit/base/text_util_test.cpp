// The shared text helpers: bounded copies, JSON escaping, decimal reading.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "KesJSON.h"
#include "text_util.h"

namespace {

// The destination starts 8 bytes into a 40-byte area of '#', so a write before it or past its cap
// changes a guard byte and shows up.
TEST(CopyText, CutsTerminatesAndStaysInsideCap) {
    struct Case {
        const char *src;
        std::size_t cap;
        const char *expected; // nullptr: nothing written
    };
    // The cap counts the terminator: "hello" needs 6, and with 5 only "hell" fits. Cap 1 leaves
    // room for the terminator alone.
    const Case cases[] = {
        {"hello", 16, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
        {"hello", 1, ""},       {"", 4, ""},           {"hello", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " cap " + std::to_string(c.cap));
        std::string area(40, '#');
        sn::CopyText(area.data() + 8, c.cap, c.src);
        EXPECT_EQ(area.find_first_not_of('#', 8 + c.cap), std::string::npos);
        EXPECT_EQ(area.substr(0, 8), std::string(8, '#'));
        // With cap 0 not even a terminator may be written, so the whole area is compared instead
        // of being read as a string.
        if (c.expected == nullptr) {
            EXPECT_EQ(area, std::string(40, '#'));
        } else {
            EXPECT_STREQ(area.data() + 8, c.expected);
        }
    }
    sn::CopyText(nullptr, 8, "x"); // no destination: no-op

    // No cap is passed here: it comes from the array's type, 4, which gives three characters and
    // the terminator.
    char field[4];
    sn::CopyText(field, "abcdef");
    EXPECT_STREQ(field, "abc");
}

TEST(JsonEscape, EscapesWhatJsonRequires) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The string holding a NUL is built with an explicit length, since a plain literal would end
    // at "a". The last row holds bytes that must pass unchanged: the slash, UTF-8 and 0x7f.
    const Case cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
        {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"x/y \xc3\xa9\x7f", "x/y \xc3\xa9\x7f"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sn::JsonEscape(c.in), c.out);
    }
}

// Whatever a host name holds, once escaped and quoted it reads back the same.
TEST(JsonEscape, RoundTripsThroughTheParser) {
    std::string all;
    for (int c = 1; c < 256; ++c) {
        all += static_cast<char>(c);
    }
    // Keep the text valid UTF-8 for the parser: only the ASCII range.
    const std::string ascii = all.substr(0, 127);
    JSONode doc = JSON_Parser(("{\"v\":\"" + sn::JsonEscape(ascii) + "\"}").c_str());
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(JSON_GetText(doc, "[v]"), ascii);
    JSON_Destory(&doc);
}

TEST(ParseDecimal, ReadsLikeTheDevicesWriteNumbers) {
    struct Case {
        const char *in;
        int out;
    };
    // Leading blanks and one sign are accepted, and reading ends at the first non-digit. No digits
    // give 0, and values outside int clamp to the nearer limit: 2147483648 becomes INT_MAX.
    const Case cases[] = {
        {"42", 42},
        {" -12x", -12},
        {"+7", 7},
        {"\t\n 9", 9},
        {"007", 7},
        {"1 2", 1},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"x12", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"-99999999999999999999999", INT_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sn::ParseDecimal(c.in), c.out);
    }
    // Reading stops at the end of the view, not at a terminator.
    EXPECT_EQ(sn::ParseDecimal(std::string_view("123456", 3)), 123);
}

TEST(Format, HasNoSizeLimit) {
    // The expected result is 5005 characters long, so a fixed buffer of a few kilobytes would cut
    // it.
    const std::string big(5000, 'a');
    EXPECT_EQ(sn::Format("<%s|%d>", big.c_str(), -5), "<" + big + "|-5>");
    EXPECT_EQ(sn::Format("%s", ""), "");
}

} // namespace
