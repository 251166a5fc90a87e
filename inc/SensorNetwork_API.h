/*
 * Sensor Network interface of the driver vozUzozOra.so.1: records, callback
 * type and the seven exported functions. Plain C, shared with the host agent.
 *
 * Call order: SN_Initialize, SN_SetUpdateDataCbf, SN_GetCapability, then any
 * number of SN_GetData / SN_SetData, and SN_Uninitialize last. SN_GetVersion
 * may be called at any time.
 *
 * Ownership:
 *  - A record passed to the callback belongs to the driver with everything it
 *    points to, and is valid only while the callback runs. Copy what you keep.
 *  - Records passed to SN_GetData, SN_SetData and SN_GetCapability stay the
 *    host's.
 *  - SN_GetData and SN_SetData: an output item's psData must come from malloc
 *    (or be NULL with a capacity of 0): when a reply does not fit, the driver
 *    replaces it with realloc and updates *iSizeData. The host frees psData
 *    with free().
 *  - SN_GetCapability never reallocates: the capability item's psData must
 *    hold at least 216 bytes, or be NULL (the driver then allocates 216 bytes
 *    with malloc). *iSizeData is not read on entry, so it is no capacity; on
 *    return it holds the length of the text (215). The type text of the item
 *    is allocated by the driver with malloc on every call. The host frees
 *    psData and psType with free().
 *
 * Threads: the callback is called on the driver's own threads, one report at
 * a time, never from inside a host call. From inside the callback the host may
 * call SN_GetCapability, SN_GetData and an interface SN_SetData; a hub
 * SN_SetData there fails at once with SN_ER_FAILED (its reply could not be
 * received while the callback runs). SN_Initialize and SN_Uninitialize there
 * are refused: they return SN_OK and change nothing.
 *
 * Stop and unload: SN_Uninitialize returns within 2 s in every state and
 * SN_Initialize within 100 ms. A driver thread still inside the callback
 * when SN_Uninitialize gives up waiting ends when the callback returns; the
 * library then stays loaded for the rest of the process (dlclose does not
 * unmap it), so that thread never returns into unmapped code. A forked child
 * runs nothing of the driver, also not at its exit.
 *
 * Bad input: a NULL record, a NULL item array or a negative item count gives
 * SN_ER_FAILED; nothing is written.
 */
#ifndef SENSORNETWORK_API_H
#define SENSORNETWORK_API_H

#include "SensorNetwork_BaseDef.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One typed item of input data. */
typedef struct _InBaseData {
    char *psType;  /* "Info", "Net", "SenData" or "Action" */
    int iSizeType; /* size noted for psType */
    char *psData;  /* comma-separated JSON objects, no enclosing brackets */
    int iSizeData; /* length of psData without its terminator */
    void *pExtend; /* reserved */
} InBaseData;

/* One typed item of output data. */
typedef struct _OutBaseData {
    char *psType;
    int iSizeType;
    char *psData;   /* heap buffer from malloc, may be replaced by realloc */
    int *iSizeData; /* the caller's int: capacity of psData, updated (SN_GetCapability: see there) */
    void *pExtend;  /* reserved */
} OutBaseData;

typedef struct _InDataClass {
    int iTypeCount;
    InBaseData *pInBaseDataArray;
    void *pExtened; /* reserved */
} InDataClass;

typedef struct _OutDataClass {
    int iTypeCount;
    OutBaseData *pOutBaseDataArray;
    void *pExtened; /* reserved */
} OutDataClass;

/* Registration of a sensor hub (event 2000). */
typedef struct _SenHubInfo {
    char sUID[64];
    char sHostName[32];
    char sSN[32];
    char sProduct[32];
    void *pExtened;
} SenHubInfo;

/* Data about one hub or the gateway interface (requests, events 2001-2003). */
typedef struct _InSenData {
    char sUID[64];
    InDataClass inDataClass;
    void *pExtened;
} InSenData;

/* Answer to a request. */
typedef struct _OutSenData {
    char sUID[64];
    OutDataClass outDataClass;
    void *pExtened;
} OutSenData;

/* Capability of one network interface. */
typedef struct _SNInfInfo {
    char sInfName[16];
    char sInfID[64];
    OutDataClass outDataClass;
    void *pExtened;
} SNInfInfo;

/* Capability of all interfaces of the driver. */
typedef struct _SNInfInfos {
    char sComType[32];
    int iNum;
    SNInfInfo SNInfs[8];
} SNInfInfos, SNMultiInfInfo;

/* Current data of the gateway interface (event 1000). */
typedef struct _SNInfData {
    char sComType[32];
    char sInfID[64];
    InDataClass inDataClass;
    void *pExtened;
} SNInterfaceData;

/*
 * The host's callback: event identifier, record, record size (128, 168 or
 * 96), the user data given to SN_Initialize, then three NULLs. The result is
 * ignored.
 */
typedef SN_CODE (*UpdateSNDataCbf)(const int cmdId, const void *pInData, const int InDatalen, void *pUserData,
                                   void *pOutParam, void *pRev1, void *pRev2);

SN_EXPORT SN_CODE SN_Initialize(void *_pInUserData);
SN_EXPORT SN_CODE SN_Uninitialize(void *pInParam);
SN_EXPORT SN_CODE SN_GetVersion(char *_psVersion, int _iBufLen);
SN_EXPORT void SN_SetUpdateDataCbf(UpdateSNDataCbf _UpdateSNDataCbf);
/*
 * Describes the interface LAN0: sComType "LAN", iNum 1, and in SNInfs[0]
 * sInfName "LAN0", sInfID "0000" + the MAC of eth0, outDataClass.iTypeCount
 * 1 and one item. outDataClass.pOutBaseDataArray points to that item, an
 * OutBaseData whose iSizeData points to an int and whose psData holds at
 * least 216 bytes or is NULL. The driver writes the 215-byte capability text
 * and its terminator into psData, allocating 216 bytes with malloc when
 * psData is NULL; it never reallocates, so a shorter buffer is overrun.
 * *iSizeData is not read on entry; on return it holds 215, the text's length.
 * psType receives a new malloc'd "Info" (the pointer found there is
 * overwritten, not freed) and iSizeType 8. The host frees psData and psType.
 * SN_ER_FAILED, with nothing written, when no callback is registered, for a
 * NULL record, item array or iSizeData, or when the 216 bytes cannot be
 * allocated.
 */
SN_EXPORT SN_CODE SN_GetCapability(SNMultiInfInfo *pOutSNMultiInfInfo);
SN_EXPORT SN_CODE SN_GetData(SN_CTL_ID CmdID, InSenData *pInSenData, OutSenData *pOutSenData);
SN_EXPORT SN_CODE SN_SetData(SN_CTL_ID CmdID, InSenData *pInSenData, OutSenData *pOutSenData);

/*
 * Types of the seven functions as a host holds them after dlsym, e.g.
 *   SN_Initialize_Fn init;
 *   *(void **)&init = dlsym(handle, "SN_Initialize");
 * They match the declarations above, so a host needs no copies of its own.
 */
typedef SN_CODE (*SN_Initialize_Fn)(void *pInUserData);
typedef SN_CODE (*SN_Uninitialize_Fn)(void *pInParam);
typedef SN_CODE (*SN_GetVersion_Fn)(char *psVersion, int iBufLen);
typedef void (*SN_SetUpdateDataCbf_Fn)(UpdateSNDataCbf pUpdateSNDataCbf);
typedef SN_CODE (*SN_GetCapability_Fn)(SNMultiInfInfo *pOutSNMultiInfInfo);
typedef SN_CODE (*SN_GetData_Fn)(SN_CTL_ID CmdID, InSenData *pInSenData, OutSenData *pOutSenData);
typedef SN_CODE (*SN_SetData_Fn)(SN_CTL_ID CmdID, InSenData *pInSenData, OutSenData *pOutSenData);

#ifdef __cplusplus
}
#endif

#endif /* SENSORNETWORK_API_H */
