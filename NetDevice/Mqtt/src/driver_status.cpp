// The status call: the session's state and the traffic counters as one JSON
// object.
#include "driver_status.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "after_fork.h"
#include "text_util.h"
#include "thread_annotations.h"
#include "vozUzozOra_Status.h"

namespace sn::status {

namespace {

using Clock = std::chrono::steady_clock;
// Collects what the driver reports about itself in one static record and prints it as a JSON
// object on request. Setters and counters may run on one thread while Text runs on another:
// numbers are atomics, and texts with their times sit behind one mutex. Text copies the texts
// under that mutex and formats after releasing it. The members are read one after another, so the
// output is no single snapshot; setters therefore store a state's details before the state itself.
constexpr std::int64_t kNone = -1;

// Indexed by the number of State, so the names must stand in the order of its values.
constexpr std::array<const char *, 6> kStateNames = {
    "stopped", "waiting_for_callback", "config_error", "connecting", "connected", "reconnecting"};
// A report is counted at its event's position here, and Text prints the event number itself as the
// JSON key.
constexpr std::array<int, 5> kEvents = {SN_Inf_UpdateInterface_Data, SN_SenHub_Register,
                                        SN_SenHub_SendInfoSpec, SN_SenHub_AutoReportData,
                                        SN_SenHub_Disconnect};
// Indexed by the number of Command; a new outcome needs its name at the same position, as the
// counter array takes its size from this list.
constexpr std::array<const char *, 4> kCommandNames = {"sent", "confirmed", "refused", "timed_out"};
// Indexed by the number of Refusal, in the same way.
constexpr std::array<const char *, 3> kRefusalNames = {"strict_ids", "hub_limit", "document_limit"};

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// One counter a kind, in the rows' order of the kinds' table.
using KindCounts = std::array<std::atomic<std::uint64_t>, sn::kind::kKinds.size()>;

struct Status {
    std::atomic<int> state{static_cast<int>(State::Stopped)};
    // Both times are steady-clock milliseconds, with kNone for "not set"; changes of the wall
    // clock do not disturb the ages and delays computed from them.
    std::atomic<std::int64_t> connectedSinceMs{kNone};
    std::atomic<std::int64_t> nextAttemptMs{kNone};
    KindCounts messages{};
    std::atomic<std::uint64_t> dropped{0};
    std::array<std::atomic<std::uint64_t>, kEvents.size()> reports{};
    std::array<std::atomic<std::uint64_t>, kCommandNames.size()> commands{};
    std::atomic<std::uint64_t> reconnects{0};
    std::array<std::atomic<std::uint64_t>, kRefusalNames.size()> refused{};
    KindCounts queueDroppedByKind{};

    sn::Mutex textMutex;
    char broker[320] GUARDED_BY(textMutex); // "host:port"; a host name has at most 253 characters
    // With --broker entries: the JSON array of their texts, and the entry in use (from 1).
    char brokers[4096] GUARDED_BY(textMutex);
    // 0 until SetBrokerInUse names an entry.
    int brokerEntry GUARDED_BY(textMutex);
    char error[1024] GUARDED_BY(textMutex); // the error lines, cut at this size
    char lastError[1024] GUARDED_BY(textMutex);
    std::int64_t lastErrorMs GUARDED_BY(textMutex);
    char reloadError[1024] GUARDED_BY(textMutex); // why the last vozUzozOra_Reload refused the file
    // With --failback-after: the probe period (0: no fail-back), the last probe's result and its time.
    std::int64_t failBackPeriodS GUARDED_BY(textMutex);
    char lastProbe[512] GUARDED_BY(textMutex);
    std::int64_t lastProbeMs GUARDED_BY(textMutex);
};
// Nothing to destroy: a driver thread may still count while the process exits,
// and nothing is left behind when the library is unloaded.
static_assert(std::is_trivially_destructible_v<Status>);
Status g_status;

Status &S() {
    return g_status;
}

// A printed text as the status shows it: without its final line ends.
std::string WithoutLineEnds(std::string text) {
    // Only the end is trimmed: "a\nb\n\n" becomes "a\nb", and JsonEscape deals with the inner line
    // end later.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// The counts under the kinds' counter names, in the table's order.
void AppendKindCounts(std::string &out, const KindCounts &counts) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // The counting functions index by the value of Kind, this loop by table row. Row i must
        // therefore describe the kind with value i, or counts appear under the wrong name.
        const std::string_view name = sn::kind::kKinds[i].counter;
        // The name is a string_view, which need not end in a zero byte, so its length is passed
        // along.
        out += Format("%s\"%.*s\":%llu", i == 0 ? "" : ",", static_cast<int>(name.size()), name.data(),
                      static_cast<unsigned long long>(counts[i].load()));
    }
}

// The queue's "dropped": the drops of the data class.
std::uint64_t DataDropped(const KindCounts &queueDroppedByKind) {
    std::uint64_t dropped = 0;
    for (const sn::kind::KindInfo &kind : sn::kind::kKinds) {
        if (kind.dropClass == sn::kind::DropClass::Data) {
            dropped += queueDroppedByKind[static_cast<std::size_t>(kind.kind)].load();
        }
    }
    return dropped;
}

// Never the registry lock: a host's callback may hold it for seconds, and
// the status call answers at once on any thread.
std::size_t HubCount() {
    return mqtthal::LastHubCount();
}

} // namespace

void ForgetParent() {
    sn::after_fork::MakeNew(g_status);
}

// Clears counters, times and texts but leaves the state to SetState. The times of the last error
// and last probe may stay, because Text prints them only beside a non-empty text, and each setter
// writes text and time together.
void Reset() {
    Status &s = S();
    for (auto &c : s.messages) {
        c = 0;
    }
    for (auto &c : s.reports) {
        c = 0;
    }
    for (auto &c : s.commands) {
        c = 0;
    }
    for (auto &c : s.refused) {
        c = 0;
    }
    for (auto &c : s.queueDroppedByKind) {
        c = 0;
    }
    s.dropped = 0;
    s.reconnects = 0;
    s.connectedSinceMs = kNone;
    s.nextAttemptMs = kNone;
    sn::MutexLock lock(s.textMutex);
    s.broker[0] = '\0';
    s.brokers[0] = '\0';
    s.brokerEntry = 0;
    s.error[0] = '\0';
    s.lastError[0] = '\0';
    s.reloadError[0] = '\0';
    s.failBackPeriodS = 0;
    s.lastProbe[0] = '\0';
}

void SetState(State state) {
    Status &s = S();
    // Leaving Connected drops the connection's start, so a later connection cannot show an old
    // age. The next attempt's time is kept, since the waiting states still print it.
    if (state != State::Connected) {
        s.connectedSinceMs = kNone;
    }
    s.state = static_cast<int>(state);
}

void SetConfigError(std::string error) {
    Status &s = S();
    error = WithoutLineEnds(std::move(error));
    {
        // The block ends the lock before SetLastError, which takes the same mutex.
        sn::MutexLock lock(s.textMutex);
        CopyText(s.error, error);
    }
    SetLastError(std::move(error));
    // Set last: a reader that sees ConfigError then finds the error text already stored.
    SetState(State::ConfigError);
}

void SetLastError(std::string reason) {
    Status &s = S();
    reason = WithoutLineEnds(std::move(reason));
    sn::MutexLock lock(s.textMutex);
    CopyText(s.lastError, reason);
    s.lastErrorMs = NowMs();
}

void SetReloadError(std::string error) {
    Status &s = S();
    error = WithoutLineEnds(std::move(error));
    sn::MutexLock lock(s.textMutex);
    CopyText(s.reloadError, error);
}

void SetBroker(std::string broker) {
    Status &s = S();
    sn::MutexLock lock(s.textMutex);
    CopyText(s.broker, broker);
    // Naming a broker ends an earlier configuration error; SetBrokerInUse leaves that text alone.
    s.error[0] = '\0';
}

void SetBrokerList(const std::vector<std::string> &entries) {
    std::string list;
    for (const std::string &entry : entries) {
        // Builds the JSON array piece by piece: entries a:1 and b:2 give ["a:1","b:2"]. No entries
        // give an empty text, and Text then omits the member.
        list += (list.empty() ? "[\"" : ",\"") + JsonEscape(entry) + "\"";
    }
    list += list.empty() ? "" : "]";
    Status &s = S();
    sn::MutexLock lock(s.textMutex);
    // A list too long for the status is left out rather than cut into invalid JSON.
    CopyText(s.brokers, list.size() < sizeof s.brokers ? list : std::string());
    s.brokerEntry = 0;
}

void SetBrokerInUse(std::string broker, int entry) {
    Status &s = S();
    sn::MutexLock lock(s.textMutex);
    CopyText(s.broker, broker);
    s.brokerEntry = entry;
}

void SetFailBackPeriod(std::chrono::seconds period) {
    Status &s = S();
    sn::MutexLock lock(s.textMutex);
    s.failBackPeriodS = period.count();
}

void SetFailBackProbe(std::chrono::seconds period, std::string result) {
    Status &s = S();
    sn::MutexLock lock(s.textMutex);
    s.failBackPeriodS = period.count();
    CopyText(s.lastProbe, result);
    s.lastProbeMs = NowMs();
}

void SetConnected() {
    Status &s = S();
    s.nextAttemptMs = kNone;
    // The start time is stored before the state, so a reader that sees Connected does not miss it.
    s.connectedSinceMs = NowMs();
    s.state = static_cast<int>(State::Connected);
}

void SetNextAttempt(std::chrono::steady_clock::duration delay) {
    S().nextAttemptMs = NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
}

void ClearNextAttempt() {
    S().nextAttemptMs = kNone;
}

void CountMessage(sn::kind::Kind kind) {
    // Relaxed order is enough for a plain tally: no increment is lost, and no other data is
    // published through it. The kind is used as an index unchecked.
    S().messages[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
}

void CountDropped() {
    S().dropped.fetch_add(1, std::memory_order_relaxed);
}

void CountReport(int event) {
    for (std::size_t i = 0; i < kEvents.size(); ++i) {
        // An event that is not in kEvents is counted nowhere.
        if (kEvents[i] == event) {
            S().reports[i].fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void CountCommand(Command outcome) {
    S().commands[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

void CountReconnect() {
    S().reconnects.fetch_add(1, std::memory_order_relaxed);
}

void CountQueueDropped(sn::kind::Kind kind) {
    S().queueDroppedByKind[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
}

void CountRefused(Refusal reason) {
    S().refused[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
    // A refused message also counts as dropped, so the "dropped" total includes the refusals.
    CountDropped();
}

std::string Text() {
    Status &s = S();
    // Loaded once, so that every state test below agrees with the name printed first.
    const auto state = static_cast<std::size_t>(s.state.load());
    std::string broker;
    std::string brokers;
    int brokerEntry = 0;
    std::string error;
    std::string lastError;
    std::string reloadError;
    std::int64_t lastErrorMs = 0;
    std::int64_t failBackPeriodS = 0;
    std::string lastProbe;
    std::int64_t lastProbeMs = 0;
    {
        // Only copying happens under the lock; escaping and formatting would make the setters wait
        // longer.
        sn::MutexLock lock(s.textMutex);
        broker = s.broker;
        brokers = s.brokers;
        brokerEntry = s.brokerEntry;
        error = s.error;
        lastError = s.lastError;
        lastErrorMs = s.lastErrorMs;
        reloadError = s.reloadError;
        failBackPeriodS = s.failBackPeriodS;
        lastProbe = s.lastProbe;
        lastProbeMs = s.lastProbeMs;
    }
    // A number outside the table prints as "stopped" instead of reading past its end.
    std::string out = Format("{\"state\":\"%s\"", kStateNames[state < kStateNames.size() ? state : 0]);
    if (state == static_cast<std::size_t>(State::ConfigError)) {
        out += ",\"error\":\"" + JsonEscape(error) + "\"";
    }
    if (!broker.empty()) {
        out += ",\"broker\":\"" + JsonEscape(broker) + "\"";
    }
    if (!brokers.empty()) {
        // The list was escaped when it was stored and goes in as it is; escaping it again would
        // break the array.
        out += ",\"brokers\":" + brokers + Format(",\"broker_entry\":%d", brokerEntry);
    }
    // Read after the texts and their times were copied, so the ages of the last error and last
    // probe cannot be negative.
    const std::int64_t now = NowMs();
    const std::int64_t next = s.nextAttemptMs.load();
    if (next != kNone && (state == static_cast<std::size_t>(State::Connecting) ||
                          state == static_cast<std::size_t>(State::Reconnecting) ||
                          state == static_cast<std::size_t>(State::ConfigError))) {
        // Rounded up, so 0 appears only when the attempt is due: 1 ms left gives 1, 1500 ms gives
        // (1500 + 999) / 1000 = 2.
        out += Format(",\"next_attempt_s\":%lld",
                      static_cast<long long>(next > now ? (next - now + 999) / 1000 : 0));
    }
    const std::int64_t since = s.connectedSinceMs.load();
    // The state was loaded earlier and the connection may have ended since; the kNone test then
    // leaves the member out.
    if (since != kNone && state == static_cast<std::size_t>(State::Connected)) {
        // Rounded down to full seconds: 1999 ms gives 1.
        out += Format(",\"connected_s\":%lld", static_cast<long long>((now - since) / 1000));
    }
    out += Format(",\"hubs\":%zu,\"messages\":{", HubCount());
    AppendKindCounts(out, s.messages);
    out += Format("},\"dropped\":%llu,\"reports\":{", static_cast<unsigned long long>(s.dropped.load()));
    for (std::size_t i = 0; i < kEvents.size(); ++i) {
        out += Format("%s\"%d\":%llu", i == 0 ? "" : ",", kEvents[i],
                      static_cast<unsigned long long>(s.reports[i].load()));
    }
    out += "},\"commands\":{";
    for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
        out += Format("%s\"%s\":%llu", i == 0 ? "" : ",", kCommandNames[i],
                      static_cast<unsigned long long>(s.commands[i].load()));
    }
    out +=
        Format("},\"reconnects\":%llu,\"refused\":{", static_cast<unsigned long long>(s.reconnects.load()));
    for (std::size_t i = 0; i < kRefusalNames.size(); ++i) {
        out += Format("%s\"%s\":%llu", i == 0 ? "" : ",", kRefusalNames[i],
                      static_cast<unsigned long long>(s.refused[i].load()));
    }
    // "dropped" in the queue object covers the data class alone, while the object after it lists
    // the drops of every kind, so their sum may be larger.
    out +=
        Format("},\"queue\":{\"waiting\":%zu,\"dropped\":%llu},\"queue_dropped_by_kind\":{",
               mqtthal::QueuedMessages(), static_cast<unsigned long long>(DataDropped(s.queueDroppedByKind)));
    AppendKindCounts(out, s.queueDroppedByKind);
    out += "}";
    // Last, so that the members before it stand where they always have.
    if (!lastError.empty() && (state == static_cast<std::size_t>(State::Connecting) ||
                               state == static_cast<std::size_t>(State::Reconnecting) ||
                               state == static_cast<std::size_t>(State::ConfigError))) {
        out += ",\"last_error\":\"" + JsonEscape(lastError) + "\"";
        out += Format(",\"last_error_s\":%lld", static_cast<long long>((now - lastErrorMs) / 1000));
    }
    // Only after a refused vozUzozOra_Reload: a status without one reads as it always did.
    if (!reloadError.empty()) {
        out += ",\"reload_error\":\"" + JsonEscape(reloadError) + "\"";
    }
    // Only with --failback-after.
    if (failBackPeriodS > 0) {
        // The period appears as soon as fail-back is on; the probe's result and age join it after
        // the first probe with a text.
        out += Format(",\"failback\":{\"period_s\":%lld", static_cast<long long>(failBackPeriodS));
        if (!lastProbe.empty()) {
            out += ",\"last_probe\":\"" + JsonEscape(lastProbe) + "\"" +
                   Format(",\"last_probe_s\":%lld", static_cast<long long>((now - lastProbeMs) / 1000));
        }
        out += "}";
    }
    out += "}";
    return out;
}

} // namespace sn::status

extern "C" int vozUzozOra_GetStatus(char *buf, int bufLen) {
    try {
        // Building the text allocates memory and may throw; a C caller cannot handle an exception,
        // so it gets -1 instead.
        return sn::CopyOut(sn::status::Text(), buf, bufLen);
    } catch (...) {
        return -1;
    }
}
