// Navigation and event menus: the navigation entries wait for each device interrupt
// and print the events read, until the operator cancels; the soft-button entry is a
// placeholder. Also the event printing other menus reuse and the capture callback
// that turns the utility library's capture events into the operator's texts.
#include "engTest.h"
#include "kroBytes.h"

namespace {

const u32 kEventRecordSize = 12;
const u32 kMaxEventRecords = 32;
const u8 kAttempts = 5;

// Event masks of the navigation entries.
const u32 kMaskUpDown = 384;
const u32 kMaskTapLongPress = 67;
const u32 kMaskSwipes = 60;
const u32 kMaskAllGestures = 127;

// Device reset after a reported sensor reset or malfunction; true when the test may
// go on. Prints the texts of every outcome.
bool recoverDevice(AppContext* ctx, u32* pStatus) {
    u32 status = resetAfterSensorFault(ctx);
    if (status == KRO_RESULT_SENSOR_UNAVAILABLE) {
        CON_PRINT("\nSensor has become unavailable for some reason.\nPlease make sure ");
        CON_PRINT("it is properly attached and/or is in correct working condition...\n");
    } else if (status == KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER) {
        // Said by the reset; the test cannot go on without pairing.
    } else if (status != KRO_RESULT_OK) {
        CON_PRINT("Sensor has been reset and not recovered (%d)\n", status);
    } else {
        CON_PRINT("Device successfully recovered, restart operation\n");
        return true;
    }
    *pStatus = status;
    return false;
}

}  // namespace

const char* navEventName(u32 eventBit) {
    switch (eventBit) {
        case 1: return "EVENT_TAP";
        case 2: return "EVENT_DTAP";
        case 4: return "EVENT_SWIPE_UP";
        case 8: return "EVENT_SWIPE_DOWN";
        case 16: return "EVENT_SWIPE_LEFT";
        case 32: return "EVENT_SWIPE_RIGHT";
        case 64: return "EVENT_LONG_PRESS";
        case 128: return "EVENT_FINGER_DOWN";
        case 256: return "EVENT_FINGER_UP";
        default: return "Unexpected Event type";
    }
}

// Buffer: u32 count, then count records of three u32 words (event bit first). The
// count is the device's; no more records than the buffer holds are read.
u32 printNavEvents(const u8* pBuffer, u32 mask) {
    if (pBuffer == nullptr) return KRO_RESULT_GEN_INVALID;
    u32 count = kro::loadLe32(pBuffer);
    if (count > kMaxEventRecords) count = kMaxEventRecords;
    for (u32 i = 0; i < count; ++i) {
        const u32 bit = kro::loadLe32(pBuffer + 4 + i * kEventRecordSize);
        if (bit >= 0x100000u) continue;
        if (mask == 0 || (bit & mask) != 0) {
            CON_PRINT("%s\n", navEventName(bit));
        } else {
            CON_PRINT("0x%08x the event is not expected in this context\n", bit);
        }
    }
    return KRO_RESULT_OK;
}

u32 readNavEvents(AppContext* ctx, u32 mask, u32* pMorePending) {
    u8* buffer = static_cast<u8*>(PAL_MEM_ALLOC(ZEL_EVENT_DATA_SIZE));
    if (buffer == nullptr) {
        ZET_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(buffer, 0, ZEL_EVENT_DATA_SIZE);
    BlobData events = {ZEL_EVENT_DATA_SIZE, buffer};
    ActionInfo action = {0, 0};
    u32 status = zelDeviceEventReadData(ctx->hDevice, &events, &action);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("zelDeviceEventReadData failed(%d)\n", status);
    } else {
        // No records when nothing was written (length 0).
        if (events.length < 4) palMemSet(buffer, 0, 4);
        printNavEvents(buffer, mask);
        if (action.action == ACTION_CALL_AGAIN_AFTER && pMorePending != nullptr) *pMorePending = 1;
    }
    PAL_MEM_FREE(buffer);
    return status;
}

u32 eventTest(AppContext* ctx, u32 eventMask) {
    u8 attempts = 0;
    bool configured = false;
    u32 status = KRO_RESULT_GEN_INVALID;
    for (;;) {
        if (!configured) {
            status = zelDeviceEventConfigure(ctx->hDevice, eventMask);
            if (status != KRO_RESULT_OK) {
                CON_PRINT("zelDeviceEventConfigure failed(%d)\n", status);
            } else {
                configured = true;
                // From now on the sensor knows what to send: without a keyboard the
                // next answer may end the wait once the sensor has sent it.
                ctx->bWaitEndsOnAnswer.store(1);
            }
        }
        if (configured) {
            for (;;) {
                u32 more = 0;
                status = readNavEvents(ctx, eventMask, &more);
                if (status != KRO_RESULT_OK) break;
                if (more) continue;
                status = navWaitForEvent(ctx);
                if (status != KRO_RESULT_OK) break;
            }
        }
        if (status != KRO_RESULT_SENSOR_RESET && status != KRO_RESULT_SENSOR_MALFUNCTIONED) break;
        if (attempts == kAttempts) {
            CON_PRINT("eventTest failed after (%d) attempts\n", attempts + 1);
            break;
        }
        ++attempts;
        ctx->bWaitEndsOnAnswer.store(0);
        if (!recoverDevice(ctx, &status)) break;
        configured = false;
    }
    if (configured) zelDeviceEventConfigure(ctx->hDevice, 0);
    return status;
}

u32 navModeHandler(AppContext* ctx) {
    u32 status = KRO_RESULT_OK;
    for (;;) {
        u32 key = 0;
        if (!chooseFromMenu(ctx,
                            "[ a ]  NAV (Finger Up/Down)\n[ b ]  NAV (Tap/Double Tap/Long Press)\n"
                            "[ c ]  NAV (Up/Down/Left/Right swipe)\n[ d ]  ALL (TDL and swipe)\n[ 0 ]  Exit\n",
                            &key))
            continue;
        u32 mask = 0;
        switch (key) {
            case '0':
                return KRO_RESULT_OK;
            case 'a':
                CON_PRINT("\n*****  Navigation Up/Down    ***** \n");
                mask = kMaskUpDown;
                break;
            case 'b':
                CON_PRINT("\n*****  Navigation Tap/DTap/LongPress  ***** \n");
                mask = kMaskTapLongPress;
                break;
            case 'c':
                CON_PRINT("\n*****  Navigation Swipe  ***** \n");
                mask = kMaskSwipes;
                break;
            case 'd':
                CON_PRINT("\n*****  Navigation TDL/Swipe  ***** \n");
                mask = kMaskAllGestures;
                break;
            default:
                CON_PRINT("Invalid mode.\n");
                continue;
        }
        // Only a cancel (or a failure) ends the test: without a keyboard the automation
        // input's next answer, or its end, is that cancel once the events are
        // configured and the sensor has sent what it had to send (see the input
        // thread).
        navWaitBegin(ctx);
        status = eventTest(ctx, mask);
        if (ctx->bWaitActive.load() != 0) navWaitCancel(ctx);
        // Whatever ended the test, the keyboard is no longer polled.
        inputPollReset(ctx);
        ctx->bWaitEndsOnAnswer.store(0);
    }
    return status;
}

u32 softButtonHandler(AppContext* ctx) {
    (void)ctx;
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

u32 captureEventCallback(ZelUtilEvent* pEvent, void* pContext) {
    AppContext* ctx = static_cast<AppContext*>(pContext);
    if (pEvent == nullptr || ctx == nullptr) return KRO_RESULT_OK;
    switch (pEvent->id) {
        case EVT_CAPTURE_STATUS_ARMED:
            ZET_LOG_STATUS("EVT_CAPTURE_STATUS_ARMED");
            if (!hasOpticalEmulation(ctx)) CON_PRINT("Place your finger (Press <ESC> or <x + Enter> to cancel)...\n");
            inputPollSet(ctx);
            break;
        case EVT_DEVICE_STATE_UNAVAILABLE:
            ctx->bDeviceUnavailable.store(1);
            CON_PRINT("EVENT: EVT_DEVICE_STATE_UNAVAILABLE\n");
            break;
        case EVT_EIV_STATUS_BAD_CAPTURE:
            CON_PRINT("ZELUTIL_TEST:EVT_EIV_STATUS_BAD_CAPTURE\n");
            inputPollSet(ctx);
            break;
        case EVT_CAPTURE_STATUS_FINGER_DETECTED:
            CON_PRINT("EVENT: FINGER DETECTED\n");
            break;
        case EVT_CAPTURE_STATUS_FINGER_SETTLED:
            CON_PRINT("EVENT: FINGER SETTLED\n");
            break;
        case EVT_CAPTURE_STATUS_FINGER_REMOVED:
            CON_PRINT("EVENT: FINGER REMOVED\n");
            break;
        case EVT_CAPTURE_STATUS_FINGER_ON_SENSOR:
            CON_PRINT("EVENT: FINGER ON THE SENSOR\n");
            break;
        case EVT_CAPTURE_STATUS_FINGER_REJECTED:
            CON_PRINT("EVENT: EVT_CAPTURE_STATUS_FINGER_REJECTED\n");
            break;
        case EVT_EIV_STATUS_ENROLL_PROGRESS: {
            // Progress is the second word of the enrolment status.
            u32 progress = 0;
            if (pEvent->data != nullptr && pEvent->size >= 8) progress = kro::loadLe32(pEvent->data + 4);
            if (progress == 100) ctx->bEnrollComplete.store(1);
            CON_PRINT("Progress: %d \n", progress);
            break;
        }
        case EVT_CAPTURE_STATUS_COMPLETED:
            CON_PRINT("ZELUTIL_TEST:EVT_CAPTURE_STATUS_COMPLETED\n");
            inputPollSet(ctx);
            break;
        case EVT_EIV_STATUS_ENROLL_COMPLETED:
            CON_PRINT("EVENT: FINGER EVT_EIV_STATUS_ENROLL_COMPLETED\n");
            break;
        case EVT_OPTICAL_WAIT_FOR_FINGER_DOWN:
            CON_PRINT("EVENT: EVT_OPTICAL_WAIT_FOR_FINGER_DOWN\n");
            break;
        case EVT_CAPTURE_DISPATCH_EVENTS: {
            CON_PRINT("EVENT: EVT_CAPTURE_DISPATCH_EVENTS\n");
            u32 more = 0;
            readNavEvents(ctx, 0, &more);
            break;
        }
        default:
            CON_PRINT("Other events, EventId = %d\n", pEvent->id);
            break;
    }
    return KRO_RESULT_OK;
}
