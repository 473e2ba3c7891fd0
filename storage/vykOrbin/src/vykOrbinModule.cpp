// The storage module's definition and its lifecycle and enrolment operations: init,
// uninit, open, close, add and delete enrolments, the no-op enrolment-property
// slots, blob release and the database erase.
#include <cstring>

#include "vykOrbinPriv.h"

namespace vyk {

PalDebugLogCtx* g_logCtx = nullptr;

bool blobHasData(const BlobData* pBlob) {
    return pBlob != nullptr && pBlob->pData != nullptr && pBlob->length != 0;
}

void blobFree(BlobData* pBlob) {
    if (pBlob->pData != nullptr) PAL_MEM_FREE(pBlob->pData);
    pBlob->pData = nullptr;
    pBlob->length = 0;
}

bool _vykOrbinBlobEqual(const BlobData* a, const BlobData* b) {
    if (a->length != b->length) return false;
    if (a->length == 0) return true;
    if (a->pData == nullptr || b->pData == nullptr) return false;
    return memcmp(a->pData, b->pData, a->length) == 0;
}

u32 _vykOrbinBlobCopy(BlobData* pDest, const BlobData* pSource) {
    if (pDest->length != 0 && pDest->pData != nullptr) PAL_MEM_FREE(pDest->pData);
    pDest->pData = nullptr;
    pDest->length = 0;
    if (pSource->length == 0 || pSource->pData == nullptr) return KRO_RESULT_OK;
    u8* pBytes = static_cast<u8*>(PAL_MEM_ALLOC(pSource->length));
    if (pBytes == nullptr) {
        VYK_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    memcpy(pBytes, pSource->pData, pSource->length);
    pDest->length = pSource->length;
    pDest->pData = pBytes;
    return KRO_RESULT_OK;
}

bool idArrayContains(const u8* pIds, u32 count, const u8* pId) {
    for (u32 i = 0; i < count; ++i)
        if (memcmp(pIds + VYK_OBJECT_ID_SIZE * i, pId, VYK_OBJECT_ID_SIZE) == 0) return true;
    return false;
}

u32 idArrayAdd(u8** ppIds, u32* pCount, u32* pRoom, const u8* pId) {
    if (*pCount == *pRoom) {
        const u32 larger = *pRoom == 0 ? 4 : 2 * *pRoom;
        u8* pLarger = static_cast<u8*>(PAL_MEM_ALLOC(VYK_OBJECT_ID_SIZE * larger));
        if (pLarger == nullptr) {
            VYK_LOG_ERROR("Memory allocation failed.\n");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
        if (*ppIds != nullptr) {
            memcpy(pLarger, *ppIds, VYK_OBJECT_ID_SIZE * *pCount);
            PAL_MEM_FREE(*ppIds);
        }
        *ppIds = pLarger;
        *pRoom = larger;
    }
    memcpy(*ppIds + VYK_OBJECT_ID_SIZE * (*pCount)++, pId, VYK_OBJECT_ID_SIZE);
    return KRO_RESULT_OK;
}

void IdList::clear() {
    if (pIds != nullptr) PAL_MEM_FREE(pIds);
    pIds = nullptr;
    count = 0;
    room = 0;
}

namespace {

// The parent id of user containers; the root id before the first open.
const u8 kZeroId[VYK_OBJECT_ID_SIZE] = {};

// Whether the templates listed under the container are this template alone; *pHeld
// receives how many are listed.
u32 _holdsAlone(OrbinStorageContext* pContext, const u8* pContainer, const u8* pTemplateId, bool* pAlone,
                u32* pHeld) {
    u8* pList = nullptr;
    u32 result = orbinCmdGetObjectList(pContext, DB2_OBJ_TEMPLATE, pContainer, &pList);
    if (result != KRO_RESULT_OK) return result;
    *pHeld = objectListCount(pList);
    *pAlone = *pHeld == 1 && memcmp(objectListId(pList, 0), pTemplateId, VYK_OBJECT_ID_SIZE) == 0;
    PAL_MEM_FREE(pList);
    return KRO_RESULT_OK;
}

// The user container that holds the template and nothing else, the one its delete
// removes (the sensor removes the template and its payloads with it). The template's
// info names it; the templates listed under it must be this one alone, so that a
// reply naming another container (another user's, the common-property container, one
// the sensor does not hold) never has it deleted. A second witness must agree before
// the container counts as the template's alone, since one reply (a list whose count
// reads 1) could hide a template it shares the container with: the count of templates
// that the container's user-info record gives, where the sensor gives one (1), or else
// a second reading of the list. A container that does not hold the template alone is
// read once more; twice, and nothing may be deleted (202): the reply is damaged both
// times, or the sensor holds the template under a container it shares with another
// template.
u32 _containerOf(OrbinStorageContext* pContext, const u8* pTemplateId, u8* pContainer) {
    for (u32 attempt = 0; attempt < 2; ++attempt) {
        BlobData info = {0, nullptr};
        u32 result = orbinCmdGetObjectInfo(pContext, DB2_OBJ_TEMPLATE, pTemplateId, &info);
        if (result == KRO_RESULT_OK) memcpy(pContainer, info.pData + VYK_INFO_PARENT_OFFSET, VYK_OBJECT_ID_SIZE);
        blobFree(&info);
        if (result != KRO_RESULT_OK) return result;
        bool alone = false;
        u32 held = 0;
        result = _holdsAlone(pContext, pContainer, pTemplateId, &alone, &held);
        if (result != KRO_RESULT_OK) return result;
        if (alone) {
            u32 word = 0;
            u16 counted = 0;
            result = userContainerWord(pContext, pContainer, &word, &counted);
            if (result != KRO_RESULT_OK) return result;
            if (counted != 1) {
                if (counted != 0) {
                    VYK_LOG_WARNING("User container %s lists template %s alone but counts %u templates: it is "
                                    "listed once more.",
                                    IdText(pContainer).text, IdText(pTemplateId).text, static_cast<unsigned>(counted));
                }
                result = _holdsAlone(pContext, pContainer, pTemplateId, &alone, &held);
                if (result != KRO_RESULT_OK) return result;
            }
        }
        if (alone) return KRO_RESULT_OK;
        if (attempt == 0) {
            VYK_LOG_WARNING("User container %s, named as the parent of template %s, holds %u templates and not "
                            "that one alone: the template is read once more.",
                            IdText(pContainer).text, IdText(pTemplateId).text, held);
        } else {
            VYK_LOG_ERROR("Template %s is not held alone by the user container %s its info names: nothing is "
                          "deleted.",
                          IdText(pTemplateId).text, IdText(pContainer).text);
        }
    }
    return KRO_RESULT_SENSOR_MALFUNCTIONED;
}

// Io-control 34: reply pipe time-out := milliseconds (request pipe kept at 2000 ms);
// the previous reply-pipe time-out comes back.
u32 _setReplyTimeout(OrbinStorageContext* pContext, u32 milliseconds, u32* pPrevious) {
    const VobModuleInterface* pSensor = pContext->pSensorInterface;
    if (pSensor == nullptr || pSensor->pfnIoctl == nullptr || pContext->hSensor == nullptr) {
        VYK_LOG_ERROR("Storage is not bound to a sensor.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    ActionInfo action = {0, 0};
    u32 value = milliseconds;
    u32 previous = 0;
    BlobData in = {sizeof(value), reinterpret_cast<u8*>(&value)};
    BlobData out = {sizeof(previous), reinterpret_cast<u8*>(&previous)};
    u32 result = pSensor->pfnIoctl(pContext->hSensor, &action, VOB_IOCTL_CODE_SET_GET_PIPETIME_OUT, &in, &out);
    if (result == KRO_RESULT_OK && pPrevious != nullptr) *pPrevious = previous;
    return result;
}

}  // namespace
}  // namespace vyk

// ---- lifecycle -------------------------------------------------------------------------

u32 vykOrbinInitModule(OrbinStorageModule** phModule) {
    if (vyk::g_logCtx == nullptr) {
        vyk::g_logCtx = palDebugLogInit();
        if (vyk::g_logCtx != nullptr) vyk::g_logCtx->name = "orbin";
    }
    VYK_LOG_STATUS("vykOrbinInitModule >>>>>>>>");
    if (phModule == nullptr) {
        VYK_LOG_ERROR("hModulePtr is NULL");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u32 result = KRO_RESULT_OK;
    OrbinStorageModule* pModule = static_cast<OrbinStorageModule*>(PAL_MEM_ALLOC(sizeof(OrbinStorageModule)));
    if (pModule == nullptr) {
        VYK_LOG_ERROR("Memory allocation failed.\n");
        result = KRO_RESULT_SYS_OUT_OF_MEMORY;
    } else {
        pModule->marker = 1;
        pModule->context = static_cast<OrbinStorageContext*>(PAL_MEM_ALLOC(sizeof(OrbinStorageContext)));
        if (pModule->context == nullptr) {
            // The caller keeps no handle after a failed init: nothing may stay behind.
            VYK_LOG_ERROR("Memory allocation failed.\n");
            PAL_MEM_FREE(pModule);
            pModule = nullptr;
            result = KRO_RESULT_SYS_OUT_OF_MEMORY;
        } else {
            memset(pModule->context, 0, sizeof(OrbinStorageContext));
            vyk::cacheInitHead(pModule->context);
        }
    }
    *phModule = pModule;
    VYK_LOG_STATUS("vykOrbinInitModule <<<<<<<<");
    return result;
}

u32 vykOrbinUninitModule(OrbinStorageModule* hModule) {
    VYK_TRACE_ENTER();
    if (hModule == nullptr) {
        VYK_LOG_ERROR("hModule is NULL");
        VYK_TRACE_EXIT();
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    OrbinStorageContext* pContext = hModule->context;
    if (pContext != nullptr) {
        vyk::enrollmentCacheListFree(pContext);
        vyk::blobFree(&pContext->additionalTemplateData);
        vyk::blobFree(&pContext->eidFilter);
        vyk::walkFree(pContext);
        PAL_MEM_FREE(pContext);
    }
    PAL_MEM_FREE(hModule);
    VYK_TRACE_EXIT();
    if (vyk::g_logCtx != nullptr) {
        palDebugLogUninit(vyk::g_logCtx);
        vyk::g_logCtx = nullptr;
    }
    return KRO_RESULT_OK;
}

u32 vykOrbinOpen(OrbinStorageModule* hModule, BlobData* pOpenData, OrbinStorageContext** phStorage) {
    VYK_TRACE_SCOPE();
    const ZelStorageOpenData* pPair = pOpenData != nullptr ? reinterpret_cast<const ZelStorageOpenData*>(pOpenData->pData) : nullptr;
    if (hModule == nullptr || hModule->context == nullptr || pPair == nullptr || phStorage == nullptr ||
        pPair->hSensor == nullptr || pPair->pSensorInterface == nullptr) {
        VYK_LOG_ERROR("One or more of partameters are NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    OrbinStorageContext* pContext = hModule->context;
    pContext->hSensor = pPair->hSensor;
    pContext->pSensorInterface = pPair->pSensorInterface;
    // Another host may have changed the database since the last operation.
    vyk::countsStale(pContext);

    if (memcmp(pContext->rootId, vyk::kZeroId, VYK_OBJECT_ID_SIZE) == 0) {
        u32 result = vyk::orbinCmdGetDbInfo(pContext, 1);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_WARNING("Call of orbinCmdGetDbInfo() failed.");
            return result;
        }
        memset(pContext->rootId, 0xFF, VYK_OBJECT_ID_SIZE);
    }
    *phStorage = pContext;
    return KRO_RESULT_OK;
}

u32 vykOrbinClose(OrbinStorageContext* hStorage) {
    VYK_TRACE_SCOPE();
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    hStorage->pSensorInterface = nullptr;
    hStorage->hSensor = nullptr;
    vyk::blobFree(&hStorage->eidFilter);
    return KRO_RESULT_OK;
}

// ---- enrolments ----------------------------------------------------------------------

u32 vykOrbinAddEnrollment(OrbinStorageContext* hStorage, BlobData* pUserId, BlobData* pSubId, BlobData* pTemplate,
                          BlobData* pTuid) {
    VYK_TRACE_SCOPE();
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pUserId == nullptr || pSubId == nullptr || pTemplate == nullptr || pTuid == nullptr ||
        !vyk::blobHasData(pUserId) || !vyk::blobHasData(pSubId)) {
        VYK_LOG_ERROR("One or more arguments are NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pTuid->pData == nullptr || pTuid->length != VYK_TUID_SIZE) {
        VYK_LOG_ERROR("Invalid Tuid length %u", pTuid->length);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The cache is the sensor's before the commit, so that an enrolment the sensor
    // already holds is found and not committed a second time.
    BlobData payload = {0, nullptr};
    u32 result = vyk::cacheReady(hStorage);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("_enrollmentCacheListInit failed.");
    } else if (vyk::cacheFindByTuid(hStorage, pTuid) != nullptr) {
        VYK_LOG_WARNING("Enrollment with this Tuid already exists.");
        result = KRO_RESULT_GEN_ALREADY_ENROLLED;
    } else {
        result = vyk::serializePayload(&payload, pUserId, pSubId, pTuid, &hStorage->additionalTemplateData);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_WARNING("_serializePayload failed with return value %d", static_cast<int>(result));
        } else {
            // The sensor holds the enrolment exactly when its template is listed.
            auto committed = [hStorage, pTuid](vyk::Seen* pSeen, u8*) {
                return vyk::templateReading(hStorage, pTuid->pData, vyk::TemplateChange::Added, pSeen);
            };
            bool unsure = false;
            result = vyk::orbinCmdMisEnrollCommit(hStorage, &payload, &unsure);
            if (result != KRO_RESULT_OK) {
                VYK_LOG_WARNING("Call of orbinCmdMisEnrollCommit() failed.");
                if (unsure) result = vyk::readBackChange(hStorage, "Enrollment commit", result, committed);
            } else {
                // The sensor holds the enrolment now; the cache is only the host's
                // copy. A failure to update it must not be reported as a failed
                // enrolment (a retry would commit a second time): drop the cache
                // instead, and the next enumeration rebuilds it from the sensor.
                u32 cacheResult = vyk::enrollmentCacheListAddEnrollment(hStorage, pTuid->pData, &payload);
                if (cacheResult != KRO_RESULT_OK) {
                    VYK_LOG_WARNING("_enrollmentCacheListAddEnrollment failed.");
                    vyk::enrollmentCacheListFree(hStorage);
                }
                // A commit's reply is its status alone, so a refusal whose status word
                // reads as a success looks the same; a template count that moved may be
                // another host's enrolment. The commit counts as done when its template
                // is listed; otherwise the sensor is read back.
                vyk::Seen seen = vyk::Seen::Unclear;
                const u32 confirmed = committed(&seen, nullptr);
                if (confirmed != KRO_RESULT_OK || seen != vyk::Seen::Done) {
                    if (confirmed != KRO_RESULT_OK)
                        VYK_LOG_WARNING("The enrollment commit answered success, but its template list could not "
                                        "be read (%d).",
                                        static_cast<int>(confirmed));
                    else if (seen == vyk::Seen::NotDone)
                        VYK_LOG_WARNING("The enrollment commit answered success, but its template is not listed.");
                    else
                        VYK_LOG_WARNING("The enrollment commit answered success, but the template list does not "
                                        "tell whether its template is held.");
                    vyk::enrollmentCacheListFree(hStorage);
                    result = vyk::readBackChange(hStorage, "Enrollment commit", KRO_RESULT_SENSOR_MALFUNCTIONED,
                                                 committed, nullptr, nullptr, vyk::ReadBackCause::Unconfirmed);
                }
            }
        }
    }
    // The pending additional template data belongs to this enrolment only.
    vyk::blobFree(&hStorage->additionalTemplateData);
    vyk::blobFree(&payload);
    return result;
}

u32 vykOrbinModifyEnrollment(OrbinStorageContext* hStorage, BlobData*, BlobData*, BlobData*, BlobData*) {
    VYK_TRACE_SCOPE();
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_ERROR;
    }
    return KRO_RESULT_OK;
}

u32 vykOrbinSetEnrollmentProperty(OrbinStorageContext* hStorage, BlobData*, BlobData*, BlobData*) {
    VYK_TRACE_SCOPE();
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_ERROR;
    }
    return KRO_RESULT_OK;
}

u32 vykOrbinGetEnrollmentProperty(OrbinStorageContext* hStorage, BlobData*, BlobData*, BlobData*) {
    VYK_TRACE_SCOPE();
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_ERROR;
    }
    return KRO_RESULT_OK;
}

u32 vykOrbinDeleteEnrollmentProperty(OrbinStorageContext* hStorage, BlobData*, BlobData*) {
    VYK_TRACE_SCOPE();
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_ERROR;
    }
    return KRO_RESULT_OK;
}

u32 vykOrbinDeleteEnrollment(OrbinStorageContext* hStorage, BlobData* pTuids, u32* pCount) {
    VYK_TRACE_SCOPE();
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        if (pCount != nullptr) *pCount = 0;
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pTuids == nullptr) {
        VYK_LOG_ERROR("TUID is NULL.");
        if (pCount != nullptr) *pCount = 0;
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pCount == nullptr) {
        VYK_LOG_ERROR("pNumberOfEnrollments is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 requested = *pCount;
    *pCount = 0;
    for (u32 i = 0; i < requested; ++i) {
        if (pTuids[i].pData == nullptr || pTuids[i].length != VYK_TUID_SIZE) {
            VYK_LOG_ERROR("Invalid Tuid length %u", pTuids[i].length);
            return KRO_RESULT_GEN_BAD_PARAM;
        }
    }
    // The TUIDs are looked up in the cache as the sensor holds it.
    u32 result = vyk::cacheReady(hStorage);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("_enrollmentCacheListInit failed.");
        return result;
    }
    u32 deleted = 0;
    for (u32 i = 0; i < requested; ++i) {
        // A read-back of an earlier delete leaves the cache unbuilt: the next TUIDs are
        // looked up in the sensor's enrolments again.
        result = vyk::enrollmentCacheListInit(hStorage);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_WARNING("_enrollmentCacheListInit failed.");
            break;
        }
        vyk::CacheEntry* pEntry = vyk::cacheFindByTuid(hStorage, &pTuids[i]);
        if (pEntry == nullptr) continue;
        u8 templateId[VYK_OBJECT_ID_SIZE];
        memcpy(templateId, pEntry->objectId, VYK_OBJECT_ID_SIZE);
        u8 container[VYK_OBJECT_ID_SIZE];
        bool unsure = false;
        result = vyk::_containerOf(hStorage, templateId, container);
        if (result == KRO_RESULT_OK) {
            result = vyk::orbinCmdDeleteObject(hStorage, vyk::DB2_OBJ_USER, container, &unsure);
            if (result != KRO_RESULT_OK) VYK_LOG_WARNING("Call of orbinCmdDeleteObject() for user container failed.");
        }
        if (result != KRO_RESULT_OK && unsure) {
            // The enrolment is gone exactly when its template is no longer listed (the
            // container held it alone). The entry went with the cache.
            auto removed = [hStorage, &templateId](vyk::Seen* pSeen, u8*) {
                return vyk::templateReading(hStorage, templateId, vyk::TemplateChange::Removed, pSeen);
            };
            result = vyk::readBackChange(hStorage, "Enrollment delete", result, removed);
        }
        if (result != KRO_RESULT_OK) {
            VYK_LOG_WARNING("Call of _vykOrbinDeleteTemplate failed.");
            break;
        }
        // The lists on the way may have found another host's change and dropped the
        // cache: the entry is looked up again.
        pEntry = vyk::cacheFindByTuid(hStorage, &pTuids[i]);
        if (pEntry != nullptr) {
            vyk::cacheRemoveEntry(hStorage, pEntry);
            vyk::cacheOwnChange(hStorage, 0, 1);
        }
        deleted++;
    }
    if (result == KRO_RESULT_OK) {
        // The deletes are done: a failed refresh of the counts only drops the cache,
        // which the next use builds from the sensor again.
        u32 refreshed = vyk::orbinCmdGetDbInfo(hStorage, 1);
        if (refreshed != KRO_RESULT_OK) {
            VYK_LOG_WARNING("Call of orbinCmdGetDbInfo() failed.");
            vyk::enrollmentCacheListFree(hStorage);
        }
    }
    *pCount = deleted;
    return result;
}

u32 vykOrbinReleaseBlob(OrbinStorageContext*, u32, BlobData* pBlob) {
    if (pBlob == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    vyk::blobFree(pBlob);
    return KRO_RESULT_OK;
}

u32 vykOrbinDatabaseErase(OrbinStorageContext* hStorage) {
    VYK_TRACE_SCOPE();
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u32 previous = 0;
    u32 result = vyk::_setReplyTimeout(hStorage, VYK_FORMAT_REPLY_TIMEOUT_MS, &previous);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_ERROR("VOB_IOCTL_CODE_SET_GET_PIPETIME_OUT failed.");
        return result;
    }
    bool unsure = false;
    result = vyk::orbinCmdFormat(hStorage, &unsure);
    if (result != KRO_RESULT_OK) VYK_LOG_WARNING("Call of orbinCmdFormat() failed.");
    bool countsRead = false;
    if (result != KRO_RESULT_OK && unsure) {
        // Formatted exactly when the sensor counts no users, templates or payloads.
        auto formatted = [hStorage, &countsRead](vyk::Seen* pSeen, u8*) {
            u32 read = vyk::orbinCmdGetDbInfo(hStorage, 1);
            countsRead = read == KRO_RESULT_OK;
            const bool empty = hStorage->NumCurrentUsers == 0 && hStorage->NumCurrentTemplates == 0 &&
                               hStorage->NumCurrentPayloads == 0;
            *pSeen = empty ? vyk::Seen::Done : vyk::Seen::NotDone;
            return read;
        };
        result = vyk::readBackChange(hStorage, "Database format", result, formatted);
    }
    if (result == KRO_RESULT_OK) {
        // The sensor's database is empty now; nothing cached may outlive it.
        vyk::enrollmentCacheListFree(hStorage);
    }
    // The reply time-out goes back on every path.
    u32 restored = vyk::_setReplyTimeout(hStorage, previous, nullptr);
    if (restored != KRO_RESULT_OK) VYK_LOG_ERROR("VOB_IOCTL_CODE_SET_GET_PIPETIME_OUT failed.");
    if (result != KRO_RESULT_OK) return result;
    // The database is formatted: what follows is bookkeeping, whose failure is logged
    // and does not turn the erase into a failure.
    if (!countsRead && vyk::orbinCmdGetDbInfo(hStorage, 1) != KRO_RESULT_OK)
        VYK_LOG_WARNING("Call of orbinCmdGetDbInfo() failed.");
    return KRO_RESULT_OK;
}

// ---- module definition ----------------------------------------------------------------

namespace {

const VykModuleDef g_vykModuleDef = {
    1,
    "Orbin Storage Module",
    "Unknown",
    1,
    {
        KRO_MODULE_INTERFACE_VERSION,
        vykOrbinInitModule,
        vykOrbinUninitModule,
        vykOrbinOpen,
        vykOrbinClose,
        vykOrbinAddEnrollment,
        vykOrbinModifyEnrollment,
        vykOrbinSetEnrollmentProperty,
        vykOrbinGetEnrollmentProperty,
        vykOrbinDeleteEnrollmentProperty,
        vykOrbinGetTemplateProperty,
        vykOrbinSetTemplateProperty,
        vykOrbinDeleteTemplateProperty,
        vykOrbinDeleteEnrollment,
        vykOrbinGetFirstEnrollment,
        vykOrbinGetNextEnrollment,
        vykOrbinSetCommonProperty,
        vykOrbinGetCommonProperty,
        vykOrbinDeleteCommonProperty,
        vykOrbinReleaseBlob,
        vykOrbinDatabaseErase,
        nullptr,
        vykOrbinGetParameter,
        vykOrbinSetParameter,
        vykOrbinGetParameterBlob,
        vykOrbinSetParameterBlob,
    },
};

}  // namespace

const VykModuleDef* vykGetModuleDef(u32 selector) { return selector <= 1 ? &g_vykModuleDef : nullptr; }
