/*
 * The kinds of device messages, in one table: the kind level of a topic
 * ("/vormex/admin/<device>/<kind>") and what each kind means to the session's
 * router, the queue, the status counters and message processing. A new kind
 * is a row here (before Other, whose counter ends the status's lists) and a
 * handler in message processing (MqttHal_message.cpp). Not exported from the
 * library.
 */
#ifndef MESSAGE_KIND_H
#define MESSAGE_KIND_H

#include <array>
#include <cstddef>
#include <string_view>

namespace sn::kind {

/* In the order of the table's rows. */
enum class Kind { Notify, AgentInfoAck, AgentActionReq, DeviceInfo, WillMessage, Other };

/* The classes in which a full queue makes room, the lowest first (message_queue.h). */
enum class DropClass { Data, Routine, Registry };

struct KindInfo {
    Kind kind;
    std::string_view word;      // the topic's kind level; Other stands for every other word
    std::string_view counter;   // its name in the status's "messages" and "queue_dropped_by_kind"
    DropClass dropClass;        // what a full queue gives up first
    bool carriesCommandReplies; // the router looks for a set command's reply in its payload
};

inline constexpr std::array<KindInfo, 6> kKinds = {{
    // A heartbeat only renews a time, and the next one does it as well.
    {Kind::Notify, "notify", "notify", DropClass::Routine, false},
    // An announcement registers a hub.
    {Kind::AgentInfoAck, "agentinfoack", "agentinfoack", DropClass::Registry, false},
    // An info spec changes the hub's record; a reply to a set command is
    // handled on the network thread and never queued.
    {Kind::AgentActionReq, "agentactionreq", "agentactionreq", DropClass::Registry, true},
    // The next data message carries the same readings anew.
    {Kind::DeviceInfo, "deviceinfo", "deviceinfo", DropClass::Data, false},
    // A will removes a hub.
    {Kind::WillMessage, "willmessage", "willmessage", DropClass::Registry, false},
    // A kind the driver does not handle is worth no more than a heartbeat.
    {Kind::Other, "", "other", DropClass::Routine, false},
}};

constexpr const KindInfo &InfoOf(Kind kind) {
    return kKinds[static_cast<std::size_t>(kind)];
}

/*
 * The kind level of a topic as message processing reads it (like sscanf's
 * "/%*[^/]/%*[^/]/%*[^/]/%s": after three non-empty levels each ended by
 * '/', the next word up to white space, without a size limit; empty when the
 * topic has no such word). A null topic has none.
 */
std::string_view TopicKind(const char *topic);
/* The kind of that word, compared whole and case-sensitively; any other word is Other. */
Kind KindOf(std::string_view word);
inline Kind KindOfTopic(const char *topic) {
    return KindOf(TopicKind(topic));
}

} // namespace sn::kind

#endif /* MESSAGE_KIND_H */
