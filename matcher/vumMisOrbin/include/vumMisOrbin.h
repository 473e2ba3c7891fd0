// The match-in-sensor matcher module: its module definition and operation table,
// and the numbers of its parameters, parameter blobs and match results.
//
// The sensor keeps the templates and does the matching; the module drives the
// sensor's enrolment (command 150) and identification (command 153) through the
// sensor module's io-control 3, and reads the secure-bio nonce (sensor parameter
// blob 8) before each identification. The engine hands it the sensor's operation
// table and handle (parameter blobs 1 and 2) before any session.
//
// Ownership: the module context owns its sessions' buffers. Parameter blobs handed
// into an empty caller blob are new tracked buffers that the caller returns through
// pfnReleaseBlob (type 0), then clears the blob itself.
//
// Threads: none of its own and no locks; one caller thread at a time.
#pragma once

#include "kroMatchRecords.h"
#include "kroModule.h"
#include "kroTypes.h"
#include "vobOrbin.h"

typedef struct MisModuleContext MisModuleContext;  // hModule
typedef struct MisEnrollSession MisEnrollSession;  // hEnrollSession
typedef struct MisAuthSession MisAuthSession;      // hAuthSession
typedef struct MisTemplate MisTemplate;            // 16-byte template handle (a TUID)

// Operation table of the matcher module (slot order fixed). Every operation answers
// a u32 result code.
typedef struct VumModuleInterface {
    u64 version;  // KRO_MODULE_INTERFACE_VERSION
    // 0: a zeroed module context into *phModule. 112 null out; 602.
    u32 (*pfnInitModule)(MisModuleContext** phModule);
    // 1: frees the context unless a session is open (102, context kept); always frees
    // the module's log context. 112 null handle.
    u32 (*pfnUninitModule)(MisModuleContext* hModule);
    // 2, 3: scalar parameters (VUM_PARAM_*). Get: 113 for every id below 24 (nothing
    // is served). Set: only the nonce size (at most VUM_MAX_NONCE_SIZE); 113 otherwise.
    // 111 null handle or out pointer, or an id of 24 and above.
    u32 (*pfnGetParameter)(MisModuleContext* hModule, u32 id, u32* pValue);
    u32 (*pfnSetParameter)(MisModuleContext* hModule, u32 id, u32 value);
    // 4: parameter blobs (VUM_PARAM_BLOB_*). An empty blob receives a module buffer; a
    // caller buffer of at least the value's length receives a copy; the length becomes
    // the value's. 104 without the session the id needs; 111 otherwise bad; 113 ids
    // not served.
    u32 (*pfnGetParameterBlob)(MisModuleContext* hModule, u32 id, BlobData* pData);
    // 5: id 1 takes the blob's data pointer as the sensor's VobModuleInterface*, id 2
    // as its OrbinSensorContext* (nothing is copied; the length must be non-zero).
    u32 (*pfnSetParameterBlob)(MisModuleContext* hModule, u32 id, BlobData* pData);
    // 6: starts an enrolment in the sensor (asking for the nonce size's bytes).
    // 112 null argument; the sensor's failure.
    u32 (*pfnEnrollStart)(MisModuleContext* hModule, MisEnrollSession** phSession);
    // 7: adds the sensor's last image and fills the status record. 0 accepted or
    // complete; 305 image rejected (session usable); 304 enrolment failed; 112 null
    // session or status; the sensor's failure (record untouched). The image arguments
    // are not read (the image stays in the sensor).
    u32 (*pfnEnrollAddImage)(MisEnrollSession* hSession, const u8* pImage, BlobData* pImageExtra,
                             u8* pMatcherArea, ZelEnrollStatus* pStatus);
    // 8: a zeroed 16-byte template handle for the caller (release it with slot 20);
    // always 113 (the template stays in the sensor); 112 null argument.
    u32 (*pfnEnrollGetTemplate)(MisEnrollSession* hSession, MisTemplate** phTemplate);
    // 9: ends the enrolment in the sensor and frees the session. On a sensor failure
    // the session stays open and counted.
    u32 (*pfnEnrollFinish)(MisEnrollSession* hSession);
    // 10, 11: always 113.
    u32 (*pfnEnrollSessionSave)(MisEnrollSession* hSession, void* pData);
    u32 (*pfnEnrollSessionRestore)(MisEnrollSession* hSession, void* pData);
    // 12: opens an authentication session (no sensor command). 112 null argument;
    // 119 when it cannot be allocated.
    u32 (*pfnAuthStart)(MisModuleContext* hModule, MisAuthSession** phSession);
    // 13: one identification against the count templates (null or empty: every
    // template in the sensor, with the secure-bio nonce). 0 with pAuthResult filled
    // (matched 1 on a match); 112 null session or result; 111 bad list; 202 when the
    // sensor's answer is inconsistent (record size, lengths, a TUID that was not
    // offered or differs from its payload); the sensor's failure. The image arguments
    // and pMatchExtra are not used.
    u32 (*pfnAuthImageToTemplates)(MisAuthSession* hSession, void* hImage, BlobData* pImage, BlobData* pImage2,
                                   u32 templateCount, MisTemplate* const* ppTemplates, u32* pMatchExtra,
                                   MatcherAuthResult* pAuthResult);
    // 14: a value of the last match (VUM_RESULT_*) copied into the caller's buffer;
    // 116 with the needed length written when the buffer is short; 111 no value.
    u32 (*pfnAuthGetResult)(MisAuthSession* hSession, u32 resultId, void* pReserved, BlobData* pOut);
    // 15: no updated template from the sensor: 0; 112 null session.
    u32 (*pfnAuthUpdateTemplate)(MisAuthSession* hSession, MisTemplate** phTemplate);
    // 16: frees the session and everything of its last match. 112 null session.
    u32 (*pfnAuthFinish)(MisAuthSession* hSession);
    // 17: writes nothing, 0; 112 null module.
    u32 (*pfnSerializeTemplate)(MisModuleContext* hModule, MisTemplate* hTemplate, u8* pBuffer, u32* pSize);
    // 18: a template handle holding the size (at most 16) bytes. 112 null module or
    // out pointer; 111 longer data; 113 allocation failure.
    u32 (*pfnDeserializeTemplate)(MisModuleContext* hModule, const u8* pData, u32 size, MisTemplate** phTemplate);
    // 19: 0; 112 null module.
    u32 (*pfnSerializeHandleCheck)(MisModuleContext* hModule, void* pArg1, u32 value, void* pArg2);
    // 20: frees a template handle (null allowed); always 0.
    u32 (*pfnReleaseTemplate)(MisModuleContext* hModule, MisTemplate* hTemplate);
    // 21: frees a buffer handed out by slot 4 (type 0 only, else 111); the caller
    // clears the blob.
    u32 (*pfnReleaseBlob)(MisModuleContext* hModule, u32 blobType, BlobData* pBlob);
    // 22: the module's version text (empty) with its zero. 112 null module; 111 null
    // or too small buffer.
    u32 (*pfnGetVersionString)(MisModuleContext* hModule, char* pBuffer, u32 bufferSize);
} VumModuleInterface;

typedef ModuleDef<VumModuleInterface> VumModuleDef;

// The module definition for selector 0 or 1; null for any other.
const VumModuleDef* vumGetModuleDef(u32 selector);

// Scalar parameter ids.
enum {
    VUM_PARAM_NONCE_SIZE = 21,  // set: bytes of nonce an enrol start asks the sensor for
};
// Largest nonce size an enrolment may ask for, and that an identification sends.
#define VUM_MAX_NONCE_SIZE 256u

// Parameter blob ids.
enum {
    VUM_PARAM_BLOB_SENSOR_INTERFACE = 1,  // set: const VobModuleInterface* as the data pointer
    VUM_PARAM_BLOB_SENSOR_HANDLE = 2,     // set: OrbinSensorContext* as the data pointer
    VUM_PARAM_BLOB_ENROLL_TUID = 3,       // get: TUID of the finished enrolment (empty before)
    VUM_PARAM_BLOB_ADDITIONAL_DATA = 4,   // get: AdditionalTemplateData of the matched enrolment
    VUM_PARAM_BLOB_STATUS_RECORD = 5,     // get: MisStatusRecord
    VUM_PARAM_BLOB_ENROLL_NONCE = 6,      // get: the nonce the enrol start received
    VUM_PARAM_BLOB_MATCH_EXTRA = 7,       // get: the extra data of the last identify reply
};

// Match results of pfnAuthGetResult.
enum {
    VUM_RESULT_TUID = 10001,
    VUM_RESULT_USER_ID = 10002,  // the user name with its terminating zero
    VUM_RESULT_SUB_ID = 10003,
};

// Parameter blob 5.
typedef struct MisStatusRecord {
    u32 status0;
    u32 status1;
    u32 valueCount;
    u32 values[10];
} MisStatusRecord;
static_assert(sizeof(MisStatusRecord) == 52, "MisStatusRecord is 52 bytes");
