// The host's gets and sets: SN_GetData and SN_SetData on the interface and on
// registered hubs, with item texts and output buffers as a host gives them.
//
// Input: one request item per line, "<cmd> <uid> <type> <capacity> <text>":
//   cmd       g interface get, s interface set, G hub get, S hub set; any other
//             character is sent as that number (an unknown command). A '+'
//             after it adds the item to the previous request instead.
//   uid       @if the interface ID (also the gateway's own registry node),
//             @1 and @2 the hubs, anything else literally (64 characters or
//             more fill the field without a terminator)
//   type      the item type; "~" a null type
//   capacity  the output buffer: N bytes from malloc (filled, not terminated),
//             a negative N a 0-byte buffer with that capacity, "~" a null
//             buffer of capacity 0, "!" no capacity at all (null iSizeData)
//   text      the rest of the line, the item text; "~" a null text
// Every item text also goes through the request text routines.
//
// No MQTT client exists in this process, so a hub set fails when it tries to
// publish, before it would wait for a device's reply (checked at start).
#include <mosquitto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DataProc.h"
#include "KesJSON.h"
#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"
#include "capability_record.hpp"
#include "fuzz_support.hpp"
#include "text_util.h"

namespace {

using snfuzz::FixedText;
using snfuzz::Require;

constexpr long kMaxCapacity = 4096;
constexpr std::size_t kMaxLines = 8;
constexpr std::size_t kMaxItems = 4;
constexpr std::size_t kRoutineBuffer = 32; // the text routines write 32-byte fields
constexpr char kHub1[] = "00170a1b2c3d4e01";
constexpr char kHub2[] = "00170a1b2c3d4e02";

SNInfInfo g_interfaceBaseline{};

// The interface as the host first reads it: the capability sets its name and ID.
void ReadCapability() {
    Require(sntest::ReadCapability(&SN_SetUpdateDataCbf, &SN_GetCapability) == SN_OK,
            "the capability failed");
    g_interfaceBaseline = g_InfInfo;
}

std::string InterfaceId() {
    return std::string(g_interfaceBaseline.sInfID,
                       strnlen(g_interfaceBaseline.sInfID, sizeof(g_interfaceBaseline.sInfID)));
}

void AddRecord(const std::string &key, const char *hostName) {
    senhub_info_t *r = mqtthal::NewRecord();
    Require(r != nullptr, "no memory for a registry record");
    sn::CopyText(r->macAddress, key);
    sn::CopyText(r->hostName, hostName);
    r->id = senhub_list_newId(g_SensorHubList);
    g_SensorHubList = senhub_list_add(g_SensorHubList, reinterpret_cast<senhub_list_t *>(r));
}

// Every input starts from the interface as read and the same three nodes.
void ResetState() {
    g_InfInfo = g_interfaceBaseline;
    sn::RegistryLock lock;
    mqtthal::RegistryClear();
    AddRecord(InterfaceId(), "");
    AddRecord(kHub1, "kitchen");
    AddRecord(kHub2, "a \"quoted\" \\ name of 31 chars.");
}

enum class OutKind { Buffer, NullBuffer, NoCapacity };

struct ItemSpec {
    std::string type;
    bool typeNull = false;
    std::string text;
    bool textNull = false;
    OutKind out = OutKind::Buffer;
    long capacity = 0;
};

struct RequestSpec {
    SN_CTL_ID cmd = SN_Inf_Get;
    std::string uid;
    std::vector<ItemSpec> items;
};

SN_CTL_ID CommandOf(char c) {
    switch (c) {
    case 'g':
        return SN_Inf_Get;
    case 's':
        return SN_Inf_Set;
    case 'G':
        return SN_SenHub_Get;
    case 'S':
        return SN_SenHub_Set;
    default:
        return static_cast<SN_CTL_ID>(static_cast<unsigned char>(c));
    }
}

std::string UidOf(std::string_view word) {
    if (word == "@if") {
        return InterfaceId();
    }
    if (word == "@1") {
        return kHub1;
    }
    if (word == "@2") {
        return kHub2;
    }
    return std::string(word);
}

ItemSpec ParseItem(std::string_view rest) {
    ItemSpec item;
    const std::string_view type = snfuzz::TakeWord(rest);
    item.typeNull = type == "~";
    item.type.assign(type);
    const std::string_view capacity = snfuzz::TakeWord(rest);
    if (capacity == "~") {
        item.out = OutKind::NullBuffer;
    } else if (capacity == "!") {
        item.out = OutKind::NoCapacity;
    } else if (!snfuzz::ParseSize(capacity, kMaxCapacity, item.capacity)) {
        item.capacity = 0;
    }
    item.textNull = rest == "~";
    item.text.assign(rest);
    return item;
}

std::vector<RequestSpec> ParseInput(std::string_view input) {
    std::vector<RequestSpec> requests;
    for (std::size_t lines = 0; !input.empty() && lines < kMaxLines; ++lines) {
        std::string_view line = snfuzz::TakeLine(input);
        const std::string_view cmd = snfuzz::TakeWord(line);
        if (cmd.empty()) {
            continue;
        }
        if (cmd.size() > 1 && cmd[1] == '+' && !requests.empty() &&
            requests.back().items.size() < kMaxItems) {
            requests.back().items.push_back(ParseItem(line));
            continue;
        }
        RequestSpec r;
        r.cmd = CommandOf(cmd.front());
        r.uid = UidOf(snfuzz::TakeWord(line));
        r.items.push_back(ParseItem(line));
        requests.push_back(std::move(r));
    }
    return requests;
}

// A reply the driver wrote is the empty text or one JSON text the host can parse.
void CheckReply(const char *reply) {
    if (reply[0] == '\0') {
        return;
    }
    JSONode doc = JSON_Parser(reply);
    Require(doc != nullptr, "a reply is not one JSON text", reply);
    JSON_Destory(&doc);
}

// The request text routines on their own, into fields of exactly their size.
void RunTextRoutines(const char *text) {
    std::unique_ptr<char[]> name(new char[kRoutineBuffer]);
    std::unique_ptr<char[]> value(new char[kRoutineBuffer]);
    GetJsonN(name.get(), text);
    Require(std::memchr(name.get(), '\0', kRoutineBuffer) != nullptr, "GetJsonN name not terminated");
    GetJsonNV(name.get(), value.get(), text);
    Require(std::memchr(name.get(), '\0', kRoutineBuffer) != nullptr, "GetJsonNV name not terminated");
    Require(std::memchr(value.get(), '\0', kRoutineBuffer) != nullptr, "GetJsonNV value not terminated");
    const snfuzz::ExactText copy(text);
    trimDQ(copy.get());
    Require(std::strlen(copy.get()) <= std::strlen(text), "trimDQ made a text longer");
}

// Whether the buffer still holds what the host put there.
bool Unchanged(const char *p, const std::vector<char> &before) {
    return before.empty() || std::memcmp(p, before.data(), before.size()) == 0;
}

// One request as a host makes it, then the host's reading of the answer.
void RunRequest(const RequestSpec &spec) {
    const std::size_t n = spec.items.size();
    std::vector<snfuzz::ExactText> texts;
    texts.reserve(2 * n);
    std::vector<InBaseData> in(n);
    std::vector<OutBaseData> out(n);
    std::vector<int> capacity(n, 0);
    std::vector<std::vector<char>> before(n);
    std::vector<char *> given(n, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
        const ItemSpec &item = spec.items[i];
        if (!item.typeNull) {
            in[i].psType = texts.emplace_back(item.type).get();
            in[i].iSizeType = static_cast<int>(item.type.size());
        }
        if (!item.textNull) {
            in[i].psData = texts.emplace_back(item.text).get();
            in[i].iSizeData = static_cast<int>(std::strlen(in[i].psData));
            RunTextRoutines(in[i].psData);
        }
        std::size_t bytes = 0;
        switch (item.out) {
        case OutKind::Buffer:
            bytes = item.capacity > 0 ? static_cast<std::size_t>(item.capacity) : 0;
            capacity[i] = static_cast<int>(item.capacity);
            out[i].iSizeData = &capacity[i];
            break;
        case OutKind::NullBuffer:
            out[i].iSizeData = &capacity[i];
            break;
        case OutKind::NoCapacity:
            bytes = 8;
            break;
        }
        if (item.out != OutKind::NullBuffer) {
            out[i].psData = static_cast<char *>(std::malloc(bytes));
            if (out[i].psData != nullptr) {
                std::memset(out[i].psData, 'x', bytes);
                before[i].assign(out[i].psData, out[i].psData + bytes);
            }
        }
        given[i] = out[i].psData;
    }

    InSenData inRec{};
    OutSenData outRec{};
    std::memcpy(inRec.sUID, spec.uid.data(), std::min(spec.uid.size(), sizeof(inRec.sUID)));
    inRec.inDataClass = {static_cast<int>(n), in.data(), nullptr};
    outRec.outDataClass = {static_cast<int>(n), out.data(), nullptr};
    const bool set = spec.cmd == SN_Inf_Set || spec.cmd == SN_SenHub_Set;
    const SN_CODE rc = set ? SN_SetData(spec.cmd, &inRec, &outRec) : SN_GetData(spec.cmd, &inRec, &outRec);
    Require(rc == SN_OK || rc == SN_ER_FAILED || rc == SN_ER_NOT_IMPLEMENT, "unexpected result",
            std::to_string(rc));
    if (spec.cmd == SN_SenHub_Set) {
        Require(rc == SN_ER_FAILED, "a hub set succeeded without any device to confirm it");
    }

    for (std::size_t i = 0; i < n; ++i) {
        char *p = out[i].psData;
        if (out[i].iSizeData == nullptr) {
            Require(p == given[i] && (p == nullptr || Unchanged(p, before[i])),
                    "an item without a capacity was written");
        } else if (p != given[i] || static_cast<long>(capacity[i]) != spec.items[i].capacity) {
            // Replaced (realloc may grow the block where it is, keeping the
            // address): exactly the reply and its terminator.
            Require(p != nullptr && capacity[i] > 0, "a replaced buffer without capacity");
            const auto cap = static_cast<std::size_t>(capacity[i]);
            snfuzz::Touch(p, cap);
            Require(std::memchr(p, '\0', cap) == p + cap - 1, "a replaced buffer is not the reply's size");
            CheckReply(p);
        } else if (p != nullptr && !Unchanged(p, before[i])) {
            // Written in place: the reply fits the host's capacity, which stays.
            Require(static_cast<long>(capacity[i]) == spec.items[i].capacity, "capacity changed in place");
            Require(std::memchr(p, '\0', before[i].size()) != nullptr,
                    "a reply not terminated in its buffer");
            CheckReply(p);
        }
        std::free(p);
    }
    FixedText(g_InfInfo.sInfName, "interface name not terminated");
    FixedText(g_InfInfo.sInfID, "interface ID not terminated");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool ready = [] {
        // A hub set publishes its command and then waits 3 to 4 seconds for the
        // reply. Without a client, publishing fails and nothing waits.
        Require(g_mosq == nullptr, "an MQTT client exists in the fuzz process");
        Require(mqtthal::WithClient([](struct mosquitto *) { return MOSQ_ERR_SUCCESS; }) == MOSQ_ERR_NO_CONN,
                "the device link offers a client to publish with");
        ReadCapability();
        return true;
    }();
    (void)ready;
    ResetState();
    for (const RequestSpec &request :
         ParseInput(std::string_view(reinterpret_cast<const char *>(data), size))) {
        RunRequest(request);
    }
    {
        sn::RegistryLock lock;
        for (senhub_list_t *n = g_SensorHubList; n != nullptr; n = n->next) {
            FixedText(reinterpret_cast<senhub_info_t *>(n)->hostName, "hub host name not terminated");
        }
        mqtthal::RegistryClear();
    }
    return 0;
}
