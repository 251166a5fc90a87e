// The item texts of get and set requests: a JSON object when the host writes
// one, else the older grammar that hosts have always been sent through.
#include "request_text.h"

#include <json-c/json.h>

#include <climits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "text_util.h"

namespace sn {

namespace {

// In place on a std::string, as trimDQ does on a C text.
void TrimQuotes(std::string *a) {
    const std::size_t lead = a->find_first_not_of('"');
    a->erase(0, lead == std::string::npos ? a->size() : lead);
    if (a->size() >= 2) {
        while (a->size() > 1 && (a->back() == ' ' || a->back() == '"')) {
            a->pop_back();
        }
    }
}

// The reading of an item text that is not a JSON object, kept for hosts that
// have always sent such texts: "%*[^:]:\"%[^\"]%*2c%*[^:]:%[^}]" as sscanf
// reads it, but into unbounded strings so that the caller can tell a long name
// from a short one. A part that does not match leaves it and every later part
// empty. The value (when asked for) has its quotes trimmed.
void ParseLegacyRequest(std::string_view s, std::string *name, std::string *value) {
    name->clear();
    if (value != nullptr) {
        value->clear();
    }
    const std::size_t n = s.size();
    // %*[^:] must consume at least one character.
    std::size_t i = s.find(':');
    if (i == 0 || i == std::string_view::npos) {
        return;
    }
    ++i; // the ':'
    if (i >= n || s[i] != '"') {
        return;
    }
    ++i;
    std::size_t end = s.find('"', i);
    if (end == std::string_view::npos) {
        end = n;
    }
    if (end == i) {
        return;
    }
    name->assign(s.substr(i, end - i));
    if (value == nullptr) {
        return;
    }
    i = end;
    if (n - i < 2) { // %*2c
        return;
    }
    i += 2;
    const std::size_t colon = s.find(':', i);
    if (colon == std::string_view::npos || colon == i) {
        return;
    }
    i = colon + 1;
    end = s.find('}', i);
    if (end == std::string_view::npos) {
        end = n;
    }
    if (end == i) {
        return;
    }
    value->assign(s.substr(i, end - i));
    TrimQuotes(value);
}

// Deepest nesting of arrays and objects in an item text read as JSON; a data
// point has none, and the limit bounds the scanner's recursion.
constexpr int kMaxJsonDepth = 32;

// Checks that a text is one JSON object (RFC 8259, white space around it
// allowed; bytes from 0x80 up are not checked as UTF-8) and keeps the text of
// its members as written. json-c's parser is not used for this: it also takes
// texts that are no JSON (single-quoted strings, NaN, "1.") and rewrites
// integers (-0 becomes 0, a large one saturates), while a number has to reach
// the device as the host wrote it.
class JsonScanner {
public:
    struct Member {
        std::string_view key;   // the string literal, quotes included
        std::string_view value; // the value's text
    };

    explicit JsonScanner(std::string_view text) : s_(text) {}

    bool Object(std::vector<Member> *members) {
        Blanks();
        if (!ObjectAt(0, members)) {
            return false;
        }
        Blanks();
        return i_ == s_.size();
    }

    // The whole text is one number, true or false, with nothing around it.
    bool NumberOrBoolean() {
        if (s_.empty()) {
            return false;
        }
        const bool read = s_[0] == 't' ? Word("true") : s_[0] == 'f' ? Word("false") : Number();
        return read && i_ == s_.size();
    }

private:
    bool ObjectAt(int depth, std::vector<Member> *members) {
        if (!Take('{')) {
            return false;
        }
        Blanks();
        if (Take('}')) {
            return true;
        }
        for (;;) {
            const std::size_t keyAt = i_;
            if (!String()) {
                return false;
            }
            const std::string_view key = s_.substr(keyAt, i_ - keyAt);
            Blanks();
            if (!Take(':')) {
                return false;
            }
            Blanks();
            const std::size_t valueAt = i_;
            if (!Value(depth)) {
                return false;
            }
            if (members != nullptr) {
                members->push_back({key, s_.substr(valueAt, i_ - valueAt)});
            }
            Blanks();
            if (Take('}')) {
                return true;
            }
            if (!Take(',')) {
                return false;
            }
            Blanks();
        }
    }

    bool ArrayAt(int depth) {
        if (!Take('[')) {
            return false;
        }
        Blanks();
        if (Take(']')) {
            return true;
        }
        for (;;) {
            if (!Value(depth)) {
                return false;
            }
            Blanks();
            if (Take(']')) {
                return true;
            }
            if (!Take(',')) {
                return false;
            }
            Blanks();
        }
    }

    bool Value(int depth) {
        if (i_ >= s_.size()) {
            return false;
        }
        switch (s_[i_]) {
        case '{':
            return depth + 1 < kMaxJsonDepth && ObjectAt(depth + 1, nullptr);
        case '[':
            return depth + 1 < kMaxJsonDepth && ArrayAt(depth + 1);
        case '"':
            return String();
        case 't':
            return Word("true");
        case 'f':
            return Word("false");
        case 'n':
            return Word("null");
        default:
            return Number();
        }
    }

    bool String() {
        if (!Take('"')) {
            return false;
        }
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') {
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                continue;
            }
            if (i_ >= s_.size()) {
                return false;
            }
            const char escape = s_[i_++];
            if (escape == 'u') {
                for (int k = 0; k < 4; ++k) {
                    if (i_ >= s_.size() || !IsHexDigit(s_[i_])) {
                        return false;
                    }
                    ++i_;
                }
            } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }

    bool Number() {
        Take('-');
        if (!Take('0') && !Digits()) {
            return false;
        }
        if (Take('.') && !Digits()) {
            return false;
        }
        if (Take('e') || Take('E')) {
            if (!Take('+')) {
                Take('-');
            }
            if (!Digits()) {
                return false;
            }
        }
        return true;
    }

    bool Digits() {
        const std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            ++i_;
        }
        return i_ > start;
    }

    bool Word(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) {
            return false;
        }
        i_ += word.size();
        return true;
    }

    void Blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
            ++i_;
        }
    }

    bool Take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }

    static bool IsHexDigit(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// The characters of a string literal the scanner has checked. json-c decodes
// the escapes (surrogate pairs included); it fails only when out of memory,
// and then the item fails too rather than being read some other way.
std::string StringValue(std::string_view literal) {
    const std::string_view inner = literal.substr(1, literal.size() - 2);
    if (inner.find('\\') == std::string_view::npos) {
        return std::string(inner);
    }
    if (literal.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("string literal too long for json-c");
    }
    const std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tokener(json_tokener_new(),
                                                                              &json_tokener_free);
    if (tokener == nullptr) {
        throw std::bad_alloc();
    }
    json_tokener_set_flags(tokener.get(), JSON_TOKENER_STRICT);
    const std::unique_ptr<json_object, decltype(&json_object_put)> decoded(
        json_tokener_parse_ex(tokener.get(), literal.data(), static_cast<int>(literal.size())),
        &json_object_put);
    if (decoded == nullptr || !json_object_is_type(decoded.get(), json_type_string)) {
        throw std::bad_alloc();
    }
    return std::string(json_object_get_string(decoded.get()),
                       static_cast<std::size_t>(json_object_get_string_len(decoded.get())));
}

// Whether a value member's text is a null, an object or an array.
bool IsNoDataPoint(std::string_view value) {
    return value.front() == '{' || value.front() == '[' || value == "null";
}

// A data point's value: a string decoded, a number or boolean as written. A
// null, an object or an array is no value.
std::string ValueText(std::string_view value) {
    if (IsNoDataPoint(value)) {
        return std::string();
    }
    return value.front() == '"' ? StringValue(value) : std::string(value);
}

// Reads an item text that is one JSON object: the name is its member "n" (a
// string), the value its member "sv", "v" or "bv". When several of those are
// given, the first in the text is the value; a member given twice counts by
// its last occurrence, as JSON readers usually take it. False, with nothing
// written, when the text is not a JSON object.
bool ReadJsonRequest(std::string_view s, std::string *name, std::string *value, bool *noDataPoint) {
    std::vector<JsonScanner::Member> members;
    if (!JsonScanner(s).Object(&members)) {
        return false;
    }
    std::string readName;
    std::string readValue;
    std::string valueKey;
    bool readNoDataPoint = false;
    for (const JsonScanner::Member &m : members) {
        const std::string key = StringValue(m.key);
        if (key == "n") {
            readName = m.value.front() == '"' ? StringValue(m.value) : std::string();
        } else if (value != nullptr && (key == "sv" || key == "v" || key == "bv") &&
                   (valueKey.empty() || key == valueKey)) {
            valueKey = key;
            readValue = ValueText(m.value);
            readNoDataPoint = IsNoDataPoint(m.value);
        }
    }
    *name = std::move(readName);
    if (value != nullptr) {
        *value = std::move(readValue);
    }
    if (noDataPoint != nullptr) {
        *noDataPoint = readNoDataPoint;
    }
    return true;
}

} // namespace

// Reads the name and (when asked for) the value of an item text: as JSON when
// the text is a JSON object, by the older grammar otherwise.
void ParseRequest(std::string_view s, std::string *name, std::string *value, bool *noDataPoint) {
    if (noDataPoint != nullptr) {
        *noDataPoint = false;
    }
    if (!ReadJsonRequest(s, name, value, noDataPoint)) {
        ParseLegacyRequest(s, name, value);
    }
}

std::string CommandValue(std::string_view value) {
    if (JsonScanner(value).NumberOrBoolean()) {
        return std::string(value);
    }
    return '"' + JsonEscape(value) + '"';
}

} // namespace sn
