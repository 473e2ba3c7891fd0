// Engine storage binding: the storage module bound once per device, storage open and
// close, enrolment add, modify and delete, and the enrolment walk with the two-call
// size protocol (one pending read per device).
#include "zelCorePriv.h"

// The storage module's operation table, set by every module init and cleared by every
// uninit; one pointer serves all devices.
static const VykModuleInterface* g_pStorageIface = nullptr;

namespace {

// Falls back to a fresh lookup when no init has set the shared pointer or an uninit has cleared
// it, so release paths still reach a table for blobs a device holds.
const VykModuleInterface* ifaceForRelease() {
    return g_pStorageIface != nullptr ? g_pStorageIface : getStorageInterface(ZEL_MODULE_SELECTOR);
}

// Gives each filled field of a record back to the storage module.
void releaseRecord(const VykModuleInterface* pIface, ZelEnrollmentRecord* pRecord) {
    // Every field is cleared even when there is no table or no data, so releasing the same record
    // again gives nothing back a second time and no pointer the module took back is kept.
    BlobData* fields[4] = {&pRecord->userId, &pRecord->tuid, &pRecord->subId, &pRecord->templateRef};
    for (BlobData* pField : fields) {
        if (pField->pData != nullptr && pIface != nullptr) {
            BlobData copy = *pField;
            pIface->pfnReleaseBlob(nullptr, 0, &copy);
        }
        pField->pData = nullptr;
        pField->length = 0;
    }
}

// Whether an enrolment read may take the pending record: a next read continues the
// walk that made it; a first read repeats a first read for the same user (a read over
// all users is asked again with no user id or with a user id buffer of the length it
// was told) and otherwise starts a new walk.
bool pendingEnrollmentMatches(const ZelPendingResult* pPending, u32 first, const BlobData* pUserId) {
    // Example: an unfiltered first read was told the user id is 12 bytes. Asking first again with
    // a 12-byte user id buffer takes the held record, while a 16-byte buffer starts a new walk. A
    // next read takes any held enrolment result, whether a first or a next read made it.
    if (pPending->kind != ZEL_PENDING_ENROLLMENT) return false;
    if (!first) return true;
    if (!pPending->fromFirst) return false;
    if (pPending->hasKey) return hasData(pUserId) && _zelBlobEqual(pUserId, &pPending->key);
    return !hasData(pUserId) || pUserId->length == pPending->record.userId.length;
}

// Opens storage on the sensor. The module receives the sensor handle together with the sensor
// interface, and the storage handle is stored on the record only when open succeeds. This step
// relies on _zelStgOpen having checked the storage record and the shared table.
u32 _zelStgOnChipOpen(ZelDevice* hDevice) {
    ZEL_TRACE();
    ZelStorageRecord* pRecord = hDevice->pStorageRecord;
    u32 status = _zelCheckContext();
    if (status != KRO_RESULT_OK) return status;
    if (hDevice->pRemoteDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    ZelStorageOpenData openData;
    openData.hSensor = hDevice->pRemoteDevice->hSensor;
    openData.pSensorInterface = _zelSensorIface();
    // The module reads the pair; the length is the pair's customary 8.
    BlobData in = {8, reinterpret_cast<u8*>(&openData)};
    OrbinStorageContext* hStorage = nullptr;
    status = g_pStorageIface->pfnOpen(pRecord->hModule, &in, &hStorage);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("open failed (%d)", (int)status);
        return status;
    }
    pRecord->hStorage = hStorage;
    return KRO_RESULT_OK;
}

// Both enrolment reads. Any of pTuid, pSubId, pTemplateRef may be null.
u32 _zelStgGetEnrollment(ZelDevice* hDevice, u32 first, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                         BlobData* pTemplateRef) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    // A first read needs the user id blob even when empty, because whether it carries data decides
    // between a filtered and an unfiltered walk.
    if (first && pUserId == nullptr) {
        ZEL_LOG_ERROR("NULL input pointer.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const VykModuleInterface* pIface = nullptr;
    status = _zelStgCheckOpen(hDevice, &pIface);
    if (status != KRO_RESULT_OK) return status;
    ZelStorageRecord* pStorage = hDevice->pStorageRecord;

    ZelEnrollmentRecord local;
    palMemSet(&local, 0, sizeof(local));
    ZelEnrollmentRecord* pSource = &local;
    ZelPendingResult* pPending = pStorage->pPendingResult;
    if (pPending != nullptr && !pendingEnrollmentMatches(pPending, first, pUserId)) {
        // A read of another kind or for another request: the held result is stale.
        _zelPendingFree(pStorage);
        pPending = nullptr;
    }

    // A matching held record is copied out without calling the module again, so the two-call size
    // protocol does not advance the walk.
    if (pPending != nullptr) {
        pSource = &pPending->record;
    } else {
        // A first read whose user id has data filters by it: the caller's own blob is handed to
        // the module. Without data, or on a next read, the user id comes back into local. A next
        // read without pUserId asks for none.
        const bool filtered = first && hasData(pUserId);
        BlobData* pUserOut = first ? (filtered ? pUserId : &local.userId) : (pUserId != nullptr ? &local.userId : nullptr);
        // Only the outputs the caller passed are requested from the module.
        BlobData* pTuidOut = pTuid != nullptr ? &local.tuid : nullptr;
        BlobData* pSubIdOut = pSubId != nullptr ? &local.subId : nullptr;
        BlobData* pRefOut = pTemplateRef != nullptr ? &local.templateRef : nullptr;
        status = first ? pIface->pfnGetFirstEnrollment(pStorage->hStorage, pUserOut, pTuidOut, pSubIdOut, pRefOut)
                       : pIface->pfnGetNextEnrollment(pStorage->hStorage, pUserOut, pTuidOut, pSubIdOut, pRefOut);
        // The end of the walk is passed back without an error log. The local record is released on
        // every failure.
        if (status != KRO_RESULT_OK) {
            if (status != KRO_RESULT_GEN_NO_MORE_ENTRIES) ZEL_LOG_ERROR("getEnrollment failed (%d)", (int)status);
            releaseRecord(pIface, &local);
            return status;
        }

        // Whether every blob the caller gave has room for what came back.
        bool roomy = true;
        // An unfiltered first read is never roomy: the caller's user id has no data, so that read
        // always answers too-small and is held for a repeat. A filtered first read takes the user
        // id from the caller, so only the other three outputs decide.
        if (first) {
            roomy = filtered;
        } else if (pUserId != nullptr) {
            roomy = pUserId->pData != nullptr && pUserId->length >= local.userId.length;
        }
        const BlobData* outs[3] = {pTuid, pSubId, pTemplateRef};
        const BlobData* fields[3] = {&local.tuid, &local.subId, &local.templateRef};
        // An output counts as too small when it has no buffer or a shorter one. Example: a 16-byte
        // TUID with an 8-byte caller buffer makes the read pending.
        for (int i = 0; i < 3; ++i) {
            if (outs[i] != nullptr && (outs[i]->pData == nullptr || outs[i]->length < fields[i]->length)) roomy = false;
        }
        if (!roomy) {
            ZelPendingResult* pNew = static_cast<ZelPendingResult*>(PAL_MEM_ALLOC(sizeof(ZelPendingResult)));
            if (pNew == nullptr) {
                ZEL_LOG_ERROR("Memory allocation failed.\n");
                releaseRecord(pIface, &local);
                return KRO_RESULT_SYS_OUT_OF_MEMORY;
            }
            palMemSet(pNew, 0, sizeof(*pNew));
            pNew->kind = ZEL_PENDING_ENROLLMENT;
            pNew->fromFirst = first ? 1u : 0u;
            // The filter user id is duplicated into the held result, so a repeated first read can
            // still be matched against it if the caller's blob changes.
            if (filtered) {
                pNew->hasKey = 1;
                status = _zelBlobDup(pUserId->pData, pUserId->length, &pNew->key);
                if (status != KRO_RESULT_OK) {
                    PAL_MEM_FREE(pNew);
                    releaseRecord(pIface, &local);
                    return status;
                }
            }
            BlobData* callerBlobs[4] = {pUserId, pTuid, pSubId, pTemplateRef};
            const BlobData* filled[4] = {&local.userId, &local.tuid, &local.subId, &local.templateRef};
            // Each given blob learns the length of its field. Fields the module left empty keep
            // the caller's length.
            for (int i = 0; i < 4; ++i) {
                if (callerBlobs[i] != nullptr && filled[i]->pData != nullptr) callerBlobs[i]->length = filled[i]->length;
            }
            // The held result takes over the module blobs in local, which are therefore not
            // released here; _zelPendingFree gives them back later.
            pNew->record = local;
            pStorage->pPendingResult = pNew;
            return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
        }
    }

    // Copy out, in the order user id, TUID, sub-id, template reference.
    BlobData* callerBlobs[4] = {pUserId, pTuid, pSubId, pTemplateRef};
    const BlobData* fields[4] = {&pSource->userId, &pSource->tuid, &pSource->subId, &pSource->templateRef};
    // Outputs not passed and fields without data are skipped. A too-small output here still learns
    // its length, and a held record then stays held, so the caller can call again with a bigger
    // buffer.
    for (int i = 0; i < 4; ++i) {
        BlobData* pOut = callerBlobs[i];
        const BlobData* pField = fields[i];
        if (pOut == nullptr || pField->pData == nullptr) continue;
        const u32 room = pOut->length;
        pOut->length = pField->length;
        if (pOut->pData == nullptr || room < pField->length) return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
        palMemCpy(pOut->pData, pField->pData, pField->length);
    }
    // Only a fully copied read lets go of its source: either the module blobs of a direct read or
    // the whole held result.
    if (pSource == &local) {
        releaseRecord(pIface, &local);
    } else {
        _zelPendingFree(pStorage);
    }
    return KRO_RESULT_OK;
}

// An allocating read: the buffers of the outputs the caller gave empty are allocated
// at the lengths the first call reports. pTuid receives the template reference. An
// allocation failure answers 602 and drops the held read.
u32 allocRead(ZelDevice* hDevice, u32 first, BlobData* pUserId, BlobData* pSubId, BlobData* pTuid) {
    ZEL_TRACE();
    // First pass with the caller's buffers and a null TUID slot. Any answer other than too-small,
    // success included, is final.
    u32 status = _zelStgGetEnrollment(hDevice, first, pUserId, nullptr, pSubId, pTuid);
    if (status != KRO_RESULT_GEN_BUFFER_TOO_SMALL) return status;
    BlobData* allocated[3] = {nullptr, nullptr, nullptr};
    // The user id gets a buffer only when the caller gave none, since a caller buffer there is a
    // filter or already sized. The template reference and sub-id outputs are considered for
    // allocation too.
    BlobData* wanted[3] = {pUserId != nullptr && pUserId->pData == nullptr ? pUserId : nullptr, pTuid, pSubId};
    for (int i = 0; i < 3; ++i) {
        BlobData* pBlob = wanted[i];
        // A zero length means the field was not reported, so nothing is allocated for it.
        if (pBlob == nullptr || pBlob->length == 0) continue;
        // For the template reference and sub-id outputs, a buffer the caller already gave is kept
        // as is.
        if (pBlob->pData != nullptr && i != 0) continue;
        u8* buffer = static_cast<u8*>(PAL_MEM_ALLOC(pBlob->length));
        if (buffer == nullptr) {
            // The held read goes too: nothing of this read may be taken later.
            ZEL_LOG_ERROR("Memory allocation failed.\n");
            _zelPendingFree(hDevice->pStorageRecord);
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
            goto out;
        }
        // The buffer is zeroed and placed in the caller's blob, which keeps the reported length.
        palMemSet(buffer, 0, pBlob->length);
        pBlob->pData = buffer;
        allocated[i] = pBlob;
    }
    // The second pass takes the held record. For an unfiltered first read, the user id now has a
    // buffer of exactly the told length, which the pending check accepts. Example: told user id 12
    // and sub-id 24, this pass gets buffers of 12 and 24 and copies into them.
    status = _zelStgGetEnrollment(hDevice, first, pUserId, nullptr, pSubId, pTuid);

out:
    // On any failure, only the buffers this call allocated are freed and their pointers cleared,
    // and the reported lengths stay in the blobs. On success those buffers belong to the caller.
    if (status != KRO_RESULT_OK) {
        for (BlobData* pBlob : allocated) {
            if (pBlob == nullptr) continue;
            PAL_MEM_FREE(pBlob->pData);
            pBlob->pData = nullptr;
        }
    }
    return status;
}

}  // namespace

// Hands out the table only when the device has a storage record, that record has an open storage
// and the shared table is set. Each missing piece is a null-pointer error; an unopened storage is
// logged only as a warning.
u32 _zelStgCheckOpen(const ZelDevice* hDevice, const VykModuleInterface** ppIface) {
    const ZelStorageRecord* pRecord = hDevice->pStorageRecord;
    if (pRecord == nullptr) {
        ZEL_LOG_ERROR("NULL storage module handle.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pRecord->hStorage == nullptr) {
        ZEL_LOG_WARNING("NULL storage context handle.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (g_pStorageIface == nullptr) {
        ZEL_LOG_ERROR("getStorageInterface failed, return null pointer.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    *ppIface = g_pStorageIface;
    return KRO_RESULT_OK;
}

// Does nothing when no result is held. The module's blobs go back to the module, and the property
// and key blobs are freed through _zelBlobFree. Clearing the pointer keeps a later call from
// freeing again.
void _zelPendingFree(ZelStorageRecord* pRecord) {
    ZelPendingResult* pPending = pRecord->pPendingResult;
    if (pPending == nullptr) return;
    releaseRecord(ifaceForRelease(), &pPending->record);
    _zelBlobFree(&pPending->property);
    _zelBlobFree(&pPending->key);
    PAL_MEM_FREE(pPending);
    pRecord->pPendingResult = nullptr;
}

// Teardown for a record still attached. The held read, the open storage and the module go in that
// order, each step only when a table and its handle exist, and failures are only logged. The
// record is freed whatever they answer, and the shared table pointer is left as it is.
void _zelStgRecordRelease(ZelDevice* hDevice) {
    ZelStorageRecord* pRecord = hDevice->pStorageRecord;
    if (pRecord == nullptr) return;
    ZEL_LOG_WARNING("Storage module is still initialized.");
    const VykModuleInterface* pIface = ifaceForRelease();
    _zelPendingFree(pRecord);
    if (pIface != nullptr && pRecord->hStorage != nullptr) {
        u32 status = pIface->pfnClose(pRecord->hStorage);
        if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("close failed (%d)", (int)status);
    }
    if (pIface != nullptr && pRecord->hModule != nullptr) {
        u32 status = pIface->pfnUninitModule(pRecord->hModule);
        if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("uninitModule failed (%d)", (int)status);
    }
    PAL_MEM_FREE(pRecord);
    hDevice->pStorageRecord = nullptr;
}

u32 zelStgModuleInit(ZelDevice* hDevice) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    // The shared table is looked up before the already-initialized check, so even a denied second
    // init refreshes the pointer every device uses.
    g_pStorageIface = getStorageInterface(ZEL_MODULE_SELECTOR);
    if (g_pStorageIface == nullptr) {
        ZEL_LOG_ERROR("getStorageInterface failed, return null pointer.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (hDevice->pStorageRecord != nullptr) {
        ZEL_LOG_WARNING("Storage module is already initialized.");
        return KRO_RESULT_GEN_OPERATION_DENIED;
    }
    // The record is zeroed before module init, so hStorage and the pending result start null. It
    // is attached to the device only after init succeeds and is freed on failure.
    ZelStorageRecord* pRecord = static_cast<ZelStorageRecord*>(PAL_MEM_ALLOC(sizeof(ZelStorageRecord)));
    if (pRecord == nullptr) {
        ZEL_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(pRecord, 0, sizeof(*pRecord));
    status = g_pStorageIface->pfnInitModule(&pRecord->hModule);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("initModule failed (%d)", (int)status);
        PAL_MEM_FREE(pRecord);
        return status;
    }
    hDevice->pStorageRecord = pRecord;
    return KRO_RESULT_OK;
}

u32 zelStgModuleUninit(ZelDevice* hDevice) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    // Uninit needs a record with a module handle. The returned status is that of uninitModule,
    // while a failed close is only logged.
    ZelStorageRecord* pRecord = hDevice->pStorageRecord;
    if (pRecord == nullptr || pRecord->hModule == nullptr) {
        ZEL_LOG_ERROR("NULL storage module handle.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (g_pStorageIface == nullptr) {
        ZEL_LOG_ERROR("getStorageInterface failed, return null pointer.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // A held read and an open storage go before the module.
    _zelPendingFree(pRecord);
    if (pRecord->hStorage != nullptr) {
        u32 closeStatus = g_pStorageIface->pfnClose(pRecord->hStorage);
        if (closeStatus != KRO_RESULT_OK) ZEL_LOG_WARNING("close failed (%d)", (int)closeStatus);
        pRecord->hStorage = nullptr;
    }
    status = g_pStorageIface->pfnUninitModule(pRecord->hModule);
    if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("uninitModule failed (%d)", (int)status);
    pRecord->hModule = nullptr;
    PAL_MEM_FREE(pRecord);
    hDevice->pStorageRecord = nullptr;
    // Clearing the shared table makes storage calls on every other device fail their table check
    // until some device inits again.
    g_pStorageIface = nullptr;
    return status;
}

u32 _zelStgOpen(ZelDevice* hDevice, BlobData* pDbPath) {
    // Checks that the module was initialized and that the table is set, then opens storage on the
    // sensor.
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (hDevice->pStorageRecord == nullptr) {
        ZEL_LOG_ERROR("NULL storage module handle.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (g_pStorageIface == nullptr) {
        ZEL_LOG_ERROR("getStorageInterface failed, return null pointer.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    return _zelStgOnChipOpen(hDevice);
}

u32 _zelStgClose(ZelDevice* hDevice) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    ZelStorageRecord* pRecord = hDevice->pStorageRecord;
    if (pRecord == nullptr) {
        ZEL_LOG_ERROR("NULL storage module handle.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pRecord->hStorage == nullptr) {
        ZEL_LOG_WARNING("Storage handle is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (g_pStorageIface == nullptr) {
        ZEL_LOG_ERROR("getStorageInterface failed, return null pointer.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // The storage handle is cleared only after a successful close. On failure it stays, so a later
    // close or teardown can try again.
    status = g_pStorageIface->pfnClose(pRecord->hStorage);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("close failed (%d)", (int)status);
        return status;
    }
    pRecord->hStorage = nullptr;
    return KRO_RESULT_OK;
}

u32 zelStgOpen(ZelDevice* hDevice, BlobData* pDbPath) { return _zelStgOpen(hDevice, pDbPath); }

u32 zelStgClose(ZelDevice* hDevice) { return _zelStgClose(hDevice); }

namespace {

u32 addOrModify(ZelDevice* hDevice, BlobData* pUserId, BlobData* pSubId, BlobData* pTuid, bool modify) {
    // Add and modify share these checks: user id, sub-id and TUID must each carry data, and
    // storage must be open.
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (!hasData(pUserId) || !hasData(pSubId) || !hasData(pTuid)) {
        ZEL_LOG_ERROR("NULL input pointer.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const VykModuleInterface* pIface = nullptr;
    status = _zelStgCheckOpen(hDevice, &pIface);
    if (status != KRO_RESULT_OK) return status;
    // The template stays in the sensor under its TUID.
    BlobData noTemplate = {0, nullptr};
    OrbinStorageContext* hStorage = hDevice->pStorageRecord->hStorage;
    if (modify) {
        status = pIface->pfnModifyEnrollment(hStorage, pUserId, pSubId, &noTemplate, pTuid);
        if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("modifyEnrollment failed (%d)", (int)status);
    } else {
        status = pIface->pfnAddEnrollment(hStorage, pUserId, pSubId, &noTemplate, pTuid);
        if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("addEnrollment failed (%d)", (int)status);
    }
    return status;
}

}  // namespace

u32 zelStgAddEnrollment(ZelDevice* hDevice, BlobData* pUserId, BlobData* pSubId, BlobData* pTemplate,
                        BlobData* pTuid) {
    ZEL_TRACE();
    return addOrModify(hDevice, pUserId, pSubId, pTuid, false);
}

u32 zelStgModifyEnrollment(ZelDevice* hDevice, BlobData* pUserId, BlobData* pSubId, BlobData* pTemplate,
                           BlobData* pTuid) {
    ZEL_TRACE();
    return addOrModify(hDevice, pUserId, pSubId, pTuid, true);
}

u32 zelStgDeleteEnrollment(ZelDevice* hDevice, BlobData* pTuids, u32* pCount) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    // Needs a TUID blob with a buffer and a count pointer; both go to the module as given once
    // storage is found open.
    if (pTuids == nullptr || pTuids->pData == nullptr || pCount == nullptr) {
        ZEL_LOG_ERROR("NULL input pointer.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const VykModuleInterface* pIface = nullptr;
    status = _zelStgCheckOpen(hDevice, &pIface);
    if (status != KRO_RESULT_OK) return status;
    status = pIface->pfnDeleteEnrollment(hDevice->pStorageRecord->hStorage, pTuids, pCount);
    if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("deleteEnrollment failed (%d)", (int)status);
    return status;
}

u32 zelStgGetFirstEnrollment(ZelDevice* hDevice, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                             BlobData* pTemplateRef) {
    // First and next share one path. The flag selects getFirstEnrollment or getNextEnrollment and
    // the matching rule for a held result.
    return _zelStgGetEnrollment(hDevice, 1, pUserId, pTuid, pSubId, pTemplateRef);
}

u32 zelStgGetNextEnrollment(ZelDevice* hDevice, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId,
                            BlobData* pTemplateRef) {
    return _zelStgGetEnrollment(hDevice, 0, pUserId, pTuid, pSubId, pTemplateRef);
}

u32 _zelStgGetFirstEnrollmentAlloc(ZelDevice* hDevice, BlobData* pUserId, BlobData* pSubId, BlobData* pTuid) {
    // Argument order here is user id, sub-id, TUID, unlike the non-allocating reads.
    return allocRead(hDevice, 1, pUserId, pSubId, pTuid);
}

u32 _zelStgGetNextEnrollmentAlloc(ZelDevice* hDevice, BlobData* pUserId, BlobData* pSubId, BlobData* pTuid) {
    return allocRead(hDevice, 0, pUserId, pSubId, pTuid);
}
