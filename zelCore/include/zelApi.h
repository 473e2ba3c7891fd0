// The engine API: one process-wide engine context that binds the sensor module, one
// device object per opened sensor, and on each device: information and capability,
// io-control and driver-request pass-throughs, event callbacks, parameters and
// latency records, sensor events and pairing, capture, enrolment, the template
// cache, storage (enrolments, properties, lists, erase) and matching.
//
// Conventions of every operation:
// - Every operation answers a u32 status of the shared table (kroResult.h).
// - Operations that call the sensor module check, in this order: the engine context
//   (112), the sensor module binding (112), hDevice (111), then their pointers (111).
// - Size protocol: an output BlobData whose length is 0 or too small gets the needed
//   length written and the operation answers 116; the caller allocates that many
//   bytes and calls again. The storage reads (enrolments, properties) keep what they
//   read pending on the device until that second call (one pending read per device).
// - Lists and blobs handed out belong to the caller: free each list entry's pData
//   with PAL_MEM_FREE, then the array. Module-owned buffers never reach the caller.
// - No locks: a device is used from one thread at a time (the capture-status
//   callback registered with zelDeviceEnableCallback runs on the platform's device
//   event thread). Resumable operations hand their ActionInfo to the caller, who
//   acts on it (0 done, 1 wait for the device interrupt, 2 call again after value ms,
//   3 hard-reset the device and call again) and calls again.
#pragma once

#include <cstddef>

#include "kroMatchRecords.h"
#include "kroResult.h"
#include "kroTypes.h"
#include "palUsb.h"
#include "vobOrbin.h"

// ---- Handles ---------------------------------------------------------------------

// hDevice: the engine's device object, opaque to callers.
typedef struct ZelDevice ZelDevice;

// ---- Engine context and device --------------------------------------------------

// Input of zelInitialize.
typedef struct ZelInitParams {
    u32 reserved;    // not read
    u32 moduleType;  // sensor module selector handed to vobGetModuleDef (0 or 1)
} ZelInitParams;

// Output of zelDeviceInfoGet; zeroed before it is filled.
typedef struct ZelDeviceInfo {
    u8 transportType;   // 1 USB, 2 or 3 SPI
    u32 fwBuildNum;
    u16 fwMajor;
    u16 fwMinor;
    u8 productId;       // 'A' firmware, 'B' or 'C' boot loader
    u8 serialNumber[8]; // six serial bytes, then two zero bytes
    u32 sensorFlag1;    // key-selection flag
    u32 sensorFlag2;    // advanced-security flag
    u32 sensorFlag3;    // the flag that follows the advanced-security flag
    u32 sensorFlag4;    // the flag that follows the key-selection flag
    u32 sensorInfoWord; // the sensor's reserved word (0)
    u16 pid;            // USB product id
    u16 vid;            // USB vendor id
    u32 inBootLoader;   // 1 while the sensor runs its boot loader
    u8 pairingStatus;   // provisioning state
    u32 sensorType;
    u32 configVersion[3];
} ZelDeviceInfo;

// Output of zelDeviceCapabilityGet: the sensor module's 64-bit capability mask.
typedef struct ZelDeviceCapabilities {
    u32 capLow;   // bit 0x20: firmware update offered; bit 0x400: optical emulation
    u32 capHigh;
} ZelDeviceCapabilities;

static_assert(sizeof(ZelInitParams) == 8, "ZelInitParams is two words");
static_assert(sizeof(ZelDeviceCapabilities) == 8, "ZelDeviceCapabilities is two words");

#define ZEL_CAP_FW_UPDATE 0x20u
#define ZEL_CAP_OPTICAL_EMULATION 0x400u

// Output of zelDeviceGetModuleVersion.
typedef struct ZelModuleVersion {
    u32 major;
    u32 minor;
    u32 patch;
    u32 build;
} ZelModuleVersion;

static_assert(sizeof(ZelModuleVersion) == 16, "ZelModuleVersion is four words");

// Module type of zelDeviceGetModuleVersion (the only one served).
#define ZEL_MODULE_TYPE_SENSOR 0u

// Event types of zelDeviceEnableCallback / zelDeviceDisableCallback. Type 1 arms the
// platform's event listening (one callback per arming); types 2 and 3 are refused by
// this platform (113).
enum {
    ZEL_DEVICE_EVENT_TYPE_INTERRUPT = 1,
    ZEL_DEVICE_EVENT_TYPE_2 = 2,
    ZEL_DEVICE_EVENT_TYPE_3 = 3,
};

// Size of one LED configuration of zelDeviceLedConfigure.
#define ZEL_LED_CONFIG_SIZE 124u

// 0 with a new context; 104 when one exists (kept); 111 null params; 602; the failure
// of crypto initialisation, the USB driver or the sensor module init (all undone).
u32 zelInitialize(const ZelInitParams* pParams);
// Uninitialises the sensor module, the USB driver and crypto; 112 without a context;
// else the first failure (the context is freed whatever happens).
u32 zelUninitialize(void);

// Opens the device at the interface path in pDeviceId (its bytes; a terminating zero
// is added here) through the USB driver and the sensor module; *phDevice is written
// only on success. 112 no context/module; 111 null argument; 602; the driver's or
// module's failure (everything built is undone).
u32 zelDeviceOpen(ZelDevice** phDevice, const BlobData* pDeviceId, const PalUsbDriverOpenParams* pOpenParams);
// Tears the device down (capture, enrolment and authentication sessions finished,
// template cache cleared, storage uninitialised, sensor closed with closeFlag as its
// close-notify flag, driver closed) and frees it, also when a step fails (failures
// are logged). 0; 111 null handle; the driver close failure, else the first
// teardown failure.
u32 zelDeviceClose(ZelDevice* hDevice, u32 closeFlag);
// One resumable device initialisation step; the caller acts on *pAction and calls
// again until the action is 0. 0; 111; 112; the module's failure (204: pair again).
u32 zelDeviceInitialize(ZelDevice* hDevice, ActionInfo* pAction);
// Device information; *pInfo is written only on success. 0; 111; 112; module failure.
u32 zelDeviceInfoGet(ZelDevice* hDevice, ZelDeviceInfo* pInfo);
// Capability mask (this sensor: capLow 0x37, capHigh 0). 0; 111; 112; module failure.
u32 zelDeviceCapabilityGet(ZelDevice* hDevice, ZelDeviceCapabilities* pCaps);
// Version of module type 0: {6, 0, 9999, 1132}. 0; 111 (handle, null out, other type).
u32 zelDeviceGetModuleVersion(ZelDevice* hDevice, u32 moduleType, ZelModuleVersion* pVersion);
// One resumable firmware update step; pIn and pOut are required. 116 with the needed
// output size in pOut->length. 0; 111; 112; the module's failure.
u32 zelDeviceUpdateProcess(ZelDevice* hDevice, ActionInfo* pAction, BlobData* pIn, BlobData* pOut);
// Formats the sensor partition partitionId. 0; 111; 112; the module's failure.
u32 ZelDevicePartitionFormat(ZelDevice* hDevice, u8 partitionId);
// Clears the sensor module's reset context (after a hard reset). 0; 111; 112; failure.
u32 zelDeviceClearResetCtx(ZelDevice* hDevice);
// Firmware operation information for pParam into pInfo (caller's buffer and length).
// 0; 111 null handle, param or info/buffer; 112; the module's failure.
u32 zelFwOpInfoGet(ZelDevice* hDevice, BlobData* pParam, BlobData* pInfo);
// Sends one 124-byte LED configuration to the sensor. 0; 111 (handle, null config);
// 112; the module's failure.
u32 zelDeviceLedConfigure(ZelDevice* hDevice, const u8* pLedConfig);

// Registers pCallback(pEventData, pContext) for eventType (see ZEL_DEVICE_EVENT_TYPE_*);
// it runs once on the platform's device event thread. 0; 111 (handle, null callback,
// unknown type); the driver's failure (113 for types 2 and 3).
u32 zelDeviceEnableCallback(ZelDevice* hDevice, u32 eventType, PalUsbEventCallback pCallback, void* pContext);
// Stops the listening of eventType. 0; 111; the driver's status.
u32 zelDeviceDisableCallback(ZelDevice* hDevice, u32 eventType);

// Driver requests. Hard reset: 0 or the driver's failure (logged as a warning).
u32 zelDeviceHardReset(ZelDevice* hDevice);
// Disable / enable / test-pin: 0 (a driver failure is only logged); 111 null handle.
u32 zelDeviceDisable(ZelDevice* hDevice);
u32 zelDeviceEnable(ZelDevice* hDevice);
u32 zelDeviceSetTsPin(ZelDevice* hDevice, u32 value);
// HBM-ready / session start / session end: 0 or the driver's status; 111 null handle.
u32 zelDeviceSetHbmReady(ZelDevice* hDevice, u32 value);
// pStarted (optional) receives 1 when the driver reports the session as started.
u32 zelDeviceSessionStart(ZelDevice* hDevice, u32 value, u32* pStarted);
u32 zelDeviceSessionEnd(ZelDevice* hDevice);

// ---- Parameters and latency records ---------------------------------------------

// Blob parameter ids of zelGetParamBlob / zelSetParamBlob. Ids 300 and above are
// invalid (111); a set of 0, 100 or 200 is invalid (111), a get of them 113; any
// other id without a route answers 113.
enum {
    ZEL_PARAM_ID_GEN_LATENCY_PRF_CAPTURE = 1,  // get: ZelLatencyPrfCaptureData (32 bytes)
    ZEL_PARAM_ID_GEN_LATENCY_PRF_AUTH = 2,     // get: ZelLatencyPrfAuthData (124 bytes)
    ZEL_PARAM_ID_SENSOR_PAIRING_DATA = 101,    // set: wrapped pairing data
    ZEL_PARAM_ID_SENSOR_IMAGE_DIMENSION = 103, // get
    ZEL_PARAM_ID_SENSOR_CONFIG = 104,          // not served (113)
    ZEL_PARAM_ID_SENSOR_CALIBRATION = 105,     // get: wrapped; set: wrapped (unwrapped here)
    ZEL_PARAM_ID_SENSOR_SECURE_BIO_NONCE = 106,// set
    ZEL_PARAM_ID_SENSOR_UPDATE_CONTEXT = 107,  // get / set
    ZEL_PARAM_ID_SENSOR_BLOB_10 = 108,         // get / set (sensor blob 10)
    ZEL_PARAM_ID_MATCHER_ADDITIONAL_DATA = 201,// get: additional data of the last match
    ZEL_PARAM_ID_MATCHER_ENROLL_NONCE = 202,   // get: the enrolment nonce
    ZEL_PARAM_ID_MATCHER_MATCH_EXTRA = 203,    // get: extra data of the last match
    ZEL_PARAM_ID_LIMIT = 300,
};

// Parameter 1: capture latency record.
typedef struct ZelLatencyPrfCaptureData {
    u32 captureMs;         // capture done minus capture start (or finger detection)
    u32 sensorTimings[5];  // the sensor's own capture timings (sensor blob 4)
    u32 reserved[2];       // zero
} ZelLatencyPrfCaptureData;

// Parameter 2: authentication latency record.
typedef struct ZelLatencyPrfAuthData {
    u32 authMs;                        // match end minus capture start
    ZelLatencyPrfCaptureData capture;  // the capture latency record
    u32 templateFetchMs;
    u32 matchMs;
    u32 matcherStatus[13];             // the matcher's 52-byte status record
    u32 reserved[7];                   // zero
} ZelLatencyPrfAuthData;

static_assert(sizeof(ZelLatencyPrfCaptureData) == 32, "capture latency record is 32 bytes");
static_assert(sizeof(ZelLatencyPrfAuthData) == 124, "authentication latency record is 124 bytes");
static_assert(offsetof(ZelLatencyPrfAuthData, templateFetchMs) == 36 &&
                  offsetof(ZelLatencyPrfAuthData, matcherStatus) == 44,
              "authentication latency record word order");

// Scalar parameters: none is served. 113; 111 for a null handle or value pointer or an
// id of 300 and above.
u32 zelGetParam(ZelDevice* hDevice, u32 id, u32* pValue);
u32 zelSetParam(ZelDevice* hDevice, u32 id, u32 value);
// Blob parameter get into pOut (caller's buffer and length); 116 with the needed
// length. 0; 111; 112 (no sensor or matcher handle); 113; the module's failure.
u32 zelGetParamBlob(ZelDevice* hDevice, u32 id, BlobData* pOut);
// Blob parameter set from pIn (non-empty). 0; 111; 112; 113; the module's failure.
u32 zelSetParamBlob(ZelDevice* hDevice, u32 id, BlobData* pIn);

// ---- Sensor events and pairing --------------------------------------------------

// Event buffer of zelDeviceEventReadData: the sensor module's event blob, a count and
// up to 32 events (VobEvent: one event mask bit, two data words).
typedef struct ZelEventData {
    u32 count;
    VobEvent events[VOB_EVENTS_PER_READ];
} ZelEventData;
#define ZEL_EVENT_DATA_SIZE VOB_EVENT_BLOB_MAX_SIZE
static_assert(sizeof(ZelEventData) == ZEL_EVENT_DATA_SIZE, "event buffer is 388 bytes");

// Sets the sensor's event mask (kept on success). 0; 111; 112; the module's failure.
u32 zelDeviceEventConfigure(ZelDevice* hDevice, u32 eventMask);
// The last mask set successfully (0 before any). 0; 111.
u32 zelDeviceGetEventConfig(ZelDevice* hDevice, u32* pEventMask);
// One resumable event read into pEvents (buffer of at least 388 bytes, else 116 with
// length 388); pEvents->length becomes the bytes written (0: no events yet; act on
// *pAction and call again). 0; 111; 112; 116; 119; the module's failure.
u32 zelDeviceEventReadData(ZelDevice* hDevice, BlobData* pEvents, ActionInfo* pAction);
// One resumable pairing / unpairing step; at the end of a pairing pOut holds the
// wrapped pairing data to keep (116: allocate pOut->length and call again).
// 0; 111 (handle, null action); 112 (context, module, null blob); module failure.
u32 zelSecurityDoPair(ZelDevice* hDevice, ActionInfo* pAction, BlobData* pIn, BlobData* pOut);
u32 zelSecurityUnPair(ZelDevice* hDevice, ActionInfo* pAction, BlobData* pIn, BlobData* pOut);

// ---- Capture ----------------------------------------------------------------------

// Capture status of zelCaptureProcess.
enum {
    ZEL_CAPTURE_STATUS_WAITING = 1,
    ZEL_CAPTURE_STATUS_FINGER_DETECTED = 2,
    ZEL_CAPTURE_STATUS_IMAGE_READY = 3,
};

// Output of zelCaptureGetImageMetrics.
typedef struct ZelImageMetrics {
    u32 imageDim0;
    u32 imageDim1;
    u32 imageQuality;
    u32 imageCoverage;
    u32 imageInfo1;
    u32 imageInfo2;
} ZelImageMetrics;
static_assert(sizeof(ZelImageMetrics) == 24, "ZelImageMetrics is six words");

// Arms one capture (flags, mode, option go to the sensor module unchanged); a fresh
// capture context replaces the last one. 0; 111; 112; 602; the module's failure.
u32 zelCaptureStart(ZelDevice* hDevice, u32 flags, u32 mode, u32 option);
// One capture step: *pStatus as ZEL_CAPTURE_STATUS_*; at status 3 the image is
// fetched. pRawData (optional) always comes back with length 0. The caller acts on
// *pAction and calls again. 0; 111; 112; the failure of the step or image fetch.
u32 zelCaptureProcess(ZelDevice* hDevice, ActionInfo* pAction, u32* pStatus, BlobData* pRawData);
// Metrics of the held image. 0; 111; 112 (no image or a header too short).
u32 zelCaptureGetImageMetrics(ZelDevice* hDevice, ZelImageMetrics* pMetrics);
// Finishes the capture; freeFlag 1 also drops the image, 0 keeps it for the next
// add-image or match. 0; 111; 112 (no capture); the module's failure (context kept).
u32 zelCaptureFinish(ZelDevice* hDevice, u32 freeFlag);
// Sensor test pass-through (this sensor module: 113). 111; 112; the module's status.
u32 zelSensorTestExec(ZelDevice* hDevice, BlobData* pIn, BlobData* pOut);

// ---- Enrolment --------------------------------------------------------------------

// Value of a ZelEnrollParams word that is not set.
#define ZEL_ENROLL_PARAM_UNSET 0xFFFFFFu

// Input of zelEnrollBegin: eight words, each feeding one matcher parameter (its id in
// the field name). The console passes {0, UNSET, UNSET, UNSET, UNSET, 0, 0, UNSET}.
typedef struct ZelEnrollParams {
    u32 matcherParam2;   // always sent, even when UNSET
    u32 matcherParam5;   // sent unless UNSET
    u32 matcherParam4;   // sent unless UNSET
    u32 matcherParam3;   // sent unless UNSET
    u32 matcherParam8;   // sent unless UNSET
    u32 matcherParam23;  // sent unless UNSET
    u32 nonceSize;       // matcher parameter 21, set when not 0 (before the session)
    u32 matcherParam7;   // sent unless UNSET
} ZelEnrollParams;
static_assert(sizeof(ZelEnrollParams) == 32, "ZelEnrollParams is eight words");

// Binds the matcher and starts an enrol session. 0; 104 while an enrolment runs;
// 111; 602; the matcher's failure (nothing stays bound).
u32 zelEnrollBegin(ZelDevice* hDevice, const ZelEnrollParams* pParams);
// Adds the held image; *pStatus is zeroed, then filled by the matcher (state 2:
// complete, and then the 16-byte TUID is copied into pTuid->pData, whose length must
// be at least 16; pTuid->length is left as given). 0; 111; 112; the matcher's
// failure (305: image rejected, enrolment goes on; 304: enrolment failed).
u32 zelEnrollAddImage(ZelDevice* hDevice, ZelEnrollStatus* pStatus, BlobData* pTuid);
// Ends the enrol session and unbinds the matcher. 0; 111; 112; the finish failure.
u32 zelEnrollFinish(ZelDevice* hDevice);
// Records sub-id and user id of the enrolment; this matcher keeps the template in the
// sensor, so 0 with pTemplate untouched. 111; 112; 602.
u32 zelGetTemplate(ZelDevice* hDevice, BlobData* pSubId, BlobData* pUserId, BlobData* pTemplate);

// ---- Template cache ---------------------------------------------------------------

// Appends matcher templates made from count enrolments to the device's cache (this
// matcher refuses: 112, cache unchanged). 0; 111; 112; 602; unpack failures.
u32 zelCacheTemplates(ZelDevice* hDevice, u32 count, ZelEnrollment* pEnrollments);
// Empties the device's template cache. 0; 111; 112.
u32 zelTemplateCacheCleanup(ZelDevice* hDevice);
// The TUIDs of count enrolments, in order, into pTuids[0..count) (caller's buffers of
// at least 16 bytes; a shorter one gets 116 with the needed length). 0; 111; 116.
u32 zelCacheTuidList(ZelDevice* hDevice, u32 count, ZelEnrollment* pEnrollments, BlobData* pTuids);

// ---- Storage: binding and enrolments ---------------------------------------------

// Binds the storage module to the device (once: 104 after). 0; 111; 112; 602; init failure.
u32 zelStgModuleInit(ZelDevice* hDevice);
// Unbinds it (closing an open storage first) and drops a pending read. 0; 111; 112;
// the module's uninit failure.
u32 zelStgModuleUninit(ZelDevice* hDevice);
// Opens storage (the path is accepted and not used). 0; 111; 112; the open failure.
u32 zelStgOpen(ZelDevice* hDevice, BlobData* pDbPath);
// Closes storage. 0; 111; 112 (not open); the close failure (storage stays open).
u32 zelStgClose(ZelDevice* hDevice);
// Stores an enrolment {user id, sub-id, TUID} (pTemplate is not used; may be null).
// 0; 111; 112; the module's failure (105: TUID already enrolled).
u32 zelStgAddEnrollment(ZelDevice* hDevice, BlobData* pUserId, BlobData* pSubId, BlobData* pTemplate,
                        BlobData* pTuid);
u32 zelStgModifyEnrollment(ZelDevice* hDevice, BlobData* pUserId, BlobData* pSubId, BlobData* pTemplate,
                           BlobData* pTuid);
// Deletes *pCount enrolments by TUID; *pCount receives the number deleted. 0; 111; 112.
u32 zelStgDeleteEnrollment(ZelDevice* hDevice, BlobData* pTuids, u32* pCount);
// First enrolment of a walk: of user pUserId when it has data (left as given), else of
// every user (the user id is returned in pUserId). pTuid, pSubId, pTemplateRef may be
// null. A blob without room gets its needed length and the call answers 116; calling
// again with the same user filter (first read) or a next read copies the held
// enrolment. 0; 115 end of the walk (not logged); 111; 112; 116; module failure.
u32 zelStgGetFirstEnrollment(ZelDevice* hDevice, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                             BlobData* pTemplateRef);
// Next enrolment of the walk (pUserId optional here); the same size protocol.
u32 zelStgGetNextEnrollment(ZelDevice* hDevice, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                            BlobData* pTemplateRef);

// ---- Storage: properties, lists, erase, parameter blobs ---------------------------

// Property ids: a u32 in a 4-byte BlobData, 1 to 0xFFFFFFF0 (else 111).
#define ZEL_PROPERTY_ID_MAX 0xFFFFFFF0u

// Set / delete: 0; 111; 112; the module's failure. Get: the property into pData
// (caller's buffer and length); 116 with the needed length, the property then held
// for the next get of the same key and id. 0; 111; 112; 116; 118 no such property.
u32 zelStgSetUserProperty(ZelDevice* hDevice, BlobData* pUserId, BlobData* pPropertyId, BlobData* pData);
u32 zelStgGetUserProperty(ZelDevice* hDevice, BlobData* pUserId, BlobData* pPropertyId, BlobData* pData);
u32 zelStgDeleteUserProperty(ZelDevice* hDevice, BlobData* pUserId, BlobData* pPropertyId);
u32 zelStgSetTemplateProperty(ZelDevice* hDevice, BlobData* pTuid, BlobData* pPropertyId, BlobData* pData);
u32 zelStgGetTemplateProperty(ZelDevice* hDevice, BlobData* pTuid, BlobData* pPropertyId, BlobData* pData);
u32 zelStgDeleteTemplateProperty(ZelDevice* hDevice, BlobData* pTuid, BlobData* pPropertyId);
u32 zelStgSetCommonProperty(ZelDevice* hDevice, BlobData* pPropertyId, BlobData* pData);
u32 zelStgGetCommonProperty(ZelDevice* hDevice, BlobData* pPropertyId, BlobData* pData);
u32 zelStgDeleteCommonProperty(ZelDevice* hDevice, BlobData* pPropertyId);

// Lists open storage, walk the enrolments and close storage (an open storage is closed
// when they return). *ppList (when ppList is not null) receives a new array of
// *pCount entries, or null when the count is 0. 0; 111 null count; 602 (count 0);
// the open or walk failure.
// Distinct user ids, in the order first met.
u32 zelGetEnrolledUserList(ZelDevice* hDevice, BlobData* pDbPath, BlobData** ppList, u32* pCount);
// Sub-ids of one user (pUserId with data) or of all: every one when allFlag is non-zero,
// else the distinct ones.
u32 zelStgGetSubidList(ZelDevice* hDevice, BlobData* pDbPath, BlobData* pUserId, BlobData** ppList, u32* pCount,
                       u32 allFlag);
// TUIDs of one user (or all), of finger pSubId only when given. With enrolments but
// none matching, *ppList is an empty array (count 0) that the caller frees.
u32 zelStgGetTuidList(ZelDevice* hDevice, BlobData* pDbPath, BlobData* pUserId, BlobData* pSubId,
                      BlobData** ppList, u32* pCount);
// Erases the sensor's database (storage must be open). 0; 111; 112; module failure.
u32 zelStgErase(ZelDevice* hDevice);
// Storage parameter blobs (get 2 snapshot, 3 template count; set 1 additional template
// data, 2 snapshot); only the module binding is needed. Get: 116 with the needed
// length (asked again on the next call). 0; 111; 112; 113; module failure.
u32 zelStgGetParamBlob(ZelDevice* hDevice, u32 id, BlobData* pOut);
u32 zelStgSetParamBlob(ZelDevice* hDevice, u32 id, BlobData* pIn);

// ---- Matching ---------------------------------------------------------------------

// Input of zelMatchImageToTemplates.
typedef struct ZelMatchParam {
    u32 reserved0;       // not read (the utility library passes 2)
    u32 reserved1;       // not read (0)
    u32 timeStamp;       // not read (calendar time in seconds)
    u32 newAuthSession;  // non-zero: start a new authentication session
    u32 reserved4;       // not read (1)
    u32 matchMethods;    // 3 with a non-empty template cache: an auxiliary pass follows
} ZelMatchParam;
static_assert(sizeof(ZelMatchParam) == 24, "ZelMatchParam is six words");

// Matches the held image against count enrolments (count 0: every template in the
// sensor). 0 matched; 302 no match; 111; 112; 119 (template not cached); 602;
// the matcher's failure.
u32 zelMatchImageToTemplates(ZelDevice* hDevice, const ZelMatchParam* pParam, u32 count,
                             ZelEnrollment* pEnrollments);
// The last match's result. subId, tuid and userId are caller buffers: when any is
// shorter than the result, all three needed lengths are written and 116 answered
// (nothing copied). 0; 111; 112; 116.
u32 zelGetMatchResults(ZelDevice* hDevice, void* pReserved, ZelMatchResult* pResult);
// Ends the match: releases the authentication session; when the matcher reports an
// updated template and pTemplate has a buffer, the packed enrolment data goes there
// (length 0: no update). 0; 110 (status record unreadable); 112; 602; failures.
u32 zelMatchPostProcess(ZelDevice* hDevice, BlobData* pTemplate);
// Drops the device's match results and authentication data. 0; 111; 112.
u32 zelAuthDataInvalidate(ZelDevice* hDevice);
// Accepted and ignored: 0.
u32 zelPaymentRequest(ZelDevice* hDevice, u32 request, void* pIn, void* pOut);
