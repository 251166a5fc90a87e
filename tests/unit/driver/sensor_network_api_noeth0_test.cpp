// The capability when "eth0" has no readable hardware address: the interface
// ID is "0000" alone and a MAC read earlier is forgotten. Deletes the test
// namespace's eth0, so it runs in an executable of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dataproc_fixture.hpp"

namespace {

SN_CODE Ignore(const int, const void *, const int, void *, void *, void *, void *) {
    return SN_OK;
}

std::string Capability(std::string *out) {
    SNMultiInfInfo info{};
    int size = 0;
    OutBaseData item{};
    item.iSizeData = &size;
    info.SNInfs[0].outDataClass.pOutBaseDataArray = &item;
    testing::internal::CaptureStdout();
    EXPECT_EQ(SN_GetCapability(&info), SN_OK);
    *out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(size, 215);
    EXPECT_STREQ(item.psType, "Info");
    std::free(item.psType);
    std::free(item.psData);
    return info.SNInfs[0].sInfID;
}

TEST(CapabilityWithoutEth0, InterfaceIdIsPrefixOnly) {
    SN_SetUpdateDataCbf(&Ignore);
    std::string out;
    ASSERT_EQ(Capability(&out), sntest::kInterfaceId);
    ASSERT_EQ(std::system("ip link del eth0"), 0);

    EXPECT_EQ(Capability(&out), "0000");
    EXPECT_NE(out.find("sComType=LAN, iNum=1, InfName=LAN0, InfID=0000\n"), std::string::npos) << out;
    EXPECT_STREQ(g_InfInfo.sInfID, "0000");
    sn::RegistryLock lock;
    EXPECT_STREQ(g_GatewayMAC, "");
}

} // namespace
