// The Sensor Network interface: the seven exported functions, the host event
// reports and the get/set item handlers.
//
// Locks:
//  - g_InfInfoMutex guards g_InfInfo. It is only ever held for a copy or a
//    comparison, never while the host's callback runs, so the host may read and
//    write the interface from inside its callback.
//  - g_NodeListMutex (recursive) guards the registry. The reports run with it
//    held by their caller. Hub gets and sets look a hub up and copy what they
//    need without it, under the registry's view lock alone
//    (mqtthal::LookUpHub), which no report holds while the host's callback
//    runs: a slow callback holds up no host thread's get, nor a set's
//    look-up. Only a confirmed rename takes it, to store the new name.
#include "SensorNetwork_APIex.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "DataProc.h"
#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "after_fork.h"
#include "driver_environment.h"
#include "driver_status.h"
#include "driver_version.h"
#include "log_control.h"
#include "request_text.h"
#include "set_result.h"
#include "text_util.h"

static_assert(sizeof(SNInterfaceData) == 128, "the host reads a 128-byte interface record");
static_assert(sizeof(SenHubInfo) == 168, "the host reads a 168-byte registration record");
static_assert(sizeof(InSenData) == 96, "the host reads a 96-byte hub record");

extern "C" {
void *g_UserData = nullptr;
std::atomic<UpdateSNDataCbf> g_UpdateDataCbf{nullptr};
SNInfInfo g_InfInfo = {};
}

namespace {

// Longest data-point name or value a request may carry, escapes decoded (the
// working fields of the handlers hold 32 bytes). Longer texts are refused
// rather than cut: a cut name or value would address or write something the
// host did not ask for.
constexpr std::size_t kMaxRequestText = 31;
// sInfName holds 16 bytes; a longer interface name is refused for the same reason.
constexpr std::size_t kMaxInterfaceName = sizeof(g_InfInfo.sInfName) - 1;

// Reply formats; the spacing differs between them and is part of each text.
constexpr char kHealthReply[] = "{\"n\":\"%s\", \"v\":%d}";
constexpr char kNameReply[] = "{\"n\":\"%s\", \"sv\":\"%s\"}";
constexpr char kBoolReply[] = "{\"n\":\"%s\",\"bv\":%d}";
constexpr char kHubNameReply[] = "{\"n\":\"%s\",\"sv\":\"%s\"}";
constexpr int kHealth = 100;

std::mutex g_InfInfoMutex;

thread_local bool t_inHostCallback = false;
// Threads inside the host's callback now, for a stop that has to say what it waits for.
std::atomic<int> g_threadsInHostCallback{0};

// Marks the current thread as running the host's callback; restores the
// previous mark afterwards, so a report made from inside a report stays marked.
class HostCallbackScope {
public:
    HostCallbackScope() : previous_(t_inHostCallback) {
        t_inHostCallback = true;
        g_threadsInHostCallback.fetch_add(1, std::memory_order_relaxed);
    }
    ~HostCallbackScope() {
        g_threadsInHostCallback.fetch_sub(1, std::memory_order_relaxed);
        t_inHostCallback = previous_;
    }
    HostCallbackScope(const HostCallbackScope &) = delete;
    HostCallbackScope &operator=(const HostCallbackScope &) = delete;

private:
    bool previous_;
};

// g_UserData is a plain pointer in the interface, but a second SN_Initialize
// may replace it while a driver thread reports: access it atomically.
void *LoadUserData() {
    return std::atomic_ref<void *>(g_UserData).load();
}

void CallHost(UpdateSNDataCbf cbf, int event, const void *record, int size) {
    sn::status::CountReport(event);
    HostCallbackScope scope;
    try {
        cbf(event, record, size, LoadUserData(), nullptr, nullptr, nullptr);
    } catch (...) {
        // A host written in C++ must not unwind through the driver's threads.
    }
}

// What a hub report prints and answers when it has no hub or no host callback.
struct ReportRefusals {
    const char *noHub;
    int noHubResult;
    const char *noCallback;
    int noCallbackResult;
};

// A hub report: the record is filled from the hub, handed to the host's
// callback when the fill succeeded, then released (when it owns memory).
template <class Record>
int ReportHub(senhub_info_t *hub, const ReportRefusals &refusals, int event,
              int (*fill)(Record *, senhub_info_t *), void (*release)(Record *)) {
    if (hub == nullptr) {
        sn::Log(sn::Level::Normal, "%s", refusals.noHub);
        return refusals.noHubResult;
    }
    const UpdateSNDataCbf cbf = g_UpdateDataCbf.load();
    if (cbf == nullptr) {
        sn::Log(sn::Level::Normal, "%s", refusals.noCallback);
        return refusals.noCallbackResult;
    }
    Record record;
    std::memset(&record, 0, sizeof(record));
    if (fill(&record, hub) == 0) {
        CallHost(cbf, event, &record, sizeof(record));
    }
    if (release != nullptr) {
        release(&record);
    }
    return 0;
}

bool TypeIs(const InBaseData *input, std::string_view type) {
    return input->psType != nullptr && type == input->psType;
}

// A name or value the handlers can use: it fits their 32-byte working fields,
// and holds no NUL (a decoded "\u0000"), which would cut it short on its way
// into the registry and to the device.
bool Usable(const std::string &text, std::size_t max = kMaxRequestText) {
    return text.size() <= max && text.find('\0') == std::string::npos;
}

std::string_view ItemText(const InBaseData *input) {
    return input->psData != nullptr ? std::string_view(input->psData) : std::string_view();
}

// Stores a reply into an output item: the buffer is replaced with realloc to
// exactly len + 1 bytes only when its capacity is short. A null buffer counts
// as capacity 0, and so does a negative capacity. When realloc fails, the
// host's buffer and capacity stay as they were and the item fails.
bool StoreReply(OutBaseData *output, const std::string &reply) {
    if (output->iSizeData == nullptr) {
        return false;
    }
    const std::size_t need = reply.size() + 1;
    const int capacity = output->psData != nullptr && *output->iSizeData > 0 ? *output->iSizeData : 0;
    if (static_cast<std::size_t>(capacity) < need) {
        char *grown = static_cast<char *>(std::realloc(output->psData, need));
        if (grown == nullptr) {
            return false;
        }
        output->psData = grown;
        *output->iSizeData = static_cast<int>(need);
    }
    std::memcpy(output->psData, reply.c_str(), need);
    return true;
}

void PrintItem(const InBaseData *input, const OutBaseData *output) {
    sn::Log(sn::Level::Normal, "1. input->psData = %s\n", sn::OrNull(input->psData));
    sn::Log(sn::Level::Normal, "2. output->psData = %s\n", sn::OrNull(output->psData));
}

// The checks both exported request functions make before they look at the
// command. A null record cannot be answered at all; the item counts are
// compared next (a mismatch has its own code); then the counts and the item
// arrays must be usable.
SN_CODE CheckRequest(const InSenData *in, const OutSenData *out) {
    if (in == nullptr || out == nullptr) {
        return SN_ER_FAILED;
    }
    if (in->inDataClass.iTypeCount != out->outDataClass.iTypeCount) {
        return SN_ER_VALUE_OUT_OF_RNAGE;
    }
    const int count = in->inDataClass.iTypeCount;
    if (count < 0) {
        return SN_ER_FAILED;
    }
    if (count > 0 &&
        (in->inDataClass.pInBaseDataArray == nullptr || out->outDataClass.pOutBaseDataArray == nullptr)) {
        return SN_ER_FAILED;
    }
    return SN_OK;
}

SN_CODE GetData(SN_CTL_ID cmd, InSenData *in, OutSenData *out) {
    const SN_CODE check = CheckRequest(in, out);
    if (check != SN_OK) {
        return check;
    }
    if (cmd != SN_Inf_Get && cmd != SN_SenHub_Get) {
        sn::Log(sn::Level::Normal, "@@@@@@@@@@@@@@ Unknow command - %d\n", static_cast<int>(cmd));
        return SN_ER_NOT_IMPLEMENT;
    }
    const std::string uid(sn::FieldText(in->sUID, sizeof(in->sUID)));
    const int count = in->inDataClass.iTypeCount;
    for (int i = 0; i < count; ++i) {
        InBaseData *input = &in->inDataClass.pInBaseDataArray[i];
        OutBaseData *output = &out->outDataClass.pOutBaseDataArray[i];
        const int rc = cmd == SN_Inf_Get ? GetInfData(input, output) : GetSenData(uid.c_str(), input, output);
        if (rc == 0) {
            PrintItem(input, output);
        }
    }
    return SN_OK;
}

SN_CODE SetData(SN_CTL_ID cmd, InSenData *in, OutSenData *out) {
    const SN_CODE check = CheckRequest(in, out);
    if (check != SN_OK) {
        return check;
    }
    const std::string uid(sn::FieldText(in->sUID, sizeof(in->sUID)));
    const int count = in->inDataClass.iTypeCount;
    if (cmd == SN_Inf_Set) {
        {
            std::lock_guard<std::mutex> lock(g_InfInfoMutex);
            if (uid != sn::FieldText(g_InfInfo.sInfID, sizeof(g_InfInfo.sInfID))) {
                return SN_ER_FAILED;
            }
        }
        for (int i = 0; i < count; ++i) {
            InBaseData *input = &in->inDataClass.pInBaseDataArray[i];
            OutBaseData *output = &out->outDataClass.pOutBaseDataArray[i];
            if (SetInfData(input, output) == 0) {
                PrintItem(input, output);
            }
        }
        return SN_OK;
    }
    if (cmd == SN_SenHub_Set) {
        for (int i = 0; i < count; ++i) {
            InBaseData *input = &in->inDataClass.pInBaseDataArray[i];
            OutBaseData *output = &out->outDataClass.pOutBaseDataArray[i];
            if (SetSenData(uid.c_str(), input, output) != 0) {
                return SN_ER_FAILED;
            }
            PrintItem(input, output);
        }
        return SN_OK;
    }
    sn::Log(sn::Level::Normal, "@@@@@@@@@@@@@@ Unknow command - %d\n", static_cast<int>(cmd));
    return SN_ER_NOT_IMPLEMENT;
}

int GetInf(InBaseData *input, OutBaseData *output) {
    if (!TypeIs(input, "Info") || output->iSizeData == nullptr) {
        return -1;
    }
    std::string name;
    sn::ParseRequest(ItemText(input), &name, nullptr);
    if (!Usable(name)) {
        return -1;
    }
    std::string reply;
    if (name == "Health") {
        reply = sn::Format(kHealthReply, name.c_str(), kHealth);
    } else if (name == "Name") {
        std::string current;
        {
            std::lock_guard<std::mutex> lock(g_InfInfoMutex);
            current = sn::FieldText(g_InfInfo.sInfName, sizeof(g_InfInfo.sInfName));
        }
        reply = sn::Format(kNameReply, name.c_str(), sn::JsonEscape(current).c_str());
    }
    return StoreReply(output, reply) ? 0 : -1;
}

int GetSen(const char *uid, InBaseData *input, OutBaseData *output) {
    if (!(TypeIs(input, "Info") || TypeIs(input, "Net") || TypeIs(input, "SenData")) ||
        output->iSizeData == nullptr) {
        return -1;
    }
    // A copy of the hub as it is now, taken without the registry lock: a
    // slow host callback on a driver thread holds that lock, and a get on
    // another host thread must not wait for it.
    const std::optional<mqtthal::HubView> mote = mqtthal::LookUpHub(uid != nullptr ? uid : "");
    if (!mote) {
        sn::Log(sn::Level::Normal, "%s: Mote info not found!\n", "GetSenData");
        return -2;
    }
    std::string name;
    sn::ParseRequest(ItemText(input), &name, nullptr);
    if (!Usable(name)) {
        return -1;
    }
    std::string reply;
    if (name == "Health") {
        reply = sn::Format(kHealthReply, name.c_str(), kHealth);
    } else if (name == "Name") {
        reply = sn::Format(kNameReply, name.c_str(), sn::JsonEscape(mote->hostName).c_str());
    }
    return StoreReply(output, reply) ? 0 : -1;
}

int SetInf(InBaseData *input, OutBaseData *output) {
    if (!TypeIs(input, "Info") || output->iSizeData == nullptr) {
        return -1;
    }
    std::string name;
    std::string value;
    sn::ParseRequest(ItemText(input), &name, &value);
    if (!Usable(name) || !Usable(value)) {
        return -1;
    }
    std::string reply;
    if (name == "reset") {
        const int number = sn::ParseDecimal(value);
        if (number == 1) {
            sn::Log(sn::Level::Normal, "%s: reset interface isn't implement for this module.\n",
                    "SetInfData");
        }
        reply = sn::Format(kBoolReply, name.c_str(), number);
    } else if (name == "Name") {
        if (!Usable(value, kMaxInterfaceName)) {
            return -1;
        }
        std::string current;
        {
            std::lock_guard<std::mutex> lock(g_InfInfoMutex);
            std::memset(g_InfInfo.sInfName, 0, sizeof(g_InfInfo.sInfName));
            sn::CopyText(g_InfInfo.sInfName, value);
            current = sn::FieldText(g_InfInfo.sInfName, sizeof(g_InfInfo.sInfName));
        }
        reply = sn::Format(kNameReply, name.c_str(), sn::JsonEscape(current).c_str());
    }
    return StoreReply(output, reply) ? 0 : -1;
}

int SetSen(const char *uid, InBaseData *input, OutBaseData *output) {
    // Refused inside the host's callback. The callback runs with the registry
    // lock held, on the thread that processes every device message (or the
    // monitor's): waiting there up to 4 s for a reply would hold up every
    // other hub's messages and every host call that reads the registry. And
    // with a message limit the callback runs on the network thread itself,
    // where the reply could never arrive.
    using sn::set_result::Outcome;
    sn::set_result::Begin(uid != nullptr ? uid : "", input->psType != nullptr ? input->psType : "");
    if (sn::InHostCallback()) {
        sn::set_result::End(Outcome::InCallback);
        return -4;
    }
    const bool info = TypeIs(input, "Info");
    const bool senData = TypeIs(input, "SenData");
    const bool action = TypeIs(input, "Action");
    if (!(info || senData || action) || output->iSizeData == nullptr) {
        sn::set_result::End(Outcome::Invalid);
        return -1;
    }
    // Looked up without the registry lock, as a get is (see GetSen).
    const std::optional<mqtthal::HubView> mote = mqtthal::LookUpHub(uid != nullptr ? uid : "");
    if (!mote) {
        sn::Log(sn::Level::Normal, "%s: Mote info not found!\n", "SetSenData");
        sn::set_result::End(Outcome::NotRegistered);
        return -2;
    }
    const std::string &deviceId = mote->deviceId;
    std::string name;
    std::string value;
    bool noDataPoint = false;
    sn::ParseRequest(ItemText(input), &name, &value, &noDataPoint);
    sn::set_result::Item(name);
    if (!Usable(name) || !Usable(value)) {
        sn::set_result::End(Outcome::Invalid);
        return -3;
    }
    int command = Mote_Cmd_None;
    std::string reply;
    if (info && name == "Name") {
        command = Mote_Cmd_SetMoteName;
        reply = sn::Format(kHubNameReply, sn::JsonEscape(name).c_str(), sn::JsonEscape(value).c_str());
    } else if (info && name == "reset") {
        command = Mote_Cmd_SetMoteReset;
        reply = sn::Format(kBoolReply, name.c_str(), sn::ParseDecimal(value));
    } else if (info) {
        sn::set_result::End(Outcome::Invalid);
        return -3;
    } else if (senData) {
        command = Mote_Cmd_SetSensorValue;
        reply = sn::Format(kBoolReply, sn::JsonEscape(name).c_str(), sn::ParseDecimal(value));
    } else if (name == "AutoReport") {
        command = Mote_Cmd_SetAutoReport;
        reply = sn::Format(kBoolReply, name.c_str(), sn::ParseDecimal(value));
    } else {
        sn::Log(sn::Level::Normal, "%s: not define this cmd\n", "SetSenData");
        sn::set_result::End(Outcome::Invalid);
        return -3;
    }
    // A null, an object or an array names no value: refused as a missing
    // value is, rather than sent as an empty text the host never wrote.
    if (noDataPoint) {
        sn::Log(sn::Level::Normal, "%s: value missing; nothing published\n", "SetSenData");
        sn::set_result::End(Outcome::Invalid);
        return -3;
    }
    // No lock while the command is published and its reply awaited (3 to 4 s).
    // The command's own end records the outcome.
    if (MqttHal_Publish(deviceId.c_str(), command, name.c_str(), value.c_str()) != 0) {
        return -4;
    }
    if (command == Mote_Cmd_SetMoteName) {
        // The hub may have gone while the command was pending: looked up
        // again, under the registry lock (its record is read under it).
        mqtthal::RenameHub(deviceId, value);
    }
    return StoreReply(output, reply) ? 0 : -4;
}

} // namespace

namespace sn {
void HostInterfaceForgetParent() {
    sn::after_fork::MakeNew(g_InfInfoMutex);
    g_threadsInHostCallback.store(0, std::memory_order_relaxed); // the parent's threads are not here
}

bool InHostCallback() {
    return t_inHostCallback;
}

bool AnyThreadInHostCallback() {
    return g_threadsInHostCallback.load(std::memory_order_relaxed) > 0;
}
} // namespace sn

extern "C" {

SN_CODE SN_Initialize(void *_pInUserData) {
    try {
        // From inside the callback the start is refused (vozUzozOra_Init prints
        // why); the running driver must keep the host's user data and callback,
        // or every later report would be dropped.
        if (!sn::InHostCallback()) {
            // Before the start prints anything; the configuration file may
            // override it once the session loads it. While a session runs,
            // its file's settings stay in force: nothing reloads the file.
            // The environment's configuration file and gateway interface are
            // read here too, and likewise kept while a session runs.
            if (!mqtthal::SessionRunning()) {
                sn::LoadLogEnvironment();
                sn::env::Load();
            }
            std::atomic_ref<void *>(g_UserData).store(_pInUserData);
            g_UpdateDataCbf.store(nullptr);
        }
        vozUzozOra_Init();
    } catch (...) {
    }
    return SN_OK;
}

SN_CODE SN_Uninitialize(void * /*pInParam*/) {
    try {
        vozUzozOra_Uninit();
    } catch (...) {
    }
    return SN_OK;
}

SN_CODE SN_GetVersion(char *_psVersion, int _iBufLen) {
    if (_psVersion == nullptr || _iBufLen < static_cast<int>(sizeof(sn::kDriverVersion))) {
        return SN_ER_FAILED;
    }
    std::memcpy(_psVersion, sn::kDriverVersion, sizeof(sn::kDriverVersion));
    return SN_OK;
}

void SN_SetUpdateDataCbf(UpdateSNDataCbf _UpdateSNDataCbf) {
    g_UpdateDataCbf.store(_UpdateSNDataCbf);
}

int UpdateCbf_IsSet(void) {
    return g_UpdateDataCbf.load() != nullptr ? 0 : -1;
}

SN_CODE SN_GetCapability(SNMultiInfInfo *pOutSNMultiInfInfo) {
    try {
        if (g_UpdateDataCbf.load() == nullptr || pOutSNMultiInfInfo == nullptr) {
            return SN_ER_FAILED;
        }
        SNInfInfo &inf = pOutSNMultiInfInfo->SNInfs[0];
        OutBaseData *item = inf.outDataClass.pOutBaseDataArray;
        if (item == nullptr || item->iSizeData == nullptr) {
            return SN_ER_FAILED;
        }
        if (item->psData == nullptr) {
            // Room for the capability text and its terminator; the host frees it.
            item->psData = static_cast<char *>(std::malloc(216));
            if (item->psData == nullptr) {
                return SN_ER_FAILED;
            }
        }
        fillSNInfInfos(pOutSNMultiInfInfo);
        std::lock_guard<std::mutex> lock(g_InfInfoMutex);
        std::memset(g_InfInfo.sInfName, 0, sizeof(g_InfInfo.sInfName));
        std::memset(g_InfInfo.sInfID, 0, sizeof(g_InfInfo.sInfID));
        sn::CopyText(g_InfInfo.sInfName, sn::FieldText(inf.sInfName, sizeof(inf.sInfName)));
        sn::CopyText(g_InfInfo.sInfID, sn::FieldText(inf.sInfID, sizeof(inf.sInfID)));
        return SN_OK;
    } catch (...) {
        return SN_ER_FAILED;
    }
}

SN_CODE SN_GetData(SN_CTL_ID CmdID, InSenData *pInSenData, OutSenData *pOutSenData) {
    try {
        return GetData(CmdID, pInSenData, pOutSenData);
    } catch (...) {
        return SN_ER_FAILED;
    }
}

SN_CODE SN_SetData(SN_CTL_ID CmdID, InSenData *pInSenData, OutSenData *pOutSenData) {
    try {
        return SetData(CmdID, pInSenData, pOutSenData);
    } catch (...) {
        return SN_ER_FAILED;
    }
}

/* ---- host event reports ---- */

int GatewayIntf_Update(void) {
    const UpdateSNDataCbf cbf = g_UpdateDataCbf.load();
    if (cbf == nullptr) {
        sn::Log(sn::Level::Normal, "g_UpdateDataCbf is not register\n");
        return -1;
    }
    SNInterfaceData record;
    std::memset(&record, 0, sizeof(record));
    if (fillSNInfData(&record) == 0) {
        CallHost(cbf, SN_Inf_UpdateInterface_Data, &record, sizeof(record));
    }
    freeSNInfData(&record);
    return 0;
}

int SensorHub_Register(senhub_info_t *pMote) {
    return ReportHub<SenHubInfo>(pMote, {"pMote is NULL\n", -1, "g_UpdateDataCbf is not register\n", -2},
                                 SN_SenHub_Register, fillSenHubInfo, nullptr);
}

int SensorHub_InfoSpec(senhub_info_t *pMote) {
    return ReportHub<InSenData>(pMote,
                                {"pMote is NULL\n", -1, "SensorHub_InfoSpec: g_UpdateDataCbf is NULL\n", -2},
                                SN_SenHub_SendInfoSpec, fillSenInfoSpec, freeSenInfoSpec);
}

int SensorHub_Data(senhub_info_t *pMote) {
    return ReportHub<InSenData>(pMote,
                                {"pMote is NULL\n", -1, "SensorHub_Data: g_UpdateDataCbf is NULL\n", -2},
                                SN_SenHub_AutoReportData, fillSenData, freeSenData);
}

int SensorHub_DisConn(senhub_info_t *pMote) {
    return ReportHub<InSenData>(
        pMote,
        {"SensorHub_DisConn: Mote lost report failed: NULL\n", -1,
         "SensorHub_DisConn: g_UpdateDataCbf is NULL\n", -1},
        SN_SenHub_Disconnect,
        [](InSenData *record, senhub_info_t *hub) {
            sn::CopyText(record->sUID, sn::FieldText(hub->macAddress, sizeof(hub->macAddress)));
            return 0;
        },
        nullptr);
}

/* ---- get and set item handlers ---- */

int GetInfData(InBaseData *_input, OutBaseData *output) {
    if (_input == nullptr || output == nullptr) {
        return -1;
    }
    try {
        return GetInf(_input, output);
    } catch (...) {
        return -1;
    }
}

int GetSenData(const char *_sUID, InBaseData *_input, OutBaseData *output) {
    if (_input == nullptr || output == nullptr) {
        return -1;
    }
    try {
        return GetSen(_sUID, _input, output);
    } catch (...) {
        return -1;
    }
}

int SetInfData(InBaseData *_input, OutBaseData *output) {
    if (_input == nullptr || output == nullptr) {
        return -1;
    }
    try {
        return SetInf(_input, output);
    } catch (...) {
        return -1;
    }
}

int SetSenData(const char *_sUID, InBaseData *_input, OutBaseData *output) {
    if (_input == nullptr || output == nullptr) {
        return -1;
    }
    try {
        return SetSen(_sUID, _input, output);
    } catch (...) {
        return -4;
    }
}

void GetJsonN(char *_name, const char *_str) {
    if (_name == nullptr) {
        return;
    }
    _name[0] = '\0';
    try {
        std::string name;
        sn::ParseRequest(_str != nullptr ? std::string_view(_str) : std::string_view(), &name, nullptr);
        sn::CopyText(_name, 32, name);
    } catch (...) {
    }
}

void GetJsonNV(char *_name, char *_val, const char *_str) {
    if (_name == nullptr || _val == nullptr) {
        return;
    }
    _name[0] = '\0';
    _val[0] = '\0';
    try {
        std::string name;
        std::string value;
        sn::ParseRequest(_str != nullptr ? std::string_view(_str) : std::string_view(), &name, &value);
        sn::CopyText(_name, 32, name);
        sn::CopyText(_val, 32, value);
    } catch (...) {
    }
}

void trimDQ(char *a) {
    if (a == nullptr) {
        return;
    }
    std::size_t lead = 0;
    while (a[lead] == '"') {
        ++lead;
    }
    std::size_t len = std::strlen(a + lead);
    std::memmove(a, a + lead, len + 1);
    if (len >= 2) {
        while (len > 1 && (a[len - 1] == ' ' || a[len - 1] == '"')) {
            a[--len] = '\0';
        }
    }
}

} /* extern "C" */
