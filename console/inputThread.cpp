// The console input thread and the cancellable wait for a device event.
//
// While hInputEvent is set (a cancellable capture or wait runs) the input thread polls
// the keyboard every 50 ms; ESC or 'x' cancels the wait when one is active, otherwise
// the capture. InputPollGuard sets the event for the span of one operation and resets
// it at its end whatever path the operation takes, so that no key typed for the menus
// afterwards is taken by the thread and no capture is cancelled by a stale poll.
#include "engTest.h"

namespace {

const u32 kKeyEscape = 27;
const u32 kPollMs = 50;

}  // namespace

void inputPollSet(AppContext* ctx) {
    if (ctx != nullptr && ctx->hInputEvent != nullptr) palEventSet(ctx->hInputEvent);
}

void inputPollReset(AppContext* ctx) {
    if (ctx != nullptr && ctx->hInputEvent != nullptr) palEventReset(ctx->hInputEvent);
}

InputPollGuard::InputPollGuard(AppContext* ctx, bool setNow) : ctx_(ctx) {
    if (setNow) inputPollSet(ctx_);
}

InputPollGuard::~InputPollGuard() { inputPollReset(ctx_); }

u32 ConsoleInputHandler(void* pArgument) {
    AppContext* ctx = static_cast<AppContext*>(pArgument);
    u32 status = KRO_RESULT_OK;
    while (ctx->bStopInputThread.load() == 0) {
        if (palEventWaitFor(ctx->hInputEvent, PAL_WAIT_INFINITE) != KRO_RESULT_OK) {
            palSleep(kPollMs);
            continue;
        }
        if (ctx->bStopInputThread.load() != 0) break;
        if (palKbHit()) {
            const u32 key = static_cast<u32>(palGetCh());
            if (key == kKeyEscape || key == 'x') {
                if (ctx->bWaitActive.load() == 1) {
                    navWaitCancel(ctx);
                } else {
                    status = zelUtilStopCapture(ctx->hZelSession, 0);
                    if (status != KRO_RESULT_OK) {
                        CON_PRINT("zelUtilStopCapture failed: %d\n", status);
                    } else {
                        CON_PRINT("zelUtilStopCapture succeed\n");
                    }
                }
            }
        } else {
            palSleep(kPollMs);
        }
    }
    return status;
}

u32 consoleInputStart(AppContext* ctx) {
    ctx->hInputEvent = palEventAlloc(1, 0, nullptr);
    if (ctx->hInputEvent == nullptr) return KRO_RESULT_SYS_CALL_FAILED;
    ctx->bStopInputThread.store(0);
    u32 threadId = 0;
    return palThreadBegin(0, ConsoleInputHandler, ctx, 0, &ctx->hInputThread, &threadId);
}

void consoleInputStop(AppContext* ctx) {
    if (ctx->hInputEvent == nullptr) return;
    ctx->bStopInputThread.store(1);
    palEventSet(ctx->hInputEvent);
    // The event and the session stay until the thread can no longer touch them.
    if (ctx->hInputThread != nullptr) {
        palThreadWaitFor(ctx->hInputThread, PAL_WAIT_INFINITE);
        palThreadFree(ctx->hInputThread);
        ctx->hInputThread = nullptr;
    }
    palEventFree(ctx->hInputEvent);
    ctx->hInputEvent = nullptr;
}

void navWaitBegin(AppContext* ctx) {
    ctx->bWaitActive.store(1);
    ctx->bWaitCancelled.store(0);
    inputPollSet(ctx);
}

void navWaitCancel(AppContext* ctx) {
    ctx->bWaitActive.store(0);
    ctx->bWaitCancelled.store(1);
    // Polling stops before the waiter wakes: called from the input thread, a reset
    // after the signal could land after the main thread began its next wait and
    // switch the keyboard off for it.
    inputPollReset(ctx);
    if (ctx->hWaitEvent != nullptr) palEventSet(ctx->hWaitEvent);
}

void navEventCallback(void* pStatus, void* pContext) {
    AppContext* ctx = static_cast<AppContext*>(pContext);
    if (ctx == nullptr) return;
    u32 status = 0;
    if (pStatus != nullptr) palMemCpy(&status, pStatus, sizeof(status));
    ctx->waitStatus.store(status);
    if (ctx->hWaitEvent != nullptr) palEventSet(ctx->hWaitEvent);
}

u32 navWaitForEvent(AppContext* ctx) {
    zelDeviceEnableCallback(ctx->hDevice, ZEL_DEVICE_EVENT_TYPE_INTERRUPT, navEventCallback, ctx);
    u32 status = palEventWaitFor(ctx->hWaitEvent, PAL_WAIT_INFINITE);
    if (status == KRO_RESULT_OK && ctx->bWaitCancelled.load() == 0) {
        status = ctx->waitStatus.load();
        if (status != KRO_RESULT_OK) ZET_LOG_WARNING("palEventWaitFor failed(%d)", status);
    }
    zelDeviceDisableCallback(ctx->hDevice, ZEL_DEVICE_EVENT_TYPE_INTERRUPT);
    if (ctx->bWaitCancelled.load() != 0) status = KRO_RESULT_GEN_OPERATION_CANCELED;
    return status;
}
