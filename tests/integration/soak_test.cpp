// A soak of the whole driver: 200 simulated hubs announce themselves, report
// data, are renamed and vanish at random (a will, a clean disconnect without
// one, or heartbeats that simply stop), while four host threads issue gets and
// sets on random hubs.
//
// The test links the driver's code (sn_static) instead of loading the library,
// because it drives the heartbeat monitor's clock: the monitor thread is
// stopped and the test runs its cycle once a second with a clock that leads
// the monotonic one by kClockLead, so a hub that has been silent for more than
// 180 - kClockLead seconds is lost, as if its 180 s had passed, while hubs
// that beat every kHeartbeatEvery seconds stay well inside their limit.
//
// Every device answers each set command with a status of its own choosing
// (200 or a refusal) and writes it into a ledger before the reply leaves, so
// each set result can be held against what its device answered. Set values
// carry a unique token that names the command in the ledger.
//
// Checks: every set result matches its device's answer (a time-out only for a
// hub that vanished or is silent by design); at each checkpoint the hubs the
// host was told registered, minus those it was told disconnected, the last
// interface report and the driver's answers to gets all equal the live hubs;
// descriptors and threads at the end equal the warm-up's, and so does RSS
// within a margin (normal build only: a sanitizer's allocator holds freed
// memory back on purpose).
//
// CI runs it for SN_SOAK_CI_SECONDS (default 90 s; 60 s under TSan). A long
// run: SN_LONG_RUN=1 [SN_SOAK_SECONDS=3600] tests/support/netns_run.sh
// <build>/tests/soak_test (ctest's time-out of the test is 600 s), with a
// checkpoint every 5 minutes. Figures go to stdout on lines "FIGURE ...".
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "MqttHal_detail.h"
#include "SensorNetwork_API.h"
#include "broker.hpp"
#include "host_recorder.hpp"
#include "senhub_peer.hpp"
#include "test_env.hpp"
#include "test_wait.hpp"

#if defined(__SANITIZE_THREAD__)
#define SOAK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SOAK_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_ASAN 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using sntest::Clock;

#ifdef SOAK_TSAN
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#ifdef SOAK_ASAN
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr int kHubs = 200;
constexpr int kHostThreads = 4;
constexpr auto kHeartbeatEvery = 3s;
// A live hub's heartbeat is at most kHeartbeatEvery old, plus whatever the
// world loop and the driver's session thread lag behind: 15 s of room for
// that before 180 s. A hub that stopped is lost after 18 s of silence.
constexpr std::time_t kClockLead = 162;
constexpr auto kSilenceToLoss = std::chrono::seconds(180 - kClockLead);
// A set to a registered hub that does not answer holds the driver's one
// command slot for 3 to 4 s, and every other set waits behind it: such sets
// are spaced out so that the others keep flowing.
constexpr auto kSlowSetSpacing = 8s;
constexpr auto kReplyWaitAtLeast = 2500ms; // a set that took this long waited for its reply
constexpr int kNoAnswer = 0;               // ledger entry of a device that got a command and kept silent

constexpr const char *kConfig = sntest::kDriverConfig;

std::string MacOf(int slot) {
    char mac[13];
    std::snprintf(mac, sizeof mac, "5e0a0b%06x", static_cast<unsigned>(slot));
    return mac;
}

// The slot of a hub ID ("0017" + MacOf(slot)), or -1.
int SlotOf(const std::string &uid) {
    static const std::string prefix = "00175e0a0b";
    if (uid.size() != 16 || uid.compare(0, prefix.size(), prefix) != 0) {
        return -1;
    }
    const int slot = static_cast<int>(std::strtol(uid.c_str() + prefix.size(), nullptr, 16));
    return slot >= 0 && slot < kHubs ? slot : -1;
}

// ---- what the host was told ----

// Kept small and bounded: per hub counters and the last interface report's
// hub list, updated on the driver's threads inside the callback.
class HostView {
public:
    struct Hub {
        int registered = 0; // 2000
        int described = 0;  // 2001
        int data = 0;       // 2002
        int disconnected = 0;
        bool present = false; // the last of 2000 and 2003 was 2000
    };

    static SN_CODE Callback(const int id, const void *record, const int, void *user, void *, void *, void *) {
        static_cast<HostView *>(user)->Record(id, record);
        return SN_OK;
    }

    Hub Of(int slot) const {
        std::lock_guard lock(mutex_);
        return hubs_[slot];
    }
    std::set<std::string> Present() const {
        std::set<std::string> present;
        std::lock_guard lock(mutex_);
        for (int i = 0; i < kHubs; ++i) {
            if (hubs_[i].present) {
                present.insert("0017" + MacOf(i));
            }
        }
        return present;
    }
    std::set<std::string> LastList() const {
        std::lock_guard lock(mutex_);
        return lastList_;
    }
    std::uint64_t Count(int id) const {
        std::lock_guard lock(mutex_);
        const auto at = counts_.find(id);
        return at == counts_.end() ? 0 : at->second;
    }
    std::uint64_t Foreign() const {
        std::lock_guard lock(mutex_);
        return foreign_;
    }

private:
    void Record(int id, const void *record) {
        std::lock_guard lock(mutex_);
        ++counts_[id];
        if (record == nullptr) {
            return;
        }
        if (id == SN_Inf_UpdateInterface_Data) {
            const auto *rec = static_cast<const SNInterfaceData *>(record);
            lastList_ = HubList(rec->inDataClass);
            return;
        }
        const char *uid = id == SN_SenHub_Register ? static_cast<const SenHubInfo *>(record)->sUID
                                                   : static_cast<const InSenData *>(record)->sUID;
        const int slot = SlotOf(std::string(uid, strnlen(uid, 64)));
        if (slot < 0) {
            ++foreign_;
            return;
        }
        Hub &hub = hubs_[slot];
        switch (id) {
        case SN_SenHub_Register:
            ++hub.registered;
            hub.present = true;
            break;
        case SN_SenHub_SendInfoSpec:
            ++hub.described;
            break;
        case SN_SenHub_AutoReportData:
            ++hub.data;
            break;
        case SN_SenHub_Disconnect:
            ++hub.disconnected;
            hub.present = false;
            break;
        default:
            break;
        }
    }

    // The hubs of a SenHubList item ({"n":"SenHubList", "sv":"<gateway>,<hub>,..."}), gateway left out.
    static std::set<std::string> HubList(const InDataClass &cls) {
        std::set<std::string> hubs;
        for (int i = 0; cls.pInBaseDataArray != nullptr && i < cls.iTypeCount; ++i) {
            const char *data = cls.pInBaseDataArray[i].psData;
            const char *name = data != nullptr ? std::strstr(data, "\"SenHubList\"") : nullptr;
            const char *sv = name != nullptr ? std::strstr(name, "\"sv\":\"") : nullptr;
            if (sv == nullptr) {
                continue;
            }
            const char *at = sv + 6;
            while (*at != '\0' && *at != '"') {
                const char *end = at;
                while (*end != '\0' && *end != '"' && *end != ',') {
                    ++end;
                }
                std::string id(at, end);
                if (id.rfind("0017", 0) == 0) {
                    hubs.insert(std::move(id));
                }
                at = *end == ',' ? end + 1 : end;
            }
        }
        return hubs;
    }

    mutable std::mutex mutex_;
    std::array<Hub, kHubs> hubs_{};
    std::set<std::string> lastList_;
    std::unordered_map<int, std::uint64_t> counts_;
    std::uint64_t foreign_ = 0;
};

// ---- what the devices answered ----

class Ledger {
public:
    void Record(std::uint64_t token, int status) {
        std::lock_guard lock(mutex_);
        answers_[token] = status;
    }
    // The device's answer to the command with this token, forgotten once read.
    std::optional<int> Take(std::uint64_t token) {
        std::lock_guard lock(mutex_);
        const auto at = answers_.find(token);
        if (at == answers_.end()) {
            return std::nullopt;
        }
        const int status = at->second;
        answers_.erase(at);
        return status;
    }
    std::size_t Size() const {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, int> answers_;
};

// The token of a set command: the value of a Temperature set, or the number
// in a new name "r<token>".
std::optional<std::uint64_t> CommandToken(const std::string &payload) {
    for (const char *marker : {"\"v\":", "\"devName\":\"r"}) {
        const auto at = payload.find(marker);
        if (at != std::string::npos) {
            return std::strtoull(payload.c_str() + at + std::strlen(marker), nullptr, 10);
        }
    }
    return std::nullopt;
}

std::string SessionOf(const std::string &payload) {
    static const std::string member = "\"sessionID\":\"";
    const auto at = payload.find(member);
    return at == std::string::npos ? std::string() : payload.substr(at + member.size(), 32);
}

// Most commands are confirmed; one in four is refused, with one of three statuses.
int ChooseStatus(std::uint64_t token, std::uint64_t salt) {
    static constexpr int kAnswers[] = {200, 200, 200, 200, 200, 403, 404, 500};
    const std::uint64_t mixed = (token ^ salt) * 0x9E3779B97F4A7C15ull;
    return kAnswers[(mixed >> 32) % std::size(kAnswers)];
}

// ---- the hubs ----

enum class State : std::uint8_t { Absent, Joining, Live, Mute, Vanishing };
enum class Vanish : std::uint8_t { Will, CleanDisconnect, HeartbeatsStop };

const char *StateName(State s) {
    switch (s) {
    case State::Absent:
        return "absent";
    case State::Joining:
        return "joining";
    case State::Live:
        return "live";
    case State::Mute:
        return "mute";
    case State::Vanishing:
        return "vanishing";
    }
    return "?";
}

// What the host threads may read of a slot: its state and a generation that
// changes with every state change, in one word.
struct Stamp {
    std::uint64_t word;
    State state() const { return static_cast<State>(word & 0xff); }
    bool operator==(const Stamp &) const = default;
};

struct Slot {
    int index = 0;
    std::string mac;
    std::string uid;
    std::atomic<std::uint64_t> stamp{0};
    // The rest belongs to the world loop.
    std::unique_ptr<senhub::DevicePeer> peer;
    bool beating = false;
    bool mute = false; // this incarnation gets every command and never answers
    Clock::time_point nextHeartbeat, nextData, rejoinAt, since;
    int disconnectsBefore = 0; // the host's 2003 count when the state began
    int describedBefore = 0;

    Stamp Load() const { return {stamp.load()}; }
    void Set(State s) { stamp.store(((stamp.load() >> 8) + 1) << 8 | static_cast<std::uint64_t>(s)); }
};

struct Failures {
    void Add(const std::string &what) {
        std::lock_guard lock(mutex);
        ++count;
        if (first.size() < 25) {
            first.push_back(what);
        }
    }
    std::string Text() const {
        std::lock_guard lock(mutex);
        std::string text;
        for (const auto &line : first) {
            text += line + "\n";
        }
        return text;
    }
    mutable std::mutex mutex;
    std::atomic<int> count{0};
    std::vector<std::string> first;
};

struct Figures {
    std::atomic<std::uint64_t> announcements{0}, heartbeats{0}, data{0}, joins{0};
    std::atomic<std::uint64_t> vanishWill{0}, vanishClean{0}, vanishSilent{0}, unexpectedLosses{0};
    std::atomic<std::uint64_t> gets{0}, getsAnswered{0}, getsSkipped{0};
    std::atomic<std::uint64_t> setsConfirmed{0}, setsRefused{0}, setsSilentHub{0}, setsTimedOutVanished{0},
        setsUnregistered{0}, setsVanishedMidway{0}, setsMismatched{0};
    std::atomic<std::uint64_t> renamesChecked{0}, monitorCycles{0};
};

struct Sample {
    long rssKb;
    int fds;
    int threads;
};

struct Settings {
    double seconds;
    bool longRun;
    double vanishEvery; // mean seconds between two vanishes
    std::chrono::milliseconds hostPause;
};

Settings ReadSettings() {
    Settings s{};
    const char *longRun = std::getenv("SN_LONG_RUN");
    s.longRun = longRun != nullptr && std::string(longRun) == "1";
    const char *soak = std::getenv(s.longRun ? "SN_SOAK_SECONDS" : "SN_SOAK_CI_SECONDS");
    s.seconds = soak != nullptr ? std::atof(soak) : (s.longRun ? 3600.0 : (kThreadSanitizer ? 60.0 : 90.0));
    // Under TSan everything runs several times slower: less churn and fewer host calls for the same checks.
    s.vanishEvery = kThreadSanitizer ? 0.8 : 0.4;
    s.hostPause = kThreadSanitizer ? 20ms : 5ms;
    return s;
}

// ---- one host request ----

struct Answer {
    SN_CODE rc;
    std::string text; // "" when the item was skipped
};

Answer Request(bool set, SN_CTL_ID cmd, const std::string &uid, const char *type, const std::string &item) {
    Answer result;
    result.rc = sntest::OneItemRequest(
        [&](InSenData *request, OutSenData *answer) {
            return set ? SN_SetData(cmd, request, answer) : SN_GetData(cmd, request, answer);
        },
        uid, type, item, &result.text);
    return result;
}

// ---- the soak ----

class Soak {
public:
    explicit Soak(const Settings &settings) : settings_(settings), rng_(std::random_device{}()) {
        for (int i = 0; i < kHubs; ++i) {
            slots_[i].index = i;
            slots_[i].mac = MacOf(i);
            slots_[i].uid = "0017" + slots_[i].mac;
        }
    }

    HostView view;
    Ledger ledger;
    Failures failures;
    Figures figures;

    // The driver is connected and subscribed: a device it does not know gets the reconnect request.
    bool DriverListening() {
        senhub::HubOptions o;
        o.mac = "5e0a0cffffff";
        senhub::DevicePeer probe(o);
        return probe.Connect() && probe.WaitForDriver(30s);
    }

    // ---- the world loop: runs on the test's main thread ----

    // Every hub joins; true once the host has every one's info spec.
    bool JoinAll() {
        rejoin_ = false; // the ticks below must not join the hubs this loop is about to join
        for (Slot &slot : slots_) {
            if (!Join(slot)) {
                return false;
            }
            if (slot.index % 10 == 9) {
                Tick(false); // the hubs that joined already keep beating
            }
        }
        const bool joined = TickUntil([&] { return CountIn(State::Joining) == 0; }, 120s);
        rejoin_ = true;
        return joined;
    }

    // Churn (vanishes and rejoins) for a while.
    void Run(std::chrono::duration<double> duration) {
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
        while (Clock::now() < end) {
            Tick(true);
        }
    }

    // A checkpoint: no new vanish; every hub that vanished is lost to the
    // driver; the host's view and the driver's registry equal the live hubs;
    // then every absent hub joins again and the process is measured.
    std::optional<Sample> Checkpoint(const std::string &name) {
        rejoin_ = false;
        const bool settled =
            TickUntil([&] { return CountIn(State::Vanishing) == 0 && CountIn(State::Joining) == 0; },
                      std::chrono::seconds(180 - kClockLead) + 60s);
        EXPECT_TRUE(settled) << name << ": vanished hubs still registered after the heartbeat limit";
        CheckRegistry(name);
        rejoin_ = true;
        for (Slot &slot : slots_) {
            if (slot.peer == nullptr && slot.Load().state() == State::Absent) {
                slot.rejoinAt = Clock::now();
            }
        }
        const bool restored = TickUntil(
            [&] {
                return std::all_of(slots_.begin(), slots_.end(), [](const Slot &s) {
                    return s.Load().state() == State::Live || s.Load().state() == State::Mute;
                });
            },
            120s);
        EXPECT_TRUE(restored) << name << ": not every hub could join again";
        // Let the joins' traffic pass before measuring.
        TickUntil([] { return false; }, 2s);
        const Sample sample{sntest::ResidentKb(), sntest::DescriptorCount(), sntest::ThreadCount()};
        const sntest::HeapKb heap = sntest::HeapFigures();
        std::printf("FIGURE %s: rss_kb=%ld heap_in_use_kb=%ld heap_held_kb=%ld fds=%d threads=%d hubs=%zu\n",
                    name.c_str(), sample.rssKb, heap.inUse, heap.held, sample.fds, sample.threads,
                    view.Present().size());
        std::fflush(stdout);
        return restored ? std::optional<Sample>(sample) : std::nullopt;
    }

    // Lets go of every hub without a will, before the driver stops.
    void DropAll() {
        for (Slot &slot : slots_) {
            slot.peer.reset();
            slot.Set(State::Absent);
        }
    }

    // ---- the host threads ----

    void HostThread(int which, std::stop_token stop) {
        std::minstd_rand rng(static_cast<unsigned>(which * 7919 + 17));
        while (!stop.stop_requested()) {
            const int pick = static_cast<int>(rng() % 100);
            if (pick < 55) {
                GetName(slots_[rng() % kHubs]);
            } else if (pick < 60) {
                GetHealth(slots_[rng() % kHubs]);
            } else {
                // Each thread sets only its own quarter of the hubs: a rename
                // it confirmed is then what a get reads right after.
                Slot &slot = slots_[(rng() % (kHubs / kHostThreads)) * kHostThreads + which];
                SetOne(slot, rng() % 2 == 0);
            }
            std::this_thread::sleep_for(settings_.hostPause);
        }
    }

    // ---- the monitor's clock ----

    void MonitorThread(std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            mqtthal::CheckNodeListCycle(mqtthal::SteadySeconds() + kClockLead);
            ++figures.monitorCycles;
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, 1s, [] { return false; });
        }
    }

private:
    int CountIn(State s) const {
        return static_cast<int>(std::count_if(slots_.begin(), slots_.end(),
                                              [s](const Slot &slot) { return slot.Load().state() == s; }));
    }

    bool TickUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > deadline) {
                return false;
            }
            Tick(false);
        }
        return true;
    }

    bool Join(Slot &slot) {
        const HostView::Hub before = view.Of(slot.index);
        slot.disconnectsBefore = before.disconnected;
        slot.describedBefore = before.described;
        slot.Set(State::Joining);
        slot.since = Clock::now();
        senhub::HubOptions o;
        o.mac = slot.mac;
        o.hostName = "hub-" + std::to_string(slot.index);
        o.reply = false; // the handler below answers, with a status of its choosing
        o.keepHistory = false;
        slot.peer = std::make_unique<senhub::DevicePeer>(o);
        // One hub in 25 is silent by design.
        slot.mute = rng_() % 25 == 0;
        const bool mute = slot.mute;
        const std::uint64_t salt = rng_();
        senhub::DevicePeer *peer = slot.peer.get();
        peer->onCommand = [this, peer, mute, salt](const std::string &payload, const std::string &) {
            const auto token = CommandToken(payload);
            if (!token) {
                return;
            }
            const int status = mute ? kNoAnswer : ChooseStatus(*token, salt);
            ledger.Record(*token, status);
            if (mute) {
                return;
            }
            peer->Publish("/vormex/admin/" + peer->HubKey() + "/agentactionreq",
                          R"({"vexaCommData":{"agentID":")" + peer->HubKey() + R"(","sessionID":")" +
                              SessionOf(payload) + R"(","sensorInfoList":{"e":[{"n":"x","StatusCode":)" +
                              std::to_string(status) + R"(}]},"commCmd":526}})");
        };
        if (!peer->Connect(15s) || !peer->JoinAndDescribe(15s)) {
            failures.Add("hub " + slot.uid + " could not join");
            slot.peer.reset();
            slot.Set(State::Absent);
            slot.rejoinAt = Clock::now() + 2s;
            return false;
        }
        // A heartbeat at once: the 180 s clock starts with the first one.
        peer->SendHeartbeat();
        figures.announcements += 3;
        ++figures.heartbeats;
        ++figures.joins;
        slot.beating = true;
        slot.nextHeartbeat = Clock::now() + kHeartbeatEvery;
        slot.nextData = Clock::now() + std::chrono::milliseconds(500 + rng_() % 3000);
        return true;
    }

    void VanishOne() {
        std::vector<Slot *> candidates;
        for (Slot &slot : slots_) {
            const State s = slot.Load().state();
            if (s == State::Live || s == State::Mute) {
                candidates.push_back(&slot);
            }
        }
        if (candidates.empty()) {
            return;
        }
        Slot &slot = *candidates[rng_() % candidates.size()];
        slot.disconnectsBefore = view.Of(slot.index).disconnected;
        slot.Set(State::Vanishing);
        slot.since = Clock::now();
        switch (static_cast<Vanish>(rng_() % 3)) {
        case Vanish::Will:
            slot.peer->Crash(); // the broker publishes the will
            ++figures.vanishWill;
            break;
        case Vanish::CleanDisconnect:
            slot.peer.reset(); // DISCONNECT: the broker drops the will
            ++figures.vanishClean;
            break;
        case Vanish::HeartbeatsStop:
            slot.beating = false; // connected, but silent
            ++figures.vanishSilent;
            break;
        }
    }

    void Tick(bool churn) {
        const auto now = Clock::now();
        if (churn && now >= nextVanish_) {
            VanishOne();
            std::exponential_distribution<double> gap(1.0 / settings_.vanishEvery);
            nextVanish_ =
                now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(rng_)));
        }
        int joinsThisTick = 0;
        for (Slot &slot : slots_) {
            const State state = slot.Load().state();
            const HostView::Hub hub = view.Of(slot.index);
            switch (state) {
            case State::Joining:
                if (hub.disconnected > slot.disconnectsBefore) {
                    Unexpected(slot, "reported disconnected while joining");
                } else if (hub.described > slot.describedBefore) {
                    slot.Set(slot.mute ? State::Mute : State::Live);
                } else if (now - slot.since > 60s) {
                    failures.Add("hub " + slot.uid + " joined but the host never got its info spec");
                    slot.since = now;
                }
                break;
            case State::Live:
            case State::Mute:
                if (hub.disconnected > slot.disconnectsBefore) {
                    Unexpected(slot, "reported disconnected while alive");
                }
                break;
            case State::Vanishing:
                if (hub.disconnected > slot.disconnectsBefore) {
                    slot.peer.reset();
                    slot.beating = false;
                    slot.Set(State::Absent);
                    slot.rejoinAt = now + std::chrono::milliseconds(1000 + rng_() % 3000);
                } else if (now - slot.since > kSilenceToLoss + 40s) {
                    failures.Add("hub " + slot.uid + " vanished and was never reported lost");
                    slot.since = now;
                }
                break;
            case State::Absent:
                if (rejoin_ && now >= slot.rejoinAt && joinsThisTick < 4) {
                    ++joinsThisTick;
                    Join(slot);
                }
                break;
            }
            if (slot.beating && slot.peer != nullptr) {
                if (now >= slot.nextHeartbeat) {
                    slot.peer->SendHeartbeat();
                    ++figures.heartbeats;
                    slot.nextHeartbeat = now + kHeartbeatEvery;
                }
                if (now >= slot.nextData && slot.Load().state() != State::Joining) {
                    slot.peer->SendData(15.0 + static_cast<double>(rng_() % 200) / 10.0,
                                        static_cast<int>(rng_() % 100));
                    ++figures.data;
                    slot.nextData = now + std::chrono::milliseconds(3000 + rng_() % 6000);
                }
            }
        }
        std::this_thread::sleep_for(50ms);
    }

    // The driver lost a hub that was alive: a fault (or a world loop that
    // fell far behind with its heartbeats). The hub joins again.
    void Unexpected(Slot &slot, const char *what) {
        ++figures.unexpectedLosses;
        failures.Add("hub " + slot.uid + " " + what);
        slot.peer.reset();
        slot.beating = false;
        slot.Set(State::Absent);
        slot.rejoinAt = Clock::now() + 1s;
    }

    void CheckRegistry(const std::string &name) {
        std::set<std::string> live;
        for (const Slot &slot : slots_) {
            const State s = slot.Load().state();
            if (s == State::Live || s == State::Mute) {
                live.insert(slot.uid);
            }
        }
        EXPECT_EQ(view.Present(), live) << name << ": registered minus disconnected, as the host was told";
        // An interface report follows a change with the next device message; heartbeats bring one.
        const bool listed = TickUntil([&] { return view.LastList() == live; }, 30s);
        EXPECT_TRUE(listed) << name << ": the last interface report lists " << view.LastList().size()
                            << " hubs, " << live.size() << " are alive";
        int wrong = 0;
        for (const Slot &slot : slots_) {
            const Answer a = Request(false, SN_SenHub_Get, slot.uid, "Info", R"({"n":"Name"})");
            const bool answered = !a.text.empty();
            if (a.rc != SN_OK || answered != (live.count(slot.uid) == 1)) {
                ++wrong;
                ADD_FAILURE() << name << ": get of " << slot.uid << " (" << StateName(slot.Load().state())
                              << ") gave " << a.rc << " \"" << a.text << "\"";
            }
        }
        std::printf("FIGURE %s: live_hubs=%zu registry=%zu interface_list=%zu gets_disagreeing=%d\n",
                    name.c_str(), live.size(), view.Present().size(), view.LastList().size(), wrong);
    }

    void GetName(Slot &slot) {
        const Stamp before = slot.Load();
        const Answer a = Request(false, SN_SenHub_Get, slot.uid, "Info", R"({"n":"Name"})");
        const Stamp after = slot.Load();
        ++figures.gets;
        ++(a.text.empty() ? figures.getsSkipped : figures.getsAnswered);
        if (a.rc != SN_OK) {
            failures.Add("get of " + slot.uid + " returned " + std::to_string(a.rc));
            return;
        }
        if (before != after) {
            return; // the hub changed meanwhile: either answer is right
        }
        const State s = before.state();
        if ((s == State::Live || s == State::Mute) && a.text.rfind(R"({"n":"Name", "sv":")", 0) != 0) {
            failures.Add("get of live hub " + slot.uid + " answered \"" + a.text + "\"");
        } else if (s == State::Absent && !a.text.empty()) {
            failures.Add("get of lost hub " + slot.uid + " answered \"" + a.text + "\"");
        }
    }

    void GetHealth(Slot &slot) {
        const Answer a = Request(false, SN_SenHub_Get, slot.uid, "Net", R"({"n":"Health"})");
        ++figures.gets;
        ++(a.text.empty() ? figures.getsSkipped : figures.getsAnswered);
        const State s = slot.Load().state();
        if (a.rc != SN_OK || (!a.text.empty() && a.text != R"({"n":"Health", "v":100})")) {
            failures.Add("health of " + slot.uid + " (" + StateName(s) + "): " + a.text);
        }
    }

    void SetOne(Slot &slot, bool rename) {
        const Stamp before = slot.Load();
        const State s = before.state();
        // A hub that may not answer holds the command slot 3 to 4 s: rarely, and one at a time.
        const bool slow = s == State::Mute || s == State::Vanishing || s == State::Joining;
        if (slow) {
            const auto now = Clock::now().time_since_epoch().count();
            auto allowed = nextSlowSet_.load();
            if (now < allowed ||
                !nextSlowSet_.compare_exchange_strong(
                    allowed, now + std::chrono::duration_cast<Clock::duration>(kSlowSetSpacing).count())) {
                return;
            }
        }
        const std::uint64_t token = nextToken_.fetch_add(1);
        const std::string value = rename ? "r" + std::to_string(token) : std::to_string(token);
        const std::string item =
            rename ? R"({"n":"Name","sv":")" + value + R"("})" : R"({"n":"Temperature","v":)" + value + "}";
        const auto start = Clock::now();
        const Answer a = Request(true, SN_SenHub_Set, slot.uid, rename ? "Info" : "SenData", item);
        const auto took = Clock::now() - start;
        const Stamp after = slot.Load();
        const std::optional<int> device = ledger.Take(token);
        const bool steady = before == after;
        const std::string what = std::string(rename ? "rename" : "set") + " " + std::to_string(token) +
                                 " of " + slot.uid + " (" + StateName(s) + (steady ? "" : ", changed") +
                                 "): ";
        auto mismatch = [&](const std::string &why) {
            ++figures.setsMismatched;
            failures.Add(what + why + ", host got " + std::to_string(a.rc) + " \"" + a.text + "\"");
        };

        if (a.rc == SN_OK) {
            // Only a device's 200 confirms a set, whatever happened around it.
            if (!device || *device != 200) {
                mismatch(device ? "device answered " + std::to_string(*device) : "device never got it");
                return;
            }
            const std::string expected = rename ? R"({"n":"Name","sv":")" + value + R"("})"
                                                : R"({"n":"Temperature","bv":)" + value + "}";
            if (a.text != expected) {
                mismatch("confirmed with the wrong reply");
                return;
            }
            ++figures.setsConfirmed;
            if (rename) {
                const Answer name = Request(false, SN_SenHub_Get, slot.uid, "Info", R"({"n":"Name"})");
                if (slot.Load() == before && name.text != R"({"n":"Name", "sv":")" + value + R"("})") {
                    mismatch("confirmed, but a get then read \"" + name.text + "\"");
                } else {
                    ++figures.renamesChecked;
                }
            }
            return;
        }
        if (a.rc != SN_ER_FAILED) {
            mismatch("unexpected result");
            return;
        }
        if (device && *device == 200) {
            // Confirmed by a device that vanished right after: its reply may have died with its connection.
            if (steady) {
                mismatch("device confirmed");
            } else {
                ++figures.setsVanishedMidway;
            }
            return;
        }
        if (device && *device != kNoAnswer) {
            ++figures.setsRefused;
            return;
        }
        if (device) {
            // Only a hub silent by design records a command it leaves unanswered.
            ++figures.setsSilentHub;
            return;
        }
        // The device never got the command.
        if (steady && (s == State::Live || s == State::Mute)) {
            mismatch("the command never reached a live hub");
        } else if (!steady) {
            ++figures.setsVanishedMidway;
        } else if (took >= kReplyWaitAtLeast) {
            ++figures.setsTimedOutVanished;
        } else {
            ++figures.setsUnregistered;
        }
    }

    const Settings settings_;
    std::mt19937_64 rng_; // the world loop's
    std::array<Slot, kHubs> slots_;
    bool rejoin_ = true;
    Clock::time_point nextVanish_ = Clock::now();
    std::atomic<Clock::rep> nextSlowSet_{0};
    std::atomic<std::uint64_t> nextToken_{100000};
};

TEST(SoakTest, TwoHundredHubsComeAndGoWhileTheHostGetsAndSets) {
    const Settings settings = ReadSettings();
    std::printf("FIGURE soak: seconds=%.0f long_run=%d sanitizer=%s\n", settings.seconds,
                settings.longRun ? 1 : 0,
                kThreadSanitizer ? "thread" : (kAddressSanitizer ? "address" : "none"));
    // Thousands of messages: the driver prints only what matters.
    setenv("VOZUZOZORA_LOG", "quiet", 1);
    sntest::WriteSubscriberConfig(kConfig);
    sntest::Broker broker;
    broker.Start();

    auto soak = std::make_unique<Soak>(settings);
    // The driver stops before the soak's host view, its user data, goes away, also when an assertion ends
    // the test early.
    struct DriverStop {
        ~DriverStop() { SN_Uninitialize(nullptr); }
    } driverStop;
    ASSERT_EQ(SN_Initialize(&soak->view), SN_OK);
    SN_SetUpdateDataCbf(&HostView::Callback);
    // The test drives the monitor's clock from here on.
    mqtthal::StopMonitor();
    ASSERT_TRUE(soak->DriverListening());
    std::jthread monitor([&](std::stop_token stop) { soak->MonitorThread(stop); });

    const auto start = Clock::now();
    ASSERT_TRUE(soak->JoinAll()) << soak->failures.Text();
    std::printf("FIGURE soak: %d hubs joined in %.1f s\n", kHubs, sntest::SecondsSince(start));
    std::vector<std::jthread> hosts;
    for (int i = 0; i < kHostThreads; ++i) {
        hosts.emplace_back([&, i](std::stop_token stop) { soak->HostThread(i, stop); });
    }

    // Warm-up before the reference checkpoint: a quarter of the run, 20 s to
    // 5 minutes (the allocator's arenas of 200 device threads take a while to
    // reach their size).
    const double warmUp = std::clamp(settings.seconds / 4, 20.0, 300.0);
    soak->Run(std::chrono::duration<double>(warmUp));
    const auto reference = soak->Checkpoint("warm-up");
    ASSERT_TRUE(reference.has_value());
    std::vector<Sample> later;
    const double interval = settings.longRun ? 300.0 : settings.seconds;
    for (double done = warmUp; done < settings.seconds;) {
        const double step = std::min(interval, settings.seconds - done);
        soak->Run(std::chrono::duration<double>(step));
        done += step;
        const auto sample =
            soak->Checkpoint(done >= settings.seconds ? "end" : "t=" + std::to_string(int(done)) + "s");
        ASSERT_TRUE(sample.has_value());
        later.push_back(*sample);
    }
    hosts.clear(); // stop and join
    monitor = {};

    const Figures &f = soak->figures;
    std::printf("FIGURE messages: announcements=%llu heartbeats=%llu data=%llu joins=%llu\n",
                static_cast<unsigned long long>(f.announcements),
                static_cast<unsigned long long>(f.heartbeats), static_cast<unsigned long long>(f.data),
                static_cast<unsigned long long>(f.joins));
    std::printf("FIGURE events: 1000=%llu 2000=%llu 2001=%llu 2002=%llu 2003=%llu foreign=%llu\n",
                static_cast<unsigned long long>(soak->view.Count(1000)),
                static_cast<unsigned long long>(soak->view.Count(2000)),
                static_cast<unsigned long long>(soak->view.Count(2001)),
                static_cast<unsigned long long>(soak->view.Count(2002)),
                static_cast<unsigned long long>(soak->view.Count(2003)),
                static_cast<unsigned long long>(soak->view.Foreign()));
    std::printf(
        "FIGURE vanishes: will=%llu clean_disconnect=%llu heartbeats_stopped=%llu unexpected_losses=%llu "
        "monitor_cycles=%llu\n",
        static_cast<unsigned long long>(f.vanishWill), static_cast<unsigned long long>(f.vanishClean),
        static_cast<unsigned long long>(f.vanishSilent), static_cast<unsigned long long>(f.unexpectedLosses),
        static_cast<unsigned long long>(f.monitorCycles));
    std::printf("FIGURE gets: total=%llu answered=%llu skipped=%llu\n",
                static_cast<unsigned long long>(f.gets), static_cast<unsigned long long>(f.getsAnswered),
                static_cast<unsigned long long>(f.getsSkipped));
    std::printf("FIGURE sets: confirmed=%llu refused=%llu silent_hub_timeout=%llu vanished_hub_timeout=%llu "
                "not_registered=%llu vanished_midway=%llu mismatched=%llu renames_read_back=%llu "
                "ledger_left=%zu\n",
                static_cast<unsigned long long>(f.setsConfirmed),
                static_cast<unsigned long long>(f.setsRefused),
                static_cast<unsigned long long>(f.setsSilentHub),
                static_cast<unsigned long long>(f.setsTimedOutVanished),
                static_cast<unsigned long long>(f.setsUnregistered),
                static_cast<unsigned long long>(f.setsVanishedMidway),
                static_cast<unsigned long long>(f.setsMismatched),
                static_cast<unsigned long long>(f.renamesChecked), soak->ledger.Size());
    std::fflush(stdout);

    EXPECT_EQ(soak->failures.count.load(), 0) << soak->failures.Text();
    EXPECT_GT(f.setsConfirmed.load(), 0u);
    EXPECT_GT(f.setsRefused.load(), 0u);
    EXPECT_GT(f.vanishWill.load() + f.vanishClean.load() + f.vanishSilent.load(), 0u);
    for (const Sample &s : later) {
        // Every checkpoint has all 200 hubs connected: the same descriptors and threads.
        EXPECT_EQ(s.fds, reference->fds);
        EXPECT_EQ(s.threads, reference->threads);
        if (!kAddressSanitizer && !kThreadSanitizer) {
            EXPECT_LE(s.rssKb, reference->rssKb + reference->rssKb / 10 + 8 * 1024)
                << "RSS grew from " << reference->rssKb << " kB";
        }
    }

    soak->DropAll();
    EXPECT_EQ(SN_Uninitialize(nullptr), SN_OK);
}

// A hub the monitor finds lost leaves the registry, and the next device
// message brings the host an interface report without it, as after a will:
// the host's hub list must not keep a hub it was told is gone.
TEST(MonitorClockTest, HubLostToTheMonitorLeavesTheNextInterfaceReport) {
    setenv("VOZUZOZORA_LOG", "quiet", 1);
    sntest::WriteSubscriberConfig(kConfig);
    sntest::Broker broker;
    broker.Start();
    HostView view;
    struct DriverStop {
        ~DriverStop() { SN_Uninitialize(nullptr); }
    } driverStop;
    ASSERT_EQ(SN_Initialize(&view), SN_OK);
    SN_SetUpdateDataCbf(&HostView::Callback);
    mqtthal::StopMonitor();

    std::vector<std::unique_ptr<senhub::DevicePeer>> peers;
    for (int slot : {0, 1}) {
        senhub::HubOptions o;
        o.mac = MacOf(slot);
        peers.push_back(std::make_unique<senhub::DevicePeer>(o));
        ASSERT_TRUE(peers.back()->Connect());
        ASSERT_TRUE(slot == 1 || peers.back()->WaitForDriver(30s));
        ASSERT_TRUE(peers.back()->JoinAndDescribe(10s));
        peers.back()->SendHeartbeat();
        ASSERT_TRUE(sntest::Eventually([&] { return view.Of(slot).described == 1; }, 10s));
        if (slot == 0) {
            std::this_thread::sleep_for(2100ms); // hub 0's heartbeat is two whole seconds older
        }
    }
    const std::string lost = peers[0]->HubKey();
    const std::string alive = peers[1]->HubKey();
    ASSERT_TRUE(sntest::Eventually(
        [&] {
            return view.LastList() == std::set<std::string>{lost, alive};
        },
        10s));

    // 179 s after hub 1's heartbeat, at least 181 s after hub 0's.
    mqtthal::CheckNodeListCycle(mqtthal::SteadySeconds() + 179);
    EXPECT_EQ(view.Of(0).disconnected, 1);
    EXPECT_EQ(view.Of(1).disconnected, 0);
    EXPECT_EQ(view.Present(), std::set<std::string>{alive});

    const std::uint64_t reports = view.Count(SN_Inf_UpdateInterface_Data);
    peers[1]->SendHeartbeat();
    EXPECT_TRUE(sntest::Eventually([&] { return view.Count(SN_Inf_UpdateInterface_Data) > reports; }, 10s))
        << "no interface report after the hub was lost";
    EXPECT_EQ(view.LastList(), std::set<std::string>{alive});
}

} // namespace
