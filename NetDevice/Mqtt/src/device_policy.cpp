// The hardening settings: atomics that the configuration load writes
// and message processing reads.
#include "device_policy.h"

#include <atomic>

namespace sn::policy {

namespace {

// Keeps the limits and switches for message processing and compares device identifiers with the
// device named in a topic. Apply stores a whole Settings, and Current reads it back field by field
// without a lock. The identifier functions share no state: TopicDevice cuts the device out of a
// topic, and the two comparisons look only at what follows its 4-character prefix.
constexpr std::size_t kPrefixLen = 4; // "0000" or "0017" before the MAC

std::atomic<bool> g_strictTopicIds{false};
std::atomic<std::size_t> g_maxHubs{kDefaultMaxHubs};
std::atomic<std::size_t> g_maxDocumentBytes{kDefaultMaxDocumentBytes};
std::atomic<std::size_t> g_maxQueuedMessages{kDefaultMaxQueuedMessages};
std::atomic<std::size_t> g_maxQueuedBytes{kDefaultMaxQueuedBytes};
std::atomic<bool> g_rejoinOnData{false};

// What follows the 4-character prefix; empty when there is nothing after it.
std::string_view MacOf(std::string_view id) {
    return id.size() > kPrefixLen ? id.substr(kPrefixLen) : std::string_view();
}

} // namespace

void Apply(const Settings &settings) {
    // Relaxed order suffices as long as no setting depends on another: a Current running at the
    // same time may return some old and some new values.
    g_strictTopicIds.store(settings.strictTopicIds, std::memory_order_relaxed);
    g_maxHubs.store(settings.maxHubs, std::memory_order_relaxed);
    g_maxDocumentBytes.store(settings.maxDocumentBytes, std::memory_order_relaxed);
    g_maxQueuedMessages.store(settings.maxQueuedMessages, std::memory_order_relaxed);
    g_maxQueuedBytes.store(settings.maxQueuedBytes, std::memory_order_relaxed);
    g_rejoinOnData.store(settings.rejoinOnData, std::memory_order_relaxed);
}

Settings Current() {
    Settings s;
    s.strictTopicIds = g_strictTopicIds.load(std::memory_order_relaxed);
    s.maxHubs = g_maxHubs.load(std::memory_order_relaxed);
    s.maxDocumentBytes = g_maxDocumentBytes.load(std::memory_order_relaxed);
    s.maxQueuedMessages = g_maxQueuedMessages.load(std::memory_order_relaxed);
    s.maxQueuedBytes = g_maxQueuedBytes.load(std::memory_order_relaxed);
    s.rejoinOnData = g_rejoinOnData.load(std::memory_order_relaxed);
    return s;
}

std::string_view TopicDevice(std::string_view topic) {
    std::size_t start = 0;
    // Steps over three levels, so "a/b/c/0017AB/data" yields "0017AB". A topic with fewer slashes
    // yields an empty view, which the comparisons below never match.
    for (int level = 0; level < 3; ++level) {
        const std::size_t slash = topic.find('/', start);
        if (slash == std::string_view::npos) {
            return {};
        }
        start = slash + 1;
    }
    const std::size_t end = topic.find('/', start);
    if (end == std::string_view::npos) {
        return {}; // the device level must be followed by the kind
    }
    return topic.substr(start, end - start);
}

bool MacNamesDevice(std::string_view mac, std::string_view topicDevice) {
    const std::string_view deviceMac = MacOf(topicDevice);
    // Here mac comes without a prefix: "AB" names the device "0017AB". The comparison is exact,
    // including upper and lower case.
    return !deviceMac.empty() && mac == deviceMac;
}

bool IdNamesDevice(std::string_view id, std::string_view topicDevice) {
    const std::string_view idMac = MacOf(id);
    // Prefixes may differ: "0000AB" and "0017AB" name the same device. Without the empty test, two
    // identifiers of four characters or fewer would count as equal.
    return !idMac.empty() && idMac == MacOf(topicDevice);
}

} // namespace sn::policy
