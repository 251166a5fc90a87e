// A host agent for tests: loads the built driver with dlopen, as a real host
// does, and records every callback with a deep copy of its record, since the
// driver frees the record as soon as the callback returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SensorNetwork_API.h"

namespace sntest {

struct RecordedItem {
    std::string type;
    int sizeType;
    std::string data;
    int sizeData;
};

struct RecordedEvent {
    int id;                            // event identifier (1000, 2000, 2001, 2002, 2003)
    int size;                          // size argument (128, 168, 96)
    void *userData;                    // 4th argument
    bool trailingArgsNull;             // 5th-7th arguments all null
    std::string uid;                   // sUID (2000-2003) or sInfID (1000)
    std::string comType;               // 1000 only
    std::string hostName, sn, product; // 2000 only
    int typeCount;                     // iTypeCount (1000, 2001-2003)
    bool itemArrayNull;                // item array pointer was null
    std::vector<RecordedItem> items;   // deep copies
    std::thread::id thread;            // thread that called back
};

// dlopen(path, RTLD_NOW | RTLD_LOCAL) and the seven exported functions; dlclose in the destructor.
class HostLibrary {
public:
    explicit HostLibrary(const std::string &path = SN_LIBRARY_PATH);
    ~HostLibrary();
    HostLibrary(const HostLibrary &) = delete;
    HostLibrary &operator=(const HostLibrary &) = delete;

    // The header's types, as any host would use them.
    SN_Initialize_Fn Initialize;
    SN_Uninitialize_Fn Uninitialize;
    SN_GetVersion_Fn GetVersion;
    SN_SetUpdateDataCbf_Fn SetUpdateDataCbf;
    SN_GetCapability_Fn GetCapability;
    SN_GetData_Fn GetData;
    SN_SetData_Fn SetData;
    // Any other exported symbol (nullptr when absent).
    void *Symbol(const char *name) const;
    // The driver's whole status text (vozUzozOra_GetStatus); "" when it has no status call.
    std::string Status() const;

private:
    void *handle_ = nullptr;
};

// Records every callback; the callback finds its recorder through the user-data pointer.
class HostRecorder {
public:
    explicit HostRecorder(HostLibrary &lib);
    HostRecorder(const HostRecorder &) = delete;
    HostRecorder &operator=(const HostRecorder &) = delete;

    void Initialize(); // lib.Initialize(this)
    void Register();   // lib.SetUpdateDataCbf(&HostRecorder::Callback)
    void Start();      // Initialize(); Register();

    static SN_CODE Callback(const int, const void *, const int, void *, void *, void *, void *);

    std::vector<RecordedEvent> Events() const; // snapshot
    void Clear();
    // Waits until pred(snapshot) is true or the timeout passes; returns pred's last value.
    bool WaitFor(const std::function<bool(const std::vector<RecordedEvent> &)> &pred,
                 std::chrono::milliseconds timeout);
    // The first recorded event with this id (and uid, when not empty), waiting up to timeout.
    std::optional<RecordedEvent> WaitForEvent(int id, const std::string &uid,
                                              std::chrono::milliseconds timeout);

    // Called inside the callback after recording (for re-entry tests); runs on the driver's thread.
    std::function<void(const RecordedEvent &)> onEvent;

    // Builds a capability record with one malloc'd 216-byte item, calls GetCapability and frees the
    // returned psType and psData.
    SN_CODE Capability(std::string *infId = nullptr, std::string *text = nullptr);
    // One-item requests: get psData {"n":"<name>"}; set psData {"n":"<name>","v":<value>} for a number,
    // else {"n":"<name>","sv":"<value>"}. The reply text goes to *reply; buffers are freed.
    SN_CODE Get(SN_CTL_ID cmd, const std::string &uid, const std::string &type, const std::string &name,
                std::string *reply = nullptr);
    SN_CODE Set(SN_CTL_ID cmd, const std::string &uid, const std::string &type, const std::string &name,
                const std::string &value, std::string *reply = nullptr);
    // A one-item get or set whose item text is given whole.
    SN_CODE Request(bool set, SN_CTL_ID cmd, const std::string &uid, const std::string &type,
                    const std::string &itemText, std::string *reply = nullptr);

private:
    void Record(RecordedEvent event);

    HostLibrary &lib_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
};

// A one-item get or set as a host makes it, through `call` (the driver's SN_GetData or SN_SetData):
// psType `type`, psData `itemText`, and a small malloc'd output buffer the driver reallocs when the
// reply does not fit. The reply text goes to *reply; the buffers are freed.
SN_CODE OneItemRequest(const std::function<SN_CODE(InSenData *, OutSenData *)> &call, const std::string &uid,
                       const std::string &type, const std::string &itemText, std::string *reply = nullptr);

// Number of threads of this process (/proc/self/task).
int ThreadCount();
// Open descriptors of this process (/proc/self/fd), the count's own not counted.
int DescriptorCount();
// Resident memory of this process in kB (VmRSS), -1 when unreadable.
long ResidentKb();
// The C library allocator's view of this process in kB: bytes in use, and what it holds from
// the system (in use and free). Both -1 where the allocator is not the C library's (the
// sanitizers bring their own). In use flat and held growing means free memory the allocator
// keeps, not a leak.
struct HeapKb {
    long inUse;
    long held;
};
HeapKb HeapFigures();

// The thread count once it has held still for a while: a joined thread may
// stay listed in /proc a moment longer.
int StableThreadCount();

// Standard output captured to a file while alive (dup2 of fd 1), for checking the driver's printed lines.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    // Flushes stdout and returns everything written so far.
    std::string Text();

private:
    std::string path_;
    int saved_ = -1;
};

} // namespace sntest
