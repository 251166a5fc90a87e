// The kinds of device messages: the topic's kind level and its row of the table.
#include "message_kind.h"

namespace sn::kind {

namespace {

// InfoOf indexes the table by kind, and KindOf falls back on the last row.
constexpr bool RowsInKindOrder() {
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        if (kKinds[i].kind != static_cast<Kind>(i)) {
            return false;
        }
    }
    return kKinds.back().kind == Kind::Other;
}
static_assert(RowsInKindOrder(), "kKinds: row i is Kind i, and Other is the last row");

// Every handled kind has a word of its own, and every kind a counter of its own.
constexpr bool NamesDistinct() {
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        if (kKinds[i].counter.empty() || (kKinds[i].kind != Kind::Other && kKinds[i].word.empty())) {
            return false;
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (kKinds[i].counter == kKinds[j].counter ||
                (!kKinds[i].word.empty() && kKinds[i].word == kKinds[j].word)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(NamesDistinct(), "kKinds: words and counters are distinct and not empty");

} // namespace

std::string_view TopicKind(const char *topic) {
    if (topic == nullptr) {
        return {};
    }
    const std::string_view t(topic);
    if (t.empty() || t.front() != '/') {
        return {};
    }
    std::size_t i = 1;
    for (int level = 0; level < 3; ++level) {
        const std::size_t end = t.find('/', i);
        if (end == std::string_view::npos || end == i) {
            return {};
        }
        i = end + 1;
    }
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (i < t.size() && isSpace(t[i])) {
        ++i;
    }
    const std::size_t start = i;
    while (i < t.size() && !isSpace(t[i])) {
        ++i;
    }
    return t.substr(start, i - start);
}

Kind KindOf(std::string_view word) {
    for (std::size_t i = 0; i + 1 < kKinds.size(); ++i) {
        if (word == kKinds[i].word) {
            return kKinds[i].kind;
        }
    }
    return Kind::Other;
}

} // namespace sn::kind
