// Inside the matcher module: the module context, the two sessions, the statistics
// records of the match-in-sensor commands and the command routines. Internal names
// live in namespace vum.
#pragma once

#include "kroResult.h"
#include "palDebugLog.h"
#include "palMem.h"
#include "vumMisOrbin.h"

#define VUM_TUID_SIZE 16u
#define VUM_VERSION_TEXT_SIZE 64u
// Longest user id (EID) an identification hands on: the user name and its zero.
#define VUM_MAX_EID_LENGTH 256u

struct MisModuleContext {
    u32 refCount;  // open enrolment and authentication sessions
    char version[VUM_VERSION_TEXT_SIZE];
    const VobModuleInterface* pSensorInterface;  // borrowed (parameter blob 1)
    OrbinSensorContext* hSensor;                 // borrowed (parameter blob 2)
    u32 nonceSize;
    MisAuthSession* pAuthSession;      // latest authentication session
    MisEnrollSession* pEnrollSession;  // latest enrolment session
    u32 status0;  // status record source: nothing changes it
    u32 status1;
    u32 valueCount;
    u32 values[10];
};

struct MisEnrollSession {
    MisModuleContext* pModule;
    i32 state;  // 0 enrolling, 2 complete, -1 failed at completion
    u32 templateCount;
    u32 progress;
    u32 tries;
    u32 fixedPatternCount;
    BlobData tuid;   // owned; 16 bytes once progress reached 100
    BlobData nonce;  // length: the nonce size asked for; data owned once received
    u8 templateSlot[VUM_TUID_SIZE];
};

struct MisAuthSession {
    MisModuleContext* pModule;
    i32 threshold;
    BlobData payload;  // owned: enrolment payload of the matched template
    BlobData tuid;     // owned: matched TUID
    BlobData eid;      // references into payload
    BlobData subId;
    BlobData additionalTemplateData;
    BlobData extra;  // owned: extra data of the identify reply
    u32 matchTimeMs;
};

struct MisTemplate {
    u8 bytes[VUM_TUID_SIZE];
};

namespace vum {

// The module's log context ("mis"), created by init when missing, freed by uninit.
extern PalDebugLogCtx* g_logCtx;

// Statistics record of the add-image reply (60 bytes).
#define MIS_ENROLL_STATS_SIZE 60u
#define MIS_ENROLL_STATS_PROGRESS 2u
#define MIS_ENROLL_STATS_QUALITY 20u
#define MIS_ENROLL_STATS_REDUNDANT 24u
#define MIS_ENROLL_STATS_REJECTED 28u
#define MIS_ENROLL_STATS_TEMPLATE_COUNT 36u
#define MIS_ENROLL_STATS_FINAL_QUALITY 40u
#define MIS_ENROLL_STATS_FAILED 48u
#define MIS_ENROLL_STATS_FIXED_PATTERN 56u

// Statistics record of the identify reply (36 bytes).
#define MIS_MATCH_STATS_SIZE 36u
#define MIS_MATCH_STATS_SCORE 0u
#define MIS_MATCH_STATS_TEMPLATE_UPDATE 20u
#define MIS_MATCH_STATS_UPDATE_VALUE 28u

// The match-in-sensor commands (vumMisCmd.cpp).
u32 misEnrollStartCmd(MisModuleContext* hModule, BlobData* pNonce);
u32 misEnrollAddImageCmd(MisModuleContext* hModule, BlobData* pTuid, u8* pEnrollStats);
u32 misEnrollCommitCmd(MisModuleContext* hModule);
u32 misIdentifyMatchCmd(MisModuleContext* hModule, const BlobData* pNonce, u32 tuidCount, const u8* pTuidList,
                        u8* pMatchStats, BlobData* pMatchedTuid, BlobData* pPayload, BlobData* pExtra);

void blobFree(BlobData* pBlob);

}  // namespace vum

#define VUM_LOG_STATUS(fmt, ...) PAL_LOG_STATUS(vum::g_logCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define VUM_LOG_WARNING(fmt, ...) PAL_LOG_WARNING(vum::g_logCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define VUM_LOG_ERROR(fmt, ...) PAL_LOG_ERROR(vum::g_logCtx, PAL_TAG, fmt, ##__VA_ARGS__)

namespace vum {
// Entry and exit trace lines of one operation, the exit line on every way out.
class TraceScope {
public:
    explicit TraceScope(const char* functionName) : functionName_(functionName) {
        if (g_logCtx != nullptr) palDebugTraceEnter(g_logCtx, PAL_TAG, functionName_);
    }
    ~TraceScope() {
        if (g_logCtx != nullptr) palDebugTraceExit(g_logCtx, PAL_TAG, functionName_);
    }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    const char* functionName_;
};
}  // namespace vum
#define VUM_TRACE_SCOPE() vum::TraceScope _vumTraceScope(__func__)

// Session operations (vumMisSession.cpp), put into the table by the module file.
u32 misEnrollStart(MisModuleContext* hModule, MisEnrollSession** phSession);
u32 misEnrollAddImage(MisEnrollSession* hSession, const u8* pImage, BlobData* pImageExtra, u8* pMatcherArea,
                      ZelEnrollStatus* pStatus);
u32 misEnrollGetTemplate(MisEnrollSession* hSession, MisTemplate** phTemplate);
u32 misEnrollFinish(MisEnrollSession* hSession);
u32 misEnrollSessionSave(MisEnrollSession* hSession, void* pData);
u32 misEnrollSessionRestore(MisEnrollSession* hSession, void* pData);
u32 misAuthStart(MisModuleContext* hModule, MisAuthSession** phSession);
u32 misAuthImageToTemplates(MisAuthSession* hSession, void* hImage, BlobData* pImage, BlobData* pImage2,
                            u32 templateCount, MisTemplate* const* ppTemplates, u32* pMatchExtra,
                            MatcherAuthResult* pAuthResult);
u32 misAuthGetResult(MisAuthSession* hSession, u32 resultId, void* pReserved, BlobData* pOut);
u32 misAuthUpdateTemplate(MisAuthSession* hSession, MisTemplate** phTemplate);
u32 misAuthFinish(MisAuthSession* hSession);
