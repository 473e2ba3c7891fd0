// Firmware events: the engine's choice of navigation and finger events (event
// configuration), their resumable read (event get), and the translation between the
// engine's event mask bits and the firmware's event ids. The capture uses the same
// machinery for its frame-ready event.
//
// The firmware reports exactly the ids of the last configuration. A capture's start
// configures the frame-ready event alone and its finish turns every event off; a
// configuration made while a capture runs keeps the frame-ready event with the
// caller's events, or the capture would never see its frame.
#include "orbinSensor.h"

namespace {

// Pairs one engine event mask bit with the firmware's event id; the table below is searched in
// both directions, mask to ids for configuration and id to mask for reads.
struct OrbinEventMap {
    u32 maskBit;
    u8 firmwareId;
};

// Table order sets the order of the ids sent to the firmware, and the entry count (10) sizes the
// id array in _orbinEventConfigSend. Each firmware id appears once, so the reverse lookup's first
// match is the only match.
const OrbinEventMap kEventMap[] = {
    {EVENT_TAP, 3},          {EVENT_DTAP, 4},          {EVENT_SWIPE_UP, 6},
    {EVENT_SWIPE_DOWN, 7},   {EVENT_SWIPE_LEFT, 8},    {EVENT_SWIPE_RIGHT, 9},
    {EVENT_LONG_PRESS, 5},   {EVENT_FINGER_DOWN, 1},   {EVENT_FINGER_UP, 2},
    {VOB_EVENT_FRAME_READY, 24},
};

// A mask above this limit is rejected as a bad parameter. A mask within it that carries bits
// outside ORBIN_EVENT_MASK_ALL is reported as not implemented instead.
#define ORBIN_EVENT_MASK_LIMIT 0xFFFu
// Each event is 12 bytes: the raw read buffer holds VOB_EVENTS_PER_READ of them, and each output
// record is three little-endian u32 fields.
#define ORBIN_FW_EVENT_SIZE 12u

// Firmware ids of the set bits, in table order; the number written.
u32 _orbinEventMaskToFwEvents(u32 eventMask, u8* pIds) {
    // Each table entry writes at most one id, so count never exceeds the table length; pIds must
    // hold that many.
    u32 count = 0;
    for (const OrbinEventMap& entry : kEventMap) {
        // Bits with no table entry are skipped. For example, EVENT_FINGER_DOWN | EVENT_TAP yields
        // {3, 1}, because TAP comes first in the table.
        if (eventMask & entry.maskBit) pIds[count++] = entry.firmwareId;
    }
    return count;
}

// An id missing from the table maps to 0, so its output record carries an empty mask.
u32 _orbinFwEventToEventMask(u32 firmwareId) {
    for (const OrbinEventMap& entry : kEventMap) {
        if (entry.firmwareId == firmwareId) return entry.maskBit;
    }
    return 0;
}

// Reads the device state; events wait when its event counter differs from the low
// five bits of the host's next sequence number.
u32 _orbinEventStatusGet(OrbinSensorContext* hSensor, u32* pAvailable) {
    // The state lands in hSensor->deviceState, which the pending-count fallback in orbinEventGet
    // reads later.
    u32 result = orbinProtoIoControl(hSensor, KRODRV_IOCTL_GET_DEVICE_STATE, nullptr, 0, hSensor->deviceState,
                                     sizeof(hSensor->deviceState), nullptr);
    if (result != KRO_RESULT_OK) return result;
    *pAvailable = (hSensor->deviceState[2] & ORBIN_EVENT_COUNTER_MASK) !=
                  (hSensor->eventSeqNum & ORBIN_EVENT_COUNTER_MASK);
    return KRO_RESULT_OK;
}

u32 _orbinEventPendingCountGet(const OrbinSensorContext* hSensor) {
    // The subtraction is masked, so it survives counter wrap. With a five-bit counter, device 2
    // and sequence 30 give (2 - 30) & 0x1F = 4 pending.
    return (hSensor->deviceState[2] - hSensor->eventSeqNum) & ORBIN_EVENT_COUNTER_MASK;
}

}  // namespace

// Nulling the pointer makes a second call harmless and makes orbinEventGet report that events are
// disabled.
void _orbinEventCtxFree(OrbinSensorContext* hSensor) {
    if (hSensor->pEventCtx != nullptr) {
        PAL_MEM_FREE(hSensor->pEventCtx);
        hSensor->pEventCtx = nullptr;
    }
}

// A zero mask sends an empty list (null ids), which turns every event off. A non-zero mask with no
// known bit fails before anything is sent. The firmware's reply is not used.
u32 _orbinEventConfigSend(OrbinSensorContext* hSensor, u32 eventMask) {
    u8 ids[sizeof(kEventMap) / sizeof(kEventMap[0])];
    u32 count = 0;
    if (eventMask != 0) {
        count = _orbinEventMaskToFwEvents(eventMask, ids);
        if (count == 0) {
            ORBIN_LOG_WARNING("Incorrect eventMask(%0x08x)", eventMask);
            return KRO_RESULT_GEN_BAD_PARAM;
        }
    }
    OrbinEventConfigReply reply = {};
    u32 result = orbinCmdEventConfig(hSensor, count ? ids : nullptr, count, &reply);
    if (result != KRO_RESULT_OK) ORBIN_LOG_ERROR("orbinCmdEventConfig() failed(%d)", (int)result);
    return result;
}

u32 orbinEventConfig(OrbinSensorContext* hSensor, ActionInfo* pAction, u32 eventMask) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Sensor handle is null");
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else if (pAction == nullptr) {
        ORBIN_LOG_ERROR("Action info is null");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (eventMask > ORBIN_EVENT_MASK_LIMIT) {
        ORBIN_LOG_ERROR("Incorrect eventMask param");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (eventMask & ~ORBIN_EVENT_MASK_ALL) {
        ORBIN_LOG_ERROR("Provided eventMask is not supported");
        result = KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    if (result != KRO_RESULT_OK) {
        if (pAction != nullptr) *pAction = ActionInfo{ACTION_DONE, 0};
        ORBIN_TRACE_EXIT();
        return result;
    }
    *pAction = ActionInfo{ACTION_DONE, 0};

    // Saved so that a failed allocation or send can restore the navigation state.
    const u32 previousNavigation = hSensor->navigationState;
    // A mask without navigation bits drops only the events state to idle and leaves a capture as
    // it is. Navigation bits during a capture are refused; otherwise the sensor enters the events
    // state.
    if ((eventMask & ORBIN_EVENT_MASK_NAVIGATION) == 0) {
        if (hSensor->navigationState == ORBIN_NAV_EVENTS) hSensor->navigationState = ORBIN_NAV_IDLE;
    } else if (hSensor->navigationState == ORBIN_NAV_CAPTURE) {
        ORBIN_LOG_ERROR("Sensor is in capture state");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_OPERATION_DENIED;
    } else {
        hSensor->navigationState = ORBIN_NAV_EVENTS;
    }

    // Every configuration replaces the read context with a zeroed one, so the next orbinEventGet
    // starts its steps afresh. A zero mask leaves no context.
    _orbinEventCtxFree(hSensor);
    if (eventMask != 0) {
        hSensor->pEventCtx = static_cast<OrbinEventContext*>(PAL_MEM_ALLOC(sizeof(OrbinEventContext)));
        if (hSensor->pEventCtx == nullptr) {
            ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
            hSensor->navigationState = previousNavigation;
            ORBIN_TRACE_EXIT();
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
        palMemSet(hSensor->pEventCtx, 0, sizeof(OrbinEventContext));
    }

    // A running capture keeps its frame-ready event, whatever the caller configures.
    u32 firmwareMask = eventMask;
    // This only applies to masks without navigation bits, since navigation bits during a capture
    // were refused above.
    if (hSensor->navigationState == ORBIN_NAV_CAPTURE && hSensor->pCaptureCtx != nullptr) {
        firmwareMask |= VOB_EVENT_FRAME_READY;
    }
    result = _orbinEventConfigSend(hSensor, firmwareMask);
    if (result != KRO_RESULT_OK) {
        // A failed configuration leaves nothing configured and blocks nothing.
        _orbinEventCtxFree(hSensor);
        // The prior state is restored, except that events becomes idle, because nothing is
        // configured any more.
        hSensor->navigationState = previousNavigation == ORBIN_NAV_EVENTS ? static_cast<u32>(ORBIN_NAV_IDLE) : previousNavigation;
    }
    ORBIN_TRACE_EXIT();
    return result;
}

// Reads one batch and builds a blob the caller owns: a u32 count, then per event its mask bit,
// data1 and data2. With no events the blob is empty and pMore is 0. pPending is written only on
// success.
u32 orbinEventDataGet(OrbinSensorContext* hSensor, BlobData* pEvents, u32* pMore, u32* pPending) {
    const u32 rawSize = VOB_EVENTS_PER_READ * ORBIN_FW_EVENT_SIZE;
    OrbinFwEvent* raw = static_cast<OrbinFwEvent*>(PAL_MEM_ALLOC(rawSize));
    if (raw == nullptr) {
        ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(raw, 0, rawSize);
    // In: capacity of raw. Out: events actually read.
    u32 count = VOB_EVENTS_PER_READ;
    u32 pending = 0;
    u32 result = orbinCmdEventRead(hSensor, raw, &count, &pending);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_ERROR("orbinCmdEventRead() failed(%d)", (int)result);
    } else if (count == 0) {
        pEvents->length = 0;
        pEvents->pData = nullptr;
        *pMore = 0;
    } else {
        // For example, 2 events give 4 + 12 * 2 = 28 bytes.
        const u32 size = 4 + ORBIN_FW_EVENT_SIZE * count;
        u8* blob = static_cast<u8*>(PAL_MEM_ALLOC(size));
        if (blob == nullptr) {
            ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
            result = KRO_RESULT_SYS_OUT_OF_MEMORY;
        } else {
            palMemSet(blob, 0, size);
            kro::storeLe32(blob, count);
            for (u32 i = 0; i < count; ++i) {
                u8* record = blob + 4 + ORBIN_FW_EVENT_SIZE * i;
                // Only the id's low byte is matched against the table.
                kro::storeLe32(record, _orbinFwEventToEventMask(raw[i].id & 0xFFu));
                kro::storeLe32(record + 4, raw[i].data1);
                kro::storeLe32(record + 8, raw[i].data2);
            }
            pEvents->pData = blob;
            pEvents->length = size;
            *pMore = hSensor->legacyEventRead;
        }
    }
    if (result == KRO_RESULT_OK) *pPending = pending;
    PAL_MEM_FREE(raw);
    return result;
}

// A resumable reader whose step lives in pEventCtx across calls: START, then STATUS, then READ.
// The returned action tells the caller to wait for an interrupt or to call again.
u32 orbinEventGet(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pEvents) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Sensor handle is null");
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else if (pAction == nullptr) {
        ORBIN_LOG_ERROR("Action info is null");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (pEvents == nullptr) {
        ORBIN_LOG_ERROR("Event blob is null");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (hSensor->pEventCtx == nullptr) {
        ORBIN_LOG_ERROR("Events are not enabled!");
        result = KRO_RESULT_GEN_ERROR;
    }
    if (result != KRO_RESULT_OK) {
        if (pAction != nullptr) *pAction = ActionInfo{ACTION_DONE, 0};
        ORBIN_TRACE_EXIT();
        return result;
    }

    OrbinEventContext* pCtx = hSensor->pEventCtx;
    *pAction = ActionInfo{ACTION_CALL_AGAIN_AFTER, 0};
    bool stepAgain = true;
    while (stepAgain) {
        stepAgain = false;
        switch (pCtx->step) {
            // On USB the first call waits for an interrupt before polling status; other transports
            // poll status in this same call.
            case ORBIN_EVENT_STEP_START:
                pCtx->step = ORBIN_EVENT_STEP_STATUS;
                if (hSensor->deviceInfo.transport == ORBIN_TRANSPORT_USB) {
                    *pAction = ActionInfo{ACTION_WAIT_INTERRUPT, -1};
                } else {
                    stepAgain = true;
                }
                break;
            case ORBIN_EVENT_STEP_STATUS: {
                ORBIN_LOG_STATUS("Getting event status");
                u32 available = 0;
                // If nothing is available, the step stays at STATUS and the caller waits for an
                // interrupt.
                result = _orbinEventStatusGet(hSensor, &available);
                if (result != KRO_RESULT_OK) {
                    ORBIN_LOG_WARNING("orbinProtoIoControl failed(%d)", (int)result);
                } else if (!available) {
                    ORBIN_LOG_WARNING("Event data is not available (status=%d), enable the event ready listening",
                                      (int)hSensor->deviceState[2]);
                    *pAction = ActionInfo{ACTION_WAIT_INTERRUPT, -1};
                } else {
                    pCtx->step = ORBIN_EVENT_STEP_READ;
                    stepAgain = true;
                }
                break;
            }
            // An unknown step is treated as a read and normalised to READ.
            case ORBIN_EVENT_STEP_READ:
            default: {
                pCtx->step = ORBIN_EVENT_STEP_READ;
                u32 more = 0, pending = 0;
                result = orbinEventDataGet(hSensor, pEvents, &more, &pending);
                if (result != KRO_RESULT_OK) break;
                // The firmware signalled more with data returned, so the step stays at READ and
                // the caller calls again at once.
                if (more && pEvents->length != 0) {
                    *pAction = ActionInfo{ACTION_CALL_AGAIN_AFTER, 0};
                    break;
                }
                // On SPI, when the read reports nothing pending, the count falls back to the
                // counter difference from the last device state read.
                if (pending == 0 && orbinIsSpi(hSensor)) pending = _orbinEventPendingCountGet(hSensor);
                pCtx->pendingEvents = pending;
                // With nothing pending, the step goes back to STATUS behind an interrupt wait.
                // Otherwise it stays at READ for an immediate call.
                if (pending == 0) {
                    pCtx->step = ORBIN_EVENT_STEP_STATUS;
                    *pAction = ActionInfo{ACTION_WAIT_INTERRUPT, -1};
                } else {
                    *pAction = ActionInfo{ACTION_CALL_AGAIN_AFTER, 0};
                }
                break;
            }
        }
    }
    // Any failure ends the action, but the step is kept, so the next call resumes where this one
    // failed.
    if (result != KRO_RESULT_OK) *pAction = ActionInfo{ACTION_DONE, 0};
    ORBIN_TRACE_EXIT();
    return result;
}
