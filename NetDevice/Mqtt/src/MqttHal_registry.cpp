// The registry of nodes: its head, its lock, the queries over it and the
// allocation of its records. Records are C records (calloc/free) because the
// list code and the report builders treat them as plain memory.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MqttHal.h"
#include "MqttHal_detail.h"
#include "RegistryLock.h"
#include "text_util.h"

// The list code sees every record through its leading fields.
static_assert(offsetof(senhub_list_t, next) == offsetof(senhub_info_t, next));
static_assert(offsetof(senhub_list_t, id) == offsetof(senhub_info_t, id));
static_assert(offsetof(senhub_list_t, macAddress) == offsetof(senhub_info_t, macAddress));
static_assert(sizeof(senhub_info_t::macAddress) >= sizeof(senhub_list_t::macAddress));

namespace {

senhub_info_t *AsRecord(senhub_list_t *node) {
    return reinterpret_cast<senhub_info_t *>(node);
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
    return AsRecord(senhub_list_find_by_mac(g_SensorHubList, strMacAddr));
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

void RegistryClear() {
    sn::RegistryLock lock;
    while (g_SensorHubList != nullptr) {
        senhub_list_t *head = g_SensorHubList;
        g_SensorHubList = head->next;
        FreeRecord(AsRecord(head));
    }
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
    std::size_t hubs = 0;
    for (const senhub_list_t *node = g_SensorHubList; node != nullptr; node = node->next) {
        // The gateway's own node ("0000" + its MAC) is no hub.
        if (std::strncmp(node->macAddress, "0000", 4) != 0) {
            ++hubs;
        }
    }
    return hubs;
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
