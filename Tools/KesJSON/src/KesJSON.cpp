// JSON document access over json-c.
//
// Decisions that callers see:
//  - A document is exactly one JSON value: json-c's tokener runs in strict mode
//    over the whole text, and anything but JSON white space after the value
//    refuses the text. A top-level "null" parses to no value and therefore
//    gives no document.
//  - A JSON null reached by a path counts as no value ("NULL", -1): the driver
//    treats "NULL" as "absent" and never needs to tell the two apart.
//  - An empty path names the document itself; any other path that is not a
//    sequence of "[step]" leads to no value.
//  - Numbers are what json-c prints: doubles keep the device's source text
//    (25.50, 1e3), integers are printed from their 64-bit value, so "-0" reads
//    "0" and an integer beyond the 64-bit range reads as the saturated value.
//  - A compact document is the compact text json-c prints for a value, kept in
//    one block and read by walking that text. A parsed document costs several
//    times its text (every object carries its own hash table, every value its
//    own allocation); a hub's stored document is read a few times and then
//    replaced, so it is kept compact. Every read gives the same text from
//    either form: the compact text is json-c's own print, and its strings are
//    decoded from json-c's own escapes.
#include "KesJSON.h"

#include <json-c/json.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "text_util.h"

namespace {

constexpr int kPrintFlags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
constexpr std::string_view kNoValue = "NULL";

struct TokenerDeleter {
    void operator()(json_tokener *tok) const { json_tokener_free(tok); }
};
using TokenerPtr = std::unique_ptr<json_tokener, TokenerDeleter>;

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One array step must be a whole decimal index; a sign or anything else is a
// member name that an array cannot have.
bool ParseIndex(std::string_view step, std::size_t &index) {
    if (step.empty()) {
        return false;
    }
    std::size_t value = 0;
    for (const char c : step) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<std::size_t>(c - '0');
        if (value > (SIZE_MAX - digit) / 10) {
            return false; // no array is that long
        }
        value = value * 10 + digit;
    }
    index = value;
    return true;
}

// Follows the bracket path from root; nullptr when it leads to no value
// (including a JSON null).
json_object *Walk(json_object *root, std::string_view path) {
    json_object *cur = root;
    while (!path.empty()) {
        if (cur == nullptr || path.front() != '[') {
            return nullptr;
        }
        const std::size_t close = path.find(']');
        if (close == std::string_view::npos) {
            return nullptr;
        }
        const std::string_view step = path.substr(1, close - 1);
        path.remove_prefix(close + 1);

        if (json_object_is_type(cur, json_type_object)) {
            const std::string key(step); // json-c looks members up by C string
            json_object *member = nullptr;
            if (!json_object_object_get_ex(cur, key.c_str(), &member)) {
                return nullptr;
            }
            cur = member;
        } else if (json_object_is_type(cur, json_type_array)) {
            std::size_t index = 0;
            if (!ParseIndex(step, index) || index >= json_object_array_length(cur)) {
                return nullptr;
            }
            cur = json_object_array_get_idx(cur, index);
        } else {
            return nullptr;
        }
    }
    return cur;
}

// ---- compact documents

// The block of a compact document: its length, then its text and a zero byte.
// The handle is the block's address with its lowest bit set. Every parsed
// document's handle is a json_object from malloc, aligned, so that bit is
// clear there: one handle type serves both forms without a wrapper around
// every parse.
struct CompactBlock {
    std::size_t length;
    char *Text() { return reinterpret_cast<char *>(this + 1); }
};
constexpr std::uintptr_t kCompactTag = 1;
static_assert(alignof(std::max_align_t) > kCompactTag);

bool IsCompact(JSONode node) {
    return (reinterpret_cast<std::uintptr_t>(node) & kCompactTag) != 0;
}

CompactBlock *BlockOf(JSONode node) {
    return reinterpret_cast<CompactBlock *>(reinterpret_cast<std::uintptr_t>(node) & ~kCompactTag);
}

std::string_view CompactText(JSONode node) {
    CompactBlock *block = BlockOf(node);
    return std::string_view(block->Text(), block->length);
}

JSONode NewCompact(std::string_view text) {
    void *memory = std::malloc(sizeof(CompactBlock) + text.size() + 1);
    if (memory == nullptr) {
        return nullptr;
    }
    auto *block = new (memory) CompactBlock{text.size()};
    std::memcpy(block->Text(), text.data(), text.size());
    block->Text()[text.size()] = '\0';
    return reinterpret_cast<JSONode>(reinterpret_cast<std::uintptr_t>(block) | kCompactTag);
}

// The extents of values in a JSON text. The texts are json-c's prints, well
// formed and without white space between tokens; a malformed text only leads
// to no value (every position is checked against the end).
class TextWalker {
public:
    explicit TextWalker(std::string_view text) : text_(text) {}

    // The text of the value at the bracket path; false when it leads to no
    // value (including a JSON null), as Walk does on a parsed document.
    bool Find(std::string_view path, std::string_view &value) const {
        std::size_t begin = Skip(0);
        std::size_t end = ValueEnd(begin);
        while (!path.empty() && end != kNone) {
            if (path.front() != '[') {
                return false;
            }
            const std::size_t close = path.find(']');
            if (close == std::string_view::npos) {
                return false;
            }
            const std::string_view step = path.substr(1, close - 1);
            path.remove_prefix(close + 1);
            if (text_[begin] == '{') {
                begin = Member(begin, step);
            } else if (std::size_t index = 0; text_[begin] == '[' && ParseIndex(step, index)) {
                begin = Element(begin, index);
            } else {
                return false;
            }
            end = begin != kNone ? ValueEnd(begin) : kNone;
        }
        if (end == kNone) {
            return false;
        }
        value = text_.substr(begin, end - begin);
        return value != "null";
    }

private:
    static constexpr std::size_t kNone = std::string_view::npos;

    std::size_t Skip(std::size_t i) const {
        while (i < text_.size() && IsJsonSpace(text_[i])) {
            ++i;
        }
        return i;
    }

    bool At(std::size_t i, char c) const { return i < text_.size() && text_[i] == c; }

    // The position after the string that opens at i.
    std::size_t StringEnd(std::size_t i) const {
        for (++i; i < text_.size(); ++i) {
            if (text_[i] == '\\') {
                ++i;
            } else if (text_[i] == '"') {
                return i + 1;
            }
        }
        return kNone;
    }

    // The position after the value that starts at i; kNone when there is none.
    std::size_t ValueEnd(std::size_t i) const {
        if (i >= text_.size()) {
            return kNone;
        }
        const char first = text_[i];
        if (first == '"') {
            return StringEnd(i);
        }
        if (first == '{' || first == '[') {
            std::size_t depth = 0;
            for (; i < text_.size(); ++i) {
                const char c = text_[i];
                if (c == '"') {
                    i = StringEnd(i);
                    if (i == kNone) {
                        return kNone;
                    }
                    --i;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    return i + 1;
                }
            }
            return kNone;
        }
        const std::size_t end = text_.find_first_of(",:]} \t\n\r", i);
        return end == i ? kNone : std::min(end, text_.size());
    }

    // Moves from the end of an item to the start of the next one, past the
    // comma; kNone at the end of the container or in a malformed text.
    std::size_t Next(std::size_t end) const {
        const std::size_t i = Skip(end);
        return At(i, ',') ? Skip(i + 1) : kNone;
    }

    // The start of the value of member `name` in the object at `open`.
    std::size_t Member(std::size_t open, std::string_view name) const {
        for (std::size_t i = Skip(open + 1); At(i, '"');) {
            const std::size_t keyEnd = StringEnd(i);
            if (keyEnd == kNone) {
                return kNone;
            }
            const std::string_view key = text_.substr(i, keyEnd - i);
            const std::size_t colon = Skip(keyEnd);
            if (!At(colon, ':')) {
                return kNone;
            }
            const std::size_t value = Skip(colon + 1);
            if (KeyIs(key, name)) {
                return value;
            }
            const std::size_t end = ValueEnd(value);
            if (end == kNone) {
                return kNone;
            }
            i = Next(end);
        }
        return kNone;
    }

    // The start of element `index` of the array at `open`.
    std::size_t Element(std::size_t open, std::size_t index) const {
        std::size_t i = Skip(open + 1);
        if (At(i, ']')) {
            return kNone;
        }
        for (; index > 0 && i != kNone; --index) {
            const std::size_t end = ValueEnd(i);
            i = end != kNone ? Next(end) : kNone;
        }
        return i;
    }

    static bool KeyIs(std::string_view quoted, std::string_view name);

    std::string_view text_;
};

// Appends the UTF-8 form of one code unit of a \u escape.
void AppendUtf8(std::string &out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// The characters of a quoted JSON string. json-c escapes only the quote, the
// backslash and control characters (\b \f \n \r \t, the others as \u00XX);
// the other escapes are read too. False for a malformed escape.
bool Unescape(std::string_view quoted, std::string &out) {
    const std::string_view body = quoted.substr(1, quoted.size() - 2);
    out.clear();
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\') {
            out += body[i];
            continue;
        }
        if (++i >= body.size()) {
            return false;
        }
        switch (body[i]) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            if (i + 4 >= body.size()) {
                return false;
            }
            unsigned code = 0;
            for (std::size_t k = 1; k <= 4; ++k) {
                const char c = body[i + k];
                const int digit = c >= '0' && c <= '9'   ? c - '0'
                                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
                if (digit < 0) {
                    return false;
                }
                code = code * 16 + static_cast<unsigned>(digit);
            }
            AppendUtf8(out, code);
            i += 4;
            break;
        }
        default:
            out += body[i];
            break; // \" \\ \/
        }
    }
    return true;
}

bool TextWalker::KeyIs(std::string_view quoted, std::string_view name) {
    if (quoted.find('\\') == std::string_view::npos) {
        return quoted.substr(1, quoted.size() - 2) == name;
    }
    std::string key;
    return Unescape(quoted, key) && key == name;
}

// The value's text in a compact document as ValueText gives it.
bool CompactValueText(JSONode node, std::string_view path, std::string_view &text, std::string &decoded) {
    std::string_view value;
    if (!TextWalker(CompactText(node)).Find(path, value)) {
        return false;
    }
    if (value.front() != '"') {
        text = value;
        return true;
    }
    if (value.find('\\') == std::string_view::npos) {
        text = value.substr(1, value.size() - 2);
        return true;
    }
    if (!Unescape(value, decoded)) {
        return false;
    }
    text = decoded;
    return true;
}

// ---- both forms

// The value's text as JSON_Get gives it, viewed in memory owned by the
// document or, for a decoded string of a compact document, by `decoded`
// (valid until either changes or is released). False when the path leads to
// no value.
bool ValueText(JSONode node, const char *path, std::string_view &text, std::string &decoded) {
    if (node == nullptr || path == nullptr) {
        return false;
    }
    if (IsCompact(node)) {
        return CompactValueText(node, path, text, decoded);
    }
    json_object *value = Walk(static_cast<json_object *>(node), path);
    if (value == nullptr) {
        return false;
    }
    if (json_object_is_type(value, json_type_string)) {
        const char *s = json_object_get_string(value);
        const int n = json_object_get_string_len(value);
        if (s == nullptr || n < 0) {
            return false;
        }
        text = std::string_view(s, static_cast<std::size_t>(n));
        return true;
    }
    std::size_t n = 0;
    const char *s = json_object_to_json_string_length(value, kPrintFlags, &n);
    if (s == nullptr) {
        return false; // printing ran out of memory
    }
    text = std::string_view(s, n);
    return true;
}

} // namespace

extern "C" {

JSONode JSON_Parser(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    const std::size_t len = std::strlen(text);
    if (len >= static_cast<std::size_t>(INT_MAX)) {
        return nullptr; // json-c takes an int length
    }
    TokenerPtr tok(json_tokener_new());
    if (!tok) {
        return nullptr;
    }
    json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT);
    // The terminating zero is handed over too: it tells the tokener the text
    // has ended, so a bare number or literal completes instead of waiting for
    // more input.
    json_object *doc = json_tokener_parse_ex(tok.get(), text, static_cast<int>(len + 1));
    if (doc == nullptr || json_tokener_get_error(tok.get()) != json_tokener_success) {
        json_object_put(doc);
        return nullptr;
    }
    for (std::size_t i = json_tokener_get_parse_end(tok.get()); i < len; ++i) {
        if (!IsJsonSpace(text[i])) {
            json_object_put(doc);
            return nullptr;
        }
    }
    return doc;
}

int JSON_Get(JSONode node, const char *path, char *buf, int len) {
    std::string_view text;
    std::string decoded;
    bool found = false;
    try {
        found = ValueText(node, path, text, decoded);
    } catch (...) {
        found = false; // a member key could not be allocated
    }
    if (buf != nullptr && len > 0) {
        sn::CopyText(buf, static_cast<std::size_t>(len), found ? text : kNoValue);
    }
    return found ? 0 : -1;
}

void JSON_Destory(JSONode *pnode) {
    if (pnode == nullptr || *pnode == nullptr) {
        return;
    }
    if (IsCompact(*pnode)) {
        std::free(BlockOf(*pnode));
        *pnode = nullptr;
        return;
    }
    json_object_put(static_cast<json_object *>(*pnode));
    *pnode = nullptr;
}

} // extern "C"

std::string JSON_GetText(JSONode node, const char *path) {
    std::string_view text;
    std::string decoded;
    if (!ValueText(node, path, text, decoded)) {
        return std::string(kNoValue);
    }
    return std::string(text);
}

JSONode JSON_Share(JSONode node, const char *path) {
    if (node == nullptr || path == nullptr) {
        return nullptr;
    }
    if (IsCompact(node)) {
        return JSON_Compact(node, path); // a block of its own: no count to share
    }
    try {
        return json_object_get(Walk(static_cast<json_object *>(node), path));
    } catch (...) {
        return nullptr; // a member key could not be allocated
    }
}

JSONode JSON_Compact(JSONode node, const char *path) {
    if (node == nullptr || path == nullptr) {
        return nullptr;
    }
    if (IsCompact(node)) {
        std::string_view value;
        return TextWalker(CompactText(node)).Find(path, value) ? NewCompact(value) : nullptr;
    }
    try {
        json_object *value = Walk(static_cast<json_object *>(node), path);
        std::size_t n = 0;
        const char *text =
            value != nullptr ? json_object_to_json_string_length(value, kPrintFlags, &n) : nullptr;
        return text != nullptr ? NewCompact(std::string_view(text, n)) : nullptr;
    } catch (...) {
        return nullptr; // a member key could not be allocated
    }
}

size_t JSON_TextLength(JSONode node) {
    if (node != nullptr && IsCompact(node)) {
        return BlockOf(node)->length;
    }
    std::size_t n = 0;
    if (node == nullptr ||
        json_object_to_json_string_length(static_cast<json_object *>(node), kPrintFlags, &n) == nullptr) {
        return 0;
    }
    return n;
}
