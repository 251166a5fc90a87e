/*
 * Reloading the configuration file while the driver runs: an optional
 * extension of the Sensor Network interface. A host finds it with
 *   dlsym(lib, "vozUzozOra_Reload")
 * and keeps working with a driver that lacks it (dlsym gives NULL).
 *
 * It reads the driver's configuration file again (the fixed path, or the one
 * VOZUZOZORA_CONFIG named at SN_Initialize) with the driver's own loader and
 * checks (those of vozUzozOra_CheckConfig). When the file loads and its
 * setting lines (every line but comments and empty ones) differ from those of
 * the running configuration, the session disconnects and connects again with
 * the new file; the registered hubs stay registered. A refused file leaves
 * the running session alone; its errors are shown in the member
 * "reload_error" of vozUzozOra_GetStatus until the next call that loads.
 *
 * Call it from a host thread, not from inside the host's callback.
 */
#ifndef VOZUZOZORA_RELOAD_H
#define VOZUZOZORA_RELOAD_H

#include "SensorNetwork_BaseDef.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* The file differs and loads: the session reconnects with it (within about 100 ms). */
    VOZUZOZORA_RELOAD_DONE = 0,
    /* The file loads and its settings are those running: nothing changes. */
    VOZUZOZORA_RELOAD_UNCHANGED = 1,
    /* The file is refused (or unreadable): the session goes on as it was; see "reload_error". */
    VOZUZOZORA_RELOAD_REFUSED = -1,
    /* The driver is not running (before SN_Initialize, after SN_Uninitialize), or called on a driver thread.
     */
    VOZUZOZORA_RELOAD_NOT_RUNNING = -2
};

SN_EXPORT int vozUzozOra_Reload(void);

typedef int (*vozUzozOra_Reload_Fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* VOZUZOZORA_RELOAD_H */
