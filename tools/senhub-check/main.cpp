// senhub-check: the device protocol's checklist against one real device, for device makers and their CI.
// It stands in for the driver on a broker connection of its own and prints one line per item.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <string>

#include "checklist.hpp"
#include "text_util.h"
#include "tool_args.hpp"

namespace {

namespace check = senhub::check;

// Writes the help text to the stream it is given: stdout when --help asked for it, stderr when
// main rejects the arguments. The defaults quoted here repeat the initial values in check::Options
// by hand, so a change there needs the same change in this text. The item names, in contrast, are
// read from check::Items() and follow the checklist on their own.
void Usage(FILE *out) {
    std::fprintf(
        out, "usage: senhub-check [options]\n"
             "  --device MAC          the device to check (12 hexadecimal digits); default: the first\n"
             "                        device that announces itself or sends a heartbeat\n"
             "  --device-client-id ID the device's MQTT client ID: the checker takes its connection over\n"
             "                        to check its will and its heartbeat after a reconnect\n"
             "  --wait S              wait up to S seconds for the device to show itself (default 75)\n"
             "  --heartbeat-seconds N the device's heartbeat period, 1 to 60 (default 60)\n"
             "  --tolerance S         allowed lateness of a heartbeat (default: period / 12, at least 1)\n"
             "  --data-seconds S      wait up to S seconds for data after joining (default 30)\n"
             "  --reconnect-seconds S wait up to S seconds for the device to connect again (default 30)\n"
             "  --only ITEM[,ITEM]    run these items only (and what they need)\n"
             "  --json                one JSON object per line: each item, then the summary\n"
             "  --host H --port P     broker (default 127.0.0.1:1883); -p P is --port\n"
             "  --cafile FILE         TLS: verify the broker with this CA certificate\n"
             "  --capath DIR          TLS: verify the broker with the CA certificates in DIR\n"
             "  --cert FILE --key FILE  TLS client certificate and its key (with --cafile/--capath)\n"
             "  -u USER -P PASSWORD   credentials\n"
             "  --client-id ID        the checker's own client ID (default senhub-check-<pid>)\n"
             "items: ");
    bool first = true;
    for (const auto &item : check::Items()) {
        std::fprintf(out, "%s%s", first ? "" : ", ", item.c_str());
        first = false;
    }
    std::fprintf(out, "\nexit status: 0 nothing failed, 1 an item failed, 2 usage or connection error\n"
                      "Run no driver on the same broker meanwhile: it would answer the device too.\n");
}

// Fills the options from the command line and stops at the first bad one by returning false; main
// then prints the usage and exits with 2. Each branch leaves its verdict in ok, which is tested
// once at the end of the loop body. --help does not return at all: it exits with 0 from in here,
// before main has set anything up.
bool ParseArgs(int argc, char **argv, check::Options &o, bool &json) {
    senhub::ToolArgs args("senhub-check", argc, argv);
    while (args.Next()) {
        const std::string &a = args.Word();
        bool ok = true;
        // Connection takes the options shared by the tools and returns true when the word was one
        // of them; a bad value for it comes back through ok, so this branch has nothing left to
        // do.
        if (args.Connection(o.host, o.port, o, ok)) {
            // the broker, TLS or credentials
        } else if (a == "--device") {
            // Both tests are needed: twelve characters alone would let "0a1b2c3d4eXY" pass, and
            // hexadecimal digits alone would let a shorter MAC pass. Upper and lower case are both
            // accepted.
            ok = args.Text(o.device) && o.device.size() == 12 &&
                 o.device.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            if (!ok) {
                std::fprintf(stderr, "senhub-check: --device needs 12 hexadecimal digits\n");
            }
        } else if (a == "--device-client-id") {
            ok = args.Text(o.deviceClientId) && !o.deviceClientId.empty();
        } else if (a == "--wait") {
            ok = args.Number(1, 86400, o.waitSeconds);
        } else if (a == "--heartbeat-seconds") {
            // The protocol asks for a heartbeat at least every 60 s.
            ok = args.Number(1, 60, o.heartbeatSeconds);
        } else if (a == "--tolerance") {
            // 0 is a legal value and allows no lateness. The -1 that stands for "derive it from
            // the period" lies outside the range, so it can only come from the default.
            ok = args.Number(0, 60, o.toleranceSeconds);
        } else if (a == "--data-seconds") {
            ok = args.Number(1, 3600, o.dataSeconds);
        } else if (a == "--reconnect-seconds") {
            ok = args.Number(1, 3600, o.reconnectSeconds);
        } else if (a == "--only") {
            std::string list;
            ok = args.Text(list);
            // Walks the comma-separated list. For "a,b" the first pass takes "a" and moves from to
            // 2; the second finds no comma, takes the end of the list (3) instead, reads "b" and
            // moves from to 4, which ends the loop. Because the test is <=, an empty list or a
            // trailing comma still yields an empty item, which is looked up like the others.
            for (std::size_t from = 0; ok && from <= list.size();) {
                const std::size_t comma = std::min(list.find(',', from), list.size());
                const std::string item = list.substr(from, comma - from);
                bool known = false;
                for (const auto &name : check::Items()) {
                    known = known || name == item;
                }
                if (!known) {
                    std::fprintf(stderr, "senhub-check: --only: no item \"%s\"\n", item.c_str());
                    ok = false;
                }
                // The set keeps a name given twice only once, and the order on the command line is
                // lost.
                o.only.insert(item);
                from = comma + 1;
            }
        } else if (a == "--json") {
            json = true;
        } else if (a == "--client-id") {
            ok = args.Text(o.clientId) && !o.clientId.empty();
        } else if (a == "-h" || a == "--help") {
            Usage(stdout);
            std::exit(0);
        } else {
            std::fprintf(stderr, "senhub-check: unknown option %s\n", a.c_str());
            ok = false;
        }
        if (!ok) {
            return false;
        }
    }
    // Tested after the loop because the two options may come in either order. A broker keeps one
    // connection per client ID, so with equal IDs the checker's own connection and the one that
    // takes over the device's would push each other out.
    if (!o.deviceClientId.empty() && o.clientId == o.deviceClientId) {
        std::fprintf(stderr, "senhub-check: --client-id must not be the device's client ID\n");
        return false;
    }
    return true;
}

const char *Word(check::Outcome outcome) {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when Outcome grows. Skip leaves the switch and shares the final return.
    switch (outcome) {
    case check::Outcome::Pass:
        return "PASS";
    case check::Outcome::Fail:
        return "FAIL";
    case check::Outcome::Skip:
        break;
    }
    return "SKIP";
}

// Balanced set-up and clean-up of the client library around the run.
struct MosquittoLibrary {
    MosquittoLibrary() { mosquitto_lib_init(); }
    ~MosquittoLibrary() { mosquitto_lib_cleanup(); }
};

} // namespace

int main(int argc, char **argv) {
    check::Options o;
    bool json = false;
    if (!ParseArgs(argc, argv, o, json)) {
        Usage(stderr);
        return 2;
    }
    // A write to a connection the broker dropped fails with EPIPE instead of ending the run.
    std::signal(SIGPIPE, SIG_IGN);
    const auto started = std::chrono::steady_clock::now();
    // Exactly one of these goes up per reported result; failed alone decides the exit status.
    int passed = 0, failed = 0, skipped = 0;
    // check::Run calls this as soon as an item is decided, so the lines appear while the run is
    // still going on. It captures by reference and therefore must not outlive main's locals.
    const auto report = [&](const check::Result &r) {
        (r.outcome == check::Outcome::Pass ? passed : r.outcome == check::Outcome::Fail ? failed : skipped)++;
        if (json) {
            std::printf("{\"item\":\"%s\",\"result\":\"%s\",\"seconds\":%.2f,\"saw\":\"%s\"}\n",
                        r.item.c_str(), Word(r.outcome), r.seconds, sn::JsonEscape(r.saw).c_str());
        } else {
            std::printf("%s  %-19s %6.1f s  %s\n", Word(r.outcome), r.item.c_str(), r.seconds, r.saw.c_str());
        }
        // Without the flush, output into a pipe or a file would sit in the buffer, and a CI log
        // would show the items late.
        std::fflush(stdout);
    };
    std::string device;
    // Lives outside the try block so that the library is set up before Run and cleaned up after it
    // on both ways out, including the return in the handler.
    MosquittoLibrary library;
    try {
        device = check::Run(o, report);
    } catch (const check::RunError &e) {
        std::fprintf(stderr, "senhub-check: %s\n", e.message.c_str());
        return 2;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Skipped items do not count against the device: 8 passed, 0 failed and 2 skipped gives 0. The
    // JSON summary carries the same number as "exit".
    const int status = failed > 0 ? 1 : 0;
    if (json) {
        std::printf(
            "{\"device\":\"%s\",\"passed\":%d,\"failed\":%d,\"skipped\":%d,\"seconds\":%.1f,\"exit\":%d}\n",
            sn::JsonEscape(device).c_str(), passed, failed, skipped, seconds, status);
    } else {
        std::printf("device %s: %d passed, %d failed, %d skipped in %.1f s\n", device.c_str(), passed, failed,
                    skipped, seconds);
    }
    return status;
}
