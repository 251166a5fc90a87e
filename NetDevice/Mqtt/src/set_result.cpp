// The per-thread record of the last hub set.
#include "set_result.h"

#include <chrono>
#include <cstring>

#include "text_util.h"
#include "vozUzozOra_Status.h"

namespace sn::set_result {

namespace {

// Plain fixed-size memory: a thread_local with a destructor would keep the
// library from unloading for as long as the host thread lives. Hub IDs and
// item names the driver takes are far shorter; a longer text is cut.
struct Record {
    char hub[40];
    char item[80];
    Outcome outcome;
    int statusCode;
    std::chrono::steady_clock::time_point start;
    long long ms;
};

thread_local Record t_last{};

const char *Name(Outcome outcome) {
    switch (outcome) {
    case Outcome::None:
        return "none";
    case Outcome::Confirmed:
        return "confirmed";
    case Outcome::Refused:
        return "refused";
    case Outcome::TimedOut:
        return "timed_out";
    case Outcome::Invalid:
        return "invalid";
    case Outcome::NotRegistered:
        return "not_registered";
    case Outcome::NotSent:
        return "not_sent";
    case Outcome::ConnectionLost:
        return "connection_lost";
    case Outcome::Stopped:
        return "stopped";
    case Outcome::InCallback:
        return "in_callback";
    }
    return "none";
}

} // namespace

void Begin(std::string_view hub, std::string_view type) {
    sn::CopyText(t_last.hub, sizeof t_last.hub, hub);
    sn::CopyText(t_last.item, sizeof t_last.item, type);
    t_last.outcome = Outcome::None;
    t_last.statusCode = 0;
    t_last.ms = 0;
    t_last.start = std::chrono::steady_clock::now();
}

void Item(std::string_view name) {
    const std::size_t used = std::strlen(t_last.item);
    sn::CopyText(t_last.item + used, sizeof t_last.item - used, std::string("/").append(name));
}

void End(Outcome outcome, int statusCode) {
    t_last.outcome = outcome;
    t_last.statusCode = statusCode;
    t_last.ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t_last.start)
            .count();
}

std::string Text() {
    const Record &r = t_last;
    if (r.outcome == Outcome::None) {
        return R"({"outcome":"none"})";
    }
    std::string text = R"({"hub":")" + sn::JsonEscape(r.hub) + R"(","item":")" + sn::JsonEscape(r.item) +
                       R"(","outcome":")" + Name(r.outcome) + "\"";
    if (r.statusCode != 0) {
        text += sn::Format(",\"status_code\":%d", r.statusCode);
    }
    return text + sn::Format(",\"ms\":%lld}", r.ms);
}

} // namespace sn::set_result

extern "C" int vozUzozOra_LastSetResult(char *buf, int bufLen) {
    try {
        return sn::CopyOut(sn::set_result::Text(), buf, bufLen);
    } catch (...) {
        return -1;
    }
}
