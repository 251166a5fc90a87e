/*
 * What the driver accepts from devices beyond the protocol's own checks: the
 * hardening settings of the configuration file. Off or generous by default,
 * so that a deployment without them behaves as it always did.
 *
 *  --strict-topic-ids   a message counts only when the device ID in its
 *                       payload names the device of its topic (below)
 *  --max-hubs N         registered hubs at most (default 65536)
 *  --max-document-bytes N
 *                       the largest info spec or data document stored for a
 *                       hub, in bytes of its JSON text (default 1 MiB)
 *  --max-queued-messages N
 *                       device messages waiting for the processing thread at
 *                       most (default 100000)
 *  --max-queued-bytes N the topic and payload bytes of those messages at most
 *                       (default 64 MiB); beyond either bound the oldest data
 *                       go first, then heartbeats and unknown kinds, then the
 *                       rest (message_queue.h)
 *  --rejoin-on-data     data from a hub that is not registered is answered
 *                       with the reconnect request, at most once a device
 *                       per 10 s (rejoin_limiter.h); off: such data is
 *                       dropped without a word, as it always was
 *
 * A topic /<a>/<b>/<device>/<kind> names a device by its third level. The
 * device's IDs are that level's first four characters (any, usually "0000"
 * or "0017") followed by its MAC; a payload's ID names the same device when
 * it has the same MAC: a bare MAC ("mac" of a gateway-side announcement or a
 * will) equals the level after its first four characters, and a full ID
 * ("agentID", a hub announcement's "mac", a heartbeat's "devID") equals the
 * level after the first four characters of both. The per-device ACL of a
 * hardened broker gives each device exactly these two topic levels, so with
 * strict IDs one device can no longer speak for another.
 *
 * The settings are read by message processing without a lock.
 */
#ifndef DEVICE_POLICY_H
#define DEVICE_POLICY_H

#include <cstddef>
#include <string_view>

namespace sn::policy {

constexpr std::size_t kDefaultMaxHubs = 65536;
constexpr std::size_t kDefaultMaxDocumentBytes = 1024 * 1024;
constexpr std::size_t kDefaultMaxQueuedMessages = 100000;
// Far above 100000 protocol messages (a data message is about 250 bytes with
// its topic): the message bound is reached first unless messages are large.
constexpr std::size_t kDefaultMaxQueuedBytes = 64 * 1024 * 1024;

struct Settings {
    bool strictTopicIds = false;
    std::size_t maxHubs = kDefaultMaxHubs;
    std::size_t maxDocumentBytes = kDefaultMaxDocumentBytes;
    std::size_t maxQueuedMessages = kDefaultMaxQueuedMessages;
    std::size_t maxQueuedBytes = kDefaultMaxQueuedBytes;
    bool rejoinOnData = false;
};

/* Makes these the current settings (every configuration load sets all of them). */
void Apply(const Settings &settings);
Settings Current();

/* The device level of a topic (its third level), empty when it has none. */
std::string_view TopicDevice(std::string_view topic);

/* Whether a bare MAC, or a full device ID, names the device of this topic level. */
bool MacNamesDevice(std::string_view mac, std::string_view topicDevice);
bool IdNamesDevice(std::string_view id, std::string_view topicDevice);

} // namespace sn::policy

#endif /* DEVICE_POLICY_H */
