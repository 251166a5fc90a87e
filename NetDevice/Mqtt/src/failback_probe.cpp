/*
 * The fail-back probe of a broker list; see failback_probe.h.
 */
#include "failback_probe.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "MqttHal_session.h"
#include "driver_status.h"
#include "log_control.h"
#include "mqtt_client_shared.h"
#include "name_lookup.h"
#include "text_util.h"

namespace mqtthal::session {

namespace {

// A probe whose handshake has not completed by then is given up, as a connection attempt is.
constexpr std::chrono::seconds kProbeTimeout{10};
// The longest probe period a fail-back that did not hold can lead to.
constexpr std::chrono::seconds kLongestPeriod{3600};
// The probe's client ID: the driver's own followed by this. Another ID, so
// that the probe never takes over the driver's session on a cluster whose
// nodes share their client IDs.
constexpr const char *kProbeIdSuffix = "-probe";

} // namespace

void FailBackProbe::ClientDeleter::operator()(struct mosquitto *client) const {
    mosquitto_destroy(client);
}

FailBackProbe::FailBackProbe(mqttcfg::BrokerEntry first, std::chrono::seconds period)
    : first_(std::move(first)), configured_(period), period_(period) {}

FailBackProbe::~FailBackProbe() = default;

bool FailBackProbe::Accepted(Clock::time_point sessionStart, Clock::time_point now) {
    if (session_ != sessionStart) {
        Reset();
        session_ = sessionStart;
        due_ = sessionStart + period_;
    }
    if (!probing_) {
        if (now < due_) {
            return false;
        }
        Begin(now);
    }
    if (Step()) {
        Finish("accepted");
        return true;
    }
    if (probing_ && now >= deadline_) {
        Finish(lastFailure_.empty()
                   ? sn::Format("no answer within %lld s", static_cast<long long>(kProbeTimeout.count()))
                   : lastFailure_);
    }
    if (!probing_) {
        due_ = now + period_;
    }
    return false;
}

bool FailBackProbe::FailBackEnded(bool held) {
    if (held) {
        period_ = configured_;
        sn::status::SetFailBackPeriod(period_);
        return false;
    }
    const std::chrono::seconds ceiling = std::max(configured_, kLongestPeriod);
    if (period_ >= ceiling) {
        return false;
    }
    period_ = std::min(period_ * 2, ceiling);
    sn::status::SetFailBackPeriod(period_);
    return true;
}

void FailBackProbe::Begin(Clock::time_point now) {
    probing_ = true;
    deadline_ = now + kProbeTimeout;
    next_ = 0;
    addresses_.clear();
    lastFailure_.clear();
    if (sn::lookup::IsNumericHost(first_.host.c_str())) {
        addresses_.push_back(first_.host);
    } else {
        lookup_ = std::make_unique<sn::lookup::NameLookup>(first_.host);
    }
}

bool FailBackProbe::Step() {
    using State = sn::lookup::NameLookup::State;
    if (lookup_) {
        const State state = lookup_->Wait(std::chrono::milliseconds(0));
        if (state == State::Pending) {
            return false;
        }
        if (state == State::Answered) {
            addresses_ = lookup_->Addresses();
        } else {
            lastFailure_ = "failed (" + mqttcfg::LookupFailureText(lookup_->Error()) + ")";
        }
        lookup_.reset();
    }
    for (;;) {
        if (client_) {
            errno = 0;
            const int rc = mosquitto_loop(client_.get(), 0, 1);
            if (answered_) {
                if (result_ == 0) {
                    // A clean goodbye, so the broker logs no lost client; one short pass at most.
                    mosquitto_disconnect(client_.get());
                    (void)mosquitto_loop(client_.get(), 0, 1);
                    client_.reset();
                    return true;
                }
                // The broker answered and refused: it would at its other addresses too.
                Finish("refused (" + std::string(mosquitto_connack_string(result_)) + ")");
                return false;
            }
            if (rc == MOSQ_ERR_SUCCESS) {
                return false; // the handshake goes on
            }
            lastFailure_ = "failed (" + mqttcfg::FailureText(rc, errno) + ")";
            client_.reset();
        }
        if (!probing_ || !ConnectNext()) {
            if (probing_) {
                Finish(lastFailure_.empty() ? "failed" : lastFailure_);
            }
            return false;
        }
    }
}

bool FailBackProbe::ConnectNext() {
    while (next_ < addresses_.size()) {
        const std::string &address = addresses_[next_++];
        const std::string id = std::string(g_mosq_cfg.id != nullptr ? g_mosq_cfg.id : "") + kProbeIdSuffix;
        client_.reset(mosquitto_new(id.c_str(), true, this));
        if (!client_) {
            lastFailure_ = "failed (no client)";
            continue;
        }
        // The session's own options but its will: the probe's end is no news for anybody.
        mosq_config options = g_mosq_cfg;
        options.will_topic = nullptr;
        options.quiet = true;
        mqttcfg::OptionStep refused = mqttcfg::OptionStep::None;
        if (mqttcfg::SetOptions(client_.get(), options, refused) != 0) {
            lastFailure_ = "failed (options refused)";
            client_.reset();
            continue;
        }
        mosquitto_connect_callback_set(client_.get(), OnConnect);
        answered_ = false;
        result_ = -1;
        errno = 0;
        const int rc = mqttcfg::ConnectAsync(client_.get(), options, first_.host.c_str(), first_.port,
                                             sn::lookup::IsNumericHost(first_.host.c_str()) ? "" : address);
        if (rc == 0) {
            return true;
        }
        lastFailure_ = "failed (" + mqttcfg::FailureText(rc, errno) + ")";
        client_.reset();
    }
    return false;
}

void FailBackProbe::Finish(std::string result) {
    sn::Log(sn::Level::Debug, "[%s][%s] broker list: fail-back probe of %s: %s\n", kModule, kThreadFunc,
            first_.text.c_str(), result.c_str());
    sn::status::SetFailBackProbe(period_, std::move(result));
    Reset();
}

void FailBackProbe::Reset() {
    client_.reset();
    lookup_.reset();
    probing_ = false;
}

void FailBackProbe::OnConnect(struct mosquitto * /*client*/, void *probe, int result) {
    auto *self = static_cast<FailBackProbe *>(probe);
    self->answered_ = true;
    self->result_ = result;
}

} // namespace mqtthal::session
