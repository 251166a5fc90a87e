/*
 * Device link over MQTT: registry records and globals, driver start and stop,
 * the MQTT session and its callbacks, the device protocol, command publishing
 * with the reply wait, message processing and the heartbeat monitor.
 *
 * Threads: the session thread owns the MQTT client, runs every client
 * callback and records command replies; the processing thread handles the
 * queued device messages and makes the host's reports; the heartbeat monitor
 * wakes every 5 seconds; host threads call MqttHal_Publish and the registry
 * queries (MqttHal_driver.h owns the threads, their stop and the globals
 * that show their state). g_NodeListMutex guards the
 * registry, every record in it and g_doUpdateInterface. It is recursive so
 * that a host callback, which runs with the lock held, may call back into the
 * driver.
 */
#ifndef MQTTHAL_H
#define MQTTHAL_H

#include <pthread.h>
#include <stdbool.h>
#include <time.h>

#include "KesJSON.h"
#include "SensorNetwork_BaseDef.h"
#include "list.h"
#include "mqtt_client_shared.h"

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

struct mosquitto;
struct mosquitto_message;

/* One registry record: the gateway's own node (id 0) or a sensor hub. */
typedef struct senhub_info {
    struct senhub_info *next;
    int id;
    char macAddress[18]; /* device ID: "0000"/"0017" + MAC */
    char hostName[32];
    char productName[32];
    char softwareVersion[12]; /* never written or read */
    int state;                /* 0 registered, 1 info spec stored, 2 data stored */
    JSONode jsonNode;         /* last info spec or data document, owned */
    int conn_state;           /* never written or read */
    time_t last_hb_time;      /* 0 until the first heartbeat */
    /* Monotonic time (seconds) of the last heartbeat: expiry is judged on it,
       so a step of the wall clock neither expires nor keeps a hub. */
    time_t last_hb_steady;
} senhub_info_t;

/* One entry of the lost-node list. */
typedef struct gw_node {
    char virtualGatewayDevID[32];
    int id;
    struct gw_node *next;
} gw_node;

/* Context of the heartbeat monitor thread. */
typedef struct handler_context {
    void *threadHandler; /* native handle of the monitor thread, null when stopped */
#ifdef __cplusplus
    std::atomic<bool> isThreadRunning;
#else
    bool isThreadRunning;
#endif
} handler_context_t;

/* Device command identifiers ("commCmd"). */
enum {
    UNKNOW_CMD = 0,
    IOTGW_CONNECT_STATUS = 1,
    IOTGW_OS_INFO = 116,
    IOTGW_RECONNECT = 125,
    IOTGW_QUERY_HEART_BEAT_VALUE_REQUEST = 127,
    IOTGW_QUERY_HEART_BEAT_VALUE_REPLY = 128,
    IOTGW_CHANGE_HEART_BEAT_VALUE_REQUEST = 129,
    IOTGW_CHANGE_HEART_BEAT_VALUE_REPLY = 130,
    IOTGW_GET_CAPABILITY_REQUEST = 521,
    IOTGW_GET_CAPABILITY_REPLY = 522,
    IOTGW_GET_SENSOR_REQUEST = 523,
    IOTGW_GET_SENSOR_REPLY = 524,
    IOTGW_SET_SENSOR_REQUEST = 525,
    IOTGW_SET_SENSOR_REPLY = 526,
    IOTGW_SET_THR_REQUEST = 527,
    IOTGW_SET_THR_REPLY = 528,
    IOTGW_DEL_THR_REQUEST = 529,
    IOTGW_DEL_THR_REPLY = 530,
    IOTGW_THR_CHECK_REPLY = 532,
    IOTGW_GET_SENSORS_ERROR_REPLY = 598,
    IOTGW_ERROR_REPLY = 600,
    IOTGW_HANDLER_GET_CAPABILITY_REQUEST = 2051,
    IOTGW_HANDLER_GET_CAPABILITY_REPLY = 2052,
    IOTGW_UPDATE_DATA = 2055
};

/* Set-command types of MqttHal_Publish. */
enum {
    Mote_Cmd_None = 0,
    Mote_Cmd_SetSensorValue = 1,
    Mote_Cmd_SetMoteName = 2,
    Mote_Cmd_SetMoteReset = 3,
    Mote_Cmd_SetAutoReport = 4
};

/* Names of the four hub events; unused, the events carry 2000-2003 themselves. */
enum { Mote_Report_CMD2000 = 0, Mote_Report_CMD2001, Mote_Report_CMD2002, Mote_Report_CMD2003 };

/* ---- registry (MqttHal_registry.cpp) ---- */
SN_EXPORT extern senhub_list_t *g_SensorHubList;
SN_EXPORT extern pthread_mutex_t g_NodeListMutex;
SN_EXPORT int MqttHal_GetMacAddrList(char *pOutBuf, int outBufLen, int withHead);
SN_EXPORT senhub_info_t *MqttHal_GetMoteInfoByMac(const char *strMacAddr);
SN_EXPORT int MqttHal_GetNetworkIntfaceMAC(const char *_ifname, char *_ifmac);

/* ---- lost-node list (GW_list.cpp) ---- */
SN_EXPORT extern gw_node *g_pGWNodeListHead;
SN_EXPORT int GW_list_AddNode(const char *pVirtualGatewayDevID, int id);
SN_EXPORT gw_node *GW_list_GetHeadNode(gw_node **pNode);
SN_EXPORT gw_node *GW_list_GetNode(const char *devID);
SN_EXPORT int GW_list_DeleteNode(const char *devID);
SN_EXPORT int GW_list_ClearAll(void);

/* ---- start, stop and MQTT session (MqttHal_session.cpp; the views in MqttHal_driver.cpp) ---- */
SN_EXPORT extern struct mosquitto *g_mosq;
SN_EXPORT extern struct mosq_config g_mosq_cfg;
SN_EXPORT extern char g_GWInfMAC[18];
SN_EXPORT extern handler_context_t g_CheckNodeListContex;
SN_EXPORT extern bool g_doUpdateInterface;
SN_EXPORT extern bool process_messages;
SN_EXPORT extern int msg_count;
/* Native handle of the running session thread; 0 while none runs. */
SN_EXPORT extern pthread_t g_tid;
SN_EXPORT int vozUzozOra_Init(void);
SN_EXPORT int vozUzozOra_Uninit(void);
SN_EXPORT void MqttHal_Proc(void);
SN_EXPORT void *MqttHal_Thread(void *arg);
SN_EXPORT int MqttHal_Init(void);
SN_EXPORT int MqttHal_Uninit(void);
SN_EXPORT void MqttHal_Connect_Callback(struct mosquitto *mosq, void *obj, int result);
SN_EXPORT void MqttHal_Message_Callback(struct mosquitto *mosq, void *obj,
                                        const struct mosquitto_message *message);
SN_EXPORT void MqttHal_Disconnect_Callback(struct mosquitto *mosq, void *obj, int rc);
SN_EXPORT void MqttHal_Publish_Callback(struct mosquitto *mosq, void *obj, int mid);
SN_EXPORT void MqttHal_UpdateIntf(int bUpdate);

/* ---- device protocol and command publishing (MqttHal_publish.cpp; the views in MqttHal_driver.cpp) ---- */
SN_EXPORT extern char g_sessionID[34];
SN_EXPORT extern int g_pubResp;
SN_EXPORT extern int g_mid_sent;
SN_EXPORT int GetRequestCmd(int cmdID, char *out_CmdData);
SN_EXPORT int SendRequestToTarnwick(const char *macAddr, const char *pData);
SN_EXPORT int MqttHal_Publish(const char *macAddr, int cmdType, const char *strName, const char *strValue);
SN_EXPORT bool isResponseTimeout(time_t _inTime);

/* ---- incoming message processing (MqttHal_message.cpp) ---- */
SN_EXPORT int MqttHal_Message_Process(const struct mosquitto_message *message);
SN_EXPORT int GetJSONValue(JSONode json, const char *pPath, char *pResult);
SN_EXPORT int replaceName(char *_input, const char *_strName);

/* ---- heartbeat monitor (MqttHal_monitor.cpp) ---- */
SN_EXPORT void *ThreadCheckNodeList(void *arg);

#ifdef __cplusplus
}
#endif

#endif /* MQTTHAL_H */
