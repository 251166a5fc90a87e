/*
 * Checks one device against the driver's protocol on a live MQTT broker by playing the driver: it
 * answers announcements and heartbeats, sends commands and reports an outcome for the selected
 * items. Run() creates a Checker whose steps run in a fixed order on the calling thread, while the
 * client library's network thread passes messages to Handle(), which timestamps, records and
 * answers them. The two threads meet in log_ and a few flags under mutex_, with changed_ waking a
 * waiting step. Steps search log_ by time, so a message that came before its step began waiting
 * still counts. Later steps use what earlier ones found, such as the join time, a sensor value or
 * the rename. A device's failings become results; a broker problem, no device or a second driver
 * ends the run with RunError.
 */
#include "checklist.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <json-c/json.h>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>
#include <unistd.h>

#include "protocol_text.h"
#include "text_util.h"

namespace senhub::check {

namespace {

using Clock = std::chrono::steady_clock;

// The closing slash is part of the prefix: Topic() appends the device level directly, and Split()
// takes the device level to start right behind it.
const char kPrefix[] = "/vormex/admin/";
// The protocol's limits the checker holds a device to.
constexpr double kReplySeconds = 3.0;  // a set command's reply
constexpr double kAnswerSeconds = 5.0; // an announcement or info spec in answer to a request
constexpr double kJoinHeartbeatSeconds = 5.0;
// A heartbeat "at once" after a reconnect: subscribing and its acknowledgement take milliseconds; a
// periodic heartbeat that happens to fall in the window is kept out by taking the connection over right
// after a heartbeat.
constexpr double kReconnectHeartbeatSeconds = 2.0;
// A limit on characters: a name of 31 passes and one of 32 is reported.
constexpr std::size_t kMaxName = 31;

// A Json owns one reference to a whole document. The pointers At() returns are borrowed from it
// and end with it, so the Json has to stay in scope while they are used.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

// Null means that the text is not one complete JSON document, and a cut-off text gives null too.
// The JSON value null cannot be told from an error here; the callers treat both as a document
// without members.
Json Parse(const std::string &text) {
    const std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tok(json_tokener_new(),
                                                                          &json_tokener_free);
    if (tok == nullptr) {
        return nullptr;
    }
    // Strict mode also refuses text behind the document, so {"a":1}x counts as invalid.
    json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT);
    Json doc(json_tokener_parse_ex(tok.get(), text.data(), static_cast<int>(text.size())));
    if (doc != nullptr && json_tokener_get_error(tok.get()) != json_tokener_success) {
        return nullptr;
    }
    return doc;
}

// Follows member names down from o and returns a borrowed pointer. A null start, a level that is
// not an object, a missing member and a JSON null all give null. Calls can therefore be chained on
// unchecked results, and a document that did not parse simply has none of its fields.
json_object *At(json_object *o, std::initializer_list<const char *> path) {
    for (const char *key : path) {
        json_object *next = nullptr;
        if (o == nullptr || !json_object_is_type(o, json_type_object) ||
            !json_object_object_get_ex(o, key, &next)) {
            return nullptr;
        }
        o = next;
    }
    return o;
}

// Takes strings alone: a number is not converted but counts as absent, so a field sent with the
// wrong type is reported like a missing one.
std::optional<std::string> Str(json_object *o) {
    if (o == nullptr || !json_object_is_type(o, json_type_string)) {
        return std::nullopt;
    }
    return std::string(json_object_get_string(o));
}

// The characters go through unsigned char because tolower is undefined for negative values, which
// bytes above 127 would be where char is signed; payloads may contain such bytes.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool IsMac(const std::string &s) {
    return s.size() == 12 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string Topic(const std::string &id, const char *kind) {
    return kPrefix + id + "/" + kind;
}

// The device level and the kind level of a device topic; empty when the topic has another form.
std::pair<std::string, std::string> Split(const std::string &topic) {
    const std::size_t n = std::strlen(kPrefix);
    if (topic.compare(0, n, kPrefix) != 0) {
        return {};
    }
    // The device level ends at the next slash and the rest is the kind, further slashes included:
    // "/vormex/admin/0017dead/notify" gives "0017dead" and "notify".
    const std::size_t slash = topic.find('/', n);
    if (slash == std::string::npos) {
        return {};
    }
    return {topic.substr(n, slash - n), topic.substr(slash + 1)};
}

// A message seen on the broker, at the checker's clock.
struct Seen {
    // Seconds since the checker was created, on the scale of Checker::Now(). ShortClient does not
    // set it, so its messages cannot be ordered by time.
    double t = 0;
    std::string topic;
    std::string id;   // device level of the topic
    std::string kind; // kind level
    std::string payload;
    int qos = 0;
    // Set for a message the broker had stored and delivers on a new subscription. It says nothing
    // about what the device does now, so Await() and Between() pass over it.
    bool retained = false;
};

// What a set command's reply said, as the driver reads it.
struct ReplyRead {
    std::string session;
    bool hasSession = false;
    int status = 0; // 0: none the driver takes
};

// Reads the fields that settle a set command. The status comes from the first entry of
// sensorInfoList.e; "result":"SUCCESS" stands for 200 just when that entry has no StatusCode. With
// a StatusCode of 400 and a result of SUCCESS, the status is 400.
ReplyRead ReadReply(const std::string &payload) {
    ReplyRead r;
    Json doc = Parse(payload);
    json_object *comm = At(doc.get(), {"vexaCommData"});
    if (auto s = Str(At(comm, {"sessionID"}))) {
        r.session = *s;
        r.hasSession = true;
    }
    json_object *list = At(comm, {"sensorInfoList", "e"});
    json_object *first = list != nullptr && json_object_is_type(list, json_type_array)
                             ? json_object_array_get_idx(list, 0)
                             : nullptr;
    json_object *code = At(first, {"StatusCode"});
    // The code may be a number or text: 200 is taken as it is, while "200" goes through
    // ParseDecimal.
    if (code != nullptr) {
        r.status = json_object_is_type(code, json_type_int) ? json_object_get_int(code)
                                                            : sn::ParseDecimal(json_object_get_string(code));
    } else if (Str(At(comm, {"result"})) == "SUCCESS") {
        r.status = 200;
    }
    return r;
}

// A will as the broker publishes it; an empty message on the will topic is the checker clearing a
// retained one.
bool IsWill(const Seen &s) {
    return s.kind == "willmessage" && !s.payload.empty();
}

// Info specs and set replies share the kind agentactionreq; this member is what tells them apart.
bool IsInfoSpec(const std::string &payload) {
    Json doc = Parse(payload);
    return At(doc.get(), {"vexaCommData", "infoSpec"}) != nullptr;
}

struct MosqDelete {
    void operator()(mosquitto *m) const { mosquitto_destroy(m); }
};
using Mosq = std::unique_ptr<mosquitto, MosqDelete>;

// A client driven by hand (no network thread of its own) for one short task: its messages and whether
// it is connected.
struct ShortClient {
    Mosq mosq;
    // -1 until the broker answers, 0 when it accepted, and the refusal code above 0.
    int connack = -1;
    bool lost = false;
    int subacks = 0;
    std::vector<Seen> messages;

    // The library keeps this object's address for the callbacks, so the object must not move. When
    // a check below throws, the destructor does not run, but the member mosq still frees the
    // client.
    ShortClient(const Options &o, const std::string &id) : mosq(mosquitto_new(id.c_str(), true, this)) {
        if (mosq == nullptr) {
            throw RunError{"mosquitto_new failed"};
        }
        // Applied before connecting, because it has to be in force for the connection; an empty
        // text means that it worked.
        if (const std::string why = ApplySecurity(mosq.get(), o); !why.empty()) {
            throw RunError{why};
        }
        mosquitto_connect_callback_set(
            mosq.get(), [](mosquitto *, void *u, int rc) { static_cast<ShortClient *>(u)->connack = rc; });
        mosquitto_disconnect_callback_set(
            mosq.get(), [](mosquitto *, void *u, int) { static_cast<ShortClient *>(u)->lost = true; });
        mosquitto_subscribe_callback_set(mosq.get(), [](mosquitto *, void *u, int, int, const int *) {
            ++static_cast<ShortClient *>(u)->subacks;
        });
        // Topic and payload are copied, because the library frees the message once the callback
        // returns.
        mosquitto_message_callback_set(mosq.get(), [](mosquitto *, void *u, const mosquitto_message *m) {
            Seen s;
            s.topic = m->topic != nullptr ? m->topic : "";
            if (m->payload != nullptr && m->payloadlen > 0) {
                s.payload.assign(static_cast<const char *>(m->payload),
                                 static_cast<std::size_t>(m->payloadlen));
            }
            s.qos = m->qos;
            s.retained = m->retain;
            static_cast<ShortClient *>(u)->messages.push_back(std::move(s));
        });
    }
    // Says goodbye on a connection that was accepted and is still up. The one loop gives the
    // packet a chance to leave before the client is destroyed.
    ~ShortClient() {
        if (connack == 0 && !lost) {
            mosquitto_disconnect(mosq.get());
            mosquitto_loop(mosq.get(), 50, 1);
        }
    }
    // Loops until pred holds, the connection is lost, or the deadline passes.
    void LoopUntil(Clock::time_point deadline, const std::function<bool()> &pred) {
        // The condition is tested first, so one that already holds costs no waiting. A loop may
        // block for 50 ms, so the deadline can be passed by about that much. A loop error counts
        // as a lost connection, which also ends later calls at once.
        while (!pred() && !lost && Clock::now() < deadline) {
            if (mosquitto_loop(mosq.get(), 50, 1) != MOSQ_ERR_SUCCESS) {
                lost = true;
            }
        }
    }
    // Connects and waits for the broker's answer; the reason when it did not accept.
    std::string Connect(const Options &o) {
        // This sends the request but does not wait for the verdict, which reaches connack through
        // the loop below. For MOSQ_ERR_ERRNO the reason lies in errno and has to be read before
        // another call changes it.
        const int rc = mosquitto_connect(mosq.get(), o.host.c_str(), o.port, 60);
        if (rc != MOSQ_ERR_SUCCESS) {
            return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        }
        LoopUntil(Clock::now() + std::chrono::seconds(5), [this] { return connack >= 0; });
        if (connack > 0) {
            return mosquitto_connack_string(connack);
        }
        // Still -1 here means that five seconds passed, or the connection was lost, without an
        // answer.
        return connack == 0 ? std::string() : std::string("no answer from the broker");
    }
};

// One run against one device. The fields from mutex_ to answeredHeartbeatAt_ are shared with the
// network thread; those after them belong to the steps on the calling thread. The object's address
// is registered with the client library, hence no copies.
class Checker {
public:
    Checker(const Options &o, const std::function<void(const Result &)> &report) : o_(o), report_(report) {
        // A negative option asks for the default, a twelfth of the period but at least one second:
        // a period of 60 s gives 5 s, and one of 6 s gives 1 s, because the division yields 0.
        tolerance_ = o_.toleranceSeconds >= 0 ? o_.toleranceSeconds : std::max(1, o_.heartbeatSeconds / 12);
        // The process ID keeps two checkers on one machine apart. With equal client IDs the broker
        // would drop the older one as soon as the newer connects.
        clientId_ =
            o_.clientId.empty() ? sn::Format("senhub-check-%d", static_cast<int>(getpid())) : o_.clientId;
        // A device named in the options fixes this from the start. Otherwise it stays empty until
        // Handle() takes the first device that shows itself.
        mac_ = o_.device;
        for (const auto &item : Items()) {
            if (o_.only.empty() || o_.only.count(item) != 0) {
                selected_.insert(item);
            }
        }
    }
    // The network thread has to end before the members it uses are destroyed. The order is fixed:
    // loop_stop without force waits for the thread, and the thread ends because of the disconnect
    // before it.
    ~Checker() {
        if (mosq_ != nullptr) {
            if (loopRunning_) {
                mosquitto_disconnect(mosq_.get());
                mosquitto_loop_stop(mosq_.get(), false);
            }
        }
    }
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;

    std::string Run();

private:
    // Steady time, so a change of the system clock does not disturb the measured delays. The times
    // and deadlines of the steps are on this scale.
    double Now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    bool Wants(const char *item) const { return selected_.count(item) != 0; }
    // Drops results of items that were not selected. Steps can thus run for the sake of a later
    // item without showing their own outcome.
    void Report(const char *item, Outcome outcome, double seconds, const std::string &saw) {
        if (Wants(item)) {
            report_(Result{item, outcome, seconds, saw});
        }
    }
    // Goes to standard error and is flushed at once, apart from the results, which go through
    // report_.
    void Progress(const std::string &text) const {
        std::fprintf(stderr, "senhub-check: %s\n", text.c_str());
        std::fflush(stderr);
    }

    void Connect();
    static void OnConnect(mosquitto *, void *, int);
    static void OnSubscribe(mosquitto *, void *, int, int, const int *);
    static void OnMessage(mosquitto *, void *, const mosquitto_message *);
    static void OnLog(mosquitto *, void *, int, const char *);
    void Handle(Seen s);
    bool Belongs(const Seen &s) const;
    void Send(const std::string &topic, std::string_view payload, bool retain = false);
    void CheckForeign();

    // The first device message at or after `since` that pred accepts, waiting until the deadline.
    std::optional<Seen> Await(double since, double deadline, const std::function<bool(const Seen &)> &pred);
    std::vector<Seen> Between(double from, double to, const std::function<bool(const Seen &)> &pred) const;
    // Both read mac_ without taking mutex_, which lets Handle() call them with the lock held.
    // Taking it here would block Handle() on its own lock.
    std::string Hub() const { return "0017" + mac_; }
    std::string Gateway() const { return "0000" + mac_; }
    bool IsKind(const Seen &s, const char *kind) const { return s.kind == kind; }
    static bool IsAnnouncement(const Seen &s, const char *type);

    void FindDevice();
    void Join();
    void CheckData();
    void SetCommands();
    void Reconnect();
    void HeartbeatPeriod();
    void TakeOver();
    void Unparsable();

    // A set command and its reply; the text of what happened, and whether a reply settled it.
    struct SetOutcome {
        bool answered = false;
        int status = 0;
        double seconds = 0;
        std::string text;
    };
    SetOutcome SendSet(const std::string &label, const std::string &payload, const std::string &session);
    std::string NewSession();

    Options o_;
    std::function<void(const Result &)> report_;
    std::set<std::string> selected_;
    int tolerance_ = 1;
    std::string clientId_;
    Clock::time_point start_ = Clock::now();
    Mosq mosq_;
    bool loopRunning_ = false;
    std::mt19937 random_{std::random_device{}()};

    // Guards the fields from here to answeredHeartbeatAt_. It is not held while publishing, since
    // the library may be inside a lock of its own when it calls back.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int connack_ = -1;
    int subacks_ = 0;
    std::string lastError_;
    std::string mac_; // the device's, as it writes it; empty until found
    // Holds the found device's messages in order of arrival and is not trimmed, so a step can look
    // back to the start of the run and the last match is the latest.
    std::vector<Seen> log_;
    std::vector<std::pair<std::string, std::string>> ownSent_; // echoes still to come back
    std::string foreign_;                                      // a command the checker did not send
    bool knowsDevice_ = false; // the checker answers heartbeats as a driver that knows the hub
    bool askedRejoin_ = false; // a heartbeat of the unknown device was answered
    // Armed by TakeOver() for a single heartbeat; Handle() clears it on answering and notes the
    // time below, where -1 means that none was answered.
    bool answerNextHeartbeat_ = false;
    double answeredHeartbeatAt_ = -1;

    // What the steps found, for the items decided later.
    double joinedAt_ = -1; // the SenHub announcement
    std::string hostName_; // of the first IoTGW announcement
    std::string renamedTo_;
    bool renameConfirmed_ = false;
    bool setsAnswered_ = false;
    // Starts true so that TakeOver() still judges the rejoin when the reconnect step was not run;
    // that step sets it to what it saw.
    bool reconnectWorks_ = true;
    std::string subscribedFirst_; // what the join showed; empty when it showed nothing
    bool subscribedFirstBroken_ = false;
    double subscribedFirstSeconds_ = 0;
    std::string sensorItem_, sensorValue_;
};

// A payload that does not parse or has no type gives an empty optional, which equals no type name,
// so it is simply not an announcement.
bool Checker::IsAnnouncement(const Seen &s, const char *type) {
    if (s.kind != "agentinfoack") {
        return false;
    }
    Json doc = Parse(s.payload);
    return Str(At(doc.get(), {"vexaCommData", "type"})) == type;
}

// Runs for each accepted or refused connection, automatic reconnections included. Subscribing
// here, and not once in Connect(), renews the subscription on a new session; the broker keeps none
// for a clean one.
void Checker::OnConnect(mosquitto *mosq, void *user, int rc) {
    auto *self = static_cast<Checker *>(user);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->connack_ = rc;
        if (rc != 0) {
            self->lastError_ = mosquitto_connack_string(rc);
        }
    }
    self->changed_.notify_all();
    if (rc == 0) {
        // QoS 2 shows the QoS each message was published with.
        mosquitto_subscribe(mosq, nullptr, "/vormex/admin/#", 2);
    }
}

// Connect() waits for this count: until the broker has confirmed the subscription, a device's
// messages could pass unseen.
void Checker::OnSubscribe(mosquitto *, void *user, int, int, const int *) {
    auto *self = static_cast<Checker *>(user);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->subacks_;
    }
    self->changed_.notify_all();
}

// Keeps the library's latest error text for Connect() to show when no connection comes about. Once
// connected, errors no longer overwrite it.
void Checker::OnLog(mosquitto *, void *user, int level, const char *text) {
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) {
        return;
    }
    auto *self = static_cast<Checker *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->connack_ != 0) {
        self->lastError_ = text;
    }
}

void Checker::OnMessage(mosquitto *, void *user, const mosquitto_message *m) {
    auto *self = static_cast<Checker *>(user);
    Seen s;
    // Taken first, so that neither parsing nor waiting for the lock adds to the measured delays.
    s.t = self->Now();
    s.topic = m->topic != nullptr ? m->topic : "";
    std::tie(s.id, s.kind) = Split(s.topic);
    if (m->payload != nullptr && m->payloadlen > 0) {
        s.payload.assign(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen));
    }
    s.qos = m->qos;
    s.retained = m->retain;
    self->Handle(std::move(s));
}

// Besides the device's two topics, a message counts when its payload has a string beginning with
// the MAC or the hub ID, in either case of letters. A message on the wrong topic is thus still
// recorded, and the step can report the topic. Handle() calls this with mutex_ held.
bool Checker::Belongs(const Seen &s) const {
    if (mac_.empty()) {
        return false;
    }
    const std::string id = Lower(s.id);
    const std::string mac = Lower(mac_);
    return id == "0000" + mac || id == "0017" + mac ||
           Lower(s.payload).find("\"" + mac) != std::string::npos ||
           Lower(s.payload).find("\"0017" + mac) != std::string::npos;
}

// On the network thread: records the device's messages and answers at once where the driver does, so
// that the device meets the driver's timing: the capability request for every IoTGW announcement, the
// reconnect request for the heartbeat of a device it does not know.
void Checker::Handle(Seen s) {
    // Filled under the lock and sent after it. The views refer to the protocol's fixed texts, so
    // they still hold once the lock is released.
    std::vector<std::pair<std::string, std::string_view>> answers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The subscription covers the command topics too, so the checker's own commands come back
        // to it. One echo removes one entry: two equal commands need two echoes. A command for
        // this device that matches no entry came from someone else, and the first such command is
        // kept. Commands do not enter log_.
        if (s.kind == "agentcallbackreq") {
            const auto own = std::find(ownSent_.begin(), ownSent_.end(), std::make_pair(s.topic, s.payload));
            if (own != ownSent_.end()) {
                ownSent_.erase(own);
            } else if (Belongs(s) && foreign_.empty()) {
                foreign_ = s.topic + " " + s.payload;
            }
            changed_.notify_all();
            return;
        }
        // Retained messages are left out here because they may come from a device that is long
        // gone.
        if (mac_.empty() && !s.retained) {
            // The first device that shows itself, or the one asked for.
            Json doc = Parse(s.payload);
            std::string mac;
            if (s.kind == "agentinfoack" && Str(At(doc.get(), {"vexaCommData", "type"})) == "IoTGW") {
                mac = Str(At(doc.get(), {"vexaCommData", "mac"})).value_or("");
            } else if (s.kind == "notify") {
                const std::string id = Str(At(doc.get(), {"hb", "devID"})).value_or("");
                // A heartbeat carries a 16-character ID, of which the first four are the prefix:
                // "00000a1b2c3d4e5f" gives "0a1b2c3d4e5f". Another length gives an empty text,
                // which IsMac() refuses.
                mac = id.size() == 16 ? id.substr(4) : "";
            }
            if (IsMac(mac) && (o_.device.empty() || Lower(o_.device) == Lower(mac))) {
                mac_ = mac;
            }
        }
        // Tested after the search above, so the message that revealed the device is itself
        // recorded and answered.
        if (!Belongs(s)) {
            return;
        }
        if (!s.retained && IsAnnouncement(s, "IoTGW")) {
            // The driver registers the hub here: from now on its heartbeats are a known hub's.
            answers.emplace_back(Topic(Gateway(), "agentcallbackreq"), sn::protocol::kGetCapability);
            knowsDevice_ = true;
        }
        if (!s.retained && s.kind == "notify") {
            // Before an IoTGW announcement, the first heartbeat draws one reconnect request and
            // later ones draw none, so a device that is slow to rejoin is not asked repeatedly.
            // Join() reads askedRejoin_ to tell a prompted join from one the device began itself.
            if (!knowsDevice_ && !askedRejoin_) {
                askedRejoin_ = true;
                answers.emplace_back(Topic(Gateway(), "agentcallbackreq"), sn::protocol::kReconnect);
            } else if (answerNextHeartbeat_) {
                answerNextHeartbeat_ = false;
                answeredHeartbeatAt_ = s.t;
                answers.emplace_back(Topic(Gateway(), "agentcallbackreq"), sn::protocol::kReconnect);
            }
        }
        // Entered before anything is published: an echo arriving ahead of its entry would be taken
        // for a command of another driver.
        for (const auto &a : answers) {
            ownSent_.emplace_back(a.first, std::string(a.second));
        }
        log_.push_back(std::move(s));
    }
    changed_.notify_all();
    // Never with the checker's lock held: the client library calls this function under a lock of its own.
    for (const auto &a : answers) {
        mosquitto_publish(mosq_.get(), nullptr, a.first.c_str(), static_cast<int>(a.second.size()),
                          a.second.data(), 0, false);
    }
}

// For the calling thread, without mutex_ held. As in Handle(), a command is entered in ownSent_
// before it goes out. Other topics, such as a will being cleared, are not entered, because
// Handle() compares commands alone.
void Checker::Send(const std::string &topic, std::string_view payload, bool retain) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (topic.find("/agentcallbackreq") != std::string::npos) {
            ownSent_.emplace_back(topic, std::string(payload));
        }
    }
    mosquitto_publish(mosq_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                      0, retain);
}

// Another driver answering the same device makes every answer doubtful: the run ends.
void Checker::CheckForeign() {
    // Called between steps on the calling thread, where the exception can reach the caller of
    // Run(); Handle() runs inside the client library and just records the finding.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!foreign_.empty()) {
        throw RunError{"another driver (or checker) on this broker sends the device commands (" + foreign_ +
                       "): stop it and run again"};
    }
}

// Returns the earliest recorded match, without waiting if there is one. With a deadline already
// past it looks through the log once. Both times are seconds on the scale of Now(). The predicate
// runs with mutex_ held, so it must not call Send(), Between() or another Await().
std::optional<Seen> Checker::Await(double since, double deadline,
                                   const std::function<bool(const Seen &)> &pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Seen> found;
    const auto until =
        start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(deadline));
    changed_.wait_until(lock, until, [&] {
        for (const auto &s : log_) {
            if (s.t >= since && !s.retained && pred(s)) {
                found = s;
                return true;
            }
        }
        // A foreign command also ends the wait, with an empty result unless a match was found
        // first; the next CheckForeign() then ends the run without sitting out the remaining time.
        return !foreign_.empty();
    });
    return found;
}

// Does not wait: it copies what is recorded now, both ends included and in order of arrival. The
// predicate runs under the lock here as well.
std::vector<Seen> Checker::Between(double from, double to,
                                   const std::function<bool(const Seen &)> &pred) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> out;
    for (const auto &s : log_) {
        if (s.t >= from && s.t <= to && !s.retained && pred(s)) {
            out.push_back(s);
        }
    }
    return out;
}

// The order counts: security and callbacks are set before the connection begins, and the network
// thread starts last. On return the broker has accepted the client and confirmed the subscription,
// so the device's messages are seen from then on.
void Checker::Connect() {
    mosq_.reset(mosquitto_new(clientId_.c_str(), true, this));
    if (mosq_ == nullptr) {
        throw RunError{"mosquitto_new failed"};
    }
    if (const std::string why = ApplySecurity(mosq_.get(), o_); !why.empty()) {
        throw RunError{why};
    }
    mosquitto_connect_callback_set(mosq_.get(), &Checker::OnConnect);
    mosquitto_subscribe_callback_set(mosq_.get(), &Checker::OnSubscribe);
    mosquitto_message_callback_set(mosq_.get(), &Checker::OnMessage);
    mosquitto_log_callback_set(mosq_.get(), &Checker::OnLog);
    // A steady one-second delay instead of a growing one, so that a lost connection is tried again
    // soon.
    mosquitto_reconnect_delay_set(mosq_.get(), 1, 1, false);
    // This reports problems such as bad arguments. Whether the broker accepts is learned later on
    // the network thread, through OnConnect and OnLog.
    const int rc = mosquitto_connect_async(mosq_.get(), o_.host.c_str(), o_.port, 60);
    if (rc != MOSQ_ERR_SUCCESS) {
        throw RunError{sn::Format("cannot connect to the broker %s:%d (%s)", o_.host.c_str(), o_.port,
                                  rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc))};
    }
    // A dropped connection must not end the process with SIGPIPE.
    sigset_t pipe, old;
    // A new thread inherits the signal mask of its creator. SIGPIPE is blocked just while the
    // library creates its thread, and the caller's mask is restored before the result is looked
    // at, so a failed start leaves it unchanged as well.
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const int loop = mosquitto_loop_start(mosq_.get());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (loop != MOSQ_ERR_SUCCESS) {
        throw RunError{"the client's network thread cannot start"};
    }
    loopRunning_ = true;
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for both the acceptance and the confirmed subscription. A refusal does not end the
    // wait, because the library tries again; after ten seconds the last error becomes the reason
    // shown.
    if (!changed_.wait_for(lock, std::chrono::seconds(10),
                           [this] { return connack_ == 0 && subacks_ > 0; })) {
        throw RunError{sn::Format("cannot connect to the broker %s:%d (%s)", o_.host.c_str(), o_.port,
                                  lastError_.empty() ? "no answer in 10 s" : lastError_.c_str())};
    }
}

// Eight hexadecimal digits of a random number behind the protocol's prefix. A new one for each
// command lets SendSet() tell its reply from a late reply to an earlier command.
std::string Checker::NewSession() {
    return sn::Format("%s%08X", sn::protocol::kSessionPrefix, static_cast<unsigned>(random_()));
}

void Checker::FindDevice() {
    Progress(o_.device.empty()
                 ? sn::Format("waiting up to %d s for a device to announce itself (or send a heartbeat)",
                              o_.waitSeconds)
                 : sn::Format("waiting up to %d s for device %s to announce itself (or send a heartbeat)",
                              o_.waitSeconds, o_.device.c_str()));
    std::unique_lock<std::mutex> lock(mutex_);
    // An announcement or heartbeat ends the wait. The result is ignored on purpose: other messages
    // of the device, such as data, do not end the wait, but when they were recorded the run goes
    // on after it. An entry in log_ also implies that mac_ is set, because Handle() records
    // nothing before that.
    changed_.wait_for(lock, std::chrono::seconds(o_.waitSeconds), [this] {
        for (const auto &s : log_) {
            if (s.kind == "agentinfoack" || s.kind == "notify") {
                return true;
            }
        }
        return false;
    });
    if (log_.empty()) {
        throw RunError{sn::Format("no device showed itself in %d s", o_.waitSeconds)};
    }
    Progress("checking device " + mac_);
}

// The join, as the driver sees it: IoTGW answered at once with the capability request, then SenHub, the
// info spec and a heartbeat.
void Checker::Join() {
    const std::string mac = mac_;
    // Searches from the start of the run, since the announcement may be what FindDevice() saw. If
    // a heartbeat revealed the device late in the waiting time, the extra seconds are for its
    // answer to the reconnect request.
    const auto gw =
        Await(0, o_.waitSeconds + kAnswerSeconds, [](const Seen &s) { return IsAnnouncement(s, "IoTGW"); });
    if (!gw) {
        Report("announcement", Outcome::Fail, Now(),
               "no IoTGW announcement in answer to the reconnect request");
        Report("info-spec", Outcome::Skip, 0, "the device did not join");
        return;
    }
    std::optional<Seen> hub;
    // Waits five seconds, then one more for as long as the device repeated its announcement in the
    // last second. For a first announcement at 10 s the deadlines are 15, 16 and so on; the round
    // ending at 26 is the last, being more than 15 s after it.
    for (double deadline = gw->t + kAnswerSeconds;; deadline += 1.0) {
        hub = Await(gw->t, deadline, [](const Seen &s) { return IsAnnouncement(s, "SenHub"); });
        // A device that announces again is still waiting for a capability request: give it its time.
        const auto again =
            Between(deadline - 1.0, deadline, [](const Seen &s) { return IsAnnouncement(s, "IoTGW"); });
        if (hub || again.empty() || deadline > gw->t + 15) {
            break;
        }
    }
    // Subscriptions before announcing: the capability request went out as soon as the first announcement
    // arrived; an IoTGW announcement again before SenHub shows that the request was lost.
    const auto repeats = Between(gw->t + 0.001, hub ? hub->t : Now(),
                                 [](const Seen &s) { return IsAnnouncement(s, "IoTGW"); });
    bool prompted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        prompted = askedRejoin_;
    }
    // The checker itself asked for this join after a heartbeat, so the device was connected before
    // and the join says nothing about when it subscribed. The empty text leaves the question to
    // TakeOver().
    if (prompted) {
        subscribedFirst_ = "";
    } else if (!repeats.empty()) {
        // The search for repeats began a millisecond after the first announcement, so that one
        // does not count as its own repeat. The verdict is kept for TakeOver(), which reports the
        // item.
        subscribedFirstBroken_ = true;
        subscribedFirstSeconds_ = repeats[0].t - gw->t;
        subscribedFirst_ =
            sn::Format("the capability request sent at once on its first IoTGW announcement was lost: "
                       "it announced again %.1f s later (subscribed after announcing?)",
                       repeats[0].t - gw->t);
    } else if (hub) {
        subscribedFirstSeconds_ = hub->t - gw->t;
        subscribedFirst_ = sn::Format(
            "its first IoTGW announcement, answered at once, drew SenHub %.2f s later", hub->t - gw->t);
    }

    // The announcements' fields.
    std::vector<std::string> wrong;
    {
        Json doc = Parse(gw->payload);
        json_object *comm = At(doc.get(), {"vexaCommData"});
        const auto m = Str(At(comm, {"mac"}));
        const auto host = Str(At(comm, {"hostname"}));
        if (doc == nullptr) {
            wrong.push_back("IoTGW announcement is not JSON");
        }
        if (!m || !IsMac(*m)) {
            wrong.push_back("IoTGW \"mac\" is not 12 hexadecimal digits");
        }
        if (!host || host->empty()) {
            wrong.push_back("IoTGW has no \"hostname\"");
        } else if (host->size() > kMaxName) {
            wrong.push_back(sn::Format("IoTGW \"hostname\" longer than %zu characters", kMaxName));
        }
        // Kept as the name to give back after the rename, and shown in the result.
        hostName_ = host.value_or("");
        // Compared exactly, whereas Belongs() ignores the case of letters: an announcement on a
        // topic in other letters is recorded and then reported here.
        if (gw->topic != Topic(Gateway(), "agentinfoack")) {
            wrong.push_back("IoTGW on " + gw->topic + ", not " + Topic(Gateway(), "agentinfoack"));
        }
        if (gw->qos > 1) {
            wrong.push_back("IoTGW published at QoS 2");
        }
    }
    if (!hub) {
        wrong.push_back("no SenHub announcement after the capability request");
    } else {
        Json doc = Parse(hub->payload);
        json_object *comm = At(doc.get(), {"vexaCommData"});
        const auto m = Str(At(comm, {"mac"}));
        const auto product = Str(At(comm, {"product"}));
        // A missing field differs from the hub ID as well, so one test covers both; the text then
        // tells which it was.
        if (m != Hub()) {
            wrong.push_back("SenHub \"mac\" is " + (m ? "\"" + *m + "\"" : std::string("missing")) +
                            ", not the hub ID " + Hub());
        }
        if (!product || product->empty()) {
            wrong.push_back("SenHub has no \"product\"");
        } else if (product->size() > kMaxName) {
            wrong.push_back(sn::Format("SenHub \"product\" longer than %zu characters", kMaxName));
        }
        if (hub->topic != Topic(Hub(), "agentinfoack")) {
            wrong.push_back("SenHub on " + hub->topic + ", not " + Topic(Hub(), "agentinfoack"));
        }
        if (hub->qos > 1) {
            wrong.push_back("SenHub published at QoS 2");
        }
        // Set even when fields are wrong: the device did join, and the data and heartbeat steps
        // measure from this moment.
        joinedAt_ = hub->t;
    }
    const double took = (hub ? hub->t : Now()) - gw->t;
    if (wrong.empty()) {
        Report("announcement", Outcome::Pass, took,
               sn::Format("IoTGW (hostname \"%s\") and SenHub announcements with every field",
                          hostName_.c_str()));
    } else {
        std::string text;
        for (const auto &w : wrong) {
            text += (text.empty() ? "" : "; ") + w;
        }
        Report("announcement", Outcome::Fail, took, text);
    }

    // The info spec, in the shape the driver reads.
    if (!hub) {
        Report("info-spec", Outcome::Skip, 0, "no SenHub announcement");
        return;
    }
    // Starts at the SenHub announcement, so an info spec sent earlier does not count as following
    // it.
    const auto spec = Await(hub->t, hub->t + kAnswerSeconds, [](const Seen &s) {
        return s.kind == "agentactionreq" && IsInfoSpec(s.payload);
    });
    if (!spec) {
        Report(
            "info-spec", Outcome::Fail, kAnswerSeconds,
            sn::Format("no info spec (agentactionreq with infoSpec) within %.0f s of the SenHub announcement",
                       kAnswerSeconds));
        return;
    }
    std::vector<std::string> bad;
    Json doc = Parse(spec->payload);
    json_object *comm = At(doc.get(), {"vexaCommData"});
    json_object *info = At(comm, {"infoSpec"});
    json_object *senhub = At(info, {"SenHub"});
    const auto isArray = [](json_object *o) {
        return o != nullptr && json_object_is_type(o, json_type_array);
    };
    if (Str(At(comm, {"agentID"})) != Hub()) {
        bad.push_back("\"agentID\" is not " + Hub());
    }
    if (At(info, {"IoTGW"}) != nullptr) {
        bad.push_back("infoSpec has an IoTGW member (the driver ignores such an info spec)");
    }
    if (senhub == nullptr) {
        bad.push_back("no infoSpec.SenHub");
    }
    if (!isArray(At(senhub, {"Info", "e"}))) {
        bad.push_back("no SenHub.Info.e array");
    }
    if (!isArray(At(senhub, {"SenData", "e"}))) {
        bad.push_back("no SenHub.SenData.e array");
    }
    // The positions are part of the format: the health value is read from entry 0 and the version
    // from entry 2, whatever the entries are called. An array that is too short gives null, which
    // At() passes on as a missing value.
    json_object *net = At(senhub, {"Net", "e"});
    json_object *health = isArray(net) ? At(json_object_array_get_idx(net, 0), {"v"}) : nullptr;
    json_object *sw = isArray(net) ? At(json_object_array_get_idx(net, 2), {"sv"}) : nullptr;
    if (health == nullptr) {
        bad.push_back("no Health value at SenHub.Net.e[0].v");
    }
    if (sw == nullptr) {
        bad.push_back("no software version at SenHub.Net.e[2].sv");
    }
    // The driver writes the host name between these two marks of the info spec's text.
    const std::string text =
        info != nullptr
            ? json_object_to_json_string_ext(info, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)
            : "";
    // Searched as text and not as JSON, because the place of the keys matters: "n" must open the
    // item and "asm" must come somewhere after it. The text was written anew without spaces, so
    // the device's own spacing has no influence.
    const auto name = text.find("{\"n\":\"Name\"");
    if (name == std::string::npos || text.find(",\"asm\"", name) == std::string::npos) {
        bad.push_back("no Info item written {\"n\":\"Name\",\"sv\":\"...\",\"asm\":...}");
    }
    if (spec->topic != Topic(Hub(), "agentactionreq")) {
        bad.push_back("on " + spec->topic + ", not " + Topic(Hub(), "agentactionreq"));
    }
    if (spec->qos > 1) {
        bad.push_back("published at QoS 2");
    }
    // Remembers the first item for SetCommands(). The value is kept as JSON text and can go into a
    // command unchanged: 21.5 stays 21.5 and a string keeps its quotes. Without a "v" the text
    // stays empty and the value command is skipped.
    json_object *items = At(senhub, {"SenData", "e"});
    if (isArray(items) && json_object_array_length(items) > 0) {
        json_object *first = json_object_array_get_idx(items, 0);
        sensorItem_ = Str(At(first, {"n"})).value_or("");
        json_object *v = At(first, {"v"});
        sensorValue_ = v != nullptr ? json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN) : "";
    }
    std::string list;
    for (const auto &b : bad) {
        list += (list.empty() ? "" : "; ") + b;
    }
    Report("info-spec", bad.empty() ? Outcome::Pass : Outcome::Fail, spec->t - hub->t,
           bad.empty()
               ? sn::Format("info spec %.2f s after SenHub, with Info, SenData, Health, software version and "
                            "the Name item",
                            spec->t - hub->t)
               : list);
}

void Checker::CheckData() {
    // Negative when Join() saw no SenHub announcement; there is then no moment from which to count
    // the waiting time.
    if (joinedAt_ < 0) {
        Report("data", Outcome::Skip, 0, "the device did not join");
        return;
    }
    const auto data =
        Await(joinedAt_, joinedAt_ + o_.dataSeconds, [](const Seen &s) { return s.kind == "deviceinfo"; });
    if (!data) {
        Report("data", Outcome::Fail, o_.dataSeconds,
               sn::Format("no data (deviceinfo) within %d s of joining (--data-seconds)", o_.dataSeconds));
        return;
    }
    std::vector<std::string> bad;
    Json doc = Parse(data->payload);
    json_object *comm = At(doc.get(), {"vexaCommData"});
    json_object *d = At(comm, {"data"});
    json_object *items = At(d, {"SenHub", "SenData", "e"});
    if (doc == nullptr) {
        bad.push_back("not JSON");
    }
    if (Str(At(comm, {"agentID"})) != Hub()) {
        bad.push_back("\"agentID\" is not " + Hub());
    }
    if (At(d, {"IoTGW"}) != nullptr) {
        bad.push_back("data has an IoTGW member (the driver ignores such data)");
    }
    if (At(d, {"SenHub"}) == nullptr) {
        bad.push_back("no data.SenHub");
    }
    // An empty array is as bad as a missing one here. The non-empty array is also what the code
    // after a clean result relies on when it reads entry 0.
    if (items == nullptr || !json_object_is_type(items, json_type_array) ||
        json_object_array_length(items) == 0) {
        bad.push_back("no SenHub.SenData.e items");
    } else {
        for (std::size_t i = 0; i < json_object_array_length(items); ++i) {
            json_object *e = json_object_array_get_idx(items, i);
            // An item needs a text "n" and one of the three value members. The first bad item ends
            // the loop, so a long list with the same mistake gives one message.
            if (!Str(At(e, {"n"})) ||
                (At(e, {"v"}) == nullptr && At(e, {"sv"}) == nullptr && At(e, {"bv"}) == nullptr)) {
                bad.push_back(sn::Format("SenData item %zu without \"n\" and a value (v, sv or bv)", i));
                break;
            }
        }
    }
    json_object *net = At(d, {"SenHub", "Net"});
    // Net may be left out of data, unlike in the info spec; when it is present, its first entry
    // must carry the health value.
    if (net != nullptr) {
        json_object *e = At(net, {"e"});
        if (e == nullptr || !json_object_is_type(e, json_type_array) ||
            At(json_object_array_get_idx(e, 0), {"v"}) == nullptr) {
            bad.push_back("Net without a Health value at Net.e[0].v");
        }
    }
    if (data->topic != Topic(Hub(), "deviceinfo")) {
        bad.push_back("on " + data->topic + ", not " + Topic(Hub(), "deviceinfo"));
    }
    if (data->qos > 1) {
        bad.push_back("published at QoS 2");
    }
    std::string list;
    for (const auto &b : bad) {
        list += (list.empty() ? "" : "; ") + b;
    }
    if (bad.empty()) {
        // The value of the sensor set that follows: the item's latest, so that the set changes nothing.
        json_object *first = json_object_array_get_idx(items, 0);
        json_object *v = At(first, {"v"});
        const std::string name = Str(At(first, {"n"})).value_or("");
        // Replaces the info spec's value when the first item is the same one, or when the info
        // spec named none. A different item is ignored, so name and value stay a pair: with "Temp"
        // remembered, a first item "Hum" changes nothing.
        if ((sensorItem_.empty() || name == sensorItem_) && v != nullptr) {
            sensorItem_ = name;
            sensorValue_ = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
        }
    }
    Report("data", bad.empty() ? Outcome::Pass : Outcome::Fail, data->t - joinedAt_,
           bad.empty() ? sn::Format("data %.1f s after joining, %zu SenData item(s) with names and values",
                                    data->t - joinedAt_, json_object_array_length(items))
                       : list);
}

Checker::SetOutcome Checker::SendSet(const std::string &label, const std::string &payload,
                                     const std::string &session) {
    // Read before sending, so that even an immediate reply has a time at or after it and is found
    // by the wait.
    const double sent = Now();
    Send(Topic(Hub(), "agentcallbackreq"), payload);
    const auto isReply = [&](const Seen &s) {
        // An info spec sent in the meantime has the same kind but is no reply, so it must not
        // settle the command.
        if (s.kind != "agentactionreq" || IsInfoSpec(s.payload)) {
            return false;
        }
        const ReplyRead r = ReadReply(s.payload);
        // Requires the session ID of this command and a readable status. A message lacking either
        // does not end the wait, as the proper reply may still follow.
        return r.session == session && r.status != 0;
    };
    SetOutcome out;
    const auto reply = Await(sent, sent + kReplySeconds, isReply);
    if (reply) {
        const ReplyRead r = ReadReply(reply->payload);
        out.answered = true;
        out.status = r.status;
        out.seconds = reply->t - sent;
        out.text = sn::Format("%s %d in %.2f s", label.c_str(), r.status, out.seconds);
        // A proper reply on another topic counts as no answer, because the driver expects it on
        // the hub's own. The status stays in the outcome, so callers have to test answered as
        // well.
        if (reply->topic != Topic(Hub(), "agentactionreq")) {
            out.answered = false;
            out.text = label + ": reply on " + reply->topic + ", not the hub's own " +
                       Topic(Hub(), "agentactionreq");
        }
        return out;
    }
    out.seconds = kReplySeconds;
    // What came instead, for the line.
    const auto others = Between(
        sent, Now(), [](const Seen &s) { return s.kind == "agentactionreq" && !IsInfoSpec(s.payload); });
    if (others.empty()) {
        out.text = label + ": no reply in 3 s";
    } else {
        // Explains the failure by the first message that came instead: without a session ID, with
        // a different one, or with the right one but no status. The last case is what remains,
        // because a matching reply with a status would have ended the wait.
        const ReplyRead r = ReadReply(others[0].payload);
        out.text =
            label + (!r.hasSession          ? ": reply without the command's sessionID"
                     : r.session != session ? ": reply with another sessionID (" + r.session + ")"
                                            : ": reply without a status the driver reads (StatusCode or "
                                              "result SUCCESS)");
    }
    return out;
}

// Each set template once, with values that change nothing: the sensor item's own value, reset 0,
// AutoReport 1, a rename (undone after the reconnect check).
void Checker::SetCommands() {
    const double began = Now();
    std::vector<SetOutcome> outcomes;
    std::vector<std::string> notes;
    // Needs both the name and a value from the info spec or the data. Otherwise the command is
    // skipped with a note, which does not make the item fail.
    if (!sensorItem_.empty() && !sensorValue_.empty()) {
        const std::string session = NewSession();
        outcomes.push_back(SendSet("value",
                                   sn::Format(sn::protocol::kSetValueTemplate, sensorValue_.c_str(),
                                              "SenData", sensorItem_.c_str(), session.c_str()),
                                   session));
    } else {
        notes.push_back("value: skipped, the info spec names no SenData item with a value");
    }
    {
        const std::string session = NewSession();
        outcomes.push_back(SendSet(
            "reset", sn::Format(sn::protocol::kSetBoolTemplate, "0", "Info", "reset", session.c_str()),
            session));
    }
    {
        const std::string session = NewSession();
        outcomes.push_back(
            SendSet("AutoReport",
                    sn::Format(sn::protocol::kSetBoolTemplate, "1", "Action", "AutoReport", session.c_str()),
                    session));
    }
    {
        // The last four digits of the MAC make the name: 0a1b2c3d4e5f gives "senhub-check-4e5f",
        // 17 characters and so within the limit of 31. If the device already has that name, for
        // instance from an earlier run, "-2" is added, since the same name again would prove
        // nothing.
        renamedTo_ = "senhub-check-" + mac_.substr(8);
        if (renamedTo_ == hostName_) {
            renamedTo_ += "-2";
        }
        const std::string session = NewSession();
        // This template takes the session ID first and the name second, unlike the value templates
        // above. The name is escaped because it goes into JSON text.
        const SetOutcome rename = SendSet(
            "rename",
            sn::Format(sn::protocol::kRenameTemplate, session.c_str(), sn::JsonEscape(renamedTo_).c_str()),
            session);
        // Stricter than the item itself: the rename checks need a status of 200, while
        // set-commands passes on an answer with another status too.
        renameConfirmed_ = rename.answered && rename.status == 200;
        outcomes.push_back(rename);
    }
    bool all = true;
    std::string text;
    for (const auto &out : outcomes) {
        // The item needs an answer to each command sent, whereas setsAnswered_ needs a single one:
        // it tells Unparsable() that the device can be probed with a set command.
        all = all && out.answered;
        setsAnswered_ = setsAnswered_ || out.answered;
        text += (text.empty() ? "" : ", ") + out.text;
    }
    for (const auto &n : notes) {
        text += ", " + n;
    }
    Report("set-commands", all ? Outcome::Pass : Outcome::Fail, Now() - began,
           (all ? "answered with the session ID: " : "") + text);
}

// The reconnect request on the device's connection as it is: it joins again.
void Checker::Reconnect() {
    // The request alone is sent from here. Handle() answers the IoTGW announcement with the
    // capability request on the network thread, so this step just waits for one message after
    // another, each from the time of the one before.
    const double sent = Now();
    Send(Topic(Gateway(), "agentcallbackreq"), sn::protocol::kReconnect);
    const auto gw =
        Await(sent, sent + kAnswerSeconds, [](const Seen &s) { return IsAnnouncement(s, "IoTGW"); });
    std::optional<Seen> hub, spec;
    if (gw) {
        hub = Await(gw->t, gw->t + kAnswerSeconds, [](const Seen &s) { return IsAnnouncement(s, "SenHub"); });
    }
    if (hub) {
        spec = Await(hub->t, hub->t + kAnswerSeconds,
                     [](const Seen &s) { return s.kind == "agentactionreq" && IsInfoSpec(s.payload); });
    }
    // TakeOver() uses this: if the request has no effect on a settled connection, its failing
    // after a reconnect says nothing about the order of subscribing.
    reconnectWorks_ = gw.has_value();
    // The info spec's shape is the info-spec item's: here the rejoin counts up to SenHub.
    if (!gw) {
        Report("reconnect", Outcome::Fail, kAnswerSeconds,
               sn::Format("no IoTGW announcement within %.0f s of the reconnect request (commCmd 125)",
                          kAnswerSeconds));
    } else if (!hub) {
        Report(
            "reconnect", Outcome::Fail, Now() - sent,
            sn::Format("IoTGW %.2f s after the reconnect request, but then no SenHub announcement after the "
                       "capability request",
                       gw->t - sent));
    } else {
        Report("reconnect", Outcome::Pass, hub->t - sent,
               sn::Format("IoTGW %.2f s after the reconnect request, then SenHub%s", gw->t - sent,
                          spec ? " and its info spec" : ""));
    }

    // The rename kept: the rejoin's announcement and info spec carry the new name.
    if (!renameConfirmed_) {
        Report("rename-kept", Outcome::Skip, 0, "the rename was not confirmed (see set-commands)");
    } else if (!gw) {
        Report("rename-kept", Outcome::Skip, 0, "the device did not join again (see reconnect)");
    } else {
        Json doc = Parse(gw->payload);
        // The texts in parentheses are for the report and differ from the new name, so a missing
        // field fails the comparison below.
        const std::string announced = Str(At(doc.get(), {"vexaCommData", "hostname"})).value_or("(none)");
        std::string specName = "(no info spec)";
        if (spec) {
            Json s = Parse(spec->payload);
            json_object *info = At(s.get(), {"vexaCommData", "infoSpec", "SenHub", "Info", "e"});
            for (std::size_t i = 0; info != nullptr && json_object_is_type(info, json_type_array) &&
                                    i < json_object_array_length(info);
                 ++i) {
                json_object *e = json_object_array_get_idx(info, i);
                if (Str(At(e, {"n"})) == "Name") {
                    specName = Str(At(e, {"sv"})).value_or("(none)");
                }
            }
        }
        // Without an info spec the host name alone decides, since the missing info spec is not
        // this item's concern. With one, both places must carry the new name.
        const bool kept = announced == renamedTo_ && (!spec || specName == renamedTo_);
        Report("rename-kept", kept ? Outcome::Pass : Outcome::Fail, gw->t - sent,
               kept ? sn::Format(
                          "renamed \"%s\": announced it as hostname and as the info spec's Name on rejoining",
                          renamedTo_.c_str())
                    : sn::Format("renamed \"%s\", then announced hostname \"%s\" and info spec Name \"%s\"",
                                 renamedTo_.c_str(), announced.c_str(), specName.c_str()));
    }
    if (renameConfirmed_) {
        // Back to the name it had, as far as the device takes it.
        const std::string session = NewSession();
        // The outcome goes to the progress output and changes no result.
        const SetOutcome back = SendSet(
            "rename back",
            sn::Format(sn::protocol::kRenameTemplate, session.c_str(), sn::JsonEscape(hostName_).c_str()),
            session);
        Progress(back.answered && back.status == 200
                     ? "renamed the device back to \"" + hostName_ + "\""
                     : "could not rename the device back to \"" + hostName_ + "\": " + back.text);
    }
}

// Heartbeats: one right after joining, then at most the period (and the tolerance) apart. The wait ends
// with a heartbeat, right after which the connection can be taken over.
void Checker::HeartbeatPeriod() {
    const auto isBeat = [](const Seen &s) { return s.kind == "notify"; };
    // The longest gap allowed: a period of 60 s with a tolerance of 5 s gives 65 s.
    const double limit = o_.heartbeatSeconds + tolerance_;
    const double quiet = Now();
    const auto before = Between(0, quiet, isBeat);
    // The wait counts from the last heartbeat seen, not from now. With the last one at 40 s, a
    // limit of 65 s and the time now 70 s, the next is due by 105 s. With none so far, the count
    // starts now.
    const double previous = before.empty() ? quiet : before.back().t;
    Progress(sn::Format("waiting up to %.0f s for the next heartbeat", previous + limit - quiet));
    const auto next = Await(quiet, previous + limit, isBeat);
    const auto joinBeat =
        joinedAt_ >= 0 ? Await(joinedAt_, joinedAt_ + kJoinHeartbeatSeconds, isBeat) : std::optional<Seen>();
    std::vector<std::string> bad;
    if (!joinBeat) {
        bad.push_back(sn::Format("no heartbeat within %.0f s of joining", kJoinHeartbeatSeconds));
    }
    // Looks at the heartbeats of the whole run so far, not just the next one. The first with a
    // wrong ID or topic is reported and ends the loop.
    for (const auto &s : Between(0, Now(), isBeat)) {
        Json doc = Parse(s.payload);
        if (Str(At(doc.get(), {"hb", "devID"})) != Gateway() || s.topic != Topic(Gateway(), "notify")) {
            bad.push_back("heartbeat " + s.payload + " on " + s.topic + ", expected {\"hb\":{\"devID\":\"" +
                          Gateway() + "\"}} on " + Topic(Gateway(), "notify"));
            break;
        }
    }
    if (!next) {
        bad.push_back(
            sn::Format("no heartbeat in %.0f s since the previous one (expected %d s + %d s at most)", limit,
                       o_.heartbeatSeconds, tolerance_));
    }
    std::string text;
    for (const auto &b : bad) {
        text += (text.empty() ? "" : "; ") + b;
    }
    const double gap = next ? next->t - previous : limit;
    Report(
        "heartbeat-period", bad.empty() ? Outcome::Pass : Outcome::Fail, gap,
        bad.empty()
            ? sn::Format("heartbeat %.1f s after joining; the next %.1f s after the previous (at most %d s "
                         "+ %d s)",
                         joinBeat->t - joinedAt_, gap, o_.heartbeatSeconds, tolerance_)
            : text);
}

// The device's connection taken over (a second client with its client ID), right after a heartbeat:
// the broker publishes its will and drops it; the device connects again and sends a heartbeat, which
// the checker answers at once with the reconnect request, as a driver that lost the hub does.
void Checker::TakeOver() {
    // Settles the three items of this step when the connection cannot be taken over. The
    // subscription item may still have a verdict from the join, which is then reported instead of
    // a skip.
    const auto skipAll = [&](const std::string &why) {
        Report("will", Outcome::Skip, 0, why);
        Report("reconnect-heartbeat", Outcome::Skip, 0, why);
        if (subscribedFirst_.empty()) {
            Report("subscribed-first", Outcome::Skip, 0,
                   "not observed: the device was connected before the checker (start it after the checker) "
                   "and " +
                       why);
        } else {
            Report("subscribed-first", subscribedFirstBroken_ ? Outcome::Fail : Outcome::Pass,
                   subscribedFirstSeconds_, subscribedFirst_);
        }
    };
    if (o_.deviceClientId.empty()) {
        skipAll("no --device-client-id: the checker cannot drop the device's connection");
        return;
    }
    {
        // Armed before the takeover: the device may be back with its first heartbeat at once, and
        // that is the one to be answered.
        std::lock_guard<std::mutex> lock(mutex_);
        answerNextHeartbeat_ = true;
    }
    const double taken = Now();
    std::optional<double> back;
    std::string refused;
    {
        // The block limits this client's life. If the device did not push it out, it disconnects
        // at the end of the block and frees the client ID before the checks begin.
        ShortClient intruder(o_, o_.deviceClientId);
        refused = intruder.Connect(o_);
        if (refused.empty()) {
            // Connected with the device's ID: the broker dropped the device. Its own reconnection drops
            // this client in turn, which tells when the device is back.
            intruder.LoopUntil(Clock::now() + std::chrono::seconds(o_.reconnectSeconds),
                               [] { return false; });
            // The loss of this client is taken as the device's return, since the broker keeps one
            // connection for a client ID. Without a loss, back stays empty and the heartbeat item
            // fails for that reason.
            if (intruder.lost) {
                back = Now();
            }
        }
    }
    // Nothing was taken over, so the pending answer is withdrawn; otherwise an ordinary heartbeat
    // later on would draw a reconnect request in the middle of the next step.
    if (!refused.empty()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answerNextHeartbeat_ = false;
        }
        skipAll("the broker refused a connection with the device's client ID (" + refused + ")");
        return;
    }

    // The will: published as the connection was taken, QoS 0 or 1, not retained.
    const auto will = Await(taken, Now() + 2.0, IsWill);
    if (!will) {
        Report("will", Outcome::Fail, 2.0, "no will message when the broker dropped the device's connection");
    } else {
        std::vector<std::string> bad;
        Json doc = Parse(will->payload);
        if (Str(At(doc.get(), {"vexaCommData", "mac"})) != mac_) {
            bad.push_back("payload " + will->payload + ", expected {\"vexaCommData\":{\"mac\":\"" + mac_ +
                          "\"}}");
        }
        if (will->topic != Topic(Gateway(), "willmessage")) {
            bad.push_back("on " + will->topic + ", not " + Topic(Gateway(), "willmessage"));
        }
        if (will->qos > 1) {
            bad.push_back("QoS 2 (expected 0 or 1)");
        }
        bool retained = false;
        {
            // A fresh subscription shows whether the broker kept it.
            ShortClient look(o_, clientId_ + "-will");
            if (look.Connect(o_).empty()) {
                mosquitto_subscribe(look.mosq.get(), nullptr, will->topic.c_str(), 2);
                // First the confirmation of the subscription, then half a second more, because the
                // stored message may arrive after the confirmation.
                look.LoopUntil(Clock::now() + std::chrono::seconds(2), [&] { return look.subacks > 0; });
                look.LoopUntil(Clock::now() + std::chrono::milliseconds(500), [] { return false; });
                for (const auto &m : look.messages) {
                    // The retained flag has to be set as well, so that a will published live at
                    // this moment is not taken for a stored one.
                    retained = retained || (m.retained && !m.payload.empty());
                }
            }
        }
        if (retained) {
            bad.push_back("retained: the broker keeps it and delivers it at every subscription of the driver "
                          "(the checker cleared it)");
            // An empty retained message makes the broker forget the stored one. IsWill() ignores
            // empty payloads, so this does not look like another will.
            Send(will->topic, "", true);
        }
        std::string text;
        for (const auto &b : bad) {
            text += (text.empty() ? "" : "; ") + b;
        }
        Report("will", bad.empty() ? Outcome::Pass : Outcome::Fail, will->t - taken,
               bad.empty()
                   ? sn::Format("will at QoS %d, not retained, %.2f s after its connection was taken over",
                                will->qos, will->t - taken)
                   : text);
    }

    // A heartbeat at once after the device is back.
    std::optional<Seen> beat;
    if (back) {
        // Searches from the takeover and not from the return: the device's first heartbeat can be
        // recorded slightly before this side notices that its own connection is gone. For the same
        // reason the reported delay is not allowed below zero.
        beat = Await(taken, *back + kReconnectHeartbeatSeconds,
                     [](const Seen &s) { return s.kind == "notify"; });
    }
    if (!back) {
        Report(
            "reconnect-heartbeat", Outcome::Fail, o_.reconnectSeconds,
            sn::Format(
                "the device did not connect again within %d s of losing its connection (--reconnect-seconds)",
                o_.reconnectSeconds));
    } else if (!beat) {
        Report(
            "reconnect-heartbeat", Outcome::Fail, *back - taken + kReconnectHeartbeatSeconds,
            sn::Format("connected again %.1f s after losing its connection, but no heartbeat within %.0f s",
                       *back - taken, kReconnectHeartbeatSeconds));
    } else {
        Report("reconnect-heartbeat", Outcome::Pass, beat->t - taken,
               sn::Format("connected again %.1f s after losing its connection; heartbeat %.2f s after that",
                          *back - taken, std::max(0.0, beat->t - *back)));
    }

    // Subscribed before its first message: the heartbeat's answer reached it if it joins again.
    double answered = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answered = answeredHeartbeatAt_;
        answerNextHeartbeat_ = false;
    }
    std::string line = subscribedFirst_;
    bool broken = subscribedFirstBroken_;
    double seconds = subscribedFirstSeconds_;
    // Judged when a heartbeat was answered and the reconnect request is known to work or was not
    // tried; in other cases the join's verdict stands alone.
    if (answered >= 0 && reconnectWorks_) {
        const auto gw = Await(answered, answered + kAnswerSeconds,
                              [](const Seen &s) { return IsAnnouncement(s, "IoTGW"); });
        const std::string after =
            gw ? sn::Format("its first heartbeat after reconnecting, answered at once with the reconnect "
                            "request, drew "
                            "IoTGW %.2f s later",
                            gw->t - answered)
               : sn::Format("its first heartbeat after reconnecting was answered at once with the reconnect "
                            "request, "
                            "which it did not act on within %.0f s (subscribed after sending?)",
                            kAnswerSeconds);
        // A failure here outweighs a join that looked right. Its text comes first and a passing
        // join text is appended; an earlier failure text is replaced.
        if (!gw) {
            broken = true;
            seconds = kAnswerSeconds;
            line = after + (line.empty() || subscribedFirstBroken_ ? "" : "; " + line);
        } else if (!broken) {
            // A success adds to a passing verdict but does not lift an earlier failure: once the
            // join showed a lost request, the item stays failed.
            seconds = gw->t - answered;
            line = line.empty() ? after : line + "; " + after;
        }
        if (gw) {
            // Let the rejoin finish before the next step.
            Await(gw->t, gw->t + kAnswerSeconds, [](const Seen &s) { return s.kind == "agentactionreq"; });
        }
    }
    if (line.empty()) {
        Report("subscribed-first", Outcome::Skip, 0,
               "not observed: the device was connected before the checker and sent no heartbeat after "
               "reconnecting");
    } else {
        Report("subscribed-first", broken ? Outcome::Fail : Outcome::Pass, seconds, line);
    }
}

// Commands it cannot parse: no reply is needed, but the connection stays.
void Checker::Unparsable() {
    const double sent = Now();
    const std::string session = NewSession();
    // The first command is well formed up to a cut in the middle of the session ID. The second is
    // not JSON at all and holds a control character and a byte that is not valid UTF-8.
    Send(Topic(Hub(), "agentcallbackreq"), "{\"vexaCommData\":{\"commCmd\":525,\"sessionID\":\"" + session);
    Send(Topic(Hub(), "agentcallbackreq"), "not JSON \x01\xff");
    // Still there: a set answered (when it answers sets at all), or a heartbeat within its period; and no
    // will, which the broker publishes for a connection that ended without a goodbye.
    std::string alive;
    double took = 0;
    bool ok = false;
    if (setsAnswered_) {
        // A session ID of its own, so that an answer to the broken command cannot pass for the
        // answer to this one.
        const std::string probe = NewSession();
        const SetOutcome out = SendSet(
            "AutoReport",
            sn::Format(sn::protocol::kSetBoolTemplate, "1", "Action", "AutoReport", probe.c_str()), probe);
        ok = out.answered;
        took = Now() - sent;
        alive = ok ? sn::Format("answered a set %.2f s later", took) : "then " + out.text;
    } else {
        const auto beat = Await(sent, sent + o_.heartbeatSeconds + tolerance_,
                                [](const Seen &s) { return s.kind == "notify"; });
        ok = beat.has_value();
        took = Now() - sent;
        alive = ok ? sn::Format("sent a heartbeat %.1f s later", took)
                   : "then sent no heartbeat within its period";
    }
    // A will decides the item even when the device answered: it may have dropped the connection
    // and come back within the time.
    const auto wills = Between(sent, Now(), IsWill);
    if (!wills.empty()) {
        Report(
            "unparsable", Outcome::Fail, wills[0].t - sent,
            sn::Format("its will came %.2f s after two commands that do not parse: it dropped its connection",
                       wills[0].t - sent));
    } else {
        Report("unparsable", ok ? Outcome::Pass : Outcome::Fail, took,
               (ok ? "stayed connected after two commands that do not parse: "
                   : "after two commands that do not parse: ") +
                   alive);
    }
}

// The order carries data: Join() gives the times and the first sensor value, CheckData() refreshes
// that value for SetCommands(), which renames the device for Reconnect() to look at. Takeover and
// broken commands come last because they disturb the connection. Steps also run when just a later
// item needs them.
std::string Checker::Run() {
    Connect();
    Progress(sn::Format("connected to %s:%d as %s", o_.host.c_str(), o_.port, clientId_.c_str()));
    FindDevice();
    Join();
    CheckForeign();
    const bool takeover = Wants("will") || Wants("reconnect-heartbeat") || Wants("subscribed-first");
    // The set commands need this step too, for an up-to-date sensor value.
    if (Wants("data") || Wants("set-commands")) {
        CheckData();
    }
    if (Wants("set-commands") || Wants("rename-kept") || Wants("unparsable")) {
        SetCommands();
    }
    CheckForeign();
    // Also run for subscribed-first, whose verdict depends on knowing that the reconnect request
    // works at all.
    if (Wants("reconnect") || Wants("rename-kept") || Wants("subscribed-first")) {
        Reconnect();
    }
    CheckForeign();
    // The takeover relies on this step ending with a heartbeat, so it runs first even if the
    // period itself was not asked for.
    if (Wants("heartbeat-period") || takeover) {
        HeartbeatPeriod();
    }
    if (takeover) {
        TakeOver();
    }
    CheckForeign();
    if (Wants("unparsable")) {
        Unparsable();
    }
    CheckForeign();
    return mac_;
}

} // namespace

// The names the command options and the results share. A name used in a step but absent here would
// not be selected, and its result would be dropped without notice. The list is built on the first
// call and lasts for the whole process.
const std::vector<std::string> &Items() {
    static const std::vector<std::string> items = {"announcement",     "info-spec", "data",
                                                   "set-commands",     "reconnect", "rename-kept",
                                                   "heartbeat-period", "will",      "reconnect-heartbeat",
                                                   "subscribed-first", "unparsable"};
    return items;
}

// Returns the MAC of the device checked, and calls report on the calling thread as results come
// in. When a step throws RunError, the results reported so far stand, and the Checker's destructor
// stops the network thread on the way out. The mosquitto library has to be initialised by the
// caller beforehand.
std::string Run(const Options &options, const std::function<void(const Result &)> &report) {
    Checker checker(options, report);
    return checker.Run();
}

} // namespace senhub::check
