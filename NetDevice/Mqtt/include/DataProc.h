/*
 * Report records: the capability of the LAN0 interface, the interface data
 * record (event 1000) and the sensor-hub records (events 2000-2002). Fill
 * functions run with g_NodeListMutex held (except fillSNInfInfos, which takes
 * it itself); every record they fill is released by its free function.
 */
#ifndef DATAPROC_H
#define DATAPROC_H

#include "MqttHal.h"
#include "SensorNetwork_API.h"

#ifdef __cplusplus
extern "C" {
#endif

/* MAC of "eth0" as 12 lowercase hex digits; replaced under g_NodeListMutex. */
SN_EXPORT extern char g_GatewayMAC[18];

SN_EXPORT void fillSNInfInfos(SNInfInfos *pSNInfInfos);

SN_EXPORT int fillSNInfData(SNInterfaceData *pSNInfData);
SN_EXPORT void freeSNInfData(SNInterfaceData *pSNInfData);

SN_EXPORT int fillSenHubInfo(SenHubInfo *pNodeInfo, senhub_info_t *pMote);
SN_EXPORT int fillSenInfoSpec(InSenData *pSenData, senhub_info_t *pMote);
SN_EXPORT void freeSenInfoSpec(InSenData *pSenInfo);
SN_EXPORT int fillSenData(InSenData *pSenData, senhub_info_t *pMote);
SN_EXPORT void freeSenData(InSenData *pSenData);
SN_EXPORT void trimBracket(char *a);

#ifdef __cplusplus
}
#endif

#endif /* DATAPROC_H */
