// The console input thread and the cancellable wait for a device event.
//
// While hInputEvent is set (a cancellable capture or wait runs) the input thread polls
// the keyboard every 50 ms; ESC or 'x' cancels the wait when one is active, otherwise
// the capture. Without a keyboard, a wait that only a cancel key can end (a navigation
// entry's) is cancelled once the automation input has its next answer or has ended
// and the sensor has sent everything it had to send by itself. After a hang-up of the
// terminal every wait and capture is cancelled as ESC would cancel it.
// InputPollGuard sets the event for the span of one operation and resets it at its end
// whatever path the operation takes, so that no key typed for the menus afterwards is
// taken by the thread and no capture is cancelled by a stale poll.
//
// For the whole time polling is on the keyboard gives single unechoed keys (a cancel
// key typed during a capture does not show up on the screen); when it ends the
// keyboard is given back to line input. hInputLock orders the thread's key tests with
// the end of polling: a key test, and the stop it may request, runs only while polling
// is on, and once polling was reset no key test is under way.
#include "engTest.h"

bool (*sensorHasNothingToSend)(void) = nullptr;

namespace {

const u32 kKeyEscape = 27;
const u32 kPollMs = 50;

void lockInput(AppContext* ctx) {
    if (ctx->hInputLock != nullptr) palCriticalSectionEnter(ctx->hInputLock);
}

void unlockInput(AppContext* ctx) {
    if (ctx->hInputLock != nullptr) palCriticalSectionLeave(ctx->hInputLock);
}

// True while hInputEvent is set (a zero wait takes nothing from a manual-reset event).
bool pollingOn(AppContext* ctx) { return palEventWaitFor(ctx->hInputEvent, 0) == KRO_RESULT_OK; }

// ESC or 'x': cancels the running wait, else the capture. Other keys are dropped.
void takeKey(AppContext* ctx, u32 key, u32* pStatus) {
    if (key != kKeyEscape && key != 'x') return;
    if (ctx->bWaitActive.load() == 1) {
        navWaitCancel(ctx);
        return;
    }
    *pStatus = zelUtilStopCapture(ctx->hZelSession, 0);
    if (*pStatus != KRO_RESULT_OK) {
        CON_PRINT("zelUtilStopCapture failed: %d\n", *pStatus);
    } else {
        CON_PRINT("zelUtilStopCapture succeed\n");
    }
}

}  // namespace

void inputPollSet(AppContext* ctx) {
    if (ctx == nullptr || ctx->hInputEvent == nullptr) return;
    lockInput(ctx);
    palEventSet(ctx->hInputEvent);
    // The keyboard stops echoing now, not at the thread's next poll; a key already
    // typed stays waiting for the thread.
    palKbHit();
    unlockInput(ctx);
}

void inputPollReset(AppContext* ctx) {
    if (ctx == nullptr || ctx->hInputEvent == nullptr) return;
    lockInput(ctx);
    palEventReset(ctx->hInputEvent);
    palKbRelease();
    unlockInput(ctx);
}

InputPollGuard::InputPollGuard(AppContext* ctx, bool setNow) : ctx_(ctx) {
    if (setNow) inputPollSet(ctx_);
}

InputPollGuard::~InputPollGuard() {
    if (ctx_ == nullptr) return;
    lockInput(ctx_);
    inputPollReset(ctx_);
    // The operation is over: a stop request that arrived after its capture had ended
    // has nothing left to cancel.
    if (ctx_->hZelSession != nullptr) zelUtilSetCaptureCancel(ctx_->hZelSession, 0);
    unlockInput(ctx_);
}

u32 ConsoleInputHandler(void* pArgument) {
    AppContext* ctx = static_cast<AppContext*>(pArgument);
    u32 status = KRO_RESULT_OK;
    while (ctx->bStopInputThread.load() == 0) {
        if (palEventWaitFor(ctx->hInputEvent, PAL_WAIT_INFINITE) != KRO_RESULT_OK) {
            palSleep(kPollMs);
            continue;
        }
        if (ctx->bStopInputThread.load() != 0) break;
        bool hit = false;
        lockInput(ctx);
        // Polling may have ended since the wait: then no key is taken.
        if (ctx->bStopInputThread.load() == 0 && pollingOn(ctx)) {
            if (consoleHungUp()) {
                // Nobody is there any more: the operation ends as ESC would end it,
                // and polling stops until the next operation sets it again.
                takeKey(ctx, kKeyEscape, &status);
                inputPollReset(ctx);
            } else if (palKbHit()) {
                hit = true;
                takeKey(ctx, static_cast<u32>(palGetCh()), &status);
            } else if (ctx->bWaitActive.load() == 1 && ctx->bWaitEndsOnAnswer.load() == 1 &&
                       answerReadyWithoutKeyboard() &&
                       (sensorHasNothingToSend == nullptr || sensorHasNothingToSend())) {
                // No keyboard, the automation input has its next answer (or has
                // ended) and the sensor will send nothing more unless the console acts:
                // the wait would last for ever, so it ends as a cancel would.
                navWaitCancel(ctx);
            }
        }
        unlockInput(ctx);
        if (!hit) palSleep(kPollMs);
    }
    lockInput(ctx);
    palKbRelease();
    unlockInput(ctx);
    return status;
}

u32 consoleInputStart(AppContext* ctx) {
    u32 status = palCriticalSectionAlloc(&ctx->hInputLock);
    if (status != KRO_RESULT_OK) return status;
    ctx->hInputEvent = palEventAlloc(1, 0, nullptr);
    if (ctx->hInputEvent == nullptr) return KRO_RESULT_SYS_CALL_FAILED;
    ctx->bStopInputThread.store(0);
    u32 threadId = 0;
    return palThreadBegin(0, ConsoleInputHandler, ctx, 0, &ctx->hInputThread, &threadId);
}

void consoleInputStop(AppContext* ctx) {
    if (ctx->hInputEvent != nullptr) {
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
    if (ctx->hInputLock != nullptr) {
        palCriticalSectionFree(ctx->hInputLock);
        ctx->hInputLock = nullptr;
    }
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
