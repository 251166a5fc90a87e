/*
 * Sensor Network interface: enumerations shared with the host agent.
 *
 * This header is plain C (C99 and later) and is compiled by the host agent as
 * well as by the driver, so every value here is part of the binary interface.
 */
#ifndef SENSORNETWORK_BASEDEF_H
#define SENSORNETWORK_BASEDEF_H

/* Marks the symbols that the driver library exports. */
#if defined(__GNUC__) || defined(__clang__)
#define SN_EXPORT __attribute__((visibility("default")))
#else
#define SN_EXPORT
#endif

/* Result of the exported functions. The spellings are part of the interface. */
typedef enum {
    SN_ER_NOT_IMPLEMENT = -13,
    SN_ER_TIMEOUT = -12,
    SN_ER_SYS_BUSY = -11,
    SN_ER_VALUE_OUT_OF_RNAGE = -10,
    SN_ER_SYNTAX_ERROR = -9,
    SN_ER_FORMAT_ERROR = -8,
    SN_ER_REQUEST_ERROR = -7,
    SN_ER_RESOURCE_LOSE = -6,
    SN_ER_RESOURCE_LOCKED = -5,
    SN_ER_NOT_FOUND = -4,
    SN_ER_WRITE_ONLY = -3,
    SN_ER_READ_ONLY = -2,
    SN_ER_FAILED = -1,
    SN_OK = 0,
    SN_INITILIZED = 1
} SN_CODE;

/* Command of SN_GetData and SN_SetData. */
typedef enum {
    SN_Set_ReportSNManagerDataCbf = 3000, /* declared only: answered as unknown */
    SN_Inf_Get = 6000,
    SN_Inf_Set = 6001,
    SN_SenHub_Get = 6020,
    SN_SenHub_Set = 6021
} SN_CTL_ID;

/* Event identifier: the first argument of every callback call. */
enum {
    SN_Inf_UpdateInterface_Data = 1000, /* SNInterfaceData, 128 bytes */
    SN_Inf_SendInfoSpec = 1001,         /* never raised */
    SN_SenHub_Register = 2000,          /* SenHubInfo, 168 bytes */
    SN_SenHub_SendInfoSpec = 2001,      /* InSenData, 96 bytes */
    SN_SenHub_AutoReportData = 2002,    /* InSenData, 96 bytes */
    SN_SenHub_Disconnect = 2003,        /* InSenData without items, 96 bytes */
    SN_SetResult = 3000                 /* never raised */
};

#endif /* SENSORNETWORK_BASEDEF_H */
