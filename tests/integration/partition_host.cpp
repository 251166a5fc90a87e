// The host of the partition test: loads the built driver (its configuration
// from VOZUZOZORA_CONFIG), keeps setting each hub named on the command line
// (one set at a time per hub, each on a thread of its own, so a silent hub does
// not hold up the others) and prints what the host learns, every line stamped
// with the machine's monotonic clock, which the test's tap reads too:
//   SET <t start> <t end> <hub> <value> <code> <outcome text>
//   EVT <t> <event id> <hub>
//   DRV <t> <a line the driver printed>
// It stops at "quit" (or the end of its input) on standard input.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host_recorder.hpp"

namespace {

std::mutex g_outMutex;
FILE *g_out = nullptr;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Print(const std::string &line) {
    std::lock_guard lock(g_outMutex);
    std::fputs(line.c_str(), g_out);
    std::fputc('\n', g_out);
    std::fflush(g_out);
}

std::string Stamp(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", t);
    return text;
}

// The driver prints on standard output: a pipe in its place, read by a thread that stamps each line.
std::thread CaptureDriverLines() {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    g_out = fdopen(dup(STDOUT_FILENO), "w");
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    const int in = fds[0];
    return std::thread([in] {
        std::string pending;
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(in, buf, sizeof buf)) > 0) {
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl = 0;
            while ((nl = pending.find('\n')) != std::string::npos) {
                Print("DRV " + Stamp(Now()) + " " + pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
        close(in);
    });
}

std::string LastSetResult(sntest::HostLibrary &lib) {
    const auto call = reinterpret_cast<int (*)(char *, int)>(lib.Symbol("vozUzozOra_LastSetResult"));
    if (call == nullptr) {
        return "{}";
    }
    const int len = call(nullptr, 0);
    std::string text(static_cast<std::size_t>(len > 0 ? len : 0) + 1, '\0');
    call(text.data(), len + 1);
    text.resize(static_cast<std::size_t>(len > 0 ? len : 0));
    return text;
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::thread capture = CaptureDriverLines();
    std::string tag = "v";
    std::vector<std::string> hubs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tag" && i + 1 < argc) {
            tag = argv[++i];
        } else {
            hubs.push_back(arg);
        }
    }
    int code = 0;
    {
        sntest::HostLibrary lib;
        sntest::HostRecorder host(lib);
        host.onEvent = [](const sntest::RecordedEvent &e) {
            // Only what the history needs: registrations, data, losses of hubs.
            if (e.id == 2000 || e.id == 2002 || e.id == 2003) {
                Print("EVT " + Stamp(Now()) + " " + std::to_string(e.id) + " " + e.uid);
            }
        };
        host.Start();
        host.Capability();
        Print("READY " + Stamp(Now()));
        std::atomic<bool> stop{false};
        std::vector<std::thread> setters;
        for (const auto &hub : hubs) {
            setters.emplace_back([&, hub] {
                for (int n = 1; !stop; ++n) {
                    // Unique across the run: the command at the device names its set by it.
                    const std::string value =
                        tag + "-" + hub.substr(hub.size() - 4) + "-" + std::to_string(n);
                    const double start = Now();
                    const SN_CODE rc = host.Set(SN_SenHub_Set, hub, "Info", "Name", value);
                    const double end = Now();
                    Print("SET " + Stamp(start) + " " + Stamp(end) + " " + hub + " " + value + " " +
                          std::to_string(static_cast<int>(rc)) + " " + LastSetResult(lib));
                    // A pace, not a wait for anything: about three sets a second per hub.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
            });
        }
        std::string line;
        while (std::getline(std::cin, line) && line != "quit") {
        }
        stop = true;
        for (auto &t : setters) {
            t.join();
        }
        code = lib.Uninitialize(nullptr) == SN_OK ? 0 : 1;
    }
    std::fflush(stdout);
    dup2(fileno(g_out), STDOUT_FILENO); // ends the pipe: the capture thread drains it and ends
    capture.join();
    return code;
}
