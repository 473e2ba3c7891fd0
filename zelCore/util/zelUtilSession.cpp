// The utility session: creation and release, opening its device (engine, discovery,
// pairing and calibration data, the initialisation loop, an optional firmware
// update), closing it, the reset entry point, parameter forwarders and the match
// routine of the authentication.
#include <cstdio>
#include <new>

#include "zelUtilPriv.h"

namespace {

// Sessions alive; the log context lives as long as one does.
std::atomic<u32> g_sessionCount{0};

// Creates the shared log context only when none is published yet. A new context gets a full mask
// and verbose level and is published by compare-exchange, so when two callers race, the loser
// frees its own context and the winner's stays. A failed init leaves the global null, and a later
// call tries again.
void ensureLogContext() {
    if (g_pZelUtilLogCtx.load() != nullptr) return;
    PalDebugLogCtx* ctx = palDebugLogInit();
    if (ctx == nullptr) return;  // the library then runs without a log
    ctx->mask.store(0xFFFFFFFFu);
    ctx->level.store(PAL_LOG_LEVEL_VERBOSE);
    ctx->name = "zelUtil";
    PalDebugLogCtx* expected = nullptr;
    if (!g_pZelUtilLogCtx.compare_exchange_strong(expected, ctx)) palDebugLogUninit(ctx);
}

// The context is freed only while no session is counted. The exchange takes it out of the global
// before it is freed, so a second caller finds null and frees nothing.
void releaseLogContextIfUnused() {
    if (g_sessionCount.load() != 0) return;
    PalDebugLogCtx* ctx = g_pZelUtilLogCtx.exchange(nullptr);
    if (ctx != nullptr) palDebugLogUninit(ctx);
}

// The handle is written under the LED lock when that lock exists, so code holding the lock never
// sees it change mid-use. A session whose LED lock was never allocated gets a plain store.
void setDevice(ZelUtilSession* pSession, ZelDevice* hDevice) {
    if (pSession->hLedLock == nullptr) {
        pSession->hDevice = hDevice;
        return;
    }
    palCriticalSectionEnter(pSession->hLedLock);
    pSession->hDevice = hDevice;
    palCriticalSectionLeave(pSession->hLedLock);
}

// Device open: engine, device id (given or discovered), device, capture lock and
// event. The engine stays initialised after a later failure; the caller's close
// undoes it.
u32 _zelUtilDeviceOpen(ZelUtilSession* pSession, const BlobData* pDeviceId, const PalUsbDriverOpenParams* pParam) {
    // A second open on a session that already holds a device is refused before the engine, the
    // path or the capture objects are touched.
    if (pSession->hDevice != nullptr) {
        ZU_LOG_ERROR("Device is already open");
        return KRO_RESULT_GEN_OPERATION_DENIED;
    }
    u32 status = KRO_RESULT_OK;
    // An engine left initialised by an earlier failed open is used as it is.
    if (!pSession->bEngineInitialized) {
        ZelInitParams initParams = {0, 0};
        status = _zelEng()->pfnInitialize(&initParams);
        if (status != KRO_RESULT_OK) {
            ZU_LOG_ERROR("zelInitialize() failed (%d)", (int)status);
            return status;
        }
        // The flag is set only after a successful initialise, so a failed initialise leaves close
        // nothing to undo.
        pSession->bEngineInitialized = 1;
    }

    // pPath is filled only by enumeration and is owned here: it is freed at the end whatever the
    // device open returned.
    char* pPath = nullptr;
    BlobData deviceId = {0, nullptr};
    if (pDeviceId != nullptr) {
        deviceId = *pDeviceId;
    } else {
        status = _zelEng()->pfnEnumerateDevice(&pPath);
        if (status != KRO_RESULT_OK) {
            ZU_LOG_ERROR("EnumerateDevice() failed (%d)", (int)status);
            return status;
        }
        // The enumerated path is passed on as a blob that includes its terminating zero, so a
        // 3-character path gives length 4.
        deviceId.length = palStrLenA(pPath) + 1;
        deviceId.pData = reinterpret_cast<u8*>(pPath);
    }

    ZelDevice* hDevice = nullptr;
    // When the device open fails, nothing is stored in the session and the engine stays
    // initialised for the caller's close to undo.
    status = _zelEng()->pfnDeviceOpen(&hDevice, &deviceId, pParam);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("zelDeviceOpen() failed (%d)", (int)status);
    } else {
        setDevice(pSession, hDevice);
        // The capture lock and event are allocated only when absent, so one session never holds
        // two of them; close frees and nulls both.
        if (pSession->hCaptureLock == nullptr) palCriticalSectionAlloc(&pSession->hCaptureLock);
        if (pSession->hCaptureEvent == nullptr) pSession->hCaptureEvent = palEventAlloc(0, 0, nullptr);
        // When the event allocation fails, the device is already stored in the session, so the
        // caller's close is what releases it.
        if (pSession->hCaptureEvent == nullptr) {
            status = KRO_RESULT_GEN_BAD_PARAM;
            ZU_LOG_ERROR("hCaptureEvent alloc failed (%d)", (int)status);
        }
    }
    if (pPath != nullptr) PAL_MEM_FREE(pPath);
    return status;
}

// Device close, then engine uninitialise (when this session initialised it); the
// uninitialise status is the result. A session whose engine is no longer initialised
// (never opened, or already closed by a failed open) has nothing to undo: 0, quietly.
u32 _zelUtilDeviceClose(ZelUtilSession* pSession, u32 closeFlag) {
    // A failed device close is only logged. The handle is cleared either way and the engine is
    // still uninitialised, so the session always ends this call without a device.
    if (pSession->hDevice != nullptr) {
        u32 closeStatus = _zelEng()->pfnDeviceClose(pSession->hDevice, closeFlag);
        if (closeStatus != KRO_RESULT_OK) ZU_LOG_ERROR("zelDeviceClose failed: (%d)", (int)closeStatus);
        setDevice(pSession, nullptr);
    }
    u32 status = KRO_RESULT_OK;
    // The flag is cleared even when uninitialise fails, so a second close does not uninitialise
    // again and returns 0.
    if (pSession->bEngineInitialized) {
        status = _zelEng()->pfnUninitialize();
        pSession->bEngineInitialized = 0;
        if (status != KRO_RESULT_OK) ZU_LOG_ERROR("zelUninitialize failed() (%d)", (int)status);
    }
    // The capture event and lock are freed and nulled whether or not a device was open, so the
    // next open allocates fresh ones.
    if (pSession->hCaptureEvent != nullptr) {
        palEventFree(pSession->hCaptureEvent);
        pSession->hCaptureEvent = nullptr;
    }
    if (pSession->hCaptureLock != nullptr) {
        palCriticalSectionFree(pSession->hCaptureLock);
        pSession->hCaptureLock = nullptr;
    }
    return status;
}

// Device initialisation loop; no attempt limit (the sensor module bounds its own).
u32 _zelUtilSessionDeviceReset(ZelUtilSession* pSession) {
    // Each pass asks the engine what to do next. The loop ends only on done, an engine failure, a
    // failed hard reset or an unknown action.
    for (;;) {
        ActionInfo action = {0, 0};
        u32 status = _zelEng()->pfnDeviceInitialize(pSession->hDevice, &action);
        if (status != KRO_RESULT_OK) {
            ZU_LOG_ERROR("zelDeviceInitialize failed (%d)", (int)status);
            // A failed initialise puts the session back in the INITIALIZING state and returns the
            // engine's status unchanged. The session open relies on this for the
            // need-to-reset-owner status.
            pSession->state.store(ZEL_UTIL_STATE_INITIALIZING);
            return status;
        }
        switch (action.action) {
            case ACTION_DONE:
                ZU_LOG_STATUS("zelDeviceInitialize completed.");
                pSession->state.store(ZEL_UTIL_STATE_READY);
                ZU_LOG_STATUS("Device Reset/Recovery successful");
                return KRO_RESULT_OK;
            case ACTION_CALL_AGAIN_AFTER:
                ZU_LOG_WARNING("zelDeviceInitialize - repeat initialization...");
                // The sleep uses the value the engine gave; a value of zero or less retries at
                // once.
                if (action.value > 0) _zelEng()->pfnSleep(static_cast<u32>(action.value));
                break;
            case ACTION_HARD_RESET:
                ZU_LOG_WARNING("initiating one more reset...");
                // A successful hard reset falls through to the next pass, which initialises again.
                status = _zelEng()->pfnDeviceHardReset(pSession->hDevice);
                if (status != KRO_RESULT_OK) {
                    ZU_LOG_ERROR("zelDeviceHardReset() failed with %x", status);
                    pSession->state.store(ZEL_UTIL_STATE_RESET_FAILED);
                    return status;
                }
                break;
            default:
                // An unknown action leaves the session state as it was.
                ZU_LOG_ERROR("Unexpected action ID %x in zelDeviceInitialize", action.action);
                return KRO_RESULT_GEN_ERROR;
        }
    }
}

// Firmware update loop. The output buffer that a 116 asks for replaces the earlier
// one and is freed on every end.
u32 _zelUtilDeviceUpdate(ZelUtilSession* pSession) {
    // in stays empty on every call. out persists across passes, so the engine can fill a buffer
    // sized on the pass before.
    ActionInfo action = {0, 0};
    BlobData in = {0, nullptr};
    BlobData out = {0, nullptr};
    u32 status = KRO_RESULT_GEN_INVALID;
    for (;;) {
        status = _zelEng()->pfnDeviceUpdateProcess(pSession->hDevice, &action, &in, &out);
        // The engine reports the size it needs in out.length. The old buffer is freed and a zeroed
        // one of that size is allocated, and the next pass calls again; a needed size of 512 gives
        // a 512-byte buffer with length 512. A needed size of zero is treated as an allocation
        // failure.
        if (status == KRO_RESULT_GEN_BUFFER_TOO_SMALL) {
            const u32 needed = out.length;
            if (out.pData != nullptr) PAL_MEM_FREE(out.pData);
            out.pData = needed != 0 ? static_cast<u8*>(PAL_MEM_ALLOC(needed)) : nullptr;
            if (out.pData == nullptr) {
                ZU_LOG_ERROR("Memory allocation failed.\n");
                status = KRO_RESULT_SYS_OUT_OF_MEMORY;
                break;
            }
            palMemSet(out.pData, 0, needed);
            out.length = needed;
            // Clearing status keeps this handled case from ending the loop, and the next pass's
            // own result is what gets returned.
            status = KRO_RESULT_OK;
        } else if (status != KRO_RESULT_OK) {
            ZU_LOG_ERROR("zelDeviceUpdateProcess failed (%d)", (int)status);
            break;
        } else if (action.action == ACTION_DONE) {
            ZU_LOG_STATUS("zelDeviceUpdateProcess completed.");
        } else if (action.action == ACTION_CALL_AGAIN_AFTER) {
            ZU_LOG_WARNING("zelDeviceUpdateProcess - repeat initialization...");
            if (action.value > 0) _zelEng()->pfnSleep(static_cast<u32>(action.value));
        } else if (action.action == ACTION_HARD_RESET) {
            ZU_LOG_WARNING("Performing hard reset...");
            status = _zelEng()->pfnDeviceHardReset(pSession->hDevice);
            if (status != KRO_RESULT_OK) {
                ZU_LOG_ERROR("zelDeviceHardReset() failed with %x", status);
                pSession->state.store(ZEL_UTIL_STATE_RESET_FAILED);
                break;
            }
        } else {
            ZU_LOG_ERROR("Unexpected action ID %x in zelDeviceUpdateProcess", action.action);
            status = KRO_RESULT_GEN_ERROR;
            break;
        }
        // Only DONE ends the loop with success and sets READY. Every other handled action goes
        // round again.
        if (action.action == ACTION_DONE) {
            pSession->state.store(ZEL_UTIL_STATE_READY);
            break;
        }
    }
    if (out.pData != nullptr) PAL_MEM_FREE(out.pData);
    return status;
}

// The open runs in this order: device, pairing blob, calibration blob, initialisation loop, then
// the optional firmware update. Any failure after the device open reaches the label at the end,
// which closes both the device and the engine.
u32 _zelUtilSessionOpen(ZelUtilSession* pSession, u32 flags, const BlobData* pDeviceId, const BlobData* pPairingData,
                const BlobData* pCalibrationData, const PalUsbDriverOpenParams* pParam) {
    if (pSession == nullptr) {
        ZU_LOG_ERROR("Input param is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // An open session is left as it is.
    if (pSession->hDevice != nullptr) {
        ZU_LOG_ERROR("Device is already open");
        return KRO_RESULT_GEN_OPERATION_DENIED;
    }
    bool needsPairing = false;
    u32 status = _zelUtilDeviceOpen(pSession, pDeviceId, pParam);
    if (status != KRO_RESULT_OK) goto out;

    // The blobs are passed as copies because the engine call takes a non-const descriptor. A
    // refused blob is only a warning, and the open goes on without it.
    if (pPairingData != nullptr) {
        BlobData copy = *pPairingData;
        u32 blobStatus = _zelEng()->pfnSetParamBlob(pSession->hDevice, ZEL_PARAM_ID_SENSOR_PAIRING_DATA, &copy);
        if (blobStatus != KRO_RESULT_OK) ZU_LOG_WARNING("zelSetParamBlob() failed (%d)", (int)blobStatus);
    }
    if (pCalibrationData != nullptr) {
        BlobData copy = *pCalibrationData;
        u32 blobStatus = _zelEng()->pfnSetParamBlob(pSession->hDevice, ZEL_PARAM_ID_SENSOR_CALIBRATION, &copy);
        if (blobStatus != KRO_RESULT_OK) ZU_LOG_WARNING("zelSetParamBlob() failed (%d)", (int)blobStatus);
    }

    status = _zelUtilSessionDeviceReset(pSession);
    // NEED_TO_RESET_OWNER from the initialisation loop does not stop the open. It is remembered
    // and returned only if every later step succeeds.
    if (status == KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER) {
        needsPairing = true;
        status = KRO_RESULT_OK;
    } else if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("_zelUtilSessionDeviceReset failed (%d)", (int)status);
        goto out;
    }

    // The firmware update runs unless the caller sets ZEL_UTIL_OPEN_NO_FW_UPDATE, and only when
    // the device reports ZEL_CAP_FW_UPDATE in capLow.
    if ((flags & ZEL_UTIL_OPEN_NO_FW_UPDATE) == 0) {
        ZelDeviceCapabilities caps = {0, 0};
        status = _zelEng()->pfnDeviceCapabilityGet(pSession->hDevice, &caps);
        if (status != KRO_RESULT_OK) {
            printf("zelDeviceCapabilityGet failed:%d \n", (int)status);
            goto out;
        }
        if (caps.capLow & ZEL_CAP_FW_UPDATE) {
            status = _zelUtilDeviceUpdate(pSession);
            if (status != KRO_RESULT_OK) {
                ZU_LOG_ERROR("_zelUtilDeviceUpdate failed (%d)", (int)status);
                goto out;
            }
        }
    }
    status = KRO_RESULT_OK;

out:
    if (status != KRO_RESULT_OK) {
        // A later failure wins over the re-pairing request: the device is gone then.
        _zelUtilDeviceClose(pSession, ZEL_UTIL_CLOSE_NOTIFY);
        return status;
    }
    return needsPairing ? KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER : KRO_RESULT_OK;
}

}  // namespace

u32 zelUtilSessionInit(ZelUtilSession** phZelSession) {
    // The log context is set up first, so the init's own logging, including the null-argument
    // error, has a target.
    ensureLogContext();
    ZU_LOG_STATUS("zelUtilSessionInit >>>>>>>>");
    u32 status = KRO_RESULT_OK;
    if (phZelSession == nullptr) {
        ZU_LOG_ERROR("Input param is null");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        // Raw allocation plus placement new pairs with the explicit destructor and free in uninit.
        // The count is raised as soon as the object exists, so the log context is held while the
        // session lives.
        void* block = PAL_MEM_ALLOC(sizeof(ZelUtilSession));
        if (block == nullptr) {
            ZU_LOG_ERROR("Memory allocation failed.\n");
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        } else {
            ZelUtilSession* pSession = new (block) ZelUtilSession();
            g_sessionCount.fetch_add(1);
            pSession->state.store(ZEL_UTIL_STATE_INITIALIZING);
            // The transfer limit starts at the largest u32. Batches are then bounded only by
            // ZEL_AVAILABLE_MEM_FOR_TPL_LIST until a smaller limit is set.
            pSession->nTransferLimit = 0xFFFFFFFFu;
            _zelUtilListInit(&pSession->cachedTemplateList);
            _zelUtilLedDefaultConfig(&pSession->ledEventsConfig);
            u32 ledStatus = zelUtilLedInitialize(pSession);
            // A failed LED initialise is only a warning, and the session is still handed out.
            if (ledStatus != KRO_RESULT_OK) ZU_LOG_WARNING("zelUtilLedInitialize failed (%d)", (int)ledStatus);
            *phZelSession = pSession;
        }
    }
    ZU_LOG_STATUS("zelUtilSessionInit <<<<<<<<");
    // On failure no session exists. The null call only logs and releases the log context when no
    // other session holds it, so the context created above does not linger.
    if (status != KRO_RESULT_OK) zelUtilSessionUninit(nullptr);
    return status;
}

u32 zelUtilSessionUninit(ZelUtilSession* hZelSession) {
    u32 status = KRO_RESULT_OK;
    {
        // The block closes ZU_TRACE's scope before the log context is released below.
        ZU_TRACE();
        if (hZelSession == nullptr) {
            ZU_LOG_ERROR("Input param is null");
            status = KRO_RESULT_GEN_NULL_POINTER;
        } else {
            ZelUtilSession* pSession = hZelSession;
            // The result is the LED uninitialise status. The close and the frees that follow
            // report nothing back.
            status = zelUtilLedUnInitialize(pSession);
            if (status != KRO_RESULT_OK) ZU_LOG_WARNING("zelUtilLedUnInitialize failed (%d)", (int)status);
            // A device still open is closed, so that nothing of it outlives the session.
            if (pSession->hDevice != nullptr || pSession->bEngineInitialized) {
                ZU_LOG_WARNING("Session released with its device open; closing it");
                _zelUtilDeviceClose(pSession, ZEL_UTIL_CLOSE_NOTIFY);
            }
            _zelUtilBlobFree(&pSession->dbPath);
            _zelUtilBlobFree(&pSession->cachedTuid);
            _zelUtilBlobFree(&pSession->cachedUserId);
            _zelUtilBlobFree(&pSession->lastSubId);
            _zelUtilBlobFree(&pSession->lastTuid);
            _zelUtilBlobFree(&pSession->lastUserId);
            _zelUtilBlobFree(&pSession->enrollSubId);
            _zelUtilBlobFree(&pSession->enrollUserId);
            _zelUtilBlobFree(&pSession->enrollTuid);
            // The cached template list is freed together with its entries' data, so every blob it
            // shared goes with it.
            _zelUtilListFree(&pSession->cachedTemplateList, true);
            // The destructor and free match the placement new in init. The count drops after the
            // memory is gone, so the release below sees the updated count.
            pSession->~ZelUtilSession();
            PAL_MEM_FREE(pSession);
            g_sessionCount.fetch_sub(1);
        }
    }
    releaseLogContextIfUnused();
    return status;
}

u32 zelUtilSessionOpenWithParam(ZelUtilSession* hZelSession, u32 flags, const BlobData* pDeviceId,
                                const BlobData* pPairingData, const BlobData* pCalibrationData,
                                const PalUsbDriverOpenParams* pParam) {
    ZU_TRACE();
    // This variant requires pParam; zelUtilSessionOpen passes null for it.
    if (pParam == nullptr) {
        ZU_LOG_ERROR("pParam param is NULL");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    return _zelUtilSessionOpen(hZelSession, flags, pDeviceId, pPairingData, pCalibrationData, pParam);
}

u32 zelUtilSessionOpen(ZelUtilSession* hZelSession, u32 flags, const BlobData* pDeviceId,
                       const BlobData* pPairingData, const BlobData* pCalibrationData) {
    ZU_TRACE();
    return _zelUtilSessionOpen(hZelSession, flags, pDeviceId, pPairingData, pCalibrationData, nullptr);
}

u32 zelUtilSessionClose(ZelUtilSession* hZelSession) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Input param is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // Close keeps the session object, so it can be opened again; only uninit frees it.
    return _zelUtilDeviceClose(hZelSession, ZEL_UTIL_CLOSE_NOTIFY);
}

// A device id is required here, with no discovery. The pairing, calibration, initialisation loop
// and firmware update of the session open are not run.
u32 zelUtilDeviceOpen(ZelUtilSession* hZelSession, const BlobData* pDeviceId) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("hZelSession param is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pDeviceId == nullptr) {
        ZU_LOG_ERROR("pDeviceId param is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    return _zelUtilDeviceOpen(hZelSession, pDeviceId, nullptr);
}

u32 zelUtilDeviceOpenWithParam(ZelUtilSession* hZelSession, const BlobData* pDeviceId,
                               const PalUsbDriverOpenParams* pParam) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("hZelSession param is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pDeviceId == nullptr) {
        ZU_LOG_ERROR("pDeviceId param is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pParam == nullptr) {
        ZU_LOG_ERROR("pParam param is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    return _zelUtilDeviceOpen(hZelSession, pDeviceId, pParam);
}

u32 zelUtilDeviceClose(ZelUtilSession* hZelSession, u32 closeFlag) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // closeFlag goes to the engine as given, whereas session close and uninit always pass
    // ZEL_UTIL_CLOSE_NOTIFY.
    return _zelUtilDeviceClose(hZelSession, closeFlag);
}

// The stored handle is returned as it is, null when no device is open, and the call succeeds
// either way.
u32 zelUtilSessionGetDeviceHandle(ZelUtilSession* hZelSession, ZelDevice** phZelDevice) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("hZelSession Input param is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (phZelDevice == nullptr) {
        ZU_LOG_ERROR(" phZelDevice Input param is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    *phZelDevice = hZelSession->hDevice;
    return KRO_RESULT_OK;
}

// An open device is required. The call reruns the initialisation loop, which updates the session
// state.
u32 zelUtilSessionDeviceReset(ZelUtilSession* hZelSession) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (hZelSession->hDevice == nullptr) {
        ZU_LOG_ERROR("Invalid device handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return _zelUtilSessionDeviceReset(hZelSession);
}

u32 zelUtilGetParam(ZelUtilSession* hZelSession, u32 id, u32* pValue) {
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The stored handle, which may be null, goes to the engine with no session-level check, and
    // the engine's answer is returned unchanged.
    return _zelEng()->pfnGetParam(hZelSession->hDevice, id, pValue);
}

u32 zelUtilSetParam(ZelUtilSession* hZelSession, u32 id, u32 value) {
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return _zelEng()->pfnSetParam(hZelSession->hDevice, id, value);
}

// ---- Match routine ------------------------------------------------------------------------

namespace {

u32 _zelUtilMisMatchImageToTemplates(ZelUtilSession* pSession, u32 count, ZelEnrollment* pEnrollments,
                                     BlobData* pResultOut, const u32* pAlgId) {
    ZU_TRACE();
    // The value the lock returns is handed back to the unlock below on every exit.
    bool taken = _zelUtilLedLock(pSession);
    ZelMatchResult result;
    // Zeroing the record leaves every blob empty, so the first results call can only report the
    // lengths it needs.
    palMemSet(&result, 0, sizeof(result));
    ZelMatchParam param = {2, 0, palGetTime(), 1, 1, 0};
    const ZelUtilEngineOps* eng = _zelEng();

    u32 status = eng->pfnMatchImageToTemplates(pSession->hDevice, &param, count, pEnrollments);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("zelMatchImageToTemplates failed - %d", (int)status);
        // MATCH_FAILED is not fatal here. The results are still fetched, and the status stays
        // MATCH_FAILED.
        if (status != KRO_RESULT_MATCHER_MATCH_FAILED) {
            ZU_LOG_ERROR("zelMatchImageToTemplates failed");
            goto out;
        }
    }
    {
        // The engine does not read its second argument.
        u32 getStatus = eng->pfnGetMatchResults(pSession->hDevice, nullptr, &result);
        // Each blob with a nonzero length gets a zeroed buffer of that length, and the results are
        // fetched again. For example, a tuid length of 32 gets 32 bytes, while a zero-length
        // userId stays empty.
        if (getStatus == KRO_RESULT_GEN_BUFFER_TOO_SMALL) {
            BlobData* blobs[3] = {&result.tuid, &result.subId, &result.userId};
            for (BlobData* pBlob : blobs) {
                if (pBlob->length == 0) continue;
                pBlob->pData = static_cast<u8*>(PAL_MEM_ALLOC(pBlob->length));
                if (pBlob->pData == nullptr) {
                    ZU_LOG_ERROR("Memory allocation failed.\n");
                    // A match failure already set is kept; otherwise the result becomes
                    // OUT_OF_MEMORY.
                    if (status == KRO_RESULT_OK) status = KRO_RESULT_SYS_OUT_OF_MEMORY;
                    // Lengths without data go nowhere.
                    for (BlobData* pEach : blobs) {
                        if (pEach->pData == nullptr) pEach->length = 0;
                    }
                    goto out;
                }
                palMemSet(pBlob->pData, 0, pBlob->length);
            }
            getStatus = eng->pfnGetMatchResults(pSession->hDevice, nullptr, &result);
        }
        // A failure to get the results replaces any earlier status, MATCH_FAILED included.
        if (getStatus != KRO_RESULT_OK) {
            ZU_LOG_ERROR("zelGetMatchResults failed with return value %d", (int)getStatus);
            status = getStatus;
            goto out;
        }
    }
    // Only a real match logs its index and score.
    if (status == KRO_RESULT_OK) {
        ZU_LOG_STATUS("++++++MATCHED matchIndex = %d, matchScore = %d", (int)result.matchIndex,
                      (int)result.matchScore);
    }

out:
    // The record, with the blobs allocated here, goes to the caller whatever happened.
    if (pResultOut != nullptr && pResultOut->pData != nullptr) {
        // At most sizeof(result) bytes are copied, and fewer into a smaller caller buffer: a
        // 16-byte buffer gets the first 16. The blob pointers in the copy point at memory
        // allocated here.
        u32 length = pResultOut->length < sizeof(result) ? pResultOut->length : (u32)sizeof(result);
        palMemCpy(pResultOut->pData, &result, length);
    }
    _zelUtilLedUnlock(pSession, taken);
    (void)pAlgId;
    return status;
}

}  // namespace

u32 _zelUtilMatchImageToTemplates(ZelUtilSession* pSession, u32 count, ZelEnrollment* pEnrollments,
                                  BlobData* pResultOut, const u32* pAlgId) {
    // Forwards every argument unchanged to the routine above.
    return _zelUtilMisMatchImageToTemplates(pSession, count, pEnrollments, pResultOut, pAlgId);
}
