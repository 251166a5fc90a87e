// The built vozUzozOra.so.1 as a host loads it: dlopen, the seven entry points
// resolved by name, the version, and the capability of the namespace's eth0
// through a whole start/stop sequence, then dlclose.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "SensorNetwork_API.h"
#include "broker.hpp"
#include "capability_record.hpp"
#include "test_env.hpp"

namespace {

using sntest::kCapabilityText;

// A missing symbol is recorded with EXPECT_NE because gtest's ASSERT macros need a function
// returning void. The null pointer is then returned, so the caller has to check for failures
// before calling through it.
template <typename F> F Resolve(void *handle, const char *name) {
    void *sym = dlsym(handle, name);
    EXPECT_NE(sym, nullptr) << name << ": " << dlerror();
    return reinterpret_cast<F>(sym);
}

TEST(EntryPoints, LoadResolveAndReadTheCapability) {
    sntest::WriteSubscriberConfig("-h localhost\n-t /vormex/admin/+/agentinfoack\n");
    sntest::Broker broker;
    broker.Start();

    // RTLD_NOW makes an unresolved function fail here, with its name in dlerror(), instead of at
    // the first call that needs it.
    void *handle = dlopen(SN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto initialize = Resolve<SN_CODE (*)(void *)>(handle, "SN_Initialize");
    const auto uninitialize = Resolve<SN_CODE (*)(void *)>(handle, "SN_Uninitialize");
    const auto version = Resolve<SN_CODE (*)(char *, int)>(handle, "SN_GetVersion");
    const auto setCallback = Resolve<void (*)(UpdateSNDataCbf)>(handle, "SN_SetUpdateDataCbf");
    const auto capability = Resolve<SN_CODE (*)(SNMultiInfInfo *)>(handle, "SN_GetCapability");
    const auto getData = Resolve<SN_CODE (*)(SN_CTL_ID, InSenData *, OutSenData *)>(handle, "SN_GetData");
    const auto setData = Resolve<SN_CODE (*)(SN_CTL_ID, InSenData *, OutSenData *)>(handle, "SN_SetData");
    // Ends the test if a lookup above failed, before a null function pointer is called.
    ASSERT_FALSE(::testing::Test::HasFailure());
    // The interface module's C++ internals stay inside the library.
    EXPECT_EQ(dlsym(handle, "_ZN2sn14InHostCallbackEv"), nullptr);

    // The fill shows how far the call writes: "1.4.5" and its terminator take bytes 0 to 5, so
    // byte 6 must still be 'x'.
    char buf[16];
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(version(buf, sizeof(buf)), SN_OK); // before SN_Initialize
    EXPECT_EQ(std::memcmp(buf, "1.4.5", 6), 0);
    EXPECT_EQ(buf[6], 'x');

    int user = 0;
    EXPECT_EQ(initialize(&user), SN_OK);
    SNMultiInfInfo info{};
    int size = 0;
    OutBaseData item{};
    // The caller supplies the data buffer: 215 characters of text, the length reported through
    // iSizeData, plus the terminator.
    item.psData = static_cast<char *>(std::malloc(216));
    item.iSizeData = &size;
    info.SNInfs[0].outDataClass.pOutBaseDataArray = &item;
    EXPECT_EQ(capability(&info), SN_ER_FAILED); // no callback yet
    setCallback(&sntest::IgnoreReport);
    ASSERT_EQ(capability(&info), SN_OK);
    EXPECT_STREQ(info.sComType, "LAN");
    EXPECT_EQ(info.iNum, 1);
    EXPECT_STREQ(info.SNInfs[0].sInfName, "LAN0");
    // The ID is "0000" followed by the MAC of eth0, 0a1b2c3d4e5f.
    EXPECT_STREQ(info.SNInfs[0].sInfID, "00000a1b2c3d4e5f");
    EXPECT_EQ(info.SNInfs[0].outDataClass.iTypeCount, 1);
    EXPECT_STREQ(item.psType, "Info");
    EXPECT_EQ(item.iSizeType, 8);
    EXPECT_STREQ(item.psData, kCapabilityText);
    EXPECT_EQ(size, 215);
    // psType was null going in; the library allocated it, and the caller frees it.
    std::free(item.psType);
    std::free(item.psData);

    // The recorded interface answers a get through the loaded library.
    char type[] = "Info";
    // Writable arrays, since InBaseData takes char pointers and a string literal does not convert
    // to one in C++.
    char text[] = R"({"n":"Name"})";
    InBaseData in{type, 8, text, static_cast<int>(std::strlen(text)), nullptr};
    // With no buffer and a capacity of 0, the library allocates the answer, which is freed below.
    int capacity = 0;
    OutBaseData out{nullptr, 0, nullptr, &capacity, nullptr};
    InSenData inRec{};
    OutSenData outRec{};
    inRec.inDataClass = {1, &in, nullptr};
    outRec.outDataClass = {1, &out, nullptr};
    EXPECT_EQ(getData(SN_Inf_Get, &inRec, &outRec), SN_OK);
    EXPECT_STREQ(out.psData, R"({"n":"Name", "sv":"LAN0"})");
    EXPECT_EQ(setData(SN_CTL_ID(3000), &inRec, &outRec), SN_ER_NOT_IMPLEMENT);
    std::free(out.psData);

    // Uninitialize comes first, as the resolved pointers are invalid once dlclose unloads the
    // library.
    EXPECT_EQ(uninitialize(nullptr), SN_OK);
    EXPECT_EQ(dlclose(handle), 0);
}

} // namespace
