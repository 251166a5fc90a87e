// The registry list: records in ascending id order. The functions only relink
// the records they are given; the caller owns the head and the lock.
#include "list.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "MqttHal_detail.h"

namespace {

// Bumped by every call that may relink a list, so that the registry's index
// notices a change that did not go through it.
std::atomic<std::uint64_t> g_listGeneration{0};

void Relinked() {
    g_listGeneration.fetch_add(1, std::memory_order_relaxed);
}

// Registry records hold an 18-byte device ID although the view declares 16;
// the comparison reads the record's field through a plain pointer and never
// more than those 18 bytes.
constexpr std::size_t kRecordMacBytes = 18;

const char *MacField(const senhub_list_t *node) {
    return reinterpret_cast<const char *>(node) + offsetof(senhub_list_t, macAddress);
}

} // namespace

extern "C" {

senhub_list_t *senhub_list_add(senhub_list_t *head, senhub_list_t *node) {
    if (node == nullptr) {
        return head;
    }
    Relinked();
    if (head == nullptr) {
        node->next = nullptr;
        return node;
    }
    if (node->id < head->id) {
        node->next = head;
        return node;
    }
    // An equal id goes behind the head, and in front of a later record with
    // the same id: the walk stops before the first successor that is not smaller.
    senhub_list_t *cur = head;
    while (cur->next != nullptr && cur->next->id < node->id) {
        cur = cur->next;
    }
    node->next = cur->next;
    cur->next = node;
    return head;
}

senhub_list_t *senhub_list_find(senhub_list_t *head, int id) {
    senhub_list_t *cur = head;
    while (cur != nullptr && cur->id < id) {
        cur = cur->next;
    }
    return (cur != nullptr && cur->id == id) ? cur : nullptr;
}

senhub_list_t *senhub_list_find_by_mac(senhub_list_t *head, const char *mac) {
    if (mac == nullptr || ::strnlen(mac, kRecordMacBytes) >= kRecordMacBytes) {
        return nullptr; // longer than any device ID a record can hold
    }
    for (senhub_list_t *cur = head; cur != nullptr; cur = cur->next) {
        if (std::strncmp(MacField(cur), mac, kRecordMacBytes) == 0) {
            return cur;
        }
    }
    return nullptr;
}

senhub_list_t *senhub_list_remove(senhub_list_t *head, int id, senhub_list_t **nodeP) {
    Relinked();
    senhub_list_t *removed = nullptr;
    senhub_list_t *result = head;
    senhub_list_t *prev = nullptr;
    senhub_list_t *cur = head;
    while (cur != nullptr && cur->id < id) {
        prev = cur;
        cur = cur->next;
    }
    if (cur != nullptr && cur->id == id) {
        // The removed record keeps its own next link; the caller only frees it.
        if (prev == nullptr) {
            result = cur->next;
        } else {
            prev->next = cur->next;
        }
        removed = cur;
    }
    if (nodeP != nullptr) {
        *nodeP = removed;
    }
    return result;
}

int senhub_list_newId(senhub_list_t *head) {
    if (head == nullptr || head->id != 0) {
        return 0;
    }
    // The first gap in the run 0, 1, 2, ... is handed out again, so the ids of
    // removed hubs are reused.
    int next = 1;
    for (const senhub_list_t *cur = head->next; cur != nullptr && cur->id == next; cur = cur->next) {
        ++next;
    }
    return next;
}

} // extern "C"

namespace mqtthal {

std::uint64_t ListGeneration() {
    return g_listGeneration.load(std::memory_order_relaxed);
}

} // namespace mqtthal
