// The report records when memory runs out at each allocation in turn: the fill
// returns the code of the part it could not build (or goes on without a type
// text), and its free function releases everything that was allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "dataproc_fixture.hpp"
#include "dataproc_nomem.hpp"

namespace {

using sntest::AllZero;

using sntest::HandRegistry;
namespace nomem = sntest::nomem;

const char kSpec[] =
    R"({"SenHub":{"Info":{"e":[{"n":"Name","sv":"hub1","asm":"rw"}]},)"
    R"("SenData":{"e":[{"n":"Temp","v":21,"asm":"r"}]},)"
    R"("Net":{"e":[{"n":"Health","v":100},{"n":"Neighbor","sv":""},{"n":"sw","sv":"1.0.2"}]}}})";

// Fails the 1st, 2nd, ... allocation of fill until a fill runs without an
// injected failure; returns the non-zero results seen.
template <typename Record>
std::set<int> FailEachAllocation(const std::function<int(Record *)> &fill,
                                 const std::function<void(Record *)> &release) {
    std::set<int> codes;
    Record warm;
    std::memset(&warm, 0, sizeof(warm));
    fill(&warm); // first use of stdout and of the documents' text buffers
    release(&warm);
    for (long n = 1; n < 1000; ++n) {
        Record rec;
        std::memset(&rec, 0, sizeof(rec));
        nomem::live = 0;
        nomem::countdown = n;
        nomem::armed = true;
        const int rc = fill(&rec);
        release(&rec);
        nomem::armed = false;
        const bool injected = nomem::countdown.load() <= 0;
        EXPECT_EQ(nomem::live.load(), 0) << "allocation " << n << " failed, fill gave " << rc;
        EXPECT_TRUE(AllZero(&rec, sizeof(rec))) << n;
        if (!injected) {
            EXPECT_EQ(rc, 0);
            return codes;
        }
        if (rc != 0) {
            codes.insert(rc);
        }
    }
    ADD_FAILURE() << "the fill never ran without a failure";
    return codes;
}

class OutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SN_NOMEM_AVAILABLE) {
            GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
        }
        HandRegistry::SetGatewayMac(sntest::kEth0Mac);
        reg_.Add(sntest::kInterfaceId);
        hub_ = reg_.Add("00170a1b2c3d4e5f", "hub1", "p", kSpec);
        for (int i = 0; i < 20; ++i) {
            reg_.Add(sn::Format("0017aabbccdd%04d", i));
        }
    }
    HandRegistry reg_;
    senhub_info_t *hub_ = nullptr;
};

TEST_F(OutOfMemory, InterfaceRecord) {
    const auto codes = FailEachAllocation<SNInterfaceData>(
        [](SNInterfaceData *r) { return fillSNInfData(r); }, [](SNInterfaceData *r) { freeSNInfData(r); });
    EXPECT_EQ(codes, (std::set<int>{-1, -2}));
}

TEST_F(OutOfMemory, InfoSpecRecord) {
    const auto codes = FailEachAllocation<InSenData>(
        [this](InSenData *r) { return fillSenInfoSpec(r, hub_); }, [](InSenData *r) { freeSenInfoSpec(r); });
    EXPECT_EQ(codes, (std::set<int>{-2, -3, -4, -5}));
}

TEST_F(OutOfMemory, DataRecord) {
    const auto codes = FailEachAllocation<InSenData>([this](InSenData *r) { return fillSenData(r, hub_); },
                                                     [](InSenData *r) { freeSenData(r); });
    EXPECT_EQ(codes, (std::set<int>{-2, -3}));
}

// A report whose record could not be built is not sent, and returns 0.
TEST_F(OutOfMemory, ReportNotSent) {
    sntest::Recorder recorder;
    SN_SetUpdateDataCbf(&sntest::Recorder::Callback);
    nomem::countdown = 1;
    nomem::armed = true;
    const int rc = SensorHub_Data(hub_);
    nomem::armed = false;
    SN_SetUpdateDataCbf(nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(recorder.Reports().empty());
}

// A reply buffer that cannot grow: the host's buffer and capacity stay, the item fails.
TEST_F(OutOfMemory, ReplyBufferCannotGrow) {
    sntest::Request req("", {{"Info", R"({"n":"Health"})"}, {"Info", R"({"n":"sw"})"}});
    req.SetBuffer(0, 4, "abc");
    req.SetBuffer(1, 4, "abc");
    char *before = req.Out(0).psData;
    testing::internal::CaptureStdout();
    nomem::failRealloc = true;
    nomem::armed = true;
    const SN_CODE rc = SN_GetData(SN_Inf_Get, &req.inRec, &req.outRec);
    nomem::armed = false;
    nomem::failRealloc = false;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, SN_OK);
    EXPECT_EQ(req.Out(0).psData, before);
    EXPECT_EQ(req.Capacity(0), 4);
    EXPECT_EQ(req.Reply(0), "abc");
    // The second reply (empty) fits without growing.
    EXPECT_EQ(req.Reply(1), "");
    EXPECT_EQ(out, "1. input->psData = {\"n\":\"sw\"}\n2. output->psData = \n");
}

} // namespace
