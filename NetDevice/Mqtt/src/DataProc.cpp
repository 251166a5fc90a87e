// Report records: the LAN0 capability, the interface data record (event 1000)
// and the sensor-hub records (events 2000-2002).
//
// Every text that carries a list or a device's JSON array is sized to its
// content: a cut JSON text would be corrupt data for the host. Buffers are
// zero-filled and never smaller than the sizes the host has always seen (512,
// 256, 1024 bytes), and iSizeData is the real length of the text.
#include "DataProc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "KesJSON.h"
#include "RegistryLock.h"
#include "driver_environment.h"
#include "driver_version.h"
#include "log_control.h"
#include "text_util.h"

extern "C" {
char g_GatewayMAC[18] = {};
}

namespace {

constexpr char kRule[] = "=============================================\n"; // 45 '='
constexpr std::size_t kCapabilityBuffer = 216;
constexpr std::size_t kInterfaceDataMin = 512;

constexpr char kCapabilityText[] =
    "{\"n\":\"SenHubList\", \"sv\":\"\", \"asm\":\"r\"},{\"n\":\"Neighbor\", \"sv\":\"\", \"asm\":\"r\"},"
    "{\"n\":\"Health\", \"v\":-1, \"asm\":\"r\"},{\"n\":\"Name\", \"sv\":\"%s\", \"asm\":\"r\"},"
    "{\"n\":\"sw\", \"sv\":\"%s\", \"asm\":\"r\"},{\"n\":\"reset\", \"bv\":0, \"asm\":\"r\"}";
// The interface values around the two device-ID lists, with Health 100 and
// reset 0.
constexpr std::string_view kInterfaceBeforeAll = "{\"n\":\"SenHubList\",\"sv\":\"";
constexpr std::string_view kInterfaceBeforeHubs = "\"},{\"n\":\"Neighbor\", \"sv\":\"";
constexpr std::string_view kInterfaceBeforeVersion =
    "\"},{\"n\":\"Health\",\"v\":100},{\"n\":\"sw\", \"sv\":\"";
constexpr std::string_view kInterfaceEnd = "\"},{\"n\":\"reset\", \"bv\":0}";
constexpr char kAutoReport[] = "{\"n\":\"AutoReport\",\"bv\":%d,\"asm\":\"%s\"}";
constexpr char kInfoSpecNet[] =
    "{\"n\":\"Health\",\"v\":%s,\"asm\":\"r\"},{\"n\":\"Neighbor\",\"sv\":\"%s\",\"asm\":\"r\"},"
    "{\"n\":\"sw\",\"sv\":\"%s\",\"asm\":\"r\"}";
constexpr char kDataNet[] = "{\"n\":\"Health\",\"v\":%s},{\"n\":\"Neighbor\",\"sv\":\"%s\"}";

constexpr char kInfoPath[] = "[SenHub][Info][e]";
constexpr char kSenDataPath[] = "[SenHub][SenData][e]";
constexpr char kHealthPath[] = "[SenHub][Net][e][0][v]";
constexpr char kSwPath[] = "[SenHub][Net][e][2][sv]";

// The Health value is held in 8 bytes and the sw value in 12 before they enter their text.
constexpr std::size_t kHealthChars = 7;
constexpr std::size_t kSwChars = 11;

char *NewText(std::string_view text) {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// "0000" followed by the gateway's MAC; the caller holds the registry lock.
std::string GatewayInterfaceId() {
    return sn::Format("%02x%02x%s", 0, 0,
                      std::string(sn::FieldText(g_GatewayMAC, sizeof(g_GatewayMAC))).c_str());
}

// Sets an item's type text (null when out of memory; the fill goes on).
void SetType(InBaseData *item, std::string_view type, int sizeType) {
    item->psType = NewText(type);
    item->iSizeType = sizeType;
}

// Writes an item's data text into a zero-filled buffer of at least minSize
// bytes and at least the text's length plus one. False when out of memory.
bool SetData(InBaseData *item, const std::string &text, std::size_t minSize) {
    const std::size_t size = std::max(minSize, text.size() + 1);
    item->psData = static_cast<char *>(std::calloc(size, 1));
    if (item->psData == nullptr) {
        return false;
    }
    std::memcpy(item->psData, text.c_str(), text.size());
    item->iSizeData = static_cast<int>(text.size());
    return true;
}

// The interface values of the registry: its device-ID list with the gateway's
// own node (the first) and without it, written straight into the
// zero-terminated buffer the host receives, of at least minSize bytes. One
// walk measures both lists and a second writes them, so a list of thousands
// of hubs touches no memory but that buffer. Returns the number of IDs
// listed, or -1 when out of memory. The caller holds the registry lock.
int SetInterfaceValues(InBaseData *item, std::size_t minSize) {
    const auto macOf = [](const senhub_list_t *node) {
        const auto *record = reinterpret_cast<const senhub_info_t *>(node);
        return sn::FieldText(record->macAddress, sizeof(record->macAddress));
    };
    // An ID joins a list after a comma unless the list is still empty.
    const auto measure = [](std::size_t &length, std::string_view mac) {
        length += (length > 0 ? 1 : 0) + mac.size();
    };
    std::size_t allLength = 0;
    std::size_t hubsLength = 0;
    int listed = 0;
    for (const senhub_list_t *node = g_SensorHubList; node != nullptr; node = node->next, ++listed) {
        const std::string_view mac = macOf(node);
        measure(allLength, mac);
        if (node != g_SensorHubList) {
            measure(hubsLength, mac);
        }
    }
    const std::size_t length = kInterfaceBeforeAll.size() + allLength + kInterfaceBeforeHubs.size() +
                               hubsLength + kInterfaceBeforeVersion.size() + std::strlen(sn::kDriverVersion) +
                               kInterfaceEnd.size();
    const std::size_t size = std::max(minSize, length + 1);
    // Only the bytes after the text need zeroes.
    char *text = static_cast<char *>(std::malloc(size));
    if (text == nullptr) {
        return -1;
    }
    const auto put = [](char *out, std::string_view part) {
        return std::copy(part.begin(), part.end(), out);
    };
    const auto join = [&put](char *&at, const char *start, std::string_view mac) {
        if (at != start) {
            *at++ = ',';
        }
        at = put(at, mac);
    };
    char *all = put(text, kInterfaceBeforeAll);
    char *hubs = all + allLength + kInterfaceBeforeHubs.size();
    const char *allStart = all;
    const char *hubsStart = hubs;
    for (const senhub_list_t *node = g_SensorHubList; node != nullptr; node = node->next) {
        const std::string_view mac = macOf(node);
        join(all, allStart, mac);
        if (node != g_SensorHubList) {
            join(hubs, hubsStart, mac);
        }
    }
    put(all, kInterfaceBeforeHubs);
    char *out = put(put(put(hubs, kInterfaceBeforeVersion), sn::kDriverVersion), kInterfaceEnd);
    std::fill(out, text + size, '\0');
    item->psData = text;
    item->iSizeData = static_cast<int>(length);
    return listed;
}

// The whole text of a JSON array of the hub's document, without its brackets.
std::string ArrayItems(JSONode doc, const char *path) {
    std::string text = JSON_GetText(doc, path);
    trimBracket(text.data());
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::string CutValue(JSONode doc, const char *path, std::size_t chars) {
    std::string text = JSON_GetText(doc, path);
    if (text.size() > chars) {
        text.resize(chars);
    }
    return text;
}

void FreeItems(InDataClass *items) {
    if (items->pInBaseDataArray != nullptr) {
        for (int i = 0; i < items->iTypeCount; ++i) {
            std::free(items->pInBaseDataArray[i].psType);
            std::free(items->pInBaseDataArray[i].psData);
        }
    }
    std::free(items->pInBaseDataArray);
}

// Starts an item list of `count` zero-filled items. False when out of memory.
bool NewItems(InDataClass *items, int count) {
    items->iTypeCount = count;
    items->pInBaseDataArray =
        static_cast<InBaseData *>(std::calloc(static_cast<std::size_t>(count), sizeof(InBaseData)));
    return items->pInBaseDataArray != nullptr;
}

// The fills report the code of the part being built when memory runs out,
// also when it runs out inside a std::string (caught by the callers).
int FillInterfaceData(SNInterfaceData *record, int *failCode) {
    sn::RegistryLock lock;
    *failCode = -1;
    sn::CopyText(record->sComType, "LAN");
    sn::CopyText(record->sInfID, GatewayInterfaceId());
    if (!NewItems(&record->inDataClass, 2)) {
        return -1;
    }
    InBaseData *items = record->inDataClass.pInBaseDataArray;
    SetType(&items[0], "Info", 8);
    const int listed = SetInterfaceValues(&items[0], kInterfaceDataMin);
    if (listed < 0) {
        return -1;
    }
    *failCode = -2;
    SetType(&items[1], "Action", 8);
    if (!SetData(&items[1], sn::Format(kAutoReport, 1, "rw"), 512)) {
        return -2;
    }
    if (!sn::LogOn(sn::Level::Normal)) {
        return 0;
    }
    // The values repeat the whole hub list: beyond the size the record always
    // had, the line at every registration shows their count unless the level
    // is debug.
    const bool whole =
        static_cast<std::size_t>(items[0].iSizeData) < kInterfaceDataMin || sn::LogOn(sn::Level::Debug);
    const std::string data = whole ? std::string(items[0].psData)
                                   : sn::Format("(%d device IDs, in full at the debug level)", listed);
    sn::Log(sn::Level::Normal, "%s", kRule);
    sn::Log(sn::Level::Normal,
            "%s: sComType=%s, InfID=%s, Type count=%d, type=%s, type size=%d, data=%s, data size=%d\n",
            "fillSNInfData", record->sComType, record->sInfID, record->inDataClass.iTypeCount,
            items[0].psType != nullptr ? items[0].psType : "(null)", items[0].iSizeType, data.c_str(),
            items[0].iSizeData);
    sn::Log(sn::Level::Normal, "%s", kRule);
    return 0;
}

int FillInfoSpec(InSenData *record, const senhub_info_t *mote, int *failCode) {
    sn::RegistryLock lock;
    sn::CopyText(record->sUID, sn::FieldText(mote->macAddress, sizeof(mote->macAddress)));
    *failCode = -2;
    if (!NewItems(&record->inDataClass, 4)) {
        return -2;
    }
    InBaseData *items = record->inDataClass.pInBaseDataArray;
    JSONode doc = mote->jsonNode;

    SetType(&items[0], "Info", 8);
    if (!SetData(&items[0], ArrayItems(doc, kInfoPath), 256)) {
        return -2;
    }
    *failCode = -3;
    SetType(&items[1], "SenData", 7);
    if (!SetData(&items[1], ArrayItems(doc, kSenDataPath), 1024)) {
        return -3;
    }
    *failCode = -4;
    SetType(&items[2], "Net", 8);
    const std::string health = CutValue(doc, kHealthPath, kHealthChars);
    // The sw value was decoded from a JSON string: escape it again so that
    // a quote in a device's version text cannot break the host's text.
    const std::string sw = sn::JsonEscape(CutValue(doc, kSwPath, kSwChars));
    if (!SetData(&items[2],
                 sn::Format(kInfoSpecNet, health.c_str(), GatewayInterfaceId().c_str(), sw.c_str()), 256)) {
        return -4;
    }
    *failCode = -5;
    SetType(&items[3], "Action", 8);
    if (!SetData(&items[3], sn::Format(kAutoReport, 1, "r"), 256)) {
        return -5;
    }
    return 0;
}

int FillData(InSenData *record, const senhub_info_t *mote, int *failCode) {
    sn::RegistryLock lock;
    sn::CopyText(record->sUID, sn::FieldText(mote->macAddress, sizeof(mote->macAddress)));
    *failCode = -2;
    if (!NewItems(&record->inDataClass, 2)) {
        return -2;
    }
    InBaseData *items = record->inDataClass.pInBaseDataArray;
    JSONode doc = mote->jsonNode;

    SetType(&items[0], "SenData", 8);
    if (!SetData(&items[0], ArrayItems(doc, kSenDataPath), 1024)) {
        return -2;
    }
    *failCode = -3;
    SetType(&items[1], "Net", 8);
    const std::string health = CutValue(doc, kHealthPath, kHealthChars);
    if (!SetData(&items[1], sn::Format(kDataNet, health.c_str(), GatewayInterfaceId().c_str()), 256)) {
        return -3;
    }
    return 0;
}

} // namespace

extern "C" {

void fillSNInfInfos(SNInfInfos *pSNInfInfos) {
    if (pSNInfInfos == nullptr) {
        return;
    }
    try {
        sn::CopyText(pSNInfInfos->sComType, "LAN");
        pSNInfInfos->iNum = 1;

        // Read outside the registry lock (a socket call); replace under it,
        // since the record builders read g_GatewayMAC on the processing thread.
        char mac[sizeof(g_GatewayMAC)] = {};
        MqttHal_GetNetworkIntfaceMAC(sn::env::GatewayInterface().c_str(), mac);
        mac[sizeof(mac) - 1] = '\0';
        {
            sn::RegistryLock lock;
            std::memset(g_GatewayMAC, 0, sizeof(g_GatewayMAC));
            sn::CopyText(g_GatewayMAC, sn::FieldText(mac, sizeof(mac)));
        }

        SNInfInfo &inf = pSNInfInfos->SNInfs[0];
        sn::CopyText(inf.sInfName, "LAN0");
        sn::CopyText(inf.sInfID, sn::Format("%02x%02x%s", 0, 0, mac));
        inf.outDataClass.iTypeCount = 1;
        OutBaseData *item = inf.outDataClass.pOutBaseDataArray;
        if (item != nullptr) {
            item->psType = NewText("Info");
            item->iSizeType = 8;
            const std::string text = sn::Format(kCapabilityText, "LAN0", sn::kDriverVersion);
            if (item->psData != nullptr) {
                sn::CopyText(item->psData, kCapabilityBuffer, text);
            }
            if (item->iSizeData != nullptr) {
                *item->iSizeData = static_cast<int>(text.size());
            }
        }
        {
            sn::RegistryLock lock;
            MqttHal_UpdateIntf(1);
        }
        sn::Log(sn::Level::Normal, "%s", kRule);
        sn::Log(sn::Level::Normal, "sComType=%s, iNum=%d, InfName=%s, InfID=%s\n", pSNInfInfos->sComType,
                pSNInfInfos->iNum, inf.sInfName, inf.sInfID);
        if (item != nullptr) {
            sn::Log(sn::Level::Normal, "out type count=%d, out type=%s, size=%d\n",
                    inf.outDataClass.iTypeCount, item->psType != nullptr ? item->psType : "(null)",
                    item->iSizeType);
            sn::Log(sn::Level::Normal, "out data=%s, size=%d\n",
                    item->psData != nullptr ? item->psData : "(null)",
                    item->iSizeData != nullptr ? *item->iSizeData : 0);
        }
        sn::Log(sn::Level::Normal, "%s", kRule);
    } catch (...) {
    }
}

int fillSNInfData(SNInterfaceData *pSNInfData) {
    if (pSNInfData == nullptr) {
        return -1;
    }
    int failCode = -1;
    try {
        return FillInterfaceData(pSNInfData, &failCode);
    } catch (...) {
        return failCode;
    }
}

void freeSNInfData(SNInterfaceData *pSNInfData) {
    sn::Log(sn::Level::Normal, "%s: \n", "freeSNInfData");
    if (pSNInfData == nullptr) {
        return;
    }
    FreeItems(&pSNInfData->inDataClass);
    std::free(pSNInfData->pExtened);
    std::memset(pSNInfData, 0, sizeof(*pSNInfData));
}

int fillSenHubInfo(SenHubInfo *pNodeInfo, senhub_info_t *pMote) {
    if (pNodeInfo == nullptr || pMote == nullptr) {
        return -1;
    }
    sn::RegistryLock lock;
    const std::string_view mac = sn::FieldText(pMote->macAddress, sizeof(pMote->macAddress));
    sn::CopyText(pNodeInfo->sUID, mac);
    sn::CopyText(pNodeInfo->sHostName, sn::FieldText(pMote->hostName, sizeof(pMote->hostName)));
    sn::CopyText(pNodeInfo->sSN, mac);
    sn::CopyText(pNodeInfo->sProduct, sn::FieldText(pMote->productName, sizeof(pMote->productName)));
    return 0;
}

int fillSenInfoSpec(InSenData *pSenData, senhub_info_t *pMote) {
    if (pSenData == nullptr || pMote == nullptr) {
        sn::Log(sn::Level::Normal, "Fill SenInfoSpec failed: NULL\n");
        return -1;
    }
    int failCode = -2;
    try {
        return FillInfoSpec(pSenData, pMote, &failCode);
    } catch (...) {
        return failCode;
    }
}

void freeSenInfoSpec(InSenData *pSenInfo) {
    sn::Log(sn::Level::Normal, "%s: \n", "freeSenInfoSpec");
    if (pSenInfo == nullptr) {
        return;
    }
    FreeItems(&pSenInfo->inDataClass);
    std::free(pSenInfo->pExtened);
    std::memset(pSenInfo, 0, sizeof(*pSenInfo));
}

int fillSenData(InSenData *pSenData, senhub_info_t *pMote) {
    if (pSenData == nullptr || pMote == nullptr) {
        sn::Log(sn::Level::Normal, "Fill SenData failed: NULL\n");
        return -1;
    }
    int failCode = -2;
    try {
        return FillData(pSenData, pMote, &failCode);
    } catch (...) {
        return failCode;
    }
}

void freeSenData(InSenData *pSenData) {
    if (pSenData == nullptr) {
        return;
    }
    FreeItems(&pSenData->inDataClass);
    std::free(pSenData->pExtened);
    std::memset(pSenData, 0, sizeof(*pSenData));
}

void trimBracket(char *a) {
    if (a == nullptr) {
        return;
    }
    std::size_t lead = 0;
    while (a[lead] == '[') {
        ++lead;
    }
    std::size_t len = std::strlen(a + lead);
    std::memmove(a, a + lead, len + 1);
    // Never the first character: a lone "]" (or "[]") stays "]".
    while (len > 1 && a[len - 1] == ']') {
        a[--len] = '\0';
    }
}

} /* extern "C" */
