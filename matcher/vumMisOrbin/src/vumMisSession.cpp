// Enrolment and authentication sessions: the sensor enrols and identifies, the
// session interprets its statistics for the engine and serves the matched
// enrolment's values.
#include <cstring>

#include "kroBytes.h"
#include "palRuntime.h"
#include "palTagVal.h"
#include "vumMisPriv.h"

namespace {

// Tags of the enrolment payload's tag-value items. The payload names its own TUID alongside the
// user id, the sub id and the additional template data.
enum : u16 {
    TAG_TUID = 0,
    TAG_EID = 1,
    TAG_SUB_ID = 2,
    TAG_ADDITIONAL_TEMPLATE_DATA = 3,
};

// Largest TUID list one identification offers.
#define MIS_MAX_TEMPLATES 4096u
// Fixed-pattern rejections allowed per enrolment: the fourth one aborts the enrolment.
#define MIS_FIXED_PATTERN_LIMIT 4u

// Reads a little-endian 32-bit field at a byte offset in a statistics record.
u32 _le32(const u8* pRecord, u32 offset) { return kro::loadLe32(pRecord + offset); }

// Drops everything of the last match: the owned buffers and the references into the
// payload, which must not outlive it.
void _releaseMatch(MisAuthSession* pSession) {
    // The references are cleared before the payload is freed, so none is left pointing into freed
    // memory.
    pSession->eid = {0, nullptr};
    pSession->subId = {0, nullptr};
    pSession->additionalTemplateData = {0, nullptr};
    // This runs before and after each identification and at finish, so it also runs on sessions
    // whose match was already released.
    vum::blobFree(&pSession->tuid);
    vum::blobFree(&pSession->payload);
    vum::blobFree(&pSession->extra);
}

// Guards against underflow: an extra finish logs a warning and leaves refCount at 0 instead of
// wrapping around.
void _moduleSessionEnded(MisModuleContext* pModule) {
    if (pModule->refCount > 0) {
        pModule->refCount--;
    } else {
        VUM_LOG_WARNING("MIS invalid module refCount");
    }
}

// Unpacks the matched payload into the three references (items point into the
// payload). The payload must name the matched TUID, and a user id must be a
// zero-terminated text of bounded length, since it is printed.
u32 _misDeserializeMatchPayload(MisAuthSession* pSession) {
    // A payload of nonzero length with no data is rejected; an empty payload goes on to the
    // container.
    if (pSession->payload.pData == nullptr && pSession->payload.length != 0) return KRO_RESULT_GEN_NULL_POINTER;
    PalTagValContainer* pContainer = nullptr;
    u32 result = palTagValContainerInit(&pContainer);
    if (result != KRO_RESULT_OK) {
        VUM_LOG_WARNING("palTagValContainerInit is failed with: %d", static_cast<int>(result));
        return result;
    }
    // The container reads the payload in place, by reference. Every reference taken below points
    // into payload and stays valid only until _releaseMatch frees it.
    result = palTagValSetBlobAsContainerDataByRef(pContainer, pSession->payload.length, pSession->payload.pData);
    if (result != KRO_RESULT_OK) {
        VUM_LOG_WARNING("palTagValSetBlobAsContainerDataByRef is failed with: %d", static_cast<int>(result));
        palTagValContainerUninit(pContainer);
        return result;
    }
    BlobData* outputs[] = {&pSession->eid, &pSession->subId, &pSession->additionalTemplateData};
    const u16 tags[] = {TAG_EID, TAG_SUB_ID, TAG_ADDITIONAL_TEMPLATE_DATA};
    // A missing tag leaves its reference empty. Any other lookup error stops the loop and fails
    // the whole unpack.
    for (u32 i = 0; i < 3 && result == KRO_RESULT_OK; ++i) {
        u32 length = 0;
        u8* pValue = nullptr;
        u32 lookup = palTagValGetByteDataPropertyByRef(pContainer, tags[i], &length, &pValue);
        if (lookup == KRO_RESULT_OK) {
            outputs[i]->length = length;
            outputs[i]->pData = pValue;
        } else if (lookup != KRO_RESULT_GEN_OBJECT_DOESNT_EXIST) {
            VUM_LOG_WARNING("palTagValGetByteDataPropertyByRef is failed with: %d", static_cast<int>(lookup));
            result = lookup;
        }
    }
    // The payload must name the matched TUID. Its TUID item has to be 16 bytes and equal the
    // session's 16-byte matched TUID; otherwise the sensor is treated as malfunctioning.
    if (result == KRO_RESULT_OK) {
        u32 length = 0;
        u8* pTuid = nullptr;
        u32 lookup = palTagValGetByteDataPropertyByRef(pContainer, TAG_TUID, &length, &pTuid);
        if (lookup != KRO_RESULT_OK || length != VUM_TUID_SIZE || pSession->tuid.length != VUM_TUID_SIZE ||
            memcmp(pTuid, pSession->tuid.pData, VUM_TUID_SIZE) != 0) {
            VUM_LOG_WARNING("Matched Tuid differs from the Tuid of its payload.");
            result = KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
    }
    // An absent EID is allowed. A present one must end in its zero within 256 bytes: "bob" stored
    // as 4 bytes with the zero passes, and 257 bytes fail.
    if (result == KRO_RESULT_OK && pSession->eid.length != 0) {
        const BlobData& eid = pSession->eid;
        if (eid.length > VUM_MAX_EID_LENGTH || eid.pData[eid.length - 1] != 0) {
            VUM_LOG_WARNING("Invalid EID in the matched payload (%u bytes).", eid.length);
            result = KRO_RESULT_SENSOR_DATA_CORRUPTED;
        }
    }
    // The container is released on every path after its init succeeded. The references taken above
    // point into payload, which the session keeps.
    palTagValContainerUninit(pContainer);
    return result;
}

// Searches the packed 16-byte list one entry at a time. A matched TUID of any other length, or
// without data, is never counted as offered.
bool _tuidOffered(const u8* pList, u32 count, const BlobData& tuid) {
    if (tuid.length != VUM_TUID_SIZE || tuid.pData == nullptr) return false;
    for (u32 i = 0; i < count; ++i) {
        if (memcmp(pList + VUM_TUID_SIZE * i, tuid.pData, VUM_TUID_SIZE) == 0) return true;
    }
    return false;
}

}  // namespace

// ---- enrolment ---------------------------------------------------------------------------

u32 misEnrollStart(MisModuleContext* hModule, MisEnrollSession** phSession) {
    // Starting an enrolment sends the start command to the sensor. The session joins the module
    // only after that command succeeds.
    VUM_TRACE_SCOPE();
    if (hModule == nullptr || phSession == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    MisEnrollSession* pSession = static_cast<MisEnrollSession*>(PAL_MEM_ALLOC(sizeof(MisEnrollSession)));
    if (pSession == nullptr) {
        VUM_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    memset(pSession, 0, sizeof(*pSession));
    // The nonce blob carries the module's nonce size into the command, which sizes the sensor's
    // reply and the nonce buffer from it.
    pSession->nonce.length = hModule->nonceSize;
    u32 result = vum::misEnrollStartCmd(hModule, &pSession->nonce);
    if (result != KRO_RESULT_OK) {
        VUM_LOG_ERROR("misEnrollStartCmd failed with %d", static_cast<int>(result));
        // A nonce received before the failure is owned by the session and is freed along with it.
        vum::blobFree(&pSession->nonce);
        PAL_MEM_FREE(pSession);
        return result;
    }
    // refCount and pEnrollSession change only for a started session, so a failed start leaves the
    // module unchanged. A second start replaces pEnrollSession while both sessions stay counted.
    pSession->pModule = hModule;
    hModule->refCount++;
    hModule->pEnrollSession = pSession;
    *phSession = pSession;
    return KRO_RESULT_OK;
}

// The image, its extra data and the matcher area are unused. The add-image command works from the
// module context alone, and this method maps its statistics into pStatus and the result code.
u32 misEnrollAddImage(MisEnrollSession* hSession, const u8*, BlobData*, u8*, ZelEnrollStatus* pStatus) {
    VUM_TRACE_SCOPE();
    // Zeroing the record makes any field the reply leaves unwritten read as 0, which means no
    // rejection and no failure.
    u8 stats[MIS_ENROLL_STATS_SIZE];
    memset(stats, 0, sizeof(stats));
    if (hSession == nullptr || pStatus == nullptr) return KRO_RESULT_GEN_NULL_POINTER;

    u32 result = vum::misEnrollAddImageCmd(hSession->pModule, &hSession->tuid, stats);
    if (result != KRO_RESULT_OK) {
        VUM_LOG_ERROR("misEnrollAddImageCmd failed with %d", static_cast<int>(result));
        return result;
    }
    // Progress is a single byte at offset 2 and the final quality a 16-bit field at offset 40. The
    // other fields are 32-bit little-endian.
    u32 progress = stats[MIS_ENROLL_STATS_PROGRESS];
    u32 quality = _le32(stats, MIS_ENROLL_STATS_QUALITY);
    u32 redundant = _le32(stats, MIS_ENROLL_STATS_REDUNDANT);
    u32 rejected = _le32(stats, MIS_ENROLL_STATS_REJECTED);
    u32 templateCount = _le32(stats, MIS_ENROLL_STATS_TEMPLATE_COUNT);
    u32 finalQuality = kro::loadLe16(stats + MIS_ENROLL_STATS_FINAL_QUALITY);
    u32 failed = _le32(stats, MIS_ENROLL_STATS_FAILED);
    u32 fixedPattern = _le32(stats, MIS_ENROLL_STATS_FIXED_PATTERN);
    VUM_LOG_STATUS("Enroll stats: progress-%d, templateCount-%d, redundant-%d quality-%d rejected-%d",
                   static_cast<int>(progress), static_cast<int>(templateCount), static_cast<int>(redundant),
                   static_cast<int>(quality), static_cast<int>(rejected));
    hSession->progress = progress;
    hSession->templateCount = templateCount;

    result = KRO_RESULT_OK;
    // Rejection causes are checked in order: redundant, then fixed pattern, then bad quality as
    // the fallback. Only the first one that applies is flagged.
    if (rejected != 0) {
        pStatus->isRejected = 1;
        if (redundant == 1) {
            VUM_LOG_WARNING("Redundant image rejected");
            pStatus->isRedundant = 1;
            result = KRO_RESULT_MATCHER_ADD_IMAGE_FAILED;
        } else if (fixedPattern == 1) {
            pStatus->isFixPatrnImage = 1;
            hSession->fixedPatternCount++;
            // Example: fixed-pattern rejections one to three return add-image failed. The fourth
            // returns enroll failed at once, before pStatus gets its state and progress.
            if (hSession->fixedPatternCount >= MIS_FIXED_PATTERN_LIMIT) {
                VUM_LOG_WARNING("Fixed pattern exceeded limit %d. Aborting enrollment...",
                                static_cast<int>(hSession->fixedPatternCount));
                return KRO_RESULT_MATCHER_ENROLL_FAILED;
            }
            VUM_LOG_WARNING("image rejected due to fixed pattern error");
            result = KRO_RESULT_MATCHER_ADD_IMAGE_FAILED;
        } else {
            VUM_LOG_WARNING("Image rejected due to bad quality");
            pStatus->isBadImage = 1;
            result = KRO_RESULT_MATCHER_ADD_IMAGE_FAILED;
        }
    }
    // Completion overrides a rejection. At progress 100 the result is OK when the sensor reports
    // no failure; otherwise it is enroll failed with state -1.
    if (hSession->progress == 100) {
        if (failed == 0) {
            VUM_LOG_STATUS("Enrollment completed successfully");
            hSession->state = 2;
            hSession->progress = 100;
            pStatus->quality = finalQuality;
            VUM_LOG_STATUS("Enrollment is successfull with quality (%d)", static_cast<int>(finalQuality));
            result = KRO_RESULT_OK;
        } else {
            VUM_LOG_ERROR("Enrollment failed after %d tries", static_cast<int>(hSession->tries));
            hSession->state = -1;
            result = KRO_RESULT_MATCHER_ENROLL_FAILED;
        }
    }
    // state stays 0 until completion, so pStatus reports 0 while enrolling.
    pStatus->state = static_cast<u32>(hSession->state);
    pStatus->progress = hSession->progress;
    return result;
}

u32 misEnrollGetTemplate(MisEnrollSession* hSession, MisTemplate** phTemplate) {
    VUM_TRACE_SCOPE();
    if (hSession == nullptr || phTemplate == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    MisTemplate* pTemplate = static_cast<MisTemplate*>(PAL_MEM_ALLOC(sizeof(MisTemplate)));
    if (pTemplate == nullptr) {
        VUM_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    // The slot is handed out once: it is cleared after the copy, so a later call gets a template
    // holding none of the earlier bytes.
    memcpy(pTemplate->bytes, hSession->templateSlot, VUM_TUID_SIZE);
    memset(hSession->templateSlot, 0, VUM_TUID_SIZE);
    *phTemplate = pTemplate;
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

u32 misEnrollFinish(MisEnrollSession* hSession) {
    VUM_TRACE_SCOPE();
    if (hSession == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    u32 result = vum::misEnrollCommitCmd(hSession->pModule);
    if (result != KRO_RESULT_OK) {
        VUM_LOG_ERROR("misEnrollCommitCmd failed with %d", static_cast<int>(result));
        // The sensor may have ended the enrolment and only the reply been lost. The
        // finish ends whatever enrolment the sensor runs, and a sensor that runs none
        // answers success, so asking once more tells whether it is over.
        VUM_LOG_WARNING("Asking the sensor once more to finish the enrollment.");
        result = vum::misEnrollCommitCmd(hSession->pModule);
        if (result != KRO_RESULT_OK) {
            VUM_LOG_ERROR("misEnrollCommitCmd failed with %d", static_cast<int>(result));
            return result;
        }
    }
    // The session is released only after a commit succeeded. When both attempts fail, it stays
    // counted in refCount and remains the caller's to finish again.
    MisModuleContext* pModule = hSession->pModule;
    if (pModule != nullptr) {
        _moduleSessionEnded(pModule);
        // The module's pointer is cleared only if it still names this session, so finishing an
        // older session leaves a newer one reachable.
        if (pModule->pEnrollSession == hSession) pModule->pEnrollSession = nullptr;
    }
    vum::blobFree(&hSession->tuid);
    vum::blobFree(&hSession->nonce);
    PAL_MEM_FREE(hSession);
    return KRO_RESULT_OK;
}

u32 misEnrollSessionSave(MisEnrollSession*, void*) {
    VUM_TRACE_SCOPE();
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

u32 misEnrollSessionRestore(MisEnrollSession*, void*) {
    VUM_TRACE_SCOPE();
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

// ---- authentication ---------------------------------------------------------------------------

u32 misAuthStart(MisModuleContext* hModule, MisAuthSession** phSession) {
    // No sensor command is sent here. The session is zero-filled, so its threshold starts at 0 and
    // any positive score passes the check in misAuthImageToTemplates.
    VUM_TRACE_SCOPE();
    if (hModule == nullptr || phSession == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    MisAuthSession* pSession = static_cast<MisAuthSession*>(PAL_MEM_ALLOC(sizeof(MisAuthSession)));
    if (pSession == nullptr) {
        VUM_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_GEN_ERROR;
    }
    memset(pSession, 0, sizeof(*pSession));
    pSession->pModule = hModule;
    hModule->refCount++;
    hModule->pAuthSession = pSession;
    *phSession = pSession;
    return KRO_RESULT_OK;
}

u32 misAuthImageToTemplates(MisAuthSession* hSession, void*, BlobData*, BlobData*, u32 templateCount,
                            MisTemplate* const* ppTemplates, u32*, MatcherAuthResult* pAuthResult) {
    VUM_TRACE_SCOPE();
    u8 stats[MIS_MATCH_STATS_SIZE];
    memset(stats, 0, sizeof(stats));
    if (hSession == nullptr) {
        VUM_LOG_WARNING("hAuthSession invalid  ");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pAuthResult == nullptr) {
        VUM_LOG_WARNING("pAuthResult invalid  ");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // Each identification starts from nothing: what an earlier match left goes now.
    _releaseMatch(hSession);

    u8* pList = nullptr;
    u32 listCount = 0;
    if (ppTemplates != nullptr && templateCount != 0) {
        // The cap bounds the list buffer at 4096 × 16 = 65536 bytes and keeps the size product
        // from overflowing.
        if (templateCount > MIS_MAX_TEMPLATES) {
            VUM_LOG_ERROR("Invalid template list (%u templates).", templateCount);
            return KRO_RESULT_GEN_BAD_PARAM;
        }
        // Every entry is checked before allocating, so a bad list returns with nothing to free.
        for (u32 i = 0; i < templateCount; ++i) {
            if (ppTemplates[i] == nullptr) {
                VUM_LOG_ERROR("Invalid template list (%u templates).", templateCount);
                return KRO_RESULT_GEN_BAD_PARAM;
            }
        }
        pList = static_cast<u8*>(PAL_MEM_ALLOC(VUM_TUID_SIZE * templateCount));
        if (pList == nullptr) {
            VUM_LOG_ERROR("Memory allocation failed.\n");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
        for (u32 i = 0; i < templateCount; ++i)
            memcpy(pList + VUM_TUID_SIZE * i, ppTemplates[i]->bytes, VUM_TUID_SIZE);
        listCount = templateCount;
    }

    // The timed span covers the nonce fetch and the identify command, and it is stored only on
    // success.
    u32 start = palGetTickCount();
    BlobData nonce = {0, nullptr};
    MisModuleContext* pModule = hSession->pModule;
    // The nonce is fetched only when parameter blobs 1 and 2 were set. A failed fetch is logged,
    // and the identification goes on with the empty nonce.
    if (pModule != nullptr && pModule->pSensorInterface != nullptr &&
        pModule->pSensorInterface->pfnGetParameterBlob != nullptr && pModule->hSensor != nullptr) {
        u32 nonceResult =
            pModule->pSensorInterface->pfnGetParameterBlob(pModule->hSensor, VOB_PARAM_BLOB_SECURE_BIO_NONCE, &nonce);
        if (nonceResult != KRO_RESULT_OK)
            VUM_LOG_WARNING("failed to get secureBio nonce from vob %d", static_cast<int>(nonceResult));
    }

    // The matched TUID, payload and extra data land in the session's owned blobs. The command
    // receives templateCount as given, together with the packed list.
    u32 result = vum::misIdentifyMatchCmd(pModule, &nonce, templateCount, pList, stats, &hSession->tuid,
                                          &hSession->payload, &hSession->extra);
    if (result != KRO_RESULT_OK) {
        VUM_LOG_WARNING("misIdentifyMatchCmd failed with return value %d", static_cast<int>(result));
    } else {
        hSession->matchTimeMs = palGetTickCount() - start;
        // The score field is read as signed and compared with the signed threshold: a raw
        // 0xFFFFFFF0 is -16 and never exceeds a threshold of 0.
        i32 score = static_cast<i32>(_le32(stats, MIS_MATCH_STATS_SCORE));
        pAuthResult->matchScore = static_cast<u32>(score);
        VUM_LOG_STATUS(" #### Match Score 0x%X  threshold 0x%X### ", static_cast<unsigned>(score),
                       static_cast<unsigned>(hSession->threshold));
        if (score > hSession->threshold) {
            // A match counts only for a template the host offered (when it offered a
            // list) whose stored payload names the same template.
            if (listCount != 0 && !_tuidOffered(pList, listCount, hSession->tuid)) {
                VUM_LOG_WARNING("Matched Tuid was not offered.");
                result = KRO_RESULT_SENSOR_MALFUNCTIONED;
            } else {
                result = _misDeserializeMatchPayload(hSession);
            }
            // Either check failing turns a high score into an error result, which also clears the
            // session's match below.
            if (result != KRO_RESULT_OK) {
                VUM_LOG_WARNING("Failed to deserialize payload");
            } else {
                pAuthResult->matched = 1;
                // matchIndex is set to 0 whichever offered template matched; the TUID result names
                // the match itself.
                pAuthResult->matchIndex = 0;
                pAuthResult->templateUpdate = 0;
                // A nonzero template-update field sets templateUpdate and copies the update value;
                // otherwise updateValue is not written.
                if (_le32(stats, MIS_MATCH_STATS_TEMPLATE_UPDATE) != 0) {
                    pAuthResult->templateUpdate = 1;
                    pAuthResult->updateValue = _le32(stats, MIS_MATCH_STATS_UPDATE_VALUE);
                }
            }
        }
    }
    // Only a match leaves values behind for the result queries.
    if (result != KRO_RESULT_OK || pAuthResult->matched != 1) _releaseMatch(hSession);
    // The list and the nonce fetched from the sensor interface are freed on every path that passes
    // the list allocation.
    if (pList != nullptr) PAL_MEM_FREE(pList);
    if (nonce.pData != nullptr) PAL_MEM_FREE(nonce.pData);
    return result;
}

// Serves the matched TUID, user id or sub id. Any other id returns OK with pOut untouched.
u32 misAuthGetResult(MisAuthSession* hSession, u32 resultId, void*, BlobData* pOut) {
    VUM_TRACE_SCOPE();
    if (hSession == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    const BlobData* pValue = nullptr;
    if (resultId == VUM_RESULT_TUID) pValue = &hSession->tuid;
    if (resultId == VUM_RESULT_USER_ID) pValue = &hSession->eid;
    if (resultId == VUM_RESULT_SUB_ID) pValue = &hSession->subId;
    if (pValue == nullptr) return KRO_RESULT_OK;
    if (pOut == nullptr) {
        VUM_LOG_WARNING("Empty reply blob ");
        // A missing output blob gives null pointer for the TUID but bad parameter for the other
        // two ids.
        return resultId == VUM_RESULT_TUID ? KRO_RESULT_GEN_NULL_POINTER : KRO_RESULT_GEN_BAD_PARAM;
    }
    // An empty value, as after a non-match, is refused rather than returned as length 0.
    if (pValue->pData == nullptr || pValue->length == 0) {
        VUM_LOG_WARNING("Invalid state, tuid is emply ");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Size query: asking for a 16-byte TUID with pOut length 0 sets length 16 and returns buffer
    // too small. This check comes before the data pointer check, so a null buffer can be used to
    // ask for the size.
    if (pOut->length < pValue->length) {
        pOut->length = pValue->length;
        VUM_LOG_STATUS("Returning needed buffer size ");
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    if (pOut->pData == nullptr) {
        VUM_LOG_WARNING("Invalid state, tuid is emply ");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // On success pOut->length keeps the caller's capacity, not the value's length. The user id's
    // length includes its zero.
    memcpy(pOut->pData, pValue->pData, pValue->length);
    return KRO_RESULT_OK;
}

// Templates stay in the sensor, so there is nothing to update; only the handle is checked.
u32 misAuthUpdateTemplate(MisAuthSession* hSession, MisTemplate**) {
    VUM_TRACE_SCOPE();
    if (hSession == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    return KRO_RESULT_OK;
}

u32 misAuthFinish(MisAuthSession* hSession) {
    VUM_TRACE_SCOPE();
    if (hSession == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    // The session leaves the module's count and pointer before its match buffers are released and
    // the session is freed.
    MisModuleContext* pModule = hSession->pModule;
    if (pModule != nullptr) {
        _moduleSessionEnded(pModule);
        if (pModule->pAuthSession == hSession) pModule->pAuthSession = nullptr;
    }
    // Reports the time of the last successful identify command, or 0 if none succeeded.
    VUM_LOG_STATUS("PROFILING: MATCH, totalMatchTime = %d", static_cast<int>(hSession->matchTimeMs));
    _releaseMatch(hSession);
    PAL_MEM_FREE(hSession);
    return KRO_RESULT_OK;
}
