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
#include "KesJSON.h"

#include <json-c/json.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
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

// The value's text as JSON_Get gives it, viewed in memory owned by the
// document (valid until the document changes or is released). False when the
// path leads to no value.
bool ValueText(JSONode node, const char *path, std::string_view &text) {
    if (node == nullptr || path == nullptr) {
        return false;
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
    bool found = false;
    try {
        found = ValueText(node, path, text);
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
    json_object_put(static_cast<json_object *>(*pnode));
    *pnode = nullptr;
}

} // extern "C"

std::string JSON_GetText(JSONode node, const char *path) {
    std::string_view text;
    if (!ValueText(node, path, text)) {
        return std::string(kNoValue);
    }
    return std::string(text);
}

JSONode JSON_Share(JSONode node, const char *path) {
    if (node == nullptr || path == nullptr) {
        return nullptr;
    }
    try {
        return json_object_get(Walk(static_cast<json_object *>(node), path));
    } catch (...) {
        return nullptr; // a member key could not be allocated
    }
}

size_t JSON_TextLength(JSONode node) {
    std::size_t n = 0;
    if (node == nullptr ||
        json_object_to_json_string_length(static_cast<json_object *>(node), kPrintFlags, &n) == nullptr) {
        return 0;
    }
    return n;
}
