// Stub: replaced by the host interface implementation.
#include "SensorNetwork_APIex.h"

extern "C" {
void *g_UserData = nullptr;
std::atomic<UpdateSNDataCbf> g_UpdateDataCbf{nullptr};
SNInfInfo g_InfInfo = {};
SN_CODE SN_Initialize(void *) { return SN_OK; }
SN_CODE SN_Uninitialize(void *) { return SN_OK; }
SN_CODE SN_GetVersion(char *, int) { return SN_OK; }
void SN_SetUpdateDataCbf(UpdateSNDataCbf) {}
SN_CODE SN_GetCapability(SNMultiInfInfo *) { return SN_OK; }
SN_CODE SN_GetData(SN_CTL_ID, InSenData *, OutSenData *) { return SN_OK; }
SN_CODE SN_SetData(SN_CTL_ID, InSenData *, OutSenData *) { return SN_OK; }
int UpdateCbf_IsSet(void) { return -1; }
int GatewayIntf_Update(void) { return 0; }
int SensorHub_Register(senhub_info_t *) { return 0; }
int SensorHub_InfoSpec(senhub_info_t *) { return 0; }
int SensorHub_Data(senhub_info_t *) { return 0; }
int SensorHub_DisConn(senhub_info_t *) { return 0; }
int GetInfData(InBaseData *, OutBaseData *) { return 0; }
int GetSenData(const char *, InBaseData *, OutBaseData *) { return 0; }
int SetInfData(InBaseData *, OutBaseData *) { return 0; }
int SetSenData(const char *, InBaseData *, OutBaseData *) { return 0; }
void GetJsonN(char *, const char *) {}
void GetJsonNV(char *, char *, const char *) {}
void trimDQ(char *) {}
}
namespace sn {
bool InHostCallback() { return false; }
} // namespace sn
