// The host-side enrolment cache: a circular list of the enrolments found in the
// sensor, built on first use, walked by first/next with an optional user-id filter,
// and handed out or taken back whole as a snapshot (parameter blob 2). Also the
// module's parameter slots.
#include <cstring>

#include "kroBytes.h"
#include "vykOrbinPriv.h"

namespace vyk {
namespace {

CacheEntry* _entryAlloc(const u8* pObjectId) {
    CacheEntry* pEntry = static_cast<CacheEntry*>(PAL_MEM_ALLOC(sizeof(CacheEntry)));
    if (pEntry == nullptr) {
        VYK_LOG_ERROR("Memory allocation failed.\n");
        return nullptr;
    }
    memset(pEntry, 0, sizeof(*pEntry));
    if (pObjectId != nullptr) memcpy(pEntry->objectId, pObjectId, VYK_OBJECT_ID_SIZE);
    return pEntry;
}

void _entryFree(CacheEntry* pEntry) {
    blobFree(&pEntry->eid);
    blobFree(&pEntry->reserved);
    blobFree(&pEntry->subId);
    blobFree(&pEntry->tuid);
    PAL_MEM_FREE(pEntry);
}

void _linkAtTail(CacheLink* pHead, CacheLink* pEntry) {
    pEntry->next = pHead;
    pEntry->previous = pHead->previous;
    pHead->previous->next = pEntry;
    pHead->previous = pEntry;
}

void _unlink(CacheLink* pEntry) {
    pEntry->previous->next = pEntry->next;
    pEntry->next->previous = pEntry->previous;
    pEntry->next = VYK_UNLINKED_NEXT;
    pEntry->previous = VYK_UNLINKED_PREVIOUS;
}

void _append(OrbinStorageContext* pContext, CacheEntry* pEntry) {
    _linkAtTail(&pContext->cacheHead, pEntry);
    pContext->cacheCount++;
}

// Frees every entry of a list whose head is not the context's (a snapshot being read).
void _freeList(CacheLink* pHead) {
    CacheLink* pNode = pHead->next;
    while (pNode != pHead) {
        CacheLink* pNext = pNode->next;
        _unlink(pNode);
        _entryFree(static_cast<CacheEntry*>(pNode));
        pNode = pNext;
    }
}

bool _complete(const CacheEntry* pEntry) {
    return blobHasData(&pEntry->eid) && blobHasData(&pEntry->subId) && blobHasData(&pEntry->tuid);
}

// What one template gave a cache build.
enum class TemplateLoad {
    Entry,      // an entry for its enrolment payload
    Damaged,    // none: its enrolment payload is damaged on the sensor (read twice)
    NoPayload,  // none: no enrolment payload is listed under it
};

// Reads the enrolment payload of one template into a new entry. A failed exchange (no
// reply, a cut one, a failure status, a reply that fails its checks) fails the whole
// build: a cache that silently lacked the enrolment would list, enrol and delete from
// a wrong picture. A payload damaged on the sensor (readPayload) is passed over with a
// warning that names it, so that one damaged object does not block every enumeration,
// enrolment and delete. A list that names a payload held elsewhere (another template's)
// is read again, and fails the build when it does so twice (walkPayloads). A template
// under which no enrolment payload is listed at all may stand for a damaged list reply:
// the caller reads the sensor once more.
u32 _loadTemplate(OrbinStorageContext* pContext, const u8* pTemplateId, CacheEntry** ppEntry, TemplateLoad* pLoad) {
    *ppEntry = nullptr;
    *pLoad = TemplateLoad::NoPayload;
    CacheEntry* pEntry = nullptr;
    bool damaged = false;
    bool unpackFailed = false;
    PayloadWalk walk;
    u32 result = walkPayloads(
        pContext, pTemplateId, true, nullptr,
        [&](const u8*, PayloadKind kind, BlobData* pData, bool* pStop) -> u32 {
            if (kind == PayloadKind::Damaged) damaged = true;
            if (kind != PayloadKind::Enrollment) return KRO_RESULT_OK;
            *pStop = true;
            pEntry = _entryAlloc(pTemplateId);
            if (pEntry == nullptr) return KRO_RESULT_SYS_OUT_OF_MEMORY;
            u32 unpacked = deserializePayload(pData, &pEntry->eid, &pEntry->subId, &pEntry->tuid, nullptr);
            if (unpacked != KRO_RESULT_OK) {
                VYK_LOG_WARNING("Call of _deserializePayload() failed.");
                unpackFailed = true;
            }
            return unpacked;
        },
        [&]() {
            if (pEntry != nullptr) _entryFree(pEntry);
            pEntry = nullptr;
            damaged = false;
        },
        &walk);
    if (result != KRO_RESULT_OK) {
        if (walk.listFailed) {
            VYK_LOG_WARNING("Call of orbinCmdGetObjectList() failed.");
        } else if (!unpackFailed) {
            VYK_LOG_WARNING("Call of orbinCmdGetObjectData() failed.");
        }
        if (pEntry != nullptr) _entryFree(pEntry);
        return result;
    }
    if (walk.count() == 0) {
        VYK_LOG_WARNING("No payload data for an enrollment.");
        return KRO_RESULT_OK;
    }
    if (pEntry != nullptr) {
        *pLoad = TemplateLoad::Entry;
    } else if (damaged) {
        *pLoad = TemplateLoad::Damaged;
        VYK_LOG_WARNING("Template %s holds no enrollment payload that can be read: it is passed over.",
                        IdText(pTemplateId).text);
    }
    *ppEntry = pEntry;
    return KRO_RESULT_OK;
}

// What one reading of the sensor's enrolments found beside its entries.
struct BuildReport {
    u16 counted = 0;          // current templates by the DB-info request of the build
    u32 listed = 0;           // templates listed
    bool duplicate = false;   // a template listed twice
    bool passedOver = false;  // a template passed over for a damaged payload
    IdList noPayload;         // templates listed without an enrolment payload
    bool addsUp() const { return listed == counted && !duplicate && noPayload.count == 0; }
};

// One reading of the sensor's enrolments into the (empty) cache: the DB-info request,
// the template list and every template's enrolment payload.
u32 _buildOnce(OrbinStorageContext* pContext, BuildReport* pReport) {
    // The counts read here size every list of the build.
    u32 result = orbinCmdGetDbInfo(pContext, 1);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("Call of orbinCmdGetDbInfo() failed.");
        return result;
    }
    pReport->counted = pContext->NumCurrentTemplates;
    u8* pTemplates = nullptr;
    result = orbinCmdGetObjectList(pContext, DB2_OBJ_TEMPLATE, pContext->rootId, &pTemplates);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("Call of orbinCmdGetObjectList() failed.");
        return result;
    }
    const u32 count = objectListCount(pTemplates);
    pReport->listed = count;
    pReport->duplicate = listNamesAnIdTwice(pTemplates);
    for (u32 i = 0; i < count && !pReport->duplicate; ++i) {
        CacheEntry* pEntry = nullptr;
        TemplateLoad load = TemplateLoad::NoPayload;
        result = _loadTemplate(pContext, objectListId(pTemplates, i), &pEntry, &load);
        if (result != KRO_RESULT_OK) break;
        if (pEntry != nullptr) _append(pContext, pEntry);
        if (load == TemplateLoad::Damaged) pReport->passedOver = true;
        if (load == TemplateLoad::NoPayload) result = pReport->noPayload.add(objectListId(pTemplates, i));
        if (result != KRO_RESULT_OK) break;
    }
    PAL_MEM_FREE(pTemplates);
    return result;
}

}  // namespace

void cacheInitHead(OrbinStorageContext* pContext) {
    pContext->cacheHead.next = &pContext->cacheHead;
    pContext->cacheHead.previous = &pContext->cacheHead;
}

void enrollmentCacheListFree(OrbinStorageContext* pContext) {
    if (pContext == nullptr) return;
    _freeList(&pContext->cacheHead);
    cacheInitHead(pContext);
    pContext->cacheValid = 0;
    // A walk under way loses its cursor: it goes on from the entries it has not handed
    // out yet once the cache is there again.
    if (pContext->cursor != nullptr) pContext->walkLost = 1;
    pContext->cursor = nullptr;
    pContext->cacheCount = 0;
}

void walkFree(OrbinStorageContext* pContext) {
    if (pContext->walkSeen != nullptr) PAL_MEM_FREE(pContext->walkSeen);
    pContext->walkSeen = nullptr;
    pContext->walkSeenCount = 0;
    pContext->walkSeenRoom = 0;
    pContext->walkLost = 0;
}

void cacheCheckDbCounts(OrbinStorageContext* pContext, const OrbinDbInfo& info) {
    if (pContext->cacheValid == 1) {
        if (pContext->cacheDbKnown == 1 && pContext->cacheDbVersion == info.pversion &&
            pContext->cacheDbTemplates[0] == info.NumCurrentTemplates &&
            pContext->cacheDbTemplates[1] == info.NumDeletedTemplates)
            return;
        VYK_LOG_WARNING("The sensor's database changed since the enrollment cache was built: the cache is dropped.");
        enrollmentCacheListFree(pContext);
    }
    // An unbuilt cache is built from what the sensor holds from now on.
    pContext->cacheDbVersion = info.pversion;
    pContext->cacheDbTemplates[0] = info.NumCurrentTemplates;
    pContext->cacheDbTemplates[1] = info.NumDeletedTemplates;
    pContext->cacheDbKnown = 1;
}

void cacheOwnChange(OrbinStorageContext* pContext, u16 added, u16 removed) {
    pContext->cacheDbTemplates[0] = static_cast<u16>(pContext->cacheDbTemplates[0] + added - removed);
    pContext->cacheDbTemplates[1] = static_cast<u16>(pContext->cacheDbTemplates[1] + removed);
}

void cacheOwnCleanup(OrbinStorageContext* pContext, const OrbinDbInfo& info, bool answered, u16 erased,
                     u32 version) {
    // The values were just taken from, or compared with, the record (a cache build in
    // progress takes them too).
    const u32 deleted = static_cast<u32>(info.NumDeletedUsers) + info.NumDeletedTemplates + info.NumDeletedPayloads;
    if (!answered || erased != deleted) {
        if (pContext->cacheValid == 1) {
            VYK_LOG_WARNING("The cleanup erased %d slots where %d were deleted: the enrollment cache is dropped.",
                            answered ? static_cast<int>(erased) : -1, static_cast<int>(deleted));
            enrollmentCacheListFree(pContext);
        }
        pContext->cacheDbKnown = 0;
        return;
    }
    pContext->cacheDbVersion = version;
    pContext->cacheDbTemplates[1] = 0;
}

void cacheDropIfHeld(OrbinStorageContext* pContext, const u8* pTemplateId) {
    if (pContext->cacheValid != 1) return;
    for (CacheLink* pNode = pContext->cacheHead.next; pNode != &pContext->cacheHead; pNode = pNode->next) {
        if (memcmp(static_cast<CacheEntry*>(pNode)->objectId, pTemplateId, VYK_OBJECT_ID_SIZE) != 0) continue;
        VYK_LOG_WARNING("A cached enrollment is no longer in the sensor: the enrollment cache is dropped.");
        enrollmentCacheListFree(pContext);
        return;
    }
}

u32 enrollmentCacheListInit(OrbinStorageContext* pContext) {
    if (pContext == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    if (pContext->cacheValid == 1) return KRO_RESULT_OK;
    // An unbuilt cache holds nothing worth keeping; start from an empty list.
    enrollmentCacheListFree(pContext);

    // A reading that does not add up (the template list names another number of
    // templates than the DB-info request of the same build counts, names one twice, or
    // a template has no enrolment payload listed) may stand for a reply damaged on its
    // way: the sensor is read once more, whole. The second reading is used when it adds
    // up. A template without an enrolment payload in both readings is damaged on the
    // sensor and passed over by name; any other disagreement fails the build (202).
    BuildReport first;
    u32 result = _buildOnce(pContext, &first);
    bool passedOver = first.passedOver;
    if (result == KRO_RESULT_OK && !first.addsUp()) {
        VYK_LOG_WARNING("The enrollments read from the sensor do not add up (%u templates listed, %d counted, %u "
                        "without an enrollment payload%s): they are read once more.",
                        first.listed, static_cast<int>(first.counted), first.noPayload.count,
                        first.duplicate ? ", one listed twice" : "");
        enrollmentCacheListFree(pContext);
        BuildReport second;
        result = _buildOnce(pContext, &second);
        passedOver = second.passedOver;
        if (result == KRO_RESULT_OK && (second.listed != second.counted || second.duplicate)) {
            VYK_LOG_ERROR("The sensor lists %u templates%s where it counts %d: the enrollments cannot be read.",
                          second.listed, second.duplicate ? ", one twice," : "", static_cast<int>(second.counted));
            result = KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
        for (u32 i = 0; result == KRO_RESULT_OK && i < second.noPayload.count; ++i) {
            const u8* pId = second.noPayload.at(i);
            if (!first.noPayload.contains(pId)) {
                VYK_LOG_ERROR("Template %s was read two different ways: the enrollments cannot be read.",
                              IdText(pId).text);
                result = KRO_RESULT_SENSOR_MALFUNCTIONED;
            } else {
                VYK_LOG_WARNING("Template %s holds no enrollment payload that can be read: it is passed over.",
                                IdText(pId).text);
                passedOver = true;
            }
        }
    }
    if (result != KRO_RESULT_OK) {
        // A build that fails part-way leaves nothing behind; the next use builds again.
        enrollmentCacheListFree(pContext);
        return result;
    }
    pContext->cacheValid = 1;
    // An enrolment passed over for a damaged payload may read well another time: the
    // cache serves this operation only, and the next one builds it again.
    if (passedOver) pContext->cacheDbKnown = 0;
    return KRO_RESULT_OK;
}

u32 cacheReady(OrbinStorageContext* pContext) {
    // A cache built in an earlier operation is checked against the sensor's counts
    // once per operation: another host may have enrolled or deleted meanwhile.
    if (pContext->cacheValid == 1 && pContext->countsFresh != 1) {
        u32 result = orbinCmdGetDbInfo(pContext, 1);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_WARNING("Call of orbinCmdGetDbInfo() failed.");
            return result;
        }
    }
    return enrollmentCacheListInit(pContext);
}

u32 enrollmentCacheListAddEnrollment(OrbinStorageContext* pContext, const u8* pObjectId, const BlobData* pPayload) {
    if (pContext == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    if (pPayload == nullptr) {
        VYK_LOG_WARNING("payloadData is KRO_NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    CacheEntry* pEntry = _entryAlloc(pObjectId);
    if (pEntry == nullptr) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    u32 result = deserializePayload(pPayload, &pEntry->eid, &pEntry->subId, &pEntry->tuid, nullptr);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("Call of _deserializePayload() failed.");
        _entryFree(pEntry);
        return result;
    }
    if (!_complete(pEntry)) {
        _entryFree(pEntry);
        return KRO_RESULT_OK;
    }
    _append(pContext, pEntry);
    cacheOwnChange(pContext, 1, 0);
    result = orbinCmdGetDbInfo(pContext, 1);
    if (result != KRO_RESULT_OK) VYK_LOG_WARNING("Call of orbinCmdGetDbInfo() failed.");
    return result;
}

CacheEntry* cacheFindByTuid(OrbinStorageContext* pContext, const BlobData* pTuid) {
    for (CacheLink* pNode = pContext->cacheHead.next; pNode != &pContext->cacheHead; pNode = pNode->next) {
        CacheEntry* pEntry = static_cast<CacheEntry*>(pNode);
        if (_vykOrbinBlobEqual(&pEntry->tuid, pTuid)) return pEntry;
    }
    return nullptr;
}

void cacheRemoveEntry(OrbinStorageContext* pContext, CacheEntry* pEntry) {
    // The walk goes on from the entry before the removed one.
    if (pContext->cursor == pEntry) pContext->cursor = pEntry->previous;
    _unlink(pEntry);
    _entryFree(pEntry);
    if (pContext->cacheCount != 0) pContext->cacheCount--;
}

// ---- snapshot ---------------------------------------------------------------------------
//   u16 count, then per entry: id 16; u32 n + EID; u32 0; u32 n + SubId; u32 n + TUID
u32 vykOrbinGetEnrollmentCacheData(OrbinStorageContext* pContext, BlobData* pBlob) {
    if (pContext == nullptr || pBlob == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    u64 size = VYK_SNAPSHOT_HEADER_SIZE;
    u32 entries = 0;
    for (CacheLink* pNode = pContext->cacheHead.next; pNode != &pContext->cacheHead; pNode = pNode->next) {
        const CacheEntry* pEntry = static_cast<const CacheEntry*>(pNode);
        size += VYK_SNAPSHOT_ENTRY_FIXED_SIZE + static_cast<u64>(pEntry->eid.length) + pEntry->reserved.length +
                pEntry->subId.length + pEntry->tuid.length;
        entries++;
    }
    if (size > 0xFFFFFFFFull || entries > 0xFFFF) {
        VYK_LOG_WARNING("Invalid pParamData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 needed = static_cast<u32>(size);
    if (needed > pBlob->length) {
        if (pBlob->length != 0 || pBlob->pData != nullptr) {
            VYK_LOG_WARNING("Invalid pParamData");
            return KRO_RESULT_GEN_BAD_PARAM;
        }
        pBlob->pData = static_cast<u8*>(PAL_MEM_ALLOC(needed));
        if (pBlob->pData == nullptr) {
            VYK_LOG_ERROR("Memory allocation failed.\n");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
    } else if (pBlob->pData == nullptr) {
        VYK_LOG_WARNING("Invalid pParamData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    pBlob->length = needed;

    u8* pOut = pBlob->pData;
    kro::storeLe16(pOut, static_cast<u16>(entries));
    pOut += 2;
    auto putBlob = [&pOut](const BlobData& blob) {
        kro::storeLe32(pOut, blob.length);
        pOut += 4;
        if (blob.length != 0) memcpy(pOut, blob.pData, blob.length);
        pOut += blob.length;
    };
    for (CacheLink* pNode = pContext->cacheHead.next; pNode != &pContext->cacheHead; pNode = pNode->next) {
        const CacheEntry* pEntry = static_cast<const CacheEntry*>(pNode);
        memcpy(pOut, pEntry->objectId, VYK_OBJECT_ID_SIZE);
        pOut += VYK_OBJECT_ID_SIZE;
        putBlob(pEntry->eid);
        putBlob(pEntry->reserved);
        putBlob(pEntry->subId);
        putBlob(pEntry->tuid);
    }
    return KRO_RESULT_OK;
}

namespace {

// One length-prefixed blob of a snapshot into a new buffer; false when it runs past
// the end of the snapshot.
bool _readBlob(kro::ByteReader* pReader, BlobData* pOut, u32* pStatus) {
    u32 length = 0;
    const u8* pBytes = nullptr;
    if (!pReader->le32(&length) || !pReader->take(length, &pBytes)) return false;
    if (length == 0) return true;
    pOut->pData = static_cast<u8*>(PAL_MEM_ALLOC(length));
    if (pOut->pData == nullptr) {
        VYK_LOG_ERROR("Memory allocation failed.\n");
        *pStatus = KRO_RESULT_SYS_OUT_OF_MEMORY;
        return false;
    }
    memcpy(pOut->pData, pBytes, length);
    pOut->length = length;
    return true;
}

}  // namespace

// The snapshot is read whole into a list of its own; only a snapshot that holds
// exactly its entries, each complete, replaces the cache (which then counts as built).
u32 vykOrbinSetEnrollmentCacheData(OrbinStorageContext* pContext, const BlobData* pBlob) {
    if (pContext == nullptr || pBlob == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    if (pBlob->pData == nullptr) return KRO_RESULT_GEN_NULL_POINTER;

    CacheLink incoming = {&incoming, &incoming};
    kro::ByteReader reader(pBlob->pData, pBlob->length);
    u32 status = KRO_RESULT_GEN_BAD_PARAM;
    u16 count = 0;
    bool valid = reader.le16(&count);
    for (u32 i = 0; valid && i < count; ++i) {
        const u8* pId = nullptr;
        if (!reader.take(VYK_OBJECT_ID_SIZE, &pId)) {
            valid = false;
            break;
        }
        CacheEntry* pEntry = _entryAlloc(pId);
        if (pEntry == nullptr) {
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
            valid = false;
            break;
        }
        _linkAtTail(&incoming, pEntry);
        u32 reservedLength = 1;
        valid = _readBlob(&reader, &pEntry->eid, &status) && reader.le32(&reservedLength) && reservedLength == 0 &&
                _readBlob(&reader, &pEntry->subId, &status) && _readBlob(&reader, &pEntry->tuid, &status) &&
                _complete(pEntry);
    }
    if (valid && !reader.atEnd()) valid = false;
    if (!valid) {
        _freeList(&incoming);
        if (status == KRO_RESULT_GEN_BAD_PARAM) VYK_LOG_WARNING("Invalid enrollment cache data.");
        return status;
    }

    enrollmentCacheListFree(pContext);
    if (incoming.next != &incoming) {
        CacheLink* pHead = &pContext->cacheHead;
        pHead->next = incoming.next;
        pHead->previous = incoming.previous;
        pHead->next->previous = pHead;
        pHead->previous->next = pHead;
    }
    pContext->cacheCount = count;
    pContext->cacheValid = 1;
    // Nothing tells which state of the sensor's database a snapshot stands for: the
    // restored cache serves until the next DB-info request, which builds it anew.
    pContext->cacheDbKnown = 0;
    return KRO_RESULT_OK;
}

u32 vykOrbinGetAllRecordsCount(OrbinStorageContext* pContext, BlobData* pBlob) {
    VYK_TRACE_SCOPE();
    if (pContext == nullptr || pBlob == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    if (pBlob->length < 2) {
        if (pBlob->length != 0 || pBlob->pData != nullptr) {
            VYK_LOG_WARNING("Invalid pParamData");
            return KRO_RESULT_GEN_BAD_PARAM;
        }
        pBlob->pData = static_cast<u8*>(PAL_MEM_ALLOC(2));
        if (pBlob->pData == nullptr) {
            VYK_LOG_ERROR("Memory allocation failed.\n");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
    } else if (pBlob->pData == nullptr) {
        VYK_LOG_WARNING("Invalid pParamData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    pBlob->length = 2;
    kro::storeLe16(pBlob->pData, pContext->NumCurrentTemplates);
    VYK_LOG_STATUS("all templates count = %d.", static_cast<int>(pContext->NumCurrentTemplates));
    return KRO_RESULT_OK;
}

}  // namespace vyk

// ---- enumeration ------------------------------------------------------------------------------

namespace {

// Whether the current walk handed out the entry already.
bool _walkSaw(const OrbinStorageContext* pContext, const vyk::CacheEntry* pEntry) {
    return vyk::idArrayContains(pContext->walkSeen, pContext->walkSeenCount, pEntry->objectId);
}

u32 _walkRecord(OrbinStorageContext* pContext, const vyk::CacheEntry* pEntry) {
    return vyk::idArrayAdd(&pContext->walkSeen, &pContext->walkSeenCount, &pContext->walkSeenRoom, pEntry->objectId);
}

}  // namespace

u32 vykOrbinGetNextEnrollment(OrbinStorageContext* hStorage, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                              BlobData* pTuid2) {
    VYK_TRACE_SCOPE();
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_ERROR;
    }
    if (hStorage->walkLost == 1) {
        // The cache was dropped under the walk (another host's change found, a failed
        // bookkeeping request, a cache that served one operation only): it is read from
        // the sensor again, and the walk goes on with what it has not handed out.
        u32 result = vyk::cacheReady(hStorage);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_WARNING("Enrollment update caching failed.");
            return result;
        }
        hStorage->walkLost = 0;
    }
    vyk::CacheLink* pHead = &hStorage->cacheHead;
    vyk::CacheLink* pNode = hStorage->cursor != nullptr ? hStorage->cursor->next : pHead->next;
    const bool filtered = vyk::blobHasData(&hStorage->eidFilter);
    while (pNode != pHead) {
        const vyk::CacheEntry* pCandidate = static_cast<vyk::CacheEntry*>(pNode);
        if ((!filtered || vyk::_vykOrbinBlobEqual(&pCandidate->eid, &hStorage->eidFilter)) &&
            !_walkSaw(hStorage, pCandidate))
            break;
        pNode = pNode->next;
    }
    if (pNode == pHead) {
        // Stay behind the last entry: further calls keep answering the end.
        hStorage->cursor = pHead->previous;
        return KRO_RESULT_GEN_NO_MORE_ENTRIES;
    }
    hStorage->cursor = pNode;
    vyk::CacheEntry* pEntry = static_cast<vyk::CacheEntry*>(pNode);
    u32 result = _walkRecord(hStorage, pEntry);
    if (result == KRO_RESULT_OK && pUserId != nullptr && pUserId->pData == nullptr && pUserId->length == 0)
        result = vyk::_vykOrbinBlobCopy(pUserId, &pEntry->eid);
    if (result == KRO_RESULT_OK && pTuid != nullptr) result = vyk::_vykOrbinBlobCopy(pTuid, &pEntry->tuid);
    if (result == KRO_RESULT_OK && pSubId != nullptr) result = vyk::_vykOrbinBlobCopy(pSubId, &pEntry->subId);
    if (result == KRO_RESULT_OK && pTuid2 != nullptr) result = vyk::_vykOrbinBlobCopy(pTuid2, &pEntry->tuid);
    return result;
}

u32 vykOrbinGetFirstEnrollment(OrbinStorageContext* hStorage, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                               BlobData* pTuid2) {
    VYK_TRACE_SCOPE();
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u32 result = vyk::cacheReady(hStorage);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("Enrollment update caching failed.");
        return result;
    }
    vyk::blobFree(&hStorage->eidFilter);
    if (pUserId != nullptr && vyk::blobHasData(pUserId)) {
        result = vyk::_vykOrbinBlobCopy(&hStorage->eidFilter, pUserId);
        if (result != KRO_RESULT_OK) return result;
    }
    // A new walk: nothing handed out yet.
    hStorage->walkSeenCount = 0;
    hStorage->walkLost = 0;
    hStorage->cursor = nullptr;
    result = vykOrbinGetNextEnrollment(hStorage, pUserId, pTuid, pSubId, pTuid2);
    if (result != KRO_RESULT_OK) VYK_LOG_WARNING("Call of vykOrbinGetNextEnrollment() failed.");
    return result;
}

// ---- parameter slots ---------------------------------------------------------------------------

u32 vykOrbinGetParameter(OrbinStorageModule* hModule, u32 id, u32* pValue) {
    VYK_TRACE_SCOPE();
    if (hModule == nullptr) {
        VYK_LOG_ERROR("Invalid hModule pointer.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pValue == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    return KRO_RESULT_OK;
}

u32 vykOrbinSetParameter(OrbinStorageModule* hModule, u32 id, u32 value) {
    VYK_TRACE_SCOPE();
    if (hModule == nullptr) {
        VYK_LOG_ERROR("Invalid hModule pointer.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    return KRO_RESULT_OK;
}

u32 vykOrbinGetParameterBlob(OrbinStorageModule* hModule, u32 id, BlobData* pData) {
    VYK_TRACE_SCOPE();
    if (hModule == nullptr) {
        VYK_LOG_ERROR("Invalid hModule pointer.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pData == nullptr) {
        VYK_LOG_WARNING("Invalid pParamData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (id >= 4) {
        VYK_LOG_WARNING("Invalid param ID: %d", static_cast<int>(id));
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    OrbinStorageContext* pContext = hModule->context;
    if (pContext == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    if (id == VYK_PARAM_BLOB_ENROLLMENT_CACHE) return vyk::vykOrbinGetEnrollmentCacheData(pContext, pData);
    if (id == VYK_PARAM_BLOB_RECORD_COUNT) return vyk::vykOrbinGetAllRecordsCount(pContext, pData);
    VYK_LOG_ERROR("Not implemented ID: %d", static_cast<int>(id));
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

u32 vykOrbinSetParameterBlob(OrbinStorageModule* hModule, u32 id, BlobData* pData) {
    VYK_TRACE_SCOPE();
    if (hModule == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    if (pData == nullptr || pData->pData == nullptr) {
        VYK_LOG_ERROR("Invalid input blob");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (id >= 4) {
        VYK_LOG_WARNING("Invalid param ID: %d", static_cast<int>(id));
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    OrbinStorageContext* pContext = hModule->context;
    if (pContext == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    if (id == VYK_PARAM_BLOB_ADDITIONAL_TEMPLATE_DATA) return vyk::_vykOrbinBlobCopy(&pContext->additionalTemplateData, pData);
    if (id == VYK_PARAM_BLOB_ENROLLMENT_CACHE) return vyk::vykOrbinSetEnrollmentCacheData(pContext, pData);
    VYK_LOG_ERROR("Not implemented ID: %d", static_cast<int>(id));
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}
