/*
 * Singly linked registry list in ascending id order. The operations work on
 * any list passed to them, take no lock and never touch the registry head
 * themselves: the caller stores the head they return.
 */
#ifndef LIST_H
#define LIST_H

#include "SensorNetwork_BaseDef.h"

#ifdef __cplusplus
extern "C" {
#endif

/* List-head view shared by every registry record (leading fields of senhub_info_t). */
typedef struct senhub_list {
    struct senhub_list *next;
    int id;
    char macAddress[16]; /* the record holds 18 bytes: compare whole NUL-terminated texts */
} senhub_list_t;

SN_EXPORT senhub_list_t *senhub_list_add(senhub_list_t *head, senhub_list_t *node);
SN_EXPORT senhub_list_t *senhub_list_find(senhub_list_t *head, int id);
SN_EXPORT senhub_list_t *senhub_list_find_by_mac(senhub_list_t *head, const char *mac);
SN_EXPORT senhub_list_t *senhub_list_remove(senhub_list_t *head, int id, senhub_list_t **nodeP);
SN_EXPORT int senhub_list_newId(senhub_list_t *head);

#ifdef __cplusplus
}
#endif

#endif /* LIST_H */
