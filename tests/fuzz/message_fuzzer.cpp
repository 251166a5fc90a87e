// Incoming device messages, processed as the session thread processes them,
// against a registry of a few hubs, with a host callback that reads every
// byte of every record it is given.
//
// Input: up to four messages separated by a line "--". Each message is a
// first line and the payload after it (handed over without a terminator, as
// the MQTT library may). A first line starting with '/' is the whole topic;
// any other first line is the kind, in "/vormex/admin/<hub>/<kind>". An empty
// payload arrives as a null payload of length 0.
#include <mosquitto.h>

#include <cstring>
#include <string>
#include <string_view>

#include "DataProc.h"
#include "KesJSON.h"
#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"
#include "fuzz_support.hpp"
#include "text_util.h"

namespace {

using snfuzz::FixedText;
using snfuzz::PointerText;
using snfuzz::Require;

constexpr char kGatewayMac[] = "0a1b2c3d4e5f";
constexpr char kGateway[] = "00000a1b2c3d4e5f";
constexpr std::size_t kMaxMessages = 4;

// The hubs every input starts with: one whose info spec is stored, one with
// data, one just registered (no document, no heartbeat yet).
constexpr char kInfoSpecDoc[] =
    R"({"SenHub":{"Info":{"e":[{"n":"Name","sv":"kitchen","asm":"rw"},{"n":"sw","sv":"1.0.2","asm":"r"}],)"
    R"("bn":"Info"},"SenData":{"e":[{"n":"Temperature","v":21.5,"asm":"r"},{"n":"Humidity","v":40,"asm":"r"}],)"
    R"("bn":"SenData"},"Net":{"e":[{"n":"Health","v":100,"asm":"r"},{"n":"Neighbor","sv":"","asm":"r"},)"
    R"({"n":"sw","sv":"1.0.2","asm":"r"}],"bn":"Net"},"Action":{"e":[{"n":"AutoReport","bv":1,"asm":"rw"}],)"
    R"("bn":"Action"}}})";
constexpr char kDataDoc[] =
    R"({"SenHub":{"SenData":{"e":[{"n":"Temperature","v":21.5},{"n":"Humidity","v":40}],"bn":"SenData"},)"
    R"("Net":{"e":[{"n":"Health","v":100}],"bn":"Net"}}})";

struct HubSeed {
    const char *key;
    const char *hostName;
    const char *product;
    int state;
    const char *doc;
};
constexpr HubSeed kHubs[] = {
    {"00170a1b2c3d4e01", "kitchen", "SimHub", 1, kInfoSpecDoc},
    {"00170a1b2c3d4e02", "a \"quoted\" \\ name", "SimHub", 2, kDataDoc},
    {"00170a1b2c3d4e03", "", "", 0, nullptr},
};

void AddRecord(const char *key, const char *hostName, const char *product, int state, const char *doc) {
    senhub_info_t *r = mqtthal::NewRecord();
    Require(r != nullptr, "no memory for a registry record");
    sn::CopyText(r->macAddress, key);
    sn::CopyText(r->hostName, hostName);
    sn::CopyText(r->productName, product);
    r->state = state;
    if (doc != nullptr) {
        r->jsonNode = JSON_Parser(doc);
        Require(r->jsonNode != nullptr, "a stored document of the fixture does not parse");
    }
    r->id = senhub_list_newId(g_SensorHubList);
    g_SensorHubList = senhub_list_add(g_SensorHubList, reinterpret_cast<senhub_list_t *>(r));
}

void ResetRegistry() {
    sn::RegistryLock lock;
    mqtthal::RegistryClear();
    g_doUpdateInterface = false;
    std::memset(g_GatewayMAC, 0, sizeof(g_GatewayMAC));
    sn::CopyText(g_GatewayMAC, kGatewayMac);
    AddRecord(kGateway, "", "", 0, nullptr);
    for (const HubSeed &h : kHubs) {
        AddRecord(h.key, h.hostName, h.product, h.state, h.doc);
    }
}

void ReadItems(const InDataClass &items) {
    Require(items.iTypeCount >= 0, "negative item count");
    if (items.iTypeCount == 0) {
        return;
    }
    Require(items.pInBaseDataArray != nullptr, "items counted but no item array");
    snfuzz::Touch(items.pInBaseDataArray, sizeof(InBaseData) * static_cast<std::size_t>(items.iTypeCount));
    for (int i = 0; i < items.iTypeCount; ++i) {
        const InBaseData &item = items.pInBaseDataArray[i];
        Require(item.psType != nullptr, "item without a type text");
        PointerText(item.psType);
        Require(item.psData != nullptr, "item without a data text");
        // Item texts are given whole; iSizeData is their length.
        Require(PointerText(item.psData) == static_cast<std::size_t>(item.iSizeData),
                "iSizeData is not the length of psData", item.psData);
    }
}

// As a host may from inside its callback: read the hub back, and try a hub
// set, which fails there (its reply could not arrive while the callback runs).
void CallBackIntoDriver(const char *uid) {
    char type[] = "Info";
    char get[] = R"({"n":"Name"})";
    int capacity = 0;
    InBaseData in{type, 4, get, static_cast<int>(sizeof(get) - 1), nullptr};
    OutBaseData out{type, 4, nullptr, &capacity, nullptr};
    InSenData inRec{};
    OutSenData outRec{};
    sn::CopyText(inRec.sUID, uid);
    inRec.inDataClass = {1, &in, nullptr};
    outRec.outDataClass = {1, &out, nullptr};
    Require(SN_GetData(SN_SenHub_Get, &inRec, &outRec) == SN_OK, "a get from inside the callback failed");
    if (out.psData != nullptr) {
        Require(capacity > 0 && std::memchr(out.psData, '\0', static_cast<std::size_t>(capacity)) != nullptr,
                "a get reply from inside the callback is not terminated within its capacity");
    }
    std::free(out.psData);
    out.psData = nullptr;
    capacity = 0;

    char set[] = R"({"n":"Name","sv":"x"})";
    in.psData = set;
    in.iSizeData = static_cast<int>(sizeof(set) - 1);
    Require(SN_SetData(SN_SenHub_Set, &inRec, &outRec) == SN_ER_FAILED,
            "a hub set from inside the callback did not fail");
    std::free(out.psData);
}

SN_CODE ReadingHost(const int event, const void *record, const int size, void *, void *a, void *b, void *c) {
    Require(record != nullptr, "callback without a record");
    Require(a == nullptr && b == nullptr && c == nullptr, "trailing callback arguments are not NULL");
    switch (event) {
    case SN_Inf_UpdateInterface_Data: {
        Require(size == 128, "interface record size");
        const auto *d = static_cast<const SNInterfaceData *>(record);
        snfuzz::Touch(d, sizeof(*d));
        FixedText(d->sComType, "sComType not terminated");
        FixedText(d->sInfID, "sInfID not terminated");
        ReadItems(d->inDataClass);
        break;
    }
    case SN_SenHub_Register: {
        Require(size == 168, "registration record size");
        const auto *d = static_cast<const SenHubInfo *>(record);
        snfuzz::Touch(d, sizeof(*d));
        FixedText(d->sUID, "sUID not terminated");
        FixedText(d->sHostName, "sHostName not terminated");
        FixedText(d->sSN, "sSN not terminated");
        FixedText(d->sProduct, "sProduct not terminated");
        CallBackIntoDriver(d->sUID);
        break;
    }
    case SN_SenHub_SendInfoSpec:
    case SN_SenHub_AutoReportData:
    case SN_SenHub_Disconnect: {
        Require(size == 96, "hub record size");
        const auto *d = static_cast<const InSenData *>(record);
        snfuzz::Touch(d, sizeof(*d));
        FixedText(d->sUID, "sUID not terminated");
        if (event == SN_SenHub_Disconnect) {
            Require(d->inDataClass.iTypeCount == 0 && d->inDataClass.pInBaseDataArray == nullptr,
                    "a disconnection carries items");
        } else {
            ReadItems(d->inDataClass);
            CallBackIntoDriver(d->sUID);
        }
        break;
    }
    default:
        snfuzz::Fail("unknown event", std::to_string(event));
    }
    return SN_OK;
}

// The registry after a message: ascending unique ids, terminated keys, and
// documents that are alive (printing one reads all of it).
void CheckRegistry() {
    sn::RegistryLock lock;
    int lastId = -1;
    for (senhub_list_t *n = g_SensorHubList; n != nullptr; n = n->next) {
        const auto *r = reinterpret_cast<const senhub_info_t *>(n);
        Require(r->id > lastId, "registry ids not ascending");
        lastId = r->id;
        FixedText(r->macAddress, "registry key not terminated");
        FixedText(r->hostName, "registry host name not terminated");
        FixedText(r->productName, "registry product not terminated");
        if (r->jsonNode != nullptr) {
            PointerText(JSON_GetText(r->jsonNode, "").c_str());
        }
    }
}

int Process(std::string_view message) {
    const std::string_view first = snfuzz::TakeLine(message);
    std::string topic;
    if (!first.empty() && first.front() == '/') {
        topic.assign(first);
    } else {
        topic = "/vormex/admin/00170a1b2c3d4e01/";
        topic.append(first);
    }
    snfuzz::ExactBytes payload(message);
    mosquitto_message m{};
    m.topic = topic.data();
    m.payload = payload.size != 0 ? payload.data.get() : nullptr;
    m.payloadlen = static_cast<int>(payload.size);
    return MqttHal_Message_Process(&m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool ready = [] {
        // The device link has no MQTT client here: requests it answers with fail at once.
        Require(g_mosq == nullptr, "an MQTT client exists in the fuzz process");
        SN_SetUpdateDataCbf(&ReadingHost);
        return true;
    }();
    (void)ready;
    ResetRegistry();
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    for (const std::string_view message : snfuzz::Split(input, "\n--\n", kMaxMessages)) {
        const int rc = Process(message);
        Require(rc == 0 || rc == -1 || rc == -2 || rc == -3, "unexpected result", std::to_string(rc));
        CheckRegistry();
    }
    {
        sn::RegistryLock lock;
        mqtthal::RegistryClear();
    }
    return 0;
}
