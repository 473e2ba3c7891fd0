// The operations every capture of the console goes through: the capture wrapper
// (device resets after a sensor reset or malfunction, the quality and coverage lines,
// the optical-emulation finger checks) and the finger-state check that waits until no
// finger is on the sensor, from navigation events or from the optical library.
#include "engTest.h"
#include "kroBytes.h"

namespace {

const u8 kCaptureAttempts = 5;
const u8 kEventAttempts = 5;
const u32 kEventRecordSize = 12;
const u32 kMaxEventRecords = 32;
const u32 kFingerLiftedEventData = 32;

// Ends a wait that is still active: no more keyboard polling, nothing more to cancel.
void endActiveWait(AppContext* ctx) {
    if (ctx->bWaitActive.load() == 0) return;
    ctx->bWaitActive.store(0);
    ctx->bWaitCancelled.store(1);
    inputPollReset(ctx);
}

void printUnavailable() {
    CON_PRINT("\nSensor has become unavailable for some reason.\nPlease make sure ");
    CON_PRINT("it is properly attached and/or is in correct working condition...\n");
}

// The last finger event (128 down, 256 up) among the records, or 0 when there is none.
u32 lastFingerEvent(const u8* pBuffer) {
    u32 count = kro::loadLe32(pBuffer);
    if (count > kMaxEventRecords) count = kMaxEventRecords;
    u32 last = 0;
    for (u32 i = 0; i < count; ++i) {
        const u32 bit = kro::loadLe32(pBuffer + 4 + i * kEventRecordSize);
        if (bit == EVENT_FINGER_DOWN || bit == EVENT_FINGER_UP) last = bit;
    }
    return last;
}

}  // namespace

u32 resetAfterSensorFault(AppContext* ctx) {
    const u32 status = zelUtilSessionDeviceReset(ctx->hZelSession);
    if (status == KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER) CON_PRINT("Sensor needs to be re-paired.\n");
    return status;
}

// Each loop pass is one capture attempt. With optical emulation, every pass first waits for a
// finger to go down, including retries after a reset and after a lift. The loop leaves only by
// break, and every break path falls through to the final callback disable.
u32 captureImage(AppContext* ctx, u32 flags, ZelCaptureInfo* pInfo, BlobData* pImage, u32 timeoutMs,
                 ZelUtilCaptureCallback pCallback, void* pContext) {
    if (ctx == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    // Optical finger checks apply only when emulation is on and an image is requested; with
    // ZEL_UTIL_CAPTURE_NO_IMAGE set, the capture runs directly.
    const bool optical = hasOpticalEmulation(ctx) && (flags & ZEL_UTIL_CAPTURE_NO_IMAGE) == 0;
    u8 attempts = 0;
    u32 status = KRO_RESULT_GEN_INVALID;
    for (;;) {
        if (optical) {
            ujxCallbackDisable(ctx);
            status = _zelEngCheckUjxFingerState(ctx, UJX_EVENT_FINGER_DOWN);
            if (status != KRO_RESULT_OK) {
                ZET_LOG_ERROR("_zelEngCheckUjxFingerState failed (%d)", status);
                break;
            }
            // Clearing the event before enabling the lifted callback means any value read at the
            // post-capture check was set during this capture.
            ctx->ujxFingerEvent.store(0);
            if (ujxCallbackEnable(ctx, UJX_EVENT_FINGER_LIFTED) != 0) {
                status = KRO_RESULT_GEN_ERROR;
                break;
            }
        }
        // A fresh zeroed info on each pass keeps values from an earlier failed attempt out of the
        // printout and out of *pInfo.
        ZelCaptureInfo local;
        palMemSet(&local, 0, sizeof(local));
        status = zelUtilCaptureImage(ctx->hZelSession, flags, &local, pImage, timeoutMs, pCallback, pContext);
        if (status == KRO_RESULT_SENSOR_RESET || status == KRO_RESULT_SENSOR_MALFUNCTIONED) {
            // attempts starts at 0 and rises once per reset. With kCaptureAttempts 5, up to five
            // resets happen, and the sixth fault stops the loop and prints "after (6) attempts".
            if (attempts == kCaptureAttempts) {
                CON_PRINT("zelUtilCaptureImage failed after (%d) attempts\n", attempts + 1);
                break;
            }
            ++attempts;
            const u32 resetStatus = resetAfterSensorFault(ctx);
            // Unavailable and re-pair statuses end the capture with that reset status. A
            // successful reset retries the capture without counting a new finger wait as an
            // attempt.
            if (resetStatus == KRO_RESULT_SENSOR_UNAVAILABLE || resetStatus == KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER) {
                if (resetStatus == KRO_RESULT_SENSOR_UNAVAILABLE) printUnavailable();
                status = resetStatus;
                break;
            }
            if (resetStatus != KRO_RESULT_OK) {
                CON_PRINT("Sensor has been reset and not recovered (%d)\n", resetStatus);
                status = resetStatus;
                break;
            }
            continue;
        }
        // A cancelled capture prints no quality or coverage lines.
        if (status != KRO_RESULT_GEN_OPERATION_CANCELED) {
            CON_PRINT("Captured image quality is 0x%08x\n", local.imageQuality);
            CON_PRINT("Captured image coverage is %d\n", local.imageCoverage);
        }
        // *pInfo is filled on every non-fault outcome, including errors and cancellation.
        if (pInfo != nullptr) *pInfo = local;
        if (!optical) break;
        // The callback is disabled before ujxFingerEvent is read, so the lift check sees a settled
        // value.
        ujxCallbackDisable(ctx);
        if (status != KRO_RESULT_OK) break;
        if (ctx->ujxFingerEvent.load() != UJX_EVENT_FINGER_LIFTED) break;
        // The finger left during the capture: take it again.
        CON_PRINT("FINGER LIFTED \n");
        ctx->ujxFingerEvent.store(0);
        // The wait is cleared and the wait event reset so the finger-down wait on the next pass
        // starts from a quiet state.
        if (ctx->bWaitActive.load() != 0) navWaitCancel(ctx);
        palEventReset(ctx->hWaitEvent);
        zelUtilTagEvent(ctx->hZelSession, "finger_lifted");
        // The caller's callback hears of the lift as a bad-capture event whose 4-byte payload
        // holds kFingerLiftedEventData in little-endian order.
        if (pCallback != nullptr) {
            u8 data[4];
            kro::storeLe32(data, kFingerLiftedEventData);
            ZelUtilEvent event = {EVT_EIV_STATUS_BAD_CAPTURE, 0, sizeof(data), data};
            pCallback(&event, pContext);
        }
    }
    ujxCallbackDisable(ctx);
    return status;
}

// Chooses the finger-state backend. A nonzero liftedOnly waits only for a lift; zero also watches
// finger-down events on the way.
u32 _zelEngCheckFingerState(AppContext* ctx, u32 liftedOnly) {
    if (hasOpticalEmulation(ctx)) {
        return _zelEngCheckUjxFingerState(ctx, liftedOnly != 0 ? UJX_EVENT_FINGER_LIFTED : UJX_EVENT_EITHER);
    }
    return _zelEngCheckNavFingerState(ctx, liftedOnly);
}

u32 _zelEngCheckNavFingerState(AppContext* ctx, u32 liftedOnly) {
    // The up bit is always watched; the down bit is added only when liftedOnly is zero.
    u32 mask = static_cast<u32>(EVENT_FINGER_UP) | (liftedOnly == 0 ? static_cast<u32>(EVENT_FINGER_DOWN) : 0u);
    // A wait is begun only if none is active, but endActiveWait at the end ends it either way.
    if (ctx->bWaitActive.load() == 0) navWaitBegin(ctx);
    u8* buffer = static_cast<u8*>(PAL_MEM_ALLOC(ZEL_EVENT_DATA_SIZE));
    if (buffer == nullptr) {
        ZET_LOG_ERROR("Memory allocation failed.\n");
        endActiveWait(ctx);
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    u32 savedMask = 0;
    // The device's current event mask is ORed in so events already enabled stay on. If reading it
    // fails, 0 is used and restored later.
    u32 status = zelDeviceGetEventConfig(ctx->hDevice, &savedMask);
    if (status != KRO_RESULT_OK) {
        ZET_LOG_WARNING("zelDeviceGetEventConfig failed(%d)", status);
        savedMask = 0;
    }
    mask |= savedMask;
    u8 attempts = 0;
    bool configured = false;
    bool onPrinted = false;
    for (;;) {
        // Reconfiguring happens on every pass, because a device reset may drop the event
        // configuration.
        status = zelDeviceEventConfigure(ctx->hDevice, mask);
        bool fingerOff = false;
        bool printFailed = false;
        if (status == KRO_RESULT_OK) {
            configured = true;
            // Reading continues until the finger is off, a read or print fails, or the cancel flag
            // is set.
            while (ctx->bWaitCancelled.load() == 0) {
                palMemSet(buffer, 0, ZEL_EVENT_DATA_SIZE);
                BlobData events = {ZEL_EVENT_DATA_SIZE, buffer};
                ActionInfo action = {0, 0};
                status = zelDeviceEventReadData(ctx->hDevice, &events, &action);
                if (status != KRO_RESULT_OK) break;
                // A reply shorter than a count field zeroes the count, so lastFingerEvent sees no
                // records.
                if (events.length < 4) palMemSet(buffer, 0, 4);
                status = printNavEvents(buffer, mask);
                if (status != KRO_RESULT_OK) {
                    printFailed = true;
                    break;
                }
                // The last finger event tells where the finger is now.
                if (lastFingerEvent(buffer) == EVENT_FINGER_UP) {
                    fingerOff = true;
                    break;
                }
                // When both events are watched, the finger-on line is printed once per call even
                // if many reads show the finger down.
                if (liftedOnly == 0 && !onPrinted) {
                    CON_PRINT("EVENT: FINGER ON THE SENSOR\n");
                    onPrinted = true;
                }
                // Blocking happens only when the device asks to wait for an interrupt; otherwise
                // the next read follows at once.
                if (action.action == ACTION_WAIT_INTERRUPT) {
                    status = navWaitForEvent(ctx);
                    if (status != KRO_RESULT_OK) break;
                }
            }
        }
        if (fingerOff || printFailed) break;
        // Only reset and malfunction statuses lead to a device reset and a retry. Any other
        // outcome, including cancellation, leaves with that status.
        if (status != KRO_RESULT_SENSOR_RESET && status != KRO_RESULT_SENSOR_MALFUNCTIONED) break;
        if (attempts == kEventAttempts) {
            CON_PRINT("eventTest failed after (%d) attempts\n", attempts + 1);
            break;
        }
        ++attempts;
        const u32 resetStatus = resetAfterSensorFault(ctx);
        if (resetStatus == KRO_RESULT_OK) {
            CON_PRINT("Device successfully recovered, restart operation\n");
            continue;
        }
        if (resetStatus == KRO_RESULT_SENSOR_UNAVAILABLE) {
            printUnavailable();
        } else if (resetStatus != KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER) {
            CON_PRINT("Sensor has been reset and not recovered (%d)\n", resetStatus);
        }
        status = resetStatus;
        break;
    }
    // The saved mask is put back only if a configure call succeeded at least once.
    if (configured) zelDeviceEventConfigure(ctx->hDevice, savedMask);
    // Cancellation overrides whatever status the loop ended with.
    if (ctx->bWaitCancelled.load() != 0) status = KRO_RESULT_GEN_OPERATION_CANCELED;
    PAL_MEM_FREE(buffer);
    endActiveWait(ctx);
    return status;
}

u32 _zelEngCheckUjxFingerState(AppContext* ctx, u32 eventMask) {
    if (ctx->bWaitActive.load() == 0) navWaitBegin(ctx);
    // Clearing before enabling keeps a stale event from an earlier wait from ending this one.
    ctx->ujxFingerEvent.store(0);
    u32 status = KRO_RESULT_OK;
    if (ujxCallbackEnable(ctx, eventMask) != 0) {
        status = KRO_RESULT_GEN_ERROR;
    } else {
        if (eventMask == UJX_EVENT_FINGER_DOWN) {
            CON_PRINT("Place your finger (Press <ESC> or <x + Enter> to cancel)...\n");
        }
        while (ctx->bWaitCancelled.load() == 0) {
            // The infinite wait ends when the finger callback or a cancel signals hWaitEvent.
            status = palEventWaitFor(ctx->hWaitEvent, PAL_WAIT_INFINITE);
            if (status != KRO_RESULT_OK || ctx->bWaitCancelled.load() != 0) break;
            const u32 event = ctx->ujxFingerEvent.load();
            // A wake with no event, or with one outside the mask, ends the wait with the status
            // from the wait call.
            if (event == 0 || (event & eventMask) == 0) {
                CON_PRINT("Recieved event is not registered \n");
                break;
            }
            // In EITHER mode, a finger-down event is only reported, and waiting goes on until some
            // other matching event arrives.
            if (eventMask == UJX_EVENT_EITHER && event == UJX_EVENT_FINGER_DOWN) {
                CON_PRINT("FINGER ON THE SENSOR \n");
                continue;
            }
            break;
        }
    }
    if (ctx->bWaitCancelled.load() != 0) status = KRO_RESULT_GEN_OPERATION_CANCELED;
    ujxCallbackDisable(ctx);
    endActiveWait(ctx);
    // Resetting the wait event last keeps a signal left from this wait from waking the next wait
    // at once.
    palEventReset(ctx->hWaitEvent);
    return status;
}
