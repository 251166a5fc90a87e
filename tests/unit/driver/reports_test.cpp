// The five host event reports with a recording callback: records, sizes, user
// data and trailing arguments; the lines and results without a callback or
// record; the in-callback mark; calls back into the driver from the callback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "dataproc_fixture.hpp"

namespace {

using sntest::HandRegistry;
using sntest::kEth0Mac;
using sntest::kInterfaceId;
using sntest::Recorder;
using sntest::Report;

const char kHub[] = "00170a1b2c3d4e5f";
// Three sections, of which "Net" is deliberately bare: its entries have no "asm" and its Neighbor
// is empty, so the info-spec test can tell what the driver fills in from what it passes through.
const char kSpec[] =
    R"({"SenHub":{"Info":{"e":[{"n":"Name","sv":"hub1","asm":"rw"}]},)"
    R"("SenData":{"e":[{"n":"Temp","v":21,"asm":"r"}]},)"
    R"("Net":{"e":[{"n":"Health","v":100},{"n":"Neighbor","sv":""},{"n":"sw","sv":"1.0.2"}]}}})";

// Only the address matters: the reports must hand back this exact pointer.
int g_userMarker = 0;

class Reports : public ::testing::Test {
protected:
    void SetUp() override {
        g_UserData = &g_userMarker;
        SN_SetUpdateDataCbf(&Recorder::Callback);
        HandRegistry::SetGatewayMac(kEth0Mac);
        reg_.Add(kInterfaceId);
        hub_ = reg_.Add(kHub, "hub1", "prod1", kSpec);
    }
    // Runs before the members are destroyed, so the driver no longer holds the callback or the
    // user data when rec_ goes away.
    void TearDown() override {
        SN_SetUpdateDataCbf(nullptr);
        g_UserData = nullptr;
    }
    // Runs a report as the session thread does: with the registry lock held.
    static int Locked(const std::function<int()> &report) {
        // Held until the return, so the callback made inside the report runs under the lock too.
        sn::RegistryLock lock;
        return report();
    }

    HandRegistry reg_;
    senhub_info_t *hub_ = nullptr;
    Recorder rec_;
};

TEST_F(Reports, EachEventCarriesItsRecord) {
    // The capture spans all five reports because the release lines are checked at the end; the
    // record checks come after it, so their failure messages are not swallowed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Locked([] { return GatewayIntf_Update(); }), 0);
    EXPECT_EQ(Locked([&] { return SensorHub_Register(hub_); }), 0);
    EXPECT_EQ(Locked([&] { return SensorHub_InfoSpec(hub_); }), 0);
    EXPECT_EQ(Locked([&] { return SensorHub_Data(hub_); }), 0);
    EXPECT_EQ(Locked([&] { return SensorHub_DisConn(hub_); }), 0);
    const std::string out = testing::internal::GetCapturedStdout();

    const auto reports = rec_.Reports();
    ASSERT_EQ(reports.size(), 5u);
    const int events[] = {1000, 2000, 2001, 2002, 2003};
    // Literals instead of sizeof: a record whose layout grows or shrinks fails here, even though
    // driver and test are rebuilt together.
    const int sizes[] = {128, 168, 96, 96, 96};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(reports[i].event, events[i]);
        EXPECT_EQ(reports[i].size, sizes[i]);
        EXPECT_EQ(reports[i].userData, &g_userMarker);
        EXPECT_TRUE(reports[i].trailingNull);
        EXPECT_TRUE(reports[i].extNull) << events[i];
    }
    const Report &intf = reports[0];
    EXPECT_EQ(intf.comType, "LAN");
    EXPECT_EQ(intf.uid, kInterfaceId);
    ASSERT_EQ(intf.items.size(), 2u);
    // SenHubList names the interface itself before its hub, while Neighbor holds the hub alone.
    // The comparison is byte for byte, including the uneven spaces after some commas.
    EXPECT_EQ(intf.items[0].data, std::string("{\"n\":\"SenHubList\",\"sv\":\"") + kInterfaceId + "," + kHub +
                                      "\"},{\"n\":\"Neighbor\", \"sv\":\"" + kHub +
                                      "\"},{\"n\":\"Health\",\"v\":100},{\"n\":\"sw\", \"sv\":\"1.4.5\"},"
                                      "{\"n\":\"reset\", \"bv\":0}");
    EXPECT_EQ(intf.items[1].data, "{\"n\":\"AutoReport\",\"bv\":1,\"asm\":\"rw\"}");

    const Report &regist = reports[1];
    // The ID given to Add in SetUp comes back as both uid and serial number; host name and product
    // are the other two arguments.
    EXPECT_EQ(regist.uid, kHub);
    EXPECT_EQ(regist.sn, kHub);
    EXPECT_EQ(regist.hostName, "hub1");
    EXPECT_EQ(regist.product, "prod1");

    const Report &infoSpec = reports[2];
    EXPECT_EQ(infoSpec.uid, kHub);
    // One more than the three sections of kSpec. The count and the item array must agree, and the
    // ASSERTs stop the test before a short array is indexed.
    ASSERT_EQ(infoSpec.typeCount, 4);
    ASSERT_EQ(infoSpec.items.size(), 4u);
    // An item carries the contents of the section's "e" array without the surrounding brackets.
    EXPECT_EQ(infoSpec.items[0].data, R"({"n":"Name","sv":"hub1","asm":"rw"})");
    // The length of "SenData", the second section of kSpec, without a terminating zero.
    EXPECT_EQ(infoSpec.items[1].sizeType, 7);
    // The empty Neighbor of kSpec has become the interface ID, and each entry has gained
    // "asm":"r"; the values of Health and sw are unchanged.
    EXPECT_EQ(infoSpec.items[2].data,
              std::string(R"({"n":"Health","v":100,"asm":"r"},{"n":"Neighbor","sv":")") + kInterfaceId +
                  R"(","asm":"r"},{"n":"sw","sv":"1.0.2","asm":"r"})");

    const Report &data = reports[3];
    EXPECT_EQ(data.uid, kHub);
    ASSERT_EQ(data.items.size(), 2u);
    EXPECT_EQ(data.items[0].type, "SenData");
    EXPECT_EQ(data.items[0].data, R"({"n":"Temp","v":21,"asm":"r"})");

    const Report &gone = reports[4];
    // A disconnect identifies the hub and nothing more: a zero count goes with a null item array,
    // so a host must not touch the items for this event.
    EXPECT_EQ(gone.uid, kHub);
    EXPECT_EQ(gone.typeCount, 0);
    EXPECT_TRUE(gone.itemArrayNull);

    // The interface and info-spec records are released right after their callback.
    EXPECT_NE(out.find("data size=" + std::to_string(intf.items[0].sizeData) + "\n" + std::string(45, '=') +
                       "\nfreeSNInfData: \n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("freeSenInfoSpec: \n"), std::string::npos) << out;
}

TEST_F(Reports, WithoutCallbackNothingIsSent) {
    SN_SetUpdateDataCbf(nullptr);
    // The results are not uniform: the interface and disconnect reports give -1, the other three
    // -2. For a disconnect, -1 therefore stands for a missing callback as well as a null record,
    // and only the printed line tells them apart.
    struct Case {
        const char *name;
        std::function<int()> report;
        int result;
        const char *line;
    };
    const Case cases[] = {
        {"interface", [] { return GatewayIntf_Update(); }, -1, "g_UpdateDataCbf is not register\n"},
        {"register", [&] { return SensorHub_Register(hub_); }, -2, "g_UpdateDataCbf is not register\n"},
        {"infospec", [&] { return SensorHub_InfoSpec(hub_); }, -2,
         "SensorHub_InfoSpec: g_UpdateDataCbf is NULL\n"},
        {"data", [&] { return SensorHub_Data(hub_); }, -2, "SensorHub_Data: g_UpdateDataCbf is NULL\n"},
        {"disconn", [&] { return SensorHub_DisConn(hub_); }, -1,
         "SensorHub_DisConn: g_UpdateDataCbf is NULL\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Locked(c.report), c.result) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.name;
    }
    EXPECT_TRUE(rec_.Reports().empty());
}

// The record is checked before the callback: the same lines with and without one.
TEST_F(Reports, NullRecord) {
    for (const bool withCallback : {true, false}) {
        SN_SetUpdateDataCbf(withCallback ? &Recorder::Callback : nullptr);
        testing::internal::CaptureStdout();
        // No registry lock is taken here, unlike the other tests, because a null record is refused
        // up front. With no callback set the result is still -1, not the -2 of a missing callback,
        // which shows the order of the checks.
        EXPECT_EQ(SensorHub_Register(nullptr), -1);
        EXPECT_EQ(SensorHub_InfoSpec(nullptr), -1);
        EXPECT_EQ(SensorHub_Data(nullptr), -1);
        EXPECT_EQ(SensorHub_DisConn(nullptr), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "pMote is NULL\npMote is NULL\npMote is NULL\nSensorHub_DisConn: Mote lost report failed: "
                  "NULL\n");
    }
    EXPECT_TRUE(rec_.Reports().empty());
}

// The mark is set only while the host's code runs, and survives a report made
// from inside another report.
TEST_F(Reports, InHostCallbackMarksTheCallbackOnly) {
    std::vector<bool> seen;
    rec_.onReport = [&](const Report &r) {
        seen.push_back(sn::InHostCallback());
        // Only the register event nests a second report, so the recursion ends after one level.
        // The entries are: outer callback, inner disconnect callback, outer callback again. A mark
        // simply cleared when the inner report ends would make the third one false.
        if (r.event == SN_SenHub_Register) {
            SensorHub_DisConn(hub_);
            seen.push_back(sn::InHostCallback());
        }
    };
    EXPECT_FALSE(sn::InHostCallback());
    Locked([&] { return SensorHub_Register(hub_); });
    EXPECT_FALSE(sn::InHostCallback());
    EXPECT_EQ(seen, (std::vector<bool>{true, true, true}));
    std::thread other([] { EXPECT_FALSE(sn::InHostCallback()); });
    other.join();
}

// The session thread reports with the registry lock held; the host may read
// the capability and the interface from inside its callback, and a hub set
// fails at once instead of waiting for a reply that thread would have to receive.
TEST_F(Reports, CallsBackIntoTheDriverFromTheCallback) {
    struct Answers {
        // Each code starts as something other than the expected one, so a callback that never ran
        // cannot pass.
        SN_CODE capability = SN_ER_NOT_IMPLEMENT, infGet = SN_ER_NOT_IMPLEMENT, infSet = SN_ER_NOT_IMPLEMENT,
                hubGet = SN_ER_NOT_IMPLEMENT, hubSet = SN_OK;
        std::string infId, hubName, infName;
        double hubSetSeconds = -1;
    } a;
    rec_.onReport = [&](const Report &r) {
        if (r.event != SN_SenHub_AutoReportData) {
            return;
        }
        SNMultiInfInfo caps{};
        int size = 0;
        // Zeroed, so the frees below are harmless if the call fills nothing in. Otherwise the type
        // and data buffers belong to the caller, who releases them with free.
        OutBaseData item{};
        item.iSizeData = &size;
        caps.SNInfs[0].outDataClass.pOutBaseDataArray = &item;
        a.capability = SN_GetCapability(&caps);
        a.infId = caps.SNInfs[0].sInfID;
        std::free(item.psType);
        std::free(item.psData);

        // The set comes before the get, so that the get must return the new name, LAN9. The get
        // passes an empty ID and is still answered for the interface.
        sntest::Request set(kInterfaceId, {{"Info", R"({"n":"Name","sv":"LAN9"})"}});
        a.infSet = SN_SetData(SN_Inf_Set, &set.inRec, &set.outRec);
        sntest::Request get("", {{"Info", R"({"n":"Name"})"}});
        a.infGet = SN_GetData(SN_Inf_Get, &get.inRec, &get.outRec);
        a.infName = get.Reply(0);
        sntest::Request hubGet(kHub, {{"Info", R"({"n":"Name"})"}});
        a.hubGet = SN_GetData(SN_SenHub_Get, &hubGet.inRec, &hubGet.outRec);
        a.hubName = hubGet.Reply(0);
        // Timed separately, since a hub set would otherwise wait for a device's reply.
        sntest::Request hubSet(kHub, {{"Info", R"({"n":"Name","sv":"other"})"}});
        const auto start = std::chrono::steady_clock::now();
        a.hubSet = SN_SetData(SN_SenHub_Set, &hubSet.inRec, &hubSet.outRec);
        a.hubSetSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // On a thread of its own, so that a deadlock fails the test instead of hanging it.
    auto done = std::async(std::launch::async, [&] {
        testing::internal::CaptureStdout();
        Locked([&] { return SensorHub_Data(hub_); });
        return testing::internal::GetCapturedStdout();
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Goes to stderr because stdout is still being captured by the stuck thread.
        std::fprintf(stderr, "a call from inside the callback deadlocked\n");
        // Returning from the test would not help: the future of std::async blocks in its
        // destructor until the thread ends. _Exit skips destructors altogether.
        std::_Exit(1);
    }
    // Joins the results of the other thread, so the answers can be read below without a lock.
    done.get();
    EXPECT_EQ(a.capability, SN_OK);
    EXPECT_EQ(a.infId, kInterfaceId);
    EXPECT_EQ(a.infSet, SN_OK);
    EXPECT_EQ(a.infGet, SN_OK);
    EXPECT_EQ(a.infName, R"({"n":"Name", "sv":"LAN9"})");
    EXPECT_EQ(a.hubGet, SN_OK);
    EXPECT_EQ(a.hubName, R"({"n":"Name", "sv":"hub1"})");
    EXPECT_EQ(a.hubSet, SN_ER_FAILED);
    // Below the 2.5 seconds that the publish tests expect as the least wait for a silent device,
    // so a set that waited for its reply cannot pass.
    EXPECT_LT(a.hubSetSeconds, 2.0);
    {
        // The refused set must also leave the hub's stored name alone; the record is read under
        // the lock, as the driver's shared state.
        sn::RegistryLock lock;
        EXPECT_STREQ(hub_->hostName, "hub1");
    }
}

} // namespace
