// The checker of the partition test on hand-made histories: each breaks one
// property (or none), and the checker must name that one, with the set or
// hub and the fault it happened in, and no other.
#include <gtest/gtest.h>

#include "history_check.hpp"

namespace {

using namespace sntest::history;

constexpr char kHub[] = "00170a1b2c3d5001";

// A clean history: one fault (a cut from 10 s, healed at 20 s), a hub reporting every second throughout,
// a set that failed during the fault and never arrived, and one confirmed after the heal.
History Clean() {
    History h;
    h.hubs = {kHub};
    h.faults = {{"link_cut", 10, 20}};
    h.end = 40;
    for (int t = 1; t < 40; ++t) {
        if (t < 11 || t > 21) {
            h.hubEvents.push_back({HubEvent::Data, kHub, static_cast<double>(t)});
        }
    }
    h.sets = {{"v1", kHub, 23.0, 23.1, true, "ok"}, {"v2", kHub, 12.0, 16.0, false, "timed_out"}};
    h.arrivals = {{"v1", "S1", kHub, 23.05}};
    h.attempts = {12, 16, 20};
    return h;
}

struct Case {
    const char *name;
    void (*change)(History &);
    int property; // the one violated, 0 for none
    const char *mentions;
};

const Case kCases[] = {
    {"clean", [](History &) {}, 0, ""},
    {"a command arrives twice",
     [](History &h) {
         h.arrivals.push_back({"v2", "S2", kHub, 12.5});
         h.arrivals.push_back({"v2", "S2", kHub, 13.0});
     },
     1, "S2"},
    {"a set is sent again as a new command",
     [](History &h) {
         h.arrivals.push_back({"v2", "S2", kHub, 12.5});
         h.arrivals.push_back({"v2", "S9", kHub, 13.0});
     },
     1, "S9"},
    {"a failed set arrives after the host was told",
     [](History &h) {
         h.arrivals.push_back({"v2", "S2", kHub, 20.5});
     },
     2, "v2"},
    {"a failed set arrives within the clock margin of its end",
     [](History &h) {
         h.arrivals.push_back({"v2", "S2", kHub, 16.15});
     },
     0, ""},
    {"a frozen node delivers a timed-out set as it resumes",
     [](History &h) {
         h.faults.front().kind = "pause";
         h.arrivals.push_back({"v2", "S2", kHub, 20.5});
     },
     0, ""},
    {"a set that was not sent arrives as a frozen node resumes",
     [](History &h) {
         h.faults.front().kind = "pause";
         h.sets.back().outcome = "not_sent";
         h.arrivals.push_back({"v2", "S2", kHub, 20.5});
     },
     2, "not_sent"},
    {"a timed-out set arrives while its node is still frozen: sent again elsewhere",
     [](History &h) {
         h.faults.front().kind = "pause";
         h.arrivals.push_back({"v2", "S2", kHub, 17.0});
     },
     2, "v2"},
    {"a timed-out set arrives long after its node resumed",
     [](History &h) {
         h.faults.front().kind = "pause";
         h.arrivals.push_back({"v2", "S2", kHub, 25.0});
     },
     2, "v2"},
    {"a confirmed set never arrived", [](History &h) { h.arrivals.clear(); }, 3, "v1"},
    {"the hub is lost and not registered again",
     [](History &h) {
         h.hubEvents.push_back({HubEvent::Gone, kHub, 15});
     },
     4, kHub},
    {"the hub is lost and registered again",
     [](History &h) {
         h.hubEvents.push_back({HubEvent::Gone, kHub, 15});
         h.hubEvents.push_back({HubEvent::Registered, kHub, 21.5});
     },
     0, ""},
    {"the hub stays silent after the heal",
     [](History &h) { std::erase_if(h.hubEvents, [](const HubEvent &e) { return e.t > 20; }); }, 4, kHub},
    {"a reconnect storm",
     [](History &h) {
         for (int k = 0; k < 100; ++k) {
             h.attempts.push_back(13 + k * 0.01);
         }
     },
     5, "connection attempts"},
};

class HistoryCheckTest : public ::testing::TestWithParam<Case> {};

TEST_P(HistoryCheckTest, NamesTheViolatedPropertyAlone) {
    History h = Clean();
    GetParam().change(h);
    const Report report = Check(h, Bounds{});
    const std::string text = report.Text();
    for (int p = 1; p <= 5; ++p) {
        EXPECT_EQ(report.Count(p) > 0, p == GetParam().property) << "property " << p << "\n" << text;
    }
    for (const auto &v : report.violations) {
        EXPECT_NE(v.text.find(GetParam().mentions), std::string::npos) << v.text;
        // Everything here happens in the fault's time.
        EXPECT_EQ(v.fault, h.faults.front().kind) << v.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Histories, HistoryCheckTest, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string name = info.param.name;
    for (auto &c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
});

// The gaps in the data are those of the fault's time, and the steady time has its own.
TEST(HistoryCheckFigures, DataGapCountsForTheFaultItEndsIn) {
    const Report report = Check(Clean(), Bounds{});
    ASSERT_EQ(report.figures.count("link_cut"), 1u);
    EXPECT_DOUBLE_EQ(report.figures.at("link_cut").longestDataGap, 12.0); // 10 s to 22 s
    EXPECT_EQ(report.figures.at("link_cut").gapHub, kHub);
    EXPECT_DOUBLE_EQ(report.figures.at("steady").longestDataGap, 1.0);
    EXPECT_EQ(report.figures.at("link_cut").sets, 2);
    EXPECT_EQ(report.figures.at("link_cut").confirmed, 1);
}

} // namespace
