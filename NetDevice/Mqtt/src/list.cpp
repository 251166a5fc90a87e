// Stub: replaced by the registry list implementation.
#include "list.h"

extern "C" {
senhub_list_t *senhub_list_add(senhub_list_t *head, senhub_list_t *) { return head; }
senhub_list_t *senhub_list_find(senhub_list_t *, int) { return nullptr; }
senhub_list_t *senhub_list_find_by_mac(senhub_list_t *, const char *) { return nullptr; }
senhub_list_t *senhub_list_remove(senhub_list_t *head, int, senhub_list_t **nodeP) {
    *nodeP = nullptr;
    return head;
}
int senhub_list_newId(senhub_list_t *) { return 0; }
}
