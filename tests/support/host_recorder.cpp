/*
 * Acts as a host towards the driver: it loads the library at run time, sends requests with buffers
 * it owns and keeps what the driver calls back with. Initialize gives the driver the recorder's
 * address and Register gives it the callback; the driver hands the address back with each call,
 * and that is how the static Callback finds its recorder. Callbacks append copies under a mutex
 * and wake the waiting test threads, which look at the same list. The remaining helpers measure
 * the process itself and redirect its standard output.
 */
#include "host_recorder.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <iostream>
#include <malloc.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "test_env.hpp"
#include "vozUzozOra_Status.h"

namespace sntest {

namespace {

// F is deduced from the member being filled, so the cast follows the header's type; nothing checks
// that the library's function really has that signature.
template <typename F> void Bind(void *handle, F &fn, const char *name) {
    void *sym = dlsym(handle, name);
    if (sym == nullptr) {
        throw std::runtime_error(std::string("symbol missing from the driver: ") + name);
    }
    fn = reinterpret_cast<F>(sym);
}

// A fixed text field read without trusting its terminator.
template <std::size_t N> std::string Field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

std::string Text(const char *s) {
    return s != nullptr ? std::string(s) : std::string();
}

// Copies the texts up to their terminators and keeps the stated sizes beside them, so a test can
// compare the two. With a null array the stated count is still recorded while the items stay
// empty.
void CopyItems(const InDataClass &cls, RecordedEvent &event) {
    event.typeCount = cls.iTypeCount;
    event.itemArrayNull = cls.pInBaseDataArray == nullptr;
    if (cls.pInBaseDataArray == nullptr) {
        return;
    }
    for (int i = 0; i < cls.iTypeCount; ++i) {
        const InBaseData &item = cls.pInBaseDataArray[i];
        event.items.push_back({Text(item.psType), item.iSizeType, Text(item.psData), item.iSizeData});
    }
}

// Cuts the text to cap - 1 characters to leave room for the terminator; cap must be at least 1.
void CopyText(char *dst, std::size_t cap, const std::string &src) {
    const std::size_t n = std::min(src.size(), cap - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// A value that reads completely as a number goes into "v", anything else into "sv".
bool IsNumber(const std::string &value) {
    // Needed because strtod converts nothing in an empty text and leaves end at the terminator,
    // which would pass for a number read completely.
    if (value.empty()) {
        return false;
    }
    char *end = nullptr;
    std::strtod(value.c_str(), &end);
    // strtod skips leading blanks, so they are ruled out separately: "21.5" is a number, while "21
    // C" and " 5" are text.
    return end != nullptr && *end == '\0' && !std::isspace(static_cast<unsigned char>(value[0]));
}

// Numbers the captures of this process, so that several alive at once write to different files.
std::atomic<int> g_captureCount{0};

} // namespace

HostLibrary::HostLibrary(const std::string &path) {
    // RTLD_NOW makes an unresolved function fail here at load time instead of at its first call in
    // the middle of a test.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char *err = dlerror();
        throw std::runtime_error("dlopen " + path + ": " + (err != nullptr ? err : "?"));
    }
    try {
        Bind(handle_, Initialize, "SN_Initialize");
        Bind(handle_, Uninitialize, "SN_Uninitialize");
        Bind(handle_, GetVersion, "SN_GetVersion");
        Bind(handle_, SetUpdateDataCbf, "SN_SetUpdateDataCbf");
        Bind(handle_, GetCapability, "SN_GetCapability");
        Bind(handle_, GetData, "SN_GetData");
        Bind(handle_, SetData, "SN_SetData");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handle has to
        // be closed here.
        dlclose(handle_);
        throw;
    }
}

HostLibrary::~HostLibrary() {
    // Function pointers taken from this library, members and Symbol results alike, must not be
    // called after this. Uninitialize is not called here; that is left to the user of the library.
    dlclose(handle_);
}

void *HostLibrary::Symbol(const char *name) const {
    return dlsym(handle_, name);
}

std::string HostLibrary::Status() const {
    const auto get = reinterpret_cast<vozUzozOra_GetStatus_Fn>(Symbol("vozUzozOra_GetStatus"));
    if (get == nullptr) {
        return {};
    }
    // Asked for its length first; it may have grown by the second call, which then asks again.
    for (;;) {
        const int length = get(nullptr, 0);
        if (length <= 0) {
            return {};
        }
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        // The buffer has one byte more than the length asked for. If the first call says 100 and
        // this one returns 120, the text has grown and the loop starts over; a return of 90 just
        // shortens the result.
        const int written = get(text.data(), static_cast<int>(text.size()));
        if (written <= length) {
            text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
            return text;
        }
    }
}

HostRecorder::HostRecorder(HostLibrary &lib) : lib_(lib) {}

void HostRecorder::Initialize() {
    // The driver keeps this address for its callbacks, so the recorder must stay alive until the
    // driver has stopped calling back.
    lib_.Initialize(this);
}

void HostRecorder::Register() {
    lib_.SetUpdateDataCbf(&HostRecorder::Callback);
}

void HostRecorder::Start() {
    Initialize();
    Register();
}

SN_CODE HostRecorder::Callback(const int id, const void *data, const int size, void *userData, void *out,
                               void *rev1, void *rev2) {
    auto *self = static_cast<HostRecorder *>(userData);
    if (self == nullptr) {
        std::fprintf(stderr, "HostRecorder: callback %d without user data\n", id);
        return SN_ER_FAILED;
    }
    RecordedEvent event{};
    event.id = id;
    event.size = size;
    event.userData = userData;
    event.trailingArgsNull = out == nullptr && rev1 == nullptr && rev2 == nullptr;
    event.typeCount = 0;
    event.itemArrayNull = true;
    event.thread = std::this_thread::get_id();
    // A callback with a null record is still recorded, with its id and size but no fields or
    // items.
    if (data != nullptr) {
        // The id alone decides which structure the pointer is read as, so each case must match the
        // record the driver sends for that id. An id not listed is recorded without being decoded.
        switch (id) {
        case SN_Inf_UpdateInterface_Data: {
            const auto *rec = static_cast<const SNInterfaceData *>(data);
            event.comType = Field(rec->sComType);
            event.uid = Field(rec->sInfID);
            CopyItems(rec->inDataClass, event);
            break;
        }
        case SN_SenHub_Register: {
            const auto *rec = static_cast<const SenHubInfo *>(data);
            event.uid = Field(rec->sUID);
            event.hostName = Field(rec->sHostName);
            event.sn = Field(rec->sSN);
            event.product = Field(rec->sProduct);
            break;
        }
        case SN_SenHub_SendInfoSpec:
        case SN_SenHub_AutoReportData:
        case SN_SenHub_Disconnect: {
            const auto *rec = static_cast<const InSenData *>(data);
            event.uid = Field(rec->sUID);
            CopyItems(rec->inDataClass, event);
            break;
        }
        default:
            break;
        }
    }
    // Record takes its own copy and has released the mutex when it returns, so onEvent can use the
    // event and may call Events or Clear without deadlock. onEvent is read without a lock and
    // should be set before callbacks can arrive.
    self->Record(event);
    if (self->onEvent) {
        self->onEvent(event);
    }
    return SN_OK;
}

void HostRecorder::Record(RecordedEvent event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Wakes all waiters, since each may be waiting for a different event.
    changed_.notify_all();
}

std::vector<RecordedEvent> HostRecorder::Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// Events already recorded satisfy a wait at once, so a test that wants a fresh event clears the
// list first.
void HostRecorder::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

bool HostRecorder::WaitFor(const std::function<bool(const std::vector<RecordedEvent> &)> &pred,
                           std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with the mutex held and on the live list, so it must not call Events,
    // Clear or another wait on this recorder. It is tried before the first sleep and once more
    // when the time is up.
    return changed_.wait_until(lock, deadline, [&] { return pred(events_); });
}

std::optional<RecordedEvent> HostRecorder::WaitForEvent(int id, const std::string &uid,
                                                        std::chrono::milliseconds timeout) {
    std::optional<RecordedEvent> found;
    WaitFor(
        [&](const std::vector<RecordedEvent> &events) {
            for (const auto &e : events) {
                if (e.id == id && (uid.empty() || e.uid == uid)) {
                    // Copied while the lock is held, because the list may grow or be cleared as
                    // soon as the wait returns. On timeout the result stays empty.
                    found = e;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

SN_CODE HostRecorder::Capability(std::string *infId, std::string *text) {
    SNMultiInfInfo caps{};
    int capacity = 216;
    // The item comes from the C heap zeroed, so psType starts as null and freeing it is harmless
    // if the driver leaves it alone.
    auto *item = static_cast<OutBaseData *>(std::calloc(1, sizeof(OutBaseData)));
    if (item == nullptr) {
        return SN_ER_FAILED;
    }
    item->psData = static_cast<char *>(std::calloc(1, static_cast<std::size_t>(capacity)));
    // The size is passed by address, so this local must live until the call has returned.
    item->iSizeData = &capacity;
    caps.SNInfs[0].outDataClass.iTypeCount = 1;
    caps.SNInfs[0].outDataClass.pOutBaseDataArray = item;
    const SN_CODE rc = lib_.GetCapability(&caps);
    if (infId != nullptr) {
        *infId = Field(caps.SNInfs[0].sInfID);
    }
    if (text != nullptr) {
        *text = Text(item->psData);
    }
    // The type text is the driver's gift to the host on every call.
    std::free(item->psType);
    std::free(item->psData);
    std::free(item);
    return rc;
}

SN_CODE OneItemRequest(const std::function<SN_CODE(InSenData *, OutSenData *)> &call, const std::string &uid,
                       const std::string &type, const std::string &itemText, std::string *reply) {
    // The records take writable pointers, hence the copies. They and the size variables are locals
    // that the records merely point to, so they are valid for this one call only. The sizes leave
    // out the terminator.
    std::string inType = type;
    std::string inText = itemText;
    InBaseData in{};
    in.psType = inType.data();
    in.iSizeType = static_cast<int>(inType.size());
    in.psData = inText.data();
    in.iSizeData = static_cast<int>(inText.size());
    InSenData request{};
    CopyText(request.sUID, sizeof request.sUID, uid);
    request.inDataClass.iTypeCount = 1;
    request.inDataClass.pInBaseDataArray = &in;

    // A small buffer: long replies take the driver's realloc path, short ones reuse it.
    int capacity = 16;
    std::string outType = type;
    OutBaseData out{};
    out.psType = outType.data();
    out.iSizeType = static_cast<int>(outType.size());
    // Zeroed, so the reply reads as an empty text if nothing is written to it.
    out.psData = static_cast<char *>(std::calloc(1, static_cast<std::size_t>(capacity)));
    out.iSizeData = &capacity;
    OutSenData answer{};
    CopyText(answer.sUID, sizeof answer.sUID, uid);
    answer.outDataClass.iTypeCount = 1;
    answer.outDataClass.pOutBaseDataArray = &out;

    // The call may move the output buffer, so afterwards it is read and freed through out.psData;
    // a pointer saved before the call could be stale.
    const SN_CODE rc = call(&request, &answer);
    if (reply != nullptr) {
        *reply = Text(out.psData);
    }
    std::free(out.psData);
    return rc;
}

SN_CODE HostRecorder::Request(bool set, SN_CTL_ID cmd, const std::string &uid, const std::string &type,
                              const std::string &itemText, std::string *reply) {
    return OneItemRequest(
        [&](InSenData *request, OutSenData *answer) {
            return set ? lib_.SetData(cmd, request, answer) : lib_.GetData(cmd, request, answer);
        },
        uid, type, itemText, reply);
}

SN_CODE HostRecorder::Get(SN_CTL_ID cmd, const std::string &uid, const std::string &type,
                          const std::string &name, std::string *reply) {
    return Request(false, cmd, uid, type, "{\"n\":\"" + name + "\"}", reply);
}

SN_CODE HostRecorder::Set(SN_CTL_ID cmd, const std::string &uid, const std::string &type,
                          const std::string &name, const std::string &value, std::string *reply) {
    // Name and value are inserted without escaping, so they must not contain quotes or
    // backslashes. For the name "t", the value "21.5" gives {"n":"t","v":21.5} and "on" gives
    // {"n":"t","sv":"on"}.
    const std::string text = IsNumber(value) ? "{\"n\":\"" + name + "\",\"v\":" + value + "}"
                                             : "{\"n\":\"" + name + "\",\"sv\":\"" + value + "\"}";
    return Request(true, cmd, uid, type, text, reply);
}

namespace {

// Entries of a /proc directory, "." and ".." not counted; -1 when unreadable.
int DirectoryEntries(const char *path) {
    DIR *dir = opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        // Entries in the two directories counted here are named by numbers, so testing the first
        // character drops just "." and "..".
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

} // namespace

int ThreadCount() {
    return DirectoryEntries("/proc/self/task");
}

int DescriptorCount() {
    const int entries = DirectoryEntries("/proc/self/fd");
    return entries < 0 ? -1 : entries - 1; // the directory's own descriptor
}

long ResidentKb() {
    const std::string status = ReadFile("/proc/self/status");
    const auto at = status.find("VmRSS:");
    // Skips the 6 characters of "VmRSS:"; atol passes over the blanks and stops at the unit after
    // the number.
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

HeapKb HeapFigures() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return {-1, -1};
#else
    // Large blocks are mapped outside the arena, so hblkhd is added to both figures. With 3 MiB in
    // use in a 5 MiB arena and 1 MiB mapped, the result is 4096 kB in use and 6144 kB held.
    const struct mallinfo2 info = ::mallinfo2();
    return {static_cast<long>((info.uordblks + info.hblkhd) / 1024),
            static_cast<long>((info.arena + info.hblkhd) / 1024)};
#endif
}

int StableThreadCount() {
    int last = ThreadCount();
    int same = 0;
    // Ends after three readings in a row equal to the one before, so it takes at least 150 ms, and
    // gives up after 40 readings, about 2 s, with the latest count. Readings of 5, 4, 4, 4, 4
    // settle on 4 after 200 ms.
    for (int i = 0; i < 40 && same < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int now = ThreadCount();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

StdoutCapture::StdoutCapture() {
    path_ = ScratchDir() + "/stdout-" + std::to_string(getpid()) + "-" + std::to_string(++g_captureCount) +
            ".txt";
    // Text still buffered from before the capture must go to the old output; flushed later, it
    // would land in the file.
    std::cout.flush();
    std::fflush(stdout);
    const int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + path_);
    }
    saved_ = dup(STDOUT_FILENO);
    // Redirects the descriptor itself, so output from the driver is caught as well, whichever
    // stream it uses. Descriptor 1 keeps the file open after fd is closed.
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutCapture::~StdoutCapture() {
    // Flushed while descriptor 1 still leads to the file, or the last captured lines would appear
    // on the real output. Nested captures must end in reverse order, as each restores the output
    // it found.
    std::cout.flush();
    std::fflush(stdout);
    if (saved_ >= 0) {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    unlink(path_.c_str());
}

std::string StdoutCapture::Text() {
    std::cout.flush();
    std::fflush(stdout);
    return ReadFile(path_);
}

} // namespace sntest
