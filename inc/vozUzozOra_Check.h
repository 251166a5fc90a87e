/*
 * Checking a configuration file before it is deployed: an optional extension
 * of the Sensor Network interface. A host or a deployment tool finds it with
 *   dlsym(lib, "vozUzozOra_CheckConfig")
 * and keeps working with a driver that lacks it (dlsym gives NULL).
 *
 * It reads the file at `path` with the driver's own loader and runs every
 * check the driver makes before it connects (the options, their checks
 * against each other, the client's identifier and options, the TLS files),
 * without connecting and without changing the running driver: nothing is
 * printed, no setting of the driver changes, and it may be called at any
 * time on any thread, also while the driver runs.
 *
 * The text is one line a finding. A good file gives a summary, for example
 *   OK: broker localhost:8883, TLS (CA /etc/gw/ca.crt), user gw-driver,
 *       5 topic filters, keep-alive 60 s, QoS 0
 * (one line), followed by the loader's warnings, if any. A file the driver
 * would refuse gives its errors, each on a line of its own and, when it
 * comes from a line of the file, led by that line's number:
 *   line 3: Error: Invalid keepalive given: 3
 *   line 7: Error: Unknown option '--bogus'.
 * Every refused line of the file is listed (the driver itself stops at the
 * first). Passwords and pre-shared keys are never shown.
 */
#ifndef VOZUZOZORA_CHECK_H
#define VOZUZOZORA_CHECK_H

#include "SensorNetwork_BaseDef.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Writes at most bufLen - 1 bytes of the text and a terminator, like
 * snprintf. The result:
 *    0   the file is good; buf holds the whole text (the summary);
 *    1   the driver would refuse the file; buf holds the whole text (the errors);
 *   >1   buf was too small for the whole text (or NULL with bufLen 0): the
 *        length of the whole text, as snprintf gives it; what fitted was
 *        written. Call again with a buffer of at least result + 1 bytes.
 *        Every text is longer than 1, so this never reads as 0 or 1;
 *   <0   bad arguments (path NULL or empty, bufLen negative, buf NULL with
 *        bufLen above 0); nothing is written then.
 */
SN_EXPORT int vozUzozOra_CheckConfig(const char *path, char *buf, int bufLen);

typedef int (*vozUzozOra_CheckConfig_Fn)(const char *path, char *buf, int bufLen);

#ifdef __cplusplus
}
#endif

#endif /* VOZUZOZORA_CHECK_H */
