// Incoming message processing: every device message that the session accepts
// comes here, one at a time. Replies to set commands are processed on the
// session's network thread as they arrive, so a command never waits behind
// data; every other message goes through the queue to the processing thread,
// in arrival order, and every host callback of message processing is made
// there.
//
// Decisions that devices and the host see:
//  - The payload is taken as text up to its first zero byte. Zero bytes may
//    only pad the end (a device that publishes its terminator); any other byte
//    after a zero means the payload is not one JSON text and it is refused
//    like any other non-JSON payload.
//  - A topic kind longer than 31 characters is never a handled kind; the
//    "Topic type" line shows it whole.
//  - A device ID taken from a message is used only when it is present, not
//    empty, fits its field and holds only letters, digits, '-', '_', '.' and
//    ':'. It is read whole (an embedded "\u0000" must not cut it short), and
//    a message with a bad ID is dropped with a line, the document released and
//    0 returned without the common end, like the other early returns. A cut ID
//    could name another hub, and a quote or comma in a registered ID would
//    break the host's JSON texts and comma-joined hub lists.
//  - A heartbeat whose hub key would be longer than 17 characters names no
//    registered hub (keys are never cut), so it draws the reconnect request.
//  - With --rejoin-on-data, data from a hub that is not registered draws the
//    reconnect request too, sent to the hub's gateway side ("0000" in place
//    of the key's prefix) at most once a hub per 10 s (rejoin_limiter.h):
//    after a restart of the driver its hubs come back at their next data
//    instead of their next heartbeat. Without it such data is dropped
//    without a word, as it always was.
//  - With --strict-topic-ids a device speaks only for itself: a message whose
//    payload ID does not name the device of its topic is dropped with a line
//    and counted (device_policy.h says which IDs match); a reply to a command
//    counts only when its topic names the commanded device.
//  - A new hub beyond --max-hubs, and an info spec or data document longer
//    than --max-document-bytes, are refused with a line and counted; the
//    registry and the hub's stored document stay as they were.
//  - On the processing thread, the interface report waits while further
//    messages are queued, up to 100 ms after the first change it covers; it is
//    sent once the queue runs empty. A burst of registrations thus costs one
//    report listing every hub instead of one per hub, and a message that
//    arrives alone is reported as it always was.
//  - The common end clears the pending-interface-report flag before it sends
//    the report, so that a report the host asks for from inside that callback
//    (SN_GetCapability) is kept for the next message instead of being lost.
#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "MqttHal_driver.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"
#include "device_policy.h"
#include "driver_status.h"
#include "log_control.h"
#include "message_kind.h"
#include "rejoin_limiter.h"
#include "text_util.h"

namespace {

using mqtthal::kModule;
constexpr const char *kFunc = "MqttHal_Message_Process";
constexpr const char *kDashes = "------------------------------------------------";
constexpr std::string_view kNoValue = "NULL";

constexpr std::size_t kValueCap = 1024; // every value read
constexpr std::size_t kKindCap = 32;    // topicType
constexpr std::size_t kBareMacMax = 13; // "mac" of an IoTGW announcement or a will
constexpr std::size_t kHubKeyMax = 17;  // macAddress of a record
constexpr std::size_t kHeartbeatIdMax = 127;

constexpr std::string_view kNameItem = "{\"n\":\"Name\"";
constexpr std::string_view kAfterName = ",\"asm\"";
constexpr auto kReportCoalescing = std::chrono::milliseconds(100);

// Since when (steady clock, ns) a pending interface report waits for the
// queue to run empty; 0 while none waits. Only the processing thread's
// message processing sets it; the registry lock guards it.
std::int64_t g_reportWaitingSince = 0;

std::int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether the pending interface report may wait for the messages behind this
// one. The caller holds the registry lock.
bool ReportMayWait() {
    mqtthal::DriverContext &ctx = mqtthal::DriverContext::Get();
    if (!ctx.OnProcessorThread() || !ctx.queue.MoreWaiting()) {
        return false;
    }
    const std::int64_t now = SteadyNanos();
    if (g_reportWaitingSince == 0) {
        g_reportWaitingSince = now;
    }
    return now - g_reportWaitingSince < std::chrono::nanoseconds(kReportCoalescing).count();
}

// The queue ran empty: send the report that waited for it, if one did.
void SendWaitingReport() {
    sn::RegistryLock lock;
    if (g_reportWaitingSince == 0) {
        return;
    }
    g_reportWaitingSince = 0;
    if (g_doUpdateInterface) {
        g_doUpdateInterface = false;
        GatewayIntf_Update();
    }
}

struct DocumentDeleter {
    void operator()(void *doc) const {
        JSONode node = doc;
        JSON_Destory(&node);
    }
};
using Document = std::unique_ptr<void, DocumentDeleter>;

// The payload as one C text, or false when it is not one.
bool PayloadText(const struct mosquitto_message *message, std::string &text) {
    text.clear();
    if (message->payload == nullptr || message->payloadlen <= 0) {
        return true; // empty: the parser refuses it
    }
    const auto *bytes = static_cast<const char *>(message->payload);
    const std::string_view all(bytes, static_cast<std::size_t>(message->payloadlen));
    const std::size_t nul = all.find('\0');
    if (nul == std::string_view::npos) {
        text.assign(all);
        return true;
    }
    if (all.find_first_not_of('\0', nul) != std::string_view::npos) {
        return false;
    }
    text.assign(all.substr(0, nul));
    return true;
}

// Reads one value the way every read of this module does: a cleared
// 1024-byte buffer filled by JSON_Get. True when the value is present.
class ValueReader {
public:
    explicit ValueReader(JSONode json) : json_(json) {}

    bool Read(const char *path) {
        std::memset(nodeContent_, 0, sizeof(nodeContent_));
        JSON_Get(json_, path, nodeContent_, static_cast<int>(sizeof(nodeContent_)));
        return std::strcmp(nodeContent_, kNoValue.data()) != 0;
    }
    const char *Text() const { return nodeContent_; }

private:
    JSONode json_;
    char nodeContent_[kValueCap];
};

// The status of a reply to a set command, or none when the document is no
// such reply: the first entry's StatusCode (a number or a text starting with
// one), else 200 for a result "SUCCESS".
std::optional<int> ReplyStatus(ValueReader &reader) {
    if (reader.Read("[vexaCommData][sensorInfoList][e][0][StatusCode]")) {
        return sn::ParseDecimal(reader.Text());
    }
    if (reader.Read("[vexaCommData][result]") && std::strcmp(reader.Text(), "SUCCESS") == 0) {
        return 200;
    }
    return std::nullopt;
}

// Where a hub document, and the members that tell a gateway's from a hub's,
// stand in a message.
struct DocumentPaths {
    const char *document;
    const char *gateway;
    const char *hub;
};
constexpr DocumentPaths kInfoSpecPaths{"[vexaCommData][infoSpec]", "[vexaCommData][infoSpec][IoTGW]",
                                       "[vexaCommData][infoSpec][SenHub]"};
constexpr DocumentPaths kDataPaths{"[vexaCommData][data]", "[vexaCommData][data][IoTGW]",
                                   "[vexaCommData][data][SenHub]"};

enum class IdStatus { Missing, Invalid, Ok };

IdStatus ReadDeviceId(JSONode json, const char *path, std::size_t maxLen, std::string &id) {
    id = JSON_GetText(json, path);
    if (id == kNoValue) {
        return IdStatus::Missing;
    }
    return mqtthal::IsValidDeviceId(id, maxLen) ? IdStatus::Ok : IdStatus::Invalid;
}

void PrintDropped(const std::string &kind) {
    sn::Log(sn::Level::Normal, "[%s][%s] invalid device ID in %s message, dropped\n", kModule, kFunc,
            kind.c_str());
}

senhub_info_t *FindHub(const std::string &key) {
    return mqtthal::RegistryFind(key);
}

// The hub's gateway side or hub key: the device's ID with its 4-character
// prefix replaced (nothing after a prefix of 4 characters or fewer).
std::string WithPrefix(const char *prefix, std::string_view id) {
    std::string out(prefix);
    if (id.size() > 4) {
        out.append(id.substr(4));
    }
    return out;
}

class MessageProcessor {
public:
    MessageProcessor(const struct mosquitto_message *message, std::string payload, JSONode json)
        : message_(message), payload_(std::move(payload)), doc_(json), json_(json), reader_(json) {}

    int Run() {
        kind_ = sn::kind::TopicKind(message_->topic);
        const sn::kind::Kind kind = sn::kind::KindOf(kind_);
        sn::status::CountMessage(kind);
        sn::Log(sn::Level::Normal, "Topic type: %s \n", kind_.c_str());
        // The kind field holds 31 characters: a longer kind is none of ours.
        if (kind_.size() >= kKindCap) {
            return CommonEnd();
        }
        // Each kind of the table (message_kind.h) has its handler here.
        switch (kind) {
        case sn::kind::Kind::Notify:
            return Heartbeat();
        case sn::kind::Kind::AgentActionReq:
            return ActionRequest();
        case sn::kind::Kind::DeviceInfo:
            return DeviceInfo();
        case sn::kind::Kind::AgentInfoAck:
            return Announcement();
        case sn::kind::Kind::WillMessage:
            return Will();
        case sn::kind::Kind::Other:
            break;
        }
        return CommonEnd();
    }

private:
    int Drop() {
        sn::status::CountDropped();
        PrintDropped(kind_);
        return 0; // the document goes with this object
    }

    std::string_view TopicDevice() const {
        return sn::policy::TopicDevice(message_->topic != nullptr ? message_->topic : "");
    }

    // Whether the payload's ID (a bare MAC or a full device ID) may be taken
    // from this message's topic; a refusal is printed and counted.
    bool SpeaksForItself(const std::string &id, bool bareMac) {
        if (!sn::policy::Current().strictTopicIds) {
            return true;
        }
        const std::string_view device = TopicDevice();
        if (bareMac ? sn::policy::MacNamesDevice(id, device) : sn::policy::IdNamesDevice(id, device)) {
            return true;
        }
        sn::status::CountRefused(sn::status::Refusal::StrictIds);
        sn::Log(sn::Level::Normal, "[%s][%s] device ID %s does not belong to topic %s, dropped\n", kModule,
                kFunc, id.c_str(), message_->topic != nullptr ? message_->topic : "");
        return false;
    }

    // The device ID at `path` when the message may use it; none when the
    // message was dropped for it (missing or invalid) or refused (strict
    // topic IDs), and the handler then returns 0.
    std::optional<std::string> UsableDeviceId(const char *path, std::size_t maxLen, bool bareMac) {
        std::string id;
        if (ReadDeviceId(json_, path, maxLen, id) != IdStatus::Ok) {
            Drop();
            return std::nullopt;
        }
        if (!SpeaksForItself(id, bareMac)) {
            return std::nullopt;
        }
        return id;
    }

    int Heartbeat() {
        if (sn::LogOn(sn::Level::Normal)) {
            const sn::Highlight mark = sn::Marker();
            printf("%s\n", kDashes);
            printf("[%s][%s]%s #HeartBeat# %s\n", kModule, kFunc, mark.on, mark.off);
            printf("[%s][%s] topic = %s\n", kModule, kFunc, message_->topic);
            printf("[%s][%s] message=%s\n", kModule, kFunc, payload_.c_str());
        }

        std::string devID;
        switch (ReadDeviceId(json_, "[hb][devID]", kHeartbeatIdMax, devID)) {
        case IdStatus::Missing:
            sn::Log(sn::Level::Normal, "[%s][%s] get heart beat devID FAIL!\n", kModule, kFunc);
            return 0;
        case IdStatus::Invalid:
            return Drop();
        case IdStatus::Ok:
            break;
        }
        if (!SpeaksForItself(devID, false)) {
            return 0;
        }
        const std::string key = WithPrefix("0017", devID);
        {
            sn::RegistryLock lock;
            senhub_info_t *hub = key.size() <= kHubKeyMax ? FindHub(key) : nullptr;
            if (hub != nullptr) {
                sn::Log(sn::Level::Normal, "[%s][%s] Update %s HeartBeat time\n", kModule, kFunc,
                        key.c_str());
                hub->last_hb_time = std::time(nullptr);
                hub->last_hb_steady = mqtthal::SteadySeconds();
            } else {
                char request_cmd[512] = {};
                const sn::Highlight mark = sn::Marker();
                sn::Log(sn::Level::Normal, "[%s][%s]%s #Re-Connect# %s\n", kModule, kFunc, mark.on, mark.off);
                GetRequestCmd(IOTGW_RECONNECT, request_cmd);
                if (SendRequestToTarnwick(devID.c_str(), request_cmd) != 0) {
                    sn::Log(sn::Level::Normal, "[%s][%s]GATEWAY_HEART_BEAT: SendRequestToTarnwick FAIL.\n",
                            kModule, kFunc);
                }
            }
        }
        sn::Log(sn::Level::Normal, "%s\n", kDashes);
        return CommonEnd();
    }

    int ActionRequest() {
        if (const std::optional<int> status = ReplyStatus(reader_)) {
            reader_.Read("[vexaCommData][sessionID]");
            mqtthal::RecordReply(reader_.Text(), *status, TopicDevice());
            return 0;
        }
        // The hub's host name goes into the text of its info spec, which is
        // then parsed as the stored document; an info spec comes once a join.
        // Hubs keep their documents compact: a parsed tree costs several
        // times its text for as long as the hub stays.
        return StoreHubDocument(
            kInfoSpecPaths, -2, 1, false,
            [this](const senhub_info_t &hub, const char *path) {
                const std::string text = mqtthal::SpliceHostName(JSON_GetText(json_, path), hub.hostName);
                const Document parsed(JSON_Parser(text.c_str()));
                return HubDocument{Document(JSON_Compact(parsed.get(), "")), text.size()};
            },
            SensorHub_InfoSpec);
    }

    int DeviceInfo() {
        // Every data message lands here: the hub keeps a compact copy of the
        // message's own subtree, whose length is the document's size.
        return StoreHubDocument(
            kDataPaths, -3, 2, true,
            [this](const senhub_info_t &, const char *path) {
                Document data(JSON_Compact(json_, path));
                const std::size_t bytes = JSON_TextLength(data.get());
                return HubDocument{std::move(data), bytes};
            },
            SensorHub_Data);
    }

    // A document for a hub's record and the length of its compact text.
    struct HubDocument {
        Document node;
        std::size_t bytes = 0;
    };

    // Replaces the document of the hub named by "agentID" with the one that
    // documentOf gives for it from the message's document at `paths`,
    // sets its state and reports it to the host. A document of the gateway
    // side (an IoTGW member) is ignored, one without a SenHub member only
    // ends like any other message. notFound is the result when no such hub
    // is registered; such a hub is asked to rejoin when mayAskToRejoin and
    // --rejoin-on-data are both on.
    template <class DocumentOf>
    int StoreHubDocument(const DocumentPaths &paths, int notFound, int state, bool mayAskToRejoin,
                         DocumentOf documentOf, int (*report)(senhub_info_t *)) {
        if (reader_.Read(paths.gateway)) {
            return 0;
        }
        if (!reader_.Read(paths.hub)) {
            return CommonEnd();
        }
        const std::optional<std::string> key = UsableDeviceId("[vexaCommData][agentID]", kHubKeyMax, false);
        if (!key) {
            return 0;
        }
        {
            sn::RegistryLock lock;
            senhub_info_t *hub = FindHub(*key);
            if (hub == nullptr) {
                if (mayAskToRejoin && sn::policy::Current().rejoinOnData) {
                    AskToRejoin(*key);
                }
                return notFound;
            }
            HubDocument document = documentOf(*hub, paths.document);
            if (const std::size_t limit = sn::policy::Current().maxDocumentBytes; document.bytes > limit) {
                sn::status::CountRefused(sn::status::Refusal::DocumentLimit);
                sn::Log(sn::Level::Normal,
                        "[%s][%s] document of %s has %zu bytes, over the limit of %zu; refused\n", kModule,
                        kFunc, key->c_str(), document.bytes, limit);
                return 0;
            }
            JSON_Destory(&hub->jsonNode);
            hub->jsonNode = document.node.release();
            hub->state = state;
            report(hub);
        }
        return CommonEnd();
    }

    // The reconnect request to the gateway side of an unknown hub that sent
    // data, unless it was asked within the last interval. Under the registry
    // lock, as the heartbeat's request is.
    void AskToRejoin(const std::string &key) {
        if (!mqtthal::DriverContext::Get().rejoinRequests.Allow(key, std::chrono::steady_clock::now())) {
            return;
        }
        const std::string gatewaySide = WithPrefix("0000", key);
        const sn::Highlight mark = sn::Marker();
        sn::Log(sn::Level::Normal, "[%s][%s]%s #Re-Connect# %s data from unknown hub %s\n", kModule, kFunc,
                mark.on, mark.off, key.c_str());
        char request_cmd[512] = {};
        GetRequestCmd(IOTGW_RECONNECT, request_cmd);
        if (SendRequestToTarnwick(gatewaySide.c_str(), request_cmd) != 0) {
            sn::Log(sn::Level::Normal, "[%s][%s]SENSOR_DATA: SendRequestToTarnwick FAIL.\n", kModule, kFunc);
        }
    }

    int Announcement() {
        const sn::Highlight mark = sn::Marker();
        sn::Log(sn::Level::Normal, "%s #Connect Topic# %s\n", mark.on, mark.off);
        reader_.Read("[vexaCommData][type]");
        const std::string type = reader_.Text();
        {
            sn::RegistryLock lock;
            if (type == "IoTGW") {
                const std::optional<std::string> mac =
                    UsableDeviceId("[vexaCommData][mac]", kBareMacMax, true);
                if (!mac) {
                    return 0;
                }
                const std::string key = "0017" + *mac;
                const std::string gateway_devID = "0000" + *mac;
                if (senhub_info_t *hub = FindHub(key); hub != nullptr) {
                    g_doUpdateInterface = true;
                    SensorHub_DisConn(hub);
                } else if (const std::size_t limit = sn::policy::Current().maxHubs;
                           mqtthal::RegisteredHubCount() >= limit) {
                    sn::status::CountRefused(sn::status::Refusal::HubLimit);
                    sn::Log(sn::Level::Normal, "[%s][%s] hub limit of %zu reached, hub %s refused\n", kModule,
                            kFunc, limit, key.c_str());
                    return 0;
                } else if (!AddHub(key)) {
                    sn::Log(sn::Level::Normal, "[%s][%s] no memory for hub %s\n", kModule, kFunc,
                            key.c_str());
                    return CommonEnd();
                }
                char request_cmd[512] = {};
                GetRequestCmd(IOTGW_HANDLER_GET_CAPABILITY_REQUEST, request_cmd);
                if (SendRequestToTarnwick(gateway_devID.c_str(), request_cmd) != 0) {
                    sn::Log(sn::Level::Normal, "[%s][%s]Connect Topic: SendRequestToTarnwick FAIL.\n",
                            kModule, kFunc);
                }
            } else if (type == "SenHub") {
                const std::optional<std::string> key =
                    UsableDeviceId("[vexaCommData][mac]", kHubKeyMax, false);
                if (!key) {
                    return 0;
                }
                g_doUpdateInterface = true;
                if (senhub_info_t *hub = FindHub(*key); hub != nullptr) {
                    reader_.Read("[vexaCommData][product]");
                    sn::CopyText(hub->productName, reader_.Text());
                    hub->state = 0;
                    SensorHub_Register(hub);
                }
            }
        }
        return CommonEnd();
    }

    // Under the registry lock.
    bool AddHub(const std::string &key) {
        senhub_info_t *hub = mqtthal::NewRecord();
        if (hub == nullptr) {
            return false;
        }
        sn::CopyText(hub->macAddress, key);
        reader_.Read("[vexaCommData][hostname]");
        sn::CopyText(hub->hostName, reader_.Text());
        mqtthal::RegistryAdd(hub);
        return true;
    }

    int Will() {
        const std::optional<std::string> mac = UsableDeviceId("[vexaCommData][mac]", kBareMacMax, true);
        if (!mac) {
            return 0;
        }
        const std::string key = "0017" + *mac;
        {
            sn::RegistryLock lock;
            if (senhub_info_t *hub = FindHub(key); hub != nullptr) {
                g_doUpdateInterface = true;
                SensorHub_DisConn(hub);
                mqtthal::FreeRecord(mqtthal::RegistryRemove(hub->id));
            }
        }
        return CommonEnd();
    }

    int CommonEnd() {
        sn::RegistryLock lock;
        if (g_doUpdateInterface && !ReportMayWait()) {
            g_doUpdateInterface = false;
            g_reportWaitingSince = 0;
            GatewayIntf_Update();
        }
        doc_.reset();
        return 0;
    }

    const struct mosquitto_message *message_;
    std::string payload_;
    std::string kind_;
    Document doc_;
    JSONode json_;
    ValueReader reader_;
};

} // namespace

extern "C" {

int MqttHal_Message_Process(const struct mosquitto_message *message) {
    try {
        std::string payload;
        JSONode json = nullptr;
        if (message != nullptr && PayloadText(message, payload)) {
            json = JSON_Parser(payload.c_str());
        }
        if (json == nullptr) {
            sn::status::CountDropped();
            sn::Log(sn::Level::Normal, "json parse err!\n");
            return -1;
        }
        // The processor owns the document from here on and releases it on every path.
        MessageProcessor processor(message, std::move(payload), json);
        return processor.Run();
    } catch (const std::bad_alloc &) {
        sn::status::CountDropped();
        sn::Log(sn::Level::Normal, "[%s][%s] out of memory, message dropped\n", kModule, kFunc);
        return 0;
    } catch (...) {
        sn::status::CountDropped();
        sn::Log(sn::Level::Normal, "[%s][%s] message dropped\n", kModule, kFunc);
        return 0;
    }
}

int GetJSONValue(JSONode json, const char *pPath, char *pResult) {
    char buffer[kValueCap] = {};
    JSON_Get(json, pPath, buffer, static_cast<int>(sizeof(buffer)));
    if (std::strcmp(buffer, kNoValue.data()) == 0) {
        return -1;
    }
    if (pResult != nullptr) {
        std::memcpy(pResult, buffer, std::strlen(buffer) + 1);
    }
    return 0;
}

// Keeps the C contract of a 1024-byte buffer: a splice that would not fit
// leaves the text as it was rather than storing a cut, corrupt info spec.
int replaceName(char *_input, const char *_strName) {
    if (_input == nullptr || _strName == nullptr) {
        return 0;
    }
    try {
        const std::size_t oldLen = ::strnlen(_input, kValueCap);
        if (oldLen >= kValueCap) {
            return 0; // not a text of this buffer's size
        }
        const std::string spliced = mqtthal::SpliceHostName(std::string_view(_input, oldLen), _strName);
        if (spliced.size() < kValueCap) {
            std::memset(_input, 0, oldLen);
            std::memcpy(_input, spliced.c_str(), spliced.size() + 1);
        }
    } catch (...) {
        // no memory for the splice: the text stays as it was
    }
    return 0;
}

} // extern "C"

namespace mqtthal {

bool IsCommandReply(const struct mosquitto_message &message) {
    if (!sn::kind::InfoOf(sn::kind::KindOfTopic(message.topic)).carriesCommandReplies) {
        return false;
    }
    std::string payload;
    if (!PayloadText(&message, payload) || payload.find("sessionID") == std::string::npos) {
        return false;
    }
    const Document doc(JSON_Parser(payload.c_str()));
    if (!doc) {
        return false;
    }
    // Read as processing reads a reply: what passes the queue here is one there.
    ValueReader reader(doc.get());
    return ReplyStatus(reader).has_value();
}

std::size_t QueuedMessages() {
    return DriverContext::Get().queue.Waiting();
}

void ProcessorThreadBody(std::uint64_t /*run*/) {
    DriverContext &ctx = DriverContext::Get();
    const std::uint64_t generation = ctx.queueGeneration.load();
    QueuedMessage item;
    while (ctx.queue.Pop(generation, item, SendWaitingReport)) {
        mosquitto_message message{};
        message.mid = item.mid;
        message.topic = item.topic.data();
        message.payload = item.payload.empty() ? nullptr : item.payload.data();
        message.payloadlen = static_cast<int>(item.payload.size());
        message.qos = item.qos;
        message.retain = item.retain;
        MqttHal_Message_Process(&message);
    }
}

std::string SpliceHostName(std::string_view infoSpec, std::string_view hostName) {
    const std::size_t first = infoSpec.find(kNameItem);
    if (first == std::string_view::npos) {
        return std::string(infoSpec);
    }
    const std::size_t splice = first + kNameItem.size();
    const std::size_t second = infoSpec.find(kAfterName, splice);
    if (second == std::string_view::npos) {
        return std::string(infoSpec);
    }
    // A quote or backslash in a device's host name must not end the value early
    // and add members of its own.
    const std::string name = sn::JsonEscape(hostName);
    std::string out;
    out.reserve(infoSpec.size() + name.size() + 8);
    out.append(infoSpec.substr(0, splice));
    out.append(",\"sv\":\"");
    out.append(name);
    out.push_back('"');
    out.append(infoSpec.substr(second));
    return out;
}

} // namespace mqtthal
