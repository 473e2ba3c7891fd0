// Inside the storage module: the module handle, the storage context with its
// enrolment cache, and the routines the operation files share. Everything but the
// two opaque records lives in namespace vyk, apart from the sensor module's own
// command helpers of the same names.
#pragma once

#include <functional>
#include <utility>

#include "kroResult.h"
#include "palDebugLog.h"
#include "palMem.h"
#include "vykOrbin.h"

namespace vyk {

// Object types of the sensor's database.
enum : u8 {
    DB2_OBJ_USER = 1,
    DB2_OBJ_TEMPLATE = 2,
    DB2_OBJ_PAYLOAD = 3,
};

// Firmware command ids used by the module.
enum : u8 {
    KROFW_CMD_MIS_ENROLL = 150,
    KROFW_CMD_DB2_GET_DB_INFO = 158,
    KROFW_CMD_DB2_GET_OBJECT_LIST = 159,
    KROFW_CMD_DB2_GET_OBJECT_INFO = 160,
    KROFW_CMD_DB2_GET_OBJECT_DATA = 161,
    KROFW_CMD_DB2_WRITE_OBJECT = 162,
    KROFW_CMD_DB2_DELETE_OBJECT = 163,
    KROFW_CMD_DB2_CLEANUP = 164,
    KROFW_CMD_DB2_FORMAT = 165,
};

#define VYK_OBJECT_ID_SIZE 16u
// Largest object data the module asks the sensor for; a larger size in an info
// record is taken as a malformed reply.
#define VYK_MAX_OBJECT_DATA 0x100000u
// Reply time-out around the database format, in milliseconds.
#define VYK_FORMAT_REPLY_TIMEOUT_MS 30000u

// One cached enrolment. The links come first so that the list head (a bare link
// pair inside the context) and the entries share one circular list.
struct CacheLink {
    CacheLink* next;
    CacheLink* previous;
};

struct CacheEntry : CacheLink {
    u8 objectId[VYK_OBJECT_ID_SIZE];  // the template's object id (its TUID)
    BlobData eid;
    BlobData reserved;  // never filled
    BlobData subId;
    BlobData tuid;
};

// Link values written into an unlinked entry before it is freed.
#define VYK_UNLINKED_NEXT reinterpret_cast<CacheLink*>(static_cast<uintptr_t>(0x100100))
#define VYK_UNLINKED_PREVIOUS reinterpret_cast<CacheLink*>(static_cast<uintptr_t>(0x200200))

// The 38-byte record of the DB-info reply.
struct OrbinDbInfo {
    u16 dummy;
    u16 version_major;
    u16 version_minor;
    u32 pversion;
    u16 UOP_len;
    u16 TOP_len;
    u16 POP_len;
    u16 Template_obj_slot_size;
    u16 Payload_obj_slot_size;
    u16 NumCurrentUsers;
    u16 NumDeletedUsers;
    u16 NumAvailableUserSlots;
    u16 NumCurrentTemplates;
    u16 NumDeletedTemplates;
    u16 NumAvailableTemplateSlots;
    u16 NumCurrentPayloads;
    u16 NumDeletedPayloads;
    u16 NumAvailablePayloadSlots;
};

// The module's log context ("orbin"), created by the first init, freed by uninit.
extern PalDebugLogCtx* g_logCtx;

}  // namespace vyk

#define VYK_LOG_VERBOSE(fmt, ...) PAL_LOG_VERBOSE(vyk::g_logCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define VYK_LOG_STATUS(fmt, ...) PAL_LOG_STATUS(vyk::g_logCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define VYK_LOG_WARNING(fmt, ...) PAL_LOG_WARNING(vyk::g_logCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define VYK_LOG_ERROR(fmt, ...) PAL_LOG_ERROR(vyk::g_logCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define VYK_TRACE_ENTER() PAL_TRACE_ENTER(vyk::g_logCtx, PAL_TAG)
#define VYK_TRACE_EXIT() PAL_TRACE_EXIT(vyk::g_logCtx, PAL_TAG)

namespace vyk {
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
}  // namespace vyk
#define VYK_TRACE_SCOPE() vyk::TraceScope _vykTraceScope(__func__)

struct OrbinStorageContext {
    const VobModuleInterface* pSensorInterface;  // borrowed; set by open, cleared by close
    OrbinSensorContext* hSensor;                 // borrowed; set by open, cleared by close
    u16 NumCurrentUsers;                         // counts of the last DB-info request with update
    u16 NumCurrentTemplates;
    u16 NumCurrentPayloads;
    // Slots of each kind (users, templates, payloads) from the same request: room for
    // every object the sensor can hold sizes the object lists, so a list that grew
    // after the counts were read (another process's sensor sharing the database
    // enrolled meanwhile) is still read whole.
    u16 UserSlots;
    u16 TemplateSlots;
    u16 PayloadSlots;
    // The largest data of one template and of one payload (slot sizes, same request):
    // a data request leaves room for them, so that an info reply whose data size reads
    // too small does not cut the reply short (which would cost the secure session).
    u16 TemplateSlotSize;
    u16 PayloadSlotSize;
    u8 rootId[VYK_OBJECT_ID_SIZE];  // zero until the first open, then all 0xFF
    u16 cacheCount;                 // number of entries linked in the cache
    vyk::CacheLink* cursor;         // entry last handed out; null: none; the head: before the first
    u32 cacheValid;                 // 1 once built (or restored)
    vyk::CacheLink cacheHead;
    BlobData eidFilter;               // owned
    BlobData additionalTemplateData;  // owned; consumed by the next enrolment added
    // 1 while the cached counts are the sensor's: a DB-info request with update was
    // answered within the current operation (open, cache build, property operation),
    // and no command that adds or removes objects was sent after it. Object lists are
    // sized from the counts only then; otherwise they are refreshed first (another
    // host may have changed the database between two operations, and this module's
    // own changes move them too).
    u32 countsFresh;
    // What the built cache agrees with: the sensor's partition version and its current
    // and deleted template counts. Every enrolment added or removed moves a template
    // count, and only a cleanup or a format takes deleted slots back, each with a new
    // partition version; property payloads and empty user containers move none of
    // them. A DB-info request that finds other values drops the cache: another host
    // changed the enrolments. This module's own adds and deletes move the values by
    // what they did before the next request compares them, and its own cleanup by
    // what the cleanup answered. 0 in cacheDbKnown: the values are not known (a
    // restored snapshot), and the next request drops the cache.
    u32 cacheDbVersion;
    u16 cacheDbTemplates[2];  // current, deleted
    u32 cacheDbKnown;
    // The enrolment walk: the object ids of the entries handed out since the first
    // enrolment call (16 bytes each; tracked memory), and whether the cache was
    // dropped under it. A walk whose cache is dropped goes on over the rebuilt list
    // with the entries it has not handed out, never ending while entries remain.
    u8* walkSeen;
    u32 walkSeenCount;
    u32 walkSeenRoom;
    u32 walkLost;
};

struct OrbinStorageModule {
    u32 marker;  // 1
    OrbinStorageContext* context;
};

namespace vyk {

// ---- shared helpers (vykOrbinModule.cpp) ----
// Replace dest's data by a copy of src (dest's old data freed when it has a length).
u32 _vykOrbinBlobCopy(BlobData* dest, const BlobData* src);
bool _vykOrbinBlobEqual(const BlobData* a, const BlobData* b);
bool blobHasData(const BlobData* blob);
// Free a blob's data and empty it.
void blobFree(BlobData* blob);

// ---- database commands (vykOrbinCmd.cpp) ----
u32 orbinCmdGetDbInfo(OrbinStorageContext* pContext, u32 update);
// *ppList receives {u16 count; count x 16-byte ids}, exactly 2 + 16 * count bytes.
u32 orbinCmdGetObjectList(OrbinStorageContext* pContext, u8 type, const u8* pParentId, u8** ppList);
u32 orbinCmdGetObjectInfo(OrbinStorageContext* pContext, u8 type, const u8* pObjectId, BlobData* pOutput);
// What the info request of an object-data read found.
struct ObjectInfoSeen {
    bool hasParent = false;              // the info record names a parent (types 2 and 3)
    u8 parent[VYK_OBJECT_ID_SIZE] = {};  // the parent it names
    u32 oversize = 0;  // the data size it names when more than the module reads (VYK_MAX_OBJECT_DATA), else 0
};
// The data request leaves room for the larger of the size the object's info names and
// the slot size of its type. *pSeen (when given) receives what the info said, also
// when the read fails after it.
u32 orbinCmdGetObjectData(OrbinStorageContext* pContext, u8 type, const u8* pObjectId, BlobData* pObjectData,
                          ObjectInfoSeen* pSeen = nullptr);
// The commands that add or remove objects (write, delete, format, enrolment commit)
// set *pUnsure (when given) when they fail once their frame went to the sensor
// module: the sensor may have carried the change out, and the caller reads back
// what it holds (readBackChange).
u32 orbinCmdWriteObject(OrbinStorageContext* pContext, u8 type, const u8* pParentId, const BlobData* pObject,
                        u8* pNewId, bool* pUnsure = nullptr);
u32 orbinCmdDeleteObject(OrbinStorageContext* pContext, u8 type, const u8* pObjectId, bool* pUnsure = nullptr);
// *pErased and *pVersion (when given) receive the slots erased and the new partition
// version; false in *pAnswered when the reply was too short to carry them.
u32 orbinCmdCleanup(OrbinStorageContext* pContext, u8 mode, u16* pErased = nullptr, u32* pVersion = nullptr,
                    bool* pAnswered = nullptr);
u32 orbinCmdFormat(OrbinStorageContext* pContext, bool* pUnsure = nullptr);
u32 orbinCmdMisEnrollCommit(OrbinStorageContext* pContext, const BlobData* pPayload, bool* pUnsure = nullptr);
u32 orbinCmdCreateUserObject(OrbinStorageContext* pContext, u8* pObjId);
// The user data word of a user container (0 ordinary, 1 common properties), and the
// number of templates under it where the sensor counts them in its info record (0 when
// it does not).
u32 userContainerWord(OrbinStorageContext* pContext, const u8* pObjectId, u32* pWord, u16* pTemplates = nullptr);
// The counts may no longer be the sensor's: the next object list refreshes them.
inline void countsStale(OrbinStorageContext* pContext) { pContext->countsFresh = 0; }
// Whether an object of the type is listed under the parent.
u32 objectListed(OrbinStorageContext* pContext, u8 type, const u8* pParentId, const u8* pObjectId, bool* pListed);

// Reading an object list handed out by orbinCmdGetObjectList.
inline u16 objectListCount(const u8* pList) { return static_cast<u16>(pList[0] | pList[1] << 8); }
inline const u8* objectListId(const u8* pList, u32 index) { return pList + 2 + VYK_OBJECT_ID_SIZE * index; }
// The parent id under which the user containers are listed and written: all zero.
inline constexpr u8 kZeroParent[VYK_OBJECT_ID_SIZE] = {};

// Info-record fields (the record without the reply's status word).
#define VYK_INFO_USER_SIZE 10u
#define VYK_INFO_OBJECT_SIZE 50u
#define VYK_INFO_USER_DATA_OFFSET 2u
#define VYK_INFO_PARENT_OFFSET 18u
#define VYK_INFO_DATA_SIZE_OFFSET 46u
// Where a sensor that counts the templates under a user container puts the count in
// the container's info record (u16; a sensor that does not leaves it 0).
#define VYK_INFO_USER_TEMPLATES_OFFSET 6u

// ---- payloads and properties (vykOrbinPayload.cpp) ----
u32 serializePayload(BlobData* pPayload, const BlobData* pUserId, const BlobData* pSubId, const BlobData* pTuid,
                     const BlobData* pAdditionalTemplateData);
u32 deserializePayload(const BlobData* pPayload, BlobData* pUserId, BlobData* pSubId, BlobData* pTuid,
                       BlobData* pAdditionalTemplateData);
u32 serializeProperty(const BlobData* pPropertyId, const BlobData* pPropertyData, BlobData* pPropertyBlob);
u32 deserializeProperty(const BlobData* pPropertyBlob, BlobData* pPropertyId, BlobData* pPropertyData);

// Where a property payload hangs: under a template or under the common-property
// user container (the two differ only in their log lines).
enum class PropertyParent { Template, Common };

// An array of object ids in tracked memory (16 bytes each), in the order they were
// added: whether it holds an id, and an id appended (the array grows; 602 when memory
// runs out).
bool idArrayContains(const u8* pIds, u32 count, const u8* pId);
u32 idArrayAdd(u8** ppIds, u32* pCount, u32* pRoom, const u8* pId);

// The same array with its own storage.
struct IdList {
    u8* pIds = nullptr;
    u32 count = 0;
    u32 room = 0;
    IdList() = default;
    IdList(const IdList&) = delete;
    IdList& operator=(const IdList&) = delete;
    ~IdList() { clear(); }
    const u8* at(u32 index) const { return pIds + VYK_OBJECT_ID_SIZE * index; }
    bool contains(const u8* pId) const { return idArrayContains(pIds, count, pId); }
    u32 add(const u8* pId) { return idArrayAdd(&pIds, &count, &room, pId); }
    void clear();
    void swap(IdList& other) {
        std::swap(pIds, other.pIds);
        std::swap(count, other.count);
        std::swap(room, other.room);
    }
};

// The property payloads with one id under one or more parents, in the order a get
// reads them: parent by parent, each in list order.
struct PropertyMatches {
    IdList listed;   // every payload the search's lists named, parent by parent, in list order
    IdList parents;  // the parent of each match
    IdList objects;  // the matched payloads
    BlobData firstData = {0, nullptr};  // data of the first match, when asked for (owned)
    PropertyMatches() = default;
    PropertyMatches(const PropertyMatches&) = delete;
    PropertyMatches& operator=(const PropertyMatches&) = delete;
    ~PropertyMatches();
    void clear();
    u32 matchCount() const { return objects.count; }
};
// What a property search is for: the value a get answers (the first match, its data
// kept), or the values a set or delete removes (every match, each read a second time:
// a payload counts as a value of the property only when two reads of it agree that it
// holds the id, so that one damaged reply never has another property's value or an
// enrolment deleted).
enum class PropertySearch { FirstValue, ValuesToDelete };
// Lists the payloads under each parent in turn and reads each (walkPayloads): a
// payload that is not a property (an enrolment payload, or one damaged on the sensor)
// is passed over; a failing read ends the search with its result.
u32 findProperties(OrbinStorageContext* pContext, PropertyParent parent, const IdList& parents,
                   const BlobData* pPropertyId, PropertySearch search, PropertyMatches* pMatches);
// The search of a get or a delete: one that finds nothing is made once more before the
// caller answers 118, since a damaged reply (a payload list cut to nothing, a flipped
// byte of a property id) can hide a value.
u32 findPropertiesOrNone(OrbinStorageContext* pContext, PropertyParent parent, const IdList& parents,
                         const BlobData* pPropertyId, PropertySearch search, PropertyMatches* pMatches);
// Writes {id, data} as a payload under the first parent, then deletes every older
// payload with the same id under any of the parents, so that a failed write loses
// nothing and no second value stays. The older values are searched for again once
// they are deleted, and what that second reading still finds of them goes too, so that
// one damaged reply cannot leave an older value behind. Older means written before the
// new payload: listed by the first reading, listed ahead of the new payload under the
// first parent (the sensor lists objects in the order they were made), or under
// another parent. A value listed after the new one is another host's set made after
// this one, and it stays: that set removes this one.
u32 replaceProperty(OrbinStorageContext* pContext, PropertyParent parent, const IdList& parents,
                    const BlobData* pPropertyId, const BlobData* pData);
// Deletes the matched payloads, then searches again and deletes what that second
// reading still finds with the id, so that one damaged reply leaves no value behind.
u32 deleteProperty(OrbinStorageContext* pContext, PropertyParent parent, const IdList& parents,
                   const BlobData* pPropertyId, const PropertyMatches& matches);

// The common-property user containers (user data word 1), in list order. Finding none,
// they are looked for once more before the answer: a damaged user-info reply can hide
// one. With create 1 and still none, one is created and the containers are listed
// again, so that one that was hidden twice is still the first. 0 with at least one id;
// 118 when there is none and none was created.
u32 getCommonPropUsrObjId(OrbinStorageContext* pContext, u32 create, IdList* pContainers);

// ---- enrolment cache (vykOrbinCache.cpp) ----
void cacheInitHead(OrbinStorageContext* pContext);
u32 enrollmentCacheListInit(OrbinStorageContext* pContext);
// The cache as the sensor holds it, for an operation that works from it (enumeration,
// add, delete): built when unbuilt, and a cache of an earlier operation checked
// against the sensor's counts first (one DB-info request), rebuilt when they moved.
u32 cacheReady(OrbinStorageContext* pContext);
u32 enrollmentCacheListAddEnrollment(OrbinStorageContext* pContext, const u8* pObjectId, const BlobData* pPayload);
void enrollmentCacheListFree(OrbinStorageContext* pContext);
// The DB-info record just read: a built cache whose partition version and template
// counts it no longer finds (another host's changes) is dropped, so that its next use
// builds it again; an unbuilt cache takes them as its own.
void cacheCheckDbCounts(OrbinStorageContext* pContext, const OrbinDbInfo& info);
// This module's own enrolment change, which the built cache followed: templates added
// and removed. The values the cache agrees with move by as much, so that the next
// DB-info request finds them exactly when nobody else changed the enrolments.
void cacheOwnChange(OrbinStorageContext* pContext, u16 added, u16 removed);
// This module's own cleanup after the DB-info record `info` was compared (or taken by
// a cache build): the deleted slots are taken back and the partition version is the
// one the cleanup answered. A cleanup that erased more or fewer slots than the record
// counted as deleted (another host changed the database meanwhile), or whose answer is
// unknown, leaves values that cannot be trusted: a built cache is dropped, and one
// being built is built again at its next use.
void cacheOwnCleanup(OrbinStorageContext* pContext, const OrbinDbInfo& info, bool answered, u16 erased,
                     u32 version);
// Drops a built cache that holds this template (a command answered that the sensor
// has no such object).
void cacheDropIfHeld(OrbinStorageContext* pContext, const u8* pTemplateId);
CacheEntry* cacheFindByTuid(OrbinStorageContext* pContext, const BlobData* pTuid);
// Unlinks an entry (moving the enumeration cursor off it) and frees it.
void cacheRemoveEntry(OrbinStorageContext* pContext, CacheEntry* pEntry);
// Frees what the enrolment walk keeps (uninit).
void walkFree(OrbinStorageContext* pContext);

u32 vykOrbinGetEnrollmentCacheData(OrbinStorageContext* pContext, BlobData* pBlob);
u32 vykOrbinSetEnrollmentCacheData(OrbinStorageContext* pContext, const BlobData* pBlob);
u32 vykOrbinGetAllRecordsCount(OrbinStorageContext* pContext, BlobData* pBlob);

// ---- read-back (vykOrbinReadBack.cpp) ----
// What one reading of a read-back says of a change.
enum class Seen {
    Done,     // the sensor holds the change (an object written, an object gone, ...)
    NotDone,  // it does not
    Unclear,  // the reading cannot tell (a template list that does not add up)
};
// Readings that may decide a read-back, and readings made in all: one that cannot
// tell decides nothing and counts only toward the second bound, which another host
// changing the templates between each reading's DB-info request and its list will
// not reach in practice.
#define VYK_READ_BACK_TELLING 3u
#define VYK_READ_BACK_READINGS 10u
// One reading of a read-back: what it says of the change and, where the change made
// an object, which one (*pWitness, 16 bytes, left zero otherwise). Its failure ends the
// read-back.
using ReadBackReading = std::function<u32(Seen* pSeen, u8* pWitness)>;
// Why a change is read back: it failed once its frame went to the sensor (a lost or
// cut reply, a refusing status, a success status its reply contradicts), or it
// answered success but the reading that should confirm it did not.
enum class ReadBackCause { Failed, Unconfirmed };
// A change whose outcome the sensor's answer does not settle: the sensor may hold it
// or not, so it is read back before the operation answers, through `reading` (the rule
// of each change is at its call). It counts as done only when two readings in a row
// agree that it is done (on the same object, where it made one; each reading that tells
// is held against the one that told before it), so that one damaged reply cannot make a
// refused change look done: 0 then. A reading that says it is not done answers
// `failure` at once; one that cannot tell counts for nothing. At most three readings
// that tell are made, and at most ten in all; without two in a row that agree `failure`
// is answered. When a reading fails, `failure` is answered and the enrolment cache
// (which the failed change dropped) stays unbuilt. `change` names the change in the
// log lines; *pAgreed (when given) receives the object the two readings agree on, and
// *pShownNotDone (when given) whether a reading said the change is not done.
u32 readBackChange(OrbinStorageContext* pContext, const char* change, u32 failure, const ReadBackReading& reading,
                   u8* pAgreed = nullptr, bool* pShownNotDone = nullptr, ReadBackCause cause = ReadBackCause::Failed);
// Which enrolment change a template reading looks for.
enum class TemplateChange { Added, Removed };
// One reading of the templates the sensor holds: a DB-info request and the template
// list. It adds up when the list names as many templates as the request counts, none
// twice; one that does not add up is Unclear. Otherwise the change is Done when the
// template is listed (Added) or not listed (Removed).
u32 templateReading(OrbinStorageContext* pContext, const u8* pTemplateId, TemplateChange change, Seen* pSeen);
// Whether an object list ({u16 count; ids}) names one id twice.
bool listNamesAnIdTwice(const u8* pList);

// What a payload object turned out to be, by its own info and the tags its data holds.
enum class PayloadKind {
    Enrollment,  // tags 0, 1 and 2 (TUID, user id, sub-id), no property tag
    Property,    // tags 4 and 5 (property id and data), no enrolment tag
    Damaged,     // anything else: bytes that do not unpack, or tags that do not fit together
    Elsewhere,   // not under the parent it was listed under: its own info names another
                 // parent, or the sensor does not hold it (any more)
};
// Reads a payload listed under `pParentId` and sorts it. A payload whose own info
// names another parent, or that the sensor does not hold, is Elsewhere: the list that
// named it is not the sensor's as it stands (a damaged reply, or another host's
// change), and the caller reads the list again (walkPayloads). One read cannot tell a
// reply damaged on its way from an object damaged on the sensor: a reply that came
// whole but cannot be used (its info names more data than the module reads, or its
// data is Damaged, or an enrolment payload under a template names another TUID) is
// read once more, and the second read is used when it is good. When it is bad the same
// way, the object is damaged on the sensor: 0 with PayloadKind::Damaged, a warning
// naming it, and no data. A failed exchange answers its failure, and so does a second
// read that is bad another way. `underTemplate`: the parent is a template (whose id an
// enrolment payload names as its TUID).
u32 readPayload(OrbinStorageContext* pContext, const u8* pObjectId, const u8* pParentId, bool underTemplate,
                BlobData* pData, PayloadKind* pKind);

// A walk over the payloads listed under one parent (walkPayloads).
struct PayloadWalk {
    u8* pList = nullptr;      // the list the walk went by (owned)
    bool listFailed = false;  // its failure came from a list request (else from a payload read)
    PayloadWalk() = default;
    PayloadWalk(const PayloadWalk&) = delete;
    PayloadWalk& operator=(const PayloadWalk&) = delete;
    ~PayloadWalk();
    u32 count() const { return pList != nullptr ? objectListCount(pList) : 0; }
};
// Lists the payloads under the parent and reads them in list order: `wanted`(id)
// (null: every payload) picks the ones read, and `visit`(id, kind, data, &stop) sees
// each that is where the list puts it (never Elsewhere); it may take the data, and its
// failure ends the walk. A payload that is Elsewhere means that the list is not the
// sensor's: `restart` drops what the visits found, and the list is read and walked
// once more; a second time the walk answers 202, so that nothing is read, written or
// deleted on a list that names another owner's payload.
u32 walkPayloads(OrbinStorageContext* pContext, const u8* pParentId, bool underTemplate,
                 const std::function<bool(const u8* pId)>& wanted,
                 const std::function<u32(const u8* pId, PayloadKind kind, BlobData* pData, bool* pStop)>& visit,
                 const std::function<void()>& restart, PayloadWalk* pWalk);
// The 32 hexadecimal digits of an object id, for log lines.
struct IdText {
    char text[2 * VYK_OBJECT_ID_SIZE + 1];
    explicit IdText(const u8* pId);
};

}  // namespace vyk

// Slot operations defined in the cache file and put into the table by the module file.
u32 vykOrbinGetFirstEnrollment(OrbinStorageContext* hStorage, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                               BlobData* pTuid2);
u32 vykOrbinGetNextEnrollment(OrbinStorageContext* hStorage, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                              BlobData* pTuid2);
u32 vykOrbinGetParameter(OrbinStorageModule* hModule, u32 id, u32* pValue);
u32 vykOrbinSetParameter(OrbinStorageModule* hModule, u32 id, u32 value);
u32 vykOrbinGetParameterBlob(OrbinStorageModule* hModule, u32 id, BlobData* pData);
u32 vykOrbinSetParameterBlob(OrbinStorageModule* hModule, u32 id, BlobData* pData);
// Property slot operations (vykOrbinProperty.cpp).
u32 vykOrbinGetTemplateProperty(OrbinStorageContext* hStorage, BlobData* pTuid, BlobData* pPropertyId,
                                BlobData* pData);
u32 vykOrbinSetTemplateProperty(OrbinStorageContext* hStorage, BlobData* pTuid, BlobData* pPropertyId,
                                BlobData* pData);
u32 vykOrbinDeleteTemplateProperty(OrbinStorageContext* hStorage, BlobData* pTuid, BlobData* pPropertyId);
u32 vykOrbinSetCommonProperty(OrbinStorageContext* hStorage, BlobData* pPropertyId, BlobData* pData);
u32 vykOrbinGetCommonProperty(OrbinStorageContext* hStorage, BlobData* pPropertyId, BlobData* pData);
u32 vykOrbinDeleteCommonProperty(OrbinStorageContext* hStorage, BlobData* pPropertyId);
