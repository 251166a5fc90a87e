/*
 * Set commands: any number in flight, one per hub at a time, each waiting
 * for its own reply under its own session ID. IDs and reply statuses live
 * under the reply lock of the driver context; the session's network thread
 * records a reply there and wakes the waiting host thread, which otherwise
 * wakes at the deadline.
 */
#include "set_command.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "MqttHal_driver.h"
#include "device_policy.h"
#include "driver_status.h"
#include "log_control.h"
#include "protocol_text.h"
#include "request_text.h"
#include "set_result.h"
#include "text_util.h"

namespace mqtthal {

namespace {

constexpr const char *kFunc = "MqttHal_Publish";

using sn::protocol::kRenameTemplate;
using sn::protocol::kSessionPrefix;
using sn::protocol::kSetBoolTemplate;
using sn::protocol::kSetValueTemplate;
constexpr std::size_t kMaxMessageLength = 1023;
constexpr std::time_t kReplyWaitSeconds = 4; // the wait ends when the whole-second clock shows start + 4

// The reply wait lives in the driver context, so that a host thread still
// waiting while the process exits never meets a destroyed lock.
ReplyWait &Reply() {
    return DriverContext::Get().reply;
}

// Fills the buffer from /dev/urandom; false when it cannot be read.
bool ReadUrandom(unsigned char *bytes, std::size_t size) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return got == size;
}

// The variable part of a session ID: 32 bits from the kernel's random source,
// so that no device can work out the IDs of other hubs' commands from those of
// its own (a state kept in the process, however seeded, would give that away,
// and a forked process would repeat it). The host's rand() is never touched.
// /dev/urandom stands in where getrandom is missing (an old kernel, a seccomp
// filter). False when neither gives the bits.
bool DrawSessionNumber(std::uint32_t *number) {
    unsigned char bytes[sizeof *number];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    if (got < sizeof bytes && !ReadUrandom(bytes, sizeof bytes)) {
        return false;
    }
    std::memcpy(number, bytes, sizeof bytes);
    return true;
}

// Holds the lock that keeps a hub's commands one at a time; the hub's entry
// exists while one of its commands is in flight or waiting.
class HubCommandTurn {
public:
    HubCommandTurn(ReplyWait &reply, const char *device) : reply_(reply) {
        {
            sn::MutexLock lock(reply_.mutex);
            entry_ = reply_.hubLocks.try_emplace(device).first;
            ++entry_->second.users;
        }
        entry_->second.mutex.lock();
    }
    ~HubCommandTurn() {
        entry_->second.mutex.unlock();
        sn::MutexLock lock(reply_.mutex);
        if (--entry_->second.users == 0) {
            reply_.hubLocks.erase(entry_);
        }
    }
    HubCommandTurn(const HubCommandTurn &) = delete;
    HubCommandTurn &operator=(const HubCommandTurn &) = delete;

private:
    ReplyWait &reply_;
    decltype(ReplyWait::hubLocks)::iterator entry_;
};

// The reply status of the command with this session ID (0 while none came),
// or 0 once a stop has ended its wait.
int ReplyStatus(ReplyWait &reply, const std::string &sessionId, std::uint64_t generation)
    REQUIRES(reply.mutex) {
    const auto it = reply.pending.find(sessionId);
    return it != reply.pending.end() && reply.stopGeneration == generation ? it->second.status : 0;
}

// Whether the connection the command with this session ID went out on has ended.
bool Lost(ReplyWait &reply, const std::string &sessionId) REQUIRES(reply.mutex) {
    const auto it = reply.pending.find(sessionId);
    return it != reply.pending.end() && it->second.lost;
}

// The message of a set command. A value that is no JSON number or boolean
// goes out as a JSON string: written bare, a word would make the whole command
// unreadable to the device, and text holding '"', ',' or '}' could add members.
std::string BuildCommand(int cmdType, const char *strName, const char *strValue,
                         const std::string &sessionId) {
    const char *given = strValue != nullptr ? strValue : "";
    if (cmdType == Mote_Cmd_SetMoteName) {
        return sn::Format(kRenameTemplate, sessionId.c_str(), sn::JsonEscape(given).c_str());
    }
    const std::string value = sn::CommandValue(given);
    const std::string name = sn::JsonEscape(strName != nullptr ? strName : "");
    switch (cmdType) {
    case Mote_Cmd_SetSensorValue:
        return sn::Format(kSetValueTemplate, value.c_str(), "SenData", name.c_str(), sessionId.c_str());
    case Mote_Cmd_SetMoteReset:
        return sn::Format(kSetBoolTemplate, value.c_str(), "Info", name.c_str(), sessionId.c_str());
    default: // Mote_Cmd_SetAutoReport
        return sn::Format(kSetBoolTemplate, value.c_str(), "Action", name.c_str(), sessionId.c_str());
    }
}

} // namespace

int SendSetCommand(const char *macAddr, int cmdType, const char *strName, const char *strValue) {
    using sn::set_result::Outcome;
    if (cmdType < Mote_Cmd_SetSensorValue || cmdType > Mote_Cmd_SetAutoReport) {
        sn::Log(sn::Level::Normal, "%s: not support this cmd=%d!\n", kFunc, cmdType);
        sn::set_result::End(Outcome::Invalid);
        return -1;
    }
    if (!CheckDeviceId(kFunc, macAddr)) {
        sn::set_result::End(Outcome::Invalid);
        return -2;
    }
    if (strValue == nullptr && cmdType != Mote_Cmd_SetMoteName) {
        sn::Log(sn::Level::Normal, "%s: value missing; nothing published\n", kFunc);
        sn::set_result::End(Outcome::Invalid);
        return -2;
    }
    ReplyWait &reply = Reply();
    const HubCommandTurn turn(reply, macAddr);
    std::string sessionId;
    std::string message;
    std::uint64_t generation = 0;
    // The ID is checked against the commands waiting and taken in one step,
    // so that a reply always names a single command; one already taken is
    // drawn again. The random source is read outside the lock.
    for (bool taken = false; !taken;) {
        std::uint32_t number = 0;
        if (!DrawSessionNumber(&number)) {
            sn::Log(sn::Level::Normal, "%s: no random bits for a session ID; nothing published\n", kFunc);
            sn::set_result::End(Outcome::NotSent);
            return -2;
        }
        sessionId = sn::Format("%s%08X", kSessionPrefix, number);
        message = BuildCommand(cmdType, strName, strValue, sessionId);
        if (message.size() > kMaxMessageLength) {
            sn::Log(sn::Level::Normal, "%s: command longer than 1023 characters; nothing published\n", kFunc);
            sn::set_result::End(Outcome::Invalid);
            return -2;
        }
        sn::MutexLock lock(reply.mutex);
        if (reply.pending.find(sessionId) == reply.pending.end()) {
            reply.lastSessionId = sessionId;
            reply.lastStatus = 0; // no status of an earlier command may complete this one
            reply.pending[sessionId] = ReplyWait::Pending{macAddr, 0};
            generation = reply.stopGeneration;
            taken = true;
            DriverContext::MirrorExportedStateLocked(reply);
        }
    }
    if (!SubscriptionsAnswered() || PublishToDevice(macAddr, message) != 0) {
        sn::MutexLock lock(reply.mutex);
        reply.pending.erase(sessionId);
        sn::set_result::End(Outcome::NotSent);
        return -2;
    }
    sn::status::CountCommand(sn::status::Command::Sent);

    // The deadline is where the whole-second clock shows start + 4 (3 to 4 s
    // from now), converted to the steady clock so a clock step cannot stretch it.
    const std::time_t start = std::time(nullptr);
    auto remaining =
        std::chrono::system_clock::from_time_t(start + kReplyWaitSeconds) - std::chrono::system_clock::now();
    remaining = std::clamp<std::chrono::system_clock::duration>(remaining, std::chrono::seconds(0),
                                                                std::chrono::seconds(kReplyWaitSeconds));
    const auto deadline = std::chrono::steady_clock::now() + remaining;

    sn::MutexLock lock(reply.mutex);
    bool answered = true;
    while (ReplyStatus(reply, sessionId, generation) == 0 && reply.stopGeneration == generation &&
           !Lost(reply, sessionId)) {
        if (!lock.WaitUntil(reply.cv, deadline)) {
            answered = ReplyStatus(reply, sessionId, generation) != 0 || reply.stopGeneration != generation ||
                       Lost(reply, sessionId);
            break;
        }
    }
    if (!answered) {
        lock.Unlock();
        sn::Log(sn::Level::Normal, "%s: pub timeout!\n", kFunc);
        lock.Lock();
    }
    // Read once more: a reply recorded at the last moment still counts.
    const int status = ReplyStatus(reply, sessionId, generation);
    const bool lost = Lost(reply, sessionId);
    reply.pending.erase(sessionId);
    if (status == 200) {
        sn::status::CountCommand(sn::status::Command::Confirmed);
        sn::set_result::End(Outcome::Confirmed, status);
    } else if (status != 0) {
        sn::status::CountCommand(sn::status::Command::Refused);
        sn::set_result::End(Outcome::Refused, status);
    } else if (!answered) {
        sn::status::CountCommand(sn::status::Command::TimedOut);
        sn::set_result::End(Outcome::TimedOut);
    } else if (lost && reply.stopGeneration == generation) {
        lock.Unlock();
        sn::Log(sn::Level::Normal, "%s: connection lost while waiting for the reply\n", kFunc);
        lock.Lock();
        sn::set_result::End(Outcome::ConnectionLost);
    } else {
        sn::set_result::End(Outcome::Stopped);
    }
    return status == 200 ? 0 : -2;
}

void RecordReply(std::string_view sessionID, int status, std::string_view topicDevice) {
    ReplyWait &reply = Reply();
    {
        sn::MutexLock lock(reply.mutex);
        // Status 0 means "no reply yet" to the waiter: such a reply changes nothing.
        const auto it = reply.pending.find(sessionID);
        if (status == 0 || it == reply.pending.end() || it->second.status != 0) {
            return;
        }
        // A device that learns a session ID some other way (a broker ACL that
        // lets it read other hubs' topics) could answer for that hub: with
        // strict IDs only the commanded device may answer.
        if (sn::policy::Current().strictTopicIds &&
            !sn::policy::IdNamesDevice(it->second.device, topicDevice)) {
            sn::Log(sn::Level::Normal, "[%s][%s] reply for %s from topic device %.*s ignored\n", kModule,
                    "MqttHal_Publish", it->second.device.c_str(), static_cast<int>(topicDevice.size()),
                    topicDevice.data());
            return;
        }
        it->second.status = status;
        if (sessionID == reply.lastSessionId) {
            reply.lastStatus = status; // g_pubResp shows the last command's outcome
        }
        DriverContext::MirrorExportedStateLocked(reply);
    }
    reply.cv.notify_all();
}

void EndSetsOfLostConnection() {
    ReplyWait &reply = Reply();
    {
        sn::MutexLock lock(reply.mutex);
        for (auto &[id, pending] : reply.pending) {
            if (pending.status == 0) {
                pending.lost = true;
            }
        }
    }
    reply.cv.notify_all();
}

void ResetPublishState() {
    ReplyWait &reply = Reply();
    {
        sn::MutexLock lock(reply.mutex);
        reply.pending.clear();
        reply.lastSessionId.clear();
        reply.lastStatus = 0;
        ++reply.stopGeneration;
        DriverContext::MirrorExportedStateLocked(reply);
    }
    reply.cv.notify_all();
}

} // namespace mqtthal
