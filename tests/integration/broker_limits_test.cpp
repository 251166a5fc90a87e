// A broker that supports less than the driver's configuration asks: the
// driver uses what the broker granted, says so, and works.
#include <gtest/gtest.h>

#include "road_fixture.hpp"

namespace {

using namespace road;

class BrokerLimitsTest : public CapturedDriverTest {
protected:
    void SetUp() override {
        // A broker whose maximum QoS is 1 grants QoS 1 to a QoS 2
        // subscription and drops a client that publishes at QoS 2.
        broker.AddLines({"max_qos 1"});
        out_.emplace();
        StartWith(std::string(kConfig) + "-q 2\n");
    }
};

TEST_F(BrokerLimitsTest, QosGrantedBelowTheOneAskedIsUsed) {
    auto hub = JoinHub("0a1b2c3d4e01");
    EXPECT_EQ(host.Set(SN_SenHub_Set, hub->HubKey(), "SenData", "Temperature", "25"), SN_OK);
    hub->SendData(20.5, 40);
    EXPECT_TRUE(host.WaitForEvent(SN_SenHub_AutoReportData, hub->HubKey(), 10s).has_value());
    EXPECT_EQ(Count("[MqttHal][MqttHal_Subscribe] the broker granted QoS 1 where QoS 2 was asked: the driver "
                    "publishes at QoS 1\n"),
              1);
    // The connection held: a publish above the broker's maximum would have dropped it.
    EXPECT_EQ(Count(" lost ("), 0);
}

} // namespace
