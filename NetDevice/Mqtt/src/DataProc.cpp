// Stub: replaced by the report record implementation.
#include "DataProc.h"

extern "C" {
char g_GatewayMAC[18] = {};
void fillSNInfInfos(SNInfInfos *) {}
int fillSNInfData(SNInterfaceData *) { return 0; }
void freeSNInfData(SNInterfaceData *) {}
int fillSenHubInfo(SenHubInfo *, senhub_info_t *) { return 0; }
int fillSenInfoSpec(InSenData *, senhub_info_t *) { return 0; }
void freeSenInfoSpec(InSenData *) {}
int fillSenData(InSenData *, senhub_info_t *) { return 0; }
void freeSenData(InSenData *) {}
void trimBracket(char *) {}
}
