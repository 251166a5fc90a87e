// Entry points of the host interface: version, callback registration, and the
// capability of LAN0 read from the real "eth0" of the test namespace.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capability_record.hpp"
#include "dataproc_fixture.hpp"

namespace {

using sntest::kEth0Mac;
using sntest::kInterfaceId;

using sntest::CapabilityRecord;
using sntest::IgnoreReport;
using sntest::kCapabilityText;

// Builds the exact text a successful SN_GetCapability prints: a line of 45 '=' signs, three lines
// of fields, and the same rule again. The 215 is written out rather than computed;
// CapabilityOfEth0 checks it against the length of kCapabilityText, so a change of that text needs
// both updated.
std::string Summary(const std::string &infId) {
    const std::string rule(45, '=');
    return rule + "\nsComType=LAN, iNum=1, InfName=LAN0, InfID=" + infId +
           "\nout type count=1, out type=Info, size=8\nout data=" + kCapabilityText + ", size=215\n" + rule +
           "\n";
}

std::string InfName() {
    return g_InfInfo.sInfName;
}
std::string InfId() {
    return g_InfInfo.sInfID;
}

// Clears the process-wide driver state a test leaves behind. A test that starts the driver goes
// through Initialize(), so that TearDown knows it has to stop it; a direct SN_Initialize would
// leave the driver running for the next test.
class EntryPoints : public ::testing::Test {
protected:
    void TearDown() override {
        // The callback goes first, so it is already unregistered while the driver stops.
        SN_SetUpdateDataCbf(nullptr);
        if (initialized_) {
            EXPECT_EQ(SN_Uninitialize(nullptr), SN_OK);
        }
    }
    void Initialize(void *user) {
        EXPECT_EQ(SN_Initialize(user), SN_OK);
        initialized_ = true;
    }
    bool initialized_ = false;
};

// The version "1.4.5" takes five characters and a terminator, so a length of 6 is the smallest
// accepted and 5 is refused rather than served with a shortened text.
TEST_F(EntryPoints, VersionNeedsSixBytes) {
    struct Case {
        int len;
        bool nullBuffer;
        SN_CODE result;
    };
    const Case cases[] = {{6, false, SN_OK},        {64, false, SN_OK},        {5, false, SN_ER_FAILED},
                          {0, false, SN_ER_FAILED}, {-1, false, SN_ER_FAILED}, {64, true, SN_ER_FAILED}};
    for (const Case &c : cases) {
        // The buffer has 64 bytes whatever length is passed, so a write beyond the stated length
        // lands in owned memory and shows as a lost 'x' instead of corrupting the heap.
        std::vector<char> buf(64, 'x');
        EXPECT_EQ(SN_GetVersion(c.nullBuffer ? nullptr : buf.data(), c.len), c.result) << c.len;
        if (c.result == SN_OK) {
            // Six bytes are compared, so the terminator is checked together with the five
            // characters.
            EXPECT_EQ(std::memcmp(buf.data(), "1.4.5", 6), 0);
            EXPECT_EQ(buf[6], 'x') << "wrote past the terminator";
        } else {
            EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(64, 'x')) << c.len;
        }
    }
}

// Refused before any callback, after SN_SetUpdateDataCbf(NULL) and after a new
// SN_Initialize: nothing written, nothing printed, no state changed.
TEST_F(EntryPoints, CapabilityNeedsACallback) {
    // The globals may hold values from an earlier test in the same process, so the refusals are
    // compared with what was there at the start, not with empty strings.
    const std::string name = InfName();
    const std::string id = InfId();
    const std::string mac = g_GatewayMAC;
    const auto refused = [&](const char *when) {
        CapabilityRecord rec;
        testing::internal::CaptureStdout();
        EXPECT_EQ(SN_GetCapability(&rec.info), SN_ER_FAILED) << when;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << when;
        EXPECT_TRUE(rec.Untouched()) << when;
        EXPECT_EQ(rec.item.psType, nullptr) << when;
        EXPECT_EQ(rec.size, -7) << when;
        EXPECT_EQ(InfName(), name);
        EXPECT_EQ(InfId(), id);
        EXPECT_EQ(std::string(g_GatewayMAC), mac);
    };
    // UpdateCbf_IsSet answers 0 for a registered callback and -1 for none, the reverse of a truth
    // value.
    EXPECT_EQ(UpdateCbf_IsSet(), -1);
    refused("before any registration");
    SN_SetUpdateDataCbf(&IgnoreReport);
    EXPECT_EQ(UpdateCbf_IsSet(), 0);
    SN_SetUpdateDataCbf(nullptr);
    EXPECT_EQ(UpdateCbf_IsSet(), -1);
    refused("after SN_SetUpdateDataCbf(NULL)");

    int user = 0;
    // Registered before the start on purpose: the checks below then show that SN_Initialize itself
    // drops an existing callback.
    SN_SetUpdateDataCbf(&IgnoreReport);
    testing::internal::CaptureStdout(); // the driver start prints its own lines
    Initialize(&user);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_UserData, &user);
    EXPECT_EQ(UpdateCbf_IsSet(), -1);
    refused("after a new SN_Initialize");
}

// A callback is registered first, so each refusal here comes from the record and not from the
// missing callback of the previous test. Three records are tried: none at all, one without an item
// array, and one whose item has no place for the size.
TEST_F(EntryPoints, CapabilityRefusesUnusableRecords) {
    SN_SetUpdateDataCbf(&IgnoreReport);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SN_GetCapability(nullptr), SN_ER_FAILED);
    {
        CapabilityRecord rec;
        rec.info.SNInfs[0].outDataClass.pOutBaseDataArray = nullptr;
        // The test's own change is copied into the reference too, so that the comparison after the
        // call shows writes made by the call and not this one.
        std::memcpy(&rec.pristine, &rec.info, sizeof(rec.info));
        EXPECT_EQ(SN_GetCapability(&rec.info), SN_ER_FAILED);
        EXPECT_TRUE(rec.Untouched());
        EXPECT_EQ(rec.item.psType, nullptr);
    }
    {
        CapabilityRecord rec;
        rec.item.iSizeData = nullptr;
        EXPECT_EQ(SN_GetCapability(&rec.info), SN_ER_FAILED);
        EXPECT_TRUE(rec.Untouched());
        EXPECT_EQ(rec.item.psType, nullptr);
        EXPECT_EQ(rec.item.iSizeType, 0x5a5a5a5a);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(EntryPoints, CapabilityOfEth0) {
    SN_SetUpdateDataCbf(&IgnoreReport);
    // Runs once with a data buffer supplied by the caller and once without; in the second case the
    // call has to provide psData itself.
    for (const bool withBuffer : {true, false}) {
        CapabilityRecord rec(withBuffer);
        testing::internal::CaptureStdout();
        ASSERT_EQ(SN_GetCapability(&rec.info), SN_OK);
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_STREQ(rec.info.sComType, "LAN");
        EXPECT_EQ(rec.info.iNum, 1);
        const SNInfInfo &inf = rec.info.SNInfs[0];
        EXPECT_STREQ(inf.sInfName, "LAN0");
        EXPECT_STREQ(inf.sInfID, kInterfaceId);
        EXPECT_EQ(inf.outDataClass.iTypeCount, 1);
        ASSERT_NE(rec.item.psType, nullptr);
        EXPECT_STREQ(rec.item.psType, "Info");
        EXPECT_EQ(rec.item.iSizeType, 8);
        ASSERT_NE(rec.item.psData, nullptr);
        EXPECT_EQ(std::string(rec.item.psData), kCapabilityText);
        EXPECT_EQ(std::strlen(kCapabilityText), 215u);
        EXPECT_EQ(rec.size, 215);
        if (!withBuffer) {
            // The text needs 215 bytes and its terminator. The allocator may round a block up,
            // hence "at least" 216 rather than an exact size.
            EXPECT_GE(malloc_usable_size(rec.item.psData), 216u);
        }
        EXPECT_EQ(out, Summary(kInterfaceId));

        // Only the documented fields are written.
        EXPECT_EQ(std::memcmp(&rec.info.SNInfs[1], &rec.pristine.SNInfs[1], sizeof(SNInfInfo) * 7), 0);
        EXPECT_EQ(inf.pExtened, rec.pristine.SNInfs[0].pExtened);
        EXPECT_EQ(inf.outDataClass.pExtened, rec.pristine.SNInfs[0].outDataClass.pExtened);
        EXPECT_EQ(rec.item.pExtend, reinterpret_cast<void *>(0x5a5a5a5a5a5a5a5aULL));

        EXPECT_EQ(InfName(), "LAN0");
        EXPECT_EQ(InfId(), kInterfaceId);
        // Held for reading the two shared globals below and released at the end of the iteration,
        // before the next call into the driver.
        sn::RegistryLock lock;
        EXPECT_STREQ(g_GatewayMAC, kEth0Mac);
        EXPECT_TRUE(g_doUpdateInterface) << "no interface report requested";
    }
}

// The capability item is written in place: *iSizeData on entry is no
// capacity (it is not read, and the buffer is never replaced), at most 216
// bytes are written, and *iSizeData holds the text's length afterwards.
TEST_F(EntryPoints, CapabilityWritesInPlaceWhateverTheEntrySize) {
    SN_SetUpdateDataCbf(&IgnoreReport);
    // Leaves 84 bytes behind the 216 that may be written, as a marked area in which an overrun
    // shows.
    constexpr std::size_t kRoom = 300;
    // The entry sizes cover a negative one, zero, one shorter than the text, the text without and
    // with its terminator, and one larger than the real buffer. The outcome must be the same for
    // the six of them.
    for (const int entry : {-7, 0, 10, 215, 216, 4096}) {
        CapabilityRecord rec(false);
        char *buffer = static_cast<char *>(std::malloc(kRoom));
        ASSERT_NE(buffer, nullptr);
        std::memset(buffer, 'x', kRoom);
        rec.item.psData = buffer;
        rec.size = entry;
        testing::internal::CaptureStdout();
        ASSERT_EQ(SN_GetCapability(&rec.info), SN_OK) << entry;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rec.item.psData, buffer) << entry;
        EXPECT_EQ(std::string(buffer), kCapabilityText) << entry;
        EXPECT_EQ(std::string(buffer + 216, kRoom - 216), std::string(kRoom - 216, 'x'))
            << entry << ": written past 216 bytes";
        EXPECT_EQ(rec.size, 215) << entry;
    }
}

} // namespace
