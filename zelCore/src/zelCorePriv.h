// Engine internals: the records behind the engine context and hDevice, the contexts
// hung on a device, the module binding, logging and the helpers the engine's files
// share. Nothing here is seen by callers of the engine API.
#pragma once

#include "kroMatchRecords.h"
#include "kroResult.h"
#include "palDebugLog.h"
#include "palMem.h"
#include "palRuntime.h"
#include "palUsb.h"
#include "vobOrbin.h"
#include "vumMisOrbin.h"
#include "vykOrbin.h"
#include "zelApi.h"

// ---- Log ----------------------------------------------------------------------------

extern PalDebugLogCtx g_zelLogCtx;

#define ZEL_LOG_STATUS(fmt, ...) PAL_LOG_STATUS(&g_zelLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define ZEL_LOG_WARNING(fmt, ...) PAL_LOG_WARNING(&g_zelLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define ZEL_LOG_ERROR(fmt, ...) PAL_LOG_ERROR(&g_zelLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)

// Entry and exit trace lines of one function: the entry line when the object is made,
// the exit line on every way out.
class ZelTrace {
public:
    explicit ZelTrace(const char* name) : name_(name) { palDebugTraceEnter(&g_zelLogCtx, PAL_TAG, name_); }
    ~ZelTrace() { palDebugTraceExit(&g_zelLogCtx, PAL_TAG, name_); }
    ZelTrace(const ZelTrace&) = delete;
    ZelTrace& operator=(const ZelTrace&) = delete;

private:
    const char* name_;
};
#define ZEL_TRACE() ZelTrace _zelTrace(__func__)

// ---- Module binding -----------------------------------------------------------------

// The getters through which the engine finds its three modules. The engine calls the
// table installed here; tests install one of fake modules.
typedef struct ZelModuleTable {
    const VobModuleDef* (*getSensorModuleDef)(u32 selector);
    const VykModuleDef* (*getStorageModuleDef)(u32 selector);
    const VumModuleDef* (*getMatcherModuleDef)(u32 selector);
} ZelModuleTable;

// Installs pTable (null: the real getters) and answers the table it replaces.
const ZelModuleTable* zelSetModuleTable(const ZelModuleTable* pTable);

const VobModuleDef* _zelVobGetModuleDef(u32 selector);
const VumModuleDef* _zelVumGetModuleDef(u32 selector);
// The storage module's operation table (the interface part of its definition), or null.
const VykModuleInterface* getStorageInterface(u32 selector);

// ---- Engine context -----------------------------------------------------------------

typedef struct ZelContext {
    const VobModuleDef* pModuleDef;  // the sensor module definition
    u64 hModule;                     // the sensor module handle
} ZelContext;

// Null while the engine is not initialised.
extern ZelContext* g_pZelContext;

// ---- Contexts hung on a device ------------------------------------------------------

// From capture start until freed: the image the sensor module handed out (its buffers).
typedef struct ZelCaptureContext {
    BlobData imageData;
    BlobData imageExtra;
} ZelCaptureContext;

// From enrol begin to enrol finish.
typedef struct ZelEnrollContext {
    MisModuleContext* hModule;
    const VumModuleDef* pMatcherDef;
    MisEnrollSession* hEnrollSession;
    BlobData tuid;   // the finished enrolment's TUID (engine buffer of ZEL_TUID_SIZE bytes)
    BlobData subId;  // copy of the sub-id last given to zelGetTemplate
} ZelEnrollContext;

// Created by enrol begin or the first match; holds the last match's outcome.
typedef struct ZelAuthSessionCtx {
    ZelMatchResult result;  // its blobs are engine buffers
    u8 statusRecord[sizeof(MisStatusRecord)];
    const VumModuleDef* pMatcherDef;
    MisModuleContext* hModule;
    MisAuthSession* hAuthSession;
    u32 ownsModule;  // 1 while hModule was initialised by this context
} ZelAuthSessionCtx;

// One cached enrolment; the device's list head is a node whose fields are unused.
typedef struct ZelTemplateCacheNode {
    struct ZelTemplateCacheNode* next;
    struct ZelTemplateCacheNode* prev;
    BlobData tuid;           // engine copy
    MisTemplate* hTemplate;  // matcher template, or null
} ZelTemplateCacheNode;

typedef struct ZelRemoteDevice {
    OrbinSensorContext* hSensor;
    ZelAuthSessionCtx* pAuthSessionCtx;
    ZelCaptureContext* pCaptureCtx;
    ZelEnrollContext* pEnrollCtx;
    u32 eventMask;
    u32 cacheCount;
    ZelTemplateCacheNode cacheList;
    // Latency block (palGetTickCount milliseconds).
    u32 postProcessDone;
    u32 captureStartTick;
    u32 captureDoneTick;
    u32 templateFetchMs;
    u32 matchMs;
    u32 matchEndTick;
} ZelRemoteDevice;

// ---- Storage binding ----------------------------------------------------------------

// The four outputs of the storage module's first and next reads.
typedef struct ZelEnrollmentRecord {
    BlobData userId;
    BlobData tuid;
    BlobData subId;
    BlobData templateRef;
} ZelEnrollmentRecord;

// What a pending read holds, and for which request.
enum {
    ZEL_PENDING_ENROLLMENT = 1,
    ZEL_PENDING_USER_PROPERTY = 2,
    ZEL_PENDING_TEMPLATE_PROPERTY = 3,
    ZEL_PENDING_COMMON_PROPERTY = 4,
};

// A read that answered 116 and waits for the caller's second call.
typedef struct ZelPendingResult {
    u32 kind;                    // ZEL_PENDING_*
    u32 fromFirst;               // enrolments: 1 when a first read made it
    u32 hasKey;                  // enrolments: 1 when the read named a user
    BlobData key;                // engine copy: the user filter (enrolments) or the property key
    u32 propertyId;              // properties: the caller's id
    ZelEnrollmentRecord record;  // enrolments: the module's buffers, released when taken
    BlobData property;           // properties: engine copy of the property
} ZelPendingResult;

typedef struct ZelStorageRecord {
    OrbinStorageModule* hModule;
    OrbinStorageContext* hStorage;
    ZelPendingResult* pPendingResult;
} ZelStorageRecord;

// ---- Device -------------------------------------------------------------------------

struct ZelDevice {
    PalWinUsbDevice** pDriverHandle;  // holder of the USB driver handle
    ZelRemoteDevice* pRemoteDevice;
    BlobData deviceId;  // private copy, followed by a terminating zero byte
    ZelStorageRecord* pStorageRecord;
};

// ---- Sizes ----------------------------------------------------------------------------

#define ZEL_TUID_SIZE 16u
#define ZEL_IMAGE_HEADER_SIZE VOB_IMAGE_HEADER_SIZE
#define ZEL_BOUND_DATA_SIZE 32u
#define ZEL_MODULE_SELECTOR 0u

// The matcher's mode parameter and the value the engine sets it to before an enrolment
// and before a match.
#define ZEL_MATCHER_PARAM_MODE 9u
#define ZEL_MATCHER_MODE_VALUE 2u

// ---- Shared helpers -----------------------------------------------------------------

// Context (112 "Invalid ZEL Context"), module binding (112 "Invalid ZEL module
// handle") and device handle (111 "Invalid ZEL handle.") checks in that order.
u32 _zelCheckContext(void);
u32 _zelCheckContextAndDevice(const ZelDevice* hDevice);
// The sensor module's operation table of the engine context (checked before).
const VobModuleInterface* _zelSensorIface(void);

// A new tracked copy of length bytes of pData into *pOut ({0, null} for length 0).
// 0; 602 (logged).
u32 _zelBlobDup(const u8* pData, u32 length, BlobData* pOut);
// Frees an engine buffer (wiped first) and empties the blob.
void _zelBlobFree(BlobData* pBlob);
// True when both blobs hold the same length and bytes.
bool _zelBlobEqual(const BlobData* a, const BlobData* b);

// The device handle check of the calls that look no further into it (111 "Invalid ZEL
// handle.").
inline u32 checkHandle(const ZelDevice* hDevice) {
    if (hDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return KRO_RESULT_OK;
}
// True when the blob is given and points at data, whatever its length.
inline bool hasData(const BlobData* pBlob) { return pBlob != nullptr && pBlob->pData != nullptr; }

// Device teardown pieces used by close and by the other device calls.
void _zelCaptureCtxFree(ZelRemoteDevice* pRemote);
u32 _zelTemplateCacheClear(ZelRemoteDevice* pRemote);
u32 _zelAuthDataClear(ZelRemoteDevice* pRemote);
// Ends the authentication session held by the device, if any (failure logged).
u32 _zelAuthSessionFinish(ZelRemoteDevice* pRemote);
void _zelEnrollCtxRelease(ZelRemoteDevice* pRemote);
void _zelStgRecordRelease(ZelDevice* hDevice);

// Matcher binding (enrolment and match).
u32 _zelMatcherVumInit(ZelRemoteDevice* pRemote, MisModuleContext* hModule, const VumModuleDef* pDef,
                       const ZelEnrollParams* pParams);

// Template cache.
u32 _zelTemplateCacheFind(ZelRemoteDevice* pRemote, const BlobData* pTuid, MisTemplate** phTemplate);
u32 _zelTemplateCacheBuildList(ZelDevice* hDevice, u32 count, ZelEnrollment* pEnrollments,
                               ZelTemplateCacheNode* pList, u32 makeTemplates);
u32 _clearTplList(ZelTemplateCacheNode* pList);

// Storage.
u32 _zelStgOpen(ZelDevice* hDevice, BlobData* pDbPath);
u32 _zelStgClose(ZelDevice* hDevice);
u32 _zelStgGetFirstEnrollmentAlloc(ZelDevice* hDevice, BlobData* pUserId, BlobData* pSubId, BlobData* pTuid);
u32 _zelStgGetNextEnrollmentAlloc(ZelDevice* hDevice, BlobData* pUserId, BlobData* pSubId, BlobData* pTuid);
void _zelPendingFree(ZelStorageRecord* pRecord);
// The open-storage checks after the handle and argument checks: record (112), storage
// handle (112), storage interface (112). On success *ppIface is the interface.
u32 _zelStgCheckOpen(const ZelDevice* hDevice, const VykModuleInterface** ppIface);
u32 _zelStgGetSubIdList(ZelDevice* hDevice, BlobData* pDbPath, BlobData* pUserId, BlobData** ppList, u32* pCount,
                        u32 allFlag);

// Packed enrolment data. Every buffer handed out is the caller's (PAL_MEM_FREE).
u32 _zelEnrollmentDataPack(const BlobData* pSubId, const BlobData* pUserId, const BlobData* pTuid,
                           const BlobData* pTemplate, const BlobData* pOptional, u32 reserved, BlobData* pPacked);
u32 _zelCalculateEnrollmentBoundData(const BlobData* pSubId, const BlobData* pUserId, const BlobData* pTuid,
                                     const BlobData* pOptional, BlobData* pDigest);
u32 _zelEnrollmentDataUnPack(const BlobData* pPacked, const BlobData* pSubId, const BlobData* pUserId,
                             const BlobData* pTuid, const void* pReserved, BlobData* pTemplate);
