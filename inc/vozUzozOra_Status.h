/*
 * The driver's status, for hosts that want it: an optional extension of the
 * Sensor Network interface. A host that uses it finds it with
 *   dlsym(lib, "vozUzozOra_GetStatus")
 * and keeps working with a driver that lacks it (dlsym gives NULL).
 *
 * The text is one JSON object, for example
 *   {"state":"connected","broker":"localhost:1883","connected_s":42,"hubs":3,
 *    "messages":{"notify":10,"agentinfoack":3,"agentactionreq":4,"deviceinfo":20,
 *                "willmessage":0,"other":0},"dropped":0,
 *    "reports":{"1000":3,"2000":3,"2001":4,"2002":20,"2003":0},
 *    "commands":{"sent":2,"confirmed":2,"refused":0,"timed_out":0},"reconnects":0,
 *    "refused":{"strict_ids":0,"hub_limit":0,"document_limit":0}}
 * "state" is one of "stopped", "waiting_for_callback", "config_error" (then
 * "error" holds the error line), "connecting" (no session yet), "connected",
 * "reconnecting" (a session was up and was lost). "broker" appears once the
 * configuration is loaded, "next_attempt_s" while the driver waits to connect
 * again, "connected_s" while connected. The counters cover the current run
 * of the driver (from the SN_Initialize that started it); "refused" counts
 * device messages refused by the hardening settings (--strict-topic-ids,
 * --max-hubs, --max-document-bytes), which "dropped" includes. Members may be
 * added; none is removed or renamed.
 *
 * Any thread may call it at any time, also from inside the callback.
 */
#ifndef VOZUZOZORA_STATUS_H
#define VOZUZOZORA_STATUS_H

#include "SensorNetwork_BaseDef.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Like snprintf: writes at most bufLen - 1 bytes of the text and a
 * terminator, and returns the length of the whole text. buf NULL with bufLen
 * 0 asks for the length. A negative result means an error (bufLen negative,
 * or buf NULL with bufLen above 0); nothing is written then.
 */
SN_EXPORT int vozUzozOra_GetStatus(char *buf, int bufLen);

typedef int (*vozUzozOra_GetStatus_Fn)(char *buf, int bufLen);

/*
 * Why the calling thread's last hub set ended as it did: SN_SetData answers
 * SN_ER_FAILED alike for every failure. One JSON object, for example
 *   {"hub":"00170a1b2c3d4e01","item":"SenData/Temperature","outcome":"refused",
 *    "status_code":500,"ms":12}
 * "outcome" is one of "confirmed" (the device answered status 200),
 * "refused" (it answered another status, in "status_code"), "timed_out" (no
 * answer within 3 to 4 s), "invalid" (the driver refused the item: its type,
 * name or value), "not_registered" (no such hub), "not_sent" (nothing
 * reached the broker: the driver had no connection at that moment),
 * "stopped" (the driver stopped while the set waited) or "in_callback"
 * (called from inside the callback, where sets are refused). "item" is the
 * item's type and name; "ms" the time the set took. Before the thread's first
 * hub set the text is {"outcome":"none"}. Of a request with several items,
 * the last item handled. Same conventions as vozUzozOra_GetStatus; found with
 *   dlsym(lib, "vozUzozOra_LastSetResult")
 */
SN_EXPORT int vozUzozOra_LastSetResult(char *buf, int bufLen);

typedef int (*vozUzozOra_LastSetResult_Fn)(char *buf, int bufLen);

#ifdef __cplusplus
}
#endif

#endif /* VOZUZOZORA_STATUS_H */
