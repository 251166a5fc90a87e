// The capability a host reads first: the record it prepares, the text the
// driver writes into it, and a callback that ignores every report (the
// capability needs one registered).
#pragma once

#include <cstdlib>
#include <cstring>

#include "SensorNetwork_API.h"

namespace sntest {

inline const char kCapabilityText[] =
    R"({"n":"SenHubList", "sv":"", "asm":"r"},{"n":"Neighbor", "sv":"", "asm":"r"},)"
    R"({"n":"Health", "v":-1, "asm":"r"},{"n":"Name", "sv":"LAN0", "asm":"r"},)"
    R"({"n":"sw", "sv":"1.4.5", "asm":"r"},{"n":"reset", "bv":0, "asm":"r"})";

inline SN_CODE IgnoreReport(const int, const void *, const int, void *, void *, void *, void *) {
    return SN_OK;
}

// A capability record as a host prepares it: one item with a 216-byte buffer
// (or none), every other byte preset so that writes outside the documented
// fields show. Frees what the driver handed over.
struct CapabilityRecord {
    SNMultiInfInfo info;
    OutBaseData item;
    int size = -7;
    SNMultiInfInfo pristine;
    explicit CapabilityRecord(bool withBuffer = true) {
        std::memset(&info, 0x5a, sizeof(info));
        std::memset(&item, 0x5a, sizeof(item));
        item.psType = nullptr;
        item.psData = withBuffer ? static_cast<char *>(std::malloc(216)) : nullptr;
        item.iSizeData = &size;
        info.SNInfs[0].outDataClass.pOutBaseDataArray = &item;
        std::memcpy(&pristine, &info, sizeof(info));
    }
    ~CapabilityRecord() {
        std::free(item.psType);
        std::free(item.psData);
    }
    CapabilityRecord(const CapabilityRecord &) = delete;
    CapabilityRecord &operator=(const CapabilityRecord &) = delete;
    bool Untouched() const { return std::memcmp(&info, &pristine, sizeof(info)) == 0; }
};

// Registers IgnoreReport and reads the capability through the given entry
// point (the driver linked in, or one found with dlsym), so that the driver
// records the interface's name and ID.
inline SN_CODE ReadCapability(void (*setCallback)(UpdateSNDataCbf), SN_CODE (*capability)(SNMultiInfInfo *)) {
    setCallback(&IgnoreReport);
    CapabilityRecord record;
    return capability(&record.info);
}

} // namespace sntest
