// Utility library internals: the session record behind hZelSession, the library's
// log context and trace lines, the engine operations the library calls (one table,
// so that tests can put a fake engine underneath), and the helpers its files share.
// Nothing here is seen by callers of the library.
#pragma once

#include <atomic>

#include "kroBytes.h"
#include "kroResult.h"
#include "palDebugLog.h"
#include "palMem.h"
#include "palRuntime.h"
#include "palSync.h"
#include "zelApi.h"
#include "zelUtil.h"

using kro::loadLe32;
using kro::storeLe32;

// ---- Log ----------------------------------------------------------------------------

#define ZEL_UTIL_TAG "zelUtil"

// The library's log context: made by the first session, freed with the last one.
// Read from the LED thread as well, hence atomic.
extern std::atomic<PalDebugLogCtx*> g_pZelUtilLogCtx;

#define ZU_LOG(level, fmt, ...) PAL_LOG(g_pZelUtilLogCtx.load(), level, ZEL_UTIL_TAG, fmt, ##__VA_ARGS__)
#define ZU_LOG_STATUS(fmt, ...) ZU_LOG(PAL_LOG_LEVEL_STATUS, fmt, ##__VA_ARGS__)
#define ZU_LOG_WARNING(fmt, ...) ZU_LOG(PAL_LOG_LEVEL_WARNING, fmt, ##__VA_ARGS__)
#define ZU_LOG_ERROR(fmt, ...) ZU_LOG(PAL_LOG_LEVEL_ERROR, fmt, ##__VA_ARGS__)

// Entry and exit trace lines under a given name; the context is looked up at each
// line, so a function that frees the context writes no exit line after it.
class ZelUtilTrace {
public:
    explicit ZelUtilTrace(const char* name) : name_(name) {
        PalDebugLogCtx* ctx = g_pZelUtilLogCtx.load();
        if (ctx != nullptr) palDebugTraceEnter(ctx, ZEL_UTIL_TAG, name_);
    }
    ~ZelUtilTrace() {
        PalDebugLogCtx* ctx = g_pZelUtilLogCtx.load();
        if (ctx != nullptr) palDebugTraceExit(ctx, ZEL_UTIL_TAG, name_);
    }
    ZelUtilTrace(const ZelUtilTrace&) = delete;
    ZelUtilTrace& operator=(const ZelUtilTrace&) = delete;

private:
    const char* name_;
};
#define ZU_TRACE() ZelUtilTrace _zelUtilTrace(__func__)
#define ZU_TRACE_AS(name) ZelUtilTrace _zelUtilTrace(name)

// ---- Engine underneath ----------------------------------------------------------------

// Every engine operation, discovery and time source the library uses. The library
// calls the installed table; the default one holds the real engine, discovery,
// palGetTickCount and palSleep.
typedef struct ZelUtilEngineOps {
    u32 (*pfnInitialize)(const ZelInitParams* pParams);
    u32 (*pfnUninitialize)(void);
    u32 (*pfnEnumerateDevice)(char** ppDeviceId);
    u32 (*pfnDeviceOpen)(ZelDevice** phDevice, const BlobData* pDeviceId, const PalUsbDriverOpenParams* pParams);
    u32 (*pfnDeviceClose)(ZelDevice* hDevice, u32 closeFlag);
    u32 (*pfnDeviceInitialize)(ZelDevice* hDevice, ActionInfo* pAction);
    u32 (*pfnDeviceCapabilityGet)(ZelDevice* hDevice, ZelDeviceCapabilities* pCaps);
    u32 (*pfnDeviceUpdateProcess)(ZelDevice* hDevice, ActionInfo* pAction, BlobData* pIn, BlobData* pOut);
    u32 (*pfnDeviceHardReset)(ZelDevice* hDevice);
    u32 (*pfnDeviceLedConfigure)(ZelDevice* hDevice, const u8* pLedConfig);
    u32 (*pfnDeviceEnableCallback)(ZelDevice* hDevice, u32 eventType, PalUsbEventCallback pCallback,
                                   void* pContext);
    u32 (*pfnDeviceDisableCallback)(ZelDevice* hDevice, u32 eventType);
    u32 (*pfnGetParam)(ZelDevice* hDevice, u32 id, u32* pValue);
    u32 (*pfnSetParam)(ZelDevice* hDevice, u32 id, u32 value);
    u32 (*pfnSetParamBlob)(ZelDevice* hDevice, u32 id, BlobData* pIn);
    u32 (*pfnCaptureStart)(ZelDevice* hDevice, u32 flags, u32 mode, u32 option);
    u32 (*pfnCaptureProcess)(ZelDevice* hDevice, ActionInfo* pAction, u32* pStatus, BlobData* pRawData);
    u32 (*pfnCaptureGetImageMetrics)(ZelDevice* hDevice, ZelImageMetrics* pMetrics);
    u32 (*pfnCaptureFinish)(ZelDevice* hDevice, u32 freeFlag);
    u32 (*pfnEnrollBegin)(ZelDevice* hDevice, const ZelEnrollParams* pParams);
    u32 (*pfnEnrollAddImage)(ZelDevice* hDevice, ZelEnrollStatus* pStatus, BlobData* pTuid);
    u32 (*pfnEnrollFinish)(ZelDevice* hDevice);
    u32 (*pfnGetTemplate)(ZelDevice* hDevice, BlobData* pSubId, BlobData* pUserId, BlobData* pTemplate);
    u32 (*pfnCacheTemplates)(ZelDevice* hDevice, u32 count, ZelEnrollment* pEnrollments);
    u32 (*pfnTemplateCacheCleanup)(ZelDevice* hDevice);
    u32 (*pfnCacheTuidList)(ZelDevice* hDevice, u32 count, ZelEnrollment* pEnrollments, BlobData* pTuids);
    u32 (*pfnStgOpen)(ZelDevice* hDevice, BlobData* pDbPath);
    u32 (*pfnStgClose)(ZelDevice* hDevice);
    u32 (*pfnStgAddEnrollment)(ZelDevice* hDevice, BlobData* pUserId, BlobData* pSubId, BlobData* pTemplate,
                               BlobData* pTuid);
    u32 (*pfnStgModifyEnrollment)(ZelDevice* hDevice, BlobData* pUserId, BlobData* pSubId, BlobData* pTemplate,
                                  BlobData* pTuid);
    u32 (*pfnStgGetFirstEnrollment)(ZelDevice* hDevice, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                                    BlobData* pTemplateRef);
    u32 (*pfnStgGetNextEnrollment)(ZelDevice* hDevice, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                                   BlobData* pTemplateRef);
    u32 (*pfnStgSetParamBlob)(ZelDevice* hDevice, u32 id, BlobData* pIn);
    u32 (*pfnMatchImageToTemplates)(ZelDevice* hDevice, const ZelMatchParam* pParam, u32 count,
                                    ZelEnrollment* pEnrollments);
    u32 (*pfnGetMatchResults)(ZelDevice* hDevice, void* pReserved, ZelMatchResult* pResult);
    u32 (*pfnMatchPostProcess)(ZelDevice* hDevice, BlobData* pTemplate);
    u32 (*pfnAuthDataInvalidate)(ZelDevice* hDevice);
    u32 (*pfnPaymentRequest)(ZelDevice* hDevice, u32 request, void* pIn, void* pOut);
    u32 (*pfnGetTickCount)(void);
    void (*pfnSleep)(u32 milliseconds);
} ZelUtilEngineOps;

// The table of the real engine.
extern const ZelUtilEngineOps g_zelUtilRealEngine;
// The installed table (tests install theirs while no session is in use).
extern std::atomic<const ZelUtilEngineOps*> g_pZelUtilEngine;
inline const ZelUtilEngineOps* _zelEng() { return g_pZelUtilEngine.load(std::memory_order_acquire); }
// Installs pOps (null: the real engine) and answers the table it replaces.
const ZelUtilEngineOps* zelUtilSetEngineOps(const ZelUtilEngineOps* pOps);

// ---- Session ----------------------------------------------------------------------------

enum {
    ZEL_UTIL_STATE_READY = 1,
    ZEL_UTIL_STATE_INITIALIZING = 2,
    ZEL_UTIL_STATE_RESET_FAILED = 3,
    ZEL_UTIL_STATE_CAPTURING = 4,
};

#define ZEL_UTIL_TUID_SIZE 16u
#define ZEL_UTIL_DB_PATH_MAX 260u
#define ZEL_AVAILABLE_MEM_FOR_TPL_LIST 0xFFFFFFFFu

typedef struct ZelUtilLedEvent {
    u8 id;
    u32 startTick;
    u32 durationMs;
} ZelUtilLedEvent;

// One enrolment of a template list; the list head is a node whose enrolment is unused.
typedef struct ZelUtilTemplateNode {
    struct ZelUtilTemplateNode* next;
    struct ZelUtilTemplateNode* prev;
    ZelEnrollment enrollment;
} ZelUtilTemplateNode;

// Flags that another thread reads or writes (the LED thread, the capture-status
// callback on the device's event thread, a stop request from the caller's input
// thread) are atomics. `state` moves to and from "capturing" only under hLedLock, so
// the LED thread, which tests it under that lock, never sends an LED configuration
// while the capturing thread uses the sensor.
struct ZelUtilSession {
    std::atomic<u32> state;
    u32 nTransferLimit;
    BlobData dbPath;
    ZelDevice* hDevice;  // written under hLedLock (the LED thread reads it there)
    BlobData lastSubId;
    BlobData lastTuid;
    BlobData lastUserId;
    u32 nLargestTemplate;
    u32 bEnrolling;
    BlobData enrollSubId;
    BlobData enrollUserId;
    BlobData enrollTuid;
    std::atomic<u32> bCaptureCanceled;
    std::atomic<u32> bDeviceGone;
    PalCriticalSection* hCaptureLock;
    PalSyncObject* hCaptureEvent;
    std::atomic<u32> cbStatus;
    u32 captureStartTick;
    BlobData cachedUserId;
    BlobData cachedTuid;
    LedEventsConfig ledEventsConfig;  // under hLedLock
    ZelUtilLedEvent curLedEvent;      // under hLedLock
    ZelUtilLedEvent newLedEvent;      // under hLedLock
    u32 bLedResume;                   // under hLedLock
    PalSyncObject* hLedThread;
    PalSyncObject* hLedTriggerEvent;
    PalCriticalSection* hLedLock;
    u32 ledThreadId;
    std::atomic<u32> bLedStop;
    std::atomic<u32> bLedDisabled;
    u32 nCachedTemplates;
    ZelUtilTemplateNode cachedTemplateList;
    u32 bEngineInitialized;  // this session initialised the engine (and uninitialises it)
};

// ---- Shared helpers --------------------------------------------------------------------

// True for a blob with a non-zero length and data.
inline bool _zelUtilHasData(const BlobData* pBlob) {
    return pBlob != nullptr && pBlob->length != 0 && pBlob->pData != nullptr;
}
// Same length and bytes (two empty blobs are equal).
bool _zelUtilBlobEqual(const BlobData* a, const BlobData* b);
// *pOut = a new tracked copy of length bytes ({0, null} for length 0). 0; 602 (logged).
u32 _zelUtilBlobDup(const u8* pData, u32 length, BlobData* pOut);
// Replaces *pField with a copy of *pSource (the old data freed). 0; 602 (field empty).
u32 _zelUtilBlobReplace(BlobData* pField, const BlobData* pSource);
// Frees the data and empties the blob.
void _zelUtilBlobFree(BlobData* pBlob);

// Template lists.
void _zelUtilListInit(ZelUtilTemplateNode* pHead);
bool _zelUtilListEmpty(const ZelUtilTemplateNode* pHead);
void _zelUtilListAppend(ZelUtilTemplateNode* pHead, ZelUtilTemplateNode* pNode);
void _zelUtilListPushFront(ZelUtilTemplateNode* pHead, ZelUtilTemplateNode* pNode);
void _zelUtilListUnlink(ZelUtilTemplateNode* pNode);
// Moves every node of pFrom to the end of pTo; pFrom is left empty.
void _zelUtilListSplice(ZelUtilTemplateNode* pTo, ZelUtilTemplateNode* pFrom);
// Frees every node (with the enrolments' data when withData); the list is left empty.
void _zelUtilListFree(ZelUtilTemplateNode* pHead, bool withData);
// A new node with an empty enrolment, or null (602 logged).
ZelUtilTemplateNode* _zelUtilNodeAlloc(void);

// LED lock: taken (true) or not (false, "Failed to acquire led lock %d" logged). The
// lock is recursive.
bool _zelUtilLedLock(ZelUtilSession* pSession);
void _zelUtilLedUnlock(ZelUtilSession* pSession, bool taken);
// Shows an LED event (the caller holds the LED lock); a failure is logged only.
void _zelUtilSetLedEventLogged(ZelUtilSession* pSession, u8 ledEvent);
// Shows an LED event under the LED lock; failures are logged and go no further.
void _zelUtilShowLedEvent(ZelUtilSession* pSession, u8 ledEvent);
// Sets state under the LED lock (when one exists), without logging.
void _zelUtilSetState(ZelUtilSession* pSession, u32 state);
// The default LED table.
void _zelUtilLedDefaultConfig(LedEventsConfig* pConfig);

// Match routine of the authentication (under the LED lock): pResultOut receives the
// 128-byte result record, whose blobs pass to the caller also on failure.
u32 _zelUtilMatchImageToTemplates(ZelUtilSession* pSession, u32 count, ZelEnrollment* pEnrollments,
                                  BlobData* pResultOut, const u32* pAlgId);

// An identification without an enrolment list names the enrolment the sensor chose:
// it counts only when storage holds the matched TUID under the user id and sub-id the
// match names. Storage answers from the storage module's enrolment cache, which may
// have been built from a damaged reply: on a disagreement that cache is dropped and
// storage walked once more, and only that fresh reading decides. Opens and closes
// storage for each walk. 0; 202 (logged: a TUID storage does not hold, or the user id
// or sub-id that disagrees); 103; the storage failure.
u32 _zelUtilCheckMatchInStorage(ZelUtilSession* pSession, const ZelMatchResult* pResult);

// Tests: number of LED threads running now (each counts itself in and out).
extern std::atomic<int> g_zelUtilLedThreadsRunning;
