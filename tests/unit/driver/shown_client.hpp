// A client of the test's own, connected to the test's broker and shown to the
// driver as its session's client: publishing code runs as it does in a
// session, while the test plays the device with a tap.
#pragma once

#include <mosquitto.h>

#include <gtest/gtest.h>

#include "MqttHal_driver.h"
#include "MqttHal_session.h"

namespace sntest {

class ShownClient {
public:
    ShownClient() = default;
    ShownClient(const ShownClient &) = delete;
    ShownClient &operator=(const ShownClient &) = delete;
    ~ShownClient() {
        mqtthal::DriverContext::Get().ShowClient(nullptr);
        mqtthal::session::SetSubscriptionsAnswered(false);
        if (client_ != nullptr) {
            mosquitto_disconnect(client_);
            mosquitto_loop_stop(client_, false);
            mosquitto_destroy(client_);
        }
        if (initialised_) {
            mosquitto_lib_cleanup();
        }
    }

    // Connects to 127.0.0.1:1883 and shows the client; call with ASSERT_NO_FATAL_FAILURE.
    void Start() {
        initialised_ = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
        client_ = mosquitto_new(nullptr, true, nullptr);
        ASSERT_NE(client_, nullptr);
        ASSERT_EQ(mosquitto_connect(client_, "127.0.0.1", 1883, 30), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(mosquitto_loop_start(client_), MOSQ_ERR_SUCCESS);
        mqtthal::DriverContext::Get().ShowClient(client_);
        // Stands for a session whose subscriptions were answered: set commands go out.
        mqtthal::session::SetSubscriptionsAnswered(true);
    }

private:
    struct mosquitto *client_ = nullptr;
    bool initialised_ = false;
};

} // namespace sntest
