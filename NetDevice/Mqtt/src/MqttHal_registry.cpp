// The registry of nodes: its head, its lock, the queries over it and the
// allocation of its records. Records are C records (calloc/free) because the
// list code and the report builders treat them as plain memory.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "after_fork.h"
#include "text_util.h"
#include "thread_annotations.h"

// The list code sees every record through its leading fields.
static_assert(offsetof(senhub_list_t, next) == offsetof(senhub_info_t, next));
static_assert(offsetof(senhub_list_t, id) == offsetof(senhub_info_t, id));
static_assert(offsetof(senhub_list_t, macAddress) == offsetof(senhub_info_t, macAddress));
static_assert(sizeof(senhub_info_t::macAddress) >= sizeof(senhub_list_t::macAddress));

namespace {

senhub_info_t *AsRecord(senhub_list_t *node) {
    return reinterpret_cast<senhub_info_t *>(node);
}

constexpr std::size_t kRecordKeyBytes = sizeof(senhub_info_t::macAddress);

// A record's device ID; empty when its field holds no terminated text (such
// a record matches no lookup).
std::string_view KeyOf(const senhub_info_t *record) {
    const std::size_t len = ::strnlen(record->macAddress, kRecordKeyBytes);
    return len < kRecordKeyBytes ? std::string_view(record->macAddress, len) : std::string_view();
}

bool IsHub(const senhub_info_t *record) {
    return std::strncmp(record->macAddress, "0000", 4) != 0; // the gateway's own node is no hub
}

// Lookups by device ID and by id, the free ids and the hub count, kept
// beside the list. The list stays what the registry is (its order, its
// functions); the index only saves the walks. It trusts itself only while
// the list's generation and head are the ones it last saw, and it gives up
// on ids (falling back to the list functions) when the list holds ids that
// senhub_list_newId would not have handed out: negative or repeated ones.
// The hub count as the index last saw it, for readers that must not take the
// registry lock (the status call: a host thread's callback may hold that lock
// for as long as it likes).
std::atomic<std::size_t> g_hubCount{0};

using mqtthal::g_registryView;

// Every member is read under the view lock (shared) and changed under it
// held exclusively, with the registry lock held as well. Each device ID's
// entry keeps a copy of its hub's host name beside the record, so that a host
// thread can look a hub up without the registry lock (which a host callback
// may hold) and without touching a record: the records and the list are also
// the C interface's, which may relink and free them under the registry lock
// alone.
class RegistryIndex {
public:
    // Whether the index still describes the list: nothing relinked it
    // around the index since it last looked. Under the registry lock.
    bool Current() const REQUIRES_SHARED(g_registryView) { return Fresh() && head_ == g_SensorHubList; }

    // The part of Current that holds without the registry lock: no list
    // function relinked the list since the index last looked. A change that
    // is under way in another thread counts once it has relinked.
    bool Fresh() const REQUIRES_SHARED(g_registryView) {
        return built_ && generation_ == mqtthal::ListGeneration();
    }

    senhub_info_t *Lookup(std::string_view key) const REQUIRES_SHARED(g_registryView) {
        const Entry *entry = EntryOf(key);
        return entry != nullptr ? entry->record : nullptr;
    }

    // The hub of this device ID as the index holds it, without reading its record.
    std::optional<mqtthal::HubView> View(std::string_view key) const REQUIRES_SHARED(g_registryView) {
        const Entry *entry = EntryOf(key);
        if (entry == nullptr) {
            return std::nullopt;
        }
        return mqtthal::HubView{std::string(key), std::string(sn::FieldText(entry->hostName, kNameBytes))};
    }

    // The record's host name changed (under the registry lock).
    void Renamed(const senhub_info_t *record) REQUIRES(g_registryView) {
        const auto it = byKey_.find(KeyOf(record));
        if (it != byKey_.end() && it->second.record == record) {
            CopyName(it->second, record);
        }
    }

    senhub_info_t *Find(std::string_view key) REQUIRES(g_registryView) {
        Sync();
        return Lookup(key);
    }

    void Add(senhub_info_t *record) REQUIRES(g_registryView) {
        Sync();
        if (!idsUsable_) {
            record->id = senhub_list_newId(g_SensorHubList);
            g_SensorHubList = senhub_list_add(g_SensorHubList, AsNode(record));
            Rebuild();
            return;
        }
        const int id = freeIds_.empty() ? nextFresh_ : *freeIds_.begin();
        record->id = id;
        // Behind the largest smaller id: the place senhub_list_add finds.
        const auto after = byId_.upper_bound(id);
        if (after == byId_.begin()) {
            record->next = g_SensorHubList != nullptr ? AsRecord(g_SensorHubList) : nullptr;
            g_SensorHubList = AsNode(record);
        } else {
            senhub_info_t *before = std::prev(after)->second;
            record->next = before->next;
            before->next = record;
        }
        byId_.emplace(id, record);
        TakeId(id);
        IndexKey(record);
        Seen();
    }

    senhub_info_t *Remove(int id) REQUIRES(g_registryView) {
        Sync();
        const auto it = byId_.find(id);
        if (!idsUsable_ || it == byId_.end()) {
            senhub_list_t *removed = nullptr;
            g_SensorHubList = senhub_list_remove(g_SensorHubList, id, &removed);
            Rebuild();
            return AsRecord(removed);
        }
        senhub_info_t *record = it->second;
        if (it == byId_.begin()) {
            g_SensorHubList = record->next != nullptr ? AsNode(record->next) : nullptr;
        } else {
            std::prev(it)->second->next = record->next;
        }
        byId_.erase(it);
        freeIds_.insert(id);
        if (IsHub(record)) {
            --hubs_;
        }
        if (const auto k = byKey_.find(KeyOf(record)); k != byKey_.end() && k->second.record == record) {
            byKey_.erase(k);
            if (sharedKeys_) {
                Rebuild(); // another record with this ID now comes first
                return record;
            }
        }
        Seen();
        return record;
    }

    std::size_t HubsSeen() const REQUIRES_SHARED(g_registryView) { return hubs_; }
    std::size_t Hubs() REQUIRES(g_registryView) {
        Sync();
        return hubs_;
    }

private:
    static senhub_list_t *AsNode(senhub_info_t *record) { return reinterpret_cast<senhub_list_t *>(record); }

    static constexpr std::size_t kNameBytes = sizeof(senhub_info_t::hostName);
    struct Entry {
        senhub_info_t *record;
        char hostName[kNameBytes]; // the record's, as it was when indexed or renamed
    };
    static void CopyName(Entry &entry, const senhub_info_t *record) {
        std::memcpy(entry.hostName, record->hostName, kNameBytes);
    }

    const Entry *EntryOf(std::string_view key) const REQUIRES_SHARED(g_registryView) {
        if (key.size() >= kRecordKeyBytes) {
            return nullptr;
        }
        const auto it = byKey_.find(key);
        return it != byKey_.end() ? &it->second : nullptr;
    }

    void Sync() REQUIRES(g_registryView) {
        if (generation_ != mqtthal::ListGeneration() || head_ != g_SensorHubList || !built_) {
            Rebuild();
        }
    }
    void Seen() REQUIRES(g_registryView) {
        generation_ = mqtthal::ListGeneration();
        head_ = g_SensorHubList;
        built_ = true;
        g_hubCount.store(hubs_, std::memory_order_relaxed);
    }

    void Rebuild() REQUIRES(g_registryView) {
        byKey_.clear();
        byId_.clear();
        freeIds_.clear();
        hubs_ = 0;
        sharedKeys_ = false;
        idsUsable_ = true;
        int largest = -1;
        for (senhub_list_t *node = g_SensorHubList; node != nullptr; node = node->next) {
            senhub_info_t *record = AsRecord(node);
            IndexKey(record);
            if (record->id < 0 || !byId_.emplace(record->id, record).second) {
                idsUsable_ = false;
            }
            largest = std::max(largest, record->id);
        }
        // The gaps below the largest id are the ids handed out first; a list
        // with far more gaps than records (ids set by hand) is left to the
        // list functions.
        if (idsUsable_ && static_cast<std::size_t>(largest) > 4 * byId_.size() + 1024) {
            idsUsable_ = false;
        }
        nextFresh_ = largest + 1;
        if (idsUsable_) {
            for (int id = 0; id < nextFresh_; ++id) {
                if (byId_.find(id) == byId_.end()) {
                    freeIds_.insert(id);
                }
            }
        }
        Seen();
    }

    // The first record with a device ID keeps the entry, as a walk finds it.
    void IndexKey(senhub_info_t *record) REQUIRES(g_registryView) {
        if (IsHub(record)) {
            ++hubs_;
        }
        const std::string_view key = KeyOf(record);
        if (key.empty()) {
            return;
        }
        Entry entry{record, {}};
        CopyName(entry, record);
        const auto [it, added] = byKey_.emplace(std::string(key), entry);
        if (added) {
            return;
        }
        sharedKeys_ = true;
        if (record->id < it->second.record->id) {
            it->second = entry;
        }
    }

    void TakeId(int id) REQUIRES(g_registryView) {
        if (id == nextFresh_) {
            ++nextFresh_;
        } else {
            freeIds_.erase(id);
        }
    }

    // Looked up by the device ID of each message without copying it: a
    // device ID is longer than a string keeps without allocating.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> byKey_ GUARDED_BY(g_registryView);
    std::map<int, senhub_info_t *> byId_ GUARDED_BY(g_registryView);
    // A comparator of our own keeps the set's code out of the exported
    // symbols (a set of plain ints would be instantiated with default visibility).
    struct IdOrder {
        bool operator()(int a, int b) const { return a < b; }
    };
    std::set<int, IdOrder> freeIds_ GUARDED_BY(g_registryView);
    int nextFresh_ GUARDED_BY(g_registryView) = 0;
    std::size_t hubs_ GUARDED_BY(g_registryView) = 0;
    bool idsUsable_ GUARDED_BY(g_registryView) = true;
    bool sharedKeys_ GUARDED_BY(g_registryView) = false;
    bool built_ GUARDED_BY(g_registryView) = false;
    std::uint64_t generation_ GUARDED_BY(g_registryView) = 0;
    const senhub_list_t *head_ GUARDED_BY(g_registryView) = nullptr;
};

// Created on first use and deleted when the registry is cleared, so that
// nothing of it is left once the driver stopped (or the library is unloaded).
// A plain pointer: no destructor at exit may pull it from under a driver
// thread that is still ending. Changed under the registry lock and the view
// lock held exclusively.
RegistryIndex *g_index GUARDED_BY(g_registryView) = nullptr;

RegistryIndex &Index() REQUIRES(g_registryView) {
    if (g_index == nullptr) {
        g_index = new RegistryIndex();
    }
    return *g_index;
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

} // namespace

extern "C" {

senhub_list_t *g_SensorHubList = nullptr;
// Recursive and statically initialised: a host callback runs with the lock
// held and may call back into the driver, and the lock must be usable before
// the driver starts and after it stops.
pthread_mutex_t g_NodeListMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// With outBufLen <= 0 there is no room even for the terminator: nothing is
// written and the call fails like a missing buffer (-1).
int MqttHal_GetMacAddrList(char *pOutBuf, int outBufLen, int withHead) {
    if (pOutBuf == nullptr || outBufLen <= 0) {
        return -1;
    }
    const auto cap = static_cast<std::size_t>(outBufLen);
    std::size_t used = 0;
    sn::RegistryLock lock;
    senhub_list_t *cur = g_SensorHubList;
    if (withHead == 0 && cur != nullptr) {
        cur = cur->next; // leave out the gateway's own node
    }
    for (; cur != nullptr; cur = cur->next) {
        const char *mac = AsRecord(cur)->macAddress;
        const std::size_t macLen = ::strnlen(mac, sizeof(senhub_info_t::macAddress));
        const std::size_t sep = used > 0 ? 1 : 0;
        // A partial device ID would name another device: stop after the last
        // whole one that fits with the terminator.
        if (used + sep + macLen + 1 > cap) {
            break;
        }
        if (sep != 0) {
            pOutBuf[used++] = ',';
        }
        std::memcpy(pOutBuf + used, mac, macLen);
        used += macLen;
    }
    pOutBuf[used] = '\0';
    return 0;
}

senhub_info_t *MqttHal_GetMoteInfoByMac(const char *strMacAddr) {
    if (strMacAddr == nullptr) {
        return nullptr;
    }
    sn::RegistryLock lock;
    return mqtthal::RegistryFind(strMacAddr);
}

int MqttHal_GetNetworkIntfaceMAC(const char *_ifname, char *_ifmac) {
    if (_ifname == nullptr || _ifmac == nullptr) {
        return 0;
    }
    const Socket sock(::socket(AF_INET, SOCK_DGRAM, 0));
    if (sock.fd() < 0) {
        return 0;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    sn::CopyText(ifr.ifr_name, _ifname); // at most IFNAMSIZ - 1 characters
    ifr.ifr_addr.sa_family = AF_INET;
    if (::ioctl(sock.fd(), SIOCGIFHWADDR, &ifr) != 0) {
        return 0;
    }
    const auto *hw = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
    std::snprintf(_ifmac, 13, "%02x%02x%02x%02x%02x%02x", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
    return 0;
}

} // extern "C"

namespace mqtthal {

namespace {
// Never destroyed: a host thread may still look a hub up while the process
// exits. In static storage rather than on the heap, so that unloading the
// library leaves nothing behind.
alignas(sn::SharedMutex) unsigned char g_registryViewStorage[sizeof(sn::SharedMutex)];
} // namespace

sn::SharedMutex &g_registryView = *::new (static_cast<void *>(g_registryViewStorage)) sn::SharedMutex;

void RegistryClear() {
    sn::RegistryLock lock;
    sn::WriterLock view(g_registryView);
    while (g_SensorHubList != nullptr) {
        senhub_list_t *head = g_SensorHubList;
        g_SensorHubList = head->next;
        FreeRecord(AsRecord(head));
    }
    delete g_index;
    g_index = nullptr;
    g_hubCount.store(0, std::memory_order_relaxed);
}

// In a forked child, before fork returns there: the one thread of the
// process, and the locks are made new here, so none is taken.
void RegistryForgetParent() NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_NodeListMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    g_SensorHubList = nullptr;
    g_index = nullptr;
    g_hubCount.store(0, std::memory_order_relaxed);
    g_pGWNodeListHead = nullptr;
    // A reader of the parent's may have held it.
    sn::after_fork::MakeNew(g_registryView);
}

senhub_info_t *RegistryFind(std::string_view key) {
    {
        sn::ReaderLock view(g_registryView);
        if (g_index != nullptr && g_index->Current()) {
            return g_index->Lookup(key);
        }
    }
    sn::WriterLock view(g_registryView);
    return Index().Find(key);
}

void RegistryAdd(senhub_info_t *record) {
    sn::WriterLock view(g_registryView);
    Index().Add(record);
}

senhub_info_t *RegistryRemove(int id) {
    sn::WriterLock view(g_registryView);
    return Index().Remove(id);
}

std::optional<HubView> LookUpHub(std::string_view key) {
    {
        sn::ReaderLock view(g_registryView);
        if (g_index != nullptr && g_index->Fresh()) {
            return g_index->View(key);
        }
    }
    // No index yet, or the list was relinked through the list functions
    // since: the index is brought up to date under the registry lock first.
    // An empty registry gets no index (a stopped driver keeps none).
    sn::RegistryLock lock;
    if (g_SensorHubList == nullptr) {
        return std::nullopt;
    }
    RegistryFind(key);
    sn::ReaderLock view(g_registryView);
    return g_index->View(key);
}

void RenameHub(std::string_view key, std::string_view hostName) {
    // Records are read under the registry lock (the reports, the C interface):
    // the record's name is written under it, the index's copy under the view lock.
    sn::RegistryLock lock;
    senhub_info_t *record = RegistryFind(key);
    if (record == nullptr) {
        return;
    }
    sn::WriterLock view(g_registryView);
    std::memset(record->hostName, 0, sizeof(record->hostName));
    sn::CopyText(record->hostName, hostName);
    Index().Renamed(record);
}

void FreeRecord(senhub_info_t *record) {
    if (record == nullptr) {
        return;
    }
    JSON_Destory(&record->jsonNode);
    std::free(record);
}

senhub_info_t *NewRecord() {
    return static_cast<senhub_info_t *>(std::calloc(1, sizeof(senhub_info_t)));
}

std::size_t RegisteredHubCount() {
    {
        sn::ReaderLock view(g_registryView);
        if (g_index != nullptr && g_index->Current()) {
            return g_index->HubsSeen();
        }
    }
    sn::WriterLock view(g_registryView);
    return Index().Hubs();
}

std::size_t LastHubCount() {
    return g_hubCount.load(std::memory_order_relaxed);
}

// The literal text "NULL", which a JSON read gives for a missing value, passes
// this check: callers test for presence first.
bool IsValidDeviceId(std::string_view id, std::size_t maxLen) {
    if (id.empty() || id.size() > maxLen) {
        return false;
    }
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.' || c == ':';
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace mqtthal
