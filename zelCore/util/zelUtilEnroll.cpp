// Enrolment and identification steps on the session: enrol prep, add image, get
// template, enrol unprep; auth prep, image to templates, updated template, auth
// unprep; and the session's database path.
#include "zelUtilPriv.h"

namespace {

void resetCancel(ZelUtilSession* pSession) {
    // Each prep and unprep in this file calls this before it works the engine.
    pSession->bCaptureCanceled.store(0);
    if (pSession->hCaptureEvent != nullptr) palEventReset(pSession->hCaptureEvent);
}

// The status rule of allocation failures: 602 only replaces 0 or 110.
void setOutOfMemory(u32* pStatus) {
    // A status that already holds another error keeps it, so the first error reported is the one
    // returned.
    if (*pStatus == KRO_RESULT_OK || *pStatus == KRO_RESULT_GEN_INVALID) *pStatus = KRO_RESULT_SYS_OUT_OF_MEMORY;
}

// Makes cachedUserId and cachedTuid hold the matched identity, reusing a buffer whose
// length already fits. 0; 602.
u32 updateCachedIdentity(ZelUtilSession* pSession, const ZelMatchResult* pResult) {
    const BlobData* sources[2] = {&pResult->userId, &pResult->tuid};
    BlobData* fields[2] = {&pSession->cachedUserId, &pSession->cachedTuid};
    for (int i = 0; i < 2; ++i) {
        // Reuse needs a nonzero length; an empty source goes through _zelUtilBlobReplace, which
        // leaves the field empty. If the second field fails, the first one stays updated.
        if (fields[i]->pData != nullptr && fields[i]->length == sources[i]->length && sources[i]->length != 0) {
            palMemCpy(fields[i]->pData, sources[i]->pData, sources[i]->length);
            continue;
        }
        if (_zelUtilBlobReplace(fields[i], sources[i]) != KRO_RESULT_OK) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    ZU_LOG_STATUS("Cached last identity updated.");
    return KRO_RESULT_OK;
}

}  // namespace

u32 zelUtilEnrollPrep(ZelUtilSession* hZelSession, const ZelEnrollParams* pParams) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    resetCancel(hZelSession);
    // pParams goes to the engine without any check here, and the engine's status is returned as it
    // is.
    u32 status = _zelEng()->pfnEnrollBegin(hZelSession->hDevice, pParams);
    if (status != KRO_RESULT_OK) ZU_LOG_ERROR("zelEnrollBegin failed() (%d)", (int)status);
    hZelSession->bEnrolling = 1;
    return status;
}

u32 zelUtilEnrollAddImage(ZelUtilSession* hZelSession, ZelEnrollStatus* pStatus, BlobData* pTuid) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    // The zeroed buffer and its length tell the engine how much room the TUID has; the engine may
    // report a different tuid.length back.
    u8* buffer = static_cast<u8*>(PAL_MEM_ALLOC(ZEL_UTIL_TUID_SIZE));
    if (buffer == nullptr) {
        ZU_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(buffer, 0, ZEL_UTIL_TUID_SIZE);
    BlobData tuid = {ZEL_UTIL_TUID_SIZE, buffer};

    // The LED lock is held across the engine call and the LED event, and taken tells
    // _zelUtilLedUnlock whether there is anything to release.
    bool taken = _zelUtilLedLock(pSession);
    u32 status = _zelEng()->pfnEnrollAddImage(pSession->hDevice, pStatus, &tuid);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("zelEnrollAddImage failed with (%d).", (int)status);
        _zelUtilSetLedEventLogged(pSession, ZEL_UTIL_LED_EVENT_ENROLL_REJECT);
    } else if (pStatus->state == 1) {
        _zelUtilSetLedEventLogged(pSession, pStatus->isRejected == 1 ? ZEL_UTIL_LED_EVENT_ENROLL_REJECT
                                                                     : ZEL_UTIL_LED_EVENT_ENROLL_ACCEPT);
    } else if (pStatus->state == 2) {
        _zelUtilSetLedEventLogged(pSession, ZEL_UTIL_LED_EVENT_ENROLL_ACCEPT);
        // The length is clamped to the buffer, so a reported length larger than ZEL_UTIL_TUID_SIZE
        // copies only the ZEL_UTIL_TUID_SIZE bytes that exist.
        const u32 length = tuid.length <= ZEL_UTIL_TUID_SIZE ? tuid.length : ZEL_UTIL_TUID_SIZE;
        BlobData completed = {length, buffer};
        status = _zelUtilBlobReplace(&pSession->enrollTuid, &completed);
        // The session and the caller each get their own copy, because buffer is freed below;
        // pTuid's previous pData is overwritten without being freed.
        if (status == KRO_RESULT_OK && pTuid != nullptr) status = _zelUtilBlobDup(buffer, length, pTuid);
    }
    _zelUtilLedUnlock(pSession, taken);
    PAL_MEM_FREE(buffer);
    return status;
}

u32 zelUtilEnrollGetTemplate(ZelUtilSession* hZelSession, const BlobData* pUserId, const BlobData* pSubId,
                             BlobData* pTemplate) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    if (pTemplate == nullptr) {
        ZU_LOG_ERROR("Invalid object passed for template");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 status = KRO_RESULT_OK;
    // When _zelUtilHasData is false, the id left in the session by an earlier call is passed to
    // the engine.
    if (_zelUtilHasData(pUserId)) {
        status = _zelUtilBlobReplace(&pSession->enrollUserId, pUserId);
        if (status != KRO_RESULT_OK) return status;
    }
    if (_zelUtilHasData(pSubId)) {
        status = _zelUtilBlobReplace(&pSession->enrollSubId, pSubId);
        if (status != KRO_RESULT_OK) return status;
    }
    const ZelUtilEngineOps* eng = _zelEng();
    BlobData local = {0, nullptr};
    // The first call, made with an empty blob, asks for the size: BUFFER_TOO_SMALL with a nonzero
    // length leads to an allocation of that size and a second call. BUFFER_TOO_SMALL with length 0
    // falls through to the error path.
    status = eng->pfnGetTemplate(pSession->hDevice, &pSession->enrollSubId, &pSession->enrollUserId, &local);
    if (status == KRO_RESULT_GEN_BUFFER_TOO_SMALL && local.length != 0) {
        local.pData = static_cast<u8*>(PAL_MEM_ALLOC(local.length));
        if (local.pData == nullptr) {
            ZU_LOG_ERROR("Memory allocation failed.\n");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
        status = eng->pfnGetTemplate(pSession->hDevice, &pSession->enrollSubId, &pSession->enrollUserId, &local);
    }
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("zelGetTemplate failed with (%d)", (int)status);
        _zelUtilBlobFree(&local);
        return status;
    }
    if (local.length == 0) {
        // No template: the caller's blob reports an empty one.
        _zelUtilBlobFree(&local);
        pTemplate->length = 0;
        return KRO_RESULT_OK;
    }
    // With room 100 and a template of 120, the length becomes 120 and BUFFER_TOO_SMALL is
    // returned, so the caller can retry with 120 bytes.
    if (pTemplate->pData != nullptr) {
        // The caller's own buffer: filled when it is large enough, else the size query.
        const u32 room = pTemplate->length;
        pTemplate->length = local.length;
        if (room < local.length) {
            _zelUtilBlobFree(&local);
            return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
        }
        palMemCpy(pTemplate->pData, local.pData, local.length);
        _zelUtilBlobFree(&local);
        return KRO_RESULT_OK;
    }
    *pTemplate = local;
    return KRO_RESULT_OK;
}

u32 zelUtilEnrollUnprep(ZelUtilSession* hZelSession) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    resetCancel(pSession);
    // A failed finish is only logged; the session's enrollment blobs are freed anyway, and the
    // returned status comes from pfnAuthDataInvalidate.
    u32 status = _zelEng()->pfnEnrollFinish(pSession->hDevice);
    if (status != KRO_RESULT_OK) ZU_LOG_ERROR("zelEnrollFinish failed() (%d)", (int)status);
    _zelUtilBlobFree(&pSession->enrollUserId);
    _zelUtilBlobFree(&pSession->enrollSubId);
    _zelUtilBlobFree(&pSession->enrollTuid);
    pSession->bEnrolling = 0;
    return _zelEng()->pfnAuthDataInvalidate(pSession->hDevice);
}

u32 zelUtilAuthPrep(ZelUtilSession* hZelSession) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    resetCancel(hZelSession);
    return KRO_RESULT_OK;
}

u32 zelUtilAuthImageToTemplates(ZelUtilSession* hZelSession, u32 flags, u32 count, ZelEnrollment* pEnrollments,
                                const u32* pAlgId, ZelMatchResult* pResult) {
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
    const ZelUtilEngineOps* eng = _zelEng();
    // In quiet mode no LED is shown, no payment is requested, no session blobs or sizes are
    // changed, and post-processing always runs at the end.
    const bool quiet = (flags & ZEL_UTIL_AUTH_NO_SIDE_EFFECTS) != 0;
    ZelMatchResult local;
    palMemSet(&local, 0, sizeof(local));

    // nLargestTemplate becomes the size of the buffer zelUtilAuthGetUpdatedTemplate allocates. For
    // example, lists of 300 and then 512 bytes leave it at 512.
    if (!quiet && pEnrollments != nullptr) {
        for (u32 i = 0; i < count; ++i) {
            if (pEnrollments[i].packedData.length > pSession->nLargestTemplate)
                pSession->nLargestTemplate = pEnrollments[i].packedData.length;
        }
    }

    // The record is wrapped in a blob so that the matcher writes straight into local.
    BlobData out = {sizeof(local), reinterpret_cast<u8*>(&local)};
    u32 status = _zelUtilMatchImageToTemplates(pSession, count, pEnrollments, &out, pAlgId);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("_zelUtilMatchImageToTemplates failed with return value %d", (int)status);
    } else if (count == 0) {
        // With a list the engine has checked the names against it; without one they
        // are checked against storage before anything counts as identified.
        status = _zelUtilCheckMatchInStorage(pSession, &local);
    }
    if (status != KRO_RESULT_OK) {
        // On failure only matchExtra and matchTail reach the caller; the rest of *pResult is not
        // changed.
        palMemCpy(pResult->matchExtra, local.matchExtra, sizeof(local.matchExtra));
        palMemCpy(pResult->matchTail, local.matchTail, sizeof(local.matchTail));
        ZU_LOG_WARNING("COVERAGE and Quality are %d\t%d", (int)local.matchExtra[1], (int)local.matchExtra[0]);
        if (!quiet) {
            _zelUtilShowLedEvent(pSession, ZEL_UTIL_LED_EVENT_IDENTIFY_REJECT);
            if (status == KRO_RESULT_MATCHER_MATCH_FAILED) {
                // The payment request is made only for MATCH_FAILED, and its error replaces the
                // match status; other failures skip it.
                u32 payment = eng->pfnPaymentRequest(pSession->hDevice, 3, nullptr, nullptr);
                if (payment != KRO_RESULT_OK) status = payment;
            }
        }
        goto end;
    }
    if (!quiet) {
        _zelUtilShowLedEvent(pSession, ZEL_UTIL_LED_EVENT_IDENTIFY_ACCEPT);
        u32 payment = eng->pfnPaymentRequest(pSession->hDevice, 3, nullptr, nullptr);
        if (payment != KRO_RESULT_OK) {
            status = payment;
            goto end;
        }
        if (pAlgId != nullptr) {
            ZU_LOG_ERROR("zelUtilAuthImageToTemplates Unsupported AlgID(%d). (%d)", (int)*pAlgId, (int)status);
        }
        // The || stops at the first failed copy, so any copy made before it stays in the session.
        if (_zelUtilBlobReplace(&pSession->lastTuid, &local.tuid) != KRO_RESULT_OK ||
            _zelUtilBlobReplace(&pSession->lastSubId, &local.subId) != KRO_RESULT_OK ||
            _zelUtilBlobReplace(&pSession->lastUserId, &local.userId) != KRO_RESULT_OK) {
            setOutOfMemory(&status);
            goto end;
        }
        // The cached identity is rewritten only when it is empty or names a different TUID.
        if (!(_zelUtilHasData(&pSession->cachedTuid) && _zelUtilBlobEqual(&pSession->cachedTuid, &local.tuid))) {
            if (updateCachedIdentity(pSession, &local) != KRO_RESULT_OK) {
                setOutOfMemory(&status);
                goto end;
            }
        }
    }
    // The blobs pass to the caller with the record.
    *pResult = local;
    ZU_LOG_STATUS("Operation SucceededMatching score is %d", (int)local.matchScore);

end:
    // These are mapped after the payment step, so MATCH_FAILED turns into NO_MATCH only when no
    // payment error replaced it. NO_MORE_ENTRIES with no list (count 0) is returned as it is.
    if ((status == KRO_RESULT_GEN_NO_MORE_ENTRIES && count > 0) || status == KRO_RESULT_MATCHER_MATCH_FAILED) {
        status = KRO_RESULT_GEN_NO_MATCH;
    }
    // After a successful non-quiet match, post-processing is left to
    // zelUtilAuthGetUpdatedTemplate, which calls it with a buffer.
    if (status != KRO_RESULT_OK || quiet) eng->pfnMatchPostProcess(pSession->hDevice, nullptr);
    // On success the blobs stay allocated because the caller owns them through *pResult, while the
    // session holds separate copies.
    if (status != KRO_RESULT_OK) {
        _zelUtilBlobFree(&local.tuid);
        _zelUtilBlobFree(&local.userId);
        _zelUtilBlobFree(&local.subId);
    }
    return status;
}

u32 zelUtilAuthGetUpdatedTemplate(ZelUtilSession* hZelSession, BlobData* pTemplate) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pTemplate == nullptr) {
        ZU_LOG_ERROR("Invalid object passed for template");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    const u32 size = pSession->nLargestTemplate;
    BlobData local = {size, nullptr};
    // If no enrollment list was seen since the last unprep, size is 0 and the engine gets a blob
    // with no buffer.
    if (size != 0) {
        local.pData = static_cast<u8*>(PAL_MEM_ALLOC(size));
        if (local.pData == nullptr) {
            ZU_LOG_ERROR("Memory allocation failed.\n");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
        palMemSet(local.pData, 0, size);
    }
    u32 status = _zelEng()->pfnMatchPostProcess(pSession->hDevice, &local);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("zelMatchPostProcess() failed (%d)", (int)status);
    } else if (local.length != 0) {
        if (local.pData == nullptr || local.length > size) {
            // More than the buffer held: nothing trustworthy to hand out.
            ZU_LOG_ERROR("zelMatchPostProcess() failed (%d)", (int)KRO_RESULT_GEN_BUFFER_TOO_SMALL);
            status = KRO_RESULT_GEN_BUFFER_TOO_SMALL;
        } else {
            // pTemplate gets a fresh copy, and any pData it held before is overwritten without
            // being freed.
            status = _zelUtilBlobDup(local.pData, local.length, pTemplate);
        }
    }
    if (local.pData != nullptr) PAL_MEM_FREE(local.pData);
    return status;
}

u32 zelUtilAuthUnPrep(ZelUtilSession* hZelSession, u32 authStatus) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    // Clears the last identity and the template size that zelUtilAuthImageToTemplates recorded;
    // the returned status comes from pfnAuthDataInvalidate.
    resetCancel(pSession);
    _zelUtilBlobFree(&pSession->lastTuid);
    _zelUtilBlobFree(&pSession->lastSubId);
    _zelUtilBlobFree(&pSession->lastUserId);
    pSession->nLargestTemplate = 0;
    return _zelEng()->pfnAuthDataInvalidate(pSession->hDevice);
}

u32 zelUtilSetDbPath(ZelUtilSession* hZelSession, const BlobData* pDbPath) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Input param is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pDbPath == nullptr || pDbPath->pData == nullptr) {
        ZU_LOG_ERROR("Invalid pDbPath");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // Valid lengths run from 1 to ZEL_UTIL_DB_PATH_MAX, and the session keeps its own copy.
    if (pDbPath->length == 0 || pDbPath->length > ZEL_UTIL_DB_PATH_MAX) {
        ZU_LOG_ERROR("Invalid pDbPath length.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return _zelUtilBlobReplace(&hZelSession->dbPath, pDbPath);
}

u32 zelUtilGetDbPath(ZelUtilSession* hZelSession, BlobData* pDbPath) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Input param is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pDbPath == nullptr) {
        ZU_LOG_ERROR("Invalid pDbPath");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    const BlobData& stored = hZelSession->dbPath;
    if (stored.pData == nullptr) {
        ZU_LOG_ERROR("Context DbPath is NULL.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // For example, a caller length of 0 or one below the stored length gets the stored length back
    // with BUFFER_TOO_SMALL. On success pDbPath->length keeps the caller's capacity and is not set
    // to the stored length.
    if (pDbPath->length == 0 || pDbPath->length > ZEL_UTIL_DB_PATH_MAX || pDbPath->length < stored.length ||
        pDbPath->pData == nullptr) {
        ZU_LOG_ERROR("Invalid pDbPath length or buffer too small.");
        pDbPath->length = stored.length;
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    palMemCpy(pDbPath->pData, stored.pData, stored.length);
    return KRO_RESULT_OK;
}
