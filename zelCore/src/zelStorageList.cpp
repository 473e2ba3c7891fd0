// Engine properties and lists: user, template and common properties (the property
// id shifted by 15 on its way to the storage module; reads by the two-call size
// protocol), the user, sub-id and TUID lists built by walking the enrolments, the
// database erase and the storage parameter blobs.
#include "zelCorePriv.h"

// Forwards the engine's property, list, erase and parameter-blob requests to the storage module's
// function table. Each property call goes through one check of the handle, arguments, id and open
// storage. It then rebases the id and dispatches by family and operation. When a read's value does
// not fit the caller's buffer, a copy is kept in the storage record so that the retry with a
// larger buffer is answered from it. The list calls open the database themselves, walk every
// enrolment with the first/next pair and close it again, while erase and the property calls need
// storage already open.
#define ZEL_PROPERTY_ID_SHIFT 15u
#define ZEL_PROPERTY_ID_SIZE 4u
// Parameter ids at or above this are refused by both blob calls before the module is asked.
#define ZEL_STORAGE_PARAM_LIMIT 4u

namespace {

// The caller's property id: exactly four bytes holding 1 to 0xFFFFFFF0.
u32 readPropertyId(const BlobData* pPropertyId, u32* pId) {
    u32 id = 0;
    // The id is read only when the length is exactly four, so a blob of any other length is never
    // read from.
    if (pPropertyId->length == ZEL_PROPERTY_ID_SIZE) palMemCpy(&id, pPropertyId->pData, sizeof(id));
    if (pPropertyId->length != ZEL_PROPERTY_ID_SIZE || id == 0 || id > ZEL_PROPERTY_ID_MAX) {
        ZEL_LOG_ERROR("Invalid input pPropertyId.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    *pId = id;
    return KRO_RESULT_OK;
}

// Each family's value is also the pending-result kind that the read path stores and compares, so a
// value held for one family never answers another family's read.
enum Family { kUser = ZEL_PENDING_USER_PROPERTY, kTemplate = ZEL_PENDING_TEMPLATE_PROPERTY, kCommon = ZEL_PENDING_COMMON_PROPERTY };
enum Op { kSet, kGet, kDelete };

// Failures of user and template operations log as errors, common-property ones only as warnings.
void logFailure(Family family, Op op, u32 status) {
    switch (family) {
    case kUser:
        if (op == kSet) ZEL_LOG_ERROR("setEnrollmentProperty failed (%d)", (int)status);
        if (op == kGet) ZEL_LOG_ERROR("getEnrollmentProperty failed (%d)", (int)status);
        if (op == kDelete) ZEL_LOG_ERROR("deleteEnrollmentProperty failed (%d)", (int)status);
        break;
    case kTemplate:
        if (op == kSet) ZEL_LOG_ERROR("setTemplateProperty failed (%d)", (int)status);
        if (op == kGet) ZEL_LOG_ERROR("getTemplateProperty failed (%d)", (int)status);
        if (op == kDelete) ZEL_LOG_ERROR("deleteTemplateProperty failed (%d)", (int)status);
        break;
    case kCommon:
        if (op == kSet) ZEL_LOG_WARNING("setCommonProperty failed (%d)", (int)status);
        if (op == kGet) ZEL_LOG_WARNING("getCommonProperty failed (%d)", (int)status);
        if (op == kDelete) ZEL_LOG_WARNING("deleteCommonProperty failed (%d)", (int)status);
        break;
    }
}

// Maps family and operation onto the module's function; common properties take no key and deletes
// take no data, so those arguments are dropped. Any other family value falls through to
// NOT_IMPLEMENTED.
u32 callModule(const VykModuleInterface* pIface, OrbinStorageContext* hStorage, Family family, Op op,
               BlobData* pKey, BlobData* pId, BlobData* pData) {
    switch (family) {
    case kUser:
        if (op == kSet) return pIface->pfnSetEnrollmentProperty(hStorage, pKey, pId, pData);
        if (op == kGet) return pIface->pfnGetEnrollmentProperty(hStorage, pKey, pId, pData);
        return pIface->pfnDeleteEnrollmentProperty(hStorage, pKey, pId);
    case kTemplate:
        if (op == kSet) return pIface->pfnSetTemplateProperty(hStorage, pKey, pId, pData);
        if (op == kGet) return pIface->pfnGetTemplateProperty(hStorage, pKey, pId, pData);
        return pIface->pfnDeleteTemplateProperty(hStorage, pKey, pId);
    case kCommon:
        if (op == kSet) return pIface->pfnSetCommonProperty(hStorage, pId, pData);
        if (op == kGet) return pIface->pfnGetCommonProperty(hStorage, pId, pData);
        return pIface->pfnDeleteCommonProperty(hStorage, pId);
    }
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

// The argument checks of every property operation, then the id and storage checks.
u32 checkProperty(ZelDevice* hDevice, Family family, Op op, const BlobData* pKey, const BlobData* pPropertyId,
                  const BlobData* pData, u32* pId, const VykModuleInterface** ppIface) {
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    // A common delete without an id logs its own message before the general check.
    if (family == kCommon && op == kDelete && !hasData(pPropertyId)) {
        ZEL_LOG_ERROR("pPropertyId is null.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The key is required except for common properties; a set needs pData to pass hasData, while a
    // get only needs a non-null descriptor, whose length and pointer describe the caller's buffer.
    if ((family != kCommon && !hasData(pKey)) || !hasData(pPropertyId) || (op == kSet && !hasData(pData)) ||
        (op == kGet && pData == nullptr)) {
        ZEL_LOG_ERROR("NULL input pointer.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    status = readPropertyId(pPropertyId, pId);
    if (status != KRO_RESULT_OK) return status;
    // Last check: storage has to be open, and this supplies the interface used for the call.
    return _zelStgCheckOpen(hDevice, ppIface);
}

u32 propertySetOrDelete(ZelDevice* hDevice, Family family, Op op, BlobData* pKey, BlobData* pPropertyId,
                        BlobData* pData) {
    u32 id = 0;
    const VykModuleInterface* pIface = nullptr;
    u32 status = checkProperty(hDevice, family, op, pKey, pPropertyId, pData, &id, &pIface);
    if (status != KRO_RESULT_OK) return status;
    // The module sees the caller's id plus 15, so id 1 is sent as 16.
    u32 shifted = id + ZEL_PROPERTY_ID_SHIFT;
    // The length taken from pPropertyId is always 4 here, matching sizeof(shifted), since
    // readPropertyId accepts no other length; the blob points at this local, which lives until the
    // call returns.
    BlobData idBlob = {pPropertyId->length, reinterpret_cast<u8*>(&shifted)};
    status = callModule(pIface, hDevice->pStorageRecord->hStorage, family, op, pKey, &idBlob, pData);
    if (status != KRO_RESULT_OK) logFailure(family, op, status);
    return status;
}

// A held value answers a read only for the same family and the same unshifted id and, outside
// common properties, a byte-equal key.
bool pendingPropertyMatches(const ZelPendingResult* pPending, Family family, const BlobData* pKey, u32 id) {
    if (pPending->kind != static_cast<u32>(family) || pPending->propertyId != id) return false;
    if (family == kCommon) return true;
    return _zelBlobEqual(pKey, &pPending->key);
}

// Two-call read: a too-small buffer gets BUFFER_TOO_SMALL with the needed length, and the value is
// kept; the next read of the same property with a big enough buffer takes the copy and frees it
// without asking the module again. Example: a 20-byte value and an 8-byte buffer give length 20
// and BUFFER_TOO_SMALL, and the retry with 20 bytes gets the data and OK.
u32 propertyGet(ZelDevice* hDevice, Family family, BlobData* pKey, BlobData* pPropertyId, BlobData* pData) {
    u32 id = 0;
    const VykModuleInterface* pIface = nullptr;
    u32 status = checkProperty(hDevice, family, kGet, pKey, pPropertyId, pData, &id, &pIface);
    if (status != KRO_RESULT_OK) return status;
    ZelStorageRecord* pStorage = hDevice->pStorageRecord;

    ZelPendingResult* pPending = pStorage->pPendingResult;
    if (pPending != nullptr && !pendingPropertyMatches(pPending, family, pKey, id)) {
        // Held for another read: it is not this property.
        _zelPendingFree(pStorage);
        pPending = nullptr;
    }
    if (pPending != nullptr) {
        const BlobData* pHeld = &pPending->property;
        // The value fits when the buffer is at least as long and has a pointer; a zero-length
        // value completes even with a null pointer.
        if (pData->length >= pHeld->length && (pData->pData != nullptr || pHeld->length == 0)) {
            if (pHeld->length != 0) palMemCpy(pData->pData, pHeld->pData, pHeld->length);
            pData->length = pHeld->length;
            _zelPendingFree(pStorage);
            return KRO_RESULT_OK;
        }
        // Still too small: the length is reported again and the held copy stays for a further
        // retry.
        pData->length = pHeld->length;
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }

    u32 shifted = id + ZEL_PROPERTY_ID_SHIFT;
    BlobData idBlob = {pPropertyId->length, reinterpret_cast<u8*>(&shifted)};
    BlobData value = {0, nullptr};
    // value starts empty; whatever the module puts there is given back through pfnReleaseBlob at
    // the end, whatever the outcome.
    status = callModule(pIface, pStorage->hStorage, family, kGet, pKey, &idBlob, &value);
    if (status != KRO_RESULT_OK) {
        // BUFFER_TOO_SMALL from the module itself passes to the caller unlogged.
        if (status != KRO_RESULT_GEN_BUFFER_TOO_SMALL) logFailure(family, kGet, status);
    } else if (pData->length >= value.length && (pData->pData != nullptr || value.length == 0)) {
        if (value.length != 0) palMemCpy(pData->pData, value.pData, value.length);
        pData->length = value.length;
    } else {
        // The storage record holds at most one such copy; an earlier one was freed above when it
        // did not match.
        ZelPendingResult* pNew = static_cast<ZelPendingResult*>(PAL_MEM_ALLOC(sizeof(ZelPendingResult)));
        if (pNew == nullptr) {
            ZEL_LOG_ERROR("Memory allocation failed.\n");
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        } else {
            palMemSet(pNew, 0, sizeof(*pNew));
            pNew->kind = family;
            pNew->propertyId = id;
            status = _zelBlobDup(value.pData, value.length, &pNew->property);
            // The key is copied so the retry can be matched against it; common properties match on
            // the id alone.
            if (status == KRO_RESULT_OK && family != kCommon) status = _zelBlobDup(pKey->pData, pKey->length, &pNew->key);
            // On a copy failure the property copy and the record are freed and the failing status
            // is returned instead of BUFFER_TOO_SMALL, so nothing is held.
            if (status != KRO_RESULT_OK) {
                _zelBlobFree(&pNew->property);
                PAL_MEM_FREE(pNew);
            } else {
                pStorage->pPendingResult = pNew;
                pData->length = value.length;
                status = KRO_RESULT_GEN_BUFFER_TOO_SMALL;
            }
        }
    }
    // Released in every branch, including when the value was copied into the held result.
    if (value.pData != nullptr) pIface->pfnReleaseBlob(nullptr, 0, &value);
    return status;
}

// A growing array of engine-owned blobs gathered by a walk.
struct BlobList {
    // The items own their data: push empties the source blob, and the destructor frees every item
    // still present, so a walk that stops early leaks nothing gathered.
    BlobData* items = nullptr;
    u32 count = 0;
    u32 capacity = 0;

    // Takes the blob over; 602 when it cannot (the blob is then the caller's still).
    u32 push(BlobData* pBlob) {
        if (count == capacity) {
            // Capacity grows 8, 16, 32 and so on; on a failed grow the old array and count stay as
            // they were.
            const u32 newCapacity = capacity == 0 ? 8 : capacity * 2;
            BlobData* grown = static_cast<BlobData*>(PAL_MEM_ALLOC(newCapacity * sizeof(BlobData)));
            if (grown == nullptr) {
                ZEL_LOG_ERROR("Memory allocation failed.\n");
                return KRO_RESULT_SYS_OUT_OF_MEMORY;
            }
            if (count != 0) palMemCpy(grown, items, count * sizeof(BlobData));
            if (items != nullptr) PAL_MEM_FREE(items);
            items = grown;
            capacity = newCapacity;
        }
        // The descriptor is moved in and the source cleared, so the caller can reuse it for the
        // next fetch.
        items[count++] = *pBlob;
        pBlob->pData = nullptr;
        pBlob->length = 0;
        return KRO_RESULT_OK;
    }

    // Byte comparison against each held item in turn; deduplicating n ids this way costs up to
    // n*(n-1)/2 comparisons.
    bool contains(const BlobData* pBlob) const {
        for (u32 i = 0; i < count; ++i)
            if (_zelBlobEqual(&items[i], pBlob)) return true;
        return false;
    }

    // A new array of exactly count entries handed to the caller with the entries'
    // data; the list is empty afterwards. 602 when it cannot be made.
    u32 handOut(BlobData** ppList) {
        // Both callers reach this only with count above zero.
        BlobData* array = static_cast<BlobData*>(PAL_MEM_ALLOC(count * sizeof(BlobData)));
        if (array == nullptr) {
            ZEL_LOG_ERROR("Memory allocation failed.\n");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
        if (count != 0) palMemCpy(array, items, count * sizeof(BlobData));
        *ppList = array;
        // Only the old array is freed; the item data now belongs to the new one, and zeroing count
        // keeps the destructor from freeing it.
        if (items != nullptr) PAL_MEM_FREE(items);
        items = nullptr;
        count = 0;
        capacity = 0;
        return KRO_RESULT_OK;
    }

    ~BlobList() {
        for (u32 i = 0; i < count; ++i) _zelBlobFree(&items[i]);
        if (items != nullptr) PAL_MEM_FREE(items);
    }
};

// A close failure is only logged and never changes the status the caller returns.
void closeStorage(ZelDevice* hDevice) {
    u32 status = _zelStgClose(hDevice);
    if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("_zelStgClose failed (%d)", (int)status);
}

}  // namespace

u32 zelStgSetUserProperty(ZelDevice* hDevice, BlobData* pUserId, BlobData* pPropertyId, BlobData* pData) {
    ZEL_TRACE();
    return propertySetOrDelete(hDevice, kUser, kSet, pUserId, pPropertyId, pData);
}

u32 zelStgGetUserProperty(ZelDevice* hDevice, BlobData* pUserId, BlobData* pPropertyId, BlobData* pData) {
    ZEL_TRACE();
    return propertyGet(hDevice, kUser, pUserId, pPropertyId, pData);
}

u32 zelStgDeleteUserProperty(ZelDevice* hDevice, BlobData* pUserId, BlobData* pPropertyId) {
    ZEL_TRACE();
    return propertySetOrDelete(hDevice, kUser, kDelete, pUserId, pPropertyId, nullptr);
}

u32 zelStgSetTemplateProperty(ZelDevice* hDevice, BlobData* pTuid, BlobData* pPropertyId, BlobData* pData) {
    ZEL_TRACE();
    return propertySetOrDelete(hDevice, kTemplate, kSet, pTuid, pPropertyId, pData);
}

u32 zelStgGetTemplateProperty(ZelDevice* hDevice, BlobData* pTuid, BlobData* pPropertyId, BlobData* pData) {
    ZEL_TRACE();
    return propertyGet(hDevice, kTemplate, pTuid, pPropertyId, pData);
}

u32 zelStgDeleteTemplateProperty(ZelDevice* hDevice, BlobData* pTuid, BlobData* pPropertyId) {
    ZEL_TRACE();
    return propertySetOrDelete(hDevice, kTemplate, kDelete, pTuid, pPropertyId, nullptr);
}

u32 zelStgSetCommonProperty(ZelDevice* hDevice, BlobData* pPropertyId, BlobData* pData) {
    ZEL_TRACE();
    return propertySetOrDelete(hDevice, kCommon, kSet, nullptr, pPropertyId, pData);
}

u32 zelStgGetCommonProperty(ZelDevice* hDevice, BlobData* pPropertyId, BlobData* pData) {
    ZEL_TRACE();
    return propertyGet(hDevice, kCommon, nullptr, pPropertyId, pData);
}

u32 zelStgDeleteCommonProperty(ZelDevice* hDevice, BlobData* pPropertyId) {
    ZEL_TRACE();
    return propertySetOrDelete(hDevice, kCommon, kDelete, nullptr, pPropertyId, nullptr);
}

// Opens the database, walks every enrolment keeping each distinct user id once in walk order, and
// closes it again. ppList may be null to learn only the count; with zero users *ppList is set to
// null. On success the caller owns the array and every blob in it.
u32 zelGetEnrolledUserList(ZelDevice* hDevice, BlobData* pDbPath, BlobData** ppList, u32* pCount) {
    ZEL_TRACE();
    if (pCount == nullptr) {
        ZEL_LOG_ERROR("NULL pointer received");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 status = _zelStgOpen(hDevice, pDbPath);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("zelStgOpen failed (%d)", (int)status);
        return status;
    }
    BlobList users;
    BlobData userId = {0, nullptr};
    // Only the user id is asked for; each fetch yields a new blob, which is freed here when it
    // repeats one already held.
    status = _zelStgGetFirstEnrollmentAlloc(hDevice, &userId, nullptr, nullptr);
    while (status == KRO_RESULT_OK) {
        if (users.contains(&userId)) {
            _zelBlobFree(&userId);
        } else {
            status = users.push(&userId);
            if (status != KRO_RESULT_OK) {
                _zelBlobFree(&userId);
                break;
            }
        }
        status = _zelStgGetNextEnrollmentAlloc(hDevice, &userId, nullptr, nullptr);
    }
    // NO_MORE_ENTRIES is the normal end of the walk and becomes OK; any other status, a failing
    // first fetch included, is returned as it is, with *pCount untouched unless it is out of
    // memory.
    if (status == KRO_RESULT_GEN_NO_MORE_ENTRIES) {
        status = KRO_RESULT_OK;
        const u32 count = users.count;
        if (ppList != nullptr) {
            *ppList = nullptr;
            if (count != 0) status = users.handOut(ppList);
        }
        *pCount = status == KRO_RESULT_OK ? count : 0;
    }
    // Also covers out of memory from push, which broke the walk before reaching the block above.
    if (status == KRO_RESULT_SYS_OUT_OF_MEMORY) *pCount = 0;
    closeStorage(hDevice);
    return status;
}

// Gathers sub-ids the way the user list gathers users: for one user when pUserId has data,
// otherwise over all enrolments. allFlag zero keeps each sub-id once; non-zero keeps one entry per
// enrolment, duplicates included, which the TUID list relies on for its count.
u32 _zelStgGetSubIdList(ZelDevice* hDevice, BlobData* pDbPath, BlobData* pUserId, BlobData** ppList, u32* pCount,
                        u32 allFlag) {
    ZEL_TRACE();
    if (pCount == nullptr) {
        ZEL_LOG_ERROR("NULL pointer received");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 status = _zelStgOpen(hDevice, pDbPath);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("zelStgOpen failed (%d)", (int)status);
        return status;
    }
    BlobList subIds;
    BlobData anyUser = {0, nullptr};
    BlobData subId = {0, nullptr};
    const bool oneUser = hasData(pUserId);
    // Without a user, the empty local blob goes in the user slot and is freed right after the
    // first fetch; later fetches pass null for the user.
    status = _zelStgGetFirstEnrollmentAlloc(hDevice, oneUser ? pUserId : &anyUser, &subId, nullptr);
    _zelBlobFree(&anyUser);
    while (status == KRO_RESULT_OK) {
        if (!allFlag && subIds.contains(&subId)) {
            _zelBlobFree(&subId);
        } else {
            status = subIds.push(&subId);
            if (status != KRO_RESULT_OK) {
                _zelBlobFree(&subId);
                break;
            }
        }
        status = _zelStgGetNextEnrollmentAlloc(hDevice, nullptr, &subId, nullptr);
    }
    if (status == KRO_RESULT_GEN_NO_MORE_ENTRIES) {
        status = KRO_RESULT_OK;
        const u32 count = subIds.count;
        if (ppList != nullptr) {
            *ppList = nullptr;
            if (count != 0) status = subIds.handOut(ppList);
        }
        *pCount = status == KRO_RESULT_OK ? count : 0;
    }
    if (status == KRO_RESULT_SYS_OUT_OF_MEMORY) *pCount = 0;
    _zelStgClose(hDevice);
    return status;
}

u32 zelStgGetSubidList(ZelDevice* hDevice, BlobData* pDbPath, BlobData* pUserId, BlobData** ppList, u32* pCount,
                       u32 allFlag) {
    return _zelStgGetSubIdList(hDevice, pDbPath, pUserId, ppList, pCount, allFlag);
}

// Two walks: the sub-id walk counts the enrolments whose sub-id matches pSubId (all of them when
// it is null), then storage is opened again and a second walk copies out the matching TUIDs.
// ppList null returns the count only. Example: sub-ids A, B, A with pSubId A give expected 2 and
// two TUIDs.
u32 zelStgGetTuidList(ZelDevice* hDevice, BlobData* pDbPath, BlobData* pUserId, BlobData* pSubId,
                      BlobData** ppList, u32* pCount) {
    ZEL_TRACE();
    if (pCount == nullptr) {
        ZEL_LOG_ERROR("NULL pointer received");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    BlobData* pSubIds = nullptr;
    u32 subIdCount = 0;
    // allFlag 1, so every enrolment is counted and not just each distinct sub-id.
    u32 status = _zelStgGetSubIdList(hDevice, pDbPath, pUserId, &pSubIds, &subIdCount, 1);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("_zelStgGetSubidList failed (%d)", (int)status);
        if (status == KRO_RESULT_SYS_OUT_OF_MEMORY) *pCount = 0;
        return status;
    }
    u32 expected = 0;
    for (u32 i = 0; i < subIdCount; ++i) {
        if (pSubId == nullptr || _zelBlobEqual(&pSubIds[i], pSubId)) ++expected;
        // The first walk is needed only for the count, so every sub-id and then the array are
        // freed.
        _zelBlobFree(&pSubIds[i]);
    }
    if (pSubIds != nullptr) PAL_MEM_FREE(pSubIds);
    // No enrolment at all: success with an empty list, before any allocation or second open.
    if (subIdCount == 0) {
        ZEL_LOG_STATUS("Enrollment does not exist in database");
        if (ppList != nullptr) *ppList = nullptr;
        *pCount = 0;
        return KRO_RESULT_OK;
    }
    if (ppList == nullptr) {
        *pCount = expected;
        return KRO_RESULT_OK;
    }

    // expected is zero when no sub-id matched pSubId.
    BlobData* array = static_cast<BlobData*>(PAL_MEM_ALLOC(expected * sizeof(BlobData)));
    if (array == nullptr) {
        ZEL_LOG_ERROR("Memory allocation failed.\n");
        *pCount = 0;
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    if (expected != 0) palMemSet(array, 0, expected * sizeof(BlobData));
    status = _zelStgOpen(hDevice, pDbPath);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("zelStgOpen failed (%d)", (int)status);
        PAL_MEM_FREE(array);
        return status;
    }
    u32 filled = 0;
    BlobData anyUser = {0, nullptr};
    BlobData subId = {0, nullptr};
    BlobData tuid = {0, nullptr};
    const bool oneUser = hasData(pUserId);
    status = _zelStgGetFirstEnrollmentAlloc(hDevice, oneUser ? pUserId : &anyUser, &subId, &tuid);
    _zelBlobFree(&anyUser);
    while (status == KRO_RESULT_OK) {
        // filled < expected keeps the writes inside the array should the second walk see more
        // matches than the first counted.
        if (filled < expected && (pSubId == nullptr || _zelBlobEqual(&subId, pSubId))) {
            array[filled++] = tuid;
            tuid.pData = nullptr;
            tuid.length = 0;
        } else {
            _zelBlobFree(&tuid);
        }
        // The sub-id serves only for the match and is freed each round; the TUID is moved into the
        // array or freed.
        _zelBlobFree(&subId);
        status = _zelStgGetNextEnrollmentAlloc(hDevice, nullptr, &subId, &tuid);
    }
    // Only a walk that ended normally hands the array over; a fetch failure frees the TUIDs
    // gathered so far along with the array.
    if (status == KRO_RESULT_GEN_NO_MORE_ENTRIES) {
        *ppList = array;
        *pCount = filled;
        array = nullptr;
        status = KRO_RESULT_OK;
    }
    if (array != nullptr) {
        for (u32 i = 0; i < filled; ++i) _zelBlobFree(&array[i]);
        PAL_MEM_FREE(array);
    }
    if (status == KRO_RESULT_SYS_OUT_OF_MEMORY) *pCount = 0;
    closeStorage(hDevice);
    return status;
}

// Storage must already be open; unlike the list calls, this neither opens nor closes it.
u32 zelStgErase(ZelDevice* hDevice) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    const VykModuleInterface* pIface = nullptr;
    status = _zelStgCheckOpen(hDevice, &pIface);
    if (status != KRO_RESULT_OK) return status;
    status = pIface->pfnDatabaseErase(hDevice->pStorageRecord->hStorage);
    if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("databaseErase failed (%d)", (int)status);
    return status;
}

// Reads one parameter blob through the module handle, which only has to exist; storage need not be
// open. Ids below the limit pass the range check, but only the enrollment-cache and record-count
// ids are served. On a module success pOut->length always becomes the value's length. Example: a
// 12-byte value into an 8-byte buffer copies nothing, sets length 12 and returns BUFFER_TOO_SMALL.
u32 zelStgGetParamBlob(ZelDevice* hDevice, u32 id, BlobData* pOut) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pOut == nullptr) {
        ZEL_LOG_ERROR("Invalid pOutParamBlob !");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (id >= ZEL_STORAGE_PARAM_LIMIT) {
        ZEL_LOG_ERROR("Invalid paramId value=%d", (int)id);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const ZelStorageRecord* pRecord = hDevice->pStorageRecord;
    if (pRecord == nullptr || pRecord->hModule == nullptr) {
        ZEL_LOG_ERROR("hStorage is NULL !");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // The interface is looked up here by selector rather than taken from the open storage.
    const VykModuleInterface* pIface = getStorageInterface(ZEL_MODULE_SELECTOR);
    if (pIface == nullptr) {
        ZEL_LOG_ERROR("getStorageInterface failed, return null pointer.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pIface->pfnGetParameterBlob == nullptr) {
        ZEL_LOG_ERROR("getParameterBlob is is not implemented!");
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    // An in-range id that is not served returns NOT_IMPLEMENTED rather than BAD_PARAM.
    if (id != VYK_PARAM_BLOB_ENROLLMENT_CACHE && id != VYK_PARAM_BLOB_RECORD_COUNT) {
        ZEL_LOG_STATUS("Parameter ID not implemented: %u! ", id);
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    BlobData value = {0, nullptr};
    status = pIface->pfnGetParameterBlob(pRecord->hModule, id, &value);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("getParameterBlob failed (%d)", (int)status);
    } else {
        if (pOut->pData == nullptr || pOut->length < value.length) {
            status = KRO_RESULT_GEN_BUFFER_TOO_SMALL;
        } else if (value.length != 0) {
            palMemCpy(pOut->pData, value.pData, value.length);
        }
        pOut->length = value.length;
    }
    // The module's blob is released whether or not it was copied.
    if (value.pData != nullptr) pIface->pfnReleaseBlob(nullptr, 0, &value);
    return status;
}

// Set serves a different pair of ids from get: additional template data and enrollment cache. pIn
// is checked before the handle, so an empty blob is refused even with a bad handle.
u32 zelStgSetParamBlob(ZelDevice* hDevice, u32 id, BlobData* pIn) {
    ZEL_TRACE();
    if (pIn == nullptr || pIn->pData == nullptr || pIn->length == 0) {
        ZEL_LOG_ERROR("Invalid paramBlob !");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (id >= ZEL_STORAGE_PARAM_LIMIT) {
        ZEL_LOG_ERROR("Invalid paramId value=%d", (int)id);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    const ZelStorageRecord* pRecord = hDevice->pStorageRecord;
    if (pRecord == nullptr || pRecord->hModule == nullptr) {
        ZEL_LOG_ERROR("hStorage is NULL!");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    const VykModuleInterface* pIface = getStorageInterface(ZEL_MODULE_SELECTOR);
    if (pIface == nullptr) {
        ZEL_LOG_ERROR("getStorageInterface failed, return null pointer.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pIface->pfnSetParameterBlob == nullptr) {
        ZEL_LOG_ERROR("setParameterBlob is is not implemented!");
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    if (id != VYK_PARAM_BLOB_ADDITIONAL_TEMPLATE_DATA && id != VYK_PARAM_BLOB_ENROLLMENT_CACHE) {
        ZEL_LOG_STATUS("Parameter ID not implemented: %u! ", id);
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    // The module gets its own descriptor, so whatever it writes into the length or pointer never
    // reaches the caller's pIn.
    BlobData copy = *pIn;
    status = pIface->pfnSetParameterBlob(pRecord->hModule, id, &copy);
    if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("setParameterBlob failed (%d)", (int)status);
    return status;
}
