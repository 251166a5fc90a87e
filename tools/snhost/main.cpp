// snhost: a small host agent for the sensor-network driver, and the reference
// for integrators. It shows the whole contract from the host's side:
//  - load the library with dlopen and find the seven functions;
//  - call order: SN_Initialize, SN_SetUpdateDataCbf, SN_GetCapability, then
//    SN_GetData / SN_SetData as needed, SN_Uninitialize last;
//  - the callback runs on a driver thread while the driver holds its registry
//    lock, and the record dies when the callback returns: copy what you keep,
//    return quickly, and do the slow work (printing) on a thread of your own;
//  - reply buffers are the host's, from malloc, possibly replaced by the
//    driver with realloc: free whatever psData holds afterwards; the type text
//    of the capability item is the driver's malloc and the host frees it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <json-c/json.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "SensorNetwork_API.h"
#include "vozUzozOra_Check.h"
#include "vozUzozOra_Reload.h"
#include "vozUzozOra_Status.h"

// The build defines both: the driver built beside this snhost, and this snhost's own path in the build.
#ifndef SNHOST_DEFAULT_LIBRARY
#define SNHOST_DEFAULT_LIBRARY "vozUzozOra.so.1"
#endif
#ifndef SNHOST_BUILD_BINARY
#define SNHOST_BUILD_BINARY ""
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What ParseArgs collects. An empty library is replaced by the default before ParseArgs succeeds,
// seconds at 0 means no time limit, and a non-empty checkConfig makes main check that file instead
// of running a host.
struct Options {
    std::string library;
    bool json = false;
    bool watch = false;
    int seconds = 0;
    std::string checkConfig; // --check-config FILE: check the file and exit
};

// The driver to load without --lib: the one built beside this snhost while snhost runs from its build
// directory, else vozUzozOra.so.1 from the loader's search path. An installed snhost thus loads the
// installed driver, even where the build tree it was made in still exists.
std::string DefaultLibrary() {
    // readlink writes no terminating NUL, so one byte of the buffer is held back for the one added
    // below.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // /proc/self/exe names the resolved binary, so the build path has to be resolved too before
    // the two can be compared as text. A path that does not resolve gives nullptr, and snhost then
    // counts as running outside the build tree.
    char *built = realpath(SNHOST_BUILD_BINARY, nullptr);
    bool inBuildTree = false;
    if (n > 0 && built != nullptr) {
        self[n] = '\0';
        inBuildTree = std::strcmp(self, built) == 0;
    }
    std::free(built);
    // Being in the build tree is not enough: the driver there must also be readable, else the
    // loader's search path decides.
    return inBuildTree && access(SNHOST_DEFAULT_LIBRARY, R_OK) == 0 ? SNHOST_DEFAULT_LIBRARY
                                                                    : "vozUzozOra.so.1";
}

// Goes to stdout when asked for (--help, or the help command) and to stderr after a bad command
// line. The default library is worked out at the call, so the text shows what this very binary
// would load.
void Usage(FILE *out) {
    std::fprintf(
        out,
        "usage: snhost [--lib PATH] [--json] [--watch] [--seconds N]\n"
        "       snhost [--lib PATH] --check-config FILE\n"
        "  --lib PATH    driver library to load (default: %s)\n"
        "  --json        one JSON object per line for every event and command result\n"
        "  --watch       a live table of the hubs, redrawn in place\n"
        "  --seconds N   stop by itself after N seconds\n"
        "  --check-config FILE  check a configuration file with the driver's own loader,\n"
        "                print the summary or every error, and exit (0 good, 1 refused)\n"
        "commands on standard input:\n"
        "  hubs                                   the hubs reported so far\n"
        "  get <hub|LAN0> <type> <name>           read a data point\n"
        "  set <hub|LAN0> <type> <name> <value>   write a data point (a hub confirms it)\n"
        "  cap                                    read the capability again\n"
        "  status                                 the driver's status (when it has the call)\n"
        "  reload                                 read the configuration file again and, when it\n"
        "                                         changed, connect again with it (when it has the call)\n"
        "  quit\n",
        DefaultLibrary().c_str());
}

// The names keep the API's own spelling, so a printed code can be searched for in its header. An
// unlisted code has no number in this text; the JSON results of cap, get and set carry the number
// beside the name.
const char *CodeName(int code) {
    switch (code) {
    case SN_ER_NOT_IMPLEMENT:
        return "SN_ER_NOT_IMPLEMENT";
    case SN_ER_TIMEOUT:
        return "SN_ER_TIMEOUT";
    case SN_ER_SYS_BUSY:
        return "SN_ER_SYS_BUSY";
    case SN_ER_VALUE_OUT_OF_RNAGE:
        return "SN_ER_VALUE_OUT_OF_RNAGE";
    case SN_ER_SYNTAX_ERROR:
        return "SN_ER_SYNTAX_ERROR";
    case SN_ER_FORMAT_ERROR:
        return "SN_ER_FORMAT_ERROR";
    case SN_ER_REQUEST_ERROR:
        return "SN_ER_REQUEST_ERROR";
    case SN_ER_RESOURCE_LOSE:
        return "SN_ER_RESOURCE_LOSE";
    case SN_ER_RESOURCE_LOCKED:
        return "SN_ER_RESOURCE_LOCKED";
    case SN_ER_NOT_FOUND:
        return "SN_ER_NOT_FOUND";
    case SN_ER_WRITE_ONLY:
        return "SN_ER_WRITE_ONLY";
    case SN_ER_READ_ONLY:
        return "SN_ER_READ_ONLY";
    case SN_ER_FAILED:
        return "SN_ER_FAILED";
    case SN_OK:
        return "SN_OK";
    case SN_INITILIZED:
        return "SN_INITILIZED";
    default:
        return "unknown code";
    }
}

// Describe and EventJson print the numeric ID beside this name, so an event without a name here
// can still be told apart.
const char *EventName(int id) {
    switch (id) {
    case SN_Inf_UpdateInterface_Data:
        return "SN_Inf_UpdateInterface_Data";
    case SN_Inf_SendInfoSpec:
        return "SN_Inf_SendInfoSpec";
    case SN_SenHub_Register:
        return "SN_SenHub_Register";
    case SN_SenHub_SendInfoSpec:
        return "SN_SenHub_SendInfoSpec";
    case SN_SenHub_AutoReportData:
        return "SN_SenHub_AutoReportData";
    case SN_SenHub_Disconnect:
        return "SN_SenHub_Disconnect";
    default:
        return "unknown event";
    }
}

// A JSON string literal of any bytes: escapes what JSON requires and replaces bytes that are not UTF-8.
std::string Quote(const std::string &s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // The lead byte gives the length of the sequence: C3 A9 starts with C3 and has 2
            // bytes. A lone continuation byte (80 to BF) and the leads C0 and C1 get length 0 and
            // so count as invalid.
            std::size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
            // A sequence cut off by the end of the string is invalid; the length test comes first
            // so that the loop never reads past the end.
            bool valid = len > 0 && i + len <= s.size();
            for (std::size_t k = 1; valid && k < len; ++k) {
                valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
            }
            if (valid && len == 3) {
                const auto c1 = static_cast<unsigned char>(s[i + 1]);
                valid = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0); // overlong, surrogates
            } else if (valid && len == 4) {
                const auto c1 = static_cast<unsigned char>(s[i + 1]);
                // F0 followed by less than 90 is an overlong form, and F4 followed by 90 or more
                // lies beyond U+10FFFF, the last code point.
                valid = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
            }
            if (valid) {
                out.append(s, i, len);
                i += len;
            } else {
                out += "\\ufffd";
                ++i;
            }
        }
    }
    return out + "\"";
}

// For the fixed character arrays of the driver's records: strnlen stops at the array's end, so a
// field filled to its last byte without a NUL is still read within bounds. N comes from the array
// type, so a plain pointer does not compile here.
template <std::size_t N> std::string Field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Turns a null pointer from the driver into an empty string, since building a std::string from
// null is undefined.
std::string Text(const char *s) {
    return s != nullptr ? s : "";
}

// "Temperature=23.5 Humidity=45" from an item text of comma-separated objects.
std::string Summary(const std::string &itemText) {
    // The item text is a list of objects without brackets, such as
    // {"n":"Temperature","v":23.5},{"n":"Humidity","v":45}. The brackets make it one JSON
    // document; text that still does not parse is shown as it came.
    const std::string array = "[" + itemText + "]";
    json_object *doc = json_tokener_parse(array.c_str());
    if (doc == nullptr || !json_object_is_type(doc, json_type_array)) {
        json_object_put(doc);
        return itemText;
    }
    std::string out;
    for (std::size_t i = 0; i < json_object_array_length(doc); ++i) {
        json_object *point = json_object_array_get_idx(doc, i);
        json_object *name = nullptr;
        if (!json_object_object_get_ex(point, "n", &name)) {
            continue;
        }
        // The first of the three keys present gives the value, so a point prints at most once. A
        // point with a name but none of these keys is left out of the summary.
        for (const char *key : {"v", "sv", "bv"}) {
            json_object *value = nullptr;
            if (json_object_object_get_ex(point, key, &value)) {
                out += (out.empty() ? "" : " ") + Text(json_object_get_string(name)) + "=" +
                       Text(json_object_get_string(value));
                break;
            }
        }
    }
    // The strings json-c returned belong to the document. They were copied into `out` above, so
    // the document can be released here.
    json_object_put(doc);
    return out;
}

// One type and data pair of a report. The sizes are the numbers the driver gave, kept apart from
// the strings' own lengths so that the JSON output shows what was really reported.
struct Item {
    std::string type;
    int sizeType;
    std::string data;
    int sizeData;
};

// A deep copy of one report: the driver's record is gone once the callback returns.
struct Event {
    // Seconds since the host started, taken in the callback: the time of the report, not the time
    // it was printed.
    double t;
    int id;
    int size;
    std::string uid;
    std::string comType;
    std::string hostName, sn, product;
    // The count the record claimed. With a null item array it stays as claimed while `items` is
    // empty, so loops go by items.size().
    int typeCount = 0;
    std::vector<Item> items;
};

// What the table shows of one hub, kept in hubs_ under its device ID. Reports create and update
// rows; a disconnect only marks the row, so a lost hub stays visible with its last data.
struct HubRow {
    std::string hostName, product, lastData;
    Clock::time_point lastReport;
    bool connected = true;
};

// The loaded driver and its entry points. The pointers are valid only while the handle is open,
// and the destructor closes it, so the object must outlive the Host using it and must not be
// copied: two copies would each close the handle.
struct Library {
    void *handle = nullptr;
    SN_CODE (*Initialize)(void *) = nullptr;
    SN_CODE (*Uninitialize)(void *) = nullptr;
    SN_CODE (*GetVersion)(char *, int) = nullptr;
    void (*SetUpdateDataCbf)(UpdateSNDataCbf) = nullptr;
    SN_CODE (*GetCapability)(SNMultiInfInfo *) = nullptr;
    SN_CODE (*GetData)(SN_CTL_ID, InSenData *, OutSenData *) = nullptr;
    SN_CODE (*SetData)(SN_CTL_ID, InSenData *, OutSenData *) = nullptr;
    // Optional: a driver without the status calls still loads.
    vozUzozOra_GetStatus_Fn GetStatus = nullptr;
    // Why the last set failed. Request reads it through CallText, which treats a null pointer as a
    // driver without the call.
    vozUzozOra_LastSetResult_Fn LastSetResult = nullptr;
    vozUzozOra_Reload_Fn Reload = nullptr;

    bool Load(const std::string &path) {
        // RTLD_NOW resolves the driver's symbols here, so a missing dependency fails with a
        // message at load and not in the middle of a later call. RTLD_LOCAL keeps the driver's
        // symbols from serving libraries loaded afterwards.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "snhost: cannot load %s: %s\n", path.c_str(), dlerror());
            return false;
        }
        GetStatus = reinterpret_cast<vozUzozOra_GetStatus_Fn>(dlsym(handle, "vozUzozOra_GetStatus"));
        LastSetResult =
            reinterpret_cast<vozUzozOra_LastSetResult_Fn>(dlsym(handle, "vozUzozOra_LastSetResult"));
        Reload = reinterpret_cast<vozUzozOra_Reload_Fn>(dlsym(handle, "vozUzozOra_Reload"));
        // The seven required functions; the chain stops at the first one missing, which Bind has
        // then named. The handle stays open after a failure and is closed by the destructor.
        return Bind(Initialize, "SN_Initialize") && Bind(Uninitialize, "SN_Uninitialize") &&
               Bind(GetVersion, "SN_GetVersion") && Bind(SetUpdateDataCbf, "SN_SetUpdateDataCbf") &&
               Bind(GetCapability, "SN_GetCapability") && Bind(GetData, "SN_GetData") &&
               Bind(SetData, "SN_SetData");
    }
    // The type of the function pointer comes from the member passed in, so that declaration is the
    // only thing that ties a name to its signature: dlsym returns a bare address and cannot check
    // it.
    template <typename F> bool Bind(F &fn, const char *name) {
        void *sym = dlsym(handle, name);
        if (sym == nullptr) {
            std::fprintf(stderr, "snhost: the library has no %s\n", name);
            return false;
        }
        fn = reinterpret_cast<F>(sym);
        return true;
    }
    ~Library() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
};

// Set by the handler and tested by main's loop. The pipe goes with it: the flag says that the run
// is over, the byte in the pipe wakes the poll that would otherwise sleep up to a second.
std::atomic<bool> g_signalled{false};
int g_wakePipe[2] = {-1, -1};

// A signal may arrive on any thread and at any point, so the handler does no more than an atomic
// store and a write, both allowed there. No lock, no allocation and no printing belong here.
void OnSignal(int) {
    g_signalled = true;
    const char b = 's';
    [[maybe_unused]] ssize_t n = write(g_wakePipe[1], &b, 1);
}

class Host {
public:
    // Keeps references to both arguments, so the library and the options must outlive the Host.
    // The clock read here is the zero of every time printed.
    Host(Library &lib, const Options &o) : lib_(lib), opts_(o), start_(Clock::now()) {}

    bool Start() {
        // Zeroed first, so that the text printed below is empty if the driver writes nothing.
        char version[32] = {};
        lib_.GetVersion(version, sizeof version);
        Emit("snhost: driver " + opts_.library + ", version " + Field(version),
             "{\"t\":" + Now() + ",\"library\":" + Quote(opts_.library) +
                 ",\"version\":" + Quote(Field(version)) + "}");
        // The printer runs before the callback is set, so the first reports already have a thread
        // to print them. From here on Stop must be called: destroying a thread that is still
        // joinable ends the process.
        printer_ = std::thread([this] { PrinterLoop(); });
        // The host's own pointer comes back as the callback's fourth argument.
        lib_.Initialize(this);
        // From here on reports can arrive on the driver's thread and use this object, which
        // therefore must stay alive until Uninitialize has been called in Stop.
        lib_.SetUpdateDataCbf(&Host::Callback);
        return Capability() == SN_OK;
    }

    void Stop() {
        // The driver goes first, while the printer still runs, so that reports made during its
        // shutdown are queued and printed. No lock is held, because such a report takes mutex_ in
        // Record.
        lib_.Uninitialize(nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the lock so that the printer cannot test its condition, miss the change
            // and go to sleep. It empties the queue before it leaves, so the join waits for the
            // last reports.
            stopping_ = true;
        }
        changed_.notify_all();
        printer_.join();
        Emit("snhost: driver stopped", "{\"t\":" + Now() + ",\"stopped\":true}");
    }

    // One command line; false for quit.
    bool Command(const std::string &line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb.empty() || verb[0] == '#') {
            return true;
        }
        if (verb == "quit" || verb == "exit") {
            return false;
        }
        if (verb == "hubs") {
            Hubs();
        } else if (verb == "cap") {
            Capability();
        } else if (verb == "status") {
            Status();
        } else if (verb == "reload") {
            Reload();
        } else if (verb == "get" || verb == "set") {
            std::string target, type, name, value;
            in >> target >> type >> name;
            // The value is the rest of the line, so it may hold spaces: "set LAN0 Info Name my
            // hub" leaves " my hub", and the erase makes it "my hub". A rest of spaces only
            // becomes empty, which a set refuses.
            std::getline(in, value);
            value.erase(0, value.find_first_not_of(' '));
            if (name.empty() || (verb == "set" && value.empty())) {
                Error(verb, verb == "get" ? "usage: get <hub|LAN0> <type> <name>"
                                          : "usage: set <hub|LAN0> <type> <name> <value>");
            } else {
                Request(verb == "set", target, type, name, value);
            }
        } else if (verb == "help") {
            Usage(stdout);
        } else {
            Error(verb, "unknown command (hubs, get, set, cap, status, quit)");
        }
        return true;
    }

    // Redraws the watch table when something changed (or a second passed).
    void Tick() {
        if (opts_.watch) {
            std::lock_guard<std::mutex> lock(mutex_);
            dirty_ = true;
            changed_.notify_all();
        }
    }

private:
    // The C entry the driver calls; it finds the Host through the user pointer and leaves the work
    // to Record.
    static SN_CODE Callback(const int id, const void *data, const int size, void *user, void *, void *,
                            void *) {
        // Nothing may escape into the driver's thread; the result is ignored anyway.
        try {
            static_cast<Host *>(user)->Record(id, data, size);
        } catch (...) {
        }
        return SN_OK;
    }

    static void CopyItems(const InDataClass &cls, Event &e) {
        // The strings are copied here because their pointers end with the record. A null array
        // gives no items, whatever the count says.
        e.typeCount = cls.iTypeCount;
        for (int i = 0; cls.pInBaseDataArray != nullptr && i < cls.iTypeCount; ++i) {
            const InBaseData &item = cls.pInBaseDataArray[i];
            e.items.push_back({Text(item.psType), item.iSizeType, Text(item.psData), item.iSizeData});
        }
    }

    // Runs on the driver's thread under its registry lock: copy and hand over, nothing slow.
    void Record(int id, const void *data, int size) {
        Event e;
        e.t = Seconds();
        e.id = id;
        e.size = size;
        // The ID decides which record type the pointer is cast to, so a new event must be added
        // here with its own type. A null record, or an ID without a branch, leaves an event with
        // only its time, ID and size.
        if (data != nullptr) {
            if (id == SN_Inf_UpdateInterface_Data) {
                const auto *rec = static_cast<const SNInterfaceData *>(data);
                e.comType = Field(rec->sComType);
                e.uid = Field(rec->sInfID);
                CopyItems(rec->inDataClass, e);
            } else if (id == SN_SenHub_Register) {
                const auto *rec = static_cast<const SenHubInfo *>(data);
                e.uid = Field(rec->sUID);
                e.hostName = Field(rec->sHostName);
                e.sn = Field(rec->sSN);
                e.product = Field(rec->sProduct);
            } else if (id == SN_SenHub_SendInfoSpec || id == SN_SenHub_AutoReportData ||
                       id == SN_SenHub_Disconnect) {
                const auto *rec = static_cast<const InSenData *>(data);
                e.uid = Field(rec->sUID);
                CopyItems(rec->inDataClass, e);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The lock covers only the move into the queue, so the driver's thread waits at most
            // for the printer's short work under mutex_, not for its output.
            queue_.push_back(std::move(e));
        }
        changed_.notify_all();
    }

    // The printer thread: it applies queued reports to the table, prints them and, with --watch,
    // redraws the screen. It holds mutex_ while it works on shared state and releases it around
    // each output and each driver call.
    void PrinterLoop() {
        std::unique_lock<std::mutex> lock(mutex_);
        auto nextDraw = Clock::now();
        while (true) {
            // Wakes for a report, a redraw request or the end, and otherwise when nextDraw is
            // reached. That time starts at now, so the watch screen appears at once.
            changed_.wait_until(lock, nextDraw, [this] { return stopping_ || !queue_.empty() || dirty_; });
            while (!queue_.empty()) {
                Event e = std::move(queue_.front());
                queue_.pop_front();
                Apply(e);
                const std::string text = Describe(e), json = opts_.json ? EventJson(e) : "";
                // Emit must run unlocked: with --watch it takes mutex_ itself, and that mutex is
                // not recursive. It also lets the driver's callback queue reports while a slow
                // terminal is written to.
                lock.unlock();
                Emit(text, json);
                lock.lock();
            }
            if (opts_.watch && (dirty_ || Clock::now() >= nextDraw)) {
                // Cleared before the lock is released, so a change that arrives while the status
                // is read or the screen is written sets it again and brings another draw.
                dirty_ = false;
                lock.unlock();
                const std::string status = StatusText();
                lock.lock();
                const std::string screen = Screen(status);
                lock.unlock();
                std::fputs(screen.c_str(), stdout);
                std::fflush(stdout);
                lock.lock();
                nextDraw = Clock::now() + 1s;
            } else if (!opts_.watch) {
                // Without --watch nothing is drawn, but the time must still move on; a nextDraw in
                // the past would make wait_until return immediately and the loop spin.
                nextDraw = Clock::now() + 1s;
            }
            // The queue is tested again because reports may have come in while the lock was open
            // for drawing; those get another pass before the thread ends.
            if (stopping_ && queue_.empty()) {
                return;
            }
        }
    }

    // The hub table follows the reports (under mutex_).
    void Apply(const Event &e) {
        const auto now = Clock::now();
        if (e.id == SN_SenHub_Register) {
            // Creates the row when the hub is new. A hub that registers again keeps its row and
            // its last data, while its names are replaced.
            HubRow &row = hubs_[e.uid];
            row.hostName = e.hostName;
            row.product = e.product;
            row.connected = true;
            row.lastReport = now;
        } else if (e.id == SN_SenHub_SendInfoSpec || e.id == SN_SenHub_AutoReportData) {
            // A data report also creates a missing row and marks a disconnected hub connected
            // again; its names stay as the last register left them.
            HubRow &row = hubs_[e.uid];
            row.connected = true;
            row.lastReport = now;
            for (const auto &item : e.items) {
                if (item.type == "SenData") {
                    // With several SenData items in one report the last one stays in the table.
                    row.lastData = Summary(item.data);
                }
            }
        } else if (e.id == SN_SenHub_Disconnect) {
            const auto it = hubs_.find(e.uid);
            if (it != hubs_.end()) {
                it->second.connected = false;
                // The age column thus counts from the disconnect, not from the last data. A
                // disconnect for a hub without a row adds none.
                it->second.lastReport = now;
            }
        }
    }

    std::string Describe(const Event &e) const {
        char head[160];
        // The time field and its brackets take 11 columns, as in "[  12.345] ", and the item lines
        // are indented by 11 spaces, so they start under the event name. Change both together.
        std::snprintf(head, sizeof head, "[%8.3f] %s (%d)", e.t, EventName(e.id), e.id);
        std::string out = head;
        switch (e.id) {
        case SN_Inf_UpdateInterface_Data:
            out +=
                " interface " + e.uid + " (" + e.comType + "), " + std::to_string(e.typeCount) + " item(s)";
            break;
        case SN_SenHub_Register:
            out += " hub " + e.uid + " host \"" + e.hostName + "\" sn \"" + e.sn + "\" product \"" +
                   e.product + "\"";
            break;
        case SN_SenHub_SendInfoSpec:
        case SN_SenHub_AutoReportData:
            out += " hub " + e.uid + ", " + std::to_string(e.typeCount) + " item(s)";
            break;
        case SN_SenHub_Disconnect:
            out += " hub " + e.uid + " disconnected";
            break;
        default:
            out += " size " + std::to_string(e.size);
        }
        for (const auto &item : e.items) {
            out += "\n           " + item.type + ": " + item.data;
        }
        return out;
    }

    // The same event as one JSON object. Register events carry the names and no items; the others
    // carry the count and an item array, which is empty when nothing was copied. Texts go through
    // Quote, since they come from devices.
    std::string EventJson(const Event &e) const {
        char t[32];
        std::snprintf(t, sizeof t, "%.3f", e.t);
        std::string out = std::string("{\"t\":") + t + ",\"event\":" + Quote(EventName(e.id)) +
                          ",\"id\":" + std::to_string(e.id) + ",\"size\":" + std::to_string(e.size) +
                          ",\"uid\":" + Quote(e.uid);
        if (e.id == SN_Inf_UpdateInterface_Data) {
            out += ",\"comType\":" + Quote(e.comType);
        }
        if (e.id == SN_SenHub_Register) {
            out += ",\"hostName\":" + Quote(e.hostName) + ",\"sn\":" + Quote(e.sn) +
                   ",\"product\":" + Quote(e.product);
        } else {
            out += ",\"typeCount\":" + std::to_string(e.typeCount) + ",\"items\":[";
            for (std::size_t i = 0; i < e.items.size(); ++i) {
                const auto &item = e.items[i];
                out += std::string(i > 0 ? "," : "") + "{\"type\":" + Quote(item.type) +
                       ",\"sizeType\":" + std::to_string(item.sizeType) + ",\"data\":" + Quote(item.data) +
                       ",\"sizeData\":" + std::to_string(item.sizeData) + "}";
            }
            out += "]";
        }
        return out + "}";
    }

    // Builds the whole watch screen as one string, beginning with the sequences that move the
    // cursor home and clear the terminal. The caller holds mutex_, since the interface names, the
    // table and the recent lines are all shared.
    std::string Screen(const std::string &status) const {
        std::string s = "\033[H\033[2J";
        char line[512];
        std::snprintf(line, sizeof line, "snhost  %s  interface %s %s  t=%.0f s\n\n", opts_.library.c_str(),
                      infName_.c_str(), infId_.c_str(), Seconds());
        s += line;
        s += TableLocked(status);
        s += "\n";
        for (const auto &l : recent_) {
            s += l + "\n";
        }
        return s;
    }

    // The driver's status text, "" when it has no status call.
    std::string StatusText() const { return CallText(lib_.GetStatus); }

    // The text of one of the driver's optional text calls; "" when it has none.
    static std::string CallText(int (*call)(char *, int)) {
        if (call == nullptr) {
            return {};
        }
        // Asks for the length first, with no buffer. A length of zero or below counts as no text.
        const int len = call(nullptr, 0);
        if (len <= 0) {
            return {};
        }
        std::string text(static_cast<std::size_t>(len) + 1, '\0');
        const int got = call(text.data(), len + 1);
        // The text may change between the two calls, so the second result is limited to the
        // buffer: with 100 announced and 120 returned, 100 characters are kept. A negative result
        // leaves the string empty.
        text.resize(static_cast<std::size_t>(std::clamp(got, 0, len)));
        return text;
    }

    // One member of the status text, as written ("" when absent).
    static std::string StatusMember(const std::string &status, const std::string &key) {
        const auto at = status.find("\"" + key + "\":");
        if (at == std::string::npos) {
            return {};
        }
        // Skips the key, its two quotes and the colon: for "state": that is 5 + 3 characters. A
        // quoted value is returned without its quotes, while a number runs to the next comma or
        // closing brace.
        auto from = at + key.size() + 3;
        const bool text = from < status.size() && status[from] == '"';
        from += text ? 1 : 0;
        const auto end = text ? status.find('"', from) : status.find_first_of(",}", from);
        return end == std::string::npos ? std::string() : status.substr(from, end - from);
    }

    void Status() {
        const std::string status = StatusText();
        if (status.empty()) {
            Error("status", "the driver has no status call");
            return;
        }
        // The status is put into the JSON line unquoted, as an object of its own; Reload parses
        // the same text as JSON.
        Emit("> status: " + status, "{\"t\":" + Now() + ",\"command\":\"status\",\"status\":" + status + "}");
    }

    // The driver's reload of its configuration file, and what came of it.
    void Reload() {
        if (lib_.Reload == nullptr) {
            Error("reload", "the driver has no reload call");
            return;
        }
        const int rc = lib_.Reload();
        std::string text;
        switch (rc) {
        case VOZUZOZORA_RELOAD_DONE:
            text = "reloaded: the file changed, the driver connects again with it";
            break;
        case VOZUZOZORA_RELOAD_UNCHANGED:
            text = "unchanged: the file holds the running configuration";
            break;
        case VOZUZOZORA_RELOAD_REFUSED:
            text = "refused: the driver goes on with its running configuration";
            break;
        case VOZUZOZORA_RELOAD_NOT_RUNNING:
            text = "the driver is not running";
            break;
        default:
            text = "result " + std::to_string(rc);
            break;
        }
        // Why the file was refused: the driver's check, one line a finding.
        std::string why;
        if (rc == VOZUZOZORA_RELOAD_REFUSED) {
            // The reason is read from the status text, so it takes a second driver call. Like the
            // reload itself it is made without mutex_, which the driver's reports need.
            if (json_object *doc = json_tokener_parse(StatusText().c_str()); doc != nullptr) {
                json_object *member = nullptr;
                if (json_object_object_get_ex(doc, "reload_error", &member)) {
                    why = json_object_get_string(member);
                }
                json_object_put(doc);
            }
        }
        std::string lines = "> reload: " + text;
        std::string indented = why;
        // Each further line of the reason is indented by two spaces. The step of 3 passes over the
        // newline and the spaces just inserted; without it the search would find the same newline
        // forever.
        for (std::size_t at = 0; (at = indented.find('\n', at)) != std::string::npos; at += 3) {
            indented.replace(at, 1, "\n  ");
        }
        if (!why.empty()) {
            lines += "\n  " + indented;
        }
        Emit(lines, "{\"t\":" + Now() + ",\"command\":\"reload\",\"result\":" + std::to_string(rc) +
                        ",\"text\":" + Quote(text) + (why.empty() ? "" : ",\"reload_error\":" + Quote(why)) +
                        "}");
    }

    // The hub table (mutex_ held), under the driver's status (read before the
    // lock: the status call takes the driver's registry lock, which a report
    // waiting for mutex_ may hold).
    std::string TableLocked(const std::string &status) const {
        std::string s;
        char line[512];
        if (!status.empty()) {
            // The driver's own view first: a host that only sees no reports
            // cannot tell a quiet network from a driver without a broker.
            std::string state = "driver: " + StatusMember(status, "state");
            for (const char *key :
                 {"broker", "error", "next_attempt_s", "connected_s", "hubs", "reconnects"}) {
                const std::string value = StatusMember(status, key);
                if (!value.empty()) {
                    state += std::string("  ") + key + "=" + value;
                }
            }
            s += state + "\n";
        }
        std::snprintf(line, sizeof line, "%-18s %-16s %-12s %-6s %-13s %s\n", "DEVICE ID", "HOST NAME",
                      "PRODUCT", "AGE s", "STATE", "LAST DATA");
        s += line;
        const auto now = Clock::now();
        // The map keeps the rows sorted by device ID, so a hub holds its place between redraws
        // however its reports arrive.
        for (const auto &[uid, row] : hubs_) {
            const double age = std::chrono::duration<double>(now - row.lastReport).count();
            std::snprintf(line, sizeof line, "%-18s %-16s %-12s %-6.0f %-13s %s\n", uid.c_str(),
                          row.hostName.c_str(), row.product.c_str(), age,
                          row.connected ? "connected" : "disconnected", row.lastData.c_str());
            s += line;
        }
        if (hubs_.empty()) {
            s += "(no hubs yet)\n";
        }
        return s;
    }

    void Hubs() {
        std::string text, json = "{\"t\":" + Now() + ",\"command\":\"hubs\",\"hubs\":[";
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Indented like the item lines, so the table stays with its command in a mixed log.
            const std::string table = TableLocked(std::string());
            text = "> hubs";
            // Every table row ends with a newline, so splitting at each one loses nothing and adds
            // no empty last line.
            for (std::size_t start = 0, nl = table.find('\n'); nl != std::string::npos;
                 start = nl + 1, nl = table.find('\n', start)) {
                text += "\n           " + table.substr(start, nl - start);
            }
            bool first = true;
            const auto now = Clock::now();
            for (const auto &[uid, row] : hubs_) {
                char age[32];
                std::snprintf(age, sizeof age, "%.1f",
                              std::chrono::duration<double>(now - row.lastReport).count());
                json += std::string(first ? "" : ",") + "{\"uid\":" + Quote(uid) +
                        ",\"hostName\":" + Quote(row.hostName) + ",\"product\":" + Quote(row.product) +
                        ",\"lastData\":" + Quote(row.lastData) + ",\"age\":" + age +
                        ",\"connected\":" + (row.connected ? "true" : "false") + "}";
                first = false;
            }
        }
        // Outside the block because Emit locks mutex_ itself with --watch.
        Emit(text, json + "]}");
    }

    // Reads the interface's description, at the start and for the cap command. A success also
    // stores the interface's name and ID, by which Request recognises a target that is not a hub.
    SN_CODE Capability() {
        SNMultiInfInfo caps{};
        int capacity = 256;
        OutBaseData item{};
        item.psData = static_cast<char *>(std::calloc(1, static_cast<std::size_t>(capacity)));
        // The driver gets the buffer's size through this pointer and can write a size back through
        // it, which is why the JSON below prints `capacity` after the call.
        item.iSizeData = &capacity;
        caps.SNInfs[0].outDataClass.iTypeCount = 1;
        caps.SNInfs[0].outDataClass.pOutBaseDataArray = &item;
        const SN_CODE rc = lib_.GetCapability(&caps);
        std::string text = std::string("> cap: ") + CodeName(rc);
        std::string json = "{\"t\":" + Now() + ",\"command\":\"cap\",\"result\":" + Quote(CodeName(rc)) +
                           ",\"code\":" + std::to_string(rc);
        if (rc == SN_OK) {
            // Copied out of the record before locking, so that mutex_ is held just for the two
            // assignments and never during the driver call above.
            const std::string infName = Field(caps.SNInfs[0].sInfName), infId = Field(caps.SNInfs[0].sInfID);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                infName_ = infName;
                infId_ = infId;
            }
            text += ", " + Field(caps.sComType) + " interface " + infName + " " + infId + "\n           " +
                    Text(item.psType) + ": " + Text(item.psData);
            json += ",\"comType\":" + Quote(Field(caps.sComType)) + ",\"infName\":" + Quote(infName) +
                    ",\"infId\":" + Quote(infId) + ",\"type\":" + Quote(Text(item.psType)) +
                    ",\"sizeType\":" + std::to_string(item.iSizeType) +
                    ",\"data\":" + Quote(Text(item.psData)) + ",\"sizeData\":" + std::to_string(capacity);
        }
        // The type text is the driver's malloc, handed over on every call.
        std::free(item.psType);
        // Freed through the item and not through a saved pointer, because the driver may have put
        // a larger buffer there. Both frees run on failure too; free accepts null.
        std::free(item.psData);
        Emit(text, json + "}");
        return rc;
    }

    // Decides whether a typed value is sent as a number or as text. The whole word must convert:
    // "21 C" stops at the space and is text. strtod skips leading blanks, hence the test of the
    // first character.
    static bool IsNumber(const std::string &v) {
        if (v.empty() || std::isspace(static_cast<unsigned char>(v[0]))) {
            return false;
        }
        char *end = nullptr;
        errno = 0;
        const double d = std::strtod(v.c_str(), &end);
        // strtod also reads "inf" and "nan", which JSON cannot express, and sets errno for a
        // number out of range such as 1e999. All of these are sent as text.
        return *end == '\0' && errno == 0 && std::isfinite(d);
    }

    // The data text of one request item. Without a value, for a get, it holds only the name:
    // {"n":"Temperature"}. A typed 25 gives "v":25, while a typed "25" in quotes gives "sv":"25",
    // which is how a user sends digits as a string.
    static std::string ItemText(const std::string &name, const std::string *value) {
        std::string text = "{\"n\":" + Quote(name);
        if (value != nullptr) {
            std::string v = *value;
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
                v = v.substr(1, v.size() - 2);
                text += ",\"sv\":" + Quote(v);
            } else if (IsNumber(v)) {
                // The number goes out as it was typed, so 23.50 is not rounded or reformatted on
                // the way.
                text += ",\"v\":" + v;
            } else {
                text += ",\"sv\":" + Quote(v);
            }
        }
        return text + "}";
    }

    void Request(bool set, const std::string &target, const std::string &type, const std::string &name,
                 const std::string &value) {
        std::string uid = target;
        bool interface = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // LAN0, the interface's name and its ID all mean the interface; anything else is taken
            // as a hub's ID. Name and ID are filled by a successful Capability, and the test for
            // an empty ID keeps an unset one from matching.
            if (target == "LAN0" || target == infName_ || (!infId_.empty() && target == infId_)) {
                uid = infId_;
                interface = true;
            }
        }
        std::string inType = type, inText = ItemText(name, set ? &value : nullptr);
        InBaseData in{};
        // The request points into these local strings, so they must stay alive and unchanged until
        // the driver call has returned. The sizes do not count the terminating NUL.
        in.psType = inType.data();
        in.iSizeType = static_cast<int>(inType.size());
        in.psData = inText.data();
        in.iSizeData = static_cast<int>(inText.size());
        InSenData request{};
        // Writes at most the field's size and always ends it with a NUL; an ID longer than the
        // field is cut.
        std::snprintf(request.sUID, sizeof request.sUID, "%s", uid.c_str());
        request.inDataClass.iTypeCount = 1;
        request.inDataClass.pInBaseDataArray = &in;

        int capacity = 128;
        std::string outType = type;
        OutBaseData out{};
        out.psType = outType.data();
        out.iSizeType = static_cast<int>(outType.size());
        // Must come from malloc or calloc, never from a std::string or the stack, because the
        // driver may call realloc on it. The type text beside it stays the host's own string and
        // is not freed.
        out.psData = static_cast<char *>(std::calloc(1, static_cast<std::size_t>(capacity)));
        out.iSizeData = &capacity;
        OutSenData answer{};
        std::snprintf(answer.sUID, sizeof answer.sUID, "%s", uid.c_str());
        answer.outDataClass.iTypeCount = 1;
        answer.outDataClass.pOutBaseDataArray = &out;

        // Target and verb pick one of four commands: "get LAN0 ..." gives SN_Inf_Get, and a set on
        // a hub gives SN_SenHub_Set.
        const SN_CTL_ID cmd =
            interface ? (set ? SN_Inf_Set : SN_Inf_Get) : (set ? SN_SenHub_Set : SN_SenHub_Get);
        // Called without mutex_: the driver's thread can deliver reports meanwhile, and Record
        // needs that lock to queue them.
        const SN_CODE rc = set ? lib_.SetData(cmd, &request, &answer) : lib_.GetData(cmd, &request, &answer);
        // Why a hub set failed, asked on this thread right after it.
        const std::string why =
            set && !interface && rc != SN_OK ? CallText(lib_.LastSetResult) : std::string();
        // The driver may have replaced the buffer with realloc: free what the item holds now.
        const std::string reply = Text(out.psData);
        std::free(out.psData);

        // A rename that the driver confirmed is entered here because Apply takes a host name only
        // from a register event; otherwise the table would show the old name until the hub
        // registers again.
        if (rc == SN_OK && set && !interface && type == "Info" && name == "Name") {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = hubs_.find(uid);
            if (it != hubs_.end()) {
                it->second.hostName = value;
            }
        }
        std::string text = "> " + std::string(set ? "set " : "get ") + target + " " + type + " " + name +
                           (set ? " " + value : "") + ": " + CodeName(rc);
        if (!reply.empty()) {
            text += ", reply " + reply;
        }
        if (!why.empty()) {
            text += ", why " + why;
        }
        std::string json = "{\"t\":" + Now() + ",\"command\":" + Quote(set ? "set" : "get") +
                           ",\"target\":" + Quote(target) + ",\"uid\":" + Quote(uid) +
                           ",\"type\":" + Quote(type) + ",\"name\":" + Quote(name) +
                           (set ? ",\"value\":" + Quote(value) : "") + ",\"result\":" + Quote(CodeName(rc)) +
                           ",\"code\":" + std::to_string(rc) + ",\"reply\":" + Quote(reply) +
                           (why.empty() ? "" : ",\"why\":" + why) + "}";
        Emit(text, json);
    }

    // For commands the host turns down itself. In JSON the member is "error" in place of "result",
    // so a reader can tell it from a driver's answer.
    void Error(const std::string &verb, const std::string &message) {
        Emit("> " + verb + ": " + message,
             "{\"t\":" + Now() + ",\"command\":" + Quote(verb) + ",\"error\":" + Quote(message) + "}");
    }

    // One result or event: a line (or JSON object) on stdout, or the log under the watch table.
    void Emit(const std::string &text, const std::string &json) {
        // With --watch the line is stored for the printer to draw, so the caller must not hold
        // mutex_. Only the first line of a text is kept, and only the newest 12 entries, so the
        // log cannot push the table off the screen.
        if (opts_.watch) {
            std::lock_guard<std::mutex> lock(mutex_);
            std::string first = text.substr(0, text.find('\n'));
            recent_.push_back(first);
            while (recent_.size() > 12) {
                recent_.pop_front();
            }
            dirty_ = true;
            changed_.notify_all();
            return;
        }
        // Both the main thread and the printer come here; the lock keeps a text and its newline
        // together.
        std::lock_guard<std::mutex> lock(printMutex_);
        std::fputs((opts_.json ? json : text).c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    // The time since the start as text, with three decimals, ready to be put into a JSON line as a
    // number.
    std::string Now() const {
        char t[32];
        std::snprintf(t, sizeof t, "%.3f", Seconds());
        return t;
    }

    Library &lib_;
    const Options &opts_;
    const Clock::time_point start_;
    std::thread printer_;
    std::mutex printMutex_;
    // Guards the queue, both flags, the hub table, the recent lines and the interface names. The
    // driver's thread takes it while holding the registry lock, so it must never be held around a
    // call into the driver: the two threads would wait for each other.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> queue_;
    bool stopping_ = false;
    // Asks the printer for a redraw. It is set only with --watch; otherwise it would wake a
    // printer that never clears it.
    bool dirty_ = false;
    std::map<std::string, HubRow> hubs_;
    std::deque<std::string> recent_;
    std::string infName_, infId_;
};

bool ParseArgs(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value matches only when a word follows; as the last word it falls
        // through to the "unknown or incomplete" message.
        if (a == "--lib" && i + 1 < argc) {
            o.library = argv[++i];
        } else if (a == "--check-config" && i + 1 < argc) {
            o.checkConfig = argv[++i];
            // An empty name is refused here because main takes an empty checkConfig to mean that
            // no check was asked for.
            if (o.checkConfig.empty()) {
                std::fprintf(stderr, "snhost: --check-config needs a file\n");
                return false;
            }
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--watch") {
            o.watch = true;
        } else if (a == "--seconds" && i + 1 < argc) {
            char *end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            // An empty word converts to 0 and an overflow to the limit of long, so the range test
            // refuses both. The upper bound of a year, 31536000 seconds, also fits the int it is
            // stored in.
            if (*end != '\0' || v < 1 || v > 86400L * 365) {
                std::fprintf(stderr, "snhost: --seconds needs a positive number\n");
                return false;
            }
            o.seconds = static_cast<int>(v);
        } else if (a == "-h" || a == "--help") {
            Usage(stdout);
            std::exit(0);
        } else {
            std::fprintf(stderr, "snhost: unknown or incomplete option %s\n", a.c_str());
            return false;
        }
    }
    if (o.library.empty()) {
        o.library = DefaultLibrary();
    }
    return true;
}

// --check-config: the driver's check of a file, printed; 0 good, 1 refused, 2 when it cannot be asked.
int CheckConfig(const Options &o) {
    // Loads the driver directly instead of through Library, since only the check function is
    // needed: nothing is initialised, and the seven functions need not be there.
    void *handle = dlopen(o.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "snhost: cannot load %s: %s\n", o.library.c_str(), dlerror());
        return 2;
    }
    int result = 2;
    const auto check = reinterpret_cast<vozUzozOra_CheckConfig_Fn>(dlsym(handle, "vozUzozOra_CheckConfig"));
    if (check == nullptr) {
        std::fprintf(stderr, "snhost: the library has no vozUzozOra_CheckConfig\n");
    } else {
        // The text may outgrow any first guess: a result above 1 is its length.
        std::string text(256, '\0');
        int rc = check(o.checkConfig.c_str(), text.data(), static_cast<int>(text.size()));
        if (rc > 1) {
            // A result of 900, for example, means 900 characters, so the second call gets 901
            // bytes with the NUL. If that result is again above 1, the check counts as failed and
            // the exit code stays 2.
            text.assign(static_cast<std::size_t>(rc) + 1, '\0');
            rc = check(o.checkConfig.c_str(), text.data(), static_cast<int>(text.size()));
        }
        if (rc == 0 || rc == 1) {
            std::printf("%s\n", text.c_str());
            result = rc;
        } else {
            std::fprintf(stderr, "snhost: the check of %s failed (%d)\n", o.checkConfig.c_str(), rc);
        }
    }
    std::fflush(stdout);
    dlclose(handle);
    return result;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!ParseArgs(argc, argv, o)) {
        Usage(stderr);
        return 2;
    }
    if (!o.checkConfig.empty()) {
        return CheckConfig(o);
    }
    // Must come before anything is written to stdout. Each full line then leaves at once, also
    // when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Created before the handlers are installed, so that the handler always has a descriptor to
    // write to.
    if (pipe(g_wakePipe) != 0) {
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // When the reader of stdout goes away, writing fails with an error instead of ending the
    // process, so the driver can still be shut down in order.
    signal(SIGPIPE, SIG_IGN);

    // Declared before the Host and therefore destroyed after it, so the library is still loaded as
    // long as the Host exists.
    Library lib;
    if (!lib.Load(o.library)) {
        return 1;
    }
    Host host(lib, o);
    host.Start();

    // Counted from the end of the start-up, so a slow start does not shorten the run. The loop
    // uses it only when a limit was given.
    const auto deadline = Clock::now() + std::chrono::seconds(o.seconds);
    bool stdinOpen = true;
    std::string pending;
    bool quit = false;
    while (!quit && !g_signalled) {
        int timeoutMs = 1000;
        if (o.seconds > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                break;
            }
            // Never longer than a second, so the watch table keeps its pace, and shorter near the
            // end: with 250 ms left the poll waits 250 ms.
            timeoutMs = static_cast<int>(std::min<long long>(left, 1000));
        }
        pollfd fds[2] = {{g_wakePipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Once stdin has ended it is left out of the poll; it would be reported as ready every
        // time and turn the wait into a busy loop.
        const int n = poll(fds, stdinOpen ? 2 : 1, timeoutMs);
        host.Tick();
        // A timeout, an interrupted poll and a byte in the wake pipe all lead back to the loop's
        // condition, which tests the signal flag. POLLHUP counts as input because a closed pipe
        // may report nothing else, and the read then finds its end.
        if (n <= 0 || !stdinOpen || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buf[4096];
        const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
        if (got <= 0) {
            // End of input: an interactive session ends; a timed run goes on until its time is up.
            stdinOpen = false;
            // The last line may lack its newline; it is still carried out as a command.
            if (!pending.empty()) {
                quit = !host.Command(pending);
            }
            if (o.seconds == 0) {
                break;
            }
            continue;
        }
        pending.append(buf, static_cast<std::size_t>(got));
        // A read can end inside a line: "hubs\nsta" runs hubs and keeps "sta" until the rest
        // arrives. After quit the remaining lines are not run.
        for (auto nl = pending.find('\n'); nl != std::string::npos && !quit; nl = pending.find('\n')) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Input with CRLF line ends would otherwise carry the carriage return into the last
            // word, such as a set's value.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            quit = !host.Command(line);
        }
    }
    // Every way out of the loop (quit, a signal, the time limit, the end of input) comes through
    // here, so the driver is stopped and the printer joined before the Host and the library are
    // destroyed.
    host.Stop();
    return 0;
}
