// Capture: the sensor matches inside itself, so a capture arms the sensor's frame
// acquisition, waits for the frame-ready event and the frame counter, and hands the
// engine a 24-byte image header in place of image data. Resumable: start, process
// (one step per call), get-image, finish.
#include "orbinSensor.h"

namespace {

#define ORBIN_FRAME_STATUS_FINGER 0x01u
#define ORBIN_FRAME_STATUS_READY 0x02u
#define ORBIN_SENSOR_STATE_FINGER 2u
// Event reads of one frame-event step: the sensor queues at most 64 events, 32 a read.
#define ORBIN_CAPTURE_EVENT_READS_MAX 4u

// Acquisition flags, mode, option byte and argument from the caller's flags, mode and
// option. The option byte is bit 0x01 of the caller's mode, not of the acquisition mode.
void _orbinCaptureAcquisitionParams(u32 flags, u32 mode, u32 option, u32* pAcqFlags, u32* pAcqMode, u8* pOption,
                                    u32* pArgument) {
    u32 acqFlags = 4, acqMode = 0, argument = 0;
    if ((flags & 0x01u) == 0) {
        acqMode = 1;
        argument = option;
        if (option == 0) acqFlags = 1;
    } else if (flags & 0x02u) {
        acqMode = 2;
        argument = 1;
    } else {
        acqFlags = 1;
        acqMode = 3;
    }
    acqFlags |= (flags & 0x08u) ? 0x08u : 0x10u;
    *pAcqFlags = acqFlags;
    *pAcqMode = acqMode;
    *pOption = (mode & 0x01u) ? 1 : 0;
    *pArgument = argument;
}

// The frame-ready event alone: the sensor reports nothing else while the capture
// starts (finger events configured during the capture join it, orbinEventConfig).
u32 _orbinCaptureEventsEnable(OrbinSensorContext* hSensor) {
    return _orbinEventConfigSend(hSensor, VOB_EVENT_FRAME_READY);
}

// Reads the pending firmware events into a blob of its own; notes the frame-ready
// events and keeps the last one's data word 2. *pMask: the frame-ready bit when seen.
// Events the caller configured may wait ahead of the frame-ready event, more than one
// read takes: while none was frame-ready and the sensor reports more, the next ones
// are read too (a bounded number of reads), or the frame would never be seen.
u32 _orbinCaptureFrameEventGet(OrbinSensorContext* hSensor, OrbinCaptureContext* pCtx, u32* pMask) {
    *pMask = 0;
    hSensor->eventSeqNum = 0;
    u32 result = KRO_RESULT_OK;
    for (u32 read = 0; read < ORBIN_CAPTURE_EVENT_READS_MAX; ++read) {
        BlobData events = {0, nullptr};
        u32 more = 0, pending = 0;
        result = orbinEventDataGet(hSensor, &events, &more, &pending);
        u32 count = 0;
        if (result == KRO_RESULT_OK && events.pData != nullptr) {
            kro::ByteReader reader(events.pData, events.length);
            reader.le32(&count);
            for (u32 i = 0; i < count; ++i) {
                u32 mask = 0, data1 = 0, data2 = 0;
                if (!reader.le32(&mask) || !reader.le32(&data1) || !reader.le32(&data2)) break;
                if (mask & VOB_EVENT_FRAME_READY) {
                    *pMask |= VOB_EVENT_FRAME_READY;
                    pCtx->frameEventData = data2;
                }
            }
        }
        orbinBlobFree(&events);
        if (result != KRO_RESULT_OK || (*pMask & VOB_EVENT_FRAME_READY) || count == 0 || pending == 0) break;
    }
    return result;
}

// Zero-filled 24 bytes: u32 frame event data; u16 ninth and fifth frame dimension
// values at 12 and 14; 'P' at 20.
u32 _orbinCaptureImageHeaderFill(OrbinSensorContext* hSensor) {
    ORBIN_TRACE_ENTER();
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("hSensor is NULL");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    OrbinCaptureContext* pCtx = hSensor->pCaptureCtx;
    u8* header = static_cast<u8*>(PAL_MEM_ALLOC(VOB_IMAGE_HEADER_SIZE));
    if (header == nullptr) {
        ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(header, 0, VOB_IMAGE_HEADER_SIZE);
    kro::storeLe32(header, pCtx->frameEventData);
    kro::storeLe16(header + 12, hSensor->frameDimension.value[8]);
    kro::storeLe16(header + 14, hSensor->frameDimension.value[4]);
    header[20] = 'P';
    orbinBlobFree(&pCtx->imageHeader);
    pCtx->imageHeader.pData = header;
    pCtx->imageHeader.length = VOB_IMAGE_HEADER_SIZE;
    ORBIN_TRACE_EXIT();
    return KRO_RESULT_OK;
}

// Undoes a capture start that failed part-way: no capture context, navigation idle,
// and every event off again, as after a finish, when the frame-ready event was on.
void _orbinCaptureStartUndo(OrbinSensorContext* hSensor, bool eventsEnabled) {
    _orbinCaptureCtxFree(hSensor);
    hSensor->navigationState = ORBIN_NAV_IDLE;
    if (eventsEnabled) _orbinEventConfigSend(hSensor, 0);
}

}  // namespace

void _orbinCaptureCtxFree(OrbinSensorContext* hSensor) {
    if (hSensor->pCaptureCtx != nullptr) {
        orbinBlobFree(&hSensor->pCaptureCtx->imageHeader);
        PAL_MEM_FREE(hSensor->pCaptureCtx);
        hSensor->pCaptureCtx = nullptr;
    }
}

// Frame-ready status from the device state: bit 0x01 finger present (sensor state 2),
// bit 0x02 frame ready (the frame counter changed). The new state is kept.
u32 orbinCaptureFrameReadyStatusGet(OrbinSensorContext* hSensor, u32* pStatus) {
    const u8 previousFrameCounter = hSensor->deviceState[1];
    u32 result = orbinProtoIoControl(hSensor, KRODRV_IOCTL_GET_DEVICE_STATE, nullptr, 0, hSensor->deviceState,
                                     sizeof(hSensor->deviceState), nullptr);
    if (result != KRO_RESULT_OK) return result;
    u32 status = 0;
    if (hSensor->deviceState[0] == ORBIN_SENSOR_STATE_FINGER) status |= ORBIN_FRAME_STATUS_FINGER;
    if (hSensor->deviceState[1] != previousFrameCounter) status |= ORBIN_FRAME_STATUS_READY;
    *pStatus = status;
    return KRO_RESULT_OK;
}

u32 orbinCaptureStart(OrbinSensorContext* hSensor, ActionInfo* pAction, u32 flags, u32 mode, u32 option) {
    ORBIN_TRACE_ENTER();
    if (pAction == nullptr) {
        ORBIN_LOG_ERROR("pActionInfo is NULL");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    *pAction = ActionInfo{ACTION_DONE, 0};
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("hSensor is NULL");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (hSensor->navigationState == ORBIN_NAV_EVENTS) {
        ORBIN_LOG_ERROR("Sensor is in NAV state");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_OPERATION_DENIED;
    }

    _orbinCaptureCtxFree(hSensor);
    OrbinCaptureContext* pCtx = static_cast<OrbinCaptureContext*>(PAL_MEM_ALLOC(sizeof(OrbinCaptureContext)));
    if (pCtx == nullptr) {
        ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
        hSensor->navigationState = ORBIN_NAV_IDLE;
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(pCtx, 0, sizeof(*pCtx));
    hSensor->pCaptureCtx = pCtx;
    hSensor->navigationState = ORBIN_NAV_CAPTURE;
    pCtx->flags = flags;
    pCtx->mode = mode;

    u32 result = _orbinCaptureEventsEnable(hSensor);
    if (result != KRO_RESULT_OK) {
        _orbinCaptureStartUndo(hSensor, false);
        ORBIN_TRACE_EXIT();
        return result;
    }
    ORBIN_LOG_STATUS("Capture started");

    u32 acqFlags, acqMode, argument;
    u8 acqOption;
    _orbinCaptureAcquisitionParams(flags, mode, option, &acqFlags, &acqMode, &acqOption, &argument);
    hSensor->deviceState[1] = 0;  // the next frame counter read counts as a new frame

    result = orbinCmdFrameAcquire(hSensor, acqFlags, acqMode, acqOption, argument);
    if (result == KRO_RESULT_SENSOR_FRAME_PENDING) {
        result = orbinCmdFrameFinish(hSensor);
        if (result == KRO_RESULT_OK) result = orbinCmdFrameAcquire(hSensor, acqFlags, acqMode, acqOption, argument);
    }
    if (result == KRO_RESULT_OK) {
        pCtx->started = 1;
        if ((mode & 0x01u) && (flags & 0x01u) && (flags & 0x02u)) pCtx->fingerReportPending = 1;
    } else {
        _orbinCaptureStartUndo(hSensor, true);
    }
    ORBIN_TRACE_EXIT();
    return result;
}

u32 orbinCaptureProcess(OrbinSensorContext* hSensor, ActionInfo* pAction, u32* pStatus) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (pAction == nullptr) {
        ORBIN_LOG_ERROR("pActionInfo is NULL");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (pStatus == nullptr) {
        ORBIN_LOG_ERROR("pStatus is NULL");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("hSensor is NULL");
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else if (hSensor->pCaptureCtx == nullptr) {
        ORBIN_LOG_ERROR("Capture was not started!");
        result = KRO_RESULT_GEN_NULL_POINTER;
    }
    if (result != KRO_RESULT_OK) {
        if (pAction != nullptr) *pAction = ActionInfo{ACTION_DONE, 0};
        ORBIN_TRACE_EXIT();
        return result;
    }

    OrbinCaptureContext* pCtx = hSensor->pCaptureCtx;
    *pAction = ActionInfo{ACTION_CALL_AGAIN_AFTER, 0};
    *pStatus = VOB_CAPTURE_STATUS_IN_PROGRESS;
    bool stepAgain = true;
    while (stepAgain) {
        stepAgain = false;
        switch (pCtx->step) {
            case ORBIN_CAPTURE_STEP_START:
                pCtx->step = ORBIN_CAPTURE_STEP_FRAME_EVENT;
                if (hSensor->deviceInfo.transport == ORBIN_TRANSPORT_USB) {
                    *pAction = ActionInfo{ACTION_WAIT_INTERRUPT, -1};
                } else {
                    stepAgain = true;
                }
                break;
            case ORBIN_CAPTURE_STEP_FRAME_EVENT: {
                ORBIN_LOG_STATUS("Getting event status");
                u32 mask = 0;
                result = _orbinCaptureFrameEventGet(hSensor, pCtx, &mask);
                if (result != KRO_RESULT_OK) {
                    ORBIN_LOG_WARNING("orbinEventDataGet failed(%d)", (int)result);
                    ORBIN_LOG_WARNING("Frame_ready event is not received(%d), re-enable DRDY listening", (int)mask);
                } else if ((mask & VOB_EVENT_FRAME_READY) == 0) {
                    ORBIN_LOG_WARNING("Frame_ready event is not received(%d), re-enable DRDY listening", (int)mask);
                    *pAction = ActionInfo{ACTION_WAIT_INTERRUPT, -1};
                } else {
                    pCtx->step = ORBIN_CAPTURE_STEP_FRAME_STATUS;
                    stepAgain = true;
                }
                break;
            }
            case ORBIN_CAPTURE_STEP_FRAME_STATUS: {
                ORBIN_LOG_STATUS("orbinCaptureFrameReadyStatusGet");
                u32 frameStatus = 0;
                result = orbinCaptureFrameReadyStatusGet(hSensor, &frameStatus);
                if (result != KRO_RESULT_OK) {
                    ORBIN_LOG_WARNING("orbinProtoIoControl is failed with: %d", (int)result);
                    break;
                }
                if (pCtx->fingerReportPending && (frameStatus & (ORBIN_FRAME_STATUS_FINGER | ORBIN_FRAME_STATUS_READY))) {
                    *pStatus = VOB_CAPTURE_STATUS_FINGER_PRESENT;
                    pCtx->fingerReportPending = 0;
                    if (frameStatus & ORBIN_FRAME_STATUS_READY) {
                        pCtx->step = ORBIN_CAPTURE_STEP_FRAME_READ;
                        break;  // the finger report now, the image on the next call
                    }
                }
                if ((frameStatus & ORBIN_FRAME_STATUS_READY) == 0) {
                    ORBIN_LOG_STATUS("The frame is not ready (status=%d), enable frame ready listening",
                                     (int)frameStatus);
                    *pAction = ActionInfo{ACTION_WAIT_INTERRUPT, -1};
                } else {
                    pCtx->step = ORBIN_CAPTURE_STEP_FRAME_READ;
                    stepAgain = true;
                }
                break;
            }
            case ORBIN_CAPTURE_STEP_FRAME_READ:
                ORBIN_LOG_STATUS("orbinCaptureFrameRead");
                result = _orbinCaptureImageHeaderFill(hSensor);
                if (result != KRO_RESULT_OK) break;
                *pStatus = VOB_CAPTURE_STATUS_IMAGE_READY;
                pCtx->step = ORBIN_CAPTURE_STEP_COMPLETE;
                stepAgain = true;
                break;
            case ORBIN_CAPTURE_STEP_COMPLETE:
            default:
                ORBIN_LOG_STATUS("orbinCaptureComplete");
                *pAction = ActionInfo{ACTION_DONE, 0};
                break;
        }
    }
    if (result != KRO_RESULT_OK) *pAction = ActionInfo{ACTION_DONE, 0};
    ORBIN_TRACE_EXIT();
    return result;
}

u32 orbinCaptureGetImage(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pImage, BlobData* pExtra) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (pAction == nullptr) {
        ORBIN_LOG_ERROR("pActionInfo is NULL");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("hSensor is NULL");
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else if (pImage == nullptr) {
        ORBIN_LOG_ERROR("pImage is NULL");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (hSensor->pCaptureCtx == nullptr) {
        ORBIN_LOG_ERROR("pCaptureCtx is NULL");
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        *pImage = hSensor->pCaptureCtx->imageHeader;  // the caller's from now on
        hSensor->pCaptureCtx->imageHeader = BlobData{0, nullptr};
        if (pExtra != nullptr) *pExtra = BlobData{0, nullptr};
    }
    if (pAction != nullptr) *pAction = ActionInfo{ACTION_DONE, 0};
    ORBIN_TRACE_EXIT();
    return result;
}

u32 orbinCaptureFinish(OrbinSensorContext* hSensor, ActionInfo* pAction) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (pAction == nullptr) {
        ORBIN_LOG_ERROR("pActionInfo is NULL");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    *pAction = ActionInfo{ACTION_DONE, 0};
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("hSensor is NULL");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    hSensor->navigationState = ORBIN_NAV_IDLE;
    if (hSensor->pCaptureCtx != nullptr) {
        if (hSensor->pCaptureCtx->started) {
            // Every event off (its result is not used), then the frame is finished.
            _orbinEventConfigSend(hSensor, 0);
            result = orbinCmdFrameFinish(hSensor);
        }
        _orbinCaptureCtxFree(hSensor);
    }
    ORBIN_TRACE_EXIT();
    return result;
}
