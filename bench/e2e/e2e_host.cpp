// e2e_host: a minimal host agent for the end-to-end benchmark (bench/e2e/run.sh).
// It loads the driver with dlopen, as every host does, and measures one thing
// per run:
//   count  counts the reports the driver hands over (data 2002, registrations
//          2000, interface reports 1000) and ends once they stop coming;
//   set    times hub SN_SetData round trips to a device that answers, alone or
//          while another thread's set waits on a silent hub;
//   hubs   the driver's memory per registered hub and its CPU time per data
//          message: RSS before any hub and once every hub has joined, sent
//          its info spec and one data message, then the CPU time of the
//          driver's threads over the data messages that follow.
// The driver prints several lines per message on standard output; that goes
// to /dev/null so the figures are the driver and not the terminal. The
// results go to the original standard output as key=value lines, which
// run.sh parses.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SensorNetwork_API.h"
#include "e2e_clock.hpp"
#include "vozUzozOra_Status.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using e2e::NowNs;

// The results' stream: the original standard output, kept before the driver's
// output is sent to /dev/null.
FILE *g_out = nullptr;

class Library {
public:
    explicit Library(const char *path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) {
            std::fprintf(stderr, "e2e_host: %s\n", dlerror());
            std::exit(2);
        }
        Bind(init, "SN_Initialize");
        Bind(uninit, "SN_Uninitialize");
        Bind(setCallback, "SN_SetUpdateDataCbf");
        Bind(getCapability, "SN_GetCapability");
        Bind(setData, "SN_SetData");
        // Optional: without it the host cannot tell when the driver is connected
        // and relies on the device side's own wait for the driver.
        *reinterpret_cast<void **>(&status) = dlsym(handle_, "vozUzozOra_GetStatus");
    }
    ~Library() { dlclose(handle_); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    SN_Initialize_Fn init = nullptr;
    SN_Uninitialize_Fn uninit = nullptr;
    SN_SetUpdateDataCbf_Fn setCallback = nullptr;
    SN_GetCapability_Fn getCapability = nullptr;
    SN_SetData_Fn setData = nullptr;
    vozUzozOra_GetStatus_Fn status = nullptr;

    std::string Status() const {
        if (status == nullptr) {
            return "{}";
        }
        const int len = status(nullptr, 0);
        std::string text(static_cast<std::size_t>(std::max(len, 0)) + 1, '\0');
        status(text.data(), static_cast<int>(text.size()));
        text.resize(static_cast<std::size_t>(std::max(len, 0)));
        return text;
    }

private:
    template <typename Fn> void Bind(Fn &fn, const char *name) {
        *reinterpret_cast<void **>(&fn) = dlsym(handle_, name);
        if (fn == nullptr) {
            std::fprintf(stderr, "e2e_host: %s missing from the library\n", name);
            std::exit(2);
        }
    }
    void *handle_;
};

// Everything the callback records. It runs on a driver thread while the
// driver holds its registry lock, so it only counts.
struct Counters {
    std::atomic<long> data{0};
    std::atomic<long long> dataFirstNs{0};
    std::atomic<long long> dataLastNs{0};
    std::atomic<long> registrations{0};
    std::atomic<long long> registrationLastNs{0};
    std::atomic<long> interfaceReports{0};
    std::atomic<long> interfaceBytes{0};
    std::atomic<long> infoSpecs{0};
    // The data report after which a measured phase begins, and when the next came.
    long dataMark = -1;
    std::atomic<long long> phaseFirstNs{0};
    std::mutex mutex;
    // The registered hubs, for the set mode; the hubs mode keeps none, the
    // host's memory must not grow with the hubs.
    bool keepIds = true;
    std::set<std::string> registered;
};
Counters g_counters;

SN_CODE OnReport(const int event, const void *record, const int, void *, void *, void *, void *) {
    const long long now = NowNs();
    switch (event) {
    case SN_SenHub_AutoReportData: {
        const long n = g_counters.data.fetch_add(1) + 1;
        if (n == 1) {
            g_counters.dataFirstNs = now;
        }
        if (n == g_counters.dataMark + 1) {
            g_counters.phaseFirstNs = now;
        }
        g_counters.dataLastNs = now;
        break;
    }
    case SN_SenHub_SendInfoSpec:
        g_counters.infoSpecs.fetch_add(1);
        break;
    case SN_SenHub_Register: {
        const auto *info = static_cast<const SenHubInfo *>(record);
        if (g_counters.keepIds) {
            std::lock_guard<std::mutex> lock(g_counters.mutex);
            g_counters.registered.insert(info->sUID);
        }
        g_counters.registrations.fetch_add(1);
        g_counters.registrationLastNs = now;
        break;
    }
    case SN_Inf_UpdateInterface_Data: {
        // The size of the report: the texts of all its items, the hub list
        // being the one that grows with the registry.
        const auto *data = static_cast<const SNInterfaceData *>(record);
        long bytes = 0;
        for (int i = 0; data->inDataClass.pInBaseDataArray != nullptr && i < data->inDataClass.iTypeCount;
             ++i) {
            bytes += data->inDataClass.pInBaseDataArray[i].iSizeData;
        }
        g_counters.interfaceBytes = bytes;
        g_counters.interfaceReports.fetch_add(1);
        break;
    }
    default:
        break;
    }
    return SN_OK;
}

// Starts the driver the way a host does and sends its output to /dev/null.
class Driver {
public:
    explicit Driver(Library &lib) : lib_(lib) {
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        g_out = fdopen(saved, "w");
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
        lib_.init(nullptr);
        lib_.setCallback(&OnReport);
        // A host asks for the capability once; the driver records its
        // interface ID then.
        int size = 0;
        OutBaseData item{};
        item.psData = static_cast<char *>(std::calloc(1, 256));
        item.iSizeData = &size;
        SNMultiInfInfo caps{};
        caps.SNInfs[0].outDataClass.iTypeCount = 1;
        caps.SNInfs[0].outDataClass.pOutBaseDataArray = &item;
        lib_.getCapability(&caps);
        std::free(item.psData);
        std::free(item.psType);
    }
    ~Driver() { lib_.uninit(nullptr); }
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // Until the driver has its session (or the timeout); true when it has.
    bool WaitConnected(std::chrono::seconds timeout) {
        if (lib_.status == nullptr) {
            return true;
        }
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (lib_.Status().find("\"state\":\"connected\"") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    Library &lib_;
};

void Say(const char *line) {
    std::fprintf(g_out, "%s\n", line);
    std::fflush(g_out);
}

// This process's resident memory in kB (VmRSS), or -1.
long ResidentKb() {
    FILE *status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    long kb = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kb;
}

// The allocator's bytes in use in kB: beside RSS it tells memory kept from
// memory the allocator holds free.
long HeapInUseKb() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// Data reports after which the resident memory counts as warmed up.
constexpr long kWarmReports = 100000;

// count: ends when no report came for idleMs after the first one, or at the
// timeout.
int RunCount(Library &lib, int idleMs, int timeoutS) {
    Driver driver(lib);
    if (!driver.WaitConnected(30s)) {
        Say("error=not_connected");
        return 1;
    }
    Say("READY");
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutS);
    long seen = -1;
    long rssWarm = -1;
    long heapWarm = -1;
    auto lastChange = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        if (rssWarm < 0 && g_counters.data >= kWarmReports) {
            rssWarm = ResidentKb();
            heapWarm = HeapInUseKb();
        }
        const long total = g_counters.data + g_counters.registrations + g_counters.interfaceReports;
        if (total != seen) {
            seen = total;
            lastChange = Clock::now();
        } else if (total > 0 && Clock::now() - lastChange > std::chrono::milliseconds(idleMs)) {
            break;
        }
    }
    std::fprintf(g_out,
                 "events=%ld first_ns=%lld last_ns=%lld registrations=%ld registration_last_ns=%lld "
                 "interface_reports=%ld interface_bytes=%ld rss_kb_warm=%ld rss_kb_end=%ld "
                 "heap_kb_warm=%ld heap_kb_end=%ld\nstatus=%s\n",
                 g_counters.data.load(), g_counters.dataFirstNs.load(), g_counters.dataLastNs.load(),
                 g_counters.registrations.load(), g_counters.registrationLastNs.load(),
                 g_counters.interfaceReports.load(), g_counters.interfaceBytes.load(), rssWarm, ResidentKb(),
                 heapWarm, HeapInUseKb(), lib.Status().c_str());
    std::fflush(g_out);
    return 0;
}

// One hub set of the sensor item Temperature; true when the device confirmed.
bool SetTemperature(Library &lib, const std::string &hub) {
    std::string type = "SenData";
    std::string text = "{\"n\":\"Temperature\",\"v\":25}";
    InBaseData in{};
    in.psType = type.data();
    in.iSizeType = static_cast<int>(type.size());
    in.psData = text.data();
    in.iSizeData = static_cast<int>(text.size());
    InSenData request{};
    std::snprintf(request.sUID, sizeof request.sUID, "%s", hub.c_str());
    request.inDataClass.iTypeCount = 1;
    request.inDataClass.pInBaseDataArray = &in;
    int capacity = 64;
    OutBaseData out{};
    out.psType = type.data();
    out.iSizeType = static_cast<int>(type.size());
    out.psData = static_cast<char *>(std::calloc(1, static_cast<std::size_t>(capacity)));
    out.iSizeData = &capacity;
    OutSenData answer{};
    std::snprintf(answer.sUID, sizeof answer.sUID, "%s", hub.c_str());
    answer.outDataClass.iTypeCount = 1;
    answer.outDataClass.pOutBaseDataArray = &out;
    const SN_CODE rc = lib.setData(SN_SenHub_Set, &request, &answer);
    std::free(out.psData);
    return rc == SN_OK;
}

bool Registered(const std::string &hub) {
    std::lock_guard<std::mutex> lock(g_counters.mutex);
    return g_counters.registered.count(hub) != 0;
}

long long Percentile(std::vector<long long> values, double p) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// set: waits for the hubs' registrations (and for the go file, when given, so
// that run.sh can start a background flood first), then times the sets.
int RunSet(Library &lib, const std::string &hub, const std::string &silent, int sets, int pauseMs,
           const std::string &goFile) {
    Driver driver(lib);
    if (!driver.WaitConnected(30s)) {
        Say("error=not_connected");
        return 1;
    }
    Say("READY");
    const auto deadline = Clock::now() + 30s;
    while (!(Registered(hub) && (silent.empty() || Registered(silent)))) {
        if (Clock::now() > deadline) {
            Say("error=hubs_not_registered");
            return 1;
        }
        std::this_thread::sleep_for(20ms);
    }
    Say("REGISTERED");
    if (!goFile.empty()) {
        struct stat st {};
        while (stat(goFile.c_str(), &st) != 0) {
            if (Clock::now() > deadline + 60s) {
                Say("error=no_go");
                return 1;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // The silent hub's sets, one after the other on a thread of their own:
    // each waits its 3 to 4 s and fails. The answering sets below count only
    // while one of them is waiting.
    std::atomic<bool> stop{false};
    std::atomic<bool> silentWaiting{false};
    std::thread silentThread;
    if (!silent.empty()) {
        silentThread = std::thread([&] {
            while (!stop) {
                silentWaiting = true;
                SetTemperature(lib, silent);
                silentWaiting = false;
            }
        });
    }
    std::vector<long long> micros;
    // The host's own figures are no growth of the driver's: their pages are
    // taken (and touched) before the memory is first measured.
    micros.assign(static_cast<std::size_t>(std::max(sets, 0)), 0);
    micros.clear();
    int failed = 0;
    int skipped = 0;
    // Memory counts as warmed up after a tenth of the sets.
    long rssWarm = -1;
    long heapWarm = -1;
    while (static_cast<int>(micros.size()) + failed < sets) {
        if (rssWarm < 0 && static_cast<int>(micros.size()) + failed >= sets / 10) {
            rssWarm = ResidentKb();
            heapWarm = HeapInUseKb();
        }
        if (!silent.empty()) {
            // Give the silent set time to be published and waiting.
            while (!silentWaiting) {
                std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        } else if (pauseMs > 0) {
            // The pace of the sets beside a silent hub, without one: threads
            // that slept wake slower than ones kept busy, and that is not the
            // silent hub's doing.
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        const auto start = Clock::now();
        const bool ok = SetTemperature(lib, hub);
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        if (!silent.empty() && !silentWaiting) {
            ++skipped; // the silent set ended meanwhile: this one did not overlap it all the way
            continue;
        }
        if (ok) {
            micros.push_back(took);
        } else {
            ++failed;
        }
    }
    const long rssEnd = ResidentKb();
    const long heapEnd = HeapInUseKb();
    stop = true;
    if (silentThread.joinable()) {
        silentThread.join();
    }
    std::fprintf(g_out,
                 "sets=%zu failed=%d skipped=%d p50_us=%lld p99_us=%lld data_events=%ld rss_kb_warm=%ld "
                 "rss_kb_end=%ld heap_kb_warm=%ld heap_kb_end=%ld\nstatus=%s\n",
                 micros.size(), failed, skipped, Percentile(micros, 0.50), Percentile(micros, 0.99),
                 g_counters.data.load(), rssWarm, rssEnd, heapWarm, heapEnd, lib.Status().c_str());
    std::fflush(g_out);
    return 0;
}

// hubs: READY once connected (after the resident memory with no hub), JOINED
// once hubs registrations and info specs came, PRIMED once a data report per
// hub came too (after the memory with them, and the CPU figure the data phase
// starts from), and the figures once hubs + messages data reports came, or
// none came for idleMs, or at the timeout. The CPU time is the process's less
// this thread's, which only polls: the driver's threads, the host callback
// included (it only counts).
int RunHubs(Library &lib, long hubs, long messages, int idleMs, int timeoutS) {
    g_counters.keepIds = false;
    g_counters.dataMark = hubs;
    Driver driver(lib);
    if (!driver.WaitConnected(30s)) {
        Say("error=not_connected");
        return 1;
    }
    // The driver's threads settle into their loops first.
    std::this_thread::sleep_for(200ms);
    const long rssStart = ResidentKb();
    const long heapStart = HeapInUseKb();
    Say("READY");
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutS);
    // Until the counts reach their targets, or stopped growing for quietMs
    // (after the first report), or the deadline; true when they reached them.
    // The interface reports count as progress: among many hubs the driver
    // spends seconds on them while the other counts stand still.
    auto waitFor = [&](auto reached, int quietMs) {
        long seen = -1;
        auto lastChange = Clock::now();
        while (Clock::now() < deadline) {
            if (reached()) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
            const long total = g_counters.data + g_counters.registrations + g_counters.infoSpecs +
                               g_counters.interfaceReports;
            if (total != seen) {
                seen = total;
                lastChange = Clock::now();
            } else if (total > 0 && Clock::now() - lastChange > std::chrono::milliseconds(quietMs)) {
                return false;
            }
        }
        return false;
    };
    // The joins of many hubs have pauses of their own: the idle limit is longer there.
    const bool joined =
        waitFor([&] { return g_counters.registrations >= hubs && g_counters.infoSpecs >= hubs; },
                std::max(idleMs, 30000));
    Say(joined ? "JOINED" : "JOINED incomplete");
    const bool primed = waitFor(
        [&] {
            return g_counters.registrations >= hubs && g_counters.infoSpecs >= hubs &&
                   g_counters.data >= hubs;
        },
        std::max(idleMs, 30000));
    const long rssPrimed = ResidentKb();
    const long heapPrimed = HeapInUseKb();
    const long long cpuPrimed = e2e::OtherThreadsCpuNs();
    std::fprintf(g_out, "PRIMED primed=%d registrations=%ld info_specs=%ld data=%ld\n", primed ? 1 : 0,
                 g_counters.registrations.load(), g_counters.infoSpecs.load(), g_counters.data.load());
    std::fflush(g_out);
    waitFor([&] { return g_counters.data >= hubs + messages; }, idleMs);
    const long long cpuEnd = e2e::OtherThreadsCpuNs();
    std::fprintf(g_out,
                 "hubs=%ld registrations=%ld info_specs=%ld interface_reports=%ld data=%ld primed=%d "
                 "rss_kb_start=%ld rss_kb_primed=%ld heap_kb_start=%ld heap_kb_primed=%ld rss_kb_end=%ld "
                 "phase_events=%ld phase_first_ns=%lld last_ns=%lld phase_cpu_ns=%lld\nstatus=%s\n",
                 hubs, g_counters.registrations.load(), g_counters.infoSpecs.load(),
                 g_counters.interfaceReports.load(), g_counters.data.load(), primed ? 1 : 0, rssStart,
                 rssPrimed, heapStart, heapPrimed, ResidentKb(), std::max(0L, g_counters.data.load() - hubs),
                 g_counters.phaseFirstNs.load(), g_counters.dataLastNs.load(), cpuEnd - cpuPrimed,
                 lib.Status().c_str());
    std::fflush(g_out);
    return 0;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: e2e_host --lib PATH count [--idle-ms MS] [--timeout-s S]\n"
                 "       e2e_host --lib PATH set --hub ID [--silent ID] [--sets N] [--pause-ms MS]\n"
                 "                [--go-file PATH]\n"
                 "       e2e_host --lib PATH hubs --hubs N --messages N [--idle-ms MS] [--timeout-s S]\n"
                 "  --pause-ms: the wait before each timed set (beside a silent hub: at least 20)\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
    std::string library;
    std::string mode;
    std::string hub;
    std::string silent;
    std::string goFile;
    int idleMs = 2000;
    int timeoutS = 120;
    int sets = 200;
    int pauseMs = -1;
    long hubs = 0;
    long messages = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
            }
            return argv[++i];
        };
        if (arg == "--lib") {
            library = value();
        } else if (arg == "--idle-ms") {
            idleMs = std::atoi(value().c_str());
        } else if (arg == "--timeout-s") {
            timeoutS = std::atoi(value().c_str());
        } else if (arg == "--hub") {
            hub = value();
        } else if (arg == "--silent") {
            silent = value();
        } else if (arg == "--sets") {
            sets = std::atoi(value().c_str());
        } else if (arg == "--pause-ms") {
            pauseMs = std::atoi(value().c_str());
        } else if (arg == "--go-file") {
            goFile = value();
        } else if (arg == "--hubs") {
            hubs = std::atol(value().c_str());
        } else if (arg == "--messages") {
            messages = std::atol(value().c_str());
        } else if (mode.empty() && (arg == "count" || arg == "set" || arg == "hubs")) {
            mode = arg;
        } else {
            Usage();
        }
    }
    if (library.empty() || mode.empty() || (mode == "set" && hub.empty()) || (mode == "hubs" && hubs <= 0)) {
        Usage();
    }
    Library lib(library.c_str());
    if (pauseMs < 0) {
        pauseMs = silent.empty() ? 0 : 20; // the silent set needs time to be published and waiting
    }
    if (mode == "hubs") {
        return RunHubs(lib, hubs, messages, idleMs, timeoutS);
    }
    return mode == "count" ? RunCount(lib, idleMs, timeoutS)
                           : RunSet(lib, hub, silent, sets, pauseMs, goFile);
}
