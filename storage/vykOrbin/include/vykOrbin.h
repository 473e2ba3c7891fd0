// The storage module of the orbin family: its module definition and operation table,
// the record its open operation reads, and the numbers of its parameter blobs.
//
// Every enrolment and property lives as an object in the sensor's own database; the
// module keeps only a context and a host-side enrolment cache. It reaches the sensor
// solely through the sensor module's operation table (io-control 3 for its firmware
// commands, io-control 34 around the database format).
//
// Ownership: every operation that hands out bytes (user id, sub-id, TUID, property
// data, parameter blobs) puts a new tracked buffer into the caller's blob; the caller
// returns it through pfnReleaseBlob. An output blob that already holds data with a
// non-zero length has that data freed first, so callers pass either empty blobs or
// tracked buffers.
//
// Threads: none of its own and no locks; one caller thread at a time.
#pragma once

#include "kroModule.h"
#include "kroTypes.h"
#include "vobOrbin.h"

typedef struct OrbinStorageModule OrbinStorageModule;    // hModule
typedef struct OrbinStorageContext OrbinStorageContext;  // hStorage

// What the open operation reads from its input blob's data: the sensor module's
// device handle and operation table, both borrowed until close. The engine passes
// {length 8; pointer to this record}; the length is not looked at.
typedef struct ZelStorageOpenData {
    OrbinSensorContext* hSensor;
    const VobModuleInterface* pSensorInterface;
} ZelStorageOpenData;

// Operation table of the storage module (slot order fixed). Every operation answers a
// u32 result code; a null handle or pointer argument is never answered with 0.
typedef struct VykModuleInterface {
    u64 version;  // KRO_MODULE_INTERFACE_VERSION
    // 0: module handle and its zeroed context into *phModule. 112 null out; 602.
    u32 (*pfnInitModule)(OrbinStorageModule** phModule);
    // 1: frees the cache, pending data, context and handle, then the module's log
    // context. 112 for a null handle.
    u32 (*pfnUninitModule)(OrbinStorageModule* hModule);
    // 2: binds the sensor of *pOpenData (a ZelStorageOpenData) and hands out the
    // module's one storage context; the first open reads the database counts. After
    // every open the first use of the enrolment cache asks the sensor for its counts
    // again (one DB-info request), and a cache they do not agree with is built anew.
    // 111 null argument; a sensor failure of the first open.
    u32 (*pfnOpen)(OrbinStorageModule* hModule, BlobData* pOpenData, OrbinStorageContext** phStorage);
    // 3: unbinds the sensor and drops the enumeration filter; cache and counts stay.
    u32 (*pfnClose)(OrbinStorageContext* hStorage);
    // 4: commits {TUID, user id, sub-id, pending additional data} as an enrolment in
    // the sensor and caches it. The template blob is required but unused (the
    // template stays in the sensor). TUID exactly 16 bytes. 105 when the cache
    // already holds the TUID. Once the sensor accepted the commit the answer is 0.
    u32 (*pfnAddEnrollment)(OrbinStorageContext* hStorage, BlobData* pUserId, BlobData* pSubId, BlobData* pTemplate,
                            BlobData* pTuid);
    // 5-8: enrolment modify and user-property operations: no action, 0; 119 null handle.
    // A user-property get leaves its output empty.
    u32 (*pfnModifyEnrollment)(OrbinStorageContext* hStorage, BlobData* pUserId, BlobData* pSubId,
                               BlobData* pTemplate, BlobData* pTuid);
    u32 (*pfnSetEnrollmentProperty)(OrbinStorageContext* hStorage, BlobData* pUserId, BlobData* pPropertyId,
                                    BlobData* pData);
    u32 (*pfnGetEnrollmentProperty)(OrbinStorageContext* hStorage, BlobData* pUserId, BlobData* pPropertyId,
                                    BlobData* pData);
    u32 (*pfnDeleteEnrollmentProperty)(OrbinStorageContext* hStorage, BlobData* pUserId, BlobData* pPropertyId);
    // 9-11: template properties (payload objects under the TUID's template). Get hands
    // out a module buffer; 118 when there is no such property. Get and delete take
    // 4-byte ids only. Set replaces an existing property of the same id (the new one
    // is written before the old one is deleted). 111 for bad arguments.
    u32 (*pfnGetTemplateProperty)(OrbinStorageContext* hStorage, BlobData* pTuid, BlobData* pPropertyId,
                                  BlobData* pData);
    u32 (*pfnSetTemplateProperty)(OrbinStorageContext* hStorage, BlobData* pTuid, BlobData* pPropertyId,
                                  BlobData* pData);
    u32 (*pfnDeleteTemplateProperty)(OrbinStorageContext* hStorage, BlobData* pTuid, BlobData* pPropertyId);
    // 12: deletes the cached enrolments of *pCount TUIDs (each exactly 16 bytes); TUIDs
    // that are not cached are skipped. *pCount receives the number deleted, also on
    // failure. 112 null handle; 111 null array or count.
    u32 (*pfnDeleteEnrollment)(OrbinStorageContext* hStorage, BlobData* pTuids, u32* pCount);
    // 13, 14: enumeration over the cache (built from the sensor on first use). First
    // restricts the walk to *pUserId when it has data; otherwise the user id of each
    // enrolment is handed out into an empty *pUserId. Any of the last three may be
    // null; pTuid2 receives the TUID again. 115 at the end. First: 112 null handle;
    // next: 119 null handle.
    u32 (*pfnGetFirstEnrollment)(OrbinStorageContext* hStorage, BlobData* pUserId, BlobData* pTuid,
                                 BlobData* pSubId, BlobData* pTuid2);
    u32 (*pfnGetNextEnrollment)(OrbinStorageContext* hStorage, BlobData* pUserId, BlobData* pTuid,
                                BlobData* pSubId, BlobData* pTuid2);
    // 15-17: common properties (payload objects under the one common-property user
    // container). Set creates the container when missing and replaces an existing
    // property (write first, then delete). Get hands out a module buffer; get and
    // delete answer 118 without container or property. Null handle: set 110, get and
    // delete 119.
    u32 (*pfnSetCommonProperty)(OrbinStorageContext* hStorage, BlobData* pPropertyId, BlobData* pData);
    u32 (*pfnGetCommonProperty)(OrbinStorageContext* hStorage, BlobData* pPropertyId, BlobData* pData);
    u32 (*pfnDeleteCommonProperty)(OrbinStorageContext* hStorage, BlobData* pPropertyId);
    // 18: frees a buffer the module handed out and empties the blob; handle and type
    // are not looked at (the engine passes null). 111 for a null blob.
    u32 (*pfnReleaseBlob)(OrbinStorageContext* hStorage, u32 blobType, BlobData* pBlob);
    // 19: formats the sensor's database (reply time-out lengthened to 30 s and always
    // restored) and drops the cache. 112 null handle.
    u32 (*pfnDatabaseErase)(OrbinStorageContext* hStorage);
    // 20: no operation (null).
    void (*pfnReserved20)(void);
    // 21, 22: no scalar parameters: 0, nothing read or written; 112 null handle.
    u32 (*pfnGetParameter)(OrbinStorageModule* hModule, u32 id, u32* pValue);
    u32 (*pfnSetParameter)(OrbinStorageModule* hModule, u32 id, u32 value);
    // 23, 24: parameter blobs (VYK_PARAM_BLOB_*). Get fills an empty blob with a module
    // buffer, or a large enough caller buffer; 111 for any other blob. 113 for ids
    // not served; 111 for ids of 4 and above.
    u32 (*pfnGetParameterBlob)(OrbinStorageModule* hModule, u32 id, BlobData* pData);
    u32 (*pfnSetParameterBlob)(OrbinStorageModule* hModule, u32 id, BlobData* pData);
} VykModuleInterface;

typedef ModuleDef<VykModuleInterface> VykModuleDef;

// The module definition for selector 0 or 1; null for any other.
const VykModuleDef* vykGetModuleDef(u32 selector);

// Parameter blob ids.
enum {
    VYK_PARAM_BLOB_ADDITIONAL_TEMPLATE_DATA = 1,  // set: carried by the next enrolment added
    // get / set: enrolment cache snapshot. A snapshot set replaces the cache but agrees
    // with no counts of the sensor: it serves until the module's next DB-info request,
    // at the latest the first use of the cache after the next open, which drops it and
    // reads the sensor. So an empty snapshot (00 00) handed back before storage is
    // opened again has the next enumeration read the sensor anew.
    VYK_PARAM_BLOB_ENROLLMENT_CACHE = 2,
    VYK_PARAM_BLOB_RECORD_COUNT = 3,              // get: u16 number of templates in the sensor
};

// Enrolment cache snapshot (parameter blob 2), little-endian, no padding:
//   u16 entry count, then per entry: 16-byte object id; u32 length + user id bytes;
//   u32 0 (reserved, no bytes); u32 length + sub-id bytes; u32 length + TUID bytes.
#define VYK_SNAPSHOT_HEADER_SIZE 2u
#define VYK_SNAPSHOT_ENTRY_FIXED_SIZE 32u

// Bytes of a TUID and of a database object id.
#define VYK_TUID_SIZE 16u
