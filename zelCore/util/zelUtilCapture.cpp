// The capture loop: the engine's resumable capture (start, process steps, metrics,
// finish) as one blocking call with progress events, a callback wait for the
// sensor's interrupt, the LED kept in step, and cancellation from another thread.
//
// Every engine call that talks to the sensor during a capture runs under the LED
// lock, and so do the moves of `state` to and from "capturing": the LED thread, which
// shows the ready pattern only while `state` is "capturing" and tests it under that
// lock, never sends between them. The callback wait holds no lock.
#include "zelUtilPriv.h"

namespace {

// Turns the engine's step-wise capture into blocking calls: start the capture, run the engine's
// process step and carry out each action it asks for (wait for the sensor's interrupt callback,
// sleep, dispatch events) until it is done, then read the image metrics and finish.
// zelUtilCaptureImage does all of this in one call, while zelUtilStartCapture, zelUtilFrameRead
// and zelUtilFinishCapture split it so that a rejected finger can be restarted. Events go to an
// optional callback; each is built, handed over and destroyed at once. Another thread ends a wait
// through zelUtilStopCapture, which sets the cancel and device-gone flags and then the capture
// event the wait blocks on.
struct StartValues {
    u32 captureFlags;
    u32 mode;
    u32 option;
};

// The three values of zelCaptureStart for the library's capture flags. Bit 2's
// option and bit 3 belong to zelUtilCaptureImage only.
StartValues startValues(u32 flags, bool wholeCapture) {
    StartValues values = {0, 0, 0};
    // NO_IMAGE wins over both mode bits, and mode 5 wins over mode 7. Example: MODE_7 with FLAG_8
    // gives {15, 1, 1} for a whole capture and {7, 1, 0} for zelUtilStartCapture.
    if (flags & ZEL_UTIL_CAPTURE_NO_IMAGE) {
        values = {0, 0, 0};
    } else if (flags & ZEL_UTIL_CAPTURE_MODE_5) {
        values = {5, 1, 0};
    } else if (flags & ZEL_UTIL_CAPTURE_MODE_7) {
        values = {7, 1, wholeCapture ? 1u : 0u};
    }
    if (wholeCapture && (flags & ZEL_UTIL_CAPTURE_FLAG_8)) values.captureFlags += 8;
    return values;
}

void eventDestroy(ZelUtilEvent* pEvent) {
    if (pEvent == nullptr) {
        ZU_LOG_WARNING("Invalid event handle pointer.");
        return;
    }
    if (pEvent->data != nullptr) PAL_MEM_FREE(pEvent->data);
    PAL_MEM_FREE(pEvent);
}

// On any failure *ppEvent is null; on success the data block is the event's own copy of size
// bytes.
u32 _zelUtilEventCreate(ZelUtilEvent** ppEvent, u32 id, u32 status, u32 size, const void* pData) {
    if (ppEvent == nullptr) {
        ZU_LOG_WARNING("Invalid event handle pointer.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    *ppEvent = nullptr;
    ZelUtilEvent* pEvent = static_cast<ZelUtilEvent*>(PAL_MEM_ALLOC(sizeof(ZelUtilEvent)));
    if (pEvent == nullptr) {
        ZU_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    pEvent->id = id;
    pEvent->status = status;
    pEvent->size = size;
    pEvent->data = nullptr;
    // A block even for size 0, as the event's data pointer is never null then.
    pEvent->data = static_cast<u8*>(PAL_MEM_ALLOC(size != 0 ? size : 1));
    if (pEvent->data == nullptr) {
        ZU_LOG_ERROR("Memory allocation failed.\n");
        PAL_MEM_FREE(pEvent);
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    if (size != 0) palMemCpy(pEvent->data, pData, size);
    *ppEvent = pEvent;
    return KRO_RESULT_OK;
}

// Hands one event to the callback (when there is one) and destroys it afterwards.
void raise(ZelUtilCaptureCallback pCallback, void* pContext, u32 id, u32 status, u32 size, const void* pData) {
    // With no callback no event is built.
    if (pCallback == nullptr) return;
    ZelUtilEvent* pEvent = nullptr;
    _zelUtilEventCreate(&pEvent, id, status, size, pData);
    // If the event could not be built, the callback still runs and gets a null event. The event is
    // destroyed once the callback returns, so the callback must not keep it.
    pCallback(pEvent, pContext);
    if (pEvent != nullptr) eventDestroy(pEvent);
}

// 401 or 420: the capture start tick, then the metrics when withMetrics.
void raiseCompletion(ZelUtilSession* pSession, ZelUtilCaptureCallback pCallback, void* pContext, u32 id,
                     u32 status, const ZelImageMetrics* pMetrics) {
    // The tick is stored little-endian at offset 0 and the metrics follow from offset 4; without
    // metrics only the tick size is sent.
    u8 data[ZEL_UTIL_EVENT_DATA_WITH_METRICS];
    storeLe32(data, pSession->captureStartTick);
    u32 size = ZEL_UTIL_EVENT_DATA_TICK_ONLY;
    if (pMetrics != nullptr) {
        palMemCpy(data + 4, pMetrics, sizeof(ZelImageMetrics));
        size = ZEL_UTIL_EVENT_DATA_WITH_METRICS;
    }
    raise(pCallback, pContext, id, status, size, data);
}

// Runs on the device's event thread, once per arming.
void _zelUtilCbStatusCallback(void* pEventData, void* pContext) {
    ZelUtilSession* pSession = static_cast<ZelUtilSession*>(pContext);
    u32 status = 0;
    // The status is the first four bytes of the event data, or 0 when there is none. It is stored
    // before the event is set, so the woken waiter reads this value.
    if (pEventData != nullptr) palMemCpy(&status, pEventData, sizeof(status));
    pSession->cbStatus.store(status);
    palEventSet(pSession->hCaptureEvent);
}

// Waits for the device callback of eventType (waitMs 0: no limit). An arming that
// fails is answered at once: nothing would ever end the wait.
u32 _zelUtilWaitForCbStatus(ZelUtilSession* pSession, u32 eventType, u32 waitMs) {
    // After waking, a device that went away comes first, then a cancel, then the timeout or the
    // callback's status. Each flag is cleared when it is answered, so one request ends one wait.
    const ZelUtilEngineOps* eng = _zelEng();
    u32 status = eng->pfnDeviceEnableCallback(pSession->hDevice, eventType, _zelUtilCbStatusCallback, pSession);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("zelDeviceEnableCallback failed (%d)", (int)status);
        return status;
    }
    if (waitMs == 0) {
        waitMs = PAL_WAIT_INFINITE;
    } else {
        ZU_LOG_STATUS("capture timeout set to %d", (int)waitMs);
    }
    status = palEventWaitFor(pSession->hCaptureEvent, waitMs);
    if (pSession->bDeviceGone.load() != 1) {
        if (status == KRO_RESULT_OK && pSession->bCaptureCanceled.load() == 0) {
            status = pSession->cbStatus.load();
            if (status != KRO_RESULT_OK) ZU_LOG_WARNING("Finger status event handler returns failure(%d)", (int)status);
        } else if (status == KRO_RESULT_GEN_TIMEOUT || pSession->bCaptureCanceled.load() != 0) {
            bool taken = _zelUtilLedLock(pSession);
            pSession->state.store(ZEL_UTIL_STATE_READY);
            _zelUtilSetLedEventLogged(pSession, ZEL_UTIL_LED_EVENT_OFF);
            _zelUtilLedUnlock(pSession, taken);
        }
    }
    eng->pfnDeviceDisableCallback(pSession->hDevice, ZEL_DEVICE_EVENT_TYPE_INTERRUPT);
    if (pSession->bDeviceGone.load() == 1) {
        pSession->bDeviceGone.store(0);
        pSession->bCaptureCanceled.store(0);
        return KRO_RESULT_SENSOR_UNAVAILABLE;
    }
    if (pSession->bCaptureCanceled.load() == 1) {
        pSession->bCaptureCanceled.store(0);
        return KRO_RESULT_GEN_OPERATION_CANCELED;
    }
    return status;
}

// Drives the capture steps until the image is ready (action 0), a restart request,
// a cancel or a failure.
u32 _zelUtilCaptureProcessLoop(ZelUtilSession* pSession, ZelUtilCaptureCallback pCallback, void* pContext, u32 timeoutMs,
                       u32* pRestart) {
    const ZelUtilEngineOps* eng = _zelEng();
    ActionInfo action = {0, 0};
    u32 captureStatus = ZEL_CAPTURE_STATUS_WAITING;
    bool fingerReported = false;
    bool firstWaitDone = false;
    u32 status = KRO_RESULT_GEN_INVALID;
    // The start tick is taken now and again after the first wait, so completions measure from the
    // first interrupt when there was one.
    pSession->captureStartTick = eng->pfnGetTickCount();
    for (;;) {
        // Checked before each step, so a cancel set during a step or sleep ends the loop at the
        // next turn.
        if (pSession->bCaptureCanceled.load() == 1) {
            bool taken = _zelUtilLedLock(pSession);
            pSession->state.store(ZEL_UTIL_STATE_READY);
            _zelUtilSetLedEventLogged(pSession, ZEL_UTIL_LED_EVENT_OFF);
            _zelUtilLedUnlock(pSession, taken);
            break;
        }
        {
            bool taken = _zelUtilLedLock(pSession);
            status = eng->pfnCaptureProcess(pSession->hDevice, &action, &captureStatus, nullptr);
            _zelUtilLedUnlock(pSession, taken);
        }
        if (status != KRO_RESULT_OK) {
            ZU_LOG_ERROR("zelCaptureProcess() failed(%d)", (int)status);
            break;
        }
        // Reported once per loop call, with the LED turned off when the finger is first seen.
        if (captureStatus == ZEL_CAPTURE_STATUS_FINGER_DETECTED && !fingerReported) {
            ZU_LOG_STATUS("VOB_CAPTURE_STATUS_FD_DETECTED by %d status", (int)captureStatus);
            _zelUtilShowLedEvent(pSession, ZEL_UTIL_LED_EVENT_OFF);
            raise(pCallback, pContext, EVT_CAPTURE_STATUS_FINGER_DETECTED, 0, 0, nullptr);
            fingerReported = true;
        }
        switch (action.action) {
            case ACTION_WAIT_INTERRUPT: {
                // A caller timeout replaces the device's suggested wait; with none, the device's
                // wait running out only leads to another step.
                const u32 waitMs = timeoutMs != 0 ? timeoutMs : static_cast<u32>(action.value);
                status = _zelUtilWaitForCbStatus(pSession, ZEL_DEVICE_EVENT_TYPE_INTERRUPT, waitMs);
                if (status == KRO_RESULT_GEN_TIMEOUT && timeoutMs == 0) {
                    // The device's own wait ran out: ask the sensor again.
                    status = KRO_RESULT_OK;
                } else if (status != KRO_RESULT_OK) {
                    ZU_LOG_WARNING("_zelUtilWaitForCbStatus() failed(%d)", (int)status);
                    goto out;
                }
                if (!firstWaitDone) {
                    pSession->captureStartTick = eng->pfnGetTickCount();
                    firstWaitDone = true;
                }
                break;
            }
            case ACTION_CALL_AGAIN_AFTER:
                // A value of zero or less skips the sleep and steps again at once.
                if (action.value > 0) eng->pfnSleep(static_cast<u32>(action.value));
                break;
            case ACTION_CAPTURE_EVENT:
                raise(pCallback, pContext, EVT_CAPTURE_DISPATCH_EVENTS, 0, 0, nullptr);
                break;
            case ACTION_DONE:
                break;
            default:
                ZU_LOG_ERROR("Unexpected action Id(%d)", (int)action.action);
                status = KRO_RESULT_GEN_ERROR;
                goto out;
        }
        // Tested after the action has run: captureStatus 4 raises the rejected event, sets
        // *pRestart when given and ends the loop; zelUtilFrameRead then restarts the capture.
        if (captureStatus == 4) {
            if (pRestart != nullptr) *pRestart = 1;
            ZU_LOG_STATUS("VOB_CAPTURE_STATUS_RESTART");
            raise(pCallback, pContext, EVT_CAPTURE_STATUS_FINGER_REJECTED, 0, 0, nullptr);
            break;
        }
        if (action.action == ACTION_DONE) {
            raise(pCallback, pContext, EVT_CAPTURE_STATUS_FINGER_SETTLED, 0, 0, nullptr);
            break;
        }
    }
out:
    // A cancel still flagged overrides the status, since the top-of-loop break would otherwise
    // return the last step's status or GEN_INVALID.
    if (pSession->bCaptureCanceled.load() == 1) status = KRO_RESULT_GEN_OPERATION_CANCELED;
    return status;
}

// Image metrics into *pMetrics and words 2 to 5 into the capture information.
u32 _zelUtilGetImage(ZelUtilSession* pSession, ZelCaptureInfo* pCaptureInfo, ZelImageMetrics* pMetrics) {
    u32 status = _zelEng()->pfnCaptureGetImageMetrics(pSession->hDevice, pMetrics);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("zelCaptureGetImageMetrics failed (%d)", (int)status);
        ZU_LOG_ERROR("_zelUtilGetImage failed");
        return status;
    }
    if (pCaptureInfo != nullptr) {
        pCaptureInfo->imageQuality = pMetrics->imageQuality;
        pCaptureInfo->imageCoverage = pMetrics->imageCoverage;
        pCaptureInfo->imageInfo1 = pMetrics->imageInfo1;
        pCaptureInfo->imageInfo2 = pMetrics->imageInfo2;
    }
    return KRO_RESULT_OK;
}

}  // namespace

// Starts, runs the loop, reads the metrics unless NO_IMAGE is set, and finishes. With a callback
// it raises ARMED after the start and exactly one COMPLETED event, carrying the metrics on success
// and otherwise the failing status with the tick only. Whatever happens, the session is left READY
// with the cancel flag cleared and the capture event reset.
u32 zelUtilCaptureImage(ZelUtilSession* hZelSession, u32 flags, ZelCaptureInfo* pCaptureInfo, BlobData* pImage,
                        u32 timeoutMs, ZelUtilCaptureCallback pCallback, void* pContext) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    const ZelUtilEngineOps* eng = _zelEng();
    const StartValues values = startValues(flags, true);
    ZU_LOG_STATUS("captureFlags %d", (int)values.captureFlags);
    bool started = false;
    bool completionRaised = false;
    u32 status = KRO_RESULT_GEN_INVALID;
    {
        // The ready pattern, the start and the move to "capturing" in one hold of the
        // LED lock.
        bool taken = _zelUtilLedLock(pSession);
        _zelUtilSetLedEventLogged(pSession, ZEL_UTIL_LED_EVENT_READY);
        status = eng->pfnCaptureStart(pSession->hDevice, values.captureFlags, values.mode, values.option);
        if (status == KRO_RESULT_OK) {
            pSession->state.store(ZEL_UTIL_STATE_CAPTURING);
            started = true;
        }
        _zelUtilLedUnlock(pSession, taken);
    }
    if (!started) {
        ZU_LOG_ERROR("zelCaptureStart() failed (%d)", (int)status);
        goto finish;
    }
    raise(pCallback, pContext, EVT_CAPTURE_STATUS_ARMED, 0, 0, nullptr);

    status = _zelUtilCaptureProcessLoop(pSession, pCallback, pContext, timeoutMs, nullptr);
    if (status == KRO_RESULT_GEN_OPERATION_CANCELED) {
        ZU_LOG_STATUS("Capture canceled");
    } else if (status == KRO_RESULT_OK) {
        ZelImageMetrics metrics;
        palMemSet(&metrics, 0, sizeof(metrics));
        // With NO_IMAGE the completion still carries metrics, all zero.
        if ((flags & ZEL_UTIL_CAPTURE_NO_IMAGE) == 0) {
            status = _zelUtilGetImage(pSession, pCaptureInfo, &metrics);
            if (status != KRO_RESULT_OK) goto finish;
        }
        if (pCallback != nullptr) {
            raiseCompletion(pSession, pCallback, pContext, EVT_CAPTURE_STATUS_COMPLETED, KRO_RESULT_OK, &metrics);
            completionRaised = true;
        }
    }

finish:
    {
        bool taken = _zelUtilLedLock(pSession);
        // A device that went away is not asked to finish.
        if (started && status != KRO_RESULT_SENSOR_UNAVAILABLE) {
            // A canceled capture is finished with flag 1, any other with 0.
            const u32 freeFlag = status == KRO_RESULT_GEN_OPERATION_CANCELED ? 1u : 0u;
            u32 finishStatus = eng->pfnCaptureFinish(pSession->hDevice, freeFlag);
            if (finishStatus != KRO_RESULT_OK) {
                ZU_LOG_WARNING("zelCaptureFinish failed (%d)", (int)finishStatus);
                // A finish failure replaces only a successful status, so an earlier error stays
                // visible.
                if (status == KRO_RESULT_OK) status = finishStatus;
            }
        }
        pSession->state.store(ZEL_UTIL_STATE_READY);
        _zelUtilLedUnlock(pSession, taken);
    }
    // Cleared after the finish so that a cancel left over from this capture does not end the next
    // one at its first check; the event reset keeps a leftover set from ending the next wait at
    // once.
    pSession->bCaptureCanceled.store(0);
    if (pSession->hCaptureEvent != nullptr) palEventReset(pSession->hCaptureEvent);
    if (!completionRaised && pCallback != nullptr) {
        raiseCompletion(pSession, pCallback, pContext, EVT_CAPTURE_STATUS_COMPLETED, status, nullptr);
    }
    (void)pImage;
    return status;
}

// The flags are set before the event, so the waiter sees on waking why it woke. deviceGone 1 makes
// the wait return SENSOR_UNAVAILABLE, and zelUtilCaptureImage then skips the finish.
u32 zelUtilStopCapture(ZelUtilSession* hZelSession, u32 deviceGone) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 status = palCriticalSectionEnter(hZelSession->hCaptureLock);
    if (status != KRO_RESULT_OK) return status;
    hZelSession->bCaptureCanceled.store(1);
    hZelSession->bDeviceGone.store(deviceGone);
    palEventSet(hZelSession->hCaptureEvent);
    palCriticalSectionLeave(hZelSession->hCaptureLock);
    return KRO_RESULT_OK;
}

// Sets the flag without waking a wait; a value of 0 withdraws a cancel not yet acted on.
u32 zelUtilSetCaptureCancel(ZelUtilSession* hZelSession, u32 value) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 status = palCriticalSectionEnter(hZelSession->hCaptureLock);
    if (status != KRO_RESULT_OK) return status;
    ZU_LOG_STATUS("current bCaptureCanceled is %d", (int)hZelSession->bCaptureCanceled.load());
    hZelSession->bCaptureCanceled.store(value);
    ZU_LOG_STATUS("set bCaptureCanceled with %d", (int)value);
    palCriticalSectionLeave(hZelSession->hCaptureLock);
    return KRO_RESULT_OK;
}

// Unlike zelUtilCaptureImage it does not show the ready pattern itself. A non-zero restart skips
// the ARMED event, as zelUtilFrameRead calls it this way after a rejected finger.
u32 zelUtilStartCapture(ZelUtilSession* hZelSession, u32 flags, u32 restart, ZelUtilCaptureCallback pCallback,
                        void* pContext) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    const StartValues values = startValues(flags, false);
    bool taken = _zelUtilLedLock(pSession);
    u32 status = _zelEng()->pfnCaptureStart(pSession->hDevice, values.captureFlags, values.mode, values.option);
    if (status == KRO_RESULT_OK) pSession->state.store(ZEL_UTIL_STATE_CAPTURING);
    _zelUtilLedUnlock(pSession, taken);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("zelCaptureStart() failed (%d)", (int)status);
        return status;
    }
    if (!restart) raise(pCallback, pContext, EVT_CAPTURE_STATUS_ARMED, 0, 0, nullptr);
    return KRO_RESULT_OK;
}

// Expects a capture already started by zelUtilStartCapture, and on success leaves it unfinished
// for zelUtilFinishCapture. Each restart request finishes the capture with flag 1, starts it again
// without a new ARMED event and runs the loop once more, until an image, a cancel or a failure.
u32 zelUtilFrameRead(ZelUtilSession* hZelSession, u32 flags, ZelCaptureInfo* pCaptureInfo, BlobData* pImage,
                     u32 timeoutMs, ZelUtilCaptureCallback pCallback, void* pContext) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    bool completionRaised = false;
    u32 status = KRO_RESULT_GEN_INVALID;
    for (;;) {
        u32 restart = 0;
        status = _zelUtilCaptureProcessLoop(pSession, pCallback, pContext, timeoutMs, &restart);
        if (status == KRO_RESULT_GEN_OPERATION_CANCELED) ZU_LOG_STATUS("Capture canceled");
        if (status != KRO_RESULT_OK) break;
        if (restart) {
            ZU_LOG_STATUS("Processing false trigger");
            bool taken = _zelUtilLedLock(pSession);
            _zelEng()->pfnCaptureFinish(pSession->hDevice, 1);
            _zelUtilLedUnlock(pSession, taken);
            status = zelUtilStartCapture(pSession, flags, 1, pCallback, pContext);
            if (status != KRO_RESULT_OK) break;
            continue;
        }
        ZelImageMetrics metrics;
        palMemSet(&metrics, 0, sizeof(metrics));
        // Here the metrics are read whatever the flags are.
        status = _zelUtilGetImage(pSession, pCaptureInfo, &metrics);
        if (status == KRO_RESULT_OK && pCallback != nullptr) {
            raiseCompletion(pSession, pCallback, pContext, EVT_FRAME_READ_COMPLETED, KRO_RESULT_OK, &metrics);
            completionRaised = true;
        }
        break;
    }
    if (!completionRaised && pCallback != nullptr) {
        raiseCompletion(pSession, pCallback, pContext, EVT_FRAME_READ_COMPLETED, status, nullptr);
    }
    (void)pImage;
    return status;
}

// Always finishes with flag 0 and returns to READY, then clears the cancel flag and the event as
// zelUtilCaptureImage does; the COMPLETED event carries the status and no data.
u32 zelUtilFinishCapture(ZelUtilSession* hZelSession, ZelUtilCaptureCallback pCallback, void* pContext) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    bool taken = _zelUtilLedLock(pSession);
    u32 status = _zelEng()->pfnCaptureFinish(pSession->hDevice, 0);
    pSession->state.store(ZEL_UTIL_STATE_READY);
    _zelUtilLedUnlock(pSession, taken);
    if (status != KRO_RESULT_OK) ZU_LOG_WARNING("zelCaptureFinish failed (%d)", (int)status);
    pSession->bCaptureCanceled.store(0);
    if (pSession->hCaptureEvent != nullptr) palEventReset(pSession->hCaptureEvent);
    raise(pCallback, pContext, EVT_CAPTURE_STATUS_COMPLETED, status, 0, nullptr);
    return status;
}

// The event is reset first so that an earlier set cannot end this wait at once. fingerState 1 to 3
// choose the device event type, any other value arms type 0, and timeoutMs 0 waits without limit.
u32 zelUtilWaitForCbStatus(ZelUtilSession* hZelSession, u32 fingerState, u32 timeoutMs) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (hZelSession->hCaptureEvent != nullptr) palEventReset(hZelSession->hCaptureEvent);
    u32 eventType = 0;
    switch (fingerState) {
        case 1: eventType = ZEL_DEVICE_EVENT_TYPE_INTERRUPT; break;
        case 2: eventType = ZEL_DEVICE_EVENT_TYPE_3; break;
        case 3: eventType = ZEL_DEVICE_EVENT_TYPE_2; break;
        default: eventType = 0; break;
    }
    u32 status = _zelUtilWaitForCbStatus(hZelSession, eventType, timeoutMs);
    if (status != KRO_RESULT_OK) ZU_LOG_WARNING("_zelUtilWaitForCbStatus() failed(%d)", (int)status);
    return status;
}

u32 zelUtilGetLastSavedFilename(ZelUtilSession* hZelSession, char* pFilename, u32 fileType) {
    PalDebugLogCtx* ctx = g_pZelUtilLogCtx.load();
    if (ctx != nullptr) palDebugTraceEnter(ctx, ZEL_UTIL_TAG, __func__);
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pFilename == nullptr) {
        ZU_LOG_ERROR("pFilename is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // Other file types return OK without writing to pFilename.
    if (fileType == 1 || fileType == 2) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    return KRO_RESULT_OK;
}

u32 zelUtilTagEvent(ZelUtilSession* hZelSession, const char* pTag) {
    ZU_TRACE();
    // pTag is not read.
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}
