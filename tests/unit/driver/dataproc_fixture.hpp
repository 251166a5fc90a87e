// Helpers for the tests of the host interface and the report records: a
// registry built by hand (the records and documents the device link would
// make), and a host callback that records deep copies of what it receives.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DataProc.h"
#include "KesJSON.h"
#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "SensorNetwork_APIex.h"
#include "text_util.h"

namespace sntest {

// The MAC of "eth0" inside the test namespace (netns_run.sh).
inline constexpr char kEth0Mac[] = "0a1b2c3d4e5f";
inline constexpr char kInterfaceId[] = "00000a1b2c3d4e5f";

// Whether n bytes from p are all zero (a record left as it was given).
inline bool AllZero(const void *p, std::size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < n; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

// Fills the registry the way the session and message processing do: records
// from mqtthal::NewRecord, documents from JSON_Parser, inserted under the lock.
// Empties the registry and clears g_GatewayMAC when it goes.
class HandRegistry {
public:
    HandRegistry() {
        mqtthal::RegistryClear();
        SetGatewayMac("");
    }
    ~HandRegistry() {
        mqtthal::RegistryClear();
        SetGatewayMac("");
    }
    HandRegistry(const HandRegistry &) = delete;
    HandRegistry &operator=(const HandRegistry &) = delete;

    // Adds a record with the next free id (or `id` when not negative).
    senhub_info_t *Add(const std::string &deviceId, const std::string &hostName = "",
                       const std::string &product = "", const char *json = nullptr, int id = -1) {
        senhub_info_t *r = mqtthal::NewRecord();
        if (r == nullptr) {
            ADD_FAILURE() << "no memory for a record";
            return nullptr;
        }
        sn::CopyText(r->macAddress, deviceId);
        sn::CopyText(r->hostName, hostName);
        sn::CopyText(r->productName, product);
        if (json != nullptr) {
            r->jsonNode = JSON_Parser(json);
            EXPECT_NE(r->jsonNode, nullptr) << json;
        }
        sn::RegistryLock lock;
        r->id = id >= 0 ? id : senhub_list_newId(g_SensorHubList);
        g_SensorHubList = senhub_list_add(g_SensorHubList, reinterpret_cast<senhub_list_t *>(r));
        return r;
    }

    static void SetGatewayMac(const std::string &mac) {
        sn::RegistryLock lock;
        std::memset(g_GatewayMAC, 0, sizeof(g_GatewayMAC));
        sn::CopyText(g_GatewayMAC, mac);
    }
};

struct Item {
    std::string type;
    int sizeType = 0;
    std::string data;
    int sizeData = 0;
    bool dataNull = false;
};

struct Report {
    int event = 0;
    int size = 0;
    void *userData = nullptr;
    bool trailingNull = false;
    std::string uid;      // sUID, or sInfID of an interface report
    std::string comType;  // interface report
    std::string hostName; // registration
    std::string sn;
    std::string product;
    int typeCount = 0;
    bool itemArrayNull = true;
    bool extNull = true;
    std::vector<Item> items;
};

// A host callback that copies every record it receives. The current instance
// is global because the callback has no context of its own besides the user
// data, which the tests check separately.
class Recorder {
public:
    Recorder() {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = this;
    }
    ~Recorder() {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = nullptr;
    }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    static SN_CODE Callback(const int event, const void *data, const int size, void *user, void *a, void *b,
                            void *c) {
        Report r;
        r.event = event;
        r.size = size;
        r.userData = user;
        r.trailingNull = a == nullptr && b == nullptr && c == nullptr;
        const InDataClass *items = nullptr;
        if (event == SN_Inf_UpdateInterface_Data) {
            const auto *d = static_cast<const SNInterfaceData *>(data);
            r.uid = d->sInfID;
            r.comType = d->sComType;
            items = &d->inDataClass;
            r.extNull = d->pExtened == nullptr;
        } else if (event == SN_SenHub_Register) {
            const auto *d = static_cast<const SenHubInfo *>(data);
            r.uid = d->sUID;
            r.hostName = d->sHostName;
            r.sn = d->sSN;
            r.product = d->sProduct;
            r.extNull = d->pExtened == nullptr;
        } else {
            const auto *d = static_cast<const InSenData *>(data);
            r.uid = d->sUID;
            items = &d->inDataClass;
            r.extNull = d->pExtened == nullptr;
        }
        if (items != nullptr) {
            r.typeCount = items->iTypeCount;
            r.itemArrayNull = items->pInBaseDataArray == nullptr;
            for (int i = 0; items->pInBaseDataArray != nullptr && i < items->iTypeCount; ++i) {
                const InBaseData &in = items->pInBaseDataArray[i];
                Item it;
                it.type = in.psType != nullptr ? in.psType : "";
                it.sizeType = in.iSizeType;
                it.dataNull = in.psData == nullptr;
                it.data = in.psData != nullptr ? in.psData : "";
                it.sizeData = in.iSizeData;
                r.items.push_back(it);
                r.extNull = r.extNull && in.pExtend == nullptr;
            }
        }
        std::function<void(const Report &)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (current_ == nullptr) {
                return SN_OK;
            }
            current_->reports_.push_back(r);
            hook = current_->onReport;
        }
        if (hook) {
            hook(r);
        }
        return SN_OK;
    }

    std::vector<Report> Reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

    // Runs inside the callback, on the reporting thread, after the copy.
    std::function<void(const Report &)> onReport;

private:
    static inline std::mutex mutex_;
    static inline Recorder *current_ = nullptr;
    std::vector<Report> reports_;
};

// A request of several items with its answer record.
class Request {
public:
    Request(const std::string &uid, const std::vector<std::pair<std::string, std::string>> &items)
        : types_(items.size()), texts_(items.size()), in_(items.size()), caps_(items.size(), 0),
          out_(items.size()) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            types_[i] = items[i].first;
            texts_[i] = items[i].second;
            in_[i].psType = types_[i].data();
            in_[i].iSizeType = static_cast<int>(types_[i].size());
            in_[i].psData = texts_[i].data();
            in_[i].iSizeData = static_cast<int>(texts_[i].size());
            out_[i].iSizeData = &caps_[i];
        }
        std::memset(&inRec, 0, sizeof(inRec));
        std::memset(&outRec, 0, sizeof(outRec));
        sn::CopyText(inRec.sUID, uid);
        inRec.inDataClass.iTypeCount = static_cast<int>(items.size());
        inRec.inDataClass.pInBaseDataArray = in_.empty() ? nullptr : in_.data();
        outRec.outDataClass.iTypeCount = static_cast<int>(items.size());
        outRec.outDataClass.pOutBaseDataArray = out_.empty() ? nullptr : out_.data();
    }
    ~Request() {
        for (OutBaseData &o : out_) {
            std::free(o.psData);
        }
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // Reply text of item i ("<null>" when none).
    std::string Reply(std::size_t i) const { return out_[i].psData != nullptr ? out_[i].psData : "<null>"; }
    int Capacity(std::size_t i) const { return caps_[i]; }
    OutBaseData &Out(std::size_t i) { return out_[i]; }
    InBaseData &In(std::size_t i) { return in_[i]; }
    // Gives output item i a malloc'd buffer of `size` bytes holding `text`.
    void SetBuffer(std::size_t i, std::size_t size, const std::string &text) {
        std::free(out_[i].psData);
        out_[i].psData = static_cast<char *>(std::malloc(size));
        sn::CopyText(out_[i].psData, size, text);
        caps_[i] = static_cast<int>(size);
    }

    InSenData inRec;
    OutSenData outRec;

private:
    std::vector<std::string> types_;
    std::vector<std::string> texts_;
    std::vector<InBaseData> in_;
    std::vector<int> caps_;
    std::vector<OutBaseData> out_;
};

} // namespace sntest
