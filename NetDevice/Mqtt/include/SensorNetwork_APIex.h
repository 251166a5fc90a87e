/*
 * Driver-side extension of the Sensor Network interface: the module state of
 * SensorNetwork_API, the host event reports used by the device link, and the
 * get/set item handlers. C++ only (the callback pointer is an atomic).
 */
#ifndef SENSORNETWORK_APIEX_H
#define SENSORNETWORK_APIEX_H

#include <atomic>

#include "MqttHal.h"
#include "SensorNetwork_API.h"

extern "C" {

SN_EXPORT extern void *g_UserData;
SN_EXPORT extern std::atomic<UpdateSNDataCbf> g_UpdateDataCbf;
SN_EXPORT extern SNInfInfo g_InfInfo;

SN_EXPORT int UpdateCbf_IsSet(void);

/* Host event reports; the caller holds g_NodeListMutex. */
SN_EXPORT int GatewayIntf_Update(void);
SN_EXPORT int SensorHub_Register(senhub_info_t *pMote);
SN_EXPORT int SensorHub_InfoSpec(senhub_info_t *pMote);
SN_EXPORT int SensorHub_Data(senhub_info_t *pMote);
SN_EXPORT int SensorHub_DisConn(senhub_info_t *pMote);

/* Get and set item handlers and their text routines. */
SN_EXPORT int GetInfData(InBaseData *_input, OutBaseData *output);
SN_EXPORT int GetSenData(const char *_sUID, InBaseData *_input, OutBaseData *output);
SN_EXPORT int SetInfData(InBaseData *_input, OutBaseData *output);
SN_EXPORT int SetSenData(const char *_sUID, InBaseData *_input, OutBaseData *output);
SN_EXPORT void GetJsonN(char *_name, const char *_str);
SN_EXPORT void GetJsonNV(char *_name, char *_val, const char *_str);
SN_EXPORT void trimDQ(char *a);

} /* extern "C" */

namespace sn {
/*
 * True on a thread that is inside the host's callback. A hub set from there
 * fails at once: its reply is received by the session thread, which may be
 * the very thread that runs the callback.
 */
bool InHostCallback();
/* Whether some thread of the process is inside the host's callback now. */
bool AnyThreadInHostCallback();
/* In a forked child: the interface record's lock made new (a host thread of the parent may have held it). */
void HostInterfaceForgetParent();
} // namespace sn

#endif /* SENSORNETWORK_APIEX_H */
