// senhub-sim: simulated sensor hubs for trying the driver, and its integrators'
// firmware, without a gateway. Each hub has its own MQTT connection, announces
// itself, describes itself, reports data and heartbeats and answers set commands.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "senhub_peer.hpp"
#include "tool_args.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// TLS and credentials of every hub.
struct Options : senhub::ClientSecurity {
    // One thread and one MQTT connection are used per hub. The initial values from here down are
    // repeated in the text of Usage and have to be changed in both places.
    int hubs = 1;
    // Kept as text and parsed again in main; hub i gets this number plus i.
    std::string macBase = "0a1b2c3d4e01";
    std::string host = "127.0.0.1";
    int port = 1883;
    // Stays empty unless --client-id is given, which ParseArgs accepts only for a single hub.
    std::string clientId;
    int intervalMs = 5000;
    int hbIntervalS = 60;
    int status = 200;
    bool reply = true;
    int replyDelayMs = 0;
    // 0 selects the normal run with periodic reports; a positive count makes main take the flood
    // branch instead, where the report and heartbeat periods are not used.
    long flood = 0;
    // 0 means no time limit: the normal run then lasts until a signal arrives.
    int seconds = 0;
    std::string namePrefix = "hub";
    std::string product = "SimHub";
    bool quietData = false;
};

void Usage(FILE *out) {
    std::fprintf(out,
                 "usage: senhub-sim [options]\n"
                 "  --hubs N            number of hubs (default 1)\n"
                 "  --mac-base HEX12    MAC of the first hub; hub i gets base + i (default 0a1b2c3d4e01)\n"
                 "  --host H --port P   broker (default 127.0.0.1:1883); -p P is --port\n"
                 "  --cafile FILE       TLS: verify the broker with this CA certificate\n"
                 "  --capath DIR        TLS: verify the broker with the CA certificates in DIR\n"
                 "  --cert FILE --key FILE  TLS client certificate and its key (with --cafile/--capath)\n"
                 "  -u USER -P PASSWORD credentials; every hub uses the same (run one simulator per\n"
                 "                      hub for per-device credentials)\n"
                 "  --client-id ID      MQTT client ID of the hub (only with --hubs 1; default\n"
                 "                      senhub-<mac>-<pid>-<n>)\n"
                 "  --interval MS       data report period (default 5000)\n"
                 "  --hb-interval S     heartbeat period (default 60)\n"
                 "  --status N          StatusCode of set-command replies (default 200)\n"
                 "  --no-reply          never answer set commands\n"
                 "  --reply-delay MS    answer set commands after a delay\n"
                 "  --name-prefix P     host names are P-<last 4 MAC digits> (default hub)\n"
                 "  --product NAME      product name (default SimHub)\n"
                 "  --quiet-data        do not print a line per data report\n"
                 "  --flood COUNT       after joining, publish COUNT data messages per hub at full speed,\n"
                 "                      print the rate and exit\n"
                 "  --seconds N         leave cleanly after N seconds\n"
                 "SIGTERM drops every connection without a goodbye, so the broker sends each hub's will;\n"
                 "SIGINT leaves cleanly.\n");
}

// Held for a whole line by Say, since every hub has its own thread and its callbacks print too.
std::mutex g_printMutex;

// The attribute lets GCC and Clang check the arguments against the format string at compile time,
// as they do for printf; it has to sit on a declaration, hence the separate one.
void Say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *fmt, ...) {
    std::lock_guard<std::mutex> lock(g_printMutex);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    // Shows each line at once even when stdout is a pipe or a file, so that a script can wait for
    // a certain line.
    std::fflush(stdout);
}

// Leaves value untouched when it returns false. The checks come before strtoull because that
// function would also take a sign, leading blanks or a "0x" prefix, and would stop quietly at the
// first foreign character.
bool ParseMac(const std::string &text, unsigned long long &value) {
    if (text.size() != 12 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    value = std::strtoull(text.c_str(), nullptr, 16);
    return true;
}

// Always gives 12 lower-case digits with leading zeros, whatever case --mac-base was typed in. The
// mask keeps 48 bits, so counting past the last address wraps around: ffffffffffff plus 1 becomes
// 000000000000.
std::string MacText(unsigned long long value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%012llx", value & 0xffffffffffffULL);
    return buf;
}

// How the run ends: 0 still running, 1 clean leave, 2 dropped connections (wills).
std::atomic<int> g_stop{0};
// Guards the change of g_stop against the wait in SleepUntil. The flag is atomic as well because
// the loops in Join, RunHub and FloodHub read it without this lock.
std::mutex g_stopMutex;
std::condition_variable g_stopCv;

void RequestStop(int mode) {
    {
        // The lock is needed although g_stop is atomic. A sleeper tests the flag under this mutex
        // before it starts to wait; a store between that test and the wait would have its
        // notification lost, and the sleeper would go on until its deadline.
        std::lock_guard<std::mutex> lock(g_stopMutex);
        // The first request wins. After SIGTERM has set 2, a later RequestStop(1), such as the one
        // at the end of a flood, does not turn the drop into a clean leave.
        if (g_stop.load() == 0) {
            g_stop = mode;
        }
    }
    g_stopCv.notify_all();
}

// Sleeps until the deadline or a stop request; true when stopping.
bool SleepUntil(Clock::time_point deadline) {
    // Returns the state of the flag, not the reason for waking: a stop that is already set gives
    // true at once, and a deadline in the past gives false at once unless a stop is set. Spurious
    // wake-ups go back to waiting.
    std::unique_lock<std::mutex> lock(g_stopMutex);
    return g_stopCv.wait_until(lock, deadline, [] { return g_stop.load() != 0; });
}

// A plain text search for log lines, not a JSON parser. It takes the first match at any depth and
// expects no blank around the colon. In {"bv":1,"v":21.5} the key "v" gives 21.5, because the
// opening quote in the pattern keeps it from matching inside "bv". A quoted value ends at the next
// quote, another one at a comma or closing bracket; a missing key gives an empty string.
std::string Field(const std::string &json, const char *key) {
    const std::string pattern = std::string("\"") + key + "\":";
    const auto at = json.find(pattern);
    if (at == std::string::npos) {
        return {};
    }
    auto start = at + pattern.size();
    if (start < json.size() && json[start] == '"') {
        const auto end = json.find('"', start + 1);
        return json.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    }
    const auto end = json.find_first_of(",}]", start);
    return json.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Wraps one DevicePeer, which does the protocol work, and adds what the simulator needs: log lines
// for commands and reconnects, the repeated announcement, and made-up readings. The peer is built
// in the constructor but connects only when RunHub or FloodHub asks it to, so the callbacks are in
// place by then.
class Hub {
public:
    Hub(const Options &o, int index, const std::string &mac) : index_(index) {
        senhub::HubOptions h;
        h.mac = mac;
        // The last four of the twelve digits: 0a1b2c3d4e01 with the default prefix gives
        // "hub-4e01".
        h.hostName = o.namePrefix + "-" + mac.substr(8);
        h.product = o.product;
        h.brokerHost = o.host;
        h.brokerPort = o.port;
        // Copies only the TLS and credential part that both option types inherit, so a field added
        // to ClientSecurity reaches the hubs without a change here.
        static_cast<senhub::ClientSecurity &>(h) = o;
        h.clientId = o.clientId;
        h.keepName = true;     // a confirmed rename is the hub's name from then on
        h.keepHistory = false; // a simulator may run for days
        h.replyStatus = o.status;
        h.reply = o.reply;
        h.replyDelayMs = o.replyDelayMs;
        peer_ = std::make_unique<senhub::DevicePeer>(h);
        // The callbacks below capture copies of this key and of the delay, not the Hub, so they do
        // not depend on its members.
        const std::string key = peer_->HubKey();
        // The peer sends the heartbeat itself: a driver that lost the hub meanwhile answers it with the
        // reconnect request, which RunHub picks up within a second.
        peer_->onReconnect = [key] { Say("hub %s: reconnected; heartbeat sent", key.c_str()); };
        const int delay = o.replyDelayMs;
        peer_->onCommand = [key, delay](const std::string &payload, const std::string &reply) {
            const std::string cmd = Field(payload, "commCmd");
            // Command 113 is shown as a rename with its new name; the others are shown as a set of
            // "n". The value comes from "bv" if the payload has that key and from "v" otherwise.
            std::string what = cmd == "113"
                                   ? "rename to \"" + Field(payload, "devName") + "\""
                                   : "set " + Field(payload, "n") + " = " +
                                         (payload.find("\"bv\":") != std::string::npos ? Field(payload, "bv")
                                                                                       : Field(payload, "v"));
            std::string answer = reply.empty()
                                     ? "not answered"
                                     : "answered StatusCode " + Field(reply, "StatusCode") +
                                           (delay > 0 ? " after " + std::to_string(delay) + " ms" : "");
            Say("hub %s: command %s (%s), session %s: %s", key.c_str(), cmd.c_str(), what.c_str(),
                Field(payload, "sessionID").c_str(), answer.c_str());
        };
    }

    senhub::DevicePeer &Peer() { return *peer_; }

    // Announces until the driver asks for the capability; false when stopped first.
    bool Join() {
        const std::string key = peer_->HubKey();
        // Limits the notice to one per call, while the announcement itself is repeated for as long
        // as no request comes.
        bool told = false;
        while (g_stop.load() == 0) {
            // Waits at most a second at a time, so that the loop condition sees a stop request
            // soon even if no driver ever answers.
            if (peer_->JoinAndDescribe(1s)) {
                Say("hub %s: capability requested; announced SenHub \"%s\" and sent its info spec",
                    key.c_str(), peer_->Options().product.c_str());
                return true;
            }
            if (!told) {
                Say("hub %s: no capability request yet, announcing again every second", key.c_str());
                told = true;
            }
        }
        return false;
    }

    // The driver asks a hub it has lost (or never knew) to reconnect: announce again.
    bool ReconnectRequested() {
        // The peer only counts requests, so a new one shows as a higher number than at the last
        // call. Several requests between two calls lead to a single rejoin. Each call consumes
        // what it reports: asking twice in a row gives false the second time unless another
        // request came in.
        const std::size_t requests = peer_->RejoinRequests();
        const bool asked = requests > rejoinsSeen_;
        rejoinsSeen_ = requests;
        return asked;
    }

    // Makes readings that change from report to report and differ between hubs, yet repeat from
    // run to run. The first report of hub 0 has 20 + 3 * sin(0.25) = 20.74, rounded to 20.7, and a
    // humidity of 40 + 7 % 20 = 47; hub 1 starts with 21.7 and 50. Humidity stays within 40 to 59.
    void SendData(bool print) {
        ++reports_;
        const double t = std::round((20.0 + index_ + 3.0 * std::sin(reports_ / 4.0)) * 10.0) / 10.0;
        const int h = 40 + static_cast<int>((reports_ * 7 + index_ * 3) % 20);
        peer_->SendData(t, h);
        if (print) {
            Say("hub %s: data Temperature=%s Humidity=%d", peer_->HubKey().c_str(),
                senhub::FormatNumber(t).c_str(), h);
        }
    }

private:
    int index_;
    std::unique_ptr<senhub::DevicePeer> peer_;
    std::size_t rejoinsSeen_ = 0;
    long reports_ = 0;
};

// The life of one hub on its own thread: connect, join, then report and beat until a stop is
// requested. It returns without closing the connection; main decides between a clean leave and a
// drop after all threads have ended.
void RunHub(const Options &o, Hub &hub) {
    auto &peer = hub.Peer();
    const std::string key = peer.HubKey();
    // Waits in short steps: a failed attempt is told as soon as it is known, and a stop (--seconds,
    // SIGINT) ends the wait at once. The same failure again is told every 5 s; a broker that never
    // answers, after 5 s.
    std::size_t failuresTold = 0;
    std::string toldWhy;
    // Set ahead of the first attempt, so a broker that stays silent and gives no failure to report
    // is mentioned only after 5 s.
    auto nextTell = Clock::now() + 5s;
    while (!peer.Connect(100ms)) {
        if (g_stop.load() != 0) {
            return;
        }
        const std::size_t failures = peer.FailedAttempts();
        const std::string why = peer.LastFailure();
        const auto now = Clock::now();
        // Both conditions matter: a higher count means an attempt failed since the last message,
        // and a different reason means the message would say something new. With the same reason
        // over and over, only the timer lets a line through.
        const bool news = failures > failuresTold && why != toldWhy;
        if (!news && now < nextTell) {
            continue;
        }
        failuresTold = failures;
        toldWhy = why;
        nextTell = now + 5s;
        // The empty reason has to be handled first, so that the comparison with Refusal() below is
        // made only with a real reason.
        if (why.empty()) {
            Say("hub %s: broker %s:%d not reachable yet, still trying", key.c_str(), o.host.c_str(), o.port);
        } else if (why == peer.Refusal()) {
            Say("hub %s: broker %s:%d refused the connection (%s), still trying", key.c_str(), o.host.c_str(),
                o.port, why.c_str());
        } else if (why.rfind("not reachable: ", 0) == 0) {
            Say("hub %s: broker %s:%d not reachable yet (%s), still trying", key.c_str(), o.host.c_str(),
                o.port, why.c_str() + std::strlen("not reachable: "));
        } else {
            Say("hub %s: broker %s:%d: connection failed (%s), still trying", key.c_str(), o.host.c_str(),
                o.port, why.c_str());
        }
    }
    Say("hub %s: connected to %s:%d (will registered)", key.c_str(), o.host.c_str(), o.port);
    if (!hub.Join()) {
        return;
    }
    peer.SendHeartbeat();
    // Called for its side effect: requests counted up to here are answered by the join just made,
    // and without this the first pass of the loop would join a second time.
    hub.ReconnectRequested();
    // The first report comes a full interval after joining, not right away.
    auto nextData = Clock::now() + std::chrono::milliseconds(o.intervalMs);
    auto nextBeat = Clock::now() + std::chrono::seconds(o.hbIntervalS);
    while (true) {
        // Wake at least once a second to notice a reconnect request.
        const auto wake = std::min({nextData, nextBeat, Clock::now() + 1s});
        if (SleepUntil(wake)) {
            return;
        }
        const auto now = Clock::now();
        // Handled before data and heartbeat, so that a hub the driver has lost announces itself
        // again before it sends anything more in this pass.
        if (hub.ReconnectRequested()) {
            Say("hub %s: reconnect requested by the driver, joining again", key.c_str());
            if (!hub.Join()) {
                return;
            }
            peer.SendHeartbeat();
        }
        if (now >= nextData) {
            hub.SendData(!o.quietData);
            // Adds to the planned time rather than to now, so small delays do not add up. If the
            // plan is still in the past after that, the missed reports are dropped instead of
            // being sent in a burst: with a 1 s interval, a report planned for 10.0 and handled at
            // 13.5 is followed by one at 14.5.
            nextData += std::chrono::milliseconds(o.intervalMs);
            if (nextData < now) {
                nextData = now + std::chrono::milliseconds(o.intervalMs);
            }
        }
        if (now >= nextBeat) {
            peer.SendHeartbeat();
            Say("hub %s: heartbeat", key.c_str());
            // Counts from now, unlike the data timer, so a late heartbeat pushes the following
            // ones back.
            nextBeat = now + std::chrono::seconds(o.hbIntervalS);
        }
    }
}

// Publishes the data messages back to back and waits until the socket took them all.
void FloodHub(const Options &o, Hub &hub, double &seconds, bool &complete) {
    auto &peer = hub.Peer();
    // Both results are set before the first early return, so a hub that cannot connect or join
    // counts as incomplete with a time of 0.
    complete = false;
    seconds = 0;
    if (!peer.Connect(10s) || !hub.Join()) {
        return;
    }
    // Joining has already published messages of its own. The target is therefore this count plus
    // the flood; 3 messages before and a flood of 1000 means waiting for 1003.
    const std::size_t before = peer.Published();
    const auto start = Clock::now();
    for (long i = 0; i < o.flood && g_stop.load() == 0; ++i) {
        hub.SendData(false);
    }
    complete = peer.WaitPublished(before + static_cast<std::size_t>(o.flood), 120s);
    // Covers sending and the wait for the last message, but not connecting and joining.
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

// Works like a table of options: each branch stores its value and leaves its verdict in ok, and
// the first bad one ends the parsing with false. Number is given the accepted range with each
// call, so main can rely on these limits, for instance on at least one hub and on periods above
// zero.
bool ParseArgs(int argc, char **argv, Options &o) {
    senhub::ToolArgs args("senhub-sim", argc, argv);
    while (args.Next()) {
        const std::string &a = args.Word();
        bool ok = true;
        if (args.Connection(o.host, o.port, o, ok)) {
            // the broker, TLS or credentials
        } else if (a == "--hubs") {
            ok = args.Number(1, 10000, o.hubs);
        } else if (a == "--mac-base") {
            unsigned long long mac = 0;
            // Parsed only to validate it; the number is thrown away here and computed again in
            // main.
            ok = args.Text(o.macBase) && ParseMac(o.macBase, mac);
            if (!ok) {
                std::fprintf(stderr, "senhub-sim: --mac-base needs 12 hexadecimal digits\n");
            }
        } else if (a == "--client-id") {
            ok = args.Text(o.clientId) && !o.clientId.empty();
        } else if (a == "--interval") {
            ok = args.Number(1, 3600000, o.intervalMs);
        } else if (a == "--hb-interval") {
            ok = args.Number(1, 86400, o.hbIntervalS);
        } else if (a == "--status") {
            ok = args.Number(0, 999999, o.status);
        } else if (a == "--no-reply") {
            o.reply = false;
        } else if (a == "--reply-delay") {
            ok = args.Number(0, 600000, o.replyDelayMs);
        } else if (a == "--flood") {
            ok = args.Number(1, 100000000, o.flood);
        } else if (a == "--seconds") {
            ok = args.Number(1, 86400 * 365, o.seconds);
        } else if (a == "--name-prefix") {
            ok = args.Text(o.namePrefix);
        } else if (a == "--product") {
            ok = args.Text(o.product);
        } else if (a == "--quiet-data") {
            o.quietData = true;
        } else if (a == "-h" || a == "--help") {
            Usage(stdout);
            std::exit(0);
        } else {
            std::fprintf(stderr, "senhub-sim: unknown option %s\n", a.c_str());
            ok = false;
        }
        if (!ok) {
            return false;
        }
    }
    // Has to wait until the loop is done, since --hubs may follow --client-id on the command line.
    if (!o.clientId.empty() && o.hubs != 1) {
        // The broker keeps one connection per client ID: a second hub would push the first one out.
        std::fprintf(stderr, "senhub-sim: --client-id needs --hubs 1\n");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!ParseArgs(argc, argv, o)) {
        Usage(stderr);
        return 2;
    }
    // Signals are taken by one thread with sigwait; every other thread inherits them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGPIPE);
    // Must stay ahead of the first thread, including any that the peers start: a thread takes over
    // the mask of its creator, and one created earlier could still be ended by SIGINT or SIGTERM.
    // With SIGPIPE blocked too, a write to a closed connection fails with EPIPE instead of ending
    // the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Turns the first SIGINT or SIGTERM into a stop request and ends; SIGPIPE matches neither test
    // and the wait goes on. It runs as a normal thread, not as a signal handler, which is why it
    // may lock a mutex and notify in RequestStop.
    std::thread signalThread([&signals] {
        int sig = 0;
        while (sigwait(&signals, &sig) == 0) {
            if (sig == SIGTERM) {
                RequestStop(2);
                return;
            }
            if (sig == SIGINT) {
                RequestStop(1);
                return;
            }
        }
    });

    unsigned long long base = 0;
    // The result needs no check: ParseArgs has validated any --mac-base, and the default has 12
    // digits.
    ParseMac(o.macBase, base);
    std::vector<std::unique_ptr<Hub>> hubs;
    try {
        for (int i = 0; i < o.hubs; ++i) {
            hubs.push_back(std::make_unique<Hub>(o, i, MacText(base + static_cast<unsigned long long>(i))));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "senhub-sim: %s\n", e.what());
        // A joinable thread left behind would end the process with std::terminate instead of this code.
        pthread_kill(signalThread.native_handle(), SIGINT);
        signalThread.join();
        return 1;
    }
    Say("senhub-sim: %d hub(s) from %s on %s:%d", o.hubs, MacText(base).c_str(), o.host.c_str(), o.port);

    int rc = 0;
    if (o.flood > 0) {
        // Sized in advance so that each thread writes only to its own element and no lock is
        // needed; the joins below make the values visible here.
        std::vector<double> seconds(hubs.size());
        // char and not bool on purpose: vector<bool> packs its elements into shared bits, and
        // threads writing neighbouring ones would race. FloodHub wants a bool reference, hence the
        // local variable in the thread.
        std::vector<char> complete(hubs.size());
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (std::size_t i = 0; i < hubs.size(); ++i) {
            threads.emplace_back([&, i] {
                bool done = false;
                FloodHub(o, *hubs[i], seconds[i], done);
                complete[i] = done;
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        // Runs from before the connections to the last hub's end, so the total rate includes
        // connecting and joining and can be lower than the rates per hub suggest.
        const double total = std::chrono::duration<double>(Clock::now() - start).count();
        long sent = 0;
        for (std::size_t i = 0; i < hubs.size(); ++i) {
            // An incomplete hub adds nothing to the total, even if part of its messages went out,
            // and makes the exit status 1.
            if (!complete[i]) {
                Say("flood: hub %s did not finish", hubs[i]->Peer().HubKey().c_str());
                rc = 1;
                continue;
            }
            sent += o.flood;
            Say("flood: hub %s: %ld messages in %.3f s (%.0f msg/s)", hubs[i]->Peer().HubKey().c_str(),
                o.flood, seconds[i], seconds[i] > 0 ? static_cast<double>(o.flood) / seconds[i] : 0.0);
        }
        Say("flood: total %ld messages in %.3f s (%.0f msg/s)", sent, total,
            total > 0 ? static_cast<double>(sent) / total : 0.0);
        RequestStop(1);
    } else {
        std::vector<std::thread> threads;
        for (auto &hub : hubs) {
            // The captured reference names the element in the vector, not a loop variable, so it
            // stays valid as long as hubs is not changed; that happens only after the joins.
            threads.emplace_back([&o, &hub] { RunHub(o, *hub); });
        }
        if (o.seconds > 0) {
            // False means the time ran out without a stop, so the leave has to be requested here;
            // true means a signal came first and the hubs are already stopping.
            if (!SleepUntil(Clock::now() + std::chrono::seconds(o.seconds))) {
                Say("senhub-sim: %d s passed, leaving", o.seconds);
                RequestStop(1);
            }
        }
        for (auto &t : threads) {
            t.join();
        }
    }

    // All hub threads have been joined by now, so none of them is using a peer. The drop has to
    // come before hubs.clear(), which destroys the peers.
    if (g_stop.load() == 2) {
        for (auto &hub : hubs) {
            hub->Peer().Crash();
            Say("hub %s: connection dropped; the broker sends its will", hub->Peer().HubKey().c_str());
        }
    } else {
        Say("senhub-sim: leaving cleanly");
    }
    // Destroys the hubs and their connections here rather than at the end of main, while the
    // signal thread has still to be joined.
    hubs.clear();
    // Ends the signal thread, whichever way the run ended.
    pthread_kill(signalThread.native_handle(), SIGINT);
    signalThread.join();
    return rc;
}
