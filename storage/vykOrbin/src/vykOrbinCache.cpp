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

// Reads the enrolment payload of one template into a new entry; null when it has
// none that can be used. A failed exchange (no reply, a cut one, a failure status, a
// reply that fails its checks) fails the whole build: a cache that silently lacked the
// enrolment would list, enrol and delete from a wrong picture. A payload damaged on
// the sensor (readPayload) is passed over, and a template left without an enrolment
// payload gets no entry, each with a warning that names it, so that one damaged object
// does not block every enumeration, enrolment and delete. *pDamaged tells that the
// template got no entry because of a damaged payload.
u32 _loadTemplate(OrbinStorageContext* pContext, const u8* pTemplateId, CacheEntry** ppEntry, bool* pDamaged) {
    *ppEntry = nullptr;
    *pDamaged = false;
    u8* pPayloads = nullptr;
    u32 result = orbinCmdGetObjectList(pContext, DB2_OBJ_PAYLOAD, pTemplateId, &pPayloads);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("Call of orbinCmdGetObjectList() failed.");
        return result;
    }
    u32 count = objectListCount(pPayloads);
    if (count == 0) {
        VYK_LOG_WARNING("No payload data for an enrollment.");
        PAL_MEM_FREE(pPayloads);
        return KRO_RESULT_OK;
    }
    CacheEntry* pEntry = nullptr;
    for (u32 i = 0; i < count && pEntry == nullptr && result == KRO_RESULT_OK; ++i) {
        BlobData data = {0, nullptr};
        PayloadKind kind = PayloadKind::Damaged;
        result = readPayload(pContext, objectListId(pPayloads, i), pTemplateId, &data, &kind);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_WARNING("Call of orbinCmdGetObjectData() failed.");
        } else if (kind == PayloadKind::Damaged) {
            *pDamaged = true;
        } else if (kind == PayloadKind::Enrollment) {
            pEntry = _entryAlloc(pTemplateId);
            if (pEntry == nullptr) {
                result = KRO_RESULT_SYS_OUT_OF_MEMORY;
            } else {
                result = deserializePayload(&data, &pEntry->eid, &pEntry->subId, &pEntry->tuid, nullptr);
                if (result != KRO_RESULT_OK) VYK_LOG_WARNING("Call of _deserializePayload() failed.");
            }
        }
        blobFree(&data);
    }
    PAL_MEM_FREE(pPayloads);
    if (result != KRO_RESULT_OK) {
        if (pEntry != nullptr) _entryFree(pEntry);
        return result;
    }
    if (pEntry == nullptr) {
        VYK_LOG_WARNING("Template %s holds no enrollment payload that can be read: it is passed over.",
                        IdText(pTemplateId).text);
    } else {
        *pDamaged = false;
    }
    *ppEntry = pEntry;
    return KRO_RESULT_OK;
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
    pContext->cursor = nullptr;
    pContext->cacheCount = 0;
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

    // The counts read here size every list of the build.
    u32 result = orbinCmdGetDbInfo(pContext, 1);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("Call of orbinCmdGetDbInfo() failed.");
        return result;
    }
    u8* pTemplates = nullptr;
    result = orbinCmdGetObjectList(pContext, DB2_OBJ_TEMPLATE, pContext->rootId, &pTemplates);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("Call of orbinCmdGetObjectList() failed.");
        return result;
    }
    u32 count = objectListCount(pTemplates);
    bool passedOver = false;
    for (u32 i = 0; i < count; ++i) {
        CacheEntry* pEntry = nullptr;
        bool damaged = false;
        result = _loadTemplate(pContext, objectListId(pTemplates, i), &pEntry, &damaged);
        if (result != KRO_RESULT_OK) break;
        if (pEntry != nullptr) _append(pContext, pEntry);
        passedOver = passedOver || damaged;
    }
    PAL_MEM_FREE(pTemplates);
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

u32 vykOrbinGetNextEnrollment(OrbinStorageContext* hStorage, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                              BlobData* pTuid2) {
    VYK_TRACE_SCOPE();
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_ERROR;
    }
    vyk::CacheLink* pHead = &hStorage->cacheHead;
    vyk::CacheLink* pNode = hStorage->cursor != nullptr ? hStorage->cursor->next : pHead->next;
    if (vyk::blobHasData(&hStorage->eidFilter)) {
        while (pNode != pHead && !vyk::_vykOrbinBlobEqual(&static_cast<vyk::CacheEntry*>(pNode)->eid, &hStorage->eidFilter))
            pNode = pNode->next;
    }
    if (pNode == pHead) {
        // Stay behind the last entry: further calls keep answering the end.
        hStorage->cursor = pHead->previous;
        return KRO_RESULT_GEN_NO_MORE_ENTRIES;
    }
    hStorage->cursor = pNode;
    vyk::CacheEntry* pEntry = static_cast<vyk::CacheEntry*>(pNode);
    u32 result = KRO_RESULT_OK;
    if (pUserId != nullptr && pUserId->pData == nullptr && pUserId->length == 0)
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
