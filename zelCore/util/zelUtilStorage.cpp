// Storage operations of the session: store a finished enrolment, build the list an
// identification or verification matches against (from storage or from the cached
// list), store an updated template, and fill and clear the cached list together with
// the engine's template cache, in batches bounded by the transfer limit.
//
// Selection by TUID and by sub-id compares exact lengths and bytes; a verification
// against the cached list keeps to the given user; a selection that finds nothing
// answers 115 instead of matching against every template; entries from the cached
// list reach the match with their packed data (the engine's cache may not hold them).
// An identification without a list is held to storage: the enrolment under the
// matched TUID must carry the user id and sub-id that the match names. Storage answers
// from the storage module's enrolment cache, which a damaged reply may have filled with
// a wrong name: a match that disagrees with it drops that cache and reads storage once
// more before it is refused, and a match against a list read from storage that the
// engine refuses (202) drops it too, so that the next list reads the sensor. When that
// list came from the session's cached list, the cached list goes as well (with the
// engine's template cache, as a clear would): the next match reads storage instead of
// offering the damaged name again for the rest of the session.
#include "vykOrbin.h"
#include "zelUtilPriv.h"

namespace {

// Whether a TUID list of count entries holds tuid (same length and bytes).
u32 _zelUtilIsTuidInList(const BlobData* pList, u32 count, const BlobData* pTuid) {
    if (pList == nullptr || pTuid == nullptr || pTuid->length == 0 || pTuid->pData == nullptr) return 0;
    for (u32 i = 0; i < count; ++i) {
        if (pList[i].length != 0 && pList[i].pData != nullptr && _zelUtilBlobEqual(&pList[i], pTuid)) return 1;
    }
    return 0;
}

bool tuidListGiven(const BlobData* pTuidList, u32 tuidCount) {
    return pTuidList != nullptr && tuidCount != 0 && pTuidList[0].length != 0;
}

// The selection rule shared by storage and cached list: TUID list, else sub-id, else all.
bool selected(const BlobData* pTuidList, u32 tuidCount, const BlobData* pSubId, const BlobData* pTuid,
              const BlobData* pEntrySubId) {
    if (tuidListGiven(pTuidList, tuidCount)) return _zelUtilIsTuidInList(pTuidList, tuidCount, pTuid) != 0;
    if (_zelUtilHasData(pSubId)) return pEntrySubId->length != 0 && _zelUtilBlobEqual(pEntrySubId, pSubId);
    return true;
}

void logSelection(const BlobData* pTuidList, u32 tuidCount, const BlobData* pSubId) {
    if (_zelUtilHasData(pSubId)) ZU_LOG_STATUS("pSubId Provided.");
    if (tuidListGiven(pTuidList, tuidCount)) ZU_LOG_STATUS("TUID list Provided.");
}

// One storage read with its retry: a 116 allocates the outputs at the lengths that
// came back (the user id only when its data is null) and reads again.
u32 getEnrollment(ZelUtilSession* pSession, bool first, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                  BlobData* pTemplateRef) {
    const ZelUtilEngineOps* eng = _zelEng();
    auto read = [&]() {
        return first ? eng->pfnStgGetFirstEnrollment(pSession->hDevice, pUserId, pTuid, pSubId, pTemplateRef)
                     : eng->pfnStgGetNextEnrollment(pSession->hDevice, pUserId, pTuid, pSubId, pTemplateRef);
    };
    u32 status = read();
    if (status != KRO_RESULT_GEN_BUFFER_TOO_SMALL) {
        if (first) {
            ZU_LOG_WARNING("zelStgGetFirstEnrollment returned (%d)", (int)status);
        } else {
            ZU_LOG_WARNING("zelStgGetNextEnrollment returned (%d)", (int)status);
        }
        return status;
    }
    BlobData* outs[4] = {pUserId, pTuid, pTemplateRef, pSubId};
    bool allocated[4] = {false, false, false, false};
    for (int i = 0; i < 4; ++i) {
        BlobData* pBlob = outs[i];
        if (pBlob == nullptr || pBlob->pData != nullptr || pBlob->length == 0) continue;
        pBlob->pData = static_cast<u8*>(PAL_MEM_ALLOC(pBlob->length));
        if (pBlob->pData == nullptr) {
            ZU_LOG_ERROR("Memory allocation failed.\n");
            status = KRO_RESULT_GEN_BUFFER_TOO_SMALL;
            goto out;
        }
        palMemSet(pBlob->pData, 0, pBlob->length);
        allocated[i] = true;
    }
    status = read();
    if (first) {
        ZU_LOG_STATUS("zelStgGetFirstEnrollment returned (%d).", (int)status);
    } else {
        ZU_LOG_STATUS("zelStgGetNextEnrollment returned (%d).", (int)status);
    }
out:
    if (status != KRO_RESULT_OK) {
        for (int i = 0; i < 4; ++i) {
            if (allocated[i]) _zelUtilBlobFree(outs[i]);
        }
    }
    return status;
}

u32 _zelUtilGetFirstEnrollment(ZelUtilSession* pSession, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                               BlobData* pTemplateRef) {
    ZU_TRACE();
    return getEnrollment(pSession, true, pUserId, pTuid, pSubId, pTemplateRef);
}

u32 _zelUtilGetNextEnrollment(ZelUtilSession* pSession, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                              BlobData* pTemplateRef) {
    ZU_TRACE();
    return getEnrollment(pSession, false, pUserId, pTuid, pSubId, pTemplateRef);
}

// Walks storage (of pUserId's user when given, else of all users) and appends the
// selected enrolments to pList; *pCount = the number appended. The cached last
// identity goes first unless noReorder or a user was named. Storage is closed on
// return. 0; 103 cancelled; 115 nothing selected; failures.
u32 _zelUtilGetTemplateList(ZelUtilSession* pSession, u32 noReorder, const BlobData* pUserId, const BlobData* pTuidList,
                    u32 tuidCount, const BlobData* pSubId, ZelUtilTemplateNode* pList, u32* pCount) {
    const ZelUtilEngineOps* eng = _zelEng();
    logSelection(pTuidList, tuidCount, pSubId);
    ZelUtilTemplateNode gathered;
    _zelUtilListInit(&gathered);
    u32 added = 0;
    const bool filtered = _zelUtilHasData(pUserId);
    BlobData filter = {0, nullptr};

    u32 status = eng->pfnStgOpen(pSession->hDevice, &pSession->dbPath);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("zelStgOpen() failed (%d)", (int)status);
        goto out;
    }
    // The walk's user filter is a copy: the engine writes the user id it read into it.
    if (filtered) {
        status = _zelUtilBlobDup(pUserId->pData, pUserId->length, &filter);
        if (status != KRO_RESULT_OK) goto out;
    }
    for (bool first = true;; first = false) {
        BlobData userId = {0, nullptr};
        BlobData tuid = {0, nullptr};
        BlobData subId = {0, nullptr};
        BlobData templateRef = {0, nullptr};
        BlobData* pUser = filtered ? &filter : &userId;
        status = first ? _zelUtilGetFirstEnrollment(pSession, pUser, &tuid, &subId, &templateRef)
                       : _zelUtilGetNextEnrollment(pSession, pUser, &tuid, &subId, &templateRef);
        if (status != KRO_RESULT_OK) break;

        if (selected(pTuidList, tuidCount, pSubId, &templateRef, &subId)) {
            ZelUtilTemplateNode* pNode = _zelUtilNodeAlloc();
            BlobData userCopy = {0, nullptr};
            if (pNode != nullptr && filtered) {
                if (_zelUtilBlobDup(pUserId->pData, pUserId->length, &userCopy) != KRO_RESULT_OK) {
                    PAL_MEM_FREE(pNode);
                    pNode = nullptr;
                }
            }
            if (pNode == nullptr) {
                _zelUtilBlobFree(&userId);
                _zelUtilBlobFree(&tuid);
                _zelUtilBlobFree(&subId);
                _zelUtilBlobFree(&templateRef);
                status = KRO_RESULT_SYS_OUT_OF_MEMORY;
                goto out;
            }
            pNode->enrollment.tuid = templateRef;
            pNode->enrollment.userId = filtered ? userCopy : userId;
            pNode->enrollment.subId = subId;
            pNode->enrollment.packedData = tuid;
            if (!noReorder && !filtered && _zelUtilHasData(&pSession->cachedTuid) &&
                _zelUtilBlobEqual(&templateRef, &pSession->cachedTuid)) {
                ZU_LOG_STATUS(
                    "Cached last identified enrollment is found in template list. Swap records to match it first.");
                _zelUtilListPushFront(&gathered, pNode);
            } else {
                _zelUtilListAppend(&gathered, pNode);
            }
            ++added;
        } else {
            _zelUtilBlobFree(&userId);
            _zelUtilBlobFree(&tuid);
            _zelUtilBlobFree(&subId);
            _zelUtilBlobFree(&templateRef);
        }
        if (pSession->bCaptureCanceled.load() == 1) {
            status = KRO_RESULT_GEN_OPERATION_CANCELED;
            goto out;
        }
    }
    if (status != KRO_RESULT_GEN_NO_MORE_ENTRIES) {
        ZU_LOG_STATUS("Retrieving the templates from db failed %d", (int)status);
        goto out;
    }
    if (added == 0) {
        ZU_LOG_STATUS("There is no entries.");
        status = KRO_RESULT_GEN_NO_MORE_ENTRIES;
        goto out;
    }
    _zelUtilListSplice(pList, &gathered);
    *pCount = added;
    status = KRO_RESULT_OK;

out:
    eng->pfnStgClose(pSession->hDevice);
    _zelUtilBlobFree(&filter);
    _zelUtilListFree(&gathered, true);
    return status;
}

// Copies the enrolments of up to capacity list entries into pArray (sharing their
// data); the number copied. *pLargest = the largest packedData length among them.
u32 _zelUtilTemplateListToArray(const ZelUtilTemplateNode* pList, ZelEnrollment* pArray, u32 capacity, u32* pLargest) {
    u32 count = 0;
    u32 largest = 0;
    for (const ZelUtilTemplateNode* pNode = pList->next; pNode != pList && count < capacity; pNode = pNode->next) {
        pArray[count++] = pNode->enrollment;
        if (pNode->enrollment.packedData.length > largest) largest = pNode->enrollment.packedData.length;
    }
    if (pLargest != nullptr) *pLargest = largest;
    return count;
}

u32 listLargestPackedData(const ZelUtilTemplateNode* pList) {
    u32 largest = 0;
    for (const ZelUtilTemplateNode* pNode = pList->next; pNode != pList; pNode = pNode->next) {
        if (pNode->enrollment.packedData.length > largest) largest = pNode->enrollment.packedData.length;
    }
    return largest;
}

// The next batch from *pIndex: entries are taken while their running size stays
// below the budget (the limit less 4, never below 0).
void _zelUtilGetTransferBatch(ZelUtilSession* pSession, const ZelEnrollment* pArray, u32 count, u32* pBatch, u32* pIndex) {
    const u32 limit = pSession->nTransferLimit < ZEL_AVAILABLE_MEM_FOR_TPL_LIST ? pSession->nTransferLimit
                                                                                 : ZEL_AVAILABLE_MEM_FOR_TPL_LIST;
    ZU_LOG_STATUS("nTransferLimit = %d, ZEL_AVAILABLE_MEM_FOR_TPL_LIST = %d", (int)pSession->nTransferLimit,
                  (int)ZEL_AVAILABLE_MEM_FOR_TPL_LIST);
    const u64 budget = limit >= 4 ? limit - 4u : 0u;
    u64 running = 0;
    u32 index = *pIndex;
    u32 taken = 0;
    while (index < count) {
        const ZelEnrollment& entry = pArray[index];
        running += static_cast<u64>(entry.packedData.length) + entry.userId.length + entry.tuid.length +
                   entry.subId.length + 16u;
        if (running >= budget) break;
        ++taken;
        ++index;
    }
    *pBatch = taken;
    *pIndex = index;
}

// Hands count enrolments of pArray to the engine in batches: through zelCacheTemplates,
// or through zelCacheTuidList when pTuids is given.
u32 sendBatches(ZelUtilSession* pSession, ZelEnrollment* pArray, u32 count, BlobData* pTuids) {
    const ZelUtilEngineOps* eng = _zelEng();
    u32 index = 0;
    u32 offset = 0;
    u32 status = KRO_RESULT_OK;
    while (index < count) {
        u32 batch = 0;
        _zelUtilGetTransferBatch(pSession, pArray, count, &batch, &index);
        if (pTuids != nullptr) {
            status = eng->pfnCacheTuidList(pSession->hDevice, batch, pArray + offset, pTuids + offset);
            // An entry too large for any batch: nothing could ever be sent.
            if (status == KRO_RESULT_OK && batch == 0) status = KRO_RESULT_GEN_BAD_PARAM;
            if (status != KRO_RESULT_OK) {
                ZU_LOG_ERROR("zelCacheTuidList failed - %d", (int)status);
                break;
            }
        } else {
            status = eng->pfnCacheTemplates(pSession->hDevice, batch, pArray + offset);
            if (status == KRO_RESULT_OK && batch == 0) status = KRO_RESULT_GEN_BAD_PARAM;
            if (status != KRO_RESULT_OK) {
                ZU_LOG_ERROR("zelCacheTemplates failed - %d", (int)status);
                break;
            }
        }
        offset += batch;
    }
    return status;
}

// Sends count enrolments of a list to the engine's cache in batches; the array shares
// the list's data.
u32 _zelUtilCacheTemplates(ZelUtilSession* pSession, u32 count, const ZelUtilTemplateNode* pList) {
    if (count == 0) return KRO_RESULT_OK;
    ZelEnrollment* pArray = static_cast<ZelEnrollment*>(PAL_MEM_ALLOC(count * sizeof(ZelEnrollment)));
    if (pArray == nullptr) {
        ZU_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    _zelUtilTemplateListToArray(pList, pArray, count, nullptr);
    u32 status = sendBatches(pSession, pArray, count, nullptr);
    PAL_MEM_FREE(pArray);
    return status;
}

// Drops from pList the enrolments whose TUID the cached list holds already.
u32 dropCached(ZelUtilSession* pSession, ZelUtilTemplateNode* pList, u32 count) {
    ZelUtilTemplateNode* pNode = pList->next;
    while (pNode != pList) {
        ZelUtilTemplateNode* pNext = pNode->next;
        for (ZelUtilTemplateNode* pCached = pSession->cachedTemplateList.next; pCached != &pSession->cachedTemplateList;
             pCached = pCached->next) {
            if (_zelUtilBlobEqual(&pCached->enrollment.tuid, &pNode->enrollment.tuid)) {
                _zelUtilListUnlink(pNode);
                ZelUtilTemplateNode single;
                _zelUtilListInit(&single);
                _zelUtilListAppend(&single, pNode);
                _zelUtilListFree(&single, true);
                --count;
                break;
            }
        }
        pNode = pNext;
    }
    return count;
}

// Drops the storage module's enrolment cache: an empty snapshot handed back (storage
// parameter blob 2) replaces it and agrees with no known state of the sensor, so the
// next storage walk, which opens storage (and an open has the first use of the cache
// ask for the sensor's counts), reads the sensor anew. Needs no open storage. A
// failure is logged only: the next walk then reads the cache as it was.
void dropStorageCache(ZelUtilSession* pSession) {
    u8 empty[2] = {0, 0};
    BlobData snapshot = {sizeof(empty), empty};
    u32 status = _zelEng()->pfnStgSetParamBlob(pSession->hDevice, VYK_PARAM_BLOB_ENROLLMENT_CACHE, &snapshot);
    if (status != KRO_RESULT_OK) ZU_LOG_WARNING("zelStgSetParamBlob failed (%d)", (int)status);
}

// Empties the engine's template cache, then the session's cached list. The engine's
// failure is returned and the session's list is kept.
u32 clearCachedList(ZelUtilSession* pSession) {
    u32 status = _zelEng()->pfnTemplateCacheCleanup(pSession->hDevice);
    if (status != KRO_RESULT_OK) return status;
    _zelUtilListFree(&pSession->cachedTemplateList, true);
    pSession->nCachedTemplates = 0;
    return KRO_RESULT_OK;
}

// Walks storage for the matched TUID and holds what it finds against the match: 0 when
// storage holds the TUID under the user id and sub-id the match names; 202 when it does
// not hold the TUID or holds other names (each disagreement logged when warn); 103 or
// the failure of the walk.
u32 matchHeldInStorage(ZelUtilSession* pSession, const ZelMatchResult* pResult, bool warn) {
    // The walk that builds match lists, selecting by the matched TUID, in storage order.
    ZelUtilTemplateNode held;
    _zelUtilListInit(&held);
    u32 count = 0;
    u32 status = _zelUtilGetTemplateList(pSession, ZEL_UTIL_AUTH_NO_SIDE_EFFECTS, nullptr, &pResult->tuid, 1, nullptr,
                                         &held, &count);
    if (status == KRO_RESULT_GEN_NO_MORE_ENTRIES) {
        if (warn) ZU_LOG_WARNING("Matched Tuid is not held by storage.");
        status = KRO_RESULT_SENSOR_MALFUNCTIONED;
    } else if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("_zelUtilGetTemplateList() failed (%d)", (int)status);
    }
    for (const ZelUtilTemplateNode* pNode = held.next; status == KRO_RESULT_OK && pNode != &held; pNode = pNode->next) {
        if (!_zelUtilBlobEqual(&pNode->enrollment.userId, &pResult->userId)) {
            if (warn) ZU_LOG_WARNING("Matched user id differs from the one enrolled under its Tuid.");
            status = KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
        if (!_zelUtilBlobEqual(&pNode->enrollment.subId, &pResult->subId)) {
            if (warn) ZU_LOG_WARNING("Matched sub id differs from the one enrolled under its Tuid.");
            status = KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
    }
    _zelUtilListFree(&held, true);
    return status;
}

}  // namespace

u32 _zelUtilCheckMatchInStorage(ZelUtilSession* pSession, const ZelMatchResult* pResult) {
    if (!_zelUtilHasData(&pResult->tuid)) {
        ZU_LOG_WARNING("Matched Tuid is not held by storage.");
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    u32 status = matchHeldInStorage(pSession, pResult, false);
    if (status != KRO_RESULT_SENSOR_MALFUNCTIONED) return status;
    // The enrolment cache that answered may have been built from a damaged reply: the
    // sensor is read once more, and only that reading decides.
    ZU_LOG_WARNING("Matched enrollment disagrees with the one storage holds: storage is read once more.");
    dropStorageCache(pSession);
    return matchHeldInStorage(pSession, pResult, true);
}

u32 zelUtilEnrollSaveTemplate(ZelUtilSession* hZelSession, const BlobData* pUserId, const BlobData* pSubId) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    const ZelUtilEngineOps* eng = _zelEng();
    BlobData templateData = {0, nullptr};
    u32 status = zelUtilEnrollGetTemplate(pSession, pUserId, pSubId, &templateData);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("zelUtilEnrollGetTemplate failed with (%d).", (int)status);
        return status;
    }
    status = eng->pfnStgOpen(pSession->hDevice, &pSession->dbPath);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("zelStgOpen failed with (%d)", (int)status);
    } else {
        status = eng->pfnStgAddEnrollment(pSession->hDevice, &pSession->enrollUserId, &pSession->enrollSubId,
                                          &templateData, &pSession->enrollTuid);
        if (status != KRO_RESULT_OK) {
            ZU_LOG_ERROR("zelStgAddEnrollment failed with (%d)", (int)status);
            eng->pfnStgClose(pSession->hDevice);
        } else {
            u32 closeStatus = eng->pfnStgClose(pSession->hDevice);
            if (closeStatus != KRO_RESULT_OK) ZU_LOG_WARNING("zelStgClose failed with (%d)", (int)closeStatus);
        }
    }
    _zelUtilBlobFree(&templateData);
    return status;
}

u32 zelUtilAuthImage(ZelUtilSession* hZelSession, u32 flags, const BlobData* pUserId, const BlobData* pTuidList,
                     u32 tuidCount, const BlobData* pSubId, const u32* pAlgId, ZelMatchResult* pResult) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pResult == nullptr) {
        ZU_LOG_ERROR("pMatchResult Null pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    ZelUtilSession* pSession = hZelSession;
    ZelUtilTemplateNode list;
    _zelUtilListInit(&list);
    bool shared = false;
    bool dropCachedList = false;
    u32 count = 0;
    ZelEnrollment* pArray = nullptr;
    u32 status = KRO_RESULT_OK;

    const bool anySelection = _zelUtilHasData(pUserId) || _zelUtilHasData(pSubId) || tuidCount != 0;
    if (anySelection) {
        if (_zelUtilListEmpty(&pSession->cachedTemplateList)) {
            status = _zelUtilGetTemplateList(pSession, flags & ZEL_UTIL_AUTH_NO_SIDE_EFFECTS, pUserId, pTuidList, tuidCount,
                                     pSubId, &list, &count);
            if (status != KRO_RESULT_OK) {
                ZU_LOG_ERROR("_zelUtilGetTemplateList() failed (%d)", (int)status);
                goto end;
            }
        } else {
            shared = true;
            logSelection(pTuidList, tuidCount, pSubId);
            for (ZelUtilTemplateNode* pCached = pSession->cachedTemplateList.next;
                 pCached != &pSession->cachedTemplateList; pCached = pCached->next) {
                const ZelEnrollment& entry = pCached->enrollment;
                if (_zelUtilHasData(pUserId) && !_zelUtilBlobEqual(&entry.userId, pUserId)) continue;
                if (!selected(pTuidList, tuidCount, pSubId, &entry.tuid, &entry.subId)) continue;
                ZelUtilTemplateNode* pNode = _zelUtilNodeAlloc();
                if (pNode == nullptr) {
                    status = KRO_RESULT_SYS_OUT_OF_MEMORY;
                    goto end;
                }
                pNode->enrollment = entry;
                _zelUtilListAppend(&list, pNode);
                ++count;
            }
            if ((tuidListGiven(pTuidList, tuidCount) && count != tuidCount) || count == 0) {
                ZU_LOG_STATUS("There is no entries.");
                status = KRO_RESULT_GEN_NO_MORE_ENTRIES;
                goto end;
            }
        }
        pArray = static_cast<ZelEnrollment*>(PAL_MEM_ALLOC(count * sizeof(ZelEnrollment)));
        if (pArray == nullptr) {
            ZU_LOG_ERROR("Memory allocation failed.\n");
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
            goto end;
        }
        // Cached entries keep their packed data too: the engine takes a template
        // from its own cache when it holds one, and otherwise unpacks the entry,
        // which it cannot do from empty packed data (this matcher's templates are
        // never in the engine's cache).
        _zelUtilTemplateListToArray(&list, pArray, count, nullptr);
    }

    if (pSession->bCaptureCanceled.load() == 1) {
        status = KRO_RESULT_GEN_OPERATION_CANCELED;
        goto end;
    }
    status = zelUtilAuthImageToTemplates(pSession, flags, count, pArray, pAlgId, pResult);
    if (status != KRO_RESULT_OK) ZU_LOG_ERROR("zelUtilAuthImageToTemplates() failed (%d)", (int)status);
    if (anySelection && status == KRO_RESULT_SENSOR_MALFUNCTIONED) {
        // The engine refuses a match whose names disagree with the list, and the list
        // came from storage (now or when it was cached), whose enrolment cache may hold
        // a name read from a damaged reply: the next list reads the sensor.
        ZU_LOG_WARNING("Match against the enrollments read from storage failed: storage is read anew next time.");
        dropStorageCache(pSession);
        // A list taken from the session's cached list holds what was read then: it is
        // dropped too, so that the next match reads storage. It goes once nothing here
        // points into its data any more.
        dropCachedList = shared;
    }

end:
    _zelUtilListFree(&list, !shared);
    _zelEng()->pfnStgClose(pSession->hDevice);
    if (pArray != nullptr) PAL_MEM_FREE(pArray);
    if (dropCachedList) {
        u32 clearStatus = clearCachedList(pSession);
        if (clearStatus != KRO_RESULT_OK) {
            ZU_LOG_WARNING("zelTemplateCacheCleanup() failed (%d): the cached template list is kept", (int)clearStatus);
        } else {
            ZU_LOG_STATUS("Cached template list dropped: the next match reads storage.");
        }
    }
    return status;
}

u32 zelUtilAuthSaveUpdatedTemplate(ZelUtilSession* hZelSession) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    const ZelUtilEngineOps* eng = _zelEng();
    BlobData templateData = {0, nullptr};
    u32 status = zelUtilAuthGetUpdatedTemplate(pSession, &templateData);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("zelUtilAuthGetUpdatedTemplate() failed (%d)", (int)status);
        return status;
    }
    if (templateData.length == 0) {
        ZU_LOG_STATUS("Template does not need update as length returned 0");
        return KRO_RESULT_OK;
    }
    if (pSession->dbPath.length == 0) {
        ZU_LOG_ERROR("Invalid DB Path");
        status = KRO_RESULT_GEN_INVALID;
    } else {
        status = eng->pfnStgOpen(pSession->hDevice, &pSession->dbPath);
        if (status != KRO_RESULT_OK) {
            ZU_LOG_ERROR("zelStgOpen() failed (%d)", (int)status);
        } else {
            status = eng->pfnStgModifyEnrollment(pSession->hDevice, &pSession->lastUserId, &pSession->lastSubId,
                                                 &templateData, &pSession->lastTuid);
            if (status != KRO_RESULT_OK) {
                ZU_LOG_ERROR("zelStgModifyEnrollment() failed (%d)", (int)status);
            } else {
                status = eng->pfnStgClose(pSession->hDevice);
                if (status != KRO_RESULT_OK) ZU_LOG_ERROR("zelStgClose() failed (%d)", (int)status);
                _zelUtilBlobFree(&templateData);
                return status;
            }
        }
    }
    eng->pfnStgClose(pSession->hDevice);
    _zelUtilBlobFree(&templateData);
    return status;
}

u32 zelUtilCacheTemplates(ZelUtilSession* hZelSession, const BlobData* pUserId, const BlobData* pTuidList,
                          u32 tuidCount, const BlobData* pSubId) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    ZelUtilTemplateNode fresh;
    _zelUtilListInit(&fresh);
    u32 count = 0;
    u32 status = _zelUtilGetTemplateList(pSession, 0, pUserId, pTuidList, tuidCount, pSubId, &fresh, &count);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("_zelUtilGetTemplateList() failed (%d)", (int)status);
        return status;
    }
    // A second caching adds only what is not cached yet, and the count covers the
    // whole list; the engine receives each enrolment once.
    count = dropCached(pSession, &fresh, count);
    // The session keeps what storage gave even when the engine's cache refuses it: a
    // match over the session's list hands the engine each entry's packed data.
    status = _zelUtilCacheTemplates(pSession, count, &fresh);
    _zelUtilListSplice(&pSession->cachedTemplateList, &fresh);
    pSession->nCachedTemplates += count;
    pSession->nLargestTemplate = listLargestPackedData(&pSession->cachedTemplateList);
    if (status != KRO_RESULT_OK) ZU_LOG_ERROR("_zelUtilCacheTemplates() failed (%d)", (int)status);
    return status;
}

u32 zelUtilClearCacheTemplates(ZelUtilSession* hZelSession) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 status = clearCachedList(hZelSession);
    if (status != KRO_RESULT_OK) ZU_LOG_ERROR("zelClearCacheTemplates() failed (%d)", (int)status);
    return status;
}

u32 zelUtilCacheTuidList(ZelUtilSession* hZelSession, const BlobData* pUserId, const BlobData* pTuidList,
                         u32 tuidCount, const BlobData* pSubId) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    ZelUtilTemplateNode list;
    _zelUtilListInit(&list);
    u32 count = 0;
    ZelEnrollment* pArray = nullptr;
    BlobData* pTuids = nullptr;
    u32 status = _zelUtilGetTemplateList(pSession, 0, pUserId, pTuidList, tuidCount, pSubId, &list, &count);
    if (status == KRO_RESULT_GEN_NO_MORE_ENTRIES) return KRO_RESULT_OK;
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("_zelUtilGetTemplateList() failed (%d)", (int)status);
        return status;
    }
    pArray = static_cast<ZelEnrollment*>(PAL_MEM_ALLOC(count * sizeof(ZelEnrollment)));
    pTuids = static_cast<BlobData*>(PAL_MEM_ALLOC(count * sizeof(BlobData)));
    if (pArray == nullptr || pTuids == nullptr) {
        ZU_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto out;
    }
    {
        u32 largest = 0;
        _zelUtilTemplateListToArray(&list, pArray, count, &largest);
        pSession->nLargestTemplate = largest;
    }
    palMemSet(pTuids, 0, count * sizeof(BlobData));
    for (u32 i = 0; i < count; ++i) {
        pTuids[i].pData = static_cast<u8*>(PAL_MEM_ALLOC(32));
        if (pTuids[i].pData == nullptr) {
            ZU_LOG_ERROR("Memory allocation failed.\n");
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
            goto out;
        }
        palMemSet(pTuids[i].pData, 0, 32);
        pTuids[i].length = 32;
    }
    status = sendBatches(pSession, pArray, count, pTuids);

out:
    if (pTuids != nullptr) {
        for (u32 i = 0; i < count; ++i) _zelUtilBlobFree(&pTuids[i]);
        PAL_MEM_FREE(pTuids);
    }
    if (pArray != nullptr) PAL_MEM_FREE(pArray);
    _zelUtilListFree(&list, true);
    return status;
}
