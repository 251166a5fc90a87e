// The table behind --rejoin-on-data: one reconnect request a hub per interval,
// and a bounded table however many distinct unknown hubs send data.
#include <gtest/gtest.h>

#include <string>

#include "rejoin_limiter.h"
#include "text_util.h"

namespace {

using Clock = sn::rejoin::Limiter::Clock;
using std::chrono::seconds;

TEST(RejoinLimiter, OneRequestAHubPerInterval) {
    sn::rejoin::Limiter limiter;
    const Clock::time_point t0{};
    struct Step {
        const char *hub;
        seconds at;
        bool allowed;
    };
    const Step steps[] = {
        {"0017aa", seconds(0), true},   // first data of an unknown hub
        {"0017aa", seconds(1), false},  // its next data, a second later
        {"0017bb", seconds(1), true},   // another hub is not held up by it
        {"0017aa", seconds(9), false},  // still within the interval
        {"0017aa", seconds(10), true},  // the interval is over: asked again
        {"0017bb", seconds(10), false}, // 9 s after its request
        {"0017aa", seconds(19), false}, {"0017bb", seconds(11), true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(std::string(step.hub) + " at " +
                     sn::Format("%lld", static_cast<long long>(step.at.count())));
        EXPECT_EQ(limiter.Allow(step.hub, t0 + step.at), step.allowed);
    }
}

TEST(RejoinLimiter, AFloodOfDistinctIdsKeepsTheTableAtItsCap) {
    sn::rejoin::Limiter limiter;
    const Clock::time_point t0{};
    // 100,000 distinct hubs within one interval: each is asked once, the table never grows past its cap.
    for (int i = 0; i < 100000; ++i) {
        ASSERT_TRUE(limiter.Allow(sn::Format("0017%08d", i), t0 + std::chrono::microseconds(i)));
        ASSERT_LE(limiter.Size(), sn::rejoin::kCapacity);
    }
    EXPECT_EQ(limiter.Size(), sn::rejoin::kCapacity);
    // The newest entries are the ones kept: the last hub is still held back.
    EXPECT_FALSE(limiter.Allow(sn::Format("0017%08d", 99999), t0 + seconds(1)));
    // Once the interval is over, the whole table goes.
    EXPECT_TRUE(limiter.Allow("0017ffffffff", t0 + seconds(20)));
    EXPECT_EQ(limiter.Size(), 1U);
}

} // namespace
