// Engine matching: compares the held image with a list of enrolments through the
// matcher, keeps the outcome in the device's authentication context, hands it out,
// and ends the match (authentication session released, an updated template packed).
#include "palCrypto.h"
#include "zelCorePriv.h"

namespace {

// The matcher definition that owns the device's authentication session.
const VumModuleDef* authMatcherDef(const ZelRemoteDevice* pRemote) {
    const ZelAuthSessionCtx* pAuth = pRemote->pAuthSessionCtx;
    if (pAuth != nullptr && pAuth->ownsModule && pAuth->pMatcherDef != nullptr) return pAuth->pMatcherDef;
    if (pRemote->pEnrollCtx != nullptr && pRemote->pEnrollCtx->pMatcherDef != nullptr)
        return pRemote->pEnrollCtx->pMatcherDef;
    if (pAuth != nullptr && pAuth->pMatcherDef != nullptr) return pAuth->pMatcherDef;
    return _zelVumGetModuleDef(ZEL_MODULE_SELECTOR);
}

// Frees the three name blobs, wiped by _zelBlobFree, before zeroing the whole result. The score,
// index, update flag and extras from an earlier match go with them. Zeroing first would lose the
// pointers and leak the blobs.
void clearResult(ZelAuthSessionCtx* pAuth) {
    _zelBlobFree(&pAuth->result.userId);
    _zelBlobFree(&pAuth->result.tuid);
    _zelBlobFree(&pAuth->result.subId);
    palMemSet(&pAuth->result, 0, sizeof(pAuth->result));
}

// One match result into an engine blob, asking again at the size the matcher reports.
// firstCallDecides: a first answer other than 116 is the result (else it is not used).
u32 getResult(const VumModuleInterface* pIface, MisAuthSession* hSession, u32 resultId, BlobData* pBlob,
              bool firstCallDecides) {
    // The blob is passed as it stands: with pData null this is a size query, and a too-small
    // answer leaves the needed length in pBlob->length.
    u32 status = pIface->pfnAuthGetResult(hSession, resultId, nullptr, pBlob);
    if (pBlob->pData == nullptr && status != KRO_RESULT_GEN_BUFFER_TOO_SMALL) pBlob->length = 0;
    if (status != KRO_RESULT_GEN_BUFFER_TOO_SMALL) return firstCallDecides ? status : KRO_RESULT_OK;
    // Second round: a zeroed buffer of exactly the reported length, then the same request again.
    // If the allocation fails, the too-small status is returned with the length cleared.
    u8* buffer = static_cast<u8*>(PAL_MEM_ALLOC(pBlob->length));
    if (buffer == nullptr) {
        ZEL_LOG_ERROR("Memory allocation failed.\n");
        pBlob->length = 0;
        return status;
    }
    palMemSet(buffer, 0, pBlob->length);
    pBlob->pData = buffer;
    status = pIface->pfnAuthGetResult(hSession, resultId, nullptr, pBlob);
    // A failed second call wipes and frees the buffer, so the result never holds a half-filled
    // name.
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("authGetResult failed (%d)", (int)status);
        _zelBlobFree(pBlob);
    }
    return status;
}

// Fills the three name blobs of pResult from the open auth session in the order TUID, user id,
// sub-id, and stops at the first failure. A failing first answer for the TUID or user id counts as
// OK with an empty blob, while a failing first sub-id answer is returned. A failed sized retry
// stops the chain for any of them. This needs hAuthSession, which both _zelMatchPostProcess and
// _zelAuthSessionFinish set to null.
u32 _zelAuthGetResults(ZelAuthSessionCtx* pAuth, ZelMatchResult* pResult) {
    ZEL_TRACE();
    if (pAuth == nullptr) {
        ZEL_LOG_ERROR("pAuthSessionCtx is null.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pAuth->pMatcherDef == nullptr) {
        ZEL_LOG_ERROR("pMatcherModule is null.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pAuth->hAuthSession == nullptr) {
        ZEL_LOG_ERROR("pAuthSessionCtx->hAuthSession is null.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pResult == nullptr) {
        ZEL_LOG_ERROR("pMatchRes is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const VumModuleInterface* pIface = &pAuth->pMatcherDef->iface;
    u32 status = getResult(pIface, pAuth->hAuthSession, VUM_RESULT_TUID, &pResult->tuid, false);
    if (status == KRO_RESULT_OK)
        status = getResult(pIface, pAuth->hAuthSession, VUM_RESULT_USER_ID, &pResult->userId, false);
    if (status == KRO_RESULT_OK)
        status = getResult(pIface, pAuth->hAuthSession, VUM_RESULT_SUB_ID, &pResult->subId, true);
    return status;
}

// The matcher takes the matched enrolment's user id and sub-id from the sensor's reply,
// which may arrive damaged into another readable name or finger. A match counts only
// for an enrolment of the list given, under the user id and sub-id the list holds for
// its TUID; anything else is a sensor fault (202), logged without the names.
u32 checkMatchedEnrollment(const ZelMatchResult* pResult, u32 count, const ZelEnrollment* pEnrollments) {
    // Takes the first enrolment whose TUID equals the reported one, so with duplicate TUIDs in the
    // list the earliest wins. An empty reported TUID never matches and goes to the fault return.
    const ZelEnrollment* pHeld = nullptr;
    for (u32 i = 0; i < count && pHeld == nullptr; ++i) {
        if (pResult->tuid.length != 0 && _zelBlobEqual(&pEnrollments[i].tuid, &pResult->tuid)) pHeld = &pEnrollments[i];
    }
    if (pHeld == nullptr) {
        ZEL_LOG_WARNING("Matched Tuid is not one of the enrollments matched against.");
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    // Both name checks run even after a first mismatch, so each differing field gets its own
    // warning before the single fault status.
    u32 status = KRO_RESULT_OK;
    if (!_zelBlobEqual(&pHeld->userId, &pResult->userId)) {
        ZEL_LOG_WARNING("Matched user id differs from the one enrolled under its Tuid.");
        status = KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    if (!_zelBlobEqual(&pHeld->subId, &pResult->subId)) {
        ZEL_LOG_WARNING("Matched sub id differs from the one enrolled under its Tuid.");
        status = KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    return status;
}

// Fills ppTemplates[0..count) and reports in *pNumber how many slots were produced. With a
// template cache, every TUID must be found there and the cached handles are lent, not made.
// Otherwise each enrolment is unpacked and deserialised through the enrolment's matcher, or
// through the auth context's when no enrolment runs. With count 0 it returns OK and leaves
// *pNumber untouched.
u32 _zelGetEnrollments(ZelDevice* hDevice, u32 count, ZelEnrollment* pEnrollments, MisTemplate** ppTemplates,
                       u32* pNumber) {
    ZEL_TRACE();
    if (count == 0) return KRO_RESULT_OK;
    ZelRemoteDevice* pRemote = hDevice->pRemoteDevice;
    // A single cache miss fails the whole list with a generic error; slots already filled stay in
    // ppTemplates.
    if (pRemote->cacheCount != 0) {
        for (u32 i = 0; i < count; ++i) {
            if (!_zelTemplateCacheFind(pRemote, &pEnrollments[i].tuid, &ppTemplates[i])) {
                ZEL_LOG_ERROR("Invalid cached templates");
                return KRO_RESULT_GEN_ERROR;
            }
        }
        *pNumber = count;
        return KRO_RESULT_OK;
    }

    MisModuleContext* hMatcher = nullptr;
    const VumModuleDef* pDef = nullptr;
    if (pRemote->pEnrollCtx != nullptr && pRemote->pEnrollCtx->hModule != nullptr &&
        pRemote->pEnrollCtx->pMatcherDef != nullptr) {
        hMatcher = pRemote->pEnrollCtx->hModule;
        pDef = pRemote->pEnrollCtx->pMatcherDef;
    } else if (pRemote->pAuthSessionCtx != nullptr && pRemote->pAuthSessionCtx->hModule != nullptr &&
               pRemote->pAuthSessionCtx->pMatcherDef != nullptr) {
        hMatcher = pRemote->pAuthSessionCtx->hModule;
        pDef = pRemote->pAuthSessionCtx->pMatcherDef;
    } else {
        ZEL_LOG_ERROR("Invalid matcher handle");
        return KRO_RESULT_GEN_NULL_POINTER;
    }

    u32 number = 0;
    u32 status = KRO_RESULT_OK;
    // The loop stops at the first failure. number is counted before the status is checked, so a
    // failed deserialisation still counts its slot: failing at i = 2 gives *pNumber = 3.
    for (u32 i = 0; i < count && status == KRO_RESULT_OK; ++i) {
        const ZelEnrollment* pEnrollment = &pEnrollments[i];
        BlobData templateData = {0, nullptr};
        ZEL_LOG_ERROR("_zelEnrollmentDataUnPack (%d)", (int)i);
        status = _zelEnrollmentDataUnPack(&pEnrollment->packedData, &pEnrollment->subId, &pEnrollment->userId,
                                          &pEnrollment->tuid, nullptr, &templateData);
        ZEL_LOG_ERROR("_zelEnrollmentDataUnPack validate (%d)", (int)i);
        if (status != KRO_RESULT_OK) {
            ZEL_LOG_ERROR("_zelEnrollmentDataUnPack failed (%d)", (int)status);
            break;
        }
        status = pDef->iface.pfnDeserializeTemplate(hMatcher, templateData.pData, templateData.length,
                                                    &ppTemplates[i]);
        ++number;
        // The unpacked template is a temporary copy, wiped and freed whether or not
        // deserialisation succeeded.
        _zelBlobFree(&templateData);
        if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("Template deserialize failed (%d)", (int)status);
    }
    *pNumber = number;
    return status;
}

// Runs one match of the held image against count enrolments. It validates, makes or reuses the
// device's auth context and empties its result, then picks and prepares a matcher. It may start a
// fresh auth session, builds the template list, runs one or two match passes, then reads and
// checks the matched names. The outcome stays in the context for zelGetMatchResults and
// _zelMatchPostProcess.
u32 _zelMatchImageToTemplates(ZelDevice* hDevice, const ZelMatchParam* pParam, u32 count,
                              ZelEnrollment* pEnrollments) {
    ZEL_TRACE();
    u32 status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pParam == nullptr) {
        ZEL_LOG_ERROR("pMatchParam param is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (count != 0 && pEnrollments == nullptr) {
        ZEL_LOG_WARNING("Invalid enrollments pointer!\n");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelRemoteDevice* pRemote = hDevice->pRemoteDevice;
    // The auth context is created on first use and outlives this call; only _zelAuthDataClear
    // frees it.
    if (pRemote->pAuthSessionCtx == nullptr) {
        ZelAuthSessionCtx* pNew = static_cast<ZelAuthSessionCtx*>(PAL_MEM_ALLOC(sizeof(ZelAuthSessionCtx)));
        if (pNew == nullptr) {
            ZEL_LOG_ERROR("Memory allocation failed.\n");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
        palMemSet(pNew, 0, sizeof(*pNew));
        pRemote->pAuthSessionCtx = pNew;
    }
    ZelAuthSessionCtx* pAuth = pRemote->pAuthSessionCtx;
    // The previous outcome is emptied first, so a failed match never leaves an older user's names
    // readable.
    clearResult(pAuth);

    // The matcher: the running enrolment's, else the context's own.
    MisModuleContext* hMatcher = nullptr;
    const VumModuleDef* pDef = nullptr;
    ZelEnrollContext* pEnroll = pRemote->pEnrollCtx;
    if (pEnroll != nullptr && pEnroll->hModule != nullptr && pEnroll->pMatcherDef != nullptr) {
        hMatcher = pEnroll->hModule;
        pDef = pEnroll->pMatcherDef;
        // The results are read through the context's definition.
        if (pAuth->pMatcherDef == nullptr) pAuth->pMatcherDef = pDef;
    } else {
        // With no enrolment matcher, the context's definition is looked up once and kept. A module
        // made here is owned by the context (ownsModule), and the post-process or
        // _zelAuthDataClear uninitialises it.
        if (pAuth->pMatcherDef == nullptr) pAuth->pMatcherDef = _zelVumGetModuleDef(ZEL_MODULE_SELECTOR);
        pDef = pAuth->pMatcherDef;
        if (pDef == nullptr) {
            ZEL_LOG_ERROR("vumGetModuleDef failed");
            return KRO_RESULT_GEN_NULL_POINTER;
        }
        hMatcher = pAuth->hModule;
        if (hMatcher == nullptr) {
            status = pDef->iface.pfnInitModule(&hMatcher);
            if (status != KRO_RESULT_OK) {
                ZEL_LOG_ERROR("Matcher initModule failed (%d)", (int)status);
                return status;
            }
            status = _zelMatcherVumInit(pRemote, hMatcher, pDef, nullptr);
            if (status != KRO_RESULT_OK) {
                ZEL_LOG_ERROR("Failed to init Mis vum (%d)", (int)status);
                // The new module is not yet stored in the context, so it must be uninitialised
                // here or it would be lost.
                pDef->iface.pfnUninitModule(hMatcher);
                return status;
            }
            pAuth->hModule = hMatcher;
            pAuth->ownsModule = 1;
        }
    }
    const VumModuleInterface* pIface = &pDef->iface;
    pIface->pfnSetParameter(hMatcher, ZEL_MATCHER_PARAM_MODE, ZEL_MATCHER_MODE_VALUE);

    if (pParam->newAuthSession != 0) {
        // A session left by an earlier match ends before the new one starts.
        if (pAuth->hAuthSession != nullptr) _zelAuthSessionFinish(pRemote);
        // On failure the handle is cleared, so no later finish is attempted on a session that
        // never started.
        status = pIface->pfnAuthStart(hMatcher, &pAuth->hAuthSession);
        if (status != KRO_RESULT_OK) {
            ZEL_LOG_ERROR("authStart failed (%d)", (int)status);
            pAuth->hAuthSession = nullptr;
            return status;
        }
        // The secure context cache is taken only when templates are not cached, and a failure is
        // only a warning. The post-process releases it with palSecureCtxRelease.
        if (pRemote->cacheCount == 0) {
            u32 cacheStatus = palSecureCtxCache();
            if (cacheStatus != KRO_RESULT_OK) ZEL_LOG_WARNING("palSecureCtxCache failed (%d)", (int)cacheStatus);
        }
    }

    ZEL_LOG_STATUS("Number of templates = %d", (int)count);
    MisTemplate** ppTemplates = nullptr;
    u32 number = 0;
    u32 tick = 0;
    u32 matchExtra[2] = {0, 0};
    MatcherAuthResult authResult;
    palMemSet(&authResult, 0, sizeof(authResult));
    if (count != 0) {
        // The array is zeroed so that slots never filled are null when the release loop at the end
        // walks all count entries.
        ppTemplates = static_cast<MisTemplate**>(PAL_MEM_ALLOC(count * sizeof(MisTemplate*)));
        if (ppTemplates == nullptr) {
            ZEL_LOG_ERROR("Memory allocation failed.\n");
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
            goto out;
        }
        palMemSet(ppTemplates, 0, count * sizeof(MisTemplate*));
    }
    // The timers add up over every match since the last post-process. Two matches of 30 and 40 ms
    // leave matchMs at 70, and the first match after a post-process starts again from 0.
    if (pRemote->postProcessDone == 1) {
        pRemote->templateFetchMs = 0;
        pRemote->matchMs = 0;
        pRemote->postProcessDone = 0;
    }

    tick = palGetTickCount();
    status = _zelGetEnrollments(hDevice, count, pEnrollments, ppTemplates, &number);
    // tick is taken again right after, so matchMs excludes the template fetch.
    pRemote->templateFetchMs += palGetTickCount() - tick;
    tick = palGetTickCount();
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("_zelGetEnrollments failed (%d)", (int)status);
        goto out;
    }

    {
        // A second pass runs only with a template cache and both low matchMethods bits set.
        // matchMethods 3 or 7 give two passes; 1, 2 or 6 give one.
        u32 passes = 1;
        if (pRemote->cacheCount != 0 && (pParam->matchMethods & 3u) == 3u) {
            ZEL_LOG_STATUS("matchMethods aux match");
            passes = 2;
        }
        // flag is zeroed only before the first pass; the second pass hands the matcher the same
        // byte without this code touching it.
        u8 flag = 0;
        for (u32 pass = 0; pass < passes; ++pass) {
            if (pass == 0) {
                ZEL_LOG_STATUS("Try Main match");
                flag = 0;
            }
            BlobData image = {0, nullptr};
            BlobData flagBlob = {1, &flag};
            status = pIface->pfnAuthImageToTemplates(pAuth->hAuthSession, nullptr, &image, &flagBlob, number,
                                                     ppTemplates, matchExtra, &authResult);
            const u32 now = palGetTickCount();
            pRemote->matchMs += now - tick;
            tick = now;
            if (status != KRO_RESULT_OK) {
                ZEL_LOG_ERROR("authImageToTemplates failed (%d)", (int)status);
                goto out;
            }
            // A match ends the passes with status OK. A no-match sets the match-failed status,
            // which the next pass's call overwrites and which is returned when no pass matched.
            if (authResult.matched == 1) break;
            status = KRO_RESULT_MATCHER_MATCH_FAILED;
        }
    }

    if (status == KRO_RESULT_OK) {
        ZEL_LOG_STATUS("matchScore = %d, matchIndex = %d, matchStrength = %d, templateUpdate = %d",
                       (int)authResult.matchScore, (int)authResult.matchIndex, (int)authResult.matchStrength,
                       (int)authResult.templateUpdate);
        pAuth->result.matchScore = authResult.matchScore;
        pAuth->result.matchIndex = authResult.matchIndex;
        // Names are read only for a successful match, while the session is still open.
        status = _zelAuthGetResults(pAuth, &pAuth->result);
        if (status != KRO_RESULT_OK) {
            ZEL_LOG_ERROR("Failed to get match results (%d)", (int)status);
            goto out;
        }
        // Without a list the caller holds the enrolments itself (in its storage) and
        // checks the names against them.
        if (count != 0) {
            status = checkMatchedEnrollment(&pAuth->result, count, pEnrollments);
            if (status != KRO_RESULT_OK) {
                // Nothing is held that a caller could take for the identified user.
                clearResult(pAuth);
                goto out;
            }
        }
        // templateUpdate is kept only after the names pass the check, so the post-process never
        // packs an update for a rejected match.
        pAuth->result.templateUpdate = authResult.templateUpdate;
    }
    // These run for a plain no-match as well, since that status falls through instead of jumping.
    // The score, extras and tail of a failed attempt therefore stay readable through
    // zelGetMatchResults.
    pAuth->result.matchExtra[0] = matchExtra[0];
    pAuth->result.matchExtra[1] = matchExtra[1];
    pAuth->result.matchScore = authResult.matchScore;
    pAuth->result.matchTail[0] = authResult.tail;

out:
    // Reached on success and on every failure after the session setup.
    pRemote->matchEndTick = palGetTickCount();
    if (ppTemplates != nullptr) {
        // Cached templates belong to the cache and are left alone; only templates deserialised
        // here are released.
        if (pRemote->cacheCount == 0) {
            // Newest first: the memory tracker finds a block from its newest end, so
            // handing the templates back in the order they were made would cost a
            // walk past every later one each time.
            for (u32 i = count; i-- > 0;) pIface->pfnReleaseTemplate(hMatcher, ppTemplates[i]);
        }
        PAL_MEM_FREE(ppTemplates);
    }
    return status;
}

// Finishes a match. It saves the matcher's status record into the auth context and may turn a
// matcher-updated template into packed enrolment data in the caller's buffer. It then releases the
// secure context, ends the auth session and uninitialises a module the context owns. pTemplate is
// in-out: its length is the room on entry, the packed size on success, and 0 when there is no
// update.
u32 _zelMatchPostProcess(ZelDevice* hDevice, BlobData* pTemplate) {
    ZEL_TRACE();
    if (hDevice == nullptr || hDevice->pRemoteDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelRemoteDevice* pRemote = hDevice->pRemoteDevice;
    ZelAuthSessionCtx* pAuth = pRemote->pAuthSessionCtx;
    const VumModuleDef* pDef = nullptr;
    MisModuleContext* hMatcher = nullptr;
    if (pAuth != nullptr && pAuth->ownsModule == 1) {
        pDef = pAuth->pMatcherDef;
        hMatcher = pAuth->hModule;
    } else if (pRemote->pEnrollCtx != nullptr) {
        pDef = pRemote->pEnrollCtx->pMatcherDef;
        hMatcher = pRemote->pEnrollCtx->hModule;
    }
    MisTemplate* hUpdated = nullptr;
    u8* serialised = nullptr;
    u32 serialisedSize = 0;
    u32 status = KRO_RESULT_GEN_INVALID;

    // If the status record can't be read, the update is skipped and KRO_RESULT_GEN_INVALID is
    // returned, but cleanup still runs. With no auth context or no matcher definition the record
    // is skipped and status becomes OK.
    if (pAuth != nullptr && pDef != nullptr) {
        u8 record[sizeof(MisStatusRecord)];
        palMemSet(record, 0, sizeof(record));
        BlobData statusBlob = {sizeof(record), record};
        u32 recordStatus = pDef->iface.pfnGetParameterBlob(hMatcher, VUM_PARAM_BLOB_STATUS_RECORD, &statusBlob);
        if (recordStatus != KRO_RESULT_OK) {
            ZEL_LOG_WARNING("getParameterBlob failed with %d.", (int)recordStatus);
            goto end;
        }
        palMemCpy(pAuth->statusRecord, record, sizeof(record));
    }
    status = KRO_RESULT_OK;
    // A null or empty pTemplate skips the update, and the call returns OK after cleanup.
    if (pTemplate != nullptr && pTemplate->length != 0 && pTemplate->pData != nullptr) {
        if (pDef == nullptr || hMatcher == nullptr || pAuth == nullptr || pAuth->hAuthSession == nullptr) {
            ZEL_LOG_ERROR("hMatcher or Matcher Result params are NULL");
            status = KRO_RESULT_GEN_NULL_POINTER;
            goto end;
        }
        // When the match flagged no update, length 0 is reported with status OK. This includes
        // failed or rejected matches, whose flag is 0.
        if (pAuth->result.templateUpdate == 0) {
            ZEL_LOG_WARNING("authUpdateTemplate no updated template");
            pTemplate->length = 0;
            goto end;
        }
        status = pDef->iface.pfnAuthUpdateTemplate(pAuth->hAuthSession, &hUpdated);
        if (status != KRO_RESULT_OK) {
            ZEL_LOG_ERROR("authUpdateTemplate failed (%d)", (int)status);
            goto end;
        }
        u32 size = 0;
        // Size query first; a matcher that answers OK with no buffer falls through to the
        // no-template case below.
        status = pDef->iface.pfnSerializeTemplate(hMatcher, hUpdated, nullptr, &size);
        if (status == KRO_RESULT_GEN_BUFFER_TOO_SMALL && size != 0) {
            serialised = static_cast<u8*>(PAL_MEM_ALLOC(size));
            serialisedSize = size;
            if (serialised == nullptr) {
                ZEL_LOG_ERROR("Memory allocation failed.\n");
                status = KRO_RESULT_SYS_OUT_OF_MEMORY;
                goto end;
            }
            status = pDef->iface.pfnSerializeTemplate(hMatcher, hUpdated, serialised, &size);
            // A second answer larger than the allocation is treated as too small rather than used.
            if (status == KRO_RESULT_OK && size > serialisedSize) status = KRO_RESULT_GEN_BUFFER_TOO_SMALL;
            if (status != KRO_RESULT_OK) {
                ZEL_LOG_ERROR("Template serialize 2nd call failed (%d)", (int)status);
                goto end;
            }
        } else if (status != KRO_RESULT_OK) {
            ZEL_LOG_ERROR("Template serialize failed (%d)", (int)status);
            goto end;
        }
        // A matcher that writes no template has no update to store.
        if (serialised == nullptr || size == 0) {
            ZEL_LOG_WARNING("authUpdateTemplate no updated template");
            pTemplate->length = 0;
            goto end;
        }
        // The update is packed under the names read from the match, binding it to the same sub-id,
        // user id and TUID as the stored enrolment.
        BlobData templateBlob = {size, serialised};
        BlobData packed = {0, nullptr};
        status = _zelEnrollmentDataPack(&pAuth->result.subId, &pAuth->result.userId, &pAuth->result.tuid,
                                        &templateBlob, nullptr, 0, &packed);
        if (status != KRO_RESULT_OK) {
            ZEL_LOG_ERROR("_zelEnrollmentDataPack failed (%d)", (int)status);
            goto end;
        }
        // When the caller's room is too small, pTemplate keeps its length and contents and status
        // stays OK; the packed copy is freed either way.
        if (pTemplate->length >= packed.length) {
            palMemCpy(pTemplate->pData, packed.pData, packed.length);
            pTemplate->length = packed.length;
            ZEL_LOG_STATUS("Template updated!");
        } else {
            ZEL_LOG_STATUS("Template updated by matcher but no room to save!");
        }
        _zelBlobFree(&packed);
    }

end:
    if (serialised != nullptr) {
        palMemWipe(serialised, serialisedSize);
        PAL_MEM_FREE(serialised);
    }
    // postProcessDone makes the next match reset templateFetchMs and matchMs.
    pRemote->postProcessDone = 1;
    palSecureCtxRelease();
    // The session and any owned module are released whether or not the update succeeded, so the
    // next match finds no session unless it asks for a new one.
    if (pDef != nullptr && hMatcher != nullptr) {
        pDef->iface.pfnReleaseTemplate(hMatcher, hUpdated);
        if (pAuth != nullptr && pAuth->hAuthSession != nullptr) {
            pDef->iface.pfnAuthFinish(pAuth->hAuthSession);
            pAuth->hAuthSession = nullptr;
        }
        if (pAuth != nullptr && pAuth->ownsModule == 1) {
            pDef->iface.pfnUninitModule(hMatcher);
            pAuth->hModule = nullptr;
            pAuth->ownsModule = 0;
        }
    }
    return status;
}

}  // namespace

// Ends the current auth session, if any, through the definition chosen by authMatcherDef. The
// handle is cleared even when finishing fails or no definition is found, so it is never finished
// twice. The failure status is still returned.
u32 _zelAuthSessionFinish(ZelRemoteDevice* pRemote) {
    ZelAuthSessionCtx* pAuth = pRemote->pAuthSessionCtx;
    if (pAuth == nullptr || pAuth->hAuthSession == nullptr) return KRO_RESULT_OK;
    const VumModuleDef* pDef = authMatcherDef(pRemote);
    u32 status = pDef != nullptr ? pDef->iface.pfnAuthFinish(pAuth->hAuthSession) : KRO_RESULT_GEN_NULL_POINTER;
    if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("authFinish failed (%d)", (int)status);
    pAuth->hAuthSession = nullptr;
    return status;
}

// Tears down the whole auth context: the session, an owned module, the result names, then the
// context itself, wiped. Returns the session-finish status; a failed uninit is only logged. A
// later match creates a new context.
u32 _zelAuthDataClear(ZelRemoteDevice* pRemote) {
    if (pRemote == nullptr) {
        ZEL_LOG_ERROR("Remote device pointer is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    ZelAuthSessionCtx* pAuth = pRemote->pAuthSessionCtx;
    if (pAuth == nullptr) return KRO_RESULT_OK;
    // A session or matcher module still held by the context is released with it.
    u32 status = _zelAuthSessionFinish(pRemote);
    if (pAuth->ownsModule == 1 && pAuth->hModule != nullptr && pAuth->pMatcherDef != nullptr) {
        u32 uninit = pAuth->pMatcherDef->iface.pfnUninitModule(pAuth->hModule);
        if (uninit != KRO_RESULT_OK) ZEL_LOG_WARNING("pMatcherIface->uninitModule() failed (%d)", (int)uninit);
    }
    clearResult(pAuth);
    palMemWipe(pAuth, sizeof(*pAuth));
    PAL_MEM_FREE(pAuth);
    pRemote->pAuthSessionCtx = nullptr;
    return status;
}

u32 zelMatchImageToTemplates(ZelDevice* hDevice, const ZelMatchParam* pParam, u32 count,
                             ZelEnrollment* pEnrollments) {
    return _zelMatchImageToTemplates(hDevice, pParam, count, pEnrollments);
}

// Copies the stored outcome out with a two-step size protocol. If any name buffer is shorter than
// the held name, every short length is raised to the needed size and BUFFER_TOO_SMALL is returned
// with nothing copied. A 4-byte userId buffer for a held 8-byte id comes back with length 8.
u32 zelGetMatchResults(ZelDevice* hDevice, void* pReserved, ZelMatchResult* pResult) {
    ZEL_TRACE();
    if (hDevice == nullptr || hDevice->pRemoteDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pResult == nullptr) {
        ZEL_LOG_ERROR("pMatchResult is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const ZelAuthSessionCtx* pAuth = hDevice->pRemoteDevice->pAuthSessionCtx;
    if (pAuth == nullptr) {
        ZEL_LOG_ERROR("Invalid auth session context");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    const BlobData* held[3] = {&pAuth->result.subId, &pAuth->result.userId, &pAuth->result.tuid};
    BlobData* out[3] = {&pResult->subId, &pResult->userId, &pResult->tuid};
    bool shortBuffer = false;
    for (int i = 0; i < 3; ++i) {
        if (out[i]->length < held[i]->length) {
            out[i]->length = held[i]->length;
            shortBuffer = true;
        }
    }
    if (shortBuffer) return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    // An empty held name reports length 0. A non-empty one with a null destination is skipped, and
    // that length stays as given.
    for (int i = 0; i < 3; ++i) {
        if (held[i]->length == 0) {
            out[i]->length = 0;
        } else if (out[i]->pData != nullptr) {
            palMemCpy(out[i]->pData, held[i]->pData, held[i]->length);
            out[i]->length = held[i]->length;
        }
    }
    // The scalar fields are copied only once all three names fitted.
    pResult->matchScore = pAuth->result.matchScore;
    pResult->templateUpdate = pAuth->result.templateUpdate;
    pResult->matchExtra[0] = pAuth->result.matchExtra[0];
    pResult->matchExtra[1] = pAuth->result.matchExtra[1];
    pResult->matchIndex = pAuth->result.matchIndex;
    palMemCpy(pResult->matchTail, pAuth->result.matchTail, sizeof(pResult->matchTail));
    return KRO_RESULT_OK;
}

u32 zelMatchPostProcess(ZelDevice* hDevice, BlobData* pTemplate) { return _zelMatchPostProcess(hDevice, pTemplate); }

u32 zelAuthDataInvalidate(ZelDevice* hDevice) {
    ZEL_TRACE();
    if (hDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return _zelAuthDataClear(hDevice->pRemoteDevice);
}

u32 zelPaymentRequest(ZelDevice* hDevice, u32 request, void* pIn, void* pOut) {
    ZEL_TRACE();
    return KRO_RESULT_OK;
}
