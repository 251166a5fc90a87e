/*
 * The shared headers are plain C: this C99 translation unit includes them and
 * checks the sizes and field offsets that a host compiled separately relies on.
 */
#include <stddef.h>
#include <stdio.h>

#include "SensorNetwork_API.h"
#include "SensorNetwork_BaseDef.h"
#include "vozUzozOra_Check.h"
#include "vozUzozOra_Reload.h"
#include "vozUzozOra_Status.h"

static int failures = 0;

static void expect(const char *what, size_t actual, size_t expected) {
    if (actual != expected) {
        printf("FAIL %s: %lu, expected %lu\n", what, (unsigned long)actual, (unsigned long)expected);
        ++failures;
    }
}

/*
 * The function-pointer types match the declarations: initialising them with
 * the functions compiles only when every parameter and result agrees (an
 * incompatible pointer is an error under -Werror). The initialisation sits in
 * sizeof, which does not evaluate it, so this test needs no library to link.
 */
struct sn_functions {
    SN_Initialize_Fn initialize;
    SN_Uninitialize_Fn uninitialize;
    SN_GetVersion_Fn getVersion;
    SN_SetUpdateDataCbf_Fn setUpdateDataCbf;
    SN_GetCapability_Fn getCapability;
    SN_GetData_Fn getData;
    SN_SetData_Fn setData;
};
struct sn_extension_functions {
    vozUzozOra_GetStatus_Fn getStatus;
    vozUzozOra_CheckConfig_Fn checkConfig;
    vozUzozOra_Reload_Fn reload;
};
enum {
    SN_EXTENSION_TYPES_MATCH = sizeof(
        (struct sn_extension_functions){vozUzozOra_GetStatus, vozUzozOra_CheckConfig, vozUzozOra_Reload})
};
enum {
    SN_FUNCTION_TYPES_MATCH =
        sizeof((struct sn_functions){SN_Initialize, SN_Uninitialize, SN_GetVersion, SN_SetUpdateDataCbf,
                                     SN_GetCapability, SN_GetData, SN_SetData})
};

/* The same for the optional calls of vozUzozOra_Status.h. */
struct optional_functions {
    vozUzozOra_GetStatus_Fn getStatus;
    vozUzozOra_LastSetResult_Fn lastSetResult;
};
enum {
    OPTIONAL_FUNCTION_TYPES_MATCH =
        sizeof((struct optional_functions){vozUzozOra_GetStatus, vozUzozOra_LastSetResult})
};

#define SIZE(type, n) expect("sizeof(" #type ")", sizeof(type), n)
#define AT(type, field, n) expect(#type "." #field, offsetof(type, field), n)

int main(void) {
    /* The struct tags are part of the interface too. */
    struct _InBaseData in_item;
    struct _SNInfData inf_data;
    SNMultiInfInfo multi;
    UpdateSNDataCbf cb = NULL;
    (void)in_item;
    (void)inf_data;
    (void)multi;
    (void)cb;

    SIZE(InBaseData, 40);
    AT(InBaseData, psType, 0);
    AT(InBaseData, iSizeType, 8);
    AT(InBaseData, psData, 16);
    AT(InBaseData, iSizeData, 24);
    AT(InBaseData, pExtend, 32);

    SIZE(OutBaseData, 40);
    AT(OutBaseData, psData, 16);
    AT(OutBaseData, iSizeData, 24);
    AT(OutBaseData, pExtend, 32);

    SIZE(InDataClass, 24);
    AT(InDataClass, pInBaseDataArray, 8);
    AT(InDataClass, pExtened, 16);
    SIZE(OutDataClass, 24);
    AT(OutDataClass, pOutBaseDataArray, 8);

    SIZE(SenHubInfo, 168);
    AT(SenHubInfo, sHostName, 64);
    AT(SenHubInfo, sSN, 96);
    AT(SenHubInfo, sProduct, 128);
    AT(SenHubInfo, pExtened, 160);

    SIZE(InSenData, 96);
    AT(InSenData, inDataClass, 64);
    AT(InSenData, pExtened, 88);
    SIZE(OutSenData, 96);
    AT(OutSenData, outDataClass, 64);

    SIZE(SNInfInfo, 112);
    AT(SNInfInfo, sInfID, 16);
    AT(SNInfInfo, outDataClass, 80);
    AT(SNInfInfo, pExtened, 104);

    SIZE(SNInfInfos, 936);
    AT(SNInfInfos, iNum, 32);
    AT(SNInfInfos, SNInfs, 40);

    SIZE(SNInterfaceData, 128);
    AT(SNInterfaceData, sInfID, 32);
    AT(SNInterfaceData, inDataClass, 96);
    AT(SNInterfaceData, pExtened, 120);

    expect("sizeof(SN_CODE)", sizeof(SN_CODE), 4);
    expect("sizeof(SN_CTL_ID)", sizeof(SN_CTL_ID), 4);
    expect("SN_ER_VALUE_OUT_OF_RNAGE", (size_t)(SN_ER_VALUE_OUT_OF_RNAGE + 100), 90);
    expect("SN_INITILIZED", SN_INITILIZED, 1);
    expect("SN_SenHub_Set", SN_SenHub_Set, 6021);
    expect("SN_SenHub_Disconnect", SN_SenHub_Disconnect, 2003);

    if (failures == 0) {
        printf("c_header_test: all layout checks passed\n");
    }
    return failures == 0 ? 0 : 1;
}
